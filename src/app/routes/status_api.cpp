#include "app/routes/status_api.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "app/server/shared_answer.h"
#include "observe/hardware_sensors.h"
#include "protect/recovery_status.h"

namespace tavrin::app::status_api {

void install_routes(Application& app, std::function<core::Json()> snapshot) {
  if (!snapshot) snapshot = []() -> core::Json { throw std::runtime_error("no monitor is installed"); };
  // The monitor's readers never wait on another thread: they answer from
  // memory or with a quick system read (the temperature from its worker's
  // cache, the process count and the graphics card's counters refreshed at
  // most once every 10 s). So the request that begins a reading makes it on
  // its I/O thread and is answered at once, with no hand-off to a worker and
  // back; requests that come meanwhile on other I/O threads are parked for
  // that reading and hold no thread. A reading is handed as it is to the
  // requests of the next 50 ms: pages polling at once share it, and a
  // processor share over a shorter window would say nothing anyway.
  auto shared = SharedAnswer::create([snapshot = std::move(snapshot)] { return Response::json(snapshot()); },
                                     {}, SharedAnswer::Reuse{kStatusReuseS, {}});
  app.get(
      "/api/status", [shared](Request& r) { return shared->answer(r); }, RouteOptions{.on_io_thread = true});
  // What the protected recovery store still holds, read only: the inventory
  // never restores anything and answers its own failures.
  app.get("/api/recovery/status", [](Request&) {
    return Response::json(protect::recovery_status::to_json(protect::recovery_status::snapshot()));
  });
  // A failure of a processor reading passes on to the server's 500; the other
  // readers answer their own reasons.
  app.get("/api/sensors",
          [](Request&) { return Response::json(observe::hardware_sensors::full_sensor_snapshot()); });
  app.get("/api/sensors/drives",
          [](Request&) { return Response::json(observe::hardware_sensors::read_all_drives()); });
}

}  // namespace tavrin::app::status_api

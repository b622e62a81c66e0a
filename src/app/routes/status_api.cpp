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
  // Every request only joins a reading (the first of a round begins one on
  // the workers), so the route runs on the I/O thread and the requests that
  // wait for a reading hold no worker.
  auto shared = SharedAnswer::create(
      [snapshot = std::move(snapshot)] { return Response::json(snapshot()); },
      [&app](const Request& r, std::function<void()> make) { app.run_on_workers(r, std::move(make)); });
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

/*
 * Registers the three multiplayer routes on the application and passes their work to the check,
 * NAT test and repair functions. Empty hooks are filled in first and then copied into the
 * handlers, so a handler calls its hook without testing it. A repair goes through the body check,
 * the item cap, admission and the baseline capture in that order, and a refusal at one step leaves
 * the later ones unrun.
 */
#include "app/routes/multiplayer_check_api.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/server/body_fields.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "net/multiplayer_check.h"
#include "protect/pristine.h"

namespace tavrin::app::multiplayer_check_api {

namespace {

using core::Json;
namespace mc = net::multiplayer_check;

constexpr std::size_t kMaxItems = 16;

Response bad_repair_body() {
  return Response::json(Json{{"ok", false}, {"message", "Send {\"items\": [...]}."}}, 400);
}

}  // namespace

void install_routes(Application& app, Hooks hooks) {
  if (!hooks.nat_test) hooks.nat_test = [] { return mc::nat_test(); };
  if (!hooks.capture_baseline) hooks.capture_baseline = [] { return protect::pristine::capture_if_needed(); };
  if (!hooks.new_changes_admitted)
    hooks.new_changes_admitted = [] { return core::changegate::new_mutations_allowed(); };

  // Read only, with a UPnP search of the local network.
  app.get("/api/network/multiplayer/check", [](Request&) { return Response::json(mc::check(true)); });

  app.post(
      "/api/network/multiplayer/nat-test",
      [nat = hooks.nat_test](Request&) {
        // Declared outside the block so that the answer outlives the measuring flag, which is down
        // again before the response is built.
        Json result;
        {
          // Lowered again on every way out of the test.
          core::measure_state::Measurement measurement = core::measure_state::measuring("network NAT test");
          result = nat();
        }
        return Response::json(result);
      },
      RouteOptions{.body = BodyRule::none});

  app.post("/api/network/multiplayer/repair", [capture = hooks.capture_baseline,
                                               admitted = hooks.new_changes_admitted](Request& req) {
    const ObjectBody body = object_body(req.body);
    // The contains test has to come first: `body` is const, and operator[] on a missing key of a
    // const object is undefined. An empty array passes.
    if (body.form != BodyForm::object || !body.value.contains("items") || !body.value["items"].is_array() ||
        unknown_fields(body.value, {"items"}))
      return bad_repair_body();
    Json items = Json::array();
    for (const Json& item : body.value["items"]) {
      // A longer list is cut, not refused: of 20 items the first 16 go to the repair.
      if (items.size() == kMaxItems) break;
      items.push_back(item);
    }
    // The admission question, the baseline and every repair under one
    // hold of the admission lock, so a mode or policy change cannot
    // fall between them.
    std::lock_guard hold(core::changegate::LOCK);
    bool allowed = false;
    try {
      allowed = admitted();
    } catch (...) {
      allowed = false;  // an answer that cannot be had admits nothing
    }
    if (!allowed)
      return Response::json(Json{{"ok", false},
                                 {"reason", "not_admitted"},
                                 {"restart", false},
                                 {"message", "New changes are not available. Restore remains available."}},
                            403);
    // A capture that throws a standard exception is logged and the repair still runs. The returned
    // bool is not looked at.
    try {
      capture();
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::warning, "multiplayer_check_api",
                           std::string("pristine baseline capture failed: ") + e.what());
    }
    // The repair runs while `hold` is still alive, since locals are destroyed after the return
    // value is built.
    return Response::json(mc::to_json(mc::repair(items)));
  });
}

}  // namespace tavrin::app::multiplayer_check_api

#include "app/routes/module_api.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "app/entry.h"
#include "core/log_hook.h"
#include "optimize/all_modules.h"
#include "optimize/audio.h"
#include "optimize/os_tweaks.h"
#include "optimize/tools_manager.h"
#include "protect/pristine.h"

namespace tavrin::app::module_api {

namespace {

using core::Json;

Response not_found() { return Response::json(Json{{"error", "Module not found"}}, 404); }

std::size_t engine_rank(const std::string& key) {
  const auto& order = entry::kEngineOrder;
  auto it = std::find(order.begin(), order.end(), std::string_view(key));
  return static_cast<std::size_t>(it - order.begin());
}

Json report_json(const core::StepReport& r) { return Json{{"ok", r.ok}, {"message", r.message}}; }

}  // namespace

bool empty_body(const Json& body) {
  if (body.is_null()) return true;
  if (body.is_boolean()) return !body.get<bool>();
  if (body.is_number_integer() || body.is_number_unsigned()) return body.get<std::int64_t>() == 0;
  if (body.is_number_float()) return body.get<double>() == 0.0;
  if (body.is_string()) return body.get_ref<const std::string&>().empty();
  if (body.is_array() || body.is_object()) return body.empty();
  return false;
}

void install_routes(Application& app, std::function<bool()> capture_baseline) {
  if (!capture_baseline) capture_baseline = [] { return protect::pristine::capture_if_needed(); };

  app.get("/api/modules", [](Request&) {
    auto modules = optimize::ALL_MODULES.entries();
    std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) {
      return engine_rank(a.first) < engine_rank(b.first);
    });
    Json out = Json::object();
    for (const auto& [key, module] : modules)
      out[key] =
          Json{{"name", module->name()}, {"description", module->description()}, {"icon", module->icon()}};
    return Response::json(out);
  });

  app.get("/api/module/os/tweaks", [](Request&) {
    auto os =
        std::dynamic_pointer_cast<optimize::os_tweaks::OSTweaksModule>(optimize::ALL_MODULES.find("os"));
    if (!os) return not_found();
    return Response::json(os->get_tweaks_info());
  });

  // A fixed segment wins over the placeholder: the same answer as the
  // generic status route gives for "audio".
  app.get("/api/module/audio/status", [](Request&) {
    auto audio = std::dynamic_pointer_cast<optimize::audio::AudioModule>(optimize::ALL_MODULES.find("audio"));
    if (!audio) return not_found();
    return Response::json(audio->status());
  });

  app.get("/api/module/<mod_id>/status", [](Request& req) {
    auto module = optimize::ALL_MODULES.find(req.param("mod_id"));
    if (!module) return not_found();
    return Response::json(module->status());
  });

  RouteOptions strict;
  strict.strict_json = true;
  app.post(
      "/api/module/<mod_id>/apply",
      [capture_baseline](Request& req) {
        auto module = optimize::ALL_MODULES.find(req.param("mod_id"));
        if (!module) return not_found();
        const Json settings = empty_body(req.json()) ? Json::object() : req.json();
        // A failed capture does not stop the apply; the next apply asks again.
        try {
          capture_baseline();
        } catch (const std::exception& e) {
          core::log_hook::emit(core::log_hook::Level::warning, "module_api",
                               std::string("pristine baseline capture failed: ") + e.what());
        }
        return Response::json(report_json(module->apply(settings)));
      },
      strict);

  app.post("/api/module/<mod_id>/restore", [](Request& req) {
    auto module = optimize::ALL_MODULES.find(req.param("mod_id"));
    if (!module) return not_found();
    return Response::json(report_json(module->restore(nullptr)));
  });

  // The body is not read: the key in the address names the tool.
  app.post("/api/tools/launch/<tool_key>", [](Request& req) {
    auto tools = std::dynamic_pointer_cast<optimize::tools_manager::ToolsManagerModule>(
        optimize::ALL_MODULES.find(optimize::tools_manager::kModuleKey));
    if (!tools) return not_found();
    return Response::json(report_json(tools->launch(req.param("tool_key"))));
  });
}

}  // namespace tavrin::app::module_api

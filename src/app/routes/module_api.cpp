#include "app/routes/module_api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/entry.h"
#include "app/routes/network_api_body.h"
#include "app/server/body_fields.h"
#include "core/change_owner.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "core/module.h"
#include "core/safe_delete.h"
#include "net/latency_test.h"
#include "net/network_module.h"
#include "optimize/all_modules.h"
#include "optimize/audio.h"
#include "optimize/cleaning.h"
#include "optimize/module_journals.h"
#include "optimize/os_tweaks.h"
#include "optimize/shader_cache.h"
#include "optimize/storage.h"
#include "optimize/tools_manager.h"
#include "protect/pristine.h"
#include "protect/restore_wording.h"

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

// A module's apply or restore answered: a protected record or folder the
// protection check refuses (an untrusted owner, a foreign writer) is a failed
// line naming it, never an error page.
template <class Run>
Json module_report(Run&& run) {
  try {
    return report_json(run());
  } catch (const core::PermissionDenied& e) {
    return report_json(core::StepReport::line(core::Outcome::record_unavailable,
                                              core::change_journal::record_unavailable(e.what()), false));
  }
}

// An apply or restore that found another change of its module under way: nothing ran.
Response change_busy() {
  return Response::json(Json{{"ok", false}, {"message", core::kModuleChangeBusy}}, 409);
}

using optimize::cleaning::CleaningModule;

// The cleaning module the startup routes call: the one in ALL_MODULES when the
// table has it, else the one these routes were built with.
std::shared_ptr<CleaningModule> cleaning_module(const std::shared_ptr<CleaningModule>& own) {
  auto listed = std::dynamic_pointer_cast<CleaningModule>(optimize::ALL_MODULES.find("cleaning"));
  return listed ? listed : own;
}

struct StartupRequest {
  Json name = "";
  std::optional<std::string> location;
};

// An absent body asks for no name; a body that is not an object of `name` and
// `location` is refused before the module is asked.
std::variant<StartupRequest, Response> startup_request(const Request& req) {
  const ObjectBody body = object_body(req.body);
  std::optional<std::string> refusal;
  if (body.refused())
    refusal = body.reason();
  else
    refusal = unknown_fields(body.value, {"name", "location"});
  if (refusal) return Response::json(Json{{"ok", false}, {"message", *refusal}}, 400);
  StartupRequest out;
  if (auto it = body.value.find("name"); it != body.value.end()) out.name = *it;
  if (auto it = body.value.find("location");
      it != body.value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    out.location = it->get<std::string>();
  return out;
}

using optimize::storage::StorageModule;

std::shared_ptr<net::network::NetworkModule> network_module() {
  return std::dynamic_pointer_cast<net::network::NetworkModule>(
      optimize::ALL_MODULES.find(net::network::kModuleKey));
}

Response network_refusal(const std::string& message) {
  return Response::json(Json{{"ok", false}, {"message", message}}, 400);
}

std::shared_ptr<StorageModule> storage_module() {
  return std::dynamic_pointer_cast<StorageModule>(optimize::ALL_MODULES.find(optimize::storage::kModuleKey));
}

// The sentence refusing a body of apply that names an option the module's
// apply does not read (an object's key, or an entry of the OS module's list
// of tweak keys); absent when every one is known or the module declares none.
std::optional<std::string> unknown_option(const core::Module& module, const Json& body) {
  const std::optional<std::vector<std::string>> keys = module.option_keys();
  if (!keys) return std::nullopt;
  std::vector<std::string> unknown;
  auto check = [&](const std::string& key) {
    if (std::find(keys->begin(), keys->end(), key) == keys->end()) unknown.push_back(key);
  };
  if (body.is_object())
    for (auto it = body.begin(); it != body.end(); ++it) check(it.key());
  if (body.is_array())
    for (const Json& entry : body) check(entry.is_string() ? entry.get<std::string>() : entry.dump());
  if (unknown.empty()) return std::nullopt;
  std::sort(unknown.begin(), unknown.end());
  unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
  std::string names;
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    // A long name is cut short, on a character's first byte.
    std::string shown = unknown[i];
    if (shown.size() > 60) {
      std::size_t cut = 60;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown = shown.substr(0, cut) + "\u2026";
    }
    names += (i ? ", \"" : "\"") + shown + "\"";
  }
  return module.name() + (unknown.size() == 1 ? " has no option " : " has no options ") + names +
         ", so nothing was changed.";
}

// The 400 answer of the two measurement routes (the benchmark's and the latency test's).
Response benchmark_refusal(const std::string& error) {
  return Response::json(Json{{"ok", false}, {"error", error}}, 400);
}

// A benchmark size as a whole number: a number with a fraction cut toward
// zero, or text holding a whole number (blanks around allowed). A truth value
// and anything else is nothing. Values too large for the range saturate, so
// they are refused as out of range, never as not whole.
std::optional<std::int64_t> benchmark_size(const Json& v) {
  constexpr std::int64_t kHuge = std::int64_t{1} << 40;
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() > static_cast<std::uint64_t>(kHuge) ? kHuge : v.get<std::int64_t>();
  if (v.is_number_integer()) return std::clamp<std::int64_t>(v.get<std::int64_t>(), -kHuge, kHuge);
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<std::int64_t>(std::clamp(d, -static_cast<double>(kHuge), static_cast<double>(kHuge)));
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view t = v.get_ref<const std::string&>();
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min(kHuge, n * 10 + (c - '0'));
  }
  return negative ? -n : n;
}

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

void install_routes(Application& app, std::function<bool()> capture_baseline,
                    std::function<core::Json()> shader_note) {
  if (!capture_baseline) capture_baseline = [] { return protect::pristine::capture_if_needed(); };
  if (!shader_note) shader_note = [] { return Json(optimize::shader_cache::note()); };

  // Reads only: the folders such a clean-up would touch and its warnings.
  app.post("/api/cleaning/preview", [](Request& req) {
    const Json body = lenient_json_body(req.body);
    if (!body.is_object())
      return Response::json(Json{{"ok", false}, {"message", "Cleanup settings must be an object"}}, 400);
    return Response::json(optimize::cleaning::preview(body));
  });

  // Only the note's four answer fields leave the server: the adapter and
  // folder details stay in the module.
  app.get("/api/cleaning/shader-cache", [shader_note](Request&) {
    try {
      const Json full = shader_note();
      Json out = Json::object();
      for (const char* key : {"ok", "show", "note", "message"}) {
        auto it = full.is_object() ? full.find(key) : full.end();
        out[key] = full.is_object() && it != full.end() ? *it : Json(nullptr);
      }
      return Response::json(out);
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::debug, "module_api",
                           std::string("shader cache note failed: ") + e.what());
    }
    return Response::json(Json{{"ok", false},
                               {"show", false},
                               {"note", nullptr},
                               {"message", "Tavrin could not check the shader cache."}});
  });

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

  app.get("/api/module/network/tweaks", [](Request&) {
    auto network = network_module();
    if (!network) return not_found();
    return Response::json(network->get_tweaks_info());
  });

  // A fixed segment wins over the placeholder: the same answer as the
  // generic status route gives for "audio".
  app.get("/api/module/audio/status", [](Request&) {
    auto audio = std::dynamic_pointer_cast<optimize::audio::AudioModule>(optimize::ALL_MODULES.find("audio"));
    if (!audio) return not_found();
    return Response::json(audio->status());
  });

  // The startup half of the cleaning module: the listing and the three switches.
  auto own_cleaning = std::make_shared<CleaningModule>();
  app.get("/api/module/cleaning/startup", [own_cleaning](Request&) {
    Json rows = Json::array();
    for (const auto& row : cleaning_module(own_cleaning)->startup_listing()) rows.push_back(row);
    return Response::json(rows);
  });
  using StartupOperation =
      optimize::cleaning::Answer (CleaningModule::*)(const Json&, const std::optional<std::string>&);
  const std::pair<const char*, StartupOperation> startup_operations[] = {
      {"/api/module/cleaning/startup/disable", &CleaningModule::disable_startup_item},
      {"/api/module/cleaning/startup/enable", &CleaningModule::enable_startup_item},
      {"/api/module/cleaning/startup/turn-on", &CleaningModule::turn_on_startup_item},
  };
  for (const auto& route : startup_operations) {
    const StartupOperation operation = route.second;
    app.post(route.first, [own_cleaning, operation](Request& req) {
      auto read = startup_request(req);
      if (auto* refused = std::get_if<Response>(&read)) return std::move(*refused);
      const StartupRequest& r = std::get<StartupRequest>(read);
      optimize::cleaning::Answer a = ((*cleaning_module(own_cleaning)).*operation)(r.name, r.location);
      return Response::json(Json{{"ok", a.ok}, {"message", a.message}});
    });
  }

  // The drives with their health, as the storage module reads them.
  app.get("/api/module/storage/disks", [](Request&) {
    auto storage = storage_module();
    if (!storage) return not_found();
    return Response::json(storage->disk_health());
  });

  // The disk benchmark on the request's thread, under the measuring flag.
  app.post("/api/storage/benchmark", [](Request& req) {
    auto storage = storage_module();
    if (!storage) return not_found();
    // An absent body counts as {}; any other that is not an object of the
    // two fields is refused before anything runs.
    const ObjectBody read = object_body(req.body);
    if (read.refused()) return benchmark_refusal("JSON object required");
    if (auto unknown = unknown_fields(read.value, {"drive", "size_mb"})) return benchmark_refusal(*unknown);
    const Json& body = read.value;
    const Json drive = body.contains("drive") ? body.at("drive") : Json("C");
    std::int64_t size = optimize::storage::DEFAULT_BENCHMARK_SIZE_MB;
    if (body.contains("size_mb")) {
      auto whole = benchmark_size(body.at("size_mb"));
      if (!whole) return benchmark_refusal("size_mb must be an integer");
      size = *whole;
    }
    if (size < optimize::storage::MIN_BENCHMARK_SIZE_MB || size > optimize::storage::MAX_BENCHMARK_SIZE_MB)
      return benchmark_refusal("size_mb must be between 16 and 1024");
    optimize::storage::DiskBenchmarkResult result;
    {
      // Lowered again on every way out of the run, a failure's too.
      core::measure_state::Measurement measurement = core::measure_state::measuring("storage benchmark");
      result = storage->run_benchmark(drive, size);
    }
    return Response::json(Json(result));
  });

  // The latency test of the default targets on the request's thread, under
  // the measuring flag. A body that is absent or not JSON asks for the defaults.
  app.post("/api/network/latency", [](Request& req) {
    const ObjectBody read = object_body(req.body);
    if (read.form == BodyForm::not_object) return benchmark_refusal("Send a JSON object.");
    const Json body = read.form == BodyForm::object ? read.value : Json::object();
    if (auto unknown = unknown_fields(body, {"samples"})) return benchmark_refusal(*unknown);
    std::int64_t samples = net::network::kDefaultLatencySamples;
    if (body.contains("samples")) {
      const Json& v = body.at("samples");
      if (v.is_number_unsigned())
        samples = v.get<std::uint64_t>() > 100 ? 100 : v.get<std::int64_t>();
      else if (v.is_number_integer())
        samples = v.get<std::int64_t>();
      else
        return benchmark_refusal("samples must be a whole number");
    }
    samples = std::clamp<std::int64_t>(samples, 1, 100);
    Json result;
    {
      // Lowered again on every way out of the run, a failure's too.
      core::measure_state::Measurement measurement = core::measure_state::measuring("network latency");
      result = net::network::run_native_latency_test(std::nullopt, static_cast<int>(samples));
    }
    return Response::json(result);
  });

  // The speed test's text lines, one per default target.
  app.get("/api/module/network/speedtest", [](Request&) {
    auto network = network_module();
    if (!network) return not_found();
    return Response::json(Json{{"output", network->run_speed_test()}});
  });

  app.get("/api/module/<mod_id>/status", [](Request& req) {
    auto module = optimize::ALL_MODULES.find(req.param("mod_id"));
    if (!module) return not_found();
    return Response::json(module->status());
  });

  // Whether the module's journals hold a change begun and never finished (the
  // program was stopped in the middle of it), which the module's Restore puts back.
  app.get("/api/module/<mod_id>/interrupted", [](Request& req) {
    const std::string id = req.param("mod_id");
    if (!optimize::ALL_MODULES.find(id)) return not_found();
    return Response::json(optimize::module_journals::interrupted_status(id));
  });

  RouteOptions strict;
  strict.strict_json = true;
  app.post(
      "/api/module/<mod_id>/apply",
      [capture_baseline](Request& req) {
        auto module = optimize::ALL_MODULES.find(req.param("mod_id"));
        if (!module) return not_found();
        // An object of option flags, or for the operating-system module its
        // list of tweak keys; any other value is refused before the baseline
        // is captured, never taken for the defaults.
        const bool takes_list =
            std::dynamic_pointer_cast<optimize::os_tweaks::OSTweaksModule>(module) != nullptr;
        if (!req.json().is_object() && !(takes_list && req.json().is_array()))
          return Response::json(
              Json{{"ok", false},
                   {"message", takes_list ? "Send the settings as a JSON object or a list of tweak keys."
                                          : "The request body must be a JSON object."}},
              400);
        if (auto refusal = unknown_option(*module, req.json()))
          return Response::json(Json{{"ok", false}, {"message", *refusal}}, 400);
        const Json settings = empty_body(req.json()) ? Json::object() : req.json();
        core::TryLockGuard change(core::module_change_lock(req.param("mod_id")));
        if (!change.owns_lock()) return change_busy();
        // A failed capture does not stop the apply; the next apply asks again.
        try {
          capture_baseline();
        } catch (const std::exception& e) {
          core::log_hook::emit(core::log_hook::Level::warning, "module_api",
                               std::string("pristine baseline capture failed: ") + e.what());
        }
        return Response::json(module_report([&] { return module->apply(settings); }));
      },
      strict);

  // The adapter tweaks change the network module's settings: one change of
  // the module at a time, as its apply and restore.
  app.post(
      "/api/network/adapter-tweaks",
      [](Request& req) {
        auto network = network_module();
        if (!network) return not_found();
        auto read = network_api::adapter_settings(req.json());
        if (const auto* refusal = std::get_if<std::string>(&read)) return network_refusal(*refusal);
        core::TryLockGuard change(core::module_change_lock(net::network::kModuleKey));
        if (!change.owns_lock()) return change_busy();
        return Response::json(
            module_report([&] { return network->apply_adapter_tweaks(std::get<Json>(read)); }));
      },
      strict);

  // Reads and writes nothing: the answer says why no interrupt setting is changed.
  app.post(
      "/api/network/interrupt-tweaks",
      [](Request& req) {
        auto network = network_module();
        if (!network) return not_found();
        auto read = network_api::interrupt_request(req.json());
        if (const auto* refusal = std::get_if<std::string>(&read)) return network_refusal(*refusal);
        const network_api::InterruptRequest& r = std::get<network_api::InterruptRequest>(read);
        return Response::json(report_json(network->apply_interrupt_tweaks(r.core_mask, r.enable_msi)));
      },
      strict);

  app.post(
      "/api/module/<mod_id>/restore",
      [](Request& req) {
        auto module = optimize::ALL_MODULES.find(req.param("mod_id"));
        if (!module) return not_found();
        core::TryLockGuard change(core::module_change_lock(req.param("mod_id")));
        if (!change.owns_lock()) return change_busy();
        Json answer = module_report([&] { return module->restore(nullptr); });
        // Beside the report, when it restored a setting that has a label: each
        // such label by key (an answer with nothing restored stays as it was).
        Json labels = protect::restore_everything::restored_labels(req.param("mod_id"),
                                                                   answer["message"].get<std::string>());
        if (!labels.empty()) answer["labels"] = std::move(labels);
        return Response::json(answer);
      },
      RouteOptions{.body = BodyRule::none});

  // The body is not read: the key in the address names the tool.
  app.post(
      "/api/tools/launch/<tool_key>",
      [](Request& req) {
        auto tools = std::dynamic_pointer_cast<optimize::tools_manager::ToolsManagerModule>(
            optimize::ALL_MODULES.find(optimize::tools_manager::kModuleKey));
        if (!tools) return not_found();
        return Response::json(report_json(tools->launch(req.param("tool_key"))));
      },
      RouteOptions{.body = BodyRule::none});
}

}  // namespace tavrin::app::module_api

// The generic module routes: lookup by key, the strict JSON body of apply and
// the baseline capture before it, the body-less full restore, the module list
// in build order and the OS module's catalogue.
#include "app/routes/module_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "core/module.h"
#include "core/protected_files.h"
#include "core/safe_delete.h"
#include "gpu/gpu_module.h"
#include "net/network_module.h"
#include "optimize/advanced.h"
#include "optimize/all_modules.h"
#include "optimize/audio.h"
#include "optimize/cleaning.h"
#include "optimize/cpu_module.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/storage.h"
#include "optimize/tools_manager.h"
#include "protect/pristine.h"
#include "support/hostile_bodies.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::app {
namespace {

using core::Json;

// A scripted module for the routes to call. It writes down the settings of each apply and restore
// before it throws or answers, so a test can tell a request refused on the way (both lists
// unchanged) from one that reached the module and failed there.
struct FakeModule : core::Module {
  std::string name() const override { return "Processor"; }
  std::string description() const override { return "CPU settings"; }
  std::string icon() const override { return "cpu"; }
  Json status() override {
    // `fail` makes status and apply throw a plain runtime_error. restore does not look at it, so a
    // test that needs a failing restore has to use `refused`.
    if (fail) throw std::runtime_error("status crashed");
    return Json{{"state", "fine"}};
  }
  core::StepReport apply(const Json& settings) override {
    // Recorded ahead of the hook and the throws, so an apply that blocks or fails still counts as
    // having reached the module.
    applied.push_back(settings);
    // An empty std::function throws when called, hence the check; most tests leave the hook unset.
    if (during_apply) during_apply();
    if (fail) throw std::runtime_error("apply crashed");
    // A different type from the runtime_error above on purpose: the routes answer this one with
    // 200 and a failed line, the other with 500.
    if (refused) throw core::PermissionDenied(core::protected_files::message::untrusted_owner);
    // The ordinary answer is a failed report, which lets a test see that `ok` false travels in a
    // 200 answer.
    return {false, "[FAILED] one thing"};
  }
  core::StepReport restore(const Json& settings) override {
    restored.push_back(settings);
    if (refused) throw core::PermissionDenied(core::protected_files::message::untrusted_owner);
    return {true, restore_message};
  }
  // Sent back as it stands with `ok` true. A test overwrites it when it needs particular report
  // lines.
  std::string restore_message = "[SKIPPED] No owned changes to restore";
  std::vector<Json> applied;
  std::vector<Json> restored;
  bool fail = false;
  bool refused = false;                // the protection check refuses the module's records
  std::function<void()> during_apply;  // runs inside the apply, before it answers
};

// Gives each test an empty module table and an application without routes. A test adds its
// modules, calls install() and then drives the routes through send().
class ModuleApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The table is global to the process, so a module left by an earlier test would turn an
    // expected 404 into an answer.
    optimize::ALL_MODULES.clear_for_testing();
    cpu = std::make_shared<FakeModule>();
    app = std::make_unique<Application>();
  }
  void TearDown() override {
    // Drops the table's references before the application and the simulated PC go; `cpu` itself
    // lives on until the fixture is destroyed.
    optimize::ALL_MODULES.clear_for_testing();
    app.reset();
    SimTest::TearDown();
  }
  // Registers the routes on `app`. By default the baseline capture is replaced by a counter that
  // reports success, so tests can check whether and how often it ran. With `real_capture` an empty
  // function is handed over and the real baseline is written, as the OS module's test shows.
  // `shader_note` replaces the source of the shader cache note when it is set.
  void install(bool real_capture = false, std::function<Json()> shader_note = {}) {
    if (real_capture) {
      module_api::install_routes(*app, {}, shader_note);
    } else {
      // The lambda holds `this`, so the application must not outlive the fixture; TearDown resets
      // it first.
      module_api::install_routes(
          *app,
          [this] {
            ++captures;
            return true;
          },
          shader_note);
    }
  }
  // Builds a request and passes it straight to the application, with no socket between. Path and
  // target are the same text, so no query string is involved, and an empty `type` leaves the
  // Content-Type header out altogether instead of sending it blank.
  Response send(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& type = "application/json") {
    Request r;
    r.method = method;
    r.path = r.target = path;
    r.body = body;
    if (!type.empty()) r.headers.add("Content-Type", type);
    return app->handle(r);
  }

  std::unique_ptr<Application> app;
  // Shared with the module table once a test adds it, so the test can read what the routes passed
  // to it and flip its flags between requests.
  std::shared_ptr<FakeModule> cpu;
  int captures = 0;
};

TEST_F(ModuleApi, AnUnknownKeyIsNotFoundOnEveryRoute) {
  optimize::ALL_MODULES.add("cpu", cpu);
  install();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/module/foo/status"},
           {"GET", "/api/module/foo/interrupted"},
           {"POST", "/api/module/foo/apply"},
           {"POST", "/api/module/foo/restore"},
           {"GET", "/api/module/os/tweaks"},  // the OS module is not part of this table
       }) {
    // The POSTs carry a valid "{}", so the 404 can come from the key alone and not from a refused
    // body.
    Response r = send(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Json::parse(r.body), (Json{{"error", "Module not found"}})) << path;
  }
  // The key is looked up before the baseline, so a wrong address costs no capture.
  EXPECT_EQ(captures, 0);
  EXPECT_TRUE(cpu->applied.empty());
}

// Walks through the checks of an apply in turn: content type (415), JSON syntax (400), shape of
// the body (400), and after those the baseline and the module. The capture count and the fake's
// list show how far each request got.
TEST_F(ModuleApi, ApplyReadsItsBodyStrictlyAndCapturesTheBaselineFirst) {
  optimize::ALL_MODULES.add("cpu", cpu);
  install();
  // The body is valid here, so the 415 is due to the content type alone.
  EXPECT_EQ(send("POST", "/api/module/cpu/apply", "{}", "text/plain").status, 415);
  EXPECT_EQ(send("POST", "/api/module/cpu/apply", "{nope", "application/json").status, 400);
  EXPECT_EQ(captures, 0);
  EXPECT_TRUE(cpu->applied.empty());

  // A body that is no object is refused before the baseline, never taken for
  // the defaults; "0.0", "[]" and a list of keys are no options either.
  std::vector<std::string> bad = testing::hostile_bodies();
  for (const char* more : {"0.0", "\"\"", R"(["disable_cortana"])"}) bad.emplace_back(more);
  for (const std::string& body : bad) {
    Response r = send("POST", "/api/module/cpu/apply", body);
    EXPECT_EQ(r.status, 400) << body;
    // The refusal is itself JSON with `ok` false, so a client can read a refused apply the way it
    // reads a failed one.
    EXPECT_EQ(Json::parse(r.body)["ok"], false) << body;
  }
  EXPECT_EQ(captures, 0);
  EXPECT_TRUE(cpu->applied.empty());

  // A module that reports failure has still answered: the status stays 200 and `ok` carries the
  // result.
  Response r = send("POST", "/api/module/cpu/apply", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"message", "[FAILED] one thing"}}));
  // An empty object arrives as an empty object and not as null, which is the value a full restore
  // passes.
  EXPECT_EQ(cpu->applied.back(), Json::object());
  send("POST", "/api/module/cpu/apply", R"({"a": true})");
  EXPECT_EQ(cpu->applied.back(), (Json{{"a", true}}));
  // Two accepted applies, two captures: the route asks for the baseline before each apply and
  // leaves it to the capture whether there is anything left to do.
  EXPECT_EQ(captures, 2);
}

// A restore covers the whole module, so a body that asks for something narrower must be refused:
// with {"only": ["x"]} ignored, the caller would get everything restored instead of one setting.
// "{}" asks for nothing and passes, and the content type is not checked, unlike on apply.
TEST_F(ModuleApi, RestoreReadsNoBodyAndRestoresEverything) {
  optimize::ALL_MODULES.add("cpu", cpu);
  install();
  // A body it would not read is refused, and nothing is restored.
  for (const char* body : {"not json at all", R"({"only": ["x"]})", "[]"}) {
    const Response refused = send("POST", "/api/module/cpu/restore", body, "text/plain");
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_FALSE(Json::parse(refused.body)["message"].get<std::string>().empty()) << body;
  }
  EXPECT_TRUE(cpu->restored.empty());
  Response r = send("POST", "/api/module/cpu/restore", "{}", "text/plain");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"message", "[SKIPPED] No owned changes to restore"}}));
  // Fatal on purpose, because the next line indexes the first entry.
  ASSERT_EQ(cpu->restored.size(), 1u);
  // The module gets null, not the "{}" that was sent; null is how the route asks for everything to
  // be restored.
  EXPECT_TRUE(cpu->restored[0].is_null());
  // The baseline belongs to apply; a restore does not capture one.
  EXPECT_EQ(captures, 0);
}

// A restore's answer keeps its report's lines and adds, beside them, the
// label of each setting it restored that has one.
TEST_F(ModuleApi, ARestoreNamesTheSettingsItRestoredBesideItsReport) {
  // The address uses the table's key, not name(), so the same fake can answer as "power" while it
  // still calls itself "Processor".
  optimize::ALL_MODULES.add("power", cpu);
  cpu->restore_message = "[OK] Restored ac:x:cpu_min_100\n[OK] Restored active_plan";
  install();
  const Json answer = Json::parse(send("POST", "/api/module/power/restore", "{}").body);
  // The report text comes back unchanged, with the setting's raw name in it; the readable label is
  // added in a separate field.
  EXPECT_EQ(answer["message"], "[OK] Restored ac:x:cpu_min_100\n[OK] Restored active_plan");
  EXPECT_EQ(answer["labels"]["active_plan"], "Active power plan") << answer.dump();
}

// While one change of a module runs, a second apply or restore of the same
// module is refused at once and never reaches it; another module's changes go on.
TEST_F(ModuleApi, OneChangeOfAModuleAtATime) {
  optimize::ALL_MODULES.add("cpu", cpu);
  auto gpu = std::make_shared<FakeModule>();
  optimize::ALL_MODULES.add("gpu", gpu);
  install();
  // Two signals hold the first apply in place: `inside` tells the test that the apply has reached
  // the module, `release` lets it finish.
  std::promise<void> inside;
  std::promise<void> release;
  // Shared because the hook is stored in a std::function, which needs a copyable callable, and a
  // plain future cannot be copied into the lambda.
  std::shared_future<void> released = release.get_future().share();
  // Works for one apply only: a second set_value on the same promise would throw.
  cpu->during_apply = [&inside, released] {
    inside.set_value();
    released.wait();
  };
  std::thread first([this] { EXPECT_EQ(send("POST", "/api/module/cpu/apply", "{}").status, 200); });
  // Without this wait the requests below could arrive before the first apply holds the module, and
  // one of them would run instead of being refused.
  inside.get_future().wait();

  for (const char* path : {"/api/module/cpu/apply", "/api/module/cpu/restore"}) {
    Response r = send("POST", path, "{}");
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(Json::parse(r.body),
              (Json{{"ok", false}, {"message", "Another change of this module is running."}}))
        << path;
  }
  // Runs to the end while the cpu apply is still blocked, so the busy mark belongs to one module
  // and not to the whole table.
  EXPECT_EQ(send("POST", "/api/module/gpu/apply", "{}").status, 200);
  EXPECT_EQ(cpu->applied.size(), 1u);
  EXPECT_TRUE(cpu->restored.empty());
  // One capture from the blocked cpu apply and one from the gpu apply.
  EXPECT_EQ(captures, 2);  // the refused apply captured nothing

  // Must come before the join, since the first thread waits for it inside the module.
  release.set_value();
  first.join();
  // Cleared after the join, when no thread uses the hook any more, and before the next apply,
  // which would otherwise set the used promise again.
  cpu->during_apply = nullptr;
  // Both kinds of change are accepted again, so the busy mark is dropped once the first change has
  // ended.
  EXPECT_EQ(send("POST", "/api/module/cpu/restore").status, 200);
  EXPECT_EQ(send("POST", "/api/module/cpu/apply", "{}").status, 200);
}

// Every value and subkey below `path`, by its path, as text.
void dump_change_tree(platform::RootKey hive, const std::string& path, Json& out) {
  auto& registry = platform::registry();
  auto key = registry.open_key(hive, path, platform::reg::key_read);
  // A key that cannot be opened adds nothing, so a missing key and an existing key without values
  // look the same in the result.
  if (!key.ok()) return;
  // There is no count to ask for first: the index rises until the registry reports no further
  // value.
  for (std::uint32_t i = 0;; ++i) {
    auto v = registry.enum_value(key.value, i);
    if (!v.ok()) break;
    // The type number goes in front of the raw bytes, so a value rewritten with the same bytes but
    // another type still shows as a change. A DWORD (type 4) becomes "4:" followed by its four
    // bytes.
    out[path + "\\" + v.value.name] = std::to_string(v.value.value.type) + ":" +
                                      std::string(v.value.value.data.begin(), v.value.value.data.end());
  }
  // The names are gathered first and the key is closed before the descent, so the recursion does
  // not hold one open handle for each level.
  std::vector<std::string> subkeys;
  for (std::uint32_t i = 0;; ++i) {
    auto name = registry.enum_key(key.value, i);
    if (!name.ok()) break;
    subkeys.push_back(name.value);
  }
  (void)key.value.close();
  for (const std::string& sub : subkeys) dump_change_tree(hive, path + "\\" + sub, out);
}

// What the power and input modules change on the PC.
Json power_and_input_state() {
  // Collects the registry areas and the live mouse parameters in one object, so two snapshots can
  // be compared with a single ==.
  Json out = Json::object();
  dump_change_tree(platform::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Power", out);
  dump_change_tree(platform::RootKey::local_machine,
                   "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile", out);
  dump_change_tree(platform::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\mouclass", out);
  dump_change_tree(platform::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\kbdclass", out);
  dump_change_tree(platform::RootKey::current_user, "Control Panel", out);
  auto mouse = platform::desktop().get_mouse_parameters();
  // A failed read is recorded as text instead of being left out, so settings that turn unreadable
  // between two snapshots show up as a difference.
  out["mouse parameters"] = mouse.ok() ? Json(mouse.value) : Json("unreadable");
  return out;
}

// Twenty clients applying and restoring one module at once, then one restore:
// every answer is the module's own or the busy refusal, and the PC is as it was.
TEST_F(ModuleApi, ConcurrentChangesOfAModuleLeaveThePcAsItWas) {
  // The real modules are used here, not the fake, since the test is about what stays behind in the
  // simulated registry and desktop.
  optimize::power_module::build_module();
  optimize::input_lag::build_module();
  install();
  // Taken before the first client starts; it is the state the PC has to return to.
  const Json stock = power_and_input_state();
  for (const std::string module : {"power", "input"}) {
    // Counted by the client threads at the same time, hence atomic.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i)
      clients.emplace_back([&, i] {
        // Even clients apply with the default settings and odd ones restore, ten of each. `i` is
        // copied because the loop moves on while the thread runs; the other names may be
        // references because the threads are joined before they go out of scope.
        const Response r = send("POST", "/api/module/" + module + (i % 2 ? "/restore" : "/apply"), "{}");
        if (r.status != 200 && r.status != 409) ++unexpected;
      });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(unexpected.load(), 0) << module;
    // The clients finish in no fixed order, so the last one through may have been an apply. This
    // restore settles the module whichever way it ended.
    const Response last = send("POST", "/api/module/" + module + "/restore");
    EXPECT_EQ(last.status, 200) << module;
    EXPECT_EQ(Json::parse(last.body)["ok"], true) << module << ": " << last.body;
  }
  // Compared after both modules, so it also catches one module's restore disturbing what the other
  // one changed.
  EXPECT_EQ(power_and_input_state(), stock);
}

// An exception the routes have no special answer for becomes a 500, on the status read as well as
// on the apply. Compare the refused record below, which is a result and answers 200.
TEST_F(ModuleApi, AFailureAModuleDoesNotTurnIntoAResultIsAServerError) {
  optimize::ALL_MODULES.add("cpu", cpu);
  install();
  cpu->fail = true;
  EXPECT_EQ(send("GET", "/api/module/cpu/status").status, 500);
  EXPECT_EQ(send("POST", "/api/module/cpu/apply", "{}").status, 500);
}

// A protected record the protection check refuses is the module's failed
// line with the cause, on the apply and on the restore alike.
TEST_F(ModuleApi, ARefusedProtectedRecordIsAFailedLineNamingItsCause) {
  optimize::ALL_MODULES.add("cpu", cpu);
  install();
  cpu->refused = true;
  for (const char* route : {"/api/module/cpu/apply", "/api/module/cpu/restore"}) {
    const Response r = send("POST", route, "{}");
    EXPECT_EQ(r.status, 200) << route;
    // The fake throws just the cause; the "[FAILED] Recovery record unavailable: " in front of it
    // is added on the way out, so both routes must translate the exception alike.
    EXPECT_EQ(Json::parse(r.body),
              (Json{{"ok", false},
                    {"message",
                     "[FAILED] Recovery record unavailable: A protected object has an untrusted owner"}}))
        << route;
  }
}

// The cpu module is added first, yet the list has to start with "os": the order is the fixed build
// order, neither the order of adding nor the alphabet.
TEST_F(ModuleApi, ListsTheModulesThatExistInBuildOrder) {
  optimize::ALL_MODULES.add("cpu", cpu);
  optimize::ALL_MODULES.add("os", std::make_shared<optimize::os_tweaks::OSTweaksModule>());
  install();
  Json list = Json::parse(send("GET", "/api/modules").body);
  // Fatal, because begin() is read next and needs an entry.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.begin().key(), "os");
  EXPECT_EQ(list["cpu"], (Json{{"name", "Processor"}, {"description", "CPU settings"}, {"icon", "cpu"}}));
  EXPECT_EQ(list["os"]["name"], "OS & Windows");
  // A module without an icon is listed with an empty text, so the field is present for it too.
  EXPECT_EQ(list["os"]["icon"], "");

  // The same address answered 404 in the first test, where the table held no OS module.
  Json tweaks = Json::parse(send("GET", "/api/module/os/tweaks").body);
  EXPECT_EQ(tweaks.size(), 12u);
  EXPECT_EQ(tweaks["bcdedit_tweaks"]["selected_by_default"], false);
  Json status = Json::parse(send("GET", "/api/module/cpu/status").body);
  EXPECT_EQ(status, (Json{{"state", "fine"}}));
}

// Each module's apply refuses a body naming an option its apply does not read
// with a sentence, before the baseline and without running; every option the
// dashboard's cards send stays accepted.
TEST_F(ModuleApi, ApplyRefusesAnOptionItsModuleDoesNotRead) {
  // All eleven modules are built for real, because the option keys under test are the ones they
  // declare themselves.
  optimize::os_tweaks::build_module();
  optimize::cpu_module::build_module();
  optimize::power_module::build_module();
  optimize::input_lag::build_module();
  optimize::storage::build_module();
  optimize::audio::build_module();
  optimize::advanced::build_module({});
  optimize::cleaning::build_module();
  optimize::tools_manager::build_module();
  gpu::gpu_module::build_module();
  net::network::build_module();
  install();
  // option_keys() is optional, so a module could leave it out. This loop demands it of each module
  // in the table, including one added to the list above later.
  for (const auto& [key, module] : optimize::ALL_MODULES.entries())
    EXPECT_TRUE(module->option_keys().has_value()) << key << " declares no option keys";

  // `said` is null where just the common end of the sentence is checked.
  struct Case {
    const char* module;
    const char* refused;    // a body with an option the module does not read
    const char* said;       // the refusal's sentence
    const char* dashboard;  // every option the dashboard's card sends, none of them on
  };
  // Some refused bodies come close to a real option ("pagefile" for "fixed_pagefile", "temp" for
  // "temp_files") and some set an unknown key beside a known one. Either way the whole body is
  // refused; the known part is not applied on its own. The OS module has two rows because it takes
  // an object or a list of keys, and a list entry that is no text is refused too.
  const Case cases[] = {
      {"cpu", R"({"zzz": 1})", "CPU Optimization has no option \"zzz\", so nothing was changed.",
       R"({"timer_resolution": false, "disable_throttle": false, "win32_priority": false,
           "disable_dynamic_tick": false, "disable_hpet": false})"},
      {"power", R"({"plan": false, "zzz": 1, "aaa": 2})", nullptr,
       R"({"plan": false, "cpu_min_100": false, "disable_usb_suspend": false, "disable_pcie_aspm": false,
           "disable_disk_sleep": false})"},
      {"storage", R"({"pagefile": 1})", nullptr,
       R"({"trim": false, "disable_8dot3": false, "disable_last_access": false, "ntfs_memory": false,
           "run_trim": false, "disable_prefetch": false, "fixed_pagefile": false, "pagefile_drive": "D",
           "pagefile_size_mb": 4096})"},
      {"advanced", R"({"vbs": true})", nullptr,
       R"({"power_throttling_off": false, "mpo_off": false, "paging_executive": false, "tdr_delay": false})"},
      {"cleaning", R"({"temp": true})", nullptr,
       R"({"temp_files": false, "windows_update_cache": false, "recycle_bin": false, "browser_cache": false,
           "error_reports": false, "event_logs": false, "disk_cleanup": false})"},
      {"tools", R"({"install": [], "run": true})", nullptr, R"({"install": []})"},
      {"input", R"({"zzz": 1})", nullptr, "{}"},
      {"gpu", R"({"hags": false, "zzz": 1})",
       "GPU Optimization has no option \"zzz\", so nothing was changed.",
       R"({"hags": false, "no_fullscreen_opt": false, "texture_filter": false, "disable_gpu_preempt": false})"},
      {"audio", R"({"zzz": 1})", nullptr, "{}"},
      {"network", R"({"tweaks": [], "zzz": 1})",
       "Network & Ping has no option \"zzz\", so nothing was changed.",
       R"({"tweaks": [], "pinlist_hosts": false})"},
      {"os", R"(["mmcss_no_lazy", "no_such_tweak"])",
       "OS & Windows has no option \"no_such_tweak\", so nothing was changed.",
       R"({"mmcss_no_lazy": false})"},
      {"os", R"([1, "disable_cortana"])", nullptr, R"(["disable_cortana"])"},
  };
  for (const Case& c : cases) {
    const std::string route = std::string("/api/module/") + c.module + "/apply";
    const Response refused = send("POST", route, c.refused);
    EXPECT_EQ(refused.status, 400) << c.module << " " << c.refused;
    const Json answer = Json::parse(refused.body);
    EXPECT_EQ(answer["ok"], false) << refused.body;
    if (c.said) {
      EXPECT_EQ(answer["message"], c.said) << refused.body;
    }
    // Each refusal ends by saying that nothing changed, whatever the module and however many
    // options it names.
    EXPECT_TRUE(answer["message"].get<std::string>().ends_with(", so nothing was changed.")) << refused.body;
    // Has to be read before the accepted body below is sent, as that one captures the baseline.
    EXPECT_EQ(captures, 0) << c.module;
    // Checks that the body is accepted, not that the module succeeds: a failed report would also
    // be a 200.
    EXPECT_EQ(send("POST", route, c.dashboard).status, 200) << c.module << " " << c.dashboard;
    // Back to zero, so the next row's check sees its own refusal and not this row's accepted
    // apply.
    captures = 0;
  }
  // Sent as zzz, aaa and named as "aaa", "zzz": the unknown names are sorted, and with two of them
  // the sentence says "options".
  const Json two = Json::parse(send("POST", "/api/module/power/apply", R"({"zzz": 1, "aaa": 2})").body);
  EXPECT_EQ(two["message"], "Power Plan has no options \"aaa\", \"zzz\", so nothing was changed.");
}

// The audio module is built after the routes are installed and is found all the same, so the table
// is consulted on each request and not copied at install.
TEST_F(ModuleApi, TheAudioStatusRouteAnswersAsTheModuleTableDoes) {
  install();
  EXPECT_EQ(send("GET", "/api/module/audio/status").status, 404);
  optimize::audio::build_module();
  Response r = send("GET", "/api/module/audio/status");
  ASSERT_EQ(r.status, 200);
  // Compared with the module's own status() instead of fixed text, so the route may neither add
  // nor drop anything.
  EXPECT_EQ(Json::parse(r.body), optimize::ALL_MODULES.find("audio")->status());
  EXPECT_EQ(Json::parse(r.body)["values"].size(), 3u);
}

// Follows one tweak from refusal to restore with the real baseline capture, so exists() shows on
// disk what the counter shows in the other tests.
TEST_F(ModuleApi, TheOsModuleAppliesThroughTheRouteAfterTheBaseline) {
  optimize::os_tweaks::build_module();
  install(/*real_capture=*/true);
  // Fatal, because the later checks mean nothing if a baseline is already there.
  ASSERT_FALSE(protect::pristine::exists());
  EXPECT_EQ(send("POST", "/api/module/os/apply", "{}", "text/plain").status, 415);
  Response null_body = send("POST", "/api/module/os/apply", "null");
  EXPECT_EQ(null_body.status, 400);
  EXPECT_EQ(
      Json::parse(null_body.body),
      (Json{{"ok", false}, {"message", "Send the settings as a JSON object or a list of tweak keys."}}));
  // Neither the wrong content type nor the null body got as far as the capture.
  EXPECT_FALSE(protect::pristine::exists());

  // The list form switches on the tweaks it names. One key gives one result line and the closing
  // count "1 optimization(s): 1 applied".
  Response r = send("POST", "/api/module/os/apply", R"(["mmcss_no_lazy"])");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"ok", true}, {"message", "[OK] MMCSS NoLazyMode\n\n1 optimization(s): 1 applied"}}));
  EXPECT_TRUE(protect::pristine::exists());
  Json status = Json::parse(send("GET", "/api/module/os/status").body);
  EXPECT_EQ(status["tweaks"]["mmcss_no_lazy"], true);
  // The total counts the whole catalogue of twelve, not the one tweak that is on.
  EXPECT_EQ(status["summary"]["total"], 12);

  // A finished change leaves nothing interrupted.
  Response calm = send("GET", "/api/module/os/interrupted");
  ASSERT_EQ(calm.status, 200);
  EXPECT_EQ(Json::parse(calm.body), (Json{{"interrupted", false},
                                          {"message", nullptr},
                                          {"rows", Json::array()},
                                          {"unreadable", Json::array()}}));

  // Sent without a body, which restores the whole module; the status read after it must show the
  // tweak off again.
  Response back = send("POST", "/api/module/os/restore");
  EXPECT_EQ(Json::parse(back.body)["ok"], true);
  EXPECT_EQ(Json::parse(send("GET", "/api/module/os/status").body)["tweaks"]["mmcss_no_lazy"], false);
}

// The launch routes live outside /api/module but still depend on the tools module being in the
// table, hence the 404 before it is built.
TEST_F(ModuleApi, ToolLaunchAnswersTheToolsModulesLaunch) {
  install();
  EXPECT_EQ(send("POST", "/api/tools/launch/ryzenadj").status, 404);  // no tools module in this build
  optimize::tools_manager::build_module();
  for (const char* type : {"application/json", "text/plain", ""}) {
    // A tool that cannot be launched is an answer with `ok` false, not an HTTP error. The three
    // types, one of them no header at all, show that the content type is not checked.
    Response r = send("POST", "/api/tools/launch/crystaldiskinfo", "{}", type);
    ASSERT_EQ(r.status, 200) << type;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"message", "Cannot launch this tool from here"}}));
    // The key in the address names the tool: a body is refused.
    EXPECT_EQ(send("POST", "/api/tools/launch/ryzenadj", "not json", type).status, 400) << type;
    EXPECT_EQ(send("POST", "/api/tools/launch/ryzenadj", R"({"tool": "x"})", type).status, 400) << type;
  }
  // With no body the request does reach the module, which answers for the tool named in the
  // address.
  EXPECT_EQ(Json::parse(send("POST", "/api/tools/launch/ryzenadj").body)["message"],
            "Not installed: C:\\tools\\RyzenAdj\\ryzenadj.exe");
}

// No module is added to the table here: the startup routes answer without the cleaning module.
TEST_F(ModuleApi, TheStartupRoutesReadNameAndLocationAndRefuseAnyOtherBody) {
  install();
  core::Json rows = Json::parse(send("GET", "/api/module/cleaning/startup").body);
  ASSERT_TRUE(rows.is_array());
  bool steam = false;
  // Name and location must match in the same row, as the same program can be listed in more than
  // one place.
  for (const auto& row : rows) steam = steam || (row["name"] == "Steam" && row["location"] == "HKCU\\Run");
  EXPECT_TRUE(steam) << rows.dump();

  const Json missing{{"ok", false}, {"message", "[FAILED] Startup item name is missing"}};
  for (const char* path : {"/api/module/cleaning/startup/disable", "/api/module/cleaning/startup/enable",
                           "/api/module/cleaning/startup/turn-on"}) {
    SCOPED_TRACE(path);
    // No body, no name and a name that is no text all count as a missing name. That is the
    // module's own failed line with a 200, unlike the malformed bodies below, which get a 400.
    for (const char* body : {"", "{}", R"({"name": 7})"}) {
      Response r = send("POST", path, body, "text/plain");
      EXPECT_EQ(r.status, 200) << body;
      EXPECT_EQ(Json::parse(r.body), missing) << body;
    }
    // Whatever else it holds, a body that is no object of the two fields is
    // refused before the module is asked (Steam stays on).
    std::vector<std::string> bad = testing::hostile_bodies();
    // A bare text, a repeated field and an unknown field. Each names Steam, so a lenient reader
    // would act on it.
    for (const char* more :
         {"\"Steam\"", R"({"name": "Steam", "name": "Steam"})", R"({"name": "Steam", "force": true})"})
      bad.emplace_back(more);
    for (const std::string& body : bad) {
      Response r = send("POST", path, body);
      EXPECT_EQ(r.status, 400) << body;
      EXPECT_EQ(Json::parse(r.body)["ok"], false) << body;
      EXPECT_TRUE(Json::parse(r.body)["message"].is_string()) << body;
    }
  }
  // The valid name beside it does not help: one unknown field refuses the request, and the message
  // names it.
  EXPECT_EQ(
      Json::parse(send("POST", "/api/module/cleaning/startup/disable", R"({"name": "Steam", "x": 1})").body),
      (Json{{"ok", false}, {"message", "unknown fields: ['x']"}}));
  // An empty location counts as none; another picks the source.
  Response elsewhere =
      send("POST", "/api/module/cleaning/startup/disable", R"({"name": "Steam", "location": "HKLM\\Run"})");
  // Steam sits in HKCU\Run, so asking for HKLM\Run finds nothing: a given location is binding and
  // the search does not fall back to the others.
  EXPECT_EQ(Json::parse(elsewhere.body),
            (Json{{"ok", false},
                  {"message", "[FAILED] Startup item 'Steam' not found in registry or startup folders"}}));
  Response off = send("POST", "/api/module/cleaning/startup/disable", R"({"name": "Steam", "location": ""})");
  EXPECT_EQ(Json::parse(off.body)["ok"], true) << off.body;
  // Found without a location as well, although the item is switched off by now.
  Response back = send("POST", "/api/module/cleaning/startup/enable", R"({"name": "Steam"})");
  EXPECT_EQ(Json::parse(back.body),
            (Json{{"ok", true}, {"message", "[OK] Startup item 'Steam' re-enabled"}}));
  // Takes the startup items' owner out of the journal again; the teardown in ModuleApi clears the
  // module table and does not touch the journal itself.
  core::feature_journal::unregister_owner("startup_items");
}

TEST_F(ModuleApi, ThePreviewNeedsAnObjectAndTheGenericRoutesServeCleaning) {
  optimize::ALL_MODULES.add("cleaning", std::make_shared<optimize::cleaning::CleaningModule>());
  install();
  const Json refused{{"ok", false}, {"message", "Cleanup settings must be an object"}};
  // An empty body is refused too. The preview does not fall back to default settings, while the
  // storage benchmark does.
  for (const char* body : {"", "not json", "null", "[]", "[{}]", "7"}) {
    Response r = send("POST", "/api/cleaning/preview", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Json::parse(r.body), refused) << body;
  }
  // `windows_update_cache` is not mentioned, yet its folder is among the three paths: an option
  // left out keeps its default, and here just `temp_files` is switched off.
  Response r = send("POST", "/api/cleaning/preview", R"({"error_reports": true, "temp_files": false})");
  ASSERT_EQ(r.status, 200);
  Json p = Json::parse(r.body);
  EXPECT_EQ(p["deletes_files"], true);
  EXPECT_EQ(p["paths"].size(), 3u);  // the update cache and the two report folders
  EXPECT_EQ(p["warnings"].size(), 1u);

  Json status = Json::parse(send("GET", "/api/module/cleaning/status").body);
  EXPECT_TRUE(status.contains("temp_size_mb")) << status.dump();
  EXPECT_TRUE(status["startup_items"].is_array());
  // Nothing can be brought back, yet `ok` is true: having nothing to restore is information, not a
  // failure.
  Json restored = Json::parse(send("POST", "/api/module/cleaning/restore").body);
  EXPECT_EQ(
      restored,
      (Json{{"ok", true},
            {"message", "[INFO] Nothing was restored: cleaning operations permanently delete files."}}));
  // A list or null is no clean-up's settings: refused, never the default clean.
  for (const char* body : {"[1]", "[]", "null"}) {
    // The OS module accepts a list on this same route, so which shapes are allowed depends on the
    // module, and so does the sentence of the refusal.
    Response applied = send("POST", "/api/module/cleaning/apply", body);
    EXPECT_EQ(applied.status, 400) << body;
    EXPECT_EQ(Json::parse(applied.body),
              (Json{{"ok", false}, {"message", "The request body must be a JSON object."}}))
        << body;
  }
  Json modules = Json::parse(send("GET", "/api/modules").body);
  EXPECT_EQ(modules["cleaning"]["name"], "System Cleaning");
}

TEST_F(ModuleApi, TheShaderCacheNoteAnswersOnlyItsFourFields) {
  install();
  Response r = send("GET", "/api/cleaning/shader-cache");
  ASSERT_EQ(r.status, 200);
  Json body = Json::parse(r.body);
  ASSERT_TRUE(body.is_object());
  // Gathered in the order they are sent, so the comparison below pins the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "show", "note", "message"}));
  EXPECT_EQ(body["ok"], true) << r.body;  // the simulated PC's driver was installed weeks ago
  EXPECT_EQ(body["show"], false);
}

TEST_F(ModuleApi, AFailingShaderCacheNoteIsLoggedAtDebugAndAnsweredWithItsMessage) {
  std::vector<core::log_hook::Record> records;
  // The sink writes into a local list, so it must be taken out again before this test returns.
  auto previous = core::log_hook::set_sink([&](const core::log_hook::Record& r) { records.push_back(r); });
  install(false, []() -> Json { throw std::runtime_error("disk gone"); });
  Response r = send("GET", "/api/cleaning/shader-cache");
  // Put back before the first ASSERT, which leaves the function on failure and would otherwise
  // leave the sink pointing at a destroyed list.
  core::log_hook::set_sink(previous);
  ASSERT_EQ(r.status, 200);
  // The client gets a fixed sentence; the cause, "disk gone", appears in the debug log and not in
  // the answer.
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false},
                                       {"show", false},
                                       {"note", nullptr},
                                       {"message", "Tavrin could not check the shader cache."}}));
  bool logged = false;
  // Searches all the records, since other code may log during the same request.
  for (const auto& rec : records)
    logged = logged || (rec.level == core::log_hook::Level::debug &&
                        rec.message == "shader cache note failed: disk gone");
  EXPECT_TRUE(logged);
  // A note with extra or missing fields still answers exactly the four.
  app = std::make_unique<Application>();
  // The note function is handed over at install, so a second one needs a fresh application.
  // `adapters` is dropped from its answer, and the missing `note` and `message` are filled in as
  // null.
  install(false, [] { return Json{{"ok", true}, {"adapters", Json::array()}, {"show", false}}; });
  EXPECT_EQ(Json::parse(send("GET", "/api/cleaning/shader-cache").body),
            (Json{{"ok", true}, {"show", false}, {"note", nullptr}, {"message", nullptr}}));
}

// A storage module whose drive and benchmark answers the test sets.
struct FakeStorage : optimize::storage::StorageModule {
  Json disk_health() override { return Json::array({Json{{"drive_index", 0}, {"health", "Healthy"}}}); }
  optimize::storage::DiskBenchmarkResult run_benchmark(const Json& drive, const Json& size_mb) override {
    // Written before the throw, and with the measuring flag as it stands during the run, which is
    // the one moment a test cannot observe from outside.
    runs.push_back(
        Json{{"drive", drive}, {"size_mb", size_mb}, {"measuring", core::measure_state::active()}});
    if (fail) throw std::runtime_error("benchmark crashed");
    optimize::storage::DiskBenchmarkResult r;
    r.ok = true;
    r.drive = "C";
    // Works because the route has already turned the size into a number; a text such as " 64 "
    // passed through unconverted would throw here.
    r.test_size_mb = size_mb.get<int>();
    return r;
  }
  std::vector<Json> runs;
  bool fail = false;
};

TEST_F(ModuleApi, StorageDisksAnswerTheDriveHealth) {
  install();
  // No storage module is in the table yet; the same request succeeds once one is added.
  EXPECT_EQ(send("GET", "/api/module/storage/disks").status, 404);
  optimize::ALL_MODULES.add("storage", std::make_shared<FakeStorage>());
  Response r = send("GET", "/api/module/storage/disks");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), Json::array({Json{{"drive_index", 0}, {"health", "Healthy"}}}));
}

TEST_F(ModuleApi, TheStorageBenchmarkChecksItsBodyAndRunsUnderTheMeasuringFlag) {
  auto storage = std::make_shared<FakeStorage>();
  optimize::ALL_MODULES.add("storage", storage);
  install();
  // With no body the run uses drive C and 128 MB. Sizes from 16 to 1024 are accepted, both ends
  // included. A fraction is cut off (64.9 runs as 64) and a text must be a whole number, with
  // spaces around it allowed: " 64 " passes, "64.0" does not. Huge numbers get the range message
  // instead of overflowing. The drive is handed on as sent, even the number 7, because judging it
  // is left to the module.
  struct Case {
    std::string body;
    int status;
    Json answer_error;  // null: the run's answer
    Json drive, size;
  } cases[] = {
      {"", 200, nullptr, "C", 128},
      {" \r\n", 200, nullptr, "C", 128},
      {R"({"drive": "d:", "size_mb": 16})", 200, nullptr, "d:", 16},
      {R"({"size_mb": 1024})", 200, nullptr, "C", 1024},
      {R"({"size_mb": 64.9})", 200, nullptr, "C", 64},
      {R"({"size_mb": " 64 "})", 200, nullptr, "C", 64},
      {R"({"drive": 7})", 200, nullptr, 7, 128},
      {"[]", 400, "JSON object required", nullptr, nullptr},
      {"null", 400, "JSON object required", nullptr, nullptr},
      {"not json", 400, "JSON object required", nullptr, nullptr},
      {R"({"size_mb": 64, "size_mb": 16})", 400, "JSON object required", nullptr, nullptr},
      {R"({"drive": "C", "passes": 3})", 400, "unknown fields: ['passes']", nullptr, nullptr},
      {"\"C\"", 400, "JSON object required", nullptr, nullptr},
      {R"({"size_mb": true})", 400, "size_mb must be an integer", nullptr, nullptr},
      {R"({"size_mb": null})", 400, "size_mb must be an integer", nullptr, nullptr},
      {R"({"size_mb": "64.0"})", 400, "size_mb must be an integer", nullptr, nullptr},
      {R"({"size_mb": [64]})", 400, "size_mb must be an integer", nullptr, nullptr},
      {R"({"size_mb": 15})", 400, "size_mb must be between 16 and 1024", nullptr, nullptr},
      {R"({"size_mb": 1025})", 400, "size_mb must be between 16 and 1024", nullptr, nullptr},
      {R"({"size_mb": 15.99})", 400, "size_mb must be between 16 and 1024", nullptr, nullptr},
      {R"({"size_mb": 1e300})", 400, "size_mb must be between 16 and 1024", nullptr, nullptr},
      {R"({"size_mb": "99999999999999999999999"})", 400, "size_mb must be between 16 and 1024", nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so the count of one below belongs to this request alone.
    storage->runs.clear();
    // One body goes out as text/plain and still gets a 400 for its content, so this route does not
    // answer 415 as apply does.
    Response r = send("POST", "/api/storage/benchmark", c.body,
                      c.body == "not json" ? "text/plain" : "application/json");
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.answer_error.is_null()) {
      ASSERT_EQ(storage->runs.size(), 1u) << c.body;
      // `measuring` must be true inside the run and false again after the answer, which the check
      // at the end of the loop covers for refused bodies too.
      EXPECT_EQ(storage->runs[0], (Json{{"drive", c.drive}, {"size_mb", c.size}, {"measuring", true}}))
          << c.body;
      EXPECT_EQ(Json::parse(r.body)["test_size_mb"], c.size) << c.body;
    } else {
      EXPECT_TRUE(storage->runs.empty()) << c.body;
      EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"error", c.answer_error}})) << c.body;
    }
    EXPECT_FALSE(core::measure_state::active()) << c.body;
  }
  for (const std::string& body : testing::hostile_bodies()) {
    Response r = send("POST", "/api/storage/benchmark", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"error", "JSON object required"}})) << body;
  }
  // The last row above was refused and left the list empty, so an entry here could only come from
  // one of the hostile bodies.
  EXPECT_TRUE(storage->runs.empty());
  // A crashing run answers 500, and the measuring flag must be lowered on that path too; left up,
  // it would tell the rest of the program that a measurement is still going on.
  storage->fail = true;
  EXPECT_EQ(send("POST", "/api/storage/benchmark", "{}").status, 500);
  EXPECT_FALSE(core::measure_state::active());
}

}  // namespace
}  // namespace tavrin::app

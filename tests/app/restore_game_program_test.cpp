// Restore everything and game mode as one program: the start-up and the
// uninstaller's worker install the same recovery owners, and game mode's
// registry values, left behind by a program killed in the middle of a game,
// come back through "--restore-everything".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/crash_trace.h"
#include "app/entry.h"
#include "app/recovery_owners.h"
#include "core/admin_state.h"
#include "core/change_journal.h"
#include "core/feature_journal.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "core/safe_write.h"
#include "game/game_recovery.h"
#include "gpu/frame_cap.h"
#include "installed_program.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "protect/restart_setup_windows.h"
#include "protect/restore_everything.h"
#include "protect/sentinel.h"
#include "support/registry_dump.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

namespace sim = platform::sim;
namespace restore = protect::restore_everything;
using json = core::Json;

const std::vector<std::string> kEveryOwner = {
    "hooks:sentinel",         "catalog:game_runtime",      "feature:nvidia_settings", "feature:frame_cap",
    "feature:game_config",    "feature:launch_smoothness", "feature:startup_items",   "feature:hosts_file",
    "feature:gpu_preference", "feature:restart_setup",     "feature:amd_settings",    "backend:amd_frame_cap",
    "replay:game_records",    "replay:profile_lock"};

class RestoreGameProgramTest : public testing::InstalledProgramTest {
 protected:
  void TearDown() override {
    restore::set_runner_for_testing({});
    crash_trace::disable();
    InstalledProgramTest::TearDown();
  }
  int run(const std::vector<std::string>& args) {
    return testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), args).code;
  }
  static std::string log_text() {
    return testing::program_detail::read_file(
        sim::files_control::host_path(core::admin_state::log_dir() + "\\tavrin.log"));
  }
  // Each "Recovery owners installed: " line of the log, in order.
  static std::vector<std::string> installed_lines() {
    std::vector<std::string> out;
    std::istringstream in(log_text());
    const std::string mark = "Recovery owners installed: ";
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    return out;
  }
  static json report() {
    return json::parse(testing::program_detail::read_file(sim::files_control::host_path(
                           core::paths::data_dir() + "\\" + std::string(restore::kReportName))),
                       nullptr, false);
  }
  // Game mode's registry values as they stand.
  static json game_values() {
    json out = json::object();
    for (auto& [key, r] : core::change_journal::registry_resources(game::game_recovery::CATALOG)) {
      auto v = r.read();
      out[key] = v ? *v : json("unreadable");
    }
    return out;
  }
};

TEST_F(RestoreGameProgramTest, OneRegistrationInstallsEveryOwnerAndTheWorkerMatchesIt) {
  recovery_owners::install();
  EXPECT_EQ(recovery_owners::installed(), kEveryOwner);

  // The worker, in process with its restore replaced, installs them itself.
  restore::set_runner_for_testing([](const restore::RunOptions&) {
    restore::RestoreResult r;
    r.state = "nothing_to_restore";
    r.ok = r.complete = true;
    return r;
  });
  protect::recovery_catalog::set_registry_catalog(game::game_recovery::OWNER, {});
  core::feature_journal::unregister_owner("nvidia_settings");
  core::feature_journal::unregister_owner("frame_cap");
  core::feature_journal::unregister_owner("gpu_preference");
  core::feature_journal::unregister_owner("amd_settings");
  gpu::frame_cap::set_amd_backend(nullptr);
  core::change_journal::install_sentinel_scopes(nullptr);
  restore::set_game_hooks({});
  restore::set_profile_lock({});
  EXPECT_EQ(entry::run_restore_everything_cli({"tavrin", "--restore-everything", "--dry-run"}), 0);
  EXPECT_EQ(recovery_owners::installed(), kEveryOwner);
  protect::sentinel::reset_engine_for_testing();
}

TEST_F(RestoreGameProgramTest, TheStartUpAndTheWorkerLogTheSameOwners) {
  {
    testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
    ASSERT_TRUE(program.open_session()) << program.diagnostics();
    EXPECT_EQ(program.stop(), 0);
  }
  EXPECT_EQ(run({"--restore-everything", "--dry-run"}), 0);
  const std::vector<std::string> lines = installed_lines();
  ASSERT_EQ(lines.size(), 2u) << log_text();
  EXPECT_EQ(lines[0], lines[1]);
  std::string every;
  for (const std::string& name : kEveryOwner) every += (every.empty() ? "" : ", ") + name;
  EXPECT_EQ(lines[0], every);
}

TEST_F(RestoreGameProgramTest, AProgramKilledMidGameHasItsGameValuesPutBackByTheWorker) {
  const json stock_values = game_values();
  json stock = testing::dump_registry();
  {
    testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
    ASSERT_TRUE(program.open_session()) << program.diagnostics();
    ClientResponse consent = program.post("/api/automation/consent", R"({"parts": {"launch_changes": true}})",
                                          program.csrf_token());
    ASSERT_EQ(consent.status, 200) << consent.body;
    // The game starts; the watcher finds it and game mode applies its values.
    sim::SimProcess p;
    p.name = "cs2.exe";
    p.image_path = "C:\\Games\\cs2\\cs2.exe";
    testing::put(p.image_path, "MZ");
    ASSERT_NE(sim::add_process(sim().root(), p), 0u);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (game_values() == stock_values && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(game_values(), stock_values) << program.diagnostics();
    // Every value the launch writes has been written before the kill.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(program.kill_hard());
  }
  ASSERT_NE(game_values(), stock_values);
  // The game still runs, but no program watches it: the worker restores.
  const int code = run({"--restore-everything"});
  EXPECT_TRUE(code == 0 || code == 1) << code << " " << report().dump();
  const json r = report();
  std::set<std::string> restored;
  for (const json& row : r["items"]) {
    if (row.value("owner", "") != game::game_recovery::OWNER) continue;
    // Values another owner's restart-scoped catalog names take effect after a restart.
    EXPECT_TRUE(row["state"] == "restored" || row["state"] == "pending_reboot") << row.dump();
    restored.insert(row["key"].get<std::string>());
  }
  EXPECT_FALSE(restored.empty()) << r.dump();
  EXPECT_EQ(game_values(), stock_values);
  json now = testing::dump_registry();
  // The boot-identity key is volatile and made by a restore that waits for a restart.
  for (json* side : {&now, &stock}) {
    json kept = json::object();
    for (const auto& [k, v] : (*side)["HKLM"].items())
      if (k.rfind(protect::recovery_catalog::kBootKey, 0) != 0) kept[k] = v;
    (*side)["HKLM"] = std::move(kept);
  }
  EXPECT_EQ(now["HKLM"], stock["HKLM"]);
  EXPECT_EQ(now["HKCU"], stock["HKCU"]);
}

TEST_F(RestoreGameProgramTest, TheWorkerPutsTheRestartSetupBackAndOrdersASharedValueByItsChain) {
  namespace rw = protect::restart_setup_windows;
  namespace cj = core::change_journal;
  using platform::RootKey;
  sim::RegistryControl registry(sim().root());
  // The setup switched Memory Integrity off and reduced transparency through its journal.
  rw::WindowsSetupAdapter adapter([] { return true; }, [] { return json(); },
                                  {.security_probe =
                                       [] {
                                         return json{{"vbs_status", 2},
                                                     {"ci_status", 0},
                                                     {"services_running", {2}},
                                                     {"services_configured", {2}},
                                                     {"part_of_domain", false}};
                                       },
                                   .guard_probe = [] { return std::optional<rw::Why>(); },
                                   .build = 22631});
  for (const char* action : {"memory_integrity", "visual_effects"}) {
    adapter.capture(action);
    ASSERT_EQ(adapter.apply(action)["ok"], true) << action;
  }
  // Launch smoothness changed the same transparency value later (0 -> 3).
  const json off = cj::registry_target(0), later = cj::registry_target(3);
  core::recovery_store::atomic_protected_json(
      platform::winpath::join(core::recovery_store::directory(true), "launch_smoothness_owned_changes.json"),
      json{{"schema", 1},
           {"entries",
            {{"transparency",
              {{"prior", off},
               {"expected", later},
               {"intents", json::array({json{{"operation", nullptr}, {"before", off}, {"after", later}}})},
               {"pending", false}}}}}});
  registry.poke(RootKey::current_user, rw::kPersonalizeKey, "EnableTransparency",
                platform::reg::dword_value(3));

  const int code = run({"--restore-everything"});
  EXPECT_TRUE(code == 0 || code == 1) << code << " " << report().dump();
  const json r = report();
  std::vector<std::string> order;
  for (const json& row : r["items"]) {
    const std::string id = row.value("id", "");
    if (id.rfind("journal:", 0) == 0) order.push_back(id);
    if (id == "journal:restart_setup:memory_integrity") {
      EXPECT_EQ(row["state"], "pending_reboot") << row.dump();
      EXPECT_EQ(row["label"], "Memory Integrity off");
    }
  }
  const auto at = [&](const std::string& id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  ASSERT_LT(at("journal:launch_smoothness:transparency"), static_cast<long>(order.size())) << r.dump();
  ASSERT_LT(at("journal:restart_setup:visual_effects"), static_cast<long>(order.size())) << r.dump();
  EXPECT_LT(at("journal:launch_smoothness:transparency"), at("journal:restart_setup:visual_effects"));
  EXPECT_EQ(registry.peek(RootKey::current_user, rw::kPersonalizeKey, "EnableTransparency"),
            platform::reg::dword_value(1));
  EXPECT_EQ(registry.peek(RootKey::local_machine, rw::kHvciKey, "Enabled"), platform::reg::dword_value(1));
}

}  // namespace
}  // namespace tavrin::app

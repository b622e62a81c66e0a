// The GPU section as one program: the module list names the GPU module in
// its build place, its apply and NVIDIA's Power management mode change the
// PC through the routes, and the uninstaller's "--restore-everything" worker
// puts back both the module's registry values (after a restart) and the
// driver settings: Power management mode and, after a recorded A/B win, the
// Max Frame Rate. On the hybrid laptop with its game running, the display
// path names the integrated output beside the discrete GPU, and the game's
// high-performance preference is observed, applied and put back through the
// routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/admin_state.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/safe_write.h"
#include "game/game_mode.h"
#include "gpu/frame_cap.h"
#include "gpu/gpu_module.h"
#include "gpu/gpu_path.h"
#include "gpu/gpu_preference.h"
#include "gpu/nvidia_settings.h"
#include "installed_program.h"
#include "protect/restore_everything.h"
#include "support/exclusion_files.h"
#include "support/frame_cap_evidence.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

namespace sim = platform::sim;
namespace preg = platform::reg;
namespace gpum = gpu::gpu_module;
namespace nv = gpu::nvidia_settings;
using json = core::Json;

// Runs the installed program as its own process on the fixture's sim root, so the tests judge it
// by its HTTP answers and by what it leaves in the simulated registry and driver, not by its
// internals.
class GpuProgramTest : public testing::InstalledProgramTest {
 protected:
  // Builds a new control on the sim root at each call. It holds no copy from earlier, so a peek
  // after a program or worker run sees what that process wrote.
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
};

// One pass through the whole life of the changes: record the win, apply by route, stop the
// program, check the simulated PC, run the restore worker, then check the report and the PC again.
// The order matters, as each half takes its starting state from the one before.
TEST_F(GpuProgramTest, TheModuleAndTheDriverSettingAreAppliedAndRestoredEverywhere) {
  // The guided test's win, recorded where the elevated program reads it.
  ASSERT_EQ(testing::record_frame_cap_win()["passed"], true);
  {
    testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
    ASSERT_TRUE(program.open_session()) << program.diagnostics();
    ClientResponse modules = program.get("/api/modules");
    ASSERT_EQ(modules.status, 200) << modules.body;
    const json list = json::parse(modules.body);
    // The keys are gathered in iteration order because their position is what is tested. A JSON
    // type that sorted its keys would give "cpu" first, and the check for "os" at index 0 would
    // fail.
    std::vector<std::string> keys;
    for (auto it = list.begin(); it != list.end(); ++it) keys.push_back(it.key());
    // An ASSERT, since the next lines index keys[0] to keys[2] and would read past the end of a
    // shorter list.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[0], "os");
    EXPECT_EQ(keys[1], "cpu");
    EXPECT_EQ(keys[2], "gpu");
    EXPECT_EQ(list["gpu"],
              (json{{"name", "GPU Optimization"},
                    {"description", "GPU scheduling, fullscreen optimizations and GPU preemption"},
                    {"icon", ""}}));

    ClientResponse applied = program.post("/api/module/gpu/apply", "{}", program.csrf_token());
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(
        json::parse(applied.body),
        (json{{"ok", true},
              {"message",
               "[OK] Hardware-Accelerated GPU Scheduling (needs reboot)\n[OK] Fullscreen Optimizations "
               "Disabled\n[INFO]  PresentMon is bundled with Tavrin for permitted frame-time "
               "measurements\n[OK] GPU Preemption Disabled (performance effect requires measurement)"}}));

    ClientResponse status = program.get("/api/gpu/nvidia-settings");
    ASSERT_EQ(status.status, 200) << status.body;
    // Shows that the driver setting starts out untouched, so the "changed" answer to the apply
    // below stands for a real change.
    EXPECT_EQ(json::parse(status.body)["is_default"], true);
    ClientResponse nvidia = program.post("/api/gpu/nvidia-settings/apply", "", program.csrf_token());
    ASSERT_EQ(nvidia.status, 200) << nvidia.body;
    EXPECT_EQ(json::parse(nvidia.body)["changed"], true) << nvidia.body;
    // The default background-app protections seeded at start protect apps a
    // global cap would reach too: the user removes them first.
    testing::put_exclusion_rules(json::object());
    ClientResponse cap = program.post("/api/gpu/frame-cap/apply", R"({"fps": 141})", program.csrf_token());
    ASSERT_EQ(cap.status, 200) << cap.body;
    EXPECT_EQ(json::parse(cap.body)["ok"], true) << cap.body;
    // The program must have ended before the worker starts: what is put back then comes from what
    // was stored on the sim root, not from the memory of the process that applied it.
    EXPECT_EQ(program.stop(), 0);
  }
  EXPECT_EQ(reg().peek(platform::RootKey::local_machine, gpum::kGraphicsDrivers, "HwSchMode"),
            preg::dword_value(2));
  // The middle field is the one that apply and restore move. Here it is 1, and for the frame cap
  // 141, the fps sent in the request; after the worker both are nullopt, while the outer fields
  // stay as they are.
  EXPECT_EQ(sim::gpu_control::drs_setting(nv::PREFERRED_PSTATE_ID), (sim::gpu_control::DrsSetting{0, 1, 5}));
  EXPECT_EQ(sim::gpu_control::drs_setting(nv::FRL_FPS_ID), (sim::gpu_control::DrsSetting{0, 141, 0}));

  // The exit code sums up the whole run: it is 1 although both driver rows end as "restored",
  // because the module's rows still wait for a restart.
  const int code = testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), {"--restore-everything"}).code;
  EXPECT_EQ(code, 1) << restore_report().dump();  // a restart completes it
  const json r = restore_report();
  int gpu_rows = 0;
  bool nvidia_row = false;
  bool cap_row = false;
  for (const json& row : r["items"]) {
    // value() with a default lets a row that has no "owner" or "id" pass by as an empty string
    // instead of throwing.
    if (row.value("owner", "") == "gpu") {
      ++gpu_rows;
      EXPECT_EQ(row["state"], "pending_reboot") << row.dump();
      EXPECT_EQ(row["group"], "GPU") << row.dump();
    }
    if (row.value("id", "") == "journal:nvidia_settings:preferred_pstate") {
      nvidia_row = true;
      EXPECT_EQ(row["state"], "restored") << row.dump();
      EXPECT_EQ(row["group"], "NVIDIA driver");
      EXPECT_EQ(row["label"], "NVIDIA Power Management mode");
    }
    if (row.value("id", "") == "journal:frame_cap:frame_rate_limit") {
      cap_row = true;
      EXPECT_EQ(row["state"], "restored") << row.dump();
      EXPECT_EQ(row["group"], "NVIDIA driver");
      EXPECT_EQ(row["label"], "NVIDIA Max Frame Rate");
    }
  }
  // The loop checks just the rows it meets, so a missing row would go unnoticed without this count
  // and the two flags. Three matches the three [OK] lines of the apply answer; the [INFO] line has
  // no row.
  EXPECT_EQ(gpu_rows, 3) << r.dump();
  EXPECT_TRUE(nvidia_row) << r.dump();
  EXPECT_TRUE(cap_row) << r.dump();
  // The value is already back at 1 while its row says "pending_reboot": that state speaks of the
  // restart, not of a write still to be made.
  EXPECT_EQ(reg().peek(platform::RootKey::local_machine, gpum::kGraphicsDrivers, "HwSchMode"),
            preg::dword_value(1));
  EXPECT_EQ(
      reg().peek(platform::RootKey::current_user, gpum::kGameConfigStore, "GameDVR_HonorUserFSEBehaviorMode"),
      preg::dword_value(0));
  // Here restored means absent: the value has to be gone, not written back with some number.
  EXPECT_FALSE(reg().peek(platform::RootKey::local_machine, gpum::kScheduler, "EnablePreemption"));
  EXPECT_EQ(sim::gpu_control::drs_setting(nv::PREFERRED_PSTATE_ID),
            (sim::gpu_control::DrsSetting{0, std::nullopt, 5}));
  EXPECT_EQ(sim::gpu_control::drs_setting(nv::FRL_FPS_ID),
            (sim::gpu_control::DrsSetting{0, std::nullopt, 0}));
}

// Keeps the base fixture's helpers and changes just the simulated PC, by the profile name.
class HybridLaptopProgramTest : public GpuProgramTest {
 protected:
  std::string profile() const override { return "hybrid-laptop"; }
};

TEST_F(HybridLaptopProgramTest, TheRunningGameGetsTheHighPerformanceGpuAndBackExactly) {
  namespace gp = gpu::gpu_preference;
  // The full path is the name of the registry value and the tail of the journal id, while the
  // learned games file, the check's answer and the report label use the file name alone.
  const std::string exe =
      "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyline Rally\\SkylineRally.exe";
  // The player had played it before: game mode watches for it.
  core::safe_write::write_bytes(
      platform::winpath::join(core::paths::data_dir(), game::game_mode::LEARNED_GAMES_FILE),
      R"(["SkylineRally.exe"])", core::safe_write::Fsync::off, true);
  // Seeds another option in the same string, so the test can tell merging from overwriting: apply
  // must append "GpuPreference=2;" after it, and restore must take away that part alone.
  ASSERT_EQ(preg::write_value(platform::registry(), platform::RootKey::current_user, gp::PREFERENCES_KEY, exe,
                              preg::sz_value("SwapEffectUpgradeEnable=1;")),
            0u);
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();

  ClientResponse path = program.get("/api/gpu/display-path");
  ASSERT_EQ(path.status, 200) << path.body;
  EXPECT_EQ(json::parse(path.body)["message"],
            std::string(gpu::gpu_path::message(gpu::gpu_path::Verdict::integrated_beside_discrete)));

  // The watcher finds the game and its session records the process.
  json seen;
  // A steady clock keeps the limit right if the system time moves. With a pause of half a second
  // between tries, two minutes allow at most about 240 checks, and the do-while makes at least
  // one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  do {
    ClientResponse check = program.post("/api/gpu/preference/check", "", program.csrf_token());
    ASSERT_EQ(check.status, 200) << check.body;
    seen = json::parse(check.body);
    if (seen["ok"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } while (std::chrono::steady_clock::now() < until);
  // The loop ends on success or on timeout, and this tells them apart, printing the last answer.
  ASSERT_EQ(seen["ok"], true) << seen.dump() << program.diagnostics();
  EXPECT_EQ(seen["game"], "SkylineRally.exe");

  // The apply names the observation it acts on, so the id has to come from a check that answered
  // ok; the second apply below likewise takes its id from a new check.
  const std::string body = json{{"confirm", true}, {"observation_id", seen["observation_id"]}}.dump();
  ClientResponse applied = program.post("/api/gpu/preference/apply", body, program.csrf_token());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json::parse(applied.body)["ok"], true) << applied.body;
  EXPECT_EQ(reg().peek(platform::RootKey::current_user, gp::PREFERENCES_KEY, exe),
            preg::sz_value("SwapEffectUpgradeEnable=1;GpuPreference=2;"));

  ClientResponse restored = program.post("/api/gpu/preference/restore", "", program.csrf_token());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json::parse(restored.body)["message"], std::string(gp::message(gp::Why::restored)));
  EXPECT_EQ(reg().peek(platform::RootKey::current_user, gp::PREFERENCES_KEY, exe),
            preg::sz_value("SwapEffectUpgradeEnable=1;"));

  // Applied again, then put back by the uninstaller's worker.
  ClientResponse again = program.post("/api/gpu/preference/check", "", program.csrf_token());
  // One check is enough this time, without a wait, as the game has already been found.
  seen = json::parse(again.body);
  ASSERT_EQ(seen["ok"], true) << again.body;
  applied = program.post("/api/gpu/preference/apply",
                         json{{"confirm", true}, {"observation_id", seen["observation_id"]}}.dump(),
                         program.csrf_token());
  EXPECT_EQ(json::parse(applied.body)["ok"], true) << applied.body;
  // Stopped with the preference still applied, which leaves the worker something to put back.
  EXPECT_EQ(program.stop(), 0);
  testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), {"--restore-everything"});
  const json worker = restore_report();
  bool row = false;
  for (const json& item : worker["items"])
    if (item.value("id", "") == "journal:gpu_preference:" + exe) {
      row = true;
      EXPECT_EQ(item["state"], "restored") << item.dump();
      EXPECT_EQ(item["label"], "SkylineRally.exe: GPU preference") << item.dump();
    }
  EXPECT_TRUE(row) << worker.dump();
  EXPECT_EQ(reg().peek(platform::RootKey::current_user, gp::PREFERENCES_KEY, exe),
            preg::sz_value("SwapEffectUpgradeEnable=1;"));
}

}  // namespace
}  // namespace tavrin::app

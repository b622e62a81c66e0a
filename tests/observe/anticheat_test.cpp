// Anti-cheat assessment against the simulated PC: the machine variants with
// an installed EasyAntiCheat, a running Vanguard and a running protected title;
// each observation's faults and bounds; the game folder scan; the shared
// system assessment of one sweep; and the name and live-process gates.
#include "observe/anticheat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::observe {
namespace {

namespace sim = platform::sim;

const std::vector<std::string> kFullBlocks = {"priority",    "affinity", "suspend",    "nice",
                                              "working_set", "inject",   "handle_open"};

class AnticheatTest : public testing::SimTest {
 protected:
  // A file of the simulated PC at the Windows path C:\<relative>.
  void make(const std::string& relative, bool folder = false) {
    std::string host = sim().root() + "/drives/C/" + relative;
    for (auto& c : host)
      if (c == '\\') c = '/';
    if (folder) {
      std::filesystem::create_directories(host);
    } else {
      std::filesystem::create_directories(std::filesystem::path(host).parent_path());
      std::ofstream(host) << "x";
    }
  }

  // An ordinary game folder with its executable: C:\Games\Quiet\quiet.exe.
  std::string quiet_game() {
    make("Games\\Quiet\\quiet.exe");
    make("Games\\Quiet\\data.pak");
    make("Games\\Quiet\\bin\\engine.dll");
    return "C:\\Games\\Quiet\\quiet.exe";
  }

  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.get<std::string>());
    return out;
  }
};

TEST_F(AnticheatTest, SystemScopeNeverAllowsProcessChanges) {
  Json a = assess();
  EXPECT_EQ(a["scope"], "system");
  EXPECT_EQ(a["status"], "complete") << a.dump(1);
  EXPECT_TRUE(a["assessment_complete"].get<bool>());
  EXPECT_EQ(a["observations"]["game_folder"], Json({{"status", "not_requested"}}));
  for (const char* source : {"processes", "loaded_drivers", "services", "installed_files"})
    EXPECT_EQ(a["observations"][source]["status"], "complete") << source;
  EXPECT_FALSE(a["known_protected_title"].get<bool>());
  EXPECT_TRUE(a["known_title_product"].is_null());
  EXPECT_FALSE(a["allow_process_tweaks"].get<bool>());
  EXPECT_EQ(names(a["hard_blocks"]), kFullBlocks);
  EXPECT_TRUE(a["signals"].empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "scope", "status", "observations", "signals", "detected", "installed_anticheat",
                      "active_anticheat", "known_protected_title", "known_title_product", "kernel_anticheat",
                      "assessment_complete", "assessment_errors", "assessed_at", "game_exe", "exe_path",
                      "heuristic", "allow_process_tweaks", "hard_blocks"}));
}

TEST_F(AnticheatTest, AnOrdinaryGameInACleanFolderMayBeTouched) {
  const std::string exe = quiet_game();
  Json a = assess("quiet.exe", exe);
  EXPECT_EQ(a["status"], "complete") << a.dump(1);
  EXPECT_TRUE(a["allow_process_tweaks"].get<bool>());
  EXPECT_TRUE(a["hard_blocks"].empty());
  EXPECT_EQ(game_process_decision(a)["reason"], "assessed_game");
  // An empty path in game scope cannot be scanned: incomplete, refused.
  Json no_path = assess("quiet.exe", "");
  EXPECT_FALSE(no_path["assessment_complete"].get<bool>());
  EXPECT_EQ(no_path["status"], "partial");
  EXPECT_EQ(no_path["observations"]["game_folder"]["reason"],
            "Game folder assessment unavailable: path_unavailable");
  EXPECT_FALSE(no_path["allow_process_tweaks"].get<bool>());
  EXPECT_EQ(game_process_decision(no_path)["reason"], "assessment_unavailable");
}

TEST_F(AnticheatTest, DriversFolderComesFromTheApiNotTheEnvironment) {
  const std::string before = drivers_dir();
  EXPECT_EQ(before, platform::winpath::join(core::winexec::windir(), "System32\\drivers"));
  ASSERT_EQ(platform::environment().set_environment_variable("SystemRoot", std::string_view("D:\\Elsewhere")),
            platform::err::success);
  EXPECT_EQ(drivers_dir(), before);
}

TEST_F(AnticheatTest, TitleProtectionHoldsWithoutLiveSignals) {
  make("Riot Games\\VALORANT\\live\\VALORANT-Win64-Shipping.exe");
  Json a =
      assess("VALORANT-Win64-Shipping.exe", "C:\\Riot Games\\VALORANT\\live\\VALORANT-Win64-Shipping.exe");
  EXPECT_TRUE(a["known_protected_title"].get<bool>());
  EXPECT_EQ(a["known_title_product"], "Vanguard (Riot)");
  EXPECT_TRUE(a["kernel_anticheat"].get<bool>());
  EXPECT_FALSE(a["allow_process_tweaks"].get<bool>());
  EXPECT_EQ(game_process_decision(a)["reason"], "kernel_anticheat");
  ASSERT_EQ(a["detected"].size(), 1u);
  EXPECT_EQ(a["detected"][0]["state"], "known_protected_title");
  EXPECT_EQ(a["detected"][0]["via"], "known title metadata");
  EXPECT_TRUE(a["active_anticheat"].empty());
  // By the path alone, too.
  EXPECT_TRUE(
      assess("", "C:\\Riot Games\\VALORANT\\live\\VALORANT-Win64-Shipping.exe")["known_protected_title"]);
  EXPECT_EQ(known_title_protection("C:\\x\\Warzone.exe"),
            std::make_pair(true, std::string("known_protected_title:Ricochet (CoD)")));
  EXPECT_EQ(known_title_protection("cs2.exe"), std::make_pair(false, std::string()));
}

TEST_F(AnticheatTest, FolderMarkersAndTheHeuristic) {
  const std::string exe = quiet_game();
  make("Games\\Quiet\\reactor.dll");  // "eac" inside an ordinary word
  Json a = assess("quiet.exe", exe);
  EXPECT_TRUE(a["heuristic"].get<bool>());
  ASSERT_EQ(a["detected"].size(), 1u);
  EXPECT_EQ(a["detected"][0]["name"], "Unrecognized anti-cheat (heuristic)");
  EXPECT_EQ(a["detected"][0]["state"], "game_associated");
  EXPECT_TRUE(a["kernel_anticheat"].get<bool>());
  EXPECT_FALSE(a["allow_process_tweaks"].get<bool>());

  make("Games\\Quiet\\EasyAntiCheat", true);
  make("Games\\Quiet\\EasyAntiCheat\\Settings.json");
  Json b = assess("quiet.exe", exe);
  EXPECT_FALSE(b["heuristic"].get<bool>());
  ASSERT_EQ(b["detected"].size(), 1u);
  EXPECT_EQ(b["detected"][0]["name"], "EasyAntiCheat");
  EXPECT_EQ(b["detected"][0]["via"], "game files");
  EXPECT_EQ(names(b["installed_anticheat"]), std::vector<std::string>{"EasyAntiCheat"});
  EXPECT_TRUE(b["kernel_anticheat"].get<bool>());

  // A driver file beside the game is a trace too.
  std::filesystem::remove_all(sim().root() + "/drives/C/Games/Quiet/EasyAntiCheat");
  std::filesystem::remove(sim().root() + "/drives/C/Games/Quiet/reactor.dll");
  make("Games\\Quiet\\bin\\helper.sys");
  EXPECT_TRUE(assess("quiet.exe", exe)["heuristic"].get<bool>());
}

TEST_F(AnticheatTest, FolderBoundsFailTheScan) {
  const std::string exe = quiet_game();
  // The folder holds quiet.exe, data.pak and bin: 598 more make 601 names.
  for (int i = 0; i < 598; ++i) make("Games\\Quiet\\asset" + std::to_string(i) + ".dat");
  Json a = assess("quiet.exe", exe);
  const Json& folder = a["observations"]["game_folder"];
  EXPECT_EQ(folder["status"], "unavailable");
  EXPECT_EQ(folder["reason"].get<std::string>().rfind("Game folder assessment", 0), 0u) << folder.dump();
  EXPECT_EQ(a["status"], "partial");
  EXPECT_FALSE(a["allow_process_tweaks"].get<bool>());
  std::filesystem::remove(sim().root() + "/drives/C/Games/Quiet/asset0.dat");
  EXPECT_EQ(assess("quiet.exe", exe)["status"], "complete");  // exactly 600 is within the bound

  // 26 subfolders, or 1201 names with the subfolders.
  const std::string exe2 = "C:\\Games\\Deep\\deep.exe";
  make("Games\\Deep\\deep.exe");
  for (int i = 0; i < 26; ++i) make("Games\\Deep\\d" + std::to_string(i), true);
  EXPECT_EQ(assess("deep.exe", exe2)["observations"]["game_folder"]["status"], "unavailable");
  std::filesystem::remove_all(sim().root() + "/drives/C/Games/Deep/d25");
  for (int i = 0; i < 1200; ++i) make("Games\\Deep\\d" + std::to_string(i % 25) + "\\f" + std::to_string(i));
  EXPECT_EQ(assess("deep.exe", exe2)["observations"]["game_folder"]["status"], "unavailable");
}

TEST_F(AnticheatTest, ObserverFaultsMakeTheAssessmentIncomplete) {
  sim::set_snapshot_walk_error(sim().root(), 31);
  Json a = assess();
  EXPECT_EQ(a["observations"]["processes"]["status"], "unavailable");
  EXPECT_EQ(a["assessment_errors"][0].get<std::string>().rfind("Process snapshot unavailable: ", 0), 0u);
  EXPECT_EQ(a["status"], "partial");
  EXPECT_THROW((void)running_process_names(), ObservationError);
  sim::set_snapshot_walk_error(sim().root(), 0);

  const auto stock = sim::loaded_drivers(sim().root());
  sim::set_loaded_drivers(sim().root(), stock, true);  // zeroed addresses
  Json z = assess();
  EXPECT_EQ(z["observations"]["loaded_drivers"]["status"], "unavailable");
  EXPECT_EQ(z["assessment_errors"],
            Json::array({"Loaded-driver observation unavailable: addresses_withheld"}));
  EXPECT_FALSE(z["assessment_complete"].get<bool>());

  struct Case {
    std::vector<std::string> drivers;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>(4097, "x.sys"), "bound_exceeded"},
      {{}, "no_information"},
      {{std::string(259, 'a')}, ""},  // 259 characters fit
      {{std::string(260, 'a')}, "bad_driver_name"},
      {{""}, "bad_driver_name"},
  };
  for (const auto& c : cases) {
    sim::set_loaded_drivers(sim().root(), c.drivers);
    if (*c.kind == '\0') {
      EXPECT_NO_THROW((void)loaded_driver_names());
      continue;
    }
    try {
      (void)loaded_driver_names();
      ADD_FAILURE() << c.kind;
    } catch (const ObservationError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
}

// Windows 11 24H2 and later withhold drivers' addresses unless the debug
// privilege is enabled: the listing enables it for itself (an elevated
// administrator holds it), turns it off again, and fails closed when it
// cannot be had.
class Windows24H2Test : public AnticheatTest {
  std::string profile() const override { return "win11-24h2"; }
};

TEST_F(Windows24H2Test, TheDriverListingEnablesTheDebugPrivilegeForItself) {
  auto withheld = [] {
    auto list = platform::processes().enum_device_drivers(kMaxDrivers);
    return list.ok() && !list.value.addresses.empty() &&
           std::all_of(list.value.addresses.begin(), list.value.addresses.end(),
                       [](std::uint64_t a) { return a == 0; });
  };
  ASSERT_TRUE(withheld());
  Json a = assess();
  EXPECT_EQ(a["observations"]["loaded_drivers"]["status"], "complete") << a.dump(1);
  EXPECT_EQ(a["status"], "complete") << a.dump(1);
  EXPECT_TRUE(a["assessment_complete"].get<bool>());
  EXPECT_TRUE(loaded_driver_names().count("ntoskrnl.exe")) << "names are read with the privilege on";
  // The privilege was turned off again once the listing ended.
  EXPECT_TRUE(withheld());

  // A token without the privilege (not elevated) gets nothing to name.
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  Json z = assess();
  EXPECT_EQ(z["observations"]["loaded_drivers"]["status"], "unavailable");
  const std::vector<std::string> errors = names(z["assessment_errors"]);
  EXPECT_NE(
      std::find(errors.begin(), errors.end(), "Loaded-driver observation unavailable: addresses_withheld"),
      errors.end())
      << z.dump(1);
  EXPECT_FALSE(z["assessment_complete"].get<bool>());
}

// Names match as the platform folds them, beyond ASCII.
TEST_F(AnticheatTest, DriverAndProcessNamesMatchCaseFolded) {
  auto stock = sim::loaded_drivers(sim().root());
  stock.push_back("VGK.SYS");
  sim::set_loaded_drivers(sim().root(), stock);
  EXPECT_TRUE(loaded_driver_names().count("vgk.sys"));
  const auto folded = core::text::casefold(
      "\xC3\x84"
      "CHTER.SYS");  // "ÄCHTER.SYS"
  ASSERT_TRUE(folded.has_value());
  stock.push_back(
      "\xC3\x84"
      "CHTER.SYS");
  sim::set_loaded_drivers(sim().root(), stock);
  EXPECT_TRUE(loaded_driver_names().count(*folded));
  EXPECT_EQ(*folded,
            "\xC3\xA4"
            "chter.sys");
}

TEST_F(AnticheatTest, NineServicesAreNotInstalledOnAStockPc) {
  auto states = service_states();
  ASSERT_EQ(states.size(), 9u);
  EXPECT_EQ(states[0].first, "vgc");
  for (const auto& [name, fact] : states) {
    EXPECT_TRUE(fact.available) << name;
    EXPECT_EQ(fact.state, "not_installed") << name;
  }
}

class EacInstalledTest : public AnticheatTest {
  std::string profile() const override { return "eac-installed"; }
};

TEST_F(EacInstalledTest, StoppedServiceAndDriverFileAreOnlyInstalled) {
  Json a = assess();
  EXPECT_EQ(a["status"], "complete") << a.dump(1);
  ASSERT_FALSE(a["signals"].empty());
  for (const auto& s : a["signals"]) {
    EXPECT_EQ(s["name"], "EasyAntiCheat");
    EXPECT_EQ(s["state"], "installed");
  }
  EXPECT_EQ(a["signals"][0]["via"], "stopped service: EasyAntiCheat");
  EXPECT_EQ(names(a["installed_anticheat"]), std::vector<std::string>{"EasyAntiCheat"});
  EXPECT_TRUE(a["active_anticheat"].empty());
  EXPECT_FALSE(a["kernel_anticheat"].get<bool>());
  // An ordinary game beside an installed (not running) anti-cheat may be touched.
  EXPECT_TRUE(assess("quiet.exe", quiet_game())["allow_process_tweaks"].get<bool>());
}

TEST_F(EacInstalledTest, AServiceInAPendingStateIsUncertain) {
  sim::ServicesControl control(sim().root());
  control.never_settle("EasyAntiCheat");
  control.set_state("EasyAntiCheat", platform::svc::start_pending);
  Json a = assess();
  EXPECT_EQ(a["observations"]["services"]["status"], "partial");
  EXPECT_EQ(
      a["assessment_errors"],
      Json::array(
          {"Service observation unavailable: EasyAntiCheat: Service state is transitional or uncertain"}));
  EXPECT_EQ(a["status"], "partial");
}

class VanguardRunningTest : public AnticheatTest {
  std::string profile() const override { return "vanguard-running"; }
};

TEST_F(VanguardRunningTest, RunningProductIsActiveAndKernel) {
  Json a = assess();
  EXPECT_EQ(names(a["active_anticheat"]), std::vector<std::string>{"Vanguard (Riot)"});
  EXPECT_TRUE(a["kernel_anticheat"].get<bool>());
  ASSERT_EQ(a["detected"].size(), 1u);
  EXPECT_EQ(a["detected"][0]["state"], "active");
  EXPECT_EQ(a["detected"][0]["via"], "process");
  std::vector<std::string> vias;
  for (const auto& s : a["detected"][0]["signals"]) vias.push_back(s["via"].get<std::string>());
  EXPECT_EQ(vias, (std::vector<std::string>{"process", "loaded driver", "running service: vgc",
                                            "running service: vgk", "installed driver file"}));
  // Any game on this PC is refused while a kernel anti-cheat runs.
  Json g = assess("quiet.exe", quiet_game());
  EXPECT_FALSE(g["allow_process_tweaks"].get<bool>());
  EXPECT_EQ(game_process_decision(g)["reason"], "kernel_anticheat");
}

TEST_F(VanguardRunningTest, SharedSystemAssessment) {
  Json system = assess();
  const std::string exe = quiet_game();
  // A fresh shared sweep stands in for the system observation...
  sim::set_snapshot_walk_error(sim().root(), 31);
  Json shared = assess("quiet.exe", exe, system);
  EXPECT_EQ(shared["observations"]["processes"]["status"], "complete");
  EXPECT_EQ(names(shared["active_anticheat"]), std::vector<std::string>{"Vanguard (Riot)"});
  EXPECT_EQ(shared["assessed_at"], system["assessed_at"]);
  sim::set_snapshot_walk_error(sim().root(), 0);

  // ...but not once it is 5.1 s old, nor when it is malformed.
  Json old = system;
  old["assessed_at"] = system["assessed_at"].get<double>() - 5.1;
  Json malformed = system;
  malformed["signals"][0]["state"] = "known_protected_title";
  Json wrong_scope = system;
  wrong_scope["scope"] = "game";
  for (const Json& bad : {old, malformed, wrong_scope, Json::array(), Json("x")}) {
    Json r = assess("quiet.exe", exe, bad);
    EXPECT_EQ(r["assessment_errors"], Json::array({"Shared system assessment unavailable or stale"}));
    EXPECT_EQ(r["observations"]["processes"],
              Json({{"status", "unavailable"}, {"reason", "Shared system assessment unavailable or stale"}}));
    EXPECT_FALSE(r["observations"].contains("loaded_drivers"));
    EXPECT_TRUE(r["active_anticheat"].empty());  // no system signal carried
    EXPECT_FALSE(r["assessment_complete"].get<bool>());
    EXPECT_EQ(r["status"], "partial");  // the game folder itself was complete
  }
}

class ProtectedTitleTest : public AnticheatTest {
  std::string profile() const override { return "protected-title-running"; }
};

TEST_F(ProtectedTitleTest, ScanFindsTheRunningTitle) {
  Json r = scan_running_games({"RainbowSix.exe", "cs2.exe"});
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump(1);
  EXPECT_EQ(r["status"], "complete");
  EXPECT_TRUE(r["scanned"].get<bool>());
  ASSERT_EQ(r["running"].size(), 1u);
  const Json& e = r["running"][0];
  EXPECT_EQ(e["game"], "RainbowSix.exe");
  EXPECT_EQ(e["pid"], 8016);
  EXPECT_EQ(e["scope"], "game");
  EXPECT_EQ(e["game_exe"], "rainbowsix.exe");
  EXPECT_EQ(e["known_title_product"], "BattlEye");
  EXPECT_EQ(names(e["active_anticheat"]), std::vector<std::string>{"BattlEye"});
  EXPECT_TRUE(e["kernel_anticheat"].get<bool>());
  EXPECT_FALSE(e["allow_process_tweaks"].get<bool>());
  EXPECT_EQ(e["observations"]["game_folder"]["status"], "complete");
  // FACEIT and PunkBuster are installed, stopped.
  EXPECT_EQ(names(e["installed_anticheat"]),
            (std::vector<std::string>{"BattlEye", "FACEIT AC", "PunkBuster"}));

  sim::set_snapshot_walk_error(sim().root(), 31);
  Json failed = scan_running_games({"RainbowSix.exe"});
  EXPECT_FALSE(failed["ok"].get<bool>());
  EXPECT_EQ(failed["status"], "unavailable");
  EXPECT_FALSE(failed["scanned"].get<bool>());
  EXPECT_EQ(failed["message"].get<std::string>().rfind("Running-game discovery unavailable: ", 0), 0u);
}

TEST_F(AnticheatTest, ScanWithNoWantedGameRunning) {
  Json r = scan_running_games({"RainbowSix.exe", "cs2.exe"});
  EXPECT_EQ(r, Json({{"ok", true}, {"running", Json::array()}, {"scanned", true}, {"status", "complete"}}));
  // No system observation was made: a failing driver list does not show.
  sim::set_loaded_drivers(sim().root(), {}, false);
  EXPECT_TRUE(scan_running_games({"cs2.exe"})["ok"].get<bool>());
  // An entry without an image name: the process list is not to be trusted.
  sim::SimProcess nameless;
  sim::add_process(sim().root(), nameless);
  Json bad = scan_running_games({"cs2.exe"});
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_EQ(bad["status"], "unavailable");
  EXPECT_THROW((void)running_process_names(), ObservationError);
}

TEST(AnticheatNames, IsAnticheatName) {
  struct Case {
    const char* name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"BEService.exe", true},
      {"beservice.EXE", true},
      {"x_be.exe", true},
      {" React.exe ", true},
      {"start_protected_game.exe", true},
      {"vgc.exe", true},
      {"FaceitService.exe", true},
      {"", false},
      {"   ", false},
      {"notepad.exe", false},
      {"explorer.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_anticheat_name(c.name), c.expected) << c.name;
  EXPECT_EQ(anticheat_process_names().size(), 10u);
}

TEST_F(AnticheatTest, LiveProcessPolicy) {
  // Nothing is observed for an ordinary process: faults that would fail any
  // assessment do not show.
  sim::set_snapshot_walk_error(sim().root(), 31);
  Json notepad =
      live_process_policy(Json{{"name", "notepad.exe"}, {"path", "C:\\Windows\\System32\\notepad.exe"}});
  EXPECT_EQ(notepad, Json({{"allowed", true}, {"reason", "ordinary_process"}}));

  Json game = live_process_policy(Json{{"name", "thing.exe"}, {"path", "D:\\Games\\Thing\\thing.exe"}});
  EXPECT_FALSE(game["allowed"].get<bool>());
  EXPECT_EQ(game["reason"], "assessment_unavailable");
  ASSERT_TRUE(game.contains("assessment"));
  EXPECT_EQ(game["assessment"]["scope"], "game");
  sim::set_snapshot_walk_error(sim().root(), 0);

  const std::string exe = quiet_game();
  Json flagged = live_process_policy(Json{{"name", "quiet.exe"}, {"path", exe}}, Json(), true);
  EXPECT_TRUE(flagged["allowed"].get<bool>()) << flagged.dump(1);
  EXPECT_EQ(flagged["reason"], "assessed_game");

  struct Case {
    Json identity;
    const char* reason;
  };
  const std::vector<Case> refusals = {
      {Json("notepad.exe"), "target_identity_unavailable"},
      {Json{{"name", "notepad.exe"}}, "target_identity_unavailable"},
      {Json{{"name", ""}, {"path", "C:\\x.exe"}}, "target_identity_unavailable"},
      {Json{{"name", "notepad.exe"}, {"path", "notepad.exe"}}, "target_identity_unavailable"},
      {Json{{"name", "Warzone.exe"}, {"path", "C:\\x\\Warzone.exe"}}, "known_protected_title:Ricochet (CoD)"},
      {Json{{"name", "BEService.exe"}, {"path", "C:\\x\\BEService.exe"}}, "anticheat_process"},
  };
  for (const auto& c : refusals) {
    Json d = live_process_policy(c.identity);
    EXPECT_FALSE(d["allowed"].get<bool>()) << c.identity.dump();
    EXPECT_EQ(d["reason"], c.reason) << c.identity.dump();
  }
}

}  // namespace
}  // namespace tavrin::observe

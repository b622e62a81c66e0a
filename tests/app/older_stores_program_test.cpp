// The uninstaller's "--restore-everything" worker over every store older
// builds left in the data folder and beside the hosts file: the NVIDIA
// snapshots, the launch-smoothness snapshot, a game settings backup and the
// hosts copy. A preview lists each and changes nothing; a run puts each back,
// consumes what it replayed and keeps the game's backup, and a second run
// finds the game settings back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/safe_write.h"
#include "core/winexec.h"
#include "game/config_tuner.h"
#include "game/launch_smoothness.h"
#include "gpu/frame_cap.h"
#include "gpu/nvidia_settings.h"
#include "installed_program.h"
#include "net/hosts_file.h"
#include "protect/restore_everything.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::app {
namespace {

namespace ct = game::config_tuner;
namespace nvs = gpu::nvidia_settings;
namespace gpuc = platform::sim::gpu_control;
using json = core::Json;

std::string fortnite_path() {
  return core::winexec::local_appdata_dir() +
         "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
}

// The player's original settings, with Windows line ends and a section besides the one the preset
// edits. Both matter, because the restored file is compared with this text byte for byte.
const std::string kBackup =
    "[/Script/FortniteGame.FortGameUserSettings]\r\nbUseVSync=False\r\n\r\n[ScalabilityGroups]\r\n"
    "sg.ResolutionQuality=70\r\nsg.ViewDistanceQuality=3\r\nsg.ShadowQuality=3\r\n"
    "sg.PostProcessQuality=2\r\nsg.TextureQuality=2\r\nsg.EffectsQuality=3\r\nsg.FoliageQuality=2\r\n";

class OlderStoresProgramTest : public testing::InstalledProgramTest {
 protected:
  // Runs the worker to its end in a process of its own. What it did is then read from its report
  // through rows() and from the simulated PC.
  int run(const std::vector<std::string>& args) {
    return testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), args).code;
  }
  // Each row of the last report by its id.
  static std::map<std::string, json> rows() {
    // A missing or unreadable report gives an empty map. Looking up an unknown id with [] adds a
    // null row, so a missing row fails its state check, but that id then counts as present: check
    // absence with count() before any such lookup.
    std::map<std::string, json> out;
    const json r = restore_report();
    if (!r.is_object() || !r.contains("items")) return out;
    for (const json& row : r["items"]) out[row["id"].get<std::string>()] = row;
    return out;
  }
  // Builds the settings file as it stands after the edit: the backup text with the preset's values
  // written into ScalabilityGroups.
  static std::string older_edit() {
    ct::SettingChanges preset;
    for (const auto& [k, v] : ct::title_spec("fortnite")->values) preset.emplace_back(k, v);
    std::string text = kBackup;
    // Each pass turns one CRLF into LF and searches again from the start, ending when none is
    // left. The edited file thus differs from the backup in its line ends too, so putting back
    // values alone would not pass the byte comparison.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    return ct::edit_ini_text(text, "ScalabilityGroups", preset).text;
  }
};

TEST_F(OlderStoresProgramTest, TheWorkerReplaysEveryOlderStoreAndItsPreviewChangesNothing) {
  namespace net = tavrin::net::network;
  const std::string dir = ct::backup_dir("fortnite");
  const std::string copy = dir + "\\GameUserSettings.ini.bak";
  // The stores and the files they speak of, kept in one map so that the same table writes them and
  // later proves the preview left them alone. The hosts file and its copy hold the same text,
  // which is why its row reads already_original.
  const std::map<std::string, std::string> files = {
      {nvs::snap_path(), R"({"prev_value": 5})"},
      {gpu::frame_cap::snap_path(), json{{"schema_version", 1},
                                         {"setting_id", 277041154},
                                         {"gpu", "NVIDIA GeForce RTX 4060 Laptop GPU"},
                                         {"prior_state", "absent"},
                                         {"requested_fps", 141}}
                                        .dump()},
      {game::launch_smoothness::snap_path(),
       json{{"game_mode", 0}, {"allow_game_mode", "<absent>"}, {"transparency", 1}, {"directx", "<absent>"}}
           .dump()},
      {copy, kBackup},
      {dir + "\\origin.json", json{{"origin", fortnite_path()}, {"latest_backup", copy}}.dump()},
      {fortnite_path(), older_edit()},
      {net::HOSTS_FILE, "127.0.0.1 localhost\r\n"},
      {net::HOSTS_BACKUP_FILE, "127.0.0.1 localhost\r\n"},
  };
  for (const auto& [path, text] : files) testing::put(path, text);
  // The live driver values differ from the snapshots: the power mode holds 1 against a saved 5,
  // and the frame cap holds the 141 its snapshot names as requested, with a prior state of absent.
  gpuc::set_drs_setting(nvs::PREFERRED_PSTATE_ID, gpuc::DrsSetting{0, 1, std::nullopt});
  gpuc::set_drs_setting(nvs::FRL_FPS_ID, gpuc::DrsSetting{0, 141, 0});
  // Read back instead of reusing the literals above, so the comparison after the preview is
  // between two readings of the same simulator.
  const auto pstate = gpuc::drs_setting(nvs::PREFERRED_PSTATE_ID);
  const auto frl = gpuc::drs_setting(nvs::FRL_FPS_ID);

  const int preview = run({"--restore-everything", "--dry-run"});
  std::map<std::string, json> r = rows();
  ASSERT_FALSE(r.empty()) << preview;
  EXPECT_EQ(r["nvidia:power_mode"]["state"], "would_restore") << r["nvidia:power_mode"].dump();
  EXPECT_EQ(r["nvidia:power_mode"]["detail"], "Tavrin will put back Optimal power.");
  EXPECT_EQ(r["nvidia:frame_cap"]["state"], "would_restore") << r["nvidia:frame_cap"].dump();
  EXPECT_EQ(r["nvidia:frame_cap"]["detail"], "Tavrin will put back no cap.");
  // Presence is all that is asked of these four rows; their state is not checked.
  for (const char* field : {"game_mode", "allow_game_mode", "transparency", "directx"})
    EXPECT_TRUE(r.count(std::string("smoothness:") + field)) << field;
  std::vector<std::string> keys;
  for (const auto& [name, value] : ct::title_spec("fortnite")->values) {
    // One row is expected for each setting of the preset. The names are collected for the two
    // later runs, which must list the same settings.
    const json& row = r["game_config:fortnite:" + std::string(name)];
    EXPECT_EQ(row["state"], "would_restore") << name << ": " << row.dump();
    EXPECT_EQ(row["title"], "fortnite");
    EXPECT_EQ(row["key"], std::string(name));
    keys.emplace_back(name);
  }
  EXPECT_EQ(r["hosts_file"]["state"], "already_original") << r["hosts_file"].dump();
  // text_of answers an optional, so a file the preview deleted fails here as surely as one it
  // rewrote.
  for (const auto& [path, text] : files) EXPECT_EQ(testing::text_of(path), text) << path;
  EXPECT_EQ(gpuc::drs_setting(nvs::PREFERRED_PSTATE_ID), pstate);
  EXPECT_EQ(gpuc::drs_setting(nvs::FRL_FPS_ID), frl);

  const int code = run({"--restore-everything"});
  r = rows();
  EXPECT_EQ(r["nvidia:power_mode"]["state"], "restored") << code << " " << r["nvidia:power_mode"].dump();
  EXPECT_EQ(r["nvidia:frame_cap"]["state"], "restored") << r["nvidia:frame_cap"].dump();
  // The 5 comes from prev_value in the power snapshot.
  EXPECT_EQ(gpuc::drs_setting(nvs::PREFERRED_PSTATE_ID)->value, 5u);
  // A setting that is gone falls back to a default DrsSetting, so both a removed cap and one left
  // without a value count as no cap.
  EXPECT_EQ(gpuc::drs_setting(nvs::FRL_FPS_ID).value_or(gpuc::DrsSetting{}).value, std::nullopt);
  for (const std::string& key : keys)
    EXPECT_EQ(r["game_config:fortnite:" + key]["state"], "restored")
        << r["game_config:fortnite:" + key].dump();
  EXPECT_EQ(testing::text_of(fortnite_path()), kBackup);  // byte for byte
  EXPECT_FALSE(testing::exists(nvs::snap_path()));
  EXPECT_FALSE(testing::exists(gpu::frame_cap::snap_path()));
  // The hosts copy is used up even though the hosts file already matched it and needed no change.
  EXPECT_FALSE(testing::exists(net::HOSTS_BACKUP_FILE));
  EXPECT_TRUE(testing::exists(copy));
  EXPECT_TRUE(testing::exists(dir + "\\origin.json"));

  (void)run({"--restore-everything"});
  // The map is replaced as a whole, so rows looked up after the earlier runs cannot make the
  // absence checks below pass or fail wrongly. The game's rows appear again because its backup was
  // kept.
  r = rows();
  for (const std::string& key : keys)
    EXPECT_EQ(r["game_config:fortnite:" + key]["state"], "already_original") << key;
  EXPECT_FALSE(r.count("nvidia:power_mode"));
  EXPECT_FALSE(r.count("hosts_file"));
}

}  // namespace
}  // namespace tavrin::app

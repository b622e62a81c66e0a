// The catalog of the game configuration presets on a simulated PC: where each
// title's settings file is found, which paths count as a title's file, the
// running check, and the one reader of a settings file's bytes.
#include "game/config_tuner.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log_capture.h"
#include "core/safe_write.h"
#include "core/winexec.h"
#include "observe/anticheat.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::config_tuner {
namespace {

namespace wx = core::winexec;
namespace wp = platform::winpath;
namespace fc = platform::sim::files_control;

// A file with `bytes`, its folders made on the way.
void put_settings_file(const std::string& path, std::string_view bytes = "x=1\n") {
  core::safe_write::write_bytes(path, bytes, core::safe_write::Fsync::off, true);
}

// Makes the folder chain one level at a time from the root, since create_directory makes a single
// level per call. An ASSERT in this void helper ends the helper, not the test that called it.
void put_settings_folder(const std::string& path) {
  std::string at = wp::root(path);
  for (const auto& c : wp::components(path)) {
    at = wp::join(at, c);
    const platform::WinError e = platform::files().create_directory(at, nullptr);
    // Error 183 is ERROR_ALREADY_EXISTS. The upper levels of a path are usually there already, so
    // it counts as success; another error stops the walk with the failing level named.
    ASSERT_TRUE(e == 0 || e == 183) << at << ": " << e;
  }
}

// `user` goes in unchanged where the catalog's pattern has "*", so a caller can pass "050\\nested"
// to get a path one component deeper than the pattern allows.
std::string steam_file(const std::string& program_files, const std::string& user) {
  return program_files + "\\Steam\\userdata\\" + user + "\\730\\local\\cfg\\cs2_video.txt";
}

// The folder above the per-user ones. The r6 pattern takes one component between this folder and
// GameSettings.ini, so tests add a name such as "\\1a2b" before the file.
std::string r6_folder() { return wx::user_profile_dir() + "\\Documents\\My Games\\Rainbow Six - Siege"; }

// Fixture on the default simulated machine, which already holds a settings file for each of the
// four titles. Names planted by tests have to sort before the existing ones when they are meant to
// win, for example "100" before "112233445".
class ConfigCatalog : public testing::SimTest {
 protected:
  // Adds a process to the simulated machine under this image name. An id of 0 means it was not
  // added.
  void run_process(const std::string& name) {
    platform::sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Games\\" + name;
    ASSERT_NE(platform::sim::add_process(sim().root(), p), 0u) << name;
  }
};

// The order of patterns comes first and sorting applies within one pattern. Names sort as text,
// not as numbers: "112233445" comes before "86451237" although the number is larger.
TEST_F(ConfigCatalog, LocateExhaustsTheFirstPatternAndTakesTheFirstSortedFile) {
  // The machine has two Steam users under the 32-bit Program Files folder.
  const std::string x86 = wx::program_files_x86_dir(), x64 = wx::program_files_dir();
  EXPECT_EQ(locate("cs2"), steam_file(x86, "112233445"));
  put_settings_file(steam_file(x64, "000"));  // the second pattern sorts first, yet loses
  put_settings_file(steam_file(x86, "100"));
  // ".050", "050\\nested" and "090" all sort before "100", so each of them would be the answer
  // below if it counted as a match. Getting "100" therefore shows that all three were passed over.
  put_settings_file(steam_file(x86, ".050"));         // a name beginning with a dot
  put_settings_file(steam_file(x86, "050\\nested"));  // one component more than "*"
  put_settings_folder(steam_file(x86, "090"));        // a folder by the file's name
  EXPECT_EQ(locate("cs2"), steam_file(x86, "100"));
  EXPECT_EQ(expanded_patterns("cs2"),
            (std::vector<std::string>{x86 + "\\Steam\\userdata\\*\\730\\local\\cfg\\cs2_video.txt",
                                      x64 + "\\Steam\\userdata\\*\\730\\local\\cfg\\cs2_video.txt"}));

  // Takes away the three real files under the first pattern and leaves the decoys. The search has
  // to find nothing usable there before it moves on to the second pattern, where "000" is waiting.
  for (const char* user : {"100", "112233445", "86451237"})
    ASSERT_EQ(platform::files().delete_file(steam_file(x86, user)), 0u) << user;
  EXPECT_EQ(locate("cs2"), steam_file(x64, "000"));
  // An unknown title gives an empty result from both functions, not an exception, so callers need
  // no check beforehand.
  EXPECT_EQ(locate("unknown"), std::nullopt);
  EXPECT_TRUE(expanded_patterns("unknown").empty());
}

// Runs the whole path on the machine's own files: find, check, read, record the old state, apply
// the preset, then undo it. The end result must equal the first bytes.
TEST_F(ConfigCatalog, TheMachinesSettingsFilesTakeThePresetAndGiveTheirBytesBack) {
  const std::vector<std::pair<const char*, std::string>> where = {
      {"fortnite",
       wx::local_appdata_dir() + "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini"},
      {"cs2", steam_file(wx::program_files_x86_dir(), "112233445")},
      {"r6", r6_folder() + "\\7c2a1f84-3b9d-4e21-9a5e-0d6b8c4f2e13\\GameSettings.ini"},
      {"apex", wx::user_profile_dir() + "\\Saved Games\\Respawn\\Apex\\local\\videoconfig.txt"}};
  for (const auto& [title, path] : where) {
    // An ASSERT, because the steps below read this path and mean nothing if the search gave
    // another one.
    ASSERT_EQ(locate(title), path);
    EXPECT_TRUE(catalog_allows(title, path)) << title;
    const ConfigBytes file = read_config_file(path);
    ASSERT_EQ(file.outcome, ReadOutcome::read) << title;
    const TitleSpec& spec = *title_spec(title);
    std::vector<std::string> names;
    for (const auto& [k, v] : spec.values) names.emplace_back(k);
    // The old state must be taken before the first edit. A setting the file lacks is recorded as
    // an empty optional, which the undo below turns into removing the line.
    const auto recorded = read_settings(file.bytes, spec, names);
    std::string bytes = file.bytes;
    // Each edit works on the result of the one before, so later insertions land after lines that
    // earlier ones added.
    for (const auto& [k, v] : spec.values)
      bytes = set_setting(bytes, spec, k, GameSettingState::of(std::string(v)));
    EXPECT_EQ(decode(bytes).codec, decode(file.bytes).codec) << title;
    // Undone last to first. An inserted line was placed relative to those already there, so taking
    // the newest away first brings back exactly the bytes its insertion started from.
    for (auto it = spec.values.rbegin(); it != spec.values.rend(); ++it) {
      const auto& prior = recorded.at(std::string(it->first));
      bytes = set_setting(bytes, spec, it->first,
                          prior ? GameSettingState::of(*prior) : GameSettingState::absent());
    }
    EXPECT_EQ(bytes, file.bytes) << title;
  }
  // Fortnite's file lacks one preset key: it goes in with the file's CR LF.
  const auto fortnite = read_config_file(where[0].second);
  // The new line goes after the section's last setting and before the blank line that closes the
  // section, so the blank line still separates it from the next header.
  EXPECT_NE(
      set_setting(fortnite.bytes, *title_spec("fortnite"), "sg.FoliageQuality", GameSettingState::of("0"))
          .find("sg.EffectsQuality=3\r\nsg.FoliageQuality=0\r\n\r\n[/Script/Engine.GameUserSettings]"),
      std::string::npos);
}

// The same tests' base with another machine: overriding profile() selects one where Apex's
// settings file also has a second name.
class ConfigCatalogWithAHardLink : public testing::SimTest {
 protected:
  std::string profile() const override { return "linked-settings-file"; }
};

// Finding and checking go by the path, while the reader also looks at the file behind it. A hard
// link belongs to the file and not to one of its names, so both names are refused.
TEST_F(ConfigCatalogWithAHardLink, ASettingsFileWithAnotherNameIsFoundButNotRead) {
  const std::string apex = wx::user_profile_dir() + "\\Saved Games\\Respawn\\Apex\\local\\videoconfig.txt";
  EXPECT_EQ(locate("apex"), apex);
  EXPECT_TRUE(catalog_allows("apex", apex));
  EXPECT_EQ(read_config_file(apex).outcome, ReadOutcome::unreadable);
  EXPECT_EQ(read_config_file(wx::user_profile_dir() + "\\Desktop\\videoconfig.txt").outcome,
            ReadOutcome::unreadable);
}

// A machine whose "My Games" folder is a junction leading into OneDrive, so one settings file is
// reachable by two spellings.
class ConfigCatalogWithAMyGamesJunction : public testing::SimTest {
 protected:
  std::string profile() const override { return "my-games-junction"; }
};

// locate gives the path as the pattern spells it, through the junction. The check accepts that
// spelling and the resolved one, so a caller that has resolved the path first gets the same
// answer.
TEST_F(ConfigCatalogWithAMyGamesJunction, TheFileThroughTheJunctionIsTheTitlesFile) {
  const std::string through = r6_folder() + "\\7c2a1f84-3b9d-4e21-9a5e-0d6b8c4f2e13\\GameSettings.ini";
  const std::string real =
      wx::user_profile_dir() +
      "\\OneDrive\\Documents\\My Games\\Rainbow Six - Siege\\7c2a1f84-3b9d-4e21-9a5e-0d6b8c4f2e13"
      "\\GameSettings.ini";
  EXPECT_EQ(locate("r6"), through);
  EXPECT_TRUE(catalog_allows("r6", through));
  EXPECT_TRUE(catalog_allows("r6", real));
  // Lying beside the real file is not enough. This path goes through OneDrive, unlike the pattern,
  // and the test puts no file there that the catalog could lead to.
  EXPECT_FALSE(catalog_allows(
      "r6", wx::user_profile_dir() +
                "\\OneDrive\\Documents\\My Games\\Rainbow Six - Siege\\other\\GameSettings.ini"));
  // A junction among the folders on the way does not stop the reader; a link in the place of the
  // file itself does, as the reader test below shows.
  EXPECT_EQ(read_config_file(through).outcome, ReadOutcome::read);
}

// "0dangling" sorts before "1linked", and both before the machine's own "7c2a..." folder. The
// answer "1linked" thus shows two things: the link without a target was skipped, and the link to a
// file was counted.
TEST_F(ConfigCatalog, LocateCountsALinkToAFileAndNotADanglingOne) {
  put_settings_file("C:\\Saves\\GameSettings.ini");
  put_settings_folder(r6_folder() + "\\0dangling");
  put_settings_folder(r6_folder() + "\\1linked");
  ASSERT_EQ(fc::plant_symlink(r6_folder() + "\\0dangling\\GameSettings.ini", "C:\\Saves\\gone.ini", false),
            0u);
  ASSERT_EQ(
      fc::plant_symlink(r6_folder() + "\\1linked\\GameSettings.ini", "C:\\Saves\\GameSettings.ini", false),
      0u);
  // The result is the link's own path, not the target under C:\Saves.
  EXPECT_EQ(locate("r6"), r6_folder() + "\\1linked\\GameSettings.ini");
}

// The patterns are taken before the variables change, so there is a result to compare with that
// the change cannot have touched.
TEST_F(ConfigCatalog, PatternsComeFromTheSafeFolderTableNeverFromTheEnvironment) {
  const std::vector<std::string> before = {expanded_patterns("fortnite").at(0),
                                           expanded_patterns("r6").at(0)};
  for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "PROGRAMFILES", "ProgramFiles(x86)"})
    ASSERT_EQ(platform::environment().set_environment_variable(name, "C:\\Elsewhere"), 0u);
  // Reloading comes after the variables are set, so that a folder table built from them would show
  // the new values. Without it, unchanged patterns would prove less.
  wx::reload_for_testing();
  EXPECT_EQ(expanded_patterns("fortnite").at(0),
            wx::local_appdata_dir() + "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini");
  // The check above has wx on both sides and would pass even if both had moved to C:\Elsewhere.
  // Comparing with the earlier patterns rules that out.
  EXPECT_EQ((std::vector<std::string>{expanded_patterns("fortnite").at(0), expanded_patterns("r6").at(0)}),
            before);
  EXPECT_EQ(expanded_patterns("cs2").at(0).find("Elsewhere"), std::string::npos);
}

// A machine where the 32-bit Program Files folder cannot be resolved, so the first cs2 pattern has
// nothing to expand to.
class ConfigCatalogWithoutX86 : public testing::SimTest {
 protected:
  std::string profile() const override { return "no-program-files-x86"; }
};

TEST_F(ConfigCatalogWithoutX86, AnUnresolvablePatternIsDroppedAndTheNextStillUsed) {
  // An unresolved folder is an empty string. Expanding the pattern with it would give a path
  // starting at "\\Steam", which is why the pattern must be dropped instead.
  ASSERT_EQ(wx::program_files_x86_dir(), "");
  put_settings_file(steam_file(wx::program_files_dir(), "42"));
  testing::LogCapture log;
  EXPECT_EQ(expanded_patterns("cs2"),
            std::vector<std::string>{wx::program_files_dir() +
                                     "\\Steam\\userdata\\*\\730\\local\\cfg\\cs2_video.txt"});
  // Taken before locate and catalog_allows run below, so the count of one covers the single call
  // to expanded_patterns.
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The pattern is logged in quoted, escaped form: each backslash of it appears twice in the
  // message, hence four in this literal.
  EXPECT_EQ(
      messages[0],
      "config tuner: dropping unresolvable pattern "
      "'%PROGRAMFILES(X86)%\\\\Steam\\\\userdata\\\\*\\\\730\\\\local\\\\cfg\\\\cs2_video.txt' for cs2");
  EXPECT_EQ(locate("cs2"), steam_file(wx::program_files_dir(), "42"));
  EXPECT_TRUE(catalog_allows("cs2", steam_file(wx::program_files_dir(), "42")));
}

TEST_F(ConfigCatalog, CatalogCheckAcceptsOnlyLocationsTheCatalogNames) {
  const std::string game = r6_folder() + "\\1a2b\\GameSettings.ini";
  put_settings_file(game);
  // A saved-games folder moved elsewhere and linked back by a junction, one
  // that leads to a folder holding no settings file, and a junction outside
  // the catalog leading into it.
  put_settings_file("C:\\Saves\\r6\\GameSettings.ini");
  put_settings_folder("C:\\Saves\\empty");
  ASSERT_EQ(fc::plant_junction(r6_folder() + "\\linked", "C:\\Saves\\r6"), 0u);
  ASSERT_EQ(fc::plant_junction(r6_folder() + "\\hollow", "C:\\Saves\\empty"), 0u);
  ASSERT_EQ(fc::plant_junction("C:\\Shortcut", r6_folder() + "\\1a2b"), 0u);
  const std::string x86 = wx::program_files_x86_dir();
  struct Row {
    const char* title;
    std::string path;
    bool allowed;
  };
  // A spelling that fits the pattern is not enough by itself. "hollow" fits, but leads to
  // C:\Saves\empty, which is no catalog location, so it is refused. "ffff" does not exist and
  // leads nowhere else, so it is accepted. C:\Saves\r6 is accepted because the "linked" junction
  // makes its file one the catalog finds. "C:\\Shortcut" fits no pattern but resolves into "1a2b".
  const std::vector<Row> rows = {
      {"r6", game, true},
      {"r6", platform::winpath::fold(game), true},                     // letter case aside
      {"r6", r6_folder() + "\\ffff\\GameSettings.ini", true},          // not there, at a catalog location
      {"r6", r6_folder() + "\\1a2b\\extra\\GameSettings.ini", false},  // one level more
      {"r6", r6_folder() + "\\1a2b\\Other.ini", false},
      {"apex", game, false},
      {"nope", game, false},
      {"r6", "", false},
      {"r6", "GameSettings.ini", false},
      {"r6", r6_folder() + "\\linked\\GameSettings.ini", true},  // resolves to a file the catalog names
      {"r6", "C:\\Saves\\r6\\GameSettings.ini", true},
      {"r6", r6_folder() + "\\hollow\\GameSettings.ini", false},  // resolves to no catalog location
      {"r6", "C:\\Shortcut\\GameSettings.ini", true},             // resolves into the catalog location
      {"cs2", steam_file(x86, "123"), true},
      {"cs2", steam_file(x86, "1\\2"), false},
      {"cs2", steam_file(wx::program_files_dir(), "123"), true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(catalog_allows(r.title, r.path), r.allowed) << r.title << " " << r.path;
}

// Path and pattern are compared component by component, so "*" stands for exactly one: "12345"
// fits, "1\\2" has one too many, and leaving it out has one too few. Letter case, forward slashes
// and doubled slashes make no difference.
TEST_F(ConfigCatalog, SegmentMatchingNeverSpansASeparator) {
  const std::string pattern = "C:\\Program Files (x86)\\Steam\\userdata\\*\\730\\local\\cfg\\cs2_video.txt";
  struct Row {
    const char* real;
    bool match;
  };
  for (const auto& r : std::vector<Row>{
           {"c:\\program files (x86)\\steam\\userdata\\12345\\730\\local\\cfg\\cs2_video.txt", true},
           {"C:/Program Files (x86)//Steam/userdata/12345/730/local/cfg/CS2_VIDEO.TXT", true},
           {"c:\\program files (x86)\\steam\\userdata\\1\\2\\730\\local\\cfg\\cs2_video.txt", false},
           {"c:\\program files (x86)\\steam\\userdata\\730\\local\\cfg\\cs2_video.txt", false},
           {"c:\\program files (x86)\\steam\\userdata\\12345\\730\\local\\cfg\\cs2_video.txt.bak", false}})
    EXPECT_EQ(match_no_cross_separator(r.real, pattern), r.match) << r.real;
  // Shell wildcards in a component: "?", sets, ranges, negation, a lone "[".
  struct Wild {
    const char* name;
    const char* pattern;
    bool match;
  };
  // A hyphen at the end of a set and a "]" right after the opening bracket stand for themselves.
  // The reversed range "[z-a]" holds no character, so it matches nothing and its negation matches
  // "x". A "[" that is not closed is an ordinary character.
  for (const auto& w : std::vector<Wild>{{"a1", "a?", true},
                                         {"a", "a?", false},
                                         {"b", "[a-c]", true},
                                         {"d", "[a-c]", false},
                                         {"d", "[!a-c]", true},
                                         {"-", "[a-]", true},
                                         {"]", "[]]", true},
                                         {"x", "[z-a]", false},
                                         {"x", "[!z-a]", true},
                                         {"[x", "[x", true},
                                         {"ABC", "a*c", true}})
    EXPECT_EQ(match_no_cross_separator(w.name, w.pattern), w.match) << w.name << " ~ " << w.pattern;
}

// The launcher alone does not count as the game running. The names come back in lower case.
TEST_F(ConfigCatalog, RunningCheckCountsTheGameNotItsLauncher) {
  run_process("EpicGamesLauncher.exe");
  EXPECT_EQ(game_running("fortnite"), (std::pair<bool, std::vector<std::string>>{false, {}}));
  run_process("FortniteClient-Win64-Shipping.exe");
  EXPECT_EQ(game_running("fortnite"),
            (std::pair<bool, std::vector<std::string>>{true, {"fortniteclient-win64-shipping.exe"}}));
  run_process("RainbowSix_Vulkan.exe");
  run_process("RainbowSix.exe");
  // Sorted, not in the order started: the Vulkan process was added first but is listed second.
  // Fortnite still runs and does not show up under r6.
  EXPECT_EQ(game_running("r6").second, (std::vector<std::string>{"rainbowsix.exe", "rainbowsix_vulkan.exe"}));

  // Error 5 is ERROR_ACCESS_DENIED. Fortnite is still running here, so answering false would be
  // wrong; when the process list cannot be walked the check throws, which keeps "could not look"
  // apart from "not running".
  platform::sim::set_snapshot_walk_error(sim().root(), 5);
  EXPECT_THROW(game_running("fortnite"), observe::ObservationError);
}

TEST_F(ConfigCatalog, ReaderTakesOnlyAPlainFileWithOneLinkWithinTheCap) {
  const std::string folder = r6_folder() + "\\5e5e";
  const std::string path = folder + "\\GameSettings.ini";
  put_settings_file(path, "[SETTINGS]\r\nVSync=1\r\n");
  ConfigBytes got = read_config_file(path);
  EXPECT_EQ(got.outcome, ReadOutcome::read);
  EXPECT_EQ(got.bytes, "[SETTINGS]\r\nVSync=1\r\n");

  // Through a junction on the way: the folder it leads to is read.
  ASSERT_EQ(fc::plant_junction("C:\\Shortcut", folder), 0u);
  EXPECT_EQ(read_config_file("C:\\Shortcut\\GameSettings.ini").bytes, "[SETTINGS]\r\nVSync=1\r\n");

  // The cap is inclusive: a file of exactly MAX_CONFIG_BYTES is read, one byte more is too large.
  put_settings_file(folder + "\\cap.ini", std::string(MAX_CONFIG_BYTES, 'x'));
  EXPECT_EQ(read_config_file(folder + "\\cap.ini").outcome, ReadOutcome::read);
  put_settings_file(folder + "\\big.ini", std::string(MAX_CONFIG_BYTES + 1, 'x'));
  EXPECT_EQ(read_config_file(folder + "\\big.ini").outcome, ReadOutcome::too_large);
  EXPECT_EQ(read_message(ReadOutcome::too_large), "the settings file is unexpectedly large");

  // A file linked in from elsewhere is never read as the game's own.
  put_settings_file("C:\\Secrets\\key.txt", "secret");
  ASSERT_EQ(fc::plant_hard_link(folder + "\\hard.ini", "C:\\Secrets\\key.txt"), 0u);
  ASSERT_EQ(fc::plant_symlink(folder + "\\soft.ini", "C:\\Secrets\\key.txt", false), 0u);
  struct Row {
    std::string path;
    ReadOutcome outcome;
  };
  // "missing" is kept for a path where nothing exists, whether the file or its folder is absent.
  // Something that exists but is not a plain file with one link is unreadable, and so is a
  // relative path.
  for (const auto& r : std::vector<Row>{{folder + "\\hard.ini", ReadOutcome::unreadable},
                                        {folder + "\\soft.ini", ReadOutcome::unreadable},
                                        {folder, ReadOutcome::unreadable},
                                        {folder + "\\none.ini", ReadOutcome::missing},
                                        {folder + "\\no\\such.ini", ReadOutcome::missing},
                                        {"relative.ini", ReadOutcome::unreadable}}) {
    got = read_config_file(r.path);
    EXPECT_EQ(got.outcome, r.outcome) << r.path;
    // `got` held the settings text before this loop, so empty bytes show that a refusal hands back
    // no content along with its outcome.
    EXPECT_TRUE(got.bytes.empty()) << r.path;
  }
  // Comes last because the same file was read successfully at the start. A denied file exists, so
  // the outcome is unreadable and not missing.
  ASSERT_EQ(fc::set_access_denied(path, true), 0u);
  EXPECT_EQ(read_config_file(path).outcome, ReadOutcome::unreadable);
}

}  // namespace
}  // namespace tavrin::game::config_tuner

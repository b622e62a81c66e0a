/*
 * Checks where the program finds its data, its resources and its source tree, and how data files
 * left in the source tree move to the data folder. Whether the process counts as packaged (frozen)
 * and whether migration has already run are process-wide, so the fixture resets both around each
 * test. source_tree builds a tree and makes it the home of the running executable; project_root
 * and the migration start from that path. Migration returns a record of moved, skipped and failed
 * names, which the tests compare with the files on disk.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file_commit.h"
#include "core/log_capture.h"
#include "core/winexec.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
namespace paths = core::paths;
namespace ctl = platform::sim::files_control;
using Names = std::vector<std::string>;
using testing::exists;
using testing::mkdirs;
using testing::put;
using testing::text_of;

// On the same volume as the data folder, so stores can be moved without copying; a separate test
// uses drive D.
constexpr const char* kSource = "C:\\Users\\Player\\src\\tavrin";

class PathsTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    paths::override_frozen_for_testing(false);
    // Migration runs once per process, so without this only the first test to call it would see
    // files move.
    paths::reset_migration_for_testing();
  }
  void TearDown() override {
    paths::override_frozen_for_testing(false);
    paths::reset_migration_for_testing();
    SimTest::TearDown();
  }

  Files& fs() { return platform::files(); }
  std::string read(const std::string& path) { return text_of(path).value_or("<missing>"); }

  // A source tree at `root` whose build runs the executable.
  void source_tree(const std::string& root) {
    // CMakeLists.txt and src\core mark the root. The executable lies in build\dev\src, so the
    // search climbs three folders from there to reach it.
    put(winpath::join(root, "CMakeLists.txt"), "project(tavrin)\n");
    mkdirs(winpath::join(root, "src\\core"));
    put(winpath::join(root, "build\\dev\\src\\tavrin.exe"), "MZ");
    platform::sim::set_module_file_name(sim().root(), winpath::join(root, "build\\dev\\src\\tavrin.exe"));
  }
};

TEST_F(PathsTest, DataFolderIsUnderTheKnownFolderEvenWithATamperedEnvironment) {
  ASSERT_EQ(environment().set_environment_variable("LOCALAPPDATA", std::string_view("D:\\Elsewhere")), 0u);
  const std::string known = core::winexec::local_appdata_dir();
  ASSERT_EQ(known, winpath::join(core::winexec::token_user_profile_dir(), "AppData\\Local"));
  EXPECT_EQ(paths::local_appdata(), known);

  struct Case {
    bool frozen;
    const char* name;
  };
  // Source and packaged runs use different folders, so a development run keeps its data apart from
  // that of an installed copy.
  for (const Case c : {Case{false, "Tavrin-dev"}, Case{true, "Tavrin"}}) {
    paths::override_frozen_for_testing(c.frozen);
    EXPECT_EQ(paths::is_frozen(), c.frozen);
    const std::string dir = paths::data_dir();
    EXPECT_EQ(dir, winpath::join(known, c.name));
    auto a = fs().get_file_attributes(dir);
    ASSERT_TRUE(a.ok()) << "the data folder is created";
    EXPECT_TRUE(a.value.attributes & file_attr::directory);
    EXPECT_EQ(paths::data_dir(), dir) << "an existing folder is fine";
  }
}

TEST_F(PathsTest, ExecutableSourceRootAndResources) {
  // Packaged: the resources sit beside the installed executable.
  paths::override_frozen_for_testing(true);
  EXPECT_EQ(paths::exe_path(), "C:\\Program Files\\Tavrin\\Tavrin.exe");
  EXPECT_EQ(paths::resource_dir(), "C:\\Program Files\\Tavrin");

  // From source: the nearest folder above the build that holds the sources.
  paths::override_frozen_for_testing(false);
  source_tree(kSource);
  EXPECT_EQ(paths::project_root(), kSource);
  EXPECT_EQ(paths::resource_dir(), kSource);

  // An executable outside any source tree answers its own folder.
  platform::sim::set_module_file_name(sim().root(), "C:\\Tools\\tavrin.exe");
  EXPECT_EQ(paths::project_root(), "C:\\Tools");
}

TEST_F(PathsTest, MigrationMovesOnlyTheListedStoresOnce) {
  source_tree(kSource);
  const std::string data = paths::data_dir();
  put(winpath::join(kSource, "learned_model.json"), "model");
  put(winpath::join(kSource, "consent.json"), "consent");
  put(winpath::join(kSource, "game_library.json"), "old library");
  // game_library.json now exists on both sides, the case that yields a skip.
  put(winpath::join(data, "game_library.json"), "current library");
  put(winpath::join(kSource, "game_art\\1234\\cover.png"), "png");
  put(winpath::join(kSource, "notes.json"), "not a store");

  // A dry run lists what would move, moves nothing and is not the run.
  paths::MigrationRecord dry = paths::migrate_legacy_dev_data(true);
  // The names follow the migration's own order, not the order of the put calls. game_art moves as
  // a whole folder, and notes.json, not being a listed store, appears in neither list.
  EXPECT_EQ(dry.moved, (Names{"consent.json", "learned_model.json", "game_art"}));
  EXPECT_EQ(dry.skipped, Names{"game_library.json"});
  EXPECT_TRUE(exists(winpath::join(kSource, "learned_model.json")));
  EXPECT_FALSE(exists(winpath::join(data, "learned_model.json")));

  // Capture starts after the dry run, so the single message checked below belongs to the real one.
  testing::LogCapture log;
  paths::MigrationRecord run = paths::migrate_legacy_dev_data();
  EXPECT_EQ(run.moved, (Names{"consent.json", "learned_model.json", "game_art"}));
  EXPECT_EQ(run.skipped, Names{"game_library.json"});
  EXPECT_TRUE(run.failed.empty());
  EXPECT_EQ(read(winpath::join(data, "learned_model.json")), "model");
  EXPECT_EQ(read(winpath::join(data, "game_art\\1234\\cover.png")), "png");
  EXPECT_FALSE(exists(winpath::join(kSource, "learned_model.json")));
  EXPECT_FALSE(exists(winpath::join(kSource, "game_art")));
  // Present in both places: neither copy changes.
  EXPECT_EQ(read(winpath::join(data, "game_library.json")), "current library");
  EXPECT_EQ(read(winpath::join(kSource, "game_library.json")), "old library");
  EXPECT_TRUE(exists(winpath::join(kSource, "notes.json")));
  EXPECT_FALSE(exists(winpath::join(data, "notes.json")));
  EXPECT_EQ(log.messages(), Names{"paths: legacy dev data migration \u2014 moved 3, skipped 1, failed 0"});

  // Once per process.
  put(winpath::join(kSource, "situational.json"), "late");
  // situational.json is a listed store that would move on a first run, as the next test shows, so
  // its staying behind proves that the second call moved nothing.
  paths::MigrationRecord again = paths::migrate_legacy_dev_data();
  EXPECT_TRUE(again.moved.empty() && again.skipped.empty() && again.failed.empty());
  EXPECT_TRUE(exists(winpath::join(kSource, "situational.json")));
}

TEST_F(PathsTest, AStoreThatCannotMoveIsReportedAndTheOthersStillMove) {
  source_tree(kSource);
  const std::string data = paths::data_dir();
  put(winpath::join(kSource, "benchmark_results.json"), "results");
  put(winpath::join(kSource, "situational.json"), "situational");
  // The injected failure stands for a file held open elsewhere, Windows error 32, and applies to
  // one store. Its source copy must survive, and the other store is still moved.
  ASSERT_EQ(ctl::inject_sharing_violation(winpath::join(kSource, "benchmark_results.json"), 1), 0u);
  testing::LogCapture log;

  paths::MigrationRecord run = paths::migrate_legacy_dev_data();
  EXPECT_EQ(run.moved, Names{"situational.json"});
  ASSERT_EQ(run.failed.size(), 1u);
  EXPECT_EQ(run.failed[0], "benchmark_results.json: " + core::error_text(32));
  EXPECT_EQ(read(winpath::join(kSource, "benchmark_results.json")), "results");
  EXPECT_EQ(read(winpath::join(data, "situational.json")), "situational");
  // The summary is logged first, then a line for the failure with the same text as in the record.
  EXPECT_EQ(log.messages(),
            (Names{"paths: legacy dev data migration \u2014 moved 1, skipped 0, failed 1",
                   "paths: could not migrate benchmark_results.json: " + core::error_text(32)}));
}

TEST_F(PathsTest, StoresOnAnotherVolumeAreCopiedThenRemoved) {
  // The data folder is on another drive, and a plain rename cannot carry a folder across volumes,
  // so the content has to be copied before the source is removed. The nested frames.csv shows that
  // whole trees are copied.
  const std::string source = "D:\\src\\tavrin";
  source_tree(source);
  const std::string data = paths::data_dir();
  put(winpath::join(source, "learned_games.json"), "games");
  put(winpath::join(source, "benchmark_sessions\\s1\\frames.csv"), "1,2,3");

  paths::MigrationRecord run = paths::migrate_legacy_dev_data();
  EXPECT_EQ(run.moved, (Names{"learned_games.json", "benchmark_sessions"}));
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(run.failed.empty()) << run.failed.front();
  EXPECT_EQ(read(winpath::join(data, "learned_games.json")), "games");
  EXPECT_EQ(read(winpath::join(data, "benchmark_sessions\\s1\\frames.csv")), "1,2,3");
  EXPECT_FALSE(exists(winpath::join(source, "learned_games.json")));
  EXPECT_FALSE(exists(winpath::join(source, "benchmark_sessions")));
}

TEST_F(PathsTest, MigrationDoesNothingPackagedOrWhenTheSourceRootIsTheDataFolder) {
  // Packaged.
  source_tree(kSource);
  put(winpath::join(kSource, "learned_model.json"), "model");
  // A packaged run records nothing, not even a skip, though a store lies in the source tree.
  paths::override_frozen_for_testing(true);
  paths::MigrationRecord packaged = paths::migrate_legacy_dev_data();
  EXPECT_TRUE(packaged.moved.empty() && packaged.skipped.empty() && packaged.failed.empty());
  EXPECT_TRUE(exists(winpath::join(kSource, "learned_model.json")));

  // From source, with the source tree being the data folder itself (named in
  // another case).
  paths::override_frozen_for_testing(false);
  const std::string data = paths::data_dir();
  source_tree(data);
  put(winpath::join(data, "learned_model.json"), "model");
  // fold changes the letter case of the path, which on Windows still names the same folder. Source
  // and destination are then one, and the store must stay where it is with its content intact.
  platform::sim::set_module_file_name(sim().root(),
                                      winpath::fold(winpath::join(data, "build\\dev\\src\\tavrin.exe")));
  paths::MigrationRecord same = paths::migrate_legacy_dev_data();
  EXPECT_TRUE(same.moved.empty() && same.skipped.empty() && same.failed.empty());
  EXPECT_EQ(read(winpath::join(data, "learned_model.json")), "model");
}

}  // namespace
}  // namespace tavrin

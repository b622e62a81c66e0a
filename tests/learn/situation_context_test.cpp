// The configuration context of a play session on a simulated PC: which games
// have one, when a catalog file counts, the read budget and a file changed
// while it is read, and what the ready key covers.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/feature_journal.h"
#include "core/safe_write.h"
#include "core/winexec.h"
#include "learn/situation_runtime.h"
#include "support/sim_fixture.h"
#include "support/watched_files.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::situation_runtime {
namespace {

namespace wx = core::winexec;

// Asks resolve_context about a game on a simulated PC and checks the JSON it returns, which holds
// either a 64-digit key or the message of one fault. The fixture plants the executable image,
// while the simulated PC itself supplies the game's settings file that the first ready case reads.
// From a ready call, the tests change one input at a time (hardware coverage, executable path,
// file bytes) and look at the reason or the key. Tests that depend on exact bytes write the
// settings file themselves before resolving.
constexpr const char* kExe = "C:\\Games\\Fortnite\\FortniteClient-Win64-Shipping.exe";

// The default of "complete" lets a call become ready; "partial" alone is enough to turn the same
// call into a hardware_incomplete refusal.
Json ctx_environment(const char* coverage = "complete") {
  return Json{{"windows", "10.0.22631"}, {"cpu", "Sim CPU"}, {"hardware_coverage", coverage}};
}

std::string fortnite_file() {
  return wx::local_appdata_dir() + "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
}

void ctx_write(const std::string& path, const std::string& bytes) {
  core::safe_write::write_bytes(path, bytes, core::safe_write::Fsync::off, true);
}

class SituationContext : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ctx_write(kExe, "MZ game image");
  }
  static Json resolve(const Json& environment = ctx_environment()) {
    return resolve_context("FortniteClient-Win64-Shipping.exe", kExe, environment);
  }
  // Checks the form shared by the refusals: the version is still given, the reason is the fault's
  // own message, and the key is absent, not null. The where text names the failing call in the
  // output.
  static void expect_not_ready(const Json& c, ContextFault fault, const char* where) {
    EXPECT_EQ(c["version"], 1) << where;
    EXPECT_EQ(c["ready"], false) << where;
    EXPECT_EQ(c["reason"], std::string(context_message(fault))) << where;
    EXPECT_FALSE(c.contains("key")) << where;
  }
};

TEST_F(SituationContext, ThePreparedReaderAnswersForItsTitleAndNeverReady) {
  const Json c = resolve_context("Terraria.exe", "C:\\Games\\Terraria\\Terraria.exe", ctx_environment());
  EXPECT_EQ(c["version"], 1);
  EXPECT_EQ(c["ready"], false);
  EXPECT_EQ(c["adapter"], "terraria_saved_settings");
  EXPECT_EQ(c["reason_code"], "adapter_prepared");
}

TEST_F(SituationContext, ReadyOnlyForOneCatalogFileAndCompleteHardware) {
  const Json ready = resolve();
  ASSERT_EQ(ready["ready"], true) << ready.dump();
  EXPECT_TRUE(ready["reason"].is_null());
  EXPECT_EQ(ready["scope"], "saved configuration and observed presentation");
  EXPECT_EQ(ready["limitation"], "Unsaved in-game settings and scene identity are not observed.");
  // regex_match must cover the whole string, so a longer key or one with upper-case digits fails.
  EXPECT_TRUE(std::regex_match(ready["key"].get<std::string>(), std::regex("[0-9a-f]{64}")));

  // The cs2.exe call below borrows kExe as its path, so the image exists and the number of
  // settings files is what refuses it.
  expect_not_ready(resolve_context("notepad.exe", "C:\\Windows\\notepad.exe", ctx_environment()),
                   ContextFault::no_reader, "no title");
  // This PC has two Steam users with a Counter-Strike 2 video file each.
  expect_not_ready(resolve_context("cs2.exe", kExe, ctx_environment()), ContextFault::multiple, "two files");
  expect_not_ready(resolve(ctx_environment("partial")), ContextFault::hardware_incomplete, "partial");
  expect_not_ready(
      resolve_context("FortniteClient-Win64-Shipping.exe", "C:\\Games\\missing.exe", ctx_environment()),
      ContextFault::executable_unavailable, "no executable");
  // A result of 0 proves the file was there until now; the refusals that follow therefore come
  // from its removal.
  ASSERT_EQ(platform::files().delete_file(fortnite_file()), 0u);
  expect_not_ready(resolve(), ContextFault::unavailable, "no file");
  // Without a file the hardware is not looked at.
  expect_not_ready(resolve(ctx_environment("partial")), ContextFault::unavailable, "no file, partial");
}

TEST_F(SituationContext, TheKeyCoversTheGameEnvironmentImageAndFileBytes) {
  ctx_write(fortnite_file(), "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n");
  const Json first = resolve();
  ASSERT_EQ(first["ready"], true);
  const auto image = platform::files().get_file_attributes(kExe);
  ASSERT_TRUE(image.ok());
  // Rebuilds the key's input by hand: the lower-case game name, the environment, the image's
  // canonical path, size and write time, and the hash of the file's bytes. A change to any of
  // these parts gives another key.
  const Json expected{
      {"version", 1},
      {"game", "fortniteclient-win64-shipping.exe"},
      {"environment", ctx_environment()},
      {"image", Json::array({wx::canonical(kExe), image.value.size,
                             platform::filetime_to_unix_ns(image.value.last_write_time)})},
      {"configuration", core::feature_journal::sha256_hex("[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n")}};
  EXPECT_EQ(first["key"], digest(expected));
  // Resolving twice with nothing changed gives the same key, so nothing random or time-dependent
  // may enter it.
  EXPECT_EQ(resolve()["key"], first["key"]);

  // Both texts have the same length, 3 becoming 0, so a key built on the file's size would miss
  // this edit.
  ctx_write(fortnite_file(), "[ScalabilityGroups]\r\nsg.ShadowQuality=0\r\n");
  const Json edited = resolve();
  Json other_machine = ctx_environment();
  other_machine["cpu"] = "Another CPU";
  const Json moved = resolve(other_machine);
  EXPECT_NE(edited["key"], first["key"]);
  // Compared with edited and not with first, because those two calls read the same file and differ
  // in the CPU alone.
  EXPECT_NE(moved["key"], edited["key"]);
}

TEST_F(SituationContext, AFileOverTheBudgetOrChangedWhileReadIsRefused) {
  ctx_write(fortnite_file(), std::string(MAX_CONFIG_BYTES, 'x'));
  EXPECT_EQ(resolve()["ready"], true);
  // The limit is inclusive: exactly MAX_CONFIG_BYTES is ready, and one more byte is refused.
  ctx_write(fortnite_file(), std::string(MAX_CONFIG_BYTES + 1, 'x'));
  expect_not_ready(resolve(), ContextFault::over_budget, "one byte over");

  ctx_write(fortnite_file(), "sg.ShadowQuality=0\r\n");
  {
    // The inner block limits the watch to this one resolve, so the hook does not touch the calls
    // after it.
    testing::WatchFiles watch;
    // Another program adds a line after the first look, before the read.
    watch->on_open = [] { testing::append_in_place(fortnite_file(), "sg.TextureQuality=1\r\n"); };
    expect_not_ready(resolve(), ContextFault::changed, "grown while read");
  }
  ctx_write(fortnite_file(), "");
  // An empty file exists, yet it gets the changed fault and not the unavailable one that a deleted
  // file gets.
  expect_not_ready(resolve(), ContextFault::changed, "empty");
  ctx_write(fortnite_file(), "sg.ShadowQuality=0\r\n");
  // The earlier refusals leave nothing behind: the same path is ready again once it holds readable
  // bytes.
  EXPECT_EQ(resolve()["ready"], true);
}

}  // namespace
}  // namespace tavrin::learn::situation_runtime

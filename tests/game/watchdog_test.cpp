// The retired watchdog: its thresholds as loaded and stored, its refusals and
// the file it writes.
#include "game/watchdog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log_capture.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::game {
namespace {

class WatchdogTest : public testing::SimTest {
 protected:
  std::string path() { return core::paths::data_dir() + "\\" + std::string(kWatchdogConfigName); }
  void store(const std::string& text) { core::safe_write::write_text(path(), text); }
  std::string stored() { return core::safe_delete::read_file_within(path(), core::paths::data_dir()); }
};

TEST_F(WatchdogTest, LoadsStoredValuesUnclampedAndKeepsDefaultsForADamagedFile) {
  {
    WatchdogEngine w;  // no file: the defaults
    EXPECT_EQ(w.status()["interval_s"], 20);
    EXPECT_EQ(w.status()["ram_trim_threshold"], 85);
    EXPECT_EQ(w.status()["purge_cooldown_s"], 300);
  }
  store(R"({"interval_s": 2, "ram_threshold": 12.9, "purge_cooldown_s": 7})");
  {
    WatchdogEngine w;  // loaded values are taken as stored (truncated, not clamped)
    EXPECT_EQ(w.thresholds().interval_s, 2);
    EXPECT_EQ(w.thresholds().ram_threshold, 12);
    EXPECT_EQ(w.thresholds().purge_cooldown_s, 7);
  }
  for (const char* damaged : {"{not json", "[1, 2]", "", "{\"interval_s\": 1e999}"}) {
    store(damaged);
    WatchdogEngine w;
    EXPECT_EQ(w.thresholds().interval_s, 20) << damaged;
    EXPECT_EQ(w.thresholds().ram_threshold, 85) << damaged;
    EXPECT_EQ(w.thresholds().purge_cooldown_s, 300) << damaged;
  }
  // The first value that does not convert ends the load; what came before stays.
  store(R"({"interval_s": 45, "ram_threshold": "90", "purge_cooldown_s": 600})");
  WatchdogEngine w;
  EXPECT_EQ(w.thresholds().interval_s, 45);
  EXPECT_EQ(w.thresholds().ram_threshold, 85);
  EXPECT_EQ(w.thresholds().purge_cooldown_s, 300);
}

TEST_F(WatchdogTest, SetConfigClampsAndWritesTheThreeValuesInOrder) {
  struct Case {
    core::Json interval, ram, cooldown;
    int want_interval, want_ram, want_cooldown;
  };
  const Case cases[] = {
      {2, 100, 10, 5, 99, 30},
      {10000, 49, 3601, 600, 50, 3600},
      {59.9, 70.5, -5, 59, 70, 30},
      {1e300, -1e300, 1800, 600, 50, 1800},
  };
  for (const Case& c : cases) {
    WatchdogEngine w;
    core::Json s = w.set_config(&c.interval, &c.ram, &c.cooldown);
    EXPECT_EQ(s["interval_s"], c.want_interval) << c.interval;
    EXPECT_EQ(s["ram_trim_threshold"], c.want_ram) << c.ram;
    EXPECT_EQ(s["purge_cooldown_s"], c.want_cooldown) << c.cooldown;
    EXPECT_EQ(stored(), "{\n  \"interval_s\": " + std::to_string(c.want_interval) +
                            ",\n  \"ram_threshold\": " + std::to_string(c.want_ram) +
                            ",\n  \"purge_cooldown_s\": " + std::to_string(c.want_cooldown) + "\n}");
    WatchdogEngine reloaded;
    EXPECT_EQ(reloaded.thresholds().interval_s, c.want_interval);
  }
}

TEST_F(WatchdogTest, SetConfigWithNothingRewritesTheCurrentValues) {
  store(R"({"purge_cooldown_s": 400, "interval_s": 2})");
  WatchdogEngine w;
  core::Json null_value;
  w.set_config(nullptr, &null_value, nullptr);  // null counts as not given
  EXPECT_EQ(stored(), "{\n  \"interval_s\": 2,\n  \"ram_threshold\": 85,\n  \"purge_cooldown_s\": 400\n}");
}

TEST_F(WatchdogTest, AValueThatIsNotANumberChangesNothing) {
  store(R"({"interval_s": 30, "ram_threshold": 80, "purge_cooldown_s": 400})");
  const std::string before = stored();
  for (core::Json bad : {core::Json("30"), core::Json(true), core::Json::array(), core::Json::object()}) {
    WatchdogEngine w;
    core::Json good = 100;
    EXPECT_THROW(w.set_config(&good, &bad, nullptr), std::invalid_argument) << bad;
    EXPECT_EQ(w.thresholds().interval_s, 30);
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(WatchdogTest, AFailedSaveIsLoggedAndTheCallStillAnswers) {
  WatchdogEngine w;
  // A folder where the file should be: the atomic rename cannot replace it.
  ASSERT_EQ(platform::files().create_directory(path(), nullptr), 0u);
  testing::LogCapture logs;
  core::Json interval = 60;
  core::Json s = w.set_config(&interval, nullptr, nullptr);
  EXPECT_EQ(s["interval_s"], 60);
  bool logged = false;
  for (const auto& r : logs.records())
    logged = logged || (r.level == core::log_hook::Level::warning &&
                        r.message.rfind("Watchdog config save failed: ", 0) == 0);
  EXPECT_TRUE(logged);
}

TEST_F(WatchdogTest, NeverStartsAndAlwaysReportsItselfRetired) {
  WatchdogEngine w;
  EXPECT_EQ(w.start(), (WatchdogAnswer{false, "unavailable: legacy automatic recipes are retired"}));
  EXPECT_EQ(w.set_always_optimized(true),
            (WatchdogAnswer{false, "unavailable: legacy automatic recipes are retired"}));
  EXPECT_EQ(w.set_always_optimized(false), (WatchdogAnswer{true, "Automatic recipes are off"}));
  EXPECT_EQ(w.stop(), (WatchdogAnswer{true, "Watchdog stopped"}));
  core::Json s = w.status();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"always_optimized", "available", "reason", "message", "running",
                                            "interval_s", "ram_trim_threshold", "heals_total", "trims_total",
                                            "purges_total", "last_purge", "purge_cooldown_s",
                                            "last_suppressed", "last_heal", "last_action", "last_tick",
                                            "guarded_count", "mode_suppressed"}));
  EXPECT_EQ(s["always_optimized"], false);
  EXPECT_EQ(s["available"], false);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["reason"], "legacy_automation_retired");
  EXPECT_EQ(s["message"], "Automatic maintenance is unavailable in this build.");
  EXPECT_EQ(s["last_action"], "unavailable: legacy automatic recipes are retired");
  EXPECT_EQ(s["heals_total"], 0);
  EXPECT_TRUE(s["last_tick"].is_null());
}

TEST_F(WatchdogTest, TheProcessInstanceIsBuiltOnce) {
  reset_watchdog_for_testing();
  EXPECT_EQ(watchdog(), nullptr);
  WatchdogEngine& first = build_watchdog();
  EXPECT_EQ(&build_watchdog(), &first);
  EXPECT_EQ(watchdog(), &first);
  reset_watchdog_for_testing();
}

}  // namespace
}  // namespace tavrin::game

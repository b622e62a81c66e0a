/*
 * Keeps three integer thresholds in memory and in a small JSON file, and answers status, start and
 * stop requests without running any loop. Construction loads the file over the given defaults;
 * set_config checks and clamps new values, stores them, saves a copy and answers with status. The
 * fields are guarded by lock_, while save_lock_ is taken first and spans both the change and its
 * write. The single instance sits behind a pointer that build_watchdog fills and watchdog reads
 * without a lock, so building has to finish before other threads ask for it.
 */
#include "game/watchdog.h"

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"

namespace tavrin::game {

namespace {

void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, "watchdog", std::move(message));
}

// Hands the folder back through the reference as well, because load_config passes both the path
// and the folder to its bounded read.
std::string config_path(std::string& folder) {
  folder = core::paths::data_dir();
  return folder + "\\" + std::string(kWatchdogConfigName);
}

// A JSON number that is not a boolean, truncated toward zero; nothing for any
// other value and for a number outside the whole numbers an int holds.
std::optional<double> whole_number(const core::Json& v) {
  if (!v.is_number() || v.is_boolean()) return std::nullopt;
  double d = std::trunc(v.get<double>());
  // Only infinities and NaN stop here; 1e12 passes, and each caller applies its own range: as_int
  // rejects it, clamped pins it to a bound.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int> as_int(const core::Json& v) {
  std::optional<double> d = whole_number(v);
  // The range is tested on the double, before the cast, since casting a double that int cannot
  // hold is undefined. 20.9 arrives as 20 and is kept; 3000000000 gives nothing.
  if (!d || *d < std::numeric_limits<int>::min() || *d > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*d);
}

// The clamp happens on the truncated value itself, so a huge number stores
// the ceiling instead of overflowing.
std::optional<int> clamped(const core::Json* v, const char* name, int lo, int hi) {
  // A null pointer and a JSON null both count as not given, so set_config leaves that field alone.
  if (!v || v->is_null()) return std::nullopt;
  std::optional<double> d = whole_number(*v);
  if (!d) throw std::invalid_argument(std::string(name) + " must be a number");
  // With the interval bounds 5 and 600, 4.9 truncates to 4 and stores 5, 599.7 stores 599 and 1e12
  // stores 600.
  if (*d < lo) return lo;
  if (*d > hi) return hi;
  return static_cast<int>(*d);
}

core::Json optional_time(const std::optional<double>& t) { return t ? core::Json(*t) : core::Json(nullptr); }

}  // namespace

WatchdogEngine::WatchdogEngine(int interval_s, int ram_threshold, int purge_cooldown_s)
    : values_{interval_s, ram_threshold, purge_cooldown_s} {
  load_config();
}

void WatchdogEngine::load_config() {
  // The first thing that does not read stops the load; what was taken stays.
  std::string folder;
  const std::string path = config_path(folder);
  core::Json doc;
  try {
    std::string text = core::safe_delete::read_file_within(path, folder, std::nullopt, kWatchdogConfigLimit);
    if (!core::parse_json(text, doc).ok) return;
  } catch (const std::exception&) {
    return;  // no file (a first run) or one that cannot be read: the defaults stand
  }
  if (!doc.is_object()) return;
  std::lock_guard g(lock_);
  // The pointers lead straight into values_, so each value takes effect as it is read. With
  // interval_s 10, ram_threshold "x" and purge_cooldown_s 60, the interval becomes 10, the string
  // ends the load, and the other two keep their defaults.
  for (auto [key, slot] :
       {std::pair{"interval_s", &values_.interval_s}, std::pair{"ram_threshold", &values_.ram_threshold},
        std::pair{"purge_cooldown_s", &values_.purge_cooldown_s}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    std::optional<int> v = as_int(*it);
    if (!v) return;
    *slot = *v;
  }
}

// Works on a copy, so the caller need not hold lock_ during the disk write.
void WatchdogEngine::save_config(const Thresholds& values) {
  try {
    std::string folder;
    const std::string path = config_path(folder);
    core::Json doc = core::Json::object();
    doc["interval_s"] = values.interval_s;
    doc["ram_threshold"] = values.ram_threshold;
    doc["purge_cooldown_s"] = values.purge_cooldown_s;
    core::JsonWriteOptions options;
    options.indent = 2;
    core::safe_write::write_json(path, doc, false, core::safe_write::Fsync::on, options);
  } catch (const std::exception& e) {
    log(core::log_hook::Level::warning, std::string("Watchdog config save failed: ") + e.what());
  }
}

core::Json WatchdogEngine::status() const {
  std::lock_guard g(lock_);
  core::Json s = core::Json::object();
  s["always_optimized"] = false;
  s["available"] = false;
  s["reason"] = kLegacyAutomationRetired;
  s["message"] = kWatchdogUnavailable;
  s["running"] = false;
  s["interval_s"] = values_.interval_s;
  s["ram_trim_threshold"] = values_.ram_threshold;
  s["heals_total"] = heals_total_;
  s["trims_total"] = trims_total_;
  s["purges_total"] = purges_total_;
  s["last_purge"] = optional_time(last_purge_);
  s["purge_cooldown_s"] = values_.purge_cooldown_s;
  s["last_suppressed"] = last_suppressed_ ? core::Json(*last_suppressed_) : core::Json(nullptr);
  s["last_heal"] = optional_time(last_heal_);
  s["last_action"] = last_action_;
  s["last_tick"] = optional_time(last_tick_);
  s["guarded_count"] = 0;
  s["mode_suppressed"] = mode_suppressed_;
  return s;
}

core::Json WatchdogEngine::set_config(const core::Json* interval_s, const core::Json* ram_threshold,
                                      const core::Json* purge_cooldown_s) {
  // Every value is checked before any is taken, so a bad one changes nothing.
  std::optional<int> interval = clamped(interval_s, "interval_s", kIntervalMin, kIntervalMax);
  std::optional<int> ram = clamped(ram_threshold, "ram_threshold", kRamThresholdMin, kRamThresholdMax);
  std::optional<int> cooldown =
      clamped(purge_cooldown_s, "purge_cooldown_s", kPurgeCooldownMin, kPurgeCooldownMax);
  {
    // Always taken before lock_. Without it, one thread could change a value, a second could
    // change and save, and the first could then write its older copy over the newer file.
    std::lock_guard save(save_lock_);
    Thresholds now;
    {
      std::lock_guard g(lock_);
      if (interval) values_.interval_s = *interval;
      if (ram) values_.ram_threshold = *ram;
      if (cooldown) values_.purge_cooldown_s = *cooldown;
      now = values_;
    }
    save_config(now);
  }
  // Called with both locks released: status takes lock_ itself, and a std::mutex locked twice by
  // one thread is undefined behaviour.
  return status();
}

void WatchdogEngine::mark_retired() {
  std::lock_guard g(lock_);
  always_optimized_ = false;
  running_ = false;
  last_action_ = kWatchdogRetiredText;
}

WatchdogAnswer WatchdogEngine::start() {
  mark_retired();
  return {false, std::string(kWatchdogRetiredText)};
}

WatchdogAnswer WatchdogEngine::stop() {
  std::lock_guard g(lock_);
  running_ = false;
  return {true, std::string(kWatchdogStopped)};
}

WatchdogAnswer WatchdogEngine::set_always_optimized(bool enabled) {
  mark_retired();
  // Each of the two calls locks for itself, so this method must not hold lock_ around them.
  stop();
  if (enabled) return {false, std::string(kWatchdogRetiredText)};
  return {true, std::string(kAutomaticRecipesOff)};
}

WatchdogEngine::Thresholds WatchdogEngine::thresholds() const {
  std::lock_guard g(lock_);
  return values_;
}

namespace {
std::unique_ptr<WatchdogEngine>& instance() {
  // The holder is allocated once and not deleted, so the instance is not torn down with the static
  // objects at exit and late callers still find it.
  static auto* slot = new std::unique_ptr<WatchdogEngine>;
  return *slot;
}
}  // namespace

WatchdogEngine* watchdog() { return instance().get(); }

WatchdogEngine& build_watchdog() {
  if (!instance()) instance() = std::make_unique<WatchdogEngine>();
  return *instance();
}

void reset_watchdog_for_testing() { instance().reset(); }

}  // namespace tavrin::game

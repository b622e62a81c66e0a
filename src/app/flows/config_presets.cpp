/*
 * Puts a title's settings file back under the preset lock and keeps the library cards in step with
 * it. restore_title takes the lock, runs the tuner's restore and, on success, hands over to the
 * bookkeeping, which looks the cards up again, picks those with a live record and writes a changed
 * copy of each back. Trouble with a card is logged and leaves the restore's answer as it was. The
 * other functions here do not take the lock themselves.
 */
#include "app/flows/config_presets.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "app/settings/automation_consent.h"
#include "core/log_hook.h"
#include "game/config_tuner.h"
#include "game/game_library.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app::config_presets {

PresetLock CONFIG_PRESET_LOCK("_CONFIG_PRESET_LOCK of app");

namespace {

namespace ct = game::config_tuner;
namespace gl = game::game_library;
using core::Json;
using core::log_hook::Level;

constexpr std::string_view kPresetLogger = "app";

void preset_log(Level level, const std::string& text) { core::log_hook::emit(level, kPresetLogger, text); }

double preset_now_s() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

// A missing or malformed record gives an empty state, which matches no state the bookkeeping looks
// for, so such a card is passed over instead of throwing.
std::string record_state(const Json& entry) {
  if (!entry.is_object() || !entry.contains("config_preset")) return {};
  const Json& record = entry["config_preset"];
  if (!record.is_object() || !record.contains("state") || !record["state"].is_string()) return {};
  return record["state"].get<std::string>();
}

}  // namespace

std::vector<std::pair<std::string, Json>> config_preset_entries(std::string_view title) {
  std::vector<std::pair<std::string, Json>> out;
  const ct::TitleSpec* spec = ct::title_spec(title);
  if (!spec) return out;
  for (std::string_view exe : spec->exes) {
    // The try sits inside the loop so that one failed look-up costs one card and the title's other
    // executables are still visited.
    try {
      if (std::optional<Json> entry = gl::get(exe)) out.emplace_back(std::string(exe), std::move(*entry));
    } catch (const std::exception& e) {
      preset_log(Level::warning,
                 "config preset: library lookup failed for " + std::string(exe) + ": " + e.what());
    }
  }
  return out;
}

bool record_config_preset(std::string_view exe, const Json& record, std::string_view label) {
  const gl::Answer a = gl::record_config_preset(exe, record);
  if (!a.done) {
    preset_log(Level::warning, "config preset: " + std::string(label) + " record refused for " +
                                   std::string(exe) + ": " + a.message);
    return false;
  }
  // Kept in memory only: the card's claim would not survive a restart.
  if (a.outcome == gl::Outcome::preset_unsaved)
    preset_log(Level::warning, "config preset: " + std::string(label) + ": " + a.message);
  // A record held only in memory still counts as taken; false is kept for a refusal.
  return true;
}

void note_config_preset_restored(std::string_view title, const Json& result) {
  (void)result;
  try {
    const ct::TitleSpec* spec = ct::title_spec(title);
    const std::string label = spec ? std::string(spec->label) : std::string(title);
    for (const auto& [exe, entry] : config_preset_entries(title)) {
      const std::string state = record_state(entry);
      // A card already marked "restored" is skipped too, so a second restore does not move its
      // earlier restored_at.
      if (state != "applied" && state != "backup_only") continue;
      // Works on a copy of the whole record, so fields not overwritten below are carried over to
      // the card.
      Json record = entry["config_preset"];
      record["title"] = std::string(title);
      const Json old_label = record.value("label", Json());
      record["label"] = spec ? Json(std::string(spec->label)) : old_label;
      record["state"] = "restored";
      record["restored_at"] = preset_now_s();
      (void)record_config_preset(exe, record, label);
    }
  } catch (const std::exception& e) {
    preset_log(Level::warning,
               "config preset: could not record the restore for " + std::string(title) + ": " + e.what());
  } catch (...) {
    preset_log(Level::warning,
               "config preset: could not record the restore for " + std::string(title) + ": unknown error");
  }
}

bool automatic_part_allowed(std::string_view part) {
  try {
    return automation_consent::allowed(part);
  } catch (...) {
    return false;
  }
}

Json restore_title(std::string_view title) {
  // Held across both the restore and the card updates, so another holder of this lock cannot act
  // while the file is restored but the cards still say "applied".
  std::lock_guard hold(CONFIG_PRESET_LOCK);
  const ct::RestoreResult result = ct::restore(title);
  const Json answer = Json(result);
  if (result.ok) note_config_preset_restored(title, answer);
  return answer;
}

}  // namespace tavrin::app::config_presets

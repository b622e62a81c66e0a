/*
 * Answers what a measurement run asks of its surroundings, preferring a callback set in `s` and
 * otherwise asking the live system, so a null `s` is fine. Nothing is cached between calls.
 * Exceptions from callbacks reach the caller, except in restore_point_record, which turns them
 * into a failed record.
 */
#include "learn/measurement_services.h"

#include "core/elevation.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "optimize/restore_point.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::learn::measurement {

std::optional<bool> game_active(const Services* s) {
  // An empty optional from the callback is returned as it is; the engine is not asked instead.
  if (s && s->is_game_active) return s->is_game_active();
  // The live processes answer, not whether the watcher is started: a game
  // left running after game mode was stopped still counts.
  if (const game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
    return engine->game_running_now();
  // With no engine published the answer is a definite no, not "cannot tell".
  return false;
}
bool opted_in(const Services* s) {
  return s && s->audit_opt_in ? s->audit_opt_in() : capture::fps_scorer::audit_opt_in();
}
bool admin(const Services* s) { return s && s->is_admin ? s->is_admin() : core::is_admin(); }
capture::fps_scorer::Choice resolve_scorer(const Services* s) {
  return s && s->resolve ? s->resolve() : capture::fps_scorer::resolve();
}
void require_idle(const Services* s) {
  if (s && s->require_idle_benchmark)
    s->require_idle_benchmark();
  else
    capture::fps_scorer::require_idle_benchmark();
}

// For example, 1500000000 ns gives 1.5.
double wall_seconds() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

core::Json restore_point_record(const Services* s, const std::string& description) {
  try {
    const core::StepReport report = s && s->create_restore_point
                                        ? s->create_restore_point(description)
                                        : optimize::restore_point::create(description);
    return core::Json{{"ok", report.ok}, {"message", report.message}};
  } catch (...) {
    return core::Json{{"ok", false}, {"message", core::text::error_text(std::current_exception())}};
  }
}

// Strings are unwrapped first because dump() would keep the JSON quotes around them.
std::string reason_text(const core::Json& reason) {
  return reason.is_string() ? reason.get<std::string>() : reason.is_null() ? std::string() : reason.dump();
}

}  // namespace tavrin::learn::measurement

/*
 * Scopes measured evidence to the active game's context or to the global table, and raises
 * ContextChanged when a pinned run no longer matches the present. A run first pins the answer of
 * `evidence_context`; the checks later read the game mode context and the declared target again
 * and compare them with that pin. Reads go through the replaceable sources when a set is
 * installed, otherwise to the game mode engine and the game library. The sources pointer is the
 * one piece of shared state here and has its own mutex.
 */
#include "learn/evidence_context.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capture/capture_evidence.h"
#include "capture/fps_scorer.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "learn/situation_runtime.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::learn::evidence_context {

namespace {

using core::log_hook::Level;

constexpr std::string_view kPartialPrefix = "partial:";
constexpr const char* kLogger = "evidence_context";

std::mutex sources_mutex;
std::shared_ptr<const Sources> sources_slot;

// Hands out a shared copy, so callers invoke the source functions after the lock is released, and
// a set replaced meanwhile stays alive until the call using it ends.
std::shared_ptr<const Sources> current_sources() {
  std::lock_guard lock(sources_mutex);
  return sources_slot;
}

void context_log(const std::string& line) { core::log_hook::emit(Level::info, kLogger, line); }

Json no_active_game() {
  return Json{{"key", nullptr}, {"partial", true}, {"reason", "No active game"}, {"game", nullptr}};
}

// Game mode's evidence context of the active game, or "no active game"
// without a game mode engine.
Json game_mode_context() {
  const auto sources = current_sources();
  if (sources)
    return sources->active_evidence_context ? sources->active_evidence_context() : no_active_game();
  if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
    return engine->active_evidence_context();
  return no_active_game();
}

std::optional<std::string> current_play_session() {
  const auto sources = current_sources();
  if (sources) return sources->play_session_id ? sources->play_session_id() : std::nullopt;
  if (const game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
    return engine->session_id();
  return std::nullopt;
}

// The declared target of `game`; raises when it cannot be read.
Json read_target(const std::string& game) {
  const auto sources = current_sources();
  std::optional<int> target;
  if (sources)
    target = sources->target_fps ? sources->target_fps(game) : std::nullopt;
  else
    target = game::game_library::target_fps(game);
  return target ? Json(*target) : Json();
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The declared target as it is folded into a key: a whole number or null.
Json whole_target(const Json& target) {
  // A float with no fraction folds to the integer, so 60.0 and 60 give the same key; 59.5 becomes
  // null, the same as no declared target.
  if (target.is_number_integer()) return target;
  if (target.is_number_float()) {
    const double d = target.get<double>();
    if (std::isfinite(d) && d == static_cast<double>(static_cast<long long>(d)))
      return Json(static_cast<long long>(d));
  }
  return Json();
}

// Two hex digits per byte turn 16 bytes into 32 characters. A short answer from the random source
// raises instead of yielding a shorter id.
std::string random_session_id() {
  const std::vector<std::uint8_t> bytes = platform::random().bytes(16);
  if (bytes.size() != 16) throw std::runtime_error("The random source failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (std::uint8_t c : bytes) {
    id += digits[c >> 4];
    id += digits[c & 15];
  }
  return id;
}

}  // namespace

std::shared_ptr<const Sources> set_sources(std::shared_ptr<const Sources> sources) {
  std::lock_guard lock(sources_mutex);
  std::swap(sources_slot, sources);
  return sources;
}

// The prefix is cut off before hashing, so a partial key and its full counterpart share one digest
// and differ only in the prefix. "partial:abc" at 60 hashes ["abc", {"target_fps": 60}] and
// returns "partial:" plus that digest.
std::string scoped_key(std::string_view game_mode_key, const Json& target_fps) {
  const bool partial = game_mode_key.starts_with(kPartialPrefix);
  const std::string base(partial ? game_mode_key.substr(kPartialPrefix.size()) : game_mode_key);
  const std::string digest =
      situation_runtime::digest(Json::array({base, Json{{"target_fps", whole_target(target_fps)}}}));
  return partial ? std::string(kPartialPrefix) + digest : digest;
}

Json evidence_context(std::string_view metric, const std::optional<Json>& target) {
  if (metric != "fps")
    return Json{{"key", nullptr},
                {"partial", false},
                {"reason", nullptr},
                {"game", nullptr},
                {"target_fps", nullptr}};
  Json context = game_mode_context();
  if (!context.is_object()) return no_active_game();
  const Json key = context.value("key", Json());
  if (!key.is_string() || key.get<std::string>().empty()) return context;

  Json declared;
  // A given target is folded as it is and the library is not read; this lets a later check rebuild
  // the key under the pinned target.
  if (target) {
    declared = whole_target(*target);
  } else {
    const std::string game = text_of(context.value("game", Json()));
    try {
      declared = read_target(game);
    } catch (...) {
      // Here an unreadable target is tolerated and the key is scoped to null.
      // `require_same_context` is stricter and raises in the same situation.
      context_log("evidence_context: declared target unreadable for '" + game +
                  "': " + core::text::error_text(std::current_exception()));
      declared = nullptr;
    }
  }
  context["key"] = scoped_key(key.get<std::string>(), declared);
  context["target_fps"] = declared;
  return context;
}

void require_same_run(const Json& pinned, const std::optional<Json>& current) {
  const Json now = current ? *current : evidence_context("fps", pinned.value("target_fps", Json()));
  const Json pinned_session = pinned.is_object() ? pinned.value("session_id", Json()) : Json();
  const Json current_session = now.is_object() ? now.value("session_id", Json()) : Json();
  // The non-empty text test comes first because two missing session ids are both null and would
  // otherwise compare equal.
  const bool same_session = pinned_session.is_string() && !pinned_session.get<std::string>().empty() &&
                            pinned_session == current_session;
  bool exact_target = false;
  if (pinned.is_object()) {
    const std::optional<Json> target = capture::normalize_target(pinned.value("target", Json()));
    exact_target = target && target->contains("name") && target->contains("path");
  }
  if (!same_session || !exact_target ||
      !capture::same_target(pinned.value("target", Json()),
                            now.is_object() ? now.value("target", Json()) : Json()))
    throw ContextChanged(kRunChanged);
}

// The declared target is compared before the key, so a changed target is reported as such and not
// as a changed configuration. The order of the checks therefore decides which message the caller
// sees.
void require_same_context(std::string_view metric, const Json& pinned) {
  if (metric != "fps") return;
  const std::string game = pinned.is_object() ? text_of(pinned.value("game", Json())) : std::string();
  Json now_target;
  try {
    now_target = read_target(game);
  } catch (...) {
    // An unreadable target is no proof that the pin holds.
    throw ContextChanged(kTargetUnreadable);
  }
  // A pin without a `target_fps` member skips this comparison, while a pinned null is compared and
  // matches only if no target is declared now.
  const bool has_pinned_target = pinned.is_object() && pinned.contains("target_fps");
  if (has_pinned_target && whole_target(pinned["target_fps"]) != now_target)
    throw ContextChanged(kTargetChanged);
  // Rebuilding the key under the pinned target leaves the game mode key as the only part that can
  // differ.
  const Json fresh = has_pinned_target ? evidence_context("fps", pinned["target_fps"])
                                       : evidence_context("fps", std::nullopt);
  if (fresh.value("key", Json()) != pinned.value("key", Json())) throw ContextChanged(kConfigurationChanged);
  // Passing `fresh` on makes the key check and the run check judge the same reading of game mode.
  require_same_run(pinned, fresh);
}

// The session id must be text on the reading's side, so a reading and a pin that both lack one do
// not pass as equal.
void require_vector_run(const Json& vector, const Json& pinned) {
  const bool ok = vector.is_object() && capture::is_qualified(vector) && pinned.is_object() &&
                  vector.value("session_id", Json()).is_string() &&
                  vector.value("session_id", Json()) == pinned.value("session_id", Json()) &&
                  capture::same_target(vector.value("target", Json()), pinned.value("target", Json()));
  if (!ok) throw ContextChanged(kReadingNotQualified);
}

std::string session_id(std::string_view metric) {
  if (metric == "fps") {
    if (const std::optional<std::string> id = current_play_session(); id && !id->empty()) return *id;
    return random_session_id();
  }
  std::string error;
  try {
    const auto boot = platform::system().query_boot_time();
    if (boot.ok()) {
      // Dropping the fraction of a second keeps the identity coarse: 1700000000900000000 ns
      // becomes "boot:1700000000".
      const std::int64_t seconds = platform::filetime_to_unix_ns(boot.value) / 1000000000;
      return "boot:" + std::to_string(seconds);
    }
    error = "error " + std::to_string(boot.error);
  } catch (...) {
    error = core::text::error_text(std::current_exception());
  }
  // Both failure paths, an error code and an exception, end here. Runs that share this identity
  // count as one session, so an unreadable boot time cannot add up to several.
  context_log("evidence_context: boot time unreadable (" + error +
              "); this run shares the unknown-boot identity rather than claiming independence");
  return UNKNOWN_BOOT;
}

void install_scorer_context() {
  auto hook = std::make_shared<capture::fps_scorer::EvidenceContext>();
  hook->pin = [](const std::string& metric, const std::string&, const Json& target_fps) {
    Json run = evidence_context(metric, target_fps);
    if (metric == "fps") {
      if (!run.value("key", Json()).is_string())
        throw ContextChanged("No evidence context for the active game: " +
                             text_of(run.value("reason", Json())));
      // Comparing the run with itself makes the equality tests trivial; what remains is the demand
      // for a non-empty session id and an exact target with name and path, checked before
      // measuring begins.
      require_same_run(run, run);
    }
    return run;
  };
  hook->require_same_context = [](const Json& run) { require_same_context("fps", run); };
  // The hook passes the run first and the reading second, the reverse of `require_vector_run`.
  hook->require_vector_run = [](const Json& run, const Json& reading) { require_vector_run(reading, run); };
  capture::fps_scorer::set_evidence_context(std::move(hook));
}

}  // namespace tavrin::learn::evidence_context

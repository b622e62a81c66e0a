/*
 * Answers whether automatic changes may run, from a small JSON record that is read once and kept
 * in g_cache. Questions go through current(), which calls load() when the cache is empty; load()
 * turns a missing, unreadable or malformed record into an unanswered state, so that outcome is
 * cached as well. Saving lays the new answer over the cached one, writes the record, then replaces
 * the cache and advances the change gate's generation, in that order. Both writers take the gate's
 * lock before g_lock, while readers take g_lock alone.
 */
#include "app/settings/automation_consent.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/admin_state.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/record_store.h"
#include "core/safe_write.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/status.h"

namespace tavrin::app::automation_consent {

namespace cg = core::changegate;
using core::Json;

namespace {

constexpr const char* kLogger = "automation_consent";
constexpr const char* kChooseAmong =
    "Choose among: game_presets, launch_changes, start_with_windows, startup_defaults";

// problem and answered are not set together: judge() and save() leave problem empty, and
// unanswered() leaves every part off.
struct State {
  bool answered = false;
  std::array<bool, PARTS.size()> parts{};
  std::set<std::string> offered;
  std::optional<std::string> problem;
};

// The module lock: guards the cache and the store.
std::recursive_mutex g_lock;
std::optional<State> g_cache;

void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, kLogger, std::move(message));
}

// The position is also the index into the parts arrays: "launch_changes" gives 1.
std::optional<std::size_t> index_of(std::string_view name) {
  auto it = std::find(PARTS.begin(), PARTS.end(), name);
  if (it == PARTS.end()) return std::nullopt;
  return static_cast<std::size_t>(it - PARTS.begin());
}

State unanswered(std::optional<std::string> why = std::nullopt) {
  State s;
  s.problem = std::move(why);
  return s;
}

// At most LIMIT bytes in either folder; the data folder's copy is indented by
// two spaces, refuses non-finite numbers and is flushed with its folder.
core::record_store::Store store() {
  core::record_store::Store s(STORE_NAME, LIMIT);
  s.fsync = core::safe_write::Fsync::strict;
  s.json.indent = 2;
  s.json.allow_nan = false;
  return s;
}

// The store's text, or nothing when there is none. Raises on any refusal.
std::optional<std::string> read_store() {
  std::optional<core::record_store::Record> record = core::record_store::read(store());
  if (!record) return std::nullopt;
  return std::move(record->text);
}

// Judges a parsed document: the state, or the reason it is damaged.
std::pair<std::optional<State>, std::string> judge(const Json& doc) {
  if (!doc.is_object()) return {std::nullopt, "the record is not an object"};
  auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_number_integer() || *schema != SCHEMA)
    return {std::nullopt, "the schema is not 1"};
  auto answered = doc.find("answered");
  if (answered == doc.end() || !answered->is_boolean() || !answered->get<bool>())
    return {std::nullopt, "answered is not true"};
  auto parts = doc.find("parts");
  if (parts == doc.end() || !parts->is_object()) return {std::nullopt, "parts is not an object"};
  State s;
  s.answered = true;
  // A part the record leaves out stays off, while one unknown name or non-boolean value refuses
  // the whole record instead of being skipped.
  for (const auto& [name, value] : parts->items()) {
    auto i = index_of(name);
    if (!i) return {std::nullopt, "unknown part " + name};
    if (!value.is_boolean()) return {std::nullopt, "part " + name + " is not true or false"};
    s.parts[*i] = value.get<bool>();
  }
  auto offered = doc.find("offered");
  // Without an offered list, the parts the record names count as shown, on or off alike. With
  // parts {"game_presets": false}, offered becomes {"game_presets"}, and needs_answer() still asks
  // when one of the other three is available.
  if (offered == doc.end()) {
    for (const auto& [name, value] : parts->items()) s.offered.insert(name);
  } else {
    if (!offered->is_array()) return {std::nullopt, "offered is not a list"};
    for (const Json& name : *offered) {
      if (!name.is_string() || !index_of(name.get<std::string>()))
        return {std::nullopt, "offered names an unknown part"};
      s.offered.insert(name.get<std::string>());
    }
  }
  // Keeps the rule that a part which is on has been shown, even when the stored list omits it;
  // otherwise needs_answer() would ask about a part already in use.
  for (std::size_t i = 0; i < PARTS.size(); ++i)
    if (s.parts[i]) s.offered.insert(std::string(PARTS[i]));
  return {std::move(s), ""};
}

// Text that cannot be read or parsed is "unreadable"; JSON of the wrong shape is "damaged". So "{"
// gives the first and "{}", which has no schema, the second.
State load() {
  std::optional<std::string> text;
  Json doc;
  try {
    text = read_store();
    if (text) {
      core::JsonReadResult parsed = core::parse_json(*text, doc);
      if (!parsed.ok) throw std::invalid_argument(parsed.message.empty() ? parsed.reason : parsed.message);
    }
  } catch (const std::exception& e) {
    log(core::log_hook::Level::warning,
        std::string("automation consent could not be read; every part stays off and the player will be "
                    "asked again: ") +
            e.what());
    return unanswered(std::string(problem::unreadable));
  }
  if (!text) return unanswered();
  auto [state, why] = judge(doc);
  if (!state) {
    log(core::log_hook::Level::warning,
        "automation consent record is damaged; every part stays off and the player will be asked again: " +
            why);
    return unanswered(std::string(problem::damaged));
  }
  return std::move(*state);
}

// The cached state, loaded when there is none (g_lock held).
const State& current() {
  // The reference points into g_cache, so callers use or copy it before they release g_lock. If
  // load() throws, the cache stays empty and the next call tries again.
  if (!g_cache) g_cache = load();
  return *g_cache;
}

AutomationConsentStatus status_of(const State& s) {
  AutomationConsentStatus out;
  out.answered = s.answered;
  if (s.answered) out.parts = s.parts;
  if (s.answered) out.offered.assign(s.offered.begin(), s.offered.end());
  out.problem = s.problem;
  return out;
}

// Fractional seconds: 1,500,000,000 ns gives 1.5. judge() does not look at the stored time.
double now_seconds() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

void write_store(const Json& record) { core::record_store::write(store(), record); }

std::string summary(const State& s) {
  std::string out;
  for (std::size_t i = 0; i < PARTS.size(); ++i) {
    if (i) out += ", ";
    out += std::string(PARTS[i]) + "=" + (s.parts[i] ? "on" : "off");
  }
  return out;
}

}  // namespace

bool AutomationConsentStatus::part(std::string_view name) const {
  auto i = index_of(name);
  return i && parts[*i];
}

Json to_json(const AutomationConsentStatus& s) {
  Json parts = Json::object();
  for (std::size_t i = 0; i < PARTS.size(); ++i) parts[std::string(PARTS[i])] = s.parts[i];
  Json out{{"ok", s.ok},
           {"applies", s.applies},
           {"answered", s.answered},
           {"parts", std::move(parts)},
           {"offered", s.offered},
           {"problem", s.problem ? Json(*s.problem) : Json(nullptr)}};
  if (s.message) out["message"] = *s.message;
  return out;
}

bool allowed(std::string_view part) {
  try {
    auto i = index_of(part);
    if (!i) return false;
    std::lock_guard lock(g_lock);
    const State& s = current();
    return s.answered && !s.problem && s.parts[*i];
  } catch (const std::exception& e) {
    log(core::log_hook::Level::warning,
        std::string("automation consent check failed; treating it as no: ") + e.what());
  } catch (...) {
    log(core::log_hook::Level::warning, "automation consent check failed; treating it as no: unknown error");
  }
  return false;
}

AutomationConsentStatus status() {
  std::string error = "unknown error";
  try {
    std::lock_guard lock(g_lock);
    return status_of(current());
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
  }
  AutomationConsentStatus out;
  out.ok = false;
  out.problem = std::string(problem::unreadable);
  out.message = error;
  return out;
}

bool needs_answer(const std::vector<std::string>& available_parts) {
  try {
    std::lock_guard lock(g_lock);
    const State& s = current();
    if (!s.answered || s.problem) return true;
    // With offered {game_presets} and available {game_presets, startup_defaults} the answer is
    // true. An empty list gives false, and a name outside PARTS gives true after every save,
    // because offered holds known names only.
    return std::any_of(available_parts.begin(), available_parts.end(),
                       [&](const std::string& p) { return !s.offered.count(p); });
  } catch (...) {
    return true;
  }
}

namespace {

// Checks the arguments before taking a lock, so a bad one throws with the store, cache and
// generation untouched.
AutomationConsentStatus save(const Json& parts, const Json* offered) {
  if (!parts.is_object() || parts.empty()) throw std::invalid_argument(kChooseAmong);
  for (const auto& [name, value] : parts.items())
    if (!index_of(name)) throw std::invalid_argument(kChooseAmong);
  for (const auto& [name, value] : parts.items())
    if (!value.is_boolean()) throw std::invalid_argument("Each part must be true or false");
  std::set<std::string> shown;
  if (offered) {
    if (!offered->is_array()) throw std::invalid_argument("Unknown offered part");
    for (const Json& name : *offered) {
      if (!name.is_string() || !index_of(name.get<std::string>()))
        throw std::invalid_argument("Unknown offered part");
      shown.insert(name.get<std::string>());
    }
  } else {
    for (const auto& [name, value] : parts.items()) shown.insert(name);
  }

  State next;
  {
    // Same order as in forget_for_uninstall(). Taking g_lock first could deadlock with a thread
    // that holds the admission lock and calls allowed().
    std::lock_guard admission(cg::LOCK);
    std::lock_guard lock(g_lock);
    const State& was = current();
    // An unanswered or damaged record contributes nothing, so parts not given now start off.
    // Otherwise a stored game_presets=on plus {"launch_changes": true} leaves both on.
    if (was.answered && !was.problem) {
      next.parts = was.parts;
      next.offered = was.offered;
    }
    next.answered = true;
    for (const auto& [name, value] : parts.items()) {
      next.parts[*index_of(name)] = value.get<bool>();
      next.offered.insert(name);
    }
    // offered only grows here: turning a part off, or leaving it out of the list, does not make it
    // count as unseen.
    next.offered.insert(shown.begin(), shown.end());

    Json stored_parts = Json::object();
    // Every part is written, also one not yet shown, so a stored false does not tell whether the
    // player refused it; offered carries that difference.
    for (std::size_t i = 0; i < PARTS.size(); ++i) stored_parts[std::string(PARTS[i])] = next.parts[i];
    Json stored{{"schema", SCHEMA},
                {"answered", true},
                {"answered_at", now_seconds()},
                {"parts", std::move(stored_parts)},
                {"offered", std::vector<std::string>(next.offered.begin(), next.offered.end())}};
    // The write comes first because it can throw: the old answer then stays in the cache and the
    // generation does not move.
    write_store(stored);
    g_cache = next;
    cg::invalidate();
  }
  // Both locks are released by now, so status() may already show a later save by another thread.
  log(core::log_hook::Level::info, "automation consent saved: " + summary(next));
  return status();
}

}  // namespace

AutomationConsentStatus record(const Json& parts) { return save(parts, nullptr); }

AutomationConsentStatus record(const Json& parts, const Json& offered) { return save(parts, &offered); }

void invalidate() {
  // Only the cache goes; unlike a save, this leaves the change gate's generation alone.
  std::lock_guard lock(g_lock);
  g_cache.reset();
}

ForgetResult forget_for_uninstall() {
  if (!core::admin_state::active()) return {false, std::string(forget_state::not_elevated)};
  std::string state;
  try {
    std::lock_guard admission(cg::LOCK);
    std::lock_guard lock(g_lock);
    try {
      const std::string path = core::admin_state::file_path(STORE_NAME);
      auto look = platform::files().get_file_attributes(path);
      // Only a definite not-found counts as nothing. After any other failed look the removal is
      // still tried, and an exception from it becomes store_problem.
      if (!look.ok() && platform::err::not_found(look.error)) {
        state = forget_state::nothing;
      } else {
        core::admin_state::remove(STORE_NAME);
        state = forget_state::removed;
      }
    } catch (const std::exception& e) {
      log(core::log_hook::Level::warning,
          std::string("automation consent could not be removed for the uninstall: ") + e.what());
      return {false, std::string(forget_state::store_problem)};
    }
    // Reached for nothing as well as removed, since an answer cached earlier could otherwise
    // outlive its file.
    g_cache.reset();
    cg::invalidate();
  } catch (const std::exception& e) {
    // The admission library itself failed: nothing was removed.
    log(core::log_hook::Level::warning,
        std::string("automation consent could not be removed for the uninstall: ") + e.what());
    return {false, std::string(forget_state::store_problem)};
  } catch (...) {
    log(core::log_hook::Level::warning,
        "automation consent could not be removed for the uninstall: unknown error");
    return {false, std::string(forget_state::store_problem)};
  }
  log(core::log_hook::Level::info,
      "automation consent: " + state + " for an uninstall; a reinstall asks again");
  return {true, state};
}

}  // namespace tavrin::app::automation_consent

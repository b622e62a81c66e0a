/*
 * Keeps a yes or no for diagnostics and gates actions on it. The answer is not cached: get() reads
 * the record again at each call, with the registry as a fallback when not elevated, unless a
 * decline was made in this process. set_consent() and forget_for_uninstall() advance g_generation
 * under g_lock. A caller takes generation() first and passes it to run_if_current(), which runs
 * the action only if the number still matches and the answer is granted.
 */
#include "app/settings/consent.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/admin_state.h"
#include "core/log_hook.h"
#include "core/record_store.h"
#include "core/safe_write.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/status.h"

namespace tavrin::app::consent {

using core::Json;

namespace {

constexpr const char* kLogger = "consent";

// The consent lock and what it guards. The two values change only under it;
// they are atomic so that get() and generation() need not wait for a
// dispatched action.
std::recursive_mutex g_lock;
std::atomic<std::uint64_t> g_generation{0};
std::atomic<bool> g_declined_here{false};

void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, kLogger, std::move(message));
}

// At most LIMIT bytes in either folder; the data folder's copy is flushed
// with its folder.
core::record_store::Store store() {
  core::record_store::Store s(STORE_NAME, LIMIT);
  s.fsync = core::safe_write::Fsync::strict;
  return s;
}
const core::record_store::Store kStore = store();

// "granted" or "declined" when `text` is an object holding one of them under
// "diagnostics"; nothing otherwise. `why` tells what was wrong.
std::optional<std::string> answer_in(const std::string& text, std::string& why) {
  Json doc;
  core::JsonReadResult parsed = core::parse_json(text, doc);
  if (!parsed.ok) {
    why = "the record is not JSON: " + parsed.message;
    return std::nullopt;
  }
  if (!doc.is_object()) {
    why = "the record is not an object";
    return std::nullopt;
  }
  // A missing or unexpected value leaves why empty: {"diagnostics": "yes"} is simply no answer, so
  // read_elevated() logs nothing for it.
  auto value = doc.find("diagnostics");
  if (value != doc.end() && value->is_string() && (*value == kGranted || *value == kDeclined))
    return value->get<std::string>();
  return std::nullopt;
}

// Does not turn to the registry when the record is missing: the mirror lies under the current
// user's key, which that user's other programs can write.
std::string read_elevated() {
  std::optional<std::string> text;
  try {
    std::optional<core::record_store::Record> record = core::record_store::read(kStore);
    if (!record) return std::string(kUnset);
    text = std::move(record->text);
    std::string why;
    std::optional<std::string> answer = answer_in(*text, why);
    if (!why.empty()) throw std::invalid_argument(why);
    return answer ? *answer : std::string(kUnset);
  } catch (const std::exception& e) {
    log(core::log_hook::Level::warning,
        std::string("Diagnostics consent could not be verified; treating it as unset: ") + e.what());
  }
  return std::string(kUnset);
}

std::string read_registry() {
  auto value = platform::reg::read_value(platform::registry(), platform::RootKey::current_user,
                                         std::string(kRegistryKey), std::string(kRegistryValue));
  if (!value.ok() || value.value.type != platform::reg::type_sz) return std::string(kUnset);
  std::string text = platform::reg::decode_sz(value.value.data);
  return text == kGranted || text == kDeclined ? text : std::string(kUnset);
}

// The data folder's record, or the registry mirror when there is none. A
// record that cannot be read is no answer.
std::string read_unelevated() {
  std::optional<core::record_store::Record> record;
  try {
    record = core::record_store::read(kStore);
  } catch (...) {
    return std::string(kUnset);
  }
  // Only a missing record lets the mirror speak; a damaged one gives unset, so an older "granted"
  // in the registry cannot replace it.
  if (!record) return read_registry();
  std::string why;
  std::optional<std::string> answer = answer_in(record->text, why);
  return answer ? *answer : std::string(kUnset);
}

// Writes the answer where this process keeps it; raises when the store write
// fails. The registry mirror's failure is only logged.
void write(std::string_view answer) {
  const Json record{{"diagnostics", answer}};
  // Taken once, so the elevated test below concerns the same folder the record went to.
  const core::record_store::Place place = core::record_store::place(kStore);
  core::record_store::write_at(kStore, place, record);
  if (place.elevated) return;
  platform::WinError e =
      platform::reg::write_string(platform::registry(), platform::RootKey::current_user,
                                  std::string(kRegistryKey), std::string(kRegistryValue), answer);
  // The record is already stored and is read before the mirror, so the answer holds without it.
  if (e != platform::err::success)
    log(core::log_hook::Level::warning,
        "Consent registry mirror could not be updated: Windows error " + std::to_string(e));
}

}  // namespace

std::string get() {
  try {
    // Comes before any read, so a decline holds here even if the store still says granted.
    if (g_declined_here) return std::string(kDeclined);
    return core::admin_state::active() ? read_elevated() : read_unelevated();
  } catch (...) {
    return std::string(kUnset);
  }
}

bool granted() { return get() == kGranted; }

std::string set_consent(const Json& value) {
  if (!value.is_boolean()) throw std::invalid_argument("granted must be true or false");
  const bool grant = value.get<bool>();
  const std::string answer(grant ? kGranted : kDeclined);
  std::lock_guard lock(g_lock);
  // Advanced before the write and kept if that throws: an action holding 4 is refused once this
  // makes it 5.
  ++g_generation;
  // A decline takes effect before the write and a grant only after it, so a write that throws
  // leaves a decline in force.
  if (!grant) g_declined_here = true;
  write(answer);
  if (grant) g_declined_here = false;
  return answer;
}

std::uint64_t generation() { return g_generation; }

bool detail::run_if_current(std::uint64_t expected, const std::function<void()>& action) {
  // Held while the action runs, so set_consent() on another thread waits for it to end. The lock
  // is re-entrant, so the action itself may call set_consent().
  std::lock_guard lock(g_lock);
  if (g_generation != expected || !granted()) return false;
  action();
  return true;
}

ForgetResult forget_for_uninstall() {
  try {
    if (!core::admin_state::active()) return {false, std::string(forget_state::not_elevated)};
    std::lock_guard lock(g_lock);
    // Advanced before the look, so pending actions are refused even when there is nothing to
    // remove or the removal fails. g_declined_here stays, so get() still says declined after a
    // decline here.
    ++g_generation;
    try {
      const std::string path = core::admin_state::file_path(STORE_NAME);
      auto look = platform::files().get_file_attributes(path);
      if (!look.ok() && platform::err::not_found(look.error))
        return {true, std::string(forget_state::nothing)};
      core::admin_state::remove(STORE_NAME);
    } catch (const std::exception& e) {
      log(core::log_hook::Level::warning,
          std::string("Diagnostics consent could not be removed for the uninstall: ") + e.what());
      return {false, std::string(forget_state::store_problem)};
    }
    log(core::log_hook::Level::info, "Diagnostics consent removed for an uninstall; a reinstall asks again");
    return {true, std::string(forget_state::removed)};
  } catch (...) {
    return {false, std::string(forget_state::store_problem)};
  }
}

void reset_for_testing() {
  std::lock_guard lock(g_lock);
  // The store and the registry keep their values, and counting from 0 again lets an old number
  // match.
  g_generation = 0;
  g_declined_here = false;
}

}  // namespace tavrin::app::consent

// The game library's operations: recording launches and play-session
// evidence, the listing and single answers, the manual add with its
// admission, hiding and removing, configuration-preset records and the
// declared frame-rate target. Every operation holds LOCK for its whole run
// (the manual-add admission of add_selected_game runs before it).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_values.h"
#include "core/text.h"
#include "game/game_helpers.h"
#include "game/game_library.h"
#include "game/game_library_store.h"
#include "process/process_control.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::game::game_library {

namespace {

namespace pc = process::process_control;
using core::log_hook::Level;

constexpr const char* kDash = " \xE2\x80\x94 ";

// Programs that run other programs: never a game, whatever they are called.
constexpr std::array<std::string_view, 8> kScriptHosts = {"cmd.exe",      "pwsh.exe",      "cscript.exe",
                                                          "msiexec.exe",  "wscript.exe",   "regsvr32.exe",
                                                          "rundll32.exe", "powershell.exe"};

// Absent text counts as valid, so callers can test each optional argument without first asking
// whether it was given.
bool op_utf8(std::optional<std::string_view> s) { return !s || platform::utf16::valid_utf8(*s); }

// Folds an empty text into an absent one. After this the callers need one test, neither name nor
// path, to catch both a missing and an empty argument.
std::optional<std::string_view> op_given(std::optional<std::string_view> s) {
  return s && !s->empty() ? s : std::nullopt;
}

// Whether an executable file name may be added by hand as a game. Any
// failure refuses.
bool op_manual_game_allowed(std::string_view name) noexcept {
  // The function is noexcept, so an exception leaving it would end the process. Lowering the name
  // allocates and may throw, and the catch turns that into a refusal.
  try {
    if (!pc::is_safe_exe_name(name) || pc::is_protected_name(name)) return false;
    if (game_helpers::is_launcher_or_helper(name)) return false;
    // The kScriptHosts entries are all lower case and std::find compares exactly, so the name is
    // lowered first: "CMD.EXE" becomes "cmd.exe" and matches.
    const std::string lowered = core::text::lower(name);
    if (std::find(kScriptHosts.begin(), kScriptHosts.end(), lowered) != kScriptHosts.end()) return false;
    return !pc::protection(name, true).is_protected;
  } catch (...) {
    return false;
  }
}

// The one place the answers' texts are made. `subject` is the entry's name
// (or key), or, for an unknown game, the requested text as given.
std::string op_answer_text(Outcome outcome, std::string_view subject, std::string_view label) {
  const std::string s(subject);
  // The shared middle of the removed, hidden and shown texts when the save failed. Each of those
  // cases appends what a restart will do, so the wording must still read on into "it will ...".
  // The dash is wrapped in std::string because two C strings cannot be joined with +.
  const std::string unsaved_revert = ", but the change could NOT be saved" + std::string(kDash);
  switch (outcome) {
    case Outcome::not_in_library:
      return "'" + s + "' is not in the library";
    case Outcome::removed:
      return s + " was removed from the library";
    case Outcome::removed_unsaved:
      return s + " was removed from the library in memory" + unsaved_revert +
             "it will come back when Tavrin restarts";
    case Outcome::already_hidden:
      return s + " is already hidden";
    case Outcome::already_visible:
      return s + " is already visible";
    case Outcome::hidden:
      return s + " was hidden";
    case Outcome::hidden_unsaved:
      return s + " was hidden in memory" + unsaved_revert + "it will revert when Tavrin restarts";
    case Outcome::shown:
      return s + " was shown again";
    case Outcome::shown_unsaved:
      return s + " was shown again in memory" + unsaved_revert + "it will revert when Tavrin restarts";
    case Outcome::preset_malformed:
      return "the settings record is malformed (needs a title and a state of applied, restored or "
             "backup_only)";
    case Outcome::preset_saved:
      return s + ": settings record saved";
    case Outcome::preset_unsaved:
      return s +
             ": settings record kept in memory, but it could NOT be saved and will be lost when Tavrin "
             "restarts";
    case Outcome::target_refused:
      return "the target must be a whole number from " + std::to_string(TARGET_FPS_MIN) + " to " +
             std::to_string(TARGET_FPS_MAX) + " FPS, or null to clear it";
    case Outcome::target_set:
      return s + ": target " + std::string(label);
    case Outcome::target_unsaved:
      return s + ": target " + std::string(label) +
             " kept in memory, but it could NOT be saved and will be lost when Tavrin restarts";
  }
  // Reached when no case above handles the outcome; the message is then empty. A new outcome needs
  // its own case here and a decision in op_answer on whether it counts as done.
  return {};
}

// Builds the answer from the outcome alone. The five outcomes listed below changed nothing, so
// done is false for them. The unsaved outcomes still give done = true, because the change stands
// in memory, and the message carries the warning. The label is used by the two target outcomes.
Answer op_answer(Outcome outcome, std::string_view subject, std::string_view label = {}) {
  Answer a;
  a.outcome = outcome;
  a.done = outcome != Outcome::not_in_library && outcome != Outcome::already_hidden &&
           outcome != Outcome::already_visible && outcome != Outcome::preset_malformed &&
           outcome != Outcome::target_refused;
  a.message = op_answer_text(outcome, subject, label);
  return a;
}

std::string op_add_text(AddOutcome outcome) {
  switch (outcome) {
    case AddOutcome::refused:
      return "Choose the game itself, not Windows, a launcher or a helper.";
    case AddOutcome::store_unreadable:
      return "The game library could not be read. Existing records were kept.";
    case AddOutcome::save_failed:
      return "The game library could not be saved. Try again.";
    case AddOutcome::added:
      // Success has no text here: add_selected_game builds that body itself.
      break;
  }
  return {};
}

// Every refusal of a manual add goes through here, so each has the same body: ok false and a
// message. The status is an HTTP-style code chosen by the caller.
AddAnswer op_add_refusal(AddOutcome outcome, int status) {
  AddAnswer a;
  a.outcome = outcome;
  a.status = status;
  a.body = Json{{"ok", false}, {"message", op_add_text(outcome)}};
  return a;
}

// An episode count as a whole number: a real number truncated toward zero,
// decimal digits in a text (blanks around them and a sign allowed). A truth
// value is no count.
enum class CountRead { whole, non_numeric };
std::pair<CountRead, std::int64_t> op_episode_count(const Json& v) {
  // The largest int64, 2^63 - 1, has no exact double and rounds up to 2^63. The float check below
  // therefore refuses d >= kMax, since 2^63 itself would overflow, but accepts d == -kMax, which
  // is exactly the smallest int64.
  constexpr auto kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  // Unsigned is tested before integer because the JSON library's is_number_integer is true for
  // unsigned values as well. Reading one above the int64 maximum as signed would give a wrong
  // number, so such a value is refused here.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return {CountRead::non_numeric, 0};
    return {CountRead::whole, static_cast<std::int64_t>(u)};
  }
  if (v.is_number_integer()) return {CountRead::whole, v.get<std::int64_t>()};
  if (v.is_number_float()) {
    // 2.9 becomes 2, and -0.5 becomes zero, so it is not taken for a negative count by the caller.
    const double d = std::trunc(v.get<double>());
    // Casting a NaN, an infinity or an out-of-range double to an integer is undefined behaviour,
    // so these are refused before the cast.
    if (!std::isfinite(d) || d >= kMax || d < -kMax) return {CountRead::non_numeric, 0};
    return {CountRead::whole, static_cast<std::int64_t>(d)};
  }
  if (v.is_string()) {
    std::string_view t = core::text::trim_view(v.get_ref<const std::string&>());
    // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand. "+5"
    // reads as 5, while "+-5" is refused by the test below, which would otherwise let it through
    // as -5. A lone "+" leaves an empty text and is refused too.
    const bool plus = !t.empty() && t.front() == '+';
    if (plus) t.remove_prefix(1);
    std::int64_t n = 0;
    if (!t.empty() && !(plus && t.front() == '-')) {
      const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
      // The parse must succeed and use up the whole text. "12" gives 12; "12.5" stops at the point
      // and is refused, and a number too large for int64 comes back with an error.
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return {CountRead::whole, n};
    }
  }
  // Truth values, null, arrays and objects end here along with unreadable texts.
  return {CountRead::non_numeric, 0};
}

// What a log line calls the game it was given.
std::string op_who(std::optional<std::string_view> game_name, std::optional<std::string_view> exe_path) {
  // The name is preferred and the path stands in for it; with neither, the literal is that of an
  // empty text.
  return core::message_literal(Json(std::string(game_name ? *game_name : exe_path.value_or(""))));
}

}  // namespace

// Finds or creates the game's row, stamps the time, raises the launch count and saves. Refusals
// come back as nullopt. The returned entry shows the state in memory, whether or not the save
// landed.
std::optional<Json> record_launch(std::optional<std::string_view> game_name,
                                  std::optional<std::string_view> exe_path,
                                  std::optional<std::uint32_t> pid) {
  std::lock_guard hold(LOCK);
  game_name = op_given(game_name);
  exe_path = op_given(exe_path);
  if (!game_name && !exe_path) {
    store::log(Level::warning,
               std::string("game_library: record_launch called with no game name and no executable "
                           "path") +
                   kDash + "nothing recorded");
    return std::nullopt;
  }
  // JSON text has to be UTF-8, so bad bytes are stopped here, before resolve_or_create can put
  // them into the stored document.
  if (!op_utf8(game_name) || !op_utf8(exe_path)) {
    store::log(Level::warning, std::string("game_library: record_launch was given a name or path that is not "
                                           "UTF-8") +
                                   kDash + "nothing recorded");
    return std::nullopt;
  }
  const store::Resolved r = store::resolve_or_create(game_name, exe_path);
  Json& entries = store::games();
  // resolve_or_create may hand back a new row without a key, and the caller has to take it out
  // again or it would stay in the library. A missing key also reads as null, because operator[]
  // inserts one.
  if (entries[r.index]["key"].is_null()) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(r.index));
    store::log(Level::warning, "game_library: " + op_who(game_name, exe_path) +
                                   " normalizes to an empty key" + kDash + "nothing recorded");
    return std::nullopt;
  }
  // Taken after the erase branch, since erasing from the array invalidates references to its
  // elements.
  Json& e = entries[r.index];
  const double now = store::now_s();
  // Set once and kept on later launches; a stored value that is not a number is replaced.
  if (!e["first_seen"].is_number()) e["first_seen"] = now;
  e["last_played"] = now;
  // A missing count is inserted as null and read as 0. Stored 7 leads to 8, while -3 or a text
  // counts as 0 and leads to 1.
  const Json& count = e["session_count"];
  std::uint64_t launches =
      count.is_number_unsigned() ? count.get<std::uint64_t>()
      : count.is_number_integer()
          ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, count.get<std::int64_t>()))
          : 0;
  // At the maximum the count stays put instead of wrapping round to 0.
  if (launches < std::numeric_limits<std::uint64_t>::max()) ++launches;
  e["session_count"] = launches;
  // A row that is already hidden skips this, so the log line appears on the launch that hides it.
  // The test runs at each launch: a helper row that was shown again is hidden once more the next
  // time it starts, as long as helper_entry still holds for it.
  if (!core::truthy(e["hidden"]) && store::helper_entry(e)) {
    // A hidden row stays hidden (the user's choice outranks the detector);
    // a launcher wearing a game's row is put away.
    e["hidden"] = true;
    store::log(Level::info,
               "game_library: " + store::name_of(e) + " is a launcher or helper, so its row is hidden");
  }
  store::save();
  store::log(Level::info, "game_library: launch #" + std::to_string(launches) + " of " + store::name_of(e) +
                              (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()));
  return store::public_entry(e, Json());
}

// Stores one session's episode count under its session id in the game's evidence. All arguments
// are checked before resolve_or_create runs, because that call may create or merge rows; a call
// refused by those checks leaves the library as it was.
std::optional<Json> record_evidence(std::optional<std::string_view> game_name,
                                    std::optional<std::string_view> session_id, const Json& episodes,
                                    std::optional<std::string_view> exe_path) {
  std::lock_guard hold(LOCK);
  game_name = op_given(game_name);
  exe_path = op_given(exe_path);
  if (!game_name && !exe_path) {
    store::log(Level::warning, std::string("game_library: record_evidence called with no game name and no "
                                           "executable path") +
                                   kDash + "nothing recorded");
    return std::nullopt;
  }
  const std::string who = op_who(game_name, exe_path);
  if (!session_id || session_id->empty()) {
    store::log(Level::warning,
               "game_library: record_evidence for " + who + " has no session id" + kDash +
                   "nothing recorded (the gate counts sessions, so an unattributed episode cannot "
                   "be used)");
    return std::nullopt;
  }
  const auto [read, count] = op_episode_count(episodes);
  if (read != CountRead::whole) {
    store::log(Level::warning, "game_library: record_evidence for " + who +
                                   " got a non-numeric episode count " + core::message_literal(episodes) +
                                   kDash + "nothing recorded");
    return std::nullopt;
  }
  // Zero passes: a session without episodes is still recorded as a session.
  if (count < 0) {
    store::log(Level::warning, "game_library: record_evidence for " + who + " got a negative episode count " +
                                   std::to_string(count) + kDash + "nothing recorded");
    return std::nullopt;
  }
  if (!op_utf8(game_name) || !op_utf8(exe_path) || !op_utf8(session_id)) {
    store::log(Level::warning, "game_library: record_evidence for " + who +
                                   " was given a name, path or session id that is not UTF-8" + kDash +
                                   "nothing recorded");
    return std::nullopt;
  }
  const store::Resolved r = store::resolve_or_create(game_name, exe_path);
  Json& entries = store::games();
  // The same duty as in record_launch: a new row without a key is removed before returning.
  if (entries[r.index]["key"].is_null()) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(r.index));
    store::log(Level::warning,
               "game_library: " + who + " normalizes to an empty key" + kDash + "nothing recorded");
    return std::nullopt;
  }
  Json& e = entries[r.index];
  Json& evidence = e["evidence"];
  // A missing evidence field arrives here as null. Any other value that is not an object is
  // discarded, since the JSON library throws when, say, a text or a list is indexed by a session
  // id.
  if (!evidence.is_object()) evidence = Json::object();
  // Replacing, never adding: a session committed twice counts once.
  evidence[std::string(*session_id)] = count;
  store::save();
  return store::public_entry(e, Json());
}

// Lists the games with the latest played first, followed by those without a usable last_played
// time in store order. Hidden rows are left out unless asked for.
std::vector<Json> library(bool include_hidden, const Json& capability, const Json& capabilities) {
  std::lock_guard hold(LOCK);
  const Json& entries = store::games();
  // Both lists point into the stored entries rather than copying them. That holds because LOCK is
  // kept until the public entries are built and nothing here alters the array.
  std::vector<std::pair<double, const Json*>> played;
  std::vector<const Json*> never;
  for (const Json& e : entries) {
    if (!include_hidden) {
      // The entries are const here, and operator[] on a const object must not be used for a
      // missing key, so find is used. A row without the field counts as visible.
      const auto hidden = e.find("hidden");
      if (hidden != e.end() && core::truthy(*hidden)) continue;
    }
    const auto last = e.find("last_played");
    if (last != e.end() && last->is_number())
      played.emplace_back(last->get<double>(), &e);
    else
      never.push_back(&e);
  }
  // Stable, so rows with equal times keep their store order. Times A 100, B 300, C none, D 300 are
  // listed as B, D, A, C.
  std::stable_sort(played.begin(), played.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const Json*> ordered;
  ordered.reserve(played.size() + never.size());
  for (const auto& [at, e] : played) ordered.push_back(e);
  ordered.insert(ordered.end(), never.begin(), never.end());
  return store::public_entries(ordered, capability, capabilities);
}

std::optional<Json> get(std::string_view game, const Json& capability) {
  std::lock_guard hold(LOCK);
  const Json& entries = store::games();
  const std::optional<std::size_t> i = store::lookup(entries, game);
  if (!i) return std::nullopt;
  return store::public_entry(entries[*i], capability);
}

// Gives nullopt both for an unknown game and for one without a valid target; a caller cannot tell
// the two apart from this answer.
std::optional<int> target_fps(std::string_view game) {
  std::lock_guard hold(LOCK);
  const Json& entries = store::games();
  const std::optional<std::size_t> i = store::lookup(entries, game);
  if (!i) return std::nullopt;
  // The stored value is checked again on reading, and a missing one reads as null. What passes
  // lies between 24 and 1000, so the conversion to int below cannot overflow.
  const Json target = store::coerce_target(entries[*i].value("target_fps", Json()));
  if (target.is_null()) return std::nullopt;
  return target.get<int>();
}

std::vector<std::string> manually_added_exes() {
  std::lock_guard hold(LOCK);
  std::vector<std::string> out;
  for (const Json& e : store::games()) {
    const auto manual = e.find("manually_added");
    // Needs a real true: a stored 1 or "true" does not mark the row as added by hand. The hidden
    // test below is looser and accepts any truthy value.
    if (manual == e.end() || !manual->is_boolean() || !manual->get<bool>()) continue;
    if (core::truthy(e.value("hidden", Json(false)))) continue;
    const auto exe = e.find("exe");
    if (exe == e.end() || !exe->is_string() || exe->get_ref<const std::string&>().empty()) continue;
    // Checked again: the user's exclusion rules may protect it by now.
    if (op_manual_game_allowed(exe->get_ref<const std::string&>())) out.push_back(exe->get<std::string>());
  }
  return out;
}

Answer remove(std::string_view game) {
  std::lock_guard hold(LOCK);
  Json& entries = store::games();
  const std::optional<std::size_t> i = store::lookup(entries, game);
  if (!i) return op_answer(Outcome::not_in_library, game);
  // Copied before the erase, because the answer still needs the name once the row is gone.
  const std::string name = store::name_of(entries[*i]);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*i));
  // A failed save does not bring the row back: it stays removed in memory, and the answer says so.
  // add_selected_game, by contrast, undoes its change.
  return op_answer(store::save() ? Outcome::removed : Outcome::removed_unsaved, name);
}

Answer hide(std::string_view game, bool hidden) {
  std::lock_guard hold(LOCK);
  Json& entries = store::games();
  const std::optional<std::size_t> i = store::lookup(entries, game);
  if (!i) return op_answer(Outcome::not_in_library, game);
  Json& e = entries[*i];
  const std::string name = store::name_of(e);
  // A row without the field counts as visible, so unhiding it answers already_visible. When the
  // state already matches, nothing is written or saved.
  if (core::truthy(e.value("hidden", Json(false))) == hidden)
    return op_answer(hidden ? Outcome::already_hidden : Outcome::already_visible, name);
  e["hidden"] = hidden;
  const bool saved = store::save();
  if (hidden) return op_answer(saved ? Outcome::hidden : Outcome::hidden_unsaved, name);
  return op_answer(saved ? Outcome::shown : Outcome::shown_unsaved, name);
}

// Takes no lock of its own, because hide holds LOCK for the whole change.
Answer unhide(std::string_view game) { return hide(game, false); }

// Replaces the game's settings record with the checked form of info, or clears it when info is
// null.
Answer record_config_preset(std::string_view game, const Json& info) {
  std::lock_guard hold(LOCK);
  Json& entries = store::games();
  const std::optional<std::size_t> i = store::lookup(entries, game);
  if (!i) return op_answer(Outcome::not_in_library, game);
  Json record = store::coerce_config_preset(info);
  // A null record can mean a requested clear or malformed input. Looking at info itself separates
  // them: null in is a clear, anything else that turned into null is refused and the old record is
  // kept.
  if (!info.is_null() && record.is_null()) return op_answer(Outcome::preset_malformed, game);
  Json& e = entries[*i];
  e["config_preset"] = std::move(record);
  return op_answer(store::save() ? Outcome::preset_saved : Outcome::preset_unsaved, store::name_of(e));
}

// Sets the target, or clears it when fps is null. 60 is accepted; 60.5, true and 2000 are refused.
Answer set_target_fps(std::string_view game, const Json& fps) {
  std::lock_guard hold(LOCK);
  Json& entries = store::games();
  const std::optional<std::size_t> i = store::lookup(entries, game);
  if (!i) return op_answer(Outcome::not_in_library, game);
  const Json target = store::coerce_target(fps);
  if (!fps.is_null() && target.is_null()) return op_answer(Outcome::target_refused, game);
  // Taken after the checks, because making a token may rewrite the stored tokens of other rows,
  // and a refused call must not alter the library. Clearing takes a new token as well, so it ranks
  // as a later choice than the target it removes.
  const double token = store::next_target_choice_time(entries);
  Json& e = entries[*i];
  e["target_fps"] = target;
  e["target_fps_updated_at"] = token;
  const std::string label =
      target.is_null() ? std::string("cleared") : std::to_string(target.get<int>()) + " FPS";
  return op_answer(store::save() ? Outcome::target_set : Outcome::target_unsaved, store::name_of(e), label);
}

// Adds a game the user picked by its executable, or marks its existing row as added by hand.
// Unlike the other changes here, it is all or nothing: if the save fails, the document in memory
// is put back as it was.
AddAnswer add_selected_game(std::string_view exe_path) {
  const std::string name(game_helpers::last_component(exe_path));
  // The admission reads the user's exclusion rules: before the lock.
  if (!platform::utf16::valid_utf8(exe_path) || !op_manual_game_allowed(name))
    return op_add_refusal(AddOutcome::refused, 400);
  std::lock_guard hold(LOCK);
  // Loaded before the status is judged, since the status describes the last load.
  Json& document = store::load();
  LibraryStoreStatus& status = store::status();
  // With a load that failed, was degraded or dropped rows, the document may hold less than the
  // stored library. Saving it could then lose records, so the add is refused.
  if (!status.ok || status.degraded || status.dropped_rows > 0)
    return op_add_refusal(AddOutcome::store_unreadable, 409);
  // A copy of the whole document, because resolve_or_create may merge two rows or update an
  // existing one; erasing the new row would not undo that.
  Json before = document;
  // Has to be asked before resolve_or_create, after which the row would be found in either case.
  const bool already_present = store::lookup(document["games"], name).has_value();
  const store::Resolved r = store::resolve_or_create(name, exe_path);
  Json& e = store::games()[r.index];
  // No usable key could be made from the file name. Restoring the copy drops the new row and any
  // other change made on the way.
  if (e["key"].is_null()) {
    document = std::move(before);
    return op_add_refusal(AddOutcome::refused, 400);
  }
  e["manually_added"] = true;
  // Picking a hidden game by hand makes it visible again.
  e["hidden"] = false;
  const Json key = e["key"];
  if (!store::save()) {
    document = std::move(before);
    // Brings the row count in the status back in line with the restored document.
    status.games = static_cast<std::int64_t>(document["games"].size());
    return op_add_refusal(AddOutcome::save_failed, 500);
  }
  AddAnswer a;
  a.outcome = AddOutcome::added;
  a.status = 200;
  a.body = Json{{"ok", true}, {"key", key}, {"exe", name}, {"already_present", already_present}};
  return a;
}

}  // namespace tavrin::game::game_library

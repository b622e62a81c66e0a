/*
 * Reads one per-machine registry switch and turns it off or back on, with each write going through
 * a change journal. read_state folds a policy value and the dialog's value into one State, and
 * status, turn_off and turn_back_on all decide on that result. turn_off takes its steps in a fixed
 * order: confirmation, elevation, state, journal, write. turn_back_on relies on the record such a
 * write leaves under KEY. The journal is opened afresh for each use through one shared owner, and
 * refusals and most failures come back as JSON answers.
 */
#include "optimize/device_apps.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/change_owner.h"
#include "core/elevation.h"
#include "core/recovery_store.h"

namespace tavrin::optimize::device_apps {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
using core::RegistryRead;
using pf::RootKey;

namespace {

std::string message_of(State state) {
  switch (state) {
    case State::on:
      return "Windows may download device makers' apps and icons by itself.";
    case State::off:
      return "Windows does not download device makers' apps and icons by itself.";
    case State::off_by_policy:
      return "A policy on this PC already stops Windows downloading device makers' apps and icons. Tavrin "
             "leaves it to the policy.";
    case State::unreadable:
      return UNREADABLE_MESSAGE;
    case State::unknown:
      break;
  }
  return "This setting holds a value Tavrin does not recognise, so Tavrin leaves it as it is.";
}

// True only for a readable REG_DWORD equal to `want`. A value of another registry type never
// matches, so a string "1" does not count as 1.
bool is_dword(const RegistryRead& r, std::int64_t want) {
  if (r.state != core::READ_VALUE || r.type != pf::reg::type_dword || !r.value.is_integer()) return false;
  // The integer may be stored as unsigned or signed, so both forms are compared. The sign test
  // comes before the cast because -1 cast to unsigned would become a huge number.
  const auto& s = r.value.storage();
  if (const auto* u = std::get_if<std::uint64_t>(&s))
    return want >= 0 && *u == static_cast<std::uint64_t>(want);
  return std::get<std::int64_t>(s) == want;
}

// The first `n` characters of UTF-8 text (never a cut code point).
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted. With "aéb" and n = 2,
    // the count reaches 2 at the first byte of é, its second byte is skipped, and the cut falls
    // before b, leaving three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

Json refusal(const std::string& reason, const std::string& message) {
  return Json{{"ok", false}, {"reason", reason}, {"message", message}};
}

// Built on first use and shared by every later call. The catalog is handed over twice, as the
// source of the resources and as an option, and both come from catalog(), so they cannot disagree.
cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      OWNER, [] { return cj::registry_resources(catalog()); }, cj::OwnerOptions().with_catalog(catalog()));
  return o;
}

// The owner's journal, its file validated before use. Raises when the store or
// the file cannot be trusted (or made, with `create`).
std::unique_ptr<cj::Journal> journal(bool create) {
  auto j = std::make_unique<cj::Journal>(owner().journal(create));
  core::recovery_store::validate_file(j->path);
  return j;
}

// Whether the journal holds a row for KEY; nullopt when it cannot be read. A
// store or file that does not exist yet is no record.
std::optional<bool> has_record() {
  // Any exception on the way to the entries becomes nullopt, which callers must keep apart from
  // false: turn_back_on answers "record_unavailable" for the first and "no_record" for the second.
  try {
    Json doc = journal(false)->load();
    return doc["entries"].contains(KEY);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// A function-local static, so it is ready whenever owner() first asks for it, whatever the order
// in which other globals are set up.
const cj::RegistryCatalog& catalog() {
  static const cj::RegistryCatalog c = {{KEY, cj::RegistryTarget{RootKey::local_machine, PATH, NAME}}};
  return c;
}

std::string_view to_string(State state) {
  switch (state) {
    case State::on:
      return "on";
    case State::off:
      return "off";
    case State::off_by_policy:
      return "off_by_policy";
    case State::unreadable:
      return "unreadable";
    case State::unknown:
      return "unknown";
  }
  return "unknown";
}

void to_json(Json& j, const State& state) { j = to_string(state); }

// Judges the pair of values in order of precedence. A policy value other than DWORD 1 does not
// decide anything, so with policy 0 and dialog 1 the answer is off.
State read_state() {
  const RegistryRead policy = core::read_registry_tristate(RootKey::local_machine, POLICY_PATH, NAME);
  const RegistryRead dialog = core::read_registry_tristate(RootKey::local_machine, PATH, NAME);
  // Tested before anything else: with one of the two values unread, an answer based on the other
  // could be wrong, for example "on" while a policy is in force.
  if (policy.state == core::READ_UNREADABLE || dialog.state == core::READ_UNREADABLE)
    return State::unreadable;
  if (is_dword(policy, 1)) return State::off_by_policy;
  // Absence means on, the same as DWORD 0. Anything left after the next two tests, such as DWORD 2
  // or a text value, is unknown, which turn_off refuses to overwrite.
  if (dialog.state == core::READ_ABSENT) return State::on;
  if (is_dword(dialog, 1)) return State::off;
  if (is_dword(dialog, 0)) return State::on;
  return State::unknown;
}

Json status() {
  const State state = read_state();
  const bool admin = core::is_admin();
  const std::optional<bool> record = has_record();
  Json out = Json::object();
  out["ok"] = true;
  out["state"] = state;
  // Left out for unreadable and unknown, so a caller cannot mistake "not known" for false.
  if (state == State::on || state == State::off || state == State::off_by_policy)
    out["auto_install"] = state == State::on;
  if (record) out["tavrin_record"] = *record;
  out["can_turn_off"] = state == State::on && admin;
  // An unreadable record counts as no here, while the missing tavrin_record key still tells the
  // caller that the answer was not known.
  out["can_turn_back_on"] = record.value_or(false);
  out["needs_admin"] = !admin;
  out["message"] = message_of(state);
  out["does"] = DOES;
  out["does_not"] = DOES_NOT;
  out["label"] = LABEL;
  return out;
}

// The default argument is false, so a call without an argument is refused. A number 1 or the
// string "true" is refused too, because the type is tested before get<bool>.
Json turn_off(const Json& confirmed) {
  if (!confirmed.is_boolean() || !confirmed.get<bool>())
    return refusal("confirmation_required",
                   "Nothing was changed: Tavrin changes this only after you confirm.");
  if (!core::is_admin())
    return refusal("needs_admin",
                   "Nothing was changed: this Windows setting needs Tavrin to run as administrator.");
  const State state = read_state();
  // The state's name doubles as the refusal reason, for example "off_by_policy". This comes before
  // the journal is opened with `create`, so a refused request leaves no new journal file behind.
  if (state != State::on)
    return refusal(std::string(to_string(state)), "Nothing was changed. " + message_of(state));
  std::unique_ptr<cj::Journal> j;
  try {
    j = journal(true);
  } catch (const std::exception& e) {
    return refusal("record_unavailable", "Nothing was changed: Tavrin could not open its protected record (" +
                                             first_chars(e.what(), 160) + ").");
  }
  // DWORD 1 is the value that read_state reports as off.
  cj::ChangeResult r = j->change(KEY, cj::registry_target(1, pf::reg::type_dword));
  if (r.ok)
    return Json{
        {"ok", true},
        {"state", State::off},
        {"message",
         "Turned off. Windows will no longer download device makers' apps and icons by itself. Turn it "
         "back on here or with Restore everything."}};
  return refusal("not_changed", "The change did not complete (" + first_chars(r.message, 200) +
                                    "). Tavrin kept its record so Restore everything can put it back.");
}

Json turn_back_on() {
  // The record lives in the administrator-only recovery store, which an
  // unelevated process cannot read: elevation is asked first, so that such a
  // process hears that it needs administrator rights (its record is kept)
  // rather than that the record is unreadable.
  if (!core::is_admin())
    return refusal(
        "needs_admin",
        "Nothing was changed: putting this Windows setting back needs Tavrin to run as administrator. "
        "Your record is kept.");
  const std::optional<bool> record = has_record();
  if (!record)
    return refusal("record_unavailable",
                   "Tavrin could not read its protected record, so nothing was changed. Try again.");
  if (!*record)
    return refusal("no_record", "Tavrin has not changed this setting, so there is nothing to put back.");
  cj::RestoreReport report;
  try {
    // Opened without `create`, since putting back makes sense only where a record exists. The set
    // limits the restore to this one key.
    report = journal(false)->restore(std::set<std::string>{KEY});
  } catch (const std::exception& e) {
    // Only the base part of the report is replaced, so a thrown failure passes through the same
    // checks below as a failure the journal reports itself.
    static_cast<core::StepReport&>(report) =
        core::StepReport::line(core::Outcome::record_unavailable, cj::record_unavailable(e.what()), false);
  }
  // The state is read again rather than assumed, since what now applies depends on the value put
  // back and on any policy.
  if (report.ok)
    return Json{{"ok", true},
                {"state", read_state()},
                {"message", "Put back to what it was before Tavrin changed it."}};
  if (report.ended(core::Outcome::changed_outside))
    return refusal(
        "changed_since",
        "It was changed after Tavrin changed it, so Tavrin left it as it is now. Restore everything "
        "lists it for your choice.");
  if (report.ended(core::Outcome::unreadable))
    return refusal("unreadable",
                   "It could not be read right now, so nothing was changed. The record is kept for a retry.");
  return refusal("failed", "It could not be put back (" + first_chars(report.message, 200) +
                               "). The record is kept for a retry.");
}

}  // namespace tavrin::optimize::device_apps

// The auto-restorer's worker: the queue the engine's drift alerts arrive in,
// the admission of each restore, the journaled write and the status record.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "core/change_owner.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "protect/sentinel_internal.h"
#include "protect/sentinel_restore.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::protect::sentinel_restore {

namespace ts = tavrin::optimize::tweak_scan;
namespace cj = tavrin::core::change_journal;
namespace cg = tavrin::core::changegate;
namespace mm = tavrin::core::mode_manager;
namespace pf = tavrin::platform;
using core::log_hook::Level;
using sentinel::detail::member;
using sentinel::detail::wall_s;

namespace {

// Serves two refusals: the one final_admission gives when the policy no longer permits the
// setting, and the fallback in restore_one when admission fails for neither closing nor a pause.
// The text names several causes because neither place knows which one applied.
constexpr const char* kPolicyChanged = "Mode, baseline or restore policy changed before the write.";
constexpr const char* kBaselineChanged =
    "The baseline changed before the write (Tavrin changed or restored this setting), so auto-restore "
    "changed nothing.";
constexpr const char* kClosing = "Tavrin is closing, so auto-restore changed nothing.";
constexpr const char* kWritesPaused =
    "Automatic changes are paused right now, so auto-restore changed nothing.";
constexpr const char* kAlreadyBaseline = "live value already equals the baseline";
constexpr const char* kLiveUnreadable = "live value unreadable";
constexpr const char* kNotADict = "payload is not a dict";
constexpr const char* kNoIds = "payload without a setting_id / alert id";
constexpr const char* kNoDedup = "alert carries no machine-readable value";

void say(Level level, const std::string& message) {
  core::log_hook::emit(level, "sentinel_restore", message);
}

// Call it only from inside a catch block: elsewhere std::current_exception() is null and there is
// no error to describe.
std::string error_text() { return core::text::error_text(std::current_exception()); }

// Guards the indexing in restore_one, which takes the second element of the pair as the drift
// token.
bool text_pair(const Json& v) {
  return v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string();
}

bool restorable_type(std::uint32_t t) {
  return t == pf::reg::type_sz || t == pf::reg::type_expand_sz || t == pf::reg::type_dword ||
         t == pf::reg::type_qword;
}
bool text_type(std::uint32_t t) { return t == pf::reg::type_sz || t == pf::reg::type_expand_sz; }

// A captured value as the registry code handles it: a text, or a whole
// number; anything else is no value.
core::RegistryValue registry_value_of(const Json& v) {
  if (v.is_string()) return core::RegistryValue(v.get<std::string>());
  // Unsigned goes first because is_number_integer() is true for unsigned numbers too. Read as
  // int64, a qword above 9223372036854775807 would turn negative and no longer equal the live
  // value.
  if (v.is_number_unsigned()) return core::RegistryValue(v.get<std::uint64_t>());
  if (v.is_number_integer()) return core::RegistryValue(v.get<std::int64_t>());
  return core::RegistryValue(core::MISSING);
}

// The value and type a target record of this owner names, or nothing.
bool decode_target(const Json& target, core::RegistryValue& value, std::uint32_t& type) {
  if (!target.is_object() || member(target, "state") != "value") return false;
  const Json& t = member(target, "type");
  if (!t.is_number_unsigned() && !t.is_number_integer()) return false;
  const std::int64_t n = t.get<std::int64_t>();
  if (n < 0 || !restorable_type(static_cast<std::uint32_t>(n))) return false;
  type = static_cast<std::uint32_t>(n);
  value = registry_value_of(member(target, "value"));
  return !value.is_missing();
}

// What the journal's writer of this payload left: the verified write's
// outcome. One payload runs at a time, on the worker's thread.
thread_local std::optional<core::WriteOutcome>* t_write_outcome = nullptr;

// Builds the two callbacks the journal uses for one setting. The target is captured by value, so
// they do not depend on the catalog entry they were built from. An unreadable value gives nullopt,
// which keeps "could not look" apart from a recorded absent state.
cj::OwnedResource owned_resource(const cj::RegistryTarget& t) {
  cj::OwnedResource r;
  r.read = [t]() -> std::optional<Json> {
    const core::RegistryRead read = core::read_registry_tristate(t.hive, t.path, t.name);
    if (read.state == core::READ_UNREADABLE) return std::nullopt;
    return cj::registry_state(read);
  };
  // WriteResult holds just success or a reason, so the full WriteOutcome leaves by the side door
  // t_write_outcome. restore_one needs it to tell denied access from other failures. A target that
  // does not decode fails before the registry is touched and leaves no outcome.
  r.write = [t](const Json& target, const std::optional<Json>&) {
    core::RegistryValue value;
    std::uint32_t type = pf::reg::type_dword;
    if (!decode_target(target, value, type))
      return cj::WriteResult::failed("auto-restore writes only a recorded text or whole number");
    core::WriteOutcome outcome = core::set_registry_verified(t.hive, t.path, t.name, value, type);
    // The verdict and the reason are taken out before the outcome is moved into the slot below;
    // read afterwards, they would come from a moved-from object.
    const bool applied = outcome.applied();
    std::string reason = outcome.reason;
    if (t_write_outcome) *t_write_outcome = std::move(outcome);
    return applied ? cj::WriteResult::done() : cj::WriteResult::failed(reason);
  };
  // No watched setting: the value written is the baseline's own, so the
  // engine neither holds the setting nor adopts it.
  return r;
}

const cj::ChangeOwner& journal_owner() {
  // Built on the first call and never deleted, so no destructor runs at process exit while the
  // worker might still be using it. Initialisation of a local static is thread-safe.
  static const auto* owner = new cj::ChangeOwner(JOURNAL_OWNER, [] {
    cj::ResourceMap m;
    for (const auto& [id, target] : owned_catalog()) m.emplace(id, owned_resource(target));
    return m;
  });
  return *owner;
}

}  // namespace

// ---- Module operations ---------------------------------------------------------------

bool writes_allowed() {
  // A gate that throws counts as closed: no permission, no write.
  try {
    return cg::new_mutations_allowed();
  } catch (...) {
    return false;
  }
}

int flap_window_s(const Json& engine_status) {
  // Null and 0 both mean "not given" and move on to the next source. Text is neither, so it stops
  // the search and ends in the 900 default below.
  auto unset = [](const Json& v) { return v.is_null() || (v.is_number() && v.get<double>() == 0); };
  Json interval = member(engine_status, "interval_s");
  if (unset(interval)) interval = member(engine_status, "base_interval_s");
  if (unset(interval)) interval = sentinel::MAX_INTERVAL_S;
  long long n = 900;
  if (interval.is_number() && std::isfinite(interval.get<double>())) {
    const double d = std::trunc(interval.get<double>());
    // Zero, negative, non-finite or huge intervals become 900. The 1e9 bound keeps 2 * n below
    // 2000000000, which still fits an int. An interval of 1200 gives 2400, one of 0.5 truncates to
    // 0 and gives 1800; FLAP_WINDOW_FLOOR_S replaces either if it is larger.
    n = d > 0 && d < 1e9 ? static_cast<long long>(d) : 900;
  }
  return static_cast<int>(std::max<long long>(FLAP_WINDOW_FLOOR_S, 2 * n));
}

std::optional<Verdict> live_verdict(const ts::TweakSurfaceEntry& row, const Json& entry,
                                    const std::string& drift_token) {
  // Compares the registry as it is now with the baseline and with the drift that raised the alert.
  // No verdict means the live value is still exactly that drift and may be replaced. restore_one
  // calls this early to refuse cheaply, and final_admission calls it again for the write.
  const core::RegistryRead read = core::read_registry_tristate(row.hive, row.path, row.name);
  if (read.state == core::READ_UNREADABLE) return Verdict{"unreadable", kLiveUnreadable};
  const Json& reg_type = member(entry, "reg_type");
  // Type and value must both match. The right value under another registry type is still a drift
  // and goes on to the token comparison.
  if (read.state == core::READ_VALUE && read.type && reg_type.is_number_integer() &&
      reg_type.get<std::int64_t>() == static_cast<std::int64_t>(*read.type) &&
      core::registry_values_equal(registry_value_of(member(entry, "current")), read.value))
    return Verdict{"already_baseline", kAlreadyBaseline};
  const Json live = read.state == core::READ_VALUE ? ts::registry_json(read.value) : Json(nullptr);
  std::string token;
  // The alert's token decides which form is rebuilt, and both must match drift_token in the store
  // code byte for byte. A plain token for the number 5 is 5; a typed one holds value, type and
  // read state in that order. Changing either side alone would make real drifts look superseded.
  if (drift_token.rfind("typed:", 0) == 0) {
    const Json type = read.state == core::READ_VALUE && read.type ? Json(*read.type) : Json(nullptr);
    token = "typed:" + sentinel::literal(Json::array({live, type, std::string(core::to_string(read.state))}));
  } else {
    token = sentinel::literal(live);
  }
  // The value has moved on since the alert, so that alert no longer describes it. The detail
  // carries what is there now.
  if (token != drift_token) return Verdict{"superseded", sentinel::literal(live)};
  return std::nullopt;
}

// ---- One payload ----------------------------------------------------------------------

struct SentinelRestorer::Reference {
  std::string setting_id;
  Json alert_id;
  std::string token;
  // Not owned; points at the surface entry that restore_one looked up.
  const ts::TweakSurfaceEntry* row = nullptr;
  // A copy of the baseline entry as it was judged. Later checks compare the engine's current entry
  // with it, so a baseline changed in between stops the write.
  Json entry;
  core::RegistryValue value;
  std::uint32_t type = pf::reg::type_dword;
  sentinel::SentinelEngine* engine = nullptr;
};

// restore_one reads this in a fixed order: verdict first, then an "already" change, then whether a
// write happened at all, then how the write went, and last how the journal closed its record.
struct SentinelRestorer::WriteAnswer {
  cj::ChangeResult change;
  // Empty when the journal's writer did not get as far as a registry write.
  std::optional<core::WriteOutcome> write;
  std::optional<Verdict> verdict;  // the final admission's refusal
};

void SentinelRestorer::set_closing_probe(std::function<bool()> probe) {
  std::lock_guard guard(lock_);
  closing_probe_ = std::move(probe);
}

bool SentinelRestorer::closing() {
  std::function<bool()> probe;
  {
    std::lock_guard guard(lock_);
    // The probe is copied under the lock and called after its release, so foreign code does not
    // run while this function holds lock_.
    probe = closing_probe_;
  }
  // Fails closed: without a probe, or with one that throws, the program counts as closing and
  // nothing is restored. A probe must therefore be set before the worker can restore anything.
  if (!probe) return true;
  try {
    return probe();
  } catch (...) {
    return true;
  }
}

bool SentinelRestorer::policy_permits(const std::string& setting_id) {
  std::lock_guard guard(lock_);
  // Judges the policy afresh instead of trusting the snapshot restore_one took earlier.
  // Auto-restore must be on, its store sound, the setting not excluded and the mode "sentinel"
  // with no mode store problem; an exception from the mode manager is a no.
  if (!enabled_ || !problem_.empty()) return false;
  if (std::find(exclusions_.begin(), exclusions_.end(), setting_id) != exclusions_.end()) return false;
  try {
    return mm::mode() == "sentinel" && !mm::store_problem();
  } catch (...) {
    return false;
  }
}

// Best effort: by the time an alert is annotated the decision stands, so a missing engine, a
// refusal or an exception is logged and goes no further.
void SentinelRestorer::annotate(const Json& alert_id, const Json& fields) {
  std::string why;
  try {
    sentinel::SentinelEngine* engine = sentinel::ENGINE.load();
    if (!engine) {
      why = "engine unavailable";
    } else {
      const Json r = engine->annotate_alert(alert_id, fields);
      if (!r.value("ok", false)) why = r.value("reason", std::string("refused"));
    }
  } catch (...) {
    why = error_text();
  }
  if (!why.empty())
    say(Level::info, "sentinel-restore: alert " + alert_id.dump() + " not annotated (" + why + ")");
}

void SentinelRestorer::finish(const Json& result) {
  std::lock_guard guard(lock_);
  last_result_ = result;
}

// The common exit of each refusal in restore_one. It adds a ledger row, marks the alert when
// asked, and keeps the answer as the last result with wrote set to false. Callers pass false for
// annotate_alert when the payload is no usable drift or the engine could not be built.
Json SentinelRestorer::refuse(const Json& base, const std::string& code, const std::string& detail,
                              bool annotate_alert) {
  // Taken once, so the ledger row and the alert's restore_at carry the same time.
  const double now = wall_s();
  Json row = Json::object();
  row["ts"] = now;
  // base is filled step by step in restore_one, so an early refusal may hold none of these keys.
  // They are left out of the row here, while the result below gives null for the two ids.
  for (const char* key : {"setting_id", "label"})
    if (base.contains(key)) row[key] = base[key];
  row["code"] = code;
  row["detail"] = detail;
  if (base.contains("alert_id")) row["alert_id"] = base["alert_id"];
  const bool flapping = code == "flapping";
  {
    // The lock covers the ledger and its save, and is released before annotate calls into the
    // engine.
    std::lock_guard guard(lock_);
    record_locked(row, flapping ? std::optional<std::string>(FLAP_NOTE) : std::nullopt);
    (void)save_when_allowed_locked();
  }
  if (annotate_alert && base.contains("alert_id")) {
    // A mark under "restore" also tells start() that this alert has been judged. An alert refused
    // without it is queued again at the next start.
    Json fields{{"restore", code}, {"restore_at", now}};
    if (flapping)
      fields["restore_note"] = FLAP_NOTE;
    else
      fields["restore_detail"] = detail;
    annotate(base["alert_id"], fields);
  }
  Json result{{"code", code},
              {"detail", detail},
              {"setting_id", base.contains("setting_id") ? base["setting_id"] : Json(nullptr)},
              {"alert_id", base.contains("alert_id") ? base["alert_id"] : Json(nullptr)},
              {"wrote", false}};
  finish(result);
  return result;
}

std::optional<Verdict> SentinelRestorer::final_admission(const Reference& ref) {
  // The last word before the write, passed to the journal by journaled_write. The order decides
  // which reason is reported when several apply: closing, then a pause, then policy, then a
  // changed baseline, then the live value.
  if (closing()) return Verdict{"closing", kClosing};
  if (!writes_allowed()) return Verdict{"writes_paused", kWritesPaused};
  if (!policy_permits(ref.setting_id)) return Verdict{"disabled", kPolicyChanged};
  // The whole entry is compared, not just its value, so a change of type or read state also ends
  // the restore.
  if (ref.engine->restorable_baseline_entry(ref.setting_id) != ref.entry)
    return Verdict{"superseded", kBaselineChanged};
  return live_verdict(*ref.row, ref.entry, ref.token);
}

SentinelRestorer::WriteAnswer SentinelRestorer::journaled_write(const Reference& ref) {
  WriteAnswer out;
  std::optional<core::WriteOutcome> outcome;
  // Points the thread's slot at the local outcome and puts the former pointer back on every exit.
  // Without it, t_write_outcome would keep pointing into this stack frame after the return.
  struct Slot {
    explicit Slot(std::optional<core::WriteOutcome>* s) : saved(std::exchange(t_write_outcome, s)) {}
    ~Slot() { t_write_outcome = saved; }
    std::optional<core::WriteOutcome>* saved;
  } slot(&outcome);
  try {
    out.change = journal_owner().change(ref.setting_id, cj::registry_target(ref.value, ref.type), true,
                                        [&](const Json&) {
                                          // The journal learns just yes or no from this callback;
                                          // the reason is kept in out.verdict so that restore_one
                                          // can report the precise code.
                                          out.verdict = final_admission(ref);
                                          return !out.verdict;
                                        });
  } catch (...) {
    // The writer may have run before the exception. Its outcome is still handed over below, so a
    // value that did get written is reported as applied, with a warning about the record.
    out.change =
        cj::ChangeResult::of(core::Outcome::failed, "the undo record could not be prepared: " + error_text());
  }
  out.write = std::move(outcome);
  return out;
}

// Judges one alert from the cheap checks to the costly ones: payload, mode and stores, policy,
// surface entry, baseline entry, live value, flapping. What passes is then written through the
// change gate. Each refusal has its own code, and the first one that applies wins.
Json SentinelRestorer::restore_one(const Json& payload) {
  Json base = Json::object();
  if (!payload.is_object()) return refuse(base, "not_drift", kNotADict, false);
  // Taken before the first check, so an invalidate() from stop() during the checks comes after it.
  // Taken just before cg::execute, it would already include that invalidation.
  const cg::Generation generation = cg::generation();
  const Json& sid = member(payload, "setting_id");
  const Json& aid = member(payload, "id");
  const bool sid_ok = sid.is_string();
  const bool aid_ok = aid.is_number_integer();
  const Json& label = member(payload, "label");
  if (sid_ok) base["setting_id"] = sid;
  if (aid_ok) base["alert_id"] = aid;
  if (label.is_string())
    base["label"] = label;
  else if (sid_ok)
    base["label"] = sid;
  const Json& kind = member(payload, "kind");
  if (kind != "drift") return refuse(base, "not_drift", "kind is " + sentinel::literal(kind), false);
  if (!sid_ok || !aid_ok) return refuse(base, "not_drift", kNoIds, false);
  const std::string setting_id = sid.get<std::string>();

  sentinel::SentinelEngine* engine = nullptr;
  try {
    engine = &sentinel::build_engine();
  } catch (...) {
    return refuse(base, "baseline_store_problem", "engine unavailable: " + error_text(), false);
  }
  // Refusals from here on mark the alert, because it is now known to be a drift with an id and
  // there is an engine to annotate it.
  const Json& dedup = member(payload, "dedup");
  if (!text_pair(dedup)) return refuse(base, "no_dedup", kNoDedup, true);
  const std::string token = dedup[1].get<std::string>();

  const PolicySnapshot snap = policy(setting_id, token);
  std::string mode;
  try {
    mode = mm::mode();
  } catch (...) {
    // The error becomes part of the mode text. It cannot equal "sentinel", so the next check
    // refuses and shows the cause.
    mode = "unknown (" + error_text() + ")";
  }
  if (mode != "sentinel")
    return refuse(base, "not_in_sentinel", "mode is " + sentinel::literal(Json(mode)), true);
  try {
    if (std::optional<std::string> problem = mm::store_problem())
      return refuse(base, "mode_store_problem", *problem, true);
  } catch (...) {
    return refuse(base, "mode_store_problem", "internal_error (" + error_text() + ")", true);
  }
  Json engine_status;
  try {
    engine_status = engine->status();
  } catch (...) {
    return refuse(base, "baseline_store_problem", "engine status unavailable (" + error_text() + ")", true);
  }
  if (!engine_status.is_object())
    return refuse(base, "baseline_store_problem", "engine status unavailable", true);
  // Null and empty text both mean that the baseline store has no problem; anything else blocks the
  // restore, since the baseline is the source of the value to write.
  const Json& baseline_problem = member(engine_status, "baseline_problem");
  if (!baseline_problem.is_null() && baseline_problem != "")
    return refuse(base, "baseline_store_problem",
                  baseline_problem.is_string() ? baseline_problem.get<std::string>()
                                               : sentinel::literal(baseline_problem),
                  true);
  if (!snap.enabled) return refuse(base, "disabled", "auto-restore is off", true);
  if (snap.excluded) return refuse(base, "excluded", "excluded by the user", true);
  if (!snap.store_problem.empty()) return refuse(base, "restorer_store_problem", snap.store_problem, true);
  if (closing()) return refuse(base, "closing", kClosing, true);
  if (!writes_allowed()) return refuse(base, "writes_paused", kWritesPaused, true);

  const ts::TweakSurfaceEntry* row = surface_entry(sid);
  const Restorable restorable = restorable_kind(row);
  if (!restorable.allowed) {
    if (restorable.reason == "sensitive")
      return refuse(base, "sensitive", "surface entry is sensitive", true);
    return refuse(base, "unsupported_kind", restorable.reason, true);
  }
  Json entry = engine->restorable_baseline_entry(sid);
  if (!entry.is_object()) return refuse(base, "untrustworthy_baseline_value", "no_baseline_entry", true);
  if (member(entry, "sensitive") == true)
    return refuse(base, "sensitive", "baseline entry is sensitive", true);
  const Json& read_state = member(entry, "read_state");
  const Json& current = member(entry, "current");
  const Json& reg_type = member(entry, "reg_type");
  auto untrustworthy = [&](const char* why) {
    return refuse(base, "untrustworthy_baseline_value", why, true);
  };
  if (read_state == "unreadable") return untrustworthy("captured_unreadable");
  // A baseline that recorded no value leaves nothing to write. Going back to it would mean
  // deleting the live value, which this worker does not do.
  if (read_state == "absent" || current.is_null()) return untrustworthy("captured_absent");
  if (!reg_type.is_number_integer()) return untrustworthy("missing_type");
  const std::int64_t type_number = reg_type.get<std::int64_t>();
  // The range is checked before the cast: 4294967297 would narrow to 1 and pass for another type.
  if (type_number < 0 || type_number > 0xFFFFFFFFLL ||
      !restorable_type(static_cast<std::uint32_t>(type_number)))
    return untrustworthy("unsupported_type");
  const auto type = static_cast<std::uint32_t>(type_number);
  // The stored value must have the form its type needs. A dword captured as the text "5" is
  // refused, and so is a text type with a number.
  if (text_type(type) ? !current.is_string() : !current.is_number_integer())
    return untrustworthy("value_type_mismatch");

  if (std::optional<Verdict> v = live_verdict(*row, entry, token))
    return refuse(base, v->code, v->detail, true);
  if (snap.flap_at) {
    // flap_at is when this same drift was last put back. With a window of 1800, a restore 120
    // seconds ago refuses and one 1800 seconds ago passes. If the clock was set back, the age is
    // negative: it still refuses, and the message shows 0s.
    const double since = wall_s() - *snap.flap_at;
    if (since < flap_window_s(engine_status))
      return refuse(base, "flapping",
                    "restored " + std::to_string(static_cast<long long>(std::max(0.0, since))) + "s ago",
                    true);
  }

  Reference ref{setting_id, aid, token, row, entry, registry_value_of(current), type, engine};
  // The gate's own check before it lets the write run. lock_ is held over both the policy and the
  // baseline comparison so they are judged together; policy_permits takes lock_ again, so the
  // mutex must allow the same thread to re-enter.
  auto still_permitted = [&] {
    if (closing() || !writes_allowed()) return false;
    std::lock_guard guard(lock_);
    return policy_permits(setting_id) && engine->restorable_baseline_entry(sid) == entry;
  };
  auto admitted = cg::execute(generation, still_permitted, [&] { return journaled_write(ref); });
  // The gate does not say why it declined, so the likely causes are asked again here, and whatever
  // is left is reported as a changed policy.
  if (!admitted.admitted || !admitted.result) {
    if (closing()) return refuse(base, "closing", kClosing, true);
    if (!writes_allowed()) return refuse(base, "writes_paused", kWritesPaused, true);
    return refuse(base, "disabled", kPolicyChanged, true);
  }
  const WriteAnswer& w = *admitted.result;
  if (w.verdict) return refuse(base, w.verdict->code, w.verdict->detail, true);
  if (w.change.outcome == core::Outcome::already)
    return refuse(base, "already_baseline", kAlreadyBaseline, true);
  // The journal ended without a registry write, so the setting is as it was; its message says why.
  if (!w.write) return refuse(base, "no_undo_record", w.change.message, true);
  if (!w.write->applied()) {
    if (w.write->access_denied()) return refuse(base, "needs_admin", w.write->reason, true);
    return refuse(base, std::string(core::to_string(w.write->code)), w.write->reason, true);
  }
  // The write itself reported success, but the journal could not confirm the value, so this is not
  // counted as a restore and no flap time is set.
  if (w.change.outcome == core::Outcome::unverified)
    return refuse(base, "value_mismatch", w.change.message, true);
  // The registry already holds the baseline value here. Reporting a failure would be untrue, so
  // the trouble with the record is logged and the restore counts as applied.
  if (w.change.outcome != core::Outcome::applied)
    say(Level::warning, "sentinel-restore: " + setting_id +
                            " was put back after its undo record was saved, but the record could not be "
                            "finalized: " +
                            w.change.message);
  return applied(base, ref, w.write->reason);
}

// Records a restore that has happened, so no step here can turn it into a failure: a ledger that
// cannot be saved or drift memory that cannot be cleared leads to a warning.
Json SentinelRestorer::applied(const Json& base, const Reference& ref, const std::string& reason) {
  const double now = wall_s();
  // The const operator[] needs the key to exist; restore_one has already refused entries whose
  // current is null.
  const std::string to = sentinel::literal(ref.entry["current"]);
  const std::string type_name = core::reg_type_name(ref.type);
  Json row = Json::object();
  row["ts"] = now;
  row["setting_id"] = ref.setting_id;
  if (base.contains("label")) row["label"] = base["label"];
  row["code"] = "applied";
  row["detail"] = reason;
  row["alert_id"] = ref.alert_id;
  row["from"] = ref.token;
  row["to"] = to;
  row["type"] = type_name;
  {
    std::lock_guard guard(lock_);
    // The flap time is keyed by setting and token, so another drift value of the same setting is
    // not held back by this one. It is set before the save, which then covers it together with the
    // ledger row.
    set_flap_time(ref.setting_id, ref.token, now);
    record_locked(row);
    if (!save_when_allowed_locked())
      say(Level::warning, "sentinel-restore: " + ref.setting_id +
                              " was put back to the baseline but the ledger could not be saved");
  }
  std::string why;
  try {
    // The engine remembers drifts it has alerted. Clearing this one lets the same drift raise a
    // new alert if it returns, which the flap window then judges.
    const Json r = ref.engine->forget_dedup(Json(ref.setting_id), Json(ref.token));
    if (!r.value("ok", false)) why = r.value("reason", std::string("refused"));
  } catch (...) {
    why = error_text();
  }
  if (!why.empty())
    say(Level::warning,
        "sentinel-restore: the drift memory of " + ref.setting_id + " was not cleared (" + why +
            "); a recurrence of this exact drift will stay quiet until the baseline is refreshed");
  annotate(ref.alert_id, Json{{"restore", "applied"},
                              {"restored", true},
                              {"restored_at", now},
                              {"restored_from", ref.token},
                              {"restored_to", to},
                              {"restore_type", type_name}});
  say(Level::info, "sentinel-restore: " + ref.setting_id + " put back to the baseline (" + ref.token +
                       " -> " + to + ", " + type_name + ")");
  Json result{{"code", "applied"},
              {"detail", reason},
              {"setting_id", ref.setting_id},
              {"alert_id", ref.alert_id},
              {"wrote", true}};
  finish(result);
  return result;
}

// ---- The worker --------------------------------------------------------------------------

SentinelRestorer::~SentinelRestorer() {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard guard(lock_);
    // Clearing both pointers first makes enqueue return false, so no new alert is accepted while
    // the thread is shut down.
    w = std::move(worker_);
    live_worker_.store(nullptr);
  }
  if (!w) return;
  w->stop = true;
  {
    std::lock_guard g(w->m);
    w->queue.clear();
    // The loop waits for a non-empty queue, not for the stop flag, so an empty item is needed to
    // wake it.
    w->queue.push_back(std::nullopt);
  }
  w->cv.notify_all();
  if (w->thread.joinable()) {
    // A thread cannot join itself; std::thread::join would throw in that case.
    if (w->thread.get_id() == std::this_thread::get_id())
      w->thread.detach();
    else
      w->thread.join();
  }
}

void SentinelRestorer::loop(std::shared_ptr<Worker> w) {
  (void)pf::processes().set_current_thread_description(THREAD_NAME);
  // An alert reaches one run once (the backlog of a start may meet the
  // engine's own delivery of the same alert).
  std::set<std::string> taken;
  while (!w->stop) {
    std::optional<Json> item;
    {
      std::unique_lock g(w->m);
      w->cv.wait(g, [&] { return !w->queue.empty(); });
      // The mutex is held just to take the item. The restore runs without it, so enqueue is not
      // held up by a slow registry or disk.
      item = std::move(w->queue.front());
      w->queue.pop_front();
    }
    // Looked at again after the wait, since stop may have been set meanwhile; an alert already
    // taken from the queue is then dropped unjudged.
    if (w->stop) break;
    if (!item) continue;
    // Ids are compared in dumped form, so the number 7 and the text "7" stay distinct. Payloads
    // without an id skip this test and are refused by restore_one.
    if (item->is_object() && item->contains("id") && !taken.insert((*item)["id"].dump()).second) continue;
    try {
      (void)restore_one(*item);
    } catch (...) {
      say(Level::error, "Sentinel restore failed: " + error_text());
    }
  }
  {
    std::lock_guard g(w->m);
    // Set under the mutex that stop() waits on, so the notification cannot fall between its check
    // and its wait. After this the thread touches no queue item.
    w->done = true;
  }
  w->cv.notify_all();
}

sentinel::Answer SentinelRestorer::start() {
  std::shared_ptr<Worker> fresh;
  std::thread finished;
  bool on = true;
  {
    std::lock_guard guard(lock_);
    if (worker_) {
      // Lock order is lock_ before the worker's m, as in stop() and running(). The loop releases m
      // before it restores, so it does not take the two the other way round.
      std::lock_guard g(worker_->m);
      if (!worker_->done)
        return worker_->stop ? sentinel::Answer{false, kPreviousStillFinishing}
                             : sentinel::Answer{true, kWorkerAlreadyRunning};
      // An ended thread is still joinable, and destroying a joinable std::thread terminates the
      // process. It is moved out here and joined after lock_ is released.
      finished = std::move(worker_->thread);
    }
    fresh = std::make_shared<Worker>();
    worker_ = fresh;
    live_worker_.store(fresh);
    {
      // Held while the thread and its id are stored. The new loop needs m for its first wait, so
      // it cannot reach a restore before both are in place.
      std::lock_guard g(fresh->m);
      fresh->thread = std::thread([this, fresh] { loop(fresh); });
      fresh->id = fresh->thread.get_id();
    }
    on = enabled_;
  }
  if (finished.joinable()) finished.join();  // its loop has ended
  say(Level::info,
      std::string("sentinel-restore: worker started (auto-restore ") + (on ? "on" : "off") + ")");
  // The drifts no worker judged: alerted while no worker ran (the engine's
  // first pass before this start, or a backlog discarded at a stop). The
  // engine never delivers them again until a refresh.
  try {
    if (sentinel::SentinelEngine* engine = sentinel::ENGINE.load()) {
      // The feed is read before the worker's mutex is taken, so a slow engine call does not block
      // deliveries.
      const Json feed = engine->alerts();  // newest first
      std::lock_guard g(fresh->m);
      // Walked backwards so that the oldest drift is judged first. Alerts that already carry
      // "restore" were judged earlier; one the engine has queued meanwhile is skipped by the
      // loop's set of ids.
      for (auto it = feed.rbegin(); it != feed.rend(); ++it)
        if (member(*it, "kind") == "drift" && text_pair(member(*it, "dedup")) && !it->contains("restore"))
          fresh->queue.push_back(*it);
    }
    fresh->cv.notify_all();
  } catch (...) {
    say(Level::warning,
        "sentinel-restore: the alert feed could not be read for unjudged drifts: " + error_text());
  }
  return {true, kWorkerStarted};
}

sentinel::Answer SentinelRestorer::stop(double timeout_s) {
  std::shared_ptr<Worker> w;
  {
    // Locks go in the order cg::LOCK, lock_, then the worker's m. Invalidating under the admission
    // lock makes the generation held by a restore in progress out of date.
    std::lock_guard admission(cg::LOCK);
    (void)cg::invalidate();
    std::lock_guard guard(lock_);
    w = worker_;
    if (w) {
      w->stop = true;
      {
        std::lock_guard g(w->m);
        // Waiting alerts are dropped, not judged. They carry no "restore" mark, so the next
        // start() finds them in the feed again.
        w->queue.clear();
        w->queue.push_back(std::nullopt);
      }
      w->cv.notify_all();
    }
  }
  if (!w) return {true, kWorkerStopped};
  {
    std::unique_lock g(w->m);
    // On the worker's own thread there is no wait, as it would be waiting for itself; the answer
    // is then that the operation is still finishing.
    if (w->id != std::this_thread::get_id())
      w->cv.wait_for(g, std::chrono::duration<double>(std::max(0.0, timeout_s)), [&] { return w->done; });
    // After a timeout the worker stays in worker_ with its stop flag set. running() says false,
    // and start() refuses a new worker until the old loop has ended.
    if (!w->done) return {false, kFinishingOperation};
  }
  std::thread finished;
  {
    std::lock_guard guard(lock_);
    // A start() in the meantime may have replaced the worker and taken the old thread to join, so
    // the thread is taken here only while this worker is still the current one.
    if (worker_ == w) {
      std::lock_guard g(w->m);
      w->queue.clear();
      finished = std::move(w->thread);
    }
  }
  if (finished.joinable() && finished.get_id() != std::this_thread::get_id())
    finished.join();
  else if (finished.joinable())
    finished.detach();
  return {true, kWorkerStopped};
}

bool SentinelRestorer::running() {
  std::lock_guard guard(lock_);
  if (!worker_ || worker_->stop) return false;
  std::lock_guard g(worker_->m);
  return !worker_->done;
}

bool SentinelRestorer::enqueue(const Json& payload) {
  // Reads the atomic pointer instead of taking lock_, so the engine's delivery does not wait for a
  // ledger save. True means queued, not judged: a later stop may still discard the alert.
  std::shared_ptr<Worker> w = live_worker_.load();
  if (!w || w->stop) return false;
  {
    std::lock_guard g(w->m);
    w->queue.push_back(payload);
  }
  w->cv.notify_one();
  return true;
}

Json SentinelRestorer::status() {
  Json engine_status;
  try {
    engine_status = sentinel::build_engine().status();
  } catch (...) {
    engine_status = nullptr;
  }
  // These calls run before lock_ is taken, so the engine and the registry catalog are not
  // consulted under it; the rest below is one consistent snapshot.
  const Json supported = supported_settings();
  const bool allowed = writes_allowed();
  const int window = flap_window_s(engine_status);
  const bool is_running = running();
  std::lock_guard guard(lock_);
  const Json s = state();
  Json ledger = Json::array();
  const Json& rows = s["ledger"];
  // Copies the tail of the ledger in reverse. With 5 rows and a limit of 3 it takes rows 4, 3 and
  // 2.
  for (std::size_t i = 0; i < rows.size() && i < STATUS_LEDGER_ROWS; ++i)
    ledger.push_back(rows[rows.size() - 1 - i]);
  Json out = Json::object();
  out["running"] = is_running;
  out["enabled"] = s["enabled"];
  out["writes_allowed"] = allowed;
  out["exclusions"] = s["exclusions"];
  out["supported"] = supported;
  out["heals"] = s["counters"]["heals"];
  out["refused"] = s["counters"]["refused"];
  out["counters"] = s["counters"];
  out["flapping"] = s["flap"];
  out["flap_window_s"] = window;
  out["ledger"] = std::move(ledger);
  out["store_problem"] = s["store_problem"];
  out["last_result"] = last_result_ ? *last_result_ : Json(nullptr);
  out["baseline_schema"] = member(engine_status, "baseline_schema");
  out["baseline_problem"] = member(engine_status, "baseline_problem");
  return out;
}

}  // namespace tavrin::protect::sentinel_restore

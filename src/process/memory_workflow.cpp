/*
 * Decides whether memory is under lasting pressure while no game runs and, if so, trims approved
 * background applications under a stored cooldown. request() is the main path: it pins a boot, a
 * watcher generation and a cancel number, polls samples through observe(), and hands sustained
 * pressure to dispatch(), which reserves, trims and records. request_mu_ admits one request at a
 * time, store_mu_ covers the stored document and remembered_, and view_mu_ covers the published
 * status, the sample streak and the cancel number. Where both are held, store_mu_ is taken before
 * view_mu_; the reverse order could deadlock.
 */
#include "process/memory_workflow.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "core/json_values.h"
#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::process::memory_workflow {

namespace {

constexpr const char* kUnmeasured = "unmeasured";
constexpr const char* kDisabled = "Memory preparation is disabled.";
constexpr const char* kWatcherChanged = "The game watcher changed.";
constexpr const char* kNoOpportunity = "A fresh complete game-free preparation opportunity is unavailable.";
constexpr const char* kCooling = "A previous preparation attempt is cooling down.";
constexpr const char* kApprovalFailed = "The application approval could not be saved.";
constexpr std::size_t kMaxReason = 160;

[[noreturn]] void fail(Fault f) { throw WorkflowError(f); }

bool is_int(const Json& v) { return v.is_number_integer(); }
// Expects a value that passed is_int. Unsigned values above INT64_MAX are clamped to it, because a
// plain cast would turn 2^63 into a negative number and slip under an upper bound.
std::int64_t as_int(const Json& v) {
  return v.is_number_unsigned()
             ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX))
             : v.get<std::int64_t>();
}
bool int_between(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (!is_int(v)) return false;
  const std::int64_t n = as_int(v);
  return n >= lo && n <= hi;
}
double num(const Json& v) { return v.get<double>(); }

// Equal size plus the presence of each listed key means there are no extra keys either, provided
// the list has no repeats. An unknown field therefore fails the check instead of being ignored.
bool exact_keys(const Json& v, std::initializer_list<const char*> keys) {
  if (!v.is_object() || v.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!v.contains(k)) return false;
  return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts at the first byte of the character after the limit, so a multi-byte character is not split.
// With a limit of 2, "abc" stops at index 2 and gives "ab".
std::string clip(const std::string& s, std::size_t max_points) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && points++ == max_points) return s.substr(0, i);
  }
  return s;
}

// Expects lower case. Windows reserves these names even with an extension, so the part before the
// first dot decides: "con.exe" and "com1.exe" match, "com0.exe" and "com10.exe" do not.
bool reserved_device(std::string_view component) {
  const std::string_view stem = component.substr(0, component.find('.'));
  if (stem == "aux" || stem == "con" || stem == "nul" || stem == "prn") return true;
  return stem.size() == 4 && (stem.substr(0, 3) == "com" || stem.substr(0, 3) == "lpt") && stem[3] >= '1' &&
         stem[3] <= '9';
}

// The length is checked here because the id goes into the reservation and the history, and both
// are refused on reading when it is not a 32-digit token.
std::string request_token() {
  std::string t = platform::random().hex(16);
  if (t.size() != 32) throw std::runtime_error("request id unavailable");
  return t;
}

// Low free memory alone is not enough; both paging rates must be high as well. The limit for free
// memory is the smaller of 1024 MiB and a tenth of the total: 819.2 MiB on a machine with 8192
// MiB, 1024 MiB on one with 16384.
bool low_values(const Json& s) {
  const double total = num(s["total_mib"]);
  return num(s["available_mib"]) <= std::min(1024.0, 0.1 * total) && num(s["page_reads_s"]) >= 200.0 &&
         num(s["page_input_mib_s"]) >= 5.0;
}

// The exact comparison of the deadline works because both places that build a reservation compute
// it as the same sum, start + COOLDOWN. A deadline edited to be shorter or longer is refused.
void check_reservation(const Json& r) {
  if (!exact_keys(r, {"request_id", "boot", "domain", "start", "deadline", "hold"}) ||
      !is_token(r["request_id"]) || !is_token(r["boot"]) || r["domain"] != DOMAIN ||
      !core::finite_number(r["start"]) || num(r["start"]) < 0 || !core::finite_number(r["deadline"]) ||
      num(r["deadline"]) != num(r["start"]) + COOLDOWN || !r["hold"].is_boolean())
    fail(Fault::invalid_memory_reservation);
}

// Holds stored evidence to the conditions under which a trim is allowed: low memory, high paging
// and a streak of at least 10 seconds that fits inside one opportunity.
bool evidence_valid(const Json& e) {
  if (!exact_keys(e, {"boot", "source_epoch", "collect_seq", "first_at", "last_at", "available_mib",
                      "total_mib", "page_reads_s", "page_input_mib_s"}))
    return false;
  if (!is_token(e["boot"]) || !is_token(e["source_epoch"]) || !is_int(e["collect_seq"]) ||
      as_int(e["collect_seq"]) < 3)
    return false;
  for (const char* k :
       {"first_at", "last_at", "available_mib", "total_mib", "page_reads_s", "page_input_mib_s"})
    if (!core::finite_number(e[k])) return false;
  const double span = num(e["last_at"]) - num(e["first_at"]);
  const double total = num(e["total_mib"]);
  const double avail = num(e["available_mib"]);
  return num(e["first_at"]) >= 0 && span >= 10.0 && span <= OPPORTUNITY && total > 0 && avail >= 0 &&
         avail <= std::min(1024.0, total / 10.0) && num(e["page_reads_s"]) >= 200.0 &&
         num(e["page_input_mib_s"]) >= 5.0;
}

void check_attempt(const Json& a) {
  if (!exact_keys(a, {"request_id", "state", "benefit", "outcome", "evidence"}) ||
      !is_token(a["request_id"]) ||
      (a["state"] != "completed" && a["state"] != "partial" && a["state"] != "attempted") ||
      a["benefit"] != kUnmeasured)
    fail(Fault::invalid_memory_history);
  const Json& o = a["outcome"];
  if (!exact_keys(o, {"attempted", "succeeded", "blocked", "unconfirmed"}))
    fail(Fault::invalid_memory_history);
  for (const char* k : {"attempted", "succeeded", "blocked", "unconfirmed"})
    if (!int_between(o[k], 0, MAX_TARGETS)) fail(Fault::invalid_memory_history);
  // Each attempt ended as succeeded or unconfirmed, so the two must add up: attempted 2 goes with
  // succeeded 1 and unconfirmed 1. Blocked targets count apart, but share the cap on targets per
  // batch.
  if (as_int(o["succeeded"]) + as_int(o["unconfirmed"]) != as_int(o["attempted"]) ||
      as_int(o["attempted"]) + as_int(o["blocked"]) > MAX_TARGETS || !evidence_valid(a["evidence"]))
    fail(Fault::invalid_memory_history);
}

Json counts_json(const Counts& c) {
  return Json{{"attempted", c.attempted},
              {"succeeded", c.succeeded},
              {"blocked", c.blocked},
              {"unconfirmed", c.unconfirmed}};
}

// Expects a document that document() has checked; an entry that is not a string would throw here.
std::vector<std::string> approved_of(const Json& doc) {
  return doc["approved"].get<std::vector<std::string>>();
}

}  // namespace

const Json& UNITS() {
  static const Json units{{"available_mib", "MiB"},
                          {"total_mib", "MiB"},
                          {"page_reads_s", "reads/s"},
                          {"page_input_mib_s", "MiB/s"}};
  return units;
}

// The names are looked up by position, so their order must follow the enumerators of Fault. at()
// throws for a value beyond the table.
std::string_view fault_name(Fault fault) {
  static constexpr std::array<std::string_view, 11> kNames{"invalid_application_path",
                                                           "invalid_memory_preferences",
                                                           "invalid_memory_reservation",
                                                           "invalid_memory_history",
                                                           "incoherent_reused_collection",
                                                           "rate_window_outside_streak",
                                                           "invalid_observation",
                                                           "active_memory_reservation_changed",
                                                           "memory_reservation_not_verified",
                                                           "future_memory_reservation",
                                                           "boot_unavailable"};
  return kNames.at(static_cast<std::size_t>(fault));
}

// Order follows the enumerators of State. The names "completed", "partial" and "attempted" are
// also written to the history, and check_attempt compares with the same spellings, so changing one
// makes stored documents invalid.
std::string_view state_name(State state) {
  static constexpr std::array<std::string_view, 12> kNames{"ready",
                                                           "observing",
                                                           "busy",
                                                           "blocked",
                                                           "deferred_phase_unknown",
                                                           "cooldown",
                                                           "no_approved_targets",
                                                           "skipped_healthy",
                                                           "unavailable",
                                                           "completed",
                                                           "partial",
                                                           "attempted"};
  return kNames.at(static_cast<std::size_t>(state));
}

std::string_view pressure_name(Pressure pressure) {
  static constexpr std::array<std::string_view, 4> kNames{"healthy", "pressure", "insufficient",
                                                          "unavailable"};
  return kNames.at(static_cast<std::size_t>(pressure));
}

// A missing request id or approval list becomes null, which keeps "not read yet" apart from an
// empty list of approvals.
Json to_json(const PreparationStatus& s) {
  Json out{{"ok", s.ok},
           {"state", std::string(state_name(s.state))},
           {"reason", s.reason},
           {"enabled", s.enabled},
           {"busy", s.busy},
           {"request_id", s.request_id ? Json(*s.request_id) : Json()},
           {"approved_apps", s.approved_apps ? Json(*s.approved_apps) : Json()},
           {"outcome", counts_json(s.outcome)},
           {"benefit", kUnmeasured}};
  return out;
}

// Upper-case digits are refused, so tokens can be compared as plain strings.
bool is_token(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Gives one spelling per path, by text alone and without touching the disk:
// "C:/Apps/./Tools/../Demo.EXE" becomes "c:\apps\demo.exe". Approvals are stored and matched in
// this form. Anything but an executable on a drive letter throws invalid_application_path.
std::string canonical_path(const Json& value) {
  if (!value.is_string()) fail(Fault::invalid_application_path);
  const std::string& raw = value.get_ref<const std::string&>();
  const std::size_t points = code_points(raw);
  if (points < 7 || points > 1024) fail(Fault::invalid_application_path);
  for (unsigned char c : raw)
    if (c < 32) fail(Fault::invalid_application_path);
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  if (space(static_cast<unsigned char>(raw.front())) || space(static_cast<unsigned char>(raw.back())))
    fail(Fault::invalid_application_path);
  std::string p = raw;
  std::replace(p.begin(), p.end(), '/', '\\');
  // Two leading separators name a network share or a device namespace.
  if (p.size() < 3 || (p[0] == '\\' && p[1] == '\\')) fail(Fault::invalid_application_path);
  if (!std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':' || p[2] != '\\')
    fail(Fault::invalid_application_path);
  std::vector<std::string> parts;
  const std::string rest = p.substr(3);
  // Running while `at` equals the size lets the last component through; `at` then moves one past
  // the end and stops the loop. For "a\b" it goes 0, 2, 4.
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t stop = rest.find('\\', at);
    if (stop == std::string::npos) stop = rest.size();
    const std::string part = rest.substr(at, stop - at);
    at = stop + 1;
    if (part.empty() || part == ".") continue;
    // A ".." at the root has nothing to remove and is dropped, so the path cannot climb above its
    // drive.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(core::text::lower(part));
  }
  std::string out = core::text::lower(p.substr(0, 2));
  for (const std::string& part : parts) out += "\\" + part;
  // The search starts after the drive's own colon; any later colon would name an alternate data
  // stream, as in "app.exe:x.exe".
  if (parts.empty() || out.find(':', 2) != std::string::npos || !out.ends_with(".exe"))
    fail(Fault::invalid_application_path);
  // Windows drops trailing dots and spaces from names, so "tools." and "tools" can mean one
  // folder; refusing them keeps the spelling unique. back() is valid because empty components were
  // skipped above.
  for (const std::string& part : parts)
    if (part.back() == ' ' || part.back() == '.' || reserved_device(part))
      fail(Fault::invalid_application_path);
  return out;
}

// Turns loaded data into a checked document, or throws. No stored value gives an empty document,
// while a malformed one is refused as a whole instead of being repaired, so a damaged reservation
// cannot pass for no reservation.
Json document(const std::optional<Json>& raw) {
  if (!raw)
    return Json{
        {"version", 1}, {"approved", Json::array()}, {"reservation", nullptr}, {"history", Json::array()}};
  const Json& d = *raw;
  if (!exact_keys(d, {"version", "approved", "reservation", "history"}) || !is_int(d["version"]) ||
      as_int(d["version"]) != 1 || !d["approved"].is_array() || d["approved"].size() > MAX_APPROVED)
    fail(Fault::invalid_memory_preferences);
  std::vector<std::string> seen;
  for (const Json& p : d["approved"]) {
    std::string canon;
    try {
      canon = canonical_path(p);
    } catch (const WorkflowError&) {
      // A bad path in the file is reported as bad preferences, not as a bad path given by the
      // user.
      fail(Fault::invalid_memory_preferences);
    }
    // Stored paths must already be canonical and unique, since dispatch compares them as text.
    if (canon != p.get<std::string>() || std::find(seen.begin(), seen.end(), canon) != seen.end())
      fail(Fault::invalid_memory_preferences);
    seen.push_back(std::move(canon));
  }
  if (!d["reservation"].is_null()) check_reservation(d["reservation"]);
  if (!d["history"].is_array() || d["history"].size() > MAX_HISTORY) fail(Fault::invalid_memory_history);
  for (const Json& a : d["history"]) check_attempt(a);
  return Json{{"version", 1},
              {"approved", d["approved"]},
              {"reservation", d["reservation"]},
              {"history", d["history"]}};
}

// ---------------------------------------------------------------------------

struct MemoryWorkflow::RequestScope {
  std::string id;
  double start = 0.0;
  // The value of cancel_seq_ when the request began. A different value later means that the
  // request was cancelled.
  std::uint64_t seq = 0;
  // The watcher generation seen at the start; a change during the request ends it.
  Json generation;
  std::string boot;
  // Dispatch updates these through a reference, so the counts reached so far are still there when
  // an exception ends the work.
  Counts counts;
};

// Hands out a copy made under the lock, so the caller sees fields that belong together.
PreparationStatus MemoryWorkflow::status() const {
  std::lock_guard lk(view_mu_);
  return view_;
}

// The edit runs with view_mu_ held, so it should do no more than change the view it receives.
void MemoryWorkflow::publish(const std::function<void(PreparationStatus&)>& edit) {
  std::lock_guard lk(view_mu_);
  edit(view_);
}

// Leaves `busy` and the counts as they are; request() clears `busy` itself as its last step.
void MemoryWorkflow::end(State state, std::string reason, bool ok) {
  publish([&](PreparationStatus& v) {
    v.ok = ok;
    v.state = state;
    v.reason = std::move(reason);
  });
}

// Applies an event from outside the request itself. An unknown name, or a switch event without a
// value, changes nothing and just returns the current status.
PreparationStatus MemoryWorkflow::runtime_event(std::string_view event, std::optional<bool> enabled) {
  publish([&](PreparationStatus& v) {
    if (event == "configured" && enabled) {
      v.enabled = *enabled;
    } else if (event == "requesting") {
      // Raises `busy` ahead of request(), so the view shows work while the worker is starting.
      // "start_failed" has to lower it again, because request() does not run in that case.
      v.busy = true;
      v.state = State::observing;
      v.reason = "Checking whether preparation is needed.";
    } else if (event == "start_failed") {
      v.busy = false;
      v.ok = false;
      v.state = State::unavailable;
      v.reason = "Preparation worker could not start.";
    } else if (event == "preference" && enabled) {
      v.ok = true;
      v.enabled = *enabled;
      v.state = *enabled ? State::ready : State::blocked;
      v.reason = *enabled ? "Request preparation before starting a game." : kDisabled;
    } else if (event == "game_activity" && !v.busy) {
      // Reached only when idle: during a request the request owns the state, and its own context
      // checks react to the game.
      v.state = State::deferred_phase_unknown;
      v.reason = "Prepare before starting a game; in-game timing is unknown.";
    }
  });
  return status();
}

// Interrupts nothing by itself. A running request compares the number with its copy before each
// sample and each trim, and stops when they differ. A later request copies the new number and is
// unaffected.
void MemoryWorkflow::cancel(const std::string& reason) {
  std::lock_guard lk(view_mu_);
  ++cancel_seq_;
  view_.reason = clip(reason, kMaxReason);
}

Json MemoryWorkflow::read_document() {
  std::lock_guard lk(store_mu_);
  return document(adapter_.load());
}

// On failure the list published earlier stays in the view, beside the unavailable state.
PreparationStatus MemoryWorkflow::refresh_preferences() {
  try {
    const Json doc = read_document();
    publish([&](PreparationStatus& v) { v.approved_apps = approved_of(doc); });
  } catch (const std::exception&) {
    end(State::unavailable, "Memory preferences are unavailable.", false);
  }
  return status();
}

// Catches a stored reservation that was removed or altered while the one written by this object is
// still in force, which would otherwise end the cooldown early. One from another boot passes,
// because cooldown() times it afresh. Call it with store_mu_ held.
void MemoryWorkflow::guard_reservation(const Json& reservation) {
  if (!remembered_) return;
  if (!(adapter_.clock() < num((*remembered_)["deadline"]))) return;
  if (reservation.is_null() || reservation["boot"] == (*remembered_)["boot"]) {
    if (reservation != *remembered_) fail(Fault::active_memory_reservation_changed);
  }
}

// Saves, reads back and compares, so a write that reports success but did not arrive intact counts
// as a failure. The reservation is remembered last, after it has been verified; a null one leaves
// the remembered one in place.
void MemoryWorkflow::persist(const Json& doc) {
  std::lock_guard lk(store_mu_);
  guard_reservation(doc["reservation"]);
  if (adapter_.save(doc) != true) fail(Fault::memory_reservation_not_verified);
  Json back;
  try {
    back = document(adapter_.load());
  } catch (const std::exception&) {
    fail(Fault::memory_reservation_not_verified);
  }
  if (back != doc) fail(Fault::memory_reservation_not_verified);
  if (!doc["reservation"].is_null()) remembered_ = doc["reservation"];
}

// Tells whether a reservation still forbids a new attempt. It may rewrite the stored document, so
// callers hold store_mu_ from their read onwards. Throws when the reservation contradicts the
// remembered one or the clock.
bool MemoryWorkflow::cooldown(Json& doc, const std::string& boot) {
  std::lock_guard lk(store_mu_);
  // A reference into `doc`, so the assignment below changes the document that persist() then
  // writes.
  Json& r = doc["reservation"];
  guard_reservation(r);
  if (r.is_null()) return false;
  const double now = adapter_.clock();
  if (r["boot"] != boot) {
    // A time read under another boot means nothing to this boot's clock: the
    // reservation is carried over and timed afresh from now.
    r = Json{{"request_id", r["request_id"]}, {"boot", boot}, {"domain", DOMAIN}, {"start", now},
             {"deadline", now + COOLDOWN},    {"hold", true}};
    // persist() runs the guard again, now with the current boot. A record from another boot that
    // had replaced an active reservation of this boot passes the first guard and is caught here.
    persist(doc);
    return true;
  }
  // Within one boot a reservation cannot start after now: a start of 500 read at 499 is an error,
  // not a longer cooldown.
  if (num(r["start"]) > now) fail(Fault::future_memory_reservation);
  // The deadline itself is already outside the cooldown.
  return now < num(r["deadline"]);
}

// Adds or withdraws one approval and saves the list. Every failure inside the try, from a bad path
// to an unverified save, ends in the same refusal.
PreparationStatus MemoryWorkflow::approve(const std::string& path, const Json& approved) {
  // Changes just the returned copy; the published view keeps its state and reason.
  const auto refusal = [this](const char* reason) {
    PreparationStatus s = status();
    s.ok = false;
    s.reason = reason;
    return s;
  };
  if (!approved.is_boolean()) return refusal("Choose whether this application is approved.");
  // Comes before the save, so a running request stops even if the new list cannot be stored. A
  // value that is not a boolean was turned away earlier and cancels nothing.
  cancel("Application approval changed.");
  try {
    const std::string canon = canonical_path(Json(path));
    const bool on = approved.get<bool>();
    // Asked for approvals alone, so an approval can be withdrawn even when the application no
    // longer qualifies.
    if (on && !adapter_.approvable(canon)) return refusal(kApprovalFailed);
    // Held from the read to the save, so two changes cannot overwrite each other. read_document
    // and persist lock it again, which requires a recursive mutex.
    std::lock_guard lk(store_mu_);
    Json doc = read_document();
    std::vector<std::string> list = approved_of(doc);
    // Removing first makes a repeated approval harmless: the path is added back once, and
    // document() refuses duplicates.
    list.erase(std::remove(list.begin(), list.end(), canon), list.end());
    if (on) list.push_back(canon);
    std::sort(list.begin(), list.end());
    doc["approved"] = list;
    // Checks the new list before it is written; one entry above MAX_APPROVED throws here and
    // leaves the stored file as it was.
    doc = document(doc);
    persist(doc);
    publish([&](PreparationStatus& v) {
      v.ok = true;
      v.approved_apps = list;
    });
    return status();
  } catch (const std::exception&) {
    return refusal(kApprovalFailed);
  }
}

// Call with view_mu_ held. Dropping latest_ too means that the next sample is judged without a
// predecessor.
void MemoryWorkflow::clear_streak() {
  streak_.clear();
  latest_.reset();
}

bool MemoryWorkflow::low_memory(const Json& sample) const { return low_values(sample); }

// Judges one sample and keeps the streak of low-memory samples. The result is `healthy` for one
// good sample, `pressure` once the streak is long enough, `insufficient` until then. An invalid or
// contradictory sample clears the streak and gives `unavailable`, so pressure has to be proven
// again from the start.
Pressure MemoryWorkflow::observe(const Json& sample, const std::optional<std::string>& boot) {
  const double now = adapter_.clock();
  std::lock_guard lk(view_mu_);
  try {
    const Json s = sample;  // the caller's value is never kept by reference
    if (!s.is_object() || s.value("complete", Json()) != true) fail(Fault::invalid_observation);
    for (const char* k : {"collected_at", "interval_s", "warmup_completed_at", "available_mib", "total_mib",
                          "page_reads_s", "page_input_mib_s"})
      if (!s.contains(k) || !core::finite_number(s[k])) fail(Fault::invalid_observation);
    // Without a boot argument the sample's own boot is accepted, as long as it is a token.
    if (s.value("units", Json()) != UNITS() || s.value("clock_domain", Json()) != DOMAIN ||
        !is_token(s.value("boot", Json())) || (boot && s["boot"] != *boot) ||
        !is_token(s.value("source_epoch", Json())) || !s.contains("collect_seq") ||
        !is_int(s["collect_seq"]) || as_int(s["collect_seq"]) < 3)
      fail(Fault::invalid_observation);
    const double at = num(s["collected_at"]);
    const double interval = num(s["interval_s"]);
    const double warm = num(s["warmup_completed_at"]);
    const double total = num(s["total_mib"]);
    const double avail = num(s["available_mib"]);
    // The rates cover the interval before collection, and that whole interval must follow the
    // warm-up: a sample at 100.0 with an interval of 1.0 needs a warm-up finished by 99.0. A
    // collection time ahead of the clock is refused as well.
    if (now - at < 0 || now - at > MAX_AGE || interval < 0.1 || interval > 5.0 || warm < 0 ||
        at - interval < warm || total <= 0 || avail < 0 || avail > total || num(s["page_reads_s"]) < 0 ||
        num(s["page_input_mib_s"]) < 0)
      fail(Fault::invalid_observation);
    // Both count and duration matter. Samples at 0, 2, 4, 6, 8 and 10 seconds qualify with the
    // sixth; at one per second it takes eleven, because six span just 5 seconds.
    const auto qualifies = [this] { return streak_.size() >= 6 && streak_.back() - streak_.front() >= 10.0; };
    if (latest_) {
      const Json& l = *latest_;
      const bool same_key =
          l["boot"] == s["boot"] && l["source_epoch"] == s["source_epoch"] && num(l["total_mib"]) == total;
      // The same collection seen again gives a verdict but adds nothing to the streak, so fast
      // polling of a shared sample cannot build up pressure. All its fields must be equal, or one
      // number would stand for two different readings.
      if (same_key && l["collect_seq"] == s["collect_seq"]) {
        if (l != s) fail(Fault::incoherent_reused_collection);
        if (!low_values(s)) return Pressure::healthy;
        return qualifies() ? Pressure::pressure : Pressure::insufficient;
      }
      const double gap = at - num(l["collected_at"]);
      // A new source, a lower sequence number or too long a gap starts a new streak with this
      // sample. If the streak continues, the rate windows must not overlap, or the same paging
      // would count twice: after a sample at 100.0, one at 100.5 with an interval of 1.0 reaches
      // back to 99.5 and is refused.
      if (!same_key || as_int(s["collect_seq"]) < as_int(l["collect_seq"]) || !(gap > 0 && gap <= MAX_AGE))
        streak_.clear();
      else if (at - interval < num(l["collected_at"]))
        fail(Fault::rate_window_outside_streak);
    }
    // Kept for healthy samples too, since the next sample is compared with it.
    latest_ = s;
    if (!low_values(s)) {
      streak_.clear();
      return Pressure::healthy;
    }
    streak_.push_back(at);
    // Dropping the oldest time bounds the list; the span is then measured from the oldest one
    // kept.
    if (streak_.size() > MAX_STREAK) streak_.erase(streak_.begin());
    return qualifies() ? Pressure::pressure : Pressure::insufficient;
  } catch (const std::exception&) {
    clear_streak();
    return Pressure::unavailable;
  }
}

// Checks again, without taking a sample, that the pressure found by observe() still holds for this
// boot. The verdict expires when the latest sample is older than MAX_AGE.
bool MemoryWorkflow::pressure_current(const std::string& boot) const {
  const double now = adapter_.clock();
  std::lock_guard lk(view_mu_);
  if (!latest_ || (*latest_)["boot"] != boot) return false;
  if (streak_.size() < 6 || streak_.back() - streak_.front() < 10.0) return false;
  const double age = now - num((*latest_)["collected_at"]);
  return age >= 0 && age <= MAX_AGE && low_values(*latest_);
}

// Checks the engine's facts and names the first obstacle: the switch, then a changed watcher, then
// everything else. A missing key reads as null and fails its comparison, so incomplete facts
// refuse the opportunity. Without a generation that one comparison is skipped.
MemoryWorkflow::Opportunity MemoryWorkflow::context_check(const Json& f,
                                                          const std::optional<Json>& generation) const {
  if (!f.is_object() || f.value("enabled", Json()) != true) return {false, kDisabled};
  if (generation && f.value("generation", Json()) != *generation) return {false, kWatcherChanged};
  const Json at = f.value("collected_at", Json());
  // The -1.0 stands for an unusable time and fails the age test below.
  const double age = core::finite_number(at) ? adapter_.clock() - num(at) : -1.0;
  if (f.value("busy", Json()) != false || f.value("watching", Json()) != true ||
      f.value("detection_ready", Json()) != true || f.value("scan_complete", Json()) != true ||
      f.value("clock_domain", Json()) != DOMAIN || !core::finite_number(at) || age < 0 || age > MAX_AGE ||
      !int_between(f.value("game_count", Json()), 0, 0) || f.value("game_active", Json()) != false)
    return {false, kNoOpportunity};
  return {true, {}};
}

// The gate before each step that matters: not cancelled, in time, permitted, same boot, no game,
// pressure still current. The facts are asked for anew on each call, because any of them can
// change between two trims.
bool MemoryWorkflow::admitted(const RequestScope& scope) {
  {
    std::lock_guard lk(view_mu_);
    if (cancel_seq_ != scope.seq) return false;
  }
  if (!(adapter_.clock() - scope.start < OPPORTUNITY) || !adapter_.permitted()) return false;
  if (adapter_.boot() != scope.boot) return false;
  if (!context_check(adapter_.context(), scope.generation).ok || !pressure_current(scope.boot)) return false;
  // The clock is read again because the adapter calls above take time themselves.
  return adapter_.clock() - scope.start < OPPORTUNITY;
}

// Runs one preparation from start to finish on the calling thread. It checks storage and cooldown,
// then polls until memory proves healthy, pressure is sustained, something forbids going on, or
// the opportunity runs out. The exceptions of the steps end in an unavailable state.
PreparationStatus MemoryWorkflow::request() {
  // A second caller is not made to wait: it gets a copy marked busy, and the view of the running
  // request stays untouched.
  std::unique_lock req(request_mu_, std::try_to_lock);
  if (!req.owns_lock()) {
    PreparationStatus s = status();
    s.ok = false;
    s.state = State::busy;
    s.reason = "A preparation request is already running.";
    return s;
  }
  RequestScope scope;
  try {
    scope.id = request_token();
    scope.start = adapter_.clock();
    {
      std::lock_guard lk(view_mu_);
      scope.seq = cancel_seq_;
    }
    publish([&](PreparationStatus& v) {
      v.ok = true;
      v.busy = true;
      v.state = State::observing;
      v.reason = "Checking whether preparation is needed.";
      v.request_id = scope.id;
      v.outcome = Counts{};
    });
    const Json facts = adapter_.context();
    // Pinned once. If the facts are not an object this is null, and context_check then refuses
    // them.
    scope.generation = facts.is_object() ? facts.value("generation", Json()) : Json();
    publish([&](PreparationStatus& v) {
      v.enabled = facts.is_object() && facts.value("enabled", Json()) == true;
    });
    const Json boot = adapter_.boot();
    if (!is_token(boot)) fail(Fault::boot_unavailable);
    scope.boot = boot.get<std::string>();
    bool cooling = false;
    std::vector<std::string> approved;
    {
      // One lock for the read and the cooldown check, since cooldown() may write back the document
      // just read.
      std::lock_guard lk(store_mu_);
      Json doc = read_document();
      approved = approved_of(doc);
      publish([&](PreparationStatus& v) { v.approved_apps = approved; });
      cooling = cooldown(doc, scope.boot);
    }
    if (cooling) {
      end(State::cooldown, kCooling);
    } else if (approved.empty()) {
      end(State::no_approved_targets, "Choose approved background applications first.");
    } else {
      {
        std::lock_guard lk(view_mu_);
        // Samples from before this request do not count; it has to build its own streak.
        clear_streak();
      }
      bool finished = false;
      while (!finished && adapter_.clock() - scope.start < OPPORTUNITY) {
        bool cancelled = false;
        {
          std::lock_guard lk(view_mu_);
          cancelled = cancel_seq_ != scope.seq;
        }
        if (cancelled || !adapter_.permitted()) {
          end(State::blocked, "Preparation was cancelled or permission changed.");
          finished = true;
          break;
        }
        const Opportunity chance = context_check(adapter_.context(), scope.generation);
        if (!chance.ok) {
          // Asks again to tell a lasting obstacle from discovery that is merely late. A running
          // game, a busy engine, a disabled switch or a new generation ends the request; stale or
          // incomplete discovery lets it go on sampling.
          const Json again = adapter_.context();
          const bool gone = !again.is_object() || again.value("enabled", Json()) != true ||
                            again.value("generation", Json()) != scope.generation ||
                            (is_int(again.value("game_count", Json())) && as_int(again["game_count"]) > 0) ||
                            again.value("game_active", Json()) == true ||
                            again.value("busy", Json()) != false;
          if (gone) {
            // Each condition in `gone` also fails context_check, so the reason is not empty here.
            end(State::deferred_phase_unknown, context_check(again, scope.generation).reason);
            finished = true;
            break;
          }
          publish([](PreparationStatus& v) { v.reason = "Waiting for fresh complete game discovery."; });
        }
        const Pressure p = observe(adapter_.sample(scope.boot), scope.boot);
        // Taking the sample may use up the remaining time; a verdict that arrives too late is not
        // acted on.
        if (!(adapter_.clock() - scope.start < OPPORTUNITY)) break;
        if (p == Pressure::healthy) {
          end(State::skipped_healthy, "No memory preparation is needed.");
          finished = true;
        } else if (p == Pressure::pressure && chance.ok) {
          // Sets the final state itself, whether it trims or backs out.
          dispatch(scope);
          finished = true;
        } else {
          // Also reached when pressure is proven but discovery is not ready; the streak goes on
          // meanwhile.
          adapter_.wait(POLL_WAIT);
        }
      }
      if (!finished) end(State::unavailable, "Sustained fresh memory pressure could not be established.");
    }
  } catch (const std::exception&) {
    publish([&](PreparationStatus& v) {
      v.ok = false;
      v.state = State::unavailable;
      v.reason = "Preparation evidence or protected storage is unavailable.";
      v.outcome = scope.counts;
    });
  }
  // Comes after the final state was published, so whoever sees `busy` fall also sees the result.
  publish([](PreparationStatus& v) { v.busy = false; });
  return status();
}

// Picks the targets, takes the optimization lock, stores a reservation, trims one target after
// another and records the outcome. The reservation is saved before the first trim, so the cooldown
// holds even if the batch breaks off halfway.
void MemoryWorkflow::dispatch(RequestScope& scope) {
  if (!admitted(scope)) return end(State::blocked, "Preparation opportunity changed before dispatch.");
  std::vector<std::string> approved;
  {
    std::lock_guard lk(store_mu_);
    // Read again, because approvals may have changed while the request was sampling.
    approved = approved_of(read_document());
  }
  std::vector<PreparationTarget> kept;
  std::vector<std::int64_t> pids;
  // The adapter's candidates are filtered once more here; one that is malformed is skipped without
  // losing the others.
  for (const PreparationTarget& t : adapter_.candidates(approved)) {
    try {
      const Json& id = t.identity;
      const Json path = id.is_object() ? id.value("path", Json()) : Json();
      if (!path.is_string() ||
          std::find(approved.begin(), approved.end(), path.get<std::string>()) == approved.end())
        continue;
      // A NaN size must not reach the sort below, whose comparison would no longer give a
      // consistent order.
      if (!std::isfinite(t.rss_mib) || t.rss_mib < MIN_TARGET_MIB) continue;
      const Json pid = id.value("pid", Json());
      if (!int_between(pid, 1, 4294967295LL)) continue;
      // The first candidate with a given process id wins, so no process is trimmed twice in a
      // batch.
      if (std::find(pids.begin(), pids.end(), as_int(pid)) != pids.end()) continue;
      pids.push_back(as_int(pid));
      kept.push_back(t);
    } catch (const std::exception&) {
      continue;
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const PreparationTarget& a, const PreparationTarget& b) {
    return a.rss_mib > b.rss_mib;
  });
  // The list is sorted by size, so the cap drops the smallest targets.
  if (kept.size() > static_cast<std::size_t>(MAX_TARGETS)) kept.resize(MAX_TARGETS);
  if (kept.empty())
    return end(State::no_approved_targets, "No approved eligible background application needs preparation.");
  if (!adapter_.begin_batch()) return end(State::blocked, "Another optimization is running.");
  // Created after begin_batch succeeded, so end_batch runs once on every way out from here,
  // exceptions included.
  struct Batch {
    Adapter& a;
    ~Batch() { a.end_batch(); }
  } batch{adapter_};
  Counts& c = scope.counts;
  try {
    // Listing candidates and taking the lock took time, so the gate is passed again before
    // anything is stored.
    if (!admitted(scope)) return end(State::blocked, "Preparation opportunity changed before reservation.");
    Json evidence;
    std::vector<double> streak;
    {
      // Copies the readings that justify this batch before later changes can replace them. The
      // gate above has just required a latest sample and at least six times in the streak.
      std::lock_guard lk(view_mu_);
      const Json& l = *latest_;
      evidence = Json{{"boot", l["boot"]},
                      {"source_epoch", l["source_epoch"]},
                      {"collect_seq", l["collect_seq"]},
                      {"first_at", streak_.front()},
                      {"last_at", streak_.back()},
                      {"available_mib", l["available_mib"]},
                      {"total_mib", l["total_mib"]},
                      {"page_reads_s", l["page_reads_s"]},
                      {"page_input_mib_s", l["page_input_mib_s"]}};
    }
    Json reservation;
    double reserved_at = 0.0;
    {
      // Held across the cooldown check and the save, so no other change to the document through
      // this object comes between them.
      std::lock_guard lk(store_mu_);
      Json doc = read_document();
      if (cooldown(doc, scope.boot)) return end(State::cooldown, kCooling);
      reserved_at = adapter_.clock();
      reservation = Json{{"request_id", scope.id},
                         {"boot", scope.boot},
                         {"domain", DOMAIN},
                         {"start", reserved_at},
                         {"deadline", reserved_at + COOLDOWN},
                         {"hold", false}};
      doc["reservation"] = reservation;
      persist(doc);
    }
    // Adds a time limit counted from the reservation. The adapter receives the same check and can
    // ask it again right before it trims.
    const auto valid = [&] { return admitted(scope) && adapter_.clock() - reserved_at < DISPATCH_WINDOW; };
    for (const PreparationTarget& t : kept) {
      if (!valid()) break;
      bool still_approved = false;
      {
        std::lock_guard lk(store_mu_);
        const Json doc = read_document();
        // The stored reservation must still be the one from this batch; otherwise the batch has
        // lost its basis and stops through the catch below.
        if (doc["reservation"] != reservation) fail(Fault::active_memory_reservation_changed);
        const auto list = approved_of(doc);
        still_approved =
            std::find(list.begin(), list.end(), t.identity["path"].get<std::string>()) != list.end();
      }
      if (!still_approved) {
        // A withdrawn approval ends the batch, not just this target; the remaining ones are not
        // counted at all.
        ++c.blocked;
        publish([&](PreparationStatus& v) { v.outcome = c; });
        break;
      }
      TrimResult r;
      try {
        r = adapter_.perform(t, valid);
      } catch (const std::exception&) {
        // An exception may come after the trim took effect, so it counts as attempted and
        // unconfirmed instead of blocked.
        r = TrimResult{true, false, "trim_failed"};
      }
      if (r.attempted) {
        ++c.attempted;
        // Keeps attempted equal to succeeded plus unconfirmed, which check_attempt demands of the
        // stored record.
        ++(r.ok ? c.succeeded : c.unconfirmed);
      } else {
        ++c.blocked;
      }
      publish([&](PreparationStatus& v) { v.outcome = c; });
      // The first result that is not a success stops the batch, whether the target was blocked or
      // unconfirmed.
      if (!r.ok) break;
    }
    // With three targets, two successes and a failure on the third give `partial`. If the first
    // target is blocked, nothing was attempted and the state is `attempted`.
    const State state = c.succeeded == static_cast<int>(kept.size()) ? State::completed
                        : c.attempted > 0                            ? State::partial
                                                                     : State::attempted;
    {
      std::lock_guard lk(store_mu_);
      Json doc = read_document();
      if (doc["reservation"] != reservation) fail(Fault::active_memory_reservation_changed);
      // The oldest entries are dropped below before saving, since a history above MAX_HISTORY
      // would be refused when persist() reads it back.
      doc["history"].push_back(Json{{"request_id", scope.id},
                                    {"state", std::string(state_name(state))},
                                    {"benefit", kUnmeasured},
                                    {"outcome", counts_json(c)},
                                    {"evidence", evidence}});
      while (doc["history"].size() > MAX_HISTORY) doc["history"].erase(doc["history"].begin());
      persist(doc);
    }
    // Published after the record is stored; if that fails, the catch below reports the failure
    // instead.
    end(state, state == State::completed ? "Prepared approved background applications."
                                         : "Preparation stopped; prior attempts remain recorded.");
  } catch (const std::exception&) {
    publish([&](PreparationStatus& v) {
      v.ok = false;
      // Trims already made cannot be taken back, so they stay visible as `partial` with their
      // counts. The reservation is not removed here, and a stored one goes on delaying the next
      // attempt.
      v.state = c.attempted > 0 ? State::partial : State::unavailable;
      v.reason = "Preparation stopped because protected result storage or dispatch is unavailable.";
      v.outcome = c;
    });
  }
}

}  // namespace tavrin::process::memory_workflow

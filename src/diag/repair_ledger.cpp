/*
 * Keeps a JSON ledger in which a person's confirmed repairs and their later verifications are
 * appended as records. A repair goes in first: its finding is validated, redacted and
 * fingerprinted, its check is run again where that is possible, and the environment and a
 * benchmark session are stored as the "before" side. A verification looks that repair up by id,
 * gathers the same evidence again, compares the two sides and settles on one verdict. Both kinds
 * pass through the same append step, which shares one mutex with the reader and rolls a full
 * ledger into an archive. Refusals travel back as short reason codes, and a refused call writes no
 * record.
 */
#include "diag/repair_ledger.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/benchmark_sessions.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/paths.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "core/user_redaction.h"
#include "core/winexec.h"
#include "diag/admin_diagnostics.h"
#include "diag/diagnostic_checks.h"
#include "diag/remediation.h"
#include "diag/remediation_shared.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::remediation {

namespace {

using namespace shared;

namespace pf = platform;

// display_drivers opens this key for reading under the local machine root and walks its numbered
// subkeys.
constexpr const char* kDisplayClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
constexpr const char* kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
// Becomes the reason of an unavailable result, so a repair of this check can still be recorded and
// verified, but without evidence on whether the finding is present.
constexpr const char* kGpuRefusal =
    "not re-run by remediation: this check's collector launches external driver-query tools, and remediation "
    "never launches another program - re-run the full diagnostics scan to refresh it";

// The static is built on first use, which C++ makes thread-safe. append and records each take the
// lock themselves, so calling either one while holding it would deadlock; code that already holds
// it must use read_locked.
std::mutex& ledger_mutex() {
  static std::mutex m;  // not re-entrant: every read and read-append-write
  return m;
}

std::string ledger_path() { return pf::winpath::join(core::paths::data_dir(), LEDGER_FILE); }
std::string archive_path() { return pf::winpath::join(core::paths::data_dir(), ARCHIVE_FILE); }

// Wall clock in fractional seconds, the unit of the record timestamps: 2500000000 ns becomes 2.5.
double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// Stricter than nonempty_text: a string of spaces counts as missing, so it can't pass for a
// recovery instruction.
bool nonblank_text(const Json& v) { return v.is_string() && !core::text::trim(v.get<std::string>()).empty(); }
// Guards the numeric comparisons below: a NaN would make them false without notice, and a string
// or null would make get<double> throw.
bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Lowercase and without padding, so 255 becomes "ff". The parts of a record id therefore vary in
// length and are split by dashes.
std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), because the ledger cap is in
// characters. "é" is stored as C3 A9; C3 counts and A9 does not, which gives 1.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// `doc` may be used when `reason` is empty; otherwise it is null and `reason` holds the code
// handed to the caller.
struct Ledger {
  Json doc;
  std::string reason;
  std::size_t chars = 0;  // of the text read
};

// Reads the ledger; the caller holds the ledger lock.
Ledger read_locked() {
  Ledger out;
  const std::string path = ledger_path();
  std::string bytes;
  try {
    auto attributes = pf::files().get_file_attributes(path);
    if (!attributes.ok()) {
      // A missing file is an empty ledger, which lets the first append create it. Other errors
      // have to stay errors: treating an unreadable file as empty would let the next append
      // replace its records.
      if (pf::err::not_found(attributes.error)) {
        out.doc = Json{{"schema", 1}, {"records", Json::array()}};
        return out;
      }
      out.reason = "store_unreadable";
      return out;
    }
    // A UTF-8 character takes at most 4 bytes, so this byte limit cannot turn away valid text that
    // is within the character cap. It bounds what is loaded before the exact count below.
    bytes = core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt,
                                                LEDGER_MAX_CHARS * 4 + 4);
  } catch (const std::invalid_argument&) {
    out.reason = "store_oversize";
    return out;
  } catch (const std::exception&) {
    out.reason = "store_unreadable";
    return out;
  }
  // The byte limit alone is too loose for ASCII: with a cap of 10 characters it admits 40 bytes,
  // which are 40 characters and must be refused here.
  out.chars = code_points(bytes);
  if (out.chars > LEDGER_MAX_CHARS) {
    out.reason = "store_oversize";
    return out;
  }
  core::JsonReadOptions options;
  // Size was settled above, so the parser's own limit is set just past the text and does not
  // refuse it a second time.
  options.max_bytes = bytes.size() + 1;
  options.allow_duplicate_keys = true;
  Json doc;
  if (!core::parse_json(bytes, doc, options).ok) {
    out.reason = "store_corrupt";
    return out;
  }
  // The order matters: the object test guards the key lookups, and each contains() runs before
  // operator[], which would insert a null for a missing key. A schema of 1.0 is refused by the
  // integer test, though it compares equal to 1.
  if (!doc.is_object() || !doc.contains("schema") || !doc["schema"].is_number_integer() ||
      doc["schema"] != 1 || !doc.contains("records") || !doc["records"].is_array()) {
    out.reason = "store_invalid";
    return out;
  }
  out.doc = std::move(doc);
  return out;
}

// The one layout for both the ledger and its archive. The size cap is measured on this indented
// text, so changing the indent also changes how many records fit.
core::JsonWriteOptions ledger_form() {
  core::JsonWriteOptions o;
  o.indent = 2;
  o.allow_nan = false;
  return o;
}

// Repair records that no verification names yet, in their order.
Json unverified_repairs(const Json& records) {
  // The names are collected in a pass of their own, so where a verification stands relative to its
  // repair makes no difference.
  std::set<std::string> named;
  for (const Json& r : records)
    if (r.is_object() && r.value("kind", Json()) == "verification")
      named.insert(text_or_empty(r.value("repair_record_id", Json())));
  Json out = Json::array();
  for (const Json& r : records)
    if (r.is_object() && r.value("kind", Json()) == "repair" &&
        !named.count(text_or_empty(r.value("record_id", Json()))))
      out.push_back(r);
  return out;
}

// Gives `record` its id, appends it and writes the ledger. A document that
// would pass the cap moves aside whole to the archive and a new ledger starts
// with the repair records still waiting for a verification.
LedgerAnswer append(Json record) {
  // Held across read, append and write. With a shorter hold, two threads could read the same
  // ledger and the later write would drop the other's record.
  std::lock_guard lock(ledger_mutex());
  Ledger ledger = read_locked();
  // A ledger that could not be read or parsed stops here, so a damaged file is not overwritten
  // with a fresh one.
  if (!ledger.reason.empty()) return {false, Json(), ledger.reason};
  Json& list = ledger.doc["records"];
  const std::uint64_t ns = static_cast<std::uint64_t>(pf::clock().wall_ns());
  const std::uint32_t pid = pf::processes().current_process_id();
  // The id joins time, process id and list position in hex: 255 ns, process 16 and index 10 give
  // "ff-10-a". Position separates records of one process that fall on the same clock reading in a
  // growing list.
  auto with_id = [&](Json rec, std::size_t index) {
    rec["record_id"] = hex(ns) + "-" + hex(pid) + "-" + hex(index);
    return rec;
  };
  // Work goes on in a copy, because `list` refers into ledger.doc and the roll below needs the old
  // records without the new one.
  Json doc = ledger.doc;
  Json stored = with_id(record, list.size());
  doc["records"].push_back(stored);
  core::JsonWriteResult text = core::dump_json(doc, ledger_form());
  if (!text.ok) return {false, Json(), "store_write_failed"};
  bool roll = false;
  if (code_points(text.text) > LEDGER_MAX_CHARS) {
    // `list` does not hold the new record yet, so a repair that this record is the first to verify
    // still counts as waiting and moves into the new ledger beside its verification.
    Json fresh = Json{{"schema", 1}, {"records", unverified_repairs(list)}};
    // The id is made again because the position changed: with 40 old records of which 3 still
    // wait, the last part goes from "28" to "3".
    stored = with_id(record, fresh["records"].size());
    fresh["records"].push_back(stored);
    text = core::dump_json(fresh, ledger_form());
    if (!text.ok) return {false, Json(), "store_write_failed"};
    // Even the waiting repairs plus this record are too much. Nothing has been written yet, so the
    // existing ledger stays as it was.
    if (code_points(text.text) > LEDGER_MAX_CHARS) return {false, Json(), "store_oversize"};
    roll = true;
  }
  try {
    // The archive is written before the ledger is replaced. If archiving throws, the ledger file
    // has not been touched; in the reverse order such a failure would lose the verified records.
    if (roll) {
      const core::JsonWriteResult old = core::dump_json(ledger.doc, ledger_form());
      if (!old.ok) return {false, Json(), "store_write_failed"};
      core::safe_write::write_text(archive_path(), old.text, "utf-8", true);
    }
    core::safe_write::write_text(ledger_path(), text.text, "utf-8", true);
  } catch (const std::exception& e) {
    log_warning(std::string("repair ledger write failed: ") + e.what());
    return {false, Json(), "store_write_failed"};
  }
  // Returns the stored copy, since the record that came in has no record_id.
  return {true, stored, ""};
}

// ---- JSON safety ----------------------------------------------------------------

bool json_safe(const Json& v, std::size_t depth) {
  // The root counts as depth 0 and the limit itself is allowed: with a limit of 2, a value three
  // levels below the root is refused. This also bounds the recursion, which stops at the first
  // value past the limit.
  if (depth > MAX_FINDING_DEPTH) return false;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return true;
    case Json::value_t::number_float:
      // NaN and the infinities have no JSON form, and one of them inside a finding would make the
      // whole ledger impossible to write.
      return std::isfinite(v.get<double>());
    case Json::value_t::array:
      for (const Json& item : v)
        if (!json_safe(item, depth + 1)) return false;
      return true;
    case Json::value_t::object:
      for (const auto& item : v.items())
        if (!json_safe(item.value(), depth + 1)) return false;
      return true;
    // Binary and discarded values, which the library can hold but JSON text cannot express.
    default:
      return false;
  }
}

// Rebuilds the value with its strings redacted; object keys, numbers, booleans and nulls are
// copied unchanged. It has no depth limit of its own, so record_repair calls it after
// finding_problem has bounded the nesting.
Json redact_all(const Json& v, const core::UserRedaction& redaction) {
  if (v.is_string()) return redaction.redact(v.get<std::string>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(redact_all(item, redaction));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = redact_all(it.value(), redaction);
    return out;
  }
  return v;
}

// Accepts times from the fixed minimum up to one day (86400 s) past the current clock. The
// allowance keeps a stored confirmation usable when the clock has since been set back by less than
// a day.
bool valid_confirmation_time(const Json& t) {
  if (!t.is_number() || !std::isfinite(t.get<double>())) return false;
  const double v = t.get<double>();
  return v >= MIN_CONFIRMATION_TIME && v <= now_s() + 86400.0;
}

// ---- check re-run and outcome ------------------------------------------------------

struct Rerun {
  bool ran = false;  // false: no check of that id
  // Meaningful when `ran` is true; otherwise it is a default value that check_outcome does not
  // read.
  DiagnosticCheckResult result;
};

// Runs one check through the normal runner by passing a list of one. The gpu_driver case comes
// before the lookup and reports `ran` with an unavailable result, so verify_repair records a
// verdict for it instead of refusing with unknown_check.
Rerun rerun_check(const std::string& check_id) {
  if (check_id == "gpu_driver") return {true, unavailable(check_id, kGpuRefusal)};
  const CheckEntry* entry = find_check(check_id);
  if (!entry) return {};
  std::vector<CheckEntry> one{*entry};
  DiagnosticRun run = run_checks(one);
  // An empty run offers no result to take, so it answers like an unknown id; front() on an empty
  // list would be undefined.
  if (run.checks.empty()) return {};
  return {true, run.checks.front()};
}

// Answers with the same keys in three cases: `available` is null when no check ran, false when it
// ran without a reading, and true when its findings count. A null `finding_present` means unknown,
// not absent, which is why callers compare with == true or == false.
Json check_outcome(const Rerun& rerun, const std::string& finding_id, const std::string& fingerprint,
                   const Json& siblings) {
  Json out = Json::object();
  if (!rerun.ran) {
    out = Json{{"available", nullptr},
               {"finding_present", nullptr},
               {"fingerprint_match", nullptr},
               {"reason", "check_not_run"},
               {"unresolved_findings", Json::array()},
               {"other_findings", Json::array()},
               {"new_findings", Json::array()},
               {"preexisting_findings", Json::array()}};
    return out;
  }
  const DiagnosticCheckResult& r = rerun.result;
  if (!r.available) {
    return Json{{"available", false},
                {"finding_present", nullptr},
                {"fingerprint_match", nullptr},
                {"reason", r.reason.empty() ? std::string("check_unavailable") : r.reason},
                {"unresolved_findings", Json::array()},
                {"other_findings", Json::array()},
                {"new_findings", Json::array()},
                {"preexisting_findings", Json::array()}};
  }
  // If the id turns up more than once, the last occurrence decides the fingerprint match. When it
  // is absent, the match is reported as null rather than false, because there was nothing to
  // compare.
  bool present = false;
  Json match;
  Json others = Json::array();
  for (const Json& f : r.findings) {
    const std::string id = text_or_empty(f.value("finding_id", Json()));
    if (id == finding_id) {
      present = true;
      match = finding_fingerprint(f) == fingerprint;
    } else if (!id.empty()) {
      others.push_back(id);
    }
  }
  // Splits the other findings by whether they were there at confirmation: siblings ["a.x"] and
  // others ["a.x", "a.y"] give preexisting ["a.x"] and new ["a.y"]. Without a snapshot both lists
  // stay empty, since nothing can be called new.
  Json fresh = Json::array(), before = Json::array();
  if (siblings.is_array()) {
    for (const Json& id : others)
      (std::find(siblings.begin(), siblings.end(), id) != siblings.end() ? before : fresh).push_back(id);
  }
  return Json{{"available", true},
              {"finding_present", present},
              {"fingerprint_match", present ? match : Json()},
              {"reason", nullptr},
              {"unresolved_findings", present ? Json::array({finding_id}) : Json::array()},
              {"other_findings", std::move(others)},
              {"new_findings", std::move(fresh)},
              {"preexisting_findings", std::move(before)}};
}

// ---- environment -----------------------------------------------------------------------

Json display_drivers() {
  // Answers a sorted list of "description|version" strings, or null when none could be read. The
  // result is compared as a whole, so one changed version marks the environment as changed.
  try {
    pf::Registry& registry = pf::registry();
    auto cls = registry.open_key(pf::RootKey::local_machine, kDisplayClassKey, pf::reg::key_read);
    if (!cls.ok()) return nullptr;
    std::vector<std::string> rows;
    // The bound of 16 counts subkeys visited, including those skipped below, and not drivers
    // found.
    for (std::uint32_t index = 0; index < 16; ++index) {
      auto name = registry.enum_key(cls.value, index);
      if (!name.ok()) break;
      // Adapter entries have names made of digits, such as "0000"; other subkeys are passed over
      // without ending the walk.
      if (name.value.empty() ||
          !std::all_of(name.value.begin(), name.value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      auto sub = registry.open_key(cls.value, name.value, pf::reg::key_read);
      if (!sub.ok()) continue;
      auto desc = registry.query_value(sub.value, "DriverDesc");
      auto version = registry.query_value(sub.value, "DriverVersion");
      if (!desc.ok() || !version.ok()) continue;
      const core::RegistryValue d = core::decode_registry_value(desc.value);
      const core::RegistryValue v = core::decode_registry_value(version.value);
      if (!d.is_text() || !v.is_text()) continue;
      rows.push_back(d.text() + "|" + v.text());
    }
    if (rows.empty()) return nullptr;
    // Sorting makes the list independent of registry order, so the same drivers enumerated
    // differently do not look like a change.
    std::sort(rows.begin(), rows.end());
    return rows;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- sessions and deltas ---------------------------------------------------------------

struct Metrics {
  // Empty values with an empty note mean there was nothing to measure; empty values with a note
  // mean a primary run exists but was rejected.
  Json values = Json::object();
  std::string note;  // why a primary run could not be used
};

Json run_metrics(const Json& run) {
  // Accepts a run that wraps its results in a "data" object as well as one that holds them
  // directly.
  const Json data = run.contains("data") && run["data"].is_object() ? run["data"] : run;
  Json out = Json::object();
  // Leaves a missing or non-finite metric out instead of storing null, because compute_deltas
  // treats a present key as a number and calls get<double> on it.
  auto take = [&](const char* name, const Json& v) {
    if (finite_number(v)) out[name] = v;
  };
  // A run with a benchmark object is read as a benchmark, and its presentmon data is then ignored,
  // so one run does not mix the two metric sets.
  if (data.contains("benchmark") && data["benchmark"].is_object()) {
    const Json& b = data["benchmark"];
    take("score", b.value("score", Json()));
    const Json timer = b.value("timer_240", Json());
    if (timer.is_object()) {
      take("avg_ms", timer.value("avg_ms", Json()));
      take("p99_ms", timer.value("p99_ms", Json()));
    }
  } else if (data.contains("presentmon") && data["presentmon"].is_object()) {
    const Json& p = data["presentmon"];
    for (const char* name : {"fps_avg", "fps_p1", "frametime_p99_ms", "biggest_hitch_ms"})
      take(name, p.value(name, Json()));
  }
  return out;
}

Metrics primary_metrics(const Json& session) {
  Metrics m;
  if (!session.is_object()) return m;
  const Json runs = session.value("runs", Json::array());
  // Points into the local copy `runs`, which has to outlive it; the pointer is used again at the
  // end of the function.
  const Json* primary = nullptr;
  if (runs.is_array())
    for (const Json& r : runs)
      if (r.is_object() && r.value("run_id", Json()) == "run-0") {
        primary = &r;
        break;
      }
  if (!primary) return m;
  const Json classifications = session.value("classifications", Json::array());
  if (classifications.is_array())
    for (const Json& c : classifications) {
      if (!c.is_object() || !c.contains("discarded") || !c["discarded"].is_array()) continue;
      // An entry may be an object with a `run` index or a bare index. {"metric": "p99_ms",
      // "discarded": [0]} rejects the whole primary run, not just p99_ms, so no metric of that run
      // reaches the deltas.
      for (const Json& d : c["discarded"])
        if ((d.is_object() && d.value("run", Json()) == 0) || d == 0) {
          m.note =
              "the session's own validation classified its primary run (run-0) as a discarded one-time spike "
              "(" +
              text_or_empty(c.value("metric", Json())) +
              ") - using it would present regression-to-the-mean as a measured change";
          return m;
        }
    }
  m.values = run_metrics(*primary);
  return m;
}

// Lists the time metrics by name; anything else, such as score or fps_avg, is taken as higher is
// better. A new time metric in run_metrics must be added here too, or its improvements would be
// reported as regressions.
bool lower_is_better(const std::string& name) {
  return name == "avg_ms" || name == "p99_ms" || name == "frametime_p99_ms" || name == "biggest_hitch_ms";
}

// Rounds the stored figures to three decimals. Outcomes are decided on the unrounded values, so a
// delta can be shown as 0.0 and still have passed the noise test.
double round3(double v) { return core::number_format::round_half_even(v, 3); }

struct Deltas {
  Json deltas;  // null: nothing comparable
  std::string summary = "not_measured";
  std::vector<std::string> notes;
};

// Compares the primary runs of two sessions on the metrics both have. A null session yields no
// metrics, so the answer stays "not_measured" with null deltas; the notes tell when a run was
// rejected.
Deltas compute_deltas(const Json& before_session, const Json& after_session) {
  Deltas out;
  const Metrics b = primary_metrics(before_session);
  const Metrics a = primary_metrics(after_session);
  if (!b.note.empty()) out.notes.push_back("before benchmark evidence unusable: " + b.note);
  if (!a.note.empty()) out.notes.push_back("after benchmark evidence unusable: " + a.note);
  std::vector<std::string> names;
  for (auto it = b.values.begin(); it != b.values.end(); ++it)
    if (a.values.contains(it.key())) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  if (names.empty()) return out;
  Json deltas = Json::object();
  bool improved = false, regressed = false;
  for (const std::string& name : names) {
    const double before = b.values[name].get<double>();
    const double after = a.values[name].get<double>();
    const double delta = after - before;
    const bool lower = lower_is_better(name);
    std::string outcome = "unchanged";
    // The threshold scales with the before value: with a fraction of 0.05 and 10 before, a delta
    // of 0.4 is unchanged and 0.6 counts. With 0 before, the threshold is 0 and any difference
    // counts.
    if (std::fabs(delta) > NOISE_FRACTION * std::fabs(before)) {
      // Direction decides the sign: 10 to 8 is improved for p99_ms but regressed for fps_avg.
      outcome = (lower ? delta < 0 : delta > 0) ? "improved" : "regressed";
      (outcome == "improved" ? improved : regressed) = true;
    }
    deltas[name] = Json{{"before", round3(before)},
                        {"after", round3(after)},
                        {"delta", round3(delta)},
                        {"direction", lower ? "lower_is_better" : "higher_is_better"},
                        {"outcome", outcome}};
  }
  out.deltas = std::move(deltas);
  // One metric in each direction is enough for "mixed", however many others improved or stayed
  // level.
  out.summary = improved && regressed ? "mixed"
                : improved            ? "improved"
                : regressed           ? "regressed"
                                      : "unchanged";
  return out;
}

struct Comparison {
  Json changed = Json::array();
  // Three states: true, false, or null when a boot or start time was missing and no other evidence
  // showed a reboot.
  Json rebooted;
  bool like_for_like = true;
  Json warning;
};

Comparison compare_environment(const Json& before_in, const Json& after_in, const Json& before_started_at) {
  // A side that is not an object counts as empty, so the non-null fields of the other side show up
  // as changed.
  const Json before = before_in.is_object() ? before_in : Json::object();
  const Json after = after_in.is_object() ? after_in : Json::object();
  std::set<std::string> keys;
  for (auto it = before.begin(); it != before.end(); ++it) keys.insert(it.key());
  for (auto it = after.begin(); it != after.end(); ++it) keys.insert(it.key());
  Comparison c;
  for (const std::string& key : keys) {
    // Boot time is judged below with a tolerance; exact comparison here would report small shifts
    // in the computed time as an environment change.
    if (key == "boot_time") continue;
    // A missing key reads as null, so a field absent on one side and null on the other is no
    // change.
    if (before.value(key, Json()) != after.value(key, Json())) c.changed.push_back(key);
  }
  const Json bb = before.value("boot_time", Json());
  const Json ab = after.value("boot_time", Json());
  std::vector<Json> windows;
  // First window, from the confirmation to now: boot times further apart than the tolerance mean a
  // reboot in between, and a missing one leaves the window unknown.
  windows.push_back(finite_number(bb) && finite_number(ab)
                        ? Json(std::fabs(ab.get<double>() - bb.get<double>()) > BOOT_TOLERANCE_S)
                        : Json());
  bool span_reboot = false;
  if (!before_started_at.is_null()) {
    // Second window, from the start of the before benchmark to the confirmation. A machine booted
    // at 5000 s after a benchmark started at 1000 s gives +4000, a reboot if the tolerance is
    // smaller; booted at 500 s it gives -500, which is none.
    Json w = finite_number(before_started_at) && finite_number(bb)
                 ? Json(bb.get<double>() - before_started_at.get<double>() > BOOT_TOLERANCE_S)
                 : Json();
    span_reboot = w == true;
    windows.push_back(w);
  }
  const bool between = windows.front() == true;
  // One proven reboot outweighs an unknown window, and an unknown window outweighs a negative one,
  // so false is reported when no window is unknown or true.
  if (std::any_of(windows.begin(), windows.end(), [](const Json& w) { return w == true; }))
    c.rebooted = true;
  else if (std::any_of(windows.begin(), windows.end(), [](const Json& w) { return w.is_null(); }))
    c.rebooted = nullptr;
  else
    c.rebooted = false;
  // An unknown reboot state does not spoil the comparison; it stays visible as a null `rebooted`.
  c.like_for_like = c.changed.empty() && c.rebooted != true;
  if (!c.like_for_like) {
    std::vector<std::string> parts;
    if (!c.changed.empty()) {
      std::string joined;
      for (const Json& k : c.changed) joined += (joined.empty() ? "" : ", ") + k.get<std::string>();
      parts.push_back("environment changed between before and after (" + joined + ")");
    }
    if (span_reboot)
      parts.push_back(
          "the machine rebooted between the before benchmark evidence and the repair confirmation");
    if (between) parts.push_back("the machine rebooted between before and after");
    std::string text = "Not a like-for-like comparison: ";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
    c.warning = text + ". The measured differences may come from that change, not the repair.";
  }
  return c;
}

// The session and "" when it is complete; else null and why.
std::pair<Json, std::string> complete_session(const Json& id, const char* bad, const char* unknown,
                                              const char* incomplete) {
  // Type, existence and state are tested in that order, and the caller supplies the code for each
  // failure. An empty code is the sign of success, so the three codes must not be empty.
  if (!id.is_string()) return {Json(), bad};
  std::optional<Json> session = capture::benchmark_sessions::get_session(id.get<std::string>());
  if (!session) return {Json(), unknown};
  if (session->value("state", Json()) != "complete") return {Json(), incomplete};
  return {*session, ""};
}

Json newest_complete_session() {
  try {
    // Looks at one page of 50 sessions and takes the first complete one, so "newest" rests on the
    // order of the listing. A failed listing or a page without one gives null, and a repair can
    // still be recorded without benchmark evidence.
    const Json page = capture::benchmark_sessions::list_sessions(50, 0);
    const Json sessions = page.value("sessions", Json::array());
    if (!sessions.is_array()) return nullptr;
    for (const Json& s : sessions)
      if (s.is_object() && s.value("state", Json()) == "complete" && s.value("id", Json()).is_string())
        return s["id"];
  } catch (const std::exception& e) {
    log_warning(std::string("benchmark session listing failed: ") + e.what());
  }
  return nullptr;
}

// The refusal of a finding that is not the contract's, or "".
std::string finding_problem(const Json& finding) {
  if (!finding.is_object()) return "finding_not_a_dict";
  // Runs before the finding[...] reads below: on a const value, operator[] with a missing key is
  // undefined behaviour.
  for (std::string_view key : REQUIRED_FINDING_KEYS)
    if (!finding.contains(std::string(key))) return "finding_missing_key:" + std::string(key);
  const Json& id = finding["finding_id"];
  const Json& check = finding["check_id"];
  if (!nonempty_text(id) || !nonempty_text(check)) return "bad_finding_id";
  // The dot is part of the prefix: with check "disk", the finding "disk.full" passes and
  // "disk2.full" does not.
  if (id.get<std::string>().rfind(check.get<std::string>() + ".", 0) != 0) return "finding_id_check_mismatch";
  if (finding["automatic_action"] != false) return "automatic_action_must_be_false";
  if (!finding["repair_steps"].is_array() || finding["repair_steps"].empty()) return "no_repair_steps";
  // Covers the entire tree, extra keys included, since record_repair stores the whole finding.
  if (!json_safe(finding, 0)) return "finding_not_json_safe";
  return "";
}

LedgerAnswer refuse(std::string reason) { return {false, Json(), std::move(reason)}; }

}  // namespace

std::string validate_finding(const Json& finding) { return finding_problem(finding); }

Json redacted_finding(const Json& finding) { return redact_all(finding, *core::user_redaction()); }

// Hashes check id, finding id, problem and severity, so other fields may change without altering
// the identity. Stored records hold these values; a different field, separator or length would
// make old fingerprints stop matching.
std::string finding_fingerprint(const Json& finding) {
  auto part = [&](const char* key) {
    const Json v = finding.is_object() ? finding.value(key, Json()) : Json();
    if (v.is_string()) return v.get<std::string>();
    // A missing field and an explicit null both become "None", so they give the same fingerprint.
    if (v.is_null()) return std::string("None");
    return v.dump();
  };
  const std::string text =
      part("check_id") + "|" + part("finding_id") + "|" + part("problem") + "|" + part("severity");
  // The first 16 hex digits are 64 bits of the SHA-256 digest.
  return core::feature_journal::sha256_hex(text).substr(0, 16);
}

Json environment_fingerprint() {
  Json env = Json::object();
  auto& sys = pf::system();
  // Two separate try blocks, so a failure while reading the processor fields does not cost the
  // memory and boot fields. Fields that were not reached stay absent, which compare_environment
  // reads as null.
  try {
    env["os"] = core::winexec::os_platform();
    const std::string version = core::winexec::os_version();
    env["os_version"] = version.empty() ? Json() : Json(version);
    const std::string_view machine =
        pf::processor_architecture::name(sys.get_native_system_info().processor_architecture);
    env["machine"] = machine.empty() ? Json() : Json(std::string(machine));
    const core::RegistryRead cpu =
        core::read_registry_tristate(pf::RootKey::local_machine, kProcessorKey, "Identifier");
    env["cpu"] = cpu.state == core::READ_VALUE && cpu.value.is_text() ? Json(cpu.value.text()) : Json();
  } catch (const std::exception&) {
  }
  try {
    env["cpu_count"] = sys.get_active_processor_count();
    auto mem = sys.global_memory_status_ex();
    // Bytes to whole MiB: 17179869184 becomes 16384.
    env["ram_total_mb"] = mem.ok() ? Json(mem.value.total_phys / (1024ull * 1024ull)) : Json();
    auto boot = sys.query_boot_time();
    // Windows counts 100 ns ticks since 1601; dividing by 10000000 gives seconds, and 11644473600
    // is the distance to the Unix epoch. 133000000000000000 ticks become 13300000000 s and then
    // 1655526400. Unix seconds are needed for the comparison with a session's started_at.
    env["boot_time"] =
        boot.ok() ? Json(static_cast<std::int64_t>(boot.value / 10000000ull) - 11644473600ll) : Json();
  } catch (const std::exception&) {
    if (!env.contains("boot_time")) env["boot_time"] = nullptr;
  }
  env["display_drivers"] = display_drivers();
  return env;
}

// The lock is released before returning, so the answer is a snapshot: other records may be
// appended before the caller acts on it. Exceptions become a reason code.
LedgerRecords records() {
  try {
    std::lock_guard lock(ledger_mutex());
    Ledger ledger = read_locked();
    if (!ledger.reason.empty()) return {{}, ledger.reason};
    std::vector<Json> out;
    // Moving is fine because the document was parsed for this call and is dropped afterwards.
    for (Json& r : ledger.doc["records"]) out.push_back(std::move(r));
    return {std::move(out), ""};
  } catch (const std::exception&) {
    return {{}, "store_unreadable"};
  }
}

LedgerAnswer record_repair(const Json& raw_finding, const Json& confirmed, const Json& before_session_id,
                           const Json& note) {
  // Accepts the JSON value true and nothing else; 1 or "true" is refused.
  if (confirmed != true || !confirmed.is_boolean()) return refuse("explicit_confirmation_required");
  if (std::string problem = finding_problem(raw_finding); !problem.empty()) return refuse(problem);
  if (!note.is_null() && !note.is_string()) return refuse("bad_note");
  // Redaction comes before the fingerprint and the instructions are derived, so the record is
  // built from the redacted text throughout.
  const Json finding = redacted_finding(raw_finding);
  const Json instructions = instructions_of(finding);
  const bool disruptive = nonblank_text(finding["disruption_warning"]);
  if (disruptive) {
    // false is a valid answer here; what is refused is leaving the question open for a repair that
    // warns of disruption.
    if (!finding["admin_required_for_repair"].is_boolean())
      return refuse("disruptive_missing:admin_required");
    if (!nonblank_text(finding["recovery_instructions"]))
      return refuse("disruptive_missing:recovery_instructions");
    if (!nonblank_text(finding["verification_step"])) return refuse("disruptive_missing:verification_step");
  }
  Json before_session;
  if (!before_session_id.is_null()) {
    // A session named by the caller must exist and be complete, or the repair is refused. Without
    // a name a missing session is tolerated, because nobody claimed there was one.
    auto [session, why] = complete_session(before_session_id, "unknown_before_session",
                                           "unknown_before_session", "before_session_not_complete");
    if (!why.empty()) return refuse(why);
    before_session = before_session_id;
  } else {
    before_session = newest_complete_session();
  }
  const std::string finding_id = finding["finding_id"].get<std::string>();
  const std::string check_id = finding["check_id"].get<std::string>();
  const std::string fingerprint = finding_fingerprint(finding);
  // Both stay null when the check gave no reading, and for admin_ checks, which are not run from
  // here. Null records "not known" and keeps verify_repair from claiming new findings.
  Json present, siblings;
  if (check_id.rfind("admin_", 0) != 0) {
    const Rerun rerun = rerun_check(check_id);
    const Json outcome = check_outcome(rerun, finding_id, fingerprint, Json());
    if (outcome["available"] == true) {
      present = outcome["finding_present"];
      siblings = outcome["other_findings"];
    }
  }
  // A null `present` is not equal to false, so an unknown state is not taken as the finding having
  // gone before the repair.
  const bool externally = present == false;
  const Json at = now_s();
  // Tests the clock reading before it is stored, since verify_repair applies the same range to it
  // and would refuse an elevated result against a time outside it.
  if (!valid_confirmation_time(at)) return refuse("bad_confirmation_time");
  Json record = Json::object();
  record["schema"] = 1;
  record["kind"] = "repair";
  record["created_at"] = at;
  record["finding_id"] = finding_id;
  record["check_id"] = check_id;
  record["finding"] = finding;
  record["finding_fingerprint"] = fingerprint;
  record["instructions"] = instructions;
  record["disruptive"] = disruptive;
  record["performance_related"] = is_performance_related(check_id);
  record["user_confirmed"] = true;
  record["user_confirmed_at"] = at;
  // What verify_repair later compares against; it cannot be rebuilt afterwards, so it is captured
  // at confirmation.
  record["before"] = Json{{"benchmark_session", before_session},
                          {"environment", environment_fingerprint()},
                          {"finding_present_at_confirmation", present},
                          {"sibling_findings_at_confirmation", siblings}};
  record["resolved_externally"] = externally;
  record["note"] = note;
  record["automatic_action"] = false;
  return append(std::move(record));
}

// Searches repair records alone, so the id of a verification answers unknown_record. A ledger
// problem is passed on as its own reason, which keeps "cannot read" apart from "not there".
std::pair<Json, std::string> get_repair_record(const Json& record_id) {
  if (!nonempty_text(record_id)) return {Json(), "bad_record_id"};
  LedgerRecords all = records();
  if (!all.reason.empty()) return {Json(), all.reason};
  for (const Json& r : all.records)
    if (r.is_object() && r.value("kind", Json()) == "repair" && r.value("record_id", Json()) == record_id) {
      Json out = r;
      // Redacted again in the returned copy; the ledger file is not rewritten.
      if (out.contains("finding")) out["finding"] = redacted_finding(out["finding"]);
      return {out, ""};
    }
  return {Json(), "unknown_record"};
}

// Nothing is written until the final append, so a refusal leaves the ledger as it was. Nothing
// stops a repair from being verified again; a further call adds another record.
LedgerAnswer verify_repair(const Json& record_id, const Json& after_benchmark_session,
                           const Json& elevated_result, const Json& note, const Json& elevated_job_id) {
  auto [repair, why] = get_repair_record(record_id);
  if (!why.empty()) return refuse(why);
  if (!note.is_null() && !note.is_string()) return refuse("bad_note");
  Json after_session;
  if (!after_benchmark_session.is_null()) {
    auto [session, reason] = complete_session(after_benchmark_session, "bad_after_session",
                                              "unknown_after_session", "after_session_not_complete");
    if (!reason.empty()) return refuse(reason);
    after_session = session;
  }
  const std::string check_id = text_or_empty(repair.value("check_id", Json()));
  const std::string finding_id = text_or_empty(repair.value("finding_id", Json()));
  const std::string fingerprint = text_or_empty(repair.value("finding_fingerprint", Json()));
  const Json before_block = repair.value("before", Json::object());
  const Json siblings =
      before_block.is_object() ? before_block.value("sibling_findings_at_confirmation", Json()) : Json();
  Rerun rerun;
  std::string method = "diagnostic_check";
  Json elevated_evidence;
  // Checks with the admin_ prefix are not run here: the caller hands in the elevated result, which
  // has to show that it was measured after the repair.
  if (check_id.rfind("admin_", 0) == 0) {
    if (!admin_diagnostics::enabled()) return refuse("admin_diagnostics_disabled");
    if (!elevated_result.is_object()) return refuse("elevated_result_required");
    if (!elevated_job_id.is_null() && !elevated_job_id.is_string()) return refuse("bad_elevated_job_id");
    const Json timings = elevated_result.value("check_timings", Json());
    const Json timing = timings.is_object() ? timings.value(check_id, Json()) : Json();
    // The timing may be an object with `started_at` or the bare number itself.
    const Json started = timing.is_object() ? timing.value("started_at", Json()) : timing;
    if (!finite_number(started)) return refuse("elevated_result_no_timestamp");
    const Json confirmed_at = repair.value("user_confirmed_at", Json());
    if (!valid_confirmation_time(confirmed_at)) return refuse("repair_record_bad_confirmation_time");
    // A check started before the confirmation may show the state before the repair: confirmed at
    // 1000 and started at 990 is stale, while equal times pass.
    if (started.get<double>() < confirmed_at.get<double>()) return refuse("elevated_result_stale");
    const Json checks = elevated_result.value("checks", Json());
    const Json check = checks.is_object() ? checks.value(check_id, Json()) : Json();
    if (!check.is_object()) return refuse("elevated_result_missing_check");
    rerun.ran = true;
    rerun.result.check_id = check_id;
    // Anything but a literal true, a missing field included, counts as unavailable.
    rerun.result.available = check.value("available", Json()) == true;
    rerun.result.reason = text_or_empty(check.value("reason", Json()));
    const Json fs = check.value("findings", Json::array());
    if (fs.is_array())
      for (const Json& f : fs) rerun.result.findings.push_back(f);
    method = "admin_diagnostics_job";
    elevated_evidence = Json{{"job_id", elevated_job_id},
                             {"generated_utc", elevated_result.value("generated_utc", Json())},
                             {"check_started_at", started}};
  } else {
    rerun = rerun_check(check_id);
    if (!rerun.ran) return refuse("unknown_check");
  }
  const Json outcome = check_outcome(rerun, finding_id, fingerprint, siblings);
  std::vector<std::string> notes;
  if (nonempty_text(note)) notes.push_back(note.get<std::string>());

  Json before_session;
  const Json before_id = before_block.is_object() ? before_block.value("benchmark_session", Json()) : Json();
  if (before_id.is_string()) {
    // Problems with the before session do not refuse the verification; they leave the deltas
    // unmeasured. A session that is no longer complete adds a note, and one that is gone leaves no
    // trace beyond its id.
    try {
      if (std::optional<Json> s = capture::benchmark_sessions::get_session(before_id.get<std::string>())) {
        const Json state = s->value("state", Json());
        if (state == "complete")
          before_session = *s;
        else
          notes.push_back("before benchmark session " + before_id.get<std::string>() + " is '" +
                          text_or_empty(state) + "', not 'complete' - excluded from measured deltas");
      }
    } catch (const std::exception& e) {
      log_warning(std::string("before benchmark session read failed: ") + e.what());
    }
  }
  const Json environment = environment_fingerprint();
  // The session's start time opens the second reboot window. It is null when no complete before
  // session was found, and that window is then left out.
  const Comparison cmp = compare_environment(
      before_block.is_object() ? before_block.value("environment", Json()) : Json(), environment,
      before_session.is_object() ? before_session.value("started_at", Json()) : Json());
  Deltas deltas = compute_deltas(before_session, after_session);
  for (std::string& n : deltas.notes) notes.push_back(std::move(n));
  // Without this note, an empty `new_findings` could be read as proof that nothing new appeared,
  // when there was no snapshot to tell.
  if (outcome["available"] == true && !outcome["other_findings"].empty() && !siblings.is_array())
    notes.push_back(
        "other findings are present but the repair record has no confirmation-time snapshot to compare "
        "against - "
        "they are listed under other_findings, not claimed as new");
  if (repair.value("resolved_externally", Json()) == true)
    notes.push_back(
        "The finding was already absent when the repair was confirmed (resolved externally): this "
        "verification "
        "cannot attribute the resolution to the repair.");
  // A null match, meaning the finding is absent, does not equal false, so this note needs a
  // finding that is present with other content.
  if (outcome["finding_present"] == true && outcome["fingerprint_match"] == false)
    notes.push_back(
        "finding_definition_changed: the current finding reuses this finding id with DIFFERENT content "
        "(check "
        "version change): it may be a different problem, not proof the repaired one persists.");

  // The first matching case wins. A changed driver list gives "non_like_for_like" even if the
  // finding is gone, and a present finding gives "unresolved" even if the benchmarks improved.
  // "resolved" needs the finding absent and the deltas improved, unchanged or not measured.
  std::string verdict;
  if (!cmp.like_for_like)
    verdict = "non_like_for_like";
  else if (outcome["available"] != true)
    verdict = "check_unavailable";
  else if (outcome["finding_present"] == true)
    verdict = "unresolved";
  else if (deltas.summary == "mixed" || deltas.summary == "regressed")
    verdict = deltas.summary;
  else
    verdict = "resolved";

  std::string joined;
  for (const std::string& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  Json record = Json::object();
  record["schema"] = 1;
  record["kind"] = "verification";
  record["created_at"] = now_s();
  // The link back to the repair, whose own record is not changed. unverified_repairs reads this
  // field to decide which repairs still wait.
  record["repair_record_id"] = record_id;
  record["finding_id"] = finding_id;
  record["check_id"] = check_id;
  record["finding_fingerprint"] = fingerprint;
  record["method"] = method;
  record["before"] =
      Json{{"benchmark_session", before_id},
           {"environment", before_block.is_object() ? before_block.value("environment", Json()) : Json()}};
  // Stores the session's id, not the session, so the ledger does not grow by whole benchmark
  // results.
  record["after"] = Json{{"benchmark_session", after_session.is_object() ? after_benchmark_session : Json()},
                         {"environment", environment},
                         {"check", outcome},
                         {"elevated_evidence", elevated_evidence}};
  record["like_for_like"] = cmp.like_for_like;
  record["drift"] = Json{{"changed", cmp.changed}, {"rebooted", cmp.rebooted}};
  record["warning"] = cmp.warning;
  record["deltas"] = deltas.deltas;
  record["deltas_summary"] = deltas.summary;
  record["unresolved_findings"] = outcome["unresolved_findings"];
  record["new_findings"] = outcome["new_findings"];
  record["preexisting_findings"] = outcome["preexisting_findings"];
  record["result"] = verdict;
  record["note"] = notes.empty() ? Json() : Json(joined);
  record["evidence_use"] = "repair_verification_only";
  record["automatic_action"] = false;
  return append(std::move(record));
}

Json history(const std::optional<std::string>& finding_id, const Json& limit) {
  std::int64_t n = 200;
  try {
    if (limit.is_number_integer()) {
      n = limit.get<std::int64_t>();
    } else if (limit.is_number_float() && std::isfinite(limit.get<double>())) {
      n = static_cast<std::int64_t>(limit.get<double>());
    } else if (limit.is_string()) {
      const std::string t = core::text::trim(limit.get<std::string>());
      std::size_t used = 0;
      const long long v = std::stoll(t, &used, 10);
      // stoll stops at the first character that is no digit: "25x" uses 2 of 3 characters, so it
      // is not taken as 25. Empty, non-numeric or overflowing text throws and lands in the catch
      // below.
      n = used == t.size() ? v : 200;
    }
  } catch (const std::exception&) {
    n = 200;
  }
  // Out-of-range limits are pulled in rather than refused: 0 becomes 1 and 900 becomes 500.
  n = std::clamp<std::int64_t>(n, 1, 500);
  try {
    LedgerRecords all = records();
    Json kept = Json::array();
    for (const Json& r : all.records) {
      // Filtering comes before counting, so `total` is the number of matching records and not the
      // size of the ledger.
      if (finding_id && (!r.is_object() || r.value("finding_id", Json()) != *finding_id)) continue;
      Json copy = r;
      if (copy.is_object() && copy.contains("finding")) copy["finding"] = redacted_finding(copy["finding"]);
      kept.push_back(std::move(copy));
    }
    const std::size_t total = kept.size();
    Json page = Json::array();
    // Takes the last n and keeps ledger order: 7 records with n = 3 start at 4 and give 4, 5 and
    // 6. The comparison comes first because the subtraction is unsigned and would wrap for 2
    // records with n = 3.
    const std::size_t from = total > static_cast<std::size_t>(n) ? total - static_cast<std::size_t>(n) : 0;
    for (std::size_t i = from; i < total; ++i) page.push_back(std::move(kept[i]));
    // An unreadable ledger takes this path too, with ok false, its reason and an empty page, so
    // callers find the same keys either way.
    return Json{{"ok", all.reason.empty()},
                {"store_problem", all.reason.empty() ? Json() : Json(all.reason)},
                {"total", total},
                {"records", std::move(page)}};
  } catch (...) {
    return Json{{"ok", false},
                {"store_problem", "internal_error: " + core::text::error_text(std::current_exception())},
                {"total", 0},
                {"records", Json::array()}};
  }
}

}  // namespace tavrin::diag::remediation

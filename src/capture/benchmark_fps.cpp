/*
 * Collects frame rate captures taken before and after a change, and judges whether the change
 * brought a real gain that can be credited to it. The run in progress is a draft inside the shared
 * results document, altered only within update_results callbacks. The before side must be full
 * before an after window is accepted, and a further before window then archives the draft and
 * starts a new one. The verdict is derived afresh from the document on each request: first
 * completeness, then gain against noise, then attribution, which consults the archive so that one
 * change is not credited twice.
 */
#include "capture/benchmark_fps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>

#include "core/log_hook.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::capture::benchmark {

namespace {

namespace pf = tavrin::platform;

std::mutex FPS_HOOKS_LOCK;  // guards the two hooks below only
// An attribution with empty members is allowed. Windows are then still recorded, but their gain
// cannot be credited.
ChangeAttribution FPS_ATTRIBUTION;
std::function<std::string()> FPS_GPU_READER;

// Returns a copy, so the callbacks run after the lock is released. Calling them under the lock
// would block other threads for their whole duration and deadlock if one of them installed a new
// hook.
ChangeAttribution fps_attribution() {
  std::lock_guard<std::mutex> guard(FPS_HOOKS_LOCK);
  return FPS_ATTRIBUTION;
}

std::string fps_first_adapter_name() {
  try {
    auto rows = pf::wmi().query("ROOT\\CIMV2", "SELECT Name FROM Win32_VideoController");
    if (!rows.ok() || rows.value.empty()) return {};
    return core::text::trim(rows.value.front().text("Name"));
  } catch (...) {
    return {};
  }
}

// An installed reader replaces the built-in query completely: if it throws, the name is empty and
// the adapter query is not tried. The reader is copied out of the lock before it is called.
std::string fps_gpu_name() {
  std::function<std::string()> reader;
  {
    std::lock_guard<std::mutex> guard(FPS_HOOKS_LOCK);
    reader = FPS_GPU_READER;
  }
  try {
    return reader ? reader() : fps_first_adapter_name();
  } catch (...) {
    return {};
  }
}

// Looks up without inserting and without throwing, also when the record is no object. The result
// refers into the record or to a shared null value, so it must not outlive the record or be kept
// across a change to it.
const Json& fps_member(const Json& record, std::string_view key) {
  static const Json none;
  if (!record.is_object()) return none;
  const auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// Zero and negative values give nothing, since a frame rate of 0 means that nothing was measured
// and could not serve as a base for a percentage.
std::optional<double> fps_positive(const Json& record, std::string_view key) {
  const Json& v = fps_member(record, key);
  if (!v.is_number() || v.is_boolean()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || !(d > 0)) return std::nullopt;
  return d;
}

std::optional<double> fps_finite(const Json& v) {
  if (!v.is_number() || v.is_boolean()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

double fps_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// A window is excluded by a non-empty string in "excluded". A missing, null or empty value leaves
// it counted.
bool fps_counts(const Json& w) {
  if (!w.is_object()) return false;
  const Json& ex = fps_member(w, "excluded");
  return !(ex.is_string() && !ex.get<std::string>().empty());
}

// Tests whether the stored data can be used at all, separately from fps_counts, which tests
// whether it was set aside. A window enters the verdict only if it passes both.
bool fps_valid(const Json& w) {
  const Json& p = fps_member(w, "process");
  return p.is_string() && !p.get<std::string>().empty() && fps_positive(w, "fps_avg") &&
         fps_positive(w, "fps_p1");
}

// The writing counterpart of fps_side_of: it creates the side when missing and replaces anything
// that is not an array with an empty one.
Json& fps_side(Json& draft, const char* role) {
  Json& side = draft[role];
  if (!side.is_array()) side = Json::array();
  return side;
}

const Json& fps_side_of(const Json& draft, const char* role) {
  static const Json empty = Json::array();
  const Json& side = fps_member(draft, role);
  return side.is_array() ? side : empty;
}

// Excluded windows give their place back: three stored windows with one excluded count as two, so
// a replacement can be recorded.
int fps_counted_count(const Json& side) {
  int n = 0;
  for (const Json& w : side) n += fps_counts(w) ? 1 : 0;
  return n;
}

// The id must be 16 bytes written as 32 hex digits. A shorter one throws instead of starting a run
// whose id might not be unique; the callers catch this and report that nothing was stored.
Json new_fps_draft(const std::string& game_label) {
  std::string id = pf::random().hex(16);
  if (id.size() != 32) throw std::runtime_error("the random source failed");
  return Json{{"schema_version", FPS_SCHEMA_VERSION},
              {"result_id", id},
              {"created_at", fps_now()},
              {"game_label", game_label.empty() ? Json() : Json(game_label)},
              {"before", Json::array()},
              {"after", Json::array()},
              {"change_sets", Json::object()}};
}

bool fps_draft_usable(const Json& draft) {
  // A missing version reads as null and so differs from the expected one. A draft that fails this
  // test is replaced by a new one at the next recorded window.
  return draft.is_object() && !draft.empty() && fps_member(draft, "schema_version") == FPS_SCHEMA_VERSION;
}

std::string fps_one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Cut to at most `n` bytes without splitting a UTF-8 sequence.
std::string fps_cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  // Steps back while the first byte to be dropped is a continuation byte. For the bytes 61 C3 A9
  // and n = 2, byte 2 is a continuation, so the end moves to 1, where C3 starts a character, and
  // only 61 is kept.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Empty reasons mean that the credit stands and items is not empty. The id may still be null then,
// when the attribution supplies none.
struct FpsCreditResult {
  std::vector<FpsCredit> items;
  Json credit_id = nullptr;
  std::vector<std::string> reasons;
};

// The credit of the counted windows of each side.
FpsCreditResult fps_credit(const Json& draft, const std::vector<Json>& before,
                           const std::vector<Json>& after) {
  FpsCreditResult out;
  const Json& stored_sets = fps_member(draft, "change_sets");
  const Json sets = stored_sets.is_object() ? stored_sets : Json::object();
  // Gathers the distinct change digests of one side. It fails when the side is empty, a window has
  // no digest, or the digest has no stored change set, so the lookups further down always find
  // their key.
  const auto digests = [&](const std::vector<Json>& side, std::set<std::string>& found) {
    for (const Json& w : side) {
      const Json& d = fps_member(w, "changes");
      if (!d.is_string() || !sets.contains(d.get<std::string>())) return false;
      found.insert(d.get<std::string>());
    }
    return !side.empty();
  };
  std::set<std::string> b, a;
  if (!digests(before, b) || !digests(after, a)) {
    out.reasons = {"change_record_unreadable"};
    return out;
  }
  // More than one digest on a side means the recorded changes differed between its windows, so the
  // side describes no single state. Both sides are checked before returning, so both reasons can
  // be reported together.
  if (b.size() > 1) out.reasons.push_back("tavrin_changed_during_before_windows");
  if (a.size() > 1) out.reasons.push_back("tavrin_changed_during_after_windows");
  if (!out.reasons.empty()) return out;
  const ChangeAttribution attribution = fps_attribution();
  try {
    if (!attribution.credited || !attribution.credit_id) throw std::runtime_error("no change attribution");
    out.items = attribution.credited(sets[*b.begin()], sets[*a.begin()]);
    if (out.items.empty()) {
      out.reasons = {"no_recorded_tavrin_change"};
      return out;
    }
    // The id is derived from the credited items alone, which lets fps_result_of recognise the same
    // change in a later run.
    const std::optional<std::string> id = attribution.credit_id(out.items);
    out.credit_id = id ? Json(*id) : Json();
  } catch (...) {
    // Cleared first because items may already be filled when the id fails, and a failed credit
    // must not list changes.
    out = {};
    out.reasons = {"change_record_unreadable"};
  }
  return out;
}

std::vector<Json> fps_counted_valid(const Json& side) {
  std::vector<Json> out;
  for (const Json& w : side)
    if (fps_valid(w) && fps_counts(w)) out.push_back(w);
  return out;
}

// Appends the draft's history record when it has counted after windows.
void fps_archive(Json& data, const Json& draft) {
  // Before windows alone leave no record, because without an after window no change was measured.
  // A single counted after window is enough, even if the run never became complete.
  if (!draft.is_object()) return;
  const std::vector<Json> after = fps_counted_valid(fps_side_of(draft, "after"));
  if (after.empty()) return;
  const std::vector<Json> before = fps_counted_valid(fps_side_of(draft, "before"));
  const FpsCreditResult credit = fps_credit(draft, before, after);
  // This may insert a member, and ordered_json keeps its members in a vector, so references into
  // data can become invalid. The draft passed in must therefore be a copy, not a reference into
  // data.
  Json& history = data["fps_vouch_history"];
  if (!history.is_array()) history = Json::array();
  // The new record goes to the end and the oldest are dropped from the front once the history
  // exceeds FPS_HISTORY_MAX. A change whose record has been dropped is no longer recognised as
  // already measured.
  history.push_back(Json{{"result_id", fps_member(draft, "result_id")},
                         {"process", fps_member(after.front(), "process")},
                         {"credit_id", credit.credit_id},
                         {"after_windows", after.size()},
                         {"created_at", fps_member(draft, "created_at")}});
  while (history.size() > FPS_HISTORY_MAX) history.erase(history.begin());
}

// A field of the wrong type becomes an empty string, or null for the memory size, so the result
// keeps its shape whatever the machine readings hold.
Json fps_specs() {
  const Json specs = machine_specs();
  const Json& cpu = fps_member(specs, "cpu");
  const Json& os = fps_member(specs, "os");
  const Json& ram = fps_member(specs, "ram_gb");
  return Json{{"cpu", cpu.is_string() ? cpu : Json("")},
              {"gpu", fps_gpu_name()},
              {"ram_gb", ram.is_number() ? ram : Json()},
              {"os", os.is_string() ? os : Json("")}};
}

// Fills in the same top-level members as a finished result, with a null measurement, so readers
// need not handle a second layout.
Json fps_not_ready(Json out, std::vector<std::string> reasons, int excluded) {
  out["measurement"] = nullptr;
  out["specs"] = fps_specs();
  out["eligibility"] =
      Json{{"ready", false},     {"positive", false},  {"significant", false},        {"attributed", false},
           {"shareable", false}, {"reasons", reasons}, {"excluded_windows", excluded}};
  out["attribution"] = Json{{"changes", Json::array()}, {"credit_id", nullptr}};
  out["verification"] = Json{{"version", 1}, {"url", nullptr}, {"display_text", nullptr}};
  return out;
}

Json fps_side_record(const std::vector<Json>& windows, double avg_median, double p1_median) {
  return Json{{"n", windows.size()}, {"captures", windows}, {"fps_avg", avg_median}, {"fps_p1", p1_median}};
}

}  // namespace

// A call that has already taken its copy finishes with the old attribution; the new one applies
// from the next read.
void set_change_attribution(ChangeAttribution attribution) {
  std::lock_guard<std::mutex> guard(FPS_HOOKS_LOCK);
  FPS_ATTRIBUTION = std::move(attribution);
}

void set_gpu_name_reader(std::function<std::string()> reader) {
  std::lock_guard<std::mutex> guard(FPS_HOOKS_LOCK);
  FPS_GPU_READER = std::move(reader);
}

// The deviation is that of a sample, dividing by n - 1. For 60, 62 and 70 the median is 62, the
// mean 64 and the squares sum to 56, so the deviation is sqrt(28), about 5.29. A single value
// returns early with 0, which avoids a division by zero.
std::pair<double, double> median_sd(std::vector<double> values) {
  if (values.empty()) return {0.0, 0.0};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  if (n < 2) return {median, 0.0};
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(n);
  double ss = 0;
  for (double v : values) ss += (v - mean) * (v - mean);
  return {median, std::sqrt(ss / static_cast<double>(n - 1))};
}

// Rounds down so that a displayed rate never claims more than was measured: 59.96 becomes 59.9,
// not 60.0. A missing or non-finite value is returned unchanged.
std::optional<double> fps_display_floor(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return value;
  // The small allowance keeps a value stored as 67.9 (679.0000…01 or
  // 678.9999…9 times ten) at 67.9.
  return std::floor(*value * 10.0 + 1e-9) / 10.0;
}

// Checks the capture itself first, then takes the fingerprint, and only then opens the store,
// where the rules that depend on earlier windows are applied. On failure the string is the reason;
// on success it is a message that names the window.
std::pair<bool, std::string> record_fps_capture(const std::string& role, const Json& capture_result,
                                                const std::string& game_label) {
  if (role != "before" && role != "after") return {false, "role must be one of ('before', 'after')"};
  const Json& captured = fps_member(capture_result, "captured");
  if (!captured.is_boolean() || !captured.get<bool>())
    return {false, "only a successful real capture can be recorded"};
  const Json& metrics = fps_member(capture_result, "metrics");
  for (const char* key : {"fps_avg", "fps_p1"})
    if (!fps_positive(metrics, key))
      return {false, std::string("capture lacks a real ") + key + " \u2014 not recordable"};
  // The name is normalised before it is stored, because later comparisons are exact and a
  // difference in case or outer blanks would look like another game.
  const Json& process_value = fps_member(capture_result, "process");
  const std::string process =
      process_value.is_string() ? core::text::lower(core::text::trim(process_value.get<std::string>())) : "";
  if (process.empty()) return {false, "capture has no process identity \u2014 not recordable"};

  // The fingerprint before the store lock.
  Json fingerprint;
  const ChangeAttribution attribution = fps_attribution();
  try {
    // A failed fingerprint does not stop the recording. The window is kept with a null digest and
    // the measurement stays usable, but fps_credit later answers change_record_unreadable.
    fingerprint = attribution.current_changes ? attribution.current_changes()
                                              : Json{{"ok", false}, {"reason", "no change attribution"}};
  } catch (const std::exception& e) {
    fingerprint = Json{{"ok", false}, {"reason", e.what()}};
  }
  const bool fingerprint_read =
      fps_member(fingerprint, "ok") == true && fps_member(fingerprint, "digest").is_string();

  // A capture without an id is recorded with null. It then skips the duplicate check below, and
  // exclude_fps_capture cannot find it.
  const Json& id_value = fps_member(capture_result, "capture_id");
  const Json capture_id = id_value.is_string() && !id_value.get<std::string>().empty() ? id_value : Json();
  // A missing time is stored as null and does not refuse the window, but it later prevents
  // attribution with window_times_unknown.
  const auto at = fps_finite(fps_member(capture_result, "captured_at"));
  const auto duration = fps_finite(fps_member(capture_result, "duration_s"));
  const double fps_avg = *fps_positive(metrics, "fps_avg");
  Json entry = {{"capture_id", capture_id},
                {"captured_at", at ? Json(*at) : Json()},
                {"duration_s", duration ? Json(*duration) : Json()},
                {"process", process},
                {"fps_avg", fps_avg},
                {"fps_p1", *fps_positive(metrics, "fps_p1")},
                {"changes", fingerprint_read ? fingerprint["digest"] : Json()}};

  // Carries the reason out of the callback, which can only return a bool. It is examined before
  // saved, so the caller gets the exact rule instead of the general message about storage.
  std::optional<std::string> refusal;
  int counted_now = 0;
  bool saved = false;
  try {
    saved = update_results([&](Json& data) {
      // Works on a copy that is put back only at the end, so a refusal leaves the stored draft as
      // it was.
      Json draft = fps_member(data, "fps_vouch");
      if (!fps_draft_usable(draft)) draft = new_fps_draft(game_label);
      // Any stored after window triggers this, even an excluded one, so a before window can no
      // longer be replaced once the after side has begun. None of the refusals below applies to
      // the empty new draft, so the archived run is not lost to a later refusal.
      if (role == "before" && !fps_side_of(draft, "after").empty()) {
        fps_archive(data, draft);
        draft = new_fps_draft(game_label);
      }
      const Json& before = fps_side_of(draft, "before");
      const Json& after = fps_side_of(draft, "after");
      std::vector<std::string> processes;
      for (const Json* side : {&before, &after})
        for (const Json& w : *side) {
          const Json& p = fps_member(w, "process");
          if (p.is_string()) processes.push_back(p.get<std::string>());
        }
      // Excluded windows are compared as well, so the game of a run stays fixed from its first
      // window until a new run starts.
      if (!processes.empty() && std::find(processes.begin(), processes.end(), process) == processes.end()) {
        refusal = "capture is from '" + process + "' but this run measures '" + processes.front() +
                  "' \u2014 one game per result";
        return false;
      }
      // Excluded windows are searched too, so a capture that was set aside cannot return under the
      // same id.
      if (!capture_id.is_null())
        for (const Json* side : {&before, &after})
          for (const Json& w : *side)
            if (fps_member(w, "capture_id") == capture_id) {
              refusal = "this capture window is already recorded";
              return false;
            }
      const Json& mine = role == "before" ? before : after;
      // The limit keeps a run from being improved by adding captures until the median looks good.
      if (fps_counted_count(mine) >= FPS_MIN_WINDOWS) {
        refusal = "this run already has its " + std::to_string(FPS_MIN_WINDOWS) + " " + role +
                  " windows; the first windows are the ones that count";
        return false;
      }
      // Guarantees that no after window is stored against an incomplete base. Exclusions count
      // here: with one before window set aside, a replacement is needed first.
      if (role == "after" && fps_counted_count(before) < FPS_MIN_WINDOWS) {
        refusal = "capture all " + std::to_string(FPS_MIN_WINDOWS) +
                  " before windows first, then make the change, then capture the after windows";
        return false;
      }
      // Unlike the limit above, this one includes excluded windows, so repeated excluding and
      // recording cannot make the document grow without end.
      if (static_cast<int>(mine.size()) >= FPS_MAX_STORED_WINDOWS) {
        refusal = "too many windows in this run; start a new run";
        return false;
      }
      // Creating a missing side can move the members of the draft, so the count below reads the
      // side again instead of using the earlier references.
      fps_side(draft, role.c_str()).push_back(entry);
      // Change sets are stored once per digest and shared by the windows that name it. The window
      // entry itself holds only the digest.
      if (fingerprint_read) {
        Json& sets = draft["change_sets"];
        if (!sets.is_object()) sets = Json::object();
        const Json& changes = fps_member(fingerprint, "changes");
        sets[fingerprint["digest"].get<std::string>()] = changes.is_object() ? changes : Json::object();
      }
      // The latest non-empty label wins, and an empty one leaves the stored label alone.
      if (!game_label.empty()) draft["game_label"] = game_label;
      counted_now = fps_counted_count(fps_side_of(draft, role.c_str()));
      data["fps_vouch"] = std::move(draft);
      return true;
    });
  } catch (...) {
    core::log_hook::emit(
        core::log_hook::Level::warning, "benchmark",
        "FPS capture window not recorded: " + core::text::error_text(std::current_exception()));
    saved = false;
  }
  if (refusal) return {false, *refusal};
  if (!saved) return {false, "could not persist the capture window \u2014 not recorded"};
  return {true, role + " window " + std::to_string(counted_now) + " recorded (" + process + ", " +
                    fps_one_decimal(fps_avg) + " avg FPS)"};
}

// Returns true when the window is excluded afterwards, whether by this call or an earlier one. An
// unknown id, an empty argument or a failed save gives false.
bool exclude_fps_capture(const std::string& capture_id, const std::string& reason) {
  if (capture_id.empty() || reason.empty()) return false;
  bool found = false, already = false;
  bool saved = false;
  try {
    saved = update_results([&](Json& data) {
      Json& draft = data["fps_vouch"];
      if (!draft.is_object()) return false;
      for (const char* role : {"before", "after"}) {
        Json& side = draft[role];
        if (!side.is_array()) continue;
        for (Json& w : side) {
          if (!w.is_object() || fps_member(w, "capture_id") != capture_id) continue;
          found = true;
          // The first reason is kept. Returning false reports that there is nothing to save, and
          // the already flag still makes the whole call succeed.
          if (!fps_counts(w)) {
            already = true;
            return false;
          }
          w["excluded"] = fps_cut(reason, FPS_EXCLUDED_MAX);
          return true;
        }
      }
      return false;
    });
  } catch (...) {
    return false;
  }
  if (!found) return false;
  return already || saved;
}

// Archives the current run and starts an empty one without a label. The new id is returned only
// once the save has succeeded, so a caller never receives the id of a run that was not stored.
std::optional<std::string> reset_fps_result() {
  std::string id;
  try {
    const bool saved = update_results([&](Json& data) {
      const Json current = fps_member(data, "fps_vouch");  // a copy: the archive grows `data`
      fps_archive(data, current);
      Json draft = new_fps_draft("");
      id = draft["result_id"].get<std::string>();
      data["fps_vouch"] = std::move(draft);
      return true;
    });
    if (!saved) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return id;
}

// Works in two steps. Problems with the stored data end in a result that is not ready and has no
// figures; after that the figures are always given, and further reasons only decide whether the
// gain is positive, significant and attributed.
Json fps_result_of(const Json& document) {
  const Json& stored = fps_member(document, "fps_vouch");
  const Json draft = stored.is_object() ? stored : Json::object();
  Json out = {
      {"schema_version", FPS_SCHEMA_VERSION},
      {"result_id", fps_member(draft, "result_id").is_string() ? fps_member(draft, "result_id") : Json()},
      {"created_at", fps_finite(fps_member(draft, "created_at")) ? fps_member(draft, "created_at") : Json()}};
  std::vector<std::string> reasons;
  int excluded = 0;
  std::vector<Json> before, after;
  bool ignored = false;
  for (const char* role : {"before", "after"})
    for (const Json& w : fps_side_of(draft, role)) {
      // Validity is tested first, so a damaged window that was also excluded counts as ignored and
      // not as excluded. One such window is enough to keep the result from being ready.
      if (!fps_valid(w)) {
        ignored = true;
        continue;
      }
      if (!fps_counts(w)) {
        ++excluded;
        continue;
      }
      (std::string(role) == "before" ? before : after).push_back(w);
    }
  // The first before window names the game, or the first after window when there is no before.
  // With neither, the process is null.
  const Json& first = !before.empty() ? before.front() : !after.empty() ? after.front() : Json();
  const Json process = fps_member(first, "process");
  const Json& label = fps_member(draft, "game_label");
  out["game"] = Json{{"process", process},
                     {"label", label.is_string() && !label.get<std::string>().empty() ? label : process}};

  if (draft.empty())
    reasons.push_back("no_result");
  else if (fps_member(draft, "schema_version") != FPS_SCHEMA_VERSION)
    reasons.push_back("stale_schema");
  if (ignored) reasons.push_back("invalid_entries_ignored");
  std::set<std::string> processes;
  for (const auto* side : {&before, &after})
    for (const Json& w : *side) processes.insert(w["process"].get<std::string>());
  if (processes.size() > 1) reasons.push_back("process_mismatch");
  // Only valid windows that were not excluded are counted here, so two usable before windows give
  // "need_more_before_windows:2/3".
  if (static_cast<int>(before.size()) < FPS_MIN_WINDOWS)
    reasons.push_back("need_more_before_windows:" + std::to_string(before.size()) + "/3");
  if (static_cast<int>(after.size()) < FPS_MIN_WINDOWS)
    reasons.push_back("need_more_after_windows:" + std::to_string(after.size()) + "/3");
  // The code below depends on this return: it divides by the number of windows and reads the first
  // before window without checking again.
  if (!reasons.empty()) return fps_not_ready(std::move(out), std::move(reasons), excluded);

  const auto values = [](const std::vector<Json>& side, const char* key) {
    std::vector<double> v;
    for (const Json& w : side) v.push_back(w[key].get<double>());
    return v;
  };
  const auto [b_avg, b_avg_sd] = median_sd(values(before, "fps_avg"));
  const auto [a_avg, a_avg_sd] = median_sd(values(after, "fps_avg"));
  const auto [b_p1, b_p1_sd] = median_sd(values(before, "fps_p1"));
  const auto [a_p1, a_p1_sd] = median_sd(values(after, "fps_p1"));
  const double nb = static_cast<double>(before.size());
  const double na = static_cast<double>(after.size());
  // Twice the standard error of the difference, but at least 1 FPS. With three windows and a
  // deviation of 5.29 on both sides this is 2 x sqrt(28/3 + 28/3), about 8.64, so a smaller rise
  // counts as noise.
  const double avg_threshold =
      std::max(1.0, 2.0 * std::sqrt(b_avg_sd * b_avg_sd / nb + a_avg_sd * a_avg_sd / na));
  const double p1_threshold = std::max(1.0, 2.0 * std::sqrt(b_p1_sd * b_p1_sd / nb + a_p1_sd * a_p1_sd / na));
  const double d_avg = a_avg - b_avg;
  const double d_p1 = a_p1 - b_p1;
  // Both the average and the p1 figure must rise. A gain of 10 in the average with a loss of 1 in
  // p1 is not positive, and a loss is reported as such and not as noise.
  const bool positive = d_avg > 0 && d_p1 > 0;
  const bool significant = d_avg >= avg_threshold && d_p1 >= p1_threshold;
  if (!positive)
    reasons.push_back("not_positive");
  else if (!significant)
    reasons.push_back("below_noise_floor");

  // Kept apart from the other reasons, because the result counts as attributed exactly when this
  // list stays empty. A weak gain can therefore still be attributed.
  std::vector<std::string> attribution_reasons;
  const FpsCreditResult credit = fps_credit(draft, before, after);
  attribution_reasons = credit.reasons;
  bool times_known = true;
  // The infinities let the first time replace them in each min and max. The four values are used
  // only when all windows have a time.
  double last_before = -INFINITY, first_before = INFINITY, first_after = INFINITY, last_after = -INFINITY;
  for (const auto* side : {&before, &after})
    for (const Json& w : *side) {
      const auto t = fps_finite(fps_member(w, "captured_at"));
      if (!t) {
        times_known = false;
        continue;
      }
      if (side == &before) {
        last_before = std::max(last_before, *t);
        first_before = std::min(first_before, *t);
      } else {
        first_after = std::min(first_after, *t);
        last_after = std::max(last_after, *t);
      }
    }
  if (!times_known) {
    attribution_reasons.push_back("window_times_unknown");
  } else {
    // The latest before window must not lie after the earliest after window, while equal times
    // pass. The span runs from the first before window to the last after window, as a long gap
    // leaves room for other influences.
    if (first_after < last_before) attribution_reasons.push_back("windows_out_of_order");
    if (last_after - first_before > FPS_MAX_SPAN_S) attribution_reasons.push_back("windows_too_far_apart");
  }
  // Looks for an archived run of the same game with the same credited change. The run's own id is
  // skipped so that its archive record cannot block it. Without a credit id there is nothing to
  // compare and the search is left out.
  if (credit.credit_id.is_string()) {
    const Json& history = fps_member(document, "fps_vouch_history");
    if (history.is_array())
      for (const Json& h : history)
        if (fps_member(h, "credit_id") == credit.credit_id && fps_member(h, "process") == process &&
            fps_member(h, "result_id") != out["result_id"]) {
          attribution_reasons.push_back("change_already_measured");
          break;
        }
  }
  const bool attributed = attribution_reasons.empty();
  for (std::string& r : attribution_reasons) reasons.push_back(std::move(r));

  // A base of 0 gives null instead of a division by zero. A rise from 60 to 66 gives 10.0.
  const auto pct = [](double delta, double base) { return base == 0 ? Json() : Json(delta / base * 100.0); };
  // The figures are stored unrounded. The window length is taken from the first before window
  // alone and is null when that window has no duration.
  out["measurement"] = Json{{"tool", "PresentMon"},
                            {"tool_line", "2.x"},
                            {"window_seconds", fps_member(before.front(), "duration_s")},
                            {"aggregation", "median_of_capture_windows"},
                            {"before", fps_side_record(before, b_avg, b_p1)},
                            {"after", fps_side_record(after, a_avg, a_p1)},
                            {"delta",
                             {{"fps_avg", d_avg},
                              {"fps_p1", d_p1},
                              {"fps_avg_pct", pct(d_avg, b_avg)},
                              {"fps_p1_pct", pct(d_p1, b_p1)}}},
                            {"noise",
                             {{"method", "two_sigma_pooled_with_absolute_floor"},
                              {"fps_avg_threshold", avg_threshold},
                              {"fps_p1_threshold", p1_threshold},
                              {"before_fps_avg_sd", b_avg_sd},
                              {"after_fps_avg_sd", a_avg_sd},
                              {"before_fps_p1_sd", b_p1_sd},
                              {"after_fps_p1_sd", a_p1_sd}}}};
  out["specs"] = fps_specs();
  // Sharing needs all three verdicts at once, so a clear gain without a credited change is shown
  // but not shareable.
  out["eligibility"] = Json{{"ready", true},
                            {"positive", positive},
                            {"significant", significant},
                            {"attributed", attributed},
                            {"shareable", positive && significant && attributed},
                            {"reasons", reasons},
                            {"excluded_windows", excluded}};
  Json labels = Json::array();
  for (const FpsCredit& c : credit.items) labels.push_back(c.label);
  out["attribution"] = Json{{"changes", std::move(labels)}, {"credit_id", credit.credit_id}};
  out["verification"] = Json{{"version", 1}, {"url", nullptr}, {"display_text", nullptr}};
  return out;
}

// On an error an empty document is evaluated instead, so the caller gets the usual layout with the
// reason no_result, and the cause is found only in the log.
Json fps_result() {
  try {
    return fps_result_of(load_results());
  } catch (...) {
    core::log_hook::emit(
        core::log_hook::Level::warning, "benchmark",
        "FPS result could not be built: " + core::text::error_text(std::current_exception()));
    return fps_result_of(Json::object());
  }
}

}  // namespace tavrin::capture::benchmark

/*
 * Decides whether a window of frame statistics may count as evidence, and builds the records that
 * say so. A CollectionWindow takes its target through normalize_target, stamps its start, and must
 * be finished before qualify will copy the metrics and add the qualification fields. The gates
 * read those fields back: is_qualified checks one record, is_coverage_qualified demands two
 * stricter fields, and pair_coverage_qualified applies that to two arms and compares their targets
 * with same_target. A window's end stamps and refusal reason are shared between threads under its
 * own mutex. The event clock diagnostics stand apart and only describe timestamps.
 */
#include "capture/capture_evidence.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture {

namespace wp = tavrin::platform::winpath;

// Nothing in this source file takes this lock; CollectionWindow guards its own state with a
// private mutex instead.
core::RankedRecursiveMutex<core::LockRank::publication> PUBLICATION_LOCK{
    "PUBLICATION_LOCK of capture_evidence"};

namespace {

bool plain_integer(const Json& v) { return v.is_number_integer(); }  // never a truth value or a float

double as_double(const Json& v) { return v.get<double>(); }

bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// One path as Windows compares it: the long prefix dropped, "/" and "\"
// unified, repeated separators and "." / ".." resolved (the same textual
// resolution the link-safe writer uses), then case-folded. A relative path has
// nothing to resolve ".." against and keeps its segments.
std::string normalize_path(std::string_view p) {
  std::string s;
  try {
    s = core::safe_write::absolute_path(p);
  } catch (const std::exception&) {
    // When absolute_path throws, the path is still unified textually, so the target is normalised
    // rather than refused.
    s = wp::normalize(wp::strip_long_prefix(p));
  }
  return wp::fold(s);
}

std::string fold_name(std::string_view name) {
  // Falls back to lower when casefold yields no value, so a name is never a reason to refuse here.
  return core::text::casefold(name).value_or(core::text::lower(name));
}

// A text field of the input: nullopt (identity refused) when present with a
// value that is neither null nor text; an empty text when absent or empty.
std::optional<std::string> text_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Expects a target that normalize_target has already built, where an empty name or path has been
// left out.
bool full_identity(const Json& t) {
  return non_empty_text(t.value("name", Json())) && t.contains("path") && t["path"].is_string() &&
         wp::is_absolute(t["path"].get_ref<const std::string&>());
}

}  // namespace

bool number(const Json& value) {
  if (value.is_number_integer()) return true;
  return value.is_number_float() && std::isfinite(value.get<double>());
}

// Builds a fresh record from the identity fields alone, so other keys of the input are dropped. An
// exception on the way, such as from a path helper, becomes a refusal.
std::optional<Json> normalize_target(const Json& value) {
  try {
    if (!value.is_object()) return std::nullopt;
    const Json pid = value.value("pid", Json());
    if (!plain_integer(pid)) return std::nullopt;
    // Signed and unsigned integers are tested apart because a large unsigned value read as int64
    // would turn negative and be refused.
    if (pid.is_number_unsigned() ? pid.get<std::uint64_t>() == 0 : pid.get<std::int64_t>() <= 0)
      return std::nullopt;
    // `created` wins whenever the key is there, even holding null.
    const Json created = value.contains("created") ? value["created"] : value.value("create_time", Json());
    if (!number(created) || !(as_double(created) > 0)) return std::nullopt;
    // With both keys present the values must agree: created 5 with create_time 5.0 passes, 5 with
    // 6 is refused. With create_time alone the value is compared with itself and passes.
    if (value.contains("create_time")) {
      const Json& alias = value["create_time"];
      if (!number(alias) || as_double(alias) != as_double(created)) return std::nullopt;
    }
    auto name = text_field(value, "name");
    auto path = text_field(value, "path");
    if (!name || !path) return std::nullopt;
    Json out = Json::object();
    out["pid"] = pid;
    out["created"] = created;
    // An empty field is left out, so an absent, null or empty name gives the same target and
    // same_target sees no difference.
    if (!name->empty()) out["name"] = fold_name(*name);
    if (!path->empty()) out["path"] = normalize_path(*path);
    // Unlike name and path, a null here is not treated as absent: it is no integer, so the whole
    // identity is refused.
    if (value.contains("creation_ticks")) {
      const Json& ticks = value["creation_ticks"];
      if (!plain_integer(ticks)) return std::nullopt;
      if (ticks.is_number_unsigned() ? ticks.get<std::uint64_t>() == 0 : ticks.get<std::int64_t>() <= 0)
        return std::nullopt;
      out["creation_ticks"] = ticks;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Compares the normalised forms, so two invalid records are never the same target, even when they
// are identical.
bool same_target(const Json& a, const Json& b) {
  auto x = normalize_target(a);
  auto y = normalize_target(b);
  if (!x || !y) return false;
  for (const char* key : {"pid", "created", "name", "path", "creation_ticks"}) {
    const bool in_x = x->contains(key), in_y = y->contains(key);
    if (in_x != in_y) return false;
    if (!in_x) continue;
    const Json &u = (*x)[key], &v = (*y)[key];
    if (u.is_number() && v.is_number()) {
      // A float on either side makes the comparison numeric, so created 5 equals 5.0. Two integers
      // are compared as integers, because large creation_ticks that differ by one can become equal
      // once converted to double.
      if (u.is_number_float() || v.is_number_float()) {
        if (as_double(u) != as_double(v)) return false;
      } else if (u != v) {
        return false;
      }
    } else if (u != v) {
      return false;
    }
  }
  return true;
}

bool is_qualified(const Json& metrics) {
  try {
    if (!metrics.is_object()) return false;
    const Json version = metrics.value("qualification_version", Json());
    // The type check comes first, so a version of 1.0 or true is refused before its value is read.
    if (!plain_integer(version) || version.get<std::int64_t>() != QUALIFICATION_VERSION) return false;
    // The comparison is with a JSON truth value, so a 1 or the text "true" does not count as
    // complete.
    if (metrics.value("collection_complete", Json()) != Json(true)) return false;
    if (metrics.value("completion_state", Json()) != Json("complete")) return false;
    if (!non_empty_text(metrics.value("capture_id", Json()))) return false;
    const Json start = metrics.value("start_ts", Json()), end = metrics.value("end_ts", Json());
    if (!number(start) || !number(end) || !(as_double(end) > as_double(start))) return false;
    auto target = normalize_target(metrics.value("target", Json()));
    // The stored target is normalised again instead of being taken as it stands, so a record from
    // elsewhere meets the same identity rules as a new window.
    return target && full_identity(*target);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_coverage_qualified(const Json& metrics) {
  // is_qualified must run first: it proves that metrics is an object, which the value lookups
  // after it need.
  return is_qualified(metrics) && metrics.value("coverage_complete", Json()) == Json(true) &&
         metrics.value("event_clock_qualification", Json()) == Json("validated");
}

bool pair_coverage_qualified(const Json& pair) {
  try {
    if (!pair.is_object()) return false;
    const Json frames = pair.value("frame_provenance", Json());
    const Json ids = pair.value("capture_ids", Json());
    const Json session = pair.value("session_id", Json());
    if (!frames.is_array() || frames.size() != 2) return false;
    if (!ids.is_array() || ids.size() != 2 || !non_empty_text(ids[0]) || !non_empty_text(ids[1]))
      return false;
    if (!non_empty_text(session)) return false;
    for (std::size_t i = 0; i < 2; ++i) {
      const Json& f = frames[i];
      // This gate comes before the direct key lookups below, since it proves that capture_id,
      // target, start_ts and end_ts exist in the frame record.
      if (!is_coverage_qualified(f)) return false;
      if (f["capture_id"] != ids[i]) return false;
      if (f.value("session_id", Json()) != session) return false;
    }
    if (ids[0] == ids[1]) return false;
    if (!same_target(frames[0]["target"], frames[1]["target"])) return false;
    // The arms must be listed in time order. Touching windows pass: a first arm ending at 10 and a
    // second starting at 10 do not overlap, while a second starting at 9 is refused.
    return !(as_double(frames[0]["end_ts"]) > as_double(frames[1]["start_ts"]));
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

Json clock_unavailable() {
  return {{"status", "unavailable"}, {"reason", "Helper event timestamps are missing or invalid."}};
}

Json clock_diagnostic(bool ordered, const Json& first, const Json& last, const Json& span) {
  return Json{{"status", ordered ? "observed" : "discontinuous"},
              {"ordered", ordered},
              {"first_qpc_ms", first},
              {"last_qpc_ms", last},
              {"span_ms", span},
              {"coverage_qualified", false}};
}

}  // namespace

Json event_clock_diagnostic(const Json& rows) {
  if (!rows.is_array() || rows.empty()) return clock_unavailable();
  // The timestamps are kept as JSON values so that integers are reported, and subtracted, as
  // integers.
  std::vector<Json> stamps;
  stamps.reserve(rows.size());
  for (const Json& row : rows) {
    if (!row.is_object()) return clock_unavailable();
    const Json q = row.value("qpc_ms", Json());
    if (!number(q) || as_double(q) < 0) return clock_unavailable();
    stamps.push_back(q);
  }
  bool ordered = true;
  // Equal neighbours still count as ordered; only a step backwards breaks the order.
  for (std::size_t i = 1; i < stamps.size(); ++i)
    if (as_double(stamps[i]) < as_double(stamps[i - 1])) ordered = false;
  const Json& first = stamps.front();
  const Json& last = stamps.back();
  Json span = nullptr;
  // Stamps 1000, 1016, 1033 give a span of 33. Stamps 1000, 1016, 990 are discontinuous and keep a
  // null span, since last minus first would not measure elapsed time.
  if (ordered) {
    if (first.is_number_integer() && last.is_number_integer())
      span = last.get<std::int64_t>() - first.get<std::int64_t>();
    else
      span = as_double(last) - as_double(first);
  }
  return clock_diagnostic(ordered, first, last, span);
}

Json event_clock_diagnostic(std::span<const double> qpc_ms) {
  if (qpc_ms.empty()) return clock_unavailable();
  bool ordered = true;
  for (std::size_t i = 0; i < qpc_ms.size(); ++i) {
    // The scan goes on after a backward step, so a later NaN or negative stamp still makes the
    // whole result unavailable rather than discontinuous.
    if (!std::isfinite(qpc_ms[i]) || qpc_ms[i] < 0) return clock_unavailable();
    if (i > 0 && qpc_ms[i] < qpc_ms[i - 1]) ordered = false;
  }
  const double first = qpc_ms.front(), last = qpc_ms.back();
  return clock_diagnostic(ordered, first, last, ordered ? Json(last - first) : Json());
}

std::string new_capture_id() { return platform::random().hex(16); }

double monotonic_seconds() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }
double wall_seconds() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

CollectionWindow::CollectionWindow(double seconds, const Json& target, std::optional<std::string> session_id,
                                   SecondsClock clock, SecondsClock wall_clock)
    : seconds_(seconds),
      session_id_(std::move(session_id)),
      clock_(clock ? std::move(clock) : SecondsClock(monotonic_seconds)),
      wall_clock_(wall_clock ? std::move(wall_clock) : SecondsClock(wall_seconds)) {
  // The target and duration are checked before either clock is read, so a refused window has no
  // start and the checking time is not counted in the interval.
  auto t = normalize_target(target);
  if (!t || !full_identity(*t) || !std::isfinite(seconds) || !(seconds > 0))
    throw std::invalid_argument(std::string(kWindowRefusal));
  target_ = std::move(*t);
  start_mono_ = clock_();
  start_ts_ = wall_clock_();
}

void CollectionWindow::invalidate(std::string reason) {
  std::lock_guard lock(mutex_);
  // finish keeps to the same rule, so whichever cause is recorded first is the one reported.
  if (!reason_) reason_ = std::move(reason);
}

bool CollectionWindow::finish() {
  std::lock_guard lock(mutex_);
  // The end is stamped once, so a call made too early cannot be repaired by calling again later:
  // the short interval stays on record.
  if (!end_mono_) {
    end_mono_ = clock_();
    end_ts_ = wall_clock_();
  }
  // With 10 seconds asked for, a start at 100 and an end at 109.5 leave 9.5, which is too short.
  // Elapsed time comes from the monotonic clock, so wall clock adjustments do not affect this
  // test.
  if (*end_mono_ - start_mono_ < seconds_) {
    if (!reason_) reason_ = "The collector ended before the requested interval completed.";
  } else if (!(*end_ts_ > start_ts_)) {
    if (!reason_) reason_ = "The wall clock changed during collection; the interval cannot be attributed.";
  }
  return !reason_;
}

std::optional<Json> CollectionWindow::qualify(const Json& metrics, const std::string& capture_id,
                                              std::optional<std::string> process,
                                              std::string_view evidence_kind) const {
  std::lock_guard lock(mutex_);
  // A call before finish yields nothing, and so does one after a late invalidate, even if finish
  // had already answered true.
  if (!end_mono_ || reason_ || !metrics.is_object() || metrics.empty()) return std::nullopt;
  Json out = metrics;
  // These assignments replace fields of the same name in the metrics, so a caller's own values
  // cannot survive. An empty capture_id is stored as given, and is_qualified then refuses the
  // record.
  out["capture_id"] = capture_id;
  out["process"] = process ? Json(*process) : Json(nullptr);
  out["target"] = target_;
  out["session_id"] = session_id_ ? Json(*session_id_) : Json(nullptr);
  out["start_ts"] = start_ts_;
  out["end_ts"] = *end_ts_;
  out["requested_duration_s"] = seconds_;
  out["collection_elapsed_s"] = *end_mono_ - start_mono_;
  out["qualification_version"] = QUALIFICATION_VERSION;
  out["completion_state"] = "complete";
  out["collection_complete"] = true;
  // These two values are fixed, so a record from here can pass is_qualified but not
  // is_coverage_qualified.
  out["coverage_complete"] = false;
  out["event_clock_qualification"] = "unvalidated";
  out["evidence_kind"] = evidence_kind;
  return out;
}

// The end stamps and the reason are read under the lock because finish or invalidate may be
// writing them; the start values are set in the constructor and need none.
std::optional<double> CollectionWindow::end_mono() const {
  std::lock_guard lock(mutex_);
  return end_mono_;
}

std::optional<double> CollectionWindow::end_ts() const {
  std::lock_guard lock(mutex_);
  return end_ts_;
}

std::optional<std::string> CollectionWindow::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace tavrin::capture

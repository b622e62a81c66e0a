/*
 * Keeps one JSON document of benchmark runs and works out before-and-after comparisons from it. A
 * run is measured first with no lock held; update_results then reads the document again under
 * STORE_LOCK, lets a callback edit it and writes it back whole. How that read went decides what a
 * save may do: a missing file is created, a damaged one is renamed aside first, and an unreadable
 * one is left untouched. The comparison works on a loaded copy: it takes rounded differences of
 * the two runs and gates them by the thresholds of the stored noise record. Registry, fsutil and
 * sc probes supply the signs that are stamped into the original reference.
 */
#include "capture/benchmark_results.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "capture/benchmark_answers.h"
#include "core/base_commands.h"
#include "core/capacity.h"
#include "core/file_commit.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/paths.h"
#include "core/registry_write.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "observe/cpu_topology.h"
#include "optimize/storage_output.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/status.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::benchmark {

namespace {

using platform::RootKey;
namespace pf = tavrin::platform;
using core::log_hook::Level;

constexpr const char* kResultsLogger = "benchmark";

void results_log(Level level, std::string message) {
  core::log_hook::emit(level, kResultsLogger, std::move(message));
}

double rnd(double v, int decimals) { return core::number_format::round_half_even(v, decimals); }

// The value must be finite and fit a 64-bit integer, since the cast of anything else is undefined.
std::int64_t rnd_whole(double v) { return static_cast<std::int64_t>(rnd(v, 0)); }

// Gives a shared null instead of failing, so lookups can be nested without a check at each level.
// The result is a reference into `record` (or to the static null), so `record` must outlive it; do
// not pass a temporary and keep the answer.
const Json& results_member(const Json& record, std::string_view key) {
  static const Json none;
  if (!record.is_object()) return none;
  const auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// An empty object counts as no record: a stored "original" of {} is treated like an absent one and
// gets filled by the next run.
bool non_empty_object(const Json& v) { return v.is_object() && !v.empty(); }

// The known keys that must hold an object when present.
constexpr std::string_view kObjectKeys[] = {"baseline", "after", "original", "noise"};

// Whether a parsed document passes the field checks.
bool results_fields_ok(const Json& doc) {
  if (!doc.is_object()) return false;
  for (std::string_view key : kObjectKeys) {
    // An absent key and an explicit null both arrive here as null, so both pass. An array, a
    // string or a number under one of the known keys condemns the whole document, while other keys
    // are not looked at.
    const Json& v = results_member(doc, key);
    if (!v.is_null() && !v.is_object()) return false;
  }
  return true;
}

// Refusing NaN and infinity here is what makes results_text throw, so that a document the reader
// could reject is not written.
core::JsonWriteOptions results_write_options() {
  core::JsonWriteOptions o;
  o.indent = 2;
  o.allow_nan = false;
  return o;
}

double results_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// Not recursive: a callback given to update_results must not call update_results again or lock
// store_lock(), or the thread would block on itself.
std::mutex STORE_LOCK;

// ---- Signs of prior optimization ------------------------------------------------------------

// A registry value stored as a number; nothing when it is absent, unreadable
// or of another kind.
std::optional<std::int64_t> sign_registry_number(RootKey hive, const char* path, const char* name) {
  const core::RegistryRead read = core::read_registry_tristate(hive, path, name);
  // A value that is absent and one that could not be read are merged here, because neither can
  // count as a sign.
  if (read.state != core::READ_VALUE) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&read.value.storage())) return *v;
  // An unsigned value above INT64_MAX would change its meaning in the cast, so it is answered as
  // nothing.
  if (const auto* v = std::get_if<std::uint64_t>(&read.value.storage()))
    if (*v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*v);
  return std::nullopt;
}

// The tool's answer whatever its exit code; empty when it could not be run.
std::string sign_tool_output(const std::vector<std::string>& argv) {
  try {
    return core::run_cmd(argv).output;
  } catch (...) {
    return {};
  }
}

// fsutil's value of one "behavior query" option, read as the storage module
// reads it.
std::optional<int> sign_fsutil_value(const char* option) {
  return optimize::storage::parse_fsutil_value(sign_tool_output({"fsutil", "behavior", "query", option}), 3);
}

}  // namespace

// ---- The results document ---------------------------------------------------------------------

std::string results_text(const Json& data) {
  // save_results calls this while it builds the arguments of the write, so a value that cannot be
  // serialised throws before the file is touched.
  const core::JsonWriteResult written = core::dump_json(data, results_write_options());
  if (!written.ok) throw std::invalid_argument(written.message);
  return written.text;
}

std::string results_path() { return pf::winpath::join(core::paths::data_dir(), BASELINE_FILE); }

LoadedResults load_results_checked() {
  LoadedResults out;
  std::string text;
  try {
    const std::string folder = core::paths::data_dir();
    const std::string path = pf::winpath::join(folder, BASELINE_FILE);
    const auto attrs = pf::files().get_file_attributes(path);
    // Only a not-found error means missing, and then the defaults stand: the empty object and
    // `missing`. Any other attribute error goes on to the read, whose own failure sets the state.
    if (!attrs.ok() && pf::err::not_found(attrs.error)) return out;
    text = core::safe_delete::read_file_within(path, folder, std::nullopt, RESULTS_MAX_BYTES);
  } catch (const std::invalid_argument& e) {  // larger than the cap
    // This handler has to stand before the catch-all. `damaged` lets update_results move the file
    // aside and save a fresh one, whereas `unreadable` from the handler below blocks the save,
    // because the content may still be good.
    out.read = ResultsRead::damaged;
    out.error = e.what();
    return out;
  } catch (...) {
    out.read = ResultsRead::unreadable;
    out.error = core::text::error_text(std::current_exception());
    return out;
  }
  return results_from_text(text);
}

// The document member stays the default empty object until both checks have passed, so a caller
// that ignores `read` still gets an object and not half-accepted content.
LoadedResults results_from_text(std::string_view text) {
  LoadedResults out;
  Json doc;
  core::JsonReadOptions options;
  // The cap of the file read is repeated for the parser, so text handed in directly is held to the
  // same limit.
  options.max_bytes = RESULTS_MAX_BYTES;
  const core::JsonReadResult parsed = core::parse_json(text, doc, options);
  if (!parsed.ok) {
    out.read = ResultsRead::damaged;
    out.error = "not valid JSON (" + parsed.reason + ")";
    return out;
  }
  if (!results_fields_ok(doc)) {
    out.read = ResultsRead::damaged;
    out.error = "an unexpected layout";
    return out;
  }
  out.document = std::move(doc);
  out.read = ResultsRead::present;
  return out;
}

// Drops the reason for an empty answer. Code that means to save must go through update_results,
// which keeps that reason and so does not write an empty document over an unreadable file.
Json load_results() { return load_results_checked().document; }

// Replaces the file with `data` whatever it held, so the caller should hold the store lock and
// have built `data` from a read made under it, as update_results does.
bool save_results(const Json& data) {
  try {
    core::safe_write::write_text(results_path(), results_text(data), "utf-8", true);
    return true;
  } catch (...) {
    results_log(Level::warning,
                "Could not save benchmark: " + core::text::error_text(std::current_exception()));
    return false;
  }
}

std::mutex& store_lock() { return STORE_LOCK; }

bool update_results(const std::function<bool(Json&)>& change) {
  std::lock_guard<std::mutex> guard(STORE_LOCK);
  // Read again under the lock: another update may have landed since the caller last looked, and
  // saving an older copy would undo it.
  LoadedResults loaded = load_results_checked();
  // The callback runs before the read state is looked at. With a damaged or unreadable file it
  // therefore edits an empty object, and if it asks for no save the answer is true even then.
  if (!change(loaded.document)) return true;
  if (loaded.read == ResultsRead::unreadable) {
    // The file is most likely intact: a fresh document must not replace it.
    results_log(Level::warning, "Could not save benchmark: the stored results could not be read (" +
                                    loaded.error + "), so they were left as they are");
    return false;
  }
  if (loaded.read == ResultsRead::damaged) {
    const std::string path = results_path();
    // The clock value keeps one set-aside file from taking the name of an earlier one; at 1500 ns
    // the name ends in ".corrupt.1500.bak".
    const std::string aside = path + ".corrupt." + std::to_string(pf::clock().wall_ns()) + ".bak";
    try {
      // The rename comes before the save because the save would replace the damaged file. If it
      // fails, nothing is written and the damaged content stays where it is.
      core::file_commit::rename(path, aside);
      results_log(Level::warning, "benchmark results (" + loaded.error + ") moved aside to " +
                                      pf::winpath::filename(aside) + " before saving");
    } catch (...) {
      results_log(Level::warning, "Could not save benchmark: the damaged results could not be moved aside (" +
                                      core::text::error_text(std::current_exception()) + ")");
      return false;
    }
  }
  return save_results(loaded.document);
}

// ---- Runs and the original reference ------------------------------------------------------------

void set_original(Json& data, const Json& run, const Json& specs, const std::vector<std::string>& signs) {
  // Replaces the whole record, including an older one. With a bound of 3, two signs give
  // already_tweaked false and three give true; specs that are not an object are stored as {}.
  data["original"] = Json{{"data", run},
                          {"date", results_now()},
                          {"specs", specs.is_object() ? specs : Json::object()},
                          {"already_tweaked", static_cast<int>(signs.size()) >= ALREADY_TWEAKED_SIGNS},
                          {"tweak_signals", signs}};
}

namespace {

struct OriginalInputs {
  Json specs;
  std::vector<std::string> signs;
};

OriginalInputs original_inputs(const StoreStages& stages) {
  OriginalInputs in;
  // An empty std::function selects the real probe. Those probes query the registry and start
  // fsutil and sc, so callers gather these inputs before taking the store lock where they can.
  in.specs = stages.specs ? stages.specs() : machine_specs();
  in.signs = stages.signs ? stages.signs() : prior_optimization_signs();
  return in;
}

bool noise_current(const Json& noise) {
  const Json& version = results_member(noise, "score_version");
  // A missing record gives null and so counts as outdated, as does a version stored as 2.0, which
  // is not an integer in JSON terms.
  return version.is_number_integer() && version.get<std::int64_t>() == SCORE_VERSION;
}

}  // namespace

Json run_and_store(const std::string& role, benchmark_observer::BenchmarkObserver* observer,
                   const StoreStages& stages) {
  if (role != "baseline" && role != "after")
    throw std::invalid_argument("role must be 'baseline' or 'after'");
  // Every measurement first: nothing is measured under the store lock.
  Json run;
  // start() stands outside the try, so a start that throws is not followed by stop(). Once
  // started, the observer is stopped on both paths, and a failed run is thrown on before anything
  // is stored.
  if (observer) {
    observer->start();
    try {
      run = run_benchmark(observer, stages.run);
    } catch (...) {
      observer->stop();
      throw;
    }
    observer->stop();
  } else {
    run = run_benchmark(nullptr, stages.run);
  }
  // This read takes no lock and only decides which slow inputs to gather in advance. Whether the
  // reference is really missing is decided again under the lock.
  const Json before = load_results();
  std::optional<OriginalInputs> original;
  if (!non_empty_object(results_member(before, "original"))) original = original_inputs(stages);
  std::optional<Json> noise;
  // Only a baseline pays for the extra passes, and only while the stored record does not match the
  // current score version. The passes run without the observer, and a failure leaves `noise`
  // empty, so the stored record is kept.
  if (role == "baseline" && !noise_current(results_member(before, "noise"))) {
    try {
      noise = measure_score_noise(core::capacity::noise_passes(), {},
                                  [&stages] { return run_benchmark(nullptr, stages.run); });
    } catch (...) {
      results_log(Level::warning,
                  "benchmark noise not measured: " + core::text::error_text(std::current_exception()));
    }
  }
  try {
    update_results([&](Json& data) {
      data[role] = run;
      // Checked on the fresh document, so a reference that another caller stored in the meantime
      // is not replaced by this run.
      if (!non_empty_object(results_member(data, "original"))) {
        // Reached when the reference was there at the first read and is gone now, for instance
        // because the file has since been damaged. The inputs are then gathered under the lock.
        if (!original) original = original_inputs(stages);
        set_original(data, run, original->specs, original->signs);
      }
      if (noise) data["noise"] = *noise;
      return true;
    });
  } catch (...) {
    results_log(Level::warning,
                "Could not save benchmark: " + core::text::error_text(std::current_exception()));
  }
  // The run is answered even when the save failed, so the caller can still show it; the failure
  // appears in the log alone.
  return run;
}

Json recapture_original(const StoreStages& stages) {
  const Json run = run_benchmark(nullptr, stages.run);
  const OriginalInputs in = original_inputs(stages);
  Json reference;
  {
    // set_original writes into a document, so a scratch one is used to build the record, with its
    // date, before the lock is taken. The update then replaces only "original" and leaves both
    // runs and the noise record alone.
    Json scratch = Json::object();
    set_original(scratch, run, in.specs, in.signs);
    reference = std::move(scratch["original"]);
  }
  try {
    update_results([&](Json& data) {
      data["original"] = reference;
      return true;
    });
  } catch (...) {
    results_log(Level::warning,
                "Could not save benchmark: " + core::text::error_text(std::current_exception()));
  }
  return reference;
}

// ---- The comparison ---------------------------------------------------------------------------

Json metric_threshold(const Json& noise, std::string_view name) {
  // The metric's own threshold wins; the score then falls back to the record's top-level threshold
  // and last to 2.0. For an empty record "score" gives 2.0 and another name gives null. As the
  // score's answer is therefore a number, compare_document can read it as a double without a
  // check.
  const Json& metrics = results_member(noise, "metrics");
  if (const auto t = finite_field(results_member(metrics, name), "threshold")) return *t;
  if (name == "score") return finite_field(noise, "threshold").value_or(2.0);
  return nullptr;
}

// The minus sign makes a drop count as a gain: from 10 to 8 gives 20.0, from 10 to 12 gives -20.0.
// A baseline of 0 has no percentage and would divide by zero, so it answers 0.0.
double improvement_pct(double baseline, double after) {
  if (baseline == 0.0) return 0.0;
  return rnd(-(after - baseline) / baseline * 100.0, 1);
}

namespace {

// after - baseline of a figure both records carry.
std::optional<double> both_diff(const Json& b, const Json& a, std::string_view key) {
  const auto bv = finite_field(b, key);
  const auto av = finite_field(a, key);
  if (!bv || !av) return std::nullopt;
  return *av - *bv;
}

// When either run lacks the figure the key is left out altogether, so a reader of the deltas must
// test for its presence and not for null.
void put_diff(Json& out, const char* name, const Json& b, const Json& a, std::string_view key, int decimals) {
  if (const auto d = both_diff(b, a, key)) out[name] = rnd(*d, decimals);
}

void put_pct(Json& out, const char* name, const Json& b, const Json& a, std::string_view key,
             const std::function<double(double, double)>& pct) {
  const auto bv = finite_field(b, key);
  const auto av = finite_field(a, key);
  if (bv && av) out[name] = pct(*bv, *av);
}

// Ends inside an open bracket because journey appends the versions: "(v1 to v2); re-capture stock
// to compare".
const char* kScoreModelChanged = "the score model changed since this reference was captured (v";

std::string version_text(const Json& run) {
  const Json& v = results_member(run, "score_version");
  // A run without a version is shown as version 1. The string case is separate because dump()
  // would put quotation marks around it.
  if (v.is_null()) return "1";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

Json series_of(const Json& run, std::string_view key) {
  const Json& v = results_member(results_member(run, "timer_240"), key);
  return v;
}

Json journey(const Json& data, const Json& baseline, const Json& after, const Json& threshold) {
  const Json& original = results_member(data, "original");
  const Json& reference = results_member(original, "data");
  if (!non_empty_object(reference)) return nullptr;
  // The after run stands for the present state when there is one, otherwise the baseline does.
  // Without a reference or any run the whole journey is null.
  const Json& current = non_empty_object(after) ? after : baseline;
  if (!non_empty_object(current)) return nullptr;
  // Two runs that both lack a version compare as null to null and so count as comparable.
  const bool comparable =
      results_member(reference, "score_version") == results_member(current, "score_version");
  const double gain_raw =
      finite_field(current, "score").value_or(0.0) - finite_field(reference, "score").value_or(0.0);
  // The gate works on the whole-number gain: a raw change of 1.6 becomes 2 and meets a limit of
  // 2.0, while 1.4 becomes 1 and does not.
  const std::int64_t gain = rnd_whole(gain_raw);
  const double limit = threshold.is_number() ? threshold.get<double>() : 2.0;
  const Json& tweaked_flag = results_member(original, "already_tweaked");
  const bool tweaked = tweaked_flag.is_boolean() && tweaked_flag.get<bool>();
  Json reason = nullptr;
  if (!comparable)
    reason = std::string(kScoreModelChanged) + version_text(reference) + " to v" + version_text(current) +
             "); re-capture stock to compare";
  // Each inner pair begins with a string, which is what makes the JSON library build objects, not
  // arrays, from these nested braces. The gain is still reported when the versions differ, but
  // `significant` is then false.
  return Json{{"original_score", results_member(reference, "score")},
              {"current_score", results_member(current, "score")},
              {"gain", gain},
              {"threshold", threshold},
              {"significant", comparable && std::abs(static_cast<double>(gain)) >= limit},
              {"comparable", comparable},
              {"reason", reason},
              {"date", results_member(original, "date")},
              {"already_tweaked", tweaked},
              {"label", tweaked ? "your starting point" : "stock (factory)"},
              {"frame_series",
               {{"original", series_of(reference, "series_ms")},
                {"current", series_of(current, "series_ms")},
                {"original_bucket", series_of(reference, "series_bucket")},
                {"current_bucket", series_of(current, "series_bucket")},
                {"original_avg_ms", series_of(reference, "avg_ms")},
                {"current_avg_ms", series_of(current, "avg_ms")},
                {"target_ms", series_of(current, "target_ms")}}}};
}

Json run_deltas(const Json& b, const Json& a) {
  Json d = Json::object();
  if (const auto score = both_diff(b, a, "score")) d["score"] = rnd_whole(*score);
  const Json& bt = results_member(b, "timer_240");
  const Json& at = results_member(a, "timer_240");
  put_diff(d, "timer240_consistency", bt, at, "consistency_pct", 1);
  // Percentages and plain deltas carry opposite signs for the same change: jitter from 2.0 to 1.5
  // ms gives an improvement of 25.0 and a delta of -0.5.
  put_pct(d, "timer240_jitter_improvement_pct", bt, at, "jitter_ms", improvement_pct);
  put_pct(d, "timer240_p99_improvement_pct", bt, at, "p99_ms", improvement_pct);
  put_diff(d, "timer240_jitter_delta_ms", bt, at, "jitter_ms", 3);
  if (bt.is_object() && at.is_object()) {
    const double before = stall_p99_ms(bt);
    const double after = stall_p99_ms(at);
    d["stall_p99_before_ms"] = rnd(before, 3);
    d["stall_p99_after_ms"] = rnd(after, 3);
    // Taken from the unrounded values, so it can differ in the last digit from the two fields
    // above: 1.0004 and 2.0006 are stored as 1.0 and 2.001, yet the delta is 1.0.
    d["stall_p99_delta_ms"] = rnd(after - before, 3);
  }
  put_diff(d, "scheduler_max_delta_ms", results_member(b, "jitter"), results_member(a, "jitter"), "max_ms",
           3);
  put_diff(d, "mem_freed_gb", b, a, "mem_available_gb", 2);
  // Kept in a named variable because items() refers to the object it walks; called on a temporary
  // it would outlive its data.
  const Json net = network_deltas(results_member(b, "network"), results_member(a, "network"));
  for (const auto& [key, value] : net.items()) d[key] = value;
  return d;
}

}  // namespace

Json network_deltas(const Json& bnet, const Json& anet, const std::function<double(double, double)>& pct) {
  Json d = Json::object();
  const Json& bi = results_member(bnet, "internet");
  const Json& ai = results_member(anet, "internet");
  if (bi.is_object() && ai.is_object()) {
    put_pct(d, "net_latency_improvement_pct", bi, ai, "avg_ms", pct);
    put_pct(d, "net_jitter_improvement_pct", bi, ai, "jitter_ms", pct);
    put_pct(d, "net_p99_improvement_pct", bi, ai, "p99_ms", pct);
    // Packet loss is a difference in percentage points, not a relative change: from 2.5 to 0.5
    // gives -2.0. A missing figure counts as 0, so the key is present whenever both sides have an
    // "internet" object.
    d["net_loss_change"] =
        rnd(finite_field(ai, "loss_pct").value_or(0.0) - finite_field(bi, "loss_pct").value_or(0.0), 1);
    put_pct(d, "net_p95_improvement_pct", bi, ai, "p95_ms", pct);
    put_pct(d, "net_jitter_consecutive_improvement_pct", bi, ai, "jitter_consecutive_ms", pct);
  }
  const auto bg = finite_field(bnet, "gateway_ms");
  const auto ag = finite_field(anet, "gateway_ms");
  // A gateway time of 0 on either side yields no entry. This and the load figure below are
  // compared even when an "internet" object is missing.
  if (bg && ag && *bg != 0.0 && *ag != 0.0) d["gateway_improvement_pct"] = pct(*bg, *ag);
  put_diff(d, "net_bufferbloat_delta_ms", results_member(bnet, "load"), results_member(anet, "load"),
           "worst_added_ms", 2);
  return d;
}

Json compare_document(const Json& data) {
  const Json& baseline = results_member(data, "baseline");
  const Json& after = results_member(data, "after");
  const Json& stored_noise = results_member(data, "noise");
  const Json noise = stored_noise.is_object() ? stored_noise : Json::object();
  const Json threshold = metric_threshold(noise, "score");
  // With one run missing, the answer still carries the run that exists and the journey from the
  // original, so a lone baseline can be set against the reference.
  if (!non_empty_object(baseline) || !non_empty_object(after))
    return Json{{"ready", false},
                {"baseline", non_empty_object(baseline) ? baseline : Json()},
                {"after", non_empty_object(after) ? after : Json()},
                {"vs_original", journey(data, baseline, after, threshold)}};
  Json deltas = run_deltas(baseline, after);
  const bool comparable = results_member(baseline, "score_version") == results_member(after, "score_version");
  const double limit = threshold.get<double>();
  // Uses the whole-number score delta from run_deltas and asks for equal score versions, since
  // scores of different models cannot be measured against each other.
  const bool score_significant =
      comparable && deltas.contains("score") && std::abs(deltas["score"].get<double>()) >= limit;
  Json significance = Json::object();
  for (const NoiseFloor& f : NOISE_FLOORS) {
    const auto bv = gated_metric(baseline, f.metric);
    const auto av = gated_metric(after, f.metric);
    if (!bv || !av) continue;
    const double delta = rnd(*av - *bv, 3);
    const Json t = metric_threshold(noise, f.metric);
    // Stays null when the metric has no threshold, which keeps "cannot tell" apart from "within
    // noise".
    Json significant = nullptr;
    // The score reuses the verdict from above so that both places agree. With a limit of 2.0,
    // scores 70.4 and 72.0 differ by 1.6, which the verdict has rounded to 2, so the entry reads
    // significant.
    if (f.metric == "score")
      significant = score_significant;
    else if (t.is_number())
      significant = std::abs(delta) >= t.get<double>();
    significance[std::string(f.metric)] =
        Json{{"delta", delta}, {"threshold", t}, {"significant", significant}};
  }
  return Json{{"ready", true},
              {"baseline", baseline},
              {"after", after},
              {"deltas", std::move(deltas)},
              {"noise", noise},
              {"threshold", threshold},
              {"score_significant", score_significant},
              {"score_comparable", comparable},
              {"significance", std::move(significance)},
              {"vs_original", journey(data, baseline, after, threshold)}};
}

Json compare() {
  try {
    return compare_document(load_results());
  } catch (...) {
    results_log(Level::warning,
                "benchmark comparison failed: " + core::text::error_text(std::current_exception()));
    // An empty object takes the not-ready path and needs no stored data, so the caller gets the
    // usual layout after a failure too.
    return compare_document(Json::object());
  }
}

// ---- Signs of prior optimization --------------------------------------------------------------

std::vector<std::string> prior_optimization_signs() {
  std::vector<std::string> signs;
  // An absent value gives no sign, so only a stored number other than 2 is reported.
  if (auto v =
          sign_registry_number(RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl",
                               "Win32PrioritySeparation");
      v && *v != 2)
    signs.push_back("Win32PrioritySeparation=" + std::to_string(*v) + " (default 2)");
  if (auto v =
          sign_registry_number(RootKey::local_machine,
                               "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
                               "SystemResponsiveness");
      v && *v < 20)
    signs.push_back("SystemResponsiveness=" + std::to_string(*v) + " (default 20)");
  // 1: 8.3 names are created on no volume.
  if (sign_fsutil_value("disable8dot3") == 1) signs.push_back("8.3 filename creation disabled");
  // 1: the user turned last-access updates off. 0 is the user's choice to
  // keep them; 2 and 3 are the values Windows manages itself ("System
  // Managed"), which a stock PC holds, so they are no sign.
  if (sign_fsutil_value("disablelastaccess") == 1) signs.push_back("Last-access updates disabled");
  // An empty optional compares unequal to any number, so a value that could not be read gives no
  // sign, here and in the Game DVR test, where 0 is the telling value.
  if (sign_registry_number(RootKey::local_machine,
                           "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                           "DisablePagingExecutive") == 1)
    signs.push_back("Paging Executive disabled");
  if (sign_registry_number(RootKey::current_user, "System\\GameConfigStore", "GameDVR_Enabled") == 0)
    signs.push_back("Game DVR disabled");
  // Only a parsed state of stopped counts; another state gives no sign.
  if (parse_sc_query_state(sign_tool_output({"sc", "query", "SysMain"})) == ScState::stopped)
    signs.push_back("SysMain (SuperFetch) not running");
  return signs;
}

std::pair<int, std::vector<std::string>> detect_prior_optimization() {
  std::vector<std::string> signs = prior_optimization_signs();
  const int n = static_cast<int>(signs.size());
  return {n, std::move(signs)};
}

Json machine_specs() {
  try {
    const auto memory = platform::system().global_memory_status_ex();
    if (!memory.ok()) return Json::object();
    // The name as the registry keeps it; empty when it cannot be read.
    const std::string cpu = core::text::trim(observe::cpu_topology::read_processor_name().value_or(""));
    // Decimal gigabytes rounded to the nearest whole number: 17179869184 bytes are 17.18 and
    // become 17.
    return Json{{"cpu", cpu},
                {"ram_gb",
                 static_cast<std::int64_t>(std::llround(static_cast<double>(memory.value.total_phys) / 1e9))},
                {"os", core::winexec::os_platform()}};
  } catch (...) {
    return Json::object();
  }
}

}  // namespace tavrin::capture::benchmark

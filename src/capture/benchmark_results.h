// The benchmark's results store and comparison: one JSON document in the
// user's data folder ("benchmark_results.json") with the latest stored
// baseline and after runs of the responsiveness benchmark, the permanent
// original reference (the first run ever stored, or a stock recapture), the
// measured noise record and the FPS before-and-after draft with its history
// (capture/benchmark_fps.h). The comparison diffs the two stored runs and gates
// every delta by its measured noise threshold, so that a change inside
// run-to-run variance reads as within noise, never as a gain or a loss.
//
// Every update is a read, change and write of the whole document under the
// store lock, a leaf lock (only the file commit lock is taken inside it);
// measurements are taken before it. Reads take no lock: a writer replaces the
// document atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/benchmark.h"

namespace tavrin::capture::benchmark {

inline constexpr const char* BASELINE_FILE = "benchmark_results.json";
// The document is read without following links and no larger than this; a
// larger one counts as damaged.
inline constexpr std::size_t RESULTS_MAX_BYTES = 8388608;
// Signs of prior optimization from which a PC counts as already tweaked.
inline constexpr int ALREADY_TWEAKED_SIGNS = 3;

// ---- The results document ---------------------------------------------------------------

// How the document was found by a read.
enum class ResultsRead : std::uint8_t {
  present,     // read and accepted
  missing,     // no file: the empty document
  damaged,     // not JSON, not an object, a known key of the wrong kind, or too large
  unreadable,  // the file exists but could not be read (a link, a sharing violation)
};
struct LoadedResults {
  Json document = Json::object();
  ResultsRead read = ResultsRead::missing;
  std::string error;  // what went wrong, for the log
};

// The document's path in the data folder.
std::string results_path();
// The document and how it was read; the empty object unless `present`.
LoadedResults load_results_checked();
// The document a file's text holds (the read itself aside), as the load judges it.
LoadedResults results_from_text(std::string_view text);
// The text the store writes for `data`: two-space indentation, non-ASCII
// escaped; std::invalid_argument for a value with a non-finite number.
std::string results_text(const Json& data);
// `_load`: the document as an object; empty when missing, unreadable or damaged.
Json load_results();
// `_save`: writes `data` (two-space indent) through the link-safe writer; on
// failure logs "Could not save benchmark: <error>" and answers false.
bool save_results(const Json& data);

// The process-wide store lock (`_STORE_LOCK`). Every update reads the document
// again under it, changes it and saves it whole; only the file commit lock is
// taken inside it.
std::mutex& store_lock();
// One update under the store lock: `change` edits the document read afresh
// and answers whether to save it. A damaged document is moved aside to
// "<path>.corrupt.<nanoseconds>.bak" before the fresh one is written; an
// unreadable one is never written over. Answers whether a save was made and
// succeeded (true when `change` asked for none). Raises what `change` raises.
bool update_results(const std::function<bool(Json&)>& change);

// ---- Runs, the original reference and the comparison ------------------------------------

// `_set_original`: stamps `original` in `data` from `run`: the run, the time
// now, the machine specs and the signs of prior optimization (`signs`, taken
// before the store lock).
void set_original(Json& data, const Json& run, const Json& specs, const std::vector<std::string>& signs);

// The measurements a stored run is made of; empty members are the real ones.
struct StoreStages {
  Stages run;                                       // the benchmark's stages
  std::function<std::vector<std::string>()> signs;  // detect_prior_optimization's
  std::function<Json()> specs;                      // machine_specs
};

// `run_and_store`: runs the benchmark (`observer` attached to that run only)
// and stores it under `role` ("baseline" or "after"; std::invalid_argument
// otherwise). The first run ever stored also becomes the original reference;
// a baseline measures the noise anew when the stored record is missing or not
// of score model 2. A failing run propagates and stores nothing; a failing
// save is only logged. Answers the run.
Json run_and_store(const std::string& role = "baseline",
                   benchmark_observer::BenchmarkObserver* observer = nullptr, const StoreStages& stages = {});
// `recapture_original`: a new run replaces the original reference; answers
// the new reference record.
Json recapture_original(const StoreStages& stages = {});

// `_metric_threshold`: the measured threshold of a gated metric; for the
// score the record's top-level threshold, else the floor 2.0; null for the
// other metrics of a record without it.
Json metric_threshold(const Json& noise, std::string_view name);
// The improvement percentage of a lower-is-better figure: 0.0 when the
// baseline is 0, else -(after - baseline) / baseline x 100 to 1 decimal.
double improvement_pct(double baseline, double after);
// `_network_deltas`: the network deltas of two network records, each present
// only when both records have its figures.
Json network_deltas(const Json& bnet, const Json& anet,
                    const std::function<double(double, double)>& pct = improvement_pct);
// `compare`: the BenchmarkComparison of the stored document (or `data`).
// Never writes; never raises.
Json compare();
Json compare_document(const Json& data);

// ---- Signs of prior optimization -----------------------------------------------------------

// The seven signs of prior optimization found on this PC, in the order they are
// checked. A registry value or a tool answer that cannot be read gives no sign.
std::vector<std::string> prior_optimization_signs();
// (number of signs, the signs).
std::pair<int, std::vector<std::string>> detect_prior_optimization();

// {"cpu", "ram_gb", "os"}: the processor's name, total memory in decimal
// gigabytes rounded to an integer, the platform text; an empty object when
// they cannot be read.
Json machine_specs();

}  // namespace tavrin::capture::benchmark

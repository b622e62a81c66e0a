// What the readiness score is built from: the "Measure now" run set (one to
// three passes of the responsiveness benchmark, stored whole in
// readiness_runs.json with the hardware and driver context they were taken
// in), the seven factor readers, the status that says whether the stored set
// still counts (younger than a day, same context), and the block of the last
// play session with its five frame factors, kept apart from the score.
// Every reader only reads; each turns a failure into a not-available reading
// with its reason.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tavrin::diag::readiness {

using core::Json;

// ---- measuring and the stored set --------------------------------------------------

// `runs` as an integer (a fraction cut toward zero; no integer reading: 1),
// clamped to 1..3.
int clamp_runs(const Json& runs);

// One responsiveness benchmark pass: a BenchmarkRun, or null for no result.
using PassFn = std::function<Json()>;
// Runs the passes one after the other (the caller holds the benchmark slot),
// stores the set when any pass gave a result and answers {ok, runs,
// requested, errors, stored, report}. `pass` empty: the benchmark itself.
Json measure_readiness(const Json& runs = 1, const PassFn& pass = {});

// The stored set, or an empty record when there is none or it is damaged.
Json load_store();
// The stored set a file's text holds ("" with `error` set when damaged).
Json store_from_text(std::string_view text, std::string* error = nullptr);

// {windows, cpu, memory, gpus}, or null when any part cannot be read.
Json measurement_context();
// The MeasurementStatus of `stored` against `current` (a context or null) at
// `now_s` (Unix seconds).
Json measurement_status(const Json& stored, const Json& current, double now_s);
// The same against the current context, now.
Json measurement_status(const Json& stored);

// The runs the timer and network readers use: {runs, measured_at, origin}
// ("measure_now", "needs_recheck", "responsiveness_benchmark" or "none").
Json chosen_runs(const Json& stored, const Json& status, const Json& legacy);

// ---- the readers over their inputs -------------------------------------------------

Json timer_reading(const Json& chosen);
Json network_reading(const Json& chosen);
// The shared PDH metrics (or the failure reason when the read failed).
struct PdhAnswer {
  Json metrics = Json::object();
  std::optional<std::string> failure;  // "PDH read failed: <kind>: <error>"
};
PdhAnswer read_pdh();
// The metric's value when available and a number, else its reason.
std::pair<std::optional<double>, std::string> pdh_value(const PdhAnswer& pdh, const std::string& name);
Json dpc_reading(const PdhAnswer& pdh);
// `installed_bytes` nothing: `installed_error` says why.
Json memory_reading(const PdhAnswer& pdh, std::optional<double> installed_bytes,
                    const std::string& installed_error, const Json& bandwidth);
Json storage_reading(const PdhAnswer& pdh, const Json& has_hdd);
// The sessions listing and one session's document, as the session store answers them.
using ListFn = std::function<Json()>;
using GetFn = std::function<std::optional<Json>(const std::string&)>;
Json thermal_reading(const ListFn& list, const GetFn& get, const PdhAnswer& pdh);
Json boot_reading(const Json& summary);
// The boot reader through its cache (600 s for an available reading, 60 s
// for another) with `summary` as the summary read.
Json cached_boot_reading(const std::function<Json()>& summary);
void reset_boot_cache();

// The real readers.
Json read_timer();
Json read_dpc();
Json read_thermal();
Json read_memory();
Json read_storage();
Json read_network();
Json read_boot();

// ---- the play session --------------------------------------------------------------

// The latest frame metrics and the capture availability as a reading.
Json read_play_session();
// The reading built from those answers (`metrics` null: none; `availability`
// null: not readable).
Json play_session_reading(const Json& metrics, const Json& availability);
// The PlaySessionBlock.
Json play_block(const Json& reading, const Json& capture_policy, const Json& game, const Json& refresh_hz);

}  // namespace tavrin::diag::readiness

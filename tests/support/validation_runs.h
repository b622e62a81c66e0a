// Benchmark runs in the shape the benchmark sessions store them, built for
// the validation tests: a frame record, an observer summary with one or more
// stages, the benchmark's network and clock readings.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::testing::validation_runs {

using Json = core::Json;

// A JSON text written in a test.
inline Json parse(const char* text) { return Json::parse(text); }

// A run with a frame record of `frames` frames holding `fields`.
inline Json frame_run(Json fields, double frames = 1000) {
  fields["frames"] = frames;
  Json run = Json::object();
  run["presentmon"] = std::move(fields);
  return run;
}

// A run with a frame record whose `frametime_p99_ms` is `p99`.
inline Json p99_run(double p99, double frames = 1000) {
  Json f = Json::object();
  f["frametime_p99_ms"] = p99;
  return frame_run(std::move(f), frames);
}

// An observer summary block: {"median": m, "n": n}.
inline Json block(double median, double n = 10) {
  Json b = Json::object();
  b["median"] = median;
  b["n"] = n;
  return b;
}

// `run` with an observer stage `stage` whose metric `key` has `median`.
inline Json& add_stage_reading(Json& run, const std::string& stage, const std::string& key, double median,
                               double n = 10) {
  run["observer"]["interval_ms"] = 500;
  run["observer"]["stages"][stage]["metrics"][key] = block(median, n);
  return run;
}

}  // namespace tavrin::testing::validation_runs

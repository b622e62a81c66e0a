// The benchmark results store's outside input: a results document's text as
// the store's load judges it, then given to the comparison and the FPS result
// (even first byte), or an answer of "sc query" given to its reader (odd first
// byte). Nothing raises; a document that is not an object or fails a field
// check reads as the empty document; no delta, threshold or median is NaN or
// infinite; a delta whose inputs are missing is absent, never 0; an accepted
// document written back and read again compares the same.
#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/benchmark_answers.h"
#include "capture/benchmark_fps.h"
#include "capture/benchmark_results.h"
#include "fuzz_support.h"

namespace bm = tavrin::capture::benchmark;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

// Every number anywhere in `v` is finite.
bool all_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const Json& item : v)
      if (!all_finite(item)) return false;
  return true;
}

bool has_finite(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return false;
  const Json& v = record[key];
  return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>());
}

const Json& member(const Json& record, const char* key) {
  static const Json none;
  return record.is_object() && record.contains(key) ? record[key] : none;
}

void document(std::string_view text) {
  const bm::LoadedResults loaded = bm::results_from_text(text);
  check(loaded.document.is_object(), "a load answers an object");
  if (loaded.read != bm::ResultsRead::present)
    check(loaded.document.empty(), "a refused document reads as empty");

  const Json c = bm::compare_document(loaded.document);
  check(c.is_object() && c.contains("ready") && c.contains("vs_original"), "a comparison always answers");
  if (c["ready"] == true) {
    const Json& deltas = c["deltas"];
    check(all_finite(deltas), "no delta is NaN or infinite", deltas.dump());
    check(all_finite(c["significance"]), "no significance figure is NaN or infinite");
    check(c["threshold"].is_number() && std::isfinite(c["threshold"].get<double>()),
          "a finite score threshold");
    const Json& b = c["baseline"];
    const Json& a = c["after"];
    check(deltas.contains("score") == (has_finite(b, "score") && has_finite(a, "score")),
          "the score delta exactly when both scores are there", deltas.dump());
    check(deltas.contains("mem_freed_gb") ==
              (has_finite(b, "mem_available_gb") && has_finite(a, "mem_available_gb")),
          "the memory delta exactly when both figures are there");
    check(deltas.contains("timer240_jitter_delta_ms") == (has_finite(member(b, "timer_240"), "jitter_ms") &&
                                                          has_finite(member(a, "timer_240"), "jitter_ms")),
          "the jitter delta exactly when both figures are there");
    check(deltas.contains("scheduler_max_delta_ms") ==
              (has_finite(member(b, "jitter"), "max_ms") && has_finite(member(a, "jitter"), "max_ms")),
          "the scheduler delta exactly when both figures are there");
  }
  const Json& journey = c["vs_original"];
  if (journey.is_object())
    check(all_finite(journey["gain"]) && all_finite(journey["threshold"]), "a finite journey");

  const Json fps = bm::fps_result_of(loaded.document);
  check(fps.is_object() && fps["eligibility"].is_object(), "an FPS result always answers");
  if (fps["measurement"].is_object()) {
    const Json& m = fps["measurement"];
    check(all_finite(m["delta"]) && all_finite(m["noise"]), "no FPS delta or threshold is NaN or infinite");
    check(all_finite(m["before"]["fps_avg"]) && all_finite(m["after"]["fps_p1"]), "finite medians");
    check(m["noise"]["fps_avg_threshold"].get<double>() >= 1.0, "a threshold never below its floor");
  }
  if (fps["eligibility"]["shareable"] == true)
    check(fps["eligibility"]["reasons"].empty(), "shareable has no reason");

  if (loaded.read != bm::ResultsRead::present) return;
  std::string written;
  try {
    written = bm::results_text(loaded.document);
  } catch (...) {
    check(false, "an accepted document can be written");
  }
  const bm::LoadedResults again = bm::results_from_text(written);
  check(again.read == bm::ResultsRead::present && again.document == loaded.document,
        "a written document reads back the same", written);
  check(bm::compare_document(again.document) == c, "a written document compares the same");
}

void sc_answer(std::string_view text) {
  const bm::ScState state = bm::parse_sc_query_state(text);
  if (state == bm::ScState::stopped)
    check(text.find("STOPPED") != std::string_view::npos, "stopped only from a STOPPED state line");
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  check(bm::parse_sc_query_state(crlf) == state, "CRLF lines give the same state");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  static const bool hooks = [] {
    bm::set_gpu_name_reader([] { return std::string("Fuzz GPU"); });
    return true;
  }();
  (void)hooks;
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    document(text);
  else
    sc_answer(text);
  return 0;
}

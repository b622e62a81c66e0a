/*
 * Gives millisecond clock readings, pairs them with wall time and reports network counters.
 * Readings prefer the performance counter and fall back to steady_clock; one failed counter read
 * makes the fallback stick until the state is reset. A single mutex-guarded state holds the cached
 * frequency and which clock answered last. The network part shares nothing with the clock and
 * turns a thrown std::exception into a reason field.
 */
#include "capture/performance_telemetry.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/number_format.h"
#include "observe/monitoring.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::capture::performance_telemetry {

namespace {

struct ClockState {
  std::mutex mu;
  bool prepared = false;
  std::optional<double> frequency;  // counts per second, when usable
  bool failed = false;
  // Describes the latest read by any caller, and is false before the first.
  bool last_native = false;
};

ClockState& clock_state() {
  static ClockState s;
  return s;
}

struct Read {
  double ms;
  bool native;
};

Read read_clock() {
  ClockState& s = clock_state();
  std::lock_guard lock(s.mu);
  if (!s.prepared) {
    // Set before the query, so an unusable frequency is not asked for again.
    s.prepared = true;
    const auto f = platform::clock().query_performance_frequency();
    if (f.ok() && f.value > 0) s.frequency = static_cast<double>(f.value);
  }
  if (s.frequency && !s.failed) {
    const auto c = platform::clock().query_performance_counter();
    if (c.ok()) {
      s.last_native = true;
      // For example, 25000000 counts at 10000000 per second give 2500 ms.
      return {static_cast<double>(c.value) / *s.frequency * 1000.0, true};
    }
    // Sticky, because the two clocks may start from different origins and switching back and forth
    // would make readings incomparable.
    s.failed = true;
  }
  s.last_native = false;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return {std::chrono::duration<double, std::milli>(now).count(), false};
}

}  // namespace

double qpc_ms() { return read_clock().ms; }

bool qpc_aligned() {
  ClockState& s = clock_state();
  std::lock_guard lock(s.mu);
  return s.last_native && !s.failed;
}

Json clock_mapping() {
  // The wall clock is read between two clock reads, so their midpoint estimates its moment: 100.0
  // and 100.2 give 100.1 with a skew of 0.2.
  const Read first = read_clock();
  const double wall_ts = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  const Read second = read_clock();
  // The pair is void if the clock source changed in between or time ran backwards.
  const bool paired = first.native == second.native && second.ms >= first.ms;
  const bool aligned = paired && first.native;
  std::optional<double> frequency;
  {
    // The mutex is not recursive and read_clock() takes it too, so it is locked only after both
    // reads.
    ClockState& s = clock_state();
    std::lock_guard lock(s.mu);
    if (!s.failed) frequency = s.frequency;
  }
  return Json{
      {"schema", TELEMETRY_SCHEMA},
      {"qpc_ms", paired ? Json((first.ms + second.ms) / 2.0) : Json()},
      {"wall_ts", wall_ts},
      {"read_skew_ms", paired ? Json(core::number_format::round_half_even(second.ms - first.ms, 4)) : Json()},
      {"qpc_frequency_hz", frequency ? Json(*frequency) : Json()},
      {"qpc_aligned", aligned},
      {"source", !paired        ? UNPAIRED_SOURCE
                 : first.native ? QPC_SOURCE
                                : FALLBACK_SOURCE},
      {"event_clock_qualification", "unvalidated"},
      {"reason", aligned ? Json() : Json(CLOCK_NOT_QUALIFIED)}};
}

void reset_clock_for_testing() {
  ClockState& s = clock_state();
  std::lock_guard lock(s.mu);
  s.prepared = false;
  s.frequency.reset();
  s.failed = false;
  s.last_native = false;
}

Json network_quality() {
  Json out{{"rtt_ms", nullptr},          {"jitter_ms", nullptr},     {"loss_pct", nullptr},
           {"available", false},         {"reason", NETWORK_REASON}, {"bytes_sent_delta", nullptr},
           {"bytes_recv_delta", nullptr}};
  try {
    const auto read = observe::platform_sources().net_counters;
    const std::optional<observe::NetCounters> n = read ? read() : std::nullopt;
    // Thrown so that a missing answer and a failing source share the handler below.
    if (!n) throw std::runtime_error("no network interface answered");
    out["counters"] = Json{{"bytes_sent", n->bytes_sent},
                           {"bytes_recv", n->bytes_recv},
                           {"packets_sent", n->packets_sent},
                           {"packets_recv", n->packets_recv}};
    out["counters_available"] = true;
  } catch (const std::exception& e) {
    out["counters"] = Json::object();
    out["counters_available"] = false;
    out["counters_reason"] = e.what();
  }
  return out;
}

}  // namespace tavrin::capture::performance_telemetry

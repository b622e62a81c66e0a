// The module operations of the performance telemetry: its one clock, the
// QueryPerformanceCounter timebase in milliseconds that the frame records'
// `qpc_ms` stamps use, with a fallback to the process's own monotonic counter
// for good once QPC has failed (fallback readings are not comparable with the
// tool's frame stamps); one paired QPC and wall-clock reading; and the network
// answer, which never probes anything.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::capture::performance_telemetry {

using core::Json;

inline constexpr int TELEMETRY_SCHEMA = 1;
inline constexpr const char* QPC_SOURCE = "QueryPerformanceCounter";
inline constexpr const char* FALLBACK_SOURCE = "process monotonic counter";
inline constexpr const char* UNPAIRED_SOURCE = "mixed_or_discontinuous";
inline constexpr const char* CLOCK_NOT_QUALIFIED =
    "The diagnostic clock is not qualified to join helper frame events.";
inline constexpr const char* NETWORK_REASON =
    "per-connection RTT/jitter/loss needs a documented OS statistic or a supported game adapter; ICMP to a "
    "third-party host is not game latency";

// The current clock reading in ms. The clock is prepared on the first read.
double qpc_ms();
// The latest read used QPC and QPC has never failed in this process.
bool qpc_aligned();
// {schema, qpc_ms, wall_ts, read_skew_ms, qpc_frequency_hz, qpc_aligned,
// source, event_clock_qualification, reason}: read, wall time, read again.
Json clock_mapping();
// Forgets the prepared clock and a past QPC failure, for tests, which run many
// simulated machines in one process.
void reset_clock_for_testing();

// {rtt_ms, jitter_ms, loss_pct, available false, reason, bytes_sent_delta,
// bytes_recv_delta, counters, counters_available[, counters_reason]} with the
// system-wide network counters; no ping or probe is sent.
Json network_quality();

}  // namespace tavrin::capture::performance_telemetry

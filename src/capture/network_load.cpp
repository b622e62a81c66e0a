/*
 * Measures the round-trip time to a host while an HTTP transfer fills the link, and subtracts the
 * idle figures handed in by the caller. One phase starts the transfer on its own thread, lets it
 * ramp up, runs a series of TCP connect probes beside it and then keeps the probes that ended
 * before the transfer did. The two sides share a stop source, through which either ends the other,
 * and a promise that carries the transfer's result back. A phase that yields too little data is
 * still recorded, with a reason in place of the latency figures. The full record runs download and
 * upload one after the other, so they do not compete for the link.
 */
#include "capture/network_load.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/benchmark.h"
#include "capture/network_probe.h"
#include "core/number_format.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::capture::network_probe {

namespace {

double rounded(double v, int decimals) { return core::number_format::round_half_even(v, decimals); }
std::string seconds_text(double v) { return core::number_format::shortest(v); }

// Uses the same monotonic clock as the request deadlines, so seconds from here times 1e9 can be
// compared with `monotonic_ns`.
double now_s() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

constexpr std::int64_t kRequestTimeoutNs = 10'000'000'000;  // one request's limit

// Why a transfer failed: an error kind and its text, rendered in the reason.
struct Failure {
  std::string kind;
  std::string text;
};

// One request of a transfer, ended by `deadline_ns` (the end of the phase, or
// `request_deadline_ns` when that comes first), the stop, the end of the
// answer or `on_body` answering false. Answers the failure, if any.
std::optional<Failure> exchange(platform::HttpRequest& r, std::int64_t phase_deadline_ns) {
  const std::int64_t request_deadline_ns = platform::clock().monotonic_ns() + kRequestTimeoutNs;
  r.user_agent = USER_AGENT;
  r.connect_timeout_ms = 10000;
  r.send_timeout_ms = 10000;
  r.receive_timeout_ms = 10000;
  // In an 8 s download phase a request begun at 0 s ends at 8 s, the end of the phase. In a 15 s
  // phase the same request would hit its own limit at 10 s, which counts as a failure.
  r.deadline_ns = std::min(phase_deadline_ns, request_deadline_ns);
  std::optional<int> refused_status;
  r.on_head = [&](const platform::HttpHead& head) {
    // Refusing the answer at its head keeps the body of an error page out of the byte count.
    if (head.status >= 400) {
      refused_status = head.status;
      return false;
    }
    return true;
  };
  const platform::HttpResult res = platform::http().send(r);
  // Tested before the outcome, so that a refused status is reported as such whatever outcome the
  // send gives.
  if (refused_status) return Failure{"http_status", "HTTP " + std::to_string(*refused_status)};
  switch (res.outcome) {
    case platform::HttpOutcome::completed:
    case platform::HttpOutcome::stopped:
    case platform::HttpOutcome::cancelled:
      return std::nullopt;
    case platform::HttpOutcome::deadline:
      // The end of the phase is the transfer's own end; the request's limit is a failure.
      if (phase_deadline_ns <= request_deadline_ns) return std::nullopt;
      return Failure{"deadline", "the request took longer than 10 s"};
    case platform::HttpOutcome::transport:
      return Failure{"transport", "WinHTTP error " + std::to_string(res.error)};
    default:
      return Failure{platform::outcome_name(res.outcome), "the request was refused"};
  }
}

}  // namespace

// Repeats requests until the time is up, a stop comes or a request fails. The failure is turned
// into `ok` = false and a reason. `throughput_mbps` is then left absent, though `bytes` keeps what
// had been counted.
TransferResult transfer(const std::string& direction, double seconds, std::stop_token stop,
                        const LoadEndpoints& endpoints) {
  const double start = now_s();
  const double deadline = start + seconds;
  TransferResult result;
  const auto deadline_ns = static_cast<std::int64_t>(deadline * 1e9);
  std::optional<Failure> failure;
  if (direction == "download") {
    while (now_s() < deadline && !stop.stop_requested() && !failure) {
      platform::HttpRequest r;
      r.url = endpoints.down_url + "?bytes=" + std::to_string(LOAD_DOWN_BYTES);
      r.read_size = LOAD_CHUNK;
      r.stop = stop;
      long long received = 0;
      r.on_body = [&](std::string_view piece) {
        received += static_cast<long long>(piece.size());
        return true;
      };
      failure = exchange(r, deadline_ns);
      // Added before the loop looks at `failure`, so the bytes of a request that broke off still
      // count.
      result.bytes += received;
      if (received == 0) break;  // an empty answer moves nothing however often it is asked
    }
  } else {
    // 16 copies of one random block: 4 MiB a request.
    const std::vector<std::uint8_t> random_block = platform::random().bytes(LOAD_CHUNK);
    const std::string block(random_block.begin(), random_block.end());
    std::string body;
    body.reserve(16 * LOAD_CHUNK);
    for (int i = 0; i < 16; ++i) body += block;
    while (now_s() < deadline && !stop.stop_requested() && !failure) {
      platform::HttpRequest r;
      r.method = "POST";
      r.url = endpoints.up_url;
      r.body = body;
      r.content_type = "application/octet-stream";
      r.read_size = 64;
      r.stop = stop;
      long long answered = 0;
      r.on_body = [&](std::string_view piece) {
        answered += static_cast<long long>(piece.size());
        return answered < 64;  // a few bytes of the answer are enough
      };
      // The limit passed here lies 10 s past the phase, so a POST under way at the end may still
      // finish. Its own limit then comes first: one started at 7.9 s of an 8 s phase may run until
      // 17.9 s, and going past that is a failure.
      failure = exchange(r, deadline_ns + kRequestTimeoutNs);
      if (!failure) result.bytes += static_cast<long long>(body.size());
    }
  }
  if (failure) {
    result.ok = false;
    result.seconds = rounded(now_s() - start, 2);
    result.reason = direction + " transfer failed: " + failure->kind + ": " + failure->text;
    return result;
  }
  // The lower bound keeps the division below from dividing by zero when the clock has not moved.
  const double elapsed = std::max(0.000001, now_s() - start);
  result.ok = true;
  result.seconds = rounded(elapsed, 2);
  // Bytes to megabits per second over the unrounded time: 12,500,000 bytes in 10 s give 10.0.
  result.throughput_mbps = rounded(static_cast<double>(result.bytes) * 8 / elapsed / 1000000, 1);
  return result;
}

Json load_phase(const std::string& direction, double seconds, const Json& idle, const std::string& host,
                std::uint16_t port, const LoadEndpoints& endpoints) {
  // `done` ends the probes when the transfer returns and the transfer when the
  // probes are over; the transfer's result is read once its thread finished.
  std::stop_source done;
  // The thread is detached and may outlive this call, so it shares ownership of the promise and
  // holds copies of the other arguments instead of references.
  auto promise = std::make_shared<std::promise<TransferResult>>();
  std::future<TransferResult> finished = promise->get_future();
  const double phase_start = now_s();
  std::thread([direction, seconds, endpoints, done, promise]() mutable {
    TransferResult t = transfer(direction, seconds, done.get_token(), endpoints);
    // The result is stored before the stop is requested, so when the stop of the thread ends the
    // probes the result is already there to fetch.
    promise->set_value(std::move(t));
    done.request_stop();
  }).detach();  // after a join that timed out the transfer ends at its own deadline

  platform::clock().sleep_ns(static_cast<std::int64_t>(LOAD_RAMP_S * 1e9));
  // Probe stamps count from the start of the series, about half a second into the phase. `offset`
  // is later added to bring them onto the transfer's time scale.
  const double offset = now_s() - phase_start;
  // Asks for one second more of probes than the phase lasts, so that the series does not run out
  // first: 8 s give 80 + 10 = 90. The floor applies to short phases: 0.5 s would give 5 + 10 = 15
  // and is raised to 20.
  const int n = std::max(
      LOAD_MIN_PROBES, static_cast<int>(std::floor(std::max(0.0, seconds) * LOAD_PROBE_HZ)) + LOAD_PROBE_HZ);
  // Limits the probes if the transfer does not end them: with 8 s and an offset of 0.5 s the timer
  // fires after 9.5 s, that is 10 s into the phase.
  const double cut_s = std::max(0.0, seconds - offset) + LOAD_DEADLINE_MARGIN_S;
  platform::TimerHandle cutoff = platform::clock().create_timer(static_cast<std::int64_t>(cut_s * 1e9),
                                                                [done]() mutable { done.request_stop(); });
  std::vector<Probe> series;
  std::optional<std::string> probe_error;
  try {
    series = tcp_rtt_series(host, port, n, NETWORK_PROBE_TIMEOUT_S, 1.0 / LOAD_PROBE_HZ, done.get_token());
  } catch (const std::exception& e) {
    // The error is kept and not passed on, because the timer and the transfer thread still have to
    // be stopped below.
    probe_error = std::string("ValueError: ") + e.what();
  }
  cutoff.cancel();
  done.request_stop();
  TransferResult t;
  // The wait is longer than the phase and one request's limit together. If it still runs out, the
  // substitute result has `ok` false, and its nominal length serves the filter below.
  if (finished.wait_for(std::chrono::duration<double>(seconds + 15)) == std::future_status::ready) {
    t = finished.get();
  } else {
    t = {false, 0, seconds, std::nullopt, "transfer did not finish"};
  }

  std::vector<Probe> inside;
  int dropped = 0;
  for (const Probe& p : series) {
    // A stamp is taken when its connect has ended, so a probe has to finish within the transfer to
    // count. With an offset of 0.5 s and a transfer of 8.02 s, the stamp 7.4 is inside (7.9) and
    // 7.6 is dropped (8.1).
    if (offset + p.first <= t.seconds) {
      inside.push_back(p);
    } else {
      ++dropped;
    }
  }
  const Json stats = rtt_stats(inside);
  const int answered = stats.is_null() ? 0 : stats["samples"].get<int>();
  // Starts as unavailable with null latency figures. Bytes, throughput, probe counts and loss are
  // filled in now, so they are reported even if a reason below withholds the latency. Probes
  // inside the load with no answer at all give a loss of 100.
  Json rec = {{"available", false},
              {"reason", nullptr},
              {"direction", direction},
              {"seconds", seconds},
              {"bytes", t.bytes},
              {"throughput_mbps", t.throughput_mbps ? Json(*t.throughput_mbps) : Json(nullptr)},
              {"probe_samples", answered},
              {"probes_in_load", inside.size()},
              {"probes_dropped_after_load", dropped},
              {"probe_loss_pct",
               stats.is_null() ? (inside.empty() ? Json(nullptr) : Json(100.0)) : stats["loss_pct"]},
              {"loaded_p50_ms", nullptr},
              {"loaded_p95_ms", nullptr},
              {"added_ms", nullptr},
              {"added_p95_ms", nullptr}};
  const auto k = static_cast<int>(inside.size());
  // The first cause that applies is the one reported, so the order matters: a transfer that failed
  // or moved too little comes before complaints about the probes, which would merely follow from
  // it. The last two cases are reached only with enough probes inside the load.
  std::string reason;
  if (!t.ok) {
    reason = t.reason.value_or(direction + " transfer failed");
  } else if (t.bytes < LOAD_MIN_BYTES) {
    reason = direction + " moved only " + std::to_string(t.bytes) + " bytes in " + seconds_text(t.seconds) +
             " s, too little to saturate the link; no added-latency figure";
  } else if (probe_error && series.empty()) {
    reason = "the probe under load failed (" + *probe_error + "); added latency is not reported";
  } else if (k < LOAD_MIN_PROBES) {
    reason = "only " + std::to_string(k) + " probe(s) landed inside the load (" +
             std::to_string(LOAD_MIN_PROBES) + " needed; " + std::to_string(dropped) + " stamped after the " +
             direction + " ended, at " + seconds_text(t.seconds) + " s): the loaded RTT is too slow for a " +
             seconds_text(seconds) + " s transfer; no added-latency figure";
  } else if (answered == 0) {
    reason = "every probe under load was lost" + (probe_error ? " (" + *probe_error + ")" : std::string()) +
             "; loss under load is reported, added latency is not";
  } else if (answered < LOAD_MIN_PROBES) {
    reason = "only " + std::to_string(answered) + " probes answered under load (" +
             std::to_string(LOAD_MIN_PROBES) + " needed)";
  }
  if (!reason.empty()) {
    rec["reason"] = reason;
    return rec;
  }
  rec["available"] = true;
  rec["loaded_p50_ms"] = stats["p50_ms"];
  rec["loaded_p95_ms"] = stats["p95_ms"];
  // `idle` is first read here and has to hold numbers under `p50_ms` and `p95_ms`. An idle median
  // of 12.4 and a loaded one of 61.9 give 49.5; the result is negative if the loaded median is the
  // lower.
  rec["added_ms"] = rounded(stats["p50_ms"].get<double>() - idle["p50_ms"].get<double>(), 2);
  rec["added_p95_ms"] = rounded(stats["p95_ms"].get<double>() - idle["p95_ms"].get<double>(), 2);
  return rec;
}

Json load_record(double seconds, const Json& idle, const std::string& host, std::uint16_t port,
                 const LoadEndpoints& endpoints) {
  Json down = load_phase("download", seconds, idle, host, port, endpoints);
  Json up = load_phase("upload", seconds, idle, host, port, endpoints);
  const bool both = down["available"].get<bool>() && up["available"].get<bool>();
  std::string reasons;
  for (const Json* d : {&down, &up}) {
    if (!(*d)["available"].get<bool>())
      reasons += (reasons.empty() ? "" : "; ") + (*d)["reason"].get<std::string>();
  }
  Json worst = nullptr;
  // Left null unless both directions have a figure, since the larger of the two cannot be known
  // from one.
  if (both) worst = std::max(down["added_ms"].get<double>(), up["added_ms"].get<double>());
  // `down` and `up` are moved into the record, so the reasons and the worst figure have to be
  // taken from them beforehand.
  return Json{
      {"available", both},
      {"reason", reasons.empty() ? Json(nullptr) : Json(reasons)},
      {"seconds", seconds},
      {"download", std::move(down)},
      {"upload", std::move(up)},
      {"worst_added_ms", worst},
      {"note",
       "Added latency is the median RTT under load minus the idle median. More than 50 ms added is a problem "
       "and less than 25 ms is under control (see the Waveform bufferbloat test). The remedy, queue "
       "management such as SQM or CAKE on the router, lies outside this system's control."}};
}

}  // namespace tavrin::capture::network_probe

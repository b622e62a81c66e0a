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
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

#ifdef TAVRIN_HAVE_LIBCURL
#include <curl/curl.h>
#endif

namespace tavrin::capture::network_probe {

namespace {

double rounded(double v, int decimals) { return core::number_format::round_half_even(v, decimals); }
std::string seconds_text(double v) { return core::number_format::shortest(v); }

double now_s() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

#ifdef TAVRIN_HAVE_LIBCURL
struct Request {
  double deadline = 0;
  std::stop_token stop;
  long long received = 0;
  long long limit = -1;  // answer bytes to read at most; -1: all of them
};

size_t on_body(char*, size_t size, size_t count, void* user) {
  auto* q = static_cast<Request*>(user);
  q->received += static_cast<long long>(size * count);
  // Returning short ends the request: past the deadline, stopped, or enough of an answer.
  if (now_s() >= q->deadline || q->stop.stop_requested()) return 0;
  if (q->limit >= 0 && q->received >= q->limit) return 0;
  return size * count;
}

// One request; throws with curl's text unless it succeeded or was ended on purpose.
void perform(const std::string& url, Request& q, const std::string* body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("the HTTPS client could not be started");
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, static_cast<long>(LOAD_CHUNK));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &q);
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    // No "Expect: 100-continue": a server that does not answer it would hold every body for a second.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) return;  // a write error is our own stop
  throw std::runtime_error(curl_easy_strerror(rc));
}
#endif

}  // namespace

TransferResult transfer(const std::string& direction, double seconds, std::stop_token stop,
                        const LoadEndpoints& endpoints) {
  const double start = now_s();
  const double deadline = start + seconds;
  TransferResult result;
  try {
#ifdef TAVRIN_HAVE_LIBCURL
    if (direction == "download") {
      while (now_s() < deadline && !stop.stop_requested()) {
        Request q{deadline, stop};
        perform(endpoints.down_url + "?bytes=" + std::to_string(LOAD_DOWN_BYTES), q, nullptr);
        result.bytes += q.received;
        if (q.received == 0) break;  // an empty answer moves nothing however often it is asked
      }
    } else {
      // 16 copies of one random block: 4 MiB a request.
      const std::vector<std::uint8_t> random_block = platform::random().bytes(LOAD_CHUNK);
      const std::string block(random_block.begin(), random_block.end());
      std::string body;
      body.reserve(16 * LOAD_CHUNK);
      for (int i = 0; i < 16; ++i) body += block;
      while (now_s() < deadline && !stop.stop_requested()) {
        Request q{deadline + 10.0, stop, 0, 64};
        perform(endpoints.up_url, q, &body);
        result.bytes += static_cast<long long>(body.size());
      }
    }
#else
    (void)endpoints;
    (void)stop;
    (void)deadline;
    throw std::runtime_error("the HTTPS client is not part of this build");
#endif
  } catch (const std::exception& e) {
    result.ok = false;
    result.seconds = rounded(now_s() - start, 2);
    result.reason = direction + " transfer failed: RuntimeError: " + e.what();
    return result;
  }
  const double elapsed = std::max(0.000001, now_s() - start);
  result.ok = true;
  result.seconds = rounded(elapsed, 2);
  result.throughput_mbps = rounded(static_cast<double>(result.bytes) * 8 / elapsed / 1000000, 1);
  return result;
}

Json load_phase(const std::string& direction, double seconds, const Json& idle, const std::string& host,
                std::uint16_t port, const LoadEndpoints& endpoints) {
  // `done` ends the probes when the transfer returns and the transfer when the
  // probes are over; the transfer's result is read once its thread finished.
  std::stop_source done;
  auto promise = std::make_shared<std::promise<TransferResult>>();
  std::future<TransferResult> finished = promise->get_future();
  const double phase_start = now_s();
  std::thread([direction, seconds, endpoints, done, promise]() mutable {
    TransferResult t = transfer(direction, seconds, done.get_token(), endpoints);
    promise->set_value(std::move(t));
    done.request_stop();
  }).detach();  // after a join that timed out the transfer ends at its own deadline

  platform::clock().sleep_ns(static_cast<std::int64_t>(LOAD_RAMP_S * 1e9));
  const double offset = now_s() - phase_start;
  const int n = std::max(
      LOAD_MIN_PROBES, static_cast<int>(std::floor(std::max(0.0, seconds) * LOAD_PROBE_HZ)) + LOAD_PROBE_HZ);
  const double cut_s = std::max(0.0, seconds - offset) + LOAD_DEADLINE_MARGIN_S;
  platform::TimerHandle cutoff = platform::clock().create_timer(static_cast<std::int64_t>(cut_s * 1e9),
                                                                [done]() mutable { done.request_stop(); });
  std::vector<Probe> series;
  std::optional<std::string> probe_error;
  try {
    series = tcp_rtt_series(host, port, n, NETWORK_PROBE_TIMEOUT_S, 1.0 / LOAD_PROBE_HZ, done.get_token());
  } catch (const std::exception& e) {
    probe_error = std::string("ValueError: ") + e.what();
  }
  cutoff.cancel();
  done.request_stop();
  TransferResult t;
  if (finished.wait_for(std::chrono::duration<double>(seconds + 15)) == std::future_status::ready) {
    t = finished.get();
  } else {
    t = {false, 0, seconds, std::nullopt, "transfer did not finish"};
  }

  std::vector<Probe> inside;
  int dropped = 0;
  for (const Probe& p : series) {
    if (offset + p.first <= t.seconds) {
      inside.push_back(p);
    } else {
      ++dropped;
    }
  }
  const Json stats = rtt_stats(inside);
  const int answered = stats.is_null() ? 0 : stats["samples"].get<int>();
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
  if (both) worst = std::max(down["added_ms"].get<double>(), up["added_ms"].get<double>());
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

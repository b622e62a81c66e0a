#include "update/report_upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "capture/benchmark_fps.h"
#include "capture/benchmark_results.h"
#include "core/cadence_governor.h"
#include "core/file_commit.h"
#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "core/thread_cpu.h"
#include "core/version.h"
#include "optimize/optimizer_detect.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"
#include "update/privacy.h"
#include "update/release_channel.h"
#include "update/site_exchange.h"

namespace tavrin::update::report_upload {

namespace {

namespace pf = tavrin::platform;
namespace bm = tavrin::capture::benchmark;
using core::log_hook::Level;

constexpr const char* kLogger = "report_upload";
constexpr const char* kUnavailableMessage =
    "Automatic result sharing is not available in this beta. You can export a report locally and choose "
    "whether to share it.";

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

std::string error_text() { return core::text::error_text(std::current_exception()); }

// The receiver is off in the shipped program; only the test seam turns it on.
std::atomic<bool> g_receiver_available{false};

// The application's pieces; a leaf lock guards the copy, nothing runs under it.
std::mutex g_services_lock;
Services g_services;

Services services() {
  std::lock_guard leaf(g_services_lock);
  return g_services;
}

// The upload state lock.
core::RankedRecursiveMutex<core::LockRank::results_upload> STATE_LOCK{"_STATE_LOCK of report_upload"};

double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

const Json& member(const Json& doc, const char* key) {
  static const Json kNull;
  if (!doc.is_object()) return kNull;
  const auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

// ---- The state files ---------------------------------------------------------------------------

// A state file as a JSON object; anything unreadable, too large, not strict
// JSON or not an object is the empty object.
Json read_state(const std::string& path) {
  try {
    const auto attrs = pf::files().get_file_attributes(path);
    if (!attrs.ok()) return Json::object();
    const std::string text =
        core::safe_delete::read_file_within(path, core::paths::data_dir(), std::nullopt, STATE_MAX_BYTES);
    core::JsonReadOptions options;
    options.max_bytes = STATE_MAX_BYTES;
    Json doc;
    if (!core::parse_json(text, doc, options).ok || !doc.is_object()) return Json::object();
    return doc;
  } catch (...) {
    return Json::object();
  }
}

// Writes `doc` over `path` through ".tavrin-<random>.tmp" in the data folder,
// flushed, then renamed over it. The data folder is held (links refused)
// meanwhile. A failure is logged, leaves no temporary file and answers false.
bool write_state(const std::string& path, const Json& doc) {
  const std::string folder = core::paths::data_dir();
  std::string temp;
  bool created = false;
  try {
    core::JsonWriteOptions options;
    options.allow_nan = false;
    const core::JsonWriteResult text = core::dump_json(doc, options);
    if (!text.ok) throw std::invalid_argument(text.message);
    const core::safe_write::HeldDirectory held = core::safe_write::held_directory(folder);
    const std::string random = pf::random().hex(8);
    if (random.empty()) throw std::runtime_error("the random source failed");
    temp = pf::winpath::join(folder, ".tavrin-" + random + ".tmp");
    pf::Result<pf::FileHandle> h =
        pf::files().create_file(temp, pf::file_access::generic_write, pf::file_share::none, nullptr,
                                pf::disposition::create_new, pf::file_attr::normal);
    if (!h.ok()) throw core::OsError(h.error, temp);
    created = true;
    const pf::Result<std::uint32_t> wrote =
        pf::files().write_file(h.value, text.text.data(), static_cast<std::uint32_t>(text.text.size()));
    if (!wrote.ok()) throw core::OsError(wrote.error, temp);
    if (wrote.value != text.text.size()) throw std::runtime_error("short write to " + temp);
    if (const pf::WinError e = pf::files().flush_file_buffers(h.value); e != pf::err::success)
      throw core::OsError(e, temp);
    h.value.close();
    core::file_commit::rename(temp, path);
    return true;
  } catch (...) {
    log(Level::warning, "could not save results upload state: " + error_text());
    if (created) (void)pf::files().delete_file(temp);
    return false;
  }
}

// Deletes a state file; a missing one is fine. Answers the failure ("" for none).
std::string remove_state(const std::string& path) {
  try {
    const auto attrs = pf::files().get_file_attributes(path);
    if (!attrs.ok() && pf::err::not_found(attrs.error)) return {};
    const core::safe_delete::RemoveResult r =
        core::safe_delete::remove_file_within(path, core::paths::data_dir());
    return r.done ? std::string() : r.reason;
  } catch (...) {
    return error_text();
  }
}

Json retry_document(const std::string& session_id, const RetryState& s) {
  return Json{{"session_id", session_id}, {"attempts", s.attempts}, {"next_attempt", s.next_attempt}};
}

// Attempts + 1 and the wait for that attempt, saved; answers the state the
// file holds afterwards (the old one when the save failed).
RetryState record_failure(const std::string& session_id, double now) {
  RetryState s = retry_state(session_id);
  s.attempts = s.attempts < std::numeric_limits<std::int64_t>::max() ? s.attempts + 1 : s.attempts;
  const std::size_t step = static_cast<std::size_t>(
      std::min<std::int64_t>(s.attempts, static_cast<std::int64_t>(RETRY_DELAYS_SECONDS.size())));
  s.next_attempt = now + static_cast<double>(RETRY_DELAYS_SECONDS[step - 1]);
  (void)write_state(retry_path(), retry_document(session_id, s));
  return retry_state(session_id);
}

// Deletes the retry state unless it belongs to another session.
void clear_retry(const std::string& session_id) {
  const Json doc = read_state(retry_path());
  const Json& id = member(doc, "session_id");
  if (id.is_string() && id.get_ref<const std::string&>() != session_id) return;
  if (const std::string failed = remove_state(retry_path()); !failed.empty())
    log(Level::warning, "could not clear results upload retry state: " + failed);
}

bool mark_sent(const std::string& session_id) {
  if (!write_state(sent_path(), Json{{"session_id", session_id}})) return false;
  clear_retry(session_id);
  return true;
}

// ---- The send ----------------------------------------------------------------------------------

std::pair<bool, Json> failed_send(const std::string& error) {
  log(Level::warning, "results upload failed: " + error);
  return {false, Json{{"error", error}}};
}

bool receiver_available() { return g_receiver_available.load(); }

// ---- The payload -------------------------------------------------------------------------------

Json improved_of(const Json& comparison) {
  const bool ready = member(comparison, "ready") == Json(true);
  const Json& deltas = ready ? member(comparison, "deltas") : Json();
  const Json& significant = member(comparison, "score_significant");
  return Json{{"ran_optimize", ready},
              {"before_score", member(member(comparison, "baseline"), "score")},
              {"after_score", member(member(comparison, "after"), "score")},
              {"score_delta", member(deltas, "score")},
              {"significant", ready && significant == Json(true)},
              {"timer_consistency_delta", member(deltas, "timer240_consistency")},
              {"net_latency_improvement_pct", member(deltas, "net_latency_improvement_pct")},
              {"vs_original", member(comparison, "vs_original")}};
}

Json prior_state_of(const optimize::optimizer_detect::Diagnosis& d) {
  Json names = Json::array();
  for (const auto& o : d.detected_optimizers) names.push_back(o.name);
  return Json{{"confidence", d.scan.confidence},
              {"non_stock", d.scan.counts.non_stock},
              {"foreign_signal", d.scan.foreign_optimizer_signal},
              {"other_optimizers", std::move(names)}};
}

// The frame-rate section, or null unless the result is ready and measured.
Json fps_of(const Json& result) {
  const Json& eligibility = member(result, "eligibility");
  const Json& m = member(result, "measurement");
  if (member(eligibility, "ready") != Json(true) || !m.is_object()) return nullptr;
  const Json& before = member(m, "before");
  const Json& after = member(m, "after");
  const Json& noise = member(m, "noise");
  return Json{
      {"game", member(member(result, "game"), "label")},
      {"tool", member(m, "tool")},
      {"tool_line", member(m, "tool_line")},
      {"window_seconds", member(m, "window_seconds")},
      {"aggregation", member(m, "aggregation")},
      {"before_fps_avg", member(before, "fps_avg")},
      {"before_fps_p1", member(before, "fps_p1")},
      {"after_fps_avg", member(after, "fps_avg")},
      {"after_fps_p1", member(after, "fps_p1")},
      {"delta", member(m, "delta")},
      {"noise_thresholds",
       {{"fps_avg", member(noise, "fps_avg_threshold")}, {"fps_p1", member(noise, "fps_p1_threshold")}}},
      {"windows", {{"before", member(before, "n")}, {"after", member(after, "n")}}},
      {"positive", member(eligibility, "positive") == Json(true)},
      {"significant", member(eligibility, "significant") == Json(true)}};
}

// ---- The poller --------------------------------------------------------------------------------

// Never destroyed: the poller may still be leaving when the process ends.
struct Poller {
  std::mutex lock;  // leaf: the fields below
  bool started = false;
  bool running = false;
  std::condition_variable ended;
  std::jthread thread;
};

Poller& poller() {
  static Poller* p = new Poller;
  return *p;
}

void poll_loop(std::stop_token stop) {
  core::cadence_governor::LoopSpec spec;
  spec.kind = core::cadence_governor::LoopKind::poll;
  spec.ceiling_s = POLL_CEILING_S;
  core::cadence_governor::GovernedLoop loop(LOOP_NAME, POLL_BASE_S, spec);
  while (!stop.stop_requested()) {
    const double cpu0 = core::thread_cpu_seconds();
    const std::int64_t wall0 = pf::clock().monotonic_ns();
    run_trigger();
    (void)loop.tick(std::max(0.0, core::thread_cpu_seconds() - cpu0),
                    std::max(0.0, static_cast<double>(pf::clock().monotonic_ns() - wall0) / 1e9));
    if (!loop.sleep(stop)) break;
  }
}

// Raises the poller's stop outside its leaf lock.
void request_stop(Poller& p) {
  std::stop_source stop(std::nostopstate);
  {
    std::lock_guard leaf(p.lock);
    stop = p.thread.get_stop_source();
  }
  stop.request_stop();
}

// Waits for the poller to end; joins it when it has.
bool wait_ended(Poller& p, std::optional<double> wait_s) {
  std::jthread done;
  {
    std::unique_lock leaf(p.lock);
    const auto ended = [&] { return !p.running; };
    if (wait_s)
      (void)p.ended.wait_for(leaf, std::chrono::duration<double>(*wait_s), ended);
    else
      p.ended.wait(leaf, ended);
    if (p.running) return false;
    done = std::move(p.thread);
  }
  if (done.joinable()) done.join();
  return true;
}

}  // namespace

Availability availability() {
  if (receiver_available()) return {true, {}};
  return {false, kUnavailableMessage};
}

void set_services(Services s) {
  std::lock_guard leaf(g_services_lock);
  g_services = std::move(s);
}

std::string results_url() {
  if (!core::paths::is_frozen()) {
    const pf::Result<std::string> v = pf::environment().get_environment_variable(URL_ENV);
    if (v.ok() && !v.value.empty()) return v.value;
  }
  return std::string(release_channel::PRODUCT_SITE) + "api/results";
}

std::string current_upload_session_id() {
  try {
    const Json comparison = bm::compare();
    if (member(comparison, "ready") != Json(true)) return {};
    const Json& at = member(member(comparison, "after"), "timestamp");
    if (!at.is_number() || at.is_boolean()) return {};
    const core::JsonWriteResult text = core::dump_json(at, [] {
      core::JsonWriteOptions o;
      o.allow_nan = false;
      return o;
    }());
    return text.ok ? "compare-" + text.text : std::string();
  } catch (...) {
    return {};
  }
}

Json build_results() {
  const Services s = services();
  if (!s.system_report) throw std::runtime_error("the system report is not available");
  const Json report = s.system_report();
  if (!report.is_object()) throw std::runtime_error("the system report is not an object");
  const Json comparison = bm::compare();
  const optimize::optimizer_detect::Diagnosis diagnosis = optimize::optimizer_detect::diagnose();
  const Json fps = fps_of(bm::fps_result());
  const Json& capacity = member(report, "capacity");
  Json payload = {
      {"app_version", core::TAVRIN_VERSION},
      {"tier", member(capacity, "tier")},
      {"specs",
       {{"cpu", member(report, "cpu_name")},
        {"vendor", member(report, "cpu_vendor")},
        {"cores", member(report, "cores")},
        {"ram_gb", member(report, "ram_gb")},
        {"os", member(report, "os")},
        {"support", member(report, "support_level")}}},
      {"improved", improved_of(comparison)},
      {"prior_state", prior_state_of(diagnosis)},
      {"consent", s.consent_state ? Json(s.consent_state()) : Json()},
  };
  if (!fps.is_null()) payload["fps"] = fps;
  return privacy::scrub(payload);
}

Acknowledgement read_acknowledgement(std::string_view body) noexcept {
  Acknowledgement out;
  try {
    core::JsonReadOptions options;
    options.max_bytes = ACK_MAX_BYTES;
    Json doc;
    const core::JsonReadResult read = core::parse_json(body, doc, options);
    if (!read.ok) {
      out.error = read.message.empty() ? read.reason : read.message;
      return out;
    }
    const Json& schema = member(doc, "schema");
    out.acknowledged = doc.is_object() && member(doc, "accepted") == Json(true) &&
                       member(doc, "stored") == Json(true) && schema.is_number_integer() && schema == Json(1);
  } catch (...) {
    out.acknowledged = false;
    out.error = error_text();
  }
  return out;
}

std::pair<bool, Json> send_results(const Json& payload, bool dry_run) noexcept {
  try {
    core::JsonWriteOptions options;
    options.allow_nan = false;
    const core::JsonWriteResult body = core::dump_json(payload, options);
    if (!body.ok) return failed_send(body.message);
    const std::string url = results_url();
    if (dry_run) return {true, Json{{"dry_run", true}, {"bytes", body.text.size()}, {"url", url}}};
    if (!receiver_available()) return {false, Json{{"reason", "unavailable"}}};

    const std::string scheme = site_exchange::scheme_of(url);
    pf::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.user_agent = USER_AGENT;
    req.content_type = "application/json";
    req.body = body.text;
    req.follow_redirects = true;
    // Plain http only from a development override of the address.
    req.allow_http = scheme == "http";
    req.use_system_proxy = true;
    const auto timeout_ms = static_cast<std::int32_t>(SEND_TIMEOUT_S * 1000);
    req.resolve_timeout_ms = req.connect_timeout_ms = req.send_timeout_ms = req.receive_timeout_ms =
        timeout_ms;
    req.deadline_ns = pf::clock().monotonic_ns() + static_cast<std::int64_t>(SEND_TIMEOUT_S * 1e9);
    std::string answer;
    // At most one byte past the cap is read: enough to tell an answer too large.
    req.on_body = [&answer](std::string_view piece) {
      answer.append(piece.substr(0, std::min(piece.size(), ACK_MAX_BYTES + 1 - answer.size())));
      return answer.size() <= ACK_MAX_BYTES;
    };
    const pf::HttpResult r = pf::http().send(req);
    if (!r.ok()) return failed_send(site_exchange::failure_text(r));
    const int status = r.head.status;
    if (status < 200 || status > 299 || answer.size() > ACK_MAX_BYTES)
      return {false, Json{{"status", status}, {"reason", "not_acknowledged"}}};
    const Acknowledgement ack = read_acknowledgement(answer);
    if (!ack.error.empty()) return failed_send("the answer is not JSON: " + ack.error);
    return {ack.acknowledged, Json{{"status", status}, {"acknowledged", ack.acknowledged}}};
  } catch (...) {
    return failed_send(error_text());
  }
}

const char* reason_name(Reason reason) {
  switch (reason) {
    case Reason::sent:
      return "sent";
    case Reason::dry_run:
      return "dry_run";
    case Reason::send_failed:
      return "send_failed";
    case Reason::no_consent:
      return "no_consent";
    case Reason::unavailable:
      return "unavailable";
    case Reason::no_upload_session:
      return "no_upload_session";
    case Reason::session_changed:
      return "session_changed";
    case Reason::already_sent:
      return "already_sent";
    case Reason::retry_exhausted:
      return "retry_exhausted";
    case Reason::retry_backoff:
      return "retry_backoff";
    case Reason::build_failed:
      return "build_failed";
    case Reason::consent_changed:
      return "consent_changed";
  }
  return "unknown";
}

void to_json(Json& j, const AttemptResult& r) {
  j = Json{{"sent", r.sent}, {"reason", reason_name(r.reason)}};
  if (!r.info.is_null()) j["info"] = r.info;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.retry) {
    j["session_id"] = r.session_id;
    j["attempts"] = r.retry->attempts;
    j["next_attempt"] = r.retry->next_attempt;
  }
}

AttemptResult maybe_send_results(bool dry_run, const std::optional<std::string>& expected) noexcept {
  AttemptResult out;
  const auto ended = [&out](Reason reason) {
    out.reason = reason;
    return out;
  };
  try {
    const Services s = services();
    if (!s.consent_granted || !s.consent_granted()) return ended(Reason::no_consent);
    const std::uint64_t generation = s.consent_generation ? s.consent_generation() : 0;
    if (!dry_run && !receiver_available()) return ended(Reason::unavailable);
    const std::string id = expected && !expected->empty() ? *expected : current_upload_session_id();
    if (id.empty()) return ended(Reason::no_upload_session);
    out.session_id = id;

    std::lock_guard state(STATE_LOCK);
    if (current_upload_session_id() != id) return ended(Reason::session_changed);
    if (already_sent(id)) return ended(Reason::already_sent);
    if (!dry_run && !can_retry_results(id)) {
      out.retry = retry_state(id);
      return ended(out.retry->attempts >= MAX_SEND_ATTEMPTS ? Reason::retry_exhausted
                                                            : Reason::retry_backoff);
    }
    Json payload;
    try {
      payload = build_results();
    } catch (...) {
      out.error = error_text();
      log(Level::warning, "results build failed: " + out.error);
      if (dry_run) return ended(Reason::build_failed);
      if (current_upload_session_id() != id) return ended(Reason::session_changed);
      out.retry = record_failure(id, now_s());
      return ended(Reason::build_failed);
    }
    if (current_upload_session_id() != id) return ended(Reason::session_changed);
    std::optional<std::pair<bool, Json>> answer;
    const bool ran = s.consent_dispatch &&
                     s.consent_dispatch(generation, [&] { answer.emplace(send_results(payload, dry_run)); });
    if (!ran || !answer) return ended(Reason::consent_changed);
    out.info = std::move(answer->second);
    if (dry_run) {
      out.sent = answer->first;
      return ended(Reason::dry_run);
    }
    if (current_upload_session_id() != id) return ended(Reason::session_changed);
    if (answer->first) {
      // A marker that could not be written leaves the retry state as it was,
      // so the same report may be tried again.
      (void)mark_sent(id);
      out.sent = true;
      return ended(Reason::sent);
    }
    out.retry = record_failure(id, now_s());
    return ended(Reason::send_failed);
  } catch (...) {
    log(Level::warning, "results upload attempt failed: " + error_text());
    out.sent = false;
    out.error = error_text();
    return ended(Reason::send_failed);
  }
}

std::string sent_path() { return pf::winpath::join(core::paths::data_dir(), SENT_FILE); }
std::string retry_path() { return pf::winpath::join(core::paths::data_dir(), RETRY_FILE); }

bool already_sent(const std::optional<std::string>& session_id) {
  const std::string id = session_id ? *session_id : current_upload_session_id();
  if (id.empty()) return false;
  std::lock_guard state(STATE_LOCK);
  const Json marker = read_state(sent_path());
  const Json& sent = member(marker, "session_id");
  return sent.is_string() && sent.get_ref<const std::string&>() == id;
}

RetryState retry_state(const std::string& session_id) {
  RetryState none;
  if (session_id.empty()) return none;
  std::lock_guard state(STATE_LOCK);
  const Json doc = read_state(retry_path());
  const Json& id = member(doc, "session_id");
  // An absent number counts as 0; one that is present must be a number of
  // its kind (a boolean, a text or a fraction of attempts is not).
  const Json attempts = doc.contains("attempts") ? doc["attempts"] : Json(0);
  const Json next = doc.contains("next_attempt") ? doc["next_attempt"] : Json(0);
  if (!id.is_string() || id.get_ref<const std::string&>() != session_id) return none;
  if (!attempts.is_number_integer() || !next.is_number()) return none;
  RetryState s;
  if (attempts.is_number_unsigned())
    s.attempts = static_cast<std::int64_t>(
        std::min<std::uint64_t>(attempts.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  else
    s.attempts = std::max<std::int64_t>(0, attempts.get<std::int64_t>());
  const double n = next.get<double>();
  if (!std::isfinite(n)) return none;
  s.next_attempt = std::max(0.0, n);
  return s;
}

bool can_retry_results(const std::optional<std::string>& session_id, std::optional<double> now) {
  const std::string id = session_id ? *session_id : current_upload_session_id();
  if (id.empty()) return false;
  std::lock_guard state(STATE_LOCK);
  if (already_sent(id)) return false;
  const RetryState s = retry_state(id);
  return s.attempts < MAX_SEND_ATTEMPTS && now.value_or(now_s()) >= s.next_attempt;
}

void reset_sent() {
  try {
    std::lock_guard state(STATE_LOCK);
    if (const std::string failed = remove_state(sent_path()); !failed.empty())
      log(Level::warning, "could not clear results upload marker: " + failed);
    if (const std::string failed = remove_state(retry_path()); !failed.empty())
      log(Level::warning, "could not clear results upload retry state: " + failed);
  } catch (...) {
    log(Level::warning, "could not clear results upload marker: " + error_text());
  }
}

void run_trigger() noexcept {
  try {
    const Services s = services();
    if (!s.consent_granted || !s.consent_granted()) return;
    // The session comes from a ready comparison: without one there is none.
    const std::string id = current_upload_session_id();
    if (id.empty() || !can_retry_results(id)) return;
    (void)maybe_send_results(false, id);
  } catch (...) {
    log(Level::info, "results upload check skipped: " + error_text());
  }
}

void start_poller() {
  Poller& p = poller();
  std::lock_guard leaf(p.lock);
  if (p.started) return;
  p.thread = std::jthread([](std::stop_token stop) {
    (void)pf::processes().set_current_thread_description(THREAD_NAME);
    core::logging::run_guarded([&] { poll_loop(stop); });
    Poller& st = poller();
    {
      std::lock_guard done(st.lock);
      st.running = false;
    }
    st.ended.notify_all();
  });
  p.started = true;
  p.running = true;
}

bool stop_poller(double wait_s) noexcept {
  try {
    Poller& p = poller();
    request_stop(p);
    return wait_ended(p, wait_s);
  } catch (...) {
    return false;
  }
}

void set_receiver_available_for_testing(bool available) { g_receiver_available.store(available); }

void reset_for_testing() {
  Poller& p = poller();
  request_stop(p);
  (void)wait_ended(p, std::nullopt);
  {
    std::lock_guard leaf(p.lock);
    p.started = false;
  }
  g_receiver_available.store(false);
}

}  // namespace tavrin::update::report_upload

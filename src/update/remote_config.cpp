#include "update/remote_config.h"
#include "core/thread_cpu.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/cadence_governor.h"
#include "core/changegate.h"
#include "core/changegate_client.h"
#include "core/json_values.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "core/version.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"
#include "update/release_channel.h"
#include "update/site_exchange.h"

namespace tavrin::update::remote_config {

namespace {

namespace pf = tavrin::platform;
using core::Json;
using core::log_hook::Level;

constexpr const char* kLogger = "remote_config";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

// Everything the module keeps. Never destroyed: the refresh thread is a
// daemon and may still be leaving when the process ends.
struct State {
  std::mutex lock;               // leaf: guards the fields below, nothing else is taken under it
  std::optional<Record> record;  // this run's last fetched record
  bool started = false;
  bool running = false;  // the refresh thread has not ended yet
  std::condition_variable ended;
  std::stop_source stop;
};

State& state() {
  static State* s = new State;
  return *s;
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string env_value(std::string_view name) {
  pf::Result<std::string> r = pf::environment().get_environment_variable(name);
  return r.ok() ? r.value : std::string();
}

// The document's bytes, or nothing with the reason in `error`.
std::optional<std::string> download(std::string* error) {
  const std::string base = config_url();
  const std::string scheme = site_exchange::scheme_of(base);
  if (scheme != "https" && scheme != "http") {
    // The client speaks HTTP only; another scheme can come only from a
    // development override.
    *error = "unsupported address: " + base;
    return std::nullopt;
  }
  const long long now_s =
      static_cast<long long>(std::floor(static_cast<double>(pf::clock().wall_ns()) / 1e9));
  pf::HttpRequest req;
  req.url = cache_busted(base, now_s);
  req.user_agent = std::string("Tavrin/") + core::TAVRIN_VERSION;
  req.headers = {{"Cache-Control", "no-cache"}};
  req.follow_redirects = true;
  req.allow_http = scheme == "http";
  req.use_system_proxy = true;
  const auto timeout_ms = static_cast<std::int32_t>(FETCH_TIMEOUT_S * 1000);
  req.resolve_timeout_ms = req.connect_timeout_ms = req.send_timeout_ms = req.receive_timeout_ms = timeout_ms;
  req.deadline_ns = pf::clock().monotonic_ns() + static_cast<std::int64_t>(FETCH_TIMEOUT_S * 1e9);
  req.max_bytes = MAX_BYTES;
  req.refuse_large_content_length = true;
  {
    std::lock_guard leaf(state().lock);
    req.stop = state().stop.get_token();
  }
  std::string body;
  req.on_body = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  const pf::HttpResult r = pf::http().send(req);
  if (r.outcome != pf::HttpOutcome::completed) {
    *error = site_exchange::failure_text(r, TOO_LARGE);
    return std::nullopt;
  }
  if (r.head.status < 200 || r.head.status > 299) {
    *error = "HTTP Error " + std::to_string(r.head.status);
    return std::nullopt;
  }
  return body;
}

// Replaces this run's record; the generation moves when it changed (always
// on the first fetch of the run). Under the admission lock, then the leaf
// (the admission lock is re-entrant: invalidate takes it again inside).
void apply(const Record& record) {
  std::lock_guard admission(core::changegate::LOCK);
  std::lock_guard leaf(state().lock);
  if (!state().record || *state().record != record) core::changegate::invalidate();
  state().record = record;
}

void write_cache(const Record& record) {
  try {
    Json j;
    to_json(j, record);
    core::safe_write::write_json(cache_path(), j);
  } catch (const std::exception& e) {
    log(Level::warning, std::string("remote config cache write failed: ") + e.what());
  } catch (...) {
    log(Level::warning, "remote config cache write failed: unknown error");
  }
}

// The cache file's bytes, read with the cap; whatever it holds can only
// become a valid record, so it is read as any file is.
std::optional<std::string> read_capped(const std::string& path) {
  pf::Result<pf::FileHandle> h =
      pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::all, nullptr,
                              pf::disposition::open_existing, pf::file_attr::normal);
  if (!h.ok()) return std::nullopt;
  std::string bytes;
  char piece[8192];
  for (;;) {
    const pf::Result<std::uint32_t> n = pf::files().read_file(h.value, piece, sizeof piece);
    if (!n.ok()) return std::nullopt;
    if (n.value == 0) return bytes;
    if (bytes.size() + n.value > MAX_BYTES) return std::nullopt;  // larger than the cap: unreadable
    bytes.append(piece, n.value);
  }
}

std::optional<Record> read_cache() {
  try {
    const std::optional<std::string> bytes = read_capped(cache_path());
    if (!bytes) return std::nullopt;
    return decode(*bytes);
  } catch (...) {
    return std::nullopt;
  }
}

double monotonic_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

std::string whole_seconds(double s) { return std::to_string(static_cast<long long>(s)); }

// Seconds as a sleep, held within what the clock's nanoseconds can count
// (a development interval may be any whole number).
std::int64_t sleep_ns(double seconds) {
  constexpr double kLongest = 9.0e9;  // about 285 years
  return static_cast<std::int64_t>(std::clamp(seconds, 0.0, kLongest) * 1e9);
}

void refresh_loop(std::stop_token stop) {
  const double every = refresh_interval();
  core::cadence_governor::LoopSpec spec;
  spec.kind = core::cadence_governor::LoopKind::poll;
  spec.floor_s = every;
  spec.ceiling_s = std::max(every, CEILING_REFRESH_S);
  const bool governed = core::cadence_governor::register_loop(LOOP_NAME, every, spec);
  if (!governed)
    log(Level::warning, "remote config: cadence governor unavailable \u2014 fixed " + whole_seconds(every) +
                            "s refresh: the governor refused the registration");
  while (!stop.stop_requested()) {
    const double cpu0 = core::thread_cpu_seconds();
    const double wall0 = monotonic_s();
    (void)fetch_now();
    double wait = every;
    if (governed) {
      core::cadence_governor::report(LOOP_NAME, std::max(0.0, core::thread_cpu_seconds() - cpu0),
                                     std::max(0.0, monotonic_s() - wall0));
      wait = core::cadence_governor::interval(LOOP_NAME);
    }
    (void)pf::clock().sleep_ns(sleep_ns(wait), stop);
  }
  if (governed) core::cadence_governor::unregister(LOOP_NAME);
}

bool service_answer() { return service_active(); }

}  // namespace

void to_json(Json& j, const Record& r) {
  j = Json::object();
  j["service_active"] = r.service_active;
  j["notice"] = r.notice;
  j["latest_version"] = r.latest_version;
}

Record sanitize(const Json& value) noexcept {
  Record r;
  try {
    if (!value.is_object()) return r;
    if (const auto it = value.find("service_active"); it != value.end()) r.service_active = core::truthy(*it);
    if (const auto it = value.find("notice"); it != value.end() && it->is_string())
      r.notice = first_chars(it->get_ref<const std::string&>(), MAX_NOTICE_CHARS);
    if (const auto it = value.find("latest_version"); it != value.end() && it->is_string()) {
      const std::string_view v = release_channel::strip_blanks(it->get_ref<const std::string&>());
      if (!v.empty() && v.size() <= release_channel::MAX_VERSION_LEN &&
          release_channel::matches_version_re(v))
        r.latest_version = std::string(v);
    }
    return r;
  } catch (...) {
    return Record{};
  }
}

std::optional<Record> decode(std::string_view bytes, std::string* error) noexcept {
  auto fail = [&](std::string why) -> std::optional<Record> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  try {
    if (bytes.size() > MAX_BYTES) return fail(TOO_LARGE);
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    core::JsonReadOptions options;
    options.max_bytes = MAX_BYTES;
    // Read as the ordinary JSON reader does: the last of a repeated key wins,
    // NaN and Infinity are numbers.
    options.allow_duplicate_keys = true;
    options.allow_nan = true;
    options.overflow_as_infinity = true;
    Json doc;
    const core::JsonReadResult read = core::parse_json(bytes, doc, options);
    if (!read.ok) return fail(read.message.empty() ? read.reason : read.message);
    return sanitize(doc);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown error");
  }
}

std::string resolve_config_url() {
  if (!core::paths::is_frozen()) {
    std::string v = env_value(URL_ENV);
    if (!v.empty()) return v;
  }
  return std::string(release_channel::PRODUCT_SITE) + "app-config.json";
}

std::string config_url() {
  static const std::string url = resolve_config_url();
  return url;
}

double refresh_interval() {
  if (core::paths::is_frozen()) return DEFAULT_REFRESH_S;
  const std::string raw = env_value(REFRESH_ENV);
  if (raw.empty()) return DEFAULT_REFRESH_S;
  std::string_view v = raw;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    log(Level::info, std::string(REFRESH_ENV) + " is not a whole number (" + raw + "); refreshing every " +
                         whole_seconds(DEFAULT_REFRESH_S) + "s");
    return DEFAULT_REFRESH_S;
  }
  return std::max(static_cast<double>(n), MIN_REFRESH_S);
}

std::string cache_busted(std::string_view url, long long unix_seconds) {
  const std::string scheme = site_exchange::scheme_of(url);
  if (scheme != "https" && scheme != "http") return std::string(url);
  const char joiner = url.find('?') == std::string_view::npos ? '?' : '&';
  return std::string(url) + joiner + "t=" + std::to_string(unix_seconds);
}

bool fetch_now() noexcept {
  try {
    std::string error;
    std::optional<std::string> body = download(&error);
    std::optional<Record> record;
    if (body) record = decode(*body, &error);
    if (!record) {
      log(Level::warning, "remote config fetch failed (" + error + ") \u2014 using cache/defaults");
      return false;
    }
    apply(*record);
    write_cache(*record);
    log(Level::info,
        std::string("remote config applied: service_active=") + (record->service_active ? "true" : "false") +
            ", latest_version=" + (record->latest_version.empty() ? "-" : record->latest_version));
    return true;
  } catch (const std::exception& e) {
    log(Level::warning,
        std::string("remote config fetch failed (") + e.what() + ") \u2014 using cache/defaults");
  } catch (...) {
    log(Level::warning, "remote config fetch failed (unknown error) \u2014 using cache/defaults");
  }
  return false;
}

Record get_config() noexcept {
  {
    std::lock_guard leaf(state().lock);
    if (state().record) return *state().record;
  }
  // Until this run has fetched, every read goes to the file again.
  return read_cache().value_or(Record{});
}

bool service_active() noexcept {
  {
    // Asked at every final admission: this run's switch alone, not a copy of its record.
    std::lock_guard leaf(state().lock);
    if (state().record) return state().record->service_active;
  }
  return get_config().service_active;
}

std::string latest_version() noexcept {
  try {
    return get_config().latest_version;
  } catch (...) {
    return {};
  }
}

std::string notice() noexcept {
  try {
    return get_config().notice;
  } catch (...) {
    return {};
  }
}

std::string cache_path() { return pf::winpath::join(core::paths::data_dir(), CACHE_FILE); }

void start_refresh() {
  State& s = state();
  std::stop_token token;
  {
    std::lock_guard leaf(s.lock);
    if (s.started) return;
    s.started = true;
    s.running = true;
    token = s.stop.get_token();
  }
  try {
    std::thread([token] {
      (void)pf::processes().set_current_thread_description(THREAD_NAME);
      core::logging::run_guarded([&] { refresh_loop(token); });
      State& st = state();
      {
        std::lock_guard leaf(st.lock);
        st.running = false;
      }
      st.ended.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard leaf(s.lock);
    s.running = false;
    throw;
  }
}

namespace {

// Raises the module's stop outside the leaf lock: the stop's callbacks wake
// the sleep and end the exchange in flight, under locks of their own.
void request_stop(State& s) {
  std::stop_source stop(std::nostopstate);
  {
    std::lock_guard leaf(s.lock);
    stop = s.stop;
  }
  stop.request_stop();
}

}  // namespace

bool stop_refresh(double wait_s) noexcept {
  State& s = state();
  request_stop(s);
  std::unique_lock leaf(s.lock);
  return s.ended.wait_for(leaf, std::chrono::duration<double>(wait_s), [&] { return !s.running; });
}

void register_answer() {
  core::changegate::register_answer(core::changegate::Answer::service_active, &service_answer);
}

void reset_for_testing() {
  State& s = state();
  request_stop(s);
  std::unique_lock leaf(s.lock);
  s.ended.wait(leaf, [&] { return !s.running; });
  s.record.reset();
  s.started = false;
  s.stop = std::stop_source();
}

}  // namespace tavrin::update::remote_config

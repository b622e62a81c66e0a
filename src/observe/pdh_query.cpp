/*
 * Measures Windows performance counters through one long-lived PDH query and turns PDH statuses
 * into readings that hold a value or a reason. The constructor loads the library, opens the query,
 * adds the counters and by default primes them; after that, collect takes a new sample of the
 * whole query and the read methods format one counter from it. Scalar reads go through array
 * reads, and those through fetch_array, which owns the buffer handling. The loaded library and the
 * page size are shared by the process, each behind its own plain mutex, while a query's state sits
 * behind one recursive lock.
 */
#include "observe/pdh_query.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/json_values.h"
#include "core/log_hook.h"
#include "core/winexec.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/pdh.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::observe {

namespace {

constexpr const char* kPdhLogger = "pdh_query";
// At most this many calls of the array function per read.
constexpr int MORE_DATA_RETRY_CAP = 4;
// Bytes added to the size PDH asks for, so that a few new instances between two calls do not force
// another enlargement.
constexpr std::uint32_t kBufferSlack = 4096;
constexpr const char* kNotPrimed =
    "query not primed: PDH rate counters need two collections before the first read";
constexpr const char* kValueDomain =
    "0..100 (PDH_FMT_DOUBLE, capped; PDH_FMT_NOCAP100 deliberately not used)";

struct StatusName {
  std::uint32_t status;
  const char* name;
};
// Searched from the top by pdh_status_name; a status that has no row here is shown as hexadecimal
// digits instead.
constexpr StatusName kStatusNames[] = {
    {0x00000000, "PDH_CSTATUS_VALID_DATA"},
    {0x00000001, "PDH_CSTATUS_NEW_DATA"},
    {0x800007D0, "PDH_CSTATUS_NO_MACHINE"},
    {0x800007D1, "PDH_CSTATUS_NO_INSTANCE"},
    {0x800007D2, "PDH_MORE_DATA"},
    {0x800007D3, "PDH_CSTATUS_ITEM_NOT_VALIDATED"},
    {0x800007D4, "PDH_RETRY"},
    {0x800007D5, "PDH_NO_DATA"},
    {0x800007D6, "PDH_CALC_NEGATIVE_DENOMINATOR"},
    {0x800007D7, "PDH_CALC_NEGATIVE_TIMEBASE"},
    {0x800007D8, "PDH_CALC_NEGATIVE_VALUE"},
    {0x800007D9, "PDH_DIALOG_CANCELLED"},
    {0x800007DA, "PDH_END_OF_LOG_FILE"},
    {0x800007DB, "PDH_ASYNC_QUERY_TIMEOUT"},
    {0xC0000BB8, "PDH_CSTATUS_NO_OBJECT"},
    {0xC0000BB9, "PDH_CSTATUS_NO_COUNTER"},
    {0xC0000BBA, "PDH_CSTATUS_INVALID_DATA"},
    {0xC0000BBB, "PDH_MEMORY_ALLOCATION_FAILURE"},
    {0xC0000BBC, "PDH_INVALID_HANDLE"},
    {0xC0000BBD, "PDH_INVALID_ARGUMENT"},
    {0xC0000BBE, "PDH_FUNCTION_NOT_FOUND"},
    {0xC0000BBF, "PDH_CSTATUS_NO_COUNTERNAME"},
    {0xC0000BC0, "PDH_CSTATUS_BAD_COUNTERNAME"},
    {0xC0000BC1, "PDH_INVALID_BUFFER"},
    {0xC0000BC2, "PDH_INSUFFICIENT_BUFFER"},
    {0xC0000BC3, "PDH_CANNOT_CONNECT_MACHINE"},
    {0xC0000BC4, "PDH_INVALID_PATH"},
    {0xC0000BC5, "PDH_INVALID_INSTANCE"},
    {0xC0000BC6, "PDH_INVALID_DATA"},
    {0xC0000BC8, "PDH_CANNOT_READ_NAME_STRINGS"},
    {0xC0000BCC, "PDH_NO_MORE_DATA"},
    {0xC0000BD4, "PDH_STRING_NOT_FOUND"},
    {0xC0000BDB, "PDH_ACCESS_DENIED"},
};
// Pins the row count, so a row dropped or added by accident fails the build; change the number
// together with the table.
static_assert(sizeof(kStatusNames) / sizeof(kStatusNames[0]) == 33);

// Tells a counter that this system does not offer from other add failures; add_counter explains
// the GPU requirements only for the former.
bool missing_object_status(std::uint32_t s) {
  return s == PDH_CSTATUS_NO_OBJECT || s == PDH_CSTATUS_NO_COUNTER || s == PDH_CSTATUS_NO_INSTANCE ||
         s == PDH_CSTATUS_NO_COUNTERNAME;
}

// Keeps "not measured" apart from a real 0 in the JSON: an absent optional becomes null.
template <class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// ---- the library, loaded once per process (per installed platform) -----------

struct LoadState {
  std::mutex mu;
  // The platform installation that the cached library or failure belongs to; when the current one
  // differs, both are stale.
  std::uint64_t installation = 0;
  std::shared_ptr<platform::PdhLibrary> lib;
  std::optional<std::string> failure;
};

LoadState& load_state() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe.
  static LoadState s;
  return s;
}

// The loaded library, or nullptr; never loads.
std::shared_ptr<platform::PdhLibrary> loaded_library() {
  LoadState& s = load_state();
  std::lock_guard lk(s.mu);
  // A library cached under another installation counts as not loaded; resetting the state is left
  // to load_pdh.
  if (s.installation != platform::installation()) return nullptr;
  return s.lib;
}

// Loads pdh.dll by its absolute path, remembering a failure for the life of
// the process: a missing library degrades the readers, it never fails start-up,
// and it is never looked for anywhere else.
std::shared_ptr<platform::PdhLibrary> load_pdh() {
  LoadState& s = load_state();
  // Held through the load, so queries built at the same time load the library once. The mutex is
  // not recursive: calling describe_status in here would lock it again through loaded_library and
  // deadlock.
  std::lock_guard lk(s.mu);
  if (s.installation != platform::installation()) {
    s.installation = platform::installation();
    // Drops only this cache's reference; a query that still holds its own shared pointer keeps the
    // old library alive.
    s.lib.reset();
    s.failure.reset();
  }
  if (s.lib) return s.lib;
  if (s.failure) throw PdhUnavailable(*s.failure);
  const std::string path = pdh_dll_path();
  std::string why;
  // Checked before loading so that a missing file gets its own reason, distinct from a file that
  // is there but does not load.
  if (!platform::files().get_file_attributes(path).ok()) {
    why = "file not found: " + path + " does not exist";
  } else {
    auto r = platform::pdh().load_library(path);
    if (r.ok() && r.value) {
      s.lib = r.value;
      return s.lib;
    }
    why = "load failed: LoadLibraryExW answered error " + std::to_string(r.error);
  }
  // Stored before the throw, so later calls raise the same text without touching the disk again.
  s.failure = "cannot load pdh.dll from " + path + ": " + why;
  throw PdhUnavailable(*s.failure);
}

// Makes a random identifier for one query object: 16 random bytes with the UUID version 4 bits
// set, written as 32 lower-case hexadecimal digits without dashes.
std::string new_source_epoch() {
  std::uint8_t b[16] = {};
  if (platform::random().gen_random(b, sizeof b) != 0) {
    // When the platform generator reports an error, all 16 bytes are drawn again, so no partly
    // filled buffer is used.
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  // Keeps the low four bits and forces the high four to 4: 0xAB & 0x0F is 0x0B, and | 0x40 gives
  // 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Forces the top two bits to 10: 0xFF & 0x3F is 0x3F, and | 0x80 gives 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  // Two digits and the terminating null that snprintf writes.
  char hex[3];
  for (auto x : b) {
    std::snprintf(hex, sizeof hex, "%02x", x);
    out += hex;
  }
  return out;
}

// Holds either a size or the text of the last failure; both are cleared when the platform
// installation changes.
struct PageSize {
  std::mutex mu;
  std::uint64_t installation = 0;
  std::optional<std::uint64_t> size;
  std::string error;
};
PageSize& page_size_state() {
  static PageSize p;
  return p;
}

}  // namespace

bool valid_cstatus(std::uint32_t status) {
  return status == PDH_CSTATUS_VALID_DATA || status == PDH_CSTATUS_NEW_DATA;
}

PdhUnavailable::PdhUnavailable(const std::string& reason, std::optional<std::uint32_t> status)
    : std::runtime_error(reason), reason_(reason), status_(status) {}

// Absent when the error did not come from a PDH call, such as a closed query or a library that
// failed to load.
std::optional<std::string> PdhUnavailable::status_name() const {
  if (!status_) return std::nullopt;
  return pdh_status_name(*status_);
}

std::string pdh_dll_path() { return platform::winpath::join(core::winexec::system32_dir(), "pdh.dll"); }

std::string pdh_status_name(std::uint32_t status) {
  for (const auto& s : kStatusNames)
    if (s.status == status) return s.name;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", status);
  return buf;
}

std::optional<std::string> pdh_status_message(std::optional<std::uint32_t> status) {
  if (!status) return std::nullopt;
  // This runs while other errors are being described, so whatever goes wrong here yields no text
  // rather than replacing the error being reported.
  try {
    auto lib = loaded_library();
    if (!lib) return std::nullopt;
    auto r = lib->format_message(*status);
    if (!r.ok() || r.value.empty()) return std::nullopt;
    std::string out;
    bool space = false;
    // A run of white space is only remembered, and one space is written when the next visible
    // character arrives. Leading and trailing runs therefore vanish: "No  data.\r\n" becomes "No
    // data.".
    for (char c : r.value) {
      // The cast matters because isspace is undefined for negative values, which bytes above 0x7F
      // can be when char is signed.
      if (std::isspace(static_cast<unsigned char>(c))) {
        space = true;
        continue;
      }
      if (space && !out.empty()) out += ' ';
      space = false;
      out += c;
    }
    if (out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::string describe_status(std::uint32_t status) {
  std::string out = pdh_status_name(status);
  if (auto m = pdh_status_message(status)) out += " (" + *m + ")";
  return out;
}

std::optional<std::uint64_t> page_size_bytes() {
  PageSize& p = page_size_state();
  std::lock_guard lk(p.mu);
  if (p.installation != platform::installation()) {
    p.installation = platform::installation();
    p.size.reset();
    p.error.clear();
  }
  if (p.size) return p.size;
  // A failure is not cached: the next call asks again.
  try {
    auto info = platform::system().get_system_info();
    // Going through a signed 32-bit value makes 0 and anything from 0x80000000 up come out as zero
    // or negative, so the next test rejects both; 4096 passes unchanged.
    const std::int64_t n = static_cast<std::int32_t>(info.page_size);
    if (n <= 0) {
      p.error =
          "GetSystemInfo failed: invalid page size: GetSystemInfo reported dwPageSize=" + std::to_string(n);
      return std::nullopt;
    }
    p.size = static_cast<std::uint64_t>(n);
    // Clears the text of an earlier failed attempt, so page_size_error does not contradict the
    // size now cached.
    p.error.clear();
    return p.size;
  } catch (const std::exception& e) {
    p.error = std::string("GetSystemInfo failed: error: ") + e.what();
    return std::nullopt;
  }
}

std::string page_size_error() {
  PageSize& p = page_size_state();
  std::lock_guard lk(p.mu);
  return p.error;
}

// Cuts at the last "#" only when one or more digits and nothing else follow it: "worker#12" gives
// "worker" and "a#1#2" gives "a#1", while "worker#" and "worker#x1" stay whole. An absent name
// gives an empty string.
std::string strip_instance_index(std::optional<std::string_view> name) {
  if (!name) return {};
  std::string_view n = *name;
  std::size_t hash = n.rfind('#');
  if (hash == std::string_view::npos || hash + 1 >= n.size()) return std::string(n);
  for (std::size_t i = hash + 1; i < n.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(n[i]))) return std::string(n);
  return std::string(n.substr(0, hash));
}

// ---- records ----------------------------------------------------------------

Json CounterInfo::to_dict() const {
  return Json{{"key", key},
              {"path", path},
              {"added", added},
              {"status", status},
              {"status_name", status_name()},
              {"reason", json_or_null(reason)}};
}

// Writes the number of usable rows but not their values, whereas each invalid row is listed with
// its instance and status.
Json ArrayReading::to_dict() const {
  Json inv = Json::array();
  for (const auto& [name, st] : invalid_rows)
    inv.push_back(Json{{"instance", name}, {"status", st}, {"status_name", pdh_status_name(st)}});
  return Json{{"key", key},
              {"path", path},
              {"ok", ok},
              {"status", status},
              {"status_name", status_name()},
              {"reason", json_or_null(reason)},
              {"row_count", rows.size()},
              {"invalid_rows", inv},
              {"interval_s", json_or_null(interval_s)},
              {"collect_seq", collect_seq},
              {"short_window", short_window},
              {"complete", complete()}};
}

// Built key by key: a braced list would copy every value once more and
// search the record for each key, and this record is made for every system
// metric on every sample.
Json MetricReading::to_dict() const {
  // Sized to its fields: the benchmark observer keeps every reading it is
  // handed for the whole run, and a spare field is 48 bytes in each.
  Json j = core::record_of(age_s ? 10 : 9);
  core::append_key(j, "metric", metric);
  core::append_key(j, "value", json_or_null(value));
  core::append_key(j, "unit", unit);
  core::append_key(j, "available", available());
  core::append_key(j, "reason", json_or_null(reason));
  core::append_key(j, "path", json_or_null(path));
  core::append_key(j, "interval_s", json_or_null(interval_s));
  core::append_key(j, "collect_seq", collect_seq);
  core::append_key(j, "short_window", short_window);
  // This is the tenth key, so the size passed to record_of above has to follow the same condition;
  // a new field must change both counts.
  if (age_s) core::append_key(j, "age_s", *age_s);
  return j;
}

Json GpuUsageReading::to_dict() const {
  return Json{{"value", json_or_null(value)},
              {"reason", json_or_null(reason)},
              {"complete", complete},
              {"row_count", row_count},
              {"invalid_row_count", invalid_row_count},
              {"interval_s", json_or_null(interval_s)},
              {"collect_seq", collect_seq}};
}

Json GpuByPidReading::to_dict() const {
  // Stays null when nothing was measured, while a measurement that found no processes gives an
  // empty object. Process ids become strings because JSON object keys must be strings.
  Json rows = nullptr;
  if (rows_by_pid) {
    rows = Json::object();
    for (const auto& [pid, list] : *rows_by_pid) rows[std::to_string(pid)] = list;
  }
  return Json{{"rows_by_pid", rows},
              {"complete", complete},
              {"reason", json_or_null(reason)},
              {"interval_s", json_or_null(interval_s)},
              {"collect_seq", collect_seq}};
}

Json PerCoreReading::to_dict() const {
  // Null stands for unavailable, as opposed to an object with one entry per core.
  Json cores = nullptr;
  if (by_core) {
    cores = Json::object();
    for (const auto& [name, pct] : *by_core) cores[name] = pct;
  }
  return Json{{"by_core", cores},
              {"max_pct", json_or_null(max_pct)},
              {"core_count", json_or_null(core_count)},
              {"reason", json_or_null(reason)},
              {"complete", complete},
              {"interval_s", json_or_null(interval_s)},
              {"collect_seq", collect_seq}};
}

Json VramReading::to_dict() const {
  Json adapters = nullptr;
  if (by_adapter) {
    adapters = Json::object();
    for (const auto& [name, bytes] : *by_adapter) adapters[name] = bytes;
  }
  return Json{{"by_adapter", adapters},
              {"used_bytes", json_or_null(used_bytes)},
              {"used_pct", json_or_null(used_pct)},
              {"total_bytes", json_or_null(total_bytes)},
              {"reason", json_or_null(reason)},
              {"pct_reason", json_or_null(pct_reason)},
              {"interval_s", json_or_null(interval_s)},
              {"collect_seq", collect_seq}};
}

Json PdhQueryStats::to_dict() const {
  return Json{{"collects", collects},
              {"collect_failures", collect_failures},
              {"reads", reads},
              {"read_failures", read_failures},
              {"invalid_data_ticks", invalid_data_ticks},
              {"invalid_rows", invalid_rows},
              {"short_windows", short_windows},
              {"buffer_grows", buffer_grows},
              {"more_data_exhausted", more_data_exhausted}};
}

// ---- the query --------------------------------------------------------------

PdhQuery::PdhQuery(CounterSpecs counters, PdhQueryOptions options)
    : name_(std::move(options.name)),
      warmup_interval_s_(options.warmup_interval_s),
      coalesce_s_(options.coalesce_s),
      clock_(std::move(options.clock)),
      sleep_(std::move(options.sleep)),
      source_epoch_(new_source_epoch()) {
  // Comes first because every later step, including close, goes through this pointer; the shared
  // ownership keeps the library loaded for as long as the query object lives.
  lib_ = load_pdh();
  platform::PdhHandle q = 0;
  const std::uint32_t opened = lib_->open_query(q);
  if (opened != 0) throw PdhUnavailable("PdhOpenQueryW failed: " + describe_status(opened), opened);
  query_ = q;
  try {
    for (const auto& spec : counters) add_counter(spec);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the open query has to be closed
    // here.
    close();
    throw;
  }
  // A partly successful set is accepted, and the failed counters keep their reasons. Only when
  // none was added is the query useless, and then all the reasons are joined into one error.
  if (std::none_of(counters_.begin(), counters_.end(), [](const CounterRecord& r) { return r.info.added; })) {
    std::string reasons;
    for (const auto& r : counters_) {
      if (!reasons.empty()) reasons += "; ";
      reasons += r.key + ": " + r.info.reason.value_or("");
    }
    close();
    throw PdhUnavailable("no counter could be added (" + reasons + ")");
  }
  // Called without raising, so a PDH failure at this point does not stop construction.
  if (options.prime_now) (void)prime(std::nullopt, false);
}

// An exception leaving a destructor would end the process, so it is swallowed.
PdhQuery::~PdhQuery() {
  try {
    close();
  } catch (...) {
  }
}

// Never throws for a PDH status: a refused counter is recorded with its reason, so a later read of
// its key can say why there is no value.
void PdhQuery::add_counter(const CounterSpec& spec) {
  CounterRecord rec;
  rec.key = spec.key;
  rec.path = spec.path;
  rec.format = spec.format;
  platform::PdhHandle h = 0;
  const std::uint32_t st = lib_->add_english_counter(query_, spec.path, 0, h);
  rec.info.key = spec.key;
  rec.info.path = spec.path;
  rec.info.status = st;
  // An item that is not validated yet still has a handle and counts as added; its real state shows
  // up in later collects and reads.
  if (st == 0 || st == PDH_CSTATUS_ITEM_NOT_VALIDATED) {
    rec.handle = h;
    rec.info.added = true;
  } else {
    std::string reason = "PdhAddEnglishCounterW(" + spec.path + ") failed: " + describe_status(st);
    if (missing_object_status(st) && spec.path.find("\\GPU ") != std::string::npos) {
      const int build = core::winexec::os_build();
      // A build of 0 or less means unknown and must not be called too old, so it takes the other
      // branch. Build 15063 gets the version text, while 19045 gets the text about the
      // unregistered counter set.
      if (build > 0 && build < WDDM_GPU_COUNTER_MIN_BUILD) {
        reason +=
            " \u2014 GPU performance counters need WDDM 2.0 (Windows 10 1709 / build 16299+); this system is "
            "build " +
            std::to_string(build);
      } else {
        reason +=
            " \u2014 the GPU counter set is not registered on this system (needs WDDM 2.0+ and a driver that "
            "publishes it; build " +
            (build > 0 ? std::to_string(build) : std::string("unknown")) + ")";
      }
    }
    rec.info.reason = reason;
    core::log_hook::emit(core::log_hook::Level::warning, kPdhLogger,
                         "PdhQuery '" + name_ + "': counter " + spec.path + " not added: " + reason);
  }
  // Pushed on failure too. Records are added only during construction, which keeps the references
  // handed out by record valid afterwards.
  counters_.push_back(std::move(rec));
}

// Seconds from the injected clock if there is one, otherwise from the platform: 1500000000 ns
// gives 1.5. It takes no lock, since the clock is set only in the constructor.
double PdhQuery::now() const {
  if (clock_) return clock_();
  return static_cast<double>(platform::clock().monotonic_ns()) / 1e9;
}

void PdhQuery::sleep_for(double s) {
  if (sleep_) {
    sleep_(s);
    return;
  }
  (void)platform::clock().sleep_ns(static_cast<std::int64_t>(s * 1e9));
}

void PdhQuery::check_open() const {
  if (closed_) throw PdhUnavailable("PdhQuery '" + name_ + "' is closed");
}

// Without force, a collect younger than the coalescing window is shared: with 0.1 s and a last
// collect at 10.00, a call at 10.05 returns false and one at 10.20 collects. The first collect is
// never skipped.
bool PdhQuery::collect(bool force) {
  std::lock_guard lk(mu_);
  check_open();
  // Taken before the PDH call, so intervals run from start to start and do not include a change in
  // how long the call takes.
  const double t = now();
  if (!force && last_collect_at_ && t - *last_collect_at_ < coalesce_s_) return false;
  const std::uint32_t st = lib_->collect_query_data(query_);
  ++stats_.collects;
  // A failure leaves the sequence number and last time untouched, so the next interval reaches
  // back to the last success: good at 10, failed at 11, good at 12 gives 2 seconds.
  if (st != 0) {
    ++stats_.collect_failures;
    throw PdhUnavailable("PdhCollectQueryData failed: " + describe_status(st), st);
  }
  const std::optional<double> previous = last_collect_at_;
  last_collect_at_ = t;
  ++collect_seq_;
  // The second success makes rate counters readable. The stamp is read again after the call
  // because t predates it, and max keeps it from falling before the collect itself.
  if (collect_seq_ == 2) warmup_completed_at_ = std::max(t, now());
  // The first collect has no predecessor and so gives no interval.
  if (previous) {
    last_interval_s_ = t - *previous;
    if (*last_interval_s_ < MIN_RATE_WINDOW_S) ++stats_.short_windows;
  }
  return true;
}

// Holds the lock through the sleep, so other threads wait for the gap instead of slipping a
// collect in between. Once two collects have succeeded it does nothing and reports true.
bool PdhQuery::prime(std::optional<double> interval_s, bool raise_on_error) {
  const double gap = interval_s.value_or(warmup_interval_s_);
  std::lock_guard lk(mu_);
  check_open();
  if (collect_seq_ >= 2) return true;
  try {
    // Forced, because with a gap shorter than the coalescing window the second collect would
    // otherwise be skipped. The recursive lock lets collect take it again.
    collect(true);
    sleep_for(gap);
    collect(true);
  } catch (const PdhUnavailable& e) {
    // Kept so that reads made before priming succeeds can quote the cause.
    prime_error_ = e.reason();
    if (raise_on_error) throw;
    core::log_hook::emit(core::log_hook::Level::debug, kPdhLogger,
                         "PdhQuery '" + name_ + "': priming failed: " + e.reason());
    return false;
  }
  prime_error_.reset();
  return true;
}

bool PdhQuery::ensure_sample(std::optional<double> max_age_s) {
  std::lock_guard lk(mu_);
  check_open();
  if (collect_seq_ < 2) {
    // Uses the defaults, so a failure is thrown and the return below is reached only with a primed
    // query.
    prime();
    return true;
  }
  const double age = max_age_s.value_or(coalesce_s_);
  // An age equal to the limit already counts as too old, so a maximum of 0 collects on every call.
  // The decision is made here, hence the forced collect that bypasses the coalescing test.
  if (!last_collect_at_ || now() - *last_collect_at_ >= age) return collect(true);
  return false;
}

bool PdhQuery::primed() const {
  std::lock_guard lk(mu_);
  return collect_seq_ >= 2;
}

std::optional<double> PdhQuery::last_interval_s() const {
  std::lock_guard lk(mu_);
  return last_interval_s_;
}

// Returns the first record with this key, so a duplicate key later in the list is never reached.
PdhQuery::CounterRecord& PdhQuery::record(const std::string& key) {
  for (auto& r : counters_)
    if (r.key == key) return r;
  std::string keys;
  for (const auto& r : counters_) keys += (keys.empty() ? "" : ", ") + r.key;
  throw std::invalid_argument("PdhQuery '" + name_ + "' has no counter '" + key + "' (it holds: " + keys +
                              ")");
}

// Asks PDH for the array until the buffer is large enough, then copies the rows out. The buffer
// stays with the counter, so only the first read, or one after the instance set has grown, needs
// more than one call. The caller holds the lock.
PdhQuery::Fetched PdhQuery::fetch_array(CounterRecord& rec, std::uint32_t fmt) {
  Fetched out;
  std::uint32_t st = 0;
  std::uint32_t count = 0;
  for (int call = 0; call < MORE_DATA_RETRY_CAP; ++call) {
    // Passed as the capacity and overwritten by PDH with the size it needs. On the first read the
    // capacity is 0 and the pointer null, which is how PDH is asked for the size.
    std::uint32_t size = rec.buffer_size;
    count = 0;
    st = lib_->get_formatted_counter_array(rec.handle, fmt, size, count,
                                           rec.buffer.empty() ? nullptr : rec.buffer.data());
    if (st != PDH_MORE_DATA) break;
    // Room for what PDH asked, plus slack for instances that appear meanwhile.
    std::uint64_t want = (static_cast<std::uint64_t>(size) + kBufferSlack + 7) / 8 * 8;
    // Never shrinks, even if PDH reports a smaller need than the buffer already has. In the line
    // above, a request of 1001 bytes gives 1001 + 4096 + 7 = 5104, already a multiple of 8, or 638
    // elements.
    want = std::max<std::uint64_t>(want, rec.buffer_size);
    // The largest multiple of 8 that fits the 32-bit size field; without the cap the narrowing
    // below could wrap to a small number.
    want = std::min<std::uint64_t>(want, 0xFFFFFFF8u);
    rec.buffer.assign(static_cast<std::size_t>(want / 8), 0);
    rec.buffer_size = static_cast<std::uint32_t>(want);
    ++stats_.buffer_grows;
  }
  // The buffer was enlarged even after the last attempt, so the next read starts with the larger
  // one.
  if (st == PDH_MORE_DATA) {
    ++stats_.more_data_exhausted;
    out.error = PDH_MORE_DATA;
    out.reason = "PdhGetFormattedCounterArrayW(" + rec.path + "): instance set kept growing past " +
                 std::to_string(MORE_DATA_RETRY_CAP) + " buffer enlargements";
    return out;
  }
  if (st != 0) {
    out.error = st;
    out.reason = "PdhGetFormattedCounterArrayW(" + rec.path + ") failed: " + describe_status(st);
    return out;
  }
  // No instances is a successful, empty result and not an error; read_scalar turns it into its own
  // reason.
  if (count == 0 || rec.buffer.empty()) return out;
  const auto* base = reinterpret_cast<const std::uint8_t*>(rec.buffer.data());
  const std::size_t bytes = rec.buffer_size;
  // Limits the reported count to what fits the buffer, so the loop cannot read past its end.
  const std::size_t items = std::min<std::size_t>(count, bytes / sizeof(platform::PdhFmtCounterValueItem));
  for (std::size_t i = 0; i < items; ++i) {
    platform::PdhFmtCounterValueItem item;
    std::memcpy(&item, base + i * sizeof item, sizeof item);
    // The name points into the same buffer; anything else is read as no name.
    std::string name;
    const auto p = reinterpret_cast<std::uintptr_t>(item.name);
    const auto lo = reinterpret_cast<std::uintptr_t>(base);
    // Accepts a pointer only if it lies inside the buffer at an even offset, as UTF-16 units are
    // two bytes wide. The copy below also stops at the buffer's end if no terminator appears.
    if (p != 0 && p >= lo && p < lo + bytes && (p - lo) % 2 == 0) {
      std::u16string wide;
      for (std::size_t off = p - lo; off + 1 < bytes; off += 2) {
        char16_t c;
        std::memcpy(&c, base + off, 2);
        if (c == u'\0') break;
        wide += c;
      }
      name = platform::utf16::from_u16(wide);
    }
    // Tested per row, so one bad instance does not spoil the others; it is kept with its status
    // and without a number.
    if (!valid_cstatus(item.cstatus)) {
      out.invalid_rows.emplace_back(std::move(name), item.cstatus);
      continue;
    }
    // The format bit decides which field is read: 0x200 and 0x8200 both take the double, 0x400 the
    // integer. Integers beyond 2^53 can lose their lowest digits in the conversion.
    const double v = (fmt & PDH_FMT_DOUBLE) ? item.double_value : static_cast<double>(item.large_value);
    out.rows.emplace_back(std::move(name), v);
  }
  return out;
}

ArrayReading PdhQuery::read_array(const std::string& key, std::optional<std::uint32_t> fmt) {
  return read_array_after(key, fmt, 2);
}

ArrayReading PdhQuery::read_instant_array(const std::string& key, std::optional<std::uint32_t> fmt) {
  return read_array_after(key, fmt, 1);
}

// Throws only for a closed query or an unknown key; other problems come back as a reading that is
// not ok and has a reason. The `collects` argument is the number of successful collects the
// counter needs, 2 for rates and 1 for instantaneous values.
ArrayReading PdhQuery::read_array_after(const std::string& key, std::optional<std::uint32_t> fmt,
                                        std::uint64_t collects) {
  std::lock_guard lk(mu_);
  check_open();
  // An unknown key throws here, before the read is counted in the statistics.
  CounterRecord& rec = record(key);
  ++stats_.reads;
  ArrayReading r;
  r.key = rec.key;
  r.path = rec.path;
  r.interval_s = last_interval_s_;
  r.collect_seq = collect_seq_;
  r.collected_at = last_collect_at_;
  r.short_window = last_interval_s_ && *last_interval_s_ < MIN_RATE_WINDOW_S;
  // Tested before the sample count, since a counter that was never added stays unreadable however
  // many collects follow.
  if (!rec.info.added) {
    ++stats_.read_failures;
    r.status = rec.info.status;
    r.reason = rec.info.reason;
    return r;
  }
  if (collect_seq_ < collects) {
    ++stats_.read_failures;
    // Set here without asking PDH, so it is not counted among the invalid data ticks.
    r.status = PDH_CSTATUS_INVALID_DATA;
    r.reason = std::string(kNotPrimed) + (prime_error_ ? " (priming failed: " + *prime_error_ + ")" : "");
    return r;
  }
  Fetched f = fetch_array(rec, fmt.value_or(rec.format));
  if (f.error) {
    ++stats_.read_failures;
    if (*f.error == PDH_CSTATUS_INVALID_DATA) ++stats_.invalid_data_ticks;
    r.status = *f.error;
    r.reason = f.reason;
    return r;
  }
  stats_.invalid_rows += f.invalid_rows.size();
  // Invalid rows do not clear this flag; complete() is what reports them.
  r.ok = true;
  r.status = 0;
  r.rows = std::move(f.rows);
  r.invalid_rows = std::move(f.invalid_rows);
  return r;
}

MetricReading PdhQuery::read_scalar(const std::string& key, std::optional<std::string> metric,
                                    const std::string& unit, double scale, std::optional<std::uint32_t> fmt) {
  // Held across the nested read_array, which takes the same recursive lock again.
  std::lock_guard lk(mu_);
  ArrayReading a = read_array(key, fmt);
  MetricReading m;
  m.metric = metric.value_or(key);
  m.unit = unit;
  m.path = a.path;
  m.interval_s = a.interval_s;
  m.collect_seq = a.collect_seq;
  m.short_window = a.short_window;
  if (!a.ok) {
    m.reason = a.reason;
    return m;
  }
  // Only a single usable row becomes a value, multiplied by scale: a row of 2097152 with a scale
  // of 1/1048576 gives 2.0. Invalid rows beside it do not prevent this.
  if (a.rows.size() == 1) {
    m.value = a.rows.front().second * scale;
    return m;
  }
  if (a.rows.empty() && !a.invalid_rows.empty()) {
    const auto& [inst, st] = a.invalid_rows.front();
    m.reason = a.path + ": the only instance (" + (inst.empty() ? std::string("unnamed") : inst) +
               ") returned " + describe_status(st) + "; no usable value this tick";
    return m;
  }
  if (a.rows.empty()) {
    m.reason = a.path + ": the counter enumerated no instances on this collect";
    return m;
  }
  std::string names;
  // Names at most four instances to keep the reason short; with five or more, an ellipsis follows.
  for (std::size_t i = 0; i < a.rows.size() && i < 4; ++i) {
    if (i) names += ", ";
    names += a.rows[i].first.empty() ? "(unnamed)" : a.rows[i].first;
  }
  if (a.rows.size() > 4) names += ", ...";
  m.reason = a.path + ": expected a single instance but PDH returned " + std::to_string(a.rows.size()) +
             " (" + names + "); refusing to guess which one the metric means";
  return m;
}

std::optional<CounterInfo> PdhQuery::counter_info(const std::string& key) const {
  std::lock_guard lk(mu_);
  for (const auto& r : counters_)
    if (r.key == key) return r.info;
  return std::nullopt;
}

// Also works on a closed query, which keeps its records and then reports itself as unavailable.
Json PdhQuery::capabilities() const {
  std::lock_guard lk(mu_);
  Json counters = Json::object();
  std::vector<std::string> ok, failed;
  for (const auto& r : counters_) {
    counters[r.key] = r.info.to_dict();
    (r.info.added ? ok : failed).push_back(r.key);
  }
  // Sorted so that the lists do not depend on the order in which the counters were given.
  std::sort(ok.begin(), ok.end());
  std::sort(failed.begin(), failed.end());
  const int build = core::winexec::os_build();
  return Json{{"name", name_},
              {"available", !ok.empty() && !closed_},
              {"closed", closed_},
              {"pdh_path", lib_ ? lib_->path() : pdh_dll_path()},
              {"counters", counters},
              {"counters_ok", ok},
              {"counters_failed", failed},
              {"primed", collect_seq_ >= 2},
              {"prime_error", json_or_null(prime_error_)},
              {"collect_seq", collect_seq_},
              {"warmup_interval_s", warmup_interval_s_},
              {"coalesce_s", coalesce_s_},
              {"last_interval_s", json_or_null(last_interval_s_)},
              {"min_rate_window_s", MIN_RATE_WINDOW_S},
              {"value_domain", kValueDomain},
              {"windows_build", build},
              {"wddm_gpu_counters_expected", build >= WDDM_GPU_COUNTER_MIN_BUILD},
              {"stats", stats_.to_dict()}};
}

std::optional<std::string> PdhQuery::prime_error() const {
  std::lock_guard lk(mu_);
  return prime_error_;
}

// May be called repeatedly; later calls do nothing. The records and their reasons survive, but
// handles and buffers are dropped.
void PdhQuery::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // Zeroed before the close call, so no stale handle remains in the object.
  const std::uintptr_t q = std::exchange(query_, 0);
  for (auto& r : counters_) {
    r.handle = 0;
    r.buffer.clear();
    r.buffer.shrink_to_fit();
    r.buffer_size = 0;
  }
  // Closing a PDH query also closes the counters in it, so they need no separate removal.
  if (q != 0 && lib_) (void)lib_->close_query(q);
}

bool PdhQuery::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::uint64_t PdhQuery::collect_seq() const {
  std::lock_guard lk(mu_);
  return collect_seq_;
}

std::optional<double> PdhQuery::last_collect_at() const {
  std::lock_guard lk(mu_);
  return last_collect_at_;
}

std::optional<double> PdhQuery::warmup_completed_at() const {
  std::lock_guard lk(mu_);
  return warmup_completed_at_;
}

// Returns a copy made under the lock, so the counts belong together.
PdhQueryStats PdhQuery::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

}  // namespace tavrin::observe

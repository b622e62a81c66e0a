// The PDH query engine under every performance-counter reader: pdh.dll loaded
// from the system directory only, one persistent query holding many counters so
// that one collect advances all of them, and typed readings that either carry a
// real number or say why there is none. A value that could not be measured is
// never reported as 0: a per-instance value PDH marks invalid lands in a list
// without a value, and every unavailable reading carries a reason built from
// the PDH status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::platform {
class PdhLibrary;
}

namespace tavrin::observe {

using core::Json;

// PDH values, as the Windows SDK's PDH headers define them. Every status is an
// unsigned 32-bit value; one returned as a negative number is masked first.
inline constexpr std::uint32_t PDH_FMT_DOUBLE = 0x200;
inline constexpr std::uint32_t PDH_FMT_LARGE = 0x400;
inline constexpr std::uint32_t PDH_FMT_NOCAP100 = 0x8000;
inline constexpr std::uint32_t PDH_CSTATUS_VALID_DATA = 0x0;
inline constexpr std::uint32_t PDH_CSTATUS_NEW_DATA = 0x1;
inline constexpr std::uint32_t PDH_CSTATUS_ITEM_NOT_VALIDATED = 0x800007D3;
inline constexpr std::uint32_t PDH_MORE_DATA = 0x800007D2;
inline constexpr std::uint32_t PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
inline constexpr std::uint32_t PDH_CSTATUS_NO_INSTANCE = 0x800007D1;
inline constexpr std::uint32_t PDH_CSTATUS_NO_OBJECT = 0xC0000BB8;
inline constexpr std::uint32_t PDH_CSTATUS_NO_COUNTER = 0xC0000BB9;
inline constexpr std::uint32_t PDH_CSTATUS_NO_COUNTERNAME = 0xC0000BBF;

// The first Windows build (Windows 10 1709, WDDM 2.0) that registers the GPU counter sets.
inline constexpr int WDDM_GPU_COUNTER_MIN_BUILD = 16299;
// Gap between the two priming collects.
inline constexpr double WARMUP_INTERVAL_S = 0.25;
// Collects younger than this are shared by every reader.
inline constexpr double COLLECT_COALESCE_S = 0.1;
// A rate window shorter than this is flagged short.
inline constexpr double MIN_RATE_WINDOW_S = 0.1;

// A per-instance value is used only under one of these two statuses.
bool valid_cstatus(std::uint32_t status);

// The error meaning that a value could not be measured. `what()` is the reason.
class PdhUnavailable : public std::runtime_error {
 public:
  explicit PdhUnavailable(const std::string& reason, std::optional<std::uint32_t> status = std::nullopt);
  const std::string& reason() const { return reason_; }
  std::optional<std::uint32_t> status() const { return status_; }
  std::optional<std::string> status_name() const;

 private:
  std::string reason_;
  std::optional<std::uint32_t> status_;
};

// SYSTEM32 joined with "pdh.dll".
std::string pdh_dll_path();
// The SDK name of a status, or "0x" and its 8 upper-case hexadecimal digits.
std::string pdh_status_name(std::uint32_t status);
// pdh.dll's own text for a status, white space collapsed; absent when there is
// none or the library is not loaded yet.
std::optional<std::string> pdh_status_message(std::optional<std::uint32_t> status);
// The status name followed by " (message)" when pdh.dll has a text for it.
std::string describe_status(std::uint32_t status);
// The memory page size from GetSystemInfo, or absent; the failure's text is
// kept for the reasons that need it (no 4096-byte fallback).
std::optional<std::uint64_t> page_size_bytes();
std::string page_size_error();
// The instance name without PDH's duplicate-instance suffix ("#" and digits).
std::string strip_instance_index(std::optional<std::string_view> name);

// One counter handed to a query: a short key, its English path, its default format.
struct CounterSpec {
  std::string key;
  std::string path;
  std::uint32_t format = PDH_FMT_DOUBLE;
};
using CounterSpecs = std::vector<CounterSpec>;

// The outcome of adding one counter.
struct CounterInfo {
  std::string key;
  std::string path;
  bool added = false;
  std::uint32_t status = 0;
  std::optional<std::string> reason;  // absent when added

  std::string status_name() const { return pdh_status_name(status); }
  Json to_dict() const;
};

// One counter's instance array from the last collect.
struct ArrayReading {
  std::string key;
  std::string path;
  bool ok = false;
  std::uint32_t status = 0;
  std::optional<std::string> reason;
  std::vector<std::pair<std::string, double>> rows;
  std::vector<std::pair<std::string, std::uint32_t>> invalid_rows;  // no value
  std::optional<double> interval_s;
  std::uint64_t collect_seq = 0;
  std::optional<double> collected_at;
  bool short_window = false;

  std::string status_name() const { return pdh_status_name(status); }
  bool complete() const { return ok && invalid_rows.empty(); }
  Json to_dict() const;
};

// One scalar metric.
struct MetricReading {
  std::string metric;
  std::optional<double> value;
  std::string unit;
  std::optional<std::string> reason;
  std::optional<std::string> path;
  std::optional<double> interval_s;
  std::uint64_t collect_seq = 0;
  bool short_window = false;
  std::optional<double> age_s;

  bool available() const { return value.has_value(); }
  Json to_dict() const;
};

// The busiest 3D engine's utilisation over the query's last window.
struct GpuUsageReading {
  std::optional<double> value;  // absent when not measured
  std::optional<std::string> reason;
  bool complete = true;  // every 3D-engine row gave a value
  int row_count = 0;
  int invalid_row_count = 0;
  std::optional<double> interval_s;
  std::uint64_t collect_seq = 0;

  Json to_dict() const;
};

// 3D engine rows per process: one percentage per engine row, never summed.
struct GpuByPidReading {
  std::optional<std::map<std::uint64_t, std::vector<double>>> rows_by_pid;
  bool complete = true;
  std::optional<std::string> reason;
  std::optional<double> interval_s;
  std::uint64_t collect_seq = 0;

  Json to_dict() const;
};

// Load per logical processor; `by_core` is absent (never empty) when unavailable.
struct PerCoreReading {
  std::optional<std::vector<std::pair<std::string, double>>> by_core;
  std::optional<double> max_pct;
  std::optional<int> core_count;
  std::optional<std::string> reason;
  bool complete = true;
  std::optional<double> interval_s;
  std::uint64_t collect_seq = 0;

  Json to_dict() const;
};

// Dedicated video memory in use per adapter.
struct VramReading {
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> by_adapter;
  std::optional<std::uint64_t> used_bytes;
  std::optional<double> used_pct;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> reason;
  std::optional<std::string> pct_reason;
  std::optional<double> interval_s;
  std::uint64_t collect_seq = 0;

  Json to_dict() const;
};

struct PdhQueryStats {
  std::uint64_t collects = 0;
  std::uint64_t collect_failures = 0;
  std::uint64_t reads = 0;
  std::uint64_t read_failures = 0;
  std::uint64_t invalid_data_ticks = 0;
  std::uint64_t invalid_rows = 0;
  std::uint64_t short_windows = 0;
  std::uint64_t buffer_grows = 0;
  std::uint64_t more_data_exhausted = 0;

  Json to_dict() const;
};

// The clock behind a query's times: monotonic seconds; and its sleep.
using MonotonicClock = std::function<double()>;
using SleepFn = std::function<void(double seconds)>;

struct PdhQueryOptions {
  std::string name = "pdh";
  bool prime_now = true;
  double warmup_interval_s = WARMUP_INTERVAL_S;
  double coalesce_s = COLLECT_COALESCE_S;
  MonotonicClock clock;  // empty: the platform's monotonic clock
  SleepFn sleep;         // empty: the platform's sleep
};

// A persistent PDH query. Every operation is safe from any thread; one
// re-entrant lock guards the handle, the counters, their buffers and times.
// Leaving the scope (destruction) closes it.
class PdhQuery {
 public:
  // Raises PdhUnavailable when pdh.dll cannot be loaded, the query cannot be
  // opened or no counter can be added.
  explicit PdhQuery(CounterSpecs counters, PdhQueryOptions options = {});
  virtual ~PdhQuery();
  PdhQuery(const PdhQuery&) = delete;
  PdhQuery& operator=(const PdhQuery&) = delete;

  // True when a collect happened; raises PdhUnavailable.
  bool collect(bool force = true);
  // Two collects `interval_s` (or the warm-up interval) apart; true when primed.
  bool prime(std::optional<double> interval_s = std::nullopt, bool raise_on_error = true);
  // A usable sample no older than `max_age_s` (or the coalescing window); true
  // when it collected or primed. Raises PdhUnavailable.
  bool ensure_sample(std::optional<double> max_age_s = std::nullopt);
  bool primed() const;
  std::optional<double> last_interval_s() const;

  // Never fails for a data condition; an unknown key is a programming error
  // (std::invalid_argument).
  ArrayReading read_array(const std::string& key, std::optional<std::uint32_t> fmt = std::nullopt);
  // The same after a single collect, for an instantaneous counter (a process
  // id, an elapsed time) whose value needs no second collect; a rate counter
  // read this way has no meaning yet.
  ArrayReading read_instant_array(const std::string& key, std::optional<std::uint32_t> fmt = std::nullopt);
  MetricReading read_scalar(const std::string& key, std::optional<std::string> metric = std::nullopt,
                            const std::string& unit = "", double scale = 1.0,
                            std::optional<std::uint32_t> fmt = std::nullopt);

  std::optional<CounterInfo> counter_info(const std::string& key) const;
  virtual Json capabilities() const;
  std::optional<std::string> prime_error() const;
  void close();

  const std::string& name() const { return name_; }
  const std::string& source_epoch() const { return source_epoch_; }
  bool closed() const;
  std::uint64_t collect_seq() const;
  std::optional<double> last_collect_at() const;
  std::optional<double> warmup_completed_at() const;
  PdhQueryStats stats() const;
  // The query's clock, now.
  double now() const;
  // The query's re-entrant lock: a caller that reads several things holds it
  // across them, so every value comes from one collect.
  std::recursive_mutex& mutex() const { return mu_; }

 protected:
  // Raises "PdhQuery '{name}' is closed" when closed; caller holds the lock.
  void check_open() const;

 private:
  struct CounterRecord {
    std::string key;
    std::string path;
    std::uint32_t format = PDH_FMT_DOUBLE;
    std::uintptr_t handle = 0;  // 0 when the add failed or the query is closed
    CounterInfo info;
    std::vector<std::uint64_t> buffer;  // 8-byte aligned, only grows
    std::uint32_t buffer_size = 0;
  };
  struct Fetched {
    std::optional<std::uint32_t> error;
    std::string reason;
    std::vector<std::pair<std::string, double>> rows;
    std::vector<std::pair<std::string, std::uint32_t>> invalid_rows;
  };

  void add_counter(const CounterSpec& spec);
  ArrayReading read_array_after(const std::string& key, std::optional<std::uint32_t> fmt,
                                std::uint64_t collects);
  Fetched fetch_array(CounterRecord& rec, std::uint32_t fmt);
  CounterRecord& record(const std::string& key);
  void sleep_for(double s);

  std::string name_;
  double warmup_interval_s_;
  double coalesce_s_;
  MonotonicClock clock_;
  SleepFn sleep_;
  mutable std::recursive_mutex mu_;
  bool closed_ = false;
  std::shared_ptr<platform::PdhLibrary> lib_;
  std::uintptr_t query_ = 0;
  std::vector<CounterRecord> counters_;
  std::uint64_t collect_seq_ = 0;
  std::string source_epoch_;
  std::optional<double> warmup_completed_at_;
  std::optional<double> last_collect_at_;
  std::optional<double> last_interval_s_;
  std::optional<std::string> prime_error_;
  PdhQueryStats stats_;
};

}  // namespace tavrin::observe

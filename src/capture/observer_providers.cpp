/*
 * Runs readers that may hang on detached worker threads, and supplies the native readers for GPU
 * load, temperature, CPU times, memory, disk and network. A call passes from submit, which leaves
 * it in a shared State, to the worker thread, which runs it unlocked, and back through wait, which
 * matches the result by sequence number until the deadline. The thread owns a reference to that
 * State, so a stuck call can outlive its ProviderWorker. An exception from a reader becomes a
 * failed CallResult on the worker. Schedule then places the next sample on a fixed time grid.
 */
#include "capture/observer_providers.h"
#include "core/thread_cpu.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "capture/observer_common.h"
#include "core/com_thread.h"
#include "core/log_hook.h"
#include "observe/gpu_counters.h"
#include "observe/hardware_sensors.h"
#include "observe/monitoring.h"
#include "observe/system_counters.h"
#include "tavrin/platform/devices.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::capture::benchmark_observer {

namespace {

// The deadline as a short decimal, "1.5" or "10.0".
std::string decimal(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // The shortest form of 10.0 is "10", which gains ".0"; 0.02 already has its point, and an
  // exponent form is left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string hresult_text(platform::HResult hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

using observer_common::type_name;

// A utilisation as WMI hands it over (an integer, a real or a text of digits).
std::optional<double> percent_of(const platform::WmiValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(v))
    return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) {
    double out = 0;
    const char* b = s->data();
    const char* e = b + s->size();
    auto r = std::from_chars(b, e, out);
    // The whole text must be one number: "42" gives 42, while "42 %" gives nothing because parsing
    // stops before the end. The finite check is needed because from_chars also accepts "inf" and
    // "nan".
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<platform::WmiRow> engine_rows(const char* wql) {
  auto r = platform::wmi().query("root\\cimv2", wql);
  if (!r.ok()) throw ReaderError("WMI GPU engine query failed: " + hresult_text(r.error));
  return std::move(r.value);
}

// The caller must make sure that eight bytes exist from this offset, as nothing is checked here.
// Copying avoids an unaligned read.
std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace

// The list is built on the first call; initialisation of a local static is thread-safe, and later
// calls share it by reference.
const std::vector<std::pair<std::string, std::string>>& SYSTEM_METRIC_UNITS() {
  // The observation library's system vocabulary followed by its scheduler
  // pair: one list of names and units for the observer and the status cards.
  static const std::vector<std::pair<std::string, std::string>> units = [] {
    std::vector<std::pair<std::string, std::string>> all = observe::SYSTEM_METRIC_UNITS();
    const auto& scheduler = observe::SCHEDULER_METRIC_UNITS();
    all.insert(all.end(), scheduler.begin(), scheduler.end());
    return all;
  }();
  return units;
}

bool is_scheduler_metric(std::string_view name) {
  return name == "processor_queue_length" || name == "scheduler_pressure";
}

// Call this only from inside a catch handler: rethrowing with no exception in flight ends the
// process.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return type_name(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown: unknown error";
  }
}

std::string deadline_exceeded(double deadline_s) {
  return "provider deadline exceeded (" + decimal(deadline_s) + "s)";
}

// ---- Provider worker --------------------------------------------------------------

struct ProviderWorker::State {
  std::string name;
  // Guards the changing fields below. It is never held while a reader runs.
  std::mutex mu;
  std::condition_variable work_cv;  // the thread waits here for a call
  std::condition_variable done_cv;  // callers wait here for its result
  std::function<Json()> pending;
  bool has_pending = false;
  // Number of the latest accepted call; a result carries it so that a waiter cannot take the
  // answer to another call.
  std::uint64_t seq = 0;
  struct Last {
    std::uint64_t seq = 0;
    CallResult result;
  };
  // The latest finished result until its waiter takes it or the next submission drops it.
  std::optional<Last> last;
  bool busy = false;
  bool shutdown = false;
  // Set by submit before the thread exists and cleared by the thread as it leaves, both under the
  // lock, so a worker has at most one thread.
  bool thread_live = false;
  double cpu_since_drain = 0;
  // Unlike cpu_since_drain, this is not reset by a drain.
  double thread_cpu_total = 0;
  std::shared_ptr<std::atomic<bool>> undrained;  // raised after cpu_since_drain grows
};

namespace {

// The state is taken by value: this reference keeps it valid after the ProviderWorker is
// destroyed.
void worker_main(std::shared_ptr<ProviderWorker::State> s) {
  (void)platform::processes().set_current_thread_description("benchmark-observer-" + s->name);
  (void)core::com_thread::ensure_com();
  // Read after the COM setup, so the first call is not charged for it.
  double mark = core::thread_cpu_seconds();
  std::unique_lock lock(s->mu);
  for (;;) {
    // Checked before waiting because the submission that started this thread set its call
    // beforehand and sends no notification.
    if (!s->has_pending && !s->shutdown) {
      const bool woke = s->work_cv.wait_for(lock, std::chrono::duration<double>(WORKER_IDLE_S),
                                            [&] { return s->has_pending || s->shutdown; });
      if (!woke) break;
    }
    if (s->shutdown) break;
    auto fn = std::move(s->pending);
    // A moved-from function has no specified content, so it is emptied explicitly.
    s->pending = nullptr;
    s->has_pending = false;
    const std::uint64_t seq = s->seq;
    s->busy = true;
    // With the lock free during the reader, submit can refuse a second call and wait can give up
    // at its deadline.
    lock.unlock();
    CallResult out;
    try {
      out.value = fn();
      out.ok = true;
    } catch (...) {
      out.ok = false;
      out.reason = describe_current_exception();
    }
    // One clock read per call: the CPU since the previous call ended, which is
    // this call and the wake-up that brought it here.
    const double after = core::thread_cpu_seconds();
    lock.lock();
    s->cpu_since_drain += std::max(0.0, after - mark);
    s->thread_cpu_total += std::max(0.0, after - mark);
    if (s->undrained) s->undrained->store(true);
    mark = after;
    s->busy = false;
    // Stored even if the waiter has already given up; the sequence number keeps such a late answer
    // from being mistaken for a newer one.
    s->last = ProviderWorker::State::Last{seq, std::move(out)};
    // The waiter is woken after the lock is released, so it does not wake
    // straight into a lock still held here.
    lock.unlock();
    s->done_cv.notify_all();
    lock.lock();
  }
  // The lock is still held from the decision to leave, so submit sees either a thread that will
  // take its call or none, and then starts a new one.
  s->thread_live = false;
}

}  // namespace

// No thread is started here; the first submit does that.
ProviderWorker::ProviderWorker(std::string name, std::shared_ptr<std::atomic<bool>> undrained)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->undrained = std::move(undrained);
}

// Does not wait for a running reader. The detached thread releases the state when it ends.
ProviderWorker::~ProviderWorker() { shutdown(); }

ProviderWorker::Ticket ProviderWorker::submit(std::function<Json()> fn) {
  Ticket t;
  // Taken before the lock, so time spent waiting for it counts against the deadline.
  t.started = std::chrono::steady_clock::now();
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // There is one slot and no queue. After a missed deadline the worker stays busy, and refuses
  // calls, until the stuck reader returns.
  if (s.busy || s.has_pending) {
    t.refused = CallResult{false, nullptr, "provider deadline exceeded (previous call still running)"};
    return t;
  }
  t.seq = ++s.seq;
  s.pending = std::move(fn);
  s.has_pending = true;
  s.last.reset();
  // Cancels an earlier shutdown request; otherwise the thread would leave its loop instead of
  // running this call.
  s.shutdown = false;
  const bool spawn = !s.thread_live;
  s.thread_live = true;
  // Wake the thread only after the lock is released, so it does not wake
  // straight into a lock still held here.
  lock.unlock();
  if (!spawn) {
    s.work_cv.notify_one();
    return t;
  }
  try {
    std::thread(worker_main, state_).detach();
  } catch (const std::exception& e) {
    // Starting the thread failed, so the claim on the slot is undone. Otherwise later submissions
    // would be refused as if a call were still running.
    lock.lock();
    s.thread_live = false;
    s.has_pending = false;
    s.pending = nullptr;
    t.refused = CallResult{false, nullptr, type_name(typeid(e)) + ": " + e.what()};
  }
  return t;
}

CallResult ProviderWorker::wait(const Ticket& ticket, double deadline_s) {
  if (ticket.refused) return *ticket.refused;
  const double deadline = std::max(deadline_s, MIN_DEADLINE_S);
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // The limit counts from the submission: with a 1.5 s deadline, a wait that begins 1.0 s later
  // has 0.5 s left. A result that is already there is returned even when the limit has passed.
  const auto until = ticket.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(deadline));
  const bool arrived = s.done_cv.wait_until(lock, until, [&] { return s.last && s.last->seq == ticket.seq; });
  if (!arrived) return {false, nullptr, deadline_exceeded(deadline)};
  // The result is moved out, so a ticket can be collected only once.
  CallResult out = std::move(s.last->result);
  s.last.reset();
  return out;
}

CallResult ProviderWorker::call(std::function<Json()> fn, double deadline_s) {
  return wait(submit(std::move(fn)), deadline_s);
}

double ProviderWorker::drain_cpu_s() {
  std::lock_guard lock(state_->mu);
  // Reading and zeroing happen under one lock, so no seconds are lost or counted twice between
  // drains.
  return std::exchange(state_->cpu_since_drain, 0.0);
}

double ProviderWorker::thread_cpu_s() const {
  std::lock_guard lock(state_->mu);
  return state_->thread_cpu_total;
}

void ProviderWorker::shutdown() {
  std::lock_guard lock(state_->mu);
  // A running reader is not interrupted; the thread sees the flag when that reader returns.
  state_->shutdown = true;
  state_->work_cv.notify_all();
}

// ---- Native readers ----------------------------------------------------------------

double busiest_engine(const std::vector<platform::WmiRow>& rows) {
  if (rows.empty()) return 0.0;  // nothing is doing 3D work: a real reading
  // Seeded from the first usable value, not from 0, so rows without a value cannot pass as an idle
  // GPU. An empty value, 12 and 40 give 40.
  std::optional<double> best;
  for (const auto& row : rows)
    if (auto v = percent_of(row.get("UtilizationPercentage"))) best = std::max(best.value_or(*v), *v);
  if (!best) throw ReaderError("no GPU 3D engine row carried a utilization value");
  return *best;
}

double read_gpu_usage_wmi() { return busiest_engine(engine_rows(kGpuEngineQuery)); }

Json read_gpu_engines_by_pid_wmi() {
  const auto rows = engine_rows(kGpuEngineByPidQuery);
  Json by_pid = Json::object();
  bool complete = true;
  for (const auto& row : rows) {
    const auto pid = observe::instance_pid(row.text("Name"));
    const auto v = percent_of(row.get("UtilizationPercentage"));
    // One unreadable row does not discard the rest; it is left out and the answer is marked
    // incomplete.
    if (!pid || !v) {
      complete = false;
      continue;
    }
    // Indexing creates a null entry for a new pid, which then becomes an array. Rows of 3 and 12.6
    // for pid 812 end as "812": [3, 13].
    Json& list = by_pid[std::to_string(*pid)];
    if (list.is_null()) list = Json::array();
    list.push_back(std::llround(*v));
  }
  return Json{{"rows_by_pid", std::move(by_pid)}, {"complete", complete}};
}

Json read_temps() {
  using observer_common::append_key;
  Json out = observer_common::record_of(4);
  try {
    auto r = observe::hardware_sensors::read_cpu_temp_detail();
    append_key(out, "cpu_c", r.c ? Json(*r.c) : Json(nullptr));
    append_key(out, "gpu_c", nullptr);
    if (!r.c) append_key(out, "cpu_reason", r.reason.value_or("no temperature sensor reading"));
  } catch (...) {
    const std::string why = "cpu temperature read failed: " + describe_current_exception();
    core::log_hook::emit(core::log_hook::Level::debug, kObserverLogger, why);
    // The record is started again so that no key from the failed attempt remains. The failure is
    // reported inside the record, not thrown, so a worker sees a successful call.
    out = observer_common::record_of(4);
    append_key(out, "cpu_c", nullptr);
    append_key(out, "gpu_c", nullptr);
    append_key(out, "cpu_reason", why);
  }
  append_key(out, "gpu_reason", kNoGpuTempSource);
  return out;
}

CpuTimes read_cpu_times() {
  auto r = platform::system().get_system_times();
  if (!r.ok()) throw ReaderError("GetSystemTimes failed (error " + std::to_string(r.error) + ")");
  return {r.value.idle, r.value.kernel, r.value.user};
}

MemoryFacts read_memory() {
  auto r = platform::system().global_memory_status_ex();
  if (!r.ok()) throw ReaderError("GlobalMemoryStatusEx failed (error " + std::to_string(r.error) + ")");
  // A total of zero would leave no usable divisor for the percentage, which is left absent below
  // to be computed from the two amounts.
  if (r.value.total_phys == 0) throw ReaderError("GlobalMemoryStatusEx reported zero total physical memory");
  return {r.value.total_phys, r.value.avail_phys, std::nullopt};
}

std::optional<std::pair<double, double>> parse_disk_times(const std::vector<std::uint8_t>& answer) {
  // DISK_PERFORMANCE: BytesRead, BytesWritten, ReadTime, WriteTime (100 ns), ...
  if (answer.size() < 32) return std::nullopt;
  const auto read = static_cast<std::int64_t>(le64(answer, 16));
  const auto write = static_cast<std::int64_t>(le64(answer, 24));
  if (read < 0 || write < 0) return std::nullopt;
  // One millisecond is 10,000 units of 100 ns, so 25,000 units become 2.5 ms.
  return std::pair{static_cast<double>(read) / 1e4, static_cast<double>(write) / 1e4};
}

std::optional<DiskTotals> read_disk_totals() {
  // The byte sums start at 0 because they are added to directly; the times stay absent until a
  // drive reports some.
  DiskTotals total{0, 0, std::nullopt, std::nullopt};
  int answered = 0;
  std::optional<platform::WinError> failure;
  for (int i = 0; i < 8; ++i) {
    auto h = observe::hardware_sensors::open_drive_handle(i);
    // A drive number that does not open is skipped, not taken as the end, since numbers may have
    // gaps.
    if (!h) continue;
    auto r = platform::devices().device_io_control(*h, platform::ioctl::disk_performance, {},
                                                   platform::disk_performance_size);
    auto bytes = r.ok() ? observe::parse_disk_performance(r.value) : std::nullopt;
    if (!bytes) {
      // A request that succeeded but whose answer cannot be parsed is recorded as invalid data.
      failure = r.ok() ? platform::err::invalid_data : r.error;
      continue;
    }
    *total.read_bytes += bytes->read_bytes;
    *total.write_bytes += bytes->write_bytes;
    if (auto times = parse_disk_times(r.value)) {
      total.read_time_ms = total.read_time_ms.value_or(0.0) + times->first;
      total.write_time_ms = total.write_time_ms.value_or(0.0) + times->second;
    }
    ++answered;
  }
  // A failure counts only when no drive answered. If drive 0 fails and drive 1 answers, the totals
  // are those of drive 1; with no drive opened at all the result is empty, not an error.
  if (answered == 0 && failure)
    throw ReaderError("DeviceIoControl failed (error " + std::to_string(*failure) + ")");
  if (answered == 0) return std::nullopt;
  return total;
}

std::optional<NetTotals> read_net_totals() {
  auto r = platform::devices().get_if_table2();
  if (!r.ok()) throw ReaderError("GetIfTable2 failed (error " + std::to_string(r.error) + ")");
  NetTotals n{0, 0, 0, 0};
  bool any = false;
  for (const auto& row : r.value) {
    if (row.filter_interface) continue;  // a layer over another row: the same traffic again
    *n.bytes_sent += row.out_octets;
    *n.bytes_recv += row.in_octets;
    *n.packets_sent += row.out_ucast_pkts;
    *n.packets_recv += row.in_ucast_pkts;
    any = true;
  }
  // A table with no countable row answers nothing, so that zeros are not taken for a measured idle
  // network.
  if (!any) return std::nullopt;
  return n;
}

// ---- Blocks and schedule ---------------------------------------------------------------

Json unavailable(std::string reason) {
  Json out = observer_common::record_of(2);
  observer_common::append_key(out, "available", false);
  observer_common::append_key(out, "reason", std::move(reason));
  return out;
}

double Schedule::advance(double now, double elapsed, double interval, long long& skipped) {
  // The next sample never starts sooner than the last one took (at most a 50 %
  // duty cycle), and samples stay on the grid: a slot that cannot be met is
  // skipped and counted, never silently stretched.
  const double earliest = now + std::max(0.05, elapsed);
  // Suppose the slot was due at 5.0, the interval is 1.0 and the sample ended at 7.2 after 2.2 s.
  // The earliest start is 9.4, so due moves from 6.0 to 10.0, four slots are skipped and the wait
  // is 2.8 s. With no slot set yet, the grid starts from now.
  double due = next_due.value_or(now) + interval;
  int skips = 0;
  // The small tolerance keeps rounding from skipping a slot that falls exactly on the earliest
  // start. The cap ends the loop even when the interval is zero.
  while (due < earliest - 1e-9 && skips < 10000) {
    due += interval;
    ++skips;
  }
  next_due = due;
  skipped += skips;
  // After the cap the slot may still lie in the past, so the wait is held at zero or more.
  return std::max(0.0, due - now);
}

}  // namespace tavrin::capture::benchmark_observer

/*
 * Supplies the CPU temperature from a helper process without making callers wait for it.
 * TemperatureService::read returns the last stored value and, when a new one is due, marks a
 * demand; a single detached worker then starts or reuses a transport, reads it and stores the
 * result. HelperProcess is the default transport, exchanging one JSON line each way over pipes,
 * and validate_response decides what counts as a reading. The service's state sits in a shared
 * Core under `mu`, which is released while a helper starts, reads or closes. A failed or
 * unavailable reading discards the helper, and the next attempt waits longer.
 */
#include "observe/cpu_temperature.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/winexec.h"
#include "observe/cpu_sensor_install.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::observe::cpu_temperature {

namespace pf = tavrin::platform;

namespace {

constexpr const char* kLogger = "cpu_temperature";

void debug(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::debug, kLogger, message);
}

// The first `n` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character and do not count, so the cut falls just before
  // the first byte of character n + 1. For "éa" and n = 1 it keeps both bytes of "é" and stops at
  // "a".
  std::size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  return std::string(s.substr(0, i));
}

// Counts bytes that begin a character, so limits are in characters, as in cut_chars.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Empty text counts as blank too, because all_of is true for an empty range.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

bool non_blank_text(const Json& v) { return v.is_string() && !blank(v.get_ref<const std::string&>()); }

double round_to(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

std::string win_error(pf::WinError code) {
  return core::error_text(code) + " (Windows error " + std::to_string(code) + ")";
}

}  // namespace

// Writes each key every time, with null for an absent value, so a reader need not test for missing
// keys. "zones" is an empty object here.
Json CpuTemperatureReading::to_json() const {
  Json j = Json::object();
  j["available"] = available;
  j["c"] = c ? Json(*c) : Json(nullptr);
  j["source"] = source;
  j["sensor"] = sensor ? Json(*sensor) : Json(nullptr);
  j["reason"] = reason ? Json(*reason) : Json(nullptr);
  j["age_s"] = age_s ? Json(*age_s) : Json(nullptr);
  j["zones"] = Json::object();
  return j;
}

CpuTemperatureReading unavailable(std::string_view reason) {
  CpuTemperatureReading r;
  // The reason may come from the helper or an exception, so its length is bounded, in whole
  // characters.
  r.reason = cut_chars(reason, 512);
  return r;
}

// Throws HelperError for an answer that breaks the protocol, but returns a normal unavailable
// reading when the helper properly reports that it has none. The id must equal the request's, so
// an answer to another request is not taken for this one.
CpuTemperatureReading validate_response(const Json& value, std::int64_t request_id) {
  const char* invalid = "CPU sensor helper returned an invalid response";
  if (!value.is_object()) throw HelperError(invalid);
  auto id = value.find("id");
  auto available = value.find("available");
  auto source = value.find("source");
  if (id == value.end() || !id->is_number_integer() || id->get<std::int64_t>() != request_id ||
      (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(request_id)) ||
      available == value.end() || !available->is_boolean() || source == value.end() || !source->is_string() ||
      source->get_ref<const std::string&>() != SOURCE)
    throw HelperError(invalid);
  auto c = value.find("c");
  auto reason = value.find("reason");
  const bool has_c = c != value.end() && !c->is_null();
  const bool has_reason = reason != value.end() && !reason->is_null();
  if (!available->get<bool>()) {
    // An unavailable answer must carry a reason and no temperature; one with both is contradictory
    // and is refused, not interpreted.
    if (has_c || !has_reason || !non_blank_text(*reason))
      throw HelperError("CPU sensor helper returned an inconsistent unavailable reading");
    return unavailable(reason->get_ref<const std::string&>());
  }
  auto sensor = value.find("sensor");
  // The range applies before rounding: 0.96 is refused although it would round to 1.0, and 125.0
  // is still accepted.
  const bool c_ok = has_c && c->is_number() && std::isfinite(c->get<double>()) && c->get<double>() >= 1.0 &&
                    c->get<double>() <= 125.0;
  const bool sensor_ok = sensor != value.end() && non_blank_text(*sensor) &&
                         char_count(sensor->get_ref<const std::string&>()) <= 256;
  // A reason beside a temperature is refused too, mirroring the rule for unavailable answers.
  if (!c_ok || !sensor_ok || has_reason)
    throw HelperError("CPU sensor helper returned an invalid temperature");
  CpuTemperatureReading r;
  r.available = true;
  r.c = round_to(c->get<double>(), 1);
  r.sensor = sensor->get<std::string>();
  return r;
}

// ---- The helper program ------------------------------------------------------

struct HelperProcess::State {
  std::mutex close_mu;  // serialises close
  std::mutex io_mu;     // the pipes, between a read and a close on another thread
  // Atomic because read tests it before it takes a lock; it tests again under `io_mu`, since a
  // close may come in between.
  std::atomic<bool> closed{false};
  // A plain counter without a lock, so reads of one helper must not overlap. The service's single
  // worker keeps to this.
  std::int64_t request_id = 0;
  pf::ProcessHandle process;
  pf::JobHandle job;
  pf::PipeHandle input;
  pf::PipeHandle output;
};

// Verifies, checks rights, prepares the job and only then starts the program. A throw at any step
// leaves no usable object, and the destructor does not run then, so a child that has already
// started must be ended here.
HelperProcess::HelperProcess() : s_(std::make_unique<State>()) {
  auto resolved = cpu_sensor_install::resolve_helper();
  if (!resolved.path) throw HelperError(resolved.reason);
  const std::string& helper = *resolved.path;

  // CheckTokenMembership on this thread's token; any failure counts as no.
  auto& tokens = pf::tokens();
  auto admins = tokens.convert_string_sid_to_sid(pf::sid::builtin_administrators);
  bool admin = false;
  if (admins.ok()) {
    auto member = tokens.check_token_membership(nullptr, admins.value);
    admin = member.ok() && member.value;
  }
  if (!admin) throw HelperError(NEEDS_ADMIN);

  core::winexec::ChildEnv env = core::winexec::pinned_child_env();
  std::string extraction;
  try {
    // Checks the extraction folder anew, just before its path is handed to the child.
    extraction = cpu_sensor_install::helper_extraction_dir(helper);
  } catch (const std::exception& e) {
    throw HelperError(e.what());
  }
  // Tells the .NET single-file host where to unpack native libraries, in place of its default
  // location. The second variable turns off the runtime's diagnostics, such as debugger and
  // profiler attachment.
  env.emplace_back("DOTNET_BUNDLE_EXTRACT_BASE_DIR", extraction);
  env.emplace_back("DOTNET_EnableDiagnostics", "0");

  auto& processes = pf::processes();
  auto job = processes.create_job_object();
  if (!job.ok()) throw HelperError("CPU sensor helper job could not be created: " + win_error(job.error));
  // With this limit, closing the last job handle ends the helper. That also covers a crash of this
  // process, because Windows then closes its handles.
  if (pf::WinError e = job.value.set_extended_limits(pf::job_object_limit_kill_on_job_close))
    throw HelperError("CPU sensor helper job could not be limited: " + win_error(e));

  pf::ProcessStartInfo start;
  // Naming the program by full path avoids any search for it; the command line only supplies its
  // quoted first argument.
  start.application_name = helper;
  start.command_line = pf::quote_argument(helper);
  start.environment = std::move(env);
  start.creation_flags = pf::create_no_window;
  start.current_directory = core::winexec::system32_dir();
  start.std_input = pf::StdStream::pipe;
  start.std_output = pf::StdStream::pipe;
  start.std_error = pf::StdStream::null_device;
  auto created = processes.create_process(start);
  if (!created.ok()) throw HelperError("CPU sensor helper could not be started: " + win_error(created.error));
  s_->process = std::move(created.value.process);
  s_->input = std::move(created.value.std_input);
  s_->output = std::move(created.value.std_output);
  // Outside the job the helper could outlive this process, so it is ended at once if it cannot
  // join.
  if (pf::WinError e = job.value.assign_process(s_->process)) {
    (void)s_->process.terminate(1);
    (void)s_->process.wait(static_cast<std::uint32_t>(CLOSE_WAIT_S * 1000));
    throw HelperError("CPU sensor helper could not join its job: " + win_error(e));
  }
  s_->job = std::move(job.value);
}

HelperProcess::~HelperProcess() {
  try {
    close();
  } catch (const std::exception& e) {
    debug(std::string("cpu_temperature: helper close failed: ") + e.what());
  }
}

// Sends one request and polls for one line of answer. `io_mu` is held for each short step but not
// during the sleep, so close can get in between two polls and the next step then reports the
// closure.
CpuTemperatureReading HelperProcess::read() {
  using steady = std::chrono::steady_clock;
  const char* closed = "CPU sensor helper was closed";
  if (s_->closed) throw HelperError(closed);
  const std::int64_t id = ++s_->request_id;
  const std::string request = "{\"command\": \"read\", \"id\": " + std::to_string(id) + "}\n";
  {
    std::lock_guard io(s_->io_mu);
    if (s_->closed) throw HelperError(closed);
    std::size_t off = 0;
    // A pipe write may take only part of the data, so it repeats until the whole line, newline
    // included, is sent.
    while (off < request.size()) {
      auto n = s_->input.write(request.data() + off, request.size() - off);
      if (!n.ok() || n.value == 0) throw HelperError("CPU sensor helper stopped before returning a reading");
      off += n.value;
    }
  }
  // The helper's deadlines concern a real child process, so they are kept on
  // the steady clock whatever the platform clock is told.
  const auto deadline =
      steady::now() + std::chrono::duration_cast<steady::duration>(
                          std::chrono::duration<double>(id == 1 ? START_TIMEOUT_S : READ_TIMEOUT_S));
  std::string buffer;
  while (steady::now() < deadline) {
    {
      std::lock_guard io(s_->io_mu);
      if (s_->closed) throw HelperError(closed);
      auto waiting = s_->output.available();
      // A failed query counts as nothing waiting; the exit test below or the deadline then ends
      // the read.
      const std::size_t n_waiting = waiting.ok() ? waiting.value : 0;
      if (n_waiting > 0) {
        // Reads no more than one byte past the limit. With the buffer exactly at MAX_RESPONSE this
        // asks for 1 byte, whose arrival triggers the size error. It is never 0, since a larger
        // buffer has already thrown.
        const std::size_t want = std::min(n_waiting, MAX_RESPONSE + 1 - buffer.size());
        std::string chunk(want, '\0');
        auto got = s_->output.read(chunk.data(), chunk.size());
        if (!got.ok() || got.value == 0)
          throw HelperError("CPU sensor helper stopped before returning a reading");
        buffer.append(chunk.data(), got.value);
        if (buffer.size() > MAX_RESPONSE)
          throw HelperError("CPU sensor helper response exceeded its size limit");
        const std::size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
          // Only white space may follow the newline. Further data would otherwise be lost with the
          // local buffer or mixed into the next answer.
          if (!blank(std::string_view(buffer).substr(nl + 1)))
            throw HelperError("CPU sensor helper returned unsolicited data");
          std::string_view line = std::string_view(buffer).substr(0, nl);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          core::JsonReadOptions options;
          options.max_bytes = MAX_RESPONSE;
          Json answer;
          auto parsed = core::parse_json(line, answer, options);
          if (!parsed.ok) throw HelperError(parsed.message.empty() ? parsed.reason : parsed.message);
          return validate_response(answer, id);
        }
        // Skips the sleep, so an answer arriving in pieces is gathered without a pause after each.
        continue;  // more of the line is on its way
      }
      // Tested only when no output was waiting, so an answer already in the pipe is read before
      // the helper's exit is reported.
      if (s_->process.wait(0) == pf::ProcessHandle::wait_object_0)
        throw HelperError("CPU sensor helper exited before returning a reading");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(POLL_S));
  }
  throw HelperError("CPU sensor helper timed out; the reading is unavailable");
}

void HelperProcess::close() {
  std::lock_guard lock(s_->close_mu);
  // A second caller waits on `close_mu` until the first has finished and then does nothing, even
  // if the first one threw.
  if (s_->closed.exchange(true)) return;
  s_->job.close();  // kill-on-close ends the helper
  bool ended = true;
  // Ending the process comes before taking `io_mu`, because a write to a helper that has stopped
  // reading may be blocked while holding that lock.
  if (s_->process.valid() && s_->process.wait(0) != pf::ProcessHandle::wait_object_0) {
    (void)s_->process.terminate(1);
    ended =
        s_->process.wait(static_cast<std::uint32_t>(CLOSE_WAIT_S * 1000)) == pf::ProcessHandle::wait_object_0;
  }
  {
    std::lock_guard io(s_->io_mu);
    s_->input.close();
    s_->output.close();
  }
  if (!ended) throw HelperError("CPU sensor helper did not end within 2 s of its close");
}

// ---- The service --------------------------------------------------------------

struct TemperatureService::Core {
  // When empty, make_transport starts the real helper.
  TransportFactory factory;
  // Not owned; null selects the platform clock. A clock passed in must outlive the worker.
  pf::Clock* clock = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  int workers = 0;         // 0 or 1 running worker (a successor starts as its predecessor ends)
  bool in_flight = false;  // a read of the helper is under way
  std::shared_ptr<Transport> transport;
  bool closed = false;
  bool pending = false;
  // When the next read is due, in the clock's own nanoseconds: a due time
  // kept as seconds in a double can round a hair past the moment it names,
  // and the read then waits for the next demand after it.
  std::int64_t next_read_ns = 0;
  // Set only together with an available value and cleared with an unavailable one; its age decides
  // when the value expires.
  std::optional<double> read_at;
  double last_demand = 0.0;
  int failures = 0;
  // Callers receive this until the first read finishes, as read does not wait for the worker.
  CpuTemperatureReading value = unavailable(NOT_READ_YET);

  pf::Clock& clk() const { return clock ? *clock : pf::clock(); }
  double now() const { return static_cast<double>(clk().monotonic_ns()) / 1e9; }
  static std::int64_t to_ns(double s) { return static_cast<std::int64_t>(std::llround(s * 1e9)); }

  // Called without `mu`, because verifying and starting a helper takes time and callers of read
  // must not wait for it.
  std::unique_ptr<Transport> make_transport() {
    if (factory) return factory();
    return std::make_unique<HelperProcess>();
  }

  // Under `mu`.
  void start_worker(const std::shared_ptr<Core>& self) {
    // Counted before the thread runs, under the same lock that read holds, so a demand arriving
    // right after cannot start a second worker.
    ++workers;
    // The thread holds its own reference to the Core, so the state stays valid even if the service
    // goes away first.
    std::thread([self] { self->run(); }).detach();
  }

  // Closes a transport; one that will not end closes the service for good.
  void discard(const std::shared_ptr<Transport>& t) {
    // Must be called without `mu`: closing can take a while, and the failure path below locks it.
    if (!t) return;
    try {
      t->close();
      return;
    } catch (const std::exception& e) {
      debug(std::string("cpu_temperature: helper close failed: ") + e.what());
    } catch (...) {
      debug("cpu_temperature: helper close failed");
    }
    std::lock_guard lock(mu);
    // If an old helper may still be running, starting another could leave several behind, so the
    // service takes no further demands.
    closed = true;
    pending = false;
    value = unavailable(UNCLEAN_STOP);
    read_at.reset();
    cv.notify_all();
  }

  // Waits until a read is pending, the service closes, or 30 s pass without a
  // demand (answering false then). The idle deadline is a platform timer, so a
  // test that drives the clock by hand wakes the worker too.
  bool wait_for_demand(std::unique_lock<std::mutex>& lk) {
    while (!pending && !closed) {
      // Worked out afresh on each round, since a demand during the wait moves `last_demand` and
      // with it the deadline.
      const double deadline = last_demand + IDLE_S;
      const double left = deadline - now();
      if (left <= 0) return false;
      // The timer's callback takes `mu`, so the lock is free while the timer is created and again
      // while it is cancelled.
      lk.unlock();
      // The callback passes through `mu` before notifying. The wake-up therefore cannot fall
      // between the worker's last test and its wait, where it would be lost.
      pf::TimerHandle timer = clk().create_timer(static_cast<std::int64_t>(std::ceil(left * 1e9)), [this] {
        { std::lock_guard g(mu); }
        cv.notify_all();
      });
      lk.lock();
      // The state may have changed while the lock was free, so everything is tested again before
      // sleeping.
      if (!pending && !closed && now() < deadline) cv.wait(lk);
      lk.unlock();
      timer.cancel();
      lk.lock();
    }
    // Also true after a close, which is why run tests `closed` again.
    return true;
  }

  // The worker's whole life: wait for a demand, read without the lock, store under the lock, and
  // clean up on the way out. It exits on a close or after the idle period, and a later demand
  // starts a new one.
  void run() {
    (void)pf::processes().set_current_thread_description(THREAD_NAME);
    std::unique_lock lk(mu);
    try {
      while (!closed) {
        if (!wait_for_demand(lk) || closed) break;
        pending = false;
        // Puts the next due time out of reach during the read, so callers in the meantime do not
        // queue another one. The real time is set when the result is stored.
        next_read_ns = std::numeric_limits<std::int64_t>::max();
        in_flight = true;
        std::shared_ptr<Transport> t = transport;
        lk.unlock();
        CpuTemperatureReading got;
        bool drop = false;
        bool ended_by_close = false;
        try {
          if (!t) {
            t = std::shared_ptr<Transport>(make_transport());
            lk.lock();
            // A close during start-up found no transport to take, so this worker must close the
            // new helper itself. Otherwise it is published in `transport`, where a close can reach
            // it during the read.
            if (closed) {
              ended_by_close = true;
            } else {
              transport = t;
            }
            lk.unlock();
          }
          if (!ended_by_close) {
            got = t->read();
            drop = !got.available;  // the next attempt starts a new helper
          }
        } catch (const std::exception& e) {
          got = unavailable(*e.what() ? e.what() : NOT_READ);
          drop = true;
        } catch (...) {
          got = unavailable(NOT_READ);
          drop = true;
        }
        if (ended_by_close) {
          discard(t);
          lk.lock();
          break;
        }
        // Runs before the lock is taken again. If the old helper will not end, discard closes the
        // service, and the test of `closed` below keeps its explanation from being overwritten.
        if (drop) {
          discard(t);
          t.reset();
        }
        lk.lock();
        in_flight = false;
        // A result that arrives after a close is thrown away, so the stored stop reason remains.
        if (closed) break;
        transport = t;
        // Taken after the read, so both the age and the refresh interval count from its end.
        const std::int64_t at_ns = clk().monotonic_ns();
        const double at = static_cast<double>(at_ns) / 1e9;
        value = got;
        if (got.available) {
          read_at = at;
          failures = 0;
          next_read_ns = at_ns + to_ns(REFRESH_S);
        } else {
          read_at.reset();
          // The delay doubles with each failure in a row: 1, 2, 4 and then 8 times RETRY_S, never
          // above MAX_RETRY_S. Capping the count at 4 stops the growth there, and one success
          // resets it.
          failures = std::min(failures + 1, 4);
          next_read_ns = at_ns + to_ns(std::min(MAX_RETRY_S, RETRY_S * std::pow(2.0, failures - 1)));
        }
        cv.notify_all();
      }
    } catch (...) {
      // An exception may arrive with the lock free or held; the clean-up below needs it held.
      if (!lk.owns_lock()) lk.lock();
    }
    in_flight = false;
    // Taken out under the lock, so that either this worker or the service's close gets the
    // transport, not both.
    std::shared_ptr<Transport> last = std::move(transport);
    lk.unlock();
    discard(last);
    lk.lock();
    --workers;
    // A demand may have come while the lock was free for the discard. It saw one worker still
    // counted and started none, so the successor is started here, or that demand would go
    // unanswered.
    if (pending && !closed) start_worker(shared_self());
    cv.notify_all();
  }

  // Weak, because an owning pointer from the Core to itself would keep it alive forever.
  std::weak_ptr<Core> self;
  std::shared_ptr<Core> shared_self() { return self.lock(); }
};

TemperatureService::TemperatureService(TransportFactory factory, platform::Clock* clock)
    : core_(std::make_shared<Core>()) {
  core_->factory = std::move(factory);
  core_->clock = clock;
  core_->self = core_;
}

TemperatureService::~TemperatureService() { close(); }

// Does not wait for the helper: it records the demand and answers with what is stored. The call
// that finds a read due therefore still gets the old value, and a later call gets the new one.
CpuTemperatureReading TemperatureService::read() {
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  const std::int64_t now_ns = c.clk().monotonic_ns();
  const double now = static_cast<double>(now_ns) / 1e9;
  c.last_demand = now;
  if (!c.closed && now_ns >= c.next_read_ns) {
    c.pending = true;
    // An existing worker is woken by the notify, and one that is just ending sees `pending` and
    // starts its successor.
    if (c.workers == 0) c.start_worker(core_);
    c.cv.notify_all();
  }
  CpuTemperatureReading out = c.value;
  if (out.available) {
    const double age = std::max(0.0, now - c.read_at.value_or(now));
    // Expiry changes only this answer, not the stored value. It covers a gap in demand, after
    // which the last reading may be long out of date.
    if (age > MAX_AGE_S) return unavailable(EXPIRED);
    out.age_s = round_to(age, 3);
  }
  return out;
}

// Permanent for this Core: later reads answer with the stored reason and start no worker. The
// state is changed first, so a worker in the middle of a read finds `closed` set when it returns.
void TemperatureService::close() {
  Core& c = *core_;
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(c.mu);
    c.closed = true;
    c.pending = false;
    c.value = unavailable(STOPPED);
    c.read_at.reset();
    // Takes the transport away from the worker, then closes it after releasing `mu`, so that
    // callers of read are not held up while the helper ends.
    t = std::move(c.transport);
    c.cv.notify_all();
  }
  if (t) {
    try {
      t->close();
    } catch (const std::exception& e) {
      debug(std::string("cpu_temperature: helper close failed: ") + e.what());
    }
  }
  std::unique_lock lock(c.mu);
  // The worker never calls close, so this never waits for itself.
  c.cv.wait_for(lock, std::chrono::duration<double>(WORKER_WAIT_S), [&] { return c.workers == 0; });
}

bool TemperatureService::worker_running() const {
  std::lock_guard lock(core_->mu);
  return core_->workers > 0;
}

// Answers false on a time-out. A closed service counts as settled even while its worker is still
// finishing.
bool TemperatureService::wait_settled(std::chrono::milliseconds timeout) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, timeout, [&] { return c.closed || (!c.pending && !c.in_flight); });
}

void TemperatureService::reset_for_testing(TransportFactory factory, platform::Clock* clock) {
  close();
  // A fresh Core, not a cleared one, so a worker left over from before cannot write into the new
  // state. `core_` is replaced without a lock, so no other call may run on this object meanwhile.
  core_ = std::make_shared<Core>();
  core_->factory = std::move(factory);
  core_->clock = clock;
  core_->self = core_;
}

// Creating it starts neither thread nor helper; the first read does. Its destructor closes the
// service at program exit.
TemperatureService SERVICE;

CpuTemperatureReading read() { return SERVICE.read(); }
void stop() { SERVICE.close(); }

}  // namespace tavrin::observe::cpu_temperature

/*
 * Turns the records that log_hook receives into lines in a rotating file or on standard error, and
 * sends exceptions nobody caught down the same route. A record goes from log_hook::emit to the
 * function installed by install_spdlog_sink, which drops debug records and passes the rest to one
 * spdlog sink, where LineFormatter stamps them with local time. use_file and use_console each
 * replace that sink. The crash reports depend on install_hooks having run on the main thread,
 * because on_main_thread compares against the thread id stored there; on_terminate and run_guarded
 * both end in report_uncaught.
 */
#include "core/logging.h"

#include <cxxabi.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include "core/throw_trace.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::logging {
namespace {

namespace fa = platform::file_access;
using log_hook::Level;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Moves the origin to 0000-03-01, so a leap day comes last in its counted year and each era of
  // 400 years has 146097 days. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10,
  // which gives 1970-01-01.
  z += 719468;
  // Integer division truncates toward zero, so a negative z is biased to round down: z = -1 gives
  // era -1 and doe 146096, keeping doe in range.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil year.
  y = static_cast<int>(era * 400 + yoe + (m <= 2 ? 1 : 0));
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::critical:
      return spdlog::level::critical;
  }
  // Reached only by a value outside the enum.
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::warn:
      return Level::warning;
    case spdlog::level::err:
      return Level::error;
    case spdlog::level::critical:
      return Level::critical;
    // Plain info also lands here.
    default:
      return Level::info;
  }
}

// The line layout, timed by the platform clock (so tests that drive time see
// their own time in the log) rather than by the host's clock.
class LineFormatter final : public spdlog::formatter {
 public:
  // The time is read while formatting, and msg's own time is not used. Name and payload are passed
  // with their sizes because spdlog's views need not end in a null.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_line(local_now(), from_spdlog(msg.level),
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The rotating file, written through the platform's file calls: a Windows
// path on every backend, and Windows' sharing rules for the renames.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::string folder) : path_(platform::winpath::join(folder, kLogFileName)) {
    set_formatter_(std::make_unique<LineFormatter>());
    std::string error;
    // Opening in the constructor makes use_file throw before install_spdlog_sink runs, which is
    // what keeps the earlier sink in place.
    if (!open(error)) throw std::runtime_error(error);
  }

 protected:
  // base_sink calls this with its mutex held, so file_, size_ and a rotation need no lock of their
  // own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The handle is missing after a rotation that could not reopen the file. Each later record
    // tries again and is lost if that fails too.
    if (!file_) {
      std::string ignored;
      if (!open(ignored)) return;
    }
    // With size_ at 2097100, a line of 51 bytes is still written here, while one of 52 reaches the
    // limit and rotates first. An empty file is never rotated, so a line longer than the limit is
    // written whole.
    if (size_ > 0 && size_ + buf.size() >= MAX_BYTES) rotate();
    if (!file_) return;
    auto written = platform::files().write_file(file_, buf.data(), static_cast<std::uint32_t>(buf.size()));
    // A failed write loses the record and leaves the count as it was.
    if (written.ok()) size_ += written.value;
  }

  void flush_() override {}

 private:
  bool open(std::string& error) {
    auto& files = platform::files();
    // Append access puts each write at the end of the file without a seek. Delete sharing is not
    // granted, so Windows refuses to rename the file while this handle is open.
    auto h = files.create_file(path_, fa::append_data | fa::read_attributes | fa::synchronize,
                               platform::file_share::read | platform::file_share::write, nullptr,
                               platform::disposition::open_always, platform::file_attr::normal);
    if (!h.ok()) {
      error = "cannot open " + path_ + " ([WinError " + std::to_string(h.error) + "])";
      return false;
    }
    auto info = files.get_file_information(h.value);
    // Starting from the existing size makes a log continued from an earlier run rotate at the same
    // limit. If the size cannot be read, counting starts at 0 and rotation comes later.
    size_ = info.ok() ? info.value.size : 0;
    file_ = std::move(h.value);
    return true;
  }

  std::string backup(int n) const { return path_ + "." + std::to_string(n); }

  // tavrin.log.2 -> .3, .1 -> .2, tavrin.log -> .1, then a new tavrin.log. A
  // rename that fails (another program holds a file) leaves the chain as far
  // as it got; the log then goes on in whatever file stands at the name.
  void rotate() {
    auto& files = platform::files();
    // Must come before the renames: our own open handle would block moving path_.
    file_.close();
    // Runs from the oldest down, so each target has already been moved on. Going upward would put
    // .1 over .2 before .2 was kept.
    for (int i = kBackupCount - 1; i >= 1; --i) {
      if (files.get_file_attributes(backup(i)).ok())
        (void)files.move_file_ex(
            backup(i), backup(i + 1),
            platform::move_flag::replace_existing);  // a rename that fails leaves the chain as far as it got
    }
    (void)files.move_file_ex(
        path_, backup(1),
        platform::move_flag::replace_existing);  // a rename that fails leaves the chain as far as it got
    std::string ignored;
    // If path_ could not be renamed, this reopens the full file and size_ takes its real size, so
    // the next record tries to rotate again.
    open(ignored);
  }

  std::string path_;
  platform::FileHandle file_;
  std::uint64_t size_ = 0;
};

void install_spdlog_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // The function shares ownership of the spdlog sink, so an emit still running on another thread
  // keeps it alive after a replacement. msg only points into r, which lasts until log returns.
  log_hook::set_sink([sink = std::move(sink)](const log_hook::Record& r) {
    if (r.level == Level::debug) return;  // the threshold is INFO
    spdlog::details::log_msg msg(spdlog::string_view_t(r.logger.data(), r.logger.size()), to_spdlog(r.level),
                                 spdlog::string_view_t(r.message.data(), r.message.size()));
    sink->log(msg);
  });
}

std::atomic<bool> g_hooks_installed{false};
std::atomic<std::thread::id> g_main_thread{};
std::terminate_handler g_previous_terminate = nullptr;

// Any failure gives an empty name, which report_uncaught prints as '?'. Nothing may escape, since
// the callers are noexcept.
std::string current_thread_name() {
  try {
    if (!platform::installed()) return "";
    auto& procs = platform::processes();
    auto name = procs.thread_description(procs.current_thread_id());
    return name.ok() ? name.value : "";
  } catch (...) {
    return "";
  }
}

[[noreturn]] void on_terminate() noexcept {
  // std::terminate can also be reached with no exception in flight, for example by destroying a
  // joinable thread; then there is nothing to report.
  if (auto e = std::current_exception())
    report_uncaught(e, on_main_thread(), current_thread_name(), throw_trace::stack_of(e));
  if (g_previous_terminate) g_previous_terminate();
  // Covers a missing earlier handler and one that returns, since this function must not return.
  std::abort();
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
    case Level::critical:
      return "CRITICAL";
  }
  return "INFO";
}

LocalTime local_time(std::int64_t unix_ns) noexcept {
  LocalTime t;
  try {
    if (platform::installed()) {
      // The offset is asked for the given instant, not for the present. On failure the fields stay
      // in UTC.
      auto offset = platform::clock().local_utc_offset_minutes(unix_ns);
      if (offset.ok()) t.utc_offset_minutes = offset.value;
    }
  } catch (...) {
  }
  std::int64_t ms = unix_ns / 1000000 + static_cast<std::int64_t>(t.utc_offset_minutes.value_or(0)) * 60000;
  // Rounds down for times before 1970: ms = -1 gives day -1 and in_day 86399999, which is
  // 1969-12-31 23:59:59,999.
  std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  std::int64_t in_day = ms - days * 86400000;
  civil_from_days(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(in_day / 3600000);
  t.minute = static_cast<int>(in_day / 60000 % 60);
  t.second = static_cast<int>(in_day / 1000 % 60);
  t.millisecond = static_cast<int>(in_day % 1000);
  return t;
}

LocalTime local_now() noexcept {
  try {
    if (platform::installed()) return local_time(platform::clock().wall_ns());
  } catch (...) {
  }
  // Without a working platform clock, lines carry 1970-01-01 00:00:00,000.
  return LocalTime{};
}

std::string format_line(const LocalTime& w, Level level, std::string_view logger, std::string_view message) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", w.year, w.month, w.day, w.hour,
                w.minute, w.second, w.millisecond);
  std::string line = stamp;
  line += " [";
  line += level_name(level);
  line += "] ";
  line += logger;
  line += ": ";
  line += message;
  return line;
}

void use_file(const std::string& folder) { install_spdlog_sink(std::make_shared<RotatingFileSink>(folder)); }

void use_console() {
  // The locking variant is needed because emit calls the sink outside log_hook's lock.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>());
  install_spdlog_sink(std::move(sink));
}

// An emit that has already copied the sink may still write one record after this returns.
void stop() { log_hook::set_sink({}); }

std::string describe(std::exception_ptr e) {
  if (!e) return "no exception";
  std::string type = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    int status = 0;
    // typeid on the reference gives the thrown type, not std::exception.
    const char* mangled = typeid(ex).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    type = status == 0 && demangled ? demangled : mangled;
    // The demangler allocates with malloc, hence free; a null result is harmless to it.
    std::free(demangled);
    std::string what = ex.what();
    return what.empty() ? type : type + ": " + what;
  } catch (...) {
    return type;
  }
}

void report_uncaught(std::exception_ptr e, bool main_thread, std::string_view thread_name,
                     std::string_view stack) noexcept {
  try {
    std::string text = main_thread ? std::string("UNCAUGHT EXCEPTION (main thread)")
                                   : "UNCAUGHT EXCEPTION in thread '" +
                                         std::string(thread_name.empty() ? "?" : thread_name) + "'";
    text += "\n" + describe(e);
    if (!stack.empty()) {
      text += "\n";
      text += stack;
    }
    log_hook::emit(Level::critical, "crash", std::move(text));
  } catch (...) {
  }
}

void install_hooks() noexcept {
  g_main_thread.store(std::this_thread::get_id());
  // A second pass would store on_terminate as its own predecessor, and it would then call itself
  // without end. The main thread id above is updated on each call.
  if (g_hooks_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
}

bool on_main_thread() noexcept {
  // Before install_hooks this is false on every thread.
  return g_hooks_installed.load() && g_main_thread.load() == std::this_thread::get_id();
}

void run_guarded(const std::function<void()>& body) noexcept {
  try {
    // An empty body throws std::bad_function_call, which is reported like any other exception.
    body();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    report_uncaught(e, on_main_thread(), current_thread_name(), throw_trace::stack_of(e));
  }
}

}  // namespace tavrin::core::logging

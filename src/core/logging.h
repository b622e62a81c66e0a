// The process's log: the real sink behind log_hook. Records go to one file,
// `tavrin.log`, written through the platform's file calls and rotated before a
// record would bring it to 2097152 bytes (`.1` ... `.3`, the oldest dropped),
// or to the console when no file can be used. Records below INFO are dropped.
// Every line: "2026-12-15 10:00:00,123 [INFO] name: message" in local time;
// the level names are a contract with the diagnostics log scan.
//
// Also here: the hooks that record an exception nothing caught, on any
// thread, at CRITICAL on the logger "crash".
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_hook.h"

namespace tavrin::core::logging {

inline constexpr const char* kLogFileName = "tavrin.log";
inline constexpr std::uint64_t MAX_BYTES = 2097152;
inline constexpr int kBackupCount = 3;

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(log_hook::Level level);

// A wall-clock instant in the PC's local time.
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
  std::optional<std::int32_t> utc_offset_minutes;  // none: the system gave no zone (the fields are UTC)
};
// `unix_ns` (the platform clock's wall time) as local time. Never throws.
LocalTime local_time(std::int64_t unix_ns) noexcept;
// The platform clock's current wall time as local time.
LocalTime local_now() noexcept;

// "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] logger: message".
std::string format_line(const LocalTime& when, log_hook::Level level, std::string_view logger,
                        std::string_view message);

// Sends records to `tavrin.log` in `folder` (a Windows path), replacing the
// sink in use. Throws std::runtime_error when the file cannot be opened;
// the sink in use then stays.
void use_file(const std::string& folder);

// Sends records to the console (standard error), replacing the sink in use.
void use_console();

// Drops the sink: records go nowhere.
void stop();

// ---- Uncaught exceptions ---------------------------------------------------

// "<type>: <what>" for an exception, "<type>" when it carries no text, and
// "unknown exception" for anything that is not a std::exception.
std::string describe(std::exception_ptr e);

// Logs, at CRITICAL on "crash", "UNCAUGHT EXCEPTION (main thread)" or
// "UNCAUGHT EXCEPTION in thread '<name>'" ('?' for a thread without a name),
// followed on the next lines by the exception and `stack` when given. Never throws.
void report_uncaught(std::exception_ptr e, bool main_thread, std::string_view thread_name,
                     std::string_view stack = {}) noexcept;

// Installs the hooks: the calling thread becomes the main thread, and an
// exception that reaches std::terminate is reported (from the main thread or
// another, by the thread's description) before the earlier terminate handler
// runs, so what the exception does to the process is unchanged. Calling it
// again keeps one set of hooks. Never throws.
void install_hooks() noexcept;

// Whether install_hooks ran on the calling thread.
bool on_main_thread() noexcept;

// The body of a background thread: runs `body`; an exception that escapes it is
// reported with this thread's description and ends only the thread.
void run_guarded(const std::function<void()>& body) noexcept;

}  // namespace tavrin::core::logging

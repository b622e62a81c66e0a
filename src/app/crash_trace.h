// Native crash traces. When native code faults inside the process no ordinary
// error handling runs again, so the only record is what a fault handler writes
// from inside the fault into a file opened beforehand. This module keeps that
// file: it names and creates it, writes its header, sweeps earlier runs'
// files, and runs a guard thread that marks survived fault blocks and rolls
// the file past 524288 bytes. It also labels each HTTP request, so that a dump
// shows the route every request thread was serving.
//
// Loading the module creates nothing; nothing exists until enable().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "tavrin/platform/faults.h"
#include "tavrin/platform/files.h"

namespace tavrin::app {
class Application;
}

namespace tavrin::app::crash_trace {

inline constexpr const char* CRASH_DIR_NAME = "crash";
inline constexpr std::uint64_t MAX_FILE_BYTES = 524288;
inline constexpr std::size_t MAX_KEPT_FAULT_FILES = 5;
inline constexpr double GUARD_INTERVAL_S = 10.0;
inline constexpr const char* HEADER_END = "--- end of header ---";
inline constexpr std::size_t kSweepReadCap = 8388608;
inline constexpr std::size_t kLabelCacheSize = 1024;

// The markers a fault block starts with: a native exception, and an abort
// raised by the program's own runtime.
inline constexpr const char* kFaultMarker = platform::fault_marker::native;
inline constexpr const char* kFatalErrorMarker = platform::fault_marker::runtime;

struct Status {
  bool enabled = false;
  std::optional<std::string> path;  // the current part
  std::string role = "app";
  int part = 0;
  std::vector<std::string> previous_faults;  // kept earlier fault files, newest first
  std::optional<std::string> reason;         // why the trace did not start
};
void to_json(core::Json& j, const Status& s);

// Whether `name` is one of the module's own file names:
// crash-<YYYYMMDD>-<HHMMSS>-p<pid>-<role>-<part>.log.
bool is_trace_name(std::string_view name);
// Whether `role` is 1 to 24 of [a-z0-9-], starting with a letter.
bool valid_role(std::string_view role);

// Starts recording native faults for this process into `directory` (default:
// the crash folder: the administrator-only one when elevated, else the data
// folder's "crash"). Idempotent. Never throws: a trace that cannot start
// answers `enabled` false with the reason.
Status enable(std::string_view role = "app", std::optional<std::string> directory = std::nullopt) noexcept;
Status status() noexcept;
// Stops recording: the fault handler off, the file closed, the guard stopped.
void disable() noexcept;

// One look of the guard (it runs every GUARD_INTERVAL_S): the still-running
// line after a block that grew the file, a roll past MAX_FILE_BYTES.
void guard_look() noexcept;

// ---- Seams to neighbouring services ----------------------------------------

// The system's one trusted reparse test: true when the path itself is a link,
// a junction or carries the reparse-point attribute, tested without following
// it. The application installs the cleaning module's at start; until then the
// platform's attribute query (which never follows a link) answers. Without any test every path
// counts as a reparse point, so nothing is created in or removed from it.
using ReparseTest = std::function<bool(std::string_view path)>;
ReparseTest set_reparse_test(ReparseTest test);
// Installs the platform-attribute test again.
void use_default_reparse_test();

// The native fault handler: pointed at the open part (and again after each
// roll) and turned off by disable(). By default the platform's (each thread
// prints its route label with its stack); a test may put another in place.
struct FaultHandler {
  std::function<bool(const platform::FileHandle& file)> enable;  // false: it could not be installed
  std::function<void()> disable;
};
FaultHandler set_fault_handler(FaultHandler handler);

// ---- Route labels -------------------------------------------------------------

// The route table's answer for a request: the matched rule's template (for
// example "/api/session-reports/<rid>"), or nothing for no match, a method the
// route does not allow, or a redirect.
using RouteMatcher =
    std::function<std::optional<std::string>(std::string_view method, std::string_view path)>;

// "tavrin_route[<METHOD> <rule>]"; never a path value or query. Never throws.
// The route marker labels a request that no route serves and whose method is
// not a standard HTTP method with the one kNoRouteLabel, so the labels it
// keeps stay bounded whatever methods clients send.
inline constexpr std::string_view kNoRouteLabel = "tavrin_route[? (no route)]";
std::string route_label(const RouteMatcher& routes, std::string_view method, std::string_view path) noexcept;

// The route marker around the application's request entry: a label cache
// (emptied whole at kLabelCacheSize entries) and, while a request runs, the
// serving thread's label, which a fault dump prints with that thread's stack.
class RouteMarker {
 public:
  explicit RouteMarker(RouteMatcher routes) : routes_(std::move(routes)) {}
  // Runs `handler` inside the label for (method, path); a failure to find the
  // label runs it without one.
  void run(std::string_view method, std::string_view path, const std::function<void()>& handler);
  // The calling thread's current label (nullptr outside a request).
  static const char* current_label() noexcept;

 private:
  const char* label_for(std::string_view method, std::string_view path);
  RouteMatcher routes_;
};

// Wraps the application's request entry once, so that every request (and
// every upgrade) runs inside its route label, taken from the application's
// own route table. Answers true when it installed the marker now, false when
// the entry was already wrapped (the existing wrapper stays).
bool install_route_marker(Application& application);

}  // namespace tavrin::app::crash_trace

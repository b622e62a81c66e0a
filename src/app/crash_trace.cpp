#include "app/crash_trace.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/server/http.h"
#include "app/version.h"
#include "core/admin_state.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/protected_files.h"
#include "core/safe_delete.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/faults.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::crash_trace {
namespace {

namespace log_hook = core::log_hook;
namespace winpath = platform::winpath;
namespace fa = platform::file_access;
constexpr std::string_view kLogger = "crash_trace";

// A failure of a file call, named like the system error it stands for.
class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what, platform::WinError code) {
  throw TraceError("[WinError " + std::to_string(code) + "] " + what);
}

bool digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct State {
  bool running = false;
  std::string dir, prefix, role, path;
  std::string sddl;  // the descriptor every part is created with
  platform::FileHandle file;
  int part = 0;
  std::vector<std::string> previous;
  std::uint64_t last_size = 0;
  bool guard_warned = false;
  bool guard_ended = false;
  std::jthread guard;
};

std::mutex& module_mutex() {
  static std::mutex m;
  return m;
}
State& state() {
  static State s;
  return s;
}

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
bool attribute_reparse_test(std::string_view path) {
  auto attrs = platform::files().get_file_attributes(path);
  return attrs.ok() && (attrs.value.attributes & platform::file_attr::reparse_point);
}
ReparseTest& reparse_slot() {
  static ReparseTest t = attribute_reparse_test;
  return t;
}
FaultHandler platform_fault_handler() {
  return FaultHandler{[](const platform::FileHandle& file) {
                        return platform::current().faults &&
                               platform::faults().enable(file, &RouteMarker::current_label);
                      },
                      [] {
                        if (platform::current().faults) platform::faults().disable();
                      }};
}
FaultHandler& handler_slot() {
  static FaultHandler h = platform_fault_handler();
  return h;
}

bool is_reparse(std::string_view path) {
  ReparseTest test;
  {
    std::lock_guard lock(seam_mutex());
    test = reparse_slot();
  }
  if (!test) return true;  // unprovable: treat as a link
  try {
    return test(path);
  } catch (...) {
    return true;
  }
}

FaultHandler fault_handler() {
  std::lock_guard lock(seam_mutex());
  return handler_slot();
}

std::string two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string stamp_text(const core::logging::LocalTime& t) {
  char b[80];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return b;
}

std::string name_stamp(const core::logging::LocalTime& t) {
  char b[80];
  std::snprintf(b, sizeof b, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return b;
}

std::string offset_text(const core::logging::LocalTime& t) {
  if (!t.utc_offset_minutes) return "?";
  int m = *t.utc_offset_minutes;
  std::string sign = m < 0 ? "-" : "+";
  if (m < 0) m = -m;
  return sign + two(m / 60) + two(m % 60);
}

std::string ascii(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      if ((c & 0xC0) != 0x80) out += '?';  // one "?" per character
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string header(const std::string& role, int part, int previous_part) {
  const auto now = core::logging::local_now();
  std::uint32_t pid = platform::processes().current_process_id();
#ifdef TAVRIN_DEV_BUILD
  const char* kind = "run from source";
#else
  const char* kind = "packaged app";
#endif
  std::string h;
  h += "Tavrin native crash trace\n";
  h += "Started " + stamp_text(now) + " (UTC" + offset_text(now) + "); process " + std::to_string(pid) +
       "; role " + role + "; part " + std::to_string(part);
  if (previous_part > 0) h += ", continuing part " + std::to_string(previous_part);
  h += "\n";
  h += std::string("Tavrin ") + TAVRIN_VERSION + "; C++ runtime (GCC " __VERSION__ "); " + kind + "\n";
  h += "This file stays at this header unless native code faults. When native code\n";
  h += "faults, a block starting with a fault marker lists every thread's call stack\n";
  h += "at that moment. \"Current thread\" is the thread that faulted; a frame named\n";
  h += "tavrin_route[...] is the request that a thread was serving. A block followed\n";
  h += "by the still-running line was caught and survived; if Tavrin closed, the last\n";
  h += "block, with nothing after it, is the crash.\n";
  h += std::string(HEADER_END) + "\n\n";
  return ascii(h);
}

void write_all(const platform::FileHandle& file, const std::string& text, const std::string& path) {
  auto w = platform::files().write_file(file, text.data(), static_cast<std::uint32_t>(text.size()));
  if (!w.ok()) fail("cannot write " + path, w.error);
}

// Creates part `part` (never opening an existing file), without delete
// sharing so that nobody removes it while this process runs, and writes its
// header.
platform::FileHandle create_part(const std::string& path, const std::string& sddl, const std::string& role,
                                 int part, int previous_part) {
  auto sd = platform::sddl_to_security_descriptor(sddl);
  if (!sd.ok()) fail("cannot build the descriptor of " + path, sd.error);
  platform::SecurityAttributes security;
  security.descriptor = sd.value;
  auto h = platform::files().create_file(path, fa::append_data | fa::read_attributes | fa::synchronize,
                                         platform::file_share::read | platform::file_share::write, &security,
                                         platform::disposition::create_new, platform::file_attr::normal);
  if (!h.ok()) fail("cannot create " + path, h.error);
  write_all(h.value, header(role, part, previous_part), path);
  return std::move(h.value);
}

// A trace shows the program's threads and the routes they served, so only
// its owner reads it: an elevated process gives each part the
// administrator-only descriptor of its state folder, any other process one that
// lets the signed-in user alone in. Never a default descriptor, which would
// inherit whatever the folder lets others do.
std::string part_descriptor() {
  if (core::admin_state::active()) return std::string(core::admin_state::SDDL);
  return "D:P(A;;FA;;;" + core::protected_files::current_sid() + ")";
}

std::string part_path(const State& s, int part) {
  return winpath::join(s.dir, s.prefix + "-" + std::to_string(part) + ".log");
}

// Removes one of the module's own files, through the verified handle.
bool remove_own(const std::string& dir, const std::string& name) {
  if (!is_trace_name(name) || is_reparse(dir)) return false;
  std::string path = winpath::join(dir, name);
  auto attrs = platform::files().get_file_attributes(path);
  if (!attrs.ok() ||
      (attrs.value.attributes & (platform::file_attr::directory | platform::file_attr::reparse_point)))
    return false;
  return core::safe_delete::remove_file_within(path, dir).done;
}

// At most the first kSweepReadCap bytes; nothing when the file cannot be read.
std::optional<std::string> read_head(const std::string& path) {
  auto& files = platform::files();
  auto h = files.create_file(path, fa::generic_read, platform::file_share::read | platform::file_share::write,
                             nullptr, platform::disposition::open_existing,
                             platform::file_flag::open_reparse_point);
  if (!h.ok()) return std::nullopt;
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < kSweepReadCap) {
    auto want = static_cast<std::uint32_t>(std::min(buf.size(), kSweepReadCap - out.size()));
    auto r = files.read_file(h.value, buf.data(), want);
    if (!r.ok()) return std::nullopt;
    if (r.value == 0) break;
    out.append(buf.data(), r.value);
  }
  return out;
}

bool has_fault(const std::string& text) {
  std::string_view body = text;
  auto end = body.find(HEADER_END);
  if (end != std::string_view::npos) body.remove_prefix(end + std::string_view(HEADER_END).size());
  return body.find(kFaultMarker) != std::string_view::npos ||
         body.find(kFatalErrorMarker) != std::string_view::npos;
}

std::vector<std::string> sweep(const std::string& dir) {
  auto listing = platform::files().list_directory(dir);
  if (!listing.ok()) fail("cannot list " + dir, listing.error);
  struct Entry {
    std::string name;
    std::uint64_t mtime;
  };
  std::vector<Entry> faults;
  for (const auto& e : listing.value) {
    if (!is_trace_name(e.name)) continue;
    if (e.attributes & (platform::file_attr::directory | platform::file_attr::reparse_point)) continue;
    std::string path = winpath::join(dir, e.name);
    auto attrs = platform::files().get_file_attributes(path);  // the entry itself
    if (!attrs.ok()) continue;
    if (attrs.value.attributes & (platform::file_attr::directory | platform::file_attr::reparse_point))
      continue;
    auto text = read_head(path);
    if (!text || has_fault(*text))
      faults.push_back({e.name, attrs.value.last_write_time});
    else
      remove_own(dir, e.name);
  }
  std::sort(faults.begin(), faults.end(), [](const Entry& a, const Entry& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
  });
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    if (i < MAX_KEPT_FAULT_FILES)
      kept.push_back(faults[i].name);
    else
      remove_own(dir, faults[i].name);
  }
  return kept;
}

std::string default_directory() { return core::admin_state::crash_dir(); }

Status status_locked() {
  const State& s = state();
  Status st;
  st.enabled = s.running;
  if (s.running) st.path = s.path;
  st.role = s.running ? s.role : "app";
  st.part = s.running ? s.part : 0;
  st.previous_faults = s.previous;
  if (!s.running) st.reason = "not started";
  return st;
}

// Rolls to the next part; false (the current part stays in use) on failure.
bool roll_locked(State& s, std::string& error) {
  int next = s.part + 1;
  std::string path = part_path(s, next);
  platform::FileHandle file;
  try {
    file = create_part(path, s.sddl, s.role, next, s.part);
    if (auto h = fault_handler(); h.enable && !h.enable(file))
      throw TraceError("the fault handler did not move");
  } catch (const std::exception& e) {
    file.close();
    remove_own(s.dir, winpath::filename(path));
    if (auto h = fault_handler(); h.enable) h.enable(s.file);
    error = e.what();
    return false;
  }
  s.file = std::move(file);
  s.path = path;
  s.part = next;
  if (next >= 3) remove_own(s.dir, winpath::filename(part_path(s, next - 2)));
  return true;
}

void guard_loop(std::stop_token stop, std::latch& named) {
  // The start waits on this latch, so it opens on every way out of here, a
  // failure before the name is set included.
  struct OpenOnExit {
    std::latch& latch;
    bool open = false;
    void now() {
      if (open) return;
      open = true;
      latch.count_down();
    }
    ~OpenOnExit() { now(); }
  } start_waits{named};
  try {
    (void)platform::processes().set_current_thread_description(
        "TavrinCrashTraceGuard");  // the name only helps a debugger
  } catch (...) {
  }
  start_waits.now();
  {
    std::lock_guard lock(module_mutex());
    if (state().guard_ended) return;
  }
  const auto interval = static_cast<std::int64_t>(GUARD_INTERVAL_S * 1e9);
  while (platform::clock().sleep_ns(interval, stop)) guard_look();
}

}  // namespace

void to_json(core::Json& j, const Status& s) {
  j = core::Json{{"enabled", s.enabled},
                 {"path", s.path ? core::Json(*s.path) : core::Json(nullptr)},
                 {"role", s.role},
                 {"part", s.part},
                 {"previous_faults", s.previous_faults},
                 {"reason", s.reason ? core::Json(*s.reason) : core::Json(nullptr)}};
}

bool valid_role(std::string_view role) {
  if (role.empty() || role.size() > 24 || role[0] < 'a' || role[0] > 'z') return false;
  return std::all_of(role.begin(), role.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_trace_name(std::string_view name) {
  // crash-<8 digits>-<6 digits>-p<1..10 digits>-<role>-<1..4 digits>.log
  if (name.substr(0, 6) != "crash-" || name.size() < 6 + 16 + 4) return false;
  name.remove_prefix(6);
  if (!digits(name.substr(0, 8), 8, 8) || name[8] != '-' || !digits(name.substr(9, 6), 6, 6) ||
      name[15] != '-' || name[16] != 'p')
    return false;
  name.remove_prefix(17);
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !digits(name.substr(0, dash), 1, 10)) return false;
  name.remove_prefix(dash + 1);
  if (name.size() < 4 || name.substr(name.size() - 4) != ".log") return false;
  name.remove_suffix(4);
  auto last = name.rfind('-');
  if (last == std::string_view::npos) return false;
  return valid_role(name.substr(0, last)) && digits(name.substr(last + 1), 1, 4);
}

Status enable(std::string_view role_in, std::optional<std::string> directory) noexcept {
  Status result;
  std::string info_line, warning_line;
  try {
    std::unique_lock lock(module_mutex());
    State& s = state();
    if (s.running) return status_locked();
    std::string role = valid_role(role_in) ? std::string(role_in) : "app";
    result.role = role;
    std::string dir;
    platform::FileHandle file;
    std::string path;
    try {
      dir = directory ? *directory : default_directory();
      auto& files = platform::files();
      if (files.get_file_attributes(dir).ok() && is_reparse(dir))
        throw std::invalid_argument("the crash folder " + dir + " is a link or junction");
      if (!files.get_file_attributes(dir).ok()) {
        auto made = files.create_directory(dir, nullptr);
        if (made != 0 && made != platform::err::already_exists) fail("cannot create " + dir, made);
      }
      auto attrs = files.get_file_attributes(dir);
      if (!attrs.ok() || !(attrs.value.attributes & platform::file_attr::directory) || is_reparse(dir))
        throw std::invalid_argument("the crash folder " + dir + " is not a plain folder");

      std::vector<std::string> kept = sweep(dir);
      s.dir = dir;
      s.prefix = "crash-" + name_stamp(core::logging::local_now()) + "-p" +
                 std::to_string(platform::processes().current_process_id()) + "-" + role;
      path = part_path(s, 1);
      s.sddl = part_descriptor();
      file = create_part(path, s.sddl, role, 1, 0);
      if (auto h = fault_handler(); h.enable && !h.enable(file))
        throw TraceError("the native fault handler could not be installed");
      s.previous = std::move(kept);
    } catch (const std::invalid_argument& e) {
      result.reason = e.what();
    } catch (const TraceError& e) {
      result.reason = std::string("OSError: ") + e.what();
    } catch (const std::exception& e) {
      result.reason = std::string("RuntimeError: ") + e.what();
    }
    if (result.reason) {
      file.close();
      lock.unlock();
      log_hook::emit(log_hook::Level::warning, kLogger, "crash trace not started: " + *result.reason);
      return result;
    }
    auto size = platform::files().get_file_information(file);
    s.last_size = size.ok() ? size.value.size : 0;
    s.guard_ended = !size.ok();  // the guard needs a first size to compare with
    s.file = std::move(file);
    s.path = path;
    s.part = 1;
    s.role = role;
    s.running = true;
    s.guard_warned = false;
    // A fault right after start must already show the guard by its name, so
    // the start waits for the thread to name itself (before it takes the lock).
    auto named = std::make_shared<std::latch>(1);
    // Inside the uncaught-exception guard like every long-lived thread: a
    // failure that escapes the loop is logged with the thread's name and ends
    // only the guard (the start is never left waiting, see guard_loop).
    try {
      s.guard = std::jthread(
          [named](std::stop_token stop) { core::logging::run_guarded([&] { guard_loop(stop, *named); }); });
    } catch (const std::exception& e) {
      // No thread (the system refused one): the trace does not start half-way.
      if (auto h = fault_handler(); h.disable) h.disable();
      s.file.close();
      s.running = false;
      s.path.clear();
      s.part = 0;
      result.enabled = false;
      result.reason = std::string("RuntimeError: the crash trace guard could not start: ") + e.what();
      lock.unlock();
      log_hook::emit(log_hook::Level::warning, kLogger, "crash trace not started: " + *result.reason);
      return result;
    }
    named->wait();
    result = status_locked();
    info_line = "crash trace: native faults will be recorded in " + path;
    if (!s.previous.empty()) {
      std::string joined;
      for (const auto& name : s.previous) joined += (joined.empty() ? "" : ", ") + winpath::join(dir, name);
      warning_line = "crash trace: an earlier run recorded a native fault; see " + joined;
    }
  } catch (...) {
    result.enabled = false;
    result.path.reset();
    if (!result.reason) result.reason = "RuntimeError: the crash trace could not start";
    return result;
  }
  log_hook::emit(log_hook::Level::info, kLogger, info_line);
  if (!warning_line.empty()) log_hook::emit(log_hook::Level::warning, kLogger, warning_line);
  return result;
}

Status status() noexcept {
  try {
    std::lock_guard lock(module_mutex());
    return status_locked();
  } catch (...) {
    return Status{};
  }
}

void disable() noexcept {
  std::jthread guard;
  try {
    std::lock_guard lock(module_mutex());
    State& s = state();
    if (!s.running) return;
    if (auto h = fault_handler(); h.disable) h.disable();
    s.file.close();
    s.running = false;
    s.path.clear();
    s.part = 0;
    guard = std::move(s.guard);
  } catch (...) {
  }
  if (guard.joinable()) {
    guard.request_stop();
    if (guard.get_id() == std::this_thread::get_id())
      guard.detach();
    else
      guard.join();
  }
}

void guard_look() noexcept {
  std::string warning;
  try {
    std::lock_guard lock(module_mutex());
    State& s = state();
    if (!s.running || s.guard_ended) return;
    try {
      auto& files = platform::files();
      auto info = files.get_file_information(s.file);
      if (!info.ok()) fail("cannot read the size of " + s.path, info.error);
      std::uint64_t size = info.value.size;
      if (size > s.last_size) {
        std::string line = "\nTavrin was still running at " + stamp_text(core::logging::local_now()) +
                           ", so the block above was survived, not the crash.\n";
        write_all(s.file, line, s.path);
        size += line.size();
      }
      s.last_size = size;
      if (size > MAX_FILE_BYTES) {
        std::string error;
        if (!roll_locked(s, error)) throw TraceError(error);
        auto fresh = files.get_file_information(s.file);
        s.last_size = fresh.ok() ? fresh.value.size : 0;
      }
    } catch (const std::exception& e) {
      if (!s.guard_warned) {
        s.guard_warned = true;
        warning = "crash trace guard could not look after " + winpath::filename(s.path) + ": " + e.what();
      }
    }
  } catch (...) {
  }
  if (!warning.empty()) log_hook::emit(log_hook::Level::warning, kLogger, warning);
}

ReparseTest set_reparse_test(ReparseTest test) {
  std::lock_guard lock(seam_mutex());
  return std::exchange(reparse_slot(), std::move(test));
}

void use_default_reparse_test() { set_reparse_test(attribute_reparse_test); }

FaultHandler set_fault_handler(FaultHandler handler) {
  std::lock_guard lock(seam_mutex());
  return std::exchange(handler_slot(), std::move(handler));
}

// ---- Route labels ---------------------------------------------------------------

std::string route_label(const RouteMatcher& routes, std::string_view method, std::string_view path) noexcept {
  try {
    bool ok_method = !method.empty() && method.size() <= 10 &&
                     std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    std::string m = ok_method ? std::string(method) : "?";
    std::string rule;
    if (path == "/socket.io" || path.substr(0, 11) == "/socket.io/") {
      rule = "/socket.io/";
    } else if (path.substr(0, 8) == "/static/") {
      rule = "/static/<path>";
    } else {
      std::optional<std::string> matched;
      if (routes && ok_method) matched = routes(method, path);
      rule = matched ? *matched : "(no route)";
    }
    return "tavrin_route[" + m + " " + rule + "]";
  } catch (...) {
    return "tavrin_route[? (no route)]";
  }
}

namespace {
thread_local const char* t_label = nullptr;
constexpr std::string_view kNoRouteSuffix = " (no route)]";
constexpr std::array<std::string_view, 9> kStandardMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                              "CONNECT", "OPTIONS", "TRACE", "PATCH"};

struct LabelCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, const char*> cache;
  // One stable text per distinct label, kept for the process: a fault dump may
  // read it at any moment. Bounded by the route table and the method rule.
  std::unordered_set<std::string> labels;
};
LabelCache& label_cache() {
  static auto* c = new LabelCache();  // never destroyed: request threads may outlive statics
  return *c;
}
}  // namespace

const char* RouteMarker::label_for(std::string_view method, std::string_view path) {
  auto& c = label_cache();
  std::pair<std::string, std::string> key{std::string(method), std::string(path)};
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.cache.find(key); it != c.cache.end()) return it->second;
  }
  std::string label = route_label(routes_, method, path);
  // Each distinct label is kept for the life of the process, and the method of
  // a request no route serves is the client's to invent (any 1 to 10
  // capitals): such a request keeps its method only when it is a standard HTTP
  // method, else it shares the one kNoRouteLabel, so the kept labels stay
  // bounded by the route table and that short list.
  if (label.size() >= kNoRouteSuffix.size() &&
      label.compare(label.size() - kNoRouteSuffix.size(), kNoRouteSuffix.size(), kNoRouteSuffix) == 0 &&
      std::find(kStandardMethods.begin(), kStandardMethods.end(), method) == kStandardMethods.end())
    label = std::string(kNoRouteLabel);
  std::lock_guard lock(c.mutex);
  if (c.cache.size() >= kLabelCacheSize) c.cache.clear();
  const char* text = c.labels.insert(std::move(label)).first->c_str();
  c.cache.emplace(std::move(key), text);
  return text;
}

namespace {
// The label also goes to the platform's fault handler, which on Windows writes
// every thread's label from the faulting thread.
void publish_label(const char* label) noexcept {
  if (platform::installed() && platform::current().faults)
    platform::current().faults->set_thread_label(label);
}
}  // namespace

void RouteMarker::run(std::string_view method, std::string_view path, const std::function<void()>& handler) {
  const char* label = nullptr;
  try {
    label = label_for(method, path);
  } catch (...) {
    label = nullptr;
  }
  const char* outer = t_label;
  t_label = label;
  publish_label(label);
  struct Restore {
    const char* outer;
    ~Restore() {
      t_label = outer;
      publish_label(outer);
    }
  } restore{outer};
  handler();
}

const char* RouteMarker::current_label() noexcept { return t_label; }

bool install_route_marker(Application& application) {
  if (application.entry_wrapped()) return false;
  Application* app = &application;
  auto marker = std::make_shared<RouteMarker>(
      [app](std::string_view method, std::string_view path) { return app->matched_rule(method, path); });
  return application.wrap_entry([marker](const Request& request, const std::function<void()>& run) {
    marker->run(request.method, request.path, run);
  });
}

}  // namespace tavrin::app::crash_trace

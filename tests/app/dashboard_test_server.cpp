// The dashboard on a simulated PC, for the browser tests and for a person who
// wants to look at it: the request frame, the page and static routes, the
// push channel with the monitor loop, all on a fresh sim root of the machine
// the program starts on (a play session under way: a game that can be
// captured, one a kernel anti-cheat protects, background applications). The
// monitor is the real one on the simulated PC (its CPU load moves with the
// clock) with a simulated graphics card; the game mode engine is a stand-in.
// The benchmark runs its real stages with a short network probe, and frame
// captures run the capture tool's stand-in on a fast clock, so a five-second
// window takes a fraction of a second.
//
// Usage: dashboard_test_server <resource folder> [port]
// The machine is the default one, or the sim profile TAVRIN_TEST_MACHINE names
// (gpu-bound-game: its capturable game GPU-bound, for the guided frame-cap test).
// Installs the resource folder (templates/, static/) into the simulated PC,
// prints "Dashboard: http://127.0.0.1:<port>/?launch=<capability>" and serves
// until its standard input ends. Commands on standard input, one per line:
//   capability          prints "CAPABILITY <token>", a fresh launch capability
//   measuring on|off    opens or closes a measurement (the `measuring` push)
//   window shown|hidden the main window's visibility report
//   game <name>         a game starts (a `game_event` launch push)
//   engine absent|present  the stats pushes as a build without the game mode
//                       engine sends them (no answer on a running game, the
//                       build's demand record), or the stand-in again
//   interrupt <owner>   leaves the owner's first journal key as a kill in the
//                       middle of its change leaves it (intent saved, value
//                       not yet written); prints "OK <key>" or "FAILED <why>"
//   state               prints "STATE {json}" with the attached dashboards
//   registry HKLM|<subkey>|<name>   (or HKCU) prints "REGISTRY <value>": its
//                       type and bytes, or the code of the failed read
//   drift HKLM|<subkey>|<name>|<dword>   writes the value behind Tavrin's back,
//                       then runs one sentinel pass; prints "DRIFT OK" or why not
//   set HKLM|<subkey>|<name>|<dword>   writes the value behind Tavrin's back and
//                       nothing more (a setting something else changed after
//                       Tavrin's change); prints "SET OK" or why not
//   scan hold           the storage scan waits before each folder it lists
//   scan allow <n>      lets a held scan list n more folders
//   scan free           lets the scan run on by itself again
//   optimize hold|free  holds OPTIMIZE_LOCK, as a running optimization does,
//                       or lets it go; prints "OK" or "FAILED"
//   bench hold          every benchmark run (the stored one, the noise passes,
//                       each verification rerun) waits before its first stage
//   bench allow <n>     lets n held runs start
//   bench wait          waits (up to 80 s) until a run waits at the hold;
//                       prints "OK" or "TIMEOUT"
//   bench free          lets the runs go on by themselves again
//   network lossy|clean the latency target refuses one probe in four, which
//                       screens a run as abnormal, or answers every probe
//   latest <version>    the remote configuration announces this version and
//                       is fetched once; prints "OK" or "FAILED"
//   plan saver|balanced makes Power Saver or Balanced the active power plan
//   capture hold|free   a frame capture waits before it starts, or goes on
//   session unreadable  leaves a session file of a later schema, as a newer
//                       version's, among the benchmark sessions
//   memory hold|free    a requested memory preparation waits before each
//                       memory reading it takes, or goes on by itself
//   memory wait         waits (up to 80 s) until a preparation waits at the
//                       hold; prints "OK" or "TIMEOUT"
//   memory ready        waits until the runtime's grace after it was bound
//                       has passed (it defers every request until then), as
//                       a program that started a while ago; prints "OK"
//   learning outcome <key> <gain> [<context> [<session>]]
//                       records a measured gain (percent) with the learning
//                       engine, as a run driver does; prints "OK" or "REFUSED"
//   learning session <game>|<cpu %>|<gpu %>|<ram %>
//                       folds one play session's usage into the game's entry
//   settings unwritable|writable  every save of the game mode engine's
//                       settings files fails (as on a full or locked disk),
//                       or succeeds again
//   launch <path>       a game starts on the simulated PC: its executable is
//                       put at <path> and runs, the game mode engine watches
//                       its name, and the engine's watcher runs (started now
//                       when it was not); the watcher's launch reaches the
//                       application's game-event listener (a `game_event`
//                       push and the game library); prints "OK <pid>"
//   end <pid>           that process ends (the watcher's exit follows)
//   watch <name>        the game mode engine watches a game the machine runs
//                       already (its watcher started when it was not); prints
//                       "OK" or "FAILED <why>"
//   watcher stop        the game mode engine's watcher stops (a running game's
//                       session ends as a manual stop); prints "OK" or
//                       "FAILED <message>"
//   demand <json>|clear the stand-in's demand record is <json> (an object, as
//                       the engine composes it) on every push from now on,
//                       or the stand-in's own again
//   dialog <path>|cancel  the game picker's next file dialog answers an
//                       executable planted at <path>, or is cancelled
//   situations <game>|<json rows>
//                       folds labelled frame windows (an array of {health,
//                       hogs, session_id, capture_id, ram_high}) into the
//                       game's situations, as a committed play session does;
//                       prints "OK <folded>" or "FAILED <why>"
//   evidence unwritable|writable  every save of the situational and the
//                       resource evidence fails (as on a full or locked
//                       disk), or succeeds again
//   scores hold|free    every reading of Smart Optimize's, the A/B test's and
//                       the learning phase's scripted score waits before it
//                       is taken, or goes on
//   scores allow <n>    lets n held readings be taken
//   scores wait         waits (up to 80 s) until a reading waits at the hold;
//                       prints "OK" or "TIMEOUT"
//   scores idle         waits (up to 60 s) until no run holds the benchmark
//                       slot; prints "OK" or "TIMEOUT"
//   scores level <v>    the scripted score reads about <v> from now on
//   scores in-game|no-game  the measurement runs see a game running (and refuse
//                       to start without the frame audit), or none again
//   report <json>       stores a session report built from <json>, a
//                       `session_committed` payload (with the evidence under
//                       "_evidence", else read now), as a session's end does;
//                       prints "OK <id>" or "FAILED"
// Beside the frame there are the program's own engines and route families,
// assembled as the program assembles them (the modules change the simulated
// PC), and POST /api/test/echo, which answers the JSON body it was given: a
// mutating route to exercise the CSRF rule on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/assembly.h"
#include "app/desktop/desktop_ui.h"
#include "app/entry.h"
#include "app/flows/bench_slot.h"
#include "app/flows/game_events.h"
#include "app/memory_preparation_hooks.h"
#include "app/recovery_owners.h"
#include "app/restart_setup_hooks.h"
#include "app/routes/mode_api.h"
#include "app/sentinel_hooks.h"
#include "app/server/control_plane.h"
#include "app/server/dashboard_pages.h"
#include "app/server/http.h"
#include "app/server/http_server.h"
#include "app/server/live_pushes.h"
#include "app/server/socketio.h"
#include "app/server_start.h"
#include "app/settings/ui_preferences.h"
#include "capture/benchmark.h"
#include "capture/benchmark_results.h"
#include "capture/benchmark_sessions.h"
#include "capture/fps_scorer.h"
#include "capture/microbench.h"
#include "capture/network_probe.h"
#include "capture/presentmon_run.h"
#include "core/cadence_governor.h"
#include "core/measure_state.h"
#include "core/module.h"
#include "core/runtime_lease.h"
#include "core/safe_write.h"
#include "game/game_mode.h"
#include "gpu/frame_cap_test.h"
#include "learn/abtest.h"
#include "learn/learning.h"
#include "learn/learning_phase.h"
#include "learn/resource_learning.h"
#include "learn/situation_runtime.h"
#include "learn/smart_optimize.h"
#include "net/latency_test.h"
#include "observe/monitoring.h"
#include "observe/shared_queries.h"
#include "optimize/module_journals.h"
#include "optimize/power_module.h"
#include "optimize/storage_scan.h"
#include "process/memory_preparation_runtime.h"
#include "protect/sentinel.h"
#include "support/frame_capture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"
#include "update/remote_config.h"
#include "update/session_report.h"

using namespace tavrin;
using namespace tavrin::app;

namespace {

constexpr const char* kResourceDir = "C:\\Program Files\\Tavrin";

// The game the `game` command started (the game mode engine's stand-in).
class FakeGame {
 public:
  void set(std::string name) {
    std::lock_guard l(mu_);
    game_ = std::move(name);
  }
  std::string get() {
    std::lock_guard l(mu_);
    return game_;
  }
  void set_absent(bool absent) {
    std::lock_guard l(mu_);
    absent_ = absent;
  }
  bool absent() {
    std::lock_guard l(mu_);
    return absent_;
  }
  void set_demand(std::optional<core::Json> demand) {
    std::lock_guard l(mu_);
    demand_ = std::move(demand);
  }
  std::optional<core::Json> demand() {
    std::lock_guard l(mu_);
    return demand_;
  }

 private:
  std::mutex mu_;
  std::string game_;
  bool absent_ = false;
  std::optional<core::Json> demand_;
};

// The real monitor on the simulated PC's readers, with a simulated graphics
// card whose load moves, so the page shows a GPU figure and its plot too.
observe::MonitorSources monitor_sources() {
  observe::MonitorSources s = observe::platform_sources();
  s.gpu_inventory = [] { return observe::GpuInventory{{"Simulated GeForce RTX"}, std::nullopt}; };
  s.gpu_usage = [] {
    const double t = static_cast<double>(platform::clock().monotonic_ns()) / 1e9;
    observe::GpuUsageReading r;
    r.value = 61.0 + 25.0 * std::sin(t / 7.0);
    r.row_count = 2;
    return r;
  };
  return s;
}

// "HKLM|<subkey>|<name>" (or HKCU): the value's type and bytes in hex, or the
// Windows code of the failed read (2 when the value or key is absent).
std::string registry_text(const std::string& spec) {
  const size_t a = spec.find('|');
  const size_t b = a == std::string::npos ? a : spec.find('|', a + 1);
  if (b == std::string::npos) return "bad request";
  const std::string root = spec.substr(0, a);
  if (root != "HKLM" && root != "HKCU") return "bad root";
  auto r = platform::reg::read_value(platform::registry(),
                                     root == "HKLM" ? platform::reg::hklm : platform::reg::hkcu,
                                     spec.substr(a + 1, b - a - 1), spec.substr(b + 1));
  if (!r.ok()) return "error " + std::to_string(r.error);
  std::ostringstream out;
  out << "type " << r.value.type << " data";
  for (std::uint8_t byte : r.value.data) out << ' ' << std::hex << static_cast<int>(byte);
  return out.str();
}
// A setting changed on the PC behind Tavrin's back ("HKLM|<key>|<name>|<dword>"),
// then, when `pass`, one sentinel pass at once, as its watcher would run one later.
std::string drift_text(const std::string& spec, bool pass) {
  const size_t c = spec.rfind('|');
  const size_t a = spec.find('|');
  const size_t b = a == std::string::npos ? a : spec.find('|', a + 1);
  if (b == std::string::npos || c <= b) return "bad request";
  const std::string root = spec.substr(0, a);
  if (root != "HKLM" && root != "HKCU") return "bad root";
  std::uint32_t v = 0;
  try {
    v = static_cast<std::uint32_t>(std::stoul(spec.substr(c + 1)));
  } catch (...) {
    return "bad value";
  }
  const auto error = platform::reg::write_dword(
      platform::registry(), root == "HKLM" ? platform::reg::hklm : platform::reg::hkcu,
      spec.substr(a + 1, b - a - 1), spec.substr(b + 1, c - b - 1), v);
  if (error != 0) return "error " + std::to_string(error);
  if (pass) protect::sentinel::build_engine().tick();
  return "OK";
}
// What a kill between the journal's saved intent and the write leaves: the
// owner's first registry key recorded as changing (pending) while the PC
// still holds the value it had. The change runs through the owner's real
// journal with the key's resource standing in for a write that never came
// (nothing written, nothing read back), so the row is the journal's own.
std::string interrupt_change(const std::string& owner_name) {
  namespace cj = core::change_journal;
  for (cj::ChangeOwner* owner : optimize::module_journals::all_owners()) {
    if (owner->name() != owner_name) continue;
    for (const auto& [key, res] : *owner->resources()) {
      std::optional<core::Json> current = res.read ? res.read() : std::nullopt;
      if (!current || !current->is_object() || !current->contains("state")) continue;
      core::Json target = cj::registry_target(core::RegistryValue(1));
      if (cj::values_equal(target, *current)) target = cj::registry_target(core::RegistryValue(0));
      auto cut = std::make_shared<bool>(false);
      cj::OwnedResource stand_in = res;
      stand_in.read = [read = res.read, cut]() -> std::optional<core::Json> {
        if (*cut) return std::nullopt;
        return read();
      };
      stand_in.write = [cut](const core::Json&, const std::optional<core::Json>&) {
        *cut = true;
        return cj::WriteResult::done();
      };
      cj::Journal journal(owner->name(), cj::ResourceMap{{key, stand_in}}, owner->path(true));
      journal.is_protected = true;
      const cj::ChangeResult r = journal.change(key, target);
      return r.outcome == core::Outcome::unverified ? "OK " + key : "FAILED " + r.message;
    }
    return "FAILED no registry key";
  }
  return "FAILED no such owner";
}

// Holds each benchmark run, each frame capture, or the storage scan before
// each folder, while held, so a test sees a long measurement or a scan's
// progress one step at a time for as long as it looks, whatever the
// machine's speed.
class RunPacer {
 public:
  void before_run() {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_ || permits_ > 0; });
    --waiting_;
    if (held_) --permits_;
  }
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
    permits_ = 0;
  }
  void allow(int n) {
    {
      std::lock_guard l(mu_);
      permits_ += n;
    }
    cv_.notify_all();
  }
  void release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Whether a run is waiting at the hold within `limit`.
  bool wait_for_waiting(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return held_ && waiting_ > permits_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int permits_ = 0;
  int waiting_ = 0;
};

// The network stage's probe count here: enough for the anomaly screen, few
// enough that a run takes seconds.
constexpr int kPacedProbes = 16;

// The latency test's own servers answer as well, each a little slower than
// the one before.
void set_network(const std::string& root, bool lossy) {
  platform::sim::SimLatencyTarget t;
  t.address = capture::network_probe::NETWORK_PROBE_HOST.address;
  t.port = capture::network_probe::NETWORK_PROBE_HOST.port;
  if (lossy) t.series = {12.0, 12.0, 12.0, -1.0};
  std::vector<platform::sim::SimLatencyTarget> targets{t};
  double rtt = 12.0;
  for (const net::network::LatencyTarget& host : net::network::DEFAULT_LATENCY_HOSTS()) {
    platform::sim::SimLatencyTarget other;
    other.address = host.address;
    other.port = host.port;
    other.rtt_ms = rtt;
    rtt += 3.0;
    targets.push_back(std::move(other));
  }
  platform::sim::set_latency_targets(root, targets);
}

// The product site's remote configuration with `version` as the latest
// release, fetched at once as the refresh thread would fetch it later.
bool publish_latest(const std::string& root, const std::string& version) {
  const std::string url = update::remote_config::config_url();
  const std::size_t scheme = url.find("://");
  const std::size_t slash = scheme == std::string::npos ? scheme : url.find('/', scheme + 3);
  if (slash == std::string::npos) return false;
  platform::sim::SimHttpRoute route;
  route.path = url.substr(slash);
  route.body = core::Json{{"service_active", true}, {"notice", ""}, {"latest_version", version}}.dump();
  platform::sim::set_http_host(
      root, {url.substr(scheme + 3, slash - scheme - 3), platform::sim::SimHttpFault::none, {route}});
  return update::remote_config::fetch_now();
}

// The benchmark's and the frame captures' measurements, paced by the test.
app::benchmark_verification::FlowServices paced_flows(RunPacer& runs, RunPacer& captures) {
  capture::benchmark::Stages stages;
  stages.timer = [&runs](int fps, int frames) {
    if (fps == 240) runs.before_run();  // every run starts with the 240 Hz probe
    return capture::benchmark::measure_timer_precision(fps, frames);
  };
  stages.network = [] { return capture::network_probe::measure_network(kPacedProbes); };
  app::benchmark_verification::FlowServices f;
  f.run_benchmark = [stages](capture::benchmark_observer::BenchmarkObserver* observer) {
    return capture::benchmark::run_benchmark(observer, stages);
  };
  f.run_and_store = [stages](const std::string& role,
                             capture::benchmark_observer::BenchmarkObserver* observer) {
    capture::benchmark::StoreStages store;
    store.run = stages;
    return capture::benchmark::run_and_store(role, observer, store);
  };
  f.capture = [&captures](const capture::CaptureRequest& request) {
    captures.before_run();
    return capture::capture(request, tavrin::testing::fast_runtime());
  };
  return f;
}

// Memory preparation bound as the program's start-up binds it, with each of
// its memory readings (the runtime's own shared counter query) waiting at
// `pacer`, so a test sees a preparation under way for as long as it looks.
// Answers the time on the platform's monotonic clock (the runtime's) at which it was bound.
double paced_memory_preparation(RunPacer& pacer) {
  namespace mpr = process::memory_preparation_runtime;
  load_memory_preparation();
  mpr::Services services = mpr::set_services({});
  services.sample = [&pacer](const std::string& boot) {
    pacer.before_run();
    auto mem = platform::system().global_memory_status_ex();
    if (!mem.ok()) throw std::runtime_error("physical memory unavailable");
    const double total_mib = static_cast<double>(mem.value.total_phys) / 1048576.0;
    return observe::shared_system_query()->memory_observation(total_mib, core::Json(boot), true);
  };
  mpr::set_services(std::move(services));
  const double bound = static_cast<double>(platform::clock().monotonic_ns()) / 1e9;
  configure_memory_preparation();
  return bound;
}

// Waits on the platform's monotonic clock until the runtime's grace after
// `bound` has passed.
void wait_memory_grace(double bound) {
  const double until = bound + process::memory_preparation_runtime::CONFIGURE_GRACE + 0.5;
  for (;;) {
    const double now = static_cast<double>(platform::clock().monotonic_ns()) / 1e9;
    if (now >= until) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(until - now, 1.0)));
  }
}

// "outcome <key> <gain> [<context> [<session>]]" or
// "session <game>|<cpu>|<gpu>|<ram>", handed to the learning engine.
std::string learning_command(const std::string& spec) {
  learn::learning::LearningEngine* engine = learn::learning::LEARNING.load();
  if (!engine) return "FAILED no learning engine";
  std::istringstream in(spec);
  std::string verb;
  in >> verb;
  try {
    if (verb == "outcome") {
      std::string key, context, session;
      double gain = 0.0;
      in >> key >> gain >> context >> session;
      const auto r = engine->record_tweak_outcome(key, core::Json(gain),
                                                  context.empty() ? core::Json() : core::Json(context),
                                                  session.empty() ? core::Json() : core::Json(session));
      return r ? "OK" : "REFUSED";
    }
    if (verb == "session") {
      std::string rest;
      std::getline(in >> std::ws, rest);
      std::vector<std::string> parts;
      for (std::size_t from = 0;;) {
        const std::size_t bar = rest.find('|', from);
        parts.push_back(rest.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      if (parts.size() != 4) return "FAILED session needs <game>|<cpu>|<gpu>|<ram>";
      const auto r =
          engine->observe_game_session(parts[0], core::Json(std::stod(parts[1])),
                                       core::Json(std::stod(parts[2])), core::Json(std::stod(parts[3])));
      return r ? "OK" : "REFUSED";
    }
  } catch (const std::exception& e) {
    return std::string("FAILED ") + e.what();
  }
  return "FAILED unknown learning command";
}

// While `on`, every save of a file named in `files` fails with `why`; other
// files are written as before. It takes the one write audit hook, so one such
// failure is scripted at a time.
void saves_fail(bool on, std::vector<std::string> files, std::string why) {
  if (!on) {
    core::safe_write::set_audit_hook({});
    return;
  }
  core::safe_write::set_audit_hook([files = std::move(files), why = std::move(why)](
                                       std::string_view event, const std::vector<std::string>& paths) {
    if (event != core::safe_write::audit_event::replace || paths.size() < 2) return;
    const std::string name = platform::winpath::filename(paths[1]);
    for (const std::string& file : files)
      if (platform::winpath::iequals(name, file)) throw std::runtime_error(why);
  });
}

// Every save of the game mode engine's own settings files fails while `on`.
void game_settings_unwritable(bool on) {
  saves_fail(on,
             {game::game_mode::PREFS_FILE, game::game_mode::SUSPEND_CATEGORIES_FILE,
              game::game_mode::LEARNED_GAMES_FILE},
             "the settings file cannot be written");
}

// Plants an executable at `path` on the simulated PC, its folders made first.
bool plant_game(const std::string& path) {
  std::vector<std::string> folders;
  for (std::string at = platform::winpath::parent(path); at.size() > 3; at = platform::winpath::parent(at))
    folders.push_back(at);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const platform::WinError e = platform::files().create_directory(*it, nullptr);
    if (e != platform::err::success && e != platform::err::already_exists) return false;
  }
  return platform::sim::files_control::plant_executable(path, std::nullopt) == platform::err::success;
}

// "launch <path>": the game's executable runs on the simulated PC, watched by
// the game mode engine, whose watcher is started when it does not run yet.
std::string launch_game(const std::string& root, const std::string& path) {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  if (!engine) return "FAILED no game mode engine";
  if (!plant_game(path)) return "FAILED cannot plant " + path;
  const std::string name = platform::winpath::filename(path);
  if (!engine->add_game(name)) return "FAILED not watchable: " + name;
  platform::sim::SimProcess p;
  p.name = name;
  p.image_path = path;
  p.threads = 40;
  const std::uint32_t pid = platform::sim::add_process(root, p);
  if (pid == 0) return "FAILED no process";
  const auto started = engine->start_watching();
  if (!started.ok) return "FAILED " + started.message;
  return "OK " + std::to_string(pid);
}

// "watch <name>": the game mode engine watches a game already running.
std::string watch_game(const std::string& name) {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  if (!engine) return "FAILED no game mode engine";
  if (!engine->add_game(name)) return "FAILED not watchable: " + name;
  const auto started = engine->start_watching();
  return started.ok ? "OK" : "FAILED " + started.message;
}

// "dialog <path>|cancel": the next file dialog's answer; a chosen executable
// exists on the simulated PC, as one the user picks does.
std::string answer_dialog(const std::string& spec) {
  if (spec == "cancel") {
    platform::sim::desktop_control().answer_file_dialog(std::vector<std::string>{});
    return "OK";
  }
  if (!plant_game(spec)) return "FAILED cannot plant " + spec;
  platform::sim::desktop_control().answer_file_dialog(std::vector<std::string>{spec});
  return "OK";
}

// ---- Situational learning ------------------------------------------------------------

// "situations <game>|<json rows>": the rows folded by the learning engine.
std::string situations_command(const std::string& spec) {
  learn::learning::LearningEngine* engine = learn::learning::LEARNING.load();
  if (!engine) return "FAILED no learning engine";
  const std::size_t bar = spec.find('|');
  if (bar == std::string::npos) return "FAILED situations needs <game>|<json rows>";
  const core::Json rows = core::Json::parse(spec.substr(bar + 1), nullptr, false);
  if (!rows.is_array()) return "FAILED the rows are not a JSON array";
  try {
    return "OK " + std::to_string(engine->record_situations(spec.substr(0, bar), rows));
  } catch (const std::exception& e) {
    return std::string("FAILED ") + e.what();
  }
}

// Every save of the situational and resource evidence files fails while
// `on`, so a learning reset cannot save its cleared evidence.
void evidence_unwritable(bool on) {
  saves_fail(on, {learn::situation_runtime::EVIDENCE_FILE_NAME, learn::resource_learning::STORE_FILE},
             "the evidence file cannot be written");
}

// ---- Smart Optimize, the A/B test and the learning phase on a scripted score --------
// The runs measure with a stand-in for the idle responsiveness score and the
// micro-benchmarks: each reading a few hundredths around `level`, waiting at
// `pacer` while it holds. With a fixed noise threshold and a restore point
// that is only reported, a whole run takes seconds, and a test sees it under
// way for as long as it looks. Everything a run applies goes through the real
// modules on the simulated PC.
class ScriptedScores {
 public:
  RunPacer pacer;
  double next() {
    pacer.before_run();
    std::lock_guard l(mu_);
    // A small, fixed wobble: pairs differ, and the A/A block has a width.
    static constexpr double kWobble[] = {0.04, -0.03, 0.02, -0.05, 0.01, 0.03, -0.02, 0.0};
    return level_ + kWobble[count_++ % std::size(kWobble)];
  }
  void set_level(double level) {
    std::lock_guard l(mu_);
    level_ = level;
  }

 private:
  std::mutex mu_;
  double level_ = 62.0;
  std::size_t count_ = 0;
};

// Whether the measurement runs see a game running ("scores in-game|no-game").
std::atomic<bool> runs_see_a_game{false};

void script_measurement_runs(ScriptedScores& scores) {
  auto stub = [&scores](learn::measurement::Services& s) {
    s.is_game_active = [] { return std::optional<bool>(runs_see_a_game.load()); };
    s.audit_opt_in = [] { return false; };
    s.is_admin = [] { return true; };
    s.require_idle_benchmark = [] {};
    s.resolve = [&scores] {
      capture::fps_scorer::Choice c;
      c.metric = "responsiveness";
      c.meta = core::Json::object();
      c.score.call = [&scores] { return scores.next(); };
      return c;
    };
  };
  auto smart = std::make_shared<learn::smart_optimize::Services>();
  stub(*smart);
  smart->noise = [](const capture::fps_scorer::ScoreFn&, const std::string&) {
    return core::Json{{"threshold", 2.0}};
  };
  smart->create_restore_point = [](const std::string& description) {
    return core::StepReport{true, "[OK] System Restore point created: " + description};
  };
  learn::smart_optimize::set_services(smart);
  auto ab = std::make_shared<learn::abtest::Services>();
  stub(*ab);
  learn::abtest::set_services(ab);
  // The learning phase keeps the program's own pristine capture; its
  // micro-benchmarks are the scripted score too, on an idle, cool PC on mains.
  const std::shared_ptr<const learn::learning_phase::Services> assembled =
      learn::learning_phase::set_services(nullptr);
  auto phase = std::make_shared<learn::learning_phase::Services>(
      assembled ? *assembled : learn::learning_phase::Services{});
  stub(*phase);
  phase->create_restore_point = smart->create_restore_point;
  phase->on_battery = [] { return false; };
  phase->cpu_temperature = [] { return std::optional<double>(); };
  phase->cpu_load = [] { return std::optional<double>(4.0); };
  capture::microbench::SuiteInstruments instruments;
  for (std::function<double()>* instrument :
       {&instruments.cpu, &instruments.mem_bw, &instruments.responsiveness, &instruments.disk_iops,
        &instruments.net_latency})
    *instrument = [&scores] { return scores.next(); };
  phase->instruments = instruments;
  learn::learning_phase::set_services(phase);
}

// "hold", "allow <n>", "wait", "free", "idle" or "level <score>".
std::string scores_command(ScriptedScores& scores, const std::string& spec) {
  if (spec == "hold") {
    scores.pacer.hold();
  } else if (spec.rfind("allow ", 0) == 0) {
    scores.pacer.allow(std::stoi(spec.substr(6)));
  } else if (spec == "wait") {
    return scores.pacer.wait_for_waiting(std::chrono::seconds(80)) ? "OK" : "TIMEOUT";
  } else if (spec == "free") {
    scores.pacer.release();
  } else if (spec == "idle") {
    // A run that ended lets go of the benchmark slot at its holder's next
    // look (half a second at most); the next start waits for that here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bench_slot::slot_active()) {
      if (std::chrono::steady_clock::now() >= until) return "TIMEOUT";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else if (spec.rfind("level ", 0) == 0) {
    scores.set_level(std::stod(spec.substr(6)));
  } else if (spec == "in-game" || spec == "no-game") {
    runs_see_a_game = spec == "in-game";
  } else {
    return "FAILED unknown scores command";
  }
  return "OK";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: dashboard_test_server <resource folder> [port]\n";
    return 2;
  }
  const char* machine = std::getenv("TAVRIN_TEST_MACHINE");
  tavrin::testing::ScopedSim sim(machine && *machine ? machine : platform::sim::default_profile);
  // The capture tool's stand-in presents at the fast clock's pace.
  platform::sim::presentmon_control::Output capture_output;
  capture_output.speed = tavrin::testing::FastClock{}.scale;
  platform::sim::presentmon_control::set_output(sim.root(), capture_output);
  set_network(sim.root(), false);
  // The process-control and frame-capture stores write only for the process
  // that holds the runtime lease, as the program's start-up takes it.
  if (!core::protected_files::acquire_runtime_lease()) {
    std::cerr << "could not take the runtime lease\n";
    return 1;
  }
  if (platform::sim::install_host_folder(argv[1], kResourceDir) != platform::err::success) {
    std::cerr << "could not install the resource folder " << argv[1] << "\n";
    return 1;
  }
  std::uint16_t want_port = argc > 2 ? static_cast<std::uint16_t>(std::stoi(argv[2])) : 0;

  Application app;
  SocketIoServer push;
  ShutdownGate gate;
  HttpServer server(app, ServerOptions{"127.0.0.1", want_port, 4, kMaxRequestBody});
  // The frame needs the port for its Host and Origin checks. A free port is
  // known only once bound, and nothing can connect before the address is
  // printed; a given port may already have a page polling it (a tab left
  // open across a restart), so the server starts only once every route and
  // hook is in place: the application is not changed while it serves.
  ServerStart started;
  auto start = [&] {
    started = server.start();
    if (!started.ok) std::cerr << "start failed: " << started.message << "\n";
    return started.ok;
  };
  if (want_port == 0 && !start()) return 1;
  const std::uint16_t port = want_port != 0 ? want_port : started.port;
  // A boot nonce of its own for every start, as the program has: a page left
  // open across a restart tells the new server from the old one by it.
  LocalControlPlane plane(LaunchEnvironment{std::to_string(port), new_boot_nonce(), ""}, gate);
  plane.install(app);
  plane.install(push);
  push.install(app);

  // The engines and the mode transition, as the program's start-up builds
  // and registers them.
  assembly::register_engines();
  entry::complete_modules_import();
  entry::register_admission_answers();
  {
    // The guided frame-cap test's captures run on the fast clock too.
    gpu::frame_cap_test::Services fct = gpu::frame_cap_test::set_services({});
    fct.capture = [](double seconds, const std::string& process, bool verification) {
      capture::CaptureRequest request;
      request.seconds = seconds;
      request.process = process;
      request.verification = verification;
      return capture::capture(request, tavrin::testing::fast_runtime());
    };
    gpu::frame_cap_test::set_services(std::move(fct));
  }
  mode_api::register_mode_transition();
  // The recovery owners with the sentinel's engine and auto-restorer (its
  // closing probe among them, without which it refuses every drift as
  // closing), and the drift feed to the restorer's queue, as the program's
  // start-up installs them.
  recovery_owners::install();
  if (game::game_mode::GAME_MODE.load()) sentinel_hooks::register_runtime_hooks();
  RunPacer memory_pacer;
  const double memory_bound = paced_memory_preparation(memory_pacer);

  FakeGame game;
  observe::MonitoringModule monitor(monitor_sources());
  StatsSources sources;
  sources.monitor_snapshot = [&] { return monitor.snapshot(); };
  sources.demand_status = [&] {
    if (game.absent()) return no_game_engine_demand();
    if (std::optional<core::Json> set = game.demand()) return *set;
    std::string g = game.get();
    return core::Json{{"game", g.empty() ? core::Json() : core::Json(g)},
                      {"label", g.empty() ? "Idle" : "Playing"}};
  };
  // Without the engine nothing answers whether a game runs.
  sources.is_game_active = [&] {
    if (game.absent()) throw std::runtime_error("the game mode engine is not part of this build");
    return !game.get().empty();
  };
  sources.normalize_game = [](std::string_view t) { return core::Json(std::string(t)); };
  core::measure_state::MeasureState measuring;
  core::cadence_governor::CadenceGovernor governor(0.5, 0.4);
  LivePushes pushes(socketio_sink(push), plane, sources, measuring, governor);
  pushes.install(push);
  pushes.subscribe_measuring();
  monitor.set_ui_active_probe([&] { return pushes.ui_active(); });
  pushes.start_monitor_loop();

  PageSources page_sources;
  page_sources.ui_preferences = [] { return ui_preferences::to_json(ui_preferences::snapshot()); };
  DashboardPages pages(plane, kResourceDir, page_sources);
  pages.install(app);
  RunPacer bench_pacer;
  RunPacer capture_pacer;
  assembly::RouteSources route_sources;
  route_sources.monitor_snapshot = sources.monitor_snapshot;
  route_sources.benchmark_flows = paced_flows(bench_pacer, capture_pacer);
  route_sources.demand_payload = [sources] { return demand_payload(sources); };
  assembly::install_route_families(app, route_sources);
  app.post(
      "/api/test/echo",
      [](Request& r) {
        return Response::json(core::Json{{"ok", true}, {"echo", r.json()}});
      },
      RouteOptions{true});

  // The game-event listener pushes through these pushes, as the program's
  // start-up wires it; the game picker opens the simulated desktop's file
  // dialog, owned by a hidden window as the main window owns it.
  game_events::Services event_services;
  event_services.push_game_event = [&pushes](std::string_view type, const core::Json& data) {
    pushes.push_game_event(type, data);
  };
  game_events::set_services(std::move(event_services));
  if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
    game_events::register_game_event_callback(*engine);
  // The restart setup publishes through the same pushes and listens to the
  // game events, as the program's start-up wires it.
  initialize_restart_setup([&pushes](const core::Json& status) { pushes.push_restart_setup(status); });
  register_restart_setup_listener();
  platform::WindowSettings picker_owner;
  picker_owner.title = "Tavrin";
  picker_owner.hidden = true;
  auto owner = platform::desktop().create_window(picker_owner);
  if (!owner.ok()) {
    std::cerr << "could not make the picker's window\n";
    return 1;
  }
  std::shared_ptr<platform::DesktopWindow> owner_window = owner.value;
  desktop_ui::register_picker([owner_window]() -> std::optional<std::vector<std::string>> {
    auto chosen = owner_window->open_file_dialog({{"Game executable (*.exe)", "*.exe"}});
    if (!chosen.ok()) throw std::runtime_error("the file dialog failed");
    return std::move(chosen.value);
  });

  ScriptedScores scores;
  script_measurement_runs(scores);

  if (want_port != 0 && !start()) return 1;

  std::cout << "Dashboard: http://127.0.0.1:" << port << "/?launch=" << plane.issue_dashboard_capability()
            << std::endl;
  std::optional<core::measure_state::Measurement> open;
  RunPacer pacer;
  optimize::storage_scan::set_folder_hook_for_testing([&](const std::string&) { pacer.before_run(); });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "scan hold") {
      pacer.hold();
      std::cout << "OK" << std::endl;
    } else if (line.rfind("scan allow ", 0) == 0) {
      pacer.allow(std::stoi(line.substr(11)));
      std::cout << "OK" << std::endl;
    } else if (line == "scan free") {
      pacer.release();
      std::cout << "OK" << std::endl;
    } else if (line == "capability") {
      std::cout << "CAPABILITY " << plane.issue_dashboard_capability() << std::endl;
    } else if (line == "measuring on") {
      open.emplace(measuring.measuring("browser test"));
      std::cout << "OK" << std::endl;
    } else if (line == "measuring off") {
      open.reset();
      std::cout << "OK" << std::endl;
    } else if (line == "window shown" || line == "window hidden") {
      pushes.set_ui_window_visible(line == "window shown");
      std::cout << "OK" << std::endl;
    } else if (line.rfind("game ", 0) == 0) {
      game.set(line.substr(5));
      pushes.push_game_event("launch", line.substr(5));
      std::cout << "OK" << std::endl;
    } else if (line == "engine absent" || line == "engine present") {
      game.set_absent(line == "engine absent");
      std::cout << "OK" << std::endl;
    } else if (line.rfind("interrupt ", 0) == 0) {
      std::cout << interrupt_change(line.substr(10)) << std::endl;
    } else if (line.rfind("drift ", 0) == 0) {
      std::cout << "DRIFT " << drift_text(line.substr(6), true) << std::endl;
    } else if (line.rfind("set ", 0) == 0) {
      std::cout << "SET " << drift_text(line.substr(4), false) << std::endl;
    } else if (line.rfind("registry ", 0) == 0) {
      std::cout << "REGISTRY " << registry_text(line.substr(9)) << std::endl;
    } else if (line == "optimize hold") {
      std::cout << (core::OPTIMIZE_LOCK.try_lock() ? "OK" : "FAILED") << std::endl;
    } else if (line == "optimize free") {
      core::OPTIMIZE_LOCK.unlock();
      std::cout << "OK" << std::endl;
    } else if (line == "bench hold" || line == "capture hold") {
      (line == "bench hold" ? bench_pacer : capture_pacer).hold();
      std::cout << "OK" << std::endl;
    } else if (line.rfind("bench allow ", 0) == 0) {
      bench_pacer.allow(std::stoi(line.substr(12)));
      std::cout << "OK" << std::endl;
    } else if (line == "bench wait") {
      std::cout << (bench_pacer.wait_for_waiting(std::chrono::seconds(80)) ? "OK" : "TIMEOUT") << std::endl;
    } else if (line == "bench free" || line == "capture free") {
      (line == "bench free" ? bench_pacer : capture_pacer).release();
      std::cout << "OK" << std::endl;
    } else if (line == "plan saver" || line == "plan balanced") {
      platform::sim::RegistryControl(sim.root())
          .poke(platform::RootKey::local_machine, optimize::power_module::POWER_SCHEMES_KEY,
                "ActivePowerScheme",
                platform::reg::sz_value(line == "plan saver" ? "a1841308-3541-4fab-bc81-f71556f20b4a"
                                                             : "381b4222-f694-41f0-9685-ff5bb260df2e"));
      std::cout << "OK" << std::endl;
    } else if (line.rfind("latest ", 0) == 0) {
      std::cout << (publish_latest(sim.root(), line.substr(7)) ? "OK" : "FAILED") << std::endl;
    } else if (line == "network lossy" || line == "network clean") {
      set_network(sim.root(), line == "network lossy");
      std::cout << "OK" << std::endl;
    } else if (line == "session unreadable") {
      try {
        core::safe_write::write_bytes(
            platform::winpath::join(capture::benchmark_sessions::store_dir(), "handmade-1.json"),
            R"({"schema": 2, "id": "handmade-1"})");
        std::cout << "OK" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
      }
    } else if (line == "memory hold" || line == "memory free") {
      if (line == "memory hold")
        memory_pacer.hold();
      else
        memory_pacer.release();
      std::cout << "OK" << std::endl;
    } else if (line == "memory ready") {
      wait_memory_grace(memory_bound);
      std::cout << "OK" << std::endl;
    } else if (line == "memory wait") {
      std::cout << (memory_pacer.wait_for_waiting(std::chrono::seconds(80)) ? "OK" : "TIMEOUT") << std::endl;
    } else if (line.rfind("learning ", 0) == 0) {
      std::cout << learning_command(line.substr(9)) << std::endl;
    } else if (line == "settings unwritable" || line == "settings writable") {
      game_settings_unwritable(line == "settings unwritable");
      std::cout << "OK" << std::endl;
    } else if (line.rfind("launch ", 0) == 0) {
      std::cout << launch_game(sim.root(), line.substr(7)) << std::endl;
    } else if (line.rfind("watch ", 0) == 0) {
      std::cout << watch_game(line.substr(6)) << std::endl;
    } else if (line.rfind("end ", 0) == 0) {
      const bool ended =
          platform::sim::end_process(sim.root(), static_cast<std::uint32_t>(std::stoul(line.substr(4))));
      std::cout << (ended ? "OK" : "FAILED") << std::endl;
    } else if (line == "pc restart") {
      // Windows restarted under the running program: a new boot identity.
      platform::sim::RegistryControl(sim.root()).restart();
      std::cout << "OK" << std::endl;
    } else if (line == "watcher stop") {
      game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
      const auto stopped =
          engine ? engine->stop_watching() : game::game_mode::WatchAnswer{false, "no engine"};
      std::cout << (stopped.ok ? std::string("OK") : "FAILED " + stopped.message) << std::endl;
    } else if (line == "demand clear") {
      game.set_demand(std::nullopt);
      std::cout << "OK" << std::endl;
    } else if (line.rfind("demand ", 0) == 0) {
      core::Json d = core::Json::parse(line.substr(7), nullptr, false);
      const bool record = d.is_object();
      if (record) game.set_demand(std::move(d));
      std::cout << (record ? "OK" : "FAILED not an object") << std::endl;
    } else if (line.rfind("dialog ", 0) == 0) {
      std::cout << answer_dialog(line.substr(7)) << std::endl;
    } else if (line.rfind("situations ", 0) == 0) {
      // Situational learning's scripting.
      std::cout << situations_command(line.substr(11)) << std::endl;
    } else if (line == "evidence unwritable" || line == "evidence writable") {
      evidence_unwritable(line == "evidence unwritable");
      std::cout << "OK" << std::endl;
    } else if (line.rfind("scores ", 0) == 0) {
      std::cout << scores_command(scores, line.substr(7)) << std::endl;
    } else if (line.rfind("report ", 0) == 0) {
      const core::Json payload = core::Json::parse(line.substr(7), nullptr, false);
      const core::Json stored = update::session_report::build_and_store(payload);
      std::cout << (stored.is_object() ? "OK " + stored.value("id", std::string()) : std::string("FAILED"))
                << std::endl;
    } else if (line == "state") {
      core::Json s{{"ui_clients", pushes.ui_clients()}, {"ui_active", pushes.ui_active()}};
      std::cout << "STATE " << s.dump() << std::endl;
    } else {
      std::cout << "UNKNOWN " << line << std::endl;
    }
  }
  open.reset();
  desktop_ui::register_picker(nullptr);
  if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load()) engine->stop_watching();
  game_events::wait_for_workers_for_testing();
  game_events::set_services({});
  protect::restart_setup_runtime::stop_publishing();
  (void)protect::restart_setup_runtime::wait_idle_for_testing();
  game_settings_unwritable(false);
  pacer.release();
  bench_pacer.release();
  capture_pacer.release();
  memory_pacer.release();
  scores.pacer.release();
  learn::smart_optimize::wait_until_idle(std::chrono::seconds(60));
  learn::abtest::wait_until_idle(std::chrono::seconds(60));
  learn::learning_phase::wait_until_idle(std::chrono::seconds(60));
  learn::smart_optimize::set_services(nullptr);
  learn::abtest::set_services(nullptr);
  process::memory_preparation_runtime::prepare_shutdown(2.0);
  optimize::storage_scan::wait_until_finished(std::chrono::seconds(30));
  optimize::storage_scan::set_folder_hook_for_testing(nullptr);
  server.stop();
  core::protected_files::release_runtime_lease();
  return 0;
}

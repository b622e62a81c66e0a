// The process the crash test kills: applies one seed's batch of journaled
// changes (or restores them) on a sim root, and kills itself with SIGKILL at
// a chosen step: before or after any read or write of a setting.
//
//   journal_crash_child apply <sim root> <seed> <kill step>
//   journal_crash_child restore <sim root> <kill step>
//   journal_crash_child os-apply <sim root> defaults|all <kill step>
//   journal_crash_child os-restore <sim root> <kill step>
//   journal_crash_child modules-apply <sim root> <seed> <kill step>
//   journal_crash_child modules-restore <sim root> <seed> <kill step>
//   journal_crash_child game-apply <sim root> <kill step>
//   journal_crash_child game-restore <sim root> <kill step>
//   journal_crash_child everything-apply <sim root> <kill step>
//   journal_crash_child everything-restore <sim root> <kill step>
//   journal_crash_child everything-game <sim root> launch|session <kill step>
//   journal_crash_child sentinel-heal <sim root> <drifted value> <kill step>
//
// The os- forms do the same through the OS tweaks module: its default tweaks
// (or all twelve) applied, or its full restore. The modules- forms run a
// seed's plan over the OS tweaks, power, input and storage modules (see
// module_crash_plan.h), each apply and restore under its module's change lock
// as the module routes take it; there every registry change is a step too, and
// every read and write of any owner's resource. The game- forms apply game
// mode's MMCSS profile, the system-wide timer switch and the launch-smoothness
// settings, or run the start-up recovery and the watcher's stale check.
//
// The everything- forms apply every owning module (the OS tweaks with the
// boot options, the processor's boot options, power's Ultimate Performance,
// input, storage, audio, advanced over the pristine baseline, the GPU module,
// NVIDIA's Power management mode, the device-app switch, a Run value and a
// Startup-folder shortcut switched off and a System Restore point), or run the uninstaller's restore
// everything; there every registry change, every read and write of an owner's resource in the replay and
// every rename, deletion and folder change of a file is a step.
//
// The everything-game form plays game mode's part of a game on top of that:
// its launch sequence (the MMCSS profile, the game timer with the system-wide
// switch, the launch-smoothness settings) and, for "session", its exit
// sequence after it; every read and write of game mode's resources and every
// registry change is a step.
//
// The sentinel-heal form enters the sentinel mode, takes the engine's
// baseline, lets TdrDelay drift to the value given and has the auto-restorer
// heal the drift the engine alerts; from the heal on, every registry change,
// every read and write of an owner's resource and every file change (the
// receipt, the write, the ledger and the feed among them) is a step.
//
// A kill step of 0 runs to the end; "k<n>" kills just after the n-th registry
// key a create call made (inside a verified write, before its value is set);
// "<durable step>:<n>" kills at the n-th step of one kind of durable step of a
// restore (odd n just before it, even n just after): "intent" the restart
// record's commit, "plan" the power record's commit (right after a plan copy
// was deleted), "rename" a Startup-folder file renamed back, "runwrite" a
// startup value written back under Run (the value named by kOlderRunName),
// "driver" NVIDIA's setting written back (its session set and saved).
// Prints "steps <n>" when it finishes.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/crash_trace.h"
#include "app/entry.h"
#include "core/admin_state.h"
#include "core/change_owner.h"
#include "core/changegate_client.h"
#include "core/logging.h"
#include "core/mode_manager.h"
#include "core/module.h"
#include "crash/counting_files.h"
#include "crash/counting_registry.h"
#include "crash/everything_crash_batch.h"
#include "crash/journal_crash_batch.h"
#include "crash/module_crash_plan.h"
#include "game/game_mode.h"
#include "game/game_recovery.h"
#include "game/launch_smoothness.h"
#include "gpu/frame_cap.h"
#include "gpu/gpu_module.h"
#include "gpu/nvidia_settings.h"
#include "optimize/advanced.h"
#include "optimize/audio.h"
#include "optimize/cleaning.h"
#include "optimize/cpu_module.h"
#include "optimize/device_apps.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/restore_point.h"
#include "optimize/storage.h"
#include "protect/pristine.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"
#include "support/frame_cap_evidence.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/winpath.h"

namespace {

std::atomic<long> g_step{0};
std::atomic<long> g_made_keys{0};
long g_kill = 0;
long g_kill_key = 0;
std::string g_kill_kind;  // a durable step's kind, with g_kill_nth
long g_kill_nth = 0;
std::atomic<long> g_kind_steps{0};
bool g_count_registry = false;  // registry changes are steps (the modules- forms)
bool g_count_files = false;     // file changes are steps (the everything- forms)

void step() {
  if (++g_step == g_kill && g_kill != 0) std::raise(SIGKILL);
}

void registry_step() {
  if (g_count_registry) step();
}

void made_key() {
  if (++g_made_keys == g_kill_key && g_kill_key != 0) std::raise(SIGKILL);
}

void set_kill(const char* text) {
  const std::string spec = text;
  if (const std::size_t colon = spec.find(':'); colon != std::string::npos) {
    g_kill_kind = spec.substr(0, colon);
    g_kill_nth = std::strtol(spec.c_str() + colon + 1, nullptr, 10);
  } else if (text[0] == 'k') {
    g_kill_key = std::strtol(text + 1, nullptr, 10);
  } else {
    g_kill = std::strtol(text, nullptr, 10);
  }
}

// A step of one kind of durable step: counted, and a kill there when aimed at.
void kind_step(std::string_view kind) {
  if (!g_kill_kind.empty() && kind == g_kill_kind && ++g_kind_steps == g_kill_nth) std::raise(SIGKILL);
}

bool ends_with_folded(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         tavrin::platform::winpath::iequals(text.substr(text.size() - suffix.size()), suffix);
}

void file_step(std::string_view name) {
  if (!g_count_files) return;
  step();
  if (ends_with_folded(name, "restart_intent.json")) kind_step("intent");
  if (ends_with_folded(name, "power_revert.json")) kind_step("plan");
  if (ends_with_folded(name, ".lnk") || ends_with_folded(name, ".bat") || ends_with_folded(name, ".cmd"))
    kind_step("rename");
}

void value_step(std::string_view name) {
  if (g_count_files && name == tavrin::crash::kOlderRunName) kind_step("runwrite");
}

tavrin::core::change_journal::ResourceMap counted(tavrin::core::change_journal::ResourceMap m) {
  for (auto& [key, r] : m) {
    auto read = r.read;
    auto write = r.write;
    r.read = [read]() {
      step();
      return read();
    };
    r.write = [write](const tavrin::core::Json& t, const std::optional<tavrin::core::Json>& d) {
      step();
      auto written = write(t, d);
      step();
      return written;
    };
  }
  return m;
}

tavrin::core::Module& module_of(const std::string& key) {
  static tavrin::optimize::os_tweaks::OSTweaksModule os;
  static tavrin::optimize::power_module::PowerModule power;
  static tavrin::optimize::input_lag::InputLagModule input;
  static tavrin::optimize::storage::StorageModule storage;
  if (key == "os") return os;
  if (key == "power") return power;
  if (key == "input") return input;
  return storage;
}

tavrin::core::Json every_tweak() {
  tavrin::core::Json all = tavrin::core::Json::array();
  for (const auto& t : tavrin::optimize::os_tweaks::tweaks()) all.push_back(t.id);
  return all;
}

// One apply or restore request as the module routes serve it: refused, with
// nothing run, while another change of the module is under way.
bool request(const tavrin::crash::ModulePlan& plan, const std::string& key, bool apply) {
  tavrin::core::TryLockGuard change(tavrin::core::module_change_lock(key));
  if (!change.owns_lock()) return true;
  tavrin::core::StepReport r =
      apply ? module_of(key).apply(tavrin::crash::module_settings(plan, key, every_tweak()))
            : module_of(key).restore(nullptr);
  if (!r.ok) std::fprintf(stderr, "%s %s: %s\n", key.c_str(), apply ? "apply" : "restore", r.message.c_str());
  return r.ok;
}

int run_modules(const std::string& mode, std::uint64_t seed) {
  namespace cj = tavrin::core::change_journal;
  g_count_registry = true;
  cj::set_owner_resource_hook([](const std::string&, cj::ResourceMap& m) { m = counted(std::move(m)); });
  const tavrin::crash::ModulePlan plan = tavrin::crash::module_plan(seed);
  bool ok = true;
  if (mode == "modules-restore") {
    for (const std::string& key : plan.restore_order) ok = request(plan, key, false) && ok;
  } else if (plan.concurrent) {
    std::vector<std::thread> clients;
    for (const auto& requests : plan.clients)
      clients.emplace_back([&plan, &requests] {
        for (const auto& r : requests) (void)request(plan, r.module, r.apply);
      });
    for (auto& c : clients) c.join();
  } else {
    for (const std::string& key : plan.apply_order) ok = request(plan, key, true) && ok;
  }
  std::printf("steps %ld, keys made %ld\n", g_step.load(), g_made_keys.load());
  return ok ? 0 : 3;
}

// Every owning module, one after another: the OS tweaks (every one, the boot
// options too), the processor's dynamic tick and HPET, power's Ultimate
// Performance with its four AC values (a copy on a PC without the plan), the
// input queue sizes, storage with the prefetcher, audio, advanced's four
// options over the pristine baseline, the GPU module's three groups, NVIDIA's
// Power management mode, the device-app switch off, the Run value
// and the Startup-folder shortcut of the crash batch switched off, and a
// System Restore point (which turns System Protection of C: on).
int apply_everything() {
  namespace power = tavrin::optimize::power_module;
  namespace opt = tavrin::optimize;
  using tavrin::core::Json;
  g_count_registry = true;
  Json plan{{"plan", "ultimate"}};
  for (const auto& spec : power::SUB_SETTINGS()) plan[spec.key] = true;
  bool ok = tavrin::protect::pristine::capture_if_needed();
  opt::cpu_module::CPUModule cpu;
  opt::audio::AudioModule audio;
  tavrin::gpu::gpu_module::GPUModule gpu;
  opt::advanced::AdvancedModule advanced(opt::advanced::BaselineCheck{
      [] { return tavrin::protect::pristine::exists(); },
      [](const std::vector<std::string>& ids) { return tavrin::protect::pristine::has_registry_ids(ids); }});
  const std::pair<tavrin::core::Module*, Json> steps[] = {
      {&advanced, Json{{"power_throttling_off", true},
                       {"mpo_off", true},
                       {"disable_paging_executive", true},
                       {"tdr_delay", true}}},
      {&module_of("os"), every_tweak()},
      {&cpu, Json{{"disable_dynamic_tick", true}, {"disable_hpet", true}}},
      {&module_of("power"), plan},
      {&module_of("input"), Json()},
      {&module_of("storage"), Json{{"disable_prefetch", true}}},
      {&audio, Json::object()},
      {&gpu, Json::object()},
  };
  for (const auto& [module, settings] : steps) {
    const tavrin::core::StepReport r = module->apply(settings);
    if (!r.ok) std::fprintf(stderr, "apply: %s\n", r.message.c_str());
    ok = r.ok && ok;
  }
  const Json nvidia = tavrin::gpu::nvidia_settings::apply();
  if (nvidia["changed"] != true) std::fprintf(stderr, "nvidia: %s\n", nvidia.dump().c_str());
  ok = nvidia["changed"] == true && ok;
  // The frame cap, after the guided test's win recorded for it.
  const Json gate = tavrin::testing::record_frame_cap_win(141);
  const Json cap = tavrin::gpu::frame_cap::apply(141);
  if (gate["passed"] != true || cap["ok"] != true)
    std::fprintf(stderr, "frame cap: %s %s\n", gate.dump().c_str(), cap.dump().c_str());
  ok = cap["ok"] == true && ok;
  ok = opt::device_apps::turn_off(true)["ok"] == true && ok;
  opt::cleaning::CleaningModule cleaning;
  for (const char* name : {tavrin::crash::kRunName, tavrin::crash::kShortcutName}) {
    const auto answer = cleaning.disable_startup_item(Json(name));
    if (!answer.ok) std::fprintf(stderr, "startup %s: %s\n", name, answer.message.c_str());
    ok = answer.ok && ok;
  }
  const tavrin::core::StepReport point = opt::restore_point::create();
  if (!point.ok) std::fprintf(stderr, "restore point: %s\n", point.message.c_str());
  ok = point.ok && ok;
  std::printf("steps %ld, keys made %ld\n", g_step.load(), g_made_keys.load());
  return ok ? 0 : 3;
}

bool answer_no() { return false; }
bool answer_yes() { return true; }

// One heal of a TdrDelay drift by the auto-restorer, as the program's
// sentinel mode makes it.
int heal_drift(const std::string& root, std::uint32_t drifted) {
  namespace sentinel = tavrin::protect::sentinel;
  namespace sentinel_restore = tavrin::protect::sentinel_restore;
  namespace cg = tavrin::core::changegate;
  using tavrin::core::Json;
  cg::register_answer(cg::Answer::is_closing, &answer_no);
  cg::register_answer(cg::Answer::service_active, &answer_yes);
  tavrin::core::mode_manager::register_answer();
  if (!tavrin::core::mode_manager::set_mode("sentinel").ok) return 3;
  sentinel::SentinelEngine& engine = sentinel::build_engine();
  tavrin::core::change_journal::install_sentinel_scopes(&engine);
  if (!engine.capture_baseline(sentinel::REASON_ENTERED).value("ok", false)) return 3;
  std::vector<Json> delivered;
  engine.on_drift("crash", [&delivered](const Json& alert) { delivered.push_back(alert); });
  tavrin::platform::sim::RegistryControl(root).poke(tavrin::platform::RootKey::local_machine,
                                                    "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers",
                                                    "TdrDelay", tavrin::platform::reg::dword_value(drifted));
  engine.check_drift(sentinel::scan_rows());
  if (delivered.size() != 1) {
    std::fprintf(stderr, "drift alerts: %zu\n", delivered.size());
    return 3;
  }
  sentinel_restore::SentinelRestorer& restorer = sentinel_restore::build_restorer();
  restorer.set_closing_probe([] { return false; });
  g_count_registry = true;
  g_count_files = true;
  tavrin::core::change_journal::set_owner_resource_hook(
      [](const std::string&, tavrin::core::change_journal::ResourceMap& m) { m = counted(std::move(m)); });
  const Json healed = restorer.restore_one(delivered[0]);
  std::printf("steps %ld\n", g_step.load());
  if (healed.value("code", "") != "applied") std::fprintf(stderr, "heal: %s\n", healed.dump().c_str());
  return healed.value("code", "") == "applied" ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: journal_crash_child apply <root> <seed> <kill> | restore <root> <kill>\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::string error;
  auto platform = tavrin::platform::sim::make_platform({argv[2]}, &error);
  if (!platform) {
    std::fprintf(stderr, "sim: %s\n", error.c_str());
    return 2;
  }
  platform->registry = std::make_unique<tavrin::crash::CountingRegistry>(std::move(platform->registry),
                                                                         registry_step, made_key, value_step);
  platform->files = std::make_unique<tavrin::crash::CountingFiles>(std::move(platform->files), file_step);
  tavrin::platform::install(std::move(platform));
  if ((mode == "modules-apply" || mode == "modules-restore") && argc == 5) {
    set_kill(argv[4]);
    return run_modules(mode, std::strtoull(argv[3], nullptr, 10));
  }
  if (mode == "sentinel-heal" && argc == 5) {
    set_kill(argv[4]);
    return heal_drift(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (mode == "everything-apply" && argc == 4) {
    set_kill(argv[3]);
    return apply_everything();
  }
  if (mode == "everything-restore" && argc == 4) {
    // The uninstaller's command itself, killed at a registry change, a read
    // or write of an owner's resource or a file change of its replay.
    set_kill(argv[3]);
    g_count_registry = true;
    g_count_files = true;
    tavrin::core::change_journal::set_owner_resource_hook(
        [](const std::string& owner, tavrin::core::change_journal::ResourceMap& m) {
          m = counted(std::move(m));
          if (owner != tavrin::gpu::nvidia_settings::RECORD_OWNER &&
              owner != tavrin::gpu::frame_cap::RECORD_OWNER)
            return;
          for (auto& [key, r] : m) {
            auto write = r.write;
            r.write = [write](const tavrin::core::Json& t, const std::optional<tavrin::core::Json>& d) {
              kind_step("driver");
              auto written = write(t, d);
              kind_step("driver");
              return written;
            };
          }
        });
    const int code = tavrin::app::entry::run_restore_everything_cli({"tavrin", "--restore-everything"});
    // The trace file and the log go before the platform does.
    tavrin::app::crash_trace::disable();
    tavrin::core::logging::stop();
    tavrin::core::admin_state::unpin_data_dir();
    std::printf("steps %ld\n", g_step.load());
    return code;
  }
  if (mode == "everything-game" && argc == 5) {
    namespace game = tavrin::game;
    set_kill(argv[4]);
    g_count_registry = true;
    auto hook = [](tavrin::core::change_journal::ResourceMap& m) { m = counted(std::move(m)); };
    game::game_recovery::set_resource_hook(hook);
    game::launch_smoothness::set_resource_hook(hook);
    const auto mmcss = game::game_mode::apply_mmcss_game_profile();
    const auto timer = game::game_mode::set_timer_resolution(game::game_mode::kGameTimerRequest);
    const auto smooth = game::launch_smoothness::apply();
    bool ok = mmcss.ok.value_or(false) && timer.ok.value_or(false) && smooth.applied;
    if (std::string(argv[3]) == "session") {
      const auto unsmooth = game::launch_smoothness::revert();
      const auto untimer = game::game_mode::set_timer_resolution(game::game_mode::kGameTimerRequest, true);
      const auto unmmcss = game::game_mode::restore_mmcss_profile();
      ok = ok && unsmooth.reverted && untimer.ok.value_or(false) && unmmcss.ok.value_or(false);
    }
    std::printf("steps %ld\n", g_step.load());
    return ok ? 0 : 3;
  }
  if ((mode == "game-apply" || mode == "game-restore") && argc == 4) {
    namespace game = tavrin::game;
    set_kill(argv[3]);
    auto hook = [](tavrin::core::change_journal::ResourceMap& m) { m = counted(std::move(m)); };
    game::game_recovery::set_resource_hook(hook);
    game::launch_smoothness::set_resource_hook(hook);
    bool ok = true;
    if (mode == "game-apply") {
      const auto mmcss = game::game_mode::apply_mmcss_game_profile();
      const auto timer = game::game_mode::set_timer_resolution(game::game_mode::kGameTimerRequest);
      const auto smooth = game::launch_smoothness::apply();
      ok = mmcss.ok.value_or(false) && timer.ok.value_or(false) && smooth.applied;
    } else {
      const auto pending = game::game_recovery::recover_pending();
      const auto stale = game::launch_smoothness::recover_if_stale();
      ok = pending.ok && (stale.reverted || stale.reason == game::launch_smoothness::Reason::clean);
      if (!pending.ok) std::fprintf(stderr, "%s\n", pending.message.c_str());
    }
    std::printf("steps %ld\n", g_step.load());
    return ok ? 0 : 3;
  }
  if (mode == "os-apply" || mode == "os-restore") {
    namespace os = tavrin::optimize::os_tweaks;
    set_kill(argv[argc - 1]);
    os::set_resource_hook([](tavrin::core::change_journal::ResourceMap& m) { m = counted(std::move(m)); });
    os::OSTweaksModule module;
    tavrin::core::StepReport r;
    if (mode == "os-apply" && argc == 5) {
      tavrin::core::Json all = tavrin::core::Json::array();
      for (const auto& t : os::tweaks()) all.push_back(t.id);
      r = module.apply(std::string(argv[3]) == "all" ? all : tavrin::core::Json());
    } else if (mode == "os-restore" && argc == 4) {
      r = module.restore(nullptr);
    } else {
      return 2;
    }
    std::printf("steps %ld\n", g_step.load());
    if (!r.ok) std::fprintf(stderr, "%s\n", r.message.c_str());
    return r.ok ? 0 : 3;
  }
  try {
    tavrin::core::change_journal::Journal journal(tavrin::crash::OWNER, counted(tavrin::crash::resources()));
    if (mode == "apply" && argc == 5) {
      set_kill(argv[4]);
      for (const auto& [key, target] : tavrin::crash::batch(std::strtoull(argv[3], nullptr, 10)))
        journal.change(key, target);
    } else if (mode == "restore" && argc == 4) {
      set_kill(argv[3]);
      tavrin::core::StepReport r = journal.restore();
      if (!r.ok) {
        std::fprintf(stderr, "%s\n", r.message.c_str());
        std::printf("steps %ld\n", g_step.load());
        return 3;
      }
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 4;
  }
  std::printf("steps %ld\n", g_step.load());
  return 0;
}

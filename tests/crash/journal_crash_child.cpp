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
// A kill step of 0 runs to the end; "k<n>" kills just after the n-th registry
// key a create call made (inside a verified write, before its value is set).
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
#include "core/logging.h"
#include "core/module.h"
#include "crash/counting_registry.h"
#include "crash/journal_crash_batch.h"
#include "crash/module_crash_plan.h"
#include "game/game_mode.h"
#include "game/game_recovery.h"
#include "game/launch_smoothness.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/storage.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

namespace {

std::atomic<long> g_step{0};
std::atomic<long> g_made_keys{0};
long g_kill = 0;
long g_kill_key = 0;
bool g_count_registry = false;  // registry changes are steps (the modules- forms)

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
  if (text[0] == 'k')
    g_kill_key = std::strtol(text + 1, nullptr, 10);
  else
    g_kill = std::strtol(text, nullptr, 10);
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

// The OS tweaks (every one, the boot options too), power's Ultimate
// Performance with its four AC values (a copy on a PC without the plan), the
// input queue sizes and storage with the prefetcher, one after another.
int apply_everything() {
  namespace power = tavrin::optimize::power_module;
  g_count_registry = true;
  tavrin::core::Json plan{{"plan", "ultimate"}};
  for (const auto& spec : power::SUB_SETTINGS()) plan[spec.key] = true;
  const std::pair<const char*, tavrin::core::Json> steps[] = {
      {"os", every_tweak()},
      {"power", plan},
      {"input", tavrin::core::Json()},
      {"storage", tavrin::core::Json{{"disable_prefetch", true}}},
  };
  bool ok = true;
  for (const auto& [key, settings] : steps) {
    const tavrin::core::StepReport r = module_of(key).apply(settings);
    if (!r.ok) std::fprintf(stderr, "%s apply: %s\n", key, r.message.c_str());
    ok = r.ok && ok;
  }
  std::printf("steps %ld, keys made %ld\n", g_step.load(), g_made_keys.load());
  return ok ? 0 : 3;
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
                                                                         registry_step, made_key);
  tavrin::platform::install(std::move(platform));
  if ((mode == "modules-apply" || mode == "modules-restore") && argc == 5) {
    set_kill(argv[4]);
    return run_modules(mode, std::strtoull(argv[3], nullptr, 10));
  }
  if (mode == "everything-apply" && argc == 4) {
    set_kill(argv[3]);
    return apply_everything();
  }
  if (mode == "everything-restore" && argc == 4) {
    // The uninstaller's command itself, killed at a registry change of its replay.
    set_kill(argv[3]);
    g_count_registry = true;
    const int code = tavrin::app::entry::run_restore_everything_cli({"tavrin", "--restore-everything"});
    // The trace file and the log go before the platform does.
    tavrin::app::crash_trace::disable();
    tavrin::core::logging::stop();
    tavrin::core::admin_state::unpin_data_dir();
    std::printf("steps %ld\n", g_step.load());
    return code;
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

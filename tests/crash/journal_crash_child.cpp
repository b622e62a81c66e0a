// The process the crash test kills: applies one seed's batch of journaled
// changes (or restores them) on a sim root, and kills itself with SIGKILL at
// a chosen step: before or after any read or write of a setting.
//
//   journal_crash_child apply <sim root> <seed> <kill step>
//   journal_crash_child restore <sim root> <kill step>
//   journal_crash_child os-apply <sim root> defaults|all <kill step>
//   journal_crash_child os-restore <sim root> <kill step>
//   journal_crash_child game-apply <sim root> <kill step>
//   journal_crash_child game-restore <sim root> <kill step>
//
// The os- forms do the same through the OS tweaks module: its default tweaks
// (or all twelve) applied, or its full restore. The game- forms apply game
// mode's MMCSS profile, the system-wide timer switch and the launch-smoothness
// settings, or run the start-up recovery and the watcher's stale check.
//
// A kill step of 0 runs to the end. Prints "steps <n>" when it finishes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash/journal_crash_batch.h"
#include "game/game_mode.h"
#include "game/game_recovery.h"
#include "game/launch_smoothness.h"
#include "optimize/os_tweaks.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

namespace {

long g_step = 0;
long g_kill = 0;

void step() {
  ++g_step;
  if (g_kill != 0 && g_step == g_kill) std::raise(SIGKILL);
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
  tavrin::platform::install(std::move(platform));
  if ((mode == "game-apply" || mode == "game-restore") && argc == 4) {
    namespace game = tavrin::game;
    g_kill = std::strtol(argv[3], nullptr, 10);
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
    std::printf("steps %ld\n", g_step);
    return ok ? 0 : 3;
  }
  if (mode == "os-apply" || mode == "os-restore") {
    namespace os = tavrin::optimize::os_tweaks;
    g_kill = std::strtol(argv[argc - 1], nullptr, 10);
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
    std::printf("steps %ld\n", g_step);
    if (!r.ok) std::fprintf(stderr, "%s\n", r.message.c_str());
    return r.ok ? 0 : 3;
  }
  try {
    tavrin::core::change_journal::Journal journal(tavrin::crash::OWNER, counted(tavrin::crash::resources()));
    if (mode == "apply" && argc == 5) {
      g_kill = std::strtol(argv[4], nullptr, 10);
      for (const auto& [key, target] : tavrin::crash::batch(std::strtoull(argv[3], nullptr, 10)))
        journal.change(key, target);
    } else if (mode == "restore" && argc == 4) {
      g_kill = std::strtol(argv[3], nullptr, 10);
      tavrin::core::StepReport r = journal.restore();
      if (!r.ok) {
        std::fprintf(stderr, "%s\n", r.message.c_str());
        std::printf("steps %ld\n", g_step);
        return 3;
      }
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 4;
  }
  std::printf("steps %ld\n", g_step);
  return 0;
}

// One verified journaled registry change in the recovery store, beside the
// bare durable write of a file of the same size in the same folder (temporary
// file, write, fsync, rename). Prints the median of each and their ratio.
//
// Then a whole module: one apply of the OS tweaks module (every tweak) and of
// the input module, each followed by the restore of every step it made, timed
// together and divided by the journaled changes the apply recorded: the time
// per journaled change of a real module, against the same bare durable write.
//
// Usage: bench_journal_bench [changes=200] [module rounds=5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/bench_sim.h"
#include "core/change_journal.h"
#include "core/change_owner.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweaks.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/services_control.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

bool bare_write(const std::string& folder, const std::string& text, int i) {
  std::string tmp = folder + "/bench." + std::to_string(i) + ".tmp";
  std::string target = folder + "/bench.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), target.c_str()) == 0;
}

struct ModuleRun {
  double per_change_us = 0;  // median over the rounds
  std::size_t changes = 0;   // journaled changes of one apply
  int failed = 0;
};

// `rounds` applies of `module` with `settings`, each followed by its restore:
// the time of both over the rows the apply left in the owner's journal.
ModuleRun time_module(core::Module& module, const core::Json& settings, const std::string& owner,
                      int rounds) {
  namespace cj = core::change_journal;
  ModuleRun run;
  std::vector<double> per_change;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    core::StepReport applied = module.apply(settings);
    auto t1 = Clock::now();
    const std::size_t rows = cj::Journal(owner).load()["entries"].size();
    auto t2 = Clock::now();
    core::StepReport restored = module.restore(nullptr);
    auto t3 = Clock::now();
    if (!applied.ok || !restored.ok || rows == 0) {
      if (run.failed++ == 0)
        std::fprintf(stderr, "%s: %s\n", owner.c_str(), (!applied.ok ? applied : restored).message.c_str());
      continue;
    }
    run.changes = rows;
    const double us = std::chrono::duration<double, std::micro>((t1 - t0) + (t3 - t2)).count();
    per_change.push_back(us / static_cast<double>(rows));
  }
  run.per_change_us = bench::median(per_change);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int changes = argc > 1 ? std::stoi(argv[1]) : 200;
  const int module_rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  return bench::with_sim("journal", [&](bench::BenchSim& sim) {
    int failed = 0;
    double journaled = 0, bare = 0;
    {
      namespace cj = core::change_journal;
      // A setting keeps at most kMaxIntents changes before it must be restored,
      // so the changes go round enough settings that none is refused.
      const int settings = std::max(1, static_cast<int>((changes + cj::kMaxIntents - 1) / cj::kMaxIntents));
      cj::RegistryCatalog catalog;
      for (int k = 0; k < settings; ++k)
        catalog.push_back(
            {"registry:bench" + std::to_string(k),
             {platform::RootKey::local_machine, "SOFTWARE\\TavrinBench", "Value" + std::to_string(k)}});
      cj::Journal journal("os", cj::registry_resources(catalog));
      std::vector<double> j_us, b_us;
      const std::string record = platform::sim::files_control::host_path(journal.path);
      const std::string folder = record.substr(0, record.rfind('/'));
      for (int i = 0; i < changes; ++i) {
        auto t0 = Clock::now();
        cj::ChangeResult r =
            journal.change("registry:bench" + std::to_string(i % settings), cj::registry_target(i % 7 + 1));
        auto t1 = Clock::now();
        if (!r.ok) {
          if (failed++ == 0) std::fprintf(stderr, "change failed: %s\n", r.message.c_str());
        }
        j_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // As many bytes as the record holds now that it has this change.
        std::error_code size_error;
        const auto size = std::filesystem::file_size(record, size_error);
        const std::string text(size_error ? 0 : size, ' ');
        auto t2 = Clock::now();
        if (!bare_write(folder, text, i)) ++failed;
        auto t3 = Clock::now();
        b_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      }
      // The module runs below start from an empty record of this owner.
      if (!journal.restore().ok) ++failed;
      journaled = bench::median(j_us);
      bare = bench::median(b_us);
    }
    std::printf("journaled change (median of %d)   %9.1f us\n", changes, journaled);
    std::printf("temp+write+fsync+rename (median)  %9.1f us\n", bare);
    std::printf("ratio journaled / bare            %9.2fx   (target <= 3x)\n",
                bare > 0 ? journaled / bare : 0.0);
    // The services the tweaks stop answer at once: the figure is the journal's
    // and the tools', not a service's own stop time.
    platform::sim::ServicesControl services(sim.root());
    for (const char* name : {"DiagTrack", "SysMain", "WSearch"}) services.set_delays(name, 0, 0);
    core::Json every_tweak = core::Json::array();
    for (const auto& t : optimize::os_tweaks::tweaks()) every_tweak.push_back(t.id);
    optimize::os_tweaks::OSTweaksModule os;
    optimize::input_lag::InputLagModule input;
    const ModuleRun os_run = time_module(os, every_tweak, optimize::os_tweaks::kOwner, module_rounds);
    const ModuleRun input_run = time_module(input, core::Json(), optimize::input_lag::kOwner, module_rounds);
    failed += os_run.failed + input_run.failed;
    for (const auto& [label, run] :
         {std::pair{"os tweaks (every tweak)", os_run}, std::pair{"input", input_run}}) {
      std::printf(
          "%-24s apply+restore per journaled change (%zu changes, median of %d) %9.1f us, %6.2fx bare\n",
          label, run.changes, module_rounds, run.per_change_us, bare > 0 ? run.per_change_us / bare : 0.0);
    }
    if (failed) std::printf("failures: %d\n", failed);
    return failed ? 1 : 0;
  });
}

// The whole-process crash check of the OS tweaks module, for one seed:
// 1. a fresh sim machine at its stock state (every value the twelve tweaks
//    touch, DiagTrack, SysMain and WSearch installed and running);
// 2. a child applies the module's defaults (odd seeds: all twelve tweaks, the
//    boot options too) and is killed (SIGKILL) at a random step; for odd seeds
//    a second child is killed part-way through a restore;
// 3. after every kill, each owned setting that differs from stock must have
//    its receipt: a row of owner "os" whose prior is the stock value;
// 4. a fresh process restores through the module; the registry, services,
//    boot store and hibernation must equal the stock state and the record
//    must be empty.
// Header-only so that the unit test and the soak program in bench/ share it.
#pragma once

#include "journal_crash_driver.h"
#include "optimize/os_tweak_steps.h"
#include "optimize/os_tweaks.h"

namespace tavrin::crash {

inline State read_module_state() {
  optimize::os_tweaks::reset_bcd_cache_for_testing();
  State s;
  for (auto& [key, r] : optimize::os_tweaks::owned_resources()) s[key] = r.read();
  return s;
}

inline bool module_receipts_complete(const State& stock, std::string& why) {
  return receipts_complete(stock, read_module_state(), optimize::os_tweaks::kOwner, why);
}

inline bool run_module_seed(const std::string& child, std::uint64_t seed, std::string& why,
                            std::optional<long> kill_at = std::nullopt, bool quiet = false) {
  const SeedRoot seed_root("tavrin-os-crash-", seed);
  const std::string& root = seed_root.path;
  std::mt19937_64 rng(seed * 104729 + 3);
  const long kill_apply = kill_at ? *kill_at : 1 + static_cast<long>(rng() % 120);
  const long kill_restore = 1 + static_cast<long>(rng() % 100);
  const std::string which = seed % 2 == 1 ? "all" : "defaults";
  auto fail = [&](const std::string& what) {
    std::ostringstream o;
    o << "seed " << seed << " (" << which << ", kill at apply step " << kill_apply << "): " << what;
    why = o.str();
    return false;
  };

  State stock;
  {
    MachineView view(root);
    platform::sim::ServicesControl svcs(root);
    for (const char* name : {"DiagTrack", "SysMain", "WSearch"}) svcs.set_delays(name, 0, 0);
    stock = read_module_state();
    for (const auto& [key, value] : stock)
      if (!value) return fail("the stock state of " + key + " is unreadable");
  }
  const int applied = run_child(child, {"os-apply", root, which, std::to_string(kill_apply)}, quiet);
  if (!exited(applied, 0) && !exited(applied, 3) && !killed(applied))
    return fail("apply child ended with status " + std::to_string(applied));
  {
    MachineView view(root);
    if (!module_receipts_complete(stock, why)) return fail(why);
  }
  if (!kill_at && seed % 2 == 1) {
    const int r = run_child(child, {"os-restore", root, std::to_string(kill_restore)}, quiet);
    if (!exited(r, 0) && !killed(r))
      return fail("interrupted restore ended with status " + std::to_string(r));
    MachineView view(root);
    if (!module_receipts_complete(stock, why)) return fail("after an interrupted restore: " + why);
  }
  const int restored = run_child(child, {"os-restore", root, "0"}, quiet);
  if (!exited(restored, 0)) return fail("restore child ended with status " + std::to_string(restored));
  MachineView view(root);
  const State now = read_module_state();
  for (const auto& [key, value] : now) {
    const auto& was = stock.at(key);
    if (!value || !was || !cj::values_equal(*value, *was))
      return fail(key + " is " + show(value) + " after the restore, stock " + show(was));
  }
  if (!cj::Journal(optimize::os_tweaks::kOwner).load()["entries"].empty())
    return fail("the record is not empty after the restore");
  return true;
}

}  // namespace tavrin::crash

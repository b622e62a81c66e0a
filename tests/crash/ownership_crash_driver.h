// The whole-process crash check of owned process changes, for one seed:
// 1. a fresh sim machine gets three background processes at their stock
//    priority and affinity, none suspended;
// 2. a child pauses them and changes their priority and affinity through the
//    coordinator (undoing part of it) and is killed (SIGKILL) at a random
//    step; for odd seeds a recovering child is killed part-way too;
// 3. after every kill, each process that is suspended or whose setting
//    differs from stock has its receipt (a setting receipt's original is the
//    stock value): no receipt is lost;
// 4. a fresh process runs start-up recovery: no applied receipt of the ended
//    run is left, every receipt that remains waits for a confirmation, and
//    every suspended or changed process still has its receipt;
// 5. a last process confirms every receipt left: the machine is stock and
//    both phase files are empty.
// Header-only so that the unit test and the soak program in bench/ share it.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "journal_crash_driver.h"
#include "process/suspend_store.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::crash {

struct OwnedTarget {
  std::uint32_t pid = 0;
  std::uint32_t priority = 0;
  std::uint64_t affinity = 0;
};

inline std::uint64_t mask_of(const core::Json& cpus) {
  std::uint64_t m = 0;
  if (cpus.is_array())
    for (const core::Json& c : cpus)
      if (c.is_number_integer() && c.get<std::int64_t>() >= 0 && c.get<std::int64_t>() < 64)
        m |= std::uint64_t{1} << c.get<std::int64_t>();
  return m;
}

inline const core::Json* receipt_for(const std::vector<core::Json>& rows, std::uint32_t pid,
                                     const char* property = nullptr) {
  for (const core::Json& r : rows)
    if (r.value("pid", core::Json()) == pid && (!property || r.value("property", core::Json()) == property))
      return &r;
  return nullptr;
}

// Every suspended or changed target has its receipt; with `after_recovery`,
// no receipt is left that recovery should have dealt with by itself.
inline bool ownership_accounted(const std::string& root, const std::vector<OwnedTarget>& targets,
                                bool after_recovery, std::string& why) {
  namespace ss = process::suspend_store;
  std::vector<core::Json> pauses, settings;
  try {
    pauses = ss::OperationStore(ss::SUSPENSION_FILE).phase_entries();
    settings = ss::OperationStore(ss::SETTINGS_FILE).phase_entries();
  } catch (const std::exception& e) {
    why = std::string("a phase file is unreadable: ") + e.what();
    return false;
  }
  for (const OwnedTarget& t : targets) {
    const auto s = platform::sim::process_state(root, t.pid);
    if (!s) {
      why = "target " + std::to_string(t.pid) + " is gone";
      return false;
    }
    if (s->suspend_count > 0 && !receipt_for(pauses, t.pid)) {
      why = "process " + std::to_string(t.pid) + " is suspended without a receipt";
      return false;
    }
    if (s->priority != t.priority) {
      const core::Json* r = receipt_for(settings, t.pid, "priority");
      if (!r || r->value("original", core::Json()) != t.priority) {
        why = "priority of " + std::to_string(t.pid) + " changed without its receipt";
        return false;
      }
    }
    if (s->affinity != t.affinity) {
      const core::Json* r = receipt_for(settings, t.pid, "affinity");
      if (!r || mask_of(r->value("original", core::Json())) != t.affinity) {
        why = "affinity of " + std::to_string(t.pid) + " changed without its receipt";
        return false;
      }
    }
  }
  if (after_recovery) {
    for (const auto* rows : {&pauses, &settings})
      for (const core::Json& r : *rows) {
        const std::string phase = r.value("phase", std::string());
        if (phase != "prepared" && phase != "resuming") {
          why = "recovery left a receipt in phase \"" + phase + "\": " + r.dump();
          return false;
        }
      }
  }
  return true;
}

// What a seed found, for the soak's last line.
struct OwnershipTally {
  std::uint64_t lost_receipts = 0;
  std::uint64_t left_suspended = 0;
};

// One seed, killed at a random step or at `kill_at`; false with `why` set on
// the first broken promise.
inline bool run_ownership_seed(const std::string& child, std::uint64_t seed, std::string& why,
                               std::optional<long> kill_at = std::nullopt, bool quiet = false,
                               OwnershipTally* tally = nullptr) {
  const SeedRoot seed_root("tavrin-own-crash-", seed);
  const std::string& root = seed_root.path;
  std::mt19937_64 rng(seed * 6364136223846793005ull + 11);
  const long kill_change = kill_at ? *kill_at : 1 + static_cast<long>(rng() % 60);
  const long kill_recover = 1 + static_cast<long>(rng() % 12);
  auto fail = [&](const std::string& what) {
    std::ostringstream o;
    o << "seed " << seed << " (kill at change step " << kill_change << "): " << what;
    why = o.str();
    return false;
  };

  std::vector<OwnedTarget> targets;
  std::vector<std::string> args = {"change", root, std::to_string(seed), std::to_string(kill_change)};
  {
    MachineView view(root);
    for (int i = 0; i < 3; ++i) {
      platform::sim::SimProcess p;
      p.name = "background" + std::to_string(i) + ".exe";
      p.image_path = "C:\\Apps\\" + p.name;
      const std::uint32_t pid = platform::sim::add_process(root, p);
      const auto s = platform::sim::process_state(root, pid);
      if (!pid || !s) return fail("a target could not be started");
      targets.push_back({pid, s->priority, s->affinity});
      args.push_back(std::to_string(pid));
    }
  }
  const int changed = run_child(child, args, quiet);
  if (!exited(changed, 0) && !killed(changed))
    return fail("change child ended with status " + std::to_string(changed));
  {
    MachineView view(root);
    if (!ownership_accounted(root, targets, false, why)) {
      if (tally) ++tally->lost_receipts;
      return fail(why);
    }
  }
  if (!kill_at && seed % 2 == 1) {
    const int r = run_child(child, {"recover", root, std::to_string(kill_recover)}, quiet);
    if (!exited(r, 0) && !exited(r, 3) && !killed(r))
      return fail("interrupted recovery ended with status " + std::to_string(r));
    MachineView view(root);
    if (!ownership_accounted(root, targets, false, why)) {
      if (tally) ++tally->lost_receipts;
      return fail("after an interrupted recovery: " + why);
    }
  }
  const int recovered = run_child(child, {"recover", root, "0"}, quiet);
  if (!exited(recovered, 0) && !exited(recovered, 3))
    return fail("recovery child ended with status " + std::to_string(recovered));
  {
    MachineView view(root);
    if (!ownership_accounted(root, targets, true, why)) {
      if (tally) ++tally->lost_receipts;
      return fail("after start-up recovery: " + why);
    }
  }
  const int confirmed = run_child(child, {"recover", root, "0", "confirm"}, quiet);
  if (!exited(confirmed, 0)) return fail("confirmed recovery ended with status " + std::to_string(confirmed));
  MachineView view(root);
  namespace ss = process::suspend_store;
  for (const OwnedTarget& t : targets) {
    const auto s = platform::sim::process_state(root, t.pid);
    if (!s) return fail("target " + std::to_string(t.pid) + " is gone");
    if (s->suspend_count != 0) {
      if (tally) ++tally->left_suspended;
      return fail("process " + std::to_string(t.pid) + " is left suspended");
    }
    if (s->priority != t.priority || s->affinity != t.affinity)
      return fail("process " + std::to_string(t.pid) + " is not back at its stock settings");
  }
  if (!ss::OperationStore(ss::SUSPENSION_FILE).phase_entries().empty() ||
      !ss::OperationStore(ss::SETTINGS_FILE).phase_entries().empty())
    return fail("receipts are left after the confirmed recovery");
  return true;
}

}  // namespace tavrin::crash

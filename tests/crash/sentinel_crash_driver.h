// The whole-process crash check of the auto-restorer's heal, for one seed:
// 1. a fresh sim machine at its stock state;
// 2. a child enters the sentinel mode, takes the engine's baseline, lets
//    TdrDelay drift and heals the alerted drift, and is killed (SIGKILL) at a
//    random durable step of the heal (the receipt's save, the write, the
//    ledger's save, the feed's save, each read and write around them);
// 3. after the kill, TdrDelay is either the drifted value with no pending
//    receipt, or carries a receipt of the owner "sentinel" whose prior is the
//    drifted value;
// 4. a fresh process runs the uninstaller's restore everything: TdrDelay is
//    the drifted value again (the heal is undone like any owned change) and
//    the owner's record is empty.
// Header-only so that the unit test and the soak program in bench/ share it.
#pragma once

#include "core/change_journal.h"
#include "core/registry_write.h"
#include "journal_crash_driver.h"

namespace tavrin::crash {

inline constexpr const char* kGraphicsKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
// A little more than the heal's steps on the stock PC (30), so some seeds run
// it to the end.
inline constexpr long kSentinelSteps = 36;

inline std::optional<core::Json> tdr_state() {
  const core::RegistryRead r =
      core::read_registry_tristate(platform::RootKey::local_machine, kGraphicsKey, "TdrDelay");
  if (r.state == core::READ_UNREADABLE) return std::nullopt;
  return cj::registry_state(r);
}

inline bool run_sentinel_seed(const std::string& child, std::uint64_t seed, std::string& why,
                              std::optional<long> kill_at = std::nullopt, bool quiet = false) {
  const SeedRoot seed_root("tavrin-sentinel-crash-", seed);
  const std::string& root = seed_root.path;
  std::mt19937_64 rng(seed * 104729 + 3);
  const long kill = kill_at ? *kill_at : 1 + static_cast<long>(rng() % kSentinelSteps);
  const std::uint32_t drifted = 5 + static_cast<std::uint32_t>(seed % 20);
  auto fail = [&](const std::string& what) {
    std::ostringstream o;
    o << "seed " << seed << " (sentinel, drift to " << drifted << ", kill at heal step " << kill
      << "): " << what;
    why = o.str();
    return false;
  };
  core::RegistryRead drift;
  drift.state = core::READ_VALUE;
  drift.value = static_cast<std::int64_t>(drifted);
  drift.type = platform::reg::type_dword;
  const core::Json drifted_state = cj::registry_state(drift);

  const int healed =
      run_child(child, {"sentinel-heal", root, std::to_string(drifted), std::to_string(kill)}, quiet);
  if (!exited(healed, 0) && !killed(healed))
    return fail("heal child ended with status " + std::to_string(healed));
  {
    MachineView view(root);
    const std::optional<core::Json> now = tdr_state();
    const core::Json entries = cj::Journal("sentinel").load()["entries"];
    const bool recorded = entries.contains("tdr_delay");
    const bool pending = recorded && entries["tdr_delay"].value("pending", false);
    const bool untouched = now && cj::values_equal(*now, drifted_state) && !pending;
    const bool receipted = recorded && cj::values_equal(entries["tdr_delay"]["prior"], drifted_state);
    if (!untouched && !receipted)
      return fail("TdrDelay is " + show(now) + " with " +
                  (recorded ? entries["tdr_delay"].dump() : "no receipt"));
  }
  const int restored = run_child(child, {"everything-restore", root, "0"}, quiet);
  // 1: put back, and TdrDelay takes effect after a restart.
  if (!exited(restored, 0) && !exited(restored, 1))
    return fail("restore everything ended with status " + std::to_string(restored));
  MachineView view(root);
  const std::optional<core::Json> now = tdr_state();
  if (!now || !cj::values_equal(*now, drifted_state))
    return fail("TdrDelay is " + show(now) + " after restore everything, drifted " + drifted_state.dump());
  const core::Json entries = cj::Journal("sentinel").load()["entries"];
  if (!entries.empty()) return fail("the sentinel's record is not empty: " + entries.dump());
  return true;
}

}  // namespace tavrin::crash

// The whole-process crash check of the uninstaller's restore everything, for
// one seed:
// 1. a fresh sim machine; a child applies the OS tweaks (every one, the boot
//    options too), power's Ultimate Performance (a plan copy on this PC) with
//    its four AC values, the input queue sizes and storage with the
//    prefetcher;
// 2. a second child runs `--restore-everything` and is killed (SIGKILL) at a
//    random registry change of its replay;
// 3. after the kill each owned setting that differs from stock still has its
//    receipt with the stock prior, and a plan copy still listed is still in
//    power_revert.json;
// 4. a fresh `--restore-everything` exits 0 or 1 (never 3) and leaves the PC
//    equal to a fresh one (the volatile boot-identity key aside); after the
//    machine's restart another run has nothing to restore.
// Header-only so that the unit test and the soak program in bench/ share it.
#pragma once

#include <algorithm>
#include <set>

#include "core/paths.h"
#include "core/text.h"
#include "module_crash_driver.h"
#include "optimize/power_module.h"
#include "protect/recovery_catalog.h"
#include "support/sim_files.h"
#include "tavrin/platform/sim/services_control.h"

namespace tavrin::crash {

// pc_state() without the boot-identity key, which a restore that waits for a
// restart makes (volatile: a restart removes it).
inline core::Json everything_pc_state() {
  core::Json out = pc_state();
  const std::string boot = protect::recovery_catalog::kBootKey;
  core::Json kept = core::Json::object();
  for (const auto& [k, v] : out["HKLM"].items())
    if (k.rfind(boot, 0) != 0) kept[k] = v;
  out["HKLM"] = std::move(kept);
  return out;
}

inline std::set<std::string> listed_schemes() {
  std::set<std::string> out;
  if (auto schemes = optimize::power_module::list_schemes())
    for (const auto& s : *schemes) out.insert(core::text::lower(s.guid));
  return out;
}

// Every plan copy still listed (not on the stock PC) is still in the record.
inline bool copies_recorded(const std::set<std::string>& stock, std::string& why) {
  std::set<std::string> recorded;
  try {
    const core::Json record = optimize::power_module::load_record();
    for (const core::Json& g : record["created_schemes"])
      if (g.is_string()) recorded.insert(core::text::lower(g.get<std::string>()));
  } catch (const std::exception& e) {
    why = std::string("power_revert.json cannot be read: ") + e.what();
    return false;
  }
  for (const std::string& guid : listed_schemes())
    if (!stock.count(guid) && !recorded.count(guid)) {
      why = "the plan copy " + guid + " is listed but no longer recorded";
      return false;
    }
  return true;
}

inline std::string report_state() {
  const auto text = testing::text_of(core::paths::data_dir() + "\\restore_everything_report.json");
  if (!text) return "<no report>";
  const core::Json doc = core::Json::parse(*text, nullptr, false);
  return doc.is_object() && doc.contains("state") ? doc["state"].get<std::string>() : "<damaged report>";
}

inline bool run_everything_seed(const std::string& child, std::uint64_t seed, std::string& why,
                                std::optional<long> kill_at = std::nullopt, bool quiet = false) {
  const SeedRoot seed_root("tavrin-everything-crash-", seed);
  const std::string& root = seed_root.path;
  std::mt19937_64 rng(seed * 7919 + 17);
  // A full restore makes some 95 registry changes.
  const long kill = kill_at ? *kill_at : 1 + static_cast<long>(rng() % 95);
  auto fail = [&](const std::string& what) {
    std::ostringstream o;
    o << "seed " << seed << " (kill at restore step " << kill << "): " << what;
    why = o.str();
    return false;
  };

  core::Json stock_pc;
  std::map<std::string, State> stock;
  std::set<std::string> stock_schemes;
  std::string scheme;
  {
    MachineView view(root);
    platform::sim::ServicesControl svcs(root);
    for (const char* name : {"DiagTrack", "SysMain", "WSearch"}) svcs.set_delays(name, 0, 0);
    scheme = optimize::power_module::active_guid().value_or("");
    if (scheme.empty()) return fail("the stock PC has no active power scheme");
    stock = read_owned_state(scheme);
    stock_schemes = listed_schemes();
    stock_pc = everything_pc_state();
  }
  const int applied = run_child(child, {"everything-apply", root, "0"}, quiet);
  if (!exited(applied, 0)) return fail("apply child ended with status " + std::to_string(applied));
  {
    MachineView view(root);
    if (listed_schemes() == stock_schemes) return fail("the apply made no plan copy");
  }
  const int interrupted = run_child(child, {"everything-restore", root, std::to_string(kill)}, quiet);
  if (!killed(interrupted) && !exited(interrupted, 0) && !exited(interrupted, 1))
    return fail("interrupted restore ended with status " + std::to_string(interrupted));
  {
    MachineView view(root);
    if (!owners_receipts_complete(stock, read_owned_state(scheme), why))
      return fail("after the kill: " + why);
    if (!copies_recorded(stock_schemes, why)) return fail("after the kill: " + why);
  }
  const int restored = run_child(child, {"everything-restore", root, "0"}, quiet);
  if (!exited(restored, 0) && !exited(restored, 1))
    return fail("restore child ended with status " + std::to_string(restored));
  {
    MachineView view(root);
    const core::Json now = everything_pc_state();
    if (now != stock_pc) return fail("the PC is not stock after the restore:" + pc_difference(stock_pc, now));
  }
  platform::sim::RegistryControl(root).restart();
  platform::sim::ServicesControl(root).restart();
  const int after = run_child(child, {"everything-restore", root, "0"}, quiet);
  if (!exited(after, 0)) return fail("the run after the restart ended with status " + std::to_string(after));
  MachineView view(root);
  if (const std::string state = report_state(); state != "nothing_to_restore")
    return fail("the run after the restart answered " + state);
  return true;
}

}  // namespace tavrin::crash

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
//
// run_modules_seed does the same over the four owning modules (OS tweaks,
// power, input, storage) as module_crash_plan.h plans them, some seeds with
// several clients' requests at once: after every kill each changed setting has
// its receipt (in its owner's journal, or in the journal of the other owner
// that holds a shared value), and after the restore the whole registry, the
// mouse parameters, services, boot store and hibernation equal a fresh PC's.
// Header-only so that the unit test and the soak program in bench/ share it.
#pragma once

#include <set>

#include "journal_crash_driver.h"
#include "module_crash_plan.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweak_steps.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/storage.h"
#include "support/registry_dump.h"
#include "tavrin/platform/desktop.h"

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

// The settings of each owning module, by owner: its owned resources, and for
// power the AC values of the given scheme.
inline std::map<std::string, State> read_owned_state(const std::string& power_scheme) {
  namespace power = optimize::power_module;
  optimize::os_tweaks::reset_bcd_cache_for_testing();
  std::map<std::string, State> out;
  auto read_all = [](const cj::ResourceMap& m) {
    State s;
    for (const auto& [key, r] : m) s[key] = r.read();
    return s;
  };
  out[optimize::os_tweaks::kOwner] = read_all(optimize::os_tweaks::owned_resources());
  std::set<std::string> ac_keys;
  for (const auto& spec : power::SUB_SETTINGS()) ac_keys.insert("ac:" + power_scheme + ":" + spec.key);
  out[power::kOwner] = read_all(power::power_resources(ac_keys));
  out[optimize::input_lag::kOwner] = read_all(optimize::input_lag::owned_resources());
  out[optimize::storage::kOwner] = read_all(optimize::storage::storage_resources());
  return out;
}

inline cj::ChangeOwner& owner_of(const std::string& owner) {
  if (owner == optimize::power_module::kOwner) return optimize::power_module::owner();
  if (owner == optimize::input_lag::kOwner) return optimize::input_lag::owner();
  if (owner == optimize::storage::kOwner) return optimize::storage::owner();
  return optimize::os_tweaks::owner();
}

// The mouse parameters a new session starts with: the registry values of the
// input module's raw_mouse row, in SPI_GETMOUSE's order. A process that dies
// between that row and the session's own change leaves the session values
// unchanged; a fresh session (as the next process on the sim is) reads these.
inline core::Json session_mouse_from_profile() {
  core::Json out = core::Json::array();
  for (const char* name : {"MouseThreshold1", "MouseThreshold2", "MouseSpeed"}) {
    auto key = platform::registry().open_key(platform::RootKey::current_user, "Control Panel\\Mouse",
                                             platform::reg::key_read);
    if (!key.ok()) return nullptr;
    auto v = platform::registry().query_value(key.value, name);
    if (!v.ok()) return nullptr;
    try {
      out.push_back(std::stoi(platform::reg::decode_sz(v.value.data)));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return out;
}

// Every owned setting that differs from stock has a receipt whose prior is the
// stock value: in its owner's journal, or for a shared value in the other
// owner's under that owner's key.
inline bool owners_receipts_complete(const std::map<std::string, State>& stock,
                                     const std::map<std::string, State>& now, std::string& why) {
  for (const auto& [owner, state] : now) {
    const State& was_state = stock.at(owner);
    const core::Json entries = cj::Journal(owner).load()["entries"];
    for (const auto& [key, value] : state) {
      const auto& was = was_state.at(key);
      if (value && was && cj::values_equal(*value, *was)) continue;
      const std::string where = owner + " " + key;
      core::Json row;
      if (entries.contains(key)) row = entries[key];
      for (const cj::SharedSetting& shared : owner_of(owner).options().shared) {
        if (shared.key != key || !row.is_null()) continue;
        const core::Json other = cj::Journal(shared.owner).load()["entries"];
        if (other.contains(shared.owner_key)) row = other[shared.owner_key];
      }
      if (row.is_null() && owner == optimize::input_lag::kOwner && key == optimize::input_lag::MOUSE_ROW &&
          value && *value == session_mouse_from_profile())
        continue;  // the session's values as a new session takes them from the raw_mouse row's values
      if (row.is_null()) {
        why = "receipt lost for " + where + ": stock " + show(was) + ", now " + show(value);
        return false;
      }
      if (!was || !cj::values_equal(row["prior"], *was)) {
        why = "wrong prior for " + where + ": " + row["prior"].dump() + ", stock " + show(was);
        return false;
      }
    }
  }
  return true;
}

// What a fresh PC is compared on: the whole registry, the mouse parameters,
// and the OS tweaks' services, boot options and hibernation.
inline core::Json pc_state() {
  core::Json out = testing::dump_registry();
  auto mouse = platform::desktop().get_mouse_parameters();
  out["mouse parameters"] = mouse.ok() ? core::Json(mouse.value) : core::Json("unreadable");
  core::Json os = core::Json::object();
  for (const auto& [key, value] : read_module_state())
    if (key.rfind("service:", 0) == 0 || key.rfind("bcd:", 0) == 0 || key == "hibernation")
      os[key] = value ? *value : core::Json("unreadable");
  out["os"] = std::move(os);
  return out;
}

// The first few differences between two pc_state() records, as text.
inline std::string pc_difference(const core::Json& stock, const core::Json& now) {
  std::string out;
  int shown = 0;
  for (const char* part : {"HKLM", "HKCU", "os"}) {
    std::set<std::string> keys;
    for (const auto& [k, v] : stock[part].items()) keys.insert(k);
    for (const auto& [k, v] : now[part].items()) keys.insert(k);
    for (const std::string& k : keys) {
      const core::Json a = stock[part].contains(k) ? stock[part][k] : core::Json("<absent>");
      const core::Json b = now[part].contains(k) ? now[part][k] : core::Json("<absent>");
      if (a == b) continue;
      if (shown++ < 6)
        out += std::string(" ") + part + "\\" + k + ": stock " + a.dump() + ", now " + b.dump() + ";";
    }
  }
  if (stock["mouse parameters"] != now["mouse parameters"])
    out += " mouse parameters: stock " + stock["mouse parameters"].dump() + ", now " +
           now["mouse parameters"].dump() + ";";
  return out;
}

inline bool run_modules_seed(const std::string& child, std::uint64_t seed, std::string& why,
                             std::optional<std::string> kill_at = std::nullopt, bool quiet = false) {
  const SeedRoot seed_root("tavrin-modules-crash-", seed);
  const std::string& root = seed_root.path;
  const ModulePlan plan = module_plan(seed);
  std::mt19937_64 rng(seed * 15485863 + 5);
  // Every fourth sequential seed dies just after a key was made inside a
  // verified write (a stock PC's apply makes three); the others at a step of
  // the apply (a sequential one takes some 220 to 380 steps, the clients'
  // requests up to some 650).
  const long apply_steps = plan.concurrent ? 700 : 380;
  const std::string kill_apply = kill_at ? *kill_at
                                 : !plan.concurrent && seed % 4 == 1
                                     ? "k" + std::to_string(1 + rng() % 3)
                                     : std::to_string(1 + static_cast<long>(rng() % apply_steps));
  const std::string kill_restore = std::to_string(1 + rng() % 200);  // a restore takes some 180 to 220
  auto fail = [&](const std::string& what) {
    std::ostringstream o;
    o << "seed " << seed << " (" << (plan.concurrent ? "concurrent" : "sequential") << ", kill at apply step "
      << kill_apply << "): " << what;
    why = o.str();
    return false;
  };

  core::Json stock_pc;
  std::map<std::string, State> stock;
  std::string scheme;
  {
    MachineView view(root);
    platform::sim::ServicesControl svcs(root);
    for (const char* name : {"DiagTrack", "SysMain", "WSearch"}) svcs.set_delays(name, 0, 0);
    scheme = optimize::power_module::active_guid().value_or("");
    if (scheme.empty()) return fail("the stock PC has no active power scheme");
    stock = read_owned_state(scheme);
    for (const auto& [owner, state] : stock)
      for (const auto& [key, value] : state)
        if (!value) return fail("the stock state of " + owner + " " + key + " is unreadable");
    stock_pc = pc_state();
  }
  const std::string seed_text = std::to_string(seed);
  const int applied = run_child(child, {"modules-apply", root, seed_text, kill_apply}, quiet);
  if (!exited(applied, 0) && !exited(applied, 3) && !killed(applied))
    return fail("apply child ended with status " + std::to_string(applied));
  {
    MachineView view(root);
    if (!owners_receipts_complete(stock, read_owned_state(scheme), why)) return fail(why);
  }
  if (!kill_at && seed % 2 == 1) {
    const int r = run_child(child, {"modules-restore", root, seed_text, kill_restore}, quiet);
    if (!exited(r, 0) && !exited(r, 3) && !killed(r))
      return fail("interrupted restore ended with status " + std::to_string(r));
    MachineView view(root);
    if (!owners_receipts_complete(stock, read_owned_state(scheme), why))
      return fail("after an interrupted restore: " + why);
  }
  const int restored = run_child(child, {"modules-restore", root, seed_text, "0"}, quiet);
  if (!exited(restored, 0)) return fail("restore child ended with status " + std::to_string(restored));
  MachineView view(root);
  const core::Json now = pc_state();
  if (now != stock_pc) return fail("the PC is not stock after the restore:" + pc_difference(stock_pc, now));
  for (const std::string& owner : owning_modules())
    if (!cj::Journal(owner).load()["entries"].empty())
      return fail("the " + owner + " record is not empty after the restore");
  return true;
}

}  // namespace tavrin::crash

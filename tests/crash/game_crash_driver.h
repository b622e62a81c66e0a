// The whole-process crash check of game mode's two journaled owners, for one
// seed:
// 1. a fresh sim machine at its stock state (the six MMCSS values, no
//    system-wide timer switch, and the user's launch-smoothness settings with
//    the DirectX value absent, so each of the four is really written);
// 2. a child applies the MMCSS profile, the system-wide timer switch and the
//    launch-smoothness settings and is killed (SIGKILL) at a random step; for
//    odd seeds a second child is killed part-way through the recovery;
// 3. after every kill, each owned setting that differs from stock must have
//    its receipt: a row of its owner whose prior is the stock value;
// 4. a fresh process runs the start-up recovery (recover_pending) and the
//    watcher's stale check (recover_if_stale); every value must be stock
//    again, the DirectX value absent, and both records empty.
// Header-only so that the unit test and the soak program in bench/ share it.
#pragma once

#include "game/game_recovery.h"
#include "game/launch_smoothness.h"
#include "journal_crash_driver.h"

namespace tavrin::crash {

inline constexpr const char* kGameProfile = "no-directx-settings";

// Every setting of both owners, keyed "<owner>:<key>", and the DirectX value
// itself ("dx_value"), whose text the token lives in.
inline State read_game_state() {
  State s;
  for (auto& [key, r] : cj::registry_resources(game::game_recovery::CATALOG))
    s[std::string(game::game_recovery::OWNER) + ":" + key] = r.read();
  for (auto& [key, r] : game::launch_smoothness::owned_resources(core::Json::object()))
    s[std::string(game::launch_smoothness::RECORD_OWNER) + ":" + key] = r.read();
  const core::RegistryRead dx = core::read_registry_tristate(reg::hkcu, game::launch_smoothness::kDirectXKey,
                                                             game::launch_smoothness::kDirectXValue);
  if (dx.state != core::ReadState::unreadable)
    s["dx_value"] = cj::registry_state(dx);
  else
    s["dx_value"] = std::nullopt;
  return s;
}

inline core::Json game_entries(const std::string& owner) {
  if (owner == game::game_recovery::OWNER)
    return game::game_recovery::owner().journal(false).load()["entries"];
  return game::launch_smoothness::owner().journal(false).load()["entries"];
}

inline bool game_receipts_complete(const State& stock, std::string& why) {
  const State now = read_game_state();
  for (const auto& [full, value] : now) {
    const auto& was = stock.at(full);
    if (value && was && cj::values_equal(*value, *was)) continue;
    // A changed DirectX text is the token's row.
    const std::string row_key =
        full == "dx_value" ? std::string(game::launch_smoothness::RECORD_OWNER) + ":windowed_optimizations"
                           : full;
    const std::size_t colon = row_key.find(':');
    const std::string owner = row_key.substr(0, colon);
    const std::string key = row_key.substr(colon + 1);
    const core::Json entries = game_entries(owner);
    if (!entries.contains(key)) {
      why = "receipt lost for " + full + ": stock " + show(was) + ", now " + show(value);
      return false;
    }
    if (full == "dx_value") continue;
    if (!was || !cj::values_equal(entries[key]["prior"], *was)) {
      why = "wrong prior for " + full + ": " + entries[key]["prior"].dump() + ", stock " + show(was);
      return false;
    }
  }
  return true;
}

inline bool run_game_seed(const std::string& child, std::uint64_t seed, std::string& why,
                          std::optional<long> kill_at = std::nullopt, bool quiet = false) {
  const SeedRoot seed_root("tavrin-game-crash-", seed);
  const std::string& root = seed_root.path;
  std::mt19937_64 rng(seed * 15485863 + 7);
  const long kill_apply = kill_at ? *kill_at : 1 + static_cast<long>(rng() % 48);
  const long kill_restore = 1 + static_cast<long>(rng() % 30);
  auto fail = [&](const std::string& what) {
    std::ostringstream o;
    o << "seed " << seed << " (game, kill at apply step " << kill_apply << "): " << what;
    why = o.str();
    return false;
  };

  State stock;
  {
    std::string error;
    auto p = platform::sim::make_platform({root, kGameProfile}, &error);
    if (!p) return fail("sim: " + error);
    auto previous = platform::install(std::move(p));
    stock = read_game_state();
    platform::install(std::move(previous));
    for (const auto& [key, value] : stock)
      if (!value) return fail("the stock state of " + key + " is unreadable");
  }
  const int applied = run_child(child, {"game-apply", root, std::to_string(kill_apply)}, quiet);
  if (!exited(applied, 0) && !killed(applied))
    return fail("apply child ended with status " + std::to_string(applied));
  {
    MachineView view(root);
    if (!game_receipts_complete(stock, why)) return fail(why);
  }
  if (!kill_at && seed % 2 == 1) {
    const int r = run_child(child, {"game-restore", root, std::to_string(kill_restore)}, quiet);
    if (!exited(r, 0) && !killed(r))
      return fail("interrupted recovery ended with status " + std::to_string(r));
    MachineView view(root);
    if (!game_receipts_complete(stock, why)) return fail("after an interrupted recovery: " + why);
  }
  const int restored = run_child(child, {"game-restore", root, "0"}, quiet);
  if (!exited(restored, 0)) return fail("recovery child ended with status " + std::to_string(restored));
  MachineView view(root);
  const State now = read_game_state();
  for (const auto& [key, value] : now) {
    const auto& was = stock.at(key);
    if (!value || !was || !cj::values_equal(*value, *was))
      return fail(key + " is " + show(value) + " after the recovery, stock " + show(was));
  }
  for (const char* owner : {game::game_recovery::OWNER, game::launch_smoothness::RECORD_OWNER})
    if (!game_entries(owner).empty()) return fail(std::string("the record of ") + owner + " is not empty");
  return true;
}

}  // namespace tavrin::crash

// The sentinel's auto-restorer: its policy, ledger and store.
//
// Which catalog settings may ever be put back is decided from each tweak
// surface row's own fields (a registry value that is neither a service's
// start type nor security-sensitive); the user's switch and exclusion list,
// the flap memory of recent heals, the ledger of verdicts and the counters are
// kept in memory and in sentinel_restore.json in the protected recovery store.
// A damaged store fails closed: the defaults are loaded with the store's
// problem, which refuses every restore, and the damaged file stays on disk
// until an explicit save renames it aside; a store that could not be read is
// never overwritten.
//
// All state belongs to the one process-wide SentinelRestorer, RESTORER, and is
// guarded by its re-entrant lock (LockRank::sentinel_restorer). set_config is
// a policy change of the admission boundary: it takes the admission lock,
// advances the generation and then takes the restorer's lock. Saves take the
// file commit lock inside the restorer's lock; nothing else is called with it
// held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "core/lock_order.h"
#include "optimize/tweak_scan.h"

namespace tavrin::protect::sentinel_restore {

using core::Json;

inline constexpr int SCHEMA = 1;
inline constexpr const char* STORE_NAME = "sentinel_restore.json";
inline constexpr std::size_t LEDGER_KEPT = 100;

// ---- The catalog ----------------------------------------------------------------

// The first TWEAK_SURFACE row whose id is `setting_id`; nullptr for an id
// that names no row or is not text.
const optimize::tweak_scan::TweakSurfaceEntry* surface_entry(const Json& setting_id);

// Whether a row may ever be restored, from its own fields: "unknown_setting"
// (no row), "service" (a service row), "service_start" (a service's Start
// value written as a registry value), "sensitive", or allowed with an empty
// reason.
struct Restorable {
  bool allowed = false;
  std::string reason;
};
Restorable restorable_kind(const optimize::tweak_scan::TweakSurfaceEntry* entry);

// {id, label, cat} of every restorable row, in catalog order.
Json supported_settings();

// Setting id to the registry value (hive, key path, value name) of every
// restorable row, in catalog order: the only places the restorer writes, and
// what the recovery catalog replays for the owner "sentinel".
const core::change_journal::RegistryCatalog& owned_catalog();

// ---- The restorer ------------------------------------------------------------------

// What one restore decision reads of the policy, in one look.
struct PolicySnapshot {
  bool enabled = true;
  bool excluded = false;
  std::string store_problem;      // "" or the store's problem tag
  std::optional<double> flap_at;  // the last applied restore of this (setting, drift token)
};

class SentinelRestorer {
 public:
  using Lock = core::RankedRecursiveMutex<core::LockRank::sentinel_restorer>;

  // Loads the store; nothing else.
  SentinelRestorer();
  SentinelRestorer(const SentinelRestorer&) = delete;
  SentinelRestorer& operator=(const SentinelRestorer&) = delete;

  // The user's configuration: each argument optional (absent: left alone).
  // {ok true, enabled, exclusions}, or {ok false, reason, message} with the
  // reasons "bad_request", "unknown_setting" (with `unknown`),
  // "store_unreadable" and "write_failed" (with `enabled` and `exclusions` as
  // they now stand in memory). Advances the admission generation first, also
  // when it then refuses.
  Json set_config(const std::optional<Json>& enabled, const std::optional<Json>& exclusions);

  // Forgets every flap entry: {ok true, cleared}, or {ok false, reason
  // "store_unreadable" | "write_failed", cleared}. Called after each
  // successful refresh of the sentinel's baseline.
  Json clear_flap_state();

  // ---- For the worker: each takes the restorer's lock (re-entrant, so a
  // caller may hold lock() across several).
  PolicySnapshot policy(const std::string& setting_id, const std::string& drift_token);
  // Records one ledger row (with `note` when given) and counts it.
  void record_locked(Json row, const std::optional<std::string>& note = std::nullopt);
  // Saves the store unless its problem forbids a background save ("io_error",
  // "bad_json", "bad_schema"); true when a save landed.
  bool save_when_allowed_locked();
  // Writes the whole state; true when the save landed.
  bool persist_locked();
  void set_flap_time(const std::string& setting_id, const std::string& drift_token, double when);
  // The whole state: enabled, exclusions, flap (sorted [id, token, time]
  // rows), ledger (oldest first), counters {heals, refused, flapping} and
  // store_problem (null or its tag).
  Json state();
  Lock& lock() { return lock_; }

 private:
  struct LedgerRow {
    std::uint64_t seq = 0;
    Json row;
  };

  void load_store();
  Json payload_locked() const;
  Json set_config_now(const std::optional<Json>& enabled, const std::optional<Json>& exclusions);

  Lock lock_{"_lock of SentinelRestorer"};
  bool enabled_ = true;
  std::vector<std::string> exclusions_;
  std::map<std::pair<std::string, std::string>, double> flap_;
  std::vector<LedgerRow> ledger_;
  std::uint64_t next_seq_ = 1;
  std::set<std::uint64_t> unsaved_;
  std::int64_t heals_ = 0;
  std::int64_t refused_ = 0;
  std::int64_t flapping_ = 0;
  std::string problem_;
};

// The one restorer of the process, once built.
inline std::atomic<SentinelRestorer*> RESTORER{nullptr};

// Builds RESTORER on first use (loading its store) and answers it.
SentinelRestorer& build_restorer();
// Destroys RESTORER (tests: a new simulated PC).
void reset_restorer_for_testing();

}  // namespace tavrin::protect::sentinel_restore

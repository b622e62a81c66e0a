// The global lock order: the one rule that keeps the system's locks free of
// deadlock. Locks are ranked in levels, outermost first; while a thread holds a
// lock of one level it never takes a lock of a lower-numbered level (it may skip
// levels, and may take a re-entrant lock it already holds again). Two locks of
// one level are not ranked against each other.
//
// Every lock of the table is one of the ranked mutex types below, named by its
// rank. With TAVRIN_LOCK_RANK_CHECK defined (development and sanitizer builds)
// each thread's held locks are tracked and a lock taken out of order aborts the
// process with a message naming both locks; otherwise the types are plain
// mutexes.
//
// Rules beyond the numbers:
// - Level 1 is taken only without waiting: a failed attempt means "busy" and
//   the work does not run. Its locks have no blocking lock(), and a try-lock of
//   any level never waits, so it is exempt from the order. The one exception is
//   the module change lock: it may be waited for with a bound (try_lock_for),
//   after OPTIMIZE_LOCK and the recovery coordinator lock (which may be held
//   meanwhile) and never while any lock of a higher level is held; two module
//   change locks are waited for only in the order of their names (their keys).
// - Levels 9 and 10 are leaves but for level 11: nothing else is taken inside.
// - Level 11 is the innermost: nothing ranked is taken inside it.
// - `leaf` locks stand outside the chain: they guard only their own memory, may
//   be taken under any level, and nothing is taken or called under them.
// - Holders of the admission lock (level 3) never join a worker thread and
//   never make a network request.
// A module's own lock that the table does not list stays a plain mutex and is
// taken inside the admission lock when both are needed, never around it.
#pragma once

#include <mutex>

namespace tavrin::core {

// The ranked locks, by the name of the lock; the value is its level.
enum class LockRank : int {
  // 1: try-only (the module change lock alone may also be waited for, with a bound).
  optimize = 1,          // OPTIMIZE_LOCK of base (plain)
  recovery_catalog = 1,  // LOCK of recovery_catalog, the recovery coordinator lock (plain)
  // module_change_lock of base, one per module (plain): the last of level 1,
  // the one that may be waited for with a bound, in the order of module keys
  module_change = 1,
  // 2
  mode_transition = 2,  // _TRANSITION_LOCK of mode_manager (re-entrant)
  config_preset = 2,    // _CONFIG_PRESET_LOCK of app, the game-preset lock (plain)
  // _lifecycle_lock of SentinelEngine, around start and stop: outside the
  // admission lock, since a start may capture a baseline (re-entrant)
  sentinel_lifecycle = 2,
  restart_setup = 2,  // _lock of RestartSetup, the restart setup coordinator (re-entrant)
  // 3: the remote configuration's writer replaces the configuration in force
  // under it (its own lock inside) and advances the generation on a change.
  changegate = 3,  // LOCK of changegate, the admission lock (re-entrant)
  // 4
  profile = 4,            // _PROFILE_LOCK of profiles (re-entrant)
  feature_operation = 4,  // per-feature operation locks such as _OP_LOCK of amd_settings (plain)
  game_recovery = 4,      // _LOCK of game_recovery, around the game-time journal (re-entrant)
  probalance = 4,         // _probalance_lock of game_mode, around the lowered priorities (re-entrant)
  stutter = 4,            // _stutter_lock of game_mode, released before any reaction runs (re-entrant)
  suspend = 4,  // _suspend_lock of game_mode, around the owned pauses; process control inside (re-entrant)
  // PUBLICATION_LOCK of capture_evidence, frame publication and game mode's
  // session identity: after the admission lock, before any session runtime's
  // lock; nothing below level 4 is taken inside it (re-entrant).
  publication = 4,
  // _STATE_LOCK of report_upload, around every read-decide-write of the
  // results upload's marker and retry state (re-entrant). The one exception
  // of the consent lock (app/settings/consent.h), which is otherwise taken
  // under no other lock: it is held inside this lock for the send alone,
  // bounded by the send's time-out.
  results_upload = 4,
  // 5: a restore holds it for one record and never takes level 3 inside it.
  change_journal = 5,  // LOCK of change_journal (re-entrant)
  // 6
  driver_session = 6,  // _SESSION_LOCK of nvidia_settings and of amd_settings (re-entrant)
  feature_backup = 6,  // _BACKUP_LOCK of feature_journal (re-entrant)
  // 7
  sentinel_restorer = 7,  // _lock of SentinelRestorer, the auto-restorer (re-entrant)
  // _lock of one situational session runtime: after PUBLICATION_LOCK, before
  // the evidence store's locks; nothing blocking under it (re-entrant)
  situation_runtime = 7,
  // 8
  mode_state = 8,      // _LOCK of mode_manager (plain)
  learning_model = 8,  // _MODEL_LOCK of learning, around every use of the learned model (re-entrant)
  // _save_lock of ResourceLearning, one save at a time; inside it only the
  // learner's state lock, briefly, and the file commit lock (plain)
  resource_save = 8,
  // _resource_lock of game_mode, around its resource-learning state; inside
  // it only the learner's state lock and the engine's own short locks; the
  // learner's save runs outside it (re-entrant)
  game_resource = 8,
  // _write_lock of the situational evidence store, one save at a time; inside
  // it only the store's lock, briefly, and the file commit lock (plain)
  situation_save = 8,
  // 9: a leaf but for level 11.
  sentinel_engine = 9,  // _lock of SentinelEngine (re-entrant)
  situation_store = 9,  // _lock of the situational evidence store, its memory only (re-entrant)
  // _LOCK of smart_optimize, its run record; the last result's write inside (re-entrant)
  smart_optimize = 9,
  // 10: a leaf but for level 11; its listeners run after it is released.
  measure_state = 10,   // _LOCK of measure_state (plain)
  learning_save = 10,   // _SAVE_LOCK of learning, inside _MODEL_LOCK around the model's file write (plain)
  tweak_evidence = 10,  // _LOCK of tweak_evidence, around one evidence record's atomic write (plain)
  resource_state = 10,  // _lock of ResourceLearning, its memory, held only briefly (re-entrant)
  // _LOCK of game_library, held for a whole library operation; inside it only
  // the exclusion store's own (unranked) lock and the file commit lock (re-entrant)
  game_library = 10,
  // _LOCK of art_preferences, around the cached download choice and its
  // file's read and write; inside it only the file commit lock (re-entrant)
  art_preferences = 10,
  // _STATE_LOCK of game_art_worker, around the attempt ledger's cache and its
  // file's read and write; inside it only the file commit lock (re-entrant)
  game_art_ledger = 10,
  // 11: the innermost.
  file_commit = 11,  // LOCK of file_commit, the file commit lock (re-entrant)
  // Outside the chain: _STALLED_LOCK of gpu_telemetry, _LOCK of frame_cap_test, _LOCK of
  // learning_phase (its status record, held only for one update or copy), the update
  // service's lock of updater (re-entrant; the activity sweep and the manifest checks run
  // under it, no ranked lock).
  leaf = 100,
};

constexpr int level_of(LockRank rank) { return static_cast<int>(rank); }

namespace lock_order {

#ifdef TAVRIN_LOCK_RANK_CHECK
// Before a blocking acquisition of `lock`: aborts when the calling thread may
// not take it now. `reentrant`: taking it again while holding it is allowed.
void before_lock(const void* lock, LockRank rank, const char* name, bool reentrant);
// After any successful acquisition (blocking or try).
void acquired(const void* lock, LockRank rank, const char* name);
// Before the release of one acquisition of `lock`.
void released(const void* lock);
// How many acquisitions the calling thread holds (for tests).
int held_count();
#else
inline void before_lock(const void*, LockRank, const char*, bool) {}
inline void acquired(const void*, LockRank, const char*) {}
inline void released(const void*) {}
inline int held_count() { return 0; }
#endif

}  // namespace lock_order

// A plain (non-re-entrant) ranked lock. Level-1 locks can only be tried.
template <LockRank Rank>
class RankedMutex {
 public:
  explicit constexpr RankedMutex(const char* name) : name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() requires(level_of(Rank) != 1) {
    lock_order::before_lock(this, Rank, name_, false);
    mutex_.lock();
    lock_order::acquired(this, Rank, name_);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    lock_order::acquired(this, Rank, name_);
    return true;
  }
  void unlock() {
    lock_order::released(this);
    mutex_.unlock();
  }
  const char* name() const { return name_; }

 private:
  std::mutex mutex_;
  const char* name_;
};

// A re-entrant ranked lock: the thread that holds it may take it again.
template <LockRank Rank>
class RankedRecursiveMutex {
  static_assert(level_of(Rank) != 1, "level-1 locks are plain and only tried");

 public:
  explicit constexpr RankedRecursiveMutex(const char* name) : name_(name) {}
  RankedRecursiveMutex(const RankedRecursiveMutex&) = delete;
  RankedRecursiveMutex& operator=(const RankedRecursiveMutex&) = delete;

  void lock() {
    lock_order::before_lock(this, Rank, name_, true);
    mutex_.lock();
    lock_order::acquired(this, Rank, name_);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    lock_order::acquired(this, Rank, name_);
    return true;
  }
  void unlock() {
    lock_order::released(this);
    mutex_.unlock();
  }
  const char* name() const { return name_; }

 private:
  std::recursive_mutex mutex_;
  const char* name_;
};

}  // namespace tavrin::core

#include "core/lock_order.h"

#ifdef TAVRIN_LOCK_RANK_CHECK

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrin::core::lock_order {

namespace {

struct Held {
  const void* lock;
  LockRank rank;
  const char* name;
};

// A thread holds few locks at once; a fixed table keeps the check free of
// allocation and safe during thread exit.
constexpr int kMaxHeld = 64;

struct HeldLocks {
  Held entries[kMaxHeld];
  int count = 0;
};

thread_local HeldLocks t_held;

[[noreturn]] void violation(const char* what, const char* name, LockRank rank, const Held& held) {
  std::fprintf(stderr, "tavrin: lock order violation: %s: taking %s (level %d) while holding %s (level %d)\n",
               what, name, level_of(rank), held.name, level_of(held.rank));
  std::fflush(stderr);
  std::abort();
}

// The name every module change lock reports (core/module.h).
bool is_module_change(const char* name) {
  static constexpr char kPrefix[] = "module change lock ";
  return std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0;
}

bool is_leaf_but_for_commit(LockRank rank) { return level_of(rank) == 9 || level_of(rank) == 10; }

}  // namespace

void before_lock(const void* lock, LockRank rank, const char* name, bool reentrant) {
  const HeldLocks& held = t_held;
  for (int i = 0; i < held.count; ++i) {
    if (held.entries[i].lock == lock) {
      if (reentrant) return;  // taken again by its holder: it does not wait
      violation("a plain lock taken again by the thread that holds it", name, rank, held.entries[i]);
    }
  }
  for (int i = 0; i < held.count; ++i) {
    const Held& h = held.entries[i];
    if (h.rank == LockRank::leaf) violation("nothing is taken inside a leaf lock", name, rank, h);
    if (level_of(rank) < level_of(h.rank))
      violation("a lower-numbered level after a higher one", name, rank, h);
    if (is_leaf_but_for_commit(h.rank) && rank != LockRank::file_commit && rank != LockRank::leaf)
      violation("only the file commit lock is taken inside this lock", name, rank, h);
    // The module change locks share level 1 with the two that are only tried
    // (the ranks are one value, so they are told apart by their names); among
    // themselves they are waited for in the order of their keys.
    if (is_module_change(name) && is_module_change(h.name) && std::strcmp(h.name, name) >= 0)
      violation("module change locks out of the order of their keys", name, rank, h);
  }
}

void acquired(const void* lock, LockRank rank, const char* name) {
  HeldLocks& held = t_held;
  if (held.count == kMaxHeld) {
    std::fprintf(stderr, "tavrin: lock order check: more than %d locks held by one thread (taking %s)\n",
                 kMaxHeld, name);
    std::fflush(stderr);
    std::abort();
  }
  held.entries[held.count++] = Held{lock, rank, name};
}

void released(const void* lock) {
  HeldLocks& held = t_held;
  // Locks are not always released in the reverse order of taking them.
  for (int i = held.count - 1; i >= 0; --i) {
    if (held.entries[i].lock == lock) {
      for (int j = i; j + 1 < held.count; ++j) held.entries[j] = held.entries[j + 1];
      --held.count;
      return;
    }
  }
}

int held_count() { return t_held.count; }

}  // namespace tavrin::core::lock_order

#endif

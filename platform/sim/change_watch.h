// Internal to the sim backend: blocking waits for a change another process (or
// thread) makes to the shared state, instead of re-reading it on a timer.
//
// One inotify instance per host process watches the folders waiters name. A
// change counts when a watched document is replaced or written in place
// (IN_MOVED_TO / IN_CLOSE_WRITE of a name the caller lists), or when a file
// whose name ends in one of the listed suffixes is closed after being opened
// for writing, which is also what the host kernel does for every descriptor of
// a process that ends. Readers open documents read-only, so reading never
// wakes anyone. Where inotify is unavailable (no instances left) the waits fall
// back to short sleeps, as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::sim::change_watch {

struct Filter {
  std::vector<std::string> names;     // whole file names, e.g. "objects.json"
  std::vector<std::string> suffixes;  // closed-after-write names ending so, e.g. ".own"
};

// A waiter's view: take `generation()` (after `watch`) before looking at the
// state, and pass it to `wait` when the state was not what it wanted.
class Watch {
 public:
  // Watches `dir` for the changes `filter` names. `fallback` is how long a wait
  // sleeps at most when no change can be watched for.
  Watch(std::string dir, Filter filter, std::chrono::milliseconds fallback);

  // The change count to pass to `wait`; also (re)adds the folder's watch.
  std::uint64_t generation();

  // Blocks until a change after `seen` or `deadline` (none: no limit). True
  // when something may have changed (callers look at the state again; it may
  // be spurious); false only when the deadline passed with no change at all.
  bool wait(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::string dir_;
  std::chrono::milliseconds fallback_;
  int slot_ = -1;
};

}  // namespace tavrin::platform::sim::change_watch

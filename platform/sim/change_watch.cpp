#include "change_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin::platform::sim::change_watch {

namespace {

constexpr std::uint32_t kMask = IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR;

// The process's one inotify instance. One waiter at a time reads it (the
// reader); the others wait on the condition variable for the change count the
// reader raises, so no change is read by one thread and missed by another.
// Never destroyed: waits may still run while the process exits.
struct Hub {
  std::mutex m;
  std::condition_variable cv;
  int fd = -1;
  pid_t pid = 0;  // the process that made `fd` (a forked child makes its own)
  bool reading = false;
  std::uint64_t generation = 0;
  std::vector<std::string> names;
  std::vector<std::string> suffixes;
};

Hub& hub() {
  static auto* h = new Hub;
  return *h;
}

// The caller holds hub().m.
void ensure_instance(Hub& h) {
  pid_t me = ::getpid();
  if (h.pid == me) return;
  if (h.fd >= 0) ::close(h.fd);  // the parent's instance: its events are not ours
  h.pid = me;
  h.reading = false;
  h.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool relevant(const inotify_event& ev, const std::vector<std::string>& names,
              const std::vector<std::string>& suffixes) {
  if (ev.mask & (IN_Q_OVERFLOW | IN_IGNORED)) return true;  // events lost, or a folder went away
  if (ev.len == 0) return false;
  std::string name(ev.name);
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  if (ev.mask & IN_CLOSE_WRITE)
    for (const auto& s : suffixes)
      if (ends_with(name, s)) return true;
  return false;
}

// Reads events until a relevant one or the time-out (-1: none). True when one came.
bool read_until_change(int fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                       const std::vector<std::string>& names, const std::vector<std::string>& suffixes) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<long long>(ms, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Cannot wait: pause as the fallback would, then let the caller look again.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return true;
    }
    if (r == 0) continue;  // the deadline check above ends it
    bool changed = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        if (relevant(*ev, names, suffixes)) changed = true;
        at += sizeof(inotify_event) + ev->len;
      }
    }
    if (changed) return true;
  }
}

void add_unique(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& s : from)
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
}

}  // namespace

Watch::Watch(std::string dir, Filter filter, std::chrono::milliseconds fallback)
    : dir_(std::move(dir)), fallback_(fallback) {
  Hub& h = hub();
  std::lock_guard lock(h.m);
  add_unique(h.names, filter.names);
  add_unique(h.suffixes, filter.suffixes);
}

std::uint64_t Watch::generation() {
  Hub& h = hub();
  std::lock_guard lock(h.m);
  ensure_instance(h);
  // Added at every wait: a folder removed and made again needs a new watch,
  // and adding an existing one only answers its number.
  slot_ = h.fd >= 0 ? ::inotify_add_watch(h.fd, dir_.c_str(), kMask) : -1;
  return h.generation;
}

bool Watch::wait(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Hub& h = hub();
  std::unique_lock lock(h.m);
  if (h.fd < 0 || slot_ < 0 || h.pid != ::getpid()) {
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + fallback_;
    if (deadline && *deadline < until) until = *deadline;
    std::this_thread::sleep_until(until);
    return true;  // nothing watched: anything may have changed
  }
  while (h.generation == seen) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    if (!h.reading) {
      h.reading = true;
      int fd = h.fd;
      std::vector<std::string> names = h.names, suffixes = h.suffixes;
      lock.unlock();
      bool changed = read_until_change(fd, deadline, names, suffixes);
      lock.lock();
      h.reading = false;
      if (changed) ++h.generation;
      h.cv.notify_all();  // a change, or another waiter takes over the reading
      if (!changed) return false;
    } else if (deadline) {
      h.cv.wait_until(lock, *deadline);
    } else {
      h.cv.wait(lock);
    }
  }
  return true;
}

}  // namespace tavrin::platform::sim::change_watch

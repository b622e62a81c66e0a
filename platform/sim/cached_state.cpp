#include "cached_state.h"
#include "compact_json.h"
#include "sim_context.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tavrin::platform::sim {

namespace {

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct Entry {
  Stamp stamp;
  std::uint64_t count = 0;  // the lock file's change count when read
  nlohmann::json doc;
  bool fresh = true;  // read (or written without a text writer) since a text writer last wrote it
};

// One cache per process. The mutex also serialises the threads of this process,
// which flock alone does not (the lock is per open file description). It is
// recursive because a service call holds the services document while it reads
// the registry; one document is never entered twice.
std::recursive_mutex& cache_mutex() {
  static std::recursive_mutex m;
  return m;
}
std::map<std::string, Entry>& cache() {
  static std::map<std::string, Entry> c;
  return c;
}

// Raised in a forked child, whose inherited lock descriptors share their
// locks with the parent's (a lock belongs to the open file, not the process).
std::atomic<unsigned> g_forks{0};

// The lock file of each state document, held open by the process (under
// cache_mutex): opened again in a forked child, and when the file held is no
// longer the one at its path (removed or replaced). Its change count is also
// mapped, once the file holds one, so that a reader can tell without the
// lock whether the document changed.
struct HeldLock {
  int fd = -1;
  unsigned forks = 0;
  const std::uint64_t* count = nullptr;  // bytes 0-7 of the file, shared
};
std::map<std::string, HeldLock>& held_locks() {
  static std::map<std::string, HeldLock> h;
  return h;
}

// The held lock of `path` when it is still the file at that path, opened
// in this process (not inherited across a fork); nullptr else.
HeldLock* held_lock(const std::string& path) {
  auto it = held_locks().find(path);
  if (it == held_locks().end() || it->second.fd < 0) return nullptr;
  struct stat st;
  if (it->second.forks != g_forks.load() || ::fstat(it->second.fd, &st) != 0 || st.st_nlink == 0)
    return nullptr;
  return &it->second;
}

int lock_file(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }); });
  if (HeldLock* held = held_lock(path)) return held->fd;
  HeldLock& held = held_locks()[path];
  // A descriptor inherited from the parent stays open for the parent's sake
  // only in the parent; the child's copy is its own to close.
  if (held.fd >= 0) ::close(held.fd);
  if (held.count) ::munmap(const_cast<std::uint64_t*>(held.count), sizeof(std::uint64_t));
  held = HeldLock{};
  held.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held.fd < 0) throw std::runtime_error("sim: cannot open lock " + path + ": " + std::strerror(errno));
  held.forks = g_forks.load();
  return held.fd;
}

// Maps the change count of the held lock of `path` (the caller holds the
// lock, so the file does not grow under it). A lock file that holds no count
// yet (no document was ever written under it: a PDH state nothing scripts, a
// fresh root) is given count 0 and the first slot, what its emptiness already
// says to every reader, so that reads of a document that stays unwritten
// also run without the lock instead of locking and looking for the file each
// time.
void map_count(const std::string& path) {
  HeldLock& held = held_locks()[path];
  struct stat st;
  if (held.count || held.fd < 0 || ::fstat(held.fd, &st) != 0) return;
  constexpr off_t kCountBytes = sizeof(std::uint64_t);
  constexpr off_t kSlotBytes = kCountBytes + 1;
  if (st.st_size < kSlotBytes) {
    // A count is kept as it stands; short of one, the count is 0 (slot_of).
    unsigned char raw[kSlotBytes] = {};
    if (st.st_size == kCountBytes && ::pread(held.fd, raw, kCountBytes, 0) != kCountBytes) return;
    if (::pwrite(held.fd, raw, sizeof raw, 0) != kSlotBytes) return;
  }
  void* at = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, held.fd, 0);
  if (at != MAP_FAILED) held.count = static_cast<const std::uint64_t*>(at);
}

class Flock {
 public:
  explicit Flock(const std::string& path) : fd_(lock_file(path)) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("sim: cannot lock " + path);
    }
  }
  ~Flock() { ::flock(fd_, LOCK_UN); }
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

nlohmann::json read_doc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return nlohmann::json::object();
  return nlohmann::json::parse(ss.str());
}

// The document lives in one of two slot files, "<doc>" and "<doc>.alt", and
// the lock file says which: beside its change count (bytes 0-7), byte 8 names
// the slot (0 when the byte is not there, as in a root written before there
// were two). A write fills the other slot in place and only then points at
// it, so a writer killed part-way leaves the document it was replacing whole,
// and no write creates, renames or frees a file: the host's next flush of
// anything else does not carry a freshly allocated copy of the whole document.
struct Slot {
  std::uint64_t count = 0;
  unsigned char index = 0;
};

Slot slot_of(int lock_fd) {
  unsigned char raw[9] = {};
  ssize_t n;
  do {
    n = ::pread(lock_fd, raw, sizeof raw, 0);
  } while (n < 0 && errno == EINTR);
  Slot s;
  if (n >= 8) std::memcpy(&s.count, raw, 8);
  if (n >= 9) s.index = raw[8] == 1 ? 1 : 0;
  return s;
}

void point_at(int lock_fd, const Slot& s) {
  unsigned char raw[9];
  std::memcpy(raw, &s.count, 8);
  raw[8] = s.index;
  ssize_t n;
  do {
    n = ::pwrite(lock_fd, raw, sizeof raw, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof raw)) throw std::runtime_error("sim: cannot record a state change");
}

std::string slot_path(const std::string& host_path, unsigned char index) {
  return index == 0 ? host_path : host_path + ".alt";
}

// Answers the written file's stamp.
Stamp write_in_place(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("sim: cannot write " + path + ": " + std::strerror(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + off, text.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("sim: write failed for " + path);
    }
    off += static_cast<std::size_t>(n);
  }
  // Cut only what an earlier, longer document left beyond the end.
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && st.st_size != static_cast<off_t>(text.size()))
    ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("sim: write failed for " + path);
  return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

namespace {

// The document at `host_path` as the lock file names it (the lock held).
Entry& synced(const std::string& host_path, const Flock& lock, Slot& slot) {
  Entry& e = cache()[host_path];
  slot = slot_of(lock.fd());
  const std::string current = slot_path(host_path, slot.index);
  Stamp now = stamp_of(current);
  // The change count catches every writer of the sim; the file's identity and
  // times also catch a document replaced by hand.
  if (!(now == e.stamp) || now.size < 0 || slot.count != e.count) {
    e.doc = read_doc(current);
    e.stamp = now;
    e.count = slot.count;
    e.fresh = true;
  }
  map_count(host_path + ".lock");
  return e;
}

}  // namespace

bool cached_read(const std::string& host_path, const std::function<bool(const nlohmann::json&)>& fn) {
  std::lock_guard guard(cache_mutex());
  auto kept = cache().find(host_path);
  if (kept != cache().end()) {
    // Every write raises the count after it stored the document; a count
    // that stands means the document kept is the one stored now.
    // (A lock file removed or replaced under a running platform is not
    // looked for here: a platform made on the root drops held locks that
    // are gone, and every locked call looks.)
    auto held = held_locks().find(host_path + ".lock");
    if (held != held_locks().end() && held->second.forks == g_forks.load() && held->second.count &&
        __atomic_load_n(held->second.count, __ATOMIC_ACQUIRE) == kept->second.count)
      return fn(kept->second.doc);
  }
  Flock lock(host_path + ".lock");
  Slot slot;
  try {
    return fn(synced(host_path, lock, slot).doc);
  } catch (...) {
    cache().erase(host_path);
    throw;
  }
}

bool cached_update(const std::string& host_path, const std::function<bool(nlohmann::json&)>& fn,
                   const TextWriter& writer) {
  std::lock_guard guard(cache_mutex());
  Flock lock(host_path + ".lock");
  Slot slot;
  Entry& e = synced(host_path, lock, slot);
  try {
    bool changed = fn(e.doc);
    if (changed) {
      const Slot next{slot.count + 1, static_cast<unsigned char>(1 - slot.index)};
      const std::string target = slot_path(host_path, next.index);
      const Stamp written = write_in_place(target, writer ? writer(e.doc, e.fresh) : compact_json(e.doc));
      e.fresh = !writer;
      point_at(lock.fd(), next);
      e.count = next.count;
      e.stamp = written;
    }
    return changed;
  } catch (...) {
    cache().erase(host_path);  // the document may be half changed
    throw;
  }
}

bool kept_matches_file_for_testing(const std::string& host_path) {
  std::lock_guard guard(cache_mutex());
  Flock lock(host_path + ".lock");
  auto it = cache().find(host_path);
  if (it == cache().end()) return false;
  std::ifstream in(slot_path(host_path, slot_of(lock.fd()).index), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str() == compact_json(it->second.doc);
}

void forget_gone_state_locks() {
  std::lock_guard guard(cache_mutex());
  for (auto it = held_locks().begin(); it != held_locks().end();) {
    struct stat st;
    if (it->second.fd >= 0 && ::fstat(it->second.fd, &st) == 0 && st.st_nlink > 0) {
      ++it;
      continue;
    }
    if (it->second.fd >= 0) ::close(it->second.fd);
    if (it->second.count) ::munmap(const_cast<std::uint64_t*>(it->second.count), sizeof(std::uint64_t));
    it = held_locks().erase(it);
  }
}

}  // namespace tavrin::platform::sim

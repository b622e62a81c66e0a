// Internal to the sim's file layer: host file access. Descriptors of host
// entries, FILETIME on host times, host errors as Windows codes, the
// case-insensitive name match and the entry open that never follows a host
// link, and the table of open handles (per host inode, shared by every sim
// platform of the process, so share modes hold between the "processes" a test
// builds on one root) with the open file object a handle holds.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/security.h"

namespace tavrin::platform::sim::simfs {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline std::uint64_t to_filetime(const struct timespec& ts) {
  return unix_ns_to_filetime(static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

inline std::uint64_t now_filetime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return to_filetime(ts);
}

struct timespec from_filetime(std::uint64_t ft);

WinError errno_to_win(int e);

// The entry of folder `dir` whose name equals `name` ignoring case (an exact
// spelling wins), or nullopt.
std::optional<std::string> match_in(int dir, std::string_view name);

// Opens an entry of `dir` on the entry itself (never through a host link).
// `for_io`: the descriptor is read or written, so it blocks as usual; one that
// only reads metadata keeps O_NONBLOCK, which no metadata call looks at.
Fd open_entry(int dir, const std::string& name, bool want_write, bool for_io = false);

// The host path an open fd refers to now ("" when it has no name any more).
std::string fd_host_path(int fd);

inline std::string host_dirname(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos || s == 0 ? "/" : p.substr(0, s);
}
inline std::string host_basename(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Whether the folder open at `fd` holds no entry.
bool dir_empty(int fd);

// ---------------------------------------------------------------------------
// Open handles, shared by every sim platform of the process

struct Opener {
  std::uint32_t access = 0;  // generic rights mapped
  std::uint32_t share = 0;
};

struct Node {
  std::map<const void*, Opener> openers;
  bool delete_pending = false;
};

using NodeKey = std::pair<dev_t, ino_t>;

struct Table {
  std::mutex mu;
  std::map<NodeKey, Node> nodes;
};

inline Table& table() {
  static Table t;
  return t;
}

inline bool reads(std::uint32_t a) { return a & (rights::file_read_data | rights::file_execute); }
inline bool writes(std::uint32_t a) { return a & (rights::file_write_data | rights::file_append_data); }
inline bool deletes(std::uint32_t a) { return a & rights::delete_; }

// IoCheckShareAccess: an opener asking for no read, write or delete access is
// never refused; otherwise both sides' access must be shared by the other.
// Called with the table locked.
bool share_ok(Table& t, const NodeKey& key, std::uint32_t access, std::uint32_t share);

inline bool delete_pending(Table& t, const NodeKey& key) {
  auto it = t.nodes.find(key);
  return it != t.nodes.end() && it->second.delete_pending;
}

inline NodeKey key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// ---------------------------------------------------------------------------
// The open file object

class SimFile : public FileObject {
 public:
  Fd fd;
  NodeKey key{};
  bool dir = false;
  std::uint32_t access = 0;  // mapped
  std::uint32_t share = 0;
  bool delete_on_close = false;
  bool append_only = false;
  std::uint64_t pos = 0;
  char drive = 'C';
  bool registered = false;  // recorded in the open-handle table
  // The kept folder the file was opened in and its name there, for what a
  // look through the handle learns of the file.
  std::optional<NodeKey> folder;
  std::string name;
  // The Windows path the open's walk found the entry at, through folders the
  // cache keeps, and which look at the cache that was (its id and
  // generation): while no event came since, the entry is still there.
  std::string seen_win;
  std::uint64_t seen_cache = 0;
  std::uint64_t seen_generation = 0;

  ~SimFile() override;

 private:
  // The last handle of a delete-pending object closes: the name goes.
  void remove_now();
};

}  // namespace tavrin::platform::sim::simfs

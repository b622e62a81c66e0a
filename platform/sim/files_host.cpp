// Host file access of the sim's file layer (see files_host.h).
#include "files_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim::simfs {

struct timespec from_filetime(std::uint64_t ft) {
  std::int64_t ns = filetime_to_unix_ns(ft);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  // C++ division truncates toward zero, so a time before 1970 leaves a negative remainder, while a
  // timespec needs tv_nsec between 0 and 999999999. For ns = -100 the split gives 0 s and -100 ns,
  // and borrowing one second turns that into -1 s and 999999900 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

WinError errno_to_win(int e) {
  switch (e) {
    case ENOENT:
      return err::file_not_found;
    case ENOTDIR:
      return err::path_not_found;
    case EEXIST:
      return err::already_exists;
    case ENOTEMPTY:
      return err::dir_not_empty;
    case EXDEV:
      return err::not_same_device;
    case ENAMETOOLONG:
      return err::invalid_name;
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    default:
      return err::access_denied;
  }
}

std::optional<std::string> match_in(int dir, std::string_view name) {
  // An entry of exactly that spelling is the match whatever else the folder
  // holds, so one look at it spares the listing.
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos) {
    struct stat st;
    if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::string(name);
  }
  // Opened anew instead of duplicated: a duplicate would share its read offset with `dir`, so an
  // earlier listing could make this one start past the first entry.
  int d2 = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d2 < 0) return std::nullopt;
  DIR* d = ::fdopendir(d2);
  // fdopendir owns d2 only when it succeeds (closedir then closes it), so a failure leaves the
  // close to this branch.
  if (!d) {
    ::close(d2);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (winpath::iequals(n, name)) {
      found = std::string(n);
      // A match that differs in case is kept while the scan goes on, so an exact spelling listed
      // later still wins. With several variants and no exact one, the last one listed stands.
      if (n == name) break;
    }
  }
  ::closedir(d);
  return found;
}

// O_NONBLOCK keeps the open of a FIFO from waiting for its other end. A caller that asked for
// writing may get a read-only descriptor back, so a valid Fd is no proof that writes will work. A
// host symlink fails with ELOOP, which is not among the errors retried.
Fd open_entry(int dir, const std::string& name, bool want_write, bool for_io) {
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), (want_write ? O_RDWR : O_RDONLY) | flags);
  // A host program image that some process runs refuses writers (ETXTBSY);
  // Windows still opens a running image for reading.
  if (fd < 0 && (errno == EISDIR || errno == EACCES || errno == EPERM || errno == ETXTBSY) && want_write)
    fd = ::openat(dir, name.c_str(), O_RDONLY | flags);
  // None of the status flags F_SETFL sets is asked for, so 0 clears O_NONBLOCK.
  if (fd >= 0 && for_io) ::fcntl(fd, F_SETFL, 0);
  return Fd(fd);
}

std::string fd_host_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  if (p.size() > 10 && p.ends_with(" (deleted)")) return {};
  return p;
}

// A folder that cannot be listed counts as not empty.
bool dir_empty(int fd) {
  int d2 = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d2 < 0) return false;
  DIR* d = ::fdopendir(d2);
  if (!d) {
    ::close(d2);
    return false;
  }
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

bool share_ok(Table& t, const NodeKey& key, std::uint32_t access, std::uint32_t share) {
  bool r = reads(access), w = writes(access), d = deletes(access);
  if (!r && !w && !d) return true;
  auto it = t.nodes.find(key);
  if (it == t.nodes.end()) return true;
  for (const auto& [_, o] : it->second.openers) {
    bool orr = reads(o.access), ow = writes(o.access), od = deletes(o.access);
    if (!orr && !ow && !od) continue;
    // The test runs both ways. If an opener reads and shares only read, a newcomer asking for
    // write is refused here, however much it shares itself.
    if ((r && !(o.share & file_share::read)) || (w && !(o.share & file_share::write)) ||
        (d && !(o.share & file_share::delete_)))
      return false;
    if ((orr && !(share & file_share::read)) || (ow && !(share & file_share::write)) ||
        (od && !(share & file_share::delete_)))
      return false;
  }
  return true;
}

// The table stays locked through the removal, so no other open can join the node between the last
// opener leaving and the name going. The fd member closes only after this body, which lets
// remove_now still ask it for its path.
SimFile::~SimFile() {
  if (!registered) return;
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.nodes.find(key);
  if (it != t.nodes.end()) {
    if (delete_on_close) it->second.delete_pending = true;
    it->second.openers.erase(this);
    if (it->second.openers.empty()) {
      if (it->second.delete_pending) remove_now();
      t.nodes.erase(it);
    }
  }
}

void SimFile::remove_now() {
  std::string p = fd_host_path(fd.get());
  if (p.empty()) return;
  Fd parent(::open(host_dirname(p).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.ok()) return;
  std::string name = host_basename(p);
  struct stat st;
  // The path was read a moment ago and the name may belong to another entry by now, so it is
  // removed only if device and inode still match this file.
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || key_of(st) != key) return;
  ::unlinkat(parent.get(), name.c_str(), dir ? AT_REMOVEDIR : 0);
}

}  // namespace tavrin::platform::sim::simfs

// The folder cache of the sim's file layer (see folder_cache.h).
#include "folder_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tavrin::platform::sim::simfs {

namespace {
// Runs in the forked child alone, so the child's count stops matching the fork_generation_ its
// caches hold, while the parent's still matches.
void count_fork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

bool FolderCache::begin() {
  if (!started_) {
    started_ = true;
    // One handler serves every cache in the process; fork handlers cannot be unregistered, so each
    // further registration would stay for good.
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, count_fork); });
    fork_generation_ = g_fork_generation.load(std::memory_order_relaxed);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  if (fd_ < 0 || fork_generation_ != g_fork_generation.load(std::memory_order_relaxed)) return false;
  // Even when this call has already looked at the queue, events that shared walks left in pending_
  // are still applied here.
  drain(!(t_read_call > 0 && t_looked == this));
  if (fd_ < 0) return false;
  // Trimmed only at the start of a walk: keep() may go past the limit meanwhile, because clearing
  // there would destroy folders the walk still points to.
  if (folders_.size() > kMaxFolders) clear();
  if (t_read_call > 0) t_looked = this;
  return true;
}

FolderCache::Folder* FolderCache::keep(Fd fd) {
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  // A folder reached by a second path shares the one entry, so each key has a single watch
  // descriptor.
  if (Folder* known = find(key_of(st))) return known;
  char link[64];
  // Watching through the descriptor's own link reaches the folder that is open, even if its path
  // has since been renamed or replaced.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
  int wd = ::inotify_add_watch(fd_, link,
                               IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return nullptr;
  // The status read above predates the watch, so it is not stored: the valid flags start false and
  // refresh_self() or refresh_meta() reads it afresh.
  auto f = std::make_unique<Folder>();
  f->fd = std::make_shared<const Fd>(std::move(fd));
  f->wd = wd;
  f->key = key_of(st);
  Folder* out = f.get();
  by_wd_[wd] = f->key;
  folders_[f->key] = std::move(f);
  return out;
}

FolderCache::Folder* FolderCache::root(const std::string& path) {
  if (auto it = roots_.find(path); it != roots_.end())
    if (Folder* f = find(it->second)) return f;
  const std::string above = host_dirname(path);
  // Only one parent folder is watched at a time. Roots found under another one are forgotten,
  // since their replacement would no longer be reported.
  if (drives_wd_ < 0 || above != drives_path_) {
    if (drives_wd_ >= 0) ::inotify_rm_watch(fd_, drives_wd_);
    roots_.clear();
    drives_path_ = above;
    drives_wd_ = ::inotify_add_watch(fd_, above.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (drives_wd_ < 0) return nullptr;
  }
  // Opened after the parent's watch is in place, so a replacement from here on queues an event. A
  // symbolic link at the path fails to open, and keep() then returns nullptr.
  Folder* f = keep(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (f) roots_[path] = f->key;
  return f;
}

void FolderCache::listing_change(Folder& f, const std::string& name, bool added) {
  if (!f.listing_valid) return;
  const std::string folded = winpath::fold(name);
  auto spellings = f.names.find(folded);
  if (added) {
    // With "a.txt" listed, adding "a.txt" again changes nothing, as when the listing was read
    // after the file was made but before its event; adding "A.txt" forces a new read.
    if (spellings == f.names.end()) {
      f.names[folded].push_back(name);
    } else if (std::find(spellings->second.begin(), spellings->second.end(), name) ==
               spellings->second.end()) {
      f.listing_valid = false;
    }
    return;
  }
  if (spellings == f.names.end()) {
    f.listing_valid = false;
    return;
  }
  auto same = std::find(spellings->second.begin(), spellings->second.end(), name);
  if (same == spellings->second.end()) {
    f.listing_valid = false;
    return;
  }
  spellings->second.erase(same);
  // match_kept() takes back() of the spellings it finds, so an empty vector must not stay in the
  // map.
  if (spellings->second.empty()) f.names.erase(spellings);
}

bool FolderCache::read_listing(Folder& f) {
  f.names.clear();
  // Opening "." gives a separate read position, so each listing starts at the beginning and
  // closedir() leaves the kept descriptor open.
  int d2 = ::openat(f.fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d2 < 0) return false;
  DIR* d = ::fdopendir(d2);
  if (!d) {
    ::close(d2);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    f.names[winpath::fold(n)].emplace_back(n);
  }
  ::closedir(d);
  f.listing_valid = true;
  return true;
}

void FolderCache::drop(const NodeKey& key) {
  auto it = folders_.find(key);
  if (it == folders_.end()) return;
  // wd is -1 once the kernel has removed the watch itself. Otherwise by_wd_ forgets it first, and
  // the IN_IGNORED that the removal queues finds no folder.
  if (it->second->wd >= 0) {
    by_wd_.erase(it->second->wd);
    ::inotify_rm_watch(fd_, it->second->wd);
  }
  folders_.erase(it);
}

// Every Folder pointer handed out earlier is invalid after this. The watch above the drive roots
// stays, so root() can fill roots_ again without adding it.
void FolderCache::clear() {
  ++generation_;
  for (auto& [_, f] : folders_) ::inotify_rm_watch(fd_, f->wd);
  folders_.clear();
  by_wd_.clear();
  roots_.clear();
}

bool FolderCache::read_queue() {
  if (queue_broken_) return false;
  // With a 16-byte header and NAME_MAX of 255, a read of up to 16112 bytes (16384 - 272) ends the
  // loop; a fuller one reads again.
  alignas(inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;  // nothing more queued
    if (n <= 0) {
      queue_broken_ = true;
      return false;
    }
    pending_.insert(pending_.end(), buf, buf + n);
    // The kernel hands out every queued event that fits: room left for
    // the longest one means the queue was empty when it answered.
    if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return true;
  }
}

void FolderCache::drain(bool read) {
  std::vector<char> events;
  bool broken = false;
  {
    std::lock_guard queue(queue_mu_);
    broken = read ? !read_queue() : queue_broken_;
    // Taken out under the lock, so the events are applied without holding queue_mu_.
    events.swap(pending_);
  }
  if (broken) {
    // The watches are removed while the descriptor is still open. With fd_ at -1 and started_
    // still true, begin() and begin_shared() return false from then on.
    clear();
    ::close(fd_);
    fd_ = -1;
    return;
  }
  if (!events.empty()) ++generation_;
  alignas(inotify_event) char one[sizeof(inotify_event) + NAME_MAX + 16];
  for (std::size_t at = 0; at + sizeof(inotify_event) <= events.size();) {
    // The header is copied first because its len gives the full size: len 16 makes an event of 32
    // bytes.
    std::memcpy(one, events.data() + at, sizeof(inotify_event));
    const auto* ev = reinterpret_cast<const inotify_event*>(one);
    const std::size_t size = sizeof(inotify_event) + ev->len;
    if (size > sizeof one || at + size > events.size()) {
      clear();  // no event of the kernel's is so long: trust nothing kept
      return;
    }
    std::memcpy(one, events.data() + at, size);
    at += size;
    apply(*ev);
  }
}

void FolderCache::apply(const inotify_event& ev) {
  // The kernel dropped events, so any folder may have changed unnoticed.
  if (ev.mask & IN_Q_OVERFLOW) {
    clear();
    return;
  }
  if (ev.wd == drives_wd_ && drives_wd_ >= 0) {
    // A drive folder made, replaced or gone: look the roots up again.
    roots_.clear();
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      // IN_IGNORED says the watch is already gone; in the other cases it is removed here. The -1
      // makes root() add a new one.
      if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, drives_wd_);
      drives_wd_ = -1;
    }
    return;
  }
  auto w = by_wd_.find(ev.wd);
  if (w == by_wd_.end()) return;
  // A copy, because the by_wd_ entry holding it is erased before drop() uses the key.
  NodeKey key = w->second;
  Folder* f = find(key);
  if (!f) return;
  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
    if (ev.mask & IN_IGNORED) by_wd_.erase(ev.wd), f->wd = -1;
    drop(key);
    return;
  }
  if (ev.len == 0) {  // the folder itself
    f->st_valid = false;
    if (ev.mask & IN_ATTRIB) f->meta_valid = false;
    return;
  }
  std::string name(ev.name);
  f->files.erase(name);
  auto child = f->folders.find(name);
  if (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
    f->st_valid = false;  // the folder's times moved
    // A rename within the folder comes as two events: IN_MOVED_FROM takes out the old name, then
    // IN_MOVED_TO adds the new one.
    listing_change(*f, name, ev.mask & (IN_CREATE | IN_MOVED_TO));
    if (child != f->folders.end()) {
      NodeKey ck = child->second;
      f->folders.erase(child);
      // A folder deleted while held reports no deletion of its own yet.
      if (ev.mask & IN_DELETE) drop(ck);
    }
  } else if (child != f->folders.end()) {
    if (Folder* c = find(child->second)) c->st_valid = c->meta_valid = false;
  }
}

}  // namespace tavrin::platform::sim::simfs

// Internal to the sim's file layer: the folder cache, what path walks keep of
// folders between calls, watched with inotify so that nothing kept outlives a
// change made by any process.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "files_host.h"
#include "files_meta.h"
#include "tavrin/platform/winpath.h"

struct inotify_event;

namespace tavrin::platform::sim::simfs {

// Raised in a forked child: the inotify instance is shared with the parent
// after fork, so a child must not read (and steal) the parent's events.
inline std::atomic<unsigned> g_fork_generation{0};

// A call reads the event queue once, at its first walk: its later walks
// belong to the same look at the machine (a call that changes an entry walks
// no more to that entry's name afterwards).
inline thread_local int t_read_call = 0;
inline thread_local const void* t_looked = nullptr;
struct ReadCall {
  ReadCall() { ++t_read_call; }
  ~ReadCall() {
    if (--t_read_call == 0) t_looked = nullptr;
  }
  ReadCall(const ReadCall&) = delete;
  ReadCall& operator=(const ReadCall&) = delete;
};

// What path walks learn of folders, kept between calls: a folder's own status
// and metadata, its listing, which of its entries are folders already kept,
// and the metadata of its plain files. Every folder kept is held open and
// watched with inotify, so a change to the folder or to its entries -- by any
// process, through the sim or straight on the host -- queues an event before
// the changing call returns; a walk reads the queue before it uses anything
// kept, so it never uses what such a change made stale. An event for an entry
// updates the listing in place (a name made or gone) and drops what was kept
// of that entry. A file can have hard links in other folders, whose changes
// this folder's watch would not report: a file's metadata is kept only while
// it has one link, and used only when a fresh status of the name shows the
// same file with one link and an unchanged change time.
//
// Walks that find all they need kept run side by side under the shared lock;
// a walk that must learn something, or finds events to apply, takes the
// exclusive lock. Events read under the shared lock wait in `pending_` for an
// exclusive holder to apply them, and a shared walk that finds any waiting
// does not use the cache: so whatever the queue held when a walk read it is
// applied before that walk uses anything kept.
class FolderCache {
 public:
  struct Folder {
    std::shared_ptr<const Fd> fd;
    int wd = -1;
    NodeKey key{};
    // The folder's times move with every entry made, gone or renamed in it;
    // its metadata only with a change of the folder itself.
    bool st_valid = false;
    bool meta_valid = false;
    struct stat st {};
    Meta meta;
    bool listing_valid = false;
    // The listing by folded name: the spellings of each (more than one only
    // when the host holds names that differ in case), in the host's order.
    std::map<std::string, std::vector<std::string>> names;
    std::map<std::string, NodeKey> folders;  // kept entries, by stored name
    struct File {
      struct stat st;
      Meta meta;
    };
    std::map<std::string, File> files;  // plain files with one link, by stored name
  };

  FolderCache() = default;
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;
  ~FolderCache() {
    folders_.clear();
    if (fd_ >= 0 && fork_generation_ == g_fork_generation.load(std::memory_order_relaxed)) ::close(fd_);
  }

  std::shared_mutex& mutex() { return mu_; }

  // Where the metadata read by walks names its descriptors; set before the first walk.
  void use_store(const DescriptorStore* store) { store_ = store; }

  // Starts a walk (mutex held): false when nothing can be kept, so the walk
  // reads everything from the host. Reads the queued events first.
  bool begin();

  // Starts a walk under the shared lock: true when the walk may use what is
  // kept as it stands (every event read so far is applied); false when it
  // must take the exclusive lock and begin().
  bool begin_shared() {
    if (!started_ || fd_ < 0 || fork_generation_ != g_fork_generation.load(std::memory_order_relaxed))
      return false;
    std::lock_guard queue(queue_mu_);
    if (!(t_read_call > 0 && t_looked == this) && !read_queue()) return false;
    if (!pending_.empty() || folders_.size() > kMaxFolders) return false;
    if (t_read_call > 0) t_looked = this;
    return true;
  }

  // Changes whenever something a walk found may have changed since.
  std::uint64_t generation() const { return generation_; }
  // Which cache of the process this is (never the same for two).
  std::uint64_t id() const { return id_; }

  // Read-only lookups for a walk under the shared lock.
  const Folder* find_kept(const NodeKey& key) const {
    auto it = folders_.find(key);
    return it == folders_.end() ? nullptr : it->second.get();
  }
  const Folder* kept_root(const std::string& path) const {
    // host_dirname(path), without making it.
    const std::size_t slash = path.rfind('/');
    const std::string_view dir = slash == std::string::npos || slash == 0
                                     ? std::string_view("/")
                                     : std::string_view(path).substr(0, slash);
    if (drives_wd_ < 0 || dir != drives_path_) return nullptr;
    auto it = roots_.find(path);
    return it == roots_.end() ? nullptr : find_kept(it->second);
  }
  // The stored spelling of `name` in a folder whose listing is kept, as the
  // listing holds it (nullptr when the name is not there).
  static const std::string* match_kept(const Folder& f, std::string_view name) {
    // Folded through one buffer of the thread: a walk makes no copy of a name.
    thread_local std::string folded;
    auto spellings = f.names.find(winpath::fold_into(name, folded));
    if (spellings == f.names.end()) return nullptr;
    // The exact spelling, else the last one the host lists.
    for (const std::string& n : spellings->second)
      if (n == name) return &n;
    return &spellings->second.back();
  }

  // The kept folder with identity `key`, or nullptr.
  Folder* find(const NodeKey& key) {
    auto it = folders_.find(key);
    return it == folders_.end() ? nullptr : it->second.get();
  }

  // Keeps the folder open at `fd` (which the cache takes), watched from now
  // on; nullptr when it cannot be watched.
  Folder* keep(Fd fd);

  // The kept drive root folder at host path `path`, opened and kept now when
  // it is not. The folder above the drive roots is watched too, so a drive
  // folder replaced on the host is seen; the sim root itself stays where it
  // is for the life of the platform.
  Folder* root(const std::string& path);

  // The folder's own status and metadata, read now when a change may have
  // made the kept ones stale (the watch was added before either is read).
  void refresh_self(Folder& f) {
    if (!f.st_valid && ::fstat(f.fd->get(), &f.st) == 0) f.st_valid = true;
    refresh_meta(f);
  }
  // Only the metadata, for a folder a walk passes through (a kept folder
  // stays a folder; only its times move).
  void refresh_meta(Folder& f) {
    if (f.meta_valid) return;
    if (!f.st_valid && ::fstat(f.fd->get(), &f.st) != 0) return;
    f.st_valid = true;
    f.meta = load_meta(f.fd->get(), *store_);
    f.meta_valid = true;
  }
  static bool self_kept(const Folder& f) { return f.st_valid && f.meta_valid; }

  // The kept metadata of the plain file `name` in `f` when `now`, a status of
  // that name read after the queue was, shows the very file it was read from,
  // unchanged and with no other link; else nullptr.
  static const Meta* kept_file(const Folder& f, const std::string& name, const struct stat& now) {
    auto it = f.files.find(name);
    if (it == f.files.end()) return nullptr;
    const struct stat& was = it->second.st;
    if (now.st_ino != was.st_ino || now.st_dev != was.st_dev || now.st_nlink != 1 ||
        now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec)
      return nullptr;
    return &it->second.meta;
  }
  // Keeps what a walk read of the plain file `name` (its status first, then
  // its metadata).
  static void keep_file(Folder& f, const std::string& name, const struct stat& st, const Meta& meta) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return;
    if (f.files.size() >= kMaxFilesPerFolder && !f.files.count(name)) f.files.clear();
    f.files[name] = Folder::File{st, meta};
  }
  // The same for a file read through a handle opened in the kept folder
  // `folder` under `name` (the exclusive lock held, the queue read before the
  // file was): if the name no longer stands for that file, the look at the
  // name finds another file there and reads it anew.
  void learn_file(const NodeKey& folder, const std::string& name, const struct stat& st, const Meta& meta) {
    if (Folder* f = find(folder)) keep_file(*f, name, st, meta);
  }

  // The stored spelling of `name` in the folder, matched as match_in does.
  std::optional<std::string> match(Folder& f, std::string_view name) {
    if (!f.listing_valid && !read_listing(f)) return match_in(f.fd->get(), name);
    if (const std::string* kept = match_kept(f, name)) return *kept;
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kMaxFolders = 256;
  static constexpr std::size_t kMaxFilesPerFolder = 256;

  // A name made in or gone from a folder whose listing is kept. Another
  // spelling of a name already there, or a name going that is not there,
  // means the listing is read again (which spelling a walk finds follows the
  // host's order).
  static void listing_change(Folder& f, const std::string& name, bool added);

  // Reads the folder's listing into `f.names`; false when it cannot be read.
  static bool read_listing(Folder& f);

  void drop(const NodeKey& key);

  void clear();

  // Appends what the queue holds to pending_ (queue_mu_ held). False when
  // the events can no longer be read, so nothing kept can be trusted again.
  bool read_queue();

  // Applies every event read so far, and (when `read`) what the queue holds
  // now (exclusive lock held).
  void drain(bool read);

  void apply(const inotify_event& ev);

  std::uint64_t generation_ = 0;  // raised whenever events are applied or everything is dropped
  const std::uint64_t id_ = next_id();
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> n{0};
    return ++n;
  }
  std::shared_mutex mu_;
  std::mutex queue_mu_;        // reading the queue, and pending_ (under either lock)
  std::vector<char> pending_;  // events read, not applied yet
  bool queue_broken_ = false;
  const DescriptorStore* store_ = nullptr;
  bool started_ = false;
  unsigned fork_generation_ = 0;
  int fd_ = -1;
  std::map<NodeKey, std::unique_ptr<Folder>> folders_;
  std::map<int, NodeKey> by_wd_;
  std::map<std::string, NodeKey> roots_;  // drive root host path -> kept folder
  std::string drives_path_;
  int drives_wd_ = -1;
};

}  // namespace tavrin::platform::sim::simfs

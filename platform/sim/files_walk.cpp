// The path walk of the sim's file layer, and the descriptors and access checks
// on what it finds (see files_sim.h).
//
// A walk resolves a Windows path one component at a time from the drive's
// host folder, matching names case-insensitively and following reparse points
// where Windows would. It goes through what the folder cache keeps: under the
// shared lock when everything it needs is kept as it stands, else under the
// exclusive lock, learning what it finds; without the cache when nothing can
// be watched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "drive_map.h"
#include "files_sim.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim::simfs {

namespace {

// What the last walk under the shared lock of this thread found, for a walk
// right after it to the same path that reads only the entry's descriptor
// (the security read after the attribute read of each level a protection
// check looks at): as long as the queue brought no event since, the walk
// would find the same.
struct LastLook {
  std::uint64_t cache = 0;  // FolderCache::id, 0 when nothing is kept
  std::uint64_t generation = 0;
  std::string path;
  std::shared_ptr<const Fd> dir;
  bool is_root = false;
  std::string name, given, win;
  struct stat st {};
  Meta meta;
  std::optional<NodeKey> dir_key;
  std::shared_ptr<const SecurityDescriptor> dir_sd;
};
thread_local LastLook t_last_look;

// Components of a Windows path with "." and ".." resolved textually, as
// GetFullPathNameW does. Answers false for a path that is no drive path.
bool split(std::string_view path, char& letter, std::vector<std::string>& comps) {
  std::string p = winpath::strip_long_prefix(path);
  if (p.starts_with("\\??\\")) p = p.substr(4);
  if (!winpath::is_drive_absolute(p)) return false;
  letter = winpath::drive_letter(p);
  comps.clear();
  // Room for the usual depth at once, not grown one doubling at a time.
  comps.reserve(8);
  // `p` is in normal form: "X:\", then components between single separators.
  for (std::size_t i = 3; i < p.size();) {
    std::size_t end = p.find('\\', i);
    if (end == std::string::npos) end = p.size();
    const std::string_view c(p.data() + i, end - i);
    i = end + 1;
    if (c == "." || c.empty()) continue;
    if (c == "..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.emplace_back(c);
  }
  return true;
}

std::string join_win(char letter, const std::vector<std::string>& comps, std::size_t n) {
  std::string out(1, letter);
  out += ":\\";
  for (std::size_t i = 0; i < n && i < comps.size(); ++i) {
    if (i) out += "\\";
    out += comps[i];
  }
  return out;
}

}  // namespace

// The answers of the cached walks (`locate` and `locate_kept`): the drive
// root; a last component that is not there; an entry that is there (its
// name is the stored spelling, already in comps[i]).
WinError SimFiles::found_root(const FolderCache::Folder& root, char letter, Loc& out) {
  out.is_root = true;
  out.exists = true;
  out.win = join_win(letter, {}, 0);
  out.st = root.st;
  out.meta = root.meta;
  out.dir = DirRef(root.fd);
  out.name.clear();
  return err::success;
}

WinError SimFiles::found_missing(const FolderCache::Folder& folder, char letter,
                                 const std::vector<std::string>& comps, std::size_t i, Loc& out) {
  out.dir = DirRef(folder.fd);
  out.dir_key = folder.key;
  out.dir_sd = folder.meta_valid ? folder.meta.sd : nullptr;
  out.name = comps[i];
  out.given = comps[i];
  out.win = join_win(letter, comps, i + 1);
  out.exists = false;
  out.is_root = false;
  return err::success;
}

WinError SimFiles::found_entry(const FolderCache::Folder& folder, const std::string& given, char letter,
                               const std::vector<std::string>& comps, std::size_t i, const struct stat& st,
                               const Meta& meta, Loc& out) {
  out.dir = DirRef(folder.fd);
  out.dir_key = folder.key;
  out.dir_sd = folder.meta_valid ? folder.meta.sd : nullptr;
  out.name = comps[i];
  out.given = given;
  out.win = join_win(letter, comps, i + 1);
  out.exists = true;
  out.is_root = false;
  out.st = st;
  out.meta = meta;
  return err::success;
}

// Turns the walk at comps[i], a link, to its target followed by the rest
// of the path; false when the target is no drive path.
bool SimFiles::redirect(const Meta& link, std::size_t i, char& letter, std::vector<std::string>& comps) {
  std::vector<std::string> rest(comps.begin() + static_cast<std::ptrdiff_t>(i) + 1, comps.end());
  std::string target = link.reparse.target;
  if (link.reparse.relative) target = winpath::join(join_win(letter, comps, i), target);
  std::vector<std::string> tcomps;
  char tletter;
  if (!split(target, tletter, tcomps)) return false;
  tcomps.insert(tcomps.end(), rest.begin(), rest.end());
  letter = tletter;
  comps = std::move(tcomps);
  return true;
}

// Locates `path`. Reparse points on the way are followed, the last one only
// when `follow_final`. Errors: 3 for a missing or non-folder component on the
// way (or an unknown drive), 1921 for too many links, 123 for a bad name.
// Without `times` a kept folder found at the end answers its kind and
// metadata but not necessarily its present times (for callers that read
// only its descriptor).
WinError SimFiles::locate(std::string_view path, bool follow_final, Loc& out, bool times) const {
  char letter;
  std::vector<std::string> comps;
  if (!split(path, letter, comps)) return err::path_not_found;
  for (const std::string& c : comps)
    if (!winpath::is_single_component(c)) return err::invalid_name;
  {
    std::shared_lock shared(folders_.mutex());
    if (folders_.begin_shared()) {
      LastLook& last = t_last_look;
      // An entry found is the same when followed or not unless it is a link.
      if (!times && last.cache == folders_.id() && last.generation == folders_.generation() &&
          last.path == path && !follows(last.meta.reparse.kind)) {
        out.dir = DirRef(last.dir);
        out.is_root = last.is_root;
        out.name = last.name;
        out.given = last.given;
        out.win = last.win;
        out.exists = true;
        out.st = last.st;
        out.meta = last.meta;
        out.dir_key = last.dir_key;
        out.dir_sd = last.dir_sd;
        return err::success;
      }
      // The kept walk takes the components; the rare walk after it that
      // cannot use what is kept splits the path again.
      std::optional<WinError> answer = locate_kept(letter, std::move(comps), follow_final, out, times);
      if (answer) {
        if (*answer == err::success) {
          seen_through_cache(out);
          remember_look(path, out);
        }
        return *answer;
      }
      split(path, letter, comps);
    }
  }
  std::unique_lock lock(folders_.mutex());
  if (!folders_.begin()) {
    lock.unlock();
    return locate_uncached(letter, comps, follow_final, out);
  }
  const WinError answer = locate_exclusive(letter, std::move(comps), follow_final, out, times, lock);
  if (answer == err::success && lock.owns_lock()) {
    seen_through_cache(out);
    remember_look(path, out);
  }
  return answer;
}

// Marks what a cached walk found (the cache's lock held, so no event is
// applied meanwhile) with the look that found it. Every folder the walk went
// through is kept and watched, as is the folder above each: a name on the way
// made, gone or renamed since queues an event that moves the generation.
void SimFiles::seen_through_cache(Loc& out) const {
  if (!out.exists || out.is_root || !out.dir.kept()) return;
  out.seen_cache = folders_.id();
  out.seen_generation = folders_.generation();
}

// What a walk found, as the last look of this thread (the cache's lock held).
void SimFiles::remember_look(std::string_view path, const Loc& out) const {
  if (!out.exists || !out.dir.kept() || follows(out.meta.reparse.kind)) return;
  LastLook& last = t_last_look;
  last.cache = folders_.id();
  last.generation = folders_.generation();
  last.path = path;
  last.dir = out.dir.kept();
  last.is_root = out.is_root;
  last.name = out.name;
  last.given = out.given;
  last.win = out.win;
  last.st = out.st;
  last.meta = out.meta;
  last.dir_key = out.dir_key;
  last.dir_sd = out.dir_sd;
}

// The walk of `locate` under the exclusive lock, which it may let go of
// for a walk that cannot use the cache.
WinError SimFiles::locate_exclusive(char letter, std::vector<std::string> comps, bool follow_final, Loc& out,
                                    bool times, std::unique_lock<std::shared_mutex>& lock) const {
  for (int depth = 0; depth <= kMaxReparseDepth; ++depth) {
    const std::string& root = drive_root(letter);
    if (root.empty()) return err::path_not_found;
    FolderCache::Folder* cur = folders_.root(root);
    if (!cur) {
      lock.unlock();
      return locate_uncached(letter, comps, follow_final, out);
    }
    if (comps.empty()) {
      if (times)
        folders_.refresh_self(*cur);
      else
        folders_.refresh_meta(*cur);
      return found_root(*cur, letter, out);
    }
    bool restarted = false;
    for (std::size_t i = 0; i < comps.size(); ++i) {
      bool last = i + 1 == comps.size();
      auto stored = folders_.match(*cur, comps[i]);
      if (!stored) {
        if (!last) return err::path_not_found;
        return found_missing(*cur, letter, comps, i, out);
      }
      std::string given = comps[i];
      comps[i] = *stored;
      FolderCache::Folder* child = nullptr;
      if (auto k = cur->folders.find(*stored); k != cur->folders.end()) child = folders_.find(k->second);
      struct stat st;
      // A kept folder's metadata is read in place (the lock is held); only
      // the entry the walk ends at is copied out.
      Meta own_meta;
      const Meta* meta_at = &own_meta;
      if (child) {
        if (last && times)
          folders_.refresh_self(*child);
        else
          folders_.refresh_meta(*child);
        st = child->st;
        meta_at = &child->meta;
      } else {
        if (::fstatat(cur->fd->get(), stored->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return err::path_not_found;
        if (S_ISDIR(st.st_mode)) {
          child = folders_.keep(
              Fd(::openat(cur->fd->get(), stored->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
          if (child) {
            cur->folders[*stored] = child->key;
            folders_.refresh_self(*child);
            st = child->st;
            meta_at = &child->meta;
          }
        }
        if (!child && S_ISREG(st.st_mode)) {
          if (const Meta* kept = FolderCache::kept_file(*cur, *stored, st)) {
            meta_at = kept;
          } else {
            Fd e = open_entry(cur->fd->get(), *stored, false);
            if (e.ok()) {
              own_meta = read_meta(e.get());
              FolderCache::keep_file(*cur, *stored, st, own_meta);
            }
          }
        } else if (!child && S_ISDIR(st.st_mode)) {
          Fd e = open_entry(cur->fd->get(), *stored, false);
          if (e.ok()) own_meta = read_meta(e.get());
        }
      }
      const Meta& meta = *meta_at;
      if (follows(meta.reparse.kind) && (!last || follow_final)) {
        if (!redirect(meta, i, letter, comps)) return err::path_not_found;
        restarted = true;
        break;
      }
      if (last) return found_entry(*cur, given, letter, comps, i, st, meta, out);
      if (!S_ISDIR(st.st_mode)) return err::path_not_found;
      if (!child) {
        // Not kept (no watch left): opened as an uncached walk would.
        Fd next(::openat(cur->fd->get(), stored->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok())
          return errno_to_win(errno) == err::file_not_found ? err::path_not_found : err::access_denied;
        lock.unlock();
        return walk_uncached(std::move(next), letter, comps, i + 1, depth, follow_final, out);
      }
      cur = child;
    }
    if (!restarted) break;
  }
  return err::cant_resolve_filename;
}

// The walk of `locate` through what the folder cache keeps, changing
// nothing in it (the shared lock is held): the answer, or nothing when the
// walk needs a folder, listing or status the cache does not hold as it
// stands (the caller then walks under the exclusive lock).
std::optional<WinError> SimFiles::locate_kept(char letter, std::vector<std::string> comps, bool follow_final,
                                              Loc& out, bool times) const {
  for (int depth = 0; depth <= kMaxReparseDepth; ++depth) {
    const std::string& root = drive_root(letter);
    if (root.empty()) return err::path_not_found;
    const FolderCache::Folder* cur = folders_.kept_root(root);
    if (!cur) return std::nullopt;
    if (comps.empty()) {
      if (times ? !FolderCache::self_kept(*cur) : !cur->meta_valid) return std::nullopt;
      return found_root(*cur, letter, out);
    }
    bool restarted = false;
    for (std::size_t i = 0; i < comps.size(); ++i) {
      bool last = i + 1 == comps.size();
      if (!cur->listing_valid) return std::nullopt;
      const std::string* stored = FolderCache::match_kept(*cur, comps[i]);
      if (!stored) {
        if (!last) return err::path_not_found;
        return found_missing(*cur, letter, comps, i, out);
      }
      std::string given = std::exchange(comps[i], *stored);
      const FolderCache::Folder* child = nullptr;
      if (auto k = cur->folders.find(*stored); k != cur->folders.end()) {
        child = folders_.find_kept(k->second);
        if (!child) return std::nullopt;
      }
      struct stat st;
      Meta own_meta;
      const Meta* meta_at = &own_meta;
      if (child) {
        if (last && times ? !FolderCache::self_kept(*child) : !child->meta_valid) return std::nullopt;
        st = child->st;
        meta_at = &child->meta;
      } else {
        if (::fstatat(cur->fd->get(), stored->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return err::path_not_found;
        if (S_ISDIR(st.st_mode)) return std::nullopt;  // a folder to keep
        if (S_ISREG(st.st_mode)) {
          // A file not kept as it stands is read and kept under the exclusive lock.
          const Meta* kept = FolderCache::kept_file(*cur, *stored, st);
          if (!kept) return std::nullopt;
          meta_at = kept;
        }
      }
      const Meta& meta = *meta_at;
      if (follows(meta.reparse.kind) && (!last || follow_final)) {
        if (!redirect(meta, i, letter, comps)) return err::path_not_found;
        restarted = true;
        break;
      }
      if (last) return found_entry(*cur, given, letter, comps, i, st, meta, out);
      if (!S_ISDIR(st.st_mode)) return err::path_not_found;
      cur = child;
    }
    if (!restarted) break;
  }
  return err::cant_resolve_filename;
}

// The walk without the folder cache, from the drive root.
WinError SimFiles::locate_uncached(char letter, std::vector<std::string> comps, bool follow_final,
                                   Loc& out) const {
  const std::string& root = drive_root(letter);
  Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cur.ok()) return err::path_not_found;
  if (comps.empty()) {
    out.is_root = true;
    out.exists = true;
    out.win = join_win(letter, comps, 0);
    ::fstat(cur.get(), &out.st);
    out.meta = read_meta(cur.get());
    out.dir = std::move(cur);
    out.name.clear();
    return err::success;
  }
  return walk_uncached(std::move(cur), letter, comps, 0, 0, follow_final, out);
}

// Walks `comps` from component `from`, in the folder `cur` holds; `depth`
// reparse points were followed so far.
WinError SimFiles::walk_uncached(Fd cur, char letter, std::vector<std::string> comps, std::size_t from,
                                 int depth, bool follow_final, Loc& out) const {
  for (; depth <= kMaxReparseDepth; ++depth) {
    if (!cur.ok()) {
      const std::string& root = drive_root(letter);
      cur = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!cur.ok()) return err::path_not_found;
      if (comps.empty()) {
        out.is_root = true;
        out.exists = true;
        out.win = join_win(letter, comps, 0);
        ::fstat(cur.get(), &out.st);
        out.meta = read_meta(cur.get());
        out.dir = std::move(cur);
        out.name.clear();
        return err::success;
      }
    }
    bool restarted = false;
    for (std::size_t i = from; i < comps.size(); ++i) {
      bool last = i + 1 == comps.size();
      auto stored = match_in(cur.get(), comps[i]);
      if (!stored) {
        if (!last) return err::path_not_found;
        out.dir = std::move(cur);
        out.name = comps[i];
        out.given = comps[i];
        out.win = join_win(letter, comps, i + 1);
        out.exists = false;
        out.is_root = false;
        return err::success;
      }
      std::string given = comps[i];
      comps[i] = *stored;
      struct stat st;
      if (::fstatat(cur.get(), stored->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err::path_not_found;
      Meta meta;
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        Fd e = open_entry(cur.get(), *stored, false);
        if (e.ok()) meta = read_meta(e.get());
      }
      if (follows(meta.reparse.kind) && (!last || follow_final)) {
        std::vector<std::string> rest(comps.begin() + static_cast<std::ptrdiff_t>(i) + 1, comps.end());
        std::string target = meta.reparse.target;
        if (meta.reparse.relative) target = winpath::join(join_win(letter, comps, i), target);
        std::vector<std::string> tcomps;
        char tletter;
        if (!split(target, tletter, tcomps)) return err::path_not_found;
        tcomps.insert(tcomps.end(), rest.begin(), rest.end());
        letter = tletter;
        comps = std::move(tcomps);
        restarted = true;
        break;
      }
      if (last) {
        out.dir = std::move(cur);
        out.name = *stored;
        out.given = given;
        out.win = join_win(letter, comps, i + 1);
        out.exists = true;
        out.is_root = false;
        out.st = st;
        out.meta = std::move(meta);
        return err::success;
      }
      if (!S_ISDIR(st.st_mode)) return err::path_not_found;
      Fd next(::openat(cur.get(), stored->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok())
        return errno_to_win(errno) == err::file_not_found ? err::path_not_found : err::access_denied;
      cur = std::move(next);
    }
    if (!restarted) break;
    cur.reset();
    from = 0;
  }
  return err::cant_resolve_filename;
}

SecurityDescriptor SimFiles::descriptor_of(const Loc& loc, int depth) const {
  if (loc.meta.sd) return *loc.meta.sd;
  if (loc.is_root || depth > 64) return default_root_descriptor();
  Loc parent;
  if (locate(winpath::parent(loc.win), false, parent, false) != err::success || !parent.exists)
    return default_root_descriptor();
  SecurityDescriptor p = descriptor_of(parent, depth + 1);
  return new_descriptor(std::nullopt, p, S_ISDIR(loc.st.st_mode), p.owner);
}

SecurityDescriptor SimFiles::parent_descriptor(const Loc& loc) const {
  if (loc.dir_sd && !loc.is_root) return *loc.dir_sd;
  Loc parent;
  std::string pw = winpath::parent(loc.win);
  if (pw.empty() || locate(pw, false, parent, false) != err::success || !parent.exists)
    return default_root_descriptor();
  return descriptor_of(parent);
}

// AccessCheck of the process token for `desired` on the entry at `loc`: 5
// when a right is missing. DELETE also comes from FILE_DELETE_CHILD on the
// parent, FILE_READ_ATTRIBUTES from FILE_LIST_DIRECTORY on it.
WinError SimFiles::check_access(const Loc& loc, std::uint32_t desired) const {
  if (t_unchecked) return err::success;
  desired = map_generic_mask(desired, file_generic_mapping) &
            ~(rights::maximum_allowed | rights::access_system_security);
  if (desired == 0) return err::success;
  std::shared_ptr<const TokenSids> sids = current_token_sids();
  const TokenSids& t = *sids;
  std::uint32_t g = with_descriptor(loc, [&](const SecurityDescriptor& sd) { return granted_rights(sd, t); });
  if ((desired & ~g & (rights::delete_ | rights::file_read_attributes)) && !loc.is_root) {
    std::uint32_t pg = granted_rights(parent_descriptor(loc), t);
    if (pg & rights::file_delete_child) g |= rights::delete_;
    if (pg & rights::file_read_data) g |= rights::file_read_attributes;
  }
  return (desired & ~g) ? err::access_denied : err::success;
}

// The SIDs of the process token as the session stands now. The identity
// is the one built from the current session document (another process's
// change shows at once); the SIDs are listed again only when it is another.
std::shared_ptr<const TokenSids> SimFiles::current_token_sids() const {
  std::shared_ptr<const SimIdentity> who = current_process_identity(*ctx_);
  std::lock_guard lock(sids_mu_);
  if (!sids_ || sids_identity_ != who) {
    sids_ = std::make_shared<const TokenSids>(token_sids(*who));
    sids_identity_ = std::move(who);
  }
  return sids_;
}

// The right to make a new entry in the folder at Windows path `folder`.
WinError SimFiles::check_add(const std::string& folder, bool dir) const {
  if (t_unchecked) return err::success;
  Loc f;
  if (locate(folder, false, f, false) != err::success || !f.exists) return err::success;
  return may_add(f, dir);
}

// The same on the folder a walk found.
WinError SimFiles::may_add(const Loc& folder, bool dir) const {
  if (t_unchecked) return err::success;
  std::uint32_t need = dir ? rights::file_append_data : rights::file_write_data;
  std::shared_ptr<const TokenSids> sids = current_token_sids();
  const std::uint32_t granted =
      with_descriptor(folder, [&](const SecurityDescriptor& sd) { return granted_rights(sd, *sids); });
  return (granted & need) ? err::success : err::access_denied;
}

// The owners a token may give an object without SeRestorePrivilege: its
// user, and Administrators when that group is enabled (elevated); 1307 else.
WinError SimFiles::check_owner(const std::string& owner) const {
  if (t_unchecked || owner.empty()) return err::success;
  std::shared_ptr<const SimIdentity> held = current_process_identity(*ctx_);
  const SimIdentity& who = *held;
  if (sid_equal(owner, who.account.sid) || sid_equal(who.account.sid, sid::local_system)) return err::success;
  for (const SimGroup& g : who.groups)
    if (g.enabled && sid_equal(g.sid, sid::builtin_administrators) && sid_equal(owner, g.sid))
      return err::success;
  return err::invalid_owner;
}

SecurityDescriptor SimFiles::default_root_descriptor() const {
  auto r = sddl_to_security_descriptor(kDefaultRootSddl);
  return r.value;
}

std::string SimFiles::win_of_host(const std::string& host) const {
  if (!host.starts_with(real_drives_ + "/")) return {};
  std::string rest = host.substr(real_drives_.size() + 1);
  if (rest.empty()) return {};
  std::string out(1, rest[0]);
  out += ":\\";
  if (rest.size() > 2) {
    std::string tail = rest.substr(2);
    for (char& c : tail)
      if (c == '/') c = '\\';
    out += tail;
  }
  return out;
}

}  // namespace tavrin::platform::sim::simfs

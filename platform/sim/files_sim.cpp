// Simulated Files: the calls of the facility, over the path walk
// (files_walk.cpp), the metadata kept beside each entry (files_meta.h), host
// file access and the open-handle table (files_host.h); see files_sim.h.
#include "files_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "drive_map.h"
#include "host_access.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace simfs {

SimFiles::SimFiles(std::shared_ptr<SimContext> ctx)
    : ctx_(std::move(ctx)), store_(ctx_->root + "/descriptors") {
  for (std::size_t i = 0; i < drive_roots_.size(); ++i)
    drive_roots_[i] = drive_host_root(*ctx_, static_cast<char>('A' + i));
  folders_.use_store(&store_);
  char buf[PATH_MAX];
  std::string drives = ctx_->root + "/drives";
  ::mkdir(drives.c_str(), 0700);
  real_drives_ = ::realpath(drives.c_str(), buf) ? std::string(buf) : drives;
  seed();
}

const std::string& SimFiles::drive_root(char letter) const {
  static const std::string none;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return none;
  return drive_roots_[static_cast<std::size_t>(letter - 'A')];
}

std::string SimFiles::creator_owner() const {
  std::lock_guard lock(inject_mu_);
  if (!creator_owner_.empty()) return creator_owner_;
  // The default owner of the process token: Administrators for an elevated
  // administrator, else the account itself.
  std::shared_ptr<const SimIdentity> held = current_process_identity(*ctx_);
  const SimIdentity& who = *held;
  if (who.elevated && who.account.admin && !who.account.service) return sid::builtin_administrators;
  return who.account.sid.empty() ? std::string(sid::builtin_administrators) : who.account.sid;
}

// The share check of an open of `key` for `access` with `share`, after the
// sharing violations a test injected for that entry.
bool SimFiles::share_check(const NodeKey& key, std::uint32_t access, std::uint32_t share) {
  {
    std::lock_guard lock(inject_mu_);
    if (auto f = forced_.find(key); f != forced_.end() && f->second > 0) {
      if (--f->second == 0) forced_.erase(f);
      return false;
    }
  }
  Table& t = table();
  std::lock_guard lock(t.mu);
  return share_ok(t, key, access, share);
}

// Makes the handle object for an existing entry at `loc` after the share and
// state checks every open makes.
// `created`: the entry was just made by this open, which the folder's rights
// allowed; the creator gets the access it asked for.
Result<FileHandle> SimFiles::open_loc(Loc& loc, std::uint32_t access, std::uint32_t share,
                                      bool delete_on_close, bool created) {
  using R = Result<FileHandle>;
  bool dir = S_ISDIR(loc.st.st_mode);
  if (!dir && !S_ISREG(loc.st.st_mode)) return R::failure(err::access_denied);
  if (loc.meta.deny) return R::failure(err::access_denied);
  if (!created)
    if (WinError e = check_access(loc, access)) return R::failure(e);
  std::uint32_t mapped = map_generic_mask(access, file_generic_mapping);
  if (mapped & rights::generic_all) mapped |= rights::file_all_access;
  bool want_write = !dir && (mapped & (rights::file_write_data | rights::file_append_data));
  if (want_write && loc.meta.has_attrs && (loc.meta.attrs & file_attr::readonly))
    return R::failure(err::access_denied);
  if (delete_on_close && !(mapped & rights::delete_)) return R::failure(err::invalid_parameter);
  // The descriptor is opened for writing when the handle may write, and
  // blocks as usual when it may read or write.
  const bool io = reads(mapped) || writes(mapped);
  const bool made = loc.made.ok();
  Fd fd;
  if (made) {
    fd = std::move(loc.made);
  } else if (loc.is_root) {
    fd = Fd(::dup(loc.dir.get()));
  } else if (loc.looked.ok() && !want_write) {
    // The descriptor the metadata was read from is the one a read-only open
    // of the entry would make (blocking again for reads and writes).
    fd = std::move(loc.looked);
    if (!dir && io) ::fcntl(fd.get(), F_SETFL, 0);
  } else {
    fd = open_entry(loc.dir.get(), loc.name, want_write, !dir && io);
  }
  if (!fd.ok()) return R::failure(errno_to_win(errno));
  struct stat st = loc.st;  // a file just made: the status read from this very descriptor
  if (!made) ::fstat(fd.get(), &st);
  auto obj = std::make_unique<SimFile>();
  obj->key = key_of(st);
  {
    std::lock_guard lock(inject_mu_);
    if (auto f = forced_.find(obj->key);
        f != forced_.end() && f->second > 0 && (reads(mapped) || writes(mapped) || deletes(mapped))) {
      if (--f->second == 0) forced_.erase(f);
      return R::failure(err::sharing_violation);
    }
  }
  {
    // Checked and recorded under one lock, so two opens cannot both pass.
    Table& t = table();
    std::lock_guard lock(t.mu);
    if (delete_pending(t, obj->key)) return R::failure(err::access_denied);
    if (!share_ok(t, obj->key, mapped, share)) return R::failure(err::sharing_violation);
    t.nodes[obj->key].openers[obj.get()] = Opener{mapped, share};
    obj->registered = true;
  }
  obj->fd = std::move(fd);
  obj->dir = dir;
  obj->access = mapped;
  obj->share = share;
  obj->delete_on_close = delete_on_close;
  obj->append_only = (mapped & rights::file_append_data) && !(mapped & rights::file_write_data);
  obj->drive = loc.win.empty() ? 'C' : loc.win[0];
  if (!dir && !loc.is_root && loc.dir_key) {
    obj->folder = loc.dir_key;
    obj->name = loc.name;
  }
  // The descriptor is the very entry the cached walk found (not one swapped
  // in at its name since): its path is known for as long as nothing changes.
  if (loc.seen_cache != 0 && !made && obj->key == key_of(loc.st) && !loc.win.empty()) {
    obj->seen_win = loc.win;
    obj->seen_win[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(obj->seen_win[0])));
    obj->seen_cache = loc.seen_cache;
    obj->seen_generation = loc.seen_generation;
  }
  return R::success(FileHandle(std::move(obj)));
}

// Creates a new entry at `loc` (which does not exist) and stores its metadata.
WinError SimFiles::create_entry(Loc& loc, bool dir, const std::optional<SecurityDescriptor>& given,
                                std::uint32_t attrs) {
  if (loc.is_root) return err::already_exists;
  // The folder it is made in, found once: for the right to add to it and
  // for what the entry inherits (making the entry changes neither).
  Loc parent;
  if (loc.dir_sd) {
    // The walk that found the name read the folder's own descriptor.
    parent.exists = true;
    parent.meta.sd = loc.dir_sd;
  }
  const std::string parent_path = winpath::parent(loc.win);
  const bool in_folder =
      loc.dir_sd ||
      (!parent_path.empty() && locate(parent_path, false, parent, false) == err::success && parent.exists);
  if (in_folder)
    if (WinError e = may_add(parent, dir)) return e;
  if (given)
    if (WinError e = check_owner(given->owner)) return e;
  Fd e;
  if (dir) {
    if (::mkdirat(loc.dir.get(), loc.name.c_str(), 0755) != 0)
      return errno == EEXIST ? err::already_exists : errno_to_win(errno);
    e = open_entry(loc.dir.get(), loc.name, false);
    if (!e.ok()) return errno_to_win(errno);
  } else {
    // Made open for reading and writing: the handle the creating call
    // answers is this descriptor, not a second open of the name.
    e = Fd(
        ::openat(loc.dir.get(), loc.name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!e.ok()) return errno == EEXIST ? err::already_exists : errno_to_win(errno);
  }
  Meta m;
  m.sd = std::make_shared<const SecurityDescriptor>(new_descriptor(
      given, in_folder ? descriptor_of(parent) : default_root_descriptor(), dir, creator_owner()));
  m.has_attrs = true;
  m.attrs = dir ? 0 : ((attrs & kSettableAttrs) ? (attrs & kSettableAttrs) : file_attr::archive);
  m.creation = now_filetime();
  write_meta(e.get(), m);
  ::fstat(e.get(), &loc.st);
  loc.meta = m;
  loc.exists = true;
  if (!dir) loc.made = std::move(e);
  return err::success;
}

Result<FileHandle> SimFiles::create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                                         const SecurityAttributes* security, std::uint32_t disp,
                                         std::uint32_t flags, bool* existed) {
  using R = Result<FileHandle>;
  if (existed) *existed = false;
  if (disp < disposition::create_new || disp > disposition::truncate_existing)
    return R::failure(err::invalid_parameter);
  // CREATE_NEW fails on any entry of that name, a link included, without looking behind it.
  bool no_follow = (flags & file_flag::open_reparse_point) || disp == disposition::create_new;
  ReadCall read_call;
  Loc loc;
  if (WinError e = locate(path, !no_follow, loc)) return R::failure(e);
  bool doc = flags & file_flag::delete_on_close;
  if (!loc.exists) {
    if (disp == disposition::open_existing || disp == disposition::truncate_existing)
      return R::failure(err::file_not_found);
    std::optional<SecurityDescriptor> sd;
    if (security) sd = security->descriptor;
    if (WinError e = create_entry(loc, false, sd, flags & 0xFFFF)) return R::failure(e);
    return open_loc(loc, access, share, doc, true);
  }
  bool dir = S_ISDIR(loc.st.st_mode);
  if (disp == disposition::create_new) return R::failure(err::file_exists);
  if (dir) {
    if (!(flags & file_flag::backup_semantics)) return R::failure(err::access_denied);
    if (disp == disposition::create_always || disp == disposition::truncate_existing)
      return R::failure(err::access_denied);
  }
  if (follows(loc.meta.reparse.kind) && !no_follow) return R::failure(err::file_not_found);  // unreachable
  if (existed && (disp == disposition::create_always || disp == disposition::open_always)) *existed = true;
  bool truncate = !dir && (disp == disposition::create_always || disp == disposition::truncate_existing);
  if (truncate && loc.meta.has_attrs &&
      (loc.meta.attrs & (file_attr::readonly | file_attr::hidden | file_attr::system)) &&
      disp == disposition::create_always && (loc.meta.attrs & file_attr::readonly))
    return R::failure(err::access_denied);
  auto h = open_loc(loc, truncate ? (access | rights::file_write_data) : access, share, doc);
  if (!h.ok()) return h;
  if (truncate) {
    SimFile* f = file_of(h.value);
    if (::ftruncate(f->fd.get(), 0) != 0) return R::failure(errno_to_win(errno));
  }
  return h;
}

Result<FileHandle> SimFiles::nt_create_file(const FileHandle& parent, std::string_view name,
                                            std::uint32_t access, std::uint32_t file_attributes,
                                            std::uint32_t share, std::uint32_t disp, std::uint32_t options) {
  using R = Result<FileHandle>;
  SimFile* p = file_of(parent);
  if (!p) return R::failure(err::invalid_handle);
  if (!p->dir) return R::failure(err::invalid_parameter);
  if (!winpath::is_single_component(name)) return R::failure(err::invalid_name);
  if (disp > nt_disposition::overwrite_if) return R::failure(err::invalid_parameter);
  bool want_dir = options & nt_option::directory_file;
  bool want_file = options & nt_option::non_directory_file;
  if (want_dir && want_file) return R::failure(err::invalid_parameter);
  bool no_follow = options & nt_option::open_reparse_point;
  bool doc = options & nt_option::delete_on_close;

  Loc loc;
  loc.dir = Fd(::dup(p->fd.get()));
  // The folder's path as its open found it while that still stands and the
  // folder itself is watched, so that a change of a name in it is seen too.
  bool parent_seen = false;
  if (p->seen_cache != 0) {
    std::shared_lock lock(folders_.mutex());
    parent_seen = seen_stands(*p) && folders_.find_kept(p->key) != nullptr;
  }
  loc.win = winpath::join(parent_seen ? p->seen_win : win_of_host(fd_host_path(p->fd.get())), name);
  // The name as spelled is the match when it is there (one look at it gives
  // its status too); else the folder is searched without regard to case.
  std::optional<std::string> stored;
  if (::fstatat(loc.dir.get(), std::string(name).c_str(), &loc.st, AT_SYMLINK_NOFOLLOW) == 0)
    stored = std::string(name);
  else if ((stored = match_in(loc.dir.get(), name)) &&
           ::fstatat(loc.dir.get(), stored->c_str(), &loc.st, AT_SYMLINK_NOFOLLOW) != 0)
    return R::failure(err::file_not_found);
  loc.name = stored ? *stored : std::string(name);
  if (parent_seen) {
    // The name was looked at after the queue was read: a change since moves
    // the generation.
    loc.seen_cache = p->seen_cache;
    loc.seen_generation = p->seen_generation;
  }
  if (stored) {
    Fd e = open_entry(loc.dir.get(), loc.name, false);
    if (e.ok()) loc.meta = read_meta(e.get());
    loc.looked = std::move(e);
    loc.exists = true;
    loc.win = winpath::join(winpath::parent(loc.win), loc.name);
    if (follows(loc.meta.reparse.kind) && !no_follow) {
      // The link is followed: the rest is an ordinary path open of its target.
      Loc target;
      if (WinError e2 = locate(loc.win, true, target)) return R::failure(e2);
      loc = std::move(target);
    }
  }
  if (!loc.exists) {
    if (disp == nt_disposition::open || disp == nt_disposition::overwrite)
      return R::failure(err::file_not_found);
    if (WinError e = create_entry(loc, want_dir, std::nullopt, file_attributes)) return R::failure(e);
    return open_loc(loc, access, share, doc, true);
  }
  if (disp == nt_disposition::create) return R::failure(err::already_exists);
  bool dir = S_ISDIR(loc.st.st_mode);
  if (want_dir && !dir) return R::failure(err::not_a_directory);
  if (want_file && dir) return R::failure(err::access_denied);
  bool truncate = !dir && (disp == nt_disposition::overwrite || disp == nt_disposition::overwrite_if ||
                           disp == nt_disposition::supersede);
  if (dir && truncate) return R::failure(err::access_denied);
  auto h = open_loc(loc, truncate ? (access | rights::file_write_data) : access, share, doc);
  if (h.ok() && truncate && ::ftruncate(file_of(h.value)->fd.get(), 0) != 0)
    return R::failure(errno_to_win(errno));
  return h;
}

// Whether what the open of `f` found still stands (the cache's lock held):
// the cache has read the queue and applied no event since the walk that
// found the entry. Any rename or removal of the entry or of a folder above it
// would have moved the generation.
bool SimFiles::seen_stands(const SimFile& f) const {
  return f.seen_cache != 0 && folders_.begin_shared() && folders_.id() == f.seen_cache &&
         folders_.generation() == f.seen_generation;
}

Result<FileInformation> SimFiles::get_file_information(const FileHandle& h) {
  using R = Result<FileInformation>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  struct stat st;
  Meta m;
  bool known = false;
  if (f->folder) {
    // The metadata kept for the file's name is the file's own while its
    // status shows the very file it was read from, unchanged (a change of the
    // metadata moves the change time) and with no other link.
    std::shared_lock lock(folders_.mutex());
    const FolderCache::Folder* folder = folders_.begin_shared() ? folders_.find_kept(*f->folder) : nullptr;
    if (folder) {
      if (::fstat(f->fd.get(), &st) != 0) return R::failure(errno_to_win(errno));
      if (const Meta* kept = FolderCache::kept_file(*folder, f->name, st)) {
        m = *kept;
        known = true;
      }
    }
  }
  if (!known && f->folder) {
    // What the handle reads of the file is kept for its name as a walk
    // keeps it: the queue read first, so an event after the read drops it.
    std::unique_lock lock(folders_.mutex());
    const bool keeping = folders_.begin();
    if (::fstat(f->fd.get(), &st) != 0) return R::failure(errno_to_win(errno));
    m = read_meta(f->fd.get());
    if (keeping) folders_.learn_file(*f->folder, f->name, st, m);
  } else if (!known) {
    if (::fstat(f->fd.get(), &st) != 0) return R::failure(errno_to_win(errno));
    m = read_meta(f->fd.get());
  }
  FileInformation i;
  i.attributes = attributes_of(st, m);
  i.last_write_time = to_filetime(st.st_mtim);
  i.last_access_time = to_filetime(st.st_atim);
  i.creation_time = m.creation ? *m.creation : i.last_write_time;
  i.volume_serial = volume_serial(f->drive);
  i.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  i.number_of_links = S_ISDIR(st.st_mode) ? 1 : static_cast<std::uint32_t>(st.st_nlink);
  i.file_index = static_cast<std::uint64_t>(st.st_ino);
  return R::success(i);
}

// The host's change time is the file's: it moves with every write, rename,
// link, time change and change of the metadata attribute (attributes,
// descriptor), as NTFS moves ChangeTime.
Result<FileBasicInfo> SimFiles::get_file_basic_info(const FileHandle& h) {
  using R = Result<FileBasicInfo>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  struct stat st;
  if (::fstat(f->fd.get(), &st) != 0) return R::failure(errno_to_win(errno));
  const Meta m = read_meta(f->fd.get());
  FileBasicInfo b;
  b.attributes = attributes_of(st, m);
  b.last_write_time = to_filetime(st.st_mtim);
  b.last_access_time = to_filetime(st.st_atim);
  b.creation_time = m.creation ? *m.creation : b.last_write_time;
  b.change_time = to_filetime(st.st_ctim);
  return R::success(b);
}

Result<std::pair<std::uint32_t, std::uint32_t>> SimFiles::get_attribute_tag(const FileHandle& h) {
  using R = Result<std::pair<std::uint32_t, std::uint32_t>>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  struct stat st;
  if (::fstat(f->fd.get(), &st) != 0) return R::failure(errno_to_win(errno));
  Meta m = read_meta(f->fd.get());
  return R::success({attributes_of(st, m), tag_of(m)});
}

Result<ReparseData> SimFiles::get_reparse_point(const FileHandle& h) {
  using R = Result<ReparseData>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  Meta m = read_meta(f->fd.get());
  if (m.reparse.kind == ReparseKind::none) return R::failure(err::not_a_reparse_point);
  ReparseData d;
  d.tag = m.reparse.tag;
  d.relative = m.reparse.relative;
  if (follows(m.reparse.kind)) {
    d.print_name = m.reparse.target;
    d.substitute_name = m.reparse.relative ? m.reparse.target : "\\??\\" + m.reparse.target;
  }
  return R::success(d);
}

Result<std::string> SimFiles::get_final_path_name(const FileHandle& h, std::uint32_t) {
  using R = Result<std::string>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  if (f->seen_cache != 0) {
    std::shared_lock lock(folders_.mutex());
    if (seen_stands(*f)) return R::success("\\\\?\\" + f->seen_win);
  }
  std::string host = fd_host_path(f->fd.get());
  std::string win = win_of_host(host);
  if (win.empty()) return R::failure(err::file_not_found);
  return R::success("\\\\?\\" + win);
}

WinError SimFiles::flush_file_buffers(const FileHandle& h) {
  SimFile* f = file_of(h);
  if (!f) return err::invalid_handle;
  if (!writes(f->access)) return err::access_denied;
  {
    std::lock_guard lock(inject_mu_);
    if (flush_failures_ > 0) {
      --flush_failures_;
      return flush_code_;
    }
  }
  return ::fsync(f->fd.get()) == 0 ? err::success : errno_to_win(errno);
}

Result<std::uint32_t> SimFiles::read_file(const FileHandle& h, void* buffer, std::uint32_t size) {
  using R = Result<std::uint32_t>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  if (f->dir || !(f->access & rights::file_read_data)) return R::failure(err::access_denied);
  ssize_t n = ::pread(f->fd.get(), buffer, size, static_cast<off_t>(f->pos));
  if (n < 0) return R::failure(errno_to_win(errno));
  f->pos += static_cast<std::uint64_t>(n);
  return R::success(static_cast<std::uint32_t>(n));
}

Result<std::uint32_t> SimFiles::write_file(const FileHandle& h, const void* data, std::uint32_t size) {
  using R = Result<std::uint32_t>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  if (f->dir || !writes(f->access)) return R::failure(err::access_denied);
  if (f->append_only) {
    struct stat st;
    ::fstat(f->fd.get(), &st);
    f->pos = static_cast<std::uint64_t>(st.st_size);
  }
  ssize_t n = ::pwrite(f->fd.get(), data, size, static_cast<off_t>(f->pos));
  if (n < 0) return R::failure(errno_to_win(errno));
  f->pos += static_cast<std::uint64_t>(n);
  return R::success(static_cast<std::uint32_t>(n));
}

Result<std::uint64_t> SimFiles::set_file_pointer(const FileHandle& h, std::int64_t distance,
                                                 std::uint32_t method) {
  using R = Result<std::uint64_t>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  std::int64_t base = 0;
  if (method == 1) {
    base = static_cast<std::int64_t>(f->pos);
  } else if (method == 2) {
    struct stat st;
    ::fstat(f->fd.get(), &st);
    base = st.st_size;
  } else if (method != 0) {
    return R::failure(err::invalid_parameter);
  }
  if (base + distance < 0) return R::failure(131);  // ERROR_NEGATIVE_SEEK
  f->pos = static_cast<std::uint64_t>(base + distance);
  return R::success(f->pos);
}

WinError SimFiles::set_end_of_file(const FileHandle& h) {
  SimFile* f = file_of(h);
  if (!f) return err::invalid_handle;
  if (f->dir || !(f->access & rights::file_write_data)) return err::access_denied;
  return ::ftruncate(f->fd.get(), static_cast<off_t>(f->pos)) == 0 ? err::success : errno_to_win(errno);
}

WinError SimFiles::set_file_time(const FileHandle& h, const std::uint64_t* creation,
                                 const std::uint64_t* last_access, const std::uint64_t* last_write) {
  SimFile* f = file_of(h);
  if (!f) return err::invalid_handle;
  if (!(f->access & rights::file_write_attributes)) return err::access_denied;
  struct timespec ts[2];
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_nsec = UTIME_OMIT;
  if (last_access) ts[0] = from_filetime(*last_access);
  if (last_write) ts[1] = from_filetime(*last_write);
  if (::futimens(f->fd.get(), ts) != 0) return errno_to_win(errno);
  if (creation) {
    Meta m = read_meta(f->fd.get());
    m.creation = *creation;
    write_meta(f->fd.get(), m);
  }
  return err::success;
}

// The folder an open object sits in now, and its name there.
WinError SimFiles::parent_of(SimFile* f, Fd& dir, std::string& name) const {
  std::string p = fd_host_path(f->fd.get());
  if (p.empty() || win_of_host(p).size() <= 3) return err::access_denied;
  dir = Fd(::open(host_dirname(p).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return err::file_not_found;
  name = host_basename(p);
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || key_of(st) != f->key)
    return err::file_not_found;
  return err::success;
}

// The identity of the folder a walk found an entry in.
NodeKey SimFiles::dir_key_of(int dir, const Loc* loc) {
  if (loc && loc->dir_key) return *loc->dir_key;
  struct stat st {};
  ::fstat(dir, &st);
  return key_of(st);
}

// Moves the entry `src_name` of `src_dir` to `dst_name` in `dst_dir`, with
// the checks Windows makes on the target. `open_target_folder`: the rename
// names its destination by path, so Windows opens that folder for writing.
// `dst` and `src`: the two as the caller's walks just found them (what
// stands there, if anything, and the folders' identities), else they are
// looked at here.
WinError SimFiles::rename_entry(int src_dir, const std::string& src_name, int dst_dir,
                                const std::string& dst_name, bool replace, bool open_target_folder,
                                const Loc* dst, const Loc* src) {
  struct stat sst;
  if (src && src->exists) {
    sst = src->st;
  } else if (::fstatat(src_dir, src_name.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0) {
    return err::file_not_found;
  }
  const NodeKey dst_dir_key = dir_key_of(dst_dir, dst);
  if (sst.st_dev != dst_dir_key.first) return err::not_same_device;
  if (open_target_folder &&
      !share_check(dst_dir_key, rights::file_write_data | rights::synchronize, file_share::all))
    return err::sharing_violation;
  std::optional<std::string> existing;
  struct stat tst {};
  std::optional<Meta> known_meta;
  if (dst) {
    if (dst->exists) {
      existing = dst->name;
      tst = dst->st;
      known_meta = dst->meta;
    }
  } else {
    existing = match_in(dst_dir, dst_name);
    if (existing && ::fstatat(dst_dir, existing->c_str(), &tst, AT_SYMLINK_NOFOLLOW) != 0)
      return err::access_denied;
  }
  if (existing) {
    bool same_entry =
        key_of(tst) == key_of(sst) && dir_key_of(src_dir, src) == dst_dir_key && *existing == src_name;
    if (!same_entry) {
      if (!replace) return err::already_exists;
      if (S_ISDIR(tst.st_mode)) return err::access_denied;
      if (!known_meta) {
        Fd te = open_entry(dst_dir, *existing, false);
        known_meta = te.ok() ? read_meta(te.get()) : Meta{};
      }
      const Meta& tm = *known_meta;
      if (tm.has_attrs && (tm.attrs & file_attr::readonly)) return err::access_denied;
      if (!share_check(key_of(tst), rights::delete_, file_share::all)) return err::sharing_violation;
      if (key_of(tst) == key_of(sst)) {
        // Two names of one file: the source name goes, the target name stays.
        if (::unlinkat(src_dir, src_name.c_str(), 0) != 0) return errno_to_win(errno);
      } else if (::renameat(src_dir, src_name.c_str(), dst_dir, existing->c_str()) != 0) {
        return errno_to_win(errno);
      }
      if (*existing != dst_name && ::renameat(dst_dir, existing->c_str(), dst_dir, dst_name.c_str()) != 0)
        return errno_to_win(errno);
      return err::success;
    }
  }
  if (::renameat(src_dir, src_name.c_str(), dst_dir, dst_name.c_str()) != 0)
    return errno == EINVAL ? err::sharing_violation : errno_to_win(errno);
  return err::success;
}

WinError SimFiles::set_rename_information(const FileHandle& h, bool replace, const FileHandle* root,
                                          std::string_view new_name) {
  SimFile* f = file_of(h);
  if (!f) return err::invalid_handle;
  if (!deletes(f->access)) return err::access_denied;
  Fd src_dir;
  std::string src_name;
  if (WinError e = parent_of(f, src_dir, src_name)) return e;
  if (root && root->valid()) {
    SimFile* r = file_of(*root);
    if (!r || !r->dir) return err::invalid_handle;
    if (!winpath::is_single_component(new_name)) return err::invalid_name;
    Fd d(::dup(r->fd.get()));
    return rename_entry(src_dir.get(), src_name, d.get(), std::string(new_name), replace, true);
  }
  std::string own_folder = winpath::parent(win_of_host(fd_host_path(f->fd.get())));
  if (winpath::is_single_component(new_name)) {
    if (WinError e = check_add(own_folder, f->dir)) return e;
    return rename_entry(src_dir.get(), src_name, src_dir.get(), std::string(new_name), replace, false);
  }
  Loc dst;
  if (WinError e = locate(new_name, false, dst)) return e;
  if (dst.is_root) return err::access_denied;
  if (winpath::drive_letter(dst.win) != f->drive) return err::not_same_device;
  if (WinError e = check_add(winpath::parent(dst.win), f->dir)) return e;
  return rename_entry(src_dir.get(), src_name, dst.dir.get(), dst.given, replace, true);
}

WinError SimFiles::set_disposition_information(const FileHandle& h, bool delete_file) {
  SimFile* f = file_of(h);
  if (!f) return err::invalid_handle;
  if (!deletes(f->access)) return err::access_denied;
  if (delete_file) {
    Meta m = read_meta(f->fd.get());
    if (m.has_attrs && (m.attrs & file_attr::readonly) && !f->dir) return err::access_denied;
    if (f->dir && !dir_empty(f->fd.get())) return err::dir_not_empty;
    if (win_of_host(fd_host_path(f->fd.get())).size() <= 3) return err::access_denied;
  }
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.nodes[f->key].delete_pending = delete_file;
  return err::success;
}

Result<SecurityDescriptor> SimFiles::get_security_info(const FileHandle& h, std::uint32_t info) {
  using R = Result<SecurityDescriptor>;
  SimFile* f = file_of(h);
  if (!f) return R::failure(err::invalid_handle);
  if (!(f->access & rights::read_control)) return R::failure(err::access_denied);
  std::string win = win_of_host(fd_host_path(f->fd.get()));
  if (win.empty()) return R::failure(err::access_denied);
  Loc loc;
  if (WinError e = locate(win, false, loc)) return R::failure(e);
  if (!loc.exists) return R::failure(err::file_not_found);
  if (loc.meta.sd_unreadable) return R::failure(err::access_denied);
  return R::success(
      with_descriptor(loc, [&](const SecurityDescriptor& sd) { return select_parts(sd, info); }));
}

WinError SimFiles::create_directory(std::string_view path, const SecurityAttributes* security) {
  ReadCall read_call;
  Loc loc;
  if (WinError e = locate(path, false, loc)) return e;
  if (loc.exists) return err::already_exists;
  std::optional<SecurityDescriptor> sd;
  if (security) sd = security->descriptor;
  return create_entry(loc, true, sd, 0);
}

// Checks that the entry itself could be opened for DELETE now.
WinError SimFiles::deletable(const Loc& loc) {
  if (loc.meta.deny) return err::access_denied;
  if (WinError e = check_access(loc, rights::delete_)) return e;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    if (delete_pending(t, key_of(loc.st))) return err::access_denied;
  }
  if (!share_check(key_of(loc.st), rights::delete_, file_share::all)) return err::sharing_violation;
  return err::success;
}

WinError SimFiles::remove_directory(std::string_view path) {
  ReadCall read_call;
  Loc loc;
  if (WinError e = locate(path, false, loc)) return e;
  if (!loc.exists) return err::file_not_found;
  if (loc.is_root) return err::access_denied;
  if (!S_ISDIR(loc.st.st_mode)) return err::not_a_directory;
  if (WinError e = deletable(loc)) return e;
  if (::unlinkat(loc.dir.get(), loc.name.c_str(), AT_REMOVEDIR) != 0) return errno_to_win(errno);
  return err::success;
}

WinError SimFiles::delete_file(std::string_view path) {
  ReadCall read_call;
  Loc loc;
  if (WinError e = locate(path, false, loc)) return e;
  if (!loc.exists) return err::file_not_found;
  if (loc.is_root || S_ISDIR(loc.st.st_mode)) return err::access_denied;
  if (loc.meta.has_attrs && (loc.meta.attrs & file_attr::readonly)) return err::access_denied;
  if (WinError e = deletable(loc)) return e;
  if (::unlinkat(loc.dir.get(), loc.name.c_str(), 0) != 0) return errno_to_win(errno);
  return err::success;
}

WinError SimFiles::move_file_ex(std::string_view existing, std::string_view new_path, std::uint32_t flags) {
  ReadCall read_call;
  Loc src;
  if (WinError e = locate(existing, false, src)) return e;
  if (!src.exists) return err::file_not_found;
  if (src.is_root) return err::access_denied;
  Loc dst;
  if (WinError e = locate(new_path, false, dst)) return e;
  if (dst.is_root) return err::access_denied;
  if (WinError e = deletable(src)) return e;
  bool replace = flags & move_flag::replace_existing;
  if (dst.dir_sd) {
    Loc folder;
    folder.exists = true;
    folder.meta.sd = dst.dir_sd;
    if (WinError e = may_add(folder, S_ISDIR(src.st.st_mode))) return e;
  } else if (WinError e = check_add(winpath::parent(dst.win), S_ISDIR(src.st.st_mode))) {
    return e;
  }
  if (winpath::drive_letter(src.win) != winpath::drive_letter(dst.win)) {
    if (!(flags & move_flag::copy_allowed) || S_ISDIR(src.st.st_mode)) return err::not_same_device;
    if (WinError e = copy_file(src.win, dst.win, !replace))
      return e == err::file_exists ? err::already_exists : e;
    return delete_file(src.win);
  }
  return rename_entry(src.dir.get(), src.name, dst.dir.get(), dst.given, replace, true, &dst, &src);
}

WinError SimFiles::copy_file(std::string_view existing, std::string_view new_path, bool fail_if_exists) {
  ReadCall read_call;
  Loc src;
  if (WinError e = locate(existing, true, src)) return e;
  if (!src.exists) return err::file_not_found;
  if (S_ISDIR(src.st.st_mode)) return err::access_denied;
  auto in = open_loc(src, rights::file_generic_read, file_share::read, false);
  if (!in.ok()) return in.error;
  bool existed = false;
  auto out = create_file(new_path, rights::file_generic_write, file_share::none, nullptr,
                         fail_if_exists ? disposition::create_new : disposition::create_always, 0, &existed);
  if (!out.ok()) return out.error;
  SimFile* fi = file_of(in.value);
  SimFile* fo = file_of(out.value);
  char buf[65536];
  off_t off = 0;
  while (true) {
    ssize_t n = ::pread(fi->fd.get(), buf, sizeof buf, off);
    if (n < 0) return errno_to_win(errno);
    if (n == 0) break;
    if (::pwrite(fo->fd.get(), buf, static_cast<std::size_t>(n), off) != n) return errno_to_win(errno);
    off += n;
  }
  // A copy of a program is a program: the host's execute bit goes with the content.
  if (src.st.st_mode & S_IXUSR) ::fchmod(fo->fd.get(), 0755);
  Meta m = read_meta(fo->fd.get());
  m.has_attrs = true;
  m.attrs = (src.meta.has_attrs ? src.meta.attrs : 0) | file_attr::archive;
  write_meta(fo->fd.get(), m);
  struct timespec ts[2] = {src.st.st_atim, src.st.st_mtim};
  ::futimens(fo->fd.get(), ts);
  return err::success;
}

Result<FileAttributeData> SimFiles::get_file_attributes(std::string_view path) {
  ReadCall read_call;
  using R = Result<FileAttributeData>;
  Loc loc;
  if (WinError e = locate(path, false, loc)) return R::failure(e);
  if (!loc.exists) return R::failure(err::file_not_found);
  return R::success(attribute_data(loc.st, loc.meta));
}

FileAttributeData SimFiles::attribute_data(const struct stat& st, const Meta& m) {
  FileAttributeData d;
  d.attributes = attributes_of(st, m);
  d.last_write_time = to_filetime(st.st_mtim);
  d.last_access_time = to_filetime(st.st_atim);
  d.creation_time = m.creation ? *m.creation : d.last_write_time;
  d.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  return d;
}

WinError SimFiles::set_file_attributes(std::string_view path, std::uint32_t attributes) {
  ReadCall read_call;
  Loc loc;
  if (WinError e = locate(path, false, loc)) return e;
  if (!loc.exists) return err::file_not_found;
  if (WinError e = check_access(loc, rights::file_write_attributes)) return e;
  Fd e = loc.is_root ? Fd(::dup(loc.dir.get())) : open_entry(loc.dir.get(), loc.name, false);
  if (!e.ok()) return errno_to_win(errno);
  Meta m = read_meta(e.get());
  m.has_attrs = true;
  m.attrs = attributes & kSettableAttrs;
  return write_meta(e.get(), m) ? err::success : err::access_denied;
}

Result<std::vector<FindData>> SimFiles::list_directory(std::string_view path) {
  ReadCall read_call;
  using R = Result<std::vector<FindData>>;
  Loc loc;
  if (WinError e = locate(path, true, loc)) return R::failure(e);
  if (!loc.exists) return R::failure(err::path_not_found);
  if (!S_ISDIR(loc.st.st_mode)) return R::failure(err::not_a_directory);
  if (loc.meta.deny) return R::failure(err::access_denied);
  if (WinError e = check_access(loc, rights::file_read_data)) return R::failure(e);
  Fd d = loc.is_root
             ? Fd(::dup(loc.dir.get()))
             : Fd(::openat(loc.dir.get(), loc.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.ok()) return R::failure(errno_to_win(errno));
  std::vector<FindData> out;
  int d2 = ::dup(d.get());
  DIR* dir = ::fdopendir(d2);
  if (!dir) {
    ::close(d2);
    return R::failure(err::access_denied);
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(d.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    Fd ef = open_entry(d.get(), n, false);
    Meta m = ef.ok() ? read_meta(ef.get()) : Meta{};
    FindData fd;
    static_cast<FileAttributeData&>(fd) = attribute_data(st, m);
    fd.name = n;
    fd.reparse_tag = tag_of(m);
    out.push_back(std::move(fd));
  }
  ::closedir(dir);
  return R::success(std::move(out));
}

Result<SecurityDescriptor> SimFiles::get_file_security(std::string_view path, std::uint32_t info) {
  ReadCall read_call;
  using R = Result<SecurityDescriptor>;
  Loc loc;
  if (WinError e = locate(path, true, loc, false)) return R::failure(e);
  if (!loc.exists) return R::failure(err::file_not_found);
  if (loc.meta.sd_unreadable || loc.meta.deny) return R::failure(err::access_denied);
  if (WinError e = check_access(loc, rights::read_control)) return R::failure(e);
  return R::success(
      with_descriptor(loc, [&](const SecurityDescriptor& sd) { return select_parts(sd, info); }));
}

// A drive root of the machine answers its volume's GUID path: the profile's
// "guid" of the drive's entry under the system facts' "volumes", else one
// made from the letter, so every drive has its own stable name.
Result<std::string> SimFiles::get_volume_name_for_volume_mount_point(std::string_view mount_point) {
  using R = Result<std::string>;
  const std::string mp(mount_point);
  if (mp.empty() || mp.back() != '\\') return R::failure(err::invalid_name);
  const std::string path = winpath::normalize(mp);
  const char letter = winpath::drive_letter(path);
  if (letter == '\0' || path.size() != 3) return R::failure(err::not_a_reparse_point);
  const char upper = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  struct stat st {};
  const std::string host = drive_host_root(*ctx_, upper);
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return R::failure(err::file_not_found);
  std::string guid;
  const nlohmann::json volumes = ctx_->section("system").value("volumes", nlohmann::json::object());
  const std::string key(1, upper);
  if (volumes.contains(key) && volumes[key].is_object()) guid = volumes[key].value("guid", "");
  if (guid.empty()) {
    char made[48];
    std::snprintf(made, sizeof made, "5d1a0c00-0000-4000-8000-0000000000%02x",
                  static_cast<unsigned char>(upper));
    guid = made;
  }
  return R::success("\\\\?\\Volume{" + guid + "}\\");
}

// A drive root of the machine answers its volume's facts: the file system
// and label of the drive's entry under the system facts' "volumes" (a test
// control's "file_systems" override first), NTFS and no label by default.
// An empty file-system name is a volume no file system recognises (RAW).
Result<VolumeInformation> SimFiles::get_volume_information(std::string_view root) {
  using R = Result<VolumeInformation>;
  const std::string mp(root);
  if (mp.empty() || (mp.back() != '\\' && mp.back() != '/')) return R::failure(err::invalid_name);
  const std::string path = winpath::normalize(mp);
  const char letter = winpath::drive_letter(path);
  if (letter == '\0' || path.size() != 3) return R::failure(err::dir_not_root);
  const char upper = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  struct stat st {};
  const std::string host = drive_host_root(*ctx_, upper);
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return R::failure(err::path_not_found);
  const std::string key(1, upper);
  const nlohmann::json volumes = ctx_->section("system").value("volumes", nlohmann::json::object());
  const nlohmann::json entry =
      volumes.contains(key) && volumes[key].is_object() ? volumes[key] : nlohmann::json::object();
  VolumeInformation v;
  v.file_system_name = entry.value("file_system", std::string("NTFS"));
  v.volume_name = entry.value("label", std::string());
  const nlohmann::json over = ctx_->state("system").read();
  if (over.is_object() && over.contains("file_systems") && over["file_systems"].is_object() &&
      over["file_systems"].contains(key) && over["file_systems"][key].is_string())
    v.file_system_name = over["file_systems"][key].get<std::string>();
  if (v.file_system_name.empty()) return R::failure(err::unrecognized_volume);
  v.serial_number = volume_serial(upper);
  v.max_component_length = 255;
  // What NTFS answers on Windows 11 (case-preserving, ACLs, reparse points,
  // sparse files, object ids, hard links, ...).
  v.file_system_flags = winpath::iequals(v.file_system_name, "NTFS") ? 0x03E706FFu : 0x00000006u;
  return R::success(std::move(v));
}

WinError SimFiles::set_file_security(std::string_view path, std::uint32_t info,
                                     const SecurityDescriptor& sd) {
  ReadCall read_call;
  Loc loc;
  if (WinError e = locate(path, true, loc)) return e;
  if (!loc.exists) return err::file_not_found;
  if (loc.meta.deny) return err::access_denied;
  std::uint32_t need = 0;
  if (info & security_info::dacl) need |= rights::write_dac;
  if (info & (security_info::owner | security_info::group)) need |= rights::write_owner;
  if (WinError e = check_access(loc, need)) return e;
  if (info & security_info::owner)
    if (WinError e = check_owner(sd.owner)) return e;
  SecurityDescriptor cur = descriptor_of(loc);
  if (info & security_info::owner) cur.owner = sd.owner;
  if (info & security_info::group) cur.group = sd.group;
  if (info & security_info::dacl) {
    cur.dacl_present = sd.dacl_present;
    cur.dacl_null = sd.dacl_null;
    cur.dacl = sd.dacl;
    cur.control = static_cast<std::uint16_t>((cur.control & ~sd_control::dacl_protected) |
                                             (sd.control & sd_control::dacl_protected));
  }
  if (info & security_info::sacl) {
    cur.sacl_present = sd.sacl_present;
    cur.sacl_null = sd.sacl_null;
    cur.sacl = sd.sacl;
  }
  return store_descriptor(loc, cur);
}

WinError SimFiles::store_descriptor(const Loc& loc, const SecurityDescriptor& sd) {
  Fd e = loc.is_root ? Fd(::dup(loc.dir.get())) : open_entry(loc.dir.get(), loc.name, false);
  if (!e.ok()) return errno_to_win(errno);
  Meta m = read_meta(e.get());
  m.sd = std::make_shared<const SecurityDescriptor>(sd);
  return write_meta(e.get(), m) ? err::success : err::access_denied;
}

}  // namespace simfs

std::unique_ptr<platform::Files> make_files(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<simfs::SimFiles>(std::move(ctx));
}

int host_fd_of(const FileHandle& file) noexcept {
  const auto* f = dynamic_cast<const simfs::SimFile*>(file.object());
  return f ? f->fd.get() : -1;
}

}  // namespace tavrin::platform::sim

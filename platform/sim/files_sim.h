// Internal to the sim's file layer: the simulated Files facility, NTFS
// semantics over real host files under the sim root.
//
// Every entry is a real host file or folder below <root>/drives/<L>; what NTFS
// keeps beside the data lives in one extended attribute of the host entry
// (files_meta.h), so it follows the entry through renames, is shared by hard
// links (one inode, as one NTFS file record) and is seen by every process on
// the root. A link or junction is a host file or folder carrying reparse data;
// the sim never makes host symlinks, and it walks paths itself one component
// at a time with openat and O_NOFOLLOW, following reparse points only where
// Windows would (files_walk.cpp), through what the folder cache keeps
// (folder_cache.h). Open handles are recorded per host inode (files_host.h).
//
// The calls of the facility are in files_sim.cpp, the walk and the access
// checks on what it finds in files_walk.cpp, the seeding of a new root and the
// test controls in files_control.cpp.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "files_host.h"
#include "files_meta.h"
#include "folder_cache.h"
#include "identity.h"
#include "sim_context.h"
#include "tavrin/platform/files.h"

namespace tavrin::platform::sim::simfs {

inline constexpr int kMaxReparseDepth = 31;

// ---------------------------------------------------------------------------
// What a path walk finds

// The folder a located entry sits in: a descriptor of its own, or one the
// folder cache keeps, shared so that the cache letting the folder go does not
// close it under the caller.
class DirRef {
 public:
  DirRef() = default;
  DirRef(Fd fd) : own_(std::move(fd)) {}  // NOLINT(google-explicit-constructor)
  explicit DirRef(std::shared_ptr<const Fd> kept) : kept_(std::move(kept)) {}
  int get() const { return kept_ ? kept_->get() : own_.get(); }
  bool ok() const { return get() >= 0; }
  // The folder the cache keeps, shared again; nullptr for one of its own.
  const std::shared_ptr<const Fd>& kept() const { return kept_; }

 private:
  Fd own_;
  std::shared_ptr<const Fd> kept_;
};

// An entry located by its parent folder and its name.
struct Loc {
  DirRef dir;  // the parent folder; for a drive root, the root itself
  bool is_root = false;
  std::string name;   // stored spelling when it exists, else as given
  std::string given;  // the last component as the caller spelled it
  std::string win;    // Windows path of the entry, stored spellings
  bool exists = false;
  struct stat st {};
  Meta meta;
  Fd made;                         // a file the call just made, open for reading and writing
  Fd looked;                       // the entry itself, opened read-only to read its metadata
  std::optional<NodeKey> dir_key;  // identity of `dir`, when a kept folder's
  // The own descriptor of the folder `dir` (when kept, read and not inherited).
  std::shared_ptr<const SecurityDescriptor> dir_sd;
  // The look at the folder cache that found the entry through kept folders
  // only (FolderCache::id and generation), 0 when the walk was another.
  std::uint64_t seen_cache = 0;
  std::uint64_t seen_generation = 0;
};

class SimFiles : public platform::Files {
 public:
  explicit SimFiles(std::shared_ptr<SimContext> ctx);

  const SimContext& ctx() const { return *ctx_; }

  // --- Files ---------------------------------------------------------------

  Result<FileHandle> create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                                 const SecurityAttributes* security, std::uint32_t disp, std::uint32_t flags,
                                 bool* existed) override;
  Result<FileHandle> nt_create_file(const FileHandle& parent, std::string_view name, std::uint32_t access,
                                    std::uint32_t file_attributes, std::uint32_t share, std::uint32_t disp,
                                    std::uint32_t options) override;
  Result<FileInformation> get_file_information(const FileHandle& h) override;
  Result<FileBasicInfo> get_file_basic_info(const FileHandle& h) override;
  Result<std::pair<std::uint32_t, std::uint32_t>> get_attribute_tag(const FileHandle& h) override;
  Result<ReparseData> get_reparse_point(const FileHandle& h) override;
  Result<std::string> get_final_path_name(const FileHandle& h, std::uint32_t) override;
  WinError flush_file_buffers(const FileHandle& h) override;
  Result<std::uint32_t> read_file(const FileHandle& h, void* buffer, std::uint32_t size) override;
  Result<std::uint32_t> write_file(const FileHandle& h, const void* data, std::uint32_t size) override;
  Result<std::uint64_t> set_file_pointer(const FileHandle& h, std::int64_t distance,
                                         std::uint32_t method) override;
  WinError set_end_of_file(const FileHandle& h) override;
  WinError set_file_time(const FileHandle& h, const std::uint64_t* creation, const std::uint64_t* last_access,
                         const std::uint64_t* last_write) override;
  WinError set_rename_information(const FileHandle& h, bool replace, const FileHandle* root,
                                  std::string_view new_name) override;
  WinError set_disposition_information(const FileHandle& h, bool delete_file) override;
  Result<SecurityDescriptor> get_security_info(const FileHandle& h, std::uint32_t info) override;

  // --- Paths ---------------------------------------------------------------

  WinError create_directory(std::string_view path, const SecurityAttributes* security) override;
  WinError remove_directory(std::string_view path) override;
  WinError delete_file(std::string_view path) override;
  WinError move_file_ex(std::string_view existing, std::string_view new_path, std::uint32_t flags) override;
  WinError copy_file(std::string_view existing, std::string_view new_path, bool fail_if_exists) override;
  Result<FileAttributeData> get_file_attributes(std::string_view path) override;
  WinError set_file_attributes(std::string_view path, std::uint32_t attributes) override;
  Result<std::vector<FindData>> list_directory(std::string_view path) override;
  Result<SecurityDescriptor> get_file_security(std::string_view path, std::uint32_t info) override;
  Result<std::string> get_volume_name_for_volume_mount_point(std::string_view mount_point) override;
  Result<VolumeInformation> get_volume_information(std::string_view root) override;
  WinError set_file_security(std::string_view path, std::uint32_t info,
                             const SecurityDescriptor& sd) override;

  // --- Control (files_control.cpp) ----------------------------------------

  WinError plant(std::string_view path, bool dir, const Reparse& r);
  WinError junction_in_place(std::string_view path, std::string_view target);
  WinError hard_link(std::string_view path, std::string_view existing);
  WinError update_meta(std::string_view path, const std::function<void(Meta&)>& fn);
  WinError force_sharing(std::string_view path, int count);
  void set_creator_owner(std::string_view sid);
  void fail_flushes(int count, WinError code);

 private:
  static constexpr const char* kDefaultRootSddl =
      "O:SYG:SYD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
      "(A;;LC;;;AU)(A;OICIIO;SDGXGWGR;;;AU)";

  // --- The path walk (files_walk.cpp) ---------------------------------------

  WinError locate(std::string_view path, bool follow_final, Loc& out, bool times = true) const;
  void remember_look(std::string_view path, const Loc& out) const;
  void seen_through_cache(Loc& out) const;
  WinError locate_exclusive(char letter, std::vector<std::string> comps, bool follow_final, Loc& out,
                            bool times, std::unique_lock<std::shared_mutex>& lock) const;
  std::optional<WinError> locate_kept(char letter, std::vector<std::string> comps, bool follow_final,
                                      Loc& out, bool times) const;
  WinError locate_uncached(char letter, std::vector<std::string> comps, bool follow_final, Loc& out) const;
  WinError walk_uncached(Fd cur, char letter, std::vector<std::string> comps, std::size_t from, int depth,
                         bool follow_final, Loc& out) const;
  static WinError found_root(const FolderCache::Folder& root, char letter, Loc& out);
  static WinError found_missing(const FolderCache::Folder& folder, char letter,
                                const std::vector<std::string>& comps, std::size_t i, Loc& out);
  static WinError found_entry(const FolderCache::Folder& folder, const std::string& given, char letter,
                              const std::vector<std::string>& comps, std::size_t i, const struct stat& st,
                              const Meta& meta, Loc& out);
  static bool redirect(const Meta& link, std::size_t i, char& letter, std::vector<std::string>& comps);
  std::string win_of_host(const std::string& host) const;

  // --- Descriptors and access checks on what a walk found (files_walk.cpp) --

  // Calls `fn` with the effective descriptor of an existing entry: its own
  // one as it is kept, or the one it inherits (when it was made outside the
  // file layer) made for the call.
  template <class Fn>
  decltype(auto) with_descriptor(const Loc& loc, Fn&& fn) const {
    if (loc.meta.sd) return fn(*loc.meta.sd);
    const SecurityDescriptor inherited = descriptor_of(loc);
    return fn(inherited);
  }
  SecurityDescriptor descriptor_of(const Loc& loc, int depth = 0) const;
  SecurityDescriptor parent_descriptor(const Loc& loc) const;
  SecurityDescriptor default_root_descriptor() const;
  WinError check_access(const Loc& loc, std::uint32_t desired) const;
  std::shared_ptr<const TokenSids> current_token_sids() const;
  WinError check_add(const std::string& folder, bool dir) const;
  WinError may_add(const Loc& folder, bool dir) const;
  WinError check_owner(const std::string& owner) const;

  // --- Entries and handles (files_sim.cpp) -----------------------------------

  static SimFile* file_of(const FileHandle& h) { return dynamic_cast<SimFile*>(h.object()); }
  static std::uint32_t volume_serial(char drive) { return 0x5A1D0000u + static_cast<std::uint32_t>(drive); }
  static FileAttributeData attribute_data(const struct stat& st, const Meta& m);
  bool seen_stands(const SimFile& f) const;
  static NodeKey dir_key_of(int dir, const Loc* loc);
  std::string creator_owner() const;
  bool share_check(const NodeKey& key, std::uint32_t access, std::uint32_t share);
  Result<FileHandle> open_loc(Loc& loc, std::uint32_t access, std::uint32_t share, bool delete_on_close,
                              bool created = false);
  WinError create_entry(Loc& loc, bool dir, const std::optional<SecurityDescriptor>& given,
                        std::uint32_t attrs);
  WinError parent_of(SimFile* f, Fd& dir, std::string& name) const;
  WinError rename_entry(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                        bool replace, bool open_target_folder, const Loc* dst = nullptr,
                        const Loc* src = nullptr);
  WinError deletable(const Loc& loc);
  WinError store_descriptor(const Loc& loc, const SecurityDescriptor& sd);

  // --- Seeding and control (files_control.cpp) ------------------------------

  WinError set_reparse(const Loc& loc, const Reparse& r);
  void seed_stock_files(const nlohmann::json& sec);
  void seed_user_files(const nlohmann::json& sec);
  void seed();

  Meta read_meta(int fd) const { return load_meta(fd, store_); }
  bool write_meta(int fd, const Meta& m) const { return save_meta(fd, m, store_); }

  // The host folder of drive `letter` (either case): drive_host_root's
  // answer, made once for every letter; "" for a character that is none.
  const std::string& drive_root(char letter) const;

  std::shared_ptr<SimContext> ctx_;
  std::array<std::string, 26> drive_roots_;  // A to Z
  mutable DescriptorStore store_;
  std::string real_drives_;
  mutable FolderCache folders_;
  mutable std::mutex inject_mu_;
  mutable std::mutex sids_mu_;
  mutable std::shared_ptr<const TokenSids> sids_;  // of sids_identity_
  mutable std::shared_ptr<const SimIdentity> sids_identity_;
  std::map<NodeKey, int> forced_;  // injected sharing violations left per entry
  int flush_failures_ = 0;
  WinError flush_code_ = 1117;
  std::string creator_owner_;
};

}  // namespace tavrin::platform::sim::simfs

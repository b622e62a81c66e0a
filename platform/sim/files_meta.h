// Internal to the sim's file layer: file metadata and descriptors. What NTFS
// keeps beside the data (security descriptor, attribute bits, reparse data,
// creation time) lives in one extended attribute of the host entry; the
// descriptor itself is kept once per distinct descriptor in the root's
// descriptor store and named from the attribute. Also here: the descriptor a
// new entry inherits, and the rights a descriptor grants the process token.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/security.h"

namespace tavrin::platform::sim::simfs {

inline constexpr const char* kMetaAttr = "user.tavrin.meta";
inline constexpr std::uint32_t kSettableAttrs = file_attr::readonly | file_attr::hidden | file_attr::system |
                                                file_attr::archive | file_attr::temporary |
                                                file_attr::not_content_indexed;

// ---------------------------------------------------------------------------
// Metadata kept beside each entry

enum class ReparseKind { none, symlink, junction, mount_point, other };

struct Reparse {
  ReparseKind kind = ReparseKind::none;
  std::uint32_t tag = 0;
  std::string target;  // Windows path (or relative text for a relative symlink)
  bool relative = false;
};

struct Meta {
  // Shared, never changed in place: the descriptor store and every copy of
  // an entry's metadata hold one object.
  std::shared_ptr<const SecurityDescriptor> sd;
  std::uint32_t attrs = 0;
  bool has_attrs = false;
  Reparse reparse;
  std::optional<std::uint64_t> creation;
  bool deny = false;
  bool sd_unreadable = false;
};

// Descriptors kept once for every entry that has the same one, as NTFS keeps
// them once in its security stream: an entry's metadata names its descriptor
// by the hash of the descriptor's text, and the text is a write-once file
// "<root>/descriptors/<hash>". The metadata of an entry then stays small
// enough for the host file system to keep inside the inode, so making,
// syncing and dropping an entry costs no block of its own for it. A text is
// never changed once written, and every one read is checked against its
// hash, so what was read once is kept for the life of the process.
class DescriptorStore {
 public:
  explicit DescriptorStore(std::string dir);
  DescriptorStore(const DescriptorStore&) = delete;
  DescriptorStore& operator=(const DescriptorStore&) = delete;

  // The name of `sd` in the store, written there when it is not yet; "" when
  // it cannot be kept there (the metadata then holds the descriptor itself).
  std::string put(const SecurityDescriptor& sd);

  // The descriptor named `ref`; nullptr when the store has no such text or
  // the text there is not the one the name stands for.
  std::shared_ptr<const SecurityDescriptor> get(const std::string& ref) const;

 private:
  // FNV-1a of the text, 16 hex digits.
  static std::string name_of(const std::string& text);
  static std::optional<std::string> read_text(const std::string& path);

  // What every store of the process read or wrote, by name: a name stands for
  // one text wherever it is found.
  static std::mutex& known_mu();
  static std::map<std::string, std::shared_ptr<const SecurityDescriptor>>& known();
  static void remember(const std::string& ref, std::shared_ptr<const SecurityDescriptor> sd);

  // mu_ held.
  void remember_recent(const SecurityDescriptor& sd, const std::string& ref);

  static constexpr std::size_t kRecent = 8;
  std::string dir_;
  std::mutex mu_;
  std::set<std::string> written_;  // names known to be in this store
  std::vector<std::pair<SecurityDescriptor, std::string>>
      recent_;  // descriptors put lately, with their names
};

// What an entry whose descriptor cannot be read has: an empty list that
// grants nobody anything.
std::shared_ptr<const SecurityDescriptor> unreadable_descriptor();

// The metadata most entries carry, in the one form save_meta writes it:
// {"a":<attributes>,"r":"<descriptor name>","t":<creation>}, each part
// optional, read without the JSON reader; nullopt for any other text.
std::optional<Meta> short_meta(std::string_view text, const DescriptorStore& store);

// The metadata of the entry open at `fd`. Both spellings are read: the short
// one with the descriptor in `store`, and the long one of older roots with the
// descriptor inline. A descriptor the store cannot answer is unreadable and
// grants no access.
Meta load_meta(int fd, const DescriptorStore& store);

bool save_meta(int fd, const Meta& m, DescriptorStore& store);

inline bool follows(ReparseKind k) {
  return k == ReparseKind::symlink || k == ReparseKind::junction || k == ReparseKind::mount_point;
}

inline std::uint32_t attributes_of(const struct stat& st, const Meta& m) {
  std::uint32_t a = m.has_attrs ? (m.attrs & kSettableAttrs) : 0;
  if (S_ISDIR(st.st_mode)) a |= file_attr::directory;
  if (m.reparse.kind != ReparseKind::none) a |= file_attr::reparse_point;
  if (a == 0) a = file_attr::normal;
  return a;
}

inline std::uint32_t tag_of(const Meta& m) { return m.reparse.kind == ReparseKind::none ? 0 : m.reparse.tag; }

// GetSecurityInfo: only the parts of `sd` that `info` selects.
SecurityDescriptor select_parts(const SecurityDescriptor& sd, std::uint32_t info);

// ---------------------------------------------------------------------------
// Descriptor inheritance (CreatePrivateObjectSecurity, as NTFS applies it)

// The descriptor of a new entry: the parts the creator `given` holds, and
// what it inherits from the folder's descriptor `parent`.
SecurityDescriptor new_descriptor(const std::optional<SecurityDescriptor>& given,
                                  const SecurityDescriptor& parent, bool is_dir,
                                  const std::string& creator_owner);

// ---------------------------------------------------------------------------
// Access checks (AccessCheck against the process token)

// The SIDs of the token that match allow entries, and those that match deny
// entries only (the Administrators group of a filtered token), each in its
// canonical form (a SID that is none matches nothing).
struct TokenSids {
  std::vector<std::string> enabled;
  std::vector<std::string> deny_only;
};

TokenSids token_sids(const SimIdentity& who);

// The rights `sd` grants the token, out of `desired` (generic rights mapped).
std::uint32_t granted_rights(const SecurityDescriptor& sd, const TokenSids& t);

// Checks are off while the sim itself seeds the machine or a test plants
// entries as another program would.
inline thread_local int t_unchecked = 0;
struct Unchecked {
  Unchecked() { ++t_unchecked; }
  ~Unchecked() { --t_unchecked; }
  Unchecked(const Unchecked&) = delete;
  Unchecked& operator=(const Unchecked&) = delete;
};

}  // namespace tavrin::platform::sim::simfs

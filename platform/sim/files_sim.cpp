// Simulated Files: NTFS semantics over real host files under the sim root.
//
// Every entry is a real host file or folder below <root>/drives/<L>. What NTFS
// keeps beside the data (security descriptor, attribute bits, reparse data,
// creation time) lives in one extended attribute of the host entry, so it
// follows the entry through renames, is shared by hard links (one inode, as one
// NTFS file record) and is seen by every process on the root. The descriptor
// itself is kept once per distinct descriptor in the root's descriptor store
// and named from the attribute, which keeps the attribute inside the inode. A link or junction
// is a host file or folder carrying reparse data; the sim never makes host
// symlinks, and it walks paths itself one component at a time with openat and
// O_NOFOLLOW, following reparse points only where Windows would.
//
// Open handles are recorded per host inode in a table shared by every sim
// platform of the process, so share modes hold between the "processes" a test
// builds on one root.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "drive_map.h"
#include "host_access.h"
#include "identity.h"
#include "sim_context.h"
#include "sim_tools.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

constexpr const char* kMetaAttr = "user.tavrin.meta";
constexpr std::uint32_t kSettableAttrs = file_attr::readonly | file_attr::hidden | file_attr::system |
                                         file_attr::archive | file_attr::temporary |
                                         file_attr::not_content_indexed;
constexpr int kMaxReparseDepth = 31;

// ---------------------------------------------------------------------------
// Host helpers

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

std::uint64_t to_filetime(const struct timespec& ts) {
  return unix_ns_to_filetime(static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

std::uint64_t now_filetime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return to_filetime(ts);
}

struct timespec from_filetime(std::uint64_t ft) {
  std::int64_t ns = filetime_to_unix_ns(ft);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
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

// The entry of folder `dir` whose name equals `name` ignoring case (an exact
// spelling wins), or nullopt.
std::optional<std::string> match_in(int dir, std::string_view name) {
  int d2 = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d2 < 0) return std::nullopt;
  DIR* d = ::fdopendir(d2);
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
      if (n == name) break;
    }
  }
  ::closedir(d);
  return found;
}

// Opens an entry of `dir` on the entry itself (never through a host link).
// `for_io`: the descriptor is read or written, so it blocks as usual; one that
// only reads metadata keeps O_NONBLOCK, which no metadata call looks at.
Fd open_entry(int dir, const std::string& name, bool want_write, bool for_io = false) {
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

nlohmann::json aces_json(const std::vector<Ace>& aces) {
  nlohmann::json a = nlohmann::json::array();
  for (const Ace& e : aces)
    a.push_back({e.type, e.flags, e.mask, e.sid, e.object_type, e.inherited_object_type});
  return a;
}

std::vector<Ace> aces_from(const nlohmann::json& a) {
  std::vector<Ace> out;
  for (const auto& e : a)
    out.push_back(Ace{e[0].get<std::uint8_t>(), e[1].get<std::uint8_t>(), e[2].get<std::uint32_t>(),
                      e[3].get<std::string>(), e[4].get<std::string>(), e[5].get<std::string>()});
  return out;
}

nlohmann::json sd_json(const SecurityDescriptor& sd) {
  return {{"o", sd.owner},      {"g", sd.group},           {"dp", sd.dacl_present},
          {"dn", sd.dacl_null}, {"d", aces_json(sd.dacl)}, {"sp", sd.sacl_present},
          {"sn", sd.sacl_null}, {"s", aces_json(sd.sacl)}, {"c", sd.control}};
}

SecurityDescriptor sd_from(const nlohmann::json& j) {
  SecurityDescriptor sd;
  sd.owner = j.value("o", "");
  sd.group = j.value("g", "");
  sd.dacl_present = j.value("dp", false);
  sd.dacl_null = j.value("dn", false);
  sd.dacl = aces_from(j.value("d", nlohmann::json::array()));
  sd.sacl_present = j.value("sp", false);
  sd.sacl_null = j.value("sn", false);
  sd.sacl = aces_from(j.value("s", nlohmann::json::array()));
  sd.control = j.value("c", std::uint16_t{0});
  return sd;
}

const char* kind_name(ReparseKind k) {
  switch (k) {
    case ReparseKind::symlink:
      return "symlink";
    case ReparseKind::junction:
      return "junction";
    case ReparseKind::mount_point:
      return "mount_point";
    case ReparseKind::other:
      return "other";
    default:
      return "";
  }
}

ReparseKind kind_from(const std::string& s) {
  if (s == "symlink") return ReparseKind::symlink;
  if (s == "junction") return ReparseKind::junction;
  if (s == "mount_point") return ReparseKind::mount_point;
  if (s == "other") return ReparseKind::other;
  return ReparseKind::none;
}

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
  explicit DescriptorStore(std::string dir) : dir_(std::move(dir)) { ::mkdir(dir_.c_str(), 0700); }
  DescriptorStore(const DescriptorStore&) = delete;
  DescriptorStore& operator=(const DescriptorStore&) = delete;

  // The name of `sd` in the store, written there when it is not yet; "" when
  // it cannot be kept there (the metadata then holds the descriptor itself).
  std::string put(const SecurityDescriptor& sd) {
    {
      // The few descriptors a process gives its entries again and again.
      std::lock_guard lock(mu_);
      for (const auto& [known, ref] : recent_)
        if (known == sd) return ref;
    }
    const std::string text = sd_json(sd).dump();
    const std::string ref = name_of(text);
    std::lock_guard lock(mu_);
    if (written_.count(ref)) {
      remember_recent(sd, ref);
      return ref;
    }
    const std::string path = dir_ + "/" + ref;
    std::optional<std::string> there = read_text(path);
    if (!there) {
      static thread_local std::uint64_t serial = 0;
      const std::string tmp =
          path + "." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".tmp";
      Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      bool written =
          out.ok() && ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
      out = Fd();
      // Published whole under its final name at once; a text another process
      // published first stands.
      if (written && ::link(tmp.c_str(), path.c_str()) == 0) there = text;
      ::unlink(tmp.c_str());
      if (!there) there = read_text(path);
    }
    if (!there || *there != text) return "";  // another descriptor with the same hash keeps the name
    written_.insert(ref);
    remember(ref, std::make_shared<const SecurityDescriptor>(sd));
    remember_recent(sd, ref);
    return ref;
  }

  // The descriptor named `ref`; nullptr when the store has no such text or
  // the text there is not the one the name stands for.
  std::shared_ptr<const SecurityDescriptor> get(const std::string& ref) const {
    {
      std::lock_guard lock(known_mu());
      if (auto it = known().find(ref); it != known().end()) return it->second;
    }
    if (ref.size() != 16 || ref.find_first_not_of("0123456789abcdef") != std::string::npos) return nullptr;
    std::optional<std::string> text = read_text(dir_ + "/" + ref);
    if (!text || name_of(*text) != ref) return nullptr;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return nullptr;
    try {
      auto sd = std::make_shared<const SecurityDescriptor>(sd_from(j));
      remember(ref, sd);
      return sd;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  // FNV-1a of the text, 16 hex digits.
  static std::string name_of(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
  }

  static std::optional<std::string> read_text(const std::string& path) {
    Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return std::nullopt;
    std::string text;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > 65536) return std::nullopt;
    }
  }

  // What every store of the process read or wrote, by name: a name stands for
  // one text wherever it is found.
  static std::mutex& known_mu() {
    static std::mutex mu;
    return mu;
  }
  static std::map<std::string, std::shared_ptr<const SecurityDescriptor>>& known() {
    static std::map<std::string, std::shared_ptr<const SecurityDescriptor>> k;
    return k;
  }
  static void remember(const std::string& ref, std::shared_ptr<const SecurityDescriptor> sd) {
    std::lock_guard lock(known_mu());
    known().emplace(ref, std::move(sd));
  }

  // mu_ held.
  void remember_recent(const SecurityDescriptor& sd, const std::string& ref) {
    if (recent_.size() >= kRecent) recent_.erase(recent_.begin());
    recent_.emplace_back(sd, ref);
  }

  static constexpr std::size_t kRecent = 8;
  std::string dir_;
  std::mutex mu_;
  std::set<std::string> written_;  // names known to be in this store
  std::vector<std::pair<SecurityDescriptor, std::string>>
      recent_;  // descriptors put lately, with their names
};

// What an entry whose descriptor cannot be read has: an empty list that
// grants nobody anything.
std::shared_ptr<const SecurityDescriptor> unreadable_descriptor() {
  SecurityDescriptor sd;
  sd.dacl_present = true;
  return std::make_shared<const SecurityDescriptor>(std::move(sd));
}

// The metadata most entries carry, in the one form save_meta writes it:
// {"a":<attributes>,"r":"<descriptor name>","t":<creation>}, each part
// optional, read without the JSON reader; nullopt for any other text.
std::optional<Meta> short_meta(std::string_view text, const DescriptorStore& store) {
  Meta m;
  std::size_t i = 0;
  auto take = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  // An unsigned number as the JSON writer writes it (no leading zero); a
  // longer one, which could read as a float, is left to the JSON reader.
  auto number = [&](std::uint64_t& out) {
    const std::size_t start = i;
    out = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 19)
      out = out * 10 + static_cast<std::uint64_t>(text[i++] - '0');
    return i > start && (i - start == 1 || text[start] != '0') &&
           (i >= text.size() || text[i] < '0' || text[i] > '9');
  };
  if (!take('{')) return std::nullopt;
  char last = 0;
  while (!take('}')) {
    if (last && !take(',')) return std::nullopt;
    if (!take('"') || i >= text.size()) return std::nullopt;
    const char key = text[i++];
    if (key <= last || !take('"') || !take(':')) return std::nullopt;
    last = key;
    std::uint64_t v = 0;
    if (key == 'a') {
      if (!number(v) || v > 0xFFFFFFFFull) return std::nullopt;
      m.attrs = static_cast<std::uint32_t>(v);
      m.has_attrs = true;
    } else if (key == 't') {
      if (!number(v)) return std::nullopt;
      m.creation = v;
    } else if (key == 'r') {
      if (!take('"')) return std::nullopt;
      const std::size_t end = text.find('"', i);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view ref = text.substr(i, end - i);
      if (ref.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
      i = end + 1;
      m.sd = store.get(std::string(ref));
      if (!m.sd) {
        m.sd = unreadable_descriptor();
        m.sd_unreadable = true;
      }
    } else {
      return std::nullopt;
    }
  }
  if (i != text.size()) return std::nullopt;
  return m;
}

// The metadata of the entry open at `fd`. Both spellings are read: the short
// one with the descriptor in `store`, and the long one of older roots with the
// descriptor inline. A descriptor the store cannot answer is unreadable and
// grants no access.
Meta load_meta(int fd, const DescriptorStore& store) {
  Meta m;
  char buf[65536];
  ssize_t n = ::fgetxattr(fd, kMetaAttr, buf, sizeof buf);
  if (n <= 0) return m;
  if (std::optional<Meta> plain = short_meta(std::string_view(buf, static_cast<std::size_t>(n)), store))
    return std::move(*plain);
  auto j = nlohmann::json::parse(std::string(buf, static_cast<std::size_t>(n)), nullptr, false);
  if (!j.is_object()) return m;
  if (j.contains("sd")) m.sd = std::make_shared<const SecurityDescriptor>(sd_from(j["sd"]));
  if (j.contains("r")) {
    m.sd = store.get(j["r"].get<std::string>());
    if (!m.sd) {
      // Unreadable, and granting nobody anything meanwhile: never judged by
      // what the entry would inherit (short_meta reads such a name alike).
      m.sd = unreadable_descriptor();
      m.sd_unreadable = true;
    }
  }
  for (const char* key : {"attrs", "a"}) {
    if (j.contains(key)) {
      m.attrs = j[key].get<std::uint32_t>();
      m.has_attrs = true;
    }
  }
  if (j.contains("reparse")) {
    const auto& r = j["reparse"];
    m.reparse.kind = kind_from(r.value("kind", ""));
    m.reparse.tag = r.value("tag", 0u);
    m.reparse.target = r.value("target", "");
    m.reparse.relative = r.value("relative", false);
  }
  for (const char* key : {"creation", "t"})
    if (j.contains(key)) m.creation = j[key].get<std::uint64_t>();
  m.deny = j.value("deny", false);
  if (j.value("sd_unreadable", false)) m.sd_unreadable = true;
  return m;
}

bool save_meta(int fd, const Meta& m, DescriptorStore& store) {
  nlohmann::json j = nlohmann::json::object();
  if (m.sd) {
    std::string ref = store.put(*m.sd);
    if (ref.empty())
      j["sd"] = sd_json(*m.sd);
    else
      j["r"] = ref;
  }
  if (m.has_attrs) j["a"] = m.attrs;
  if (m.reparse.kind != ReparseKind::none)
    j["reparse"] = {{"kind", kind_name(m.reparse.kind)},
                    {"tag", m.reparse.tag},
                    {"target", m.reparse.target},
                    {"relative", m.reparse.relative}};
  if (m.creation) j["t"] = *m.creation;
  if (m.deny) j["deny"] = true;
  if (m.sd_unreadable) j["sd_unreadable"] = true;
  std::string s = j.dump();
  return ::fsetxattr(fd, kMetaAttr, s.data(), s.size(), 0) == 0;
}

bool follows(ReparseKind k) {
  return k == ReparseKind::symlink || k == ReparseKind::junction || k == ReparseKind::mount_point;
}

std::uint32_t attributes_of(const struct stat& st, const Meta& m) {
  std::uint32_t a = m.has_attrs ? (m.attrs & kSettableAttrs) : 0;
  if (S_ISDIR(st.st_mode)) a |= file_attr::directory;
  if (m.reparse.kind != ReparseKind::none) a |= file_attr::reparse_point;
  if (a == 0) a = file_attr::normal;
  return a;
}

std::uint32_t tag_of(const Meta& m) { return m.reparse.kind == ReparseKind::none ? 0 : m.reparse.tag; }

// ---------------------------------------------------------------------------
// Descriptor inheritance (CreatePrivateObjectSecurity, as NTFS applies it)

bool is_creator_sid(const std::string& s) { return s == sid::creator_owner || s == sid::creator_group; }

std::vector<Ace> inherited_aces(const SecurityDescriptor& parent, bool is_dir, const std::string& owner,
                                const std::string& group) {
  std::vector<Ace> out;
  if (!parent.dacl_present || parent.dacl_null) return out;
  for (const Ace& a : parent.dacl) {
    bool oi = a.flags & ace_flag::object_inherit;
    bool ci = a.flags & ace_flag::container_inherit;
    bool np = a.flags & ace_flag::no_propagate_inherit;
    if (!is_dir) {
      if (!oi) continue;
      Ace e = a;
      e.flags = ace_flag::inherited;
      if (e.sid == sid::creator_owner) e.sid = owner;
      if (e.sid == sid::creator_group) e.sid = group;
      e.mask = map_generic_mask(e.mask, file_generic_mapping);
      out.push_back(e);
      continue;
    }
    if (!oi && !ci) continue;
    if (ci) {
      bool propagate = !np;
      bool needs_split = is_creator_sid(a.sid) || (a.mask & 0xF0000000u);
      if (propagate && needs_split) {
        Ace eff = a;
        eff.flags = ace_flag::inherited;
        if (eff.sid == sid::creator_owner) eff.sid = owner;
        if (eff.sid == sid::creator_group) eff.sid = group;
        eff.mask = map_generic_mask(eff.mask, file_generic_mapping);
        out.push_back(eff);
        Ace io = a;
        io.flags =
            static_cast<std::uint8_t>((a.flags & (ace_flag::object_inherit | ace_flag::container_inherit)) |
                                      ace_flag::inherit_only | ace_flag::inherited);
        out.push_back(io);
      } else {
        Ace e = a;
        if (e.sid == sid::creator_owner) e.sid = owner;
        if (e.sid == sid::creator_group) e.sid = group;
        e.mask = map_generic_mask(e.mask, file_generic_mapping);
        e.flags = propagate ? static_cast<std::uint8_t>(
                                  (a.flags & (ace_flag::object_inherit | ace_flag::container_inherit)) |
                                  ace_flag::inherited)
                            : ace_flag::inherited;
        out.push_back(e);
      }
    } else if (!np) {
      // Object-inherit only: carried on to files below, not effective on the folder.
      Ace e = a;
      e.flags = ace_flag::object_inherit | ace_flag::inherit_only | ace_flag::inherited;
      out.push_back(e);
    }
  }
  return out;
}

SecurityDescriptor new_descriptor(const std::optional<SecurityDescriptor>& given,
                                  const SecurityDescriptor& parent, bool is_dir,
                                  const std::string& creator_owner) {
  SecurityDescriptor sd;
  sd.owner = (given && !given->owner.empty()) ? given->owner : creator_owner;
  sd.group =
      (given && !given->group.empty()) ? given->group : (parent.group.empty() ? creator_owner : parent.group);
  if (given && given->dacl_present) {
    sd.dacl_present = true;
    sd.dacl_null = given->dacl_null;
    sd.dacl = given->dacl;
    sd.control = given->control;
    if (!given->dacl_null && !(given->control & sd_control::dacl_protected)) {
      auto inh = inherited_aces(parent, is_dir, sd.owner, sd.group);
      if (!inh.empty()) sd.control |= sd_control::dacl_auto_inherited;
      sd.dacl.insert(sd.dacl.end(), inh.begin(), inh.end());
    }
  } else {
    sd.dacl_present = true;
    sd.dacl = inherited_aces(parent, is_dir, sd.owner, sd.group);
    sd.control = sd_control::dacl_auto_inherited;
  }
  return sd;
}

// ---------------------------------------------------------------------------
// Access checks (AccessCheck against the process token)

// The SIDs of the token that match allow entries, and those that match deny
// entries only (the Administrators group of a filtered token), each in its
// canonical form (a SID that is none matches nothing).
struct TokenSids {
  std::vector<std::string> enabled;
  std::vector<std::string> deny_only;
};

TokenSids token_sids(const SimIdentity& who) {
  TokenSids t;
  auto add = [](std::vector<std::string>& to, const std::string& sid) {
    if (auto c = sid_from_string(sid); sid.size() > 2 && c.ok()) to.push_back(std::move(c.value));
  };
  add(t.enabled, who.account.sid);
  for (const SimGroup& g : who.groups) add(g.enabled ? t.enabled : t.deny_only, g.sid);
  return t;
}

bool holds(const std::vector<std::string>& sids, const std::string& s) { return sid_in(s, sids); }

// The rights `sd` grants the token, out of `desired` (generic rights mapped).
std::uint32_t granted_rights(const SecurityDescriptor& sd, const TokenSids& t) {
  if (!sd.dacl_present || sd.dacl_null) return 0xFFFFFFFFu;
  std::uint32_t granted = 0, denied = 0;
  if (!sd.owner.empty() && holds(t.enabled, sd.owner)) granted |= rights::read_control | rights::write_dac;
  for (const Ace& a : sd.dacl) {
    if (a.flags & ace_flag::inherit_only) continue;
    std::uint32_t m = map_generic_mask(a.mask, file_generic_mapping);
    if (a.type == ace_type::access_allowed && holds(t.enabled, a.sid)) {
      granted |= m & ~denied;
    } else if (a.type == ace_type::access_denied && (holds(t.enabled, a.sid) || holds(t.deny_only, a.sid))) {
      denied |= m & ~granted;
    }
  }
  return granted & ~denied;
}

// Checks are off while the sim itself seeds the machine or a test plants
// entries as another program would.
thread_local int t_unchecked = 0;
struct Unchecked {
  Unchecked() { ++t_unchecked; }
  ~Unchecked() { --t_unchecked; }
  Unchecked(const Unchecked&) = delete;
  Unchecked& operator=(const Unchecked&) = delete;
};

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

Table& table() {
  static Table t;
  return t;
}

bool reads(std::uint32_t a) { return a & (rights::file_read_data | rights::file_execute); }
bool writes(std::uint32_t a) { return a & (rights::file_write_data | rights::file_append_data); }
bool deletes(std::uint32_t a) { return a & rights::delete_; }

// IoCheckShareAccess: an opener asking for no read, write or delete access is
// never refused; otherwise both sides' access must be shared by the other.
// Called with the table locked.
bool share_ok(Table& t, const NodeKey& key, std::uint32_t access, std::uint32_t share) {
  bool r = reads(access), w = writes(access), d = deletes(access);
  if (!r && !w && !d) return true;
  auto it = t.nodes.find(key);
  if (it == t.nodes.end()) return true;
  for (const auto& [_, o] : it->second.openers) {
    bool orr = reads(o.access), ow = writes(o.access), od = deletes(o.access);
    if (!orr && !ow && !od) continue;
    if ((r && !(o.share & file_share::read)) || (w && !(o.share & file_share::write)) ||
        (d && !(o.share & file_share::delete_)))
      return false;
    if ((orr && !(share & file_share::read)) || (ow && !(share & file_share::write)) ||
        (od && !(share & file_share::delete_)))
      return false;
  }
  return true;
}

bool delete_pending(Table& t, const NodeKey& key) {
  auto it = t.nodes.find(key);
  return it != t.nodes.end() && it->second.delete_pending;
}

NodeKey key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The host path an open fd refers to now ("" when it has no name any more).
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

std::string host_dirname(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos || s == 0 ? "/" : p.substr(0, s);
}
std::string host_basename(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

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

  ~SimFile() override {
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

 private:
  // The last handle of a delete-pending object closes: the name goes.
  void remove_now() {
    std::string p = fd_host_path(fd.get());
    if (p.empty()) return;
    Fd parent(::open(host_dirname(p).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.ok()) return;
    std::string name = host_basename(p);
    struct stat st;
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || key_of(st) != key) return;
    ::unlinkat(parent.get(), name.c_str(), dir ? AT_REMOVEDIR : 0);
  }
};

// ---------------------------------------------------------------------------
// Folder cache

// Raised in a forked child: the inotify instance is shared with the parent
// after fork, so a child must not read (and steal) the parent's events.
std::atomic<unsigned> g_fork_generation{0};
void count_fork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// A call reads the event queue once, at its first walk: its later walks
// belong to the same look at the machine (a call that changes an entry walks
// no more to that entry's name afterwards).
thread_local int t_read_call = 0;
thread_local const void* t_looked = nullptr;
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
  bool begin() {
    if (!started_) {
      started_ = true;
      static std::once_flag once;
      std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, count_fork); });
      fork_generation_ = g_fork_generation.load(std::memory_order_relaxed);
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (fd_ < 0 || fork_generation_ != g_fork_generation.load(std::memory_order_relaxed)) return false;
    drain(!(t_read_call > 0 && t_looked == this));
    if (fd_ < 0) return false;
    if (folders_.size() > kMaxFolders) clear();
    if (t_read_call > 0) t_looked = this;
    return true;
  }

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
    if (drives_wd_ < 0 || host_dirname(path) != drives_path_) return nullptr;
    auto it = roots_.find(path);
    return it == roots_.end() ? nullptr : find_kept(it->second);
  }
  // The stored spelling of `name` in a folder whose listing is kept.
  static std::optional<std::string> match_kept(const Folder& f, std::string_view name) {
    auto spellings = f.names.find(winpath::fold(name));
    if (spellings == f.names.end()) return std::nullopt;
    // The exact spelling, else the last one the host lists.
    for (const std::string& n : spellings->second)
      if (n == name) return n;
    return spellings->second.back();
  }

  // The kept folder with identity `key`, or nullptr.
  Folder* find(const NodeKey& key) {
    auto it = folders_.find(key);
    return it == folders_.end() ? nullptr : it->second.get();
  }

  // Keeps the folder open at `fd` (which the cache takes), watched from now
  // on; nullptr when it cannot be watched.
  Folder* keep(Fd fd) {
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    if (Folder* known = find(key_of(st))) return known;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    int wd = ::inotify_add_watch(fd_, link,
                                 IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return nullptr;
    auto f = std::make_unique<Folder>();
    f->fd = std::make_shared<const Fd>(std::move(fd));
    f->wd = wd;
    f->key = key_of(st);
    Folder* out = f.get();
    by_wd_[wd] = f->key;
    folders_[f->key] = std::move(f);
    return out;
  }

  // The kept drive root folder at host path `path`, opened and kept now when
  // it is not. The folder above the drive roots is watched too, so a drive
  // folder replaced on the host is seen; the sim root itself stays where it
  // is for the life of the platform.
  Folder* root(const std::string& path) {
    if (auto it = roots_.find(path); it != roots_.end())
      if (Folder* f = find(it->second)) return f;
    const std::string above = host_dirname(path);
    if (drives_wd_ < 0 || above != drives_path_) {
      if (drives_wd_ >= 0) ::inotify_rm_watch(fd_, drives_wd_);
      roots_.clear();
      drives_path_ = above;
      drives_wd_ = ::inotify_add_watch(fd_, above.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (drives_wd_ < 0) return nullptr;
    }
    Folder* f = keep(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (f) roots_[path] = f->key;
    return f;
  }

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
    if (!f.listing_valid) {
      f.names.clear();
      int d2 = ::openat(f.fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d2 < 0) return match_in(f.fd->get(), name);
      DIR* d = ::fdopendir(d2);
      if (!d) {
        ::close(d2);
        return match_in(f.fd->get(), name);
      }
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        f.names[winpath::fold(n)].emplace_back(n);
      }
      ::closedir(d);
      f.listing_valid = true;
    }
    return match_kept(f, name);
  }

 private:
  static constexpr std::size_t kMaxFolders = 256;
  static constexpr std::size_t kMaxFilesPerFolder = 256;

  // A name made in or gone from a folder whose listing is kept. Another
  // spelling of a name already there, or a name going that is not there,
  // means the listing is read again (which spelling a walk finds follows the
  // host's order).
  static void listing_change(Folder& f, const std::string& name, bool added) {
    if (!f.listing_valid) return;
    const std::string folded = winpath::fold(name);
    auto spellings = f.names.find(folded);
    if (added) {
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
    if (spellings->second.empty()) f.names.erase(spellings);
  }

  void drop(const NodeKey& key) {
    auto it = folders_.find(key);
    if (it == folders_.end()) return;
    if (it->second->wd >= 0) {
      by_wd_.erase(it->second->wd);
      ::inotify_rm_watch(fd_, it->second->wd);
    }
    folders_.erase(it);
  }

  void clear() {
    ++generation_;
    for (auto& [_, f] : folders_) ::inotify_rm_watch(fd_, f->wd);
    folders_.clear();
    by_wd_.clear();
    roots_.clear();
  }

  // Appends what the queue holds to pending_ (queue_mu_ held). False when
  // the events can no longer be read, so nothing kept can be trusted again.
  bool read_queue() {
    if (queue_broken_) return false;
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

  // Applies every event read so far, and (when `read`) what the queue holds
  // now (exclusive lock held).
  void drain(bool read) {
    std::vector<char> events;
    bool broken = false;
    {
      std::lock_guard queue(queue_mu_);
      broken = read ? !read_queue() : queue_broken_;
      events.swap(pending_);
    }
    if (broken) {
      clear();
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (!events.empty()) ++generation_;
    alignas(inotify_event) char one[sizeof(inotify_event) + NAME_MAX + 16];
    for (std::size_t at = 0; at + sizeof(inotify_event) <= events.size();) {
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

  void apply(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      clear();
      return;
    }
    if (ev.wd == drives_wd_ && drives_wd_ >= 0) {
      // A drive folder made, replaced or gone: look the roots up again.
      roots_.clear();
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, drives_wd_);
        drives_wd_ = -1;
      }
      return;
    }
    auto w = by_wd_.find(ev.wd);
    if (w == by_wd_.end()) return;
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

// ---------------------------------------------------------------------------
// Path resolution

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
  std::optional<NodeKey> dir_key;  // identity of `dir`, when a kept folder's
  // The own descriptor of the folder `dir` (when kept, read and not inherited).
  std::shared_ptr<const SecurityDescriptor> dir_sd;
};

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

class SimFiles : public platform::Files {
 public:
  explicit SimFiles(std::shared_ptr<SimContext> ctx)
      : ctx_(std::move(ctx)), store_(ctx_->root + "/descriptors") {
    folders_.use_store(&store_);
    char buf[PATH_MAX];
    std::string drives = ctx_->root + "/drives";
    ::mkdir(drives.c_str(), 0700);
    real_drives_ = ::realpath(drives.c_str(), buf) ? std::string(buf) : drives;
    seed();
  }

  const SimContext& ctx() const { return *ctx_; }

  std::string creator_owner() const {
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
  bool share_check(const NodeKey& key, std::uint32_t access, std::uint32_t share) {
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

  void set_creator_owner(std::string_view sid) {
    std::lock_guard lock(inject_mu_);
    creator_owner_ = std::string(sid);
  }

  void fail_flushes(int count, WinError code) {
    std::lock_guard lock(inject_mu_);
    flush_failures_ = count;
    flush_code_ = code;
  }

  // The answers of the cached walks (`locate` and `locate_kept`): the drive
  // root; a last component that is not there; an entry that is there (its
  // name is the stored spelling, already in comps[i]).
  static WinError found_root(const FolderCache::Folder& root, char letter, Loc& out) {
    out.is_root = true;
    out.exists = true;
    out.win = join_win(letter, {}, 0);
    out.st = root.st;
    out.meta = root.meta;
    out.dir = DirRef(root.fd);
    out.name.clear();
    return err::success;
  }
  static WinError found_missing(const FolderCache::Folder& folder, char letter,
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
  static WinError found_entry(const FolderCache::Folder& folder, const std::string& given, char letter,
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
  static bool redirect(const Meta& link, std::size_t i, char& letter, std::vector<std::string>& comps) {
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
  WinError locate(std::string_view path, bool follow_final, Loc& out, bool times = true) const {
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
        std::optional<WinError> answer = locate_kept(letter, comps, follow_final, out, times);
        if (answer) {
          if (*answer == err::success) remember_look(path, out);
          return *answer;
        }
      }
    }
    std::unique_lock lock(folders_.mutex());
    if (!folders_.begin()) {
      lock.unlock();
      return locate_uncached(letter, comps, follow_final, out);
    }
    const WinError answer = locate_exclusive(letter, std::move(comps), follow_final, out, times, lock);
    if (answer == err::success && lock.owns_lock()) remember_look(path, out);
    return answer;
  }

  // What a walk found, as the last look of this thread (the cache's lock held).
  void remember_look(std::string_view path, const Loc& out) const {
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
  WinError locate_exclusive(char letter, std::vector<std::string> comps, bool follow_final, Loc& out,
                            bool times, std::unique_lock<std::shared_mutex>& lock) const {
    for (int depth = 0; depth <= kMaxReparseDepth; ++depth) {
      std::string root = drive_host_root(*ctx_, letter);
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
            child = folders_.keep(Fd(
                ::openat(cur->fd->get(), stored->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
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
  std::optional<WinError> locate_kept(char letter, std::vector<std::string> comps, bool follow_final,
                                      Loc& out, bool times) const {
    for (int depth = 0; depth <= kMaxReparseDepth; ++depth) {
      std::string root = drive_host_root(*ctx_, letter);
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
        auto stored = FolderCache::match_kept(*cur, comps[i]);
        if (!stored) {
          if (!last) return err::path_not_found;
          return found_missing(*cur, letter, comps, i, out);
        }
        std::string given = comps[i];
        comps[i] = *stored;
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
  WinError locate_uncached(char letter, std::vector<std::string> comps, bool follow_final, Loc& out) const {
    std::string root = drive_host_root(*ctx_, letter);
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
  WinError walk_uncached(Fd cur, char letter, std::vector<std::string> comps, std::size_t from, int depth,
                         bool follow_final, Loc& out) const {
    for (; depth <= kMaxReparseDepth; ++depth) {
      if (!cur.ok()) {
        std::string root = drive_host_root(*ctx_, letter);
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

  // The effective descriptor of an existing entry: its own, or the one it
  // inherits when it was made outside the file layer.
  // Calls `fn` with the effective descriptor of an existing entry: its own
  // one as it is kept, an inherited one made for the call.
  template <class Fn>
  decltype(auto) with_descriptor(const Loc& loc, Fn&& fn) const {
    if (loc.meta.sd) return fn(*loc.meta.sd);
    const SecurityDescriptor inherited = descriptor_of(loc);
    return fn(inherited);
  }

  SecurityDescriptor descriptor_of(const Loc& loc, int depth = 0) const {
    if (loc.meta.sd) return *loc.meta.sd;
    if (loc.is_root || depth > 64) return default_root_descriptor();
    Loc parent;
    if (locate(winpath::parent(loc.win), false, parent, false) != err::success || !parent.exists)
      return default_root_descriptor();
    SecurityDescriptor p = descriptor_of(parent, depth + 1);
    return new_descriptor(std::nullopt, p, S_ISDIR(loc.st.st_mode), p.owner);
  }

  SecurityDescriptor parent_descriptor(const Loc& loc) const {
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
  WinError check_access(const Loc& loc, std::uint32_t desired) const {
    if (t_unchecked) return err::success;
    desired = map_generic_mask(desired, file_generic_mapping) &
              ~(rights::maximum_allowed | rights::access_system_security);
    if (desired == 0) return err::success;
    std::shared_ptr<const TokenSids> sids = current_token_sids();
    const TokenSids& t = *sids;
    std::uint32_t g =
        with_descriptor(loc, [&](const SecurityDescriptor& sd) { return granted_rights(sd, t); });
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
  std::shared_ptr<const TokenSids> current_token_sids() const {
    std::shared_ptr<const SimIdentity> who = current_process_identity(*ctx_);
    std::lock_guard lock(sids_mu_);
    if (!sids_ || sids_identity_ != who) {
      sids_ = std::make_shared<const TokenSids>(token_sids(*who));
      sids_identity_ = std::move(who);
    }
    return sids_;
  }

  // The right to make a new entry in the folder at Windows path `folder`.
  WinError check_add(const std::string& folder, bool dir) const {
    if (t_unchecked) return err::success;
    Loc f;
    if (locate(folder, false, f, false) != err::success || !f.exists) return err::success;
    return may_add(f, dir);
  }
  // The same on the folder a walk found.
  WinError may_add(const Loc& folder, bool dir) const {
    if (t_unchecked) return err::success;
    std::uint32_t need = dir ? rights::file_append_data : rights::file_write_data;
    std::shared_ptr<const TokenSids> sids = current_token_sids();
    const std::uint32_t granted =
        with_descriptor(folder, [&](const SecurityDescriptor& sd) { return granted_rights(sd, *sids); });
    return (granted & need) ? err::success : err::access_denied;
  }

  // The owners a token may give an object without SeRestorePrivilege: its
  // user, and Administrators when that group is enabled (elevated); 1307 else.
  WinError check_owner(const std::string& owner) const {
    if (t_unchecked || owner.empty()) return err::success;
    std::shared_ptr<const SimIdentity> held = current_process_identity(*ctx_);
    const SimIdentity& who = *held;
    if (sid_equal(owner, who.account.sid) || sid_equal(who.account.sid, sid::local_system))
      return err::success;
    for (const SimGroup& g : who.groups)
      if (g.enabled && sid_equal(g.sid, sid::builtin_administrators) && sid_equal(owner, g.sid))
        return err::success;
    return err::invalid_owner;
  }

  SecurityDescriptor default_root_descriptor() const {
    auto r = sddl_to_security_descriptor(kDefaultRootSddl);
    return r.value;
  }

  std::string win_of_host(const std::string& host) const {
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

  static SimFile* file_of(const FileHandle& h) { return dynamic_cast<SimFile*>(h.object()); }

  // Makes the handle object for an existing entry at `loc` after the share and
  // state checks every open makes.
  // `created`: the entry was just made by this open, which the folder's rights
  // allowed; the creator gets the access it asked for.
  Result<FileHandle> open_loc(Loc& loc, std::uint32_t access, std::uint32_t share, bool delete_on_close,
                              bool created = false) {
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
    Fd fd = made          ? std::move(loc.made)
            : loc.is_root ? Fd(::dup(loc.dir.get()))
                          : open_entry(loc.dir.get(), loc.name, want_write, !dir && io);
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
    return R::success(FileHandle(std::move(obj)));
  }

  // Creates a new entry at `loc` (which does not exist) and stores its metadata.
  WinError create_entry(Loc& loc, bool dir, const std::optional<SecurityDescriptor>& given,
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
      e = Fd(::openat(loc.dir.get(), loc.name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                      0644));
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

  // --- Files ---------------------------------------------------------------

  Result<FileHandle> create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                                 const SecurityAttributes* security, std::uint32_t disp, std::uint32_t flags,
                                 bool* existed) override {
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

  Result<FileHandle> nt_create_file(const FileHandle& parent, std::string_view name, std::uint32_t access,
                                    std::uint32_t file_attributes, std::uint32_t share, std::uint32_t disp,
                                    std::uint32_t options) override {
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
    loc.win = winpath::join(win_of_host(fd_host_path(p->fd.get())), name);
    auto stored = match_in(loc.dir.get(), name);
    loc.name = stored ? *stored : std::string(name);
    if (stored) {
      if (::fstatat(loc.dir.get(), loc.name.c_str(), &loc.st, AT_SYMLINK_NOFOLLOW) != 0)
        return R::failure(err::file_not_found);
      Fd e = open_entry(loc.dir.get(), loc.name, false);
      if (e.ok()) loc.meta = read_meta(e.get());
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

  Result<FileInformation> get_file_information(const FileHandle& h) override {
    using R = Result<FileInformation>;
    SimFile* f = file_of(h);
    if (!f) return R::failure(err::invalid_handle);
    struct stat st;
    Meta m;
    if (f->folder) {
      // What the handle reads of the file is kept for its name as a walk
      // keeps it: the queue read first, so an event after the read drops it.
      std::unique_lock lock(folders_.mutex());
      const bool keeping = folders_.begin();
      if (::fstat(f->fd.get(), &st) != 0) return R::failure(errno_to_win(errno));
      m = read_meta(f->fd.get());
      if (keeping) folders_.learn_file(*f->folder, f->name, st, m);
    } else {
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

  static std::uint32_t volume_serial(char drive) { return 0x5A1D0000u + static_cast<std::uint32_t>(drive); }

  Result<std::pair<std::uint32_t, std::uint32_t>> get_attribute_tag(const FileHandle& h) override {
    using R = Result<std::pair<std::uint32_t, std::uint32_t>>;
    SimFile* f = file_of(h);
    if (!f) return R::failure(err::invalid_handle);
    struct stat st;
    if (::fstat(f->fd.get(), &st) != 0) return R::failure(errno_to_win(errno));
    Meta m = read_meta(f->fd.get());
    return R::success({attributes_of(st, m), tag_of(m)});
  }

  Result<ReparseData> get_reparse_point(const FileHandle& h) override {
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

  Result<std::string> get_final_path_name(const FileHandle& h, std::uint32_t) override {
    using R = Result<std::string>;
    SimFile* f = file_of(h);
    if (!f) return R::failure(err::invalid_handle);
    std::string host = fd_host_path(f->fd.get());
    std::string win = win_of_host(host);
    if (win.empty()) return R::failure(err::file_not_found);
    return R::success("\\\\?\\" + win);
  }

  WinError flush_file_buffers(const FileHandle& h) override {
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

  Result<std::uint32_t> read_file(const FileHandle& h, void* buffer, std::uint32_t size) override {
    using R = Result<std::uint32_t>;
    SimFile* f = file_of(h);
    if (!f) return R::failure(err::invalid_handle);
    if (f->dir || !(f->access & rights::file_read_data)) return R::failure(err::access_denied);
    ssize_t n = ::pread(f->fd.get(), buffer, size, static_cast<off_t>(f->pos));
    if (n < 0) return R::failure(errno_to_win(errno));
    f->pos += static_cast<std::uint64_t>(n);
    return R::success(static_cast<std::uint32_t>(n));
  }

  Result<std::uint32_t> write_file(const FileHandle& h, const void* data, std::uint32_t size) override {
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

  Result<std::uint64_t> set_file_pointer(const FileHandle& h, std::int64_t distance,
                                         std::uint32_t method) override {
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

  WinError set_end_of_file(const FileHandle& h) override {
    SimFile* f = file_of(h);
    if (!f) return err::invalid_handle;
    if (f->dir || !(f->access & rights::file_write_data)) return err::access_denied;
    return ::ftruncate(f->fd.get(), static_cast<off_t>(f->pos)) == 0 ? err::success : errno_to_win(errno);
  }

  WinError set_file_time(const FileHandle& h, const std::uint64_t* creation, const std::uint64_t* last_access,
                         const std::uint64_t* last_write) override {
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
  WinError parent_of(SimFile* f, Fd& dir, std::string& name) const {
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
  static NodeKey dir_key_of(int dir, const Loc* loc) {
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
  WinError rename_entry(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                        bool replace, bool open_target_folder, const Loc* dst = nullptr,
                        const Loc* src = nullptr) {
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

  WinError set_rename_information(const FileHandle& h, bool replace, const FileHandle* root,
                                  std::string_view new_name) override {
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

  WinError set_disposition_information(const FileHandle& h, bool delete_file) override {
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

  static bool dir_empty(int fd) {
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

  static SecurityDescriptor select(const SecurityDescriptor& sd, std::uint32_t info) {
    SecurityDescriptor out;
    if (info & security_info::owner) out.owner = sd.owner;
    if (info & security_info::group) out.group = sd.group;
    if (info & security_info::dacl) {
      out.dacl_present = sd.dacl_present;
      out.dacl_null = sd.dacl_null;
      out.dacl = sd.dacl;
      out.control = static_cast<std::uint16_t>(
          sd.control &
          (sd_control::dacl_protected | sd_control::dacl_auto_inherited | sd_control::dacl_auto_inherit_req));
    }
    if (info & security_info::sacl) {
      out.sacl_present = sd.sacl_present;
      out.sacl_null = sd.sacl_null;
      out.sacl = sd.sacl;
      out.control |= static_cast<std::uint16_t>(
          sd.control &
          (sd_control::sacl_protected | sd_control::sacl_auto_inherited | sd_control::sacl_auto_inherit_req));
    }
    return out;
  }

  Result<SecurityDescriptor> get_security_info(const FileHandle& h, std::uint32_t info) override {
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
    return R::success(with_descriptor(loc, [&](const SecurityDescriptor& sd) { return select(sd, info); }));
  }

  // --- Paths ---------------------------------------------------------------

  WinError create_directory(std::string_view path, const SecurityAttributes* security) override {
    ReadCall read_call;
    Loc loc;
    if (WinError e = locate(path, false, loc)) return e;
    if (loc.exists) return err::already_exists;
    std::optional<SecurityDescriptor> sd;
    if (security) sd = security->descriptor;
    return create_entry(loc, true, sd, 0);
  }

  // Checks that the entry itself could be opened for DELETE now.
  WinError deletable(const Loc& loc) {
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

  WinError remove_directory(std::string_view path) override {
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

  WinError delete_file(std::string_view path) override {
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

  WinError move_file_ex(std::string_view existing, std::string_view new_path, std::uint32_t flags) override {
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

  WinError copy_file(std::string_view existing, std::string_view new_path, bool fail_if_exists) override {
    ReadCall read_call;
    Loc src;
    if (WinError e = locate(existing, true, src)) return e;
    if (!src.exists) return err::file_not_found;
    if (S_ISDIR(src.st.st_mode)) return err::access_denied;
    auto in = open_loc(src, rights::file_generic_read, file_share::read, false);
    if (!in.ok()) return in.error;
    bool existed = false;
    auto out =
        create_file(new_path, rights::file_generic_write, file_share::none, nullptr,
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

  Result<FileAttributeData> get_file_attributes(std::string_view path) override {
    ReadCall read_call;
    using R = Result<FileAttributeData>;
    Loc loc;
    if (WinError e = locate(path, false, loc)) return R::failure(e);
    if (!loc.exists) return R::failure(err::file_not_found);
    return R::success(attribute_data(loc.st, loc.meta));
  }

  static FileAttributeData attribute_data(const struct stat& st, const Meta& m) {
    FileAttributeData d;
    d.attributes = attributes_of(st, m);
    d.last_write_time = to_filetime(st.st_mtim);
    d.last_access_time = to_filetime(st.st_atim);
    d.creation_time = m.creation ? *m.creation : d.last_write_time;
    d.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    return d;
  }

  WinError set_file_attributes(std::string_view path, std::uint32_t attributes) override {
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

  Result<std::vector<FindData>> list_directory(std::string_view path) override {
    ReadCall read_call;
    using R = Result<std::vector<FindData>>;
    Loc loc;
    if (WinError e = locate(path, true, loc)) return R::failure(e);
    if (!loc.exists) return R::failure(err::path_not_found);
    if (!S_ISDIR(loc.st.st_mode)) return R::failure(err::not_a_directory);
    if (loc.meta.deny) return R::failure(err::access_denied);
    if (WinError e = check_access(loc, rights::file_read_data)) return R::failure(e);
    Fd d =
        loc.is_root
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

  Result<SecurityDescriptor> get_file_security(std::string_view path, std::uint32_t info) override {
    ReadCall read_call;
    using R = Result<SecurityDescriptor>;
    Loc loc;
    if (WinError e = locate(path, true, loc, false)) return R::failure(e);
    if (!loc.exists) return R::failure(err::file_not_found);
    if (loc.meta.sd_unreadable || loc.meta.deny) return R::failure(err::access_denied);
    if (WinError e = check_access(loc, rights::read_control)) return R::failure(e);
    return R::success(with_descriptor(loc, [&](const SecurityDescriptor& sd) { return select(sd, info); }));
  }

  // A drive root of the machine answers its volume's GUID path: the profile's
  // "guid" of the drive's entry under the system facts' "volumes", else one
  // made from the letter, so every drive has its own stable name.
  Result<std::string> get_volume_name_for_volume_mount_point(std::string_view mount_point) override {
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
  Result<VolumeInformation> get_volume_information(std::string_view root) override {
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

  WinError set_file_security(std::string_view path, std::uint32_t info,
                             const SecurityDescriptor& sd) override {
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

  WinError store_descriptor(const Loc& loc, const SecurityDescriptor& sd) {
    Fd e = loc.is_root ? Fd(::dup(loc.dir.get())) : open_entry(loc.dir.get(), loc.name, false);
    if (!e.ok()) return errno_to_win(errno);
    Meta m = read_meta(e.get());
    m.sd = std::make_shared<const SecurityDescriptor>(sd);
    return write_meta(e.get(), m) ? err::success : err::access_denied;
  }

  // --- Control -------------------------------------------------------------

  WinError plant(std::string_view path, bool dir, const Reparse& r) {
    Unchecked unchecked;
    Loc loc;
    if (WinError e = locate(path, false, loc)) return e;
    if (loc.exists) return err::already_exists;
    if (WinError e = create_entry(loc, dir, std::nullopt, 0)) return e;
    return set_reparse(loc, r);
  }

  WinError set_reparse(const Loc& loc, const Reparse& r) {
    Fd e = open_entry(loc.dir.get(), loc.name, false);
    if (!e.ok()) return errno_to_win(errno);
    Meta m = read_meta(e.get());
    m.reparse = r;
    return write_meta(e.get(), m) ? err::success : err::access_denied;
  }

  WinError junction_in_place(std::string_view path, std::string_view target) {
    Unchecked unchecked;
    Loc loc;
    if (WinError e = locate(path, false, loc)) return e;
    if (!loc.exists) return err::file_not_found;
    if (loc.is_root || !S_ISDIR(loc.st.st_mode)) return err::not_a_directory;
    if (!share_check(key_of(loc.st), rights::file_write_data | rights::synchronize, file_share::all))
      return err::sharing_violation;
    Fd d(::openat(loc.dir.get(), loc.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.ok() || !dir_empty(d.get())) return err::dir_not_empty;
    return set_reparse(loc,
                       Reparse{ReparseKind::junction, reparse_tag::mount_point, std::string(target), false});
  }

  WinError hard_link(std::string_view path, std::string_view existing) {
    Unchecked unchecked;
    Loc src, dst;
    if (WinError e = locate(existing, false, src)) return e;
    if (!src.exists) return err::file_not_found;
    if (S_ISDIR(src.st.st_mode)) return err::access_denied;
    if (WinError e = locate(path, false, dst)) return e;
    if (dst.exists) return err::already_exists;
    if (::linkat(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), 0) != 0)
      return errno_to_win(errno);
    return err::success;
  }

  WinError update_meta(std::string_view path, const std::function<void(Meta&)>& fn) {
    Unchecked unchecked;
    Loc loc;
    if (WinError e = locate(path, false, loc)) return e;
    if (!loc.exists) return err::file_not_found;
    Fd e = loc.is_root ? Fd(::dup(loc.dir.get())) : open_entry(loc.dir.get(), loc.name, false);
    if (!e.ok()) return errno_to_win(errno);
    Meta m = read_meta(e.get());
    if (!m.sd) m.sd = std::make_shared<const SecurityDescriptor>(descriptor_of(loc));
    fn(m);
    return write_meta(e.get(), m) ? err::success : err::access_denied;
  }

  WinError force_sharing(std::string_view path, int count) {
    Loc loc;
    if (WinError e = locate(path, false, loc)) return e;
    if (!loc.exists) return err::file_not_found;
    std::lock_guard lock(inject_mu_);
    forced_[key_of(loc.st)] = count;
    return err::success;
  }

 private:
  static constexpr const char* kDefaultRootSddl =
      "O:SYG:SYD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
      "(A;;LC;;;AU)(A;OICIIO;SDGXGWGR;;;AU)";

  // Stock files of the machine (system libraries loaded by their absolute
  // path). Each is placed once per root, also on a root seeded before it was
  // part of the profile; a test deletes one to model it missing.
  void seed_stock_files(const nlohmann::json& sec) {
    // A machine variant adds its files under "extra_files".
    nlohmann::json files = sec.value("files", nlohmann::json::array());
    for (const auto& f : sec.value("extra_files", nlohmann::json::array())) files.push_back(f);
    if (files.empty()) return;
    std::vector<std::string> todo;
    ctx_->state("files").update([&](nlohmann::json& doc) {
      nlohmann::json& placed = doc["stock_files"];
      if (!placed.is_array()) placed = nlohmann::json::array();
      for (const auto& f : files) {
        const std::string path = f.value("path", "");
        if (path.empty() || std::find(placed.begin(), placed.end(), path) != placed.end()) continue;
        placed.push_back(path);
        todo.push_back(path);
      }
      return !todo.empty();
    });
    for (const std::string& path : todo) {
      const std::string host = sim::host_path(*ctx_, path);
      const auto slash = host.rfind('/');
      if (host.empty() || slash == std::string::npos || !make_host_dirs(host.substr(0, slash))) continue;
      int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      static const char kImage[] = "MZ";  // the start of a PE image; the content is never run
      ssize_t written = ::write(fd, kImage, 2);
      (void)written;
      ::close(fd);
    }
  }

  // Creates the drives and the stock folders of the machine profile the first
  // time the root is used, with their stock descriptors.
  void seed() {
    Unchecked unchecked;
    const nlohmann::json& sec = ctx_->section("files");
    bool fresh = false;
    ctx_->state("files").update([&](nlohmann::json& doc) {
      if (doc.value("seeded", false)) return false;
      doc["seeded"] = true;
      fresh = true;
      return true;
    });
    std::vector<std::string> drives = sec.value("drives", std::vector<std::string>{"C"});
    const nlohmann::json system_drives = ctx_->section("system").value("drives", nlohmann::json::object());
    for (const auto& [letter, type] : system_drives.items())
      if (type == "fixed" && std::find(drives.begin(), drives.end(), letter) == drives.end())
        drives.push_back(letter);
    for (const std::string& d : drives) {
      if (d.empty()) continue;
      std::string host = drive_host_root(*ctx_, d[0]);
      ::mkdir(host.c_str(), 0755);
    }
    if (!fresh) {
      seed_stock_files(sec);
      return;
    }
    for (const std::string& d : drives) {
      if (d.empty()) continue;
      std::string win = d.substr(0, 1) + ":\\";
      Loc loc;
      if (locate(win, false, loc) == err::success) {
        std::string sddl = sec.value("drive_root_sddl", std::string(kDefaultRootSddl));
        auto sd = sddl_to_security_descriptor(sddl);
        if (sd.ok()) store_descriptor(loc, sd.value);
      }
    }
    // A machine variant adds its folders under "extra_folders".
    nlohmann::json folders = sec.value("folders", nlohmann::json::array());
    for (const auto& f : sec.value("extra_folders", nlohmann::json::array())) folders.push_back(f);
    for (const auto& f : folders) {
      std::string path = f.value("path", "");
      std::optional<SecurityDescriptor> sd;
      if (f.contains("sddl")) {
        auto r = sddl_to_security_descriptor(f["sddl"].get<std::string>());
        if (r.ok()) sd = r.value;
      } else if (f.contains("owner")) {
        sd = SecurityDescriptor{};  // owner only: the access list is inherited
        sd->owner = f["owner"].get<std::string>();
      }
      Loc loc;
      if (locate(path, false, loc) != err::success) continue;
      if (!loc.exists) {
        SecurityAttributes sa{sd, false};
        create_directory(path, &sa);
      } else if (sd) {
        // An owner alone keeps the access list the folder inherits, as a
        // folder made there would get it; never an absent list, which would
        // grant everyone everything.
        if (!sd->dacl_present)
          sd = new_descriptor(sd, parent_descriptor(loc), S_ISDIR(loc.st.st_mode), sd->owner);
        store_descriptor(loc, *sd);
      }
    }
    seed_stock_files(sec);
    // Each account's profile folder belongs to the account.
    for (const char* c : {"linked", "separate-admin", "uac-off"}) {
      for (bool elevated : {true, false}) {
        SimAccount acc = process_identity(*ctx_, SimSession{c, elevated}).account;
        if (acc.service || acc.profile.empty() || acc.sid.empty()) continue;
        SecurityDescriptor sd;
        sd.owner = sd.group = acc.sid;
        sd.dacl_present = true;
        sd.control = sd_control::dacl_protected;
        for (const char* who : {sid::local_system, sid::builtin_administrators})
          sd.dacl.push_back(Ace{ace_type::access_allowed, 0x3, rights::file_all_access, who, "", ""});
        sd.dacl.push_back(Ace{ace_type::access_allowed, 0x3, rights::file_all_access, acc.sid, "", ""});
        Loc loc;
        if (locate(acc.profile, false, loc) != err::success) continue;
        if (!loc.exists) {
          SecurityAttributes sa{sd, false};
          create_directory(acc.profile, &sa);
        } else {
          store_descriptor(loc, sd);
        }
      }
    }
  }

  Meta read_meta(int fd) const { return load_meta(fd, store_); }
  bool write_meta(int fd, const Meta& m) const { return save_meta(fd, m, store_); }

  std::shared_ptr<SimContext> ctx_;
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

std::unique_ptr<platform::Files> make_files(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimFiles>(std::move(ctx));
}

int host_fd_of(const FileHandle& file) noexcept {
  const auto* f = dynamic_cast<const SimFile*>(file.object());
  return f ? f->fd.get() : -1;
}

// ---------------------------------------------------------------------------
// Test control

namespace files_control {

namespace {
SimFiles& sim_files() {
  auto* f = dynamic_cast<SimFiles*>(&platform::files());
  if (!f) {
    std::fprintf(stderr, "files_control: the installed platform is not the sim\n");
    std::abort();
  }
  return *f;
}
}  // namespace

WinError plant_symlink(std::string_view path, std::string_view target, bool directory, bool relative) {
  return sim_files().plant(
      path, directory, Reparse{ReparseKind::symlink, reparse_tag::symlink, std::string(target), relative});
}

WinError plant_junction(std::string_view path, std::string_view target) {
  return sim_files().plant(
      path, true, Reparse{ReparseKind::junction, reparse_tag::mount_point, std::string(target), false});
}

WinError plant_mount_point(std::string_view path, std::string_view root) {
  return sim_files().plant(
      path, true, Reparse{ReparseKind::mount_point, reparse_tag::mount_point, std::string(root), false});
}

WinError plant_reparse_point(std::string_view path, std::uint32_t tag, bool directory) {
  return sim_files().plant(path, directory, Reparse{ReparseKind::other, tag, "", false});
}

WinError make_junction_in_place(std::string_view path, std::string_view target) {
  return sim_files().junction_in_place(path, target);
}

WinError plant_hard_link(std::string_view path, std::string_view existing) {
  return sim_files().hard_link(path, existing);
}

WinError set_descriptor(std::string_view path, const SecurityDescriptor& sd) {
  return sim_files().update_meta(path,
                                 [&](Meta& m) { m.sd = std::make_shared<const SecurityDescriptor>(sd); });
}

WinError set_owner(std::string_view path, std::string_view owner_sid) {
  return sim_files().update_meta(path, [&](Meta& m) {
    SecurityDescriptor sd = m.sd ? *m.sd : SecurityDescriptor{};
    sd.owner = std::string(owner_sid);
    m.sd = std::make_shared<const SecurityDescriptor>(std::move(sd));
  });
}

void set_creator_owner(std::string_view sid) { sim_files().set_creator_owner(sid); }

void fail_flushes(int count, WinError code) { sim_files().fail_flushes(count, code); }

WinError inject_sharing_violation(std::string_view path, int count) {
  return sim_files().force_sharing(path, count);
}

WinError set_access_denied(std::string_view path, bool denied) {
  return sim_files().update_meta(path, [&](Meta& m) { m.deny = denied; });
}

WinError set_descriptor_unreadable(std::string_view path, bool unreadable) {
  return sim_files().update_meta(path, [&](Meta& m) { m.sd_unreadable = unreadable; });
}

std::string host_path(std::string_view path) { return sim::host_path(sim_files().ctx(), std::string(path)); }

}  // namespace files_control

}  // namespace tavrin::platform::sim

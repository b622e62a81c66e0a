// File metadata and descriptors of the sim's file layer (see files_meta.h).
#include "files_meta.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "files_host.h"

namespace tavrin::platform::sim::simfs {

namespace {

// Each entry is a plain array, and aces_from reads it back by position, so the order here and
// there must change together.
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

// The dumped text is also what name_of hashes. The JSON object sorts its keys, so equal
// descriptors give equal text and share one name; renaming a key would give every descriptor a new
// name.
nlohmann::json sd_json(const SecurityDescriptor& sd) {
  return {{"o", sd.owner},      {"g", sd.group},           {"dp", sd.dacl_present},
          {"dn", sd.dacl_null}, {"d", aces_json(sd.dacl)}, {"sp", sd.sacl_present},
          {"sn", sd.sacl_null}, {"s", aces_json(sd.sacl)}, {"c", sd.control}};
}

// A missing key takes its default, but a value of the wrong type throws. DescriptorStore::get
// catches that and answers nullptr.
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

// Reverses kind_name. A name it does not know becomes none, so such an entry is treated as having
// no reparse data.
ReparseKind kind_from(const std::string& s) {
  if (s == "symlink") return ReparseKind::symlink;
  if (s == "junction") return ReparseKind::junction;
  if (s == "mount_point") return ReparseKind::mount_point;
  if (s == "other") return ReparseKind::other;
  return ReparseKind::none;
}

}  // namespace

// The result is not looked at because the folder usually exists already. If it could not be made,
// put fails to create its file and returns "", and save_meta then stores the descriptor inline.
DescriptorStore::DescriptorStore(std::string dir) : dir_(std::move(dir)) { ::mkdir(dir_.c_str(), 0700); }

// Tries the cheapest answer first: an equal descriptor put lately, then a name this store has
// already confirmed, then the file on disk, and only then a new file. The lock is dropped while
// the text is built and hashed, so another thread may have stored the same descriptor by the time
// it is taken again.
std::string DescriptorStore::put(const SecurityDescriptor& sd) {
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
    const std::string tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".tmp";
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    bool written =
        out.ok() && ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    out = Fd();
    // Published whole under its final name at once; a text another process
    // published first stands.
    if (written && ::link(tmp.c_str(), path.c_str()) == 0) there = text;
    ::unlink(tmp.c_str());
    // The link fails when the name exists already, for instance because another process published
    // first. Its text is read back here, and the comparison below decides whether it is the same
    // descriptor.
    if (!there) there = read_text(path);
  }
  if (!there || *there != text) return "";  // another descriptor with the same hash keeps the name
  written_.insert(ref);
  remember(ref, std::make_shared<const SecurityDescriptor>(sd));
  remember_recent(sd, ref);
  return ref;
}

// Looks in the process-wide cache before the disk. A text from disk must hash to its own name and
// parse into a descriptor before it is cached, so a damaged or half-written file gives nullptr and
// not a wrong descriptor.
std::shared_ptr<const SecurityDescriptor> DescriptorStore::get(const std::string& ref) const {
  {
    std::lock_guard lock(known_mu());
    if (auto it = known().find(ref); it != known().end()) return it->second;
  }
  // Only the form name_of produces is accepted. As the name goes into a path, this also keeps out
  // slashes and dots that would lead elsewhere.
  if (ref.size() != 16 || ref.find_first_not_of("0123456789abcdef") != std::string::npos) return nullptr;
  std::optional<std::string> text = read_text(dir_ + "/" + ref);
  if (!text || name_of(*text) != ref) return nullptr;
  // With false as the third argument a parse error yields a discarded value instead of an
  // exception, and is_object is false for that value.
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

std::string DescriptorStore::name_of(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  // Sixteen digits and the terminating zero. The zero padding matters, since get refuses a name of
  // any other length.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// A missing file, a read error and a text above 65536 bytes all give nullopt. An empty file gives
// an empty string, which is a text like any other here.
std::optional<std::string> DescriptorStore::read_text(const std::string& path) {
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

// A local static is built on first use and its initialization is thread-safe, so a store made
// during static initialization elsewhere finds the mutex ready.
std::mutex& DescriptorStore::known_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<const SecurityDescriptor>>& DescriptorStore::known() {
  static std::map<std::string, std::shared_ptr<const SecurityDescriptor>> k;
  return k;
}
// put calls this with mu_ held, so the lock order is mu_ before known_mu; code holding known_mu
// must not take mu_. The mutex is not recursive, which is why get leaves its locked block before
// calling here. If the name is known already, emplace keeps the object that is there.
void DescriptorStore::remember(const std::string& ref, std::shared_ptr<const SecurityDescriptor> sd) {
  std::lock_guard lock(known_mu());
  known().emplace(ref, std::move(sd));
}

void DescriptorStore::remember_recent(const SecurityDescriptor& sd, const std::string& ref) {
  // The oldest entry goes first: with kRecent at 8, the ninth descriptor pushes out the first. A
  // hit in put does not move an entry back up.
  if (recent_.size() >= kRecent) recent_.erase(recent_.begin());
  recent_.emplace_back(sd, ref);
}

std::shared_ptr<const SecurityDescriptor> unreadable_descriptor() {
  SecurityDescriptor sd;
  // This flag makes the empty list count. Without it granted_rights would see no DACL and grant
  // everything. The owner stays empty too, so nobody gets the rights an owner has by default.
  sd.dacl_present = true;
  return std::make_shared<const SecurityDescriptor>(std::move(sd));
}

// A nullopt is no error, only a sign that load_meta must use the full JSON reader. The parser may
// therefore refuse whatever it is unsure of, but must never accept a text and read it differently
// from that reader.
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
    // "0" passes and "012" does not. The loop stops after 19 digits, and the largest such number,
    // 9999999999999999999, still fits in 64 bits; a twentieth digit is then found waiting and the
    // number is refused.
    return i > start && (i - start == 1 || text[start] != '0') &&
           (i >= text.size() || text[i] < '0' || text[i] > '9');
  };
  if (!take('{')) return std::nullopt;
  char last = 0;
  while (!take('}')) {
    // `last` is zero only before the first key, so a comma is required before each later key and
    // refused before the first.
    if (last && !take(',')) return std::nullopt;
    if (!take('"') || i >= text.size()) return std::nullopt;
    const char key = text[i++];
    // Keys must strictly ascend, which is how the sorted JSON object writes them: a, r, t. This
    // also refuses a repeated key.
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
      // Allowing only hex digits also rules out a backslash, so the next quote found above really
      // ends the string and no escape needs decoding.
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

constexpr std::size_t kMetaMaxBytes = 65536;  // the most a record is read for

Meta load_meta(int fd, const DescriptorStore& store) {
  Meta m;
  // Asked with a small buffer first: the kernel allocates and clears as much
  // as is asked for on every call, and nearly every record is a few dozen
  // bytes. A longer one is read again with room for the longest there is.
  char small[1024];
  std::unique_ptr<char[]> large;
  const char* buf = small;
  ssize_t n = ::fgetxattr(fd, kMetaAttr, small, sizeof small);
  if (n < 0 && errno == ERANGE) {
    large.reset(new char[kMetaMaxBytes]);
    buf = large.get();
    n = ::fgetxattr(fd, kMetaAttr, large.get(), kMetaMaxBytes);
  }
  // An entry with no record keeps the default Meta. Its sd is null, which is a different state
  // from the unreadable descriptor set below.
  if (n <= 0) return m;
  if (std::optional<Meta> plain = short_meta(std::string_view(buf, static_cast<std::size_t>(n)), store))
    return std::move(*plain);
  auto j = nlohmann::json::parse(std::string(buf, static_cast<std::size_t>(n)), nullptr, false);
  if (!j.is_object()) return m;
  if (j.contains("sd")) m.sd = std::make_shared<const SecurityDescriptor>(sd_from(j["sd"]));
  // Read after "sd", so a record holding both takes the descriptor named in the store.
  if (j.contains("r")) {
    m.sd = store.get(j["r"].get<std::string>());
    if (!m.sd) {
      // Unreadable, and granting nobody anything meanwhile: never judged by
      // what the entry would inherit (short_meta reads such a name alike).
      m.sd = unreadable_descriptor();
      m.sd_unreadable = true;
    }
  }
  // Both spellings are tried with the short one last, so "a" wins over "attrs" if both are
  // present. The loop over "creation" and "t" works the same way.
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

// Writes the whole record and replaces the previous one, so a caller changing one field must start
// from the loaded Meta or lose the rest. Fields at their default are left out, which keeps the
// usual record in the form short_meta reads; reparse data, a set flag or an inline descriptor
// sends later loads through the JSON reader.
bool save_meta(int fd, const Meta& m, DescriptorStore& store) {
  nlohmann::json j = nlohmann::json::object();
  if (m.sd) {
    std::string ref = store.put(*m.sd);
    if (ref.empty())
      j["sd"] = sd_json(*m.sd);
    else
      j["r"] = ref;
  }
  // Decided by has_attrs and not by the value, so attributes explicitly set to zero survive a save
  // and load.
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

SecurityDescriptor select_parts(const SecurityDescriptor& sd, std::uint32_t info) {
  SecurityDescriptor out;
  if (info & security_info::owner) out.owner = sd.owner;
  if (info & security_info::group) out.group = sd.group;
  if (info & security_info::dacl) {
    out.dacl_present = sd.dacl_present;
    out.dacl_null = sd.dacl_null;
    out.dacl = sd.dacl;
    // Only the control bits that belong to the DACL are copied. The SACL part below adds its bits
    // with |=, so asking for both parts keeps both sets.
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

// ---------------------------------------------------------------------------
// Descriptor inheritance (CreatePrivateObjectSecurity, as NTFS applies it)

namespace {

bool is_creator_sid(const std::string& s) { return s == sid::creator_owner || s == sid::creator_group; }

std::vector<Ace> inherited_aces(const SecurityDescriptor& parent, bool is_dir, const std::string& owner,
                                const std::string& group) {
  std::vector<Ace> out;
  // An absent or null DACL has no entries to hand down, so the child inherits nothing from it.
  if (!parent.dacl_present || parent.dacl_null) return out;
  for (const Ace& a : parent.dacl) {
    bool oi = a.flags & ace_flag::object_inherit;
    bool ci = a.flags & ace_flag::container_inherit;
    bool np = a.flags & ace_flag::no_propagate_inherit;
    if (!is_dir) {
      if (!oi) continue;
      Ace e = a;
      // A file has no children, so the inheritance flags are dropped. That also clears
      // inherit_only: an entry that had no effect on the folder takes effect on the file.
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
      // Filling in a creator SID or mapping the mask loses the original, which folders further
      // down still need. Such an entry is therefore split in two. For creator_owner with both
      // inherit flags, a new folder gets one effective entry naming its actual owner, and one
      // inherit-only entry still naming creator_owner, so that each folder below fills in its own
      // owner.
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
        // With no_propagate_inherit the entry takes effect on this folder and goes no further, so
        // only the inherited flag is left.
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

}  // namespace

SecurityDescriptor new_descriptor(const std::optional<SecurityDescriptor>& given,
                                  const SecurityDescriptor& parent, bool is_dir,
                                  const std::string& creator_owner) {
  SecurityDescriptor sd;
  // Owner and group are settled first because inherited_aces puts them in place of the creator
  // SIDs.
  sd.owner = (given && !given->owner.empty()) ? given->owner : creator_owner;
  sd.group =
      (given && !given->group.empty()) ? given->group : (parent.group.empty() ? creator_owner : parent.group);
  if (given && given->dacl_present) {
    sd.dacl_present = true;
    sd.dacl_null = given->dacl_null;
    sd.dacl = given->dacl;
    sd.control = given->control;
    // A protected DACL asks not to inherit, and a null one already grants everything, so neither
    // gets entries from the parent.
    if (!given->dacl_null && !(given->control & sd_control::dacl_protected)) {
      auto inh = inherited_aces(parent, is_dir, sd.owner, sd.group);
      if (!inh.empty()) sd.control |= sd_control::dacl_auto_inherited;
      // Inherited entries go after the given ones. granted_rights depends on order, so an explicit
      // entry takes precedence over an inherited one.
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

TokenSids token_sids(const SimIdentity& who) {
  TokenSids t;
  auto add = [](std::vector<std::string>& to, const std::string& sid) {
    if (auto c = sid_from_string(sid); sid.size() > 2 && c.ok()) to.push_back(std::move(c.value));
  };
  add(t.enabled, who.account.sid);
  // A group that is not enabled can still deny but never allow, so it goes to the list that only
  // deny entries are matched against.
  for (const SimGroup& g : who.groups) add(g.enabled ? t.enabled : t.deny_only, g.sid);
  return t;
}

namespace {
bool holds(const std::vector<std::string>& sids, const std::string& s) { return sid_in(s, sids); }
}  // namespace

// Walks the list in order, and the first entry to mention a right decides it. An allow of 0x1
// followed by a deny of 0x3 leaves 0x1 granted and 0x2 denied; in the reverse order both bits are
// denied first and the allow adds nothing. A present but empty list grants only what the owner
// gets.
std::uint32_t granted_rights(const SecurityDescriptor& sd, const TokenSids& t) {
  if (!sd.dacl_present || sd.dacl_null) return 0xFFFFFFFFu;
  std::uint32_t granted = 0, denied = 0;
  // Granted before the list is walked, so no deny entry can take these two rights from the owner.
  if (!sd.owner.empty() && holds(t.enabled, sd.owner)) granted |= rights::read_control | rights::write_dac;
  for (const Ace& a : sd.dacl) {
    // Inherit-only entries, such as the second half of a split in inherited_aces, exist for
    // children and say nothing about this object.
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

}  // namespace tavrin::platform::sim::simfs

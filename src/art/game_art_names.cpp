/*
 * Decides which names and paths belong to the artwork cache, derives the cache keys and builds the
 * result records. A name is first checked as text, then the file system is asked where the path
 * really lands, and that answer must sit directly in the real cache root. The root is remembered
 * under a mutex and resolved again when the platform installation changes. Results go through
 * make_result, which tests the file and leaves shape, source and downgrading to
 * make_checked_result.
 */
#include "art/game_art_names.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/locale.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::game_art {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;

// Compares ASCII ranges directly, so the locale cannot let accented letters in as isalnum could.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The limit of 64 counts bytes, which here equal characters because only ASCII passes.
bool plain_run(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), name_char);
}

// Where the open object really is, without the long prefix.
std::optional<std::string> final_path_of(const pf::FileHandle& h) {
  // Windows answers with a "\\?\" prefix; it is stripped so that same_folder compares paths
  // spelled alike.
  auto fp = pf::files().get_final_path_name(h, pf::final_path::normalized);
  if (!fp.ok()) return std::nullopt;
  return wp::strip_long_prefix(fp.value);
}

std::optional<std::string> final_path_of(std::string_view path) {
  // Backup semantics lets a directory be opened as well as a file. Asking only for attributes,
  // with full sharing, avoids sharing conflicts with a file in use.
  auto h = pf::files().create_file(path, pf::file_access::read_attributes, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::backup_semantics);
  if (!h.ok()) return std::nullopt;
  return final_path_of(h.value);
}

// The number of leading bytes of one UTF-8 character starting with `c`.
std::size_t utf8_length(unsigned char c) {
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 0xE,
  // so 3. A stray continuation byte counts as 1, which keeps the caller's walk moving forward.
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

std::optional<std::string_view> shape_of(std::string_view source) {
  if (source == SRC_CAPSULE || source == SRC_EPIC_TALL) return std::string_view("poster");
  if (source == SRC_HEADER || source == SRC_EPIC_WIDE) return std::string_view("banner");
  if (source == SRC_ICON) return std::string_view("icon");
  return std::nullopt;
}

std::optional<std::string_view> cache_mime(std::string_view ext) {
  if (ext == ".png") return std::string_view("image/png");
  if (ext == ".jpg" || ext == ".jpeg") return std::string_view("image/jpeg");
  return std::nullopt;
}

bool is_servable_name(std::string_view name) {
  // Cutting at the first dot leaves ".b.png" as the extension of "a.b.png", which matches none of
  // the three. The comparison is case-sensitive, so "a.PNG" is refused too.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return plain_run(name.substr(0, dot)) && (ext == ".png" || ext == ".jpg" || ext == ".jpeg");
}

bool is_reserved_device_name(std::string_view name) {
  // Windows can treat a device name as the device even with an extension, so "CON.png" is reduced
  // to "con" before the lookup. Without a dot, find gives npos and the whole name is taken.
  const std::string stem = core::text::lower(name.substr(0, name.find('.')));
  return std::find(RESERVED_DEVICE_NAMES.begin(), RESERVED_DEVICE_NAMES.end(), stem) !=
         RESERVED_DEVICE_NAMES.end();
}

bool is_cache_key(std::string_view key) {
  // A key that passes here has no dot, so the whole key can be compared with the device names
  // without cutting a stem.
  if (!plain_run(key)) return false;
  const std::string low = core::text::lower(key);
  return std::find(RESERVED_DEVICE_NAMES.begin(), RESERVED_DEVICE_NAMES.end(), low) ==
         RESERVED_DEVICE_NAMES.end();
}

std::string cache_dir() {
  const std::string dir = wp::join(core::paths::data_dir(), "game_art");
  const auto attrs = pf::files().get_file_attributes(dir);
  if (!attrs.ok()) {
    try {
      core::safe_write::make_directory(dir);
    } catch (const std::exception&) {
      // Reading answers nothing and writing refuses until the folder can be made.
    }
  }
  return dir;
}

// Opens the whole path if it can; otherwise resolves the parent the same way and joins the last
// component back on. If C:\data\game_art is a junction to D:\art and new.png does not exist yet,
// C:\data\game_art\new.png becomes D:\art\new.png.
std::string real_path(std::string_view path) {
  const std::string p = wp::normalize(path);
  if (!wp::is_absolute(p)) return {};
  if (std::optional<std::string> fp = final_path_of(p)) return *fp;
  const std::string parent = wp::parent(p);
  // A drive root has no parent above it; stopping here ends the recursion.
  if (parent.empty() || parent == p) return p;
  const std::string up = real_path(parent);
  if (up.empty()) return p;
  return wp::join(up, wp::filename(p));
}

// Resolved once per installed platform: the root only ever serves as the
// folder a target's own real path must sit in, so a root that went stale (the
// folder swapped for a junction later) can only make targets be refused.
std::string cache_root() {
  struct Memo {
    std::mutex lock;
    std::uint64_t installation = 0;
    std::string root;
  };
  static Memo memo;
  const std::uint64_t now = pf::installation();
  {
    std::lock_guard g(memo.lock);
    // An empty root is not accepted as a remembered answer, so a failed resolution is tried again
    // on the next call.
    if (memo.installation == now && !memo.root.empty()) return memo.root;
  }
  // Resolved outside the lock, so slow file system calls block no other thread. Two threads may
  // both resolve it, and the later store wins.
  std::string root = real_path(cache_dir());
  std::lock_guard g(memo.lock);
  memo.installation = now;
  memo.root = root;
  return root;
}

bool same_folder(std::string_view path, std::string_view folder) {
  // Only a direct child matches: the parent of C:\c\sub\a.png is C:\c\sub, not C:\c. An empty
  // folder matches nothing, so an unresolved root refuses.
  return !folder.empty() && wp::iequals(wp::parent(wp::normalize(path)), wp::normalize(folder));
}

std::string normalize_name(std::string_view name) {
  const std::string text = core::text::repair_utf8(name);
  const std::string folded = core::text::casefold(text).value_or(core::text::lower(text));
  auto flags = pf::locale().letter_or_number(folded);
  if (!flags.ok()) return {};
  std::string out;
  std::size_t i = 0;
  // There is one flag per character but the text is bytes, so `i` advances by the length of each
  // character. For "é!" the first flag covers two bytes, which are kept, and the second covers
  // one, which is dropped.
  for (bool keep : flags.value) {
    if (i >= folded.size()) break;
    // The minimum stops a cut-off last character from running past the end.
    const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(folded[i])), folded.size() - i);
    if (keep) out.append(folded, i, n);
    i += n;
  }
  return out;
}

std::optional<std::string> cache_key(const std::optional<std::string>& name,
                                     const std::optional<std::string>& exe_path) {
  std::string basis;
  // The executable path wins when both inputs are given. The "exe:" and "name:" prefixes keep a
  // path and a name with the same text from sharing a key, and changing either one changes the
  // keys of entries already stored.
  if (exe_path && !exe_path->empty()) {
    std::string absolute;
    try {
      absolute = core::safe_write::absolute_path(*exe_path);
    } catch (const std::exception&) {
      absolute = wp::normalize(*exe_path);
    }
    const std::string repaired = core::text::repair_utf8(absolute);
    basis = "exe:" + core::text::casefold(repaired).value_or(core::text::lower(repaired));
  } else if (name && !name->empty()) {
    basis = "name:" + normalize_name(*name);
  } else {
    return std::nullopt;
  }
  auto digest = pf::crypto().sha1(basis);
  if (!digest.ok()) return std::nullopt;
  // Sixteen hex digits are the first 8 of the digest's 20 bytes, and they satisfy is_cache_key.
  return pf::to_hex(digest.value).substr(0, 16);
}

std::optional<std::string> safe_cache_path(std::string_view name) {
  // The same test is made in safe_cache_path_in; making it here first spares a refused name the
  // root lookup.
  if (!is_servable_name(name) || is_reserved_device_name(name)) return std::nullopt;
  return safe_cache_path_in(cache_root(), name);
}

std::optional<std::string> safe_cache_path_in(const std::string& root, std::string_view name) {
  if (!is_servable_name(name) || is_reserved_device_name(name) || root.empty()) return std::nullopt;
  // A link is followed, so one in the cache that points elsewhere resolves to a foreign folder and
  // is refused below. A missing file is joined textually and passes, which lets a writer ask for
  // its target first.
  const std::string target = real_path(wp::join(root, name));
  if (target.empty() || !same_folder(target, root)) return std::nullopt;
  return target;
}

std::optional<CacheEntry> open_in_root(const std::string& root, std::string_view name, std::uint32_t access,
                                       std::uint32_t share, std::uint32_t flags) {
  // A single component keeps the join directly under the root before anything is opened.
  if (root.empty() || !wp::is_single_component(name)) return std::nullopt;
  auto h = pf::files().create_file(wp::join(root, name), access, share, nullptr,
                                   pf::disposition::open_existing, flags);
  if (!h.ok()) return std::nullopt;
  std::optional<std::string> real = final_path_of(h.value);
  if (!real || !same_folder(*real, root)) return std::nullopt;
  return CacheEntry{std::move(h.value), std::move(*real)};
}

std::optional<std::string> served_file_in(const std::string& root, std::string_view name) {
  if (!is_servable_name(name) || is_reserved_device_name(name)) return std::nullopt;
  std::optional<CacheEntry> entry = open_in_root(root, name, pf::file_access::read_attributes,
                                                 pf::file_share::all, pf::file_flag::backup_semantics);
  if (!entry) return std::nullopt;
  // What the entry is, asked of the very object whose place was checked.
  const auto info = pf::files().get_file_information(entry->handle);
  // Backup semantics above also opens directories, so they must be turned away here.
  if (!info.ok() || (info.value.attributes & pf::file_attr::directory) != 0 || info.value.size == 0)
    return std::nullopt;
  return std::move(entry->real);
}

std::optional<std::string> art_url(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const std::string real = real_path(path);
  if (real.empty()) return std::nullopt;
  // The URL carries the name of the real file, so a link within the cache is published under its
  // target's name.
  const std::string base = wp::filename(real);
  if (!is_servable_name(base) || !same_folder(real, cache_root())) return std::nullopt;
  return std::string(ART_URL_PREFIX) + base;
}

bool nonempty_file(std::string_view path) {
  if (path.empty()) return false;
  const auto a = pf::files().get_file_attributes(path);
  if (!a.ok()) return false;
  // The entry itself is asked: a link is followed to what it names.
  if ((a.value.attributes & pf::file_attr::reparse_point) != 0) {
    // The size reported for a link is not that of its target, so the resolved path is asked
    // instead.
    const std::optional<std::string> real = final_path_of(path);
    if (!real) return false;
    const auto t = pf::files().get_file_attributes(*real);
    return t.ok() && (t.value.attributes & pf::file_attr::directory) == 0 && t.value.size > 0;
  }
  return (a.value.attributes & pf::file_attr::directory) == 0 && a.value.size > 0;
}

void to_json(Json& j, const ArtResult& r) {
  // An empty optional becomes JSON null, so its field is still present; only cache_state is left
  // out when unset.
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(); };
  j = Json::object();
  j["source"] = r.source;
  j["path"] = opt(r.path);
  j["reason"] = r.reason;
  j["shape"] = opt(r.shape);
  j["appid"] = opt(r.appid);
  j["match_rule"] = opt(r.match_rule);
  j["confidence"] = r.confidence;
  j["origin"] = opt(r.origin);
  j["cache_key"] = opt(r.cache_key);
  j["cache_hit"] = r.cache_hit;
  j["fallback_path"] = opt(r.fallback_path);
  j["elapsed_ms"] = opt(r.elapsed_ms);
  if (r.cache_state) j["cache_state"] = *r.cache_state;
}

ArtResult make_result(ArtResult r) {
  // A "none" result skips the file test. The test needs its own statement because `r` is moved
  // from on the next line.
  const bool present = r.none() || nonempty_file(r.path.value_or(std::string()));
  return make_checked_result(std::move(r), present);
}

ArtResult make_checked_result(ArtResult r, bool present) {
  if (const auto s = shape_of(r.source))
    r.shape = std::string(*s);
  else
    r.shape.reset();
  if (!r.none() && !present) {
    // The reason is built before the source is overwritten, since it quotes the source and path
    // being given up.
    r.reason = "resolved via " + r.source + " but the file is missing or empty at return time (" +
               r.path.value_or("None") + ")";
    r.source = std::string(SRC_NONE);
  }
  // Runs for results that arrived as "none" and for those just downgraded. The app id, match rule
  // and cache key stay, so the caller can still tell which game was looked up.
  if (r.none()) {
    r.path.reset();
    r.shape.reset();
    r.origin.reset();
  }
  return r;
}

}  // namespace tavrin::art::game_art

/*
 * Finds local cover art for a game, from the Steam client's own image cache or, failing that, from
 * the icon of the game's executable. `resolve` drives the work: it looks for an earlier result,
 * locates Steam, gets an index of the installed apps, matches the request against it and publishes
 * the first usable image. App manifests and the library list are both KeyValues text, which one
 * tokenizer and one parser turn into JSON. The index is memoised per Steam folder behind a mutex
 * and handed out as a shared pointer to const, so a caller may keep one after a newer one replaces
 * it. Most failures travel as reason texts, which `resolve` gathers as notes.
 */
#include "art/game_art_steam.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "art/game_art_icons.h"
#include "art/game_art_meta.h"
#include "art/game_art_publish.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::game_art {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;
using core::log_hook::Level;

void log(Level level, std::string message) { core::log_hook::emit(level, "game_art", std::move(message)); }

std::string single_quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// ASCII digits only, at least one: "+5", "-1" and "1 2" all fail, so a number that passes has no
// sign and no blanks.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The attributes of `path` with links followed (its real path's), or nullopt.
std::optional<pf::FileAttributeData> attributes_of(std::string_view path) {
  // Attributes are asked of the resolved path, so a library reached through a junction counts as
  // the folder it leads to.
  const std::string real = real_path(path);
  if (real.empty()) return std::nullopt;
  auto a = pf::files().get_file_attributes(real);
  if (!a.ok()) return std::nullopt;
  return a.value;
}

bool is_folder(std::string_view path) {
  const auto a = attributes_of(path);
  return a && (a->attributes & pf::file_attr::directory) != 0;
}

// A candidate path made absolute and normalised; "" when it cannot be.
std::string absolute_form(std::string_view path) {
  try {
    // Trimmed first, since the text may come from the registry or a settings value. Callers test
    // for "" instead of catching.
    return core::safe_write::absolute_path(core::text::trim(path));
  } catch (const std::exception&) {
    return {};
  }
}

// A text file read whole (up to 16 MiB) as UTF-8, malformed bytes replaced
// and a leading byte-order mark dropped.
std::string read_text(std::string_view path) {
  std::string raw = read_at_most(path, 16u * 1024u * 1024u);
  // A mark left in place would be read as a bare token of its own. The quoted name after it would
  // become its value, and the "{" that follows would then fail as a top-level key.
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
  return core::text::repair_utf8(raw);
}

// --- KeyValues ---------------------------------------------------------------

bool is_vdf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `_vdf_tokens`: nullopt with `error` set when a quoted token is unterminated.
std::optional<std::vector<std::string>> vdf_tokens(std::string_view text, std::string& error) {
  // The result is a flat list in text order, without quotes or comments: `"a" { "b" "1" }` gives
  // a, {, b, 1, }. Nesting is left to the parser.
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (is_vdf_space(c)) {
      ++i;
      continue;
    }
    // Tested only where a token could start, so "//" inside a quoted string or in the middle of a
    // bare word stays part of the text.
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '{' || c == '}') {
      out.emplace_back(1, c);
      ++i;
      continue;
    }
    if (c == '"') {
      std::string tok;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = text[i];
        // "\n" and "\t" become a newline and a tab; any other escaped character stands for itself.
        // An escaped quote therefore does not close the token, and a doubled backslash in a
        // Windows path yields one.
        if (d == '\\') {
          // A backslash as the very last character: the loop ends with the token still open, so
          // the whole text is refused below.
          if (i + 1 >= n) {
            tok.push_back('\\');
            ++i;
            continue;
          }
          const char e = text[i + 1];
          tok.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
          i += 2;
          continue;
        }
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        tok.push_back(d);
        ++i;
      }
      if (!closed) {
        error = "unterminated quoted string";
        return std::nullopt;
      }
      out.push_back(std::move(tok));
      continue;
    }
    // A bare token. The branches above have ruled out a blank, a brace and a quote at `i`, so at
    // least one character is consumed and the outer loop moves on.
    const std::size_t start = i;
    while (i < n && !is_vdf_space(text[i]) && text[i] != '"' && text[i] != '{' && text[i] != '}') ++i;
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

bool is_brace(const std::string& t) { return t == "{" || t == "}"; }

// Recursive descent over the token list, with an index as the only cursor. A pair is a key
// followed by a text or by "{", its pairs and "}". The first error ends the parse, and `out` may
// then hold a partial document, which parse_vdf drops.
class VdfParser {
 public:
  explicit VdfParser(const std::vector<std::string>& t) : t_(t) {}

  // Reads pairs until the tokens run out. An empty token list is valid and gives an empty object,
  // so callers check for content themselves.
  bool document(Json& out, std::string& error) {
    out = Json::object();
    std::size_t i = 0;
    while (i < t_.size()) {
      const std::string& key = t_[i];
      if (is_brace(key)) return fail(error, "unexpected " + single_quote(key) + " at top level");
      if (i + 1 >= t_.size() || t_[i + 1] == "}")
        return fail(error, "top-level key " + single_quote(key) + " has no value");
      if (t_[i + 1] == "{") {
        Json obj;
        // Skips the key and the "{". `object` moves `next` past the matching "}", which is where
        // the following pair starts.
        std::size_t next = i + 2;
        if (!object(next, obj, 1, error)) return false;
        out[key] = std::move(obj);
        i = next;
      } else {
        out[key] = t_[i + 1];
        i += 2;
      }
    }
    return true;
  }

 private:
  static bool fail(std::string& error, std::string why) {
    error = std::move(why);
    return false;
  }

  // Reads the pairs of an object whose "{" came before `i`, through its "}".
  bool object(std::size_t& i, Json& out, std::size_t depth, std::string& error) {
    // The outermost object has depth 1, so exactly VDF_MAX_DEPTH nested levels are accepted. The
    // test also bounds the recursion, and with it the stack a hostile or damaged file can use.
    if (depth > VDF_MAX_DEPTH)
      return fail(error, "nested deeper than " + std::to_string(VDF_MAX_DEPTH) + " levels");
    // Set before the first token is read, so "{" directly followed by "}" gives an empty object
    // and not a JSON null.
    out = Json::object();
    while (true) {
      if (i >= t_.size()) return fail(error, "unterminated object");
      const std::string& key = t_[i];
      if (key == "}") {
        ++i;
        return true;
      }
      if (key == "{") return fail(error, "unexpected '{' where a key was expected");
      if (i + 1 >= t_.size() || t_[i + 1] == "}")
        return fail(error, "key " + single_quote(key) + " has no value");
      if (t_[i + 1] == "{") {
        Json obj;
        std::size_t next = i + 2;
        if (!object(next, obj, depth + 1, error)) return false;
        // A repeated key replaces the earlier value, whether that was a text or an object; the two
        // are not merged.
        out[key] = std::move(obj);
        i = next;
      } else {
        out[key] = t_[i + 1];
        i += 2;
      }
    }
  }

  // Held by reference: the token vector must outlive the parser.
  const std::vector<std::string>& t_;
};

// The first top-level value that is an object, or nullptr.
const Json* first_object(const Json& doc) {
  // The name of the outer block is not checked. The pointer leads into `doc` and is good only
  // while that document lives unchanged.
  for (const auto& [key, value] : doc.items())
    if (value.is_object()) return &value;
  return nullptr;
}

// --- The index memo ------------------------------------------------------------

struct MemoEntry {
  // One modification time per library, in library order. Entries are compared as whole vectors, so
  // a library added or removed also makes the memo stale.
  std::vector<double> stamp;
  std::shared_ptr<const SteamIndex> value;
};
std::mutex& index_lock() {
  static std::mutex m;
  return m;
}
// Touch the map only while holding index_lock(). The keys are lower-cased absolute Steam folders.
std::map<std::string, MemoEntry>& index_memo() {
  static std::map<std::string, MemoEntry> m;
  return m;
}

// Uses the time of each "steamapps" folder, which NTFS updates when a manifest is added, removed
// or renamed. This avoids opening the manifests just to learn whether the index is current. A time
// that cannot be read counts as 0.
std::vector<double> library_stamp(const std::vector<std::string>& libraries) {
  std::vector<double> stamp;
  try {
    for (const std::string& lib : libraries)
      stamp.push_back(modification_time(wp::join(lib, "steamapps")).value_or(0.0));
  } catch (...) {
    // A stamp that matches no memo entry.
    stamp.assign(1, static_cast<double>(pf::clock().wall_ns()) / 1e9);
  }
  return stamp;
}

// Trouble stays local: a folder that cannot be listed or a manifest that cannot be read is
// recorded in the stats, and the scan goes on with the rest.
std::shared_ptr<const SteamIndex> build_index(const std::vector<std::string>& libraries) {
  auto built = std::make_shared<SteamIndex>();
  built->stats.libraries = libraries.size();
  for (const std::string& lib : libraries) {
    const std::string steamapps = wp::join(lib, "steamapps");
    auto listing = pf::files().list_directory(steamapps);
    if (!listing.ok()) {
      built->stats.problems.push_back(steamapps + ": " + core::OsError(listing.error, steamapps).what());
      continue;
    }
    // In name order, as NTFS lists a folder, whatever the backend's own order.
    std::sort(listing.value.begin(), listing.value.end(), [](const pf::FindData& a, const pf::FindData& b) {
      return wp::fold(a.name) < wp::fold(b.name);
    });
    for (const pf::FindData& entry : listing.value) {
      const std::string lowered = core::text::lower(entry.name);
      // 16 is the 12 characters of "appmanifest_" plus the 4 of ".acf". The length test comes
      // first so that size() - 4 cannot wrap around and the prefix and suffix cannot overlap.
      if (lowered.size() < 16 || lowered.rfind("appmanifest_", 0) != 0 ||
          lowered.compare(lowered.size() - 4, 4, ".acf") != 0)
        continue;
      // Each file counted here ends up in either `parsed` or `malformed`, so the two add up to
      // `manifests`.
      ++built->stats.manifests;
      std::optional<SteamApp> app;
      std::string why;
      try {
        std::tie(app, why) = read_manifest_text(read_text(wp::join(steamapps, entry.name)), entry.name, lib);
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (!app) {
        log(Level::debug, "appmanifest " + entry.name + " rejected: " + why);
        ++built->stats.malformed;
        built->stats.problems.push_back(entry.name + ": unparseable or missing appid/name");
        continue;
      }
      ++built->stats.parsed;
      // When two libraries hold a manifest for the same app id, the one read later wins. `parsed`
      // still counts both.
      built->index.put(std::move(*app));
    }
  }
  return built;
}

double elapsed_ms_since(std::int64_t start_ns) {
  // Nanoseconds to milliseconds, kept to three decimals: 1234567 ns is 1.234567 ms and comes back
  // as 1.235.
  const double ms = static_cast<double>(pf::clock().monotonic_ns() - start_ns) / 1e6;
  return std::round(ms * 1000.0) / 1000.0;
}

}  // namespace

// --- KeyValues ---------------------------------------------------------------

VdfParse parse_vdf(std::string_view text) {
  // `doc` is set only when both the tokenizer and the parser succeed; otherwise `error` says why.
  // Test `doc` to tell the cases apart, since an empty document is a success.
  VdfParse out;
  auto tokens = vdf_tokens(text, out.error);
  if (!tokens) return out;
  Json doc;
  if (!VdfParser(*tokens).document(doc, out.error)) return out;
  out.doc = std::move(doc);
  return out;
}

// --- Index -------------------------------------------------------------------

const SteamApp* AppIndex::find(std::int64_t appid) const {
  const auto it = position.find(appid);
  // The pointer leads into the `apps` vector, so a later `put` may invalidate it.
  return it == position.end() ? nullptr : &apps[it->second];
}

// Keeps one entry per app id: a known id is overwritten in its old place, which leaves the other
// positions valid. For a new id the position is recorded before the push, while size() is still
// the index the app will get.
void AppIndex::put(SteamApp app) {
  const auto it = position.find(app.appid);
  if (it != position.end()) {
    apps[it->second] = std::move(app);
    return;
  }
  position.emplace(app.appid, apps.size());
  apps.push_back(std::move(app));
}

void to_json(Json& j, const SteamIndexStats& s) {
  j = Json{{"libraries", s.libraries},
           {"manifests", s.manifests},
           {"parsed", s.parsed},
           {"malformed", s.malformed},
           {"problems", s.problems}};
}

bool safe_installdir(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  // The name must be a single path segment, so separators and the drive colon are refused. The
  // explicit length 4 keeps the NUL in the set; without it the literal would end before that
  // character.
  return v.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::pair<std::optional<SteamApp>, std::string> read_manifest_text(std::string_view text,
                                                                   std::string_view file,
                                                                   std::string_view library) {
  const VdfParse parsed = parse_vdf(text);
  if (!parsed.doc) return {std::nullopt, parsed.error};
  const Json* body = first_object(*parsed.doc);
  if (!body || body->empty()) return {std::nullopt, "no app state"};
  std::map<std::string, std::string> fields;
  // Keys are lower-cased because their spelling may vary in case. Nested objects are passed over,
  // since only text fields are used here.
  for (const auto& [key, value] : body->items())
    if (value.is_string()) fields[core::text::lower(key)] = value.get<std::string>();
  // operator[] yields "" for an absent field, so a missing and a blank one are refused alike.
  const std::string appid = core::text::trim(fields["appid"]);
  const std::string name = core::text::trim(fields["name"]);
  if (!all_digits(appid) || name.empty()) return {std::nullopt, "missing appid/name"};
  SteamApp app;
  try {
    std::size_t used = 0;
    // Digits alone can still be too large: 9223372036854775808 is one above the 64-bit maximum,
    // makes stoll throw and is reported as out of range.
    const long long id = std::stoll(appid, &used);
    if (used != appid.size()) return {std::nullopt, "missing appid/name"};
    app.appid = id;
  } catch (const std::exception&) {
    return {std::nullopt, "appid out of range"};
  }
  app.name = name;
  app.library = std::string(library);
  std::string dir = core::text::trim(fields["installdir"]);
  // A refused folder name does not reject the app. It merely loses its install path, so it can no
  // longer match by executable but still can by name.
  if (!dir.empty() && !safe_installdir(dir)) {
    log(Level::debug,
        "appmanifest " + std::string(file) + ": unsafe installdir " + single_quote(dir) + " ignored");
    dir.clear();
  }
  app.installdir = dir;
  // With library "D:\Games" and installdir "Foo" this is "D:\Games\steamapps\common\Foo".
  if (!dir.empty()) app.install_path = wp::join(wp::join(wp::join(app.library, "steamapps"), "common"), dir);
  return {std::move(app), ""};
}

// --- Steam folder and libraries ------------------------------------------------

std::pair<std::optional<std::string>, std::string> steam_root(
    const std::optional<std::string>& override_path) {
  // An override is final: when its folder does not exist, the registry is not consulted.
  if (override_path) {
    const std::string p = absolute_form(*override_path);
    if (!p.empty() && is_folder(p)) return {p, "explicit override"};
    return {std::nullopt, "override path does not exist: " + (p.empty() ? *override_path : p)};
  }
  struct Source {
    pf::RootKey hive;
    const char* key;
    const char* value;
    std::uint32_t view;
  };
  // Tried in this order, the current user's value first; the last entry asks for the 64-bit
  // registry view. The first value naming an existing folder wins.
  const Source sources[] = {
      {pf::reg::hkcu, "Software\\Valve\\Steam", "SteamPath", 0},
      {pf::reg::hklm, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath", 0},
      {pf::reg::hklm, "SOFTWARE\\Valve\\Steam", "InstallPath", pf::reg::key_wow64_64key},
  };
  std::vector<std::string> attempts;
  for (const Source& s : sources) {
    const std::string label = std::string(s.key) + "\\" + s.value;
    auto v = pf::reg::read_string(pf::registry(), s.hive, s.key, s.value, s.view);
    if (!v.ok()) {
      attempts.push_back(label + " (absent)");
      continue;
    }
    if (core::text::trim(v.value).empty()) {
      attempts.push_back(label + " (empty)");
      continue;
    }
    const std::string p = absolute_form(v.value);
    if (!p.empty() && is_folder(p)) return {p, "registry " + label};
    // A value can outlive the folder it names, so a missing folder moves on to the next source.
    // Each attempt is kept for the final reason text.
    attempts.push_back(label + " -> " + (p.empty() ? v.value : p) + " (missing on disk)");
  }
  return {std::nullopt, "Steam not found: " + join(attempts, "; ")};
}

std::vector<std::string> steam_libraries(std::string_view root) {
  std::vector<std::string> out;
  // Accepts a candidate only if it has a "steamapps" folder, and drops repeats ignoring case,
  // since the library list may name the install folder again.
  const auto add = [&out](std::string_view candidate) {
    const std::string p = absolute_form(candidate);
    if (p.empty() || !is_folder(wp::join(p, "steamapps"))) return;
    for (const std::string& have : out)
      if (wp::iequals(have, p)) return;
    out.push_back(p);
  };
  // Added before the list is read, so it comes first and is still returned when libraryfolders.vdf
  // is missing or damaged.
  add(root);
  const std::string vdf = wp::join(wp::join(absolute_form(root), "steamapps"), "libraryfolders.vdf");
  VdfParse parsed;
  try {
    parsed = parse_vdf(read_text(vdf));
  } catch (const std::exception& e) {
    parsed.error = e.what();
  }
  if (!parsed.doc) {
    log(Level::info, "libraryfolders.vdf unreadable (" + parsed.error + ") -- using install root only");
    return out;
  }
  const Json* folders = first_object(*parsed.doc);
  if (!folders) return out;
  for (const auto& [key, value] : folders->items()) {
    // Library entries are numbered; other keys at this level are skipped. An entry is either an
    // object with a "path" text or, in the second branch, the path itself.
    if (!all_digits(key)) continue;
    if (value.is_object()) {
      const auto it = value.find("path");
      if (it != value.end() && it->is_string()) add(it->get<std::string>());
    } else if (value.is_string()) {
      add(value.get<std::string>());
    }
  }
  return out;
}

std::shared_ptr<const SteamIndex> app_index(std::string_view root, bool refresh) {
  const std::vector<std::string> libraries = steam_libraries(root);
  // Taken before the manifests are read. A change during the build then leaves an older stamp in
  // the memo, and the next call rebuilds.
  const std::vector<double> stamp = library_stamp(libraries);
  const std::string memo_key = core::text::lower(absolute_form(root));
  if (!refresh) {
    // The lock covers the lookup and, later, the store, but not the build, so disk reads do not
    // hold up other callers. Two threads may build the same index at once; the last to store
    // replaces the other's entry.
    std::lock_guard g(index_lock());
    const auto it = index_memo().find(memo_key);
    if (it != index_memo().end() && it->second.stamp == stamp) return it->second.value;
  }
  std::shared_ptr<const SteamIndex> built = build_index(libraries);
  std::lock_guard g(index_lock());
  index_memo()[memo_key] = MemoEntry{stamp, built};
  return built;
}

// --- Matching ------------------------------------------------------------------

AppMatch match_app(const AppIndex& index, const std::optional<std::string>& name,
                   const std::optional<std::string>& exe_path) {
  // The executable's location is tried first, then the name. Several hits in either step end the
  // search with no app id, and an ambiguous executable does not fall back to the name. No hit, or
  // a path that safe_exe_path refuses, does.
  AppMatch m;
  if (exe_path) {
    if (const std::optional<std::string> exe = safe_exe_path(*exe_path)) {
      std::vector<const SteamApp*> hits;
      for (const SteamApp& app : index.apps)
        if (app.install_path && wp::is_within(*exe, *app.install_path)) hits.push_back(&app);
      if (hits.size() == 1) {
        m.appid = hits[0]->appid;
        m.rule = "install_path";
        m.confidence = "high";
        m.reason = "executable is inside " + *hits[0]->install_path;
        return m;
      }
      if (hits.size() > 1) {
        m.reason =
            "executable matches " + std::to_string(hits.size()) + " installed apps -- refusing to guess";
        return m;
      }
    }
  }
  const std::string want = name ? normalize_name(*name) : std::string();
  // A name that folds to nothing is not compared, or it would equal any installed title that also
  // folds to nothing.
  if (!want.empty()) {
    std::vector<const SteamApp*> hits;
    for (const SteamApp& app : index.apps)
      if (normalize_name(app.name) == want) hits.push_back(&app);
    if (hits.size() == 1) {
      m.appid = hits[0]->appid;
      m.rule = "exact_name";
      m.confidence = "medium";
      m.reason = "name matches installed app " + single_quote(hits[0]->name);
      return m;
    }
    if (hits.size() > 1) {
      std::vector<std::string> ids;
      for (const SteamApp* app : hits) ids.push_back(std::to_string(app->appid));
      m.reason = "name " + single_quote(*name) + " matches " + std::to_string(hits.size()) +
                 " installed apps (" + join(ids, ", ") + ") -- refusing to guess";
      return m;
    }
  }
  m.reason = "no install-path or exact-name match in Steam";
  return m;
}

// --- Local art -----------------------------------------------------------------

SteamArtFile steam_art_file(std::string_view root, std::int64_t appid) {
  SteamArtFile out;
  const std::string cache = wp::join(wp::join(absolute_form(root), "appcache"), "librarycache");
  if (!is_folder(cache)) {
    out.reason = "librarycache missing at " + cache;
    return out;
  }
  const std::string id = std::to_string(appid);
  const std::string sub = wp::join(cache, id);
  // Order is preference: both capsule places come before both header places, and the per-app
  // folder before the flat name. For app 123 the first two are "123\library_600x900.jpg" and
  // "123_library_600x900.jpg".
  const std::pair<std::string, std::string_view> candidates[] = {
      {wp::join(sub, "library_600x900.jpg"), SRC_CAPSULE},
      {wp::join(cache, id + "_library_600x900.jpg"), SRC_CAPSULE},
      {wp::join(sub, "header.jpg"), SRC_HEADER},
      {wp::join(cache, id + "_header.jpg"), SRC_HEADER},
  };
  const std::string real_cache = real_path(cache);
  for (const auto& [path, source] : candidates) {
    try {
      const std::string real = real_path(path);
      if (real.empty()) continue;
      auto a = pf::files().get_file_attributes(real);
      if (!a.ok() || (a.value.attributes & pf::file_attr::directory) != 0 || a.value.size == 0) continue;
      // Compared on resolved paths, so an entry that is a link leading out of the cache folder is
      // skipped even though its own name lies inside.
      if (real_cache.empty() || wp::iequals(real, real_cache) || !wp::is_within(real, real_cache)) {
        log(Level::info, "librarycache entry " + path + " resolves outside librarycache; ignored");
        continue;
      }
      if (a.value.size > MAX_IMAGE_BYTES) continue;
      // The read has its own bound, one byte above the limit, because the file may have grown
      // since its size was taken.
      if (!validate_image(read_at_most(real, MAX_IMAGE_BYTES + 1)).ok) continue;
      out.path = path;
      out.source = std::string(source);
      out.reason = "read " + wp::filename(path) + " from librarycache";
      return out;
    } catch (const std::exception&) {
      // One unreadable candidate does not end the search; the next is tried.
      continue;
    }
  }
  out.reason = "no non-empty capsule or header cached for appid " + id;
  return out;
}

// --- Resolution ----------------------------------------------------------------

ArtResult resolve(const ResolveRequest& q) {
  const std::int64_t start = pf::clock().monotonic_ns();
  std::optional<std::int64_t> identity;  // an install-path match, remembered for the icon or "none"
  // Every return of `resolve` goes through here. `identity` is captured by reference, so a match
  // found later is seen: a result without an app id, such as an icon, still names the app whose
  // folder holds the executable.
  const auto done = [&](ArtResult r) {
    if (identity && !r.appid) {
      r.appid = identity;
      r.match_rule = "install_path";
      r.confidence = "high";
    }
    r.elapsed_ms = elapsed_ms_since(start);
    return r;
  };
  const auto none = [](std::string reason, const std::optional<std::string>& key,
                       std::optional<std::string> state = std::nullopt) {
    ArtResult r;
    r.reason = std::move(reason);
    r.cache_key = key;
    r.cache_state = std::move(state);
    return make_result(std::move(r));
  };

  const std::optional<std::string> key = cache_key(q.name, q.exe_path);
  if (!key) return done(none("nothing to resolve: neither a name nor an executable path", std::nullopt));

  std::optional<ArtResult> held_icon;
  if (!q.refresh) {
    if (std::optional<ArtResult> hit = cached(*key)) {
      // A cached cover is final, but a cached icon is only held back, since Steam may have stored
      // a cover since then. It is used further down if no cover turns up.
      if (hit->source != SRC_ICON) return done(std::move(*hit));
      held_icon = std::move(hit);
    }
  }

  std::vector<std::string> notes;
  bool cover_full = false;
  const auto [root, root_reason] = steam_root(q.steam_root_override);
  // No Steam folder is not the end: the reason is noted and the icon fallback still runs.
  if (!root) notes.push_back(root_reason);
  if (root) {
    const std::shared_ptr<const SteamIndex> index = app_index(*root, q.refresh);
    if (index->stats.malformed > 0)
      notes.push_back(std::to_string(index->stats.malformed) + " of " +
                      std::to_string(index->stats.manifests) +
                      " Steam manifests were unreadable and were skipped");
    const AppMatch m = match_app(index->index, q.name, q.exe_path);
    if (!m.appid) notes.push_back(m.reason);
    if (m.appid) {
      // Only an install-path match is remembered, because `done` labels it with that rule and
      // "high" confidence. A name match would be mislabelled.
      if (m.rule == "install_path") identity = m.appid;
      const SteamArtFile art = steam_art_file(*root, *m.appid);
      if (!art.path) notes.push_back(art.reason);
      if (art.path) {
        const Publication pub = store_local(*art.path, *m.appid, *art.source);
        if (pub.state == "complete" && pub.name) {
          PublishRequest p;
          p.key = *key;
          p.image_name = *pub.name;
          p.source = *art.source;
          p.reason = m.reason + "; " + art.reason;
          p.origin = std::string(ORIGIN_LOCAL);
          p.source_path = art.path;
          p.appid = m.appid;
          p.rule = m.rule;
          p.confidence = m.confidence;
          p.notes = notes;
          return done(publish_result(p));
        }
        // A cover refused for the full cover budget still leaves the icon
        // budget, which exists for exactly this case.
        if (pub.state == "cache_full") cover_full = true;
        notes.push_back(pub.reason);
      }
    }
  }
  const std::optional<std::string> full_state =
      cover_full ? std::optional<std::string>("cache_full") : std::nullopt;

  // Tested before the held icon, so a caller that allows no icon does not get a cached one either.
  if (!q.allow_icon)
    return done(none(notes.empty() ? "no Steam artwork" : join(notes, "; "), key, full_state));
  // Reuses the cached icon and spares extracting and publishing it again. A refresh never gets
  // here, as it does not read the cache.
  if (held_icon) return done(std::move(*held_icon));
  if (!q.exe_path) {
    notes.push_back("no executable path given, so the icon fallback is unavailable");
    return done(none(join(notes, "; "), key, full_state));
  }
  const IconPng icon = extract_exe_icon_png(*q.exe_path);
  if (!icon.png) {
    notes.push_back(icon.reason);
    return done(none(join(notes, "; "), key, full_state));
  }
  const Publication pub = publish_image(*icon.png, std::string(ICON_PREFIX) + *key, KIND_ICON, false);
  if (pub.state != "complete" || !pub.name) {
    notes.push_back(pub.reason);
    // Reports the state of the icon's own publication, not `full_state`, which describes the
    // cover.
    return done(none(join(notes, "; "), key, pub.state));
  }
  PublishRequest p;
  p.key = *key;
  p.image_name = *pub.name;
  p.source = std::string(SRC_ICON);
  p.reason = icon.reason;
  p.origin = std::string(ORIGIN_EXE);
  p.source_path = safe_exe_path(*q.exe_path);
  // An icon says nothing about which Steam app this is. When the install path did match, `done`
  // replaces this value if the result carries no app id.
  p.confidence = "none";
  p.notes = notes;
  return done(publish_result(p));
}

// --- Status --------------------------------------------------------------------

void to_json(Json& j, const SteamStatus& s) {
  j = Json::object();
  j["available"] = s.available;
  // The key is present even without a folder, as a JSON null; "stats" below follows the same rule.
  j["root"] = s.root ? Json(*s.root) : Json();
  j["reason"] = s.reason;
  j["libraries"] = s.libraries;
  j["installed_apps"] = s.installed_apps;
  if (s.stats) {
    Json stats;
    to_json(stats, *s.stats);
    j["stats"] = std::move(stats);
  } else {
    j["stats"] = nullptr;
  }
}

SteamStatus steam_status(const std::optional<std::string>& override_path) {
  SteamStatus s;
  const auto [root, reason] = steam_root(override_path);
  if (!root) {
    s.reason = reason;
    return s;
  }
  // Uses the memo without forcing a refresh, so asking for the status repeatedly does not reread
  // the manifests while the stamps stay the same.
  const std::shared_ptr<const SteamIndex> index = app_index(*root);
  s.available = true;
  s.root = root;
  s.reason = "Steam found via " + reason;
  s.libraries = steam_libraries(*root);
  s.installed_apps = index->index.size();
  s.stats = index->stats;
  return s;
}

}  // namespace tavrin::art::game_art

// The catalog of the game configuration presets and what it finds on this
// PC: the titles' settings files, which paths count as a title's file, whether
// a title's game runs, and the one reader of a settings file's bytes.
#include "game/config_tuner.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "core/winexec.h"
#include "observe/anticheat.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::config_tuner {

const std::array<TitleSpec, 4> TITLES = {{
    {"fortnite",
     "Fortnite",
     INI,
     "ScalabilityGroups",
     {"fortniteclient-win64-shipping.exe"},
     {"%LOCALAPPDATA%\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini"},
     {{"sg.ResolutionQuality", "100.000000"},
      {"sg.ViewDistanceQuality", "2"},
      {"sg.ShadowQuality", "0"},
      {"sg.PostProcessQuality", "0"},
      {"sg.TextureQuality", "1"},
      {"sg.EffectsQuality", "0"},
      {"sg.FoliageQuality", "0"}}},
    {"cs2",
     "Counter-Strike 2",
     KV,
     std::nullopt,
     {"cs2.exe"},
     {"%PROGRAMFILES(X86)%\\Steam\\userdata\\*\\730\\local\\cfg\\cs2_video.txt",
      "%PROGRAMFILES%\\Steam\\userdata\\*\\730\\local\\cfg\\cs2_video.txt"},
     {{"setting.cpu_level", "0"},
      {"setting.gpu_level", "0"},
      {"setting.gpu_mem_level", "2"},
      {"setting.shadow_quality", "0"},
      {"setting.shader_quality", "0"},
      {"setting.particle_detail", "0"}}},
    {"r6",
     "Rainbow Six Siege",
     INI,
     "SETTINGS",
     {"rainbowsix.exe", "rainbowsix_vulkan.exe"},
     {"%USERPROFILE%\\Documents\\My Games\\Rainbow Six - Siege\\*\\GameSettings.ini"},
     {{"ShadowQuality", "0"},
      {"TextureQuality", "1"},
      {"TextureFiltering", "0"},
      {"AmbientOcclusion", "0"},
      {"ReflectionQuality", "0"},
      {"VSync", "0"}}},
    {"apex",
     "Apex Legends",
     KV,
     std::nullopt,
     {"r5apex.exe", "apex_legends.exe"},
     {"%USERPROFILE%\\Saved Games\\Respawn\\Apex\\local\\videoconfig.txt"},
     {{"setting.cl_gib_allow", "0"},
      {"setting.mat_depthfeather_enable", "0"},
      {"setting.particle_cpu_level", "0"},
      {"setting.csm_enabled", "0"},
      {"setting.dvs_enable", "1"},
      {"setting.shadow_maxdynamic", "0"}}},
}};

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
namespace winexec = tavrin::core::winexec;

constexpr std::string_view kLogger = "config_tuner";

// A text as Python's repr writes it in the log lines: single quotes (double
// when it holds a single quote and no double one), backslashes doubled.
std::string log_repr(std::string_view s) {
  const char quote =
      (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

// ---- Paths as the catalog compares them --------------------------------------------

// The caseless form path components are compared in (the platform's folding;
// ASCII lowering for text that is not UTF-8).
std::u32string folded_code_points(std::string_view s) {
  const std::string folded = core::text::casefold(s).value_or(core::text::lower(s));
  std::u32string out;
  for (std::size_t i = 0; i < folded.size();) {
    const auto b = static_cast<unsigned char>(folded[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > folded.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(folded[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

// One token of a shell wildcard pattern.
struct WildToken {
  enum Kind { literal, any_one, any_run, set } kind = literal;
  char32_t c = 0;
  bool negated = false;
  bool never = false;                                  // a set that matches nothing ("[z-a]")
  std::vector<std::pair<char32_t, char32_t>> members;  // ranges; a single character is (c, c)
};

WildToken wild_token(WildToken::Kind kind, char32_t c = 0) {
  WildToken t;
  t.kind = kind;
  t.c = c;
  return t;
}

// The members of a set "[...]" whose text (between the brackets, a leading
// "!" included) is `stuff`, as the shell-wildcard translation reads one: a
// "-" between two characters makes a range (after the first character, and
// one range at a time), a range whose ends are out of order is dropped, and a
// "-" at the end is itself a member.
WildToken set_token(const std::u32string& stuff) {
  WildToken t;
  t.kind = WildToken::set;
  std::vector<std::u32string> chunks;
  if (stuff.find(U'-') == std::u32string::npos) {
    chunks.push_back(stuff);
  } else {
    std::size_t i = 0;
    std::size_t k = (!stuff.empty() && stuff[0] == U'!') ? 2 : 1;
    while (true) {
      k = k < stuff.size() ? stuff.find(U'-', k) : std::u32string::npos;
      if (k == std::u32string::npos) break;
      chunks.push_back(stuff.substr(i, k - i));
      i = k + 1;
      k += 3;
    }
    std::u32string last = stuff.substr(std::min(i, stuff.size()));
    if (!last.empty())
      chunks.push_back(last);
    else
      chunks.back() += U'-';
    for (std::size_t j = chunks.size() - 1; j > 0; --j) {
      if (!chunks[j - 1].empty() && !chunks[j].empty() && chunks[j - 1].back() > chunks[j].front()) {
        chunks[j - 1] = chunks[j - 1].substr(0, chunks[j - 1].size() - 1) + chunks[j].substr(1);
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(j));
      }
    }
  }
  // Ranges sit where two chunks join; every other character stands for
  // itself. A leading "!" negates the set.
  for (std::size_t j = 0; j < chunks.size(); ++j) {
    for (std::size_t p = 0; p < chunks[j].size(); ++p) {
      if (j == 0 && p == 0 && chunks[j][p] == U'!') {
        t.negated = true;
        continue;
      }
      if (j > 0 && p == 0) continue;  // the high end of the range added before
      if (j + 1 < chunks.size() && p + 1 == chunks[j].size() && !chunks[j + 1].empty())
        t.members.emplace_back(chunks[j][p], chunks[j + 1].front());
      else
        t.members.emplace_back(chunks[j][p], chunks[j][p]);
    }
  }
  if (t.members.empty()) {
    if (t.negated) return wild_token(WildToken::any_one);
    t.never = true;
  }
  return t;
}

std::vector<WildToken> wildcard_tokens(const std::u32string& pat) {
  std::vector<WildToken> out;
  for (std::size_t i = 0; i < pat.size();) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (out.empty() || out.back().kind != WildToken::any_run) out.push_back(wild_token(WildToken::any_run));
    } else if (c == U'?') {
      out.push_back(wild_token(WildToken::any_one));
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < pat.size() && pat[j] == U'!') ++j;
      if (j < pat.size() && pat[j] == U']') ++j;
      while (j < pat.size() && pat[j] != U']') ++j;
      if (j >= pat.size()) {
        out.push_back(wild_token(WildToken::literal, U'['));
      } else {
        out.push_back(set_token(pat.substr(i, j - i)));
        i = j + 1;
      }
    } else {
      out.push_back(wild_token(WildToken::literal, c));
    }
  }
  return out;
}

bool token_takes(const WildToken& t, char32_t c) {
  switch (t.kind) {
    case WildToken::literal:
      return t.c == c;
    case WildToken::any_one:
      return true;
    case WildToken::set: {
      if (t.never) return false;
      const bool in = std::any_of(t.members.begin(), t.members.end(),
                                  [c](const auto& r) { return c >= r.first && c <= r.second; });
      return in != t.negated;
    }
    case WildToken::any_run:
      break;
  }
  return false;
}

// Whether `name` matches the shell wildcard `pattern`, without regard to case.
bool wildcard_match(std::string_view name, std::string_view pattern) {
  const std::u32string s = folded_code_points(name);
  const std::vector<WildToken> tokens = wildcard_tokens(folded_code_points(pattern));
  std::size_t si = 0, ti = 0, star = std::string::npos, star_si = 0;
  while (si < s.size()) {
    if (ti < tokens.size() && tokens[ti].kind == WildToken::any_run) {
      star = ti++;
      star_si = si;
    } else if (ti < tokens.size() && token_takes(tokens[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star != std::string::npos) {
      ti = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == WildToken::any_run) ++ti;
  return ti == tokens.size();
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The components of a path, "/" counting as "\", empty components dropped.
std::vector<std::string> path_components(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Whether `path` names a folder, links followed.
bool folder_followed(const std::string& path) {
  auto h = pf::files().create_file(path, pf::file_access::read_attributes, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::backup_semantics);
  if (!h.ok()) return false;
  auto info = pf::files().get_file_information(h.value);
  return info.ok() && (info.value.attributes & pf::file_attr::directory);
}

// Whether `path` names a regular file, links followed.
bool regular_file_followed(const std::string& path) {
  auto h = pf::files().create_file(path, pf::file_access::read_attributes, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::backup_semantics);
  if (!h.ok()) return false;
  auto info = pf::files().get_file_information(h.value);
  return info.ok() && !(info.value.attributes & pf::file_attr::directory);
}

bool entry_exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }

// The paths matching `pattern`: a component with wildcards is matched
// against the names in its folder (never a name beginning with a dot, unless
// the component itself begins with one), folders only before the last
// component; a component without them is taken as it is. Unordered.
std::vector<std::string> glob_paths(const std::string& pattern) {
  const std::string root = wp::root(pattern);
  if (root.empty()) return {};
  if (!has_wildcard(pattern))
    return entry_exists(pattern) ? std::vector<std::string>{pattern} : std::vector<std::string>{};
  const std::vector<std::string> parts = wp::components(pattern);
  std::vector<std::string> current = {root};
  for (std::size_t k = 0; k < parts.size() && !current.empty(); ++k) {
    const std::string& part = parts[k];
    const bool last = k + 1 == parts.size();
    std::vector<std::string> next;
    for (const std::string& folder : current) {
      if (!has_wildcard(part)) {
        const std::string p = wp::join(folder, part);
        if (last ? entry_exists(p) : folder_followed(p)) next.push_back(p);
        continue;
      }
      auto listing = pf::files().list_directory(folder);
      if (!listing.ok()) continue;
      for (const auto& entry : listing.value) {
        if (!entry.name.empty() && entry.name[0] == '.' && part[0] != '.') continue;
        if (!last && !(entry.attributes & pf::file_attr::directory)) continue;
        if (wildcard_match(entry.name, part)) next.push_back(wp::join(folder, entry.name));
      }
    }
    current = std::move(next);
  }
  return current;
}

// Lower case with backslashes, the form patterns are compared in.
std::string case_normalised(std::string_view p) {
  std::string out = core::text::lower(p);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

const TitleSpec* title_spec(std::string_view id) {
  for (const auto& t : TITLES)
    if (t.id == id) return &t;
  return nullptr;
}

std::vector<std::string> expanded_patterns(std::string_view title) {
  std::vector<std::string> out;
  const TitleSpec* spec = title_spec(title);
  if (!spec) return out;
  for (std::string_view pattern : spec->locate) {
    if (auto expanded = winexec::expand_path_vars(pattern)) {
      out.push_back(std::move(*expanded));
      continue;
    }
    core::log_hook::emit(
        core::log_hook::Level::warning, kLogger,
        "config tuner: dropping unresolvable pattern " + log_repr(pattern) + " for " + std::string(title));
  }
  return out;
}

std::optional<std::string> locate(std::string_view title) {
  for (const std::string& pattern : expanded_patterns(title)) {
    std::vector<std::string> found = glob_paths(pattern);
    std::sort(found.begin(), found.end());
    for (const std::string& p : found)
      if (regular_file_followed(p)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> matching_paths(std::string_view pattern) { return glob_paths(std::string(pattern)); }

bool regular_file(std::string_view path) { return regular_file_followed(std::string(path)); }

bool match_no_cross_separator(std::string_view real, std::string_view pattern) {
  const std::vector<std::string> r = path_components(real), p = path_components(pattern);
  if (r.size() != p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (!wildcard_match(r[i], p[i])) return false;
  return true;
}

bool catalog_allows(std::string_view title, std::string_view path) noexcept {
  try {
    if (path.empty() || !title_spec(title)) return false;
    const std::string real = winexec::canonical(path);
    if (real.empty()) return false;
    for (const std::string& pattern : expanded_patterns(title)) {
      if (match_no_cross_separator(real, case_normalised(pattern))) return true;
      // A real location reached through a link counts when the link is where
      // the catalog looks: some file matching the pattern resolves to it.
      for (const std::string& candidate : glob_paths(pattern))
        if (winexec::canonical(candidate) == real) return true;
    }
  } catch (...) {
  }
  return false;
}

std::pair<bool, std::vector<std::string>> game_running(std::string_view title) {
  const TitleSpec* spec = title_spec(title);
  if (!spec) return {false, {}};
  const std::set<std::string> running = observe::running_process_names();
  std::vector<std::string> found;
  for (std::string_view exe : spec->exes) {
    const std::string name = core::text::lower(exe);
    if (running.count(name)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return {!found.empty(), found};
}

std::string_view read_message(ReadOutcome outcome) {
  switch (outcome) {
    case ReadOutcome::read:
      return "";
    case ReadOutcome::missing:
      return "the settings file is missing";
    case ReadOutcome::too_large:
      return "the settings file is unexpectedly large";
    case ReadOutcome::unreadable:
      break;
  }
  return "the settings file could not be read safely";
}

ConfigBytes read_config_file(std::string_view path) noexcept {
  auto missing_now = [&] {
    try {
      auto a = pf::files().get_file_attributes(path);
      return !a.ok() && pf::err::not_found(a.error);
    } catch (...) {
      return false;
    }
  };
  pf::FileInformation info;
  try {
    if (!wp::is_absolute(path)) return {ReadOutcome::unreadable, {}};
    auto attributes = pf::files().get_file_attributes(path);
    if (!attributes.ok())
      return {pf::err::not_found(attributes.error) ? ReadOutcome::missing : ReadOutcome::unreadable, {}};
    if (attributes.value.attributes & (pf::file_attr::directory | pf::file_attr::reparse_point))
      return {ReadOutcome::unreadable, {}};
    const std::string name = wp::filename(path);
    if (!wp::is_single_component(name)) return {ReadOutcome::unreadable, {}};
    // The folder the path's folder resolves to, held so that neither it nor
    // a folder above it can be renamed while the file in it is read.
    const core::safe_delete::HeldFolder folder = core::safe_delete::held_folder(wp::parent(path));
    std::string bytes = core::safe_delete::read_file_within(
        wp::join(folder.real_path(), name), folder.real_path(), std::nullopt, MAX_CONFIG_BYTES, &info);
    if (info.number_of_links != 1) return {ReadOutcome::unreadable, {}};
    return {ReadOutcome::read, std::move(bytes)};
  } catch (const std::invalid_argument&) {
    // The reader fills in the file's information before it reads: a refusal
    // after that is the size cap.
    if (info.number_of_links != 0) return {ReadOutcome::too_large, {}};
  } catch (...) {
  }
  return {missing_now() ? ReadOutcome::missing : ReadOutcome::unreadable, {}};
}

}  // namespace tavrin::game::config_tuner

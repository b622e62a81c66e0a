/*
 * Works out where the Windows tools, known folders and child environment are, and starts processes
 * with them. All values are resolved together for the installed platform and handed out by
 * reference from a cache that the getters reach through values(). Path questions rest on
 * full_path(), which works on the text alone, and real_path(), which follows links by opening
 * entries; the launch check and the walk over access lists build on both. run() checks its
 * options, starts the child, and reports refusal, failed start, timeout and, on request, a bad
 * exit code as exceptions.
 */
#include "core/winexec.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/log_hook.h"
#include "core/text.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::winexec {

namespace winpath = platform::winpath;

namespace {

constexpr const char* kLogger = "winexec";
constexpr const char* kDefaultSystem32 = "C:\\Windows\\System32";

using text::lower;
using text::trim;

// The white space that separates the tokens of a command string.
bool separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Resolves "." and ".." of an absolute path lexically, as Windows does before it
// opens anything; "" for a path that is not absolute.
std::string full_path(std::string_view path) {
  std::string p = winpath::strip_long_prefix(path);
  if (!winpath::is_absolute(p)) return {};
  std::string root = winpath::root(p);
  if (root.empty()) return {};
  std::vector<std::string> parts;
  for (auto& c : winpath::components(p)) {
    if (c == ".") continue;
    if (c == "..") {
      // A ".." at the root has nothing to take away and is dropped: "C:\a\..\b" becomes "C:\b",
      // and "C:\..\b" does too.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  std::string out = root;
  for (const auto& c : parts) out = winpath::join(out, c);
  return winpath::normalize(out);
}

// Where `full` (a lexically full path) really is: the final path of the longest
// part that exists (links and junctions on it resolved by opening it), with the
// rest appended as written. "" when that cannot be told, for instance when an
// entry on the way is a link whose target is missing.
std::string real_path(const std::string& full) {
  auto& files = platform::files();
  std::string cur = full;
  std::vector<std::string> tail;
  for (int guard = 0; guard < 1024; ++guard) {
    // No access rights are asked for, since the handle serves only to learn the final name;
    // Windows opens a directory this way only with backup semantics.
    auto h = files.create_file(cur, 0, platform::file_share::all, nullptr,
                               platform::disposition::open_existing, platform::file_flag::backup_semantics);
    if (h.ok()) {
      auto final_name = files.get_final_path_name(h.value);
      if (!final_name.ok() || final_name.value.empty()) return {};
      std::string out = winpath::strip_long_prefix(final_name.value);
      // The tail was collected from the deepest name upwards, so it is joined in reverse. If
      // "C:\link" leads to "D:\data" and "C:\link\new\a.txt" does not exist yet, the tail holds
      // "a.txt", "new" and the result is "D:\data\new\a.txt".
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = winpath::join(out, *it);
      return full_path(out);
    }
    // Only "not there" lets the climb go on. After another error, such as a denied open, the entry
    // may exist and be a link, so treating it as a plain name could give a wrong place.
    if (h.error != platform::err::file_not_found && h.error != platform::err::path_not_found) return {};
    // The entry is there but cannot be followed: a dangling link or junction.
    if (files.get_file_attributes(cur).ok()) return {};
    std::string up = winpath::parent(cur);
    if (up.empty() || winpath::iequals(up, cur)) return {};
    tail.push_back(winpath::filename(cur));
    cur = std::move(up);
  }
  return {};
}

// How a finding names an account: "DOMAIN\name" (the name alone without a
// domain) from LookupAccountSid, or the SID text when it maps to no account.
std::string account_text(const std::string& sid_text) {
  auto& tokens = platform::tokens();
  auto binary = tokens.convert_string_sid_to_sid(sid_text);
  if (!binary.ok()) return sid_text;
  auto name = tokens.lookup_account_sid(binary.value);
  if (!name.ok() || name.value.name.empty()) return sid_text;
  return name.value.domain.empty() ? name.value.name : name.value.domain + "\\" + name.value.name;
}

// ---- The values resolved once -------------------------------------------------

struct Resolved {
  // Tells which installed platform the values were read from; values() compares it with the
  // present one to notice a change.
  std::uint64_t installation = 0;
  std::string system32, windir, system_drive, powershell, ps_system_modules;
  std::string wevtutil, reg, schtasks, cmd, netsh, powercfg, bcdedit, sc, fsutil, defrag, dism, explorer;
  std::string program_files, program_files_x86, program_data;
  std::string token_user_profile, user_profile, local_appdata, roaming_appdata;
  // Keys are lower case here and upper case in safe_path_vars; resolve_tool() and
  // expand_path_vars() convert the names they look up to match.
  std::map<std::string, std::string> system_tools;
  std::map<std::string, std::string> safe_path_vars;
  ChildEnv pinned_env;
};

std::string resolve_system32() {
  auto r = platform::known_folders().get_system_directory();
  // A failed, empty or overlong answer gives way to the default folder. If the chosen path cannot
  // be made canonical, the lower-cased default is used, so the tool paths joined onto it are still
  // absolute.
  std::string raw = (r.ok() && !r.value.empty() && r.value.size() < 260) ? r.value : kDefaultSystem32;
  std::string c = canonical(raw);
  return c.empty() ? lower(kDefaultSystem32) : c;
}

// Returns an empty string when the token or its profile cannot be read, which the callers take as
// having no profile to anchor to.
std::string resolve_token_profile() {
  auto token = platform::tokens().open_process_token(platform::token_access::query);
  if (!token.ok()) return {};
  auto dir = platform::tokens().get_user_profile_directory(token.value);
  token.value.close();
  if (!dir.ok() || dir.value.empty()) return {};
  return winpath::normalize(dir.value);
}

// Builds the anchored per-user folder from an already known token profile.
std::string anchored_user_folder(const std::string& token_profile, std::string_view guid,
                                 std::initializer_list<std::string_view> fallback) {
  std::string shell = known_folder(guid);
  // The shell's answer counts only when it lies inside the token's profile. With the profile
  // "C:\Users\x", a local folder reported as "D:\Local" is replaced by "C:\Users\x\AppData\Local".
  // Without a profile, or without fallback parts, there is nothing to put in its place and the
  // shell's answer is returned as it came, possibly empty.
  if (!shell.empty() && !token_profile.empty() && is_within(shell, token_profile)) return shell;
  if (!token_profile.empty() && fallback.size() > 0) {
    std::string out = token_profile;
    for (auto part : fallback) out = winpath::join(out, part);
    return out;
  }
  return shell;
}

// Order matters here: windir, the tool paths, the variable table and the environment are derived
// from fields filled in before them. This also runs while the cache mutex is held, so nothing it
// calls may use the public getters: they could come back to install_resolution() and lock the same
// mutex twice. That is why the token profile is passed to anchored_user_folder() as an argument.
std::unique_ptr<Resolved> resolve_all() {
  auto v = std::make_unique<Resolved>();
  v->installation = platform::installation();
  v->system32 = resolve_system32();
  v->windir = winpath::parent(v->system32);
  // The first two characters are the drive, as in "c:" from "c:\windows\system32"; a path without
  // a drive letter falls back to "C:".
  v->system_drive = winpath::drive_letter(v->system32) ? v->system32.substr(0, 2) : "C:";
  auto sys = [&](std::string_view tail) { return winpath::join(v->system32, tail); };
  v->powershell = sys("WindowsPowerShell\\v1.0\\powershell.exe");
  v->ps_system_modules = sys("WindowsPowerShell\\v1.0\\Modules");
  v->wevtutil = sys("wevtutil.exe");
  v->reg = sys("reg.exe");
  v->schtasks = sys("schtasks.exe");
  v->cmd = sys("cmd.exe");
  v->netsh = sys("netsh.exe");
  v->powercfg = sys("powercfg.exe");
  v->bcdedit = sys("bcdedit.exe");
  v->sc = sys("sc.exe");
  v->fsutil = sys("fsutil.exe");
  v->defrag = sys("defrag.exe");
  v->dism = sys("dism.exe");
  v->explorer = winpath::join(v->windir, "explorer.exe");
  v->program_files = known_folder(FOLDERID_ProgramFiles);
  v->program_files_x86 = known_folder(FOLDERID_ProgramFilesX86);
  v->program_data = known_folder(FOLDERID_ProgramData);
  v->token_user_profile = resolve_token_profile();
  v->user_profile = v->token_user_profile.empty() ? known_folder(FOLDERID_Profile) : v->token_user_profile;
  v->local_appdata = anchored_user_folder(v->token_user_profile, FOLDERID_LocalAppData, {"AppData", "Local"});
  v->roaming_appdata =
      anchored_user_folder(v->token_user_profile, FOLDERID_RoamingAppData, {"AppData", "Roaming"});

  static const std::pair<const char*, const char*> kTools[] = {
      {"powershell", "WindowsPowerShell\\v1.0\\powershell.exe"},
      {"powershell.exe", "WindowsPowerShell\\v1.0\\powershell.exe"},
      {"wevtutil", "wevtutil.exe"},
      {"reg", "reg.exe"},
      {"schtasks", "schtasks.exe"},
      {"cmd", "cmd.exe"},
      {"cmd.exe", "cmd.exe"},
      {"netsh", "netsh.exe"},
      {"powercfg", "powercfg.exe"},
      {"bcdedit", "bcdedit.exe"},
      {"sc", "sc.exe"},
      {"fsutil", "fsutil.exe"},
      {"defrag", "defrag.exe"},
      {"dism", "dism.exe"},
      {"net", "net.exe"},
      {"shutdown", "shutdown.exe"},
      {"ping", "ping.exe"},
      {"ipconfig", "ipconfig.exe"},
      {"cleanmgr", "cleanmgr.exe"},
      {"tasklist", "tasklist.exe"},
      {"taskkill", "taskkill.exe"},
      {"nvidia-smi", "nvidia-smi.exe"},
  };
  // Paths are only joined, not looked up, so an entry such as nvidia-smi is in the map whether or
  // not the file exists.
  for (const auto& [key, file] : kTools) v->system_tools.emplace(key, sys(file));

  // A folder that could not be read stays in the table with an empty value, and expand_path_vars()
  // rejects a pattern that uses it.
  v->safe_path_vars = {
      {"LOCALAPPDATA", v->local_appdata},
      {"USERPROFILE", v->user_profile},
      {"PROGRAMFILES", v->program_files},
      {"PROGRAMFILES(X86)", v->program_files_x86},
      {"PROGRAMDATA", v->program_data},
      {"SYSTEMROOT", v->windir},
      {"WINDIR", v->windir},
      {"SYSTEMDRIVE", v->system_drive},
  };

  std::string temp = winpath::join(v->windir, "Temp");
  // The child's search path is System32 alone and its temporary folder is the one under the
  // Windows folder, so neither depends on what this process inherited.
  v->pinned_env = {
      {"PATH", v->system32},
      {"PSModulePath", v->ps_system_modules},
      {"SystemRoot", v->windir},
      {"windir", v->windir},
      {"SystemDrive", v->system_drive},
      {"ComSpec", v->cmd},
      {"TEMP", temp},
      {"TMP", temp},
  };
  // A folder that is not known is left out, so the child sees no such variable instead of an empty
  // one.
  if (!v->program_files.empty()) v->pinned_env.emplace_back("ProgramFiles", v->program_files);
  if (!v->program_files_x86.empty()) v->pinned_env.emplace_back("ProgramFiles(x86)", v->program_files_x86);
  if (!v->program_data.empty()) v->pinned_env.emplace_back("ProgramData", v->program_data);
  return v;
}

// Every resolution stays alive for the life of the process, so a reference handed
// out earlier never dangles when a newly installed platform is resolved.
struct Cache {
  std::mutex mutex;
  std::vector<std::unique_ptr<Resolved>> all;
  // Read without the mutex. The release store comes after the object is complete, and the acquire
  // load pairs with it, so a reader sees either null or finished values.
  std::atomic<const Resolved*> current{nullptr};
};

Cache& cache() {
  static Cache c;
  return c;
}

const Resolved& install_resolution() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  // Looked at again under the lock, because another thread may have resolved the values while this
  // one waited. If resolving throws, the earlier entry stays current.
  const Resolved* cur = c.current.load(std::memory_order_acquire);
  if (cur && cur->installation == platform::installation()) return *cur;
  c.all.push_back(resolve_all());
  c.current.store(c.all.back().get(), std::memory_order_release);
  return *c.all.back();
}

const Resolved& values() {
  // The usual path takes no lock; the mutex is needed only for the first use and after the
  // platform has changed.
  const Resolved* cur = cache().current.load(std::memory_order_acquire);
  if (cur && cur->installation == platform::installation()) return *cur;
  return install_resolution();
}

std::mutex& recorder_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const ChildCpuRecorder>& recorder_slot() {
  static std::shared_ptr<const ChildCpuRecorder> slot;
  return slot;
}

// The recorder is copied under the lock but called outside it, so a slow one does not block others
// and one that replaces itself does not deadlock. An exception from it is logged and goes no
// further, so measuring cannot change the outcome of the run. The handle is null when the child
// never started.
void record_child_cpu(const platform::ProcessHandle* handle, const std::string& label) noexcept {
  std::shared_ptr<const ChildCpuRecorder> recorder;
  {
    std::lock_guard lock(recorder_mutex());
    recorder = recorder_slot();
  }
  if (!recorder) return;
  try {
    (*recorder)(handle, label);
  } catch (...) {
    log_hook::emit(log_hook::Level::debug, kLogger, "child CPU could not be recorded for " + label);
  }
}

// Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" turns into "a\nb\nc".
std::string normalize_line_ends(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An empty encoding means the ANSI code page. run() lets only four values through, so the last
// branch is "utf-16le". With "bytes" the output is returned before line ends are touched, since
// changing them would damage binary data.
std::string decode(const std::string& bytes, const std::string& encoding) {
  if (encoding == "bytes") return bytes;
  std::string text;
  if (encoding.empty()) {
    text = platform::processes().decode_ansi(bytes);
  } else if (encoding == "utf-8") {
    text = core::text::repair_utf8(bytes);
  } else {
    text = platform::utf16::from_le_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                          false);
  }
  return normalize_line_ends(std::move(text));
}

std::string format_seconds(double s) {
  std::string t = std::to_string(s);
  t.erase(t.find_last_not_of('0') + 1);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

}  // namespace

// ---- Values ------------------------------------------------------------------

const std::string& system32_dir() { return values().system32; }
const std::string& windir() { return values().windir; }
const std::string& system_drive() { return values().system_drive; }
const std::string& powershell_exe() { return values().powershell; }
const std::string& ps_system_modules_dir() { return values().ps_system_modules; }
const std::string& wevtutil_exe() { return values().wevtutil; }
const std::string& reg_exe() { return values().reg; }
const std::string& schtasks_exe() { return values().schtasks; }
const std::string& cmd_exe() { return values().cmd; }
const std::string& netsh_exe() { return values().netsh; }
const std::string& powercfg_exe() { return values().powercfg; }
const std::string& bcdedit_exe() { return values().bcdedit; }
const std::string& sc_exe() { return values().sc; }
const std::string& fsutil_exe() { return values().fsutil; }
const std::string& defrag_exe() { return values().defrag; }
const std::string& dism_exe() { return values().dism; }
const std::string& explorer_exe() { return values().explorer; }
const std::string& program_files_dir() { return values().program_files; }
const std::string& program_files_x86_dir() { return values().program_files_x86; }
const std::string& program_data_dir() { return values().program_data; }
const std::string& token_user_profile_dir() { return values().token_user_profile; }
const std::string& user_profile_dir() { return values().user_profile; }
const std::string& local_appdata_dir() { return values().local_appdata; }
const std::string& roaming_appdata_dir() { return values().roaming_appdata; }
const std::map<std::string, std::string>& SYSTEM_TOOLS() { return values().system_tools; }
const std::map<std::string, std::string>& SAFE_PATH_VARS() { return values().safe_path_vars; }
const ChildEnv& PINNED_CHILD_ENV() { return values().pinned_env; }

// Resolves again even when the platform is the same. The earlier values stay in the list, so
// references already handed out remain valid but keep showing the old paths.
void reload_for_testing() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.all.push_back(resolve_all());
  c.current.store(c.all.back().get(), std::memory_order_release);
}

// ---- Version queries -------------------------------------------------------------

std::string os_version() {
  auto v = platform::system().rtl_get_version();
  if (!v.ok() || v.value.major == 0) return {};
  return std::to_string(v.value.major) + "." + std::to_string(v.value.minor) + "." +
         std::to_string(v.value.build);
}

std::string os_platform() {
  auto v = platform::system().rtl_get_version();
  if (!v.ok() || v.value.major == 0) return "Windows-unknown";
  const auto& i = v.value;
  // Windows 11 still reports major version 10, so the build number decides: 10.0 with build 22631
  // and no service pack gives "Windows-11-10.0.22631-SP0".
  std::string release = (i.major == 10 && i.build >= 22000) ? "11" : std::to_string(i.major);
  std::string sp = i.csd_version.empty() ? "SP0" : i.csd_version;
  return "Windows-" + release + "-" + std::to_string(i.major) + "." + std::to_string(i.minor) + "." +
         std::to_string(i.build) + "-" + sp;
}

int os_build() {
  auto v = platform::system().rtl_get_version();
  if (!v.ok()) return 0;
  // The cap keeps a build number above the largest int from turning negative; 0 stands for a
  // version that could not be read.
  return static_cast<int>(std::min<std::uint32_t>(v.value.build, 0x7FFFFFFF));
}

// ---- Paths and folders ---------------------------------------------------------

std::string system32_tool(std::initializer_list<std::string_view> parts) {
  std::string out = system32_dir();
  for (auto p : parts) out = winpath::join(out, p);
  return out;
}

std::optional<std::string> resolve_tool(std::string_view name) {
  std::string key = lower(trim(name));
  if (key.empty()) return std::nullopt;
  const auto& tools = SYSTEM_TOOLS();
  if (auto it = tools.find(key); it != tools.end()) return it->second;
  // Tried only after the exact name, so "reg.exe" is found under "reg". The length test keeps a
  // bare ".exe" from becoming an empty key. A name outside the table gets no answer, and no search
  // path is consulted.
  if (key.size() > 4 && key.compare(key.size() - 4, 4, ".exe") == 0) {
    if (auto it = tools.find(key.substr(0, key.size() - 4)); it != tools.end()) return it->second;
  }
  return std::nullopt;
}

std::string known_folder(std::string_view folder_guid) {
  auto r = platform::known_folders().get_known_folder_path(folder_guid, 0, nullptr);
  if (!r.ok() || r.value.empty()) return {};
  return winpath::normalize(r.value);
}

// Lower case makes results comparable with ==. A path that does not exist yet still gets a result,
// with its missing part kept as given apart from case; an empty result means the real place could
// not be told, and is_within() takes that as "not inside".
std::string canonical(std::string_view path) {
  std::string full = full_path(trim(path));
  if (full.empty()) return {};
  std::string real = real_path(full);
  return real.empty() ? std::string{} : lower(real);
}

bool is_within(std::string_view path, std::string_view root) {
  if (trim(path).empty() || trim(root).empty()) return false;
  // Both sides are resolved first, so a link inside the root that leads elsewhere counts as
  // outside.
  std::string p = canonical(path), r = canonical(root);
  if (p.empty() || r.empty()) return false;
  if (p == r) return true;
  // A drive root such as "c:\" already ends in its separator. For other roots the next character
  // must be a backslash, or "c:\windows\system32x" would pass as part of "c:\windows\system32".
  if (r.back() == '\\') return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '\\';
}

bool under_system32(std::string_view path) { return is_within(path, system32_dir()); }

std::optional<std::string> expand_path_vars(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  const auto& vars = SAFE_PATH_VARS();
  auto name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '(' || c == ')';
  };
  std::string out;
  bool failed = false;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != '%') {
      out += pattern[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < pattern.size() && name_char(pattern[j])) ++j;
    // At least one name character is needed between the signs, so "%%" is no variable and its
    // signs are copied as they stand.
    if (j > i + 1 && j < pattern.size() && pattern[j] == '%') {
      std::string name(pattern.substr(i + 1, j - i - 1));
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      auto it = vars.find(name);
      if (it == vars.end() || it->second.empty()) {
        failed = true;
      } else {
        out += it->second;
      }
      i = j + 1;
    } else {
      out += pattern[i++];
    }
  }
  // A percent sign still in the result means something was not expanded, so the whole pattern is
  // refused: "%WINDIR%\Temp" gives the Windows folder's "Temp", while "%FOO%\x" and "100%" give
  // nothing. Values are not expanded a second time.
  if (failed || out.find('%') != std::string::npos) return std::nullopt;
  return out;
}

std::string user_folder(std::string_view folder_guid, std::initializer_list<std::string_view> fallback) {
  // Goes through the cached profile, which resolve_all() cannot do while the cache is being
  // filled.
  return anchored_user_folder(token_user_profile_dir(), folder_guid, fallback);
}

// ---- Environment and launch --------------------------------------------------------

ChildEnv pinned_child_env() { return PINNED_CHILD_ENV(); }

bool trusted_principal(std::string_view sid) {
  static const std::array<std::string, kTrustedPrincipals.size()> canonical = [] {
    std::array<std::string, kTrustedPrincipals.size()> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kTrustedPrincipals[i];
    return out;
  }();
  return platform::sid_in(sid, canonical);
}

namespace {

// What one level's owner and access list let anyone outside the trusted
// principals do, one line each.
void level_writers(const std::string& level, const platform::SecurityDescriptor& d,
                   std::vector<std::string>& found) {
  // A missing owner is reported like a foreign one, because the level then has nobody known to
  // answer for it.
  if (d.owner.empty() || !trusted_principal(d.owner)) {
    found.push_back(level + ": owned by " +
                    (d.owner.empty() ? std::string("nobody") : account_text(d.owner)) +
                    " (an owner can change its permissions)");
  }
  // An absent access list grants everyone everything, as a NULL one does.
  if (!d.dacl_present || d.dacl_null) {
    found.push_back(level + ": NULL DACL (everyone has full control)");
  } else {
    for (const platform::Ace& ace : d.dacl) {
      // Deny entries are not set off against allow entries, so a right granted by one entry and
      // denied by another is still reported.
      if (ace.type != platform::ace_type::access_allowed) continue;
      // An inherit-only entry applies to children and grants nothing on this level itself.
      if (ace.flags & platform::ace_flag::inherit_only) continue;
      // One bit shared with the mask is enough; entries that grant none of these rights, such as
      // plain reading, do not matter here.
      if (!(ace.mask & kReplaceRights)) continue;
      if (trusted_principal(ace.sid)) continue;
      found.push_back(level + ": " + account_text(ace.sid) + " can write");
    }
  }
}

}  // namespace

bool level_admin_controlled(const platform::SecurityDescriptor& descriptor) {
  try {
    std::vector<std::string> found;
    // The level name is left empty because only the number of findings counts, not their text.
    level_writers("", descriptor, found);
    return found.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// An empty list and no answer differ: the first means every level was read and nothing was found,
// the second that some level or the real path could not be read.
std::optional<std::vector<std::string>> untrusted_writers(std::string_view path) {
  try {
    std::string full = full_path(trim(path));
    if (full.empty()) return std::nullopt;
    std::string real = real_path(full);
    if (real.empty()) return std::nullopt;
    std::vector<std::string> found;
    std::vector<std::string> seen;
    // Walks the real location from the entry itself up to its root, since write access to a folder
    // higher up can be enough to replace what lies below it.
    for (std::string level = real; !level.empty();) {
      std::string key = winpath::fold(level);
      // Stops the walk if a parent repeats a level already visited, so it ends even then.
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) break;
      seen.push_back(key);
      auto sd = platform::files().get_file_security(
          level, platform::security_info::owner | platform::security_info::dacl);
      // One unreadable level discards the findings so far, because a partial list could pass for a
      // complete one.
      if (!sd.ok()) return std::nullopt;
      level_writers(level, sd.value, found);
      std::string up = winpath::parent(level);
      if (up.empty() || winpath::iequals(up, level)) break;
      level = std::move(up);
    }
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool resolves_to_itself(std::string_view path) {
  try {
    std::string full = full_path(trim(path));
    if (full.empty()) return false;
    std::string real = real_path(full);
    // Case is ignored, so only a different place counts. The answer is also false when the real
    // path cannot be told.
    return !real.empty() && winpath::iequals(real, full);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_admin_controlled(std::string_view path) {
  auto writers = untrusted_writers(path);
  // True needs a list that was obtained and is empty; having no answer counts as not controlled.
  return writers && writers->empty();
}

// The empty check comes first because front() needs an element. The absolute-path check precedes
// the folder check so that a bare name gets its own reason.
std::pair<bool, std::string> guarded_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return {false, "refused: empty command"};
  const std::string& exe = argv.front();
  if (trim(exe).empty()) return {false, "refused: command executable must be a non-empty string"};
  if (!winpath::is_absolute(exe))
    return {false,
            "refused: command executable must be an absolute path (a bare name would be resolved from the "
            "running image's own directory first)"};
  if (!under_system32(exe))
    return {false, "refused: command executable must live under the canonical System32 directory"};
  return {true, ""};
}

std::vector<std::string> split_command(std::string_view cmd) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < cmd.size()) {
    if (separator(cmd[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    // Quotes count only at the start of a token, which ends right at the closing one. So "a b" in
    // quotes is one token, while x"a b" splits at the space into x"a and b".
    if (cmd[i] == '"' || cmd[i] == '\'') {
      size_t close = cmd.find(cmd[i], i + 1);
      if (close == std::string_view::npos) throw std::invalid_argument("No closing quotation");
      i = close + 1;
    } else {
      while (i < cmd.size() && !separator(cmd[i])) ++i;
    }
    std::string token(cmd.substr(start, i - start));
    // Only double quotes are taken off; a token in single quotes keeps them. A pair with nothing
    // between them yields an empty token.
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"')
      token = token.substr(1, token.size() - 2);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Returns the earlier recorder so that a caller can put it back; an empty function clears the
// slot. A run that has already fetched the old one still finishes its call with it, because it
// holds its own reference.
ChildCpuRecorder set_child_cpu_recorder(ChildCpuRecorder recorder) {
  auto next = recorder ? std::make_shared<const ChildCpuRecorder>(std::move(recorder)) : nullptr;
  std::lock_guard lock(recorder_mutex());
  auto previous = std::exchange(recorder_slot(), std::move(next));
  return previous ? *previous : ChildCpuRecorder{};
}

CompletedProcess run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (options.check_argv) {
    auto [ok, reason] = guarded_argv(argv);
    if (!ok) throw std::invalid_argument(reason);
  } else if (argv.empty() || argv.front().empty()) {
    throw std::invalid_argument("refused: empty command");
  }
  // The finiteness test is needed beside the comparison, since NaN is not less than or equal to
  // zero and would slip through.
  if (!std::isfinite(options.timeout_s) || options.timeout_s <= 0)
    throw std::invalid_argument("timeout must be a positive number of seconds");
  if (!options.encoding.empty() && options.encoding != "utf-8" && options.encoding != "utf-16le" &&
      options.encoding != "bytes")
    throw std::invalid_argument("unknown encoding: " + options.encoding);

  platform::ProcessRunRequest request;
  // Naming the image apart from the command line spares Windows from guessing where a path with
  // spaces ends.
  request.start.application_name = argv.front();
  request.start.command_line = platform::build_command_line(argv);
  // An environment given by the caller replaces the pinned one as a whole; the two are not merged.
  request.start.environment = options.env ? *options.env : pinned_child_env();
  request.start.creation_flags = options.flags.value_or(CREATE_NO_WINDOW);
  request.start.current_directory = options.cwd;
  request.input = options.input;
  request.capture = options.capture;
  // Rounded up so that a tiny limit does not become zero: 0.0004 seconds gives 1 ms and 2.5 gives
  // 2500. The upper bound is one below 0xFFFFFFFF, which Windows reads as waiting forever.
  double ms = std::ceil(options.timeout_s * 1000.0);
  request.timeout_ms = static_cast<std::uint32_t>(std::clamp(ms, 1.0, 4294967294.0));

  auto started = platform::processes().run(request);
  if (!started.ok()) {
    // A failed start is recorded too, with no handle, so the recorder hears of every measured
    // launch that was attempted.
    if (options.measure_child) record_child_cpu(nullptr, *options.measure_child);
    throw StartError(started.error, "could not start " + argv.front() + ": [WinError " +
                                        std::to_string(started.error) + "]");
  }
  platform::ProcessRun& child = started.value;
  // Counted before the handle closes, whatever the outcome.
  if (options.measure_child) record_child_cpu(&child.process, *options.measure_child);
  child.process.close();

  CompletedProcess done;
  done.args = argv;
  done.returncode = child.exit_code;
  // Decoded before the outcome is judged, so the timeout and exit-code exceptions can carry
  // whatever the child had written.
  if (options.capture) {
    done.stdout_text = decode(child.std_output, options.encoding);
    done.stderr_text = decode(child.std_error, options.encoding);
  }
  // Tested before the exit code, because the code of a child that ran out of time says nothing
  // about its own result.
  if (child.timed_out) {
    throw TimeoutExpired("Command '" + request.start.command_line + "' timed out after " +
                             format_seconds(options.timeout_s) + " seconds",
                         std::move(done.stdout_text), std::move(done.stderr_text));
  }
  // Without the check option a non-zero code is no error here; the caller finds it in returncode.
  if (options.check && done.returncode != 0) {
    throw CalledProcessError("Command '" + request.start.command_line + "' returned non-zero exit status " +
                                 std::to_string(done.returncode) + ".",
                             done.returncode, std::move(done.stdout_text), std::move(done.stderr_text));
  }
  return done;
}

}  // namespace tavrin::core::winexec

// Trusted tool execution: the one place that decides which executables the
// elevated process may start and with what environment, and that resolves the
// Windows folders nothing else may take from the inherited environment.
//
// - A system tool starts only by its absolute path in the real System32 folder as
//   the API reports it; a bare name is never handed to a search (the running
//   program's own folder, which the user may be able to write, would come first).
// - A child never inherits this process's environment: it gets PINNED_CHILD_ENV,
//   derived from the API-resolved System32 alone.
// - An executable outside System32 starts only when nothing but SYSTEM,
//   Administrators and TrustedInstaller can replace it or a folder above it.
// - Known folders come from the known-folder API; per-user folders must lie inside
//   the profile of this process's own token; %VAR% expansion knows only a fixed
//   table of API-resolved values.
// - The Windows version comes from the version API, never from a command.
//
// The folder values are resolved once from the installed platform and are
// read-only afterwards; every operation may run on any thread. Nothing here
// depends on another module of the system.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/platform/security.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {
class ProcessHandle;
}

namespace tavrin::core::winexec {

// Known-folder identifiers, so that every module resolves the same folders.
inline constexpr const char* FOLDERID_ProgramFiles = "{905E63B6-C1BF-494E-B29C-65B732D3D21A}";
inline constexpr const char* FOLDERID_ProgramFilesX86 = "{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}";
inline constexpr const char* FOLDERID_ProgramData = "{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}";
inline constexpr const char* FOLDERID_Profile = "{5E6C858F-0E22-4760-9AFE-EA3317B67173}";
inline constexpr const char* FOLDERID_LocalAppData = "{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}";
inline constexpr const char* FOLDERID_RoamingAppData = "{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}";

// The process-creation flag every child gets unless the caller names others.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

// Rights that let an account replace a file or folder: FILE_WRITE_DATA,
// FILE_DELETE_CHILD, DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL, GENERIC_WRITE.
// Append, extended-attribute and attribute-write rights do not count.
inline constexpr std::uint32_t kReplaceRights = 0x500D0042;

// The only principals that may own or hold replace rights on anything the
// elevated process starts or trusts: LocalSystem, Administrators and the
// TrustedInstaller service. Service identities (LocalService, NetworkService)
// and CREATOR OWNER are deliberately not among them.
inline constexpr std::array<const char*, 3> kTrustedPrincipals = {
    "S-1-5-18", "S-1-5-32-544", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
// True when `sid` is one of kTrustedPrincipals.
bool trusted_principal(std::string_view sid);

// The time-out of every tool run that names none.
inline constexpr double DEFAULT_TIMEOUT_S = 30.0;

// An environment block, in the order the variables are given to the child.
using ChildEnv = std::vector<std::pair<std::string, std::string>>;

// ---- Values resolved once -------------------------------------------------------
// Values derived from SYSTEM32 carry its canonical form: links resolved,
// lower-cased, with backslashes. Folders that cannot be resolved are "".
// Each accessor is named after the value it holds: system32_dir() is SYSTEM32,
// windir() WINDIR, powershell_exe() POWERSHELL, local_appdata_dir() LOCAL_APPDATA.

const std::string& system32_dir();           // GetSystemDirectoryW; "c:\windows\system32" without an answer
const std::string& windir();                 // the folder above SYSTEM32
const std::string& system_drive();           // the drive of SYSTEM32 ("c:"; "C:" when it has none)
const std::string& powershell_exe();         // SYSTEM32\WindowsPowerShell\v1.0\powershell.exe
const std::string& ps_system_modules_dir();  // SYSTEM32\WindowsPowerShell\v1.0\Modules
// SYSTEM32\ followed by wevtutil.exe, reg.exe, schtasks.exe, ... dism.exe.
const std::string& wevtutil_exe();
const std::string& reg_exe();
const std::string& schtasks_exe();
const std::string& cmd_exe();
const std::string& netsh_exe();
const std::string& powercfg_exe();
const std::string& bcdedit_exe();
const std::string& sc_exe();
const std::string& fsutil_exe();
const std::string& defrag_exe();
const std::string& dism_exe();
// WINDIR\explorer.exe: not a System32 tool; the shell starts it with the pinned
// environment to open public links as the desktop user.
const std::string& explorer_exe();
const std::string& program_files_dir();
const std::string& program_files_x86_dir();
const std::string& program_data_dir();
// The profile folder of this process's token (from its SID, never from USERPROFILE).
const std::string& token_user_profile_dir();
// TOKEN_USER_PROFILE, or the known folder Profile when that is empty.
const std::string& user_profile_dir();
// The anchored per-user folders (see user_folder).
const std::string& local_appdata_dir();
const std::string& roaming_appdata_dir();

// The allow-list of bare tool names (22 keys, two of them aliases), each mapped to
// its absolute path in SYSTEM32. Adding a tool means adding a row.
const std::map<std::string, std::string>& SYSTEM_TOOLS();

// The only names %VAR% expansion knows, upper case, with their values.
const std::map<std::string, std::string>& SAFE_PATH_VARS();

// The pinned child environment: PATH, PSModulePath, SystemRoot, windir,
// SystemDrive, ComSpec, TEMP, TMP and, when known, ProgramFiles,
// ProgramFiles(x86) and ProgramData. Nothing else of this process's is passed.
const ChildEnv& PINNED_CHILD_ENV();

// Resolves every value again from the installed platform. Values follow a newly
// installed platform by themselves; this is for tests that change what the
// running machine answers (its environment, say) and need a fresh load.
void reload_for_testing();

// ---- Version queries (never start a process) -------------------------------------

// "major.minor.build", or "" when the version cannot be read.
std::string os_version();
// "Windows-<release>-<major>.<minor>.<build>-<service pack>": release "11" for
// major 10 from build 22000, else the major number; "SP0" without a service-pack
// text ("Windows-11-10.0.22631-SP0"). "Windows-unknown" when unreadable. Stored
// by benchmark records as their machine's system, so the shape stays.
std::string os_platform();
// The build number, 0 when it cannot be read.
int os_build();

// ---- Paths and folders ----------------------------------------------------------

// SYSTEM32 joined with `parts`.
std::string system32_tool(std::initializer_list<std::string_view> parts);
// The absolute path of an allow-listed tool: the name trimmed of white space and
// lower-cased matches a key as it is or without a trailing ".exe". Nothing for
// an empty name or one not in SYSTEM_TOOLS.
std::optional<std::string> resolve_tool(std::string_view name);
// SHGetKnownFolderPath(CLSIDFromString(id), 0, no token), normalised; "" on any failure.
std::string known_folder(std::string_view folder_guid);
// The canonical form of a path: its real location (links and junctions of the
// part that exists resolved), lower-cased, with backslashes; "" when it cannot
// be formed.
std::string canonical(std::string_view path);
// True when both are non-empty and canonical(path) is canonical(root) or lies below
// it. False on any error: what cannot be proven inside an allowed root is refused.
bool is_within(std::string_view path, std::string_view root);
bool under_system32(std::string_view path);
// Expands %NAME% (letters, digits, "_", "(", ")") from SAFE_PATH_VARS only, NAME
// looked up in upper case. Nothing when a name is unknown or empty-valued, when a
// "%" is left over, or when the pattern is empty.
std::optional<std::string> expand_path_vars(std::string_view pattern);
// A per-user known folder anchored in the token's profile: the shell's answer when
// it lies inside TOKEN_USER_PROFILE, else the profile joined with `fallback`
// (when both are known), else the shell's answer, which may be "".
std::string user_folder(std::string_view folder_guid, std::initializer_list<std::string_view> fallback);

// ---- Environment and launch -------------------------------------------------------

// A fresh copy of PINNED_CHILD_ENV.
ChildEnv pinned_child_env();

// Who, besides kTrustedPrincipals, could replace `path` or a folder above it,
// one text per finding in the order found, walking the real path (links
// resolved) up to its root: "<level>: owned by <account> (an owner can change
// its permissions)", "<level>: NULL DACL (everyone has full control)" or
// "<level>: <account> can write" for an allow entry (not inherit-only) with a
// kReplaceRights bit. Empty when nobody else can. Nothing when the answer cannot
// be determined (a level missing or its descriptor unreadable): callers treat
// that as untrusted.
std::optional<std::vector<std::string>> untrusted_writers(std::string_view path);
// True only when untrusted_writers answers an empty list.
bool is_admin_controlled(std::string_view path);
// The test untrusted_writers makes at one level, on that level's owner and
// access list: true when it finds no untrusted writer there.
bool level_admin_controlled(const platform::SecurityDescriptor& descriptor);
// Whether the real path untrusted_writers walks for `path` is `path` itself
// (case aside): opening it names that very path. False when it is another
// or cannot be told.
bool resolves_to_itself(std::string_view path);

// (true, "") when the first argument is a non-empty absolute path inside SYSTEM32,
// else (false, the reason).
std::pair<bool, std::string> guarded_argv(const std::vector<std::string>& argv);

// Splits a command string as the command interpreter splits the system's command
// strings: runs of white space separate tokens; a token that starts with a double
// or single quote runs to the next same quote, blanks included; a quote inside a
// token is an ordinary character; backslashes are never escapes; a token that
// starts and ends with a double quote loses both. Shell operators are plain text.
// Throws std::invalid_argument for a quote with no closing partner.
std::vector<std::string> split_command(std::string_view cmd);

// The recorded CPU use of one ended child: either figure is absent when it could
// not be read.
struct ChildCpuUse {
  std::optional<std::uint64_t> cycles;
  std::optional<double> seconds;  // kernel plus user time
};

// The child-CPU ledger's recorder: given the ended child's still-open handle (null
// when there is none) and a label, it adds the child's cycles and CPU time to the
// process's totals, answering what it recorded or nothing when both reads failed.
// Never throws. The ledger registers itself; until then measured runs record
// nothing.
using ChildCpuRecorder =
    std::function<std::optional<ChildCpuUse>(const platform::ProcessHandle* handle, std::string_view label)>;
// Installs `recorder` (empty: none) and returns the one it replaces.
ChildCpuRecorder set_child_cpu_recorder(ChildCpuRecorder recorder);

struct RunOptions {
  double timeout_s = DEFAULT_TIMEOUT_S;  // every run has one; at its expiry the child is killed
  bool capture = true;                   // capture standard output and error as text
  // Refuse argument lists whose program is not inside SYSTEM32. Off only for an
  // executable outside System32 the caller has already vetted.
  bool check_argv = true;
  // Adds the child's CPU use to the child-CPU ledger under this label, whatever
  // the outcome, before its handle closes.
  std::optional<std::string> measure_child;
  std::string cwd;                   // working folder; "" = this process's
  std::optional<std::string> input;  // bytes for standard input, which is then closed
  // How captured output is decoded: "" for the system's ANSI code page, "utf-8" or
  // "utf-16le", line ends becoming a single line feed; "bytes" keeps it as it came.
  std::string encoding;
  bool check = false;                  // a non-zero exit raises CalledProcessError
  std::optional<ChildEnv> env;         // default: a fresh copy of PINNED_CHILD_ENV
  std::optional<std::uint32_t> flags;  // default: CREATE_NO_WINDOW
};

struct CompletedProcess {
  std::vector<std::string> args;
  std::uint32_t returncode = 0;
  std::optional<std::string> stdout_text;  // absent when not captured
  std::optional<std::string> stderr_text;
};

// The child could not be started; `code` is the Windows error.
class StartError : public std::runtime_error {
 public:
  StartError(platform::WinError code, const std::string& what) : std::runtime_error(what), code(code) {}
  platform::WinError code;
};

// The child did not end in time and was killed; carries what it printed until then.
class TimeoutExpired : public std::runtime_error {
 public:
  TimeoutExpired(const std::string& what, std::optional<std::string> out, std::optional<std::string> err)
      : std::runtime_error(what), stdout_text(std::move(out)), stderr_text(std::move(err)) {}
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
};

// A non-zero exit when the caller asked that it be an error.
class CalledProcessError : public std::runtime_error {
 public:
  CalledProcessError(const std::string& what, std::uint32_t code, std::optional<std::string> out,
                     std::optional<std::string> err)
      : std::runtime_error(what),
        returncode(code),
        stdout_text(std::move(out)),
        stderr_text(std::move(err)) {}
  std::uint32_t returncode;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
};

// Starts one child by the absolute path of argv[0] (nothing is searched), its
// command line quoted by the C runtime rules, and waits for it. Throws
// std::invalid_argument for a refused argument list (its text is the reason) or
// bad options, StartError, TimeoutExpired (after the kill) and, with `check`,
// CalledProcessError.
CompletedProcess run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tavrin::core::winexec

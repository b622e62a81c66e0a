// Protected files: the primitives behind every place the elevated process
// must be able to trust later (the administrator-only state folder, the
// recovery store, update and routing installations).
//
// - who the user is: the account SID of the process token;
// - whether a file or folder, and every folder above it, can be changed only
//   by administrators (owner and access list of every level, no reparse point
//   anywhere);
// - folders and files that are administrator-owned from the instant they
//   exist, so there is never a moment in which their creator owns them;
// - an atomic JSON write into such a folder;
// - a file's SHA-256, the -EncodedCommand form of a PowerShell script, and a
//   file's Authenticode status read through the system's own PowerShell;
// - the definition of the per-user recovery task, its comparison with a
//   registered task, and the Task Scheduler's root folder.
//
// Every refusal is a PermissionDenied with one fixed message; a level that
// does not exist raises the not-found OsError. Nothing is kept between
// operations: every operation tests afresh, and within one operation (a
// ChainCheckScope) each folder of the chain is tested once. No lock of its
// own; the protected JSON write takes only the file commit lock around its
// rename.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/file_commit.h"
#include "core/json_text.h"
#include "core/safe_delete.h"
#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/security.h"

namespace tavrin::platform {
class TaskFolder;
}

namespace tavrin::core::protected_files {

// FOLDERID_ProgramFiles: the protected folders of the system live below it.
inline constexpr const char* PROGRAM_FILES_ID = winexec::FOLDERID_ProgramFiles;

// The SIDs that may own a protected object and hold write-type rights on it:
// LocalSystem, Administrators and TrustedInstaller. The same set decides
// whether anything the elevated process starts is administrator controlled.
inline constexpr const std::array<const char*, 3>& TRUSTED_OWNERS = winexec::kTrustedPrincipals;

// Write-type rights: FILE_WRITE_DATA / FILE_ADD_FILE, FILE_DELETE_CHILD, DELETE,
// WRITE_DAC, WRITE_OWNER, GENERIC_ALL, GENERIC_WRITE. On a file FILE_APPEND_DATA
// (0x4) counts too; on a folder that bit is FILE_ADD_SUBDIRECTORY and does not.
inline constexpr std::uint32_t WRITE_RIGHTS = 0x500D0042;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x4;

// The refusal messages.
namespace message {
inline constexpr const char* untrusted_owner = "A protected object has an untrusted owner";
inline constexpr const char* no_acl = "A protected object has no access-control list";
inline constexpr const char* unsupported_ace = "Unsupported protected-object access entry";
inline constexpr const char* foreign_writer = "A protected object permits non-administrator writes";
inline constexpr const char* not_absolute = "Protected paths must be absolute";
inline constexpr const char* reparse_point = "Protected paths cannot contain reparse points";
inline constexpr const char* not_admin_controlled = "The installation is not administrator controlled";
inline constexpr const char* not_a_user = "A Windows user account, not a service identity, is required";
inline constexpr const char* signature_unchecked = "The application signature status could not be checked";
inline constexpr const char* signature_invalid_answer = "Invalid application signature status";
inline constexpr const char* signature_refused =
    "The application has an invalid, untrusted, or unsupported signature";
}  // namespace message

// "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;<sid>)": owner and
// group Administrators, a protected list, full control for SYSTEM and
// Administrators and read and execute for the user, inherited below.
std::string protected_directory_sddl(std::string_view sid);
// The same entries without inheritance flags, for one file.
std::string protected_file_sddl(std::string_view sid);

// The string SID of the process token's user (OpenProcessToken, TokenUser).
// PermissionDenied unless it is a Windows user account, "S-1-5-21-" and four
// groups of digits (never SYSTEM or another service identity); OsError when the
// token cannot be read.
std::string current_sid();

// PermissionDenied unless `descriptor` lets only TRUSTED_OWNERS write: the
// owner must be one of them; there must be an access list; inherit-only and
// deny entries are skipped; any entry type but access-allowed is refused; an
// allow entry for anyone else with a write-type right is refused (with
// FILE_APPEND_DATA counted when `file_object`). Also applied to the descriptors
// of mutexes, services and tasks.
void assert_descriptor(const platform::SecurityDescriptor& descriptor, bool file_object = false);

// PermissionDenied unless `path` is absolute and it and every folder above it,
// up to the drive root, is no reparse point (looked at without following it)
// and passes assert_descriptor (as a file object when it is no folder), and the
// whole path is administrator controlled (winexec::is_admin_controlled). The
// not-found OsError for a level that does not exist.
void assert_protected(std::string_view path);

// assert_protected when `path` itself can be looked at; answers false, testing
// nothing, when it cannot (it or its folder is missing).
bool assert_protected_if_present(std::string_view path);

// One operation on protected files (a journaled change, a store's read or
// write): while a scope is alive on a thread, assert_protected remembers the
// folders it found protected, with every folder above them, and stops its walk
// at one it already passed; a file is always tested itself. A folder that
// passed can be changed only by an administrator, who is trusted anyway, so
// testing it again within the operation would find the same. Scopes nest (the
// outermost one counts); when it ends, the next operation tests every level
// again, so a folder changed between two operations is refused. The token
// user's SID (current_sid) is also read once per operation.
class ChainCheckScope {
 public:
  ChainCheckScope();
  ~ChainCheckScope();
  ChainCheckScope(const ChainCheckScope&) = delete;
  ChainCheckScope& operator=(const ChainCheckScope&) = delete;

 private:
  bool outermost_ = false;
};

// CreateDirectoryW with the protected folder descriptor for `sid` (an existing
// folder stays as it was), then assert_protected on it. OsError for any
// failure to create but "already exists".
void create_protected_directory(std::string_view path, std::string_view sid);

// A new, administrator-owned file opened for reading and writing, no sharing.
// Move-only; closes on destruction. Methods throw OsError.
class ProtectedFile {
 public:
  ProtectedFile(platform::FileHandle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}
  ProtectedFile(ProtectedFile&&) noexcept = default;
  ProtectedFile& operator=(ProtectedFile&&) noexcept = default;

  const std::string& path() const { return path_; }
  const platform::FileHandle& handle() const { return handle_; }
  void write(std::string_view data);
  // Up to `size` bytes from the file pointer; "" at the end.
  std::string read(std::size_t size);
  // FlushFileBuffers: forces the written bytes to disk.
  void flush_to_disk();
  // GetFileInformationByHandle: the file's identity, size and times.
  platform::FileInformation information() const;
  void close() noexcept { handle_.close(); }

 private:
  platform::FileHandle handle_;
  std::string path_;
};

// Checks the file's folder with assert_protected, then CreateFileW(GENERIC_READ
// | GENERIC_WRITE, no sharing, the protected file descriptor for current_sid(),
// CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT): an existing entry of that name,
// link or not, fails with the already-exists OsError and is never opened.
ProtectedFile new_protected_file(std::string_view path);

// The SHA-256 of the file's content as 64 lower-case hex digits, read in
// blocks of 1048576 bytes. OsError when it cannot be read.
std::string file_hash(std::string_view path);

// Base64 of the script's UTF-16LE bytes without a byte-order mark: the text
// PowerShell's -EncodedCommand takes.
std::string encoded_command(std::string_view script);

struct AuthenticodeInfo {
  std::string status;      // "NotSigned" or "Valid"
  std::string thumbprint;  // "" when not signed; 40 to 64 upper-case hex digits when valid
  friend bool operator==(const AuthenticodeInfo&, const AuthenticodeInfo&) = default;
};

// The Authenticode record of the file, from Get-AuthenticodeSignature run by the
// system PowerShell through the trusted runner (-EncodedCommand, the path only
// as Base64, modules loaded from PowerShell's own folder, 30 s). PermissionDenied
// for a failed run, an answer that is not an object, and any status but a valid
// signature or none; winexec::TimeoutExpired on a time-out; std::invalid_argument
// for output that is not JSON.
AuthenticodeInfo authenticode_info(std::string_view path);

// Writes `value` to `path` atomically as an administrator-owned file: the folder
// (and anything already at `path`) must be protected; the JSON text (sorted keys,
// otherwise the system's defaults) goes to "<path>.<16 hex>.tmp" created as a
// protected file, forced to disk, checked, and renamed over `path` under the file
// commit lock. A temporary file left by a failure is removed; the failure
// propagates and the target keeps its old content. `path` is the caller's fixed
// name; nothing in `value` is taken as a path.
void atomic_protected_json(std::string_view path, const Json& value);

// The same for a JSON text the caller wrote (in the form above). With
// `written`, also the identity, size and times of the file now at `path`.
void atomic_protected_text(std::string_view path, std::string_view text,
                           platform::FileInformation* written = nullptr);

// `s` as XML character data: "&", "<" and ">" escaped.
std::string xml_escape(std::string_view s);

// The per-user recovery task's definition, schema 1.2, in six lines. `root` is
// the program's folder (the working folder), `sid` the user's SID, `start` an
// ISO 8601 date-time with an explicit offset. The Exec action's Command and
// Arguments are left empty for the caller to fill in.
std::string build_task_xml(std::string_view root, std::string_view sid, std::string_view start);

// True when a registered task's definition equals build_task_xml for the same
// arguments in its Actions, Principals, Triggers and Settings (each exactly once)
// and in its root element: trees compared with children in any order, the
// defaults Task Scheduler leaves out of exports filled in, user ids compared as
// SIDs and the start compared as a moment. False on any error, never throws.
bool task_definition_matches(std::string_view xml, std::string_view root, std::string_view sid,
                             std::string_view start) noexcept;

// Elements nest at most this many levels below a registered task's root (the
// definition itself needs four); a deeper document does not match.
inline constexpr int kMaxTaskDepth = 32;

// task_definition_matches with the reason when it does not match: "unreadable"
// (not well-formed, over 65536 characters, a DOCTYPE or ENTITY declaration),
// "too_deep" (nesting beyond kMaxTaskDepth), "root_differs", "section_count"
// (a section missing or repeated), "section_differs", or "failed" (an account
// or start that does not convert). Never throws.
struct TaskDefinitionMatch {
  bool ok = false;
  std::string reason;
};
TaskDefinitionMatch compare_task_definition(std::string_view xml, std::string_view root, std::string_view sid,
                                            std::string_view start) noexcept;

// The canonical string SID of a SID text ("S-" and numbers joined by "-") or of
// an account name (LookupAccountNameW). OsError when neither converts.
std::string task_account_sid(std::string_view value);

// The root folder ("\") of the Task Scheduler service on this machine, connected
// as the current user. COM must be initialised on the calling thread. Throws
// std::runtime_error carrying the HRESULT when it cannot be reached.
std::unique_ptr<platform::TaskFolder> scheduler();

}  // namespace tavrin::core::protected_files

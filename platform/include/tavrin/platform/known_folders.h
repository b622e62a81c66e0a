// Facility: KnownFolders. Where Windows keeps its folders: SHGetKnownFolderPath
// (with CLSIDFromString on the folder id text and CoTaskMemFree folded in),
// SHGetFolderPathW (the older CSIDL form), GetSystemDirectoryW,
// GetWindowsDirectoryW, GetSystemWow64DirectoryW and GetTempPathW. Paths are
// Windows paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class TokenHandle;

// HRESULTs SHGetKnownFolderPath answers (in Result::error; 0 = S_OK).
namespace hresult {
inline constexpr WinError e_fail = 0x80004005;  // among others: a folder id this system does not know
inline constexpr WinError e_invalidarg = 0x80070057;
inline constexpr WinError e_file_not_found = 0x80070002;  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
inline constexpr WinError e_invalid_handle = 0x80070006;  // HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)
inline constexpr WinError co_e_classstring = 0x800401F3;  // CLSIDFromString: not a GUID
}  // namespace hresult

// KNOWNFOLDERID values in the brace form CLSIDFromString takes.
namespace folder_id {
inline constexpr const char* program_files = "{905E63B6-C1BF-494E-B29C-65B732D3D21A}";
inline constexpr const char* program_files_x86 = "{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}";
inline constexpr const char* program_files_common = "{F7F1ED05-9F6D-47A2-AAAE-29D317C6F066}";
inline constexpr const char* program_data = "{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}";
inline constexpr const char* profile = "{5E6C858F-0E22-4760-9AFE-EA3317B67173}";
inline constexpr const char* local_app_data = "{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}";
inline constexpr const char* roaming_app_data = "{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}";
inline constexpr const char* documents = "{FDD39AD0-238F-46AF-ADB4-6C85480369C7}";
inline constexpr const char* startup = "{B97D20BB-F46A-4C97-BA10-5E3608430854}";
inline constexpr const char* common_startup = "{82A5EA35-D9CD-47C5-9629-E15D2F714E6E}";
inline constexpr const char* windows = "{F38BF404-1D43-42F2-9305-67DE0B28FC23}";
inline constexpr const char* system = "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}";
inline constexpr const char* system_x86 = "{D65231B0-B2F1-4857-A4CE-A8E7C6EA7D27}";
inline constexpr const char* fonts = "{FD228CB7-AE11-4AE3-864C-16F3910AB8FE}";
inline constexpr const char* user_profiles = "{0762D272-C50A-4BB0-A382-697DCD729B80}";
inline constexpr const char* public_folder = "{DFDF76A2-C82A-4D63-906A-5644AC457385}";
}  // namespace folder_id

// CSIDL values SHGetFolderPathW takes.
namespace csidl {
inline constexpr int local_app_data = 0x001C;     // CSIDL_LOCAL_APPDATA
inline constexpr int program_files_x86 = 0x002A;  // CSIDL_PROGRAM_FILESX86
}  // namespace csidl

// KNOWN_FOLDER_FLAG bits the system passes (0 is the usual).
namespace known_folder_flag {
inline constexpr std::uint32_t dont_verify = 0x00004000;
inline constexpr std::uint32_t create = 0x00008000;
}  // namespace known_folder_flag

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;

  // SHGetKnownFolderPath(CLSIDFromString(id), flags, token). Per-user folders
  // (Profile, LocalAppData, RoamingAppData, Documents, Startup) belong to the
  // token's account; with no token, to this process's account, expanded as the
  // shell does from this process's USERPROFILE (so a tampered LOCALAPPDATA never
  // moves them). Errors are HRESULTs: co_e_classstring for malformed id text,
  // e_fail for a folder id the system does not know, e_invalid_handle for a
  // bad token. known_folder_flag::create creates a missing folder.
  virtual Result<std::string> get_known_folder_path(std::string_view id, std::uint32_t flags,
                                                    const TokenHandle* token) = 0;

  // SHGetFolderPathW(nullptr, csidl, token, SHGFP_TYPE_CURRENT) into a buffer
  // of MAX_PATH characters: the folder a CSIDL names, as the shell answers it
  // (per-user folders as get_known_folder_path answers them). Errors are
  // HRESULTs: e_invalidarg for a CSIDL the system does not know,
  // e_invalid_handle for a bad token.
  virtual Result<std::string> get_folder_path(int csidl, const TokenHandle* token) = 0;

  // GetSystemDirectoryW ("C:\Windows\system32").
  virtual Result<std::string> get_system_directory() = 0;

  // GetWindowsDirectoryW ("C:\Windows").
  virtual Result<std::string> get_windows_directory() = 0;

  // GetSystemWow64DirectoryW ("C:\Windows\SysWOW64"); 120 (not implemented) on a 32-bit Windows.
  virtual Result<std::string> get_system_wow64_directory() = 0;

  // GetTempPathW: TMP, else TEMP, else USERPROFILE, else the Windows folder,
  // from this process's environment, with a trailing backslash.
  virtual Result<std::string> get_temp_path() = 0;
};

}  // namespace tavrin::platform

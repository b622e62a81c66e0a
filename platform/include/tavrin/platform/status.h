// Windows error codes as plain values. Every platform call answers one of these
// (0 = success) beside its out-values; nothing in the platform layer throws.
#pragma once

#include <cstdint>
#include <utility>

namespace tavrin::platform {

using WinError = std::uint32_t;

// The codes the system's logic tests for. Named in lower case so they never
// collide with the macros of the Windows headers in the win32 backend.
namespace err {
inline constexpr WinError success = 0;
inline constexpr WinError invalid_function = 1;
inline constexpr WinError file_not_found = 2;
inline constexpr WinError path_not_found = 3;
inline constexpr WinError access_denied = 5;
inline constexpr WinError invalid_handle = 6;
inline constexpr WinError not_enough_memory = 8;
inline constexpr WinError invalid_data = 13;
inline constexpr WinError not_same_device = 17;
inline constexpr WinError not_ready = 21;
inline constexpr WinError sharing_violation = 32;
inline constexpr WinError lock_violation = 33;
inline constexpr WinError not_supported = 50;
inline constexpr WinError file_exists = 80;
inline constexpr WinError invalid_parameter = 87;
inline constexpr WinError broken_pipe = 109;
inline constexpr WinError insufficient_buffer = 122;
inline constexpr WinError invalid_name = 123;
inline constexpr WinError dir_not_root = 144;
inline constexpr WinError dir_not_empty = 145;
inline constexpr WinError bad_pathname = 161;
inline constexpr WinError already_exists = 183;
inline constexpr WinError not_a_directory = 267;  // ERROR_DIRECTORY
inline constexpr WinError env_var_not_found = 203;
inline constexpr WinError filename_exced_range = 206;
inline constexpr WinError no_data = 232;
inline constexpr WinError more_data = 234;
inline constexpr WinError operation_aborted = 995;
inline constexpr WinError wait_timeout = 258;
inline constexpr WinError no_more_items = 259;
inline constexpr WinError not_owner = 288;  // ReleaseMutex by a thread that does not own it
inline constexpr WinError directory_invalid = 267;
inline constexpr WinError not_a_reparse_point = 4390;
inline constexpr WinError cant_access_file = 1920;
inline constexpr WinError cant_resolve_filename = 1921;
inline constexpr WinError unrecognized_volume = 1005;  // no file system recognises the volume (RAW)
inline constexpr WinError service_request_timeout = 1053;
inline constexpr WinError service_already_running = 1056;
inline constexpr WinError service_disabled = 1058;
inline constexpr WinError service_does_not_exist = 1060;
inline constexpr WinError service_cannot_accept_ctrl = 1061;
inline constexpr WinError service_not_active = 1062;
inline constexpr WinError service_marked_for_delete = 1072;
inline constexpr WinError service_exists = 1073;
inline constexpr WinError cancelled = 1223;  // the user declined the elevation prompt
inline constexpr WinError none_mapped = 1332;
inline constexpr WinError no_token = 1008;
inline constexpr WinError key_deleted = 1018;
inline constexpr WinError badkey = 1010;
inline constexpr WinError not_all_assigned = 1300;
inline constexpr WinError invalid_owner = 1307;
inline constexpr WinError privilege_not_held = 1314;
inline constexpr WinError unknown_revision = 1305;
inline constexpr WinError invalid_acl = 1336;
inline constexpr WinError invalid_sid = 1337;
inline constexpr WinError invalid_security_descr = 1338;
inline constexpr WinError timeout = 1460;
inline constexpr WinError element_not_found = 1168;  // ERROR_NOT_FOUND

// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND: the file, or a folder on the
// way to it, does not exist.
constexpr bool not_found(WinError e) { return e == file_not_found || e == path_not_found; }
}  // namespace err

// A value together with the Windows code of the call that produced it.
template <class T>
struct [[nodiscard]] Result {
  WinError error = err::success;
  T value{};

  bool ok() const { return error == err::success; }
  static Result failure(WinError code) { return Result{code, T{}}; }
  static Result success(T v) { return Result{err::success, std::move(v)}; }
};

}  // namespace tavrin::platform

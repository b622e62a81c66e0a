// Facility: Tokens. The process's access token and the accounts it names:
// OpenProcessToken, GetTokenInformation (TokenUser, TokenElevation,
// TokenElevationType, TokenLinkedToken), CheckTokenMembership, IsUserAnAdmin,
// privileges, GetUserProfileDirectoryW, LookupAccountSid/Name and the SID text
// conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/platform/luid.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

namespace err {
// GetTokenInformation(TokenLinkedToken) on a token that has no linked half.
inline constexpr WinError no_such_logon_session = 1312;
// LookupPrivilegeValueW with a name Windows does not know.
inline constexpr WinError no_such_privilege = 1313;
}  // namespace err

// Token access rights (OpenProcessToken's DesiredAccess).
namespace token_access {
inline constexpr std::uint32_t assign_primary = 0x0001;
inline constexpr std::uint32_t duplicate = 0x0002;
inline constexpr std::uint32_t impersonate = 0x0004;
inline constexpr std::uint32_t query = 0x0008;
inline constexpr std::uint32_t adjust_privileges = 0x0020;
}  // namespace token_access

// A SID in Windows' binary layout (a PSID's bytes; security.h's `Sid` is its text form): revision 1,
// sub-authority count, 48-bit big-endian identifier authority, then little-endian 32-bit sub-authorities.
struct BinarySid {
  std::vector<std::uint8_t> bytes;

  bool empty() const { return bytes.empty(); }
  // EqualSid.
  friend bool operator==(const BinarySid& a, const BinarySid& b) { return a.bytes == b.bytes; }
};

// Well-known SIDs in string form.
namespace well_known_sid {
inline constexpr const char* everyone = sid::everyone;
inline constexpr const char* creator_owner = sid::creator_owner;
inline constexpr const char* owner_rights = sid::owner_rights;
inline constexpr const char* interactive = sid::interactive;
inline constexpr const char* authenticated_users = sid::authenticated_users;
inline constexpr const char* local_system = sid::local_system;
inline constexpr const char* local_service = sid::local_service;
inline constexpr const char* network_service = sid::network_service;
inline constexpr const char* administrators = sid::builtin_administrators;
inline constexpr const char* users = sid::builtin_users;
inline constexpr const char* trusted_installer = sid::trusted_installer;
}  // namespace well_known_sid

// TOKEN_ELEVATION_TYPE.
enum class TokenElevationType : std::uint32_t {
  type_default = 1,  // no split token: UAC off, the built-in Administrator, a standard user, a service
  type_full = 2,     // the elevated half of a split admin token
  type_limited = 3,  // the filtered half of a split admin token
};

// SID_NAME_USE.
enum class SidNameUse : std::uint32_t {
  user = 1,
  group = 2,
  domain = 3,
  alias = 4,
  well_known_group = 5,
  deleted_account = 6,
  invalid = 7,
  unknown = 8,
  computer = 9,
  label = 10,
};

struct AccountName {  // LookupAccountSidW
  std::string name;
  std::string domain;  // "NT AUTHORITY", "BUILTIN", the computer name, or ""
  SidNameUse use = SidNameUse::unknown;
};

struct AccountSid {  // LookupAccountNameW
  BinarySid sid;
  std::string domain;
  SidNameUse use = SidNameUse::unknown;
};

// The backend's token object; closing the handle destroys it (CloseHandle).
class TokenObject {
 public:
  virtual ~TokenObject() = default;
};

// A token handle. Move-only; closes on destruction.
class TokenHandle {
 public:
  TokenHandle() = default;
  explicit TokenHandle(std::unique_ptr<TokenObject> obj) : obj_(std::move(obj)) {}
  bool valid() const { return static_cast<bool>(obj_); }
  TokenObject* get() const { return obj_.get(); }
  void close() { obj_.reset(); }

 private:
  std::unique_ptr<TokenObject> obj_;
};

class Tokens {
 public:
  virtual ~Tokens() = default;

  // OpenProcessToken(GetCurrentProcess(), access): this process's primary token.
  virtual Result<TokenHandle> open_process_token(std::uint32_t desired_access) = 0;

  // GetTokenInformation(TokenUser): the account the token runs as. Needs query access (else 5).
  virtual Result<BinarySid> get_token_user(const TokenHandle& token) = 0;

  // GetTokenInformation(TokenElevation): TokenIsElevated.
  virtual Result<bool> get_token_elevation(const TokenHandle& token) = 0;

  // GetTokenInformation(TokenElevationType).
  virtual Result<TokenElevationType> get_token_elevation_type(const TokenHandle& token) = 0;

  // GetTokenInformation(TokenLinkedToken): the other half of a split admin
  // token (Full <-> Limited), same account. 1312 when the token has none.
  virtual Result<TokenHandle> get_token_linked_token(const TokenHandle& token) = 0;

  // CheckTokenMembership: whether `group` is an enabled group of `token` (null:
  // this process's token). A filtered token's Administrators group is
  // deny-only and does not count.
  virtual Result<bool> check_token_membership(const TokenHandle* token, const BinarySid& group) = 0;

  // IsUserAnAdmin: this process runs with the Administrators group enabled.
  virtual bool is_user_an_admin() = 0;

  // GetUserProfileDirectoryW: the profile folder registered for the token's
  // account (from the SID, never from the environment).
  virtual Result<std::string> get_user_profile_directory(const TokenHandle& token) = 0;

  // LookupPrivilegeValueW(nullptr, name), e.g. "SeProfileSingleProcessPrivilege"; 1313 when unknown.
  virtual Result<Luid> lookup_privilege_value(const std::string& name) = 0;

  // AdjustTokenPrivileges with one privilege, answered as GetLastError after
  // the call: 0 when it was assigned, 1300 when the token does not hold it,
  // 5 without adjust_privileges access, 6 for a bad handle.
  [[nodiscard]] virtual WinError adjust_token_privilege(const TokenHandle& token, const Luid& privilege,
                                                        bool enable) = 0;

  // LookupAccountSidW on this machine; 1332 when the SID maps to no account.
  virtual Result<AccountName> lookup_account_sid(const BinarySid& sid) = 0;

  // LookupAccountNameW: "name" or "domain\name", case-insensitive; 1332 when unknown.
  virtual Result<AccountSid> lookup_account_name(const std::string& name) = 0;

  // ConvertSidToStringSidW ("S-1-5-32-544"); 1337 for a malformed SID.
  virtual Result<std::string> convert_sid_to_string_sid(const BinarySid& sid) = 0;

  // ConvertStringSidToSidW: "S-1-..." text or an SDDL alias ("BA", "SY", ...); 1337 when malformed.
  virtual Result<BinarySid> convert_string_sid_to_sid(const std::string& text) = 0;
};

}  // namespace tavrin::platform

// Tokens on Windows: the process token, its elevation and linked half, group
// membership, privileges and the account and SID conversions of advapi32.
#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>
#include <shlobj.h>
#include <userenv.h>

#include <vector>

#include "tavrin/platform/tokens.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// Wraps the Win32 token and SID calls so that callers see owned handles, byte-vector SIDs and
// error codes instead of raw pointers and GetLastError. A raw handle enters through wrap, which
// gives it to a Win32Token that closes it on destruction, and comes back out through as_token as a
// borrowed value. Token queries share token_information, which sizes the buffer, and copy what
// they need before that buffer goes away. SIDs coming in pass as_psid, and SIDs going out are
// copied by from_psid. Win32Tokens keeps no state of its own, so its calls depend on each other
// only through the tokens passed in.
class Win32Token final : public TokenObject {
 public:
  explicit Win32Token(HANDLE h) : h_(h) {}
  ~Win32Token() override {
    if (h_) CloseHandle(h_);
  }
  Win32Token(const Win32Token&) = delete;
  Win32Token& operator=(const Win32Token&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Yields null both for an empty TokenHandle and for a token object of another type, since
// dynamic_cast gives null in either case. The handle is borrowed: it is valid only while the token
// object lives, and the caller must not close it.
HANDLE as_token(const TokenHandle& t) {
  const auto* w = dynamic_cast<const Win32Token*>(t.get());
  return w ? w->get() : nullptr;
}

// Takes ownership of h, so a handle passed here must not be closed elsewhere.
TokenHandle wrap(HANDLE h) { return TokenHandle(std::make_unique<Win32Token>(h)); }

// A PSID for the bytes, or null when they are no well-formed SID.
PSID as_psid(const BinarySid& sid) {
  // A SID has an 8-byte header before its sub-authorities, so shorter input is refused before the
  // system reads that header.
  if (sid.bytes.size() < 8) return nullptr;
  auto* p = const_cast<std::uint8_t*>(sid.bytes.data());
  // The length is computed from the sub-authority count inside the SID, so it must match the
  // vector exactly or later calls could read past the end. A count of 5 means 8 + 5 * 4 = 28
  // bytes; a 32-byte vector with that count is refused.
  if (!IsValidSid(p) || GetLengthSid(p) != sid.bytes.size()) return nullptr;
  return p;
}

// Copies the SID, so the result outlives the buffer p points into. p must be a valid SID, because
// its length is read from its own header.
BinarySid from_psid(PSID p) {
  BinarySid out;
  auto* b = static_cast<const std::uint8_t*>(p);
  out.bytes.assign(b, b + GetLengthSid(p));
  return out;
}

// GetTokenInformation into a buffer of the size it asks for.
WinError token_information(HANDLE h, TOKEN_INFORMATION_CLASS what, std::vector<std::uint8_t>& buf) {
  if (!h) return err::invalid_handle;
  DWORD needed = 0;
  // A first guess that often saves the second call: on 64-bit, a TOKEN_USER of 16 bytes with a
  // 28-byte SID needs 44. The longest SID, 68 bytes, needs 84, so the first attempt fails and the
  // second uses a buffer of 84.
  buf.assign(64, 0);
  // The size needed can change between two calls, so the query is repeated with the newly reported
  // size, but at most four times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (GetTokenInformation(h, what, buf.data(), static_cast<DWORD>(buf.size()), &needed))
      return err::success;
    DWORD e = GetLastError();
    // Only the two size errors lead to another attempt; others go straight back to the caller.
    if (e != ERROR_INSUFFICIENT_BUFFER && e != ERROR_BAD_LENGTH) return e;
    buf.assign(needed, 0);
  }
  return err::insufficient_buffer;
}

SidNameUse use_of(SID_NAME_USE u) {
  auto v = static_cast<std::uint32_t>(u);
  // Values outside 1 to 10 become unknown instead of an enumerator that may not exist: 1 is kept,
  // while 0 and 11 are not.
  return v >= 1 && v <= 10 ? static_cast<SidNameUse>(v) : SidNameUse::unknown;
}

class Win32Tokens final : public Tokens {
 public:
  Result<TokenHandle> open_process_token(std::uint32_t desired_access) override {
    HANDLE h = nullptr;
    // GetCurrentProcess returns a pseudo handle that needs no closing. The access asked for here
    // limits what the token can be used for later, for example querying, duplicating or adjusting
    // privileges.
    if (!OpenProcessToken(GetCurrentProcess(), desired_access, &h))
      return Result<TokenHandle>::failure(GetLastError());
    return Result<TokenHandle>::success(wrap(h));
  }

  Result<BinarySid> get_token_user(const TokenHandle& token) override {
    std::vector<std::uint8_t> buf;
    if (WinError e = token_information(as_token(token), TokenUser, buf)) return Result<BinarySid>::failure(e);
    // User.Sid points into buf, so the SID has to be copied before buf is destroyed on return.
    return Result<BinarySid>::success(from_psid(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid));
  }

  Result<bool> get_token_elevation(const TokenHandle& token) override {
    std::vector<std::uint8_t> buf;
    if (WinError e = token_information(as_token(token), TokenElevation, buf)) return Result<bool>::failure(e);
    return Result<bool>::success(reinterpret_cast<const TOKEN_ELEVATION*>(buf.data())->TokenIsElevated != 0);
  }

  Result<TokenElevationType> get_token_elevation_type(const TokenHandle& token) override {
    std::vector<std::uint8_t> buf;
    // The leading :: picks the SDK's enumerator; without it the name would find the platform type
    // of the same name.
    if (WinError e = token_information(as_token(token), ::TokenElevationType, buf))
      return Result<TokenElevationType>::failure(e);
    return Result<TokenElevationType>::success(
        static_cast<platform::TokenElevationType>(*reinterpret_cast<const std::uint32_t*>(buf.data())));
  }

  Result<TokenHandle> get_token_linked_token(const TokenHandle& token) override {
    std::vector<std::uint8_t> buf;
    if (WinError e = token_information(as_token(token), TokenLinkedToken, buf))
      return Result<TokenHandle>::failure(e);
    // The query opens a new handle for the caller, so it is wrapped to get closed with the
    // returned token.
    HANDLE linked = reinterpret_cast<const TOKEN_LINKED_TOKEN*>(buf.data())->LinkedToken;
    if (!linked) return Result<TokenHandle>::failure(err::no_such_logon_session);
    return Result<TokenHandle>::success(wrap(linked));
  }

  // A null token pointer means the caller's own context: h stays null and Windows picks the
  // effective token. A pointer to an empty TokenHandle is an error instead, so it can't silently
  // turn into a check of the current user.
  Result<bool> check_token_membership(const TokenHandle* token, const BinarySid& group) override {
    PSID sid = as_psid(group);
    if (!sid) return Result<bool>::failure(err::invalid_sid);
    HANDLE h = nullptr;
    if (token) {
      h = as_token(*token);
      if (!h) return Result<bool>::failure(err::invalid_handle);
    }
    BOOL member = FALSE;
    if (CheckTokenMembership(h, sid, &member)) return Result<bool>::success(member != FALSE);
    DWORD e = GetLastError();
    if (e != ERROR_NO_IMPERSONATION_TOKEN) return Result<bool>::failure(e);
    // The call wants an impersonation token: check an identification copy of the primary one.
    HANDLE copy = nullptr;
    // Needs duplicate access on the token. Identification level is enough for a membership check
    // and does not let the copy act as the user.
    if (!DuplicateToken(h, SecurityIdentification, &copy)) return Result<bool>::failure(GetLastError());
    BOOL ok = CheckTokenMembership(copy, sid, &member);
    // The error is read before CloseHandle, which may overwrite the thread's last error.
    e = ok ? 0 : GetLastError();
    CloseHandle(copy);
    if (!ok) return Result<bool>::failure(e);
    return Result<bool>::success(member != FALSE);
  }

  bool is_user_an_admin() override { return IsUserAnAdmin() != FALSE; }

  Result<std::string> get_user_profile_directory(const TokenHandle& token) override {
    HANDLE h = as_token(token);
    if (!h) return Result<std::string>::failure(err::invalid_handle);
    DWORD size = 0;
    // This call is expected to fail; it is made for the size, which counts the terminator.
    // C:\Users\x has 10 characters, so size becomes 11.
    GetUserProfileDirectoryW(h, nullptr, &size);
    if (size == 0) return Result<std::string>::failure(GetLastError());
    std::wstring buf(size, L'\0');
    if (!GetUserProfileDirectoryW(h, buf.data(), &size)) return Result<std::string>::failure(GetLastError());
    // wcslen cuts at the terminator, which would otherwise end up inside the string.
    return Result<std::string>::success(narrow(buf.c_str(), wcslen(buf.c_str())));
  }

  Result<Luid> lookup_privilege_value(const std::string& name) override {
    LUID l{};
    if (!LookupPrivilegeValueW(nullptr, wide(name).c_str(), &l)) return Result<Luid>::failure(GetLastError());
    return Result<Luid>::success(Luid{l.LowPart, l.HighPart});
  }

  WinError adjust_token_privilege(const TokenHandle& token, const Luid& privilege, bool enable) override {
    HANDLE h = as_token(token);
    if (!h) return err::invalid_handle;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid.LowPart = privilege.low;
    tp.Privileges[0].Luid.HighPart = privilege.high;
    // An attribute of 0 disables the privilege but leaves it in the token, so it can be enabled
    // again later.
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    // FALSE makes the call use tp; TRUE would ignore it and disable all privileges of the token.
    if (!AdjustTokenPrivileges(h, FALSE, &tp, sizeof(tp), nullptr, nullptr)) return GetLastError();
    // Success with ERROR_NOT_ALL_ASSIGNED when the token does not hold the privilege.
    return GetLastError();
  }

  Result<AccountName> lookup_account_sid(const BinarySid& sid) override {
    PSID p = as_psid(sid);
    if (!p) return Result<AccountName>::failure(err::invalid_sid);
    DWORD name_len = 0, domain_len = 0;
    SID_NAME_USE use{};
    LookupAccountSidW(nullptr, p, nullptr, &name_len, nullptr, &domain_len, &use);
    DWORD e = GetLastError();
    // The sizing call should fail with this error. Any other code, such as an unmapped SID, is the
    // real answer, and none_mapped stands in when no code was set.
    if (e != ERROR_INSUFFICIENT_BUFFER) return Result<AccountName>::failure(e ? e : err::none_mapped);
    std::wstring name(name_len, L'\0'), domain(domain_len, L'\0');
    if (!LookupAccountSidW(nullptr, p, name.data(), &name_len, domain.data(), &domain_len, &use))
      return Result<AccountName>::failure(GetLastError());
    return Result<AccountName>::success({narrow(name.c_str(), wcslen(name.c_str())),
                                         narrow(domain.c_str(), wcslen(domain.c_str())), use_of(use)});
  }

  Result<AccountSid> lookup_account_name(const std::string& account) override {
    std::wstring w = wide(account);
    DWORD sid_len = 0, domain_len = 0;
    SID_NAME_USE use{};
    LookupAccountNameW(nullptr, w.c_str(), nullptr, &sid_len, nullptr, &domain_len, &use);
    DWORD e = GetLastError();
    // As in lookup_account_sid, the first call only obtains the two sizes, and any error but this
    // one is final.
    if (e != ERROR_INSUFFICIENT_BUFFER) return Result<AccountSid>::failure(e ? e : err::none_mapped);
    std::vector<std::uint8_t> sid(sid_len);
    std::wstring domain(domain_len, L'\0');
    if (!LookupAccountNameW(nullptr, w.c_str(), sid.data(), &sid_len, domain.data(), &domain_len, &use))
      return Result<AccountSid>::failure(GetLastError());
    AccountSid out;
    out.sid = from_psid(sid.data());
    out.domain = narrow(domain.c_str(), wcslen(domain.c_str()));
    out.use = use_of(use);
    return Result<AccountSid>::success(std::move(out));
  }

  Result<std::string> convert_sid_to_string_sid(const BinarySid& sid) override {
    PSID p = as_psid(sid);
    if (!p) return Result<std::string>::failure(err::invalid_sid);
    LPWSTR s = nullptr;
    if (!ConvertSidToStringSidW(p, &s)) return Result<std::string>::failure(GetLastError());
    // The system allocated s, so it is copied first and then released with LocalFree.
    std::string out = narrow(s, wcslen(s));
    LocalFree(s);
    return Result<std::string>::success(std::move(out));
  }

  Result<BinarySid> convert_string_sid_to_sid(const std::string& text) override {
    PSID p = nullptr;
    if (!ConvertStringSidToSidW(wide(text).c_str(), &p)) return Result<BinarySid>::failure(GetLastError());
    // p is a LocalAlloc block; from_psid copies it so that it can be freed at once.
    BinarySid out = from_psid(p);
    LocalFree(p);
    return Result<BinarySid>::success(std::move(out));
  }
};

}  // namespace

std::unique_ptr<Tokens> make_tokens() { return std::make_unique<Win32Tokens>(); }

// The raw token handle behind a TokenHandle of this backend (null for none).
void* token_handle(const TokenHandle& token) { return as_token(token); }

}  // namespace tavrin::platform::win32

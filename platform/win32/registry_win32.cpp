// Registry on Windows: a pass-through to the advapi32 registry calls.
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include "tavrin/platform/registry.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// Carries out each registry operation through the wide-character advapi32 functions. Incoming keys
// pass through as_hkey and strings through wide, while text read back goes through narrow. Keys
// that are opened or created leave through wrap, which ties the handle to the shared closer that
// ends in RegCloseKey. Failures come back as Win32 codes, either directly or inside a Result.
HKEY as_hkey(KeyRef k) {
  // For example, HKEY_LOCAL_MACHINE, 0x80000002, becomes 0xFFFFFFFF80000002 in a 64-bit process.
  if (k.is_predefined()) {
    // Predefined keys are sign-extended 32-bit values on 64-bit Windows.
    return reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<std::int32_t>(k.handle())));
  }
  return reinterpret_cast<HKEY>(static_cast<uintptr_t>(k.handle()));
}

class KeyCloser final : public RegKeyCloser {
 public:
  // Undoes the cast in wrap, so the handle must be passed exactly as it was stored, without sign
  // extension.
  WinError close_key(std::uint64_t handle) noexcept override {
    return static_cast<WinError>(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(handle))));
  }
};

// KeyCloser has no state, so one instance can serve all keys.
std::shared_ptr<KeyCloser> closer() {
  static auto c = std::make_shared<KeyCloser>();
  return c;
}

RegKey wrap(HKEY h) { return RegKey(closer(), reinterpret_cast<uintptr_t>(h)); }

class Win32Registry final : public Registry {
 public:
  Result<RegCreatedKey> create_key(KeyRef parent, const std::string& subkey, std::uint32_t options,
                                   std::uint32_t sam, const std::optional<std::string>& sddl) override {
    // Stays null when no sddl is given; the create call then gets no attributes and the new key
    // takes its default security from the parent.
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{};
    if (sddl) {
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(*sddl).c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr)) {
        return Result<RegCreatedKey>::failure(GetLastError());
      }
      sa.nLength = sizeof(sa);
      sa.lpSecurityDescriptor = sd;
    }
    HKEY out = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExW(as_hkey(parent), wide(subkey).c_str(), 0, nullptr, options, sam,
                                 sd ? &sa : nullptr, &out, &disposition);
    // sa points into sd, so it can be freed only after the create call. The status is already in
    // rc, which LocalFree does not touch.
    if (sd) LocalFree(sd);
    if (rc != ERROR_SUCCESS) return Result<RegCreatedKey>::failure(static_cast<WinError>(rc));
    RegCreatedKey created;
    created.key = wrap(out);
    // Tells a new key from an existing one that was merely opened; in the second case Windows
    // ignores the security descriptor.
    created.disposition = disposition;
    return Result<RegCreatedKey>::success(std::move(created));
  }

  Result<RegKey> open_key(KeyRef parent, const std::string& subkey, std::uint32_t sam) override {
    HKEY out = nullptr;
    LSTATUS rc = RegOpenKeyExW(as_hkey(parent), wide(subkey).c_str(), 0, sam, &out);
    if (rc != ERROR_SUCCESS) return Result<RegKey>::failure(static_cast<WinError>(rc));
    return Result<RegKey>::success(wrap(out));
  }

  Result<RegValue> query_value(KeyRef key, const std::string& name) override {
    std::wstring w = wide(name);
    DWORD type = 0, size = 0;
    // Another process may change the value between the sizing call and the read, so both are
    // repeated together. If the size was 8 and the value grows to 12, the read gives
    // ERROR_MORE_DATA and the next pass allocates 12. After eight such passes the caller gets
    // more_data.
    for (int attempt = 0; attempt < 8; ++attempt) {
      LSTATUS rc = RegQueryValueExW(as_hkey(key), w.c_str(), nullptr, &type, nullptr, &size);
      if (rc != ERROR_SUCCESS) return Result<RegValue>::failure(static_cast<WinError>(rc));
      RegValue v;
      v.data.resize(size);
      DWORD got = size;
      rc = RegQueryValueExW(as_hkey(key), w.c_str(), nullptr, &type, v.data.data(), &got);
      if (rc == ERROR_MORE_DATA) continue;  // grew between the two calls
      if (rc != ERROR_SUCCESS) return Result<RegValue>::failure(static_cast<WinError>(rc));
      // The value may also have shrunk since it was sized, so only the bytes actually read are
      // kept.
      v.data.resize(got);
      v.type = type;
      return Result<RegValue>::success(std::move(v));
    }
    return Result<RegValue>::failure(err::more_data);
  }

  // The bytes are stored as given, with no text conversion: for string types the caller supplies
  // UTF-16 including the terminating null.
  WinError set_value(KeyRef key, const std::string& name, std::uint32_t type,
                     const std::vector<std::uint8_t>& data) override {
    return static_cast<WinError>(RegSetValueExW(as_hkey(key), wide(name).c_str(), 0, type, data.data(),
                                                static_cast<DWORD>(data.size())));
  }

  WinError delete_value(KeyRef key, const std::string& name) override {
    return static_cast<WinError>(RegDeleteValueW(as_hkey(key), wide(name).c_str()));
  }

  // Windows refuses to delete a key that still has subkeys. sam selects the 32-bit or 64-bit
  // registry view.
  WinError delete_key(KeyRef parent, const std::string& subkey, std::uint32_t sam) override {
    return static_cast<WinError>(RegDeleteKeyExW(as_hkey(parent), wide(subkey).c_str(), sam, 0));
  }

  Result<std::string> enum_key(KeyRef key, std::uint32_t index) override {
    // Key names are limited to 255 characters, so 256 leaves room for the null. len counts the
    // null going in but not coming out. An index past the last subkey fails with
    // ERROR_NO_MORE_ITEMS, which ends an enumeration.
    wchar_t name[256];
    DWORD len = 256;
    LSTATUS rc = RegEnumKeyExW(as_hkey(key), index, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return Result<std::string>::failure(static_cast<WinError>(rc));
    return Result<std::string>::success(narrow(name, len));
  }

  Result<RegEnumValueEntry> enum_value(KeyRef key, std::uint32_t index) override {
    // These are the maxima over all values of the key, so the buffers suit whichever index is
    // asked for.
    DWORD max_name = 0, max_data = 0;
    LSTATUS rc = RegQueryInfoKeyW(as_hkey(key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &max_name, &max_data, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return Result<RegEnumValueEntry>::failure(static_cast<WinError>(rc));
    std::wstring name(max_name + 1, L'\0');
    RegEnumValueEntry e;
    e.value.data.resize(max_data);
    // max_name leaves out the terminating null: a longest name of 5 needs a buffer of 6, and a
    // 3-character name then returns name_len as 3.
    DWORD name_len = max_name + 1, type = 0, data_len = max_data;
    rc = RegEnumValueW(as_hkey(key), index, name.data(), &name_len, nullptr, &type, e.value.data.data(),
                       &data_len);
    if (rc != ERROR_SUCCESS) return Result<RegEnumValueEntry>::failure(static_cast<WinError>(rc));
    e.name = narrow(name.data(), name_len);
    e.value.type = type;
    e.value.data.resize(data_len);
    return Result<RegEnumValueEntry>::success(std::move(e));
  }

  Result<RegKeyInfo> query_info_key(KeyRef key) override {
    DWORD subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
    LSTATUS rc = RegQueryInfoKeyW(as_hkey(key), nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr,
                                  &values, &max_name, &max_data, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return Result<RegKeyInfo>::failure(static_cast<WinError>(rc));
    // The initializer follows the field order of RegKeyInfo, not that of the API call. Name
    // lengths are in characters without the null, max_data in bytes.
    return Result<RegKeyInfo>::success(RegKeyInfo{subkeys, values, max_sub, max_name, max_data});
  }

  Result<std::string> get_key_security(KeyRef key) override {
    // The SACL is left out, since reading it takes an extra privilege. The same mask is used for
    // the conversion to text.
    SECURITY_INFORMATION what =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    LSTATUS rc = RegGetKeySecurity(as_hkey(key), what, nullptr, &size);
    // The first call only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the expected answer
    // here.
    if (rc != ERROR_INSUFFICIENT_BUFFER && rc != ERROR_SUCCESS) {
      return Result<std::string>::failure(static_cast<WinError>(rc));
    }
    std::vector<std::uint8_t> buf(size);
    rc = RegGetKeySecurity(as_hkey(key), what, buf.data(), &size);
    if (rc != ERROR_SUCCESS) return Result<std::string>::failure(static_cast<WinError>(rc));
    LPWSTR text = nullptr;
    ULONG len = 0;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(buf.data(), SDDL_REVISION_1, what, &text,
                                                              &len)) {
      return Result<std::string>::failure(GetLastError());
    }
    // The API allocates text, so it is copied into out before being released with LocalFree.
    std::string out = narrow(text, wcslen(text));
    LocalFree(text);
    return Result<std::string>::success(std::move(out));
  }
};

}  // namespace

std::unique_ptr<Registry> make_registry() { return std::make_unique<Win32Registry>(); }

}  // namespace tavrin::platform::win32

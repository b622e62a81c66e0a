// Registry data layouts and typed helpers, shared by every backend.
#include "tavrin/platform/registry.h"

#include "tavrin/platform/utf16.h"

namespace tavrin::platform::reg {

// No default case, so a compiler that warns about unhandled enumerators can point here when
// RootKey grows. A value outside the enumerators, such as one cast from an integer, reaches the
// fallback return.
const char* root_name(RootKey r) {
  switch (r) {
    case RootKey::classes_root:
      return "HKEY_CLASSES_ROOT";
    case RootKey::current_user:
      return "HKEY_CURRENT_USER";
    case RootKey::local_machine:
      return "HKEY_LOCAL_MACHINE";
    case RootKey::users:
      return "HKEY_USERS";
    case RootKey::current_config:
      return "HKEY_CURRENT_CONFIG";
  }
  return "HKEY_UNKNOWN";
}

// Must cover the same cases as root_name. The result points to a string literal, so callers must
// not free it.
const char* root_short_name(RootKey r) {
  switch (r) {
    case RootKey::classes_root:
      return "HKCR";
    case RootKey::current_user:
      return "HKCU";
    case RootKey::local_machine:
      return "HKLM";
    case RootKey::users:
      return "HKU";
    case RootKey::current_config:
      return "HKCC";
  }
  return "HK?";
}

std::string type_name(std::uint32_t type) {
  // Indexed by the numeric registry type, from REG_NONE at 0 to REG_QWORD at 11. Moving or
  // inserting an entry would misname the ones after it.
  static const char* const names[] = {"REG_NONE",
                                      "REG_SZ",
                                      "REG_EXPAND_SZ",
                                      "REG_BINARY",
                                      "REG_DWORD",
                                      "REG_DWORD_BIG_ENDIAN",
                                      "REG_LINK",
                                      "REG_MULTI_SZ",
                                      "REG_RESOURCE_LIST",
                                      "REG_FULL_RESOURCE_DESCRIPTOR",
                                      "REG_RESOURCE_REQUIREMENTS_LIST",
                                      "REG_QWORD"};
  // Type 4 gives "REG_DWORD"; type 12 is past the table and gives "REG_UNKNOWN(12)".
  if (type <= type_qword) return names[type];
  return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// Shifts rather than a memory copy, so the host's byte order has no effect: 0x12345678 becomes 78
// 56 34 12.
std::vector<std::uint8_t> dword_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The reverse order of dword_bytes: 0x12345678 becomes 12 34 56 78.
std::vector<std::uint8_t> dword_big_endian_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::vector<std::uint8_t> qword_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// The terminating NUL is part of the data: "AB" gives 41 00 42 00 00 00.
std::vector<std::uint8_t> sz_bytes(std::string_view s) { return utf16::to_le_bytes(s, true); }

std::vector<std::uint8_t> multi_sz_bytes(const std::vector<std::string>& items) {
  std::vector<std::uint8_t> out;
  for (const auto& s : items) {
    auto b = utf16::to_le_bytes(s, true);
    out.insert(out.end(), b.begin(), b.end());
  }
  // Two zero bytes make one UTF-16 NUL, the empty string that closes the list. {"a", "b"} gives 61
  // 00 00 00 62 00 00 00 00 00, and an empty vector gives just 00 00.
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Bytes past the fourth are ignored here; read_dword adds the exact size check. The casts come
// before the shifts because a uint8_t promotes to signed int, where a high byte of 0x80 or more
// shifted by 24 would not fit.
std::optional<std::uint32_t> decode_dword(const std::vector<std::uint8_t>& d) {
  if (d.size() < 4) return std::nullopt;
  return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 |
         std::uint32_t(d[3]) << 24;
}

std::optional<std::uint32_t> decode_dword_big_endian(const std::vector<std::uint8_t>& d) {
  if (d.size() < 4) return std::nullopt;
  return std::uint32_t(d[3]) | std::uint32_t(d[2]) << 8 | std::uint32_t(d[1]) << 16 |
         std::uint32_t(d[0]) << 24;
}

std::optional<std::uint64_t> decode_qword(const std::vector<std::uint8_t>& d) {
  if (d.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  // Starts at the high byte, so d[0] ends up in the lowest eight bits.
  for (int i = 7; i >= 0; --i) v = v << 8 | d[i];
  return v;
}

std::string decode_sz(const std::vector<std::uint8_t>& d) {
  // Stops at the first NUL, so whatever follows it is dropped, and data without a terminator is
  // read to its end.
  return utf16::from_le_bytes(d.data(), d.size(), true);
}

std::vector<std::string> decode_multi_sz(const std::vector<std::uint8_t>& d) {
  std::vector<std::string> out;
  size_t start = 0;
  // Clears the lowest bit to drop an odd last byte, which keeps d[i + 1] in range: 11 bytes are
  // read as 10.
  size_t n = d.size() & ~size_t{1};
  for (size_t i = 0; i < n; i += 2) {
    if (d[i] == 0 && d[i + 1] == 0) {
      // For 61 00 00 00 62 00 00 00 00 00, "a" ends at i = 2 and start becomes 4, "b" ends at i =
      // 6 and start becomes 8, then i = 8 equals start and the list is done.
      if (i == start) return out;  // the empty string ends the list
      out.push_back(utf16::from_le_bytes(d.data() + start, i - start, false));
      start = i + 2;
    }
  }
  // Data that stops without a NUL still yields its last string.
  if (start < n) out.push_back(utf16::from_le_bytes(d.data() + start, n - start, false));
  return out;
}

Result<RegValue> read_value(Registry& r, RootKey root, const std::string& subkey, const std::string& name,
                            std::uint32_t view) {
  // The view bits join the access mask, so the caller's choice of registry view reaches the open
  // itself.
  auto key = r.open_key(root, subkey, key_query_value | view);
  if (!key.ok()) return Result<RegValue>::failure(key.error);
  return r.query_value(key.value, name);
}

Result<std::uint32_t> read_dword(Registry& r, RootKey root, const std::string& subkey,
                                 const std::string& name, std::uint32_t view) {
  auto v = read_value(r, root, subkey, name, view);
  if (!v.ok()) return Result<std::uint32_t>::failure(v.error);
  auto d = v.value.type == type_dword ? decode_dword(v.value.data) : std::nullopt;
  // A wrong type left d empty above, so it reports the same error as a wrong size. The size test
  // also turns away longer data, which decode_dword alone would accept.
  if (!d || v.value.data.size() != 4) return Result<std::uint32_t>::failure(err::unsupported_type);
  return Result<std::uint32_t>::success(*d);
}

Result<std::uint64_t> read_qword(Registry& r, RootKey root, const std::string& subkey,
                                 const std::string& name, std::uint32_t view) {
  auto v = read_value(r, root, subkey, name, view);
  if (!v.ok()) return Result<std::uint64_t>::failure(v.error);
  auto d = v.value.type == type_qword ? decode_qword(v.value.data) : std::nullopt;
  if (!d || v.value.data.size() != 8) return Result<std::uint64_t>::failure(err::unsupported_type);
  return Result<std::uint64_t>::success(*d);
}

Result<std::string> read_string(Registry& r, RootKey root, const std::string& subkey, const std::string& name,
                                std::uint32_t view) {
  auto v = read_value(r, root, subkey, name, view);
  if (!v.ok()) return Result<std::string>::failure(v.error);
  // Both types share one layout. References such as %PATH% in a REG_EXPAND_SZ value are not
  // expanded here.
  if (v.value.type != type_sz && v.value.type != type_expand_sz)
    return Result<std::string>::failure(err::unsupported_type);
  return Result<std::string>::success(decode_sz(v.value.data));
}

WinError write_value(Registry& r, RootKey root, const std::string& subkey, const std::string& name,
                     const RegValue& value, std::uint32_t view) {
  // Uses create_key where read_value uses open_key, and asks for the right to set values, not to
  // query them.
  auto key = r.create_key(root, subkey, option_non_volatile, key_set_value | view);
  if (!key.ok()) return key.error;
  return r.set_value(key.value.key, name, value.type, value.data);
}

WinError write_dword(Registry& r, RootKey root, const std::string& subkey, const std::string& name,
                     std::uint32_t v, std::uint32_t view) {
  return write_value(r, root, subkey, name, dword_value(v), view);
}

WinError write_string(Registry& r, RootKey root, const std::string& subkey, const std::string& name,
                      std::string_view v, std::uint32_t view) {
  return write_value(r, root, subkey, name, sz_value(v), view);
}

}  // namespace tavrin::platform::reg

// Facility: Registry. A thin mirror of the advapi32 registry calls: the same
// parameters (access masks, view flags, options), the same results (a value's
// type and its exact data bytes) and the same Windows error codes as values.
// A REG_SZ value's data is its UTF-16LE bytes with the terminator, as Windows
// keeps it; the helpers at the end encode and decode those bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

namespace err {
inline constexpr WinError child_must_be_volatile = 1021;  // non-volatile key under a volatile one
inline constexpr WinError unsupported_type = 1630;        // typed helper met a value of another type
}  // namespace err

// The predefined keys, with the handle values Windows gives them (HKEY_CLASSES_ROOT
// is 0x80000000 ...). On 64-bit Windows the handle is this value sign-extended,
// which `predefined_handle_value` answers.
enum class RootKey : std::uint32_t {
  classes_root = 0x80000000u,
  current_user = 0x80000001u,
  local_machine = 0x80000002u,
  users = 0x80000003u,
  current_config = 0x80000005u,
};

namespace reg {

inline constexpr RootKey hkcr = RootKey::classes_root;
inline constexpr RootKey hkcu = RootKey::current_user;
inline constexpr RootKey hklm = RootKey::local_machine;
inline constexpr RootKey hku = RootKey::users;
inline constexpr RootKey hkcc = RootKey::current_config;

// The predefined handle as a 64-bit process sees it (HKLM -> 18446744071562067970).
constexpr std::uint64_t predefined_handle_value(RootKey r) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(r)));
}

// "HKEY_LOCAL_MACHINE" ...; "HKLM" ... for the short form.
const char* root_name(RootKey r);
const char* root_short_name(RootKey r);

// Access rights (REGSAM).
inline constexpr std::uint32_t key_query_value = 0x0001;
inline constexpr std::uint32_t key_set_value = 0x0002;
inline constexpr std::uint32_t key_create_sub_key = 0x0004;
inline constexpr std::uint32_t key_enumerate_sub_keys = 0x0008;
inline constexpr std::uint32_t key_notify = 0x0010;
inline constexpr std::uint32_t key_create_link = 0x0020;
inline constexpr std::uint32_t delete_access = 0x00010000;  // DELETE
inline constexpr std::uint32_t read_control = 0x00020000;
inline constexpr std::uint32_t write_dac = 0x00040000;
inline constexpr std::uint32_t write_owner = 0x00080000;
inline constexpr std::uint32_t key_read = 0x00020019;     // READ_CONTROL | QUERY | ENUMERATE | NOTIFY
inline constexpr std::uint32_t key_write = 0x00020006;    // READ_CONTROL | SET_VALUE | CREATE_SUB_KEY
inline constexpr std::uint32_t key_execute = 0x00020019;  // same as KEY_READ
inline constexpr std::uint32_t key_all_access = 0x000F003F;
inline constexpr std::uint32_t maximum_allowed = 0x02000000;
inline constexpr std::uint32_t generic_read = 0x80000000u;
inline constexpr std::uint32_t generic_write = 0x40000000u;
inline constexpr std::uint32_t generic_execute = 0x20000000u;
inline constexpr std::uint32_t generic_all = 0x10000000u;

// View flags, OR-ed into the access mask. The process is 64-bit: 64KEY is the
// native view; 32KEY sees what a 32-bit program sees (HKLM\SOFTWARE\WOW6432Node).
inline constexpr std::uint32_t key_wow64_64key = 0x0100;
inline constexpr std::uint32_t key_wow64_32key = 0x0200;
inline constexpr std::uint32_t key_wow64_res = 0x0300;

// RegCreateKeyExW options.
inline constexpr std::uint32_t option_non_volatile = 0x0;
inline constexpr std::uint32_t option_volatile = 0x1;  // kept in memory only; gone after a restart

// RegCreateKeyExW disposition.
inline constexpr std::uint32_t created_new_key = 1;
inline constexpr std::uint32_t opened_existing_key = 2;

// Value types 0-11.
inline constexpr std::uint32_t type_none = 0;
inline constexpr std::uint32_t type_sz = 1;
inline constexpr std::uint32_t type_expand_sz = 2;
inline constexpr std::uint32_t type_binary = 3;
inline constexpr std::uint32_t type_dword = 4;  // little-endian, also REG_DWORD_LITTLE_ENDIAN
inline constexpr std::uint32_t type_dword_big_endian = 5;
inline constexpr std::uint32_t type_link = 6;
inline constexpr std::uint32_t type_multi_sz = 7;
inline constexpr std::uint32_t type_resource_list = 8;
inline constexpr std::uint32_t type_full_resource_descriptor = 9;
inline constexpr std::uint32_t type_resource_requirements_list = 10;
inline constexpr std::uint32_t type_qword = 11;

// "REG_DWORD" ...; "REG_UNKNOWN(<n>)" for a type outside 0-11.
std::string type_name(std::uint32_t type);

}  // namespace reg

// Closes backend handles; held by every open key so a key never outlives the
// backend that issued it.
class RegKeyCloser {
 public:
  virtual ~RegKeyCloser() = default;
  [[nodiscard]] virtual WinError close_key(std::uint64_t handle) noexcept = 0;
};

// An open registry key (HKEY). Move-only; RegCloseKey runs on destruction.
class RegKey {
 public:
  RegKey() = default;
  RegKey(std::shared_ptr<RegKeyCloser> closer, std::uint64_t handle)
      : closer_(std::move(closer)), handle_(handle) {}
  ~RegKey() { (void)close(); }  // a destructor has no one to tell of a failed close
  RegKey(RegKey&& o) noexcept : closer_(std::move(o.closer_)), handle_(std::exchange(o.handle_, 0)) {}
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      (void)close();  // the old handle is let go whatever the close answers
      closer_ = std::move(o.closer_);
      handle_ = std::exchange(o.handle_, 0);
    }
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  bool valid() const { return handle_ != 0; }
  explicit operator bool() const { return valid(); }
  std::uint64_t handle() const { return handle_; }

  // RegCloseKey. Closing an empty key is a no-op that answers success.
  [[nodiscard]] WinError close() noexcept {
    if (!handle_) return err::success;
    WinError e = closer_ ? closer_->close_key(handle_) : err::success;
    handle_ = 0;
    closer_.reset();
    return e;
  }

 private:
  std::shared_ptr<RegKeyCloser> closer_;
  std::uint64_t handle_ = 0;
};

// The `hKey` parameter of the calls: a predefined key or an open key (not owned).
class KeyRef {
 public:
  KeyRef(RootKey r) : handle_(static_cast<std::uint32_t>(r)) {}  // NOLINT: implicit by design
  KeyRef(const RegKey& k) : handle_(k.handle()) {}               // NOLINT: implicit by design
  std::uint64_t handle() const { return handle_; }
  bool is_predefined() const { return handle_ >= 0x80000000u && handle_ <= 0x800000FFu; }

 private:
  std::uint64_t handle_;
};

// A value's type and its exact data bytes.
struct RegValue {
  std::uint32_t type = reg::type_none;
  std::vector<std::uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

struct RegCreatedKey {
  RegKey key;
  std::uint32_t disposition = 0;  // reg::created_new_key or reg::opened_existing_key
};

struct RegEnumValueEntry {
  std::string name;
  RegValue value;
};

struct RegKeyInfo {
  std::uint32_t subkeys = 0;
  std::uint32_t values = 0;
  std::uint32_t max_subkey_len = 0;  // in UTF-16 code units, as Windows counts
  std::uint32_t max_value_name_len = 0;
  std::uint32_t max_value_len = 0;  // bytes
};

class Registry {
 public:
  virtual ~Registry() = default;

  // RegCreateKeyExW: opens `subkey` below `parent`, creating every missing key
  // on the way with `options` (reg::option_volatile) and, when given, the
  // descriptor `security_sddl` (SECURITY_ATTRIBUTES). `sam` is the access wanted
  // plus view flags. Errors: 5 no right to create or open, 1018 parent deleted,
  // 1021 a non-volatile key under a volatile one.
  virtual Result<RegCreatedKey> create_key(
      KeyRef parent, const std::string& subkey, std::uint32_t options, std::uint32_t sam,
      const std::optional<std::string>& security_sddl = std::nullopt) = 0;

  // RegOpenKeyExW: an existing key only. 2 missing, 5 the key's descriptor
  // refuses `sam`, 1018 parent deleted. An empty `subkey` opens `parent` again.
  virtual Result<RegKey> open_key(KeyRef parent, const std::string& subkey, std::uint32_t sam) = 0;

  // RegQueryValueExW: type and exact data of `name` ("" = the default value).
  // 2 missing value, 5 handle lacks KEY_QUERY_VALUE, 1018 key deleted.
  virtual Result<RegValue> query_value(KeyRef key, const std::string& name) = 0;

  // RegSetValueExW: stores `data` with `type` as given (no validation, as Windows).
  // 5 handle lacks KEY_SET_VALUE, 1018 key deleted.
  [[nodiscard]] virtual WinError set_value(KeyRef key, const std::string& name, std::uint32_t type,
                                           const std::vector<std::uint8_t>& data) = 0;

  // RegDeleteValueW: 2 when the value is missing.
  [[nodiscard]] virtual WinError delete_value(KeyRef key, const std::string& name) = 0;

  // RegDeleteKeyExW: deletes `subkey` (it must have no subkeys, else 5); `sam`
  // carries only the view flags. 2 missing, 5 no DELETE right or has subkeys.
  [[nodiscard]] virtual WinError delete_key(KeyRef parent, const std::string& subkey, std::uint32_t sam) = 0;

  // RegEnumKeyExW: the name of subkey number `index` (sorted case-insensitively,
  // as the registry keeps them); 259 past the end, 5 without KEY_ENUMERATE_SUB_KEYS.
  virtual Result<std::string> enum_key(KeyRef key, std::uint32_t index) = 0;

  // RegEnumValueW: value number `index` (in creation order) with its type and data;
  // 259 past the end, 5 without KEY_QUERY_VALUE.
  virtual Result<RegEnumValueEntry> enum_value(KeyRef key, std::uint32_t index) = 0;

  // RegQueryInfoKeyW: subkey and value counts and the longest names and data.
  virtual Result<RegKeyInfo> query_info_key(KeyRef key) = 0;

  // RegGetKeySecurity (OWNER, GROUP and DACL) as SDDL text; needs READ_CONTROL.
  virtual Result<std::string> get_key_security(KeyRef key) = 0;
};

// ---- Data helpers: Windows' byte layouts -----------------------------------

namespace reg {

std::vector<std::uint8_t> dword_bytes(std::uint32_t v);             // 4 bytes little-endian
std::vector<std::uint8_t> dword_big_endian_bytes(std::uint32_t v);  // REG_DWORD_BIG_ENDIAN
std::vector<std::uint8_t> qword_bytes(std::uint64_t v);             // 8 bytes little-endian
std::vector<std::uint8_t> sz_bytes(std::string_view s);             // UTF-16LE + terminator
// Each string UTF-16LE with its terminator, then one more terminator.
std::vector<std::uint8_t> multi_sz_bytes(const std::vector<std::string>& items);

// Decoders answer nullopt when the data cannot hold the type (a DWORD needs 4 bytes).
std::optional<std::uint32_t> decode_dword(const std::vector<std::uint8_t>& data);
std::optional<std::uint32_t> decode_dword_big_endian(const std::vector<std::uint8_t>& data);
std::optional<std::uint64_t> decode_qword(const std::vector<std::uint8_t>& data);
// Up to the first NUL (or the end when there is none).
std::string decode_sz(const std::vector<std::uint8_t>& data);
// The strings up to the empty one that ends the list (or the end of the data).
std::vector<std::string> decode_multi_sz(const std::vector<std::uint8_t>& data);

inline RegValue dword_value(std::uint32_t v) { return {type_dword, dword_bytes(v)}; }
inline RegValue qword_value(std::uint64_t v) { return {type_qword, qword_bytes(v)}; }
inline RegValue sz_value(std::string_view s) { return {type_sz, sz_bytes(s)}; }
inline RegValue expand_sz_value(std::string_view s) { return {type_expand_sz, sz_bytes(s)}; }
inline RegValue multi_sz_value(const std::vector<std::string>& v) {
  return {type_multi_sz, multi_sz_bytes(v)};
}
inline RegValue binary_value(std::vector<std::uint8_t> b) { return {type_binary, std::move(b)}; }

// Typed one-shot helpers, going through the facility's calls (open or create,
// query or set, close). `view` is 0, reg::key_wow64_64key or reg::key_wow64_32key.
// A value of another type answers err::unsupported_type.
Result<RegValue> read_value(Registry& r, RootKey root, const std::string& subkey, const std::string& name,
                            std::uint32_t view = 0);
Result<std::uint32_t> read_dword(Registry& r, RootKey root, const std::string& subkey,
                                 const std::string& name, std::uint32_t view = 0);
Result<std::uint64_t> read_qword(Registry& r, RootKey root, const std::string& subkey,
                                 const std::string& name, std::uint32_t view = 0);
// REG_SZ or REG_EXPAND_SZ (not expanded), up to the first NUL.
Result<std::string> read_string(Registry& r, RootKey root, const std::string& subkey, const std::string& name,
                                std::uint32_t view = 0);
// Creates the key when missing (non-volatile), then sets the value.
[[nodiscard]] WinError write_value(Registry& r, RootKey root, const std::string& subkey,
                                   const std::string& name, const RegValue& value, std::uint32_t view = 0);
[[nodiscard]] WinError write_dword(Registry& r, RootKey root, const std::string& subkey,
                                   const std::string& name, std::uint32_t v, std::uint32_t view = 0);
[[nodiscard]] WinError write_string(Registry& r, RootKey root, const std::string& subkey,
                                    const std::string& name, std::string_view v, std::uint32_t view = 0);

}  // namespace reg

}  // namespace tavrin::platform

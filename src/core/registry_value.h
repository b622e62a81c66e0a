// A registry value as the system's code handles it: its kinds, the strict
// comparison every read-back uses, its rendering in reasons and logs, and the
// data form a registry type stores it in (normalise, encode, decode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavrin/platform/registry.h"

namespace tavrin::core {

using platform::RootKey;

// The marker for "no value at all": distinct from a null (a legitimate REG_NONE
// payload) and from 0 or empty text (real values), and never equal to anything under
// the strict comparison, itself included.
struct Missing {};
inline constexpr Missing MISSING{};

class RegistryValue;
using RegistryBytes = std::vector<std::uint8_t>;
using RegistryList = std::vector<RegistryValue>;

// A registry value as the system's code handles it: no value at all, none (null),
// a boolean (counts as the integer 0 or 1), an integer, text, bytes or a list.
// Writes accept the kind each type needs; reads give an integer for REG_DWORD and
// REG_QWORD, text for REG_SZ and REG_EXPAND_SZ, a list of texts for REG_MULTI_SZ and
// bytes (or none when empty) for every other type.
class RegistryValue {
 public:
  using Storage = std::variant<Missing, std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string,
                               RegistryBytes, RegistryList>;

  RegistryValue() = default;  // MISSING
  RegistryValue(Missing) {}
  RegistryValue(std::nullptr_t) : v_(nullptr) {}
  RegistryValue(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) RegistryValue(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  RegistryValue(const char* s) : v_(std::string(s)) {}
  RegistryValue(std::string s) : v_(std::move(s)) {}
  RegistryValue(RegistryBytes b) : v_(std::move(b)) {}
  RegistryValue(RegistryList l) : v_(std::move(l)) {}
  RegistryValue(const std::vector<std::string>& texts);

  bool is_missing() const { return std::holds_alternative<Missing>(v_); }
  bool is_none() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  // An integer proper; booleans are not.
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_);
  }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_bytes() const { return std::holds_alternative<RegistryBytes>(v_); }
  bool is_list() const { return std::holds_alternative<RegistryList>(v_); }

  const Storage& storage() const { return v_; }
  const std::string& text() const { return std::get<std::string>(v_); }
  const RegistryBytes& bytes() const { return std::get<RegistryBytes>(v_); }
  const RegistryList& list() const { return std::get<RegistryList>(v_); }

  // The name of the value's kind in messages: "no value", "none", "a boolean",
  // "a whole number", "a text", "bytes", "a list".
  const char* kind_name() const;

 private:
  Storage v_;
};

// The strict comparison: MISSING equals nothing; none only none; text only equal
// text; bytes only equal bytes; lists pairwise under this rule; integers (a boolean
// counts as 0 or 1) only equal integers. So REG_DWORD 1 never equals REG_SZ "1".
bool registry_values_equal(const RegistryValue& expected, const RegistryValue& observed);

// A printable rendering for reasons and logs (integers in decimal, texts in single
// quotes, MISSING as "<no value>"), cut to 120 characters: a longer rendering keeps
// its first 117 followed by "...".
std::string render_value(const RegistryValue& v);

// "REG_DWORD" ... for types 0-11, "REG_TYPE(<n>)" for any other number, "none" for
// no type.
std::string reg_type_name(std::optional<std::uint32_t> type);

// The value in the form the type stores, or the problem that refuses it before
// anything is written ("REG_DWORD needs a whole number, got a text"). Only the
// registry's own normalisations happen: a boolean becomes 0 or 1 for the integer
// types, a list of texts stays a list; nothing is converted across kinds.
struct NormalizedValue {
  bool ok = false;
  RegistryValue value;
  std::string problem;
};
NormalizedValue normalize_registry_value(const RegistryValue& value, std::uint32_t reg_type);

// The data Windows is asked to store for a value normalised for `reg_type`;
// nullopt when the value has no data form for the type.
std::optional<RegistryBytes> encode_registry_value(const RegistryValue& normalized, std::uint32_t reg_type);

// The stored data as the system's code sees it: REG_DWORD/REG_QWORD their integer
// (0 when empty), REG_SZ/REG_EXPAND_SZ the text up to the first NUL, REG_MULTI_SZ
// the list of texts, any other type its bytes, or none when empty.
RegistryValue decode_registry_value(const platform::RegValue& stored);

// "HKLM", "HKCU", "HKCR", "HKU", "HKCC"; any other hive "hive:<handle value>".
std::string hive_name(RootKey hive);

}  // namespace tavrin::core

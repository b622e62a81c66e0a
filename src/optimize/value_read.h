// The three-state read of one registry value that the input and audio
// modules show and capture: present (with its type), absent (the key or the
// value does not exist) or unreadable (with the reason). An unreadable value
// is never taken for an absent one. The key is opened for query only.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/registry_value.h"

namespace tavrin::optimize::value_read {

// How the read ended; code decides on the state, its name ("present",
// "absent", "unreadable") is what JSON shows.
enum class ReadState : std::uint8_t { present, absent, unreadable };
inline constexpr ReadState PRESENT = ReadState::present;
inline constexpr ReadState ABSENT = ReadState::absent;
inline constexpr ReadState UNREADABLE = ReadState::unreadable;
std::string_view to_string(ReadState state);
void to_json(nlohmann::ordered_json& j, const ReadState& state);

struct ValueRead {
  ReadState state = UNREADABLE;
  core::RegistryValue value;          // as decoded (core::decode_registry_value) when present
  std::optional<std::uint32_t> type;  // when present
  std::string reason;                 // when unreadable: "key could not be opened: ..." or
                                      // "value could not be read: ..."
};

// Never throws.
ValueRead read(platform::RootKey hive, const std::string& path, const std::string& name);

// "[WinError <n>] <the system's message>".
std::string win_error(platform::WinError code);

// The first `n` characters of UTF-8 text, never a cut code point.
std::string first_chars(const std::string& s, std::size_t n);

}  // namespace tavrin::optimize::value_read

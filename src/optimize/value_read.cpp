/*
 * Reads one registry value in two steps, opening the key and then querying the value, and sorts
 * the failure of either step: a not-found error means absent, any other error means unreadable,
 * with a reason that names the step. Only a value that passes both steps is decoded and given a
 * type. An exception on the way replaces the whole result, so the caller never gets a half-filled
 * one.
 */
#include "optimize/value_read.h"

#include <nlohmann/json.hpp>

#include "core/file_commit.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::optimize::value_read {

namespace pf = tavrin::platform;

std::string win_error(pf::WinError code) {
  return "[WinError " + std::to_string(code) + "] " + core::error_text(code);
}

// Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls on a lead
// byte. For "aéb" (4 bytes) and n = 2 the loop stops at index 3 and returns "aé".
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string_view to_string(ReadState state) {
  switch (state) {
    case ReadState::present:
      return "present";
    case ReadState::absent:
      return "absent";
    case ReadState::unreadable:
      return "unreadable";
  }
  return "unreadable";
}

void to_json(nlohmann::ordered_json& j, const ReadState& state) { j = to_string(state); }

ValueRead read(pf::RootKey hive, const std::string& path, const std::string& name) {
  ValueRead out;
  try {
    auto key = pf::registry().open_key(hive, path, pf::reg::key_query_value);
    if (!key.ok()) {
      if (pf::err::not_found(key.error)) {
        out.state = ABSENT;
      } else {
        out.state = UNREADABLE;
        out.reason = "key could not be opened: " + win_error(key.error);
      }
      return out;
    }
    auto v = pf::registry().query_value(key.value, name);
    (void)key.value.close();  // done with the key; a failed close leaves nothing to undo
    if (!v.ok()) {
      if (pf::err::not_found(v.error)) {
        out.state = ABSENT;
      } else {
        out.state = UNREADABLE;
        out.reason = "value could not be read: " + win_error(v.error);
      }
      return out;
    }
    out.state = PRESENT;
    out.value = core::decode_registry_value(v.value);
    out.type = v.value.type;
  } catch (const std::exception& e) {
    // Assigned as a whole because decoding can throw after the state was already set to PRESENT.
    out = ValueRead{UNREADABLE, {}, std::nullopt, std::string("value could not be read: ") + e.what()};
  } catch (...) {
    out = ValueRead{UNREADABLE, {}, std::nullopt, "value could not be read: unknown error"};
  }
  return out;
}

}  // namespace tavrin::optimize::value_read

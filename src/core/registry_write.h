// The verified registry write and the reads beside it.
//
// A registry write that reports success proves nothing: a filter driver, a policy
// or a missing right can leave a different value, a different type or nothing at
// all. set_registry_verified writes, reopens the key through a fresh handle, reads
// the value back and compares type and value strictly, and answers a WriteOutcome
// with three states that can never be confused with a plain yes.
// read_registry_tristate never takes "unreadable" for "absent"; summarize_writes
// rolls several outcomes up. set_registry and get_registry are the older
// unverified pair, for the few callers that need no proof.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/action_results.h"
#include "core/registry_value.h"
#include "tavrin/platform/registry.h"

namespace tavrin::core {

// The three states of a verified write, and its codes (the JSON words are their
// to_string names).
enum class WriteState : std::uint8_t { applied, rejected, unverifiable };
enum class WriteCode : std::uint8_t {
  ok,
  access_denied,
  write_failed,
  bad_request,
  key_absent,
  value_absent,
  value_mismatch,
  type_mismatch,
  readback_access_denied,
  readback_failed,
};

// "applied", "rejected", "unverifiable".
std::string_view to_string(WriteState state);
// "ok", "access_denied", "write_failed", ... "readback_failed".
std::string_view to_string(WriteCode code);
// How a step line tells the state: applied as applied, rejected as failed,
// unverifiable as unverified.
Outcome outcome_of(WriteState state);

// One row of a write summary or an API result.
struct WriteRow {
  WriteState state = WriteState::unverifiable;
  WriteCode code = WriteCode::readback_failed;
  std::string reason;
  std::string target;
  std::string requested;                      // rendering, cut
  std::optional<std::string> requested_type;  // type name
  std::optional<std::string> observed;        // rendering; nullopt when nothing was read
  bool observed_present = false;
  std::optional<std::string> observed_type;
  bool access_denied = false;
};

void to_json(Json& j, const WriteRow& row);

// The result of one verified write: applied, rejected or unverifiable, with the
// code, the reason and what was really read back. It has no truth value: all three
// states would test true, so test applied() or state.
struct WriteOutcome {
  WriteState state = WriteState::rejected;
  WriteCode code = WriteCode::write_failed;
  std::string reason;
  RootKey hive = RootKey::local_machine;
  std::string path;
  std::string name;
  RegistryValue requested;
  std::uint32_t requested_type = platform::reg::type_dword;
  RegistryValue observed;  // MISSING when nothing was read
  std::optional<std::uint32_t> observed_type;

  explicit operator bool() const = delete;  // test applied() or state

  bool applied() const { return state == WriteState::applied; }
  bool rejected() const { return state == WriteState::rejected; }
  bool unverifiable() const { return state == WriteState::unverifiable; }
  // Nothing was changed and the remedy is elevation, not another value.
  bool access_denied() const { return code == WriteCode::access_denied; }
  bool observed_present() const { return !observed.is_missing(); }
  // "<hive name>\<path>\<name>"
  std::string target() const;
  // The tag of outcome_of(state).
  std::string tag() const;
  // The step line: "<tag> <target>", or "<tag> <target>: <reason>" when not applied.
  std::string describe() const;
  WriteRow as_dict() const;
  // "<WriteOutcome <state> <code> <target> requested=<r> observed=<o>>" for logs.
  std::string repr() const;
};

// Writes `value` with `reg_type`, reopens the key through a fresh handle, reads the
// value back and compares type and value strictly. `access_flags` (e.g.
// KEY_WOW64_64KEY) apply to the write and the read-back alike. Never throws.
WriteOutcome set_registry_verified(RootKey hive, const std::string& path, const std::string& name,
                                   const RegistryValue& value,
                                   std::uint32_t reg_type = platform::reg::type_dword,
                                   std::uint32_t access_flags = 0);

// Older, unverified write: creates or opens the key, sets the value and answers
// true; on any failure logs "Registry write failed <path>\\<name>: <error>" and
// answers false. Nothing is read back; use set_registry_verified where proof matters.
bool set_registry(RootKey hive, const std::string& path, const std::string& name, const RegistryValue& value,
                  std::uint32_t reg_type = platform::reg::type_dword);

// Older read: the value, or `fallback` on any failure, so absent and unreadable look
// the same. Callers that must tell them apart use read_registry_tristate.
RegistryValue get_registry(RootKey hive, const std::string& path, const std::string& name,
                           const RegistryValue& fallback = nullptr);

// How a registry read ended: the value was read, it is absent (the key or the
// value is not there), or it could not be read. Code decides on the state; its
// name ("value", "absent", "unreadable") is a rendering.
enum class ReadState : std::uint8_t { value, absent, unreadable };
inline constexpr ReadState READ_VALUE = ReadState::value;
inline constexpr ReadState READ_ABSENT = ReadState::absent;
inline constexpr ReadState READ_UNREADABLE = ReadState::unreadable;
std::string_view to_string(ReadState state);
void to_json(Json& j, const ReadState& state);

// A registry read that never takes "unreadable" for "absent".
struct RegistryRead {
  ReadState state = READ_UNREADABLE;
  RegistryValue value;                // MISSING unless state is READ_VALUE
  std::optional<std::uint32_t> type;  // the stored type when READ_VALUE
};

// Opens the key with KEY_QUERY_VALUE plus `access_flags` and queries the value.
// Not found (key or value) is "absent"; any other failure "unreadable". Never throws.
RegistryRead read_registry_tristate(RootKey hive, const std::string& path, const std::string& name,
                                    std::uint32_t access_flags = 0);

struct WriteSummary {
  bool ok = false;  // at least one write and every write applied
  int total = 0;
  int applied = 0;
  int rejected = 0;
  int unverifiable = 0;
  std::vector<WriteRow> applied_items;
  std::vector<WriteRow> rejected_items;
  std::vector<WriteRow> unverifiable_items;
  bool needs_elevation = false;  // some rejected write was refused for want of rights
  std::string message;
};

void to_json(Json& j, const WriteSummary& s);

// An element handed to summarize_writes: an outcome, or something else that a
// caller collected, which is never evidence of success.
using WriteItem = std::variant<WriteOutcome, RegistryValue>;

WriteSummary summarize_writes(const std::vector<WriteItem>& results, const std::string& action = "");
WriteSummary summarize_writes(const std::vector<WriteOutcome>& results, const std::string& action = "");

}  // namespace tavrin::core

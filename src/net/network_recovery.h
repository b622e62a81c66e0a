// The one road by which the network side changes the PC: every change to an
// adapter property, a global TCP or UDP option, the Teredo type or a
// network-related registry value is an owned change of the change journal
// under the owner "network" (the recovery store's network_owned_changes.json).
//
// Each kind of setting has a resource built here in code (a reader and a
// writer), a journal key of exactly three fields that names what it changes,
// and the rules by which a key read back from the record becomes a resource
// again (`resource_for_key`): a recorded key or value is never trusted.
//
// The adapter of a module call is the selected one: set for the duration of
// one call on its own thread (`adapter_scope`), otherwise chosen by the
// settings' "adapter_guid" among the active physical adapters.
//
// Every operation runs on its caller's thread; PowerShell and netsh run as
// child processes through the trusted runner. Changes and restores are
// serialised by the change journal's lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_results.h"
#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/json_text.h"
#include "core/registry_value.h"
#include "core/registry_write.h"

namespace tavrin::net::network_recovery {

using core::Json;
namespace cj = core::change_journal;

inline constexpr const char* OWNER = "network";
inline constexpr const char* TEREDO_KEY = "teredo|config|type";

inline constexpr const char* kSelectMessage =
    "Select one active physical network adapter; no network adapter was changed";
inline constexpr const char* kNoTarget = "No validated network recovery target";
inline constexpr const char* kRefused = "Network recovery refused: ";
inline constexpr const char* kCommandFailed = "Network command failed";

// A failure of one of this module's rules, with the rule's own text.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One advanced adapter property the system manages.
struct AdvancedProperty {
  const char* kind;
  const char* keyword;  // the property's RegistryKeyword
  const char* value;    // what the system sets
};
const std::array<AdvancedProperty, 5>& ADVANCED();
// The property of `kind`, or nullptr.
const AdvancedProperty* advanced(std::string_view kind);

// The Teredo types that may be read and written (exact case).
const std::array<const char*, 8>& TEREDO_TYPES();
// The global stack options a netsh key may name.
const std::array<const char*, 7>& NETSH_OPTIONS();

// `GUID`: 8-4-4-4-12 hexadecimal digits, each brace optional on its own; the
// whole text must match.
bool is_guid(std::string_view text);

// One adapter as the adapter listing gives it.
struct AdapterRow {
  std::string name;
  std::int64_t index = 0;
  std::string guid;  // InterfaceGuid as listed (normally braced, upper case)
  bool operator==(const AdapterRow&) const = default;
};

// The active physical adapters (Status "Up"). Never fails: an empty list.
std::vector<AdapterRow> adapters();

// The adapter of the current module call, or the one `settings` names by
// "adapter_guid" (braces and case ignored), or the only active one. Raises
// NetworkError(kSelectMessage) when there is not exactly one.
AdapterRow selected(const Json& settings = nullptr);

// Runs `operation` with the adapter of `settings` (null counts as an empty
// object) selected on this thread, and resets the selection afterwards, also
// when it raises. A failed selection answers (false, "[FAILED] " + why) and
// runs nothing.
core::StepReport adapter_scope(const Json& settings, const std::function<core::StepReport()>& operation);

// The resource of one adapter setting: one of ADVANCED's kinds, "rsc", "lso",
// "ipv6" or "dns" (any other kind reads null and refuses to write). Raises
// NetworkError("Invalid adapter identity") unless `guid` is in the GUID form.
cj::OwnedResource adapter_resource(const std::string& guid, const std::string& kind);

// Records and makes one adapter change on the selected adapter, under
// "adapter|<InterfaceGuid>|<kind>". The journal's answer unchanged.
cj::ChangeResult change_adapter(const std::string& kind, const Json& target, const Json& settings = nullptr);

// The resource of one global option of the TCP or UDP stack. Raises
// NetworkError("Unknown network option") for any other pair.
cj::OwnedResource netsh_resource(const std::string& protocol, const std::string& option);

// "netsh int <protocol> set global <option>=<value>" or "netsh int <protocol>
// set heuristics <value>", recorded under "netsh|<protocol>|<option>".
cj::ChangeResult change_netsh(const std::string& command);

cj::OwnedResource teredo_resource();
cj::ChangeResult change_teredo(const std::string& target);
// The live Teredo state in lower case ("qualified"), or nullopt. Read only.
std::optional<std::string> teredo_state();

// The Teredo resource for ("teredo", "config", "type"), else nullopt.
std::optional<cj::OwnedResource> multiplayer_resource(const std::string& kind, const std::string& first,
                                                      const std::string& second);

// Whether the network features may own (path, name) under HKEY_LOCAL_MACHINE
// (exact, case-sensitive comparison).
bool registry_allowed(const std::string& path, const std::string& name);

// Records and writes one registry value; HKEY_LOCAL_MACHINE and the allow-list only.
core::WriteOutcome owned_write(platform::RootKey hive, const std::string& path, const std::string& name,
                               const core::RegistryValue& value,
                               std::uint32_t kind = platform::reg::type_dword);

// The resource of a recorded key, built from the key alone: nullopt when the
// key gets none. Raises NetworkError("Unknown network option") for a netsh key
// whose protocol or option is not known (which refuses a whole restore).
std::optional<cj::OwnedResource> resource_for_key(const std::string& key);

// The network journal's document as it stands. Raises when it cannot be read.
cj::JournalDocument journal_document();

// Puts back every recorded network change, or only those of one change
// operation (its 32-hex identifier).
cj::RestoreReport restore(const std::optional<std::string>& operation = std::nullopt);

// ---- Readers of the tools' output (exposed for the fuzz target) --------------------

// The adapter listing's JSON (an array, or a single object): the rows whose
// InterfaceGuid is in the GUID form and whose InterfaceIndex is an integer.
std::vector<AdapterRow> parse_adapters(std::string_view output);
// An advanced property's RegistryValue list ("1" reads as ["1"]), else nullopt.
std::optional<Json> parse_registry_values(std::string_view output);
// The RSC (two fields) or LSO (three) object, every field a boolean, else nullopt.
std::optional<Json> parse_offload(std::string_view output, bool lso);
// A JSON boolean, else nullopt.
std::optional<Json> parse_binding(std::string_view output);
// A Teredo type among TEREDO_TYPES, else nullopt.
std::optional<Json> parse_teredo_type(std::string_view output);
// 1 to 24 letters, in lower case, else nullopt.
std::optional<std::string> parse_teredo_state(std::string_view output);
// The value of `option` in a "netsh int <protocol> dump" text, in lower case.
std::optional<std::string> parse_netsh_dump(std::string_view dump, std::string_view option);
// A NameServer value as the DNS state {"dynamic", "servers"}; nullopt when an
// entry is not an IP address.
std::optional<Json> parse_name_server(std::string_view value);

}  // namespace tavrin::net::network_recovery

// Internal to the sim backend: the simulated registry as a JSON tree in the
// state file "registry", shared by the Registry facility, the service manager
// (a service's start type is its Services\<name>\Start value) and the sim
// controls. Every function here works on a document the caller holds under the
// state file's lock.
//
// Document: {"schema": 1, "next_id": n, "boot": n, "hives": {"HKLM": node, "HKU": node},
//            "faults": [...]}
// node:     {"id": n, "name": "<as created>", "vol": true?, "sddl": "<own descriptor>"?,
//            "values": [{"n": name, "t": type, "d": "<hex>"}...], "keys": {"<FOLDED>": node}}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

#include "sim_context.h"

namespace tavrin::platform::sim::regstore {

using json = nlohmann::json;

// A key's place: a stored hive ("HKLM" or "HKU") and the components below it.
struct KeyPath {
  std::string hive;
  std::vector<std::string> parts;
  // "HKLM\SOFTWARE\X" with every component folded: the identity used for faults.
  std::string folded() const;
  std::string text() const;  // as given, for messages
};

// The process's identity for access checks, as the Tokens facility's session
// makes it: the token's user and its enabled groups.
struct Identity {
  std::string user_sid;
  std::vector<std::string> sids;  // user and enabled groups
  bool admin = false;             // Administrators enabled, or SYSTEM
};
Identity current_identity(const SimContext& ctx);

// The SIDs of every account the machine's sessions can run as: each has its
// user hive under HKU, seeded from the profile's HKCU keys.
std::vector<std::string> user_hive_sids(const SimContext& ctx);

// Splits "A\B\\C" into {"A", "B", "C"}.
std::vector<std::string> split(const std::string& subkey);
// Where a predefined key lives: HKCU is HKU\<sid>, HKCR is HKLM\SOFTWARE\Classes,
// HKCC is HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current.
KeyPath root_path(RootKey root, const std::string& user_sid);
// The 32-bit view: HKLM\SOFTWARE\... becomes HKLM\SOFTWARE\WOW6432Node\....
void apply_view(KeyPath& p, std::uint32_t sam);
// Root + subkey + view in one step.
KeyPath resolve(RootKey root, const std::string& subkey, std::uint32_t view, const std::string& user_sid);

json* find(json& doc, const KeyPath& p);
const json* find(const json& doc, const KeyPath& p);
// Creates the missing keys (non-volatile, inheriting their descriptor) and answers the last one.
json& ensure(json& doc, const KeyPath& p);
json& new_child(json& doc, json& parent, const std::string& name, bool is_volatile,
                const std::optional<std::string>& sddl);
bool remove(json& doc, const KeyPath& p);

std::optional<RegValue> get_value(const json& node, const std::string& name);
void put_value(json& node, const std::string& name, const RegValue& v);
bool erase_value(json& node, const std::string& name);

// The access `id` has to the key at `p` (the node and its ancestors must exist).
std::uint32_t granted_access(const json& doc, const KeyPath& p, const Identity& id);
// The key's descriptor as SDDL: its own, or one built from what it inherits.
std::string effective_sddl(const json& doc, const KeyPath& p);
// Maps GENERIC_* bits to key rights.
std::uint32_t map_generic(std::uint32_t mask);
// True when `sddl` parses as a descriptor this model understands.
bool valid_sddl(const std::string& sddl);

// Fills a fresh document from the profile's "registry" section (once per root),
// with the Services\<name> key of every service of the "services" section.
void seed(json& doc, const json& section, const json& services, const std::vector<std::string>& user_sids);
// The Services\<name> key of the service manager's database.
KeyPath service_key(const std::string& name);
// A restart: volatile keys vanish, the boot count advances and the boot time
// moves forward (to now, and at least one second past the last boot).
void restart(json& doc);
// The Memory Integrity scenario's key, and its Enabled value as it stood at the
// last restart (nullopt before the first one, or when it was no DWORD then).
inline constexpr const char* kHvciKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\HypervisorEnforcedCodeIntegrity";
std::optional<std::uint32_t> boot_hvci(const json& doc);
// The machine's boot time (FILETIME) kept in the document beside the boot
// count. A root without one gets the wall clock minus the monotonic clock,
// whose origin is the boot, once; answers whether the document changed.
bool ensure_boot_time(json& doc);
// The boot time of a document ensure_boot_time has seen.
std::uint64_t boot_time(const json& doc);

std::string to_hex(const std::vector<std::uint8_t>& b);
std::vector<std::uint8_t> from_hex(const std::string& s);
// A value as the profile writes it: {"REG_DWORD": 2}, {"REG_SZ": "x"}, {"type": 3, "hex": "00ff"} ...
std::optional<RegValue> value_from_profile(const json& spec);

// The context of the machine on sim root `root`, as a process opening it builds it
// (for the sim controls, which are given only the root).
SimContext context_of(const std::string& root);

// The name a fault's "op" is stored under.
const char* fault_op_name(RegFaultOp op);

// Runs `fn` on the registry document of `ctx` under its lock, seeding it first
// when the root is new. The document is written back when `fn` answers true
// or a fault was spent. Answers what `fn` returned.
bool with_doc(const SimContext& ctx, const std::function<bool(json&)>& fn);
// The same for a change that touches only the keys on the way to `touched`
// (the keys it names, a key made or removed on that way, their values) and
// the document's top-level fields; only those keys' text is written again.
bool with_doc_at(const SimContext& ctx, const KeyPath& touched, const std::function<bool(json&)>& fn);
// The same for a change of the document's top-level fields alone (the faults),
// which touches no key: every key's text is copied as it was.
bool with_doc_top(const SimContext& ctx, const std::function<bool(json&)>& fn);
// Runs `fn` on the registry document for a call that only reads it, without
// the state file's lock while the document this process keeps is the one
// stored. `fn` answers false when the call would change the document after
// all (a fault to spend, say), and so does read_doc: the caller then makes
// the call through with_doc or with_doc_at. False too for a root not seeded.
bool read_doc(const SimContext& ctx, const std::function<bool(const json&)>& fn);
// Whether the document holds faults, which a call that reads may spend.
bool has_faults(const json& doc);

}  // namespace tavrin::platform::sim::regstore

// The pristine baseline: how every setting of the tweak surface stood before
// the system made its first change (each registry value, each service's start
// type, and the two TCP values of every network interface), captured once in
// "pristine_baseline.json" in the data folder and never retaken while the file
// exists.
//
// The file lies in a folder the user controls, so a write-back takes only
// values from it, never destinations: every hive, key, value and service name
// comes from the catalog row of the same id, unknown ids are ignored,
// interface names must match a fixed pattern, a security-sensitive setting
// only takes one of its stock values, a start type must be 0 to 4 and a TCP
// value 0, 1 or absent. A baseline taken on an already-optimized machine
// (four or more settings at our own value) is contaminated: a write-back from
// it puts the Windows default in place of our own value.
//
// Every write-back write and delete is one change of the journal owner
// "pristine": the value it replaces is saved as the prior in the recovery
// store before the write, the write is read back in its type, and restore
// everything puts the replaced value back. A value is written in the type that
// stands now when the captured value belongs to its family, and a value the
// capture could not read is left out of the file, so it is never taken for an
// absent one (which a write-back deletes).
//
// Nothing is kept in memory; every call reads the file anew. No lock is taken:
// two first captures at once both write whole files, the later one wins.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "optimize/tweak_scan.h"

namespace tavrin::protect::pristine {

using core::Json;
using optimize::tweak_scan::TweakSurfaceEntry;

inline constexpr const char* FILE_NAME = "pristine_baseline.json";
inline constexpr int CONTAMINATION_THRESHOLD = 4;
inline constexpr int TCP_TAVRIN_VALUE = 1;
// The journal owner of the write-backs.
inline constexpr const char* JOURNAL_OWNER = "pristine";
// The reason of a record that holds no value (never a delete).
inline constexpr const char* NO_VALUE_REASON = "the pristine baseline holds no value for this setting";

// Trust verdicts of one captured value.
inline constexpr const char* TRUST_MISSING = "missing";
inline constexpr const char* TRUST_STOCK = "stock";
inline constexpr const char* TRUST_TAVRIN = "tavrin_value";
inline constexpr const char* TRUST_FOREIGN = "foreign";

// The places the write-backs change, from code: every registry row of the tweak
// surface under its id, every service row's Start value under "svc:" and its
// id, in the catalog's order.
const core::change_journal::RegistryCatalog& owned_catalog();
// The place of one journal key: a key of owned_catalog, or "tcp:<interface>:
// <TcpAckFrequency|TCPNoDelay>" for an interface name of letters, digits and
// ._{}- under the TCP interfaces key; nothing for any other key.
std::optional<core::change_journal::RegistryTarget> owned_target(const std::string& key);
// The journal's standard registry resource of that place, or nothing.
std::optional<core::change_journal::OwnedResource> owned_resource(const std::string& key);

// The baseline's full path in the data folder.
std::string file_path();

// True when anything exists at the baseline's path, whatever its content.
bool exists();

// Writes the baseline when no file exists; true only when a fresh one was written.
bool capture_if_needed();

// True only when the file parses as a JSON object whose "reg" section holds an
// object for every id (a missing section counts as empty); false on any read
// or parse failure.
bool has_registry_ids(const std::vector<std::string>& ids);

// A value matches an allowed value when they are equal (a boolean counting as
// 1 or 0), or, neither being a boolean and the allowed value a number, when
// both convert to the same floating-point number: the text "0" and 0.0 match
// 0, while a number never matches an allowed text.
bool value_matches(const Json& value, const Json& allowed);

// missing (no captured value), stock, tavrin_value or foreign; stock is tested first.
std::string classify_baseline_value(const TweakSurfaceEntry& entry, const std::optional<Json>& value);

struct IntegrityEntry {
  std::string verdict;
  Json baseline;  // the captured value, null when missing
  std::vector<Json> stock;
  Json tavrin;
  bool sensitive = false;
  std::string label;
};

struct IntegrityReport {
  std::string verdict;  // clean, contaminated or unavailable
  bool available = false;
  bool contaminated = false;
  std::string reason;  // "", "at_tavrin_values", "no_snapshot" or "invalid_snapshot"
  std::vector<std::pair<std::string, IntegrityEntry>> entries;  // catalog order, then the TCP row
  std::vector<std::string> at_tavrin_value, stock_ids, foreign_ids, missing_ids;  // sorted
  int decidable = 0;
  int contamination_hits = 0;
  int threshold = CONTAMINATION_THRESHOLD;
  std::string message;
};
void to_json(Json& j, const IntegrityReport& report);

// The integrity of the given baseline object, or of the file when none is
// given. Never throws; touches neither the file nor the registry.
IntegrityReport baseline_integrity(const std::optional<Json>& snapshot = std::nullopt);

// True only when the file was read and judged contaminated.
bool is_contaminated();

// (the first stock value) or nothing when the row lists none.
std::optional<Json> stock_target(const TweakSurfaceEntry& entry);

// True for a row that is not sensitive; for a sensitive one only when `want`
// matches one of its stock values.
bool sensitive_value_allowed(const TweakSurfaceEntry& entry, const Json& want);

struct RestoreTarget {
  bool available = false;
  Json value;
  std::string source;  // "baseline", "stock_table" or "" when unavailable
  std::string reason;
};
RestoreTarget resolve_restore_target(const TweakSurfaceEntry& entry, const Json& want,
                                     const IntegrityReport& integrity);

struct RegistryRestoreReport {
  bool ok = false;
  std::string reason;  // "no_snapshot" or "invalid_snapshot" when the file could not be used
  int attempted = 0;
  int restored = 0;
  std::vector<std::string> restored_ids;
  std::vector<std::string> failed;
  std::vector<std::string> refused_sensitive;
  bool baseline_contaminated = false;
  std::string baseline_message;
  std::vector<std::string> restored_from_stock_table;
  Json unavailable = Json::array();  // {id, reason}
};
void to_json(Json& j, const RegistryRestoreReport& report);

// Writes back the captured values of the requested registry settings (service
// rows and unknown ids are dropped).
RegistryRestoreReport restore_registry_ids(const std::vector<std::string>& ids);

struct RestoreReport {
  bool ok = false;
  std::string reason;  // set only when the file could not be used
  int restored = 0;
  int attempted = 0;
  std::vector<std::string> failed;
  int ignored = 0;
  std::vector<std::string> refused_sensitive;
  bool baseline_contaminated = false;
  std::string baseline_verdict;
  std::string baseline_message;
  std::vector<std::string> restored_from_stock_table;
  Json unavailable = Json::array();
};
void to_json(Json& j, const RestoreReport& report);

// Writes back the whole baseline: registry values, service start types and
// TCP values.
RestoreReport restore();

}  // namespace tavrin::protect::pristine

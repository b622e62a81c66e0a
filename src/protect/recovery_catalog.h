// The recovery owner catalog: what every recovery path shares. The order in
// which the journal owners are replayed, the code catalog that gives each
// owner's records their readers and writers (never the record itself), the
// identity by which records of different owners are known to touch one
// setting, the coordinator lock that lets one recovery run at a time, the
// inventory of older unprotected record files, and the boot identity that
// proves a full restart.
//
// It keeps no state besides the lock and the boot-identity key, and does no
// work when loaded: every catalog is asked for only when a caller needs it.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "core/module.h"

namespace tavrin::protect::recovery_catalog {

using core::Json;
using core::change_journal::RegistryCatalog;
using core::change_journal::ResourceMap;

// The recovery owner order: the reverse order of dependence between owners,
// with the feature journal's owners in their own order in the middle.
const std::vector<std::string>& OWNERS();

// Older capture files of earlier versions, in the data folder, listed for
// review and never replayed.
struct LegacyFile {
  std::string owner;
  std::string file;
};
const std::vector<LegacyFile>& LEGACY_FILES();

// The recovery coordinator lock: only ever tried, after OPTIMIZE_LOCK, and
// released before it.
extern core::TryOnlyLock LOCK;

inline constexpr const char* kUnknownOwner = "Unknown recovery owner";
inline constexpr std::size_t kMaxRecordBytes = 4194304;
inline constexpr std::size_t kMaxBackupNames = 512;

// The readers and writers of one owner, built from code for `entries` (the
// recorded keys some owners need); nullopt for "network", whose catalog is
// built from the recorded keys by the journal replay. std::invalid_argument
// (kUnknownOwner) for an owner it does not know.
std::optional<ResourceMap> resource_catalog(const std::string& owner, const Json& entries = Json::object());

// The identity of the setting an owner's key touches:
// {"registry", hive handle as decimal text, folded path, folded value name},
// {"bcd", element}, a feature owner's own, or {owner, key}. May raise when a
// catalog cannot be built (callers fall back to {owner, key}).
using Identity = std::vector<std::string>;
Identity identity(const std::string& owner, const std::string& key);

// `text` as the identities compare it: case-folded, or in lower case where it
// cannot be folded.
std::string fold(const std::string& text);

// The boot-identity key, under HKEY_LOCAL_MACHINE, and its descriptor.
inline constexpr const char* kBootKey = "SYSTEM\\CurrentControlSet\\Control\\TavrinHoldBootEpoch";
inline constexpr const char* kBootSddl = "O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)";
inline constexpr const char* kInvalidBoot = "Invalid protected boot identity";

// The boot identity (32 lower-case hex digits), or nullopt when the key does
// not exist and `create` is false. With `create` a missing key is made
// volatile with kBootSddl and a fresh identity. Raises for a key that is not
// protected, an invalid identity (kInvalidBoot) or a registry error.
std::optional<std::string> boot(bool create = false);

// The data folders whose older records are listed: the data folder alone.
std::vector<std::string> data_roots();

// The inventory rows of one data folder: {"owner", "state": "manual_review",
// "message"}. `resolved`: owners whose protected records were all resolved
// (their duplicate captures are skipped). Raises for a record that cannot be
// read or is not of its shape, and for a game backup folder out of bounds.
std::vector<Json> legacy_inventory_at(const std::string& data_root,
                                      const std::set<std::string>& resolved = {});

// A data-folder record's JSON: refused past kMaxRecordBytes on the open file
// ("Recovery record exceeds its size limit"), for NaN or Infinity and for a
// link.
Json read_json(const std::string& path);
// Whether a directory entry exists at `path`; a link counts as present.
bool exists(const std::string& path);

// An inventory row: {"owner", "state", "message"} and the extra fields.
Json detail(const std::string& owner, const std::string& state, const std::string& message,
            const Json& extra = Json::object());

// Where the catalogs of subsystems above protection come from: game mode's
// CATALOG ("game_runtime", installed by the application for both of its
// start paths). The GPU section's GPU_TARGETS ("gpu"), the auto-restorer's
// owned catalog ("sentinel") and the pristine baseline's places ("pristine")
// are answered directly. Until one is set, the
// owner's catalog is empty, so its records are kept and reported. An empty
// function puts the empty catalog back.
void set_registry_catalog(const std::string& owner, std::function<RegistryCatalog()> source);
// Whether a catalog source is set for the owner.
bool has_registry_catalog(const std::string& owner);

}  // namespace tavrin::protect::recovery_catalog

// Change attribution of shared results: a fingerprint of the whole protected
// change record, taken with every capture window of the FPS before-and-after
// benchmark, and the changes credited between a before and an after
// fingerprint. Only changes the system itself recorded are ever credited: a
// graphics option the player moved or a driver update never shows up here.
//
// Reads only, keeps no state, runs on any thread. An unreadable record is
// reported as unreadable, never as "no changes".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::update::vouch_attribution {

using core::Json;

// The owner whose entries are restore points, never changes.
inline constexpr const char* kRestorePointOwner = "restore_point";

// Why a fingerprint could not be taken.
inline constexpr const char* kPartUnreadable = "part of Tavrin's change record could not be read";
inline constexpr const char* kEntryUnreadable = "Tavrin's change record has an unreadable entry";

// The lower-case hexadecimal SHA-256 of `value` serialised with sorted keys,
// "," and ":" without blanks, every character outside ASCII as a \u escape
// and a value JSON cannot hold in its plain text form. Stable across runs and
// versions: digests are stored with the FPS runs and their history.
std::string canonical_digest(const Json& value);

// The ChangeFingerprint: {"ok": true, "digest", "changes": {id: {"label",
// "value", "verified"}}} with ids "<owner>/<record key>" in ascending order,
// or {"ok": false, "reason"}. No recovery store folder is an empty record.
// Never raises.
Json current_changes() noexcept;

struct CreditedChange {
  std::string id;
  std::string value;
  std::string label;
  bool operator==(const CreditedChange&) const = default;
};

// The verified entries of `after` (a fingerprint's `changes`; null or any
// non-object counts as none) that are new or carry another value than under
// the same id in `before`, sorted by id. Never raises.
std::vector<CreditedChange> credited(const Json& before, const Json& after) noexcept;

// One identity for a list of credited changes: the canonical digest of its
// [id, value] pairs in the given order; nothing for an empty list.
std::optional<std::string> credit_id(const std::vector<CreditedChange>& items);

}  // namespace tavrin::update::vouch_attribution

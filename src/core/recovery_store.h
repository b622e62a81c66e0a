// The recovery store: the one folder, per Windows user, where the elevated
// process keeps what it must be able to trust later about the changes it made
// (the change journals, the feature journal's records and backups, and the
// protected records of other subsystems). It lies under Program Files as
// "<Program Files>\Tavrin Recovery\<user SID>", is owned by Administrators and
// grants nobody else any access, so nothing that runs as the user can plant or
// alter a record that the elevated process would then replay. A level or
// record that is not protected is refused, never read; callers turn the
// refusal into "record unavailable" and change nothing.
//
// No lock of its own; a write takes only the file commit lock around its rename.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "tavrin/platform/files.h"

namespace tavrin::core::recovery_store {

// The store's folder below Program Files.
inline constexpr const char* kStoreFolder = "Tavrin Recovery";
// Both levels: owner and group Administrators, a protected list granting full
// control to SYSTEM and Administrators only, inherited by everything inside.
inline constexpr const char* kStoreSddl = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The largest record, measured in its compact JSON encoding.
inline constexpr std::size_t MAX_RECORD_BYTES = 4194304;
inline constexpr const char* kRecordTooLarge = "Protected recovery record exceeds its size limit";

// The store folder of the process token's user. With `create` the missing
// levels are made with kStoreSddl ("already exists" is success); every level
// that exists is checked protected. Without `create` a missing level is neither
// made nor checked and the path is still answered (readers then find no
// records). PermissionDenied when Program Files cannot be resolved or a level
// is not protected (or the process runs as no user account); OsError when a
// level cannot be created.
std::string directory(bool create = true);

// Checks, when they exist, the folder holding `path` and `path` itself as
// protected; PermissionDenied otherwise. Callers validate a record's path
// before they read or write it.
void validate_file(std::string_view path);

// Writes one protected record atomically. std::invalid_argument for a value
// with a non-finite number or one whose compact encoding exceeds
// MAX_RECORD_BYTES (kRecordTooLarge), before anything is written; otherwise as
// protected_files::atomic_protected_json (the existing file stays on failure).
// With `written`, also the identity, size and times of the file now at `path`.
void atomic_protected_json(std::string_view path, const Json& value,
                           platform::FileInformation* written = nullptr);
// The same for a record the caller encoded as that write does (dump_json with
// sorted keys and no non-finite numbers): the limit is on its compact size.
void atomic_protected_text(std::string_view path, const JsonWriteResult& encoded,
                           platform::FileInformation* written = nullptr);

}  // namespace tavrin::core::recovery_store

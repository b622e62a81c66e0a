// Smart Optimize's last result, kept across restarts of the program in the
// protected recovery store (never the data folder): one file, {"schema": 1,
// "result": <the run-state record>}. Presentation only: nothing is ever
// applied on its authority; an undo works from the journals' receipts.
//
// Also the boot identity the run compares a pending restart with. It is the
// recovery catalog's, a layer above learning, so the program hands its reader
// in at start (set_boot_identity_source); until then it is unavailable.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::learn::smart_run_store {

using core::Json;

inline constexpr const char* NAME = "smart_optimize_last_run.json";
inline constexpr std::size_t MAX_BYTES = 1048576;
inline constexpr int SCHEMA = 1;

inline constexpr const char* kTooLarge = "Last Optimize result exceeds its size limit.";
inline constexpr const char* kInvalid = "Last Optimize result is invalid.";
inline constexpr const char* kNoBootSource = "The boot identity is unavailable.";

// The boot identity (32 lower-case hex digits), or nothing when there is none
// and `create` is false; may raise.
using BootIdentitySource = std::function<std::optional<std::string>(bool create)>;
// Replaces the source and answers the previous one (empty: none installed).
BootIdentitySource set_boot_identity_source(BootIdentitySource source);
// The boot identity through the installed source; raises kNoBootSource without one.
std::optional<std::string> boot_identity(bool create);

// The stored result of a file's text: the size cap (kTooLarge), a strict
// UTF-8 JSON read refusing NaN and the infinities, and an object whose
// `schema` is 1 and whose `result` is an object (kInvalid otherwise). The
// result as stored, unchanged. Raises std::runtime_error with those texts.
Json parse(std::string_view text);

// The result as shown: `running` false and `current` absent; a pending restart
// from another boot is over (`restart_required` false,
// `restart_completed_unmeasured` true). A failing boot-identity read leaves the
// restart as stored.
Json presented(Json result);

// The last result, or nothing when there is none. The recovery store's
// folder is not created by a read; the folder and the file must be
// protected (PermissionDenied otherwise).
std::optional<Json> load();

// Writes {"schema": 1, "result": result} with the store's protected atomic
// writer, creating the folder with its protected rules when missing.
void save(const Json& result);

}  // namespace tavrin::learn::smart_run_store

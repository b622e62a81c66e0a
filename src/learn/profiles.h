// Learned profiles: the per-machine result of the learning phase and its
// public face. `tavrin_profile.json` holds the last pass's baseline and final
// measurements, noise floor, kept and deferred tweaks, confidence and the
// receipts of what the pass changed, keyed to a hardware and system
// fingerprint; `tavrin_history.json` keeps one compact row per pass (the
// newest 50). Both sit in the data folder, are written with the change
// journal's atomic writer and are read without following links and at most
// 4194304 bytes; a damaged or larger file counts as none.
//
// The data folder is writable by the user's own programs, so what it holds is
// never enough to change the PC unasked: every write of the applied flag is
// mirrored in the protected recovery store (`learned_profile_state.json`,
// {"schema": 1, "profile_id", "applied"}), and the start-up re-apply acts only
// when that record names the saved profile as applied.
//
// `apply_profile` re-applies the measured winners under one change operation
// of its own, through the optimization modules (each journals its changes), so
// that `revert` undoes exactly what the apply wrote, per module, by operation
// id. Both only try OPTIMIZE_LOCK and hold PROFILE_LOCK for the whole call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/lock_order.h"
#include "core/module.h"

namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::learn::profiles {

using core::Json;

// The module registry apply and revert work with: module key -> module.
using ModuleRegistry = std::map<std::string, std::shared_ptr<core::Module>>;

inline constexpr const char* kProfileFile = "tavrin_profile.json";
inline constexpr const char* kHistoryFile = "tavrin_history.json";
inline constexpr const char* kStateFile = "learned_profile_state.json";
inline constexpr std::size_t MAX_FILE_BYTES = 4194304;
inline constexpr std::size_t MAX_IMPORT_BYTES = 1048576;
inline constexpr std::size_t HISTORY_ROWS = 50;
inline constexpr std::size_t MAX_RECOVERY_OPERATIONS = 128;

inline constexpr const char* kBusy = "Another optimization is running.";
inline constexpr const char* kImported =
    "Profile imported. Apply it to use its current measured configuration.";

// Guards every read-modify-write of the profile file; restore everything
// takes it too. Below OPTIMIZE_LOCK and the admission lock, above the change
// journal's lock.
using ProfileLock = core::RankedRecursiveMutex<core::LockRank::profile>;
extern ProfileLock PROFILE_LOCK;

// The plain-words reason of each learning-pass tweak.
const std::map<std::string, std::string>& rationale();

// The learning-pass module ids: cpu, power, input, network, gpu.
const std::vector<std::string>& learning_modules();

// {`cpu`, `ram_gb`, `os`, `machine_hash`} of this PC.
Json machine_fingerprint();

// Full paths of the two files in the data folder.
std::string profile_path();
std::string history_path();

// The stored profile, or an empty object when there is none.
Json load();

// Writes a new profile born applied and appends its history row; answers the
// new profile id. Raises "The learned profile could not be saved" when the
// profile cannot be written.
std::string save(const Json& baseline, const Json& final_suite, const Json& kept, const Json& deferred,
                 const Json& noise, const Json& confidence, const Json& recovery_operations = Json::array());

Json get_history();
Json export_profile();
Json saved_status();
Json get_baseline();
Json explain_changes(const Json& profile_id = nullptr);
// {`ok`, `message`}: every check passes before anything is written.
Json import_profile(const Json& data);
// The answer import_profile gives a document that fails its checks
// ({"ok": false, "message": "Import refused: ..."}), or nullopt when the
// document itself passes them (the import may still be refused by state).
std::optional<Json> import_refusal(const Json& data);
// Re-applies the current measured winners; `learning` may be null.
Json apply_profile(const ModuleRegistry& modules, learning::LearningEngine* learning,
                   const Json& profile_id = nullptr);
// Restores the operations the profile recorded, newest first.
Json revert(const ModuleRegistry& modules);
// Sets the stored applied flag: absent with no profile, else whether it was written.
std::optional<bool> set_applied(bool flag);

// True when the protected recovery store's record names the profile
// `profile_id` as applied by this program. Never raises.
bool marked_applied(std::string_view profile_id);

// Replaces the administrator check (empty: the process's own rights) and
// answers the previous one.
std::function<bool()> set_admin_check(std::function<bool()> check);

}  // namespace tavrin::learn::profiles

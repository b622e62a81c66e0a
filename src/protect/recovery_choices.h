// Recovery choices: for a setting that something else changed after the
// system's own change (a `changed_since` row), the user may keep it as it is
// now (the record is dropped, nothing is written) or put the original back
// anyway (the recorded prior is written through the change journal and the
// record dropped). The same two choices exist for the older launch-smoothness
// snapshot and the older hosts-file copy.
//
// Every choice is bound by a confirmation token to what the user saw, and a
// row is judged by the journal replay a preview runs, so a choice is offered
// exactly where a restore leaves a setting alone. `keep`, `put_back` and
// `listing` run in an exclusive section: the busy check, then OPTIMIZE_LOCK
// and the recovery coordinator lock, both only tried, so a choice never runs
// beside a restore, an optimization or another choice.
//
// Runs on its caller's thread; starts nothing and keeps no state.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "protect/restore_everything.h"

namespace tavrin::game::launch_smoothness {
struct LegacyChoices;
}

namespace tavrin::protect::recovery_choices {

using core::Json;
using restore_everything::ApplicationAdapter;
using restore_everything::ConfigRestored;
using restore_everything::RestoreItem;

inline constexpr const char* KEEP_TITLE = "Keep it as it is now?";
inline constexpr const char* PUT_BACK_TITLE = "Put back the original anyway?";
inline constexpr std::size_t MAX_KEY_CHARS = 512;

// The fields of the older launch-smoothness snapshot ("record": a damaged
// snapshot as a whole).
const std::vector<std::string>& SMOOTHNESS_FIELDS();

// The SHA-256 (64 lower-case hex digits) of the canonical JSON text of `value`.
std::string token(const Json& value);
// Exactly 64 characters of 0-9 and a-f.
bool valid_token(const Json& value);
// One of {"record": "journal", "owner", "key"}, {"record":
// "older_launch_smoothness", "field"} or {"record": "older_hosts"}, with no
// other member.
bool valid_target(const Json& value);
// A choice route's body: an object of exactly `target` (valid_target),
// `current` (valid_token) and, optionally, `confirm` as a real boolean.
bool valid_choice_body(const Json& body);
// 1 to 512 characters of valid UTF-8, each printable: no control, format,
// line or paragraph separator, space other than U+0020, private-use,
// surrogate or unassigned code point.
bool printable_key(std::string_view key);

// The choices of a journal row whose current value was read live; nullopt
// when they cannot be made (the row then carries none). Never raises.
std::optional<Json> journal_choices(const std::string& owner, const std::string& key, const Json& row,
                                    const Json& current, bool reboot = false);

// Field -> choices of the older launch-smoothness snapshot; empty when there
// is nothing to choose.
std::map<std::string, Json> older_smoothness_choices(
    const std::optional<game::launch_smoothness::LegacyChoices>& state);

// The choices of the older hosts copy under review.
Json older_hosts_choices(std::string_view saved, const std::optional<std::string>& hosts);

// Saves the current hosts file (read with the networking module's cap) in the
// protected store before the hosts record is put back: the refusal sentence,
// or the empty text, also when there is no hosts file to save.
std::string save_current_hosts();

// The result of a choice: `state` "done", "refused" or "waiting".
struct ChoiceResult {
  bool ok = false;
  std::string state;
  std::string message;
  std::optional<RestoreItem> item;
};
Json to_json(const ChoiceResult& result);

// The recovery list: `state` "ready", "waiting" or "unavailable".
struct Listing {
  bool ok = false;
  std::string state;
  std::vector<RestoreItem> items;
  std::string message;
};
Json to_json(const Listing& listing);

// Runs its argument under the game-preset lock (the dashboard's choices).
using HoldLock = std::function<void(const std::function<void()>& body)>;

struct ChoiceOptions {
  std::optional<ApplicationAdapter> application;  // for the busy check; none in a worker
  ConfigRestored on_config_restored;              // put back only
  // Taken inside the exclusive section, around the choice itself; none: no such lock.
  HoldLock hold_game_presets;
};

// Keep it as it is now. Errors other than refusals reach the caller, after the
// exclusive section is left.
ChoiceResult keep(const Json& target, const Json& current, const ChoiceOptions& options = {});
// Put back the original anyway.
ChoiceResult put_back(const Json& target, const Json& current, const ChoiceOptions& options = {});
// The rows that offer a choice now. Reads only; never raises.
Listing listing(const std::optional<ApplicationAdapter>& application = std::nullopt);

}  // namespace tavrin::protect::recovery_choices

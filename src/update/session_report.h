// Session reports: at the end of every play session in the competitive mode,
// one stored report of what the learning engine has measured for that game
// (background programs and memory pressure, copied verbatim), the learning
// thresholds in force, what the session did and was refused, and the
// recommendations the system cannot carry out itself. The newest 20 live in
// session_reports.json in the data folder; the dashboard's report panel, its
// unseen badge and the situational timeline read them. The store is this
// module's only write: nothing here touches a process, a setting or a
// notification.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::update::session_report {

using core::Json;

inline constexpr int SCHEMA = 1;
inline constexpr std::size_t REPORTS_KEPT = 20;
inline constexpr std::string_view STORE_NAME = "session_reports.json";
inline constexpr std::string_view BUILDER_THREAD = "SessionReportBuilder";
// The key under which the listener attaches the evidence it read at the
// commit ({verdicts, gates, situational_enabled, snapshot_at}) to its copy of
// the payload; never stored in a report.
inline constexpr const char* EVIDENCE_KEY = "_evidence";

// The game-event listener, registered with the game mode engine at runtime
// start-up. A `launch` remembers its label and time; a `session_committed`
// in the competitive mode hands a copy of the payload and the evidence read
// now to one SessionReportBuilder thread and returns without waiting for it.
// Never raises.
void handle_game_event(std::string_view event_type, const Json& data) noexcept;

// Builds one report from a `session_committed` payload and stores it. The
// launch slot is {"label", "at"}; null takes the remembered one. Without
// attached evidence it is read now. Answers the
// stored report, or null when nothing was stored. Never raises.
Json build_and_store(const Json& payload, const Json& launch_slot = nullptr) noexcept;

// The recommendation records ({id, text, basis}) for a payload, the verdicts
// of its game (null: none) and the situational opt-in (true, false or null:
// read again).
Json derive_recommendations(const Json& payload, const Json& verdicts, const Json& situational_enabled);

// {ok: true, reports (rows newest first), unseen, store_problem (tag or null)}.
Json list_reports();

// The stored report with this id and the store's problem tag ("" when clean):
// (null, "") for an id that is not a non-empty text or is absent from a clean
// store; (null, tag) when the store had a problem. Each call reads the file.
std::pair<Json, std::string> get_report(const Json& id);

// Marks one report, or every one for "all", as seen: {ok: true, changed} or
// {ok: false, reason: "bad_id" | "store_unreadable" | "not_found" | "save_failed"}.
Json mark_seen(const Json& id);

// The learning thresholds: {min_samples, min_hog_obs, min_hog_sessions, lift_margin}.
Json learning_gates();

// {ok: true, rows (the first `limit` reports as timeline rows, none for
// limit <= 0), store_problem (tag or null)}.
Json timeline_rows(int limit = 20);

// The number of background-program rows with verdict "correlated", plus one
// for a correlated memory verdict.
int correlated_count(const Json& report);

// Blocks until every builder thread started so far has ended (tests).
void wait_for_builders_for_testing();
// Forgets the remembered launch slot (tests).
void reset_launch_slot_for_testing();

}  // namespace tavrin::update::session_report

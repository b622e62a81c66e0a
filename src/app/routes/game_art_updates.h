// What the application does when the artwork worker publishes: the cached
// Steam status is refreshed at most once a minute while the worker may run,
// and the dashboard is told through `game_art_updated` {"at": <seconds>} at
// most once every 2 s (a publication inside the 2 s schedules one push for
// when they are up, on the thread "ArtUpdatedPush"; further publications
// before then ride on it). At start-up the thread "SteamStatusPrime" scans
// Steam once.
#pragma once

#include <functional>

namespace tavrin::app::game_art_updates {

inline constexpr double kPushGapS = 2.0;
inline constexpr double kSteamRefreshS = 60.0;

// `_refresh_steam_status`: scans Steam and stores the record with the scan
// time in the library's cache; a scan that raises is logged ("game art: the
// Steam scan raised: ...") and stored as a check that did not finish. Never throws.
void refresh_steam_status();
// Starts the daemon thread "SteamStatusPrime", which refreshes once.
void start_steam_status_prime();
// `_on_art_updated`: the artwork worker's update callback, on its thread.
void on_art_updated();
// `_notify_art_updated`: the throttled push.
void notify_art_updated();
// Waits until a delayed push that has been scheduled has been sent.
void wait_for_delayed_push();
// Where pushes go (the live pushes' `push_game_art_updated`); empty: nowhere.
void set_push(std::function<void(double at)> push);
// Tests: forget the last push and the last scan.
void reset_for_testing();

}  // namespace tavrin::app::game_art_updates

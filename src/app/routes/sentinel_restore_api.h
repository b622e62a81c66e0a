// The auto-restorer's routes: thin relays over the restorer, which change only
// its own configuration (the switch and the exclusion list); none writes a
// system setting.
//
//   POST /api/sentinel/restore/config   {"enabled": true|false, "exclusions": [setting ids]}, either or
//                                       both (other keys ignored): 200 with the restorer's record;
//                                       400 bad_request or unknown_setting (with `unknown`); 503 when
//                                       the restorer's store cannot be read or written
#pragma once

#include "app/server/http.h"

namespace tavrin::protect::sentinel_restore {
class SentinelRestorer;
}

namespace tavrin::app::sentinel_restore_api {

inline constexpr const char* kNotAnObject =
    "Send a JSON object with `enabled` (true or false) and/or `exclusions` (a list of setting ids). Nothing "
    "was changed.";
inline constexpr const char* kNothingToChange =
    "Nothing to change: give `enabled` and/or `exclusions`. Nothing was changed.";
inline constexpr const char* kBadEnabled = "`enabled` must be true or false. Nothing was changed.";
inline constexpr const char* kBadExclusions =
    "`exclusions` must be a list of setting ids. Nothing was changed.";

void install_routes(Application& app, protect::sentinel_restore::SentinelRestorer& restorer);

}  // namespace tavrin::app::sentinel_restore_api

// GET /api/mode: the mode manager's status, which tells the dashboard the mode
// in force and whether automatic changes are admitted now. Setting the mode
// (POST, with its transition of the sentinel and its auto-restorer) joins with
// the protection subsystem.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::mode_api {

void install_routes(Application& app);

}  // namespace tavrin::app::mode_api

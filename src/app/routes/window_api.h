// The window routes of the desktop shell: GET /api/ui/capabilities (what the
// desktop offers the page) and POST /api/ui/window (full window on a page, or
// the mini window), both answered by the window bridge.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::desktop_ui {

// `/api/ui/capabilities` (GET) and `/api/ui/window` (POST).
void install_routes(Application& app);

}  // namespace tavrin::app::desktop_ui

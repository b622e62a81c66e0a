// GET and POST /api/ui/preferences: the dashboard's appearance and walkthrough
// state. The request admission of the control plane guards it like every API
// route.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::ui_preferences {

// GET answers {"ok": true, "preferences": ...}; POST takes a patch (a body that
// is not JSON is no patch) and answers update's result, 200 when saved, 400
// when invalid, 500 when not saved.
void install_routes(Application& app);

}  // namespace tavrin::app::ui_preferences

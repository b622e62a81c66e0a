// The exclusion rule routes and the benchmark preflight:
// GET /api/exclusions (every rule), POST /api/exclusions/rule (create or
// replace one), POST /api/exclusions/rule/delete (remove one), GET
// /api/exclusions/running (the rule-covered apps running now) and GET
// /api/benchmark/preflight (what a benchmark started now would record). The
// bodies are checked here; the exclusion store validates every value. A
// store that cannot be read or saved answers 503, a missing rule on delete
// 404, every other refusal 400. Nothing here pauses, closes or signals a
// process.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::exclusions_api {

void install_routes(Application& app);

}  // namespace tavrin::app::exclusions_api

// The benchmark routes of the loopback API.
//
//   GET /api/benchmark/compare  200 with the comparison of the stored
//        baseline and after runs (capture/benchmark_results.h compare):
//        {"ready": false, "baseline", "after", "vs_original"} until both are
//        stored. Reads only.
//   POST /api/benchmark/verification/cancel  no body; 409 {"ok": false,
//        "reason": "no_active_benchmark"} when no flow holds the benchmark
//        slot; 409 {"ok": false, "reason": "benchmark_not_cancellable",
//        "message"} when the holder is a flow that never reads its cancel
//        event (it finishes on its own); else the holder's cancel event is
//        set and 200 {"ok": true, "session_id", "message"}: the running stage
//        finishes, no further verification rerun starts.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::benchmark_api {

void install_routes(Application& app);

}  // namespace tavrin::app::benchmark_api

// The benchmark routes of the loopback API.
//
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

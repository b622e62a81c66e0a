// The benchmark routes of the loopback API.
//
//   GET /api/benchmark/compare  200 with the comparison of the stored
//        baseline and after runs (capture/benchmark_results.h compare):
//        {"ready": false, "baseline", "after", "vs_original"} until both are
//        stored. Reads only.
//   POST /api/benchmark/run  strict JSON (415 without the JSON content type,
//        400 for a body that does not parse or is no object; null counts as
//        {}); `role` "after" runs and stores the after side, anything else the
//        baseline. 409 "benchmark_active" while another flow holds the
//        benchmark slot (503 "shutting_down" while closing); else 200 with
//        the stored run and its `verification`. Holds one worker for the
//        whole run.
//   POST /api/benchmark/verification/cancel  no body; 409 {"ok": false,
//        "reason": "no_active_benchmark"} when no flow holds the benchmark
//        slot; 409 {"ok": false, "reason": "benchmark_not_cancellable",
//        "message"} when the holder is a flow that never reads its cancel
//        event (it finishes on its own); else the holder's cancel event is
//        set and 200 {"ok": true, "session_id", "message"}: the running stage
//        finishes, no further verification rerun starts.
//   GET /api/benchmark/verification/config  200 {"ok": true, "additional_runs",
//        "thresholds_version", "min_additional_runs", "max_additional_runs"}.
//   POST /api/benchmark/verification/config  a JSON object whose
//        `additional_runs` (an integer 1..5, no truth value) becomes the number
//        of verification reruns; other keys are ignored. 400 "JSON object
//        required", 400 "not_an_integer" or "out_of_range", 500 for a failed
//        save, each refusal with the bounds; 200 with the new configuration.
//   GET /api/benchmark/sessions  query `limit` (default 50) and `offset`
//        (default 0) handed to the session store as given: the listing.
//   GET /api/benchmark/sessions/<session_id>  404 "unknown_session" for an
//        id that is missing, unsafe or unreadable; else 200 with `session`.
//   GET /api/benchmark/fps/available  the capture tool's availability with the
//        capture gate of the query's `process` (none: game mode's active game).
//   POST /api/benchmark/fps  `seconds`, `process`, `role`, `game_label`, read
//        leniently: 400 for a bad field; 409 `blocked` when the gate refuses
//        (nothing runs); 409 "benchmark_active" while busy; 200 with the
//        capture (a missing capture tool's answer included).
//   GET /api/benchmark/fps/result  the current before-and-after proof.
//   POST /api/benchmark/fps/result/reset  archives the proof's draft: 200 with
//        the new `result_id`, 500 when the reset could not be saved.
#pragma once

#include "app/flows/benchmark_verification.h"
#include "app/server/http.h"

namespace tavrin::app::benchmark_api {

// `services`: the measurements of the benchmark and capture flows (empty
// members are the real ones).
void install_routes(Application& app, benchmark_verification::FlowServices services = {});

}  // namespace tavrin::app::benchmark_api

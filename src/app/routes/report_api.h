// The support exports:
//
//   GET /api/diagnostics/export     the diagnostic report, with a fresh
//                                   benchmark unless the query `benchmark` is
//                                   "0" (the benchmark slot claimed
//                                   exclusively as "diagnostics_export" for
//                                   it: 409 / 503 while it is held or closing),
//                                   plus `elevated_diagnostics`
//   GET /api/reports/export.zip     the report archive as the attachment
//                                   "tavrin-report.zip", streamed, deleted when
//                                   the answer closes; 500 {"ok": false, "reason"}
//   GET /api/reports/summary        {"ok": true, "report": LocalReport}
//
// and the start-up sweep of archives an aborted download left behind.
#pragma once

#include "app/flows/benchmark_verification.h"
#include "app/server/http.h"

namespace tavrin::app::report_api {

// `flows` measures the diagnostics' benchmark (its empty members: the real
// measurement), as it measures every other benchmark route's.
void install_routes(Application& app, const benchmark_verification::FlowServices& flows = {});

// The runtime's start-up step: sweeps stale report archives; a failure is
// logged "startup report-archive sweep failed: <error>". Never throws.
void sweep_startup_report_archives();

}  // namespace tavrin::app::report_api

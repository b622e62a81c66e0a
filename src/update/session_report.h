// The stored play-session reports as the situational routes read them: the
// timeline of recent sessions and the live learning thresholds. Until the
// report store is part of the build, the answers are those of a store that
// holds no report; the store installs its own through set_session_reports.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::update::session_report {

using core::Json;

class SessionReports {
 public:
  virtual ~SessionReports() = default;
  // {ok, rows (newest first, at most `limit`, none for limit <= 0), store_problem}.
  virtual Json timeline_rows(int limit) = 0;
  // The live learning thresholds, or null.
  virtual Json learning_gates() = 0;
};

// Installs the process's report store (null: none again).
void set_session_reports(std::shared_ptr<SessionReports> reports);

// The installed store's answers; without one {"ok": true, "rows": [],
// "store_problem": null} and null. Never raises.
Json timeline_rows(int limit);
Json learning_gates();

}  // namespace tavrin::update::session_report

#include "app/routes/session_report_api.h"

#include <string>

#include "core/json_text.h"
#include "update/session_report.h"

namespace tavrin::app::session_report_api {

namespace sr = update::session_report;
using core::Json;

namespace {

Response seen_answer(const Json& id) {
  const Json reply = sr::mark_seen(id);
  if (reply.value("ok", false)) return Response::json(reply);
  const std::string reason = reply.value("reason", std::string());
  const int status = reason == "bad_id" ? 400 : reason == "not_found" ? 404 : 500;
  return Response::json(reply, status);
}

}  // namespace

void install_routes(Application& app) {
  app.get("/api/session-reports", [](Request&) { return Response::json(sr::list_reports()); });
  app.get("/api/session-reports/<rid>", [](Request& r) {
    auto [report, problem] = sr::get_report(r.param("rid"));
    if (!report.is_null()) return Response::json(Json{{"ok", true}, {"report", std::move(report)}});
    if (!problem.empty())
      return Response::json(Json{{"ok", false}, {"reason", "store_unreadable"}, {"store_problem", problem}},
                            503);
    return Response::json(Json{{"ok", false}, {"reason", "not_found"}}, 404);
  });
  app.post("/api/session-reports/seen-all", [](Request&) { return seen_answer("all"); });
  app.post("/api/session-reports/<rid>/seen", [](Request& r) { return seen_answer(r.param("rid")); });
}

}  // namespace tavrin::app::session_report_api

// One request to an application's routes as the server hands it over: the
// method, the path (also the target) and the body, declared as JSON when
// there is one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/server/http.h"

namespace tavrin::testing {

inline app::Response call_route(app::Application& app, const std::string& method, const std::string& path,
                                const std::string& body = "") {
  app::Request r;
  r.method = method;
  r.path = r.target = path;
  r.body = body;
  if (!body.empty()) r.headers.add("Content-Type", "application/json");
  return app.handle(r);
}

// The same request as the dashboard sends it to a control plane on port
// 7331: its Host and, when `admitted`, the local Origin, the CSRF header and
// a session cookie holding that token.
inline app::Response dashboard_call(app::Application& app, const std::string& method, const std::string& path,
                                    const std::string& body = "", bool admitted = true) {
  app::Request r;
  r.method = method;
  r.path = r.target = path;
  r.body = body;
  r.headers.add("Host", "127.0.0.1:7331");
  if (!body.empty()) r.headers.add("Content-Type", "application/json");
  if (admitted) {
    r.headers.add("Origin", "http://127.0.0.1:7331");
    r.headers.add("X-Tavrin-CSRF", "c");
    r.headers.add("Cookie", "tavrin_session=" + app.session_codec().encode(nlohmann::ordered_json{
                                                    {"tavrin_ui", true}, {"tavrin_csrf", "c"}}));
  }
  return app.handle(r);
}

// The same admitted request sent three times, each time without one of the
// session cookie, the Origin and the CSRF header: each missing header's name
// with the status the application answered.
inline std::vector<std::pair<std::string, int>> without_each_admission_header(
    app::Application& app, const std::string& method, const std::string& path,
    const std::string& body = "{}") {
  std::vector<std::pair<std::string, int>> out;
  const std::string session = "tavrin_session=" + app.session_codec().encode(nlohmann::ordered_json{
                                                      {"tavrin_ui", true}, {"tavrin_csrf", "c"}});
  for (const std::string missing : {"Cookie", "Origin", "X-Tavrin-CSRF"}) {
    app::Request r;
    r.method = method;
    r.path = r.target = path;
    r.body = body;
    r.headers.add("Host", "127.0.0.1:7331");
    if (!body.empty()) r.headers.add("Content-Type", "application/json");
    if (missing != "Origin") r.headers.add("Origin", "http://127.0.0.1:7331");
    if (missing != "X-Tavrin-CSRF") r.headers.add("X-Tavrin-CSRF", "c");
    if (missing != "Cookie") r.headers.add("Cookie", session);
    out.emplace_back(missing, app.handle(r).status);
  }
  return out;
}

}  // namespace tavrin::testing

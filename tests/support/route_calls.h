// One request to an application's routes as the server hands it over: the
// method, the path (also the target) and the body, declared as JSON when
// there is one.
#pragma once

#include <string>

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

}  // namespace tavrin::testing

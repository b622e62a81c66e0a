// The body rules of a route, checked before its handler runs: a route that
// reads no body takes nothing or {}, a route that reads an object takes
// nothing or an object; every other body is refused with 400 and a sentence,
// and the handler never runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/server/http.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

using BodyRules = testing::SimTest;

TEST_F(BodyRules, ABodyTheRouteCannotTakeIsRefusedBeforeItsHandler) {
  Application app;
  int runs = 0;
  const auto handler = [&runs](Request&) {
    ++runs;
    return Response::json(core::Json{{"ok", true}});
  };
  app.post("/none", handler, RouteOptions{.body = BodyRule::none});
  app.post("/object", handler, RouteOptions{.body = BodyRule::object});
  app.post("/any", handler);
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* message;  // the refusal's sentence; "" when the handler answers
  };
  const Case cases[] = {
      {"/none", "", 200, ""},
      {"/none", "  \r\n", 200, ""},
      {"/none", "{}", 200, ""},
      {"/none", R"({"zzz": 1})", 400, "This request takes no body, but it was sent unknown fields: ['zzz']."},
      {"/none", "[]", 400, "The request body must be a JSON object."},
      {"/none", "null", 400, "The request body must be a JSON object."},
      {"/none", "not json", 400, "The request body is not valid JSON."},
      {"/none", std::string(1 << 20, 'a'), 400, "The request body is not valid JSON."},
      {"/none", std::string(5000, '[') + std::string(5000, ']'), 400, "The request body is not valid JSON."},
      {"/object", R"({"zzz": 1})", 200, ""},
      {"/object", "", 200, ""},
      {"/object", R"("text")", 400, "The request body must be a JSON object."},
      {"/object", R"({"a": 1, "a": 2})", 400, "The request body is not valid JSON."},
      {"/any", "not json", 200, ""},
  };
  for (const Case& c : cases) {
    const int before = runs;
    const Response r = testing::call_route(app, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40);
    if (*c.message) {
      EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"ok", false}, {"message", c.message}}))
          << c.path << " " << c.body.substr(0, 40);
      EXPECT_EQ(runs, before) << c.path << " " << c.body.substr(0, 40);
    } else {
      EXPECT_EQ(runs, before + 1) << c.path << " " << c.body.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace tavrin::app

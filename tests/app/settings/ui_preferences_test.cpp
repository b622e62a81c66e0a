// The dashboard's stored appearance: the route's answers, what a patch may
// hold, and which stores are read as the defaults.
#include "app/settings/ui_preferences.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/routes/ui_preferences_api.h"
#include "app/server/http.h"
#include "core/admin_state.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "support/admin_files.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
namespace up = app::ui_preferences;
namespace as = core::admin_state;
using core::Json;
using testing::put;
using testing::put_admin;
using testing::text_of;

// The full set of preferences answered when no store is accepted. A patch made without a stored
// record is merged into these values.
const Json kDefaults = Json::parse(R"({"theme": "night", "journey": {"step": 0, "done": false}})");

class UiPreferencesTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app_ = std::make_unique<app::Application>();
    up::install_routes(*app_);
  }
  void TearDown() override {
    // The application goes before the simulated platform is torn down, the reverse of the order in
    // SetUp.
    app_.reset();
    SimTest::TearDown();
  }

  Files& fs() { return platform::files(); }
  std::string data_path() { return winpath::join(core::paths::data_dir(), "ui_preferences.json"); }
  std::string admin_path() { return as::file_path("ui_preferences.json"); }

  struct Answer {
    int status;
    Json body;
  };
  // Passes the request straight to the application's handler, with no server or socket. The answer
  // is parsed as JSON, so a body that is not JSON throws and fails the test.
  Answer send(const std::string& method, const std::string& body = "") {
    app::Request r;
    r.method = method;
    r.path = r.target = "/api/ui/preferences";
    r.headers.add("Content-Type", "application/json");
    r.body = body;
    app::Response out = app_->handle(r);
    return {out.status, Json::parse(out.body)};
  }
  // The application built in SetUp is kept across the reopen, so later requests run through the
  // same routes without elevation.
  void unelevated() {
    ASSERT_TRUE(sim::set_elevated(sim().root(), false));
    sim().reopen();
  }

  std::unique_ptr<app::Application> app_;
};

TEST_F(UiPreferencesTest, APatchChangesOnlyWhatItHolds) {
  Answer a = send("GET");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"ok", true}, {"preferences", kDefaults}}));

  a = send("POST", R"({"journey": {"step": 3, "done": false}})");
  EXPECT_EQ(a.status, 200);
  // Only the theme is sent, and step 3 from the patch before must survive. That shows a patch is
  // merged into the stored record and not into the defaults.
  a = send("POST", R"({"theme": "day"})");
  EXPECT_EQ(a.status, 200);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(a.body.dump(), R"({"ok":true,"persisted":true,"preferences":{"theme":"day","journey":)"
                           R"({"step":3,"done":false}}})");
  // The keys arrive in the opposite order and step 7 is the highest one accepted; 8 is refused in
  // the next test.
  a = send("POST", R"({"journey": {"done": true, "step": 7}})");
  EXPECT_EQ(a.body["preferences"], Json::parse(R"({"theme": "day", "journey": {"step": 7, "done": true}})"));
  EXPECT_EQ(send("GET").body["preferences"], a.body["preferences"]);
  // Elevated, the record lives in the administrator-only folder.
  EXPECT_EQ(nlohmann::json::parse(*text_of(admin_path())),
            nlohmann::json::parse(R"({"schema": 1, "theme": "day", "journey": {"step": 7, "done": true}})"));
  EXPECT_EQ(text_of(data_path()), std::nullopt);
}

TEST_F(UiPreferencesTest, AnInvalidPatchIsRefusedAndWritesNothing) {
  // The theme must be exactly night or day in lower case. The step must be an integer from 0 to 7,
  // so true and 1.0 fail. A journey needs both of its keys and no others. One unknown key refuses
  // the whole patch, even beside a good theme.
  const std::vector<std::string> bodies = {
      "{}",
      R"({"theme": "dark"})",
      R"({"theme": "Day"})",
      R"({"theme": 1})",
      R"({"journey": {"step": 8, "done": false}})",
      R"({"journey": {"step": -1, "done": false}})",
      R"({"journey": {"step": true, "done": false}})",
      R"({"journey": {"step": 1.0, "done": false}})",
      R"({"journey": {"step": 1}})",
      R"({"journey": {"step": 1, "done": "false"}})",
      R"({"journey": {"step": 1, "done": false, "seen": 2}})",
      R"({"theme": "day", "accent": "red"})",
      R"(["theme", "day"])",
      "null",
      "theme=day",
      "",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    Answer a = send("POST", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, (Json{{"ok", false},
                            {"persisted", false},
                            {"reason", "invalid_preferences"},
                            {"message", "Choose Night or Day, or a valid walkthrough step."}}));
  }
  // Checked after all the bodies, so a single one that slipped through to the store would show
  // here.
  EXPECT_EQ(text_of(admin_path()), std::nullopt);
}

TEST_F(UiPreferencesTest, AStoreThatIsNotExactlyRightReadsAsTheDefaults) {
  const std::string good = R"({"schema": 1, "theme": "day", "journey": {"step": 2, "done": false}})";
  // Pads with spaces before the closing brace, so the content stays the same and only the size
  // differs: 2048 is accepted and 2049 is not. A size below the length of the good text would wrap
  // the subtraction.
  auto sized = [&](std::size_t n) {
    std::string t = good;
    t.insert(t.size() - 1, std::string(n - t.size(), ' '));
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    bool trusted;
  };
  // Most bad rows differ from the good record in one point. The row without a journey carries "x"
  // instead, so it still has three keys and counting them would not catch it. Schema true must not
  // pass for 1.
  const std::vector<Case> cases = {
      {"exact", good, true},
      {"2048 bytes", sized(2048), true},
      {"2049 bytes", sized(2049), false},
      {"an extra key", R"({"schema": 1, "theme": "day", "journey": {"step": 2, "done": false}, "x": 1})",
       false},
      {"schema 2", R"({"schema": 2, "theme": "day", "journey": {"step": 2, "done": false}})", false},
      {"schema true", R"({"schema": true, "theme": "day", "journey": {"step": 2, "done": false}})", false},
      {"no schema", R"({"theme": "day", "journey": {"step": 2, "done": false}})", false},
      {"no journey", R"({"schema": 1, "theme": "day", "x": 0})", false},
      {"a bad step", R"({"schema": 1, "theme": "day", "journey": {"step": 9, "done": false}})", false},
      {"not JSON", "{", false},
  };
  const Json day = Json::parse(R"({"theme": "day", "journey": {"step": 2, "done": false}})");
  // The elevated pass has to come first: the fixture starts elevated and unelevated() has no way
  // back.
  for (bool elevated : {true, false}) {
    if (!elevated) unelevated();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (elevated ? " elevated" : " unelevated"));
      // A fresh capture for each row lets the messages be compared as a whole: none for a good
      // store, exactly one for a bad one.
      testing::LogCapture logs;
      if (elevated) {
        put_admin("ui_preferences.json", c.text);
      } else {
        put(data_path(), c.text);
      }
      EXPECT_EQ(up::to_json(up::snapshot()), c.trusted ? day : kDefaults);
      EXPECT_EQ(logs.messages(), c.trusted
                                     ? std::vector<std::string>{}
                                     : std::vector<std::string>{
                                           "UI preferences could not be read; using appearance defaults"});
      // Reading must not repair, rewrite or delete a store it rejects.
      EXPECT_EQ(text_of(elevated ? admin_path() : data_path()), c.text) << "the store is left in place";
    }
  }
}

TEST_F(UiPreferencesTest, AProcessThatIsNotElevatedKeepsThemInTheDataFolder) {
  // This is a valid record with theme day, so the defaults expected below show that an unelevated
  // process does not use it.
  put_admin("ui_preferences.json", R"({"schema": 1, "theme": "day", "journey": {"step": 2, "done": false}})");
  unelevated();
  EXPECT_EQ(up::to_json(up::snapshot()), kDefaults);
  EXPECT_EQ(send("POST", R"({"theme": "day"})").status, 200);
  // The step is 0 and not the 2 from the administrator-only record, so the patch was merged into
  // the defaults.
  EXPECT_EQ(*text_of(data_path()), R"({"schema": 1, "theme": "day", "journey": {"step": 0, "done": false}})");
}

TEST_F(UiPreferencesTest, AFailedWriteAnswersTheRecordAsItWas) {
  ASSERT_EQ(send("POST", R"({"theme": "day"})").status, 200);
  const std::string before = *text_of(admin_path());
  testing::LogCapture logs;
  // Set after the first POST, because only the next flush fails and that save has to succeed.
  sim::files_control::fail_flushes(1);
  Answer a = send("POST", R"({"journey": {"step": 1, "done": false}})");
  EXPECT_EQ(a.status, 500);
  // The answer carries step 0 from the record as it was, not the requested step 1, so the caller
  // can see what is really stored.
  EXPECT_EQ(a.body.dump(),
            R"({"ok":false,"persisted":false,"reason":"preferences_not_saved",)"
            R"("preferences":{"theme":"day","journey":{"step":0,"done":false}},)"
            R"("message":"This choice applies to this window. Tavrin could not save it for next time."})");
  // The stored text is unchanged to the byte, so a failed save leaves no partial record behind.
  EXPECT_EQ(*text_of(admin_path()), before);
  EXPECT_EQ(logs.messages().front(), "UI preference change could not be saved");
}

}  // namespace
}  // namespace tavrin

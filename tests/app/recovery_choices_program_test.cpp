// The recovery choices through the whole program on a simulated PC: the cpu
// module's priority changed by the player after Tavrin's own change is listed
// with its choices; keeping it leaves the player's value and drops the row
// from every later preview, putting it back writes the original and empties
// the cpu journal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/running_program.h"
#include "core/admin_state.h"
#include "core/change_journal.h"
#include "core/recovery_store.h"
#include "protect/restore_everything.h"
#include "support/cpu_priority.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

using json = core::Json;

class RecoveryChoicesProgramTest : public testing::SimTest {
 protected:
  void TearDown() override {
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  static json parse(const ClientResponse& r) { return json::parse(r.body, nullptr, false); }
  // The answer of `request` once no start-up pass holds the optimize lock (the
  // restart setup's first pass takes it for a while after the program starts).
  static ClientResponse when_free(const std::function<ClientResponse()>& request) {
    ClientResponse r = request();
    for (int i = 0; i < 6000; ++i) {
      const json answer = parse(r);
      if (!answer.is_object() || answer.value("state", "") != "waiting" ||
          answer.value("message", "") != protect::restore_everything::OPTIMIZE_BUSY)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = request();
    }
    return r;
  }
  // Applies the cpu priority, lets the player set 24 and answers the one listed row's choices.
  json changed_by_the_player(testing::RunningProgram& program, const std::string& csrf) {
    const ClientResponse applied =
        program.post("/api/module/cpu/apply",
                     R"({"win32_priority": true, "timer_resolution": false, "disable_throttle": false,)"
                     R"( "disable_dynamic_tick": false, "disable_hpet": false, "ryzenadj": false})",
                     csrf);
    EXPECT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(testing::cpu_priority_now(sim().root()), 38u) << applied.body;
    testing::set_cpu_priority(sim().root(), 24);
    const ClientResponse listed = when_free([&] { return program.get("/api/recovery/restore-choices"); });
    EXPECT_EQ(listed.status, 200);
    const json l = parse(listed);
    EXPECT_EQ(l["state"], "ready") << listed.body;
    if (!l.contains("items") || l["items"].size() != 1) {
      ADD_FAILURE() << listed.body;
      return nullptr;
    }
    EXPECT_EQ(l["items"][0]["id"], "journal:cpu:priority");
    return l["items"][0]["choices"];
  }
  static std::string choice(const json& c) {
    return json{{"target", c["target"]}, {"current", c["current"]}, {"confirm", true}}.dump();
  }
  static bool previewed(testing::RunningProgram& program, const std::string& csrf) {
    const json preview = parse(
        when_free([&] { return program.post("/api/recovery/restore-everything/preview", "{}", csrf); }));
    for (const json& row : preview["items"])
      if (row["id"] == "journal:cpu:priority") return true;
    return false;
  }
  static json cpu_entries() {
    core::change_journal::Journal j(
        "cpu", {}, platform::winpath::join(core::recovery_store::directory(false), "cpu_owned_changes.json"));
    j.is_protected = true;
    const json doc = j.load();
    return doc.is_object() && doc.contains("entries") ? doc["entries"] : json::object();
  }
};

TEST_F(RecoveryChoicesProgramTest, KeepLeavesThePlayersValue) {
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  const std::string csrf = program.csrf_token();
  const json c = changed_by_the_player(program, csrf);
  ASSERT_TRUE(c.is_object());
  ASSERT_TRUE(previewed(program, csrf));

  const ClientResponse r =
      when_free([&] { return program.post("/api/recovery/restore-choice/keep-current", choice(c), csrf); });
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r)["state"], "done");
  EXPECT_FALSE(previewed(program, csrf));
  EXPECT_EQ(testing::cpu_priority_now(sim().root()), 24u);
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(RecoveryChoicesProgramTest, PutBackWritesTheOriginal) {
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  const std::string csrf = program.csrf_token();
  const json c = changed_by_the_player(program, csrf);
  ASSERT_TRUE(c.is_object());

  const ClientResponse r = when_free(
      [&] { return program.post("/api/recovery/restore-choice/put-back-original", choice(c), csrf); });
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r)["state"], "done");
  EXPECT_EQ(parse(r)["message"], "Restored to 2.");
  EXPECT_EQ(testing::cpu_priority_now(sim().root()), 2u);
  EXPECT_EQ(program.stop(), 0);
  EXPECT_EQ(cpu_entries(), json::object());
}

}  // namespace
}  // namespace tavrin::app

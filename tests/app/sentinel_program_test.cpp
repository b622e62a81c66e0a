// The sentinel across the program and its headless restore: the program's
// own applies while watching are taken into the protected baseline rather
// than alerted, and the uninstaller's "--restore-everything" worker, which
// runs the sentinel's hooks around its journal writes, leaves a baseline that
// a restart in sentinel mode watches without a false alert.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "app/running_program.h"
#include "core/admin_state.h"
#include "protect/sentinel.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::app {
namespace {

namespace sentinel = protect::sentinel;
namespace preg = platform::reg;
using json = core::Json;

constexpr const char* kGraphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

class SentinelProgramTest : public testing::SimTest {
 protected:
  void TearDown() override {
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  static json get(testing::RunningProgram& program, const std::string& path) {
    return json::parse(program.get(path).body, nullptr, false);
  }
  // The status once a pass after `since` (a last_tick, or null) has been counted.
  static json after_pass(testing::RunningProgram& program, const json& since) {
    json s;
    for (int i = 0; i < 2000; ++i) {
      s = get(program, "/api/sentinel/status");
      if (s["last_tick"].is_number() &&
          (!since.is_number() || s["last_tick"].get<double>() > since.get<double>()))
        return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
  }
  static bool alerted(const json& alerts, const std::string& id) {
    for (const json& a : alerts["alerts"])
      if (a["setting_id"] == id) return true;
    return false;
  }
  std::optional<std::uint32_t> tdr() {
    auto v = platform::sim::RegistryControl(sim().root())
                 .peek(platform::RootKey::local_machine, kGraphics, "TdrDelay");
    if (!v) return std::nullopt;
    return preg::decode_dword(v->data);
  }
  static json protected_baseline() {
    const sentinel::DocRead doc = sentinel::read_doc(sentinel::baseline_path(), true);
    return doc.doc ? *doc.doc : json();
  }
};

TEST_F(SentinelProgramTest, OwnWritesAreAdoptedInEveryProcessThatWrites) {
  {
    testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
    ASSERT_TRUE(program.open_session()) << program.diagnostics();
    const std::string csrf = program.csrf_token();
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "sentinel"})", csrf).status, 200);
    after_pass(program, nullptr);

    ClientResponse r = program.post("/api/module/advanced/apply", R"({"tdr_delay": true})", csrf);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(tdr(), 10u) << r.body;
    r = program.post("/api/module/os/apply", "{}", csrf);
    ASSERT_EQ(r.status, 200) << r.body;
    // A pass after both sees nothing to report: they were Tavrin's own writes.
    const json before = get(program, "/api/sentinel/status")["last_tick"];
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "active"})", csrf).status, 200);
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "sentinel"})", csrf).status, 200);
    const json status = after_pass(program, before);
    EXPECT_EQ(status["drift_count"], 0) << status;
    const json alerts = get(program, "/api/sentinel/alerts");
    EXPECT_EQ(alerts["alerts"], json::array()) << alerts;
    EXPECT_EQ(program.stop(), 0);
  }
  json baseline = protected_baseline();
  EXPECT_EQ(baseline["settings"]["tdr_delay"]["current"], 10);
  EXPECT_EQ(baseline["reason"], "entered sentinel mode");

  // The uninstaller's restore puts TdrDelay back, and its own hooks take that into the baseline.
  const testing::ProgramExit restore =
      testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), {"--restore-everything"});
  EXPECT_EQ(tdr(), 2u) << restore.err;
  baseline = protected_baseline();
  EXPECT_EQ(baseline["settings"]["tdr_delay"]["current"], 2);

  // Restarted in sentinel mode, the program watches without a transition error or a false alert.
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  EXPECT_EQ(get(program, "/api/mode")["transition_errors"], json::array());
  const json status = after_pass(program, nullptr);
  EXPECT_EQ(status["running"], true) << status;
  EXPECT_FALSE(alerted(get(program, "/api/sentinel/alerts"), "tdr_delay"));
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace tavrin::app

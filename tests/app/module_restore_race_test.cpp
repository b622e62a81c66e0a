// A module's apply and restore everything at once, in the running program: an
// apply posted on one connection and restore everything posted 0 to 400 ms
// later on another, then a second restore everything. Whatever the order the
// two meet in, the PC ends as it stood, the mouse's three session values
// included: a change and a restore of one module never interleave.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/safe_write.h"
#include "protect/recovery_catalog.h"
#include "running_program.h"
#include "support/registry_dump.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app {
namespace {

class ModuleRestoreRace : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::safe_write::write_bytes("C:\\Program Files\\Tavrin\\Tavrin.exe", "MZ", core::safe_write::Fsync::off,
                                  true);
  }
  // The registry without the volatile boot-identity key, and the session's
  // mouse parameters.
  static nlohmann::json pc() {
    nlohmann::json out = testing::dump_registry();
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [k, v] : out["HKLM"].items())
      if (k.rfind(protect::recovery_catalog::kBootKey, 0) != 0) kept[k] = v;
    out["HKLM"] = std::move(kept);
    const auto mouse = platform::desktop().get_mouse_parameters();
    out["mouse"] = mouse.ok() ? nlohmann::json::array({mouse.value[0], mouse.value[1], mouse.value[2]})
                              : nlohmann::json("unreadable");
    return out;
  }
  static std::string first_difference(const nlohmann::json& a, const nlohmann::json& b) {
    if (a["mouse"] != b["mouse"]) return "mouse: " + a["mouse"].dump() + " -> " + b["mouse"].dump();
    for (const char* part : {"HKLM", "HKCU"}) {
      for (const auto& [k, v] : b[part].items())
        if (!a[part].contains(k) || a[part][k] != v) return std::string(part) + "\\" + k + " changed";
      for (const auto& [k, v] : a[part].items())
        if (!b[part].contains(k)) return std::string(part) + "\\" + k + " is gone";
    }
    return "";
  }
};

TEST_F(ModuleRestoreRace, AnApplyMeetingRestoreEverythingLeavesThePcAsItStood) {
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  const std::string csrf = program.csrf_token();
  const nlohmann::json stock = pc();
  struct Case {
    const char* module;
    const char* body;
  };
  const Case modules[] = {{"input", "{}"}, {"audio", "{}"}, {"power", R"({"plan": "ultimate"})"}};
  for (const Case& c : modules) {
    for (int delay_ms : {0, 100, 400}) {
      SCOPED_TRACE(std::string(c.module) + ", restore " + std::to_string(delay_ms) + " ms after the apply");
      std::thread apply([&] {
        const ClientResponse r =
            program.post_apart(std::string("/api/module/") + c.module + "/apply", c.body, csrf);
        EXPECT_TRUE(r.status == 200 || r.status == 409) << r.status << " " << r.body;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      const ClientResponse first =
          program.post("/api/recovery/restore-everything", R"({"confirm": true})", csrf);
      EXPECT_EQ(first.status, 200) << first.body;
      const nlohmann::json answer = nlohmann::json::parse(first.body, nullptr, false);
      EXPECT_NE(answer.value("state", std::string()), "incomplete") << first.body;
      apply.join();
      const ClientResponse second =
          program.post("/api/recovery/restore-everything", R"({"confirm": true})", csrf);
      ASSERT_EQ(second.status, 200) << second.body;
      const nlohmann::json again = nlohmann::json::parse(second.body, nullptr, false);
      EXPECT_TRUE(again.value("ok", false)) << second.body;
      const nlohmann::json now = pc();
      EXPECT_TRUE(now == stock) << first_difference(stock, now);
    }
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace tavrin::app

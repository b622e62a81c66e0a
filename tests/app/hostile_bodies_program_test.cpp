// Every state-changing route of the running program, sent the same bodies no
// route can use: each is refused with 400 and a sentence (or 413/415 where
// the server's admission answers first), never 500, and the simulated PC and
// the program's stores stand exactly as they did.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/admin_state.h"
#include "running_program.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

// A route, a body of the keys it reads with the wrong types ("" when it reads
// none), and the state conflict (409) a route may answer before it reads its
// body (the frame capture with no game to capture).
struct HostileRoute {
  const char* path;
  const char* wrong_types;
  int conflict_first = 0;
};

constexpr HostileRoute kRoutes[] = {
    {"/api/gamemode/autodetect", R"({"enabled": "true"})"},
    {"/api/gamemode/probalance", R"({"enabled": 1})"},
    {"/api/gamemode/suspend", R"({"enabled": null})"},
    {"/api/gamemode/smoothness", R"({"enabled": "false"})"},
    {"/api/gamemode/affinity", R"({"enabled": [true]})"},
    {"/api/gamemode/stutter-react", R"({"enabled": 0})"},
    {"/api/gamemode/suspend-categories", R"({"categories": "cloud_sync"})"},
    {"/api/gamemode/start", R"({"suspend_enabled": "yes"})"},
    {"/api/gamemode/stop", ""},
    {"/api/gamemode/trim", ""},
    {"/api/fps-audit/optin", R"({"enabled": "on"})"},
    {"/api/memory/purge-standby", ""},
    {"/api/device-apps/turn-off", R"({"names": "x"})"},
    {"/api/device-apps/restore", ""},
    {"/api/automation/consent", R"({"enabled": "true"})"},
    {"/api/startup/admin", R"({"enabled": 1})"},
    {"/api/consent", R"({"accepted": "yes"})"},
    {"/api/recovery/restore-everything", R"({"confirm": "yes"})"},
    {"/api/ui/preferences", R"({"theme": 5})"},
    {"/api/exclusions/rule", R"({"name": 5})"},
    {"/api/exclusions/rule/delete", R"({"name": 5})"},
    {"/api/mode", R"({"mode": 5})"},
    {"/api/watchdog/always-optimized", R"({"enabled": "true"})"},
    {"/api/watchdog/config", R"({"interval": "x"})"},
    {"/api/optimize/auto", R"({"enabled": "true"})"},
    {"/api/benchmark/run", R"({"role": 5})"},
    {"/api/benchmark/verification/cancel", ""},
    {"/api/benchmark/verification/config", R"({"enabled": "true"})"},
    {"/api/benchmark/fps", R"({"duration": "x"})", 409},
    {"/api/benchmark/fps/result/reset", ""},
    {"/api/storage/scan/start", R"({"drive": 5})"},
    {"/api/storage/scan/cancel", ""},
    {"/api/storage/temp-cache/apply", R"({"paths": 5})"},
    {"/api/storage/explorer/start", R"({"path": 5})"},
    {"/api/ui/window", R"({"action": 5})"},
    {"/api/config-tuner/restore", R"({"title": 5})"},
    {"/api/cpu/ifeo-priority/set", R"({"exe": 5})"},
    {"/api/cpu/ifeo-priority/clear", R"({"exe": 5})"},
    {"/api/learning/ab-test", ""},
    {"/api/benchmark/recapture-original", ""},
    {"/api/optimize/smart", ""},
    {"/api/optimize/smart/stop", ""},
    {"/api/learn/profile/import", R"({"profile": 5})"},
    {"/api/learn/profile/apply", ""},
    {"/api/learn/revert", ""},
    {"/api/learn/start", R"({"budget_s": "60s"})"},
    {"/api/learn/control", R"({"action": 5})"},
    {"/api/situational/enable", R"({"enabled": "true"})"},
    {"/api/learning/reset", ""},
    {"/api/memory/preparation/request", ""},
    {"/api/memory/preparation/cancel", ""},
    {"/api/memory/preparation/enabled", R"({"enabled": "true"})"},
    {"/api/memory/preparation/approval", R"({"approved": "yes"})"},
    {"/api/protection/set", R"({"name": 5, "protected": "yes"})"},
    {"/api/input/restore", R"({"only": 5})"},
    {"/api/process-control/confirm", R"({"pid": "1", "action": 5})"},
    {"/api/process-control/pause", R"({"token": 5})"},
    {"/api/process-control/close", R"({"token": 5})"},
    {"/api/process-control/resume", ""},
    {"/api/process-control/recovery/confirm", R"({"receipts": 5})"},
    {"/api/process-control/recovery/apply", R"({"token": 5})"},
    {"/api/module/cleaning/startup/disable", R"({"name": "x", "zzz": 5})"},
    {"/api/module/cleaning/startup/enable", R"({"name": "x", "zzz": 5})"},
    {"/api/module/cleaning/startup/turn-on", R"({"name": "x", "zzz": 5})"},
    {"/api/storage/benchmark", R"({"size_mb": "big"})"},
    {"/api/module/cpu/restore", R"({"only": 5})"},
    {"/api/tools/launch/latencymon", ""},
    {"/api/games/target-fps", R"({"game": 5, "target_fps": "x"})"},
    {"/api/games/add", R"({"path": 5})"},
    {"/api/sentinel/restore/config", R"({"enabled": "true", "exclusions": "hags"})"},
    // Each module's apply: a key its apply does not read is refused, as for
    // the OS module a list entry that names no tweak.
    {"/api/module/os/apply", ""},
    {"/api/module/cpu/apply", ""},
    {"/api/module/power/apply", ""},
    {"/api/module/input/apply", ""},
    {"/api/module/storage/apply", ""},
    {"/api/module/cleaning/apply", ""},
    {"/api/module/audio/apply", ""},
    {"/api/module/advanced/apply", ""},
    {"/api/module/tools/apply", ""},
    {"/api/module/gamemode/apply", ""},
    {"/api/module/gpu/apply", ""},
};

struct HostileBody {
  const char* name;
  std::string text;
};

std::vector<HostileBody> hostile_bodies() {
  std::string deep = R"({"x": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
  return {
      {"not JSON", "this is not JSON {"}, {"JSON that is not an object", "[1, 2, 3]"},
      {"a JSON text", R"("enabled")"},    {"1 MB of text", std::string(1 << 20, 'a')},
      {"nesting 5,000 deep", deep},       {"an unknown key", R"({"zzz": 1})"},
  };
}

// Every file of the sim root's machine and the program's stores, by path,
// with its bytes; its log and the sim's lock files left out.
std::map<std::string, std::string> machine_state(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = std::filesystem::relative(it->path(), root).string();
    // The log and the sim's own lock files change as the program runs.
    if (rel.find("tavrin.log") != std::string::npos || rel.ends_with(".lock")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out[rel] = text.str();
  }
  return out;
}

class HostileBodiesProgramTest : public testing::SimTest {
 protected:
  void TearDown() override {
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
};

TEST_F(HostileBodiesProgramTest, EveryStateChangingRouteRefusesABodyItCannotUseAndChangesNothing) {
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  const std::string csrf = program.csrf_token();
  const auto before = machine_state(sim().root());
  std::vector<HostileBody> bodies = hostile_bodies();
  for (const HostileRoute& route : kRoutes) {
    std::vector<HostileBody> sent = bodies;
    if (*route.wrong_types) sent.push_back({"wrong types", route.wrong_types});
    for (const HostileBody& body : sent) {
      ClientResponse r = program.post(route.path, body.text, csrf);
      const nlohmann::json answer = nlohmann::json::parse(r.body, nullptr, false);
      if (r.status == 413 || r.status == 415) continue;
      if (route.conflict_first != 0 && r.status == route.conflict_first) continue;
      EXPECT_EQ(r.status, 400) << route.path << " with " << body.name << ": " << r.body.substr(0, 300);
      // The refusal names itself: a sentence, or the machine reason the
      // dashboard words (the process and storage routes answer those).
      std::string said;
      for (const char* key : {"message", "error", "reason"})
        if (said.empty() && answer.is_object() && answer.contains(key) && answer[key].is_string())
          said = answer[key].get<std::string>();
      EXPECT_FALSE(said.empty()) << route.path << " with " << body.name << ": " << r.body.substr(0, 300);
    }
  }
  const auto after = machine_state(sim().root());
  for (const auto& [path, bytes] : after) {
    auto was = before.find(path);
    if (was == before.end())
      ADD_FAILURE() << "new: " << path;
    else if (was->second != bytes)
      ADD_FAILURE() << "changed: " << path;
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace tavrin::app

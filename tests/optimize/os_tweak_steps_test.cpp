// The OS tweak steps: the classifier of tool answers, the mapping of a step to
// its journal key and target, applying one step through the journal, and the
// read-back checks against the simulated registry, services and boot store.
#include "optimize/os_tweak_steps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "core/winexec.h"
#include "optimize/os_tweaks.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::optimize::os_tweaks {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
namespace wx = tavrin::core::winexec;

// Five states do not fit into a truth value; using an outcome as one must not compile.
static_assert(!std::is_constructible_v<bool, StepOutcome>);
static_assert(!std::is_convertible_v<StepOutcome, bool>);

// The file name of the first element is what classify_run reports as the tool and puts into its
// reasons, hence the "sc.exe" in the expected texts.
const std::vector<std::string> kSc = {"C:\\Windows\\System32\\sc.exe", "stop", "SysMain"};

// Steps are run or checked against a simulated PC whose registry, services and session the tests
// set up through control objects; the log of tool calls then tells which programs were really
// started. The listing of the boot store is cached outside the fixture, so it is dropped before
// and after each test. Otherwise one test could answer from the boot store of another, and the run
// counts would be off.
class OsTweakSteps : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    reset_bcd_cache_for_testing();
  }
  void TearDown() override {
    reset_bcd_cache_for_testing();
    testing::SimTest::TearDown();
  }
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  int bcd_runs() {
    int n = 0;
    // Adds the comparison itself, 1 for a bcdedit call and 0 for any other tool.
    for (const auto& c : sim::tool_calls(sim().root())) n += c.tool == "bcdedit";
    return n;
  }
};

TEST_F(OsTweakSteps, ClassesEachToolAnswer) {
  struct Case {
    // Empty stands for a tool that never finished and so has no exit code.
    std::optional<std::int64_t> rc;
    const char* output;
    bool authoritative;
    const char* state;
    const char* reason;  // a prefix of the reason
  };
  // Exit code and output are weighed together. 1062 and 1056 count as applied because the service
  // already is where the step wants it. An exit code of 1 says little, so the text decides:
  // "FAILED 5" or 0x80070005, which carries Windows error 5 in its low 16 bits, means missing
  // rights in any language. A localized refusal without such a code stays rejected. Whitespace in
  // the output is folded, so "  some\n\n  failure  " becomes "some failure". A failed step that is
  // not authoritative still counts as applied, with the failure kept in its reason.
  const Case cases[] = {
      {0, "[SC] ChangeServiceConfig SUCCESS", true, "applied", "command succeeded"},
      {1062, "[SC] ControlService FAILED 1062:\n\nThe service has not been started.", true, "applied",
       "already in the requested state"},
      {1056, "", true, "applied", "already in the requested state"},
      {1060, "[SC] OpenService FAILED 1060:", true, "unsupported",
       "that service is not installed on this Windows build, so there is nothing to change"},
      {1, "The specified service does not exist as an installed service.", true, "unsupported",
       "that service is not installed"},
      {1, "'x' is not recognized as an option", true, "unsupported",
       "sc.exe reports this is not available on this Windows build: 'x' is not recognized as an option"},
      {5, "Access is denied.", true, "needs_admin", "the OS refused this for lack of privilege"},
      {1, "[SC] OpenService FAILED 5:\n\nAccess is denied.", true, "needs_admin", "the OS refused"},
      // Another language: the Windows error it carries decides; with none it
      // is no refusal for lack of rights.
      {1, "Zugriff verweigert (0x80070005)\r\n", true, "needs_admin", "the OS refused"},
      {1, "\xEF\xBB\xBFZugriff verweigert\r\n", true, "rejected", "sc.exe exited with code 1"},
      {2, "  some\n\n  failure  ", true, "rejected", "sc.exe exited with code 2: some failure"},
      {3, "", true, "rejected", "sc.exe exited with code 3 and gave no explanation"},
      {2, "failure", false, "applied",
       "advisory step did not succeed (sc.exe exited with code 2: failure) \u2014 the authoritative step "
       "decides"},
      {std::nullopt, "", true, "unverifiable",
       "sc.exe did not finish within 25s, so whether it took effect is unknown"},
  };
  for (const Case& c : cases) {
    ToolRun run;
    run.exit_code = c.rc;
    run.output = c.output;
    run.timed_out = !c.rc;
    // Nothing is run here; the 25 only supplies the "within 25s" of the timeout reason.
    StepOutcome o = classify_run(run, kSc, "Stop the SysMain service now", 25, c.authoritative);
    EXPECT_EQ(to_string(o.state()), c.state) << c.output;
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(o.reason().rfind(c.reason, 0), 0u) << o.reason();
    EXPECT_EQ(o.detail()["tool"], "sc.exe");
    // A missing exit code has to appear as JSON null, not as 0, which would read as success.
    EXPECT_EQ(o.detail()["exit_code"], c.rc ? Json(*c.rc) : Json(nullptr));
  }
}

// sc.exe's own codes above 255 reach the classifier from a real run.
TEST_F(OsTweakSteps, ServiceCodesAbove255ArriveWhole) {
  // Cut down to one byte, 1060 would arrive as 36 and 1056 as 32, and neither would be known as a
  // service code any more.
  const std::pair<std::uint32_t, const char*> cases[] = {{1060, "unsupported"}, {1056, "applied"}};
  for (const auto& [code, state] : cases) {
    platform::sim::ToolScript script;
    script.std_output = "[SC] ControlService FAILED " + std::to_string(code) + ":\r\n";
    script.exit_code = code;
    // The script is registered under the bare tool name, while the command starts it by its full
    // path.
    platform::sim::script_tool(sim().root(), "sc", script);
    const ToolRun run = run_tool(kSc, 25);
    EXPECT_EQ(run.exit_code, static_cast<std::int64_t>(code));
    EXPECT_EQ(to_string(classify_run(run, kSc, "Stop the SysMain service now", 25, true).state()), state)
        << code;
  }
}

TEST(OsTweakOutcome, DescribesAndRollsUp) {
  StepOutcome ok(State::applied, "HKLM\\X\\Y", "[OK] Change verified", Json{{"receipt", nullptr}});
  StepOutcome bad(State::rejected, "Disable the SysMain service",
                  "[FAILED] Original state could not be read");
  // An applied step is described by tag and target alone; the others add their reason. That reason
  // is passed on unchanged, so a journal message with its own "[FAILED]" shows the tag twice.
  EXPECT_EQ(ok.describe(), "[OK] HKLM\\X\\Y");
  EXPECT_EQ(bad.describe(),
            "[FAILED] Disable the SysMain service: [FAILED] Original state could not be read");
  // The detail object is merged into the top level, which puts "receipt" beside "state" instead of
  // under a key of its own.
  EXPECT_EQ(ok.as_dict(), (Json{{"state", "applied"},
                                {"what", "HKLM\\X\\Y"},
                                {"reason", "[OK] Change verified"},
                                {"receipt", nullptr}}));
  StepOutcome unsup(State::unsupported, "w", "r");
  StepOutcome unver(State::unverifiable, "w", "r");
  StepOutcome admin(State::needs_admin, "w", "r");
  // The worst state wins, from rejected through needs_admin, unverifiable and unsupported down to
  // applied. An empty list is unverifiable, because no step has shown that anything took effect.
  EXPECT_EQ(to_string(rollup({})), "unverifiable");
  EXPECT_EQ(to_string(rollup({ok, unsup})), "unsupported");
  EXPECT_EQ(to_string(rollup({ok, unsup, unver})), "unverifiable");
  EXPECT_EQ(to_string(rollup({unver, admin})), "needs_admin");
  EXPECT_EQ(to_string(rollup({admin, bad, ok})), "rejected");
  EXPECT_EQ(admin.tag(), "[NEEDS ADMIN]");
  EXPECT_EQ(unver.tag(), "[UNVERIFIED]");
}

TEST(OsTweakState, RollsUpCheckResults) {
  auto checks = [](std::vector<const char*> results) {
    std::vector<Json> out;
    for (const char* r : results) out.push_back(Json{{"result", r}});
    return out;
  };
  struct Case {
    std::vector<const char*> results;
    const char* want;
  };
  // Unsupported checks are left out as long as another one is applied or not applied; with only
  // unknown ones beside them the tweak is unsupported. One applied check next to a not applied or
  // unknown one makes it partial, while not applied next to unknown stays not applied. No checks
  // at all give unknown.
  const Case cases[] = {
      {{"applied", "unknown"}, "partial"},
      {{"unsupported", "applied"}, "applied"},
      {{"unsupported"}, "unsupported"},
      {{"not_applied", "unsupported"}, "not_applied"},
      {{}, "unknown"},
      {{"unknown", "unknown"}, "unknown"},
      {{"applied", "not_applied"}, "partial"},
      {{"applied", "applied"}, "applied"},
      {{"unknown", "unsupported"}, "unsupported"},
      {{"not_applied", "unknown"}, "not_applied"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(tweak_state(checks(c.results))), c.want);
}

TEST(OsTweakRender, RendersBytesAsHex) {
  // Each byte takes two digits, so 0x03 is "03" and the columns stay aligned.
  EXPECT_EQ(render(core::RegistryBytes{0x90, 0x12, 0x03, 0x80, 0x10, 0x00, 0x00, 0x00}),
            "90 12 03 80 10 00 00 00");
  EXPECT_EQ(render(RegistryValue(7)), "7");
  // The quotes tell the string "0" from the number 0 in a reason text.
  EXPECT_EQ(render(RegistryValue("0")), "'0'");
  EXPECT_EQ(start_name(2), "automatic");
  // A start type outside the known ones keeps its number, so the reason still shows what was
  // found.
  EXPECT_EQ(start_name(9), "unknown:9");
}

TEST_F(OsTweakSteps, MapsEveryStepKindToItsJournalKey) {
  const std::string sc = wx::sc_exe(), bcd = wx::bcdedit_exe(), pc = wx::powercfg_exe();
  struct Case {
    Step step;
    const char* key;
    Json target;
  };
  // The key names what the journal saves and restores, the target is the value it should hold
  // afterwards. The number in a registry key stands for the root and differs between local_machine
  // and current_user. Start words become start types: auto 2, demand 3, disabled 4. A stop aims at
  // state 1, a start at state 4. Boot values are normalized, so "NO" turns into "no" and "on" into
  // "yes", and a deleted value has the target null. Tools are recognized by name in any case and
  // without path or extension, as the plain "SC" shows.
  const Case cases[] = {
      {reg(pf::RootKey::local_machine, "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection",
           "AllowTelemetry", 0),
       "registry:18446744071562067970:SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection:AllowTelemetry",
       core::change_journal::registry_target(0)},
      {reg(pf::RootKey::current_user, "Control Panel\\Desktop", "MinAnimate", "0", preg::type_sz),
       "registry:18446744071562067969:Control Panel\\Desktop:MinAnimate",
       core::change_journal::registry_target("0", preg::type_sz)},
      {cmd({sc, "config", "DiagTrack", "start=", "disabled"}, "p"), "service:DiagTrack:config", Json(4)},
      {cmd({sc, "config", "X", "start=", "auto"}, "p"), "service:X:config", Json(2)},
      {cmd({sc, "config", "X", "start=", "demand"}, "p"), "service:X:config", Json(3)},
      {cmd({sc, "stop", "DiagTrack"}, "p", false), "service:DiagTrack:runtime", Json(1)},
      {cmd({sc, "start", "DiagTrack"}, "p"), "service:DiagTrack:runtime", Json(4)},
      {cmd({bcd, "/set", "bootlog", "NO"}, "p"), "bcd:bootlog", Json{{"value", "no"}}},
      {cmd({bcd, "/set", "quietboot", "on"}, "p"), "bcd:quietboot", Json{{"value", "yes"}}},
      {cmd({bcd, "/deletevalue", "debug"}, "p"), "bcd:debug", Json{{"value", nullptr}}},
      {cmd({pc, "/h", "off"}, "p"), "hibernation", Json(0)},
      {cmd({"SC", "stop", "W"}, "p"), "service:W:runtime", Json(1)},
  };
  for (const Case& c : cases) {
    auto [key, target] = owned_step(c.step);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(target, c.target) << key;
  }
  // A known tool is not enough: powercfg has a journal key for "/h" but none for "/setactive".
  // owned_step throws for such a command, whereas apply_step turns it into an unverifiable outcome
  // that the caller can list with the rest.
  for (const Step& s :
       {cmd({wx::netsh_exe(), "int", "tcp"}, "Tune TCP"), cmd({pc, "/setactive", "x"}, "p")}) {
    EXPECT_THROW(owned_step(s), std::runtime_error);
    StepOutcome o = apply_step(s);
    EXPECT_EQ(to_string(o.state()), "unverifiable");
    EXPECT_EQ(o.reason(), "Command has no verified recovery definition");
  }
}

TEST_F(OsTweakSteps, AStoppedServiceIsAlreadyAtTargetAndAMissingOneUnreadable) {
  // The state has to be set before the step runs, so that the value the journal reads first
  // already equals the target of 1.
  sim::ServicesControl(sim().root()).set_state("SysMain", pf::svc::stopped);
  StepOutcome stop =
      apply_step(cmd({wx::sc_exe(), "stop", "SysMain"}, "Stop the SysMain service now", false));
  EXPECT_EQ(to_string(stop.state()), "applied");
  EXPECT_EQ(stop.reason(), "[SKIPPED] Already at requested value");
  // No change was made, so there is no receipt to restore from.
  EXPECT_EQ(stop.detail()["receipt"], nullptr);

  sim::ServicesControl(sim().root()).uninstall("DiagTrack");
  // Both the start type and the running state of a missing service are unreadable. The step is
  // rejected then, because a change whose original state is unknown could not be put back.
  for (const Step& s :
       {cmd({wx::sc_exe(), "config", "DiagTrack", "start=", "disabled"}, "Disable the DiagTrack service"),
        cmd({wx::sc_exe(), "stop", "DiagTrack"}, "Stop the DiagTrack service now", false)}) {
    StepOutcome o = apply_step(s);
    EXPECT_EQ(to_string(o.state()), "rejected");
    EXPECT_EQ(o.reason(), "[FAILED] Original state could not be read");
  }
  // The check only reads and has nothing to restore, so for the same missing service it can answer
  // more precisely than the step: unsupported.
  Json check = check_service(svc("DiagTrack", 4, "DiagTrack service disabled"));
  EXPECT_EQ(check["result"], "unsupported");
  EXPECT_EQ(check["reason"], "the DiagTrack service is not installed on this Windows build");
  // Nothing sc.exe was ever started: service steps go through the service manager.
  for (const auto& c : sim::tool_calls(sim().root())) EXPECT_NE(c.tool, "sc");
}

TEST_F(OsTweakSteps, RegistryChecksTellAbsentFromUnreadable) {
  const char* path = "SOFTWARE\\Tavrin\\Test";
  Step step = reg(pf::RootKey::local_machine, path, "Value", 0);
  // Writing a neighbouring value creates the key, so that the first check meets an existing key
  // without the wanted value and not a missing key.
  regctl().poke(pf::RootKey::local_machine, path, "Other", preg::dword_value(1));
  Json absent = check_reg(step);
  EXPECT_EQ(absent["result"], "not_applied");
  EXPECT_EQ(absent["reason"], "the value is not set");
  EXPECT_EQ(absent["observed"], nullptr);

  Json no_key = check_reg(reg(pf::RootKey::local_machine, "SOFTWARE\\Tavrin\\None", "Value", 0));
  EXPECT_EQ(no_key["result"], "not_applied");
  EXPECT_EQ(no_key["reason"], "the key does not exist");

  // The text "0" looks like the wanted number 0, but the type is compared too, so a string does
  // not pass for a DWORD.
  regctl().poke(pf::RootKey::local_machine, path, "Value", preg::sz_value("0"));
  Json wrong_type = check_reg(step);
  EXPECT_EQ(wrong_type["result"], "not_applied");
  EXPECT_EQ(wrong_type["reason"], "holds REG_SZ where the tweak writes REG_DWORD");
  EXPECT_EQ(wrong_type["observed_type"], "REG_SZ");

  regctl().poke(pf::RootKey::local_machine, path, "Value", preg::dword_value(3));
  EXPECT_EQ(check_reg(step)["reason"], "holds 3, the tweak sets 0");
  regctl().poke(pf::RootKey::local_machine, path, "Value", preg::dword_value(0));
  Json match = check_reg(step);
  EXPECT_EQ(match["result"], "applied");
  EXPECT_EQ(match["reason"], "");

  // The fault hits the query of this one value, which holds the matching 0 from the step before.
  // The answer must be unknown: "not applied" would claim something that was never read.
  sim::RegFault deny;
  deny.op = sim::RegFaultOp::query;
  deny.path = path;
  deny.value = "Value";
  regctl().inject(deny);
  Json denied = check_reg(step);
  EXPECT_EQ(denied["result"], "unknown");
  // Only the start of the reason is fixed; what follows the colon is left open.
  EXPECT_EQ(std::string(denied["reason"]).rfind("the value cannot be read: ", 0), 0u);
}

TEST_F(OsTweakSteps, ServiceChecksNameBothStartTypes) {
  Json check = check_service(svc("DiagTrack", 4, "DiagTrack service disabled"));
  EXPECT_EQ(check["result"], "not_applied");
  // The observed value stays a number for the caller, and the reason adds the word for each start
  // type.
  EXPECT_EQ(check["observed"], 2);
  EXPECT_EQ(check["reason"], "Start is 2 (automatic), the tweak sets 4 (disabled)");
}

TEST_F(OsTweakSteps, BootChecksUseTheDefaultAndNeedElevation) {
  // An entry the store does not list counts as its default, the third field. Quiet boot is
  // therefore seen as No and differs from the wanted Yes, while boot logging, wanted as No, is
  // already applied without any entry.
  Json quiet = check_bcd({"quietboot", "Yes", "No", "Quiet boot enabled"});
  EXPECT_EQ(quiet["result"], "not_applied");
  EXPECT_EQ(quiet["observed"], "No");
  EXPECT_EQ(quiet["reason"], "is No, the tweak sets Yes");
  Json log = check_bcd({"bootlog", "No", "No", "Boot logging disabled"});
  EXPECT_EQ(log["result"], "applied");
  EXPECT_EQ(bcd_runs(), 1);  // both checks share one listing

  // Without this the listing read with full rights would still answer, and the loss of elevation
  // would go unnoticed.
  reset_bcd_cache_for_testing();
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  for (const BcdCheck& c : {BcdCheck{"bootlog", "No", "No", "Boot logging disabled"},
                            BcdCheck{"quietboot", "Yes", "No", "Quiet boot enabled"}}) {
    Json j = check_bcd(c);
    EXPECT_EQ(j["result"], "unknown");
    EXPECT_EQ(j["reason"], "the boot configuration store cannot be read without administrator rights");
  }
  // Still the one run from above: without elevation bcdedit is not even started, and resetting the
  // cache does not clear the log of calls.
  EXPECT_EQ(bcd_runs(), 1);
}

TEST_F(OsTweakSteps, AToolThatDoesNotFinishIsUnverifiable) {
  sim::ToolScript hang;
  hang.hang = true;
  // Limits the hang to a single run of the tool.
  hang.times = 1;
  sim::script_tool(sim().root(), "powercfg", hang);
  // Runs the command and classifies the answer in one go. The limit of 1 second comes back in the
  // reason.
  StepOutcome o = classify_command({wx::powercfg_exe(), "/h", "off"}, "Turn hibernation off", 1, true);
  EXPECT_EQ(to_string(o.state()), "unverifiable");
  EXPECT_EQ(o.reason(), "powercfg.exe did not finish within 1s, so whether it took effect is unknown");
  EXPECT_EQ(o.detail()["exit_code"], nullptr);
}

TEST_F(OsTweakSteps, HibernationIsReadFromTheRegistryAndWrittenThroughPowercfg) {
  // Reading and writing take different routes, so each write is followed by a read to show that
  // what powercfg changes is what the registry value reports.
  auto res = hibernation_resource();
  EXPECT_EQ(res.read(), Json(1));
  EXPECT_TRUE(res.write(Json(0), std::nullopt).made);
  EXPECT_EQ(res.read(), Json(0));
  // Hibernation is either 0 or 1; another target is refused and reported as not made.
  EXPECT_FALSE(res.write(Json(2), std::nullopt).made);
  // Poked past the resource, since its own write would refuse a 7. The read gives no value instead
  // of treating every number but 0 as on.
  regctl().poke(pf::RootKey::local_machine, kPowerKey, "HibernateEnabled", preg::dword_value(7));
  EXPECT_EQ(res.read(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::optimize::os_tweaks

// The signed frame-capture permission: the default-deny decision over an
// assessment, live target resolution on the simulated PC, every refusal of
// verification, the policy lifetime on the sim's manual clock, and the
// supervised test policy.
#include "observe/capture_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_capture.h"
#include "observe/anticheat.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe {
namespace {

namespace sim = platform::sim;

// Shared expected text for every edit that leaves the provenance fields well formed but breaks the
// signature. The adjacent literals join into one string, and the tests compare it whole, so a
// change of wording in the verifier must be repeated here.
const char* const kMismatch =
    "provenance signature does not match the policy contents — the policy was hand-built, or edited after it "
    "was "
    "minted";

// Seconds on the platform's monotonic clock, the scale on which assessed_at is judged. Once a test
// makes the clock manual, this value moves only when the test advances it.
double mono_now() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

// One detection entry. Only name, kernel and state vary between cases; a state of "active" is the
// default because that is what most decisions here turn on.
Json hit(const std::string& name, bool kernel, const std::string& state = "active") {
  return Json{{"name", name}, {"kernel", kernel}, {"state", state}, {"via", "running process"}};
}

// Runs on the simulated PC of SimTest and adds builders for the inputs: an assessment to decide
// on, and a live process to resolve. Nothing here mints a policy, so each test shows its own
// minting call and when it happens relative to clock changes.
class CapturePolicyTest : public testing::SimTest {
 protected:
  // A complete, fresh game assessment with these detections.
  Json assessment(bool kernel, Json detected = Json::array()) {
    // The time stamp is taken at the call, so a record is fresh only if it is used soon after.
    // Tests that need an old, future or malformed stamp overwrite this field afterwards.
    return Json{{"scope", "game"},
                {"detected", std::move(detected)},
                {"kernel_anticheat", kernel},
                {"assessment_complete", true},
                {"assessed_at", mono_now()}};
  }

  // Returns the names in the record's own iteration order. Json keeps insertion order, so
  // comparing this list checks the order of fields as well as their presence.
  static std::vector<std::string> keys(const Json& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.items()) out.push_back(k);
    return out;
  }

  // Drops the verdict and keeps the text. An accepted policy gives an empty string, so comparing
  // with a non-empty reason also shows that the policy was refused.
  static std::string reason_of(const Json& policy) {
    return verify_capture_policy(policy).second.value_or("");
  }

  // C:\Games\Quiet\quiet.exe in an ordinary folder, running; its pid.
  std::uint32_t start_quiet(std::uint32_t pid = 0) {
    // The simulated C: drive is a host directory under the sim root, so the files are written with
    // host paths while the process below reports the Windows path of the same executable.
    for (const char* f : {"Games/Quiet/quiet.exe", "Games/Quiet/data.pak"}) {
      const std::string host = sim().root() + "/drives/C/" + f;
      std::filesystem::create_directories(std::filesystem::path(host).parent_path());
      std::ofstream(host) << "x";
    }
    sim::SimProcess p;
    // Zero leaves the choice of pid to the simulator. Callers must therefore use the returned
    // value and not the argument.
    p.pid = pid;
    p.name = "quiet.exe";
    p.image_path = "C:\\Games\\Quiet\\quiet.exe";
    return sim::add_process(sim().root(), p);
  }
};

// Sixteen unusable records, three built by hand and thirteen made by spoiling one field of a good
// one, must all give the same deny. As only one field differs each time, a failure points at the
// check for that field.
TEST_F(CapturePolicyTest, AnythingButACompleteCurrentGameAssessmentIsTheSignedDeny) {
  std::vector<std::pair<const char*, Json>> cases = {
      {"empty record", Json::object()}, {"no record", Json()}, {"list", Json::array()}};
  // Spoils one field of a good record. A discarded value is the signal to erase the key, since
  // null cannot serve: "scope null" needs a key that is present and holds null.
  auto with = [&](const char* what, const char* key, Json value) {
    Json a = assessment(false);
    if (value.is_discarded())
      a.erase(key);
    else
      a[key] = std::move(value);
    cases.emplace_back(what, std::move(a));
  };
  with("incomplete", "assessment_complete", false);
  // A number is not accepted for a truth value, even one that would convert to true. The same
  // strictness is checked for the kernel flag with 0, where a lenient reading would wrongly yield
  // "no kernel anti-cheat".
  with("complete as 1", "assessment_complete", 1);
  with("system scope", "scope", "system");
  with("scope null", "scope", nullptr);
  with("kernel flag missing", "kernel_anticheat", Json(Json::value_t::discarded));
  with("kernel flag as 0", "kernel_anticheat", 0);
  with("detected not a list", "detected", Json::object());
  with("detection without a name", "detected", Json::array({Json{{"kernel", false}}}));
  // One malformed entry spoils the whole list. Skipping it instead could hide a kernel product and
  // let the capture through.
  with("detection with a text kernel", "detected", Json::array({Json{{"name", "X"}, {"kernel", "no"}}}));
  // Half a second past the five-second limit. The clock still runs here, and any delay before the
  // decision only makes the record older, so the case cannot turn fresh.
  with("stale", "assessed_at", mono_now() - 5.5);
  // A stamp ahead of the clock has a negative age, which a check of the upper limit alone would
  // pass.
  with("from the future", "assessed_at", mono_now() + 1);
  with("time as text", "assessed_at", "0");
  with("time missing", "assessed_at", Json(Json::value_t::discarded));
  for (const auto& [what, a] : cases) {
    Json p = presentmon_capture_policy(a);
    EXPECT_FALSE(p["allowed"].get<bool>()) << what;
    EXPECT_EQ(p["mode"], "assessment_unavailable") << what;
    EXPECT_EQ(p["reason"], "A complete, current game assessment is required.") << what;
    // The deny has exactly these five fields, in this order. It carries no detected, allowlisted
    // or kernel_anticheat field, because an unusable assessment gives nothing reliable to report
    // there.
    EXPECT_EQ(keys(p), (std::vector<std::string>{"allowed", "mode", "reason", "issued_at", "provenance"}))
        << what;
    // A deny is signed like a permission, so verification succeeding says only that the record is
    // genuine. A caller must still read allowed.
    EXPECT_TRUE(verify_capture_policy(p).first) << what;
  }
  // A missing scope counts as game scope; five seconds old is still current.
  sim::clock_control().set_manual(true);
  // Built after the clock is made manual, so no time passes between stamping and deciding. On a
  // running clock an age of 5.0 would slip over the limit before it was judged.
  Json a = assessment(false);
  // Absence and null are treated differently: a record without scope is accepted here, while one
  // with a null scope is among the denied cases above.
  a.erase("scope");
  a["assessed_at"] = mono_now() - 5.0;
  EXPECT_EQ(presentmon_capture_policy(a)["mode"], "no_kernel_ac");
}

// Checks the decision from both sides: the summary flag and the individual detections must agree
// before a kernel product can be named, and disagreement either way blocks capture. Each case
// compares every field of the decision, not just the verdict.
TEST_F(CapturePolicyTest, TheDecisionFailsClosedOnEveryKernelSignal) {
  // The heuristic name is put on the list on purpose. It shows that being listed is not enough:
  // the name must also belong to a known product, so an unrecognized anti-cheat can never be
  // cleared this way.
  const ProductSet eac_verified{"EasyAntiCheat", "Unrecognized anti-cheat (heuristic)"};
  struct Case {
    const char* what;
    Json assessment;
    // Null selects the production allowlist; a non-null pointer lets a case try a filled list
    // without changing that global set.
    const ProductSet* allowlist;
    bool allowed;
    std::string mode;
    std::string reason;
    Json allowlisted;
    bool kernel;
  };
  // Names in the decision are sorted and unique. EasyAntiCheat then BattlEye is reported as
  // "BattlEye, EasyAntiCheat", and two EasyAntiCheat entries give one allowlisted name. A
  // "game_associated" product counts as a kernel signal, while an "installed" one does not, so a
  // raised flag with only an installed product is inconsistent. An allowlist must cover all kernel
  // products: Vanguard beside a listed EasyAntiCheat still blocks.
  const Case cases[] = {
      {"only PunkBuster active", assessment(false, {hit("PunkBuster", false)}), nullptr, true, "no_kernel_ac",
       "No applicable kernel anti-cheat signal observed; compatibility is not guaranteed.", Json::array(),
       false},
      {"kernel flag over an installed product only",
       assessment(true, {hit("EasyAntiCheat", true, "installed")}), nullptr, false, "blocked_kernel_ac",
       "FPS capture is off — the anti-cheat assessment was inconsistent, so capture fails closed.",
       Json::array(), true},
      {"active kernel product without the flag", assessment(false, {hit("BattlEye", true)}), nullptr, false,
       "blocked_kernel_ac",
       "FPS capture is off — the anti-cheat assessment was inconsistent, so capture fails closed.",
       Json::array(), true},
      {"two kernel products",
       assessment(true, {hit("EasyAntiCheat", true), hit("BattlEye", true, "game_associated")}), nullptr,
       false, "blocked_kernel_ac",
       "FPS capture is off: BattlEye, EasyAntiCheat detected. Capture compatibility is not verified with "
       "this "
       "anti-cheat.",
       Json::array(), true},
      {"an allowlisted table product",
       assessment(true, {hit("EasyAntiCheat", true), hit("EasyAntiCheat", true)}), &eac_verified, true,
       "verified_allowlist",
       "FPS capture verified under its recorded test conditions for: EasyAntiCheat. Compatibility is not "
       "guaranteed.",
       Json::array({"EasyAntiCheat"}), true},
      {"one product beyond the allowlist",
       assessment(true, {hit("EasyAntiCheat", true), hit("Vanguard (Riot)", true)}), &eac_verified, false,
       "blocked_kernel_ac",
       "FPS capture is off: EasyAntiCheat, Vanguard (Riot) detected. Capture compatibility is not verified "
       "with "
       "this anti-cheat.",
       Json::array(), true},
      {"the heuristic is no table product",
       assessment(true, {hit("Unrecognized anti-cheat (heuristic)", true)}), &eac_verified, false,
       "blocked_kernel_ac",
       "FPS capture is off: Unrecognized anti-cheat (heuristic) detected. Capture compatibility is not "
       "verified "
       "with this anti-cheat.",
       Json::array(), true},
      {"the production allowlist is empty", assessment(true, {hit("EasyAntiCheat", true)}), nullptr, false,
       "blocked_kernel_ac",
       "FPS capture is off: EasyAntiCheat detected. Capture compatibility is not verified with this "
       "anti-cheat.",
       Json::array(), true},
  };
  for (const Case& c : cases) {
    Json p = presentmon_capture_policy(c.assessment, c.allowlist);
    EXPECT_EQ(p["allowed"], c.allowed) << c.what;
    EXPECT_EQ(p["mode"], c.mode) << c.what;
    EXPECT_EQ(p["reason"], c.reason) << c.what;
    EXPECT_EQ(p["allowlisted"], c.allowlisted) << c.what;
    // This is the decision's own result, not a copy of the input flag: an active BattlEye with the
    // flag false comes out as true.
    EXPECT_EQ(p["kernel_anticheat"], c.kernel) << c.what;
    // The detections are carried over unchanged, with order and duplicates kept, although the
    // names in the reason are sorted and merged.
    EXPECT_EQ(p["detected"], c.assessment["detected"]) << c.what;
    EXPECT_TRUE(verify_capture_policy(p).first) << c.what;
  }
  // Checked after the loop, so it also shows that deciding with a custom allowlist left the
  // production one empty.
  EXPECT_TRUE(PRESENTMON_ETW_ALLOWLIST.empty());
}

// Starts from one genuine deny and changes one thing at a time. Faults in the provenance fields
// have their own messages; a change to the signed contents is found only by comparing signatures.
TEST_F(CapturePolicyTest, AnEditedOrHandBuiltPolicyIsRefused) {
  const Json minted = presentmon_capture_policy(assessment(true, {hit("BattlEye", true)}));
  // A valid policy gives no reason at all, which is different from an empty one.
  ASSERT_EQ(verify_capture_policy(minted), std::make_pair(true, std::optional<std::string>()));
  const auto& prov = minted["provenance"];
  EXPECT_EQ(prov["issuer"], "modules.anticheat");
  EXPECT_EQ(prov["version"], 1);
  EXPECT_EQ(prov["process"], platform::processes().current_process_id());
  // The signature is 64 lowercase hexadecimal digits, that is 32 bytes. The forged signature
  // further down has the same length and alphabet, so it is refused for its value and not for its
  // shape.
  EXPECT_EQ(prov["signature"].get<std::string>().size(), 64u);
  EXPECT_EQ(prov["signature"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);

  // A field-for-field copy, built in another key order, still verifies.
  Json copy = Json::object();
  std::vector<std::string> order = keys(minted);
  // Reversing the insertion order changes how the record prints but not what it says. It verifies
  // because the signed text is built with sorted keys.
  for (auto it = order.rbegin(); it != order.rend(); ++it) copy[*it] = minted[*it];
  EXPECT_TRUE(verify_capture_policy(copy).first);

  // Captured by value in the edits and built into the expected texts, so the cases hold whatever
  // pid this process has.
  const std::uint32_t self = platform::processes().current_process_id();
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string reason;
  };
  // Messages show a bad value in Python notation: text in quotes, a missing field as None, a truth
  // value as True. That makes the type visible, since the right pid stored as text is refused too,
  // and true does not pass for version 1. The invalid UTF-8 case shows that a failure inside
  // verification comes back as a refusal and does not escape as an exception.
  const Case cases[] = {
      {"allowed flipped", [](Json& p) { p["allowed"] = true; }, kMismatch},
      {"a detection dropped", [](Json& p) { p["detected"] = Json::array(); }, kMismatch},
      {"issued_at moved", [](Json& p) { p["issued_at"] = p["issued_at"].get<double>() + 1; }, kMismatch},
      {"issued_at removed", [](Json& p) { p.erase("issued_at"); }, kMismatch},
      {"a field added", [](Json& p) { p["supervised"] = true; }, kMismatch},
      {"signature of another record", [](Json& p) { p["provenance"]["signature"] = std::string(64, 'a'); },
       kMismatch},
      {"another process", [self](Json& p) { p["provenance"]["process"] = self + 1; },
       "policy was minted by process " + std::to_string(self + 1) + ", not this one (" +
           std::to_string(self) + ") — a capture policy does not survive being stored, sent or replayed"},
      {"process as text", [self](Json& p) { p["provenance"]["process"] = std::to_string(self); },
       "policy was minted by process '" + std::to_string(self) + "', not this one (" + std::to_string(self) +
           ") — a capture policy does not survive being stored, sent or replayed"},
      {"another issuer", [](Json& p) { p["provenance"]["issuer"] = "modules.elsewhere"; },
       "provenance issuer 'modules.elsewhere' is not 'modules.anticheat'"},
      {"no issuer", [](Json& p) { p["provenance"].erase("issuer"); },
       "provenance issuer None is not 'modules.anticheat'"},
      {"another version", [](Json& p) { p["provenance"]["version"] = 2; }, "unknown provenance version 2"},
      {"version as a truth value", [](Json& p) { p["provenance"]["version"] = true; },
       "unknown provenance version True"},
      {"empty signature", [](Json& p) { p["provenance"]["signature"] = ""; },
       "provenance block carries no signature"},
      {"signature as a number", [](Json& p) { p["provenance"]["signature"] = 5; },
       "provenance block carries no signature"},
      {"provenance removed", [](Json& p) { p.erase("provenance"); },
       "capture policy carries no provenance block — it was not minted by "
       "anticheat.presentmon_capture_policy() or "
       "anticheat.mint_supervised_test_policy()"},
      {"provenance as text", [](Json& p) { p["provenance"] = "signed"; },
       "capture policy carries no provenance block — it was not minted by "
       "anticheat.presentmon_capture_policy() or "
       "anticheat.mint_supervised_test_policy()"},
      {"text that has no JSON form", [](Json& p) { p["reason"] = "\xff"; },
       "capture policy could not be verified: runtime_error: the policy has no JSON text: invalid_utf8"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so edits do not pile up and an earlier fault cannot mask a later
    // one.
    Json p = minted;
    c.edit(p);
    auto [ok, why] = verify_capture_policy(p);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(why.value_or(""), c.reason) << c.what;
  }
  // Input that is not an object is refused before any field is read, and the message names its
  // type in Python terms.
  EXPECT_EQ(reason_of(Json::array()), "capture policy is list, not a dict");
  EXPECT_EQ(reason_of(Json()), "capture policy is NoneType, not a dict");
  EXPECT_EQ(reason_of(Json("policy")), "capture policy is str, not a dict");
}

TEST_F(CapturePolicyTest, APolicyLivesTenSeconds) {
  // The clock must be manual before minting, so that issued_at and every later check are read from
  // the same held time.
  sim::clock_control().set_manual(true);
  const Json p = presentmon_capture_policy(assessment(false));
  ASSERT_TRUE(verify_capture_policy(p).first);
  // The limit is inclusive: at 10 seconds the policy still verifies, and the further half second
  // makes it 10.5 and expired.
  sim::clock_control().advance(std::chrono::seconds(10));
  EXPECT_TRUE(verify_capture_policy(p).first);
  sim::clock_control().advance(std::chrono::milliseconds(500));
  // The contents are untouched and the signature still matches, so age alone causes this refusal.
  // Putting a later issued_at in the old record would not revive it, as that field is signed; only
  // minting again does.
  EXPECT_EQ(reason_of(p), "Capture policy expired");
  // The same decision minted again is current again.
  const Json fresh = presentmon_capture_policy(assessment(false));
  EXPECT_TRUE(verify_capture_policy(fresh).first);
  EXPECT_GT(fresh["issued_at"].get<double>(), p["issued_at"].get<double>());
}

// Pins the exact text that gets signed. Any change to spacing, key order or number format would
// alter the signature of every policy.
TEST_F(CapturePolicyTest, TheBodyIsSortedUnescapedJson) {
  const Json record = {{"b", 1}, {"a", {{"é", "—"}, {"c", 1.0}, {"d", 0.1}}}, {"provenance", {{"x", 1}}}};
  // The provenance block is left out, since it holds the signature made from this text. Keys are
  // sorted at both levels, non-ASCII text stays as it is, and 1.0 keeps its decimal part, so it
  // remains distinct from the integer 1.
  EXPECT_EQ(policy_body_blob(record), "{\"a\": {\"c\": 1.0, \"d\": 0.1, \"é\": \"—\"}, \"b\": 1}");
  // Text that is not valid UTF-8 has no such form, so this throws. verify_capture_policy turns the
  // same failure into a refusal with a reason.
  EXPECT_THROW(policy_body_blob(Json{{"a", "\xff"}}), std::runtime_error);
}

TEST_F(CapturePolicyTest, ALiveGameInAnOrdinaryFolderMayBeCaptured) {
  const std::uint32_t pid = start_quiet();
  ASSERT_NE(pid, 0u);
  // The target can be given by name in any letter case, by pid, or by both, and all three must
  // lead to the same process.
  for (const Json& p :
       {capture_policy_for_target(std::string("QUIET.EXE")), capture_policy_for_target(std::nullopt, pid),
        capture_policy_for_target(std::string("quiet.exe"), pid)}) {
    EXPECT_TRUE(p["allowed"].get<bool>()) << p.dump(1);
    EXPECT_EQ(p["mode"], "no_kernel_ac");
    ASSERT_TRUE(p.contains("target"));
    EXPECT_EQ(p["target"]["pid"], pid);
    // The name comes from the running process, not from the request: "QUIET.EXE" is recorded as
    // "quiet.exe".
    EXPECT_EQ(p["target"]["name"], "quiet.exe");
    EXPECT_EQ(p["target"]["path"], "C:\\Games\\Quiet\\quiet.exe");
    EXPECT_GT(p["target"]["created"].get<double>(), 1.6e9);
    EXPECT_TRUE(verify_capture_policy(p).first);
    // The target is covered by the signature.
    Json moved = p;
    // Pointing a valid permission at another process must break it; otherwise one approval could
    // be reused for any game.
    moved["target"]["pid"] = pid + 1;
    EXPECT_EQ(reason_of(moved), kMismatch);
  }
}

// Failures while finding or assessing the target do not throw to the caller. Each becomes a signed
// deny whose reason is a common prefix followed by the specific cause.
TEST_F(CapturePolicyTest, TargetResolutionFailuresAreSignedDenies) {
  const std::uint32_t pid = start_quiet();
  sim::SimProcess twin;
  twin.name = "twin.exe";
  twin.image_path = "C:\\Games\\Twin\\twin.exe";
  sim::add_process(sim().root(), twin);
  // The second process with the same image makes the name ambiguous. Resolution refuses to choose,
  // and gives the same answer as for a name that matches nothing.
  sim::add_process(sim().root(), twin);

  const std::string prefix = "Capture target assessment unavailable: ";
  struct Case {
    const char* what;
    Json policy;
    std::string detail;
  };
  // The policies are minted while this array is being built, from top to bottom. The last case
  // ends quiet.exe for good, so any case that needs that process alive must stand before it.
  const Case cases[] = {
      {"two live processes", capture_policy_for_target(std::string("twin.exe")),
       "Exactly one live game target is required"},
      {"none", capture_policy_for_target(std::string("absent.exe")),
       "Exactly one live game target is required"},
      {"an empty name", capture_policy_for_target(std::string("")),
       "Exactly one live game target is required"},
      {"neither name nor pid", capture_policy_for_target(), "Exactly one live game target is required"},
      {"a pid that names another image", capture_policy_for_target(std::string("other.exe"), pid),
       "Game target changed"},
      {"a pid that does not run", capture_policy_for_target(std::nullopt, 999999), "process_gone"},
      {"a pid as a truth value", capture_policy_for_target(std::nullopt, true), "invalid_pid"},
      {"an assessment that fails",
       capture_policy_for_target(
           std::string("quiet.exe"), Json(),
           [](std::string_view, std::string_view) -> Json { throw std::runtime_error("observer broke"); }),
       "observer broke"},
      {"a target that exits while assessed",
       capture_policy_for_target(std::string("quiet.exe"), Json(),
                                 [&](std::string_view name, std::string_view path) {
                                   // The assessment is completed while the process still runs, and
                                   // only then is the process ended. So the record itself is good,
                                   // and the deny can come only from looking at the target again
                                   // after the assessment.
                                   Json a = assess(name, path);
                                   sim::end_process(sim().root(), pid);
                                   return a;
                                 }),
       "Game target exited or changed"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.policy["allowed"].get<bool>()) << c.what;
    EXPECT_EQ(c.policy["mode"], "assessment_unavailable") << c.what;
    EXPECT_EQ(c.policy["reason"], prefix + c.detail) << c.what;
    // No target is recorded, even where a process was found before the failure, so a deny cannot
    // be read as a statement about a particular process.
    EXPECT_FALSE(c.policy.contains("target")) << c.what;
    EXPECT_TRUE(verify_capture_policy(c.policy).first) << c.what;
  }
}

// Covers the operator's override in three steps: the demand for a reason, the record and warning
// it leaves, and the test that tells a genuine override from a record that only claims to be one.
TEST_F(CapturePolicyTest, TheSupervisedTestPolicyNeedsAReasonAndItsSignature) {
  try {
    // The length is counted after trimming, so the spaces do not lift these 19 characters to the
    // required 20.
    mint_supervised_test_policy("  nineteen characters  ");  // 19 after trimming
    ADD_FAILURE() << "a short reason was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "mint_supervised_test_policy() requires an explicit, human-written reason of at least 20 characters "
        "stating who is supervising this capture and why the production anti-cheat gate is being bypassed. "
        "There is no default.");
  }
  EXPECT_THROW(mint_supervised_test_policy(""), std::invalid_argument);

  // Must exist before the minting call, since the warning checked below is written during that
  // call.
  testing::LogCapture log;
  const Json production =
      presentmon_capture_policy(assessment(true, {hit("EasyAntiCheat", true), hit("BattlEye", true)}));
  const std::string why = " Operator A. Tester supervises lab run 7 ";
  // The production decision is passed in to be overridden and is kept whole inside the new record,
  // so the deny that was bypassed stays on view and is signed with the rest.
  const Json p = mint_supervised_test_policy(why, production);
  EXPECT_TRUE(p["allowed"].get<bool>());
  EXPECT_EQ(p["mode"], "operator_supervised_compat_test");
  EXPECT_TRUE(p["supervised"].get<bool>());
  EXPECT_TRUE(p["kernel_anticheat"].get<bool>());
  EXPECT_EQ(p["detected"], production["detected"]);
  EXPECT_EQ(p["allowlisted"], Json::array());
  EXPECT_EQ(p["supervision_reason"], "Operator A. Tester supervises lab run 7");
  EXPECT_EQ(p["production_policy"], production);
  // Here the detected names keep the order of the assessment, EasyAntiCheat first, unlike the
  // sorted list in the production policy's own reason.
  EXPECT_EQ(
      p["reason"],
      "ONE-SHOT operator-supervised compatibility test — NOT a production capture decision and NOT a "
      "verification. Supervisor's stated reason: Operator A. Tester supervises lab run 7 | The production "
      "policy returned mode='blocked_kernel_ac' allowed=False (detected: EasyAntiCheat, BattlEye); this "
      "override applies only to the call it is passed to, and leaves PRESENTMON_ETW_ALLOWLIST untouched and "
      "still "
      "empty.");
  EXPECT_TRUE(is_supervised_policy(p));
  EXPECT_TRUE(PRESENTMON_ETW_ALLOWLIST.empty());
  bool warned = false;
  // Looks for one record with the right level and full text and ignores others, so unrelated log
  // lines do not break the test.
  for (const auto& r : log.records())
    if (r.level == core::log_hook::Level::warning &&
        r.message ==
            "SUPERVISED BYPASS: minting an operator-supervised PresentMon capture policy that overrides the "
            "production anti-cheat gate (production mode=blocked_kernel_ac allowed=False, detected: "
            "EasyAntiCheat, BattlEye). Reason given: Operator A. Tester supervises lab run 7")
      warned = true;
  EXPECT_TRUE(warned);

  // Exactly 20 characters, the shortest reason accepted. Without a production policy the mode and
  // verdict read None, and the kernel flag is false because there is nothing to take it from.
  const Json bare = mint_supervised_test_policy("twenty characters ok");
  EXPECT_FALSE(bare["kernel_anticheat"].get<bool>());
  EXPECT_TRUE(bare["production_policy"].is_null());
  EXPECT_NE(bare["reason"].get<std::string>().find("mode=None allowed=None (detected: none)"),
            std::string::npos);
  EXPECT_TRUE(is_supervised_policy(bare));
  // A malformed production policy does not stop minting. The entry without a name is shown as "?"
  // and kept, while the bare number 5 is dropped from both the text and the detected list.
  const Json odd = mint_supervised_test_policy(
      "twenty characters ok", Json{{"mode", "x"}, {"detected", Json::array({Json{{"kernel", true}}, 5})}});
  EXPECT_NE(odd["reason"].get<std::string>().find("mode='x' allowed=None (detected: ?)"), std::string::npos);
  EXPECT_EQ(odd["detected"], Json::array({Json{{"kernel", true}}}));

  // What a record says about itself proves nothing.
  Json claimed = {{"allowed", true}, {"mode", "operator_supervised_compat_test"}, {"supervised", true}};
  EXPECT_FALSE(is_supervised_policy(claimed));
  // Borrowing genuine provenance and its issue time does not help, because the signature was made
  // over the other record's contents.
  claimed["provenance"] = bare["provenance"];
  claimed["issued_at"] = bare["issued_at"];
  EXPECT_FALSE(is_supervised_policy(claimed));
  Json edited = bare;
  edited["supervision_reason"] = "somebody else entirely";
  EXPECT_FALSE(is_supervised_policy(edited));
  // The opposite case: a genuine signature on an ordinary permission. A supervised policy needs
  // both a valid signature and the supervised contents.
  EXPECT_FALSE(is_supervised_policy(presentmon_capture_policy(assessment(false))));
}

// The machine the program runs on by default: a play session under way.
class PlaySessionTest : public CapturePolicyTest {
  // Replaces the machine that the fixture simulates. The tests below then use processes that come
  // with this profile instead of adding their own.
  std::string profile() const override { return sim::default_profile; }
};

TEST_F(PlaySessionTest, OneGameMayBeCapturedTheOtherIsProtectedAndTheBackgroundAppsRun) {
  const Json capturable = capture_policy_for_target(std::string("SkylineRally.exe"));
  EXPECT_TRUE(capturable["allowed"].get<bool>()) << capturable.dump(1);
  EXPECT_EQ(capturable["mode"], "no_kernel_ac");
  // This pid is fixed by the profile, so renumbering its processes means changing this line as
  // well.
  EXPECT_EQ(capturable["target"]["pid"], 8344);

  const Json protected_game = capture_policy_for_target(std::string("r5apex.exe"));
  EXPECT_FALSE(protected_game["allowed"].get<bool>());
  EXPECT_EQ(protected_game["mode"], "blocked_kernel_ac") << protected_game.dump(1);
  EXPECT_TRUE(protected_game["kernel_anticheat"].get<bool>());

  // Its anti-cheat is installed on the machine, not running: it blocks no other game.
  const Json system = assess();
  // With no arguments the assessment covers the machine and not one game. An installed product is
  // listed separately and leaves the kernel flag false, which is why the unprotected game above
  // stays capturable.
  EXPECT_FALSE(system["kernel_anticheat"].get<bool>());
  EXPECT_EQ(system["installed_anticheat"], Json::array({"EasyAntiCheat"}));

  std::set<std::string> running;
  // A set, because an application may run as several processes and only its presence matters. The
  // names are compared exactly, including letter case.
  for (const auto& e : platform::processes().snapshot_processes().value) running.insert(e.exe_file);
  for (const char* app :
       {"Discord.exe", "jusched.exe", "chrome.exe", "Spotify.exe", "OneDrive.exe", "steam.exe"})
    EXPECT_TRUE(running.count(app)) << app;
}

}  // namespace
}  // namespace tavrin::observe

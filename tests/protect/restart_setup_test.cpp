// The restart setup coordinator over a scripted adapter, an in-memory store
// and a scripted boot identity: what begin decides and saves before each
// write, the record rules, saving and its read-back, the proof of a restart,
// the restart choice, the measurement, the preference and the restore.
#include "protect/restart_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sim_fixture.h"

namespace tavrin::protect::restart_setup {
namespace {

// Two results are equal exactly when v is, so reg(1) and reg(0) can stand for the original and the
// target of one setting.
Json reg(int v) { return Json{{"state", "value"}, {"value", v}, {"type", 4}}; }

// Four settings that stand at their originals until applied.
struct FakeAdapter : SetupAdapter {
  // No start value equals what target() returns for its id: memory_integrity goes from 1 to 0,
  // game_mode from 0/0 to 1/1, windowed_optimizations from absent to "1", visual_effects from 1 to
  // 0. A test that wants a setting already in place has to change it here first.
  std::map<std::string, Json> now = {{"memory_integrity", reg(1)},
                                     {"game_mode", Json{{"auto", reg(0)}, {"allow", reg(0)}}},
                                     {"windowed_optimizations", Json{{"state", "absent"}}},
                                     {"visual_effects", reg(1)}};
  // Answers are used in order and the last one stays. With two answers the first ask gets the
  // first and each later ask the second; with a single answer every ask gets the same.
  std::map<std::string, std::deque<Json>> policies;  // scripted answers, then allowed
  // An entry replaces the comparison in active(), so a test can have a setting at its target that
  // Windows does not yet use.
  std::map<std::string, Json> active_answer;         // default: true when the state matches
  // An entry replaces the whole write: now stays as it was unless the function changes it, which
  // is how a reported success without a write is made.
  std::map<std::string, std::function<Json()>> apply_answer;
  // Runs after the call is logged and before its answer is worked out, so a hook can change now,
  // look at the saves so far, or throw in place of the call.
  std::function<void(const std::string& call)> on_call;
  Json restart_answer = Json{{"ok", true}, {"message", "Restarting"}};
  std::vector<std::string> calls;

  void call(const std::string& c) {
    calls.push_back(c);
    if (on_call) on_call(c);
  }
  Json policy(const std::string& id) override {
    call("policy:" + id);
    auto& q = policies[id];
    if (!q.empty()) {
      Json a = q.front();
      // Keeps the last answer in the queue; popping it would let a refusal turn into the default
      // permission on the next ask.
      if (q.size() > 1) q.pop_front();
      return a;
    }
    // By default memory_integrity alone needs a restart, so whether a selection contains it
    // decides between pending_restart and going straight on.
    return Json{{"allowed", true}, {"reboot", id == "memory_integrity"}, {"reason", ""}};
  }
  Json capture(const std::string& id) override {
    call("capture:" + id);
    // An unknown id throws here rather than adding an empty setting to the map.
    return now.at(id);
  }
  Json target(const std::string& id) override {
    // Logged directly and not through call(), so on_call does not fire. Reading a target therefore
    // never trips a hook, even one that throws on everything.
    calls.push_back("target:" + id);
    if (id == "memory_integrity" || id == "visual_effects") return reg(0);
    if (id == "game_mode") return Json{{"auto", reg(1)}, {"allow", reg(1)}};
    return Json{{"state", "value"}, {"value", "1"}};
  }
  Json apply(const std::string& id) override {
    call("apply:" + id);
    if (apply_answer.count(id)) return apply_answer[id]();
    // The write puts the setting exactly at its target, so a later capture() or active() agrees
    // with it. It also leaves a "target:" entry in the log after the "apply:" one.
    now[id] = target(id);
    return Json{{"ok", true}, {"message", "Configuration saved and verified."}};
  }
  Json active(const std::string& id, const Json& state, const Json&) override {
    call("active:" + id);
    if (active_answer.count(id)) return active_answer[id];
    // Compares the present setting with the state that is passed in, not with the target, so the
    // same answer serves a check of targets after a setup and of originals after a restore.
    return same(now.at(id), state);
  }
  Json request_restart() override {
    call("restart");
    return restart_answer;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind from position 0 is a starts-with test: "apply:" counts the writes of all settings,
    // "apply:game_mode" those of one.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

// Joins the coordinator under test to its fakes. The store is a plain Json value and the boot
// identity a plain optional, both read afresh through lambdas, so a test can swap the record or
// "restart Windows" between two calls by assigning to a member.
class Coordinator : public testing::SimTest {
 protected:
  FakeAdapter adapter;
  // Null means that nothing was ever saved. Tests also assign hand-made records here to start from
  // a chosen state.
  Json stored = nullptr;
  // Holds each record as it was handed over, including refused saves and those that tamper alters
  // on the way in.
  std::vector<Json> saves;
  bool save_answer = true;
  std::function<Json(const Json&)> tamper;  // what a save really stores
  // Assigning another text plays a restart; reset() plays a system that gives no boot identity.
  std::optional<std::string> boot = "boot-1";
  RestartSetup setup{adapter, SetupStore{[this] { return stored; },
                                         [this](const Json& r) {
                                           saves.push_back(r);
                                           // Saves go into the same log as the adapter calls, so
                                           // their order relative to the writes can be checked.
                                           // Pushing directly keeps on_call out of it.
                                           adapter.calls.push_back("save");
                                           // A refused save leaves the old record in place. With
                                           // tamper set the save still answers true while
                                           // something else is stored, which only a read-back can
                                           // notice.
                                           if (save_answer) stored = tamper ? tamper(r) : r;
                                           return save_answer;
                                         },
                                         [this] { return boot; }}};

  // Names no actions, unlike the overload that takes a list of ids, and so covers the full set. A
  // null baseline is accepted; a baseline that is present must be qualified.
  SetupView begin_all(Json baseline = nullptr) {
    return setup.begin({.consent = true, .baseline = baseline});
  }
  // The result refers into v, so the view has to outlive it. A missing row throws and so fails the
  // test with the id in the message.
  static const Json& row(const SetupView& v, const std::string& id) {
    for (const Json& r : v.data["rows"])
      if (r["id"] == id) return r;
    throw std::runtime_error("no row " + id);
  }
  static Json baseline() {
    // Evidence has to fit these values later: baseline_id "b1", the same metric and context, and a
    // before of 120.
    return Json{{"evidence_id", "b1"},
                {"metric", "fps"},
                {"value", 120},
                {"context", {{"game", "x"}}},
                {"qualified", true}};
  }
  // A started record that waits for its restart.
  void pending() {
    // The default policy gives memory_integrity a restart, which is what brings the full set to
    // pending_restart. A failed ASSERT leaves only this helper, and the calling test goes on.
    const SetupView v = begin_all(baseline());
    ASSERT_EQ(v.data["phase"], "pending_restart") << v.data.dump();
  }
};

TEST_F(Coordinator, NothingStoredIsTheDefaultView) {
  const SetupView v = setup.status();
  const Json& d = v.data;
  EXPECT_EQ(d["phase"], "ready");
  EXPECT_EQ(d["enabled"], true);
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["restored"], false);
  EXPECT_EQ(d["mode"], "apply");
  EXPECT_EQ(d["rows"], Json::array());
  for (const char* f : {"preference_saved", "restart_required", "can_restart", "can_verify", "measured"})
    EXPECT_EQ(d[f], false) << f;
  EXPECT_FALSE(d.contains("reason"));
  EXPECT_EQ(d["labels"], (Json{{"memory_integrity", "Memory integrity"},
                               {"game_mode", "Windows Game Mode"},
                               {"windowed_optimizations", "Windowed game optimizations"},
                               {"visual_effects", "Reduced appearance effects"}}));
  // Reading the status may look up targets but must not ask for policy, capture, check or write
  // anything.
  for (const std::string& c : adapter.calls) EXPECT_EQ(c.rfind("target:", 0), 0u) << c;
  EXPECT_TRUE(saves.empty());
}

TEST_F(Coordinator, BeginRefusalsAnswerTheirTextAndSaveNothing) {
  // Each run first arranges its own fault and then begins, because the loop below resets the
  // store, boot and adapter just before calling it.
  struct Case {
    const char* name;
    std::function<SetupView()> run;
    std::string text;
  };
  const std::string unauthorized = "Setup was not authorized or has already been started";
  const std::string selection = "Choose only fixed setup actions, without duplicates";
  const std::string qualified = "A qualified pre-change baseline is required";
  const std::string no_boot = "A reliable boot identity is unavailable";
  const std::string no_policy = "Action policy is unavailable";
  auto with_record = [this](Json patch) {
    Json r = default_record();
    // Starts from a record that passes the rules, so the refusal comes from the patched field and
    // not from a malformed record.
    r.update(patch);
    stored = r;
  };
  auto bad_baseline = [this](Json patch) {
    Json b = baseline();
    // update() overwrites key by key and does not drop keys, so a patch of null leaves the key in
    // place with a null value.
    b.update(patch);
    return begin_all(b);
  };
  auto bad_policy = [this](Json answer) {
    // One scripted answer holds for every ask, and it must be rejected while policies are being
    // gathered, before the first save.
    adapter.policies["visual_effects"] = {answer};
    return begin_all();
  };
  const std::vector<Case> cases = {
      {"no consent", [this] { return setup.begin({.consent = false}); }, unauthorized},
      {"consent not a boolean", [this] { return setup.begin({.consent = 1}); }, unauthorized},
      {"disabled",
       [&] {
         with_record({{"enabled", false}});
         return begin_all();
       },
       unauthorized},
      {"restored",
       [&] {
         with_record({{"restored", true}});
         return begin_all();
       },
       unauthorized},
      {"started",
       [&] {
         // Sets operation, boot and phase together, since an operation without a boot would be
         // stopped as an invalid record instead of as one already started.
         with_record({{"operation_id", std::string(32, 'a')}, {"boot", "boot-0"}, {"phase", "complete"}});
         return begin_all();
       },
       unauthorized},
      {"empty selection", [this] { return setup.begin(Json::array(), {.consent = true}); }, selection},
      {"repeated id",
       [this] {
         return setup.begin({"game_mode", "game_mode"}, {.consent = true});
       },
       selection},
      {"unknown id",
       [this] {
         return setup.begin({"game_mode", "hags"}, {.consent = true});
       },
       selection},
      {"boolean value",
       [&] {
         return bad_baseline({{"value", true}});
       },
       qualified},
      {"zero value",
       [&] {
         return bad_baseline({{"value", 0}});
       },
       qualified},
      {"qualified 1",
       [&] {
         // The number 1 does not pass for true here, just as it does not for consent above.
         return bad_baseline({{"qualified", 1}});
       },
       qualified},
      {"no context",
       [&] {
         return bad_baseline({{"context", nullptr}});
       },
       qualified},
      {"empty boot",
       [this] {
         boot = "";
         return begin_all();
       },
       no_boot},
      {"129 characters",
       [this] {
         boot = std::string(129, 'b');
         return begin_all();
       },
       no_boot},
      {"no boot",
       [this] {
         boot.reset();
         return begin_all();
       },
       no_boot},
      {"policy not an object", [&] { return bad_policy(Json::array()); }, no_policy},
      {"allowed a text",
       [&] {
         return bad_policy({{"allowed", "yes"}, {"reboot", false}});
       },
       no_policy},
      {"no reboot",
       [&] {
         return bad_policy({{"allowed", true}});
       },
       no_policy},
      {"context a list",
       [&] {
         return bad_policy({{"allowed", true}, {"reboot", false}, {"context", {1}}});
       },
       no_policy},
      {"null capture",
       [this] {
         // Null means that the original could not be read. Begin must stop, because without an
         // original there would be nothing to restore to.
         adapter.now["windowed_optimizations"] = nullptr;
         return begin_all();
       },
       "Exact original is unreadable: windowed_optimizations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored = nullptr;
    boot = "boot-1";
    // Assigns into the same object, so the coordinator keeps its adapter while the settings,
    // scripts and call log start over.
    adapter = FakeAdapter();
    const Json before = stored;
    saves.clear();
    const SetupView v = c.run();
    EXPECT_EQ(v.data.value("reason", ""), c.text);
    EXPECT_EQ(v.data["ok"], false);
    // No refusal may leave a trace: a saved record would count as a started setup and block the
    // next attempt.
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(adapter.count("apply:"), 0u);
  }
}

TEST_F(Coordinator, BeginSavesEveryOriginalFirstAndTheRestartRowBeforeItsWrite) {
  std::vector<std::string> phases_at_apply;
  // The hook looks at the saves at the moment of the write, which the final record could not show.
  // The row must already say apply_pending, attempted and needs_reboot, so that a stop during the
  // write leaves a record that knows about it.
  adapter.on_call = [&](const std::string& c) {
    if (c == "apply:memory_integrity") {
      ASSERT_FALSE(saves.empty());
      const Json& last = saves.back();
      phases_at_apply.push_back(last["phase"].get<std::string>());
      EXPECT_EQ(last["rows"][0]["state"], "apply_pending");
      EXPECT_EQ(last["rows"][0]["needs_reboot"], true);
      EXPECT_EQ(last["rows"][0]["attempted"], true);
    }
  };
  const SetupView v = begin_all(baseline());
  // The first save holds every captured original and nothing was written before it.
  ASSERT_FALSE(saves.empty());
  for (const Json& r : saves.front()["rows"]) {
    EXPECT_EQ(r["state"], "captured");
    EXPECT_TRUE(r.contains("prior"));
  }
  const auto first_save = std::find(adapter.calls.begin(), adapter.calls.end(), "save");
  // The search ends at first_save and returns that end when it finds nothing, so equality means
  // that no such write came before the first save.
  EXPECT_EQ(std::find(adapter.calls.begin(), first_save, "apply:memory_integrity"), first_save);
  // One entry also shows that the setting was written once.
  EXPECT_EQ(phases_at_apply, std::vector<std::string>{"pending_restart"});
  EXPECT_EQ(v.data["phase"], "pending_restart");
  EXPECT_EQ(v.data["restart_required"], true);
  EXPECT_EQ(v.data["can_restart"], true);
  EXPECT_EQ(v.data["can_verify"], false);
  // Applied means written and read back; the row turns active only after the new boot below.
  EXPECT_EQ(row(v, "memory_integrity")["state"], "applied");
  EXPECT_EQ(row(v, "game_mode")["state"], "applied");
  EXPECT_EQ(v.data["operation_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(v.data["boot"], "boot-1");

  // The same boot proves nothing; a new one is stored once and the settings are checked.
  const std::size_t saved = saves.size();
  // The record was begun under boot-1 and the identity is still boot-1, so the check is refused
  // and nothing is saved.
  EXPECT_EQ(setup.verify_after_restart().data["reason"], "A full Windows restart has not been verified");
  EXPECT_EQ(saves.size(), saved);
  boot = "boot-2";
  const SetupView after = setup.verify_after_restart();
  EXPECT_EQ(after.data["verified_boot"], "boot-2");
  EXPECT_EQ(after.data["phase"], "awaiting_measurement");
  EXPECT_EQ(row(after, "memory_integrity")["state"], "active");
  EXPECT_EQ(row(after, "memory_integrity")["reason"], "Activation verified");
  EXPECT_EQ(after.data["can_verify"], false);

  // Comparable evidence finishes the setup.
  Json evidence = {{"qualified", true}, {"evidence_id", "a1"}, {"baseline_id", "b1"},       {"metric", "fps"},
                   {"before", 120.0},   {"after", 131.5},      {"context", {{"game", "x"}}}};
  // The evidence fits the baseline: baseline_id is b1, metric and context are equal, and before
  // 120.0 matches the stored 120 although one is a float and the other an integer. Its own id, a1,
  // differs from b1.
  const SetupView done = setup.record_measurement(evidence);
  EXPECT_EQ(done.data["phase"], "complete");
  EXPECT_EQ(done.data["measurement_scope"], "batch");
  EXPECT_EQ(done.data["measured"], true);
  EXPECT_EQ(done.data["ok"], true);
}

TEST_F(Coordinator, PolicyRefusalsAndSettingsAlreadyInPlace) {
  {
    SCOPED_TRACE("every action refused");
    for (const std::string& id : ACTION_IDS)
      adapter.policies[id] = {{{"allowed", false}, {"reboot", false}, {"reason", "No " + id}}};
    const SetupView v = begin_all();
    // With nothing applied there is no restart to wait for and nothing to measure, so the setup
    // ends at once.
    EXPECT_EQ(v.data["phase"], "complete");
    for (const std::string& id : ACTION_IDS) {
      EXPECT_EQ(row(v, id)["state"], "skipped");
      EXPECT_EQ(row(v, id)["reason"], "No " + id);
      // A refused action is never captured, so its row has no original to go back to.
      EXPECT_FALSE(row(v, id).contains("prior"));
    }
    EXPECT_EQ(adapter.count("capture:"), 0u);
  }
  {
    SCOPED_TRACE("at the target: active, and not yet active");
    stored = nullptr;
    adapter = FakeAdapter();
    adapter.now["visual_effects"] = reg(0);
    adapter.now["memory_integrity"] = reg(0);
    // The value is already at its target but not in use yet. The row becomes applied and waits for
    // the restart without a write, while visual_effects, in place and in use, is already_active.
    adapter.active_answer["memory_integrity"] = false;
    const SetupView v = setup.begin({"visual_effects", "memory_integrity"}, {.consent = true});
    EXPECT_EQ(row(v, "visual_effects")["state"], "already_active");
    EXPECT_EQ(row(v, "visual_effects")["attempted"], false);
    EXPECT_EQ(row(v, "memory_integrity")["state"], "applied");
    EXPECT_EQ(row(v, "memory_integrity")["needs_reboot"], true);
    EXPECT_EQ(row(v, "memory_integrity")["attempted"], false);
    EXPECT_EQ(adapter.count("apply:"), 0u);
    EXPECT_EQ(v.data["phase"], "pending_restart");
  }
  {
    SCOPED_TRACE("refused between the two asks");
    stored = nullptr;
    adapter = FakeAdapter();
    // Policy is asked once before the capture and again before the write. The second answer
    // carries no reason of its own, so the row gets the text "Policy changed".
    adapter.policies["game_mode"] = {{{"allowed", true}, {"reboot", false}},
                                     {{"allowed", false}, {"reboot", false}}};
    const SetupView v = setup.begin({"game_mode"}, {.consent = true});
    EXPECT_EQ(row(v, "game_mode")["state"], "skipped");
    EXPECT_EQ(row(v, "game_mode")["reason"], "Policy changed");
    EXPECT_EQ(v.data["phase"], "complete");
  }
  {
    SCOPED_TRACE("restart need changed between the two asks");
    stored = nullptr;
    adapter = FakeAdapter();
    // Here the second answer still allows the action but now wants a restart. The plan that was
    // saved no longer holds, so the operation stops with the row still captured.
    adapter.policies["game_mode"] = {{{"allowed", true}, {"reboot", false}},
                                     {{"allowed", true}, {"reboot", true}}};
    const SetupView v = setup.begin({"game_mode"}, {.consent = true});
    EXPECT_EQ(v.data["reason"], "Action restart policy changed before apply");
    EXPECT_EQ(row(v, "game_mode")["state"], "captured");
    EXPECT_EQ(adapter.count("apply:"), 0u);
  }
}

TEST_F(Coordinator, ASettingChangedBeforeItsWriteOrAWriteThatDoesNotReadBackFails) {
  {
    SCOPED_TRACE("changed outside");
    int captures = 0;
    adapter.on_call = [&](const std::string& c) {
      // The first capture is the saved original, the second the check just before the write. The
      // hook runs before the capture answers, so the second one already shows auto as 5 against
      // the saved 0.
      if (c == "capture:game_mode" && ++captures == 2) adapter.now["game_mode"]["auto"] = reg(5);
    };
    const SetupView v = setup.begin({"game_mode", "visual_effects"}, {.consent = true});
    EXPECT_EQ(row(v, "game_mode")["state"], "failed");
    EXPECT_EQ(row(v, "game_mode")["reason"], "Setting changed outside this setup");
    EXPECT_EQ(v.data["phase"], "failed");
    // The failure also stops the action after it: visual_effects is not written either.
    EXPECT_EQ(adapter.count("apply:"), 0u);
    EXPECT_EQ(stored["phase"], "failed");
  }
  struct Case {
    const char* name;
    std::function<Json()> answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"refused",
       [] {
         return Json{{"ok", false}, {"message", "Automatic setup was cancelled."}};
       },
       "Automatic setup was cancelled."},
      {"not an object", [] { return Json("done"); }, "Apply not verified"},
      {"ok not exactly true",
       [] {
         return Json{{"ok", 1}};
       },
       "Apply not verified"},
      {"ok without the write",
       [] {
         // The fake answers success but leaves visual_effects at 1. The setting is read again
         // after the write, and 1 is not the target 0, so the reported success does not count.
         return Json{{"ok", true}, {"message", "Configuration saved and verified."}};
       },
       "Apply not verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored = nullptr;
    adapter = FakeAdapter();
    adapter.apply_answer["visual_effects"] = c.answer;
    const SetupView v = setup.begin({"visual_effects", "game_mode"}, {.consent = true});
    EXPECT_EQ(row(v, "visual_effects")["state"], "failed");
    EXPECT_EQ(row(v, "visual_effects")["reason"], c.reason);
    // Actions after a failed one stay captured: their originals are known and they were not
    // touched.
    EXPECT_EQ(row(v, "game_mode")["state"], "captured");
    EXPECT_EQ(v.data["phase"], "failed");
    EXPECT_EQ(adapter.count("apply:game_mode"), 0u);
  }
}

TEST_F(Coordinator, SavesAreCanonicalAndReadBack) {
  {
    SCOPED_TRACE("saved in canonical form");
    begin_all();
    // The stored text must not depend on the order in which fields were set, so a saved record
    // dumps to its canonical form unchanged.
    for (const Json& s : saves) EXPECT_EQ(canonical(s), s.dump());
  }
  {
    SCOPED_TRACE("a refused save");
    stored = nullptr;
    adapter = FakeAdapter();
    save_answer = false;
    const SetupView v = begin_all();
    EXPECT_EQ(v.data["reason"], "Setup intent was not durably saved and verified");
    EXPECT_EQ(v.data["phase"], "ready");  // the record as it reads: nothing stored
    EXPECT_EQ(adapter.count("apply:"), 0u);
    save_answer = true;
  }
  {
    SCOPED_TRACE("a read-back that differs");
    stored = nullptr;
    adapter = FakeAdapter();
    // The save answers true but a changed record is stored, so the read-back has to catch it.
    tamper = [](const Json& r) {
      Json t = r;
      t["enabled"] = false;
      return t;
    };
    const SetupView v = setup.set_enabled(true);
    EXPECT_EQ(v.data["reason"], "Setup intent was not durably saved and verified");
    // The view shows what is really stored, not the preference that was asked for.
    EXPECT_EQ(v.data["enabled"], false);
    EXPECT_EQ(v.data["preference_saved"], false);
    tamper = {};
  }
  {
    SCOPED_TRACE("the size limit");
    // Builds a record of an exact size. The base is measured with an empty pad, so key and quotes
    // are already counted and each x adds one byte: a base of B gets 65536 - B letters and comes
    // to 65536.
    auto sized = [](std::size_t bytes) {
      Json r = default_record();
      r["pad"] = "";
      const std::size_t base = canonical(r).size();
      r["pad"] = std::string(bytes - base, 'x');
      return r;
    };
    // Exactly 65536 bytes still pass; one more is refused below.
    stored = sized(65536);
    EXPECT_EQ(setup.status().data["ok"], true);
    stored = sized(65537);
    const SetupView v = setup.status();
    EXPECT_EQ(v.data["reason"], "Setup record exceeds its size limit");
    EXPECT_EQ(v.data["phase"], "failed");
    stored = nullptr;
    Json big = baseline();
    // The padding alone is as long as the limit, so the record around it must exceed it. Begin has
    // to notice this before it saves.
    big["context"]["pad"] = std::string(65536, 'y');
    saves.clear();
    EXPECT_EQ(begin_all(big).data["reason"], "Setup record exceeds its size limit");
    EXPECT_TRUE(saves.empty());
  }
}

TEST_F(Coordinator, EveryRecordRuleStopsEveryOperationOnTheFallbackView) {
  // A record that passes as it stands, so that each case below breaks one thing and its text can
  // be traced to that change.
  Json good = default_record();
  good["operation_id"] = std::string(32, 'c');
  good["boot"] = "boot-0";
  good["phase"] = "pending_restart";
  good["rows"] = {{{"id", "memory_integrity"},
                   {"state", "applied"},
                   {"reboot", true},
                   {"attempted", true},
                   {"needs_reboot", true},
                   {"context", Json::object()},
                   {"reason", ""},
                   {"prior", reg(1)},
                   {"target", reg(0)}}};
  // The check hands back an equal record when all is in order. It looks up targets through the
  // function it is given, which is how a moved target is found.
  ASSERT_TRUE(same(check_record(good, [this](const std::string& id) { return adapter.target(id); }), good));
  struct Case {
    const char* name;
    std::function<void(Json&)> damage;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"schema 2", [](Json& r) { r["schema"] = 2; }, "Invalid setup record"},
      {"schema true", [](Json& r) { r["schema"] = true; }, "Invalid setup record"},
      {"unknown phase", [](Json& r) { r["phase"] = "done"; }, "Invalid setup record"},
      {"five rows",
       [](Json& r) {
         // One row more than the four known settings. The entries are not even rows, yet the
         // answer names the record and not an action.
         r["rows"] = Json::array({1, 2, 3, 4, 5});
       },
       "Invalid setup record"},
      {"upper-case operation", [](Json& r) { r["operation_id"] = std::string(32, 'C'); },
       "Invalid setup operation"},
      {"no boot", [](Json& r) { r["boot"] = nullptr; }, "Setup boot identity is missing"},
      {"verified is boot", [](Json& r) { r["verified_boot"] = "boot-0"; }, "Setup boot identity is missing"},
      {"rows without operation", [](Json& r) { r["operation_id"] = nullptr; },
       "Setup boot identity is missing"},
      {"odd choice", [](Json& r) { r["restart_choice"] = "soon"; }, "Setup boot identity is missing"},
      {"unknown action", [](Json& r) { r["rows"][0]["id"] = "hags"; }, "Invalid setup action"},
      {"restart not needed", [](Json& r) { r["rows"][0]["reboot"] = false; }, "Invalid setup action"},
      {"context a list", [](Json& r) { r["rows"][0]["context"] = Json::array(); }, "Invalid setup action"},
      {"target moved", [](Json& r) { r["rows"][0]["target"] = reg(2); },
       "Setup target no longer matches its fixed action"},
      {"null prior", [](Json& r) { r["rows"][0]["prior"] = nullptr; }, "Setup original is unreadable"},
      {"no prior", [](Json& r) { r["rows"][0].erase("prior"); }, "Setup original is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json bad = good;
    c.damage(bad);
    // Each of these reads the record first, so the record's error must win over their own. An
    // empty measurement, for example, would otherwise be refused for its evidence.
    const std::vector<std::function<SetupView()>> operations = {
        [&] { return setup.status(); },
        [&] { return begin_all(); },
        [&] { return setup.verify_after_restart(); },
        [&] { return setup.choose_restart("later"); },
        [&] { return setup.record_measurement(Json::object()); },
        [&] { return setup.set_enabled(true); },
        [&] { return setup.disable(); },
        [&] { return setup.mark_restored(); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
      // The same damaged record is put back for each operation, so that one cannot influence the
      // next.
      stored = bad;
      saves.clear();
      const SetupView v = operations[i]();
      EXPECT_EQ(v.data.value("reason", ""), c.text) << i;
      EXPECT_EQ(v.data["phase"], "failed");
      // The fallback view shows enabled as false, unlike the view of an empty store, which shows
      // true.
      EXPECT_EQ(v.data["enabled"], false);
      EXPECT_EQ(v.data["rows"], Json::array());
      EXPECT_EQ(v.data["can_restart"], false);
      EXPECT_EQ(v.data["can_verify"], false);
      EXPECT_TRUE(saves.empty());
      // The damaged record stays as found and is not replaced by a default, so the originals in it
      // are not lost.
      EXPECT_EQ(stored, bad);
    }
  }
}

TEST_F(Coordinator, TheSettingsCheckFailsRowsLeftBehindAndStatesThatDoNotHold) {
  // A setup cut off halfway: one row captured but never written, one with its write begun and its
  // result unknown. The record's boot-0 differs from the current boot-1, so the restart counts as
  // proven.
  Json r = default_record();
  r["operation_id"] = std::string(32, 'd');
  r["boot"] = "boot-0";
  r["phase"] = "verifying";
  r["rows"] = {{{"id", "visual_effects"},
                {"state", "captured"},
                {"reboot", false},
                {"attempted", false},
                {"needs_reboot", false},
                {"context", Json::object()},
                {"reason", ""},
                {"prior", reg(1)},
                {"target", reg(0)}},
               {{"id", "game_mode"},
                {"state", "apply_pending"},
                {"reboot", false},
                {"attempted", true},
                {"needs_reboot", false},
                {"context", Json::object()},
                {"reason", ""},
                {"prior", Json{{"auto", reg(0)}, {"allow", reg(0)}}},
                {"target", Json{{"auto", reg(1)}, {"allow", reg(1)}}}}};
  stored = r;
  SetupView v = setup.verify_after_restart();
  EXPECT_EQ(row(v, "visual_effects")["reason"], "Setup stopped before this action was applied");
  // The write never reached the fake, so game_mode is still 0/0 and does not match its target of
  // 1/1.
  EXPECT_EQ(row(v, "game_mode")["reason"], "Target or active Windows state could not be verified");
  EXPECT_EQ(v.data["phase"], "failed");
  // A failed check can be repeated, because a setting may still reach its target later.
  EXPECT_EQ(v.data["can_verify"], true);
  // The write landed after all: checked again like any other row.
  adapter.now["game_mode"] = adapter.target("game_mode");
  // The row that was never written is removed, so the phase now depends on game_mode alone. The
  // second check runs under the same boot as the first.
  stored["rows"].erase(0);
  v = setup.verify_after_restart();
  EXPECT_EQ(row(v, "game_mode")["state"], "active");
  EXPECT_EQ(v.data["phase"], "awaiting_measurement");
}

TEST_F(Coordinator, TheRestartChoice) {
  EXPECT_EQ(setup.choose_restart("soon").data["reason"], "Choose Restart now or Later");
  // With nothing stored there is no restart to ask for, so this does not reach the adapter.
  EXPECT_EQ(setup.choose_restart("now").data["reason"], "No new restart request is available");
  pending();
  EXPECT_EQ(setup.choose_restart("later").data["restart_choice"], "later");
  EXPECT_EQ(stored["restart_choice"], "later");

  // A clear refusal means that no restart is coming, so the choice goes back to null and the user
  // may ask again.
  adapter.restart_answer = Json{{"ok", false}, {"message", "denied"}};
  SetupView v = setup.choose_restart("now");
  EXPECT_EQ(v.data["reason"], "Restart request was not confirmed; restart Windows manually");
  EXPECT_TRUE(v.data["restart_choice"].is_null());
  EXPECT_EQ(v.data["can_restart"], true);

  // An answer that is not an object leaves it open whether a restart is under way. The choice
  // stays "now" and blocks a second request.
  adapter.restart_answer = Json("sure");
  v = setup.choose_restart("now");
  EXPECT_EQ(v.data["reason"], "Restart request was not confirmed; restart Windows manually");
  EXPECT_EQ(v.data["restart_choice"], "now");
  EXPECT_EQ(v.data["can_restart"], false);
  EXPECT_EQ(setup.choose_restart("now").data["reason"], "No new restart request is available");
  // The two requests are the denied one and the unclear one. The first and the last "now" were
  // turned down before the adapter was asked.
  EXPECT_EQ(adapter.count("restart"), 2u);
}

TEST_F(Coordinator, MeasurementsNeedComparableEvidence) {
  const Json good = {{"qualified", true},         {"evidence_id", "a1"}, {"baseline_id", "b1"},
                     {"metric", "fps"},           {"before", 120},       {"after", 130},
                     {"context", {{"game", "x"}}}};
  const std::string unavailable = "Comparable qualified before/after evidence is unavailable";
  EXPECT_EQ(setup.record_measurement(good).data["reason"], unavailable);  // not awaiting
  // Awaiting, without a baseline.
  setup.begin({"visual_effects"}, {.consent = true});
  ASSERT_EQ(stored["phase"], "awaiting_measurement");
  EXPECT_EQ(setup.record_measurement(good).data["reason"], unavailable);
  // With one: each break of the rules.
  stored["baseline"] = baseline();
  // Each patch breaks one link to the baseline: 119 is not its value of 120, b1 as evidence would
  // compare the baseline with itself, b2 names another baseline, and "true" is a text.
  for (const Json& patch : {Json{{"before", 119}}, Json{{"evidence_id", "b1"}}, Json{{"baseline_id", "b2"}},
                            Json{{"metric", "p1"}}, Json{{"qualified", "true"}}, Json{{"after", 0}},
                            Json{{"context", {{"game", "y"}}}}}) {
    Json e = good;
    e.update(patch);
    EXPECT_EQ(setup.record_measurement(e).data["reason"], unavailable) << patch.dump();
    // Refused evidence must not use up the chance to measure; the good evidence is accepted
    // afterwards from this same phase.
    EXPECT_EQ(stored["phase"], "awaiting_measurement");
  }
  const SetupView v = setup.record_measurement(good);
  EXPECT_EQ(v.data["phase"], "complete");
  EXPECT_EQ(v.data["measured"], true);
}

TEST_F(Coordinator, ThePreferenceLeavesPhaseAndRowsAlone) {
  EXPECT_EQ(setup.set_enabled("yes").data["reason"], "Setup preference must be true or false");
  EXPECT_TRUE(saves.empty());
  pending();
  // A copy taken before the change, to compare with the rows in the view after it.
  const Json rows = stored["rows"];
  SetupView v = setup.set_enabled(false);
  EXPECT_EQ(v.data["preference_saved"], true);
  EXPECT_EQ(v.data["enabled"], false);
  EXPECT_EQ(v.data["phase"], "pending_restart");
  EXPECT_EQ(v.data["rows"], rows);
  EXPECT_EQ(setup.set_enabled(true).data["enabled"], true);
  v = setup.disable();
  EXPECT_EQ(v.data["preference_saved"], true);
  EXPECT_EQ(v.data["enabled"], false);
  // preference_saved belongs to the answer of the call that saved it and is not kept, so a plain
  // status shows false again.
  EXPECT_EQ(setup.status().data["preference_saved"], false);
}

TEST_F(Coordinator, MarkRestoredChecksTheOriginals) {
  {
    SCOPED_TRACE("a record that never began");
    // With no rows there are no originals to compare, so the restore completes at once and is
    // still recorded.
    const SetupView v = setup.mark_restored();
    EXPECT_EQ(v.data["phase"], "complete");
    EXPECT_EQ(v.data["restored"], true);
    EXPECT_EQ(v.data["enabled"], false);
    EXPECT_EQ(v.data["mode"], "restore");
    // Turned on again so that the refusal below comes from the restored mark and not from the
    // preference that the restore switched off.
    setup.set_enabled(true);
    EXPECT_EQ(begin_all().data["reason"], "Setup was not authorized or has already been started");
  }
  {
    SCOPED_TRACE("a setting still at the setup's target");
    stored = nullptr;
    adapter = FakeAdapter();
    pending();
    saves.clear();
    // The adapter still holds the targets that begin wrote, which differ from the saved originals,
    // so the record must not claim a restore.
    EXPECT_EQ(setup.mark_restored().data["reason"], "Exact restoration has not been verified");
    EXPECT_TRUE(saves.empty());
  }
  {
    SCOPED_TRACE("every original back: Memory Integrity waits for its restart");
    // Continues with the record of the block above and puts back the values FakeAdapter starts
    // with, which are the captured originals.
    adapter.now["memory_integrity"] = reg(1);
    adapter.now["game_mode"] = Json{{"auto", reg(0)}, {"allow", reg(0)}};
    adapter.now["windowed_optimizations"] = Json{{"state", "absent"}};
    adapter.now["visual_effects"] = reg(1);
    // The restore takes the present boot as its new starting point. boot-5 is stored, so it takes
    // another identity, boot-6 below, to prove the restart that follows the restore.
    boot = "boot-5";
    SetupView v = setup.mark_restored();
    EXPECT_EQ(v.data["phase"], "pending_restart");
    EXPECT_EQ(v.data["boot"], "boot-5");
    EXPECT_EQ(v.data["restored"], true);
    EXPECT_FALSE(v.data.contains("measurement"));
    boot = "boot-6";
    v = setup.verify_after_restart();
    EXPECT_EQ(v.data["phase"], "complete");
    // After a restore the row is checked against its original, 1, and not against the setup's
    // target, 0.
    EXPECT_EQ(row(v, "memory_integrity")["state"], "active");
    EXPECT_EQ(setup.mark_restored().data["phase"], "complete");  // already restored: unchanged
  }
}

TEST_F(Coordinator, AnAdapterThatThrowsStopsTheOperationAndKeepsWhatWasSaved) {
  // Throws in the middle of the second write. The state saved before that write is the last one,
  // so the row stays apply_pending and a later check can find out whether the write landed.
  adapter.apply_answer["game_mode"] = []() -> Json { throw std::runtime_error("Registry went away"); };
  const SetupView v = setup.begin({"visual_effects", "game_mode"}, {.consent = true});
  EXPECT_EQ(v.data["reason"], "Registry went away");
  EXPECT_EQ(v.data["ok"], false);
  EXPECT_EQ(row(v, "visual_effects")["state"], "applied");
  EXPECT_EQ(row(v, "game_mode")["state"], "apply_pending");
  EXPECT_EQ(stored["rows"][1]["state"], "apply_pending");

  // Throws on the first logged call other than a target lookup. This comes before the first save,
  // so the store stays empty and the setup does not count as started.
  adapter.on_call = [](const std::string&) { throw std::runtime_error("Target unreadable"); };
  stored = nullptr;
  const SetupView s = setup.begin({"visual_effects"}, {.consent = true});
  EXPECT_EQ(s.data["reason"], "Target unreadable");
  EXPECT_TRUE(stored.is_null());
}

}  // namespace
}  // namespace tavrin::protect::restart_setup

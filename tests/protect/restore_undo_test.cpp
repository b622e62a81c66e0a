// Smart Optimize undo over the real journals with a counting module fake:
// the change list's shape, the locks, the row ids, newest change first, a
// setting changed since, an unknown module and a dry run that calls nothing.
#include "protect/restore_undo.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/module.h"
#include "core/recovery_store.h"
#include "optimize/cpu_module.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/timer_resolution.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "support/cpu_priority.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restore_everything {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace rc = tavrin::protect::recovery_catalog;
namespace wp = tavrin::platform::winpath;
namespace cj = tavrin::core::change_journal;

// Rows carry the first twelve characters of an operation id, so repeating one digit gives a row id
// that is easy to write out: "undo:111111111111:cpu:priority".
const std::string kOp1(32, '1');
const std::string kOp2(32, '2');

// The journal's JSON form of a registry DWORD (type 4 is REG_DWORD), not to be confused with
// preg::dword_value, which the restart test writes to the simulated registry.
Json dword_value(std::int64_t v) { return Json{{"state", "value"}, {"value", v}, {"type", 4}}; }

// A module whose restore answers a fixed message and runs a step of the test's.
class ScriptedModule : public core::Module {
 public:
  // The report says ok whatever the message holds, even a [FAILED] line, so a failed row proves
  // that the undo looks beyond ok.
  core::StepReport restore(const Json& settings) override {
    ++calls;
    seen = settings;
    if (step) step();
    core::StepReport r;
    r.ok = true;
    r.message = message;
    return r;
  }
  int calls = 0;
  Json seen;
  std::string message;
  std::function<void()> step;
};

// The cpu journal's operation-scoped restore, counted.
class CountingModule : public core::Module {
 public:
  explicit CountingModule(std::string root) : root_(std::move(root)) {}
  // Finds the resources from the journal file itself: a first Journal without resources loads the
  // document, owner_resources turns its entries into resources, and a second Journal over the same
  // path restores. The settings must hold "_operation", because indexing a const Json by a missing
  // key is undefined.
  core::StepReport restore(const Json& settings) override {
    ++calls;
    const std::string path = wp::join(root_, "cpu_owned_changes.json");
    cj::Journal probe("cpu", {}, path);
    probe.is_protected = true;
    const Json doc = probe.load();
    cj::Journal journal("cpu", *owner_resources("cpu", doc["entries"]), path);
    journal.is_protected = true;
    // The operation id limits the restore to one change: for kOp2 the priority goes from 40 to 38,
    // not straight to the prior value 2.
    return journal.restore(std::nullopt, settings["_operation"].get<std::string>());
  }
  int calls = 0;

 private:
  std::string root_;
};

// The cpu tests write a journal and a matching simulated registry value, pass undo_run a hand-made
// change list, then check the rows, the live value and the module's call count. That count tells a
// refusal by undo_run from one by the module.
class RestoreUndo : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    root_ = core::recovery_store::directory(true);
    module_ = std::make_shared<CountingModule>(root_);
    modules_.add("cpu", module_);
  }
  void TearDown() override {
    // Collaborators are set through a free function and not through the fixture, so a fake left in
    // place could make the next test see a running game.
    set_collaborators({});
    SimTest::TearDown();
  }
  // Tavrin's run changed priority 2 -> 38 (kOp1), and optionally 38 -> 40 (kOp2).
  void record_run(bool second) {
    // The intents form a chain: the second "before" equals the first "after", while prior keeps
    // the value from before both. With second set, that is 2 -> 38 -> 40, prior 2 and expected 40.
    Json intents =
        Json::array({Json{{"operation", kOp1}, {"before", dword_value(2)}, {"after", dword_value(38)}}});
    if (second)
      intents.push_back(Json{{"operation", kOp2}, {"before", dword_value(38)}, {"after", dword_value(40)}});
    const Json row = {{"prior", dword_value(2)},
                      {"expected", dword_value(second ? 40 : 38)},
                      {"intents", intents},
                      {"pending", false}};
    core::recovery_store::atomic_protected_json(wp::join(root_, "cpu_owned_changes.json"),
                                                Json{{"schema", 1}, {"entries", {{"priority", row}}}});
    set_priority(second ? 40 : 38);
  }
  static Json change(const std::string& module, const std::string& op) {
    return Json{{"module", module},
                {"operation", op},
                {"settings", Json::array({Json{{"owner", "cpu"}, {"key", "priority"}}})}};
  }
  void set_priority(std::uint32_t v) { testing::set_cpu_priority(sim().root(), v); }
  std::optional<std::uint32_t> priority_now() { return testing::cpu_priority_now(sim().root()); }
  // Returns a reference into r.items, so r must outlive it. The size check does not stop the test,
  // but at(0) throws on an empty array.
  static const Json& only(const RestoreResult& r) {
    EXPECT_EQ(r.items.size(), 1u) << r.items.dump();
    return r.items.at(0);
  }

  std::string root_;
  std::shared_ptr<CountingModule> module_;
  optimize::ModuleTable modules_;
};

TEST_F(RestoreUndo, AnInvalidChangeListChangesNothing) {
  record_run(false);
  Json many = Json::array();
  for (int i = 0; i < 65; ++i) many.push_back(change("cpu", kOp1));
  Json bad_key = Json::array({change("cpu", kOp1)});
  bad_key[0]["settings"][0]["key"] = 5;
  // Four ways to be invalid: 65 changes, an empty operation id, a number as the setting key, and
  // an object in place of the array. These are real runs, not dry ones, so the untouched value at
  // the end means something.
  for (const Json& list : {many, Json::array({change("cpu", "")}), bad_key, Json::object()}) {
    EXPECT_FALSE(valid_changes(list));
    const RestoreResult r = undo_run(list, modules_);
    const Json& row = only(r);
    EXPECT_EQ(row["id"], "undo:record");
    EXPECT_EQ(row["state"], "failed");
    EXPECT_EQ(row["group"], "Smart Optimize");
    EXPECT_EQ(row["label"], "Changes this run kept");
    EXPECT_EQ(row["detail"], "The record of this run's changes is not valid, so nothing was changed.");
    EXPECT_EQ(r.reason, "smart_optimize_undo");
  }
  EXPECT_EQ(module_->calls, 0);
  EXPECT_EQ(priority_now(), 38u);
}

TEST_F(RestoreUndo, TheOptimizeLockAloneStopsAnUndo) {
  record_run(false);
  const Json list = Json::array({change("cpu", kOp1)});
  {
    core::TryLockGuard held(rc::LOCK);  // the coordinator lock does not stop an undo
    // The undo gets its own thread so that the held lock belongs to another thread, as it would
    // with a second run in progress. The join keeps the guard alive until the undo has finished.
    std::thread([&] { EXPECT_EQ(undo_run(list, modules_, true).state, "complete"); }).join();
  }
  // The block above has released rc::LOCK, so the waiting state must come from this lock.
  core::TryLockGuard held(core::OPTIMIZE_LOCK);
  std::thread([&] {
    const RestoreResult r = undo_run(list, modules_);
    EXPECT_EQ(r.state, "waiting");
    EXPECT_EQ(r.message, "Another optimization or restore is running. Try again when it finishes.");
  }).join();
  EXPECT_EQ(module_->calls, 0);
}

TEST_F(RestoreUndo, ADryRunChecksAndARealUndoRestores) {
  record_run(false);
  const Json list = Json::array({change("cpu", kOp1)});
  RestoreResult r = undo_run(list, modules_, true);
  EXPECT_EQ(only(r)["id"], "undo:111111111111:cpu:priority");
  EXPECT_EQ(only(r)["source"], "undo");
  EXPECT_EQ(only(r)["state"], "would_restore") << r.items.dump();
  EXPECT_EQ(module_->calls, 0);
  EXPECT_EQ(priority_now(), 38u);

  r = undo_run(list, modules_);
  EXPECT_EQ(only(r)["state"], "restored") << r.items.dump();
  EXPECT_EQ(module_->calls, 1);
  EXPECT_EQ(priority_now(), 2u);

  // everything is back: no restore is called
  r = undo_run(list, modules_);
  EXPECT_EQ(only(r)["state"], "already_original") << r.items.dump();
  EXPECT_EQ(module_->calls, 1);
}

TEST_F(RestoreUndo, TheLaterChangeGoesFirstAndTheEarlierAloneIsRefused) {
  record_run(true);
  // Undoing kOp1 alone would have to put back 2 while the live 40 belongs to kOp2, so the undo is
  // refused before the module is called.
  RestoreResult r = undo_run(Json::array({change("cpu", kOp1)}), modules_);
  EXPECT_EQ(only(r)["state"], "failed");
  EXPECT_EQ(
      only(r)["detail"],
      "Tavrin changed this setting again after this run. Undo that change first, or use Restore everything "
      "on the Restore page.");
  EXPECT_EQ(module_->calls, 0);
  EXPECT_EQ(priority_now(), 40u);

  // The list is given oldest first, yet the rows come out newest first. The order matters: kOp2
  // takes 40 back to 38, the value kOp1 left, and then kOp1 takes 38 back to 2.
  r = undo_run(Json::array({change("cpu", kOp1), change("cpu", kOp2)}), modules_);
  ASSERT_EQ(r.items.size(), 2u) << r.items.dump();
  EXPECT_EQ(r.items[0]["id"], "undo:222222222222:cpu:priority");
  EXPECT_EQ(r.items[0]["state"], "restored") << r.items.dump();
  EXPECT_EQ(r.items[1]["state"], "restored") << r.items.dump();
  EXPECT_EQ(priority_now(), 2u);
}

TEST_F(RestoreUndo, ASettingChangedSinceAndAnUnknownModuleAreLeftAlone) {
  record_run(false);
  // 24 is neither kOp1's before value 2 nor its after value 38, so putting back 2 would overwrite
  // someone else's change.
  set_priority(24);
  RestoreResult r = undo_run(Json::array({change("cpu", kOp1)}), modules_, true);
  EXPECT_EQ(only(r)["state"], "changed_since");
  EXPECT_EQ(only(r)["now"], "24");
  r = undo_run(Json::array({change("cpu", kOp1)}), modules_);
  EXPECT_EQ(only(r)["state"], "changed_since");
  EXPECT_EQ(priority_now(), 24u);
  EXPECT_EQ(module_->calls, 0);

  // With the live value back at the recorded 38, the unknown module is what fails the row.
  set_priority(38);
  r = undo_run(Json::array({change("nowhere", kOp1)}), modules_);
  EXPECT_EQ(only(r)["state"], "failed");
  EXPECT_EQ(only(r)["detail"], "This part of Tavrin is not available, so nothing was changed.");
  EXPECT_EQ(priority_now(), 38u);
}

TEST_F(RestoreUndo, TheBusyCheckComesFirst) {
  record_run(false);
  Collaborators game;
  game.game = [] { return Activity::running; };
  set_collaborators(game);
  const RestoreResult r = undo_run(Json::array({change("cpu", kOp1)}), modules_);
  EXPECT_EQ(r.state, "waiting");
  EXPECT_EQ(r.message, "A game is running. Close it, then restore.");
  // A wait gives no rows at all, unlike an invalid list, which gets one failed row.
  EXPECT_EQ(r.items, Json::array());
  EXPECT_EQ(module_->calls, 0);
  EXPECT_EQ(priority_now(), 38u);
}

// The timer request and the power plan copy are judged by their own records,
// and the module's answer decides their rows.
TEST_F(RestoreUndo, TheTimerRequestAndThePlanCopyFollowTheModulesAnswer) {
  namespace tr = optimize::timer_resolution;
  namespace pm = optimize::power_module;
  const std::string guid = "{11111111-2222-3333-4444-555555555555}";
  // A setting's owner may differ from the module asked to restore it: process_timer belongs to
  // "cpu" but goes through "power" here. Both settings sit in one change, so one module call
  // covers them.
  const auto list = [&] {
    return Json::array(
        {Json{{"module", "power"},
              {"operation", kOp1},
              {"settings", Json::array({Json{{"owner", "cpu"}, {"key", "process_timer"}},
                                        Json{{"owner", "power"}, {"key", "created_scheme:" + guid}}})}}});
  };
  const auto detail = [](const RestoreResult& r, std::size_t i) { return r.items.at(i)["detail"]; };
  auto scripted = std::make_shared<ScriptedModule>();
  modules_.add("power", scripted);
  (void)tr::set_timer_resolution();
  ASSERT_TRUE(tr::timer_requested());
  ASSERT_TRUE(pm::save_record(Json{{"created_schemes", Json::array({guid})}, {"captured", Json::object()}}));

  RestoreResult r = undo_run(list(), modules_, true);
  ASSERT_EQ(r.items.size(), 2u) << r.items.dump();
  EXPECT_EQ(detail(r, 0), "Tavrin will release its timer request.");
  EXPECT_EQ(detail(r, 1), "Tavrin will delete the power plan copy this run created.");
  EXPECT_EQ(scripted->calls, 0);

  // The module fails at both: the request stays and the copy is still listed.
  scripted->message = "[FAILED] Could not release the timer request";
  r = undo_run(list(), modules_);
  EXPECT_EQ(scripted->calls, 1);
  // The module is handed the operation id and no list of settings. The extra parentheses keep the
  // comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(scripted->seen, (Json{{"_operation", kOp1}}));
  EXPECT_EQ(r.items.at(0)["state"], "failed");
  EXPECT_EQ(detail(r, 0), "The timer request could not be released. Quitting Tavrin releases it.");
  EXPECT_EQ(r.items.at(1)["state"], "failed");
  EXPECT_EQ(detail(r, 1), "Tavrin could not delete the power plan copy this run created.");

  scripted->message = "[OK] Released Tavrin timer request\n[OK] Deleted the plan copy";
  // Leaves behind what a successful restore would, before the module's report is returned: no
  // timer request and no listed copy. Without it the [OK] lines would stand against records that
  // still show both.
  scripted->step = [&] {
    tr::reset_for_testing();
    (void)pm::save_record(Json{{"created_schemes", Json::array()}, {"captured", Json::object()}});
  };
  r = undo_run(list(), modules_);
  EXPECT_EQ(r.items.at(0)["state"], "restored");
  EXPECT_EQ(detail(r, 0), "Released the timer request.");
  EXPECT_EQ(r.items.at(1)["state"], "restored");
  EXPECT_EQ(detail(r, 1), "Deleted the power plan copy this run created.");
  tr::reset_for_testing();
}

// A restart-scoped setting is noted in the restart record before its module
// is called; a note that fails leaves the whole change alone.
TEST_F(RestoreUndo, ARestartScopedSettingIsNotedBeforeTheModuleRuns) {
  const char* path = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
  const std::string key = optimize::os_tweaks::registry_key(pf::RootKey::local_machine, path, "NoLazyMode");
  const Json row = {
      {"prior", dword_value(0)},
      {"expected", dword_value(1)},
      {"intents",
       Json::array({Json{{"operation", kOp1}, {"before", dword_value(0)}, {"after", dword_value(1)}}})},
      {"pending", false}};
  core::recovery_store::atomic_protected_json(wp::join(root_, "os_owned_changes.json"),
                                              Json{{"schema", 1}, {"entries", {{key, row}}}});
  // The live value must be the expected 1, or the setting would count as changed since and the
  // module would not be called.
  pf::sim::RegistryControl(sim().root())
      .poke(pf::RootKey::local_machine, path, "NoLazyMode", preg::dword_value(1));
  auto scripted = std::make_shared<ScriptedModule>();
  RestartIntent intent(root_);
  std::optional<std::vector<std::string>> noted_first;
  // Reads the restart record from inside the module's restore, so a label found there must have
  // been written before the call. noted_first stays empty if the module never runs.
  scripted->step = [&] { noted_first = intent.waiting(); };
  modules_.add("os", scripted);
  const Json list = Json::array({Json{{"module", "os"},
                                      {"operation", kOp1},
                                      {"settings", Json::array({Json{{"owner", "os"}, {"key", key}}})}}});

  const std::string intent_path = wp::join(root_, RESTART_INTENT_FILE);
  // A directory at the record's path makes saving the file fail. It is removed before the second
  // run, which has to write there.
  ASSERT_EQ(pf::files().create_directory(intent_path, nullptr), 0u);
  RestoreResult r = undo_run(list, modules_);
  ASSERT_EQ(pf::files().remove_directory(intent_path), 0u);
  EXPECT_EQ(scripted->calls, 0);
  const std::string failed = r.items.at(0)["detail"];
  EXPECT_EQ(r.items.at(0)["state"], "failed") << r.items.dump();
  EXPECT_TRUE(failed.starts_with("Tavrin could not save that this takes effect only after a restart ("))
      << failed;
  EXPECT_TRUE(failed.ends_with("), so nothing was changed.")) << failed;

  // The failed try left the journal and the live value alone, so the same list now goes through.
  // The scripted module writes no registry value, so the call and the note are checked, not the
  // row's state.
  r = undo_run(list, modules_);
  EXPECT_EQ(scripted->calls, 1);
  const std::string label = describe_setting("os", key).second;
  EXPECT_EQ(noted_first, std::vector<std::string>{label});
}

}  // namespace
}  // namespace tavrin::protect::restore_everything

// The journaled-change helper: one owner's resources built once and shared by
// every journal it opens, its changes and restores, the "only" and operation
// selections, the no-record answer, and the record-unavailable answer in
// place of an exception.
#include "core/change_owner.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/session_control.h"

namespace tavrin::core::change_journal {
namespace {

// Settings in memory under keys of two rows ("a:0", "a:1", "b:0"), and how
// often the owner built their resources.
class Owner : public testing::SimTest {
 protected:
  // Zero is the value that restores must bring back. build() walks this map too, so a key added
  // later gets a shared resource only at the next build.
  std::map<std::string, Json> values{{"a:0", Json(0)}, {"a:1", Json(0)}, {"b:0", Json(0)}};
  int builds = 0;

  // The closures copy the key but reach the values through the fixture, so a resource must not
  // outlive the test. Reading uses at(), which throws for a key not yet in the map, and writing
  // ignores the expected value and reports success.
  OwnedResource setting(const std::string& key) {
    OwnedResource r;
    r.read = [this, key]() -> std::optional<Json> { return values.at(key); };
    r.write = [this, key](const Json& t, const std::optional<Json>&) {
      values[key] = t;
      return WriteResult::done();
    };
    return r;
  }
  ResourceMap build() {
    ++builds;
    ResourceMap m;
    for (const auto& [key, v] : values) m[key] = setting(key);
    return m;
  }
  // The fixture's build() is handed over as a callback for the owner to run when it needs
  // resources. Every owner made here has the same name and so works on the same record: one can
  // restore what another changed.
  ChangeOwner make(OwnerOptions options) {
    return ChangeOwner(
        "owner_test", [this] { return build(); }, options);
  }
};

TEST_F(Owner, BuildsItsResourcesOnceForEveryJournalItOpens) {
  ChangeOwner owner = make(OwnerOptions());
  EXPECT_EQ(builds, 0) << "nothing is built before the first use";
  ASSERT_TRUE(owner.change("a:0", Json(1)).ok);
  ASSERT_TRUE(owner.change("b:0", Json(2)).ok);
  EXPECT_EQ(owner.journal(false).resources().size(), 3u);
  // A null selection takes back everything outstanding, here a:0 from 1 and b:0 from 2, while a:1
  // was never changed.
  EXPECT_TRUE(owner.restore(nullptr).ok);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(owner.journal().path, owner.path());
  EXPECT_TRUE(owner.journal().is_protected);
  EXPECT_EQ(values, (std::map<std::string, Json>{{"a:0", Json(0)}, {"a:1", Json(0)}, {"b:0", Json(0)}}));
  // The count goes from 1 to 2 across this call and the change after it, so the test does not pin
  // which of the two does the building.
  owner.rebuild_resources();
  ASSERT_TRUE(owner.change("a:1", Json(3)).ok);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(owner.change("nope", Json(1)).message, "[FAILED] 'nope'");
}

TEST_F(Owner, RestoresBySelectionAndOperationAndAnswersWithoutARecord) {
  struct Case {
    const char* name;
    OwnerOptions options;
    Json settings;
    std::string message;
  };
  // These cases need an empty record, so they must run before the changes further down.
  const std::vector<Case> none = {
      {"plain", OwnerOptions(), nullptr, "[SKIPPED] No owned changes to restore"},
      {"no record", OwnerOptions().answer_no_record(), nullptr, kNoRecordAnswer},
      // An operation is looked for even without a record.
      {"no record, an operation", OwnerOptions().answer_no_record(), Json{{"_operation", "x"}},
       "[SKIPPED] No owned changes to restore"},
      // "only" is judged after the no-record answer, and only when the owner selects.
      {"bad only, no record", OwnerOptions().answer_no_record().select_only(only_keys), Json{{"only", 1}},
       kNoRecordAnswer},
      {"only ignored", OwnerOptions(), Json{{"only", 1}}, "[SKIPPED] No owned changes to restore"},
  };
  for (const Case& c : none) EXPECT_EQ(make(c.options).restore(c.settings).message, c.message) << c.name;

  // Two owners over one record that differ in how they read "only": the first matches whole keys,
  // the second the row before the colon.
  ChangeOwner keys = make(OwnerOptions().answer_no_record().select_only(only_keys));
  ChangeOwner rows = make(OwnerOptions().select_only(only_rows));
  ASSERT_TRUE(keys.change("a:0", Json(1)).ok);
  ASSERT_TRUE(keys.change("a:1", Json(1)).ok);
  ASSERT_TRUE(keys.change("b:0", Json(1)).ok);
  const std::vector<Case> refused = {
      {"empty", OwnerOptions(), Json{{"only", Json::array()}}, "[FAILED] Invalid restore selection"},
      {"not texts", OwnerOptions(), Json{{"only", {1}}}, "[FAILED] Invalid restore selection"},
      {"unknown", OwnerOptions(), Json{{"only", {"c"}}}, "[FAILED] Unknown restore selection"},
  };
  // A refused selection restores nothing. The steps below rely on that, because all three changes
  // must still be outstanding.
  for (const Case& c : refused) EXPECT_EQ(keys.restore(c.settings).message, c.message) << c.name;
  // Keys select themselves; rows select every key of the row.
  EXPECT_EQ(keys.restore(Json{{"only", {"a"}}}).message, "[FAILED] Unknown restore selection");
  EXPECT_EQ(keys.restore(Json{{"only", {"a:1"}}}).message, "[OK] Restored a:1");
  // Row "a" covers a:0 and a:1, but a:1 was restored on the line before and has left the record,
  // so the answer names a:0 alone.
  EXPECT_EQ(rows.restore(Json{{"only", {"a"}}}).message, "[OK] Restored a:0");
  EXPECT_EQ(values.at("b:0"), Json(1));

  ChangeOperation op = ChangeOperation::fresh();
  {
    // Changes made while the scope lives are recorded under op.id. The block closes it before the
    // restore, and b:0, changed earlier, stays outside the operation.
    OperationScope scope(&op);
    ASSERT_TRUE(keys.change("a:0", Json(5)).ok);
  }
  EXPECT_EQ(keys.restore(Json{{"_operation", op.id}}).message, "[OK] Restored a:0");
  // An empty operation names none, unless the owner keeps it as one of its own.
  EXPECT_EQ(make(OwnerOptions().keep_empty_operation()).restore(Json{{"_operation", ""}}).message,
            "[SKIPPED] No owned changes to restore");
  EXPECT_EQ(values.at("b:0"), Json(1));
  // Without keep_empty_operation the empty id filters nothing, so the last outstanding change,
  // b:0, is restored. The owner above searched for an operation with an empty id, found none and
  // left b:0 at 1.
  EXPECT_EQ(keys.restore(Json{{"_operation", ""}}).message, "[OK] Restored b:0");
}

// Keys that name what they change get their resource when a change or a
// record names them.
TEST_F(Owner, MakesTheResourceOfAKeyOutsideItsMap) {
  ChangeOwner owner =
      make(OwnerOptions().resources_for([this](const std::string& key) -> std::optional<OwnedResource> {
        // Returning nullopt makes the key unknown, which gives the same quoted failure as a key
        // missing from an owner without this callback.
        if (key.rfind("dyn:", 0) != 0) return std::nullopt;
        // The value has to exist before the resource reads it with at(). emplace leaves an
        // existing value alone, so a second call for the same key, when the value is already 7,
        // does not reset it.
        values.emplace(key, Json(0));
        return setting(key);
      }));
  ASSERT_TRUE(owner.change("dyn:x", Json(7)).ok);
  EXPECT_EQ(owner.change("other", Json(7)).message, "[FAILED] 'other'");
  EXPECT_FALSE(owner.journal().resources().count("dyn:x")) << "the shared map stays the owner's own";
  const RestoreReport back = owner.restore(std::nullopt, std::nullopt);
  EXPECT_EQ(back.message, "[OK] Restored dyn:x");
  EXPECT_EQ(values.at("dyn:x"), Json(0));
}

// A change recorded by a receipt of its own: the resource's steps in the
// journal's order, the first that ends the change or raises stops the rest.
struct Scripted : ReceiptCall {
  // Entries are bare step names for a change, such as "capture", and carry the receipt id during
  // an undo, such as "r1:capture".
  std::vector<std::string> ran;
  std::string end_at;  // the step that ends the change, "" none
  Outcome end = Outcome::unverified;
  bool raise = false;  // that step raises instead
  // Copied from native_called when the failure handler runs, so a test can tell whether the error
  // came before or after the native step began.
  bool native_at_failure = false;
};

ReceiptSteps scripted_steps(bool with_recheck) {
  ReceiptSteps s;
  auto step = [](const char* name) {
    return [name](ReceiptCall& call) {
      // The cast holds only because every call passed to these steps is a Scripted or derives from
      // it.
      auto& c = static_cast<Scripted&>(call);
      // Logged before the check for the ending step, so the step that stops or raises is itself
      // the last entry.
      c.ran.push_back(call.id.empty() ? name : call.id + ":" + name);
      if (c.end_at != name) return ReceiptStep::next();
      if (c.raise) throw std::runtime_error("store refused");
      c.reason = "ended";
      return ReceiptStep::stop(c.end);
    };
  };
  s.capture = step("capture");
  s.save_intent = step("save_intent");
  if (with_recheck) s.recheck = step("recheck");
  s.apply = step("apply");
  s.verify = step("verify");
  s.settle = step("settle");
  // Receives the text of the raised error. "store refused" becomes the reason "failed: store
  // refused", which the owner reports as "[FAILED] failed: store refused".
  s.failed = [](ReceiptCall& call, const std::string& error) {
    static_cast<Scripted&>(call).native_at_failure = call.native_called;
    call.reason = "failed: " + error;
    return Outcome::failed;
  };
  return s;
}

TEST_F(Owner, RunsReceiptStepsInOrderAndStopsAtTheFirstThatEnds) {
  int built = 0;
  // The receipt list is captured by reference, so clearing it later changes what an undo finds
  // without building the resources again.
  std::vector<std::string> stored = {"r1", "r2"};
  ChangeOwner owner = make(OwnerOptions().with_receipts([&] {
    ++built;
    ReceiptMap m;
    // In order: the steps of a change, the steps of an undo, and the source of the stored receipt
    // ids. Only the undo steps include a recheck.
    m["proc"] = {scripted_steps(false), scripted_steps(true), [&] { return stored; }};
    return m;
  }));
  struct Case {
    const char* end_at;
    bool raise;
    std::vector<std::string> ran;
    Outcome outcome;
    bool native;
  };
  // The last column is compared only for the raising rows: false when save_intent raises, since
  // apply has not been reached, and true when verify raises after it.
  const std::vector<Case> cases = {
      {"", false, {"capture", "save_intent", "apply", "verify", "settle"}, Outcome::applied, true},
      {"capture", false, {"capture"}, Outcome::unverified, false},
      {"save_intent", true, {"capture", "save_intent"}, Outcome::failed, false},
      {"apply", false, {"capture", "save_intent", "apply"}, Outcome::unverified, true},
      {"verify", true, {"capture", "save_intent", "apply", "verify"}, Outcome::failed, true},
  };
  for (const Case& c : cases) {
    // A fresh call for each case, because the list of steps run only grows.
    Scripted call;
    call.end_at = c.end_at;
    call.raise = c.raise;
    const ChangeResult r = owner.change("proc", call);
    EXPECT_EQ(call.ran, c.ran) << c.end_at;
    EXPECT_EQ(r.outcome, c.outcome) << c.end_at;
    if (c.raise) {
      EXPECT_EQ(r.message, "[FAILED] failed: store refused");
      EXPECT_EQ(call.native_at_failure, c.native) << "a failure knows whether the native step began";
    }
  }
  Scripted call;
  EXPECT_EQ(owner.change("other", call).outcome, Outcome::failed);
  EXPECT_EQ(built, 1) << "the receipt resources are built once";
  // A resource that saves no intent never reaches its native step.
  ReceiptSteps unsaved = scripted_steps(false);
  // The missing step is noticed before anything runs: the change is refused and not even capture
  // is logged.
  unsaved.save_intent = nullptr;
  ChangeOwner careless = make(OwnerOptions().with_receipts([&] {
    return ReceiptMap{{"proc", {unsaved, unsaved, {}}}};
  }));
  EXPECT_EQ(careless.change("proc", call).outcome, Outcome::refused);
  EXPECT_TRUE(call.ran.empty());

  // Undo: the ids of "only", else every stored receipt, each through the steps.
  Scripted undo;
  RestoreReport all = owner.restore("proc", nullptr, undo);
  EXPECT_TRUE(all.ok);
  ASSERT_EQ(all.keys.size(), 2u);
  EXPECT_EQ(all.keys[1].key, "r2");
  // Two receipts through six steps each make 12 entries. Index 2 is the recheck of r1, after its
  // capture and save_intent.
  EXPECT_EQ(undo.ran.size(), 12u);
  EXPECT_EQ(undo.ran[2], "r1:recheck");
  Scripted one;
  one.end_at = "recheck";
  one.end = Outcome::changed_outside;
  // r9 is not among the stored receipts, yet its steps run: ids named in "only" are taken as
  // given. The recheck ends the undo before apply, so an outside change is not overwritten.
  RestoreReport left = owner.restore("proc", Json{{"only", {"r9"}}}, one);
  EXPECT_FALSE(left.ok);
  EXPECT_EQ(left.outcome, Outcome::changed_outside);
  EXPECT_EQ(one.ran, (std::vector<std::string>{"r9:capture", "r9:save_intent", "r9:recheck"}));
  EXPECT_EQ(owner.restore("proc", Json{{"only", Json::array()}}, one).message,
            "[FAILED] Invalid restore selection");
  stored.clear();
  EXPECT_EQ(owner.restore("proc", nullptr, one).message, "[SKIPPED] No owned changes to restore");
  ChangeOwner quiet = make(OwnerOptions().answer_no_record().with_receipts([&] {
    ReceiptMap m;
    m["proc"] = {scripted_steps(false), scripted_steps(true), [&] { return stored; }};
    return m;
  }));
  EXPECT_EQ(quiet.restore("proc", nullptr, one).message, kNoRecordAnswer);
}

// A caller that brings its own store names the receipts an undo of all of
// them visits; one whose store cannot be read is answered unreadable.
struct OwnStore : Scripted {
  // No value means the caller has no store and the resource's own receipts are used. An empty list
  // means a store with nothing in it, which is skipped without falling back.
  std::optional<std::vector<std::string>> ids;
  bool unreadable = false;
  std::optional<std::vector<std::string>> stored_receipts() override {
    if (unreadable) throw std::runtime_error("store unreadable");
    return ids;
  }
};

TEST_F(Owner, UndoesTheReceiptsOfTheCallersOwnStore) {
  ChangeOwner owner = make(OwnerOptions().with_receipts([] {
    ReceiptMap m;
    // The resource lists r1 while the caller's store lists c1 and c2, so the ids in the report
    // show which source was used.
    m["proc"] = {scripted_steps(false), scripted_steps(false), [] { return std::vector<std::string>{"r1"}; }};
    return m;
  }));
  OwnStore own;
  own.ids = std::vector<std::string>{"c1", "c2"};
  const RestoreReport both = owner.restore("proc", nullptr, own);
  ASSERT_EQ(both.keys.size(), 2u);
  EXPECT_EQ(both.keys[0].key, "c1");
  EXPECT_EQ(own.ran.front(), "c1:capture");
  own.ids = std::vector<std::string>{};
  EXPECT_EQ(owner.restore("proc", nullptr, own).message, "[SKIPPED] No owned changes to restore");
  OwnStore plain;  // no store of its own: the resource's receipts
  EXPECT_EQ(owner.restore("proc", nullptr, plain).keys.at(0).key, "r1");
  OwnStore broken;
  broken.unreadable = true;
  const RestoreReport r = owner.restore("proc", nullptr, broken);
  EXPECT_EQ(r.outcome, Outcome::unreadable);
  EXPECT_EQ(r.reason, "store unreadable");
  EXPECT_TRUE(broken.ran.empty());
}

TEST_F(Owner, AnswersWhenTheRecordCannotBeOpened) {
  ChangeOwner owner =
      make(OwnerOptions().with_catalog({{"a:0", {platform::RootKey::local_machine, "P", "V"}}}));
  // Elevation is dropped before the owner is first used, so its first attempt to open the record
  // is the one that fails.
  ASSERT_TRUE(platform::sim::set_elevated(sim().root(), false));
  sim().reopen();
  const ChangeResult change = owner.change("a:0", Json(1));
  EXPECT_EQ(change.outcome, Outcome::record_unavailable);
  // rfind with position 0 tests the prefix only; the cause that follows it is left open.
  EXPECT_EQ(change.message.rfind("[FAILED] Recovery record unavailable: ", 0), 0u) << change.message;
  const StepReport restore = owner.restore(nullptr);
  EXPECT_EQ(restore.outcome, Outcome::record_unavailable);
  EXPECT_EQ(restore.message.rfind("[FAILED] Recovery record unavailable: ", 0), 0u) << restore.message;
  // The catalog maps this registry target to a:0, so the write meets the same unavailable record
  // and gives the same reason as the change.
  const WriteOutcome write = owner.registry_write(platform::RootKey::local_machine, "P", "V", 1);
  EXPECT_TRUE(write.rejected());
  EXPECT_EQ(write.reason, change.message);
  // Value "W" is not in the catalog, and that answer comes ahead of the record failure.
  EXPECT_EQ(owner.registry_write(platform::RootKey::local_machine, "P", "W", 1).reason,
            "Registry target has no recovery definition");
  // Asking for the journal directly does raise. Change, restore and registry_write turn the same
  // failure into an answer.
  EXPECT_THROW(owner.journal(), std::exception);
  // With no record to restore from, the value was never written.
  EXPECT_EQ(values.at("a:0"), Json(0));
}

}  // namespace
}  // namespace tavrin::core::change_journal

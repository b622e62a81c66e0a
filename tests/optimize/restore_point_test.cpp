// System Restore points against the simulated PC: System Protection read from
// the protected-volume list and turned on only when no other drive shares it,
// the creation limit lifted just for the checkpoint, records that belong to no
// caller's operation, and a description that reaches the cmdlet as one literal.
#include "optimize/restore_point.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::optimize::restore_point {
namespace {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
// Every registry helper in the fixture goes through this root, because the protected-volume list
// and the creation limit are machine-wide values.
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
// Stands for a volume that is not the simulated C:, so an entry built on it can count as the
// system drive only through its drive suffix.
const std::string kOtherGuid = "11111111-2222-4333-8444-555555555555";

class RestorePointTest : public testing::SimTest {
 protected:
  // Built anew on each call from the fixture's current root, so no control object is carried
  // across a reopen of the simulated PC.
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  // Asks the simulated PC for the volume path instead of hard-coding it. A failed lookup is a
  // non-fatal failure here, so the test carries on with whatever value came back.
  std::string volume(const std::string& root) {
    auto v = pf::files().get_volume_name_for_volume_mount_point(root);
    EXPECT_TRUE(v.ok()) << root;
    return v.value;
  }
  // Replaces the whole list. An empty vector leaves the value present with no entries, which
  // differs from an erased value, although both mean that protection is off.
  void set_entries(const std::vector<std::string>& entries) {
    regctl().poke(kHklm, CLIENTS_KEY, CLIENTS_VALUE, preg::multi_sz_value(entries));
  }
  // An absent value and an empty list both come back as an empty vector. Use peek directly where
  // that difference matters.
  std::vector<std::string> entries() {
    auto v = regctl().peek(kHklm, CLIENTS_KEY, CLIENTS_VALUE);
    return v ? preg::decode_multi_sz(v->data) : std::vector<std::string>{};
  }
  // Returns nothing when the value is absent, so a test can tell "put back to absent" from "left
  // at 0".
  std::optional<pf::RegValue> frequency() { return regctl().peek(kHklm, FREQUENCY_KEY, FREQUENCY_VALUE); }
  // Reloads the journal on each call. The result is keyed by record name, so contains(PROTECTION)
  // asks whether that change is still waiting to be undone.
  Json rows() { return journal()->load()["entries"]; }
};

// The elevation flag is set before the reopen, so create() runs in a session that is already
// unelevated. The empty tool-call list shows that the refusal comes before any cmdlet is started,
// not after one has failed.
TEST_F(RestorePointTest, UnelevatedTouchesNothing) {
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  sim().reopen();
  core::StepReport r = create();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "A restore point needs administrator rights.");
  EXPECT_TRUE(sim::tool_calls(sim().root()).empty());
  EXPECT_TRUE(sim::restore_points(sim().root()).empty());
}

TEST_F(RestorePointTest, ProtectionAlreadyOnLiftsTheLimitOnlyForTheCheckpoint) {
  ASSERT_FALSE(frequency().has_value());
  core::StepReport r = create();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Created a System Restore point before optimizing.");
  auto points = sim::restore_points(sim().root());
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].description, "Tavrin optimization");
  EXPECT_EQ(points[0].type, "MODIFY_SETTINGS");
  // The simulated PC keeps the limit that was in force when the point was made. Zero here and an
  // absent value on the next line together prove that the limit was lifted for the checkpoint and
  // then undone.
  EXPECT_EQ(points[0].frequency, 0u);
  EXPECT_FALSE(frequency().has_value());  // absent before, absent again
  // Protection was already on, so it needs no record, and the record of the limit is gone once the
  // limit is back.
  EXPECT_TRUE(rows().empty());
}

TEST_F(RestorePointTest, EntryShapesAndWhoseDriveTheyAre) {
  const std::string own = volume("C:\\");
  const std::string other = "\\\\?\\Volume{" + kOtherGuid + "}\\";
  // The drive suffix outranks the volume path: the foreign volume with ":(C%3A)" counts as C:,
  // while the same path with no suffix counts as another drive. One malformed entry spoils the
  // whole list, so {own, "D:\\"} is unreadable although its first entry is valid.
  struct Case {
    std::vector<std::string> entries;
    std::optional<bool> on;  // nothing: unreadable
    std::size_t others;
  } cases[] = {
      {{own}, true, 0},
      {{other + ":(C%3A)"}, true, 0},
      {{other + ":(c%3a)"}, true, 0},
      {{other + ":(C:)"}, true, 0},
      {{other + ":(D%3A)"}, false, 1},
      {{other}, false, 1},
      {{}, false, 0},
      {{own, "D:\\"}, std::nullopt, 0},
      {{other + ":(C%3A"}, std::nullopt, 0},
      {{"\\\\?\\Volume{1111}\\"}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    set_entries(c.entries);
    auto v = protected_volumes();
    ASSERT_EQ(v.has_value(), c.on.has_value()) << (c.entries.empty() ? "" : c.entries.back());
    // An unreadable list has no drive or counts to compare, so the "others" figure in those rows
    // is not checked.
    if (!v) continue;
    EXPECT_EQ(v->drive, "C:");
    EXPECT_EQ(v->system_protected, *c.on) << c.entries.back();
    EXPECT_EQ(v->others.size(), c.others);
  }
  // The text is a valid entry, but it is stored as a plain string instead of a multi-string, and
  // the wrong type alone makes the list unreadable.
  regctl().poke(kHklm, CLIENTS_KEY, CLIENTS_VALUE, preg::sz_value(own));
  EXPECT_FALSE(protected_volumes().has_value());
  // A missing value is a definite "off", unlike the wrong type above, which gives no answer.
  regctl().erase_value(kHklm, CLIENTS_KEY, CLIENTS_VALUE);
  EXPECT_EQ(read_protection(), (Json{{"drive", "C:"}, {"protection", "off"}}));
}

TEST_F(RestorePointTest, UnreadableListIsLeftAloneAndTheCheckpointStillRuns) {
  set_entries({"not a volume"});
  core::StepReport r = create();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(
      r.message,
      "Created a System Restore point before optimizing. System Protection could not be read, so Tavrin did "
      "not change it.");
  // The odd entry must survive untouched: rewriting a list that could not be parsed could drop
  // another drive's protection.
  EXPECT_EQ(entries(), std::vector<std::string>{"not a volume"});
  EXPECT_EQ(sim::restore_points(sim().root()).size(), 1u);
}

TEST_F(RestorePointTest, ProtectionOffWhileAnotherDriveUsesItIsNotTurnedOn) {
  // Here the volume and the suffix both name D:, so C: is off and one other drive is using System
  // Protection.
  const std::string d = volume("D:\\") + ":(D%3A)";
  set_entries({d});
  core::StepReport r = create();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message,
            "Created a System Restore point before optimizing. System Protection is off for C:. Tavrin did "
            "not turn "
            "it on, because turning it back off later would also turn it off on your other drives.");
  EXPECT_EQ(entries(), std::vector<std::string>{d});
  // With no change to the list there must be no record either, or a later restore would try to
  // turn off something Tavrin had not turned on.
  EXPECT_FALSE(rows().contains(PROTECTION));
  EXPECT_EQ(sim::restore_points(sim().root()).size(), 1u);
}

TEST_F(RestorePointTest, ProtectionTurnedOnIsRecordedOutsideTheCallersOperation) {
  // Present but empty: C: is off and no other drive is listed, which is the state in which
  // create() may turn protection on.
  set_entries({});
  cj::ChangeOperation op = cj::ChangeOperation::fresh();
  core::StepReport r;
  {
    cj::OperationScope scope(&op);
    r = create("Tavrin Smart Optimize");
    // Recording outside the caller's operation must not disturb it: the same operation is still
    // current after create() returns.
    EXPECT_EQ(cj::current_operation(), &op);
  }
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(
      r.message,
      "Created a System Restore point before optimizing. System Protection was off for C:, so Tavrin turned "
      "it on and recorded that. Restoring everything Tavrin changed turns it off again.");
  EXPECT_EQ(read_protection(), (Json{{"drive", "C:"}, {"protection", "on"}}));
  // No receipt reaches the caller's batch, and the null operation in the record's intent below
  // says the same from the journal's side. That is why the restore limited to op.id further down
  // passes this record by.
  EXPECT_TRUE(op.receipts.empty());
  Json row = rows()[PROTECTION];
  EXPECT_EQ(row["prior"], (Json{{"drive", "C:"}, {"protection", "off"}}));
  EXPECT_EQ(row["intents"][0]["operation"], nullptr);
  // Both the record name and the prior state count: the same prior under the name FREQUENCY gives
  // false.
  EXPECT_TRUE(turns_protection_off(PROTECTION, row["prior"]));
  EXPECT_FALSE(turns_protection_off(FREQUENCY, row["prior"]));
  EXPECT_EQ(LABELS().at(PROTECTION), "System Protection on the system drive");

  // Undoing the caller's batch leaves protection on; restore everything turns it off.
  EXPECT_TRUE(journal()->restore(std::nullopt, op.id).ok);
  EXPECT_EQ(read_protection(), (Json{{"drive", "C:"}, {"protection", "on"}}));
  // With no arguments the restore covers records that belong to no operation, so this one is
  // reached.
  core::StepReport undo = journal()->restore();
  EXPECT_TRUE(undo.ok) << undo.message;
  EXPECT_EQ(read_protection(), (Json{{"drive", "C:"}, {"protection", "off"}}));
}

TEST_F(RestorePointTest, TurningProtectionOffRefusesWhenAnotherDriveBecameProtected) {
  set_entries({});
  ASSERT_TRUE(create().ok);
  // The list already holds the C: entry that create() added. D: is appended to it, as if the user
  // had protected that drive afterwards.
  std::vector<std::string> now = entries();
  now.push_back(volume("D:\\") + ":(D%3A)");
  set_entries(now);
  core::StepReport undo = journal()->restore();
  EXPECT_FALSE(undo.ok);
  EXPECT_NE(undo.message.find("Other drives also use System Protection"), std::string::npos) << undo.message;
  // A refused undo keeps its record, so it can be tried again, and leaves both drives in the list.
  EXPECT_TRUE(rows().contains(PROTECTION));
  EXPECT_EQ(entries(), now);
}

TEST_F(RestorePointTest, DescriptionReachesTheCmdletAsOneLiteral) {
  // Holds both kinds of quote, a statement separator, a subexpression, a backtick and a line
  // break. Each has a meaning in PowerShell, so the text would change or run if it were pasted
  // into a command unescaped.
  const std::string description =
      "Tavrin \"run\" 'one'; Remove-Item C:\\ -Recurse $(Stop-Computer) `n\r\nnext";
  ASSERT_TRUE(create(description).ok);
  auto points = sim::restore_points(sim().root());
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].description, description);
  // The exact match above shows that the text arrived whole. This shows that it did not travel as
  // readable text in any recorded tool argument.
  for (const auto& c : sim::tool_calls(sim().root()))
    for (const auto& a : c.args) EXPECT_EQ(a.find("Stop-Computer"), std::string::npos) << a;
}

TEST_F(RestorePointTest, FailedCheckpointStillPutsTheLimitBack) {
  // A limit that exists beforehand must come back with its number, whereas the earlier test began
  // with no value and ended with none.
  regctl().poke(kHklm, FREQUENCY_KEY, FREQUENCY_VALUE, preg::dword_value(1440));
  sim::fail_checkpoints(sim().root(), "blocked by policy");
  core::StepReport r = create();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.message,
      "Couldn't create a restore point (System Protection may be off or blocked by policy). Optimization "
      "continued without one.");
  EXPECT_EQ(frequency(), preg::dword_value(1440));
  EXPECT_TRUE(rows().empty());
}

TEST_F(RestorePointTest, LimitLeftLiftedByAnInterruptedRunIsPutBackNextTime) {
  regctl().poke(kHklm, FREQUENCY_KEY, FREQUENCY_VALUE, preg::dword_value(1440));
  // Leaves the state of a run that stopped midway: the limit is 0 and the journal still holds a
  // record whose prior value is 1440.
  ASSERT_TRUE(journal()->change(FREQUENCY, cj::registry_target(0, preg::type_dword)).ok);
  ASSERT_EQ(frequency(), preg::dword_value(0));
  core::StepReport r = create();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(sim::restore_points(sim().root()).at(0).frequency, 0u);
  // The result is 1440 and not 0, so the leftover record supplied the original value. Taking the
  // lifted 0 as the starting point would have made it permanent.
  EXPECT_EQ(frequency(), preg::dword_value(1440));
  EXPECT_TRUE(rows().empty());

  // Changed by something else meanwhile: the record is kept and the message says so.
  ASSERT_TRUE(journal()->change(FREQUENCY, cj::registry_target(0, preg::type_dword)).ok);
  sim::fail_checkpoints(sim().root(), "busy");
  // 7 is neither the 0 that the journal wrote nor the 1440 it would put back, so the journal must
  // treat it as someone else's change.
  regctl().poke(kHklm, FREQUENCY_KEY, FREQUENCY_VALUE, preg::dword_value(7));
  r = create();
  EXPECT_FALSE(r.ok);
  // Two separate sentences are expected: this one for the attempt to lift the limit, the next for
  // the attempt to put back the older record.
  EXPECT_NE(
      r.message.find(" The restore point limit was left unchanged: Setting changed outside this operation"),
      std::string::npos)
      << r.message;
  EXPECT_NE(r.message.find(
                " The restore point limit could not be put back yet; its record is kept: Setting changed "
                "outside Tavrin; left unchanged"),
            std::string::npos)
      << r.message;
  EXPECT_TRUE(rows().contains(FREQUENCY));
}

}  // namespace
}  // namespace tavrin::optimize::restore_point

// The change journal against fake settings (the journal's own rules) and
// against the simulated registry and service manager (its two resource kinds).
#include "core/change_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/json_text.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "core/store_checks.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::core::change_journal {
namespace {

namespace pf = tavrin::platform;
namespace reg = tavrin::platform::reg;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One setting held in memory, with the faults the journal must survive.
struct FakeSetting {
  // Needed because the other constructor suppresses the implicit one, and the maps of settings
  // below create their entries with operator[].
  FakeSetting() = default;
  explicit FakeSetting(Json v, bool unreadable_ = false) : value(std::move(v)), unreadable(unreadable_) {}
  // An empty value reads as a failed read, since the read callback returns it as it is. A setting
  // made by default is therefore unreadable until a test gives it a value.
  std::optional<Json> value;
  bool unreadable = false;              // every read fails
  bool unreadable_after_write = false;  // reads fail once a write was made
  // The write is still recorded before it raises. Together with lands_instead it stores that value
  // first and then raises, which plays a write that stopped half-way.
  bool throw_on_write = false;
  std::optional<Json> lands_instead;  // a write stores this instead of its target
  // Every attempted target in order, including writes that raised or landed as something else. The
  // entry of the same index in details is the detail handed over with it.
  std::vector<Json> writes;
  std::vector<std::optional<Json>> details;
  // Stays set once a write was tried, so unreadable_after_write blocks all later reads and not
  // just the next one.
  bool written = false;
};

// The callbacks hold the setting by reference. It must outlive the journal, and in return a test
// can change its value or faults after the journal was built and the next call sees them.
OwnedResource fake(FakeSetting& s, std::vector<WatchTarget> targets = {}) {
  OwnedResource r;
  r.read = [&s]() -> std::optional<Json> {
    if (s.unreadable || (s.unreadable_after_write && s.written)) return std::nullopt;
    return s.value;
  };
  r.write = [&s](const Json& target, const std::optional<Json>& detail) {
    s.writes.push_back(target);
    s.details.push_back(detail);
    s.written = true;
    // The order matters: a substitute value is stored even when the write is about to raise,
    // whereas a raising write without a substitute leaves the old value standing.
    if (s.lands_instead) {
      s.value = *s.lands_instead;
    } else if (!s.throw_on_write) {
      s.value = target;
    }
    if (s.throw_on_write) throw std::runtime_error("device refused the write");
    return WriteResult::done();
  };
  r.watch_targets = std::move(targets);
  return r;
}

// A sentinel that records every scope it opened and whether it landed.
struct FakeSentinel : SentinelScopes {
  struct Opened {
    std::string kind;
    std::vector<WatchTarget> targets;
    bool landed = false;
  };
  // Keeps an index and not a pointer, because opening another scope may make the vector move its
  // elements.
  struct Scope : SentinelScope {
    FakeSentinel* owner;
    std::size_t index;
    Scope(FakeSentinel* o, std::size_t i) : owner(o), index(i) {}
    // The journal sets landed while the scope is alive, so the final answer is known only here.
    // Copying it into the owner lets a test read it after the scope is gone.
    ~Scope() override { owner->opened[index].landed = landed; }
  };
  std::vector<Opened> opened;
  bool keep_fails = false;

  std::unique_ptr<SentinelScope> tavrin_write(const std::vector<WatchTarget>& t) override {
    opened.push_back({"write", t, false});
    return std::make_unique<Scope>(this, opened.size() - 1);
  }
  // The failure is raised before anything is recorded, so a failed keep leaves no entry in opened
  // and the counts in the tests cover successful scopes only.
  std::unique_ptr<SentinelScope> keep_current(const std::vector<WatchTarget>& t) override {
    if (keep_fails)
      throw std::runtime_error("Sentinel could not save the kept baseline; the recovery record was retained");
    opened.push_back({"keep", t, false});
    return std::make_unique<Scope>(this, opened.size() - 1);
  }
};

// A missing file becomes a text of its own, so one comparison can prove both that a file was not
// created and that its bytes did not change.
std::string read_text(const std::string& path) {
  return testing::read_if_present(path).value_or("<missing>");
}

class JournalTest : public testing::SimTest {
 protected:
  const std::string path = "C:\\ProgramData\\TavrinTest\\cpu_owned_changes.json";
  // Giving a path makes a plain journal file. Tests that need the protected recovery store build
  // their Journal without a path.
  Journal journal(ResourceMap res) { return Journal("cpu", std::move(res), path); }
  // Reads through a second journal without resources, so a test sees what was saved to the file
  // and not what the journal under test holds in memory.
  Json entries() { return Journal("cpu", {}, path).load()["entries"]; }
};

TEST_F(JournalTest, FirstChangeRecordsThePriorAndLaterChangesAppendIntents) {
  FakeSetting s{Json(1)};
  Journal j = journal({{"k", fake(s)}});
  ChangeOperation op = ChangeOperation::fresh();
  // The id is a random UUID without dashes: 32 lowercase hex digits, with the version digit 4 in
  // thirteenth place and the variant digit, 8 to b, in seventeenth.
  EXPECT_THAT(op.id, ::testing::MatchesRegex("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$"));
  {
    // While this scope lives, changes are filed under op: its id goes into the saved intent and a
    // receipt is added to op.receipts. The closing brace ends that, which the check of
    // current_operation below relies on.
    OperationScope scope(&op);
    ChangeResult r = j.change("k", Json(2));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "[OK] Change verified");
    ASSERT_TRUE(r.receipt);
    EXPECT_TRUE(r.receipt->verified);
  }
  EXPECT_EQ(current_operation(), nullptr);
  ASSERT_EQ(op.receipts.size(), 1u);
  EXPECT_EQ(op.receipts[0].before, Json(1));
  EXPECT_TRUE(op.receipts[0].verified);

  // Made outside any operation, so its intent carries a null operation. The row keeps prior 1 from
  // the first change; only expected moves, from 2 to 3, and a second intent of 2 to 3 is appended.
  EXPECT_TRUE(j.change("k", Json(3)).ok);
  Json row = entries()["k"];
  EXPECT_EQ(row["prior"], Json(1));
  EXPECT_EQ(row["expected"], Json(3));
  EXPECT_EQ(row["pending"], Json(false));
  ASSERT_EQ(row["intents"].size(), 2u);
  EXPECT_EQ(row["intents"][0]["operation"], Json(op.id));
  EXPECT_EQ(row["intents"][0]["before"], Json(1));
  EXPECT_EQ(row["intents"][1]["operation"], Json(nullptr));
  EXPECT_EQ(row["intents"][1]["before"], Json(2));
  EXPECT_EQ(row["intents"][1]["after"], Json(3));
}

// Answers that must leave the document exactly as it was (here: not created,
// or byte for byte unchanged) and write nothing.
TEST_F(JournalTest, RefusalsSaveAndWriteNothing) {
  FakeSetting s{Json(1)};
  FakeSetting unreadable{Json(1), true};
  Journal j = journal({{"k", fake(s)}, {"u", fake(unreadable)}});

  // Asking for the value that already stands succeeds without a receipt and must not create the
  // file, because there is nothing to undo.
  ChangeResult same = j.change("k", Json(1));
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.message, "[SKIPPED] Already at requested value");
  EXPECT_FALSE(same.receipt);
  EXPECT_EQ(read_text(path), "<missing>");

  EXPECT_EQ(same.outcome, Outcome::already);
  // With no readable original there would be no prior to restore, so the change stops before the
  // record and before the write.
  ChangeResult r = j.change("u", Json(2));
  EXPECT_EQ(r.message, "[FAILED] Original state could not be read");
  EXPECT_EQ(r.outcome, Outcome::unreadable);
  EXPECT_EQ(r.reason, "Original state could not be read");
  EXPECT_EQ(read_text(path), "<missing>");
  EXPECT_TRUE(unreadable.writes.empty());

  // A key without a resource is answered as a failed change and not by an exception; the message
  // is just the quoted key.
  EXPECT_EQ(j.change("nope", Json(2)).message, "[FAILED] 'nope'");

  // This accepted change creates the file, so the refusal after it can be compared byte for byte
  // and not only as a missing file.
  ASSERT_TRUE(j.change("k", Json(2)).ok);
  const std::string before = read_text(path);
  // The callback is the caller's last say before anything is saved. It refuses here although the
  // value, 2, is the one the row expects, so the refusal can come from nowhere else.
  ChangeResult refused = j.change("k", Json(5), false, [](const Json&) { return false; });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "[REFUSED] No longer admitted when its turn came; nothing was written");
  EXPECT_EQ(refused.outcome, Outcome::refused);
  EXPECT_EQ(read_text(path), before);
  EXPECT_EQ(s.writes.size(), 1u);
}

// The sentinel holds exactly the written setting and adopts it only when the write landed.
TEST_F(JournalTest, WritesRunInsideTheSentinelScopeOfTheirTargets) {
  FakeSetting ok{Json(1)};
  FakeSetting refused{Json(1)};
  refused.throw_on_write = true;
  FakeSetting unwatched{Json(1)};
  const WatchTarget t = WatchTarget::reg(reg::hkcu, "Software\\X", "V");
  Journal j =
      journal({{"ok", fake(ok, {t})}, {"refused", fake(refused, {t})}, {"unwatched", fake(unwatched)}});
  FakeSentinel sentinel;
  // The installed pointer is global and the sentinel is local to this test, so the previous one
  // has to go back before the function ends. The checks that could leave the test early come after
  // that.
  SentinelScopes* previous = install_sentinel_scopes(&sentinel);
  EXPECT_TRUE(j.change("ok", Json(2)).ok);
  EXPECT_FALSE(j.change("refused", Json(2)).ok);
  EXPECT_TRUE(j.change("unwatched", Json(2)).ok);
  install_sentinel_scopes(previous);
  // Three changes open two scopes: a resource without watch targets has nothing for the sentinel
  // to hold.
  ASSERT_EQ(sentinel.opened.size(), 2u);
  EXPECT_EQ(sentinel.opened[0].targets, std::vector<WatchTarget>{t});
  EXPECT_TRUE(sentinel.opened[0].landed);
  EXPECT_FALSE(sentinel.opened[1].landed);
}

TEST_F(JournalTest, TheHundredAndTwentyNinthChangeIsRefused) {
  FakeSetting s{Json(0)};
  Journal j = journal({{"k", fake(s)}});
  // Each change adds one intent to the same row, so this fills the history to its limit of 128.
  for (int i = 1; i <= 128; ++i) ASSERT_TRUE(j.change("k", Json(i)).ok) << i;
  const std::string before = read_text(path);
  ChangeResult r = j.change("k", Json(129));
  EXPECT_EQ(r.message, "[FAILED] Recovery history is full; restore this setting before another change");
  EXPECT_EQ(read_text(path), before);
  // The refusal comes before the device write: the setting still holds the last accepted value and
  // the file did not grow.
  EXPECT_EQ(s.value, Json(128));
}

TEST_F(JournalTest, WritesThatDoNotVerifyKeepTheirRecord) {
  // The write raised and nothing landed: the old value is expected again.
  FakeSetting raises{Json(1)};
  // The read-back after the exception still finds 1. Expected therefore goes back to 1 and pending
  // is cleared, while the intent remains as a trace of the attempt.
  raises.throw_on_write = true;
  // The read-back is unreadable: the target stays expected, pending.
  FakeSetting blind{Json(1)};
  // Here the write lands but cannot be confirmed. The row must go on expecting 2, because dropping
  // it would lose the way back to 1.
  blind.unreadable_after_write = true;
  Journal j = journal({{"raises", fake(raises)}, {"blind", fake(blind)}});

  ChangeResult r1 = j.change("raises", Json(2));
  EXPECT_EQ(r1.message, "[FAILED] device refused the write");
  ChangeResult r2 = j.change("blind", Json(2));
  EXPECT_FALSE(r2.ok);
  EXPECT_EQ(r2.message, "[UNVERIFIED] Change did not verify; recovery information was retained");
  EXPECT_EQ(r2.outcome, Outcome::unverified);
  // An unverified change still hands out a receipt, marked as not verified, so the caller knows
  // that a write may have happened.
  ASSERT_TRUE(r2.receipt);
  EXPECT_FALSE(r2.receipt->verified);

  Json e = entries();
  EXPECT_EQ(e["raises"]["intents"].size(), 1u);
  EXPECT_EQ(e["raises"]["expected"], Json(1));
  EXPECT_EQ(e["raises"]["pending"], Json(false));
  EXPECT_EQ(e["blind"]["expected"], Json(2));
  EXPECT_EQ(e["blind"]["pending"], Json(true));
}

TEST_F(JournalTest, APartWayRecordWriteIsOwnedAndRestored) {
  const Json prior = {{"a", 1}, {"b", 1}, {"c", 1}};
  const Json target = {{"a", 2}, {"b", 2}, {"c", 2}};
  // Each member holds either its prior or its target value. That is why the journal can still
  // claim the mixture as its own work, where a value from neither side would count as changed
  // outside.
  const Json mixed = {{"a", 2}, {"b", 1}, {"c", 1}};
  FakeSetting s{prior};
  s.lands_instead = mixed;
  Journal j = journal({{"pair", fake(s)}});
  EXPECT_THAT(j.change("pair", target).message, StartsWith("[UNVERIFIED]"));
  Json row = entries()["pair"];
  // The row expects what was really read back, not the target that was asked for, and stays
  // pending.
  EXPECT_EQ(row["expected"], mixed);
  EXPECT_EQ(row["pending"], Json(true));

  // Without this the restore's own write would land as the mixture again and never reach the
  // prior.
  s.lands_instead.reset();
  StepReport rep = j.restore();
  EXPECT_TRUE(rep.ok) << rep.message;
  EXPECT_EQ(rep.message, "[OK] Restored pair");
  EXPECT_TRUE(values_equal(*s.value, prior));
  EXPECT_TRUE(entries().empty());
}

TEST_F(JournalTest, AValueChangedOutsideIsNeitherChangedNorRestored) {
  FakeSetting outside{Json(1)};
  FakeSetting mine{Json(10)};
  Journal j = journal({{"outside", fake(outside)}, {"mine", fake(mine)}});
  ASSERT_TRUE(j.change("outside", Json(2)).ok);
  ASSERT_TRUE(j.change("mine", Json(11)).ok);
  outside.value = Json(7);  // the user changed it

  // The row expects 2 and the setting holds 7. Writing 3 over it would destroy a value the journal
  // has no record of.
  const ChangeResult stale = j.change("outside", Json(3));
  EXPECT_EQ(stale.message, "[FAILED] Setting changed outside this operation; restore or review it first");
  EXPECT_EQ(stale.outcome, Outcome::changed_outside);

  // One refused row does not stop the others: "mine" goes back from 11 to 10 while "outside" keeps
  // 7 and its row. The report as a whole still fails and takes the outcome of the refused row.
  RestoreReport rep = j.restore();
  EXPECT_FALSE(rep.ok);
  ASSERT_TRUE(rep.find("outside"));
  EXPECT_EQ(rep.find("outside")->outcome, Outcome::changed_outside);
  EXPECT_EQ(rep.find("mine")->outcome, Outcome::applied);
  EXPECT_EQ(rep.outcome, Outcome::changed_outside);
  EXPECT_THAT(rep.message, HasSubstr("[FAILED] outside: Setting changed outside Tavrin; left unchanged"));
  EXPECT_THAT(rep.message, HasSubstr("[OK] Restored mine"));
  EXPECT_EQ(outside.value, Json(7));
  EXPECT_EQ(mine.value, Json(10));
  EXPECT_TRUE(entries().contains("outside"));

  // The auto-restore receipts supersede a stale row: the present value is the new prior.
  EXPECT_TRUE(j.change("outside", Json(3), true).ok);
  // The third argument lets a change replace a stale row. The old history, which began at 1, is
  // dropped and the new row holds the single intent from 7 to 3, so a later restore leads back to
  // 7.
  EXPECT_EQ(entries()["outside"]["prior"], Json(7));
  EXPECT_EQ(entries()["outside"]["intents"].size(), 1u);
}

TEST_F(JournalTest, ARestoreOfAValueAlreadyAtItsPriorWritesNothing) {
  FakeSetting s{Json(1)};
  FakeSentinel sentinel;
  Journal j = journal({{"k", fake(s, {WatchTarget::svc("X")})}});
  ASSERT_TRUE(j.change("k", Json(2)).ok);
  // Someone else already put the prior back. The row expects 2, yet finding 1 must end as a
  // completed restore and not as a change from outside.
  s.value = Json(1);
  s.writes.clear();
  // Installed only after the change, so the one scope counted below belongs to the restore.
  SentinelScopes* previous = install_sentinel_scopes(&sentinel);
  StepReport rep = j.restore();
  install_sentinel_scopes(previous);
  EXPECT_EQ(rep.message, "[OK] Restored k");
  EXPECT_TRUE(s.writes.empty());
  EXPECT_TRUE(entries().empty());
  ASSERT_EQ(sentinel.opened.size(), 1u);
  EXPECT_TRUE(sentinel.opened[0].landed);  // the restore completed, written or not
}

TEST_F(JournalTest, OperationScopedRestoresGoLatestFirst) {
  FakeSetting s{Json(1)};
  Journal j = journal({{"k", fake(s)}});
  // The value goes from 1 to 2 under a, then from 2 to 3 and 3 to 4 under b. Since b built on a's
  // result, a can be undone only once b is gone.
  ChangeOperation a = ChangeOperation::fresh(), b = ChangeOperation::fresh();
  {
    OperationScope scope(&a);
    ASSERT_TRUE(j.change("k", Json(2)).ok);
  }
  {
    OperationScope scope(&b);
    ASSERT_TRUE(j.change("k", Json(3)).ok);
    ASSERT_TRUE(j.change("k", Json(4)).ok);
  }
  // The first argument would select keys and the second selects an operation. Refusing leaves 4 in
  // place; putting back 1 now would silently undo b as well.
  StepReport early = j.restore(std::nullopt, a.id);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.message, "[FAILED] k: A later operation owns this setting; restore it first");
  EXPECT_EQ(s.value, Json(4));

  // Both of b's steps are undone with one restore to 2, the value before its first intent, and not
  // step by step through 3.
  EXPECT_TRUE(j.restore(std::nullopt, b.id).ok);
  EXPECT_EQ(s.value, Json(2));
  Json row = entries()["k"];
  // The intent left is a's, and the row now looks as it did before b began, so a can be restored
  // next.
  EXPECT_EQ(row["intents"].size(), 1u);
  EXPECT_EQ(row["expected"], Json(2));
  EXPECT_EQ(row["pending"], Json(false));

  EXPECT_TRUE(j.restore(std::nullopt, a.id).ok);
  EXPECT_EQ(s.value, Json(1));
  EXPECT_TRUE(entries().empty());

  ChangeOperation none = ChangeOperation::fresh();
  // An operation that owns no rows is a success with nothing to do, not an error.
  StepReport empty = j.restore(std::nullopt, none.id);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.message, "[SKIPPED] No owned changes to restore");
}

// Restore order: the reverse of the document's order, with every running state last.
TEST_F(JournalTest, RestoreOrderIsReverseDocumentOrderWithRunningStatesLast) {
  std::vector<std::string> order;
  std::map<std::string, FakeSetting> settings;
  ResourceMap res;
  // Both running-state and configuration rows of one service are made first, so plain reverse
  // order would put the runtime row third from the end or later only by chance; its place last is
  // checked together with the registry rows.
  const std::vector<std::string> keys = {"service:X:runtime", "service:X:config", "registry:a", "registry:b"};
  for (const auto& k : keys) {
    settings[k].value = Json(0);
    OwnedResource r = fake(settings[k]);
    auto inner = r.write;
    // Wraps the fake's write to note the key and then passes the call on. The inner callback is
    // captured by value, because r is a local that is gone when the journal calls it.
    r.write = [&order, k, inner](const Json& t, const std::optional<Json>& d) {
      order.push_back(k);
      return inner(t, d);
    };
    res[k] = r;
  }
  Journal j = journal(res);
  for (const auto& k : keys) ASSERT_TRUE(j.change(k, Json(1)).ok);
  // The changes went through the same wrapper, so their entries are dropped and only the restore's
  // remain.
  order.clear();
  EXPECT_TRUE(j.restore().ok);
  EXPECT_EQ(order,
            (std::vector<std::string>{"registry:b", "registry:a", "service:X:config", "service:X:runtime"}));

  // A key selection restores only those rows.
  for (const auto& k : keys) ASSERT_TRUE(j.change(k, Json(1)).ok);
  EXPECT_EQ(j.restore(std::set<std::string>{"registry:a"}).message, "[OK] Restored registry:a");
  // The rows that were not selected stay recorded and can be restored later.
  EXPECT_EQ(entries().size(), 3u);
}

// Settings "a", "b" and "c" at `start` whose writes of 0 (their restores)
// append the key to `order`.
ResourceMap restores_put_in_order(std::map<std::string, FakeSetting>& settings, const Json& start,
                                  std::vector<std::string>& order) {
  ResourceMap res;
  for (const std::string k : {"a", "b", "c"}) {
    settings[k].value = start;
    OwnedResource r = fake(settings[k]);
    auto inner = r.write;
    r.write = [&order, k, inner](const Json& t, const std::optional<Json>& d) {
      // Only a write of 0 is noted, so changes to 1 or 2 made through the same callbacks do not
      // disturb the order under test.
      if (t == Json(0)) order.push_back(k);
      return inner(t, d);
    };
    res[k] = r;
  }
  return res;
}

// The recovery store keeps its keys sorted, yet a restore goes newest change
// first, by what the rows record: here the keys sort against the order of
// making, and a second change moves its row to the front.
TEST_F(JournalTest, AProtectedDocumentRestoresNewestChangeFirst) {
  std::vector<std::string> order;
  std::map<std::string, FakeSetting> settings;
  Journal j("os", restores_put_in_order(settings, Json(0), order));
  EXPECT_TRUE(j.is_protected);
  // Made as c, b, a but stored sorted as a, b, c. Walking the document backwards would restore c
  // first; the expected a, b, c can come only from the recorded order of making.
  for (const std::string k : {"c", "b", "a"}) ASSERT_TRUE(j.change(k, Json(1)).ok);
  EXPECT_TRUE(j.restore().ok);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

  order.clear();
  for (const std::string k : {"c", "b", "a"}) ASSERT_TRUE(j.change(k, Json(1)).ok);
  // The second change gives b the newest place, so it is restored before a, although a was made
  // after b's first change.
  ASSERT_TRUE(j.change("b", Json(2)).ok);
  EXPECT_TRUE(j.restore().ok);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

// Rows saved before they carried their place in the order of changes come
// after those that do, in reverse document order, as they always did.
TEST_F(JournalTest, RowsWithoutASequenceRestoreLastInReverseDocumentOrder) {
  std::vector<std::string> order;
  std::map<std::string, FakeSetting> settings;
  const ResourceMap res = restores_put_in_order(settings, Json(1), order);
  // The row has no "sequence" member. Its expected value of 1 matches the start value of the
  // settings, so the journal takes both old rows as its own.
  const Json old_row =
      Json{{"prior", 0},
           {"expected", 1},
           {"intents", Json::array({Json{{"operation", nullptr}, {"before", 0}, {"after", 1}}})},
           {"pending", false}};
  safe_write::write_text(path, Json{{"schema", 1}, {"entries", {{"a", old_row}, {"c", old_row}}}}.dump(),
                         "utf-8", true);
  Journal j = journal(res);
  // The helper started all settings at 1; b needs 0 to have a change to make and a prior of 0,
  // which is also the write the helper records.
  settings["b"].value = Json(0);
  ASSERT_TRUE(j.change("b", Json(1)).ok);
  // Numbering starts at 1 when no row in the file carries a sequence yet.
  EXPECT_EQ(entries()["b"]["sequence"], Json(1));
  EXPECT_TRUE(j.restore().ok);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
}

// Journal files the journal wrote before its rows were typed, kept under
// tests/core/fixtures: the recovery store's form and the plain form, each with
// an operation's intents and free ones, a resource's detail, an interrupted
// restore's stage, registry values of two kinds, the largest unsigned number,
// a negative one, a float and texts beyond ASCII. Today's journal writes such a
// file back byte for byte around a change and restore of its own, and every
// stored row restores to its prior.
std::string stored_journal(const std::string& name) {
  // Binary mode keeps the line ends as they are on disk, which a comparison byte for byte needs. A
  // file that cannot be opened gives an empty text.
  std::ifstream in(std::string(TAVRIN_CORE_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(JournalTest, AFileOfTheEarlierJournalIsWrittenBackByteForByteAndRestores) {
  for (const bool is_protected : {true, false}) {
    const std::string stored = stored_journal(is_protected ? "journal_protected.json" : "journal_plain.json");
    SCOPED_TRACE(is_protected ? "protected" : "plain");
    Json doc;
    ASSERT_TRUE(parse_json(stored, doc).ok);
    ASSERT_FALSE(doc["entries"].empty());
    std::map<std::string, FakeSetting> settings;
    ResourceMap res;
    for (const auto& [key, row] : doc["entries"].items()) {
      // Every setting starts at the value its row expects, as if the earlier change had just been
      // made. Anything else would be refused as changed outside.
      settings[key].value = row["expected"];
      res[key] = fake(settings[key]);
      // Mirrors the stored row, so that a resource with a recorded detail is set up to take it and
      // gets it back on restore.
      res[key].takes_detail = row.contains("detail");
    }
    settings["fresh"].value = Json(0);
    res["fresh"] = fake(settings["fresh"]);
    Journal j = is_protected ? Journal("os", res) : journal(res);
    ASSERT_EQ(j.is_protected, is_protected);
    if (is_protected) {
      JsonWriteOptions form;
      form.sort_keys = true;
      form.allow_nan = false;
      const JsonWriteResult encoded = dump_json(doc, form);
      // Encoding the parsed fixture must give the same bytes before it is stored; otherwise a
      // difference found later could come from the fixture and not from the journal.
      ASSERT_EQ(encoded.text, stored) << "the fixture is in the recovery store's own form";
      recovery_store::atomic_protected_text(j.path, encoded);
    } else {
      testing::put(j.path, stored);
    }

    ASSERT_TRUE(j.change("fresh", Json(1)).ok);
    // Proves that the change reached the file. If it had not, finding the stored bytes after the
    // restore would say nothing.
    EXPECT_NE(read_text(j.path), stored);
    ASSERT_TRUE(j.restore(std::set<std::string>{"fresh"}).ok);
    EXPECT_EQ(read_text(j.path), stored);

    const RestoreReport all = j.restore();
    EXPECT_TRUE(all.ok) << all.message;
    for (const auto& [key, row] : doc["entries"].items()) {
      EXPECT_EQ(settings[key].value, row["prior"]) << key;
      if (row.contains("detail")) {
        // The last write to the setting is its restore, so the last detail recorded must be the
        // one from the file.
        EXPECT_EQ(settings[key].details.back(), row["detail"]) << key;
      }
    }
    EXPECT_TRUE(j.load()["entries"].empty());
  }
}

// A protected journal keeps the document it last saved for the next change;
// what it answers is what the file says, and a row another process wrote in
// between is never lost.
TEST_F(JournalTest, AKeptProtectedDocumentIsTheFileAndYieldsToAnotherProcess) {
  std::map<std::string, FakeSetting> settings;
  ResourceMap res;
  for (const std::string k : {"m", "b", "z", "a"}) {
    settings[k].value = Json(0);
    res[k] = fake(settings[k]);
  }
  Journal j("os", res);
  ASSERT_TRUE(j.is_protected);
  ASSERT_TRUE(j.change("m", Json(1)).ok);
  ASSERT_TRUE(j.change("b", Json(2)).ok);
  Json from_file;
  ASSERT_TRUE(parse_json(read_text(j.path), from_file).ok);
  // Comparing the dumps and not the values also catches a different order of members.
  EXPECT_EQ(j.load().dump(), from_file.dump()) << "the same rows, order and values as reading the file";

  // This write happens behind j, whose kept document has no row for z at that moment.
  testing::in_other_process([&] {
    Journal there("os", res);
    return there.change("z", Json(3)).ok;
  });
  // Saving the kept document with only a added would erase z. The journal has to notice the newer
  // file and build on that.
  ASSERT_TRUE(j.change("a", Json(4)).ok);
  Json entries = j.load()["entries"];
  for (const std::string k : {"m", "b", "z", "a"}) EXPECT_TRUE(entries.contains(k)) << k;
  ASSERT_TRUE(parse_json(read_text(j.path), from_file).ok);
  EXPECT_EQ(entries.dump(), from_file["entries"].dump());
}

// A change writes again only the text of the row it changed; the file must
// still be exactly the whole document's text after rows are made, changed,
// superseded, refused, restored and written by another process.
TEST_F(JournalTest, AProtectedFileIsAlwaysTheWholeDocumentsText) {
  std::map<std::string, FakeSetting> settings;
  ResourceMap res;
  // The accented key and the one with a quote need escaping in the file, so they test that a row's
  // text is put in place by its encoded key.
  for (const std::string k : {"m", "b", "z", "\xC3\xA9t\xC3\xA9", "a\"q"}) {
    settings[k].value = Json{{"v", 0}, {"t", "x"}};
    res[k] = fake(settings[k]);
  }
  Journal j("os", res);
  ASSERT_TRUE(j.is_protected);
  JsonWriteOptions form;
  form.sort_keys = true;
  form.allow_nan = false;
  // The file is the text of the document the journal holds in memory, and
  // in the very form a whole write gives it.
  auto file_is_whole = [&](const std::string& step) {
    const std::string text = read_text(j.path);
    Json doc;
    ASSERT_TRUE(parse_json(text, doc).ok) << step;
    EXPECT_EQ(text, dump_json(doc, form).text) << step;
    EXPECT_EQ(text, dump_json(j.load(), form).text) << step;
  };
  int n = 0;
  // m comes three times and b twice, so the run covers new rows as well as rows that gain an
  // intent after other rows were written.
  for (const std::string k : {"m", "b", "\xC3\xA9t\xC3\xA9", "m", "a\"q", "b", "m"}) {
    ASSERT_TRUE(j.change(k, Json{{"v", ++n}, {"t", "y\n"}}).ok) << k;
    file_is_whole("change " + k);
  }
  // Changed behind the journal's back: refused, then superseded by a new
  // row with as many intents as the old one had.
  const std::string once = "\xC3\xA9t\xC3\xA9";
  settings[once].value = Json{{"v", 100}, {"t", "x"}};
  EXPECT_FALSE(j.change(once, Json{{"v", 101}, {"t", "x"}}).ok);
  file_is_whole("refused");
  ASSERT_TRUE(j.change(once, Json{{"v", 102}, {"t", "x"}}, true).ok);
  file_is_whole("superseded");
  testing::in_other_process([&] {
    Journal there("os", res);
    return there.change("z", Json{{"v", 3}, {"t", "x"}}).ok;
  });
  ASSERT_TRUE(j.change("m", Json{{"v", 200}, {"t", "x"}}).ok);
  file_is_whole("after another process");
  EXPECT_TRUE(j.restore(std::set<std::string>{"m"}).ok);
  file_is_whole("restored one");
  ASSERT_TRUE(j.change("a\"q", Json{{"v", 300}, {"t", "x"}}).ok);
  file_is_whole("after a restore");
  // Five keys were changed and m was restored, which leaves four rows.
  EXPECT_EQ(j.load()["entries"].size(), 4u);
}

TEST_F(JournalTest, AnInterruptedRestoreResumes) {
  const Json prior = {{"a", 1}, {"b", 1}};
  const Json target = {{"a", 2}, {"b", 2}};
  FakeSetting s{prior};
  Journal j = journal({{"pair", fake(s)}});
  ASSERT_TRUE(j.change("pair", target).ok);
  // The restore write stops half-way and raises.
  s.lands_instead = Json{{"a", 1}, {"b", 2}};
  s.throw_on_write = true;
  StepReport first = j.restore();
  EXPECT_EQ(first.message, "[FAILED] pair: device refused the write");
  Json row = entries()["pair"];
  // The row keeps the prior as the stage it was heading for, and expects the mixture that was read
  // back. Both together let the next restore recognise the half-done value as its own.
  EXPECT_EQ(row["restoring"], prior);
  EXPECT_TRUE(values_equal(row["expected"], *s.lands_instead));

  // With the faults gone, the restore starts from the mixture and finishes at the prior, after
  // which the row is dropped.
  s.lands_instead.reset();
  s.throw_on_write = false;
  EXPECT_TRUE(j.restore().ok);
  EXPECT_TRUE(values_equal(*s.value, prior));
  EXPECT_TRUE(entries().empty());
}

TEST_F(JournalTest, FailedRestoreWriteThatLandedNothingDropsTheStage) {
  FakeSetting s{Json(1)};
  Journal j = journal({{"k", fake(s)}});
  ASSERT_TRUE(j.change("k", Json(2)).ok);
  // No substitute value is set, so the failed write leaves 2 standing. With nothing half-done to
  // resume, the row must return to exactly what it said before the attempt.
  s.throw_on_write = true;
  EXPECT_FALSE(j.restore().ok);
  Json row = entries()["k"];
  EXPECT_FALSE(row.contains("restoring"));
  EXPECT_EQ(row["expected"], Json(2));
  EXPECT_EQ(row["pending"], Json(false));
}

TEST_F(JournalTest, ForgetAndPutBack) {
  FakeSetting s{Json(1)};
  FakeSentinel sentinel;
  // Both keys share one setting, but only "k" gets a row; "other" is there to ask about a setting
  // that was never changed.
  Journal j = journal({{"k", fake(s, {WatchTarget::reg(reg::hklm, "P", "V")})}, {"other", fake(s)}});
  ASSERT_TRUE(j.change("k", Json(2)).ok);
  // Forgetting gives up the way back, so it is allowed only when the value has moved away from
  // what the row expects.
  EXPECT_EQ(j.forget("k").message, "[FAILED] k: Not changed since Tavrin changed it; nothing was changed");
  EXPECT_EQ(j.forget("other").message, "[FAILED] other: Tavrin has no usable record of this setting");

  s.value = Json(9);  // changed outside
  // The callback judges the present value once more; false means it is no longer the one the user
  // decided on.
  EXPECT_EQ(j.forget("k", [](const Json&) { return false; }).message,
            "[FAILED] k: It changed again since you chose; nothing was changed");
  SentinelScopes* previous = install_sentinel_scopes(&sentinel);
  // The sentinel must accept the present value before the record is dropped. When that fails the
  // row has to stay, or the setting would have neither a baseline nor a way back.
  sentinel.keep_fails = true;
  EXPECT_EQ(j.forget("k").message,
            "[FAILED] k: Sentinel could not save the kept baseline; the recovery record was retained");
  EXPECT_TRUE(entries().contains("k"));
  sentinel.keep_fails = false;
  bool preserved = false;
  // The last argument is called on a successful forget. The value itself stays at 9: dropping the
  // record is not a restore.
  EXPECT_EQ(j.forget("k", {}, [&] { preserved = true; }).message, "[OK] Record dropped k");
  install_sentinel_scopes(previous);
  EXPECT_TRUE(preserved);
  EXPECT_FALSE(entries().contains("k"));
  EXPECT_EQ(s.value, Json(9));
  // Two attempts reached the sentinel, but the failed one raised before it was recorded.
  ASSERT_EQ(sentinel.opened.size(), 1u);
  EXPECT_EQ(sentinel.opened[0].kind, "keep");

  // Put back over a changed value: a failing write keeps the row untouched.
  ASSERT_TRUE(j.change("k", Json(3)).ok);
  s.value = Json(8);
  const std::string before = read_text(path);
  s.throw_on_write = true;
  // Unlike restore, put_back writes over a value changed from outside. When that write fails the
  // file must not change by a byte, so no restoring stage may be left in it.
  EXPECT_EQ(j.put_back("k").message, "[FAILED] k: device refused the write");
  EXPECT_EQ(read_text(path), before);
  s.throw_on_write = false;
  s.value = Json(8);
  EXPECT_EQ(j.put_back("k").message, "[OK] Restored k");
  EXPECT_EQ(s.value, Json(9));  // the prior of the second row
  EXPECT_FALSE(entries().contains("k"));
}

TEST_F(JournalTest, UnusableDocumentsAndOwners) {
  Journal j = journal({});
  // A journal whose file does not exist yet loads as an empty document and not as an error.
  EXPECT_EQ(j.load(), Json::parse(R"({"schema": 1, "entries": {}})"));
  struct Case {
    std::string text;
    std::string error;
  };
  // One case for each kind of unusable file: too large, not an object, without entries, of another
  // schema, and with a number JSON does not allow.
  const std::vector<Case> cases = {
      {std::string(5 * 1024 * 1024, ' '), "Recovery file exceeds its size limit"},
      {"[1, 2]", "Recovery file has an unsupported shape"},
      {R"({"schema": 1})", "Recovery file has an unsupported shape"},
      {R"({"schema": 2, "entries": {}})", "Recovery file has an unsupported shape"},
      {R"({"schema": 1, "entries": {"k": {"prior": NaN}}})",
       "Recovery file is not valid JSON (non_finite_number)"},
  };
  for (const Case& c : cases) {
    safe_write::write_text(path, c.text, "utf-8", true);
    try {
      j.load();
      ADD_FAILURE() << c.error;
    } catch (const JournalError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Loading raises, whereas restore turns the same error into a failed report, so a caller
    // restoring several owners need not catch anything.
    const RestoreReport unread = j.restore();
    EXPECT_THAT(unread.message, StartsWith("[FAILED] Recovery record unreadable: " + c.error));
    EXPECT_EQ(unread.outcome, Outcome::unreadable);
    EXPECT_THAT(unread.reason, StartsWith(c.error));
  }
  // The owner name is checked on construction even when a path is given. Underscores are accepted
  // between letters, as in "cpu_bcd", but not on their own.
  for (const char* bad : {"cpu-bcd", "", "___", "cpu bcd", "cpu.json"}) {
    EXPECT_THROW(Journal(bad, {}, path), JournalError) << bad;
  }
  EXPECT_NO_THROW(Journal("cpu_bcd", {}, path));
}

TEST(JournalValues, EqualityAndOwnership) {
  EXPECT_TRUE(
      values_equal(Json::parse(R"({"a": 1, "b": [1, "x"]})"), Json::parse(R"({"b": [1.0, "x"], "a": 1})")));
  EXPECT_FALSE(values_equal(Json(true), Json(1)));
  EXPECT_FALSE(values_equal(Json("1"), Json(1)));
  // As 64-bit patterns these two are identical, so a comparison that converted one sign to the
  // other would wrongly call them equal.
  EXPECT_FALSE(values_equal(Json(-1), Json(std::uint64_t{18446744073709551615ull})));
  // A missing member is not the same as one that is null.
  EXPECT_FALSE(values_equal(Json::parse(R"({"a": 1})"), Json::parse(R"({"a": 1, "b": null})")));
  const Json row = Json::parse(R"({"expected": {"x": 1, "y": 1}, "restoring": {"x": 2, "y": 2}})");
  // y comes from expected and x from restoring, which is the shape of an interrupted restore. In
  // the next lines x 3 is on neither side, and a value without y is not a full record, so neither
  // is owned.
  EXPECT_TRUE(owned(row, Json::parse(R"({"y": 1, "x": 2})")));
  EXPECT_FALSE(owned(row, Json::parse(R"({"x": 3, "y": 1})")));
  EXPECT_FALSE(owned(row, Json::parse(R"({"x": 2})")));
  EXPECT_FALSE(owned(Json(5), Json(5)));
}

// A process that dies after saving an intent and before writing leaves the row
// expecting a target that never landed; the value that stood is still its own.
TEST_F(JournalTest, AChangeInterruptedBeforeItsWriteStaysRestorable) {
  FakeSetting s{Json(1)};
  Journal j = journal({{"k", fake(s)}});
  ASSERT_TRUE(j.change("k", Json(2)).ok);
  Json doc = j.load();
  Json& row = doc["entries"]["k"];
  // Rebuilds the moment between the save and the write: the row already expects 3 while the
  // setting still holds 2.
  row["intents"].push_back(Json{{"operation", nullptr}, {"before", 2}, {"after", 3}});
  row["expected"] = 3;
  row["pending"] = true;
  atomic_json(path, doc);  // as the save before the write left it
  // 2 is the value before the last intent, so it counts as the journal's own; 7 appears nowhere in
  // the row and does not. The restore then goes to the prior, 1, and skips the write that never
  // happened.
  EXPECT_TRUE(owned(row, Json(2)));
  EXPECT_FALSE(owned(row, Json(7)));
  StepReport rep = j.restore();
  EXPECT_TRUE(rep.ok) << rep.message;
  EXPECT_EQ(s.value, Json(1));
}

TEST(JournalBase64, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 cover each remainder of a division by 3, and so texts with no, one and two
  // padding signs.
  for (std::size_t n = 0; n < 7; ++n) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0xF0 + i));
    EXPECT_EQ(base64_decode(base64_encode(b)), b);
  }
  EXPECT_EQ(base64_encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // In turn: a length that is not a multiple of four, a sign outside the alphabet, too much
  // padding, padding in the middle, and a letter after padding.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm=vYg==", "Zm9vYg=A"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

// ---- Registry and service resources on the simulated PC -------------------------------------

class ResourceTest : public testing::SimTest {
 protected:
  pf::sim::RegistryControl regctl() { return pf::sim::RegistryControl(sim().root()); }
  pf::sim::ServicesControl svcctl() { return pf::sim::ServicesControl(sim().root()); }
  const std::string path = "C:\\ProgramData\\TavrinTest\\os_owned_changes.json";
};

TEST_F(ResourceTest, RegistryValuesRoundTripExactly) {
  const std::string key = "SOFTWARE\\Tavrin\\Test";
  regctl().poke(reg::hklm, key, "Bin", reg::binary_value({0x00, 0xFF, 0x10}));
  regctl().poke(reg::hklm, key, "Multi", reg::multi_sz_value({"a", "b"}));
  Journal j("os",
            registry_resources({{"bin", {reg::hklm, key, "Bin"}},
                                {"multi", {reg::hklm, key, "Multi"}},
                                {"absent", {reg::hklm, key, "Absent"}},
                                {"newkey", {reg::hklm, key + "\\New\\Deeper", "V"}}}),
            path);
  // The bytes 00 FF 10 are kept as base64 text, "AP8Q", with their registry type beside them, so
  // that a restore can write back the same kind of value.
  Json bin = *j.resources().at("bin").read();
  EXPECT_EQ(bin, Json::parse(R"({"state": "value", "value": {"bytes": "AP8Q"}, "type": 3})"));
  EXPECT_EQ(*j.resources().at("absent").read(),
            Json::parse(R"({"state": "absent", "value": null, "type": null})"));

  EXPECT_TRUE(j.change("bin", registry_target(RegistryBytes{1, 2}, reg::type_binary)).ok);
  EXPECT_TRUE(j.change("multi", registry_target(std::vector<std::string>{"c"}, reg::type_multi_sz)).ok);
  // Without a type the target is a DWORD, which the peek below confirms.
  EXPECT_TRUE(j.change("absent", registry_target(5)).ok);
  // Neither New nor Deeper exists yet, so this write makes both keys, and the restore has to take
  // away both.
  EXPECT_TRUE(j.change("newkey", registry_target("x", reg::type_sz)).ok);
  EXPECT_EQ(regctl().peek(reg::hklm, key, "Absent"), reg::dword_value(5));

  StepReport rep = j.restore();
  EXPECT_TRUE(rep.ok) << rep.message;
  EXPECT_EQ(regctl().peek(reg::hklm, key, "Bin"), reg::binary_value({0x00, 0xFF, 0x10}));
  EXPECT_EQ(regctl().peek(reg::hklm, key, "Multi"), reg::multi_sz_value({"a", "b"}));
  EXPECT_FALSE(regctl().peek(reg::hklm, key, "Absent"));
  // The keys the first write created are gone again; the one that stood stays.
  EXPECT_FALSE(regctl().key_exists(reg::hklm, key + "\\New"));
  EXPECT_TRUE(regctl().key_exists(reg::hklm, key));

  // Deleting a value that is already gone succeeds; an unknown state is refused.
  OwnedResource r = registry_resource(reg::hklm, key + "\\Missing", "V");
  // A restore to "absent" may be repeated after an interruption, so finding nothing to delete has
  // to count as done.
  EXPECT_TRUE(r.write(Json::parse(R"({"state": "absent", "value": null, "type": null})"), std::nullopt).made);
  const WriteResult gone = r.write(Json::parse(R"({"state": "gone"})"), std::nullopt);
  EXPECT_FALSE(gone.made);
  EXPECT_EQ(gone.reason, "Invalid captured registry state");
  EXPECT_FALSE(
      r.write(Json::parse(R"({"state": "value", "value": {"bytes": "*"}, "type": 3})"), std::nullopt).made);
}

// A write cut off after it made the key and before it set the value (here the
// value's write fails; a kill leaves the same) finds "absent" on restore, as
// recorded: the restore still removes the key the change made and left empty.
TEST_F(ResourceTest, AWriteCutOffAfterMakingItsKeyLeavesNoEmptyKey) {
  const std::string key = "SOFTWARE\\Tavrin\\Test";
  // Makes the parent key and a value that is not the journal's. The cleanup must stop at this key.
  regctl().poke(reg::hklm, key, "Stays", reg::dword_value(1));
  // The fault hits only the setting of V, so creating the keys still succeeds and leaves an empty
  // key behind.
  pf::sim::RegFault cut;
  cut.op = pf::sim::RegFaultOp::set;
  cut.path = key + "\\New\\Deeper";
  cut.value = "V";
  cut.code = pf::err::not_ready;
  regctl().inject(cut);
  Journal j("os", registry_resources({{"newkey", {reg::hklm, key + "\\New\\Deeper", "V"}}}), path);
  EXPECT_FALSE(j.change("newkey", registry_target(7)).ok);
  ASSERT_TRUE(regctl().key_exists(reg::hklm, key + "\\New\\Deeper"));
  regctl().clear_faults();

  // The value reads "absent", equal to the prior, so a restore that compared values alone would
  // finish without touching the keys.
  StepReport rep = j.restore();
  EXPECT_TRUE(rep.ok) << rep.message;
  EXPECT_FALSE(regctl().key_exists(reg::hklm, key + "\\New"));
  EXPECT_TRUE(regctl().key_exists(reg::hklm, key));
  EXPECT_TRUE(j.load()["entries"].empty());
}

// A restore cut off after it removed the deepest key it made, before its
// parents: the next restore (by the whole owner or by key) finds the value
// back at "absent" and still removes the parents the change made.
TEST_F(ResourceTest, ARestoreCutOffBetweenItsKeysRemovesTheRestNextTime) {
  const std::string key = "SOFTWARE\\Tavrin\\Test";
  regctl().poke(reg::hklm, key, "Stays", reg::dword_value(1));
  // Both ways of restoring must finish the cleanup. The first pass removes all it made, so the
  // second starts from the same state.
  for (bool by_key : {false, true}) {
    Journal j("os", registry_resources({{"newkey", {reg::hklm, key + "\\New\\Deeper\\Leaf", "V"}}}), path);
    ASSERT_TRUE(j.change("newkey", registry_target(7)).ok);
    // What a kill between the key deletions leaves.
    auto leaf = pf::registry().open_key(reg::hklm, key + "\\New\\Deeper\\Leaf", reg::key_set_value);
    ASSERT_TRUE(leaf.ok());
    ASSERT_EQ(pf::registry().delete_value(leaf.value, "V"), pf::err::success);
    (void)leaf.value.close();
    // Takes away only the leaf. New and Deeper stay behind, empty, with the row still in the
    // journal.
    ASSERT_EQ(pf::registry().delete_key(reg::hklm, key + "\\New\\Deeper\\Leaf", 0), pf::err::success);
    ASSERT_TRUE(regctl().key_exists(reg::hklm, key + "\\New\\Deeper"));

    StepReport rep = by_key ? j.put_back("newkey") : j.restore();
    EXPECT_TRUE(rep.ok) << rep.message;
    EXPECT_FALSE(regctl().key_exists(reg::hklm, key + "\\New")) << by_key;
    EXPECT_TRUE(regctl().key_exists(reg::hklm, key));
    EXPECT_TRUE(j.load()["entries"].empty());
  }
}

TEST_F(ResourceTest, AnUnreadableRegistryValueIsNeverChanged) {
  const std::string key = "SOFTWARE\\Tavrin\\Locked";
  regctl().poke(reg::hklm, key, "V", reg::dword_value(1));
  // Fails just the query of this one value, which makes its original state unreadable although the
  // key is there.
  pf::sim::RegFault f;
  f.op = pf::sim::RegFaultOp::query;
  f.root = reg::hklm;
  f.path = key;
  f.value = "V";
  regctl().inject(f);
  Journal j("os", registry_resources({{"v", {reg::hklm, key, "V"}}}), path);
  EXPECT_EQ(j.change("v", registry_target(2)).message, "[FAILED] Original state could not be read");
  regctl().clear_faults();
  EXPECT_EQ(regctl().peek(reg::hklm, key, "V"), reg::dword_value(1));
}

TEST_F(ResourceTest, OwnedRegistryWriteAnswersAsAVerifiedWrite) {
  const std::string key = "SOFTWARE\\Tavrin\\Owned";
  regctl().poke(reg::hklm, key, "V", reg::dword_value(1));
  const RegistryCatalog catalog = {{"registry:v", {reg::hklm, key, "V"}}};

  // The catalog is the list of values that can be restored. A write to any other value is rejected
  // before it reaches the registry.
  WriteOutcome outside = owned_registry_write("cpu", catalog, reg::hklm, key, "Other", 2);
  EXPECT_TRUE(outside.rejected());
  EXPECT_EQ(to_string(outside.code), "write_failed");
  EXPECT_EQ(outside.reason, "Registry target has no recovery definition");
  EXPECT_FALSE(regctl().peek(reg::hklm, key, "Other"));

  // A value already in place counts as applied, although nothing was written and the reason says
  // it was skipped.
  WriteOutcome same = owned_registry_write("cpu", catalog, reg::hklm, key, "V", 1);
  EXPECT_TRUE(same.applied());
  EXPECT_EQ(same.reason, "[SKIPPED] Already at requested value");

  WriteOutcome w = owned_registry_write("cpu", catalog, reg::hklm, key, "V", 2);
  EXPECT_TRUE(w.applied()) << w.reason;
  EXPECT_EQ(w.reason, "[OK] Change verified");
  EXPECT_EQ(Journal("cpu").load()["entries"]["registry:v"]["prior"]["value"], Json(1));

  // The read-back is denied after the write: recorded, written, not proven.
  pf::sim::RegFault f;
  f.op = pf::sim::RegFaultOp::query;
  f.root = reg::hklm;
  f.path = key;
  f.value = "V";
  // The fault wakes only after a set. The read before the change still finds 2, the write of 3
  // lands, and only the read-back fails.
  f.after_set = true;
  regctl().inject(f);
  WriteOutcome blind = owned_registry_write("cpu", catalog, reg::hklm, key, "V", 3);
  EXPECT_TRUE(blind.unverifiable());
  EXPECT_EQ(blind.reason, "[UNVERIFIED] Change did not verify; recovery information was retained");
  regctl().clear_faults();
  Json row = Journal("cpu").load()["entries"]["registry:v"];
  EXPECT_EQ(row["pending"], Json(true));
  EXPECT_EQ(row["expected"]["value"], Json(3));
  // With reads working again the pending 3 is recognised as the journal's own. The restore goes to
  // 1, the prior of the first change, and not to 2.
  EXPECT_TRUE(Journal("cpu", registry_resources(catalog)).restore().ok);
  EXPECT_EQ(regctl().peek(reg::hklm, key, "V"), reg::dword_value(1));
}

TEST_F(ResourceTest, ServiceStartTypeAndRunningState) {
  // Without delays the service changes state at once, so this test need not drive the clock.
  svcctl().set_delays("SysMain", 0, 0);
  Journal j("os",
            {{"service:SysMain:config", service_resource("SysMain", "config")},
             {"service:SysMain:runtime", service_resource("SysMain", "runtime")}},
            path);
  EXPECT_EQ(*j.resources().at("service:SysMain:config").read(), Json(2));
  EXPECT_EQ(*j.resources().at("service:SysMain:runtime").read(), Json(4));
  // A boolean, numbers outside the range and a number written as text are all refused before the
  // service manager is asked.
  for (const Json& bad : {Json(true), Json(5), Json(-1), Json("2")}) {
    const WriteResult refused = j.resources().at("service:SysMain:config").write(bad, std::nullopt);
    EXPECT_FALSE(refused.made) << bad.dump();
    EXPECT_EQ(refused.reason, "Invalid service start type");
  }
  EXPECT_EQ(j.resources().at("service:SysMain:config").watch_targets,
            std::vector<WatchTarget>{WatchTarget::svc("SysMain")});
  // Only the start type is watched; the running state has no targets, so its changes open no
  // sentinel scope.
  EXPECT_TRUE(j.resources().at("service:SysMain:runtime").watch_targets.empty());

  // Stopped first and then disabled, which makes the configuration row the newer one.
  ASSERT_TRUE(j.change("service:SysMain:runtime", Json(1)).ok);
  ASSERT_TRUE(j.change("service:SysMain:config", Json(4)).ok);
  EXPECT_EQ(svcctl().state("SysMain"), pf::svc::stopped);

  // Restored config first: a disabled service could not be started.
  StepReport rep = j.restore();
  EXPECT_TRUE(rep.ok) << rep.message;
  // The order of the lines is the order of the work: the running state goes last, when the start
  // type allows a start again.
  EXPECT_EQ(rep.message, "[OK] Restored service:SysMain:config\n[OK] Restored service:SysMain:runtime");
  EXPECT_EQ(svcctl().state("SysMain"), pf::svc::running);

  // A paused service is unreadable: neither changed nor restored.
  svcctl().set_state("SysMain", pf::svc::paused);
  // Paused is neither of the two states the journal can put back, so it is given as unreadable and
  // not rounded to stopped or running.
  EXPECT_FALSE(j.resources().at("service:SysMain:runtime").read());
  EXPECT_EQ(j.change("service:SysMain:runtime", Json(1)).message,
            "[FAILED] Original state could not be read");
}

// A start or stop settles before it is read back, within a bounded wait on the
// platform clock; one that never settles is recorded as unverified.
TEST_F(ResourceTest, RunningStateChangesWaitForThePendingStateToClear) {
  auto& clock = pf::sim::clock_control();
  // Time stands still unless the ticker moves it, so the waits below take simulated and not real
  // seconds.
  clock.set_manual(true);
  svcctl().set_delays("Spooler", 1500, 1500);
  Journal j("os", {{"service:Spooler:runtime", service_resource("Spooler", "runtime")}}, path);
  std::atomic<bool> done{false};
  // j.change blocks this thread while it waits on the platform clock, so a second thread has to
  // move the time forward.
  std::thread ticker([&] {
    while (!done) {
      // Time advances only when someone is asleep on the clock. The 50 ms limit lets the loop look
      // at done again when nobody is, so it can end.
      if (clock.wait_for_sleepers(1, std::chrono::milliseconds(50)))
        clock.advance(std::chrono::milliseconds(100));
    }
  });
  // The stop stays pending for 1500 ms, about fifteen ticks of 100 ms, and the journal must wait
  // that long before it reads back.
  ChangeResult settled = j.change("service:Spooler:runtime", Json(1));
  svcctl().never_settle("Spooler");
  ChangeResult stuck = j.change("service:Spooler:runtime", Json(4));
  // Set before the join, or the ticker would run for ever. The results are checked only
  // afterwards, when no thread is left running.
  done = true;
  ticker.join();
  EXPECT_EQ(settled.message, "[OK] Change verified");
  EXPECT_EQ(stuck.message, "[UNVERIFIED] Change did not verify; recovery information was retained");
  Json row = j.load()["entries"]["service:Spooler:runtime"];
  // The wait gave up without proof, so the row goes on expecting 4 and stays pending, which keeps
  // the setting restorable.
  EXPECT_EQ(row["pending"], Json(true));
  EXPECT_EQ(row["expected"], Json(4));
}

}  // namespace
}  // namespace tavrin::core::change_journal

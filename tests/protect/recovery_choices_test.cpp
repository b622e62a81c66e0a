// Recovery choices on a simulated PC: the token and the target check, the
// choices a changed-since row carries, Keep and Put back of a journal record
// with their refusals, the exclusive section and the listing.
#include "protect/recovery_choices.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/module.h"
#include "core/recovery_store.h"
#include "optimize/cpu_module.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "support/cpu_priority.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::recovery_choices {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace re = tavrin::protect::restore_everything;
namespace rc = tavrin::protect::recovery_catalog;
namespace wp = tavrin::platform::winpath;
namespace cj = tavrin::core::change_journal;

// Expected text when either the token or the target is malformed. The assertions compare it whole,
// so a change of wording has to be made here too.
constexpr const char* kNotUnderstood =
    "Tavrin did not understand which setting you chose, so nothing was changed.";
const Json kTarget = {{"record", "journal"}, {"owner", "cpu"}, {"key", "priority"}};

// Builds the stored form of a registry value; type 4 is REG_DWORD. The expected token is a digest
// over objects of this shape, so adding or renaming a member here changes the digest the preview
// test expects.
Json dword(std::int64_t v) { return Json{{"state", "value"}, {"value", v}, {"type", 4}}; }

// The digest comes from the platform's hashing.
class RecoveryChoiceTokens : public testing::SimTest {};

TEST_F(RecoveryChoiceTokens, TheTokenIsTheDigestOfTheCanonicalText) {
  const Json a = Json::parse(R"({"prior": 1.0, "current": "\u00e9"})");
  EXPECT_EQ(token(a), core::feature_journal::sha256_hex(R"({"current":"\u00e9","prior":1.0})"));
  EXPECT_EQ(token(a), token(Json::parse(R"({"current": "\u00e9", "prior": 1.0})")));
  // A character above U+FFFF is escaped as its UTF-16 surrogate pair, here d83d followed by de00.
  EXPECT_EQ(core::canonical_json(Json("\U0001F600")), R"("\ud83d\ude00")");
  EXPECT_TRUE(valid_token(token(a)));

  // The refused values sit just beside this good one: 63 or 65 characters, capitals, and a g, the
  // first letter past the hexadecimal digits. A number and null must give false as well, not an
  // exception.
  const std::string ok(64, 'a');
  for (const Json& bad : {Json(std::string(63, 'a')), Json(std::string(65, 'a')), Json(std::string(64, 'A')),
                          Json(std::string(63, 'a') + "g"), Json(1), Json(nullptr)})
    EXPECT_FALSE(valid_token(bad)) << bad.dump();
  EXPECT_TRUE(valid_token(ok));
}

TEST_F(RecoveryChoiceTokens, OnlyTheThreeTargetShapesPass) {
  const auto journal = [](const std::string& key) {
    return Json{{"record", "journal"}, {"owner", "cpu"}, {"key", key}};
  };
  // A key may hold an inner space and non-ASCII letters, and 512 characters still pass; the
  // refused list below starts at 513.
  for (const Json& good :
       {journal("priority"), journal("a b"), journal(std::string(512, 'k')), journal("caf\u00e9"),
        Json{{"record", "older_launch_smoothness"}, {"field", "record"}},
        Json{{"record", "older_launch_smoothness"}, {"field", "allow_game_mode"}},
        Json{{"record", "older_hosts"}}})
    EXPECT_TRUE(valid_target(good)) << good.dump();
  // One member too many spoils a target that is otherwise valid, so the check is on the exact set
  // of members and not just on those it needs.
  Json extra = journal("priority");
  extra["more"] = 1;
  // The keys here fail on length or on characters that show as nothing or mislead the eye: tab,
  // soft hyphen, line separator, private use, byte order mark. The no-break space is refused
  // although the ordinary space passes. The other targets have an unknown owner, field or record,
  // a missing or surplus member, or aren't objects with members at all.
  for (const Json& bad :
       {journal(""), journal(std::string(513, 'k')), journal("a\tb"), journal("soft\u00adhyphen"),
        journal("line\u2028sep"), journal("private\ue000"), journal("non\ufffe"), journal("nbsp\u00a0"),
        journal("bom\ufeff"), extra, Json{{"record", "journal"}, {"owner", "nobody"}, {"key", "k"}},
        Json{{"record", "journal"}, {"owner", "cpu"}},
        Json{{"record", "older_launch_smoothness"}, {"field", "x"}},
        Json{{"record", "older_hosts"}, {"field", "record"}}, Json{{"record", "other"}}, Json("journal"),
        Json::object()})
    EXPECT_FALSE(valid_target(bad)) << bad.dump();
  // an unassigned code point and a lone surrogate's bytes
  EXPECT_FALSE(printable_key("\xf0\xaf\xbf\xbe"));  // U+2FFFE, a non-character
  // These bytes would decode to U+D800, which well-formed UTF-8 can't contain, so they go straight
  // to the key check as raw bytes.
  EXPECT_FALSE(printable_key("\xed\xa0\x80"));
  EXPECT_FALSE(printable_key("\xf3\xa0\x80\x80"));  // U+E0000, unassigned
}

// Starts each test with one journal record whose setting has moved on. The prior 2, the recorded
// 38 and the live 24 all differ, so a message or a restored value shows which of the three was
// used.
class RecoveryChoices : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    root_ = core::recovery_store::directory(true);
    // Tavrin set 38 over the stock 2; the player then set 24.
    set_priority(38);
    put_doc(Json{{"priority", record(dword(2), dword(38))}});
    set_priority(24);
  }
  // The collaborators are set through a free function and outlast the fixture object, so a fake
  // game left in place would make later tests wait. Clearing them here also covers a test that
  // returns early.
  void TearDown() override {
    re::set_collaborators({});
    testing::SimTest::TearDown();
  }
  // Makes a finished change: pending is false, and the single intent repeats the prior and
  // expected values as its before and after.
  static Json record(const Json& prior, const Json& expected) {
    return Json{
        {"prior", prior},
        {"expected", expected},
        {"intents", Json::array({Json{{"operation", nullptr}, {"before", prior}, {"after", expected}}})},
        {"pending", false}};
  }
  // Replaces the whole journal document, so an empty object leaves the file in place with no
  // entries.
  void put_doc(const Json& entries) {
    core::recovery_store::atomic_protected_json(wp::join(root_, "cpu_owned_changes.json"),
                                                Json{{"schema", 1}, {"entries", entries}});
  }
  // Opens a new Journal on the file at every call, so the answer reflects what keep or put_back
  // saved and not a copy held by the test.
  bool recorded() {
    cj::Journal j("cpu", {}, wp::join(root_, "cpu_owned_changes.json"));
    j.is_protected = true;
    return j.document().find("priority") != nullptr;
  }
  void set_priority(std::uint32_t v) { testing::set_cpu_priority(sim().root(), v); }
  std::optional<std::uint32_t> priority_now() { return testing::cpu_priority_now(sim().root()); }
  // Returns null unless the listing has exactly one item and it carries choices. ASSERT macros
  // can't be used in a function that returns a value, so callers assert is_object() before they
  // index the result.
  Json listed_choices() {
    const Listing l = listing();
    EXPECT_EQ(l.state, "ready") << l.message;
    if (l.items.size() != 1 || !l.items[0].choices) return nullptr;
    return *l.items[0].choices;
  }
  std::string root_;
};

TEST_F(RecoveryChoices, AChangedSinceRowOffersBothChoicesInThePreviewAndTheList) {
  const re::RestoreResult preview = re::preview({});
  // Points into preview.items, which lives until the end of the test, so the row stays valid for
  // the checks below.
  const Json* row = nullptr;
  for (const Json& i : preview.items)
    if (i["id"] == "journal:cpu:priority") row = &i;
  ASSERT_TRUE(row) << preview.items.dump();
  EXPECT_EQ((*row)["state"], "changed_since");
  EXPECT_EQ((*row)["now"], "24");
  ASSERT_TRUE(row->contains("choices"));
  const Json& c = (*row)["choices"];
  EXPECT_EQ(c["target"], kTarget);
  // The token covers the live value and the prior, here 24 and 2. If either one changes, the
  // digest changes and a choice made from the old row no longer matches. The recorded 38 is not
  // part of it.
  EXPECT_EQ(c["current"], token(Json{{"current", dword(24)}, {"prior", dword(2)}}));
  EXPECT_EQ(c["keep"], true);
  EXPECT_EQ(c["keep_title"], "Keep it as it is now?");
  EXPECT_EQ(
      c["keep_confirm"],
      "Tavrin will forget that Foreground program priority (Win32PrioritySeparation) was 2 before Tavrin "
      "changed it, and leave it as it is now (24). Nothing on this PC changes. It will no longer appear in "
      "Recovery or be restored later.");
  EXPECT_EQ(c["put_back"], true);
  EXPECT_EQ(c["put_back_title"], "Put back the original anyway?");
  EXPECT_EQ(
      c["put_back_confirm"],
      "Tavrin will replace the current value of Foreground program priority (Win32PrioritySeparation) (24) "
      "with the value it had before Tavrin changed it (2).");
  EXPECT_FALSE(c.contains("note"));

  const Listing l = listing();
  EXPECT_TRUE(l.ok);
  ASSERT_EQ(l.items.size(), 1u);
  EXPECT_EQ(l.items[0].id, "journal:cpu:priority");
  // Both routes must give identical choices, token included, so that a choice taken from the
  // preview or from the list is accepted alike.
  EXPECT_EQ(*l.items[0].choices, c);
  EXPECT_EQ(l.message, "1 setting changed after Tavrin changed it. Choose for each one.");
}

TEST_F(RecoveryChoices, KeepForgetsTheRecordAndLeavesTheValue) {
  const Json c = listed_choices();
  ASSERT_TRUE(c.is_object());
  const ChoiceResult r = keep(c["target"], c["current"]);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(
      r.message,
      "Tavrin forgot its record of this setting. It stays as it is now (24) and will not be restored later.");
  ASSERT_TRUE(r.item);
  EXPECT_EQ(r.item->state, re::KEPT);
  EXPECT_FALSE(r.item->choices);
  EXPECT_EQ(to_json(r)["item"]["state"], "kept");
  EXPECT_FALSE(recorded());
  // Keep drops the record without touching the setting: the live value is still 24, neither the
  // prior 2 nor the recorded 38.
  EXPECT_EQ(priority_now(), 24u);
  EXPECT_EQ(listing().message, "No settings are waiting for your choice.");
}

TEST_F(RecoveryChoices, PutBackWritesThePriorAndDropsTheRecord) {
  const Json c = listed_choices();
  ASSERT_TRUE(c.is_object());
  const ChoiceResult r = put_back(c["target"], c["current"]);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.message, "Restored to 2.");
  ASSERT_TRUE(r.item);
  EXPECT_EQ(r.item->state, re::RESTORED);
  // After a restore the item carries no current value; the message names the restored one instead.
  EXPECT_FALSE(r.item->now);
  EXPECT_EQ(priority_now(), 2u);
  EXPECT_FALSE(recorded());
}

TEST_F(RecoveryChoices, RefusalsChangeNothing) {
  const Json c = listed_choices();
  ASSERT_TRUE(c.is_object());
  const std::string given = c["current"];
  // The value argument is what the test itself set last, 24 or 30, so a refusal that wrote the
  // prior 2 would show up here.
  const auto expect_refused = [&](const ChoiceResult& r, const std::string& message, std::uint32_t value) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.state, "refused");
    EXPECT_EQ(r.message, message);
    EXPECT_FALSE(r.item);
    EXPECT_EQ(priority_now(), value);
  };
  // Keep and put back must refuse alike. The second turn reuses the same record and token, which
  // works because the first ends with the value back at 24 and the record still there.
  for (bool keeping : {true, false}) {
    const auto choose = [&](const Json& t, const Json& tok) {
      return keeping ? keep(t, tok) : put_back(t, tok);
    };
    expect_refused(choose(kTarget, std::string(64, 'A')), kNotUnderstood, 24);
    Json extra = kTarget;
    extra["x"] = 1;
    expect_refused(choose(extra, given), kNotUnderstood, 24);
    // changed again after the list was shown
    set_priority(30);
    // With 30 live the row still counts as changed since, as 30 is neither 2 nor 38, but the token
    // was made for 24 and no longer fits.
    expect_refused(choose(kTarget, given),
                   "This setting changed since you looked, so nothing was changed. Check it again.", 30);
    // set back to the prior meanwhile: the preview's detail follows
    set_priority(2);
    // The token is stale here too, but the live 2 equals the prior, so the row has left the
    // changed-since state and that reason is the one reported.
    const ChoiceResult r = choose(kTarget, given);
    EXPECT_EQ(r.state, "refused");
    EXPECT_TRUE(r.message.starts_with(
        "This setting is not one you changed after Tavrin changed it now, so nothing was changed. "))
        << r.message;
    set_priority(24);
    EXPECT_TRUE(recorded());
  }
  // the record was restored meanwhile
  put_doc(Json::object());
  // The value is 24 again and the token is the one first listed, so the missing record alone
  // causes this refusal.
  expect_refused(keep(kTarget, given),
                 "Tavrin has no record of this setting any more, so nothing was changed.", 24);
}

TEST_F(RecoveryChoices, TheExclusiveSectionWaitsForRivals) {
  const Json c = listed_choices();
  ASSERT_TRUE(c.is_object());
  {
    core::TryLockGuard held(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(held.owns_lock());
    // The rival call comes from another thread than the one holding the lock. Joining inside the
    // block keeps the lock held until that call has returned.
    std::thread([&] {
      const ChoiceResult r = keep(c["target"], c["current"]);
      EXPECT_EQ(r.state, "waiting");
      EXPECT_EQ(r.message, "Another optimization or restore is running. Try again when it finishes.");
      EXPECT_EQ(listing().state, "waiting");
    }).join();
  }
  {
    // The optimize lock is free this time, so the answer comes from the recovery lock. The call
    // must give back the optimize lock on this way out, or later work would keep waiting.
    core::TryLockGuard held(rc::LOCK);
    ASSERT_TRUE(held.owns_lock());
    std::thread([&] {
      const ChoiceResult r = put_back(c["target"], c["current"]);
      EXPECT_EQ(r.state, "waiting");
      EXPECT_EQ(r.message, "Recovery is already running. Try again when it finishes.");
      // the optimize lock was released again
      core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
      EXPECT_TRUE(optimize.owns_lock());
    }).join();
  }
  re::Collaborators game;
  game.game = [] { return re::Activity::running; };
  re::set_collaborators(game);
  const ChoiceResult r = keep(c["target"], c["current"]);
  EXPECT_EQ(r.state, "waiting");
  EXPECT_EQ(r.message, "A game is running. Close it, then restore.");
  const Listing l = listing();
  EXPECT_EQ(l.state, "waiting");
  EXPECT_TRUE(l.items.empty());
  re::set_collaborators({});
  // After all the waiting answers the record and the value are as they were, so a choice can
  // simply be tried again.
  EXPECT_TRUE(recorded());
  EXPECT_EQ(priority_now(), 24u);
}

TEST_F(RecoveryChoices, TheChoiceRunsUnderTheHeldPresetLock) {
  int held = 0;
  ChoiceOptions options;
  // The hook receives the work as a function and must call it for the choice to take place. The
  // count of 1 shows that keep entered it once, neither skipping nor nesting it.
  options.hold_game_presets = [&held](const std::function<void()>& body) {
    ++held;
    body();
  };
  const Json c = listed_choices();
  ASSERT_TRUE(c.is_object());
  EXPECT_TRUE(keep(c["target"], c["current"], options).ok);
  EXPECT_EQ(held, 1);
}

}  // namespace
}  // namespace tavrin::protect::recovery_choices

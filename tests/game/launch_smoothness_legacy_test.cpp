// The earlier version's launch-smoothness snapshot: the strict replay, the
// choices offered for what it cannot prove, and keep and put back, which
// refuse stale choices and never turn an older "<absent>" into a delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json_text.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "game/launch_smoothness.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game {
namespace {

using core::Json;
using ::testing::HasSubstr;
namespace ls = launch_smoothness;
namespace reg = platform::reg;
namespace sim = platform::sim;

// The fixture plants a snapshot file directly, as an earlier version would have left it, lets the
// module act on it, and then checks both the file and the simulated registry. Nothing here goes
// through the module to create the record, so malformed ones can be planted too.
class LegacySnapshot : public testing::SimTest {
 protected:
  // Takes raw text so that a test can store something that does not parse. A bare string literal
  // would be ambiguous between this overload and the Json one, which is why callers wrap it in
  // std::string.
  void store(const std::string& text) { core::safe_write::write_text(ls::snap_path(), text); }
  void store(const Json& j) { store(j.dump()); }
  bool present() { return platform::files().get_file_attributes(ls::snap_path()).ok(); }
  std::string stored() {
    // Returns the file's text as it is on disk, so a test can see which fields the module has
    // marked as resolved.
    return core::safe_delete::read_file_within(ls::snap_path(), platform::winpath::parent(ls::snap_path()));
  }
  // Builds a new handle on each call. Values and injected faults belong to the simulated machine
  // at this root, not to the handle, so a fault set through one temporary is cleared through
  // another.
  sim::RegistryControl regs() { return sim::RegistryControl(sim().root()); }
  std::optional<platform::RegValue> gamebar(const char* name) {
    return regs().peek(reg::hkcu, ls::kGameBarKey, name);
  }
  // The reference points into the caller's vector, so that vector must outlive it. Rows are
  // matched by record field name, not by the label shown to the player.
  const ls::LegacyRow& row(const std::vector<ls::LegacyRow>& rows, const std::string& field) {
    for (const auto& r : rows)
      if (r.field == field) return r;
    // Throwing ends the test with the field's name, since there is no row to refer to.
    throw std::runtime_error("no row " + field);
  }
};

// Starts without the DirectX value, so an "<absent>" prior for it already matches the machine and
// needs no review.
class LegacySnapshotNoDirectX : public LegacySnapshot {
  std::string profile() const override { return "no-directx-settings"; }
};

// With a damaged record no prior can be read, so apply stops before its first write and the one
// choice left is to drop the whole record.
TEST_F(LegacySnapshot, ADamagedSnapshotBlocksApplyAndCanOnlyBeDroppedAsAWhole) {
  store(std::string("{\"game_mode\": 0,"));  // cut short: not JSON
  const ls::ApplyResult a = ls::apply();
  EXPECT_FALSE(a.applied);
  EXPECT_EQ(a.reason, ls::Reason::older_record_unresolved);
  EXPECT_EQ(a.message,
            "Nothing was changed. An earlier Tavrin version's record of these settings still needs your "
            "review or a "
            "retry; see Restore everything in Settings.");
  EXPECT_EQ((*a.legacy)["reason"], "snapshot_unreadable");
  EXPECT_EQ(gamebar("AllowAutoGameMode"), std::nullopt);  // nothing applied
  EXPECT_TRUE(present());

  const std::optional<ls::LegacyChoices> c = ls::legacy_choices();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->damaged);
  EXPECT_TRUE(c->keep);
  EXPECT_TRUE(c->rows.empty());
  ASSERT_TRUE(c->token);
  // The token is fresh, so this refusal comes from naming a single field; a damaged record accepts
  // just the name "record".
  EXPECT_EQ(ls::legacy_keep(*c->token, "game_mode").first, false);
  EXPECT_EQ(
      ls::legacy_keep("0000", "record"),
      std::make_pair(false, std::string("These settings changed since you looked, so nothing was changed. "
                                        "Check them again.")));
  EXPECT_TRUE(present());
  EXPECT_TRUE(ls::legacy_keep(*c->token, "record").first);
  EXPECT_FALSE(present());
  EXPECT_FALSE(ls::legacy_choices());
  // The same token now gets the "no older record" answer rather than the stale one, because there
  // is nothing left to compare it with.
  EXPECT_EQ(ls::legacy_keep(*c->token, "record").second,
            "Tavrin has no older record of these settings any more.");
}

TEST_F(LegacySnapshot, AnOversizedOrNonObjectSnapshotIsDamagedAndKept) {
  // The padding keeps this valid JSON, 70002 bytes long, so only the size limit can reject it.
  store(std::string(70000, ' ') + "{}");
  ls::LegacyReplay r = ls::legacy_replay();
  EXPECT_TRUE(r.present);
  ASSERT_TRUE(r.damaged);
  EXPECT_THAT(*r.damaged, HasSubstr("larger than 65537"));
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(Json(ls::revert_legacy())["reason"], "snapshot_unreadable");
  EXPECT_TRUE(present());
  // This parses, but an array has no named fields to replay.
  store(std::string("[1, 2]"));
  r = ls::legacy_replay();
  EXPECT_EQ(r.damaged, "the record is not a JSON object");
  EXPECT_TRUE(present());
}

TEST_F(LegacySnapshot, ADoubtfulAbsentIsReviewedAndNeverDeletedByAPutBack) {
  // The stock GameBar value holds what the earlier version set (1), but its
  // "<absent>" cannot tell "not set" from "could not be read".
  store(Json{{"game_mode", ls::ABSENT},
             {"allow_game_mode", ls::ABSENT},
             {"transparency", 1},
             {"directx", "AutoHDREnable=1"}});
  const std::optional<ls::LegacyChoices> c = ls::legacy_choices();
  ASSERT_TRUE(c);
  // The live value is 1 and the prior is "<absent>", so putting it back would mean a delete the
  // record cannot justify.
  EXPECT_EQ(row(c->rows, "game_mode").state, "review");
  // "<absent>" is harmless here: the value is not set now either, so the field counts as done
  // without a write.
  EXPECT_EQ(row(c->rows, "allow_game_mode").state, "already");
  EXPECT_EQ(row(c->rows, "transparency").state, "already");
  const ls::LegacyRow& dx = row(c->rows, "directx");
  EXPECT_EQ(dx.state, "review");  // a text prior is always reviewed
  EXPECT_EQ(dx.type, std::nullopt);
  EXPECT_EQ(dx.put_back, false);
  EXPECT_TRUE(c->keep);
  EXPECT_FALSE(c->keep_note);
  const std::string refused =
      "Tavrin's older record cannot prove what this was before, so it will not change it. A value that may "
      "not "
      "have been set before is never removed.";
  // The token is current, so the refusal rests on the missing proof alone. It changes nothing,
  // which lets the same token serve for the next call.
  EXPECT_EQ(ls::legacy_put_back("game_mode", *c->token), std::make_pair(false, refused));
  EXPECT_EQ(ls::legacy_put_back("directx", *c->token), std::make_pair(false, refused));
  EXPECT_EQ(gamebar("AutoGameModeEnabled"), reg::dword_value(1));

  // The replay resolves the done fields and keeps the rest for review.
  const ls::RevertResult r = ls::revert();
  EXPECT_FALSE(r.reverted);
  EXPECT_EQ(r.reason, ls::Reason::needs_review);
  // The review list holds the labels shown to the player, while the snapshot below uses field
  // names.
  EXPECT_EQ(r.review, (std::vector<std::string>{"Windows Game Mode", "Optimizations for windowed games"}));
  Json snap;
  ASSERT_TRUE(core::parse_json(stored(), snap).ok);
  // Finished fields are written into the snapshot, so a later replay or choice has just the open
  // ones left.
  EXPECT_EQ(snap["_resolved_fields"], Json({"allow_game_mode", "transparency"}));

  const std::string token = *ls::legacy_choices()->token;
  EXPECT_TRUE(ls::legacy_keep(token, "directx").first);
  ASSERT_TRUE(core::parse_json(stored(), snap).ok);
  // The list is kept sorted: directx was resolved last but stands in the middle.
  EXPECT_EQ(snap["_resolved_fields"], Json({"allow_game_mode", "directx", "transparency"}));
  // Keeping directx rewrote the record, so the token used for it is stale for the next choice.
  // Each choice needs a newly read token.
  EXPECT_EQ(ls::legacy_keep(token, "game_mode").second,
            "These settings changed since you looked, so nothing was changed. Check them again.");
  EXPECT_EQ(
      ls::legacy_keep(*ls::legacy_choices()->token, "game_mode"),
      std::make_pair(true, std::string("Tavrin kept your chosen setting as it is. Any unresolved originals "
                                       "remain in Recovery.")));
  EXPECT_FALSE(present());  // all four resolved
  // Keeping a setting settles its record without writing to the registry, so the value stays 1.
  EXPECT_EQ(gamebar("AutoGameModeEnabled"), reg::dword_value(1));
}

// A recorded number is proof where "<absent>" is not: game_mode has prior 0 and the live value is
// still the 1 that was set, so it can be restored. The other three already match, which lets the
// whole record go.
TEST_F(LegacySnapshotNoDirectX, AReplayThatResolvesEveryFieldPutsBackProvenPriorsAndDeletesTheSnapshot) {
  store(
      Json{{"game_mode", 0}, {"allow_game_mode", ls::ABSENT}, {"transparency", 1}, {"directx", ls::ABSENT}});
  const ls::LegacyReplay dry = ls::legacy_replay(true);
  EXPECT_TRUE(dry.resolved);
  EXPECT_EQ(row(dry.rows, "game_mode").state, "restore");
  EXPECT_EQ(gamebar("AutoGameModeEnabled"), reg::dword_value(1));  // a dry run writes nothing
  EXPECT_TRUE(present());
  // The order matters: the replay first puts Game Mode back to 0, and only then does apply record
  // 0 as the prior and set 1. Recording first would save the earlier version's 1 as the player's
  // own value.
  const ls::ApplyResult a = ls::apply();  // replays first, then applies
  EXPECT_TRUE(a.applied) << Json(a).dump();
  EXPECT_FALSE(present());
  EXPECT_TRUE(ls::revert().reverted);
  EXPECT_EQ(gamebar("AutoGameModeEnabled"), reg::dword_value(0));  // the earlier version's prior
}

// A live value that is neither the prior nor what was set is left to the player, who may still ask
// for the proven prior.
TEST_F(LegacySnapshot, PutBackWritesAProvenPriorOverAChangedValueOnlyWithAFreshToken) {
  regs().poke(reg::hkcu, ls::kGameBarKey, "AutoGameModeEnabled", reg::dword_value(7));  // changed since
  // The other three fields are marked as done, so settling game_mode is enough to delete the
  // snapshot.
  store(Json{{"game_mode", 0}, {"_resolved_fields", {"allow_game_mode", "transparency", "directx"}}});
  std::optional<ls::LegacyChoices> c = ls::legacy_choices();
  ASSERT_TRUE(c);
  EXPECT_EQ(row(c->rows, "game_mode").state, "changed");
  EXPECT_EQ(row(c->rows, "game_mode").put_back, true);
  const std::string token = *c->token;
  // The snapshot file is untouched between the two calls, so the token must also cover the live
  // registry value; 7 becoming 8 is enough to make it stale.
  regs().poke(reg::hkcu, ls::kGameBarKey, "AutoGameModeEnabled", reg::dword_value(8));  // changes the token
  EXPECT_EQ(ls::legacy_put_back("game_mode", token).second,
            "These settings changed since you looked, so nothing was changed. Check them again.");
  EXPECT_EQ(gamebar("AutoGameModeEnabled"), reg::dword_value(8));
  c = ls::legacy_choices();
  EXPECT_EQ(ls::legacy_put_back("game_mode", *c->token),
            std::make_pair(true, std::string("Put back Windows Game Mode to 0.")));
  // The put back overwrites 8 with the recorded 0, although 8 is not a value Tavrin set.
  EXPECT_EQ(gamebar("AutoGameModeEnabled"), reg::dword_value(0));
  EXPECT_FALSE(present());
}

TEST_F(LegacySnapshot, FieldsOfTheWrongKindAreReviewedAndUnreadableOnesFail) {
  // Transparency is set to 0, the value launch smoothness applies, so its prior of 1 can be
  // restored once the value is readable.
  regs().poke(reg::hkcu, ls::kPersonalizeKey, "EnableTransparency", reg::dword_value(0));
  // A boolean and a negative number are not usable priors, and directx is left out on purpose.
  store(Json{{"game_mode", true}, {"allow_game_mode", -1}, {"transparency", 1}});
  // The fault hits queries of this one value; the other settings stay readable.
  sim::RegFault f;
  f.op = sim::RegFaultOp::query;
  f.root = reg::hkcu;
  f.path = ls::kPersonalizeKey;
  f.value = "EnableTransparency";
  regs().inject(f);
  const std::vector<ls::LegacyRow> rows = ls::legacy_replay(true).rows;
  EXPECT_EQ(row(rows, "game_mode").state, "review");
  EXPECT_EQ(row(rows, "allow_game_mode").state, "review");
  EXPECT_EQ(row(rows, "transparency").state, "failed");
  EXPECT_EQ(row(rows, "directx").state, "review");  // missing from the record
  const std::optional<ls::LegacyChoices> c = ls::legacy_choices();
  // One unreadable setting blocks keep for the whole record, even for game_mode, whose own value
  // can be read.
  EXPECT_FALSE(c->keep);
  EXPECT_EQ(
      c->keep_note,
      "Some of these settings could not be read right now, so Tavrin keeps its older record for now. Try "
      "again later.");
  EXPECT_EQ(ls::legacy_keep(*c->token, "game_mode").second, *c->keep_note);
  regs().clear_faults();
  // The failure was not stored as an outcome, so the same record works again once the fault is
  // gone.
  const ls::RevertResult r = ls::revert_legacy();  // transparency restored to 1
  EXPECT_EQ(r.restored_count, 1);
  EXPECT_EQ(regs().peek(reg::hkcu, ls::kPersonalizeKey, "EnableTransparency"), reg::dword_value(1));
  // The three fields in review are still open, so the record stays.
  EXPECT_TRUE(present());
}

}  // namespace
}  // namespace tavrin::game

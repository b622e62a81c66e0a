// The legacy priority records on a simulated PC that an earlier version left
// with Image File Execution Options priorities: which records are undone and
// which are kept for review, what the registry and the record file hold after
// each, and the answers of setting, clearing every record and the status.
#include "process/ifeo_priority.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::process::ifeo_priority {
namespace {

namespace sim = platform::sim;
namespace reg = platform::reg;

// Plants legacy records in the store, calls clear_priority, clear_all, status and set_priority,
// and checks the answer against the file's bytes and the live registry value. The helpers build
// the stored JSON, and the LegacyRecords fixture writes it and reads file and registry back
// outside the code under test. Starting live values come from the simulated PC's profile, so a
// record only counts as owned when its applied state fits them. Failure cases take a snapshot of
// the file first, because a record must survive unless its undo was completed.
Json state(std::optional<int> value) {
  if (!value) return Json{{"exists", false}};
  // Type 4 is REG_DWORD; an absent value carries neither value nor type.
  return Json{{"exists", true}, {"value", *value}, {"type", 4}};
}

// record(2, 3) says the value was 2 before and 3 was applied. The level stays "high" whatever the
// applied number is: record(5, 6) has it too and is still undone.
Json record(std::optional<int> original, std::optional<int> applied, int version = 2) {
  return Json{
      {"version", version}, {"level", "high"}, {"original", state(original)}, {"applied", state(applied)}};
}

// The tests rely on the profile's live values: cs2.exe at 3, valorant.exe at 6 and
// fortniteclient-win64-shipping.exe at 2.
class LegacyRecords : public testing::SimTest {
 protected:
  std::string profile() const override { return "legacy-ifeo-records"; }
  // Each call builds a new control over the same root, so a fault injected through one is still in
  // force after that object is gone, until clear_faults.
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  static std::string perf(const std::string& exe) {
    return std::string(IFEO_KEY) + "\\" + exe + "\\PerfOptions";
  }
  std::optional<std::uint32_t> live(const std::string& exe) {
    auto v = regctl().peek(platform::RootKey::local_machine, perf(exe), VALUE_NAME);
    if (!v) return std::nullopt;
    return reg::decode_dword(v->data);
  }
  // Takes raw text so that a test can also plant a store that does not parse.
  static void put_text(const std::string& text) {
    core::safe_write::write_bytes(managed_path(), text, core::safe_write::Fsync::off, true);
  }
  static void put(const Json& records) { put_text(records.dump()); }
  // Reads the host file behind the simulated path in binary, so comparisons are byte for byte.
  // Callers dereference the result at once, so a store must have been put first.
  static std::optional<std::string> disk() {
    std::ifstream in(sim::files_control::host_path(managed_path()), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LegacyRecords, RecordsThatCannotBeUndoneSafelyAreKeptAndNothingIsWritten) {
  struct Case {
    std::string exe;
    Json rec;
    const char* reason;
    // Null leaves the wording unchecked and compares the reason alone.
    const char* message;
  };
  // The rows also fix the order of the checks. record(2, 4) is answered record_needs_review
  // although the live 3 differs from 4 too, so the applied number is judged before ownership. A
  // version 1 record is refused even with a usable original. For valorant.exe the live 6 is
  // neither the applied 3 nor the prior 2. The last two rows hold malformed states: exists as the
  // number 1 instead of a boolean, and type 1, which is REG_SZ.
  const Case cases[] = {
      {"cs2.exe", record(2, 3, 1), "original_value_unknown",
       "This legacy entry has no original value. Manual review is required; nothing was deleted."},
      {"cs2.exe", Json{{"version", 2}, {"original", 2}, {"applied", state(3)}}, "original_value_unknown",
       nullptr},
      {"valorant.exe", record(2, 3), "externally_changed",
       "The current value no longer matches Tavrin ownership. Nothing was changed."},
      {"cs2.exe", record(2, 4), "record_needs_review",
       "This priority record holds a value Tavrin never sets. Manual review is required; nothing was "
       "changed."},
      {"cs2.exe", record(7, 3), "record_needs_review", nullptr},
      {"svchost.exe", record(2, 3), "protected_process",
       "Tavrin does not change priorities for Windows system processes. Nothing was changed."},
      {"cs2.exe", Json{{"version", 2}, {"original", state(2)}, {"applied", {{"exists", 1}}}},
       "recovery_pending", "Invalid restoration record"},
      {"cs2.exe",
       Json{{"version", 2},
            {"original", {{"exists", true}, {"value", 2}, {"type", 1}}},
            {"applied", state(3)}},
       "recovery_pending", "Invalid restoration record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rec.dump());
    put(Json{{c.exe, c.rec}});
    const std::string before = *disk();
    const auto live_before = live(c.exe);
    const Json a = clear_priority(c.exe).to_json();
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["reason"], c.reason);
    if (c.message) {
      EXPECT_EQ(a["message"], c.message);
    }
    EXPECT_EQ(*disk(), before);
    EXPECT_EQ(live(c.exe), live_before);
  }
  put(Json{{"cs2.exe", record(2, 3)}});
  EXPECT_EQ(clear_priority("other.exe").to_json()["reason"], "not_owned");
}

TEST_F(LegacyRecords, AnOwnedValueIsPutBackOnTheExistingKeyAndItsRecordRemoved) {
  put(Json{{"cs2.exe", record(std::nullopt, 3)}, {"valorant.exe", record(5, 6)}});
  // The name is trimmed and lower-cased to find the record, while the answer echoes it as it was
  // given.
  const IfeoAnswer gone = clear_priority(" CS2.exe ");
  EXPECT_TRUE(gone.ok) << gone.to_json().dump();
  EXPECT_EQ(gone.to_json(), (Json{{"ok", true}, {"exe", " CS2.exe "}}));
  EXPECT_EQ(live("cs2.exe"), std::nullopt);  // the value deleted ...
  EXPECT_TRUE(regctl().key_exists(platform::RootKey::local_machine, perf("cs2.exe")));  // ... its key kept
  EXPECT_TRUE(key_empty(perf("cs2.exe")));

  ASSERT_TRUE(clear_priority("valorant.exe").ok);
  EXPECT_EQ(live("valorant.exe"), 5u);
  EXPECT_EQ(load_managed(), Json::object());
  // Forgetting the last record leaves an empty object in the file rather than removing the file.
  EXPECT_EQ(*disk(), "{}");
}

// A state is its defined members alone: a stored state that carries more
// (a null value beside exists false, a note) is undone and read back by what
// it says about the registry, never left failing a read-back it cannot pass.
TEST_F(LegacyRecords, AStoredStateIsComparedByWhatItSaysAboutTheRegistry) {
  put(Json{{"cs2.exe",
            {{"version", 2},
             {"level", "high"},
             {"original", {{"exists", false}, {"value", nullptr}, {"type", nullptr}}},
             {"applied", {{"exists", true}, {"value", 3}, {"type", 4}, {"set_by", "tavrin"}}}}}});
  const IfeoAnswer gone = clear_priority("cs2.exe");
  EXPECT_TRUE(gone.ok) << gone.to_json().dump();
  EXPECT_EQ(live("cs2.exe"), std::nullopt);
  EXPECT_EQ(load_managed(), Json::object());

  // Only the prior carries more: it was once written back and then failed
  // its read-back, the value changed while the answer said it was not.
  put(Json{{"valorant.exe",
            {{"version", 2},
             {"level", "above_normal"},
             {"original", {{"exists", true}, {"value", 5}, {"type", 4}, {"note", "before"}}},
             {"applied", state(6)}}}});
  const IfeoAnswer back = clear_priority("valorant.exe");
  EXPECT_TRUE(back.ok) << back.to_json().dump();
  EXPECT_EQ(live("valorant.exe"), 5u);
  EXPECT_EQ(load_managed(), Json::object());
}

// The live value is the prior 2, not the applied 3. The comparison with the prior must come before
// the ownership check, or this would be answered externally_changed and the record would stay for
// good.
TEST_F(LegacyRecords, AValueAlreadyAtItsPriorIsForgottenWithoutARegistryWrite) {
  put(Json{{"fortniteclient-win64-shipping.exe", record(2, 3)}});
  // Any write to the value would fail: the undo succeeds without one.
  sim::RegFault deny;
  deny.op = sim::RegFaultOp::set;
  deny.path = perf("fortniteclient-win64-shipping.exe");
  regctl().inject(deny);
  EXPECT_TRUE(clear_priority("fortniteclient-win64-shipping.exe").ok);
  EXPECT_EQ(live("fortniteclient-win64-shipping.exe"), 2u);
  EXPECT_EQ(load_managed(), Json::object());
}

TEST_F(LegacyRecords, AFailedWriteOrReadBackKeepsTheRecordForAnotherTry) {
  put(Json{{"cs2.exe", record(2, 3)}});
  const std::string before = *disk();
  sim::RegFault stuck;
  // The fault puts 6 in place of the 2 being restored, so only reading the value back shows that
  // the undo did not take.
  stuck.op = sim::RegFaultOp::substitute;
  stuck.path = perf("cs2.exe");
  stuck.value = VALUE_NAME;
  stuck.type = 4;
  stuck.data = reg::dword_bytes(6);
  regctl().inject(stuck);
  const Json a = clear_priority("cs2.exe").to_json();
  EXPECT_EQ(a["reason"], "recovery_pending");
  EXPECT_EQ(a["message"], "Restoration readback failed");
  EXPECT_EQ(*disk(), before);

  regctl().clear_faults();
  // The live value must match the applied 3 again; otherwise the next try would be answered
  // externally_changed and never reach the write that is to be denied.
  regctl().poke(platform::RootKey::local_machine, perf("cs2.exe"), VALUE_NAME, reg::dword_value(3));
  sim::RegFault denied;
  denied.op = sim::RegFaultOp::open_write;
  denied.path = perf("cs2.exe");
  regctl().inject(denied);
  EXPECT_EQ(clear_priority("cs2.exe").to_json()["reason"], "recovery_pending");
  EXPECT_EQ(live("cs2.exe"), 3u);
  EXPECT_EQ(*disk(), before);

  regctl().clear_faults();
  EXPECT_TRUE(clear_priority("cs2.exe").ok);  // tried again once the registry lets it
  EXPECT_EQ(live("cs2.exe"), 2u);
}

// The record is the undo's only receipt: when the prior value is back but the
// record file could not be rewritten (a failed write, or the program ending
// between the two), the record stays and the next try only forgets it.
TEST_F(LegacyRecords, APriorPutBackButNotYetForgottenIsForgottenOnTheNextTry) {
  put(Json{{"cs2.exe", record(2, 3)}});
  const std::string before = *disk();
  // Armed after put, so that it hits the rewrite of the record file and not the seeding. The
  // registry is written first: forgetting first would lose the prior value if the registry write
  // then failed.
  sim::files_control::fail_flushes(1);
  const Json a = clear_priority("cs2.exe").to_json();
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["reason"], "recovery_pending");
  EXPECT_EQ(live("cs2.exe"), 2u);  // the prior value stands ...
  EXPECT_EQ(*disk(), before);      // ... and its record is kept

  sim::RegFault deny;  // no second write is needed
  deny.op = sim::RegFaultOp::set;
  deny.path = perf("cs2.exe");
  regctl().inject(deny);
  EXPECT_TRUE(clear_priority("cs2.exe").ok);
  EXPECT_EQ(live("cs2.exe"), 2u);
  EXPECT_EQ(load_managed(), Json::object());
}

TEST_F(LegacyRecords, ADamagedStoreChangesNothingAndIsReportedUnavailable) {
  // The pad alone is MAX_MANAGED_BYTES long, so the whole text exceeds that size however short the
  // record is.
  const std::string oversized =
      "{\"cs2.exe\": " + record(2, 3).dump() + ", \"pad\": \"" + std::string(MAX_MANAGED_BYTES, 'x') + "\"}";
  // One bad entry spoils the whole store, including the entries beside it. In the raw string the
  // doubled backslash is a JSON escape, so the name read is ..\evil.exe.
  for (const std::string& text : {std::string("{\"cs2.exe\": "), std::string("[1]"),
                                  std::string(R"({"cs2.exe": {"version": 2}, "..\\evil.exe": {}})"),
                                  std::string(R"({"cs2.exe": 3})"), oversized}) {
    SCOPED_TRACE(text.substr(0, 60));
    put_text(text);
    EXPECT_EQ(clear_priority("cs2.exe").to_json()["reason"], "recovery_pending");
    EXPECT_EQ(live("cs2.exe"), 3u);
    EXPECT_EQ(*disk(), text);
    const Json all = clear_all();
    EXPECT_EQ(all["ok"], false);
    EXPECT_EQ(all["reason"], "ownership_store_unavailable");
    EXPECT_TRUE(all["message"].is_string());
    const Json s = status();
    EXPECT_EQ(s["managed"], Json::array());
    EXPECT_EQ(s["recovery_pending"], true);
    // Finding the prefix at position 0 is a starts-with test; the rest of the note is left open.
    EXPECT_EQ(s["note"].get<std::string>().rfind("IFEO ownership store unavailable: ", 0), 0u);
  }
}

TEST_F(LegacyRecords, ClearAllUndoesEachRecordInStoredOrder) {
  EXPECT_EQ(clear_all(), Json::parse(R"({"ok": true, "cleared": 0, "results": []})"));
  // valorant.exe is stored first although cs2.exe sorts before it, so results ordered by name
  // would fail here. One refused record makes the overall ok false, yet the other is still undone
  // and counted: cleared is 1 of 2.
  put(Json{{"valorant.exe", record(5, 6)}, {"cs2.exe", record(2, 3, 1)}});
  const Json all = clear_all();
  EXPECT_EQ(all["ok"], false);
  EXPECT_EQ(all["cleared"], 1);
  ASSERT_EQ(all["results"].size(), 2u);
  EXPECT_EQ(all["results"][0], (Json{{"ok", true}, {"exe", "valorant.exe"}}));
  EXPECT_EQ(all["results"][1]["reason"], "original_value_unknown");
  EXPECT_EQ(load_managed(), (Json{{"cs2.exe", record(2, 3, 1)}}));
}

TEST_F(LegacyRecords, TheStatusShowsEachRecordWithItsLiveValue) {
  // gone.exe has no value in the registry; its row is still listed, with a null live value.
  put(Json{{"cs2.exe", record(2, 3)}, {"gone.exe", record(2, 3, 1)}});
  EXPECT_EQ(status(), Json::parse(R"({"managed": [
      {"exe": "cs2.exe", "level": "high", "live_value": 3, "recovery_pending": false},
      {"exe": "gone.exe", "level": "high", "live_value": null, "recovery_pending": true}],
    "levels": ["below_normal", "normal", "above_normal", "high"], "available": false,
    "note": "New IFEO changes are withheld pending compatibility review. Legacy entries require manual restoration review."})"));
}

TEST(IfeoPriority, SettingChecksTheNameThenTheLevelAndAlwaysRefuses) {
  struct Case {
    const char* exe;
    Json level;
    const char* reason;
  };
  // The first row is wrong in both name and level, and invalid_exe shows that the name is checked
  // first. Two dots are refused even without a separator, and a name without .exe is refused too.
  // The last row passes both checks, so blanks around the name and its case do not matter.
  const Case cases[] = {{"..\\x.exe", "realtime", "invalid_exe"},
                        {"a..b.exe", "high", "invalid_exe"},
                        {"game", "high", "invalid_exe"},
                        {"game.exe", "realtime", "invalid_level"},
                        {"game.exe", 3, "invalid_level"},
                        {"game.exe", "high", "compatibility_review_required"},
                        {" Game.EXE ", "below_normal", "compatibility_review_required"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    const Json a = set_priority(c.exe, c.level).to_json();
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["reason"], c.reason);
  }
  // Called without a level: the default must itself be a valid one for this answer to be reached.
  EXPECT_EQ(set_priority("game.exe").to_json()["message"],
            "Persistent IFEO priority changes are withheld pending game-specific compatibility review.");
}

// A separate fixture, because elevation belongs to the simulated PC's profile and the legacy tests
// need one that may write the registry.
class Unelevated : public testing::SimTest {
 protected:
  std::string profile() const override { return "unelevated"; }
};

TEST_F(Unelevated, ClearingNeedsAdministratorRights) {
  const Json a = clear_priority("cs2.exe").to_json();
  EXPECT_EQ(a["reason"], "needs_admin");
  EXPECT_TRUE(a["message"].is_string());
  EXPECT_EQ(clear_priority("bad/name.exe").to_json()["reason"], "invalid_exe");  // the name first
}

}  // namespace
}  // namespace tavrin::process::ifeo_priority

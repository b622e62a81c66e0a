// The ownership receipt store: the phase files' caps and schema, the lease and
// read-back every commit makes, revisions, the conflict and history rules, and
// the legacy list with its stable ids and its never-raising writers.
#include "process/suspend_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "support/leased_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::suspend_store {
namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

// Builds a receipt at revision 1 whose owner follows from its kind: game_mode for a suspension,
// game_settings for anything else. Tests change single fields of the result to make one thing
// wrong at a time.
Json receipt(std::uint32_t pid, const std::string& id, const std::string& kind = "suspension",
             const std::string& phase = "prepared") {
  return Json{{"pid", pid},
              {"name", "app.exe"},
              {"create_ticks", "133000000000000000"},
              {"origin", {{"pid", 4000}, {"name", "tavrin.exe"}, {"create_ticks", "132000000000000000"}}},
              {"receipt_version", 2},
              {"kind", kind},
              {"owner", kind == "suspension" ? "game_mode" : "game_settings"},
              {"operation_id", id},
              {"revision", 1},
              {"phase", phase},
              {"recovery_requested", false}};
}

// Pads to 32 hexadecimal digits, and the 33rd byte of the buffer holds the terminator. The number
// is written in hex, so hex_id(500) ends in 1f4.
std::string hex_id(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// The fixture holds the runtime lease, which a commit needs by default, and its helpers reach the
// store's files directly. Tests can thus plant a document the store would refuse to write, and
// check the exact bytes left after a refusal.
class SuspendStoreTest : public testing::LeasedSimTest {
 protected:
  void SetUp() override {
    LeasedSimTest::SetUp();
    core::recovery_store::directory(true);
  }
  void TearDown() override {
    // The observer is set through a free function and would otherwise run on the writes of the
    // next test.
    set_write_observer({});
    LeasedSimTest::TearDown();
  }
  // Always names the default recovery folder, even while the development override points the store
  // elsewhere.
  static std::string file(const std::string& name) {
    return wp::join(core::recovery_store::directory(false), name);
  }
  static void put(const std::string& name, const std::string& bytes) {
    core::safe_write::write_bytes(file(name), bytes);
  }
  // The read limit is 4,194,304 bytes and not MAX_BYTES, because one test has to read back a file
  // one byte over the cap.
  static std::string bytes_of(const std::string& name) {
    return core::safe_delete::read_file_within(file(name), wp::parent(file(name)), std::nullopt, 1u << 22);
  }
};

TEST_F(SuspendStoreTest, PhaseFileOfExactlyTheCapLoadsAndOneByteMoreIsRefused) {
  const std::string head = R"({"schema": 2, "entries": [], "pad": ")";
  const std::string tail = "\"}";
  // The padding fills what head and tail leave, so the document is exactly MAX_BYTES long. It also
  // shows that an unknown key such as pad does not make a document invalid.
  std::string doc = head + std::string(MAX_BYTES - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(doc.size(), MAX_BYTES);
  put(SUSPENSION_FILE, doc);
  OperationStore store;
  EXPECT_TRUE(store.entries().empty());
  put(SUSPENSION_FILE, head + std::string(MAX_BYTES - head.size() - tail.size() + 1, 'x') + tail);
  expect_error([&] { store.entries(); }, text::too_large);
  // A read never rewrites what it refused.
  EXPECT_EQ(bytes_of(SUSPENSION_FILE).size(), MAX_BYTES + 1);
  // A commit starts from the stored document, so an oversize file blocks it as well and is not
  // replaced by a fresh one.
  expect_error([&] { store.create(receipt(10, hex_id(1))); }, text::too_large);
  EXPECT_EQ(bytes_of(SUSPENSION_FILE).size(), MAX_BYTES + 1);
}

TEST_F(SuspendStoreTest, MalformedOrForeignSchemasAreRefusedWithTheirFixedText) {
  // Each document breaks one rule. A bool does not pass as a number for schema or retired_count, a
  // count may not be negative, entries must be a list of objects, consumed ids must be strings,
  // and NaN is not JSON.
  const std::vector<std::string> bad = {
      R"({"schema": 1, "entries": []})",
      R"({"schema": 2, "entries": [], "retired_count": true})",
      R"({"schema": 2, "entries": [], "retired_count": -1})",
      R"({"schema": 2, "entries": [1]})",
      R"({"schema": 2, "entries": {}})",
      R"({"schema": 2, "entries": [], "legacy_consumed": [3]})",
      R"({"schema": true, "entries": []})",
      R"({"schema": 2, "entries": [{"a": NaN}]})",
      R"({"schema": 2, "entries": [)",
      R"([])",
  };
  for (const std::string& doc : bad) {
    SCOPED_TRACE(doc);
    expect_error([&] { phase_document(doc); }, text::bad_schema);
    put(SETTINGS_FILE, doc);
    OperationStore store(SETTINGS_FILE);
    expect_error([&] { store.entries(); }, text::bad_schema);
    // The refused file keeps its bytes, so its contents are not lost to an empty document.
    EXPECT_EQ(bytes_of(SETTINGS_FILE), doc);
  }
  // An entry only has to be an object at this level; its fields are not checked here.
  EXPECT_NO_THROW(phase_document(R"({"schema": 2, "entries": [{}], "retired_count": 0})"));
  // The file name is checked in the constructor, before any file is touched.
  expect_error([] { OperationStore("other.json"); }, text::unknown_store);
}

TEST_F(SuspendStoreTest, CommitsAreStoredSortedAndReadBack) {
  OperationStore store;
  Json made = store.create(receipt(10, hex_id(1)));
  EXPECT_EQ(made["pid"], 10);
  const std::string text = bytes_of(SUSPENSION_FILE);
  // Keys are stored in sorted order, which puts entries first, with a blank after each colon.
  EXPECT_EQ(text.rfind("{\"entries\": [{", 0), 0u) << text;
  Json doc = phase_document(text);
  EXPECT_EQ(doc["schema"], 2);
  EXPECT_EQ(doc["retired_count"], 0);
  EXPECT_TRUE(doc["saved_at"].is_number_float());

  // The caller names the revision it last saw. The store holds 1, so the update goes through and
  // returns 2, which the removal below must then name.
  Json updated = store.update(hex_id(1), 1, Json{{"phase", "applied"}});
  EXPECT_EQ(updated["revision"], 2);
  EXPECT_EQ(store.entries().at(0)["phase"], "applied");
  EXPECT_TRUE(store.remove(hex_id(1), 2));
  EXPECT_TRUE(store.remove(hex_id(1), 7));  // already absent
  EXPECT_TRUE(store.entries().empty());
  // An emptied file stays as a document with an empty list.
  EXPECT_TRUE(phase_document(bytes_of(SUSPENSION_FILE))["entries"].empty());
}

TEST_F(SuspendStoreTest, RevisionsAndIdentityAreCheckedBeforeAnyWrite) {
  OperationStore store;
  store.create(receipt(10, hex_id(1)));
  const std::string before = bytes_of(SUSPENSION_FILE);
  // The store holds revision 1, so a caller naming 2 is refused. An unknown id gets the same text,
  // since in both cases the caller's view no longer fits the file.
  expect_error([&] { store.update(hex_id(1), 2, Json{{"phase", "applied"}}); }, text::stale);
  expect_error([&] { store.update(hex_id(9), 1, Json{{"phase", "applied"}}); }, text::stale);
  // The revision is right here, so only the attempt to change the pid is refused.
  expect_error([&] { store.update(hex_id(1), 1, Json{{"pid", 11}}); }, text::immutable);
  expect_error([&] { store.remove(hex_id(1), 3); }, text::stale_cleanup);
  // The pid differs but the operation id is already in use, and the id alone is the identity.
  expect_error([&] { store.create(receipt(12, hex_id(1))); }, text::identity_exists);
  // Comparing the raw bytes also rules out a rewrite with the same entries.
  EXPECT_EQ(bytes_of(SUSPENSION_FILE), before);
}

TEST_F(SuspendStoreTest, WithoutTheLeaseNothingIsWrittenAndReadsStillWork) {
  OperationStore store;
  store.create(receipt(10, hex_id(1)));
  const std::string before = bytes_of(SUSPENSION_FILE);
  // The second argument replaces the lease check, and this one always says no. Reading does not
  // ask it, so entries() still works below.
  OperationStore unleased(SUSPENSION_FILE, [] { return false; });
  expect_error([&] { unleased.create(receipt(11, hex_id(2))); }, text::lease_required);
  expect_error([&] { unleased.update(hex_id(1), 1, Json{{"phase", "applied"}}); }, text::lease_required);
  expect_error([&] { unleased.remove(hex_id(1), 1); }, text::lease_required);
  EXPECT_EQ(bytes_of(SUSPENSION_FILE), before);
  EXPECT_EQ(unleased.entries().size(), 1u);
  // The default check is the process's own lease.
  core::protected_files::release_runtime_lease();
  expect_error([&] { store.create(receipt(11, hex_id(2))); }, text::lease_required);
  EXPECT_EQ(bytes_of(SUSPENSION_FILE), before);
}

TEST_F(SuspendStoreTest, AWriteThatReadsBackDifferentlyDoesNotVerify) {
  OperationStore store;
  store.create(receipt(10, hex_id(1)));
  // The observer runs after the write and before the read-back. It stores a valid document with
  // another phase, so the schema check passes and only the comparison with the intended contents
  // can fail.
  set_write_observer([](const std::string& path) {
    Json doc =
        phase_document(core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_BYTES));
    doc["entries"][0]["phase"] = "resuming";
    core::safe_write::write_bytes(path, stored_text(doc));
  });
  expect_error([&] { store.update(hex_id(1), 1, Json{{"phase", "applied"}}); }, text::not_verified);
  set_write_observer({});
  // The failed check does not roll the file back: the store now shows what the observer wrote.
  EXPECT_EQ(store.entries().at(0)["phase"], "resuming");
}

TEST_F(SuspendStoreTest, TheSizeCapIsOnTheStoredBytes) {
  // A document whose compact form fits but whose stored form (with blanks) does
  // not is refused before it is written, so it can never fail its own read-back.
  OperationStore store;
  Json big = receipt(10, hex_id(1));
  Json list = Json::array();
  // Each element takes about 2 bytes in compact form and 3 in stored form, so the list is near
  // 200,000 bytes against 300,000, and the cap lies between.
  for (int i = 0; i < 100000; ++i) list.push_back(i % 10);
  big["original_list"] = list;
  const std::string compact = big.dump();
  // The 200 bytes leave room for the document around the receipt.
  ASSERT_LT(compact.size() + 200, MAX_BYTES);
  ASSERT_GT(stored_text(big).size(), MAX_BYTES);
  expect_error([&] { store.create(big); }, text::too_large);
  // The size is checked before writing, so not even an empty file appears.
  EXPECT_FALSE(pf::files().get_file_attributes(file(SUSPENSION_FILE)).ok());
}

TEST_F(SuspendStoreTest, AnyReceiptOrUnconsumedLegacyEntryOfThePidBlocksASuspension) {
  OperationStore store;
  // The predicate decides which rows conflict with a new receipt. A row without a pid yields null,
  // which equals no number, so it does not block.
  auto same_pid = [](std::uint32_t pid) {
    return [pid](const Json& row) { return row.value("pid", Json()) == pid; };
  };
  // Even a completed suspension blocks, because the predicate looks at the pid and not at the
  // phase.
  store.create(receipt(10, hex_id(1), "suspension", "completed"));
  expect_error([&] { store.create(receipt(10, hex_id(2)), same_pid(10)); }, text::already_owned);
  ASSERT_TRUE(add_entry(Json{{"pid", 20}, {"name", "Old.exe"}, {"create_time", 1700000000.25}}));
  // The conflict check covers the legacy list too: pid 20 has no receipt, only a legacy entry.
  expect_error([&] { store.create(receipt(20, hex_id(3)), same_pid(20)); }, text::already_owned);
  // Just the first receipt is there, so neither refused create left anything behind.
  EXPECT_EQ(store.phase_entries().size(), 1u);
  EXPECT_NO_THROW(store.create(receipt(30, hex_id(4)), same_pid(30)));
}

TEST_F(SuspendStoreTest, SupersededHistoryKeepsTheLast64AndCountsWhatItDrops) {
  OperationStore store(SETTINGS_FILE);
  // Marks the rows that count as history and may be dropped. Rows it does not match are outside
  // the limit of 64.
  auto superseded = [](const Json& row) { return row.value("phase", Json()) == "superseded"; };
  std::vector<Json> rows;
  for (int i = 0; i < 65; ++i) rows.push_back(receipt(100 + i, hex_id(i + 1), "setting", "superseded"));
  Json doc = empty_phase_document();
  // Exactly 64 superseded rows are planted, so the next create drops none: 64 + 1 new = 65.
  doc["entries"] = Json(std::vector<Json>(rows.begin(), rows.begin() + 64));
  put(SETTINGS_FILE, stored_text(doc));
  store.create(receipt(500, hex_id(500), "setting"), {}, superseded);
  EXPECT_EQ(store.phase_entries().size(), 65u);
  EXPECT_EQ(store.retired_count(), 0);

  // With 65 superseded rows one is over the limit. The oldest goes, the retired count rises from 3
  // to 4, and 64 + 1 new makes 65 again.
  doc["entries"] = Json(rows);
  doc["retired_count"] = 3;
  put(SETTINGS_FILE, stored_text(doc));
  store.create(receipt(500, hex_id(500), "setting"), {}, superseded);
  auto kept = store.phase_entries();
  ASSERT_EQ(kept.size(), 65u);
  EXPECT_EQ(kept.front()["operation_id"], hex_id(2));  // the first in file order went
  EXPECT_EQ(kept.back()["operation_id"], hex_id(500));
  EXPECT_EQ(store.retired_count(), 4);
}

TEST_F(SuspendStoreTest, LegacyIdsAreStableWhenAnotherEntryIsRemoved) {
  // The middle entry has a non-ASCII name and no create time, so its id also tests the escaping
  // and the null.
  ASSERT_TRUE(save(Json::array({Json{{"pid", 20}, {"name", "A.exe"}, {"create_time", 1700000000.5}},
                                Json{{"pid", 21}, {"name", "B\u00e9.exe"}, {"create_time", nullptr}},
                                Json{{"pid", 22}, {"name", "C.exe"}, {"create_time", 1.0}}}),
                   1234, "game.exe"));
  OperationStore store;
  auto rows = store.entries();
  ASSERT_EQ(rows.size(), 3u);
  // The id is the hash of [generation, entry] in the sorted, escaped form.
  Json doc = *load();
  // The generation is every top-level field except the entries. Since it goes into each id,
  // removing an entry must leave those fields as they were, or the ids of the remaining entries
  // would change.
  Json generation = doc;
  generation.erase("entries");
  EXPECT_EQ(rows[1]["legacy_receipt_id"], legacy_receipt_id(generation, doc["entries"][1]));
  const std::string id0 = rows[0]["legacy_receipt_id"], id2 = rows[2]["legacy_receipt_id"];
  EXPECT_EQ(id0.rfind(LEGACY_PREFIX, 0), 0u);
  // The prefix "legacy:" has 7 characters and the hash 64 hexadecimal digits.
  EXPECT_EQ(id0.size(), 7u + 64u);

  EXPECT_TRUE(store.discard_legacy_source(rows[1]["legacy_receipt_id"]));
  auto after = store.entries();
  ASSERT_EQ(after.size(), 2u);
  // An entry's position is not part of its id, so the last entry keeps its id after moving up from
  // third to second.
  EXPECT_EQ(after[0]["legacy_receipt_id"], id0);
  EXPECT_EQ(after[1]["legacy_receipt_id"], id2);
}

TEST_F(SuspendStoreTest, ConfirmedLegacyEntryBecomesAReceiptAndIsRetired) {
  ASSERT_TRUE(add_entry(Json{{"pid", 20}, {"name", "Old.EXE"}, {"create_time", 1700000000.25}}));
  ASSERT_TRUE(add_entry(Json{{"pid", 21}, {"name", "Keep.exe"}, {"create_time", 5.5}}));
  OperationStore store;
  const std::string id = store.entries().at(0)["legacy_receipt_id"];
  Json rec = receipt(20, hex_id(7));
  // The legacy entry is spelled Old.EXE, so the match must ignore case.
  rec["name"] = "old.exe";
  // Only the pid differs, which is enough to refuse the receipt as belonging to another process.
  Json wrong = rec;
  wrong["pid"] = 99;
  expect_error([&] { store.confirm_legacy(id, wrong); }, text::legacy_mismatch);
  // This id has the right form but matches no entry, so it is reported as absent and not as a
  // mismatch.
  expect_error([&] { store.confirm_legacy("legacy:" + std::string(64, '0'), rec); }, text::legacy_absent);
  Json made = store.confirm_legacy(id, rec);
  EXPECT_EQ(made["legacy_receipt_id"], id);
  // Consumed: no longer listed as a legacy row, and not confirmable twice.
  auto rows = store.entries();
  // One receipt and the legacy entry of pid 21 remain. The consumed entry is hidden, so the same
  // process is not listed twice.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["operation_id"], hex_id(7));
  EXPECT_FALSE(rows[1].contains("operation_id"));
  // A fresh operation id does not help; the legacy id itself is used up.
  expect_error([&] { store.confirm_legacy(id, receipt(20, hex_id(8))); }, text::legacy_absent);

  // Retiring checks the revision like any other commit: the store holds 1, not 5.
  Json stale = made;
  stale["revision"] = 5;
  expect_error([&] { store.retire_legacy_source(stale); }, text::legacy_stale);
  // Retiring removes the source entry from the legacy file and marks the receipt, which raises its
  // revision to 2. It comes after confirming, so the process is on record throughout.
  Json retired = store.retire_legacy_source(made);
  EXPECT_EQ(retired["legacy_retired"], true);
  EXPECT_EQ(retired["revision"], 2);
  auto legacy = load();
  ASSERT_TRUE(legacy);
  ASSERT_EQ((*legacy)["entries"].size(), 1u);
  EXPECT_EQ((*legacy)["entries"][0]["pid"], 21);
  EXPECT_EQ(store.retire_legacy_source(retired), retired);  // already retired: unchanged
}

TEST_F(SuspendStoreTest, LegacyWritersLogAndRefuseInsteadOfRaising) {
  std::vector<std::string> logged;
  // The sink holds a reference to the local list, so the previous one must be put back before the
  // test ends.
  auto previous =
      core::log_hook::set_sink([&](const core::log_hook::Record& r) { logged.push_back(r.message); });
  // An entry with an operation id is a receipt, and the legacy list refuses it by returning false
  // and logging.
  EXPECT_FALSE(save(Json::array({Json{{"pid", 5}, {"operation_id", hex_id(1)}}})));
  // Bare pids are accepted and become entries with a null name and the owner game_mode.
  ASSERT_TRUE(save(Json::array({7, 8}), 1234, "game.exe"));
  EXPECT_TRUE(add_entry(Json{{"pid", 9}, {"name", "b.exe"}}));
  EXPECT_TRUE(remove_entry(9));
  EXPECT_TRUE(remove_entry(77));  // nothing to remove
  auto doc = load();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["schema"], 1);
  EXPECT_EQ((*doc)["game_pid"], 1234);
  ASSERT_EQ((*doc)["entries"].size(), 2u);
  EXPECT_EQ((*doc)["entries"][0]["pid"], 7);
  EXPECT_TRUE((*doc)["entries"][0]["name"].is_null());
  EXPECT_EQ((*doc)["entries"][0]["owner"], "game_mode");
  // A benchmark pause keeps the game fields.
  ASSERT_TRUE(save(Json::array({11}), nullptr, nullptr, "benchmark_pause"));
  EXPECT_EQ((*load())["game_name"], "game.exe");
  // Only the benchmark entry survives clear(), which drops what game mode owns. clear_all() leaves
  // no document, so load() has no value.
  clear();
  ASSERT_EQ((*load())["entries"].size(), 1u);
  clear_all();
  EXPECT_FALSE(load());

  put(LEGACY_FILE, "{damaged");
  // The writer reports damage by returning false and a log line, while load() and entries() throw,
  // so a reader cannot mistake damage for an empty list.
  EXPECT_FALSE(add_entry(Json{{"pid", 9}}));
  EXPECT_THROW(load(), std::invalid_argument);
  expect_error([] { OperationStore().entries(); }, text::legacy_bad_shape);
  core::log_hook::set_sink(previous);
  // The first message comes from the refused save at the top and the last from add_entry on the
  // damaged file.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind("suspend_store.save failed: ", 0), 0u) << logged[0];
  EXPECT_EQ(logged.back().rfind("suspend_store.add_entry failed: ", 0), 0u) << logged.back();
}

#ifdef TAVRIN_DEV_BUILD
// A development run may keep the files elsewhere: the phase files then lie
// beside the legacy file and are written by the link-safe writer.
TEST_F(SuspendStoreTest, TheDevelopmentLocationOverrideKeepsAllThreeFilesTogether) {
  const std::string folder = "C:\\TavrinDev";
  ASSERT_EQ(pf::files().create_directory(folder, nullptr), 0u);
  // Overriding the legacy path moves the phase files too, as they are placed beside it.
  set_store_path(wp::join(folder, LEGACY_FILE));
  OperationStore store;
  store.create(receipt(10, hex_id(1)));
  ASSERT_TRUE(add_entry(Json{{"pid", 11}, {"name", "b.exe"}}));
  // One receipt and one legacy entry, both read from the development folder.
  EXPECT_EQ(store.entries().size(), 2u);
  EXPECT_TRUE(pf::files().get_file_attributes(wp::join(folder, SUSPENSION_FILE)).ok());
  EXPECT_FALSE(pf::files().get_file_attributes(file(SUSPENSION_FILE)).ok());
  // The override is shared state and must be cleared. The default folder then shows no entries, so
  // nothing was written to both places.
  set_store_path(std::nullopt);
  EXPECT_TRUE(OperationStore().entries().empty());
}
#endif

TEST_F(SuspendStoreTest, LegacyDocumentsOfEitherSchemaAndOversizeAreTold) {
  // Schema 2 is accepted for the legacy list as well as 1, while 3 is refused.
  EXPECT_NO_THROW(legacy_document(R"({"schema": 2, "entries": []})"));
  expect_error([] { legacy_document(R"({"schema": 3, "entries": []})"); }, text::legacy_bad_shape);
  expect_error([] { legacy_document(R"({"schema": 1, "entries": [5]})"); }, text::legacy_bad_shape);
  // The text is all blanks and would not parse either, so this result shows that the size is
  // checked before the contents.
  expect_error([] { legacy_document(std::string(MAX_BYTES + 1, ' ')); }, text::legacy_too_large);
}

}  // namespace
}  // namespace tavrin::process::suspend_store

// The change journal's document at the file's edge: journal files written
// before the journal worked on typed rows read into them and write back byte
// for byte, through the document functions and through the journal itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "core/store_checks.h"
#include "support/sim_fixture.h"

namespace tavrin::core::change_journal {
namespace {

using ::testing::HasSubstr;

// Files as the journal wrote them before its rows were typed: the recovery
// store's form (sorted keys) and the plain form (compact, keys as made), each
// with an operation's intents and free ones, a pending row, a part-way write,
// an interrupted restore's stage, a resource's detail, records, lists, bytes,
// the largest unsigned number, a negative one, a float, a boolean and keys and
// texts beyond ASCII.
constexpr const char* kStoredProtected =
    R"JSON({"entries": {"big": {"expected": 18446744073709551615, "intents": [{"after": 18446744073709551615, "before": 1, "operation": "a3e1ddd4a832406ba1333292ee824435"}], "pending": false, "prior": 1}, "blind": {"expected": 9, "intents": [{"after": 9, "before": 1, "operation": null}], "pending": true, "prior": 1}, "bool": {"expected": true, "intents": [{"after": true, "before": 1, "operation": null}], "pending": false, "prior": 1}, "detail": {"detail": {"created_levels": 2, "note": "d\u00e9j\u00e0"}, "expected": 5, "intents": [{"after": 5, "before": 1, "operation": null}], "pending": false, "prior": 1}, "float": {"expected": 1.5, "intents": [{"after": 1.5, "before": 1, "operation": null}], "pending": false, "prior": 1}, "halfway": {"expected": {"a": 2, "b": 1}, "intents": [{"after": {"a": 2, "b": 2}, "before": {"a": 1, "b": 1}, "operation": null}], "pending": true, "prior": {"a": 1, "b": 1}}, "list": {"expected": ["a", 1, null, {}], "intents": [{"after": ["a", 1, null, {}], "before": 1, "operation": null}], "pending": false, "prior": 1}, "neg": {"expected": -7, "intents": [{"after": -7, "before": 1, "operation": null}], "pending": false, "prior": 1}, "plain": {"expected": 3, "intents": [{"after": 2, "before": 1, "operation": "a3e1ddd4a832406ba1333292ee824435"}, {"after": 3, "before": 2, "operation": "a3e1ddd4a832406ba1333292ee824435"}], "pending": false, "prior": 1}, "record": {"expected": {"a": "x", "m": null, "z": 1}, "intents": [{"after": {"a": "x", "m": null, "z": 1}, "before": {"a": "w", "m": 1, "z": 0}, "operation": "a3e1ddd4a832406ba1333292ee824435"}], "pending": false, "prior": {"a": "w", "m": 1, "z": 0}}, "registry:1:SOFTWARE\\X:Y": {"expected": {"state": "value", "type": 3, "value": {"bytes": "AP8Q"}}, "intents": [{"after": {"state": "value", "type": 3, "value": {"bytes": "AP8Q"}}, "before": {"state": "absent", "type": null, "value": null}, "operation": null}], "pending": false, "prior": {"state": "absent", "type": null, "value": null}}, "stage": {"expected": {"a": 1, "b": 2}, "intents": [{"after": {"a": 2, "b": 2}, "before": {"a": 1, "b": 1}, "operation": null}], "pending": false, "prior": {"a": 1, "b": 1}, "restoring": {"a": 1, "b": 1}}, "text\"q\\k \u00e9\u65e5": {"expected": "caf\u00e9 \u65e5\u672c \ud83d\ude00", "intents": [{"after": "caf\u00e9 \u65e5\u672c \ud83d\ude00", "before": 1, "operation": null}], "pending": false, "prior": 1}}, "schema": 1})JSON";
constexpr const char* kStoredPlain =
    R"JSON({"schema":1,"entries":{"plain":{"prior":1,"expected":3,"intents":[{"operation":"0cbebab8fc044fa9b3b2663ba98751ed","before":1,"after":2},{"operation":"0cbebab8fc044fa9b3b2663ba98751ed","before":2,"after":3}],"pending":false},"record":{"prior":{"a":"w","z":0,"m":1},"expected":{"z":1,"a":"x","m":null},"intents":[{"operation":"0cbebab8fc044fa9b3b2663ba98751ed","before":{"a":"w","z":0,"m":1},"after":{"z":1,"a":"x","m":null}}],"pending":false},"big":{"prior":1,"expected":18446744073709551615,"intents":[{"operation":"0cbebab8fc044fa9b3b2663ba98751ed","before":1,"after":18446744073709551615}],"pending":false},"neg":{"prior":1,"expected":-7,"intents":[{"operation":null,"before":1,"after":-7}],"pending":false},"float":{"prior":1,"expected":1.5,"intents":[{"operation":null,"before":1,"after":1.5}],"pending":false},"bool":{"prior":1,"expected":true,"intents":[{"operation":null,"before":1,"after":true}],"pending":false},"text\"q\\k \u00e9\u65e5":{"prior":1,"expected":"caf\u00e9 \u65e5\u672c \ud83d\ude00","intents":[{"operation":null,"before":1,"after":"caf\u00e9 \u65e5\u672c \ud83d\ude00"}],"pending":false},"list":{"prior":1,"expected":["a",1,null,{}],"intents":[{"operation":null,"before":1,"after":["a",1,null,{}]}],"pending":false},"detail":{"prior":1,"expected":5,"intents":[{"operation":null,"before":1,"after":5}],"detail":{"created_levels":2,"note":"d\u00e9j\u00e0"},"pending":false},"blind":{"prior":1,"expected":9,"intents":[{"operation":null,"before":1,"after":9}],"pending":true},"halfway":{"prior":{"a":1,"b":1},"expected":{"a":2,"b":1},"intents":[{"operation":null,"before":{"a":1,"b":1},"after":{"a":2,"b":2}}],"pending":true},"stage":{"prior":{"a":1,"b":1},"expected":{"a":1,"b":2},"intents":[{"operation":null,"before":{"a":1,"b":1},"after":{"a":2,"b":2}}],"pending":false,"restoring":{"a":1,"b":1}},"registry:1:SOFTWARE\\X:Y":{"prior":{"state":"absent","value":null,"type":null},"expected":{"state":"value","value":{"bytes":"AP8Q"},"type":3},"intents":[{"operation":null,"before":{"state":"absent","value":null,"type":null},"after":{"state":"value","value":{"bytes":"AP8Q"},"type":3}}],"pending":false}}})JSON";

Json parsed(const std::string& text) {
  Json j;
  JsonReadOptions o;
  o.allow_nan = false;
  EXPECT_TRUE(parse_json(text, j, o).ok);
  return j;
}

JsonWriteOptions store_form() {
  JsonWriteOptions o;
  o.sort_keys = true;
  o.allow_nan = false;
  return o;
}

TEST(JournalDocument, AStoredFileReadsIntoRowsAndWritesBackByteForByte) {
  const Json stored = parsed(kStoredProtected);
  const JournalDocument doc = document_from_json(stored, true);
  ASSERT_EQ(doc.entries.size(), stored["entries"].size());
  for (const JournalEntry& e : doc.entries) EXPECT_TRUE(e.row) << e.key;
  RowTexts rows;
  const JsonWriteResult text = protected_text(doc, rows);
  ASSERT_TRUE(text.ok);
  EXPECT_EQ(text.text, kStoredProtected);
  EXPECT_EQ(text.compact_size, compact_json_size(stored));
  Json back;
  to_json(back, doc);
  EXPECT_EQ(back.dump(), stored.dump()) << "the same members, in the same order, as reading the file";
  // Rows whose text is known are copied; the one changed is written anew.
  const JsonWriteResult again = protected_text(doc, rows, "plain");
  EXPECT_EQ(again.text, kStoredProtected);

  const Json plain = parsed(kStoredPlain);
  const JournalDocument made = document_from_json(plain, false);
  Json plain_back;
  to_json(plain_back, made);
  EXPECT_EQ(dump_json(plain_back, JsonWriteOptions::compact_form()).text, kStoredPlain);

  // What the rows hold, typed.
  const OwnedChangeRow& plain_row = *doc.find("plain")->row;
  EXPECT_EQ(plain_row.prior, Json(1));
  ASSERT_EQ(plain_row.intents.size(), 2u);
  EXPECT_EQ(plain_row.intents[1].before, Json(2));
  EXPECT_TRUE(plain_row.intents[0].operation.has_value());
  EXPECT_FALSE(doc.find("neg")->row->intents[0].operation.has_value());
  EXPECT_TRUE(doc.find("blind")->row->pending);
  EXPECT_EQ(doc.find("stage")->row->restoring, Json::parse(R"({"a": 1, "b": 1})"));
  EXPECT_EQ(doc.find("detail")->row->detail->at("created_levels"), Json(2));
}

// The journal itself, given the stored file, changes and restores a key of its
// own and leaves the file exactly as it was; a kept document answers what the
// file says.
class StoredJournal : public testing::SimTest {
 protected:
  std::map<std::string, std::optional<Json>> values;
  ResourceMap resources() {
    ResourceMap m;
    for (const char* key : {"fresh", "plain", "other"}) {
      m[key].read = [this, key]() { return values[key]; };
      m[key].write = [this, key](const Json& t, const std::optional<Json>&) {
        values[key] = t;
        return WriteResult::done();
      };
    }
    return m;
  }
};

TEST_F(StoredJournal, ChangesAndRestoresLeaveAStoredFileByteForByte) {
  values["fresh"] = Json(0);
  values["plain"] = Json(3);
  Journal guarded("os", resources());
  recovery_store::atomic_protected_text(guarded.path, dump_json(parsed(kStoredProtected), store_form()));
  ASSERT_EQ(testing::read_all(guarded.path), kStoredProtected);
  const std::string plain_path = "C:\\ProgramData\\TavrinTest\\os_owned_changes.json";
  safe_write::write_text(plain_path, kStoredPlain, "utf-8", true);
  Journal plain("os", resources(), plain_path);

  for (Journal* j : {&guarded, &plain}) {
    const std::string stored = j->is_protected ? kStoredProtected : kStoredPlain;
    ASSERT_TRUE(j->change("fresh", Json(1)).ok);
    EXPECT_NE(testing::read_all(j->path), stored);
    EXPECT_EQ(j->load().dump(), parsed(testing::read_all(j->path)).dump()) << j->path;
    ASSERT_TRUE(j->restore(std::set<std::string>{"fresh"}).ok);
    EXPECT_EQ(testing::read_all(j->path), stored) << j->path;
  }
  // A stored row is still the system's own: the value it expects restores to its prior.
  const RestoreReport back = guarded.restore(std::set<std::string>{"plain"});
  EXPECT_EQ(back.message, "[OK] Restored plain");
  EXPECT_EQ(values["plain"], Json(1));
}

// An entry that is not exactly a row the journal writes is kept as found,
// reported and never written to; the file keeps it byte for byte.
TEST_F(StoredJournal, AnEntryThatIsNoRowIsKeptAsFoundAndNeverWritten) {
  values["fresh"] = Json(5);
  values["plain"] = Json(5);
  const std::string text =
      R"({"entries": {"fresh": [1, 2], "plain": {"expected": 5, "extra": true, "intents": [], "pending": false, )"
      R"("prior": 1}}, "schema": 1})";
  Journal j("os", resources());
  recovery_store::atomic_protected_text(j.path, dump_json(parsed(text), store_form()));
  const JournalDocument doc = j.document();
  EXPECT_FALSE(doc.find("fresh")->row);
  EXPECT_FALSE(doc.find("plain")->row);
  const RestoreReport r = j.restore();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "[FAILED] plain: Recovery entry is not a record\n[FAILED] fresh: Recovery entry is not a record");
  EXPECT_EQ(values["plain"], Json(5));
  EXPECT_THAT(j.change("plain", Json(6)).message, HasSubstr("changed outside this operation"));
  EXPECT_EQ(j.forget("plain").message, "[FAILED] plain: Tavrin has no usable record of this setting");
  // Another row's change and restore write the document twice; the entries stay as found.
  values["other"] = Json(0);
  ASSERT_TRUE(j.change("other", Json(1)).ok);
  EXPECT_THAT(testing::read_all(j.path), HasSubstr(R"("fresh": [1, 2], "other": {)"));
  ASSERT_TRUE(j.restore(std::set<std::string>{"other"}).ok);
  EXPECT_EQ(testing::read_all(j.path), text);
  OwnedChangeRow row;
  EXPECT_THROW(from_json(Json::parse(R"({"prior": 1})"), row), JournalError);
}

}  // namespace
}  // namespace tavrin::core::change_journal

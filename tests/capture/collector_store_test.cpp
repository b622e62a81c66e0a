// The collector receipt file: its validation, caps and budgets, the lease
// every write needs, the one-record-per-resource rule and revisions.
#include "capture/collector_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/collector_receipts.h"

namespace tavrin::capture::collector_store {
namespace {

using testing::collector_receipt;
using testing::hex32;

class CollectorStoreTest : public testing::CollectorTest {};

TEST_F(CollectorStoreTest, OneRecordPerResourceWhateverTheOperation) {
  ProtectedCollectorStore store;
  EXPECT_TRUE(store.records().empty());  // a missing file is an empty store
  store.put(collector_receipt(1, 500), true);
  // First a new operation on a resource that is taken, then, below, a stored operation with a new
  // resource. Both are refused alike.
  expect_error([&] { store.put(collector_receipt(2, 500), true); },
               "A durable collector already owns this resource.");
  expect_error([&] { store.put(collector_receipt(1, 501), true); },
               "A durable collector already owns this resource.");
  ASSERT_EQ(store.records().size(), 1u);
  EXPECT_TRUE(same_record(store.records()[0], collector_receipt(1, 500)));

  // Updates go one revision at a time; removal needs the stored revision.
  Json next = collector_receipt(1, 500);
  // The stored revision is 1, so 2 is the only one accepted next; 3 would hide an update the
  // writer never saw.
  next["revision"] = 3;
  expect_error([&] { store.put(next); }, "The collector ownership revision is stale.");
  next["revision"] = 2;
  next["phase"] = "acquired";
  store.put(next);
  // The stored receipt is now at revision 2, so a holder of revision 1 cannot remove it.
  expect_error([&] { store.remove(collector_receipt(1, 500)); }, "The collector cleanup revision is stale.");
  store.remove(next);
  EXPECT_TRUE(store.records().empty());
  store.remove(next);  // absent: nothing to do
}

TEST_F(CollectorStoreTest, The129thReceiptIsRefusedAndAnOversizedFileFailsEveryRead) {
  ProtectedCollectorStore store;
  Json doc = {{"schema", 1}, {"records", Json::object()}};
  // Each receipt has its own operation and resource, so only the number of records can refuse the
  // next one. The file is written directly, without going through put.
  for (std::uint64_t i = 1; i <= MAX_RECORDS; ++i) doc["records"][hex32(i)] = collector_receipt(i, 1000 + i);
  testing::put_collector_file(stored_text(doc));
  EXPECT_EQ(store.records().size(), MAX_RECORDS);
  expect_error([&] { store.put(collector_receipt(999, 9999), true); },
               "Collector ownership storage exceeds its record budget.");

  const std::string head = R"({"schema": 1, "records": {}, "pad": ")";
  // The closing quote and brace are the 2 bytes taken off, so head, padding and end add up to
  // exactly MAX_BYTES. The file below takes off 1 and is one byte over.
  testing::put_collector_file(head + std::string(MAX_BYTES - head.size() - 2, 'x') + "\"}");
  EXPECT_TRUE(store.records().empty());  // exactly the budget reads
  testing::put_collector_file(head + std::string(MAX_BYTES - head.size() - 1, 'x') + "\"}");
  expect_error([&] { store.records(); }, "Collector ownership storage exceeds its budget.");
  // A put has to read the stored document first, so an oversized file blocks writing too and is
  // not overwritten.
  expect_error([&] { store.put(collector_receipt(1, 1), true); },
               "Collector ownership storage exceeds its budget.");
}

TEST_F(CollectorStoreTest, WithoutTheLeaseNothingIsWrittenYetRecordsRead) {
  ProtectedCollectorStore store;
  store.put(collector_receipt(1, 500), true);
  // The store asks this function whether the lease is held. Reading does not depend on the answer.
  ProtectedCollectorStore unleased([] { return false; });
  const std::string lease = "The current SID runtime lease is required to mutate collector ownership.";
  expect_error([&] { unleased.put(collector_receipt(2, 501), true); }, lease);
  expect_error([&] { unleased.remove(collector_receipt(1, 500)); }, lease);
  EXPECT_EQ(unleased.records().size(), 1u);
}

TEST_F(CollectorStoreTest, OneLargeRecordThatFitsTheFileReadsBack) {
  // The budget is on the bytes written, so a record the write accepts never
  // locks the store.
  ProtectedCollectorStore store;
  Json big = collector_receipt(1, 500);
  // The 600 bytes are left for the other fields and the document around the record.
  big["binary"] = std::string(MAX_BYTES - 600, 'p');
  store.put(big, true);
  EXPECT_EQ(store.records().size(), 1u);
  Json too_big = collector_receipt(2, 501);
  too_big["binary"] = std::string(MAX_BYTES, 'p');
  // Removed first, so that the refusal below is due to the size of the new record alone.
  store.remove(big);
  expect_error([&] { store.put(too_big, true); }, "Collector ownership storage exceeds its byte budget.");
  EXPECT_TRUE(store.records().empty());
}

TEST(CollectorDocument, OnlyTheSchemaAndValidRecordsAreAccepted) {
  const std::string r = collector_receipt(1, 5).dump();
  const std::string k = hex32(1);
  // Besides wrong types these cover an upper-case key, a key that differs from the record's
  // operation, revisions that are zero, a truth value or a fraction, a repeated key and NaN. Plain
  // JSON parsing would let some of them through, such as the repeated key.
  const std::vector<std::string> refused = {
      "",
      "[]",
      R"({"schema": 2, "records": {}})",
      R"({"schema": true, "records": {}})",
      R"({"schema": 1, "records": []})",
      R"({"schema": 1})",
      R"({"schema": 1, "records": {"ABCDEF0123456789ABCDEF0123456789": {}}})",
      R"({"schema": 1, "records": {")" + k + R"(": 5}})",
      R"({"schema": 1, "records": {")" + hex32(2) + R"(": )" + r + "}}",
      R"({"schema": 1, "records": {")" + k + R"(": {"operation": ")" + k + R"(", "revision": 0}}})",
      R"({"schema": 1, "records": {")" + k + R"(": {"operation": ")" + k + R"(", "revision": true}}})",
      R"({"schema": 1, "records": {")" + k + R"(": {"operation": ")" + k + R"(", "revision": 1.5}}})",
      R"({"schema": 1, "schema": 1, "records": {}})",
      R"({"schema": 1, "records": {}, "x": NaN})",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    try {
      collector_document(text);
      ADD_FAILURE() << "accepted";
    } catch (const StoreError& e) {
      // Text that does not parse and a document that breaks the rules are reported as the same
      // problem.
      EXPECT_EQ(e.problem(), Problem::invalid);
    }
  }
  // Either written form reads, the compact one of older writers too.
  const Json compact = collector_document(R"({"schema":1,"records":{")" + k + "\":" + r + "}}");
  EXPECT_TRUE(same_record(collector_document(stored_text(compact)), compact));
  // Writing is stable: reading the stored text and writing it again gives the same bytes.
  EXPECT_EQ(stored_text(collector_document(stored_text(compact))), stored_text(compact));
}

}  // namespace
}  // namespace tavrin::capture::collector_store

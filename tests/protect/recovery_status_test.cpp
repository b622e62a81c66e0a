// The recovery status inventory against a simulated PC: saved changes counted
// per owner in the inventory's order, unreadable records reported on their
// own, the power plan copies, and a store that cannot be trusted.
#include "protect/recovery_status.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "process/suspend_store.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::recovery_status {
namespace {

namespace pf = tavrin::platform;
namespace fc = tavrin::platform::sim::files_control;
namespace wp = tavrin::platform::winpath;

// One journal entry for the counts. Each entry adds one to owned_changes, and a pending one adds
// one to unverified_changes as well.
Json row(bool pending) {
  return Json{{"prior", 1}, {"expected", 2}, {"intents", Json::array()}, {"pending", pending}};
}

class Status : public testing::SimTest {
 protected:
  // Asks for the folder with true, so a test that needs it missing must not call this or the put
  // helpers, which go through it.
  std::string store() { return core::recovery_store::directory(true); }
  void put(const std::string& name, const Json& doc) {
    core::recovery_store::atomic_protected_json(wp::join(store(), name), doc);
  }
  // Writes the text as it stands, which lets a test store content that no Json value could
  // produce, such as a bare NaN. The file is still created as a protected one, so the content and
  // not its access rights decides the outcome, and it is closed before a snapshot reads it.
  void put_text(const std::string& name, const std::string& text) {
    core::protected_files::ProtectedFile f =
        core::protected_files::new_protected_file(wp::join(store(), name));
    f.write(text);
    f.close();
  }
  // Writes a well-formed schema 1 journal under the owner's file name. A test that wants another
  // schema has to use put instead.
  void put_doc(const std::string& owner, const Json& entries) {
    put(owner + "_owned_changes.json", Json{{"schema", 1}, {"entries", entries}});
  }
};

TEST_F(Status, NoStoreFolderIsNothingToReview) {
  const Json answer = to_json(snapshot());
  EXPECT_EQ(
      answer,
      (Json{{"ok", true}, {"sections", Json::array()}, {"needs_review", false}, {"message", kMessage}}));
}

// Six files give four sections. The empty cpu journal adds no row, and neither does zeta, although
// it holds an entry. The rest come out as os, input, startup_items and power, whatever order they
// were written in.
TEST_F(Status, SavedChangesAreCountedPerOwnerAndUnreadableOnesStandAlone) {
  put_doc("os", {{"a", row(false)}, {"b", row(true)}, {"c", row(false)}});
  put_doc("cpu", Json::object());
  put_doc("zeta", {{"a", row(false)}});
  // Schema 2 makes this journal unreadable even though its entries are empty; with schema 1 the
  // same entries would give no row at all, as for cpu.
  put("input_owned_changes.json", Json{{"schema", 2}, {"entries", Json::object()}});
  put_doc("startup_items", {{"run_user:x", row(true)}});
  put("power_revert.json", Json{{"created_schemes", {"a1b2", "c3d4"}}, {"captured", Json::object()}});

  const RecoveryInventory inv = snapshot();
  // One unreadable journal doesn't fail the whole inventory: ok stays true and the trouble shows
  // in its own section and in needs_review.
  EXPECT_TRUE(inv.ok);
  EXPECT_TRUE(inv.needs_review);
  EXPECT_EQ(inv.message, kMessage);
  ASSERT_EQ(inv.sections.size(), 4u);
  // Three entries of which only b is pending, hence 3 owned and 1 unverified.
  EXPECT_EQ(inv.sections[0], (Json{{"section", "os"},
                                   {"label", "Windows"},
                                   {"owned_changes", 3},
                                   {"unverified_changes", 1},
                                   {"state", "saved_changes"}}));
  EXPECT_EQ(inv.sections[1]["section"], "input");
  EXPECT_EQ(inv.sections[1]["label"], "Mouse and keyboard");
  EXPECT_EQ(inv.sections[1]["state"], "unreadable");
  EXPECT_TRUE(inv.sections[1]["reason"].is_string());
  EXPECT_EQ(inv.sections[2], (Json{{"section", "startup_items"},
                                   {"label", "Startup"},
                                   {"owned_changes", 1},
                                   {"unverified_changes", 1},
                                   {"state", "saved_changes"}}));
  // Both counts are the number of created schemes, 2 here, so every listed copy counts as
  // unverified. The captured member adds nothing.
  EXPECT_EQ(inv.sections[3], (Json{{"section", "power"},
                                   {"label", "Power plan copy Tavrin created (Ultimate Performance)"},
                                   {"owned_changes", 2},
                                   {"unverified_changes", 2},
                                   {"state", "creation_intents"}}));
}

TEST_F(Status, PowerPlanRecordsOfOtherShapes) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;  // nullopt: no row
  };
  // An empty scheme list is a sound record with nothing to show, so it gives no row. The others
  // fail on the type of the list, the type of the document, invalid JSON and size. The last is a
  // valid JSON string of 4,194,306 bytes, quotes included, so its length is what gets it refused.
  const std::vector<Case> cases = {
      {R"({"created_schemes": []})", std::nullopt},
      {R"({"created_schemes": "x"})", "Invalid created-scheme inventory"},
      {R"([1, 2])", "Invalid created-scheme inventory"},
      {R"({"created_schemes": [NaN]})", "Power recovery record is not valid JSON (non_finite_number)"},
      {"\"" + std::string(4194304, 'x') + "\"", "Power recovery record exceeds its size limit"},
  };
  // The record of the case before is deleted so that each turn starts afresh. The result is
  // ignored because the first turn has nothing to delete.
  for (const Case& c : cases) {
    (void)pf::files().delete_file(wp::join(store(), kPowerRecord));
    put_text(kPowerRecord, c.text);
    const RecoveryInventory inv = snapshot();
    if (!c.reason) {
      EXPECT_TRUE(inv.sections.empty()) << c.text;
      continue;
    }
    // Stops the test before sections[0] is read from an empty list. The text is cut to 40
    // characters so that the oversized case can't flood the failure output.
    ASSERT_EQ(inv.sections.size(), 1u) << c.text.substr(0, 40);
    EXPECT_EQ(inv.sections[0], (Json{{"section", "power"},
                                     {"label", "Power plan copy Tavrin created (Ultimate Performance)"},
                                     {"state", "unreadable"},
                                     {"reason", *c.reason}}));
  }
}

TEST_F(Status, AStoreLevelUsersMayWriteIsNotRead) {
  put_doc("os", {{"a", row(false)}});
  // System and administrators keep full access; the added entry for Users (BU) is what makes the
  // folder unacceptable.
  auto weak =
      pf::sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");
  ASSERT_TRUE(weak.ok());
  // Applied after the journal is saved, so the os entry is really there and the empty section list
  // below shows that it was not read.
  ASSERT_EQ(fc::set_descriptor(store(), weak.value), 0u);
  const RecoveryInventory inv = snapshot();
  EXPECT_FALSE(inv.ok);
  EXPECT_TRUE(inv.needs_review);
  EXPECT_TRUE(inv.sections.empty());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The size check after it demands some detail behind the prefix.
  EXPECT_EQ(inv.message.rfind(kUnreadablePrefix, 0), 0u) << inv.message;
  EXPECT_GT(inv.message.size(), std::string(kUnreadablePrefix).size());
}

// The weak rights are on one journal file and not on the folder, so the damage stays local: cpu is
// reported as unreadable while os is still counted.
TEST_F(Status, AJournalFileUsersMayWriteIsUnreadable) {
  put_doc("cpu", {{"a", row(false)}});
  put_doc("os", {{"a", row(false)}});
  auto weak = pf::sddl_to_security_descriptor("O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)");
  ASSERT_TRUE(weak.ok());
  ASSERT_EQ(fc::set_descriptor(wp::join(store(), "cpu_owned_changes.json"), weak.value), 0u);
  const RecoveryInventory inv = snapshot();
  ASSERT_EQ(inv.sections.size(), 2u);
  EXPECT_EQ(inv.sections[0]["state"], "unreadable");
  EXPECT_EQ(inv.sections[1]["state"], "saved_changes");
}

// A pause cut off before it ended (its receipt "prepared") waits for review:
// the status counts it instead of saying nothing needs review.
TEST_F(Status, ProcessReceiptsThatWaitForAConfirmationAreCounted) {
  namespace ss = process::suspend_store;
  // Called for its effect on the folder; the returned path isn't needed.
  store();
  // Builds a suspension receipt in which the top-level pid, name and create_ticks describe the
  // suspended process and origin holds the same three for the process behind it.
  auto receipt = [](const char* id, const char* phase) {
    const Json who{{"pid", 4242}, {"name", "chat.exe"}, {"create_ticks", 1000}};
    Json r = who;
    r["origin"] = Json{{"pid", 4100}, {"name", "tavrin.exe"}, {"create_ticks", 900}};
    r["receipt_version"] = ss::RECEIPT_VERSION;
    r["kind"] = "suspension";
    r["owner"] = "benchmark_pause";
    r["operation_id"] = id;
    r["revision"] = 1;
    r["phase"] = phase;
    r["recovery_requested"] = false;
    return r;
  };
  ss::OperationStore suspensions(ss::SUSPENSION_FILE, [] { return true; });
  suspensions.create(receipt("0123456789abcdef0123456789abcdef", "prepared"));
  const RecoveryInventory inv = snapshot();
  EXPECT_TRUE(inv.ok);
  EXPECT_TRUE(inv.needs_review);
  ASSERT_EQ(inv.sections.size(), 1u);
  // The single prepared receipt counts as both owned and unverified, and its section appears
  // without any journal file having been written.
  EXPECT_EQ(inv.sections[0], (Json{{"section", "suspended_processes"},
                                   {"label", "Suspended processes"},
                                   {"owned_changes", 1},
                                   {"unverified_changes", 1},
                                   {"state", "process_receipts"}}));
}

}  // namespace
}  // namespace tavrin::protect::recovery_status

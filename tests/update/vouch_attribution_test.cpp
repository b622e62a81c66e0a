// Change attribution against a simulated PC's recovery store: the fingerprint
// of the protected change record (restore points left out, pending writes
// marked, unreadable records reported, never taken for "no changes"), the
// stable canonical digest and which changes are credited between two sides.
#include "update/vouch_attribution.h"

#include <gtest/gtest.h>

#include <string>

#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "protect/restore_wording.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::update::vouch_attribution {
namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

Json vouch_row(const Json& expected, bool pending = false) {
  return Json{{"prior", Json{{"state", "value"}, {"value", 2}, {"type", 4}}},
              {"expected", expected},
              {"intents", Json::array()},
              {"pending", pending}};
}
Json vouch_dword(int v) { return Json{{"state", "value"}, {"value", v}, {"type", 4}}; }

class VouchFingerprint : public testing::SimTest {
 protected:
  std::string store() {
    if (root_.empty()) root_ = core::recovery_store::directory(true);
    return root_;
  }
  void put_owner(const std::string& owner, const Json& entries) {
    core::recovery_store::atomic_protected_json(wp::join(store(), owner + "_owned_changes.json"),
                                                Json{{"schema", 1}, {"entries", entries}});
  }
  std::string root_;
};

TEST_F(VouchFingerprint, NoStoreFolderIsAnEmptyRecord) {
  const Json fp = current_changes();
  ASSERT_TRUE(fp["ok"].get<bool>()) << fp.dump();
  EXPECT_TRUE(fp["changes"].empty());
  EXPECT_EQ(fp["digest"], canonical_digest(Json::object()));
  EXPECT_EQ(fp["digest"], "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // The store was not created by looking at it.
  EXPECT_FALSE(pf::files().get_file_attributes(core::recovery_store::directory(false)).ok());
}

TEST_F(VouchFingerprint, EntriesRestorePointsAndPendingWrites) {
  put_owner("cpu", {{"priority", vouch_row(vouch_dword(38))}});
  const Json plain = current_changes();
  ASSERT_TRUE(plain["ok"].get<bool>()) << plain.dump();
  ASSERT_EQ(plain["changes"].size(), 1u);
  const Json& entry = plain["changes"]["cpu/priority"];
  auto [group, label] = protect::restore_everything::describe_setting("cpu", "priority");
  EXPECT_EQ(entry["label"], group.empty() || group == label ? label : group + ": " + label);
  EXPECT_EQ(entry["value"], canonical_digest(vouch_dword(38)));
  EXPECT_EQ(entry["verified"], true);
  EXPECT_EQ(std::vector<std::string>({"label", "value", "verified"}),
            (std::vector<std::string>{entry.begin().key(), std::next(entry.begin()).key(),
                                      std::next(entry.begin(), 2).key()}));

  // A restore point never counts and never moves the digest.
  put_owner("restore_point", {{"created", vouch_row(Json{{"sequence", 7}})}});
  const Json with_point = current_changes();
  ASSERT_TRUE(with_point["ok"].get<bool>());
  EXPECT_EQ(with_point["changes"].size(), 1u);
  EXPECT_EQ(with_point["digest"], plain["digest"]);

  // The same write still pending: unverified, another digest, never credited.
  put_owner("cpu", {{"priority", vouch_row(vouch_dword(38), true)}});
  const Json pending = current_changes();
  ASSERT_TRUE(pending["ok"].get<bool>());
  EXPECT_EQ(pending["changes"]["cpu/priority"]["verified"], false);
  EXPECT_EQ(pending["changes"]["cpu/priority"]["value"], entry["value"]);
  EXPECT_NE(pending["digest"], plain["digest"]);
  EXPECT_TRUE(credited(Json(), pending["changes"]).empty());
  EXPECT_EQ(credited(Json(), plain["changes"]).size(), 1u);
}

TEST_F(VouchFingerprint, AnUnreadableDocumentIsNeverNoChanges) {
  put_owner("cpu", {{"priority", vouch_row(vouch_dword(38))}});
  const std::string path = wp::join(store(), "os_owned_changes.json");
  core::protected_files::ProtectedFile f = core::protected_files::new_protected_file(path);
  f.write("{\"schema\": 1, \"entries\": ");
  f.close();
  const Json fp = current_changes();
  EXPECT_EQ(fp, (Json{{"ok", false}, {"reason", "part of Tavrin's change record could not be read"}}));
}

// The digest is SHA-256 through the platform's crypto facility.
class VouchDigest : public testing::SimTest {};
using VouchCredit = VouchDigest;

TEST_F(VouchDigest, CanonicalFormIsStable) {
  Json one = {{"b", "\xc3\xa9"}, {"a", {1, 2.5}}};
  Json other = {{"a", {1, 2.5}}, {"b", "\xc3\xa9"}};
  EXPECT_EQ(canonical_digest(one), canonical_digest(other));
  // {"a":[1,2.5],"b":"\u00e9"}
  EXPECT_EQ(canonical_digest(one), "60d4fe7d84d09285a774fa6c850ed0e739e0153890529471751ae4df4e1df886");
}

TEST_F(VouchCredit, OnlyNewOrChangedVerifiedEntries) {
  auto e = [](const char* value, bool verified = true, const char* label = "CPU: Priority") {
    return Json{{"label", label}, {"value", value}, {"verified", verified}};
  };
  const Json before = {{"cpu/a", e("1")}, {"cpu/b", e("1")}, {"cpu/gone", e("1")}};
  const Json after = {{"cpu/z", e("9", true, "")}, {"cpu/b", e("2")}, {"cpu/a", e("1")},
                      {"cpu/p", e("5", false)},    {"cpu/bad", 7},    {"cpu/n", e("3")}};
  const std::vector<CreditedChange> got = credited(before, after);
  const std::vector<CreditedChange> want = {
      {"cpu/b", "2", "CPU: Priority"}, {"cpu/n", "3", "CPU: Priority"}, {"cpu/z", "9", "cpu/z"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(credited(Json(), Json()).size(), 0u);
  EXPECT_EQ(credited(after, Json()).size(), 0u);
  EXPECT_EQ(credited(Json("junk"), after).size(), 4u);  // a side that is no object counts as none
}

TEST_F(VouchCredit, CreditIdentity) {
  EXPECT_EQ(credit_id({}), std::nullopt);
  const std::vector<CreditedChange> items = {{"cpu/priority", "abc", "whatever"}};
  EXPECT_EQ(credit_id(items), "1d8772a834a119a0320892dd48ccbc01c1a89953624d36348c6c76aa934f7ddf");
  const std::vector<CreditedChange> two = {{"a", "1", "x"}, {"b", "2", "y"}};
  const std::vector<CreditedChange> swapped = {{"b", "2", "y"}, {"a", "1", "x"}};
  EXPECT_EQ(credit_id(two), credit_id(two));
  EXPECT_NE(credit_id(two), credit_id(swapped));
}

}  // namespace
}  // namespace tavrin::update::vouch_attribution

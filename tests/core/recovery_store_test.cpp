/*
 * Checks, on a simulated machine, a folder of JSON records kept per user under Program Files. The
 * directory call names the folder, creates it on request and refuses it when its protection or its
 * path is wrong, while the file check and the record writer work on files inside it. Each test
 * first puts the machine into a state, then compares either the resulting files and descriptors or
 * the refusal text. The simulated disk is the shared state, so most tests create the store before
 * they damage it or write to it.
 */
#include "core/recovery_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/protected_files.h"
#include "core/safe_delete.h"
#include "core/store_checks.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"

namespace tavrin {
namespace {

namespace pf = platform;
namespace fc = platform::sim::files_control;
namespace store = core::recovery_store;
namespace msg = core::protected_files::message;
using core::PermissionDenied;

using testing::exists;
using testing::kProfileUserSid;
using testing::read_all;
using testing::refusal;
constexpr const char* kStoreRoot = "C:\\Program Files\\Tavrin Recovery";
// The folder below the root is named by the SID of the fixture's profile user, so the expected
// path depends on who is signed in.
const std::string kStore = std::string(kStoreRoot) + "\\" + kProfileUserSid;

// Reads owner, group and DACL together, so one string comparison covers all three.
std::string sddl_of(const std::string& path) {
  auto d = pf::files().get_file_security(
      path, pf::security_info::owner | pf::security_info::group | pf::security_info::dacl);
  EXPECT_TRUE(d.ok()) << path;
  return pf::security_descriptor_to_sddl(d.value);
}

class RecoveryStoreTest : public testing::SimTest {};

TEST_F(RecoveryStoreTest, DirectoryIsCreatedAdministratorOnlyAndFoundAgain) {
  // Without create nothing is made, and the path is still answered.
  EXPECT_EQ(store::directory(false), kStore);
  EXPECT_FALSE(exists(kStoreRoot));

  EXPECT_EQ(store::directory(), kStore);
  for (const std::string& level : {std::string(kStoreRoot), kStore}) {
    // Administrators own both levels, and only SYSTEM and administrators get access, inherited by
    // files and folders below. The P flag blocks inheritance, so Program Files adds no entries of
    // its own.
    EXPECT_EQ(sddl_of(level), "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << level;
  }
  // The second call meets "already exists" at both levels.
  EXPECT_EQ(store::directory(true), kStore);
  EXPECT_EQ(store::directory(false), kStore);
  // Another process on the same machine finds the same store.
  sim().reopen();
  EXPECT_EQ(store::directory(), kStore);
}

TEST_F(RecoveryStoreTest, UnprotectedLevelsAreRefused) {
  ASSERT_EQ(store::directory(), kStore);
  const std::string record = kStore + "\\x_owned_changes.json";
  store::atomic_protected_json(record, core::Json{{"schema", 1}});
  EXPECT_EQ(refusal([&] { store::validate_file(record); }), "");
  // An empty refusal means acceptance, so a file that does not exist yet passes as long as its
  // folder is sound.
  EXPECT_EQ(refusal([&] { store::validate_file(kStore + "\\absent.json"); }), "");
  EXPECT_EQ(refusal([] { store::validate_file("relative.json"); }), msg::not_absolute);

  // Users may write to the store folder.
  auto weak =
      pf::sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");
  ASSERT_TRUE(weak.ok());
  ASSERT_EQ(fc::set_descriptor(kStore, weak.value), 0u);
  EXPECT_EQ(refusal([] { store::directory(); }), msg::foreign_writer);
  // Looking up without create still inspects the existing levels.
  EXPECT_EQ(refusal([] { store::directory(false); }), msg::foreign_writer);
  // This record passed above; weakening its folder is enough to have it refused.
  EXPECT_EQ(refusal([&] { store::validate_file(record); }), msg::foreign_writer);
}

TEST_F(RecoveryStoreTest, AJunctionInPlaceOfTheStoreIsRefused) {
  const std::string elsewhere = "C:\\Program Files\\Elsewhere";
  // The junction's target is itself properly protected, so the refusal can only come from the
  // redirection.
  core::protected_files::create_protected_directory(elsewhere, kProfileUserSid);
  ASSERT_EQ(pf::files().create_directory(kStoreRoot, nullptr), 0u);
  auto sd = pf::sddl_to_security_descriptor(store::kStoreSddl);
  // The root gets the store's own descriptor, which leaves the last level as the only thing wrong.
  ASSERT_EQ(fc::set_descriptor(kStoreRoot, sd.value), 0u);
  ASSERT_EQ(fc::plant_junction(kStore, elsewhere), 0u);
  EXPECT_EQ(refusal([] { store::directory(); }), msg::reparse_point);
  EXPECT_EQ(refusal([&] { store::validate_file(kStore + "\\x.json"); }), msg::reparse_point);
}

TEST_F(RecoveryStoreTest, OversizedAndNonFiniteRecordsWriteNothing) {
  ASSERT_EQ(store::directory(), kStore);
  const std::string record = kStore + "\\big.json";
  store::atomic_protected_json(record, core::Json{{"schema", 1}});
  const std::string before = read_all(record);

  // {"d":"<n x's>"} is n + 8 bytes in its compact form.
  auto of_size = [](std::size_t n) { return core::Json{{"d", std::string(n - 8, 'x')}}; };
  // Caught by hand because the message is compared as well as the type.
  try {
    store::atomic_protected_json(record, of_size(store::MAX_RECORD_BYTES + 1));
    ADD_FAILURE() << "an oversized record was written";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), store::kRecordTooLarge);
  }
  // JSON has no form for NaN or infinity, and the library would print them as null, so the record
  // would change without notice.
  EXPECT_THROW(store::atomic_protected_json(record, core::Json{{"v", std::nan("")}}), std::invalid_argument);
  EXPECT_THROW(
      store::atomic_protected_json(record, core::Json{{"v", std::numeric_limits<double>::infinity()}}),
      std::invalid_argument);
  EXPECT_EQ(read_all(record), before);
  auto list = pf::files().list_directory(kStore);
  ASSERT_TRUE(list.ok());
  // One entry means the refused writes left no temporary file beside the record.
  EXPECT_EQ(list.value.size(), 1u);

  // Exactly at the limit is written, with sorted keys.
  store::atomic_protected_json(record, of_size(store::MAX_RECORD_BYTES));
  // The limit applies to the compact form, so a record of exactly MAX_RECORD_BYTES may take one
  // byte more on disk.
  EXPECT_EQ(read_all(record).size(), store::MAX_RECORD_BYTES + 1);  // the written form has ": "
}

TEST_F(RecoveryStoreTest, AServiceIdentityHasNoStore) {
  ASSERT_TRUE(platform::sim::set_session(sim().root(), "service", true));
  EXPECT_EQ(refusal([] { store::directory(); }), msg::not_a_user);
  // The identity is refused before the first folder is made.
  EXPECT_FALSE(exists(kStoreRoot));
}

}  // namespace
}  // namespace tavrin

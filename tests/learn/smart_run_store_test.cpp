/*
 * Checks how a smart run result is saved to and read back from its own file in the recovery store,
 * on a simulated, leased file system. Results go through save and load, while write_raw puts
 * chosen bytes in the same place so that load meets damaged input. The fixture installs a boot
 * identity source backed by its own members, and presented is tested against it to see when a
 * pending restart counts as done.
 */
#include "learn/smart_run_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "support/leased_fixture.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::smart_run_store {
namespace {

namespace fc = platform::sim::files_control;
namespace pf = platform;
namespace store = core::recovery_store;

std::string store_file() { return platform::winpath::join(store::directory(true), NAME); }

// Lays down raw bytes as the store's writer would, protected.
void write_raw(const std::string& text) {
  // The encoder's result is filled in by hand with ok set, so text that is not valid JSON still
  // takes the protected write path.
  core::JsonWriteResult encoded;
  encoded.ok = true;
  encoded.text = text;
  encoded.compact_size = text.size();
  store::atomic_protected_text(store_file(), encoded);
}

class SmartRunStoreTest : public testing::LeasedSimTest {
 protected:
  void SetUp() override {
    LeasedSimTest::SetUp();
    // The lambda reads boot_ and boot_fails_ when it is called, so a test changes the identity by
    // assigning a member, without installing the source again. The call hands back the source that
    // was there before.
    previous_ = set_boot_identity_source([this](bool) -> std::optional<std::string> {
      if (boot_fails_) throw std::runtime_error("registry unreadable");
      return boot_;
    });
  }
  void TearDown() override {
    // The installed source captures this fixture, so it must be replaced before the fixture is
    // destroyed.
    set_boot_identity_source(previous_);
    LeasedSimTest::TearDown();
  }
  BootIdentitySource previous_;
  std::string boot_ = std::string(32, 'a');
  bool boot_fails_ = false;
};

TEST_F(SmartRunStoreTest, SavedResultLoadsBackAsShownAndLivesInTheRecoveryStore) {
  EXPECT_EQ(load(), std::nullopt);
  // A read creates no folder.
  EXPECT_FALSE(testing::exists(store::directory(false)));

  const Json result = {{"running", true},
                       {"current", "combination check"},
                       {"kept", Json::array({"power_plan"})},
                       {"message", "Kept 1 group(s)"}};
  save(result);
  const std::optional<Json> back = load();
  ASSERT_TRUE(back);
  // What was a live run when saved must not look live after loading: running turns from true to
  // false and current is dropped, while kept and message survive unchanged.
  EXPECT_EQ((*back)["running"], false);
  EXPECT_FALSE(back->contains("current"));
  EXPECT_EQ((*back)["kept"], Json::array({"power_plan"}));
  EXPECT_EQ((*back)["message"], "Kept 1 group(s)");
  EXPECT_FALSE(testing::exists(platform::winpath::join(core::paths::data_dir(), NAME)));
  // The file itself is the schema-1 document.
  const Json doc = Json::parse(testing::text_of(store_file()).value());
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_TRUE(doc["result"].is_object());
}

TEST_F(SmartRunStoreTest, DamagedFilesAreRefusedWithTheirTexts) {
  // The padding alone is MAX_BYTES long, so any document in front of it passes the limit. Trailing
  // spaces are legal JSON, which leaves the size as the reason for refusal.
  const std::string big(MAX_BYTES, ' ');
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"schema\": 1, \"result\": {}}" + big, kTooLarge},
      {"{\"schema\": 2, \"result\": {}}", kInvalid},
      {"{\"schema\": true, \"result\": {}}", kInvalid},
      {"{\"schema\": \"1\", \"result\": {}}", kInvalid},
      {"{\"schema\": 1, \"result\": []}", kInvalid},
      {"{\"schema\": 1}", kInvalid},
      {"[1]", kInvalid},
      {"{\"schema\": 1, \"result\": {\"baseline\": NaN}}", kInvalid},
      {"{\"schema\": 1, \"result\": {\"restart_required\": null}}", kInvalid},
      {"{\"schema\": 1, \"result\": {\"running\": \"no\"}}", kInvalid},
      {"{\"schema\": 1, \"result\": {}, \"schema\": 1}", kInvalid},
      {"\xEF\xBB\xBF{\"schema\": 1, \"result\": {}}", kInvalid},
      {"{\"schema\": 1, \"result\": {\"a\": \"\xff\"}}", kInvalid},
  };
  for (const Case& c : cases) {
    write_raw(c.text);
    expect_error([] { load(); }, c.error);
  }
  // CR LF line ends are only white space.
  write_raw("{\r\n\"schema\": 1,\r\n\"result\": {\"done\": 2}\r\n}\r\n");
  EXPECT_EQ((*load())["done"], 2);
}

TEST_F(SmartRunStoreTest, AFileUsersCanWriteIsNotRead) {
  save(Json{{"done", 1}});
  auto weak = pf::sddl_to_security_descriptor("O:BUG:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)");
  ASSERT_TRUE(weak.ok());
  // The contents stay valid and only the descriptor changes: it grants Users full access beside
  // SYSTEM and Administrators. The exception therefore comes from the permissions, not from
  // parsing.
  ASSERT_EQ(fc::set_descriptor(store_file(), weak.value), 0u);
  EXPECT_THROW(load(), core::PermissionDenied);
}

TEST_F(SmartRunStoreTest, APendingRestartEndsOnlyWhenTheBootIdentityDiffers) {
  const Json pending = {{"restart_required", true}, {"restart_boot", boot_}};
  EXPECT_EQ(presented(pending)["restart_required"], true);
  EXPECT_FALSE(presented(pending).contains("restart_completed_unmeasured"));

  boot_fails_ = true;
  // An identity that cannot be read is not taken as a different one, so the restart stays pending.
  EXPECT_EQ(presented(pending)["restart_required"], true);

  boot_fails_ = false;
  boot_ = std::string(32, 'b');
  const Json after = presented(pending);
  EXPECT_EQ(after["restart_required"], false);
  EXPECT_EQ(after["restart_completed_unmeasured"], true);

  // Without an installed source there is no boot identity to compare.
  set_boot_identity_source(nullptr);
  EXPECT_THROW(boot_identity(false), std::runtime_error);
  // With no source, boot_identity throws but presented does not: it keeps the restart pending, as
  // it did for the failing source.
  EXPECT_EQ(presented(pending)["restart_required"], true);
}

}  // namespace
}  // namespace tavrin::learn::smart_run_store

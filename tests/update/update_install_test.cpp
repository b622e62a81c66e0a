// The update transaction on the simulated PC: who may update, the protected
// staging folder and its checks, the update lease and the wait for the setup
// program's lock.
#include "update/update_install.h"

#include <gtest/gtest.h>

#include <string>

#include "core/paths.h"
#include "core/protected_files.h"
#include "support/installed_program.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "update/update_release_keys.h"

namespace tavrin::update::update_install {
namespace {

namespace pf = core::protected_files;
namespace p = platform;

class UpdateInstallTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::paths::override_frozen_for_testing(true);
    update_release_keys::set_public_keys_for_testing(
        update_release_keys::KeyTable{{"0123456789abcdef", "sliNkUs0VD4FhKyUiqtJCLVqeQYfOO3eOw-swlTBUYU"}});
    testing::install_program(sim().root());
  }
  void TearDown() override {
    update_release_keys::set_public_keys_for_testing(std::nullopt);
    core::paths::override_frozen_for_testing(std::nullopt);
    SimTest::TearDown();
  }

  static update_manifest::Claims claims_of(const std::string& bytes) {
    update_manifest::Claims c;
    c.version = "9.0.0";
    c.installer_size = static_cast<std::int64_t>(bytes.size());
    c.installer_sha256 = p::to_hex(p::crypto().sha256(bytes).value);
    return c;
  }
};

TEST_F(UpdateInstallTest, EligibilityNamesTheFirstRuleThatFails) {
  EXPECT_EQ(eligibility(), (std::pair<bool, std::string>(true, "")));

  update_release_keys::set_public_keys_for_testing(update_release_keys::KeyTable{});
  EXPECT_EQ(eligibility().second, "unconfigured");
  update_release_keys::set_public_keys_for_testing(
      update_release_keys::KeyTable{{"0123456789abcdef", "sliNkUs0VD4FhKyUiqtJCLVqeQYfOO3eOw-swlTBUYU"}});

  p::sim::set_module_file_name(sim().root(), "C:\\Users\\Public\\Tavrin\\tavrin.exe");
  EXPECT_EQ(eligibility().second, "not_installed");
  p::sim::set_module_file_name(sim().root(), "c:\\program files\\TAVRIN\\.\\Tavrin.exe");
  EXPECT_TRUE(eligibility().first);

  ASSERT_TRUE(p::sim::set_elevated(sim().root(), false));
  EXPECT_EQ(eligibility().second, "needs_admin");

  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(eligibility().second, "source_mode");
}

TEST_F(UpdateInstallTest, ActivityWithoutAGameModeEngineIsUnknown) {
  EXPECT_EQ(activity_reason(), "game_unknown");
}

TEST_F(UpdateInstallTest, TransactionStagesAndVerifiesTheExactInstaller) {
  Transaction first;
  Transaction second;
  EXPECT_NE(first.token(), second.token());
  EXPECT_EQ(first.token().size(), 32U);
  EXPECT_EQ(first.folder(), "C:\\Program Files\\Tavrin Updates\\" + pf::current_sid() + "\\" + first.token());
  EXPECT_EQ(first.installer_path(), first.folder() + "\\TavrinUpdate-" + first.token() + ".exe");
  EXPECT_NO_THROW(pf::assert_protected(first.folder()));

  const std::string bytes = "MZ the new release";
  {
    pf::ProtectedFile staged = first.stream();
    staged.write(bytes);
    staged.flush_to_disk();
  }
  EXPECT_NO_THROW(first.verify(claims_of(bytes)));
  // A second stream never opens the staged file again.
  EXPECT_THROW(first.stream(), core::OsError);

  auto refused = [&](const update_manifest::Claims& c) {
    try {
      first.verify(c);
    } catch (const InstallError& e) {
      return e.reason() == Reason::changed;
    }
    return false;
  };
  update_manifest::Claims other_byte = claims_of("MZ the new releasf");
  EXPECT_TRUE(refused(other_byte));
  update_manifest::Claims longer = claims_of(bytes);
  longer.installer_size += 1;
  EXPECT_TRUE(refused(longer));

  first.discard();
  EXPECT_FALSE(p::files().get_file_attributes(first.installer_path()).ok());
  EXPECT_FALSE(p::files().get_file_attributes(first.folder()).ok());
  EXPECT_TRUE(p::files().get_file_attributes(second.folder()).ok());
}

TEST_F(UpdateInstallTest, CancelWritesItsTextOnceAndASecondCancelDoesNotFail) {
  Transaction t;
  t.cancel();
  EXPECT_NO_THROW(t.cancel());
  auto h = p::files().create_file(t.folder() + "\\cancel.txt", p::file_access::generic_read,
                                  p::file_share::read, nullptr, p::disposition::open_existing, 0);
  ASSERT_TRUE(h.ok());
  char buf[16] = {};
  auto n = p::files().read_file(h.value, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, n.value), "CANCEL");
}

TEST_F(UpdateInstallTest, LeaseIsTakenAndAForeignDescriptorIsRefused) {
  p::KernelHandle lease = acquire_lease();
  ASSERT_TRUE(lease.valid());
  auto read = p::kernel_objects().get_security_info(lease, p::security_info::owner | p::security_info::dacl);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value.owner, "S-1-5-32-544");
  release_lease(lease);
  EXPECT_FALSE(lease.valid());
  p::KernelHandle none;
  EXPECT_NO_THROW(release_lease(none));
}

TEST_F(UpdateInstallTest, LeaseMadeBeforehandForEveryoneIsBusy) {
  auto loose = p::sddl_to_security_descriptor("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100000;;;WD)");
  ASSERT_TRUE(loose.ok());
  p::CreatedObject squatter = p::kernel_objects().create_mutex(&loose.value, false, LEASE_NAME);
  ASSERT_TRUE(squatter.ok());
  try {
    (void)acquire_lease();
    FAIL() << "a lease anyone may use was taken";
  } catch (const InstallError& e) {
    EXPECT_EQ(e.reason(), Reason::busy);
  }
}

TEST_F(UpdateInstallTest, SetupWaitSeesOnlyATrustedLock) {
  EXPECT_TRUE(wait_for_setup(1));

  auto trusted = p::sddl_to_security_descriptor(PRIVATE_SDDL);
  ASSERT_TRUE(trusted.ok());
  {
    p::CreatedObject setup = p::kernel_objects().create_mutex(&trusted.value, false, SETUP_MUTEX_NAME);
    ASSERT_TRUE(setup.ok());
    EXPECT_FALSE(wait_for_setup(1));
  }
  auto foreign = p::sddl_to_security_descriptor("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;WD)");
  ASSERT_TRUE(foreign.ok());
  p::CreatedObject squatter = p::kernel_objects().create_mutex(&foreign.value, false, SETUP_MUTEX_NAME);
  ASSERT_TRUE(squatter.ok());
  EXPECT_TRUE(wait_for_setup(1));
}

}  // namespace
}  // namespace tavrin::update::update_install

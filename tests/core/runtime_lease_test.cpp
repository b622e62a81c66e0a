// The runtime lease: its name and descriptor, refusal of planted objects,
// take-over from a dead owner and release on the taking thread.
#include "core/runtime_lease.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/protected_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin::core::protected_files {
namespace {

class RuntimeLeaseTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sid_ = current_sid();
    name_ = std::string(MUTEX_PREFIX) + sid_;
  }
  void TearDown() override {
    release_runtime_lease();
    other_.reset();
    SimTest::TearDown();
  }
  // Another process on the same machine.
  platform::Platform& other() {
    if (!other_) other_ = platform::sim::make_platform({sim().root()});
    return *other_;
  }
  static platform::SecurityDescriptor sd(const std::string& sddl) {
    auto parsed = platform::sddl_to_security_descriptor(sddl);
    EXPECT_TRUE(parsed.ok()) << sddl;
    return parsed.value;
  }

  std::string sid_, name_;
  std::unique_ptr<platform::Platform> other_;
};

TEST_F(RuntimeLeaseTest, TakesTheNamedLeaseWithItsDescriptorAndReleasesIt) {
  EXPECT_FALSE(holds_runtime_lease());
  ASSERT_TRUE(acquire_runtime_lease());
  EXPECT_TRUE(holds_runtime_lease());
  EXPECT_TRUE(acquire_runtime_lease());  // held already

  // The object under the user's name carries exactly the lease descriptor.
  auto probe = platform::kernel_objects().open_mutex(platform::kobj::read_control, name_);
  ASSERT_TRUE(probe.ok()) << probe.error;
  auto desc = platform::kernel_objects().get_security_info(probe.value, platform::security_info::owner |
                                                                            platform::security_info::group |
                                                                            platform::security_info::dacl);
  ASSERT_TRUE(desc.ok());
  platform::SecurityDescriptor expected = sd(kRuntimeLeaseSddl);
  for (auto& ace : expected.dacl)
    ace.mask = platform::map_generic_mask(ace.mask, platform::mutant_generic_mapping);
  EXPECT_EQ(desc.value.owner, expected.owner);
  EXPECT_EQ(desc.value.group, expected.group);
  EXPECT_EQ(desc.value.dacl, expected.dacl);
  EXPECT_TRUE(desc.value.dacl_protected());

  // Another process cannot take it while this one holds it, and can once released.
  auto& ko = *other().kernel_objects;
  auto theirs = ko.create_mutex(nullptr, false, name_);
  ASSERT_TRUE(theirs.existed());
  EXPECT_EQ(ko.wait_for_single_object(theirs.handle, 0).result, platform::kobj::wait_timeout);
  EXPECT_EQ(release_runtime_lease(), platform::err::success);
  EXPECT_FALSE(holds_runtime_lease());
  EXPECT_EQ(release_runtime_lease(), platform::err::success);  // nothing held: nothing done
  EXPECT_EQ(ko.wait_for_single_object(theirs.handle, 0).result, platform::kobj::wait_object_0);

  // Now held elsewhere: refused at once, and after a bounded wait.
  EXPECT_FALSE(acquire_runtime_lease());
  EXPECT_FALSE(acquire_runtime_lease(20));
  EXPECT_FALSE(holds_runtime_lease());
  EXPECT_EQ(ko.release_mutex(theirs.handle), platform::err::success);
  EXPECT_TRUE(acquire_runtime_lease(20));
}

TEST_F(RuntimeLeaseTest, PlantedObjectsAreNeverUsed) {
  struct Case {
    std::string name, sddl;
  } cases[] = {
      {"extra user entry with write rights", "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + sid_ + ")"},
      {"extra user entry without write rights",
       "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100000;;;" + sid_ + ")"},
      {"owned by the user", "O:" + sid_ + "G:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)"},
      {"everyone may use it", "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;WD)"},
  };
  for (const Case& c : cases) {
    platform::SecurityDescriptor planted = sd(c.sddl);
    auto object = platform::kernel_objects().create_mutex(&planted, false, name_);
    ASSERT_TRUE(object.ok()) << c.name << ": " << object.error;
    ASSERT_FALSE(object.existed()) << c.name;
    EXPECT_FALSE(acquire_runtime_lease()) << c.name;  // even though the object is free
    EXPECT_FALSE(holds_runtime_lease()) << c.name;
  }
}

TEST_F(RuntimeLeaseTest, AnOwnerThatEndedHoldingItLeavesItToTheNextTaker) {
  // A thread of another process takes the lease and ends without releasing it;
  // the process keeps a handle, so the object lives on.
  platform::KernelHandle kept;
  std::thread([&] {
    auto& ko = *other().kernel_objects;
    platform::SecurityDescriptor lease = sd(kRuntimeLeaseSddl);
    auto created = ko.create_mutex(&lease, false, name_);
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(ko.wait_for_single_object(created.handle, 0).result, platform::kobj::wait_object_0);
    kept = std::move(created.handle);
  }).join();
  EXPECT_TRUE(acquire_runtime_lease());
  EXPECT_TRUE(holds_runtime_lease());
}

TEST_F(RuntimeLeaseTest, ReleaseBelongsToTheTakingThread) {
  std::thread([] { ASSERT_TRUE(acquire_runtime_lease()); }).join();
  // The taking thread has ended: this one is not the owner. The lease is
  // forgotten all the same, and the failure answered.
  EXPECT_TRUE(holds_runtime_lease());
  EXPECT_EQ(release_runtime_lease(), platform::err::not_owner);
  EXPECT_FALSE(holds_runtime_lease());
  // The mutex was abandoned with its thread: taking it again works.
  EXPECT_TRUE(acquire_runtime_lease());
}

}  // namespace
}  // namespace tavrin::core::protected_files

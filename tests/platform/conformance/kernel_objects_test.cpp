// The same expectations of named mutexes and events on every backend.
#include "tavrin/platform/kernel_objects.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/security.h"

namespace tavrin {
namespace {

namespace kobj = platform::kobj;
namespace err = platform::err;

class KernelObjectsConformance : public testing::PlatformTest {
 protected:
  // Asks for the backend's object on each call, so the fixture keeps no reference of its own.
  platform::KernelObjects& ko() { return platform::kernel_objects(); }
  // A name no other run uses, so the real machine's namespace is left alone.
  std::string unique(const std::string& base) { return base + "-" + platform::random().hex(8); }
};

// Two handles to one named mutex are used to check shared identity, recursive ownership and
// release by the owner only. The waits use a zero timeout, so they report the state at once and
// cannot block the test.
TEST_F(KernelObjectsConformance, NamedMutexCreateOrOpenWaitAndRelease) {
  std::string name = unique("TavrinConformanceMutex");
  auto first = ko().create_mutex(nullptr, false, name);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.error, err::success);
  // Creating under a taken name still succeeds and opens the same object; only existed() tells the
  // two cases apart.
  auto second = ko().create_mutex(nullptr, false, name);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.existed());

  EXPECT_EQ(ko().wait_for_single_object(first.handle, 0).result, kobj::wait_object_0);
  // Recursive for its owner; another thread times out.
  EXPECT_EQ(ko().wait_for_single_object(second.handle, 0).result, kobj::wait_object_0);
  // Each thread is joined at once, so the plain locals it writes can be read afterwards without a
  // race.
  std::uint32_t other = 0;
  std::thread([&] { other = ko().wait_for_single_object(first.handle, 0).result; }).join();
  EXPECT_EQ(other, kobj::wait_timeout);
  platform::WinError release_elsewhere = 0;
  std::thread([&] { release_elsewhere = ko().release_mutex(first.handle); }).join();
  EXPECT_EQ(release_elsewhere, 288u);  // ERROR_NOT_OWNER
  // Two waits succeeded, one through each handle, so the owner must release twice. The handle used
  // does not matter, since both name one mutex.
  EXPECT_EQ(ko().release_mutex(first.handle), err::success);
  EXPECT_EQ(ko().release_mutex(first.handle), err::success);
  // Another thread can take the mutex only now. It releases before it ends, because a thread that
  // exits as owner leaves the mutex abandoned.
  std::thread([&] {
    other = ko().wait_for_single_object(first.handle, 0).result;
    (void)ko().release_mutex(first.handle);  // set-up step; the case checks what matters
  }).join();
  EXPECT_EQ(other, kobj::wait_object_0);
}

TEST_F(KernelObjectsConformance, OpenOfMissingNameAndTypeClash) {
  std::string name = unique("TavrinConformanceMissing");
  // Opening, unlike creating, does not make a missing object.
  EXPECT_EQ(ko().open_mutex(kobj::synchronize, name).error, err::file_not_found);
  auto m = ko().create_mutex(nullptr, false, name);
  ASSERT_TRUE(m.ok());
  // Mutexes and events share one namespace. While the mutex holds the name, using it for an event
  // fails with invalid_handle, not file_not_found.
  EXPECT_EQ(ko().create_event(nullptr, false, false, name).error, err::invalid_handle);
  EXPECT_EQ(ko().open_event(kobj::event_modify_state, name).error, err::invalid_handle);
}

TEST_F(KernelObjectsConformance, AutoResetEventLetsOneWaitThrough) {
  std::string name = unique("TavrinConformanceFocus");
  auto ev = ko().create_event(nullptr, false, false, name);
  ASSERT_TRUE(ev.ok());
  // This handle has only the right to set the event, so the waits go through the creator's handle.
  auto opened = ko().open_event(kobj::event_modify_state, name);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(ko().wait_for_single_object(ev.handle, 0).result, kobj::wait_timeout);
  EXPECT_EQ(ko().set_event(opened.value), err::success);
  EXPECT_EQ(ko().wait_for_single_object(ev.handle, 0).result, kobj::wait_object_0);
  EXPECT_EQ(ko().wait_for_single_object(ev.handle, 0).result, kobj::wait_timeout);
}

TEST_F(KernelObjectsConformance, ExplicitDescriptorReadsBack) {
  auto lease = platform::sddl_to_security_descriptor("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(lease.ok());
  auto m = ko().create_mutex(&lease.value, false, unique("Global\\TavrinConformanceLease"));
  ASSERT_TRUE(m.ok()) << m.error;
  // The group is not asked for, so G:BA from the input is absent in the text read back.
  const std::uint32_t what = platform::security_info::owner | platform::security_info::dacl;
  auto sd = ko().get_security_info(m.handle, what);
  ASSERT_TRUE(sd.ok()) << sd.error;
  std::string text = platform::security_descriptor_to_sddl(sd.value, what);
  if (testing::under_wine()) {
    // Wine keeps generic rights unmapped in the stored descriptor.
    EXPECT_EQ(text, "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
    return;
  }
  // Generic all, GA, was mapped at creation to full mutex access: 0x1f0000 for the standard rights
  // plus 1 for modifying the state.
  EXPECT_EQ(text, "O:BAD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)");
}

}  // namespace
}  // namespace tavrin

#include "tavrin/platform/kernel_objects.h"

#include "tavrin/platform/security.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/kernel_objects_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin {
namespace {

using platform::KernelHandle;
using platform::KernelObjects;
using platform::KernelWait;
namespace kobj = platform::kobj;
namespace err = platform::err;

using testing::kOtherUserSid;
constexpr const char* kOtherUser = "S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr const char* kLeaseSddl = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

class KernelObjectsTest : public testing::SimTest {
 protected:
  KernelObjects& ko() { return platform::kernel_objects(); }

  // Another process on the same machine, acting as `who`.
  std::unique_ptr<platform::Platform> other_process(platform::sim::KernelObjectsCaller who = {kOtherUserSid,
                                                                                              true, 1}) {
    std::string error;
    auto p = platform::sim::make_platform({sim().root()}, &error);
    EXPECT_TRUE(p) << error;
    EXPECT_TRUE(platform::sim::set_kernel_objects_caller(*p, who));
    return p;
  }

  // A descriptor from SDDL text, kept for the test's lifetime.
  const platform::SecurityDescriptor* sd(const std::string& sddl) {
    auto r = platform::sddl_to_security_descriptor(sddl);
    EXPECT_TRUE(r.ok()) << sddl;
    return &descriptors_.emplace_back(std::move(r.value));
  }

  // The object's descriptor as GetSecurityInfo reads it, in SDDL text.
  std::string read_back(KernelObjects& k, const KernelHandle& h, std::uint32_t info) {
    auto r = k.get_security_info(h, info);
    if (!r.ok()) return "error " + std::to_string(r.error);
    return platform::security_descriptor_to_sddl(r.value, info);
  }

  std::uint32_t wait(KernelObjects& k, const KernelHandle& h, std::uint32_t ms = 0) {
    return k.wait_for_single_object(h, ms).result;
  }

  // Runs `fn` on a thread of its own and answers what it returned.
  template <class F>
  auto on_thread(F fn) {
    decltype(fn()) out{};
    std::thread t([&] { out = fn(); });
    t.join();
    return out;
  }

 private:
  std::deque<platform::SecurityDescriptor> descriptors_;
};

TEST_F(KernelObjectsTest, CreateOrOpenAnswersExistsAndTypeClashes) {
  auto first = ko().create_mutex(nullptr, false, "TavrinOptimizerSingleInstance");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.error, err::success);

  auto again = ko().create_mutex(nullptr, false, "TavrinOptimizerSingleInstance");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.existed());
  EXPECT_NE(again.handle.value(), first.handle.value());

  // Plain names and "Local\" share the session namespace; "Global\" is apart.
  EXPECT_TRUE(ko().create_mutex(nullptr, false, "Local\\TavrinOptimizerSingleInstance").existed());
  EXPECT_EQ(ko().create_mutex(nullptr, false, "Global\\TavrinOptimizerSingleInstance").error, err::success);
  // Names are case-sensitive.
  EXPECT_EQ(ko().create_mutex(nullptr, false, "tavrinoptimizersingleinstance").error, err::success);

  // A name taken by another type of object.
  auto ev = ko().create_event(nullptr, false, false, "TavrinOptimizerSingleInstance");
  EXPECT_FALSE(ev.ok());
  EXPECT_EQ(ev.error, err::invalid_handle);
  EXPECT_EQ(ko().open_event(kobj::event_modify_state, "TavrinOptimizerSingleInstance").error,
            err::invalid_handle);

  EXPECT_EQ(ko().open_mutex(kobj::synchronize, "Global\\TavrinUpdateInstall").error, err::file_not_found);
  EXPECT_EQ(ko().create_mutex(nullptr, false, "Global\\a\\b").error, err::path_not_found);
  EXPECT_EQ(ko().create_mutex(nullptr, false, std::string(300, 'x')).error, err::filename_exced_range);
  EXPECT_EQ(ko().open_mutex(kobj::synchronize, "").error, err::invalid_parameter);

  // Unnamed objects are always new.
  EXPECT_EQ(ko().create_event(nullptr, true, false, "").error, err::success);
  EXPECT_EQ(ko().create_event(nullptr, true, false, "").error, err::success);
}

TEST_F(KernelObjectsTest, SessionNamespacesAreApartAndGlobalIsShared) {
  auto p2 = other_process({kOtherUserSid, true, 2});
  auto& k2 = *p2->kernel_objects;
  auto a = ko().create_mutex(nullptr, false, "Instance");
  auto b = ko().create_mutex(nullptr, false, "Global\\Lease");
  EXPECT_EQ(k2.create_mutex(nullptr, false, "Instance").error, err::success);
  EXPECT_TRUE(k2.create_mutex(nullptr, false, "Global\\Lease").existed());
  // Session 0 (services) uses the global namespace for plain names.
  auto svc = other_process({"S-1-5-18", true, 0});
  EXPECT_TRUE(svc->kernel_objects->create_mutex(nullptr, false, "Lease").existed());
}

TEST_F(KernelObjectsTest, ObjectsVanishWithTheLastHandleInEveryProcess) {
  auto p2 = other_process();
  auto& k2 = *p2->kernel_objects;
  auto a = ko().create_event(nullptr, false, false, "Global\\Vanish");
  auto b = k2.open_event(kobj::synchronize, "Global\\Vanish");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a.handle.close(), err::success);
  EXPECT_EQ(a.handle.close(), err::invalid_handle);
  EXPECT_TRUE(ko().open_event(kobj::synchronize, "Global\\Vanish").ok());  // b keeps it alive
  (void)b.value.close();  // set-up step; the case checks what matters
  EXPECT_EQ(ko().open_event(kobj::synchronize, "Global\\Vanish").error, err::file_not_found);
  // The name is free for a new object of another type.
  EXPECT_EQ(ko().create_mutex(nullptr, false, "Global\\Vanish").error, err::success);

  // A process that ends takes its handles with it.
  auto c = k2.create_mutex(nullptr, false, "Global\\Ends");
  ASSERT_TRUE(c.ok());
  p2.reset();
  EXPECT_EQ(ko().open_mutex(kobj::synchronize, "Global\\Ends").error, err::file_not_found);
  EXPECT_EQ(c.handle.close(), err::invalid_handle);
}

TEST_F(KernelObjectsTest, DescriptorGivenAtCreationReadsBackFromTheObject) {
  auto lease = ko().create_mutex(sd(kLeaseSddl), false, std::string("Global\\TavrinHold-") + kOtherUserSid);
  ASSERT_TRUE(lease.ok());
  auto all = platform::security_info::owner | platform::security_info::group | platform::security_info::dacl;
  // Generic rights read back as the mutex's specific ones (MUTEX_ALL_ACCESS).
  EXPECT_EQ(read_back(ko(), lease.handle, all), "O:BAG:BAD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)");
  EXPECT_EQ(read_back(ko(), lease.handle, platform::security_info::owner), "O:BA");

  // Only the parts asked for come back, as values.
  auto parts =
      ko().get_security_info(lease.handle, platform::security_info::owner | platform::security_info::dacl);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts.value.owner, platform::sid::builtin_administrators);
  EXPECT_TRUE(parts.value.group.empty());
  EXPECT_TRUE(parts.value.dacl_protected());
  ASSERT_EQ(parts.value.dacl.size(), 2u);
  EXPECT_EQ(parts.value.dacl[1].sid, platform::sid::builtin_administrators);
  EXPECT_EQ(parts.value.dacl[1].mask, kobj::mutex_all_access);

  // An opener sees the creator's descriptor, whatever it passes itself.
  auto p2 = other_process();
  auto opened = p2->kernel_objects->create_mutex(sd("O:BAD:(A;;GA;;;WD)"), false,
                                                 std::string("Global\\TavrinHold-") + kOtherUserSid);
  ASSERT_TRUE(opened.existed());
  EXPECT_EQ(read_back(*p2->kernel_objects, opened.handle, platform::security_info::dacl),
            "D:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)");

  // Events map generic rights to EVENT_ALL_ACCESS; explicit hex masks stay.
  auto ev = ko().create_event(sd("O:BAD:(A;;GA;;;SY)(A;;0x100002;;;" + std::string(kOtherUserSid) + ")"),
                              false, false, "E");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(read_back(ko(), ev.handle, platform::security_info::dacl),
            "D:(A;;0x1f0003;;;SY)(A;;0x100002;;;" + std::string(kOtherUserSid) + ")");

  platform::SecurityDescriptor bad;
  bad.owner = "garbage";
  EXPECT_EQ(ko().create_mutex(&bad, false, "Bad").error, err::invalid_security_descr);
  bad.owner.clear();
  bad.dacl_present = true;
  bad.dacl.push_back({0, 0, platform::rights::generic_all, "S-1-x", "", ""});
  EXPECT_EQ(ko().create_event(&bad, false, false, "Bad").error, err::invalid_security_descr);
}

TEST_F(KernelObjectsTest, DefaultDescriptorFollowsTheCallersToken) {
  auto all = platform::security_info::owner | platform::security_info::dacl;
  platform::sim::set_kernel_objects_caller(platform::current(), {kOtherUserSid, true, 1});
  auto elevated = ko().create_mutex(nullptr, false, "Elevated");
  EXPECT_EQ(read_back(ko(), elevated.handle, all), "O:BAD:(A;;0x1f0001;;;BA)(A;;0x1f0001;;;SY)");

  platform::sim::set_kernel_objects_caller(platform::current(), {kOtherUserSid, false, 1});
  auto plain = ko().create_event(nullptr, false, false, "Plain");
  EXPECT_EQ(read_back(ko(), plain.handle, all),
            std::string("O:") + kOtherUserSid + "D:(A;;0x1f0003;;;" + kOtherUserSid + ")(A;;0x1f0003;;;SY)");
  // An unelevated token cannot make Administrators the owner.
  EXPECT_EQ(ko().create_mutex(sd(kLeaseSddl), false, "Global\\Planted").error, err::invalid_owner);
}

TEST_F(KernelObjectsTest, CallerIsTheTokenOfTheSessionTheProcessStartedIn) {
  auto lease = ko().create_mutex(sd(kLeaseSddl), false, "Global\\AdminsOnly");
  // A process started after the session changed to a standard user's.
  ASSERT_TRUE(platform::sim::set_session(sim().root(), "separate-admin", false));
  std::string error;
  auto standard = platform::sim::make_platform({sim().root()}, &error);
  ASSERT_TRUE(standard) << error;
  auto& ks = *standard->kernel_objects;
  auto mine = ks.create_mutex(nullptr, false, "Global\\Std");
  std::string owner = read_back(ks, mine.handle, platform::security_info::owner);
  EXPECT_EQ(owner.rfind("O:S-1-5-21-", 0), 0u) << owner;
  EXPECT_EQ(owner.substr(owner.size() - 5), "-1003") << owner;  // the standard account
  EXPECT_EQ(ks.open_mutex(kobj::synchronize, "Global\\AdminsOnly").error, err::access_denied);

  // A service lives in session 0, where plain names are the global ones.
  platform::sim::set_session(sim().root(), "service", true);
  auto svc = platform::sim::make_platform({sim().root()}, &error);
  ASSERT_TRUE(svc) << error;
  EXPECT_TRUE(svc->kernel_objects->create_mutex(nullptr, false, "Std").existed());
  EXPECT_TRUE(svc->kernel_objects->open_mutex(kobj::synchronize, "AdminsOnly").ok());  // SYSTEM is allowed
}

TEST_F(KernelObjectsTest, OpensTheDaclRefusesAnswerAccessDenied) {
  auto user = other_process({kOtherUserSid, false, 1});
  auto& ku = *user->kernel_objects;
  // An administrators-only object: the unelevated user may neither open nor create-open it.
  auto lease = ko().create_mutex(sd(kLeaseSddl), false, "Global\\TavrinHold");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(ku.open_mutex(kobj::synchronize, "Global\\TavrinHold").error, err::access_denied);
  EXPECT_EQ(ku.create_mutex(nullptr, false, "Global\\TavrinHold").error, err::access_denied);

  // An object another user planted, granting only itself.
  auto other = other_process({kOtherUser, false, 1});
  auto planted = other->kernel_objects->create_mutex(sd("D:(A;;GA;;;" + std::string(kOtherUser) + ")"), false,
                                                     "Global\\P");
  ASSERT_TRUE(planted.ok());
  EXPECT_EQ(ku.open_mutex(kobj::synchronize, "Global\\P").error, err::access_denied);
  EXPECT_EQ(ko().open_mutex(kobj::synchronize, "Global\\P").error, err::access_denied);  // admins too
  // ...while the owner may always read its descriptor.
  platform::sim::set_kernel_objects_caller(*user, {kOtherUser, false, 1});
  auto peek = ku.open_mutex(kobj::read_control, "Global\\P");
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(read_back(ku, peek.value, platform::security_info::owner), std::string("O:") + kOtherUser);

  // Deny entries win over a later allow; a NULL DACL lets everyone in.
  auto denied = ko().create_event(sd("O:BAD:(D;;0x2;;;WD)(A;;GA;;;WD)"), false, false, "Global\\Denied");
  EXPECT_EQ(ko().open_event(kobj::event_modify_state, "Global\\Denied").error, err::access_denied);
  EXPECT_TRUE(ko().open_event(kobj::synchronize, "Global\\Denied").ok());
  auto open_to_all = ko().create_event(sd("O:BAD:NO_ACCESS_CONTROL"), false, false, "Global\\Open");
  EXPECT_TRUE(ku.open_event(kobj::event_all_access, "Global\\Open").ok());
}

TEST_F(KernelObjectsTest, HandleRightsLimitWhatItCanDo) {
  auto focus = ko().create_event(nullptr, false, false, "TavrinOptimizerSingleInstanceFocus");
  auto modify = ko().open_event(kobj::event_modify_state, "TavrinOptimizerSingleInstanceFocus");
  ASSERT_TRUE(modify.ok());
  EXPECT_EQ(ko().set_event(modify.value), err::success);
  KernelWait w = ko().wait_for_single_object(modify.value, 0);
  EXPECT_EQ(w.result, kobj::wait_failed);
  EXPECT_EQ(w.error, err::access_denied);
  EXPECT_EQ(ko().get_security_info(modify.value, platform::security_info::dacl).error, err::access_denied);
  EXPECT_EQ(wait(ko(), focus.handle), kobj::wait_object_0);  // the set went through

  auto sync = ko().open_event(kobj::synchronize, "TavrinOptimizerSingleInstanceFocus");
  EXPECT_EQ(ko().set_event(sync.value), err::access_denied);
  // Calls of the wrong type, and handles of another process, are invalid handles.
  EXPECT_EQ(ko().release_mutex(focus.handle), err::invalid_handle);
  auto m = ko().create_mutex(nullptr, false, "");
  EXPECT_EQ(ko().set_event(m.handle), err::invalid_handle);
  auto p2 = other_process();
  EXPECT_EQ(p2->kernel_objects->set_event(focus.handle), err::invalid_handle);
  EXPECT_EQ(ko().set_event(KernelHandle{}), err::invalid_handle);
}

TEST_F(KernelObjectsTest, MutexIsRecursivePerThreadAndReleasedOnlyByItsOwner) {
  auto m = ko().create_mutex(nullptr, false, "Global\\Owned");
  ASSERT_EQ(wait(ko(), m.handle), kobj::wait_object_0);
  ASSERT_EQ(wait(ko(), m.handle), kobj::wait_object_0);  // recursion
  // Another thread of the same process neither gets it nor may release it.
  EXPECT_EQ(on_thread([&] { return wait(ko(), m.handle, 0); }), kobj::wait_timeout);
  EXPECT_EQ(on_thread([&] { return ko().release_mutex(m.handle); }), err::not_owner);
  EXPECT_EQ(ko().release_mutex(m.handle), err::success);
  EXPECT_EQ(on_thread([&] { return wait(ko(), m.handle, 0); }), kobj::wait_timeout);  // still held once
  EXPECT_EQ(ko().release_mutex(m.handle), err::success);
  EXPECT_EQ(ko().release_mutex(m.handle), err::not_owner);

  // Created with initial ownership: owned by the creating thread at once.
  auto held = ko().create_mutex(nullptr, true, "Global\\Initial");
  EXPECT_EQ(on_thread([&] { return wait(ko(), held.handle, 0); }), kobj::wait_timeout);
  EXPECT_EQ(ko().release_mutex(held.handle), err::success);
  // ...but not when it already existed.
  auto p2 = other_process();
  auto existing = p2->kernel_objects->create_mutex(nullptr, true, "Global\\Initial");
  EXPECT_TRUE(existing.existed());
  EXPECT_EQ(p2->kernel_objects->release_mutex(existing.handle), err::not_owner);
}

TEST_F(KernelObjectsTest, ThreadEndingWhileOwningAbandonsTheMutex) {
  auto m = ko().create_mutex(nullptr, false, "Global\\ThreadLease");
  EXPECT_EQ(on_thread([&] { return wait(ko(), m.handle, 0); }), kobj::wait_object_0);
  EXPECT_EQ(wait(ko(), m.handle, 0), kobj::wait_abandoned);
  EXPECT_EQ(ko().release_mutex(m.handle), err::success);
  EXPECT_EQ(wait(ko(), m.handle, 0), kobj::wait_object_0);  // abandonment is reported once
}

TEST_F(KernelObjectsTest, TwoProcessesInOneTestShareTheNamespaceAndSeeAbandonment) {
  const std::string name = std::string("Global\\TavrinHold-") + kOtherUserSid;
  auto p2 = other_process();
  auto mine = p2->kernel_objects->create_mutex(sd(kLeaseSddl), false, name);
  ASSERT_EQ(mine.error, err::success);
  ASSERT_EQ(wait(*p2->kernel_objects, mine.handle), kobj::wait_object_0);

  auto theirs = ko().create_mutex(sd(kLeaseSddl), false, name);
  ASSERT_TRUE(theirs.existed());
  // Same host thread, other simulated process: not the owner.
  EXPECT_EQ(wait(ko(), theirs.handle, 0), kobj::wait_timeout);
  EXPECT_EQ(ko().release_mutex(theirs.handle), err::not_owner);
  EXPECT_EQ(wait(ko(), theirs.handle, 20), kobj::wait_timeout);

  p2.reset();  // the owner's process ends holding it
  EXPECT_EQ(wait(ko(), theirs.handle, 0), kobj::wait_abandoned);
  EXPECT_EQ(wait(ko(), theirs.handle, 0), kobj::wait_object_0);  // now recursively ours
  EXPECT_EQ(ko().release_mutex(theirs.handle), err::success);
  EXPECT_EQ(ko().release_mutex(theirs.handle), err::success);
}

TEST_F(KernelObjectsTest, ReleaseWakesAWaiterOfAnotherProcess) {
  auto p2 = other_process();
  auto m = ko().create_mutex(nullptr, true, "Global\\Handover");
  auto m2 = p2->kernel_objects->open_mutex(kobj::synchronize, "Global\\Handover");
  ASSERT_TRUE(m2.ok());
  std::atomic<std::uint32_t> got{0xFFu};
  std::thread waiter([&] {
    got = wait(*p2->kernel_objects, m2.value, 10000);
    (void)p2->kernel_objects->release_mutex(m2.value);  // set-up step; the case checks what matters
  });
  EXPECT_EQ(ko().release_mutex(m.handle), err::success);
  waiter.join();
  EXPECT_EQ(got.load(), kobj::wait_object_0);
}

TEST_F(KernelObjectsTest, AutoResetEventWakesExactlyOneWaiter) {
  auto ev = ko().create_event(nullptr, false, false, "TavrinOptimizerSingleInstanceFocus");
  EXPECT_EQ(wait(ko(), ev.handle, 0), kobj::wait_timeout);  // 0 ms answers at once

  auto p2 = other_process();
  auto ev2 = p2->kernel_objects->open_event(kobj::synchronize | kobj::event_modify_state,
                                            "TavrinOptimizerSingleInstanceFocus");
  ASSERT_TRUE(ev2.ok());
  std::atomic<int> woken{0}, timed_out{0};
  auto waiter = [&](KernelObjects& k, const KernelHandle& h) {
    return std::thread([&] {
      auto r = wait(k, h, 300);
      if (r == kobj::wait_object_0) ++woken;
      if (r == kobj::wait_timeout) ++timed_out;
    });
  };
  std::thread a = waiter(ko(), ev.handle);
  std::thread b = waiter(*p2->kernel_objects, ev2.value);
  EXPECT_EQ(p2->kernel_objects->set_event(ev2.value), err::success);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(timed_out.load(), 1);
  EXPECT_EQ(wait(ko(), ev.handle, 0), kobj::wait_timeout);  // the set was used up

  // A set with nobody waiting is kept for the next wait.
  (void)ko().set_event(ev.handle);  // set-up step; the case checks what matters
  EXPECT_EQ(wait(*p2->kernel_objects, ev2.value, 0), kobj::wait_object_0);
  EXPECT_EQ(wait(ko(), ev.handle, 0), kobj::wait_timeout);
}

TEST_F(KernelObjectsTest, ManualResetEventReleasesEveryWaiterUntilReset) {
  auto ev = ko().create_event(nullptr, true, true, "Global\\Manual");
  EXPECT_EQ(wait(ko(), ev.handle, 0), kobj::wait_object_0);
  EXPECT_EQ(wait(ko(), ev.handle, 0), kobj::wait_object_0);
  EXPECT_EQ(ko().reset_event(ev.handle), err::success);
  EXPECT_EQ(wait(ko(), ev.handle, 0), kobj::wait_timeout);
}

// A real second process: a child of this test on the same sim root.
TEST_F(KernelObjectsTest, KilledChildHoldingTheMutexLeavesItAbandoned) {
  const std::string root = sim().root();
  auto ready = ko().create_event(nullptr, false, false, "Global\\ChildReady");
  ASSERT_TRUE(ready.ok());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto p = platform::sim::make_platform({root});
    if (!p) ::_exit(2);
    auto m = p->kernel_objects->create_mutex(sd(kLeaseSddl), true, "Global\\ChildLease");
    if (m.error != err::success) ::_exit(3);
    auto go = p->kernel_objects->create_event(nullptr, false, false, "Global\\ChildReady");
    if (!go.existed() || p->kernel_objects->set_event(go.handle) != err::success) ::_exit(4);
    for (;;) ::pause();
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};

  ASSERT_EQ(wait(ko(), ready.handle, 20000), kobj::wait_object_0);
  auto m = ko().create_mutex(sd(kLeaseSddl), false, "Global\\ChildLease");
  ASSERT_TRUE(m.existed());
  EXPECT_EQ(wait(ko(), m.handle, 0), kobj::wait_timeout);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reaper.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(wait(ko(), m.handle, 0), kobj::wait_abandoned);
  EXPECT_EQ(ko().release_mutex(m.handle), err::success);
}

// Waits block until something changes, so a long wait must be ended by the
// change itself, from another host process as well: a lost wake-up would show
// as a time-out after 20 s.
TEST_F(KernelObjectsTest, LongWaitsEndOnTheChangeOfAnotherHostProcess) {
  const std::string root = sim().root();
  auto ready = ko().create_event(nullptr, false, false, "Global\\ChildUp");
  auto go = ko().create_event(nullptr, false, false, "Global\\ChildGo");
  auto ping = ko().create_event(nullptr, false, false, "Global\\ChildPing");
  ASSERT_TRUE(ready.ok() && go.ok() && ping.ok());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto p = platform::sim::make_platform({root});
    if (!p) ::_exit(2);
    auto& k = *p->kernel_objects;
    auto m = k.create_mutex(sd(kLeaseSddl), true, "Global\\ChildOwned");
    auto up = k.create_event(nullptr, false, false, "Global\\ChildUp");
    auto g = k.create_event(nullptr, false, false, "Global\\ChildGo");
    auto pi = k.create_event(nullptr, false, false, "Global\\ChildPing");
    if (m.error != err::success || !up.existed() || !g.existed() || !pi.existed()) ::_exit(3);
    if (k.set_event(up.handle) != err::success) ::_exit(4);
    // Waits for the parent's go in a blocking wait of its own, then answers.
    if (k.wait_for_single_object(g.handle, 20000).result != kobj::wait_object_0) ::_exit(5);
    if (k.set_event(pi.handle) != err::success) ::_exit(6);
    for (;;) ::pause();
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};

  ASSERT_EQ(wait(ko(), ready.handle, 20000), kobj::wait_object_0);
  auto m = ko().create_mutex(sd(kLeaseSddl), false, "Global\\ChildOwned");
  ASSERT_TRUE(m.existed());
  EXPECT_EQ(wait(ko(), m.handle, 0), kobj::wait_timeout);

  // The child is blocked in its wait: our set wakes it, and its set wakes us.
  EXPECT_EQ(ko().set_event(go.handle), err::success);
  EXPECT_EQ(wait(ko(), ping.handle, 20000), kobj::wait_object_0);

  // A waiter blocked on the mutex wakes when the owner's process is killed.
  std::atomic<std::uint32_t> got{0xFFu};
  std::thread waiter([&] { got = wait(ko(), m.handle, 20000); });
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  reaper.pid = 0;
  waiter.join();
  EXPECT_EQ(got.load(), kobj::wait_abandoned);
}

// A waiter of one simulated process is woken by a set from another simulated
// process of the same host process, and a time-out with no change answers
// the time-out.
TEST_F(KernelObjectsTest, LongWaitEndsOnASetAndAQuietWaitTimesOut) {
  auto p2 = other_process();
  auto ev = ko().create_event(nullptr, false, false, "Global\\Quiet");
  auto ev2 = p2->kernel_objects->open_event(kobj::synchronize | kobj::event_modify_state, "Global\\Quiet");
  ASSERT_TRUE(ev2.ok());
  EXPECT_EQ(wait(ko(), ev.handle, 30), kobj::wait_timeout);
  std::atomic<std::uint32_t> got{0xFFu};
  std::thread waiter([&] { got = wait(*p2->kernel_objects, ev2.value, 20000); });
  EXPECT_EQ(ko().set_event(ev.handle), err::success);
  waiter.join();
  EXPECT_EQ(got.load(), kobj::wait_object_0);
  EXPECT_EQ(wait(ko(), ev.handle, 0), kobj::wait_timeout);  // the auto-reset set was used up
}

}  // namespace
}  // namespace tavrin

/*
 * Checks that COM is initialised per thread and per simulated machine. The fixture puts a counting
 * layer in front of the platform's WMI object after the base set-up, and the tests call
 * ensure_com, mostly on fresh threads, because the state under test belongs to a thread. They then
 * compare the calls that passed through the layer with the threads involved, and run a query to
 * see that the apartment is usable.
 */
#include "core/com_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log_capture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/wmi.h"

namespace tavrin {
namespace {

namespace com_thread = core::com_thread;
using platform::Apartment;
using platform::HResult;

// Counts the apartment initialisations that reach the machine.
class CountingWmi : public platform::Wmi {
 public:
  explicit CountingWmi(std::unique_ptr<platform::Wmi> inner) : inner_(std::move(inner)) {}
  HResult co_initialize_ex(Apartment model) override {
    ++calls;
    return inner_->co_initialize_ex(model);
  }
  platform::Result<std::vector<platform::WmiRow>> query(std::string_view ns, std::string_view wql) override {
    return inner_->query(ns, wql);
  }
  platform::Wmi& inner() { return *inner_; }
  // Atomic because ManyThreadsQueryAtOnce raises it from eight threads at once.
  std::atomic<int> calls{0};

 private:
  std::unique_ptr<platform::Wmi> inner_;
};

class ComThreadTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    auto& p = platform::current();
    auto counting = std::make_unique<CountingWmi>(std::move(p.wmi));
    // The raw pointer must be taken before the move empties `counting`; the platform owns the
    // wrapper from the next line on.
    wmi = counting.get();
    p.wmi = std::move(counting);
  }
  // Runs `body` on a thread of its own, as a new worker would.
  template <class F>
  void on_new_thread(F body) {
    std::thread t(body);
    // Joining here keeps whatever the body captured by reference alive, and settles the counter
    // before the test reads it.
    t.join();
  }
  bool query_works() {
    return platform::wmi().query("ROOT\\CIMV2", "SELECT Caption FROM Win32_OperatingSystem").ok();
  }
  CountingWmi* wmi = nullptr;
};

TEST_F(ComThreadTest, InitialisesOncePerThread) {
  on_new_thread([&] {
    EXPECT_TRUE(com_thread::ensure_com());
    EXPECT_TRUE(com_thread::ensure_com());
    EXPECT_TRUE(query_works());
  });
  EXPECT_EQ(wmi->calls, 1);
  on_new_thread([&] { EXPECT_TRUE(com_thread::ensure_com()); });
  EXPECT_EQ(wmi->calls, 2) << "another thread gets its own apartment";
  EXPECT_TRUE(com_thread::make_wmi_cycle_free());
}

TEST_F(ComThreadTest, ApartmentInitialisedElsewhereInTheOtherModelIsUsable) {
  on_new_thread([&] {
    // The mark goes to the inner object and is not counted. The one counted call is the first
    // ensure_com; the second is answered without asking the machine again.
    platform::sim::mark_thread_apartment(wmi->inner(), Apartment::multithreaded);
    EXPECT_TRUE(com_thread::ensure_com());
    EXPECT_TRUE(com_thread::ensure_com());
    EXPECT_TRUE(query_works());
  });
  EXPECT_EQ(wmi->calls, 1);
}

TEST_F(ComThreadTest, FailureIsAnsweredAndRetriedLater) {
  testing::LogCapture log;
  platform::sim::set_com_failure(sim().root(), platform::hr::e_outofmemory);
  on_new_thread([&] {
    EXPECT_FALSE(com_thread::ensure_com());
    EXPECT_FALSE(com_thread::make_wmi_cycle_free());
    // Cleared on the same thread, since a new thread would prove nothing about a retry.
    platform::sim::set_com_failure(sim().root(), platform::hr::s_ok);
    EXPECT_TRUE(com_thread::ensure_com()) << "the flag stayed unset, so the next call tries again";
  });
  auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "CoInitialize failed on this thread: 0x8007000e"),
            messages.end());
}

TEST_F(ComThreadTest, ANewMachineStartsWithThreadsThatHaveNoApartment) {
  EXPECT_TRUE(com_thread::ensure_com());
  EXPECT_EQ(wmi->calls, 1);
  sim().reopen();  // this thread's flag was set for the machine before
  EXPECT_TRUE(com_thread::ensure_com());
  EXPECT_TRUE(query_works());
}

TEST_F(ComThreadTest, ManyThreadsQueryAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (com_thread::ensure_com() && query_works()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(wmi->calls, 8);
}

}  // namespace
}  // namespace tavrin

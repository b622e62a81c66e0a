// Requests that come while an answer is being made share it, parked without a
// thread; one that comes after it makes a new one, and a failing one fails
// the request that made it and answers the parked ones with the server's 500.
#include "app/server/shared_answer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::app {
namespace {

TEST(SharedAnswer, RequestsDuringAnAnswerShareIt) {
  std::mutex mu;
  std::condition_variable cv;
  int made = 0;
  bool release = false, fail = false;
  SharedAnswer shared([&] {
    std::unique_lock lock(mu);
    const int n = ++made;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    if (fail) throw std::runtime_error("the counters could not be read");
    return Response::text(200, "reading " + std::to_string(n));
  });
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a failing answer" : "an answer");
    {
      std::lock_guard lock(mu);
      release = false;
      fail = failing;
    }
    const int before = made;
    std::string first;
    std::thread maker([&] {
      try {
        first = shared.answer().body;
      } catch (const std::runtime_error& e) {
        first = e.what();
      }
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return made == before + 1; });
    }
    std::vector<std::shared_ptr<std::optional<Response>>> parked;
    for (int i = 0; i < 3; ++i) {
      Response r = shared.answer();
      ASSERT_TRUE(r.deferred) << "a request during the answer is parked, not answered by a new one";
      auto got = std::make_shared<std::optional<Response>>();
      r.deferred->on_complete([got](Response done) { *got = std::move(done); });
      EXPECT_FALSE(*got);
      parked.push_back(got);
    }
    EXPECT_EQ(shared.waiting_for_testing(), 3u);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    maker.join();
    EXPECT_EQ(made, before + 1) << "one answer for every request that came while it was made";
    EXPECT_EQ(first, failing ? "the counters could not be read" : "reading " + std::to_string(made));
    for (const auto& got : parked) {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->status, failing ? 500 : 200);
      if (!failing) {
        EXPECT_EQ((*got)->body, first);
      }
    }
    EXPECT_EQ(shared.waiting_for_testing(), 0u);
  }
  fail = false;
  Response later = shared.answer();
  EXPECT_FALSE(later.deferred);
  EXPECT_EQ(later.body, "reading 3") << "a request after it makes a new one";
}

}  // namespace
}  // namespace tavrin::app

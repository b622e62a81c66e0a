// Requests that come while an answer is being made share it, parked without a
// thread; one that comes after it begins a new one, and a failing one answers
// every request that waited for it with the server's 500.
#include "app/server/shared_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::app {
namespace {

struct Parked {
  std::shared_ptr<std::optional<Response>> got = std::make_shared<std::optional<Response>>();
};

Parked park(SharedAnswer& shared, const Request& request) {
  Response r = shared.answer(request);
  EXPECT_TRUE(r.deferred) << "every request waits for the answer, none is made on its thread";
  Parked p;
  if (r.deferred) r.deferred->on_complete([got = p.got](Response done) { *got = std::move(done); });
  return p;
}

TEST(SharedAnswer, RequestsDuringAnAnswerShareIt) {
  int made = 0;
  bool fail = false;
  // The workers, held in the test's hand: a begun answer is made when the test says.
  std::vector<std::function<void()>> begun;
  std::vector<std::string> begun_for;
  auto shared = SharedAnswer::create(
      [&] {
        const int n = ++made;
        if (fail) throw std::runtime_error("the counters could not be read");
        return Response::text(200, "reading " + std::to_string(n));
      },
      [&](const Request& r, std::function<void()> make) {
        begun_for.push_back(r.path);
        begun.push_back(std::move(make));
      });
  Request request;
  request.path = "/api/status";

  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a failing answer" : "an answer");
    fail = failing;
    const std::size_t rounds = begun.size();
    std::vector<Parked> parked;
    for (int i = 0; i < 3; ++i) parked.push_back(park(*shared, request));
    ASSERT_EQ(begun.size(), rounds + 1) << "the first request begins the answer, the others join it";
    EXPECT_EQ(begun_for.back(), "/api/status");
    EXPECT_EQ(shared->waiting_for_testing(), 3u);
    for (const auto& p : parked) EXPECT_FALSE(*p.got);

    if (failing) {
      EXPECT_THROW(begun.back()(), std::runtime_error) << "the failure goes to the worker's log";
    } else {
      begun.back()();
    }
    for (const auto& p : parked) {
      ASSERT_TRUE(*p.got);
      EXPECT_EQ((*p.got)->status, failing ? 500 : 200);
      if (!failing) {
        EXPECT_EQ((*p.got)->body, "reading " + std::to_string(made));
      }
    }
    EXPECT_EQ(shared->waiting_for_testing(), 0u);
  }
  fail = false;
  Parked later = park(*shared, request);
  ASSERT_EQ(begun.size(), 3u) << "a request after an answer (made or failed) begins a new one";
  begun.back()();
  ASSERT_TRUE(*later.got);
  EXPECT_EQ((*later.got)->body, "reading 3");

  // A round that cannot be begun leaves nothing waiting for it, so the next
  // request begins one.
  bool refuse = true;
  auto unstartable = SharedAnswer::create([] { return Response::text(200, "made"); },
                                          [&](const Request&, std::function<void()> make) {
                                            if (refuse) throw std::runtime_error("no worker");
                                            make();
                                          });
  EXPECT_THROW(unstartable->answer(request), std::runtime_error);
  EXPECT_EQ(unstartable->waiting_for_testing(), 0u);
  refuse = false;
  Parked again = park(*unstartable, request);
  ASSERT_TRUE(*again.got);
  EXPECT_EQ((*again.got)->body, "made");

  // With no workers it is made at once on the caller's thread.
  auto direct = SharedAnswer::create([] { return Response::text(200, "now"); });
  Parked now = park(*direct, request);
  ASSERT_TRUE(*now.got);
  EXPECT_EQ((*now.got)->body, "now");
}

}  // namespace
}  // namespace tavrin::app

// Requests that come while an answer is being made share it, parked without a
// thread; one that comes after it begins a new one, and a failing one answers
// every request that waited for it with the server's 500. Made on the
// caller's thread, it answers the request that began it at once.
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
}

TEST(SharedAnswer, AnAnswerMadeOnTheCallersThreadAnswersItAtOnceAndTheRequestsThatCameMeanwhile) {
  // Made on the thread of the request that began it: that request is
  // answered directly, with no hand-off; one that comes while it is being
  // made (from another I/O thread) is parked for the same answer.
  Request request;
  request.path = "/api/status";
  int made = 0;
  bool fail = false;
  std::optional<Parked> meanwhile;
  std::shared_ptr<SharedAnswer> direct;
  direct = SharedAnswer::create([&] {
    ++made;
    if (!meanwhile) meanwhile = park(*direct, request);
    if (fail) throw std::runtime_error("the counters could not be read");
    return Response::text(200, "reading " + std::to_string(made));
  });
  Response first = direct->answer(request);
  EXPECT_FALSE(first.deferred);
  EXPECT_EQ(first.body, "reading 1");
  ASSERT_TRUE(meanwhile && *meanwhile->got);
  EXPECT_EQ((*meanwhile->got)->body, "reading 1");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(direct->waiting_for_testing(), 0u);

  // A failing making throws for its own request (the server's 500, logged
  // once) and answers the parked one with the 500; the next request begins anew.
  fail = true;
  meanwhile.reset();
  EXPECT_THROW(direct->answer(request), std::runtime_error);
  ASSERT_TRUE(meanwhile && *meanwhile->got);
  EXPECT_EQ((*meanwhile->got)->status, 500);
  fail = false;
  EXPECT_EQ(direct->answer(request).body, "reading 3");
}

TEST(SharedAnswer, ARecentAnswerIsHandedOutAsItIsForItsReuseTimeOnly) {
  Request request;
  request.path = "/api/status";
  double clock = 100.0;
  int made = 0;
  bool fail = false;
  auto shared = SharedAnswer::create(
      [&] {
        ++made;
        if (fail) throw std::runtime_error("the counters could not be read");
        return Response::text(200, "reading " + std::to_string(made));
      },
      {}, SharedAnswer::Reuse{0.05, [&] { return clock; }});
  EXPECT_EQ(shared->answer(request).body, "reading 1");
  clock += 0.049;
  const Response again = shared->answer(request);
  EXPECT_FALSE(again.deferred);
  EXPECT_EQ(again.body, "reading 1");
  EXPECT_EQ(made, 1);
  clock += 0.002;  // 51 ms after it was made: a new reading
  EXPECT_EQ(shared->answer(request).body, "reading 2");
  // A failure is never handed out again, and a clock that went back reuses nothing.
  clock += 1.0;
  fail = true;
  EXPECT_THROW(shared->answer(request), std::runtime_error);
  fail = false;
  EXPECT_EQ(shared->answer(request).body, "reading 4");
  clock -= 10.0;
  EXPECT_EQ(shared->answer(request).body, "reading 5");
}

}  // namespace
}  // namespace tavrin::app

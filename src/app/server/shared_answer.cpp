#include "app/server/shared_answer.h"

#include <exception>

namespace tavrin::app {

std::shared_ptr<SharedAnswer> SharedAnswer::create(std::function<Response()> make, Starter start) {
  return std::shared_ptr<SharedAnswer>(new SharedAnswer(std::move(make), std::move(start)));
}

Response SharedAnswer::answer(const Request& request) {
  auto parked = std::make_shared<DeferredResponse>();
  bool begin = false;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(parked);
    begin = !std::exchange(busy_, true);
  }
  if (begin && !start_) make_and_hand_out();
  if (begin && start_) {
    try {
      start_(request, [self = shared_from_this()] { self->make_and_hand_out(); });
    } catch (...) {
      // Nothing will make this round: its requests are answered now, or they
      // and every later one would wait for ever.
      hand_out(Response::standard(500));
      throw;
    }
  }
  Response r;
  r.deferred = std::move(parked);
  return r;
}

void SharedAnswer::make_and_hand_out() {
  Response made;
  std::exception_ptr failure;
  try {
    made = make_();
  } catch (...) {
    failure = std::current_exception();
  }
  hand_out(failure ? Response::standard(500) : made);
  // The caller (the worker's task) logs it as the request's handler failure.
  if (failure) std::rethrow_exception(failure);
}

void SharedAnswer::hand_out(const Response& answer) {
  std::vector<std::shared_ptr<DeferredResponse>> waiting;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    waiting.swap(waiting_);
  }
  for (const auto& w : waiting) w->complete(answer);
}

std::size_t SharedAnswer::waiting_for_testing() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace tavrin::app

#include "app/server/shared_answer.h"

#include <chrono>
#include <exception>

namespace tavrin::app {

std::shared_ptr<SharedAnswer> SharedAnswer::create(std::function<Response()> make, Starter start,
                                                   Reuse reuse) {
  return std::shared_ptr<SharedAnswer>(new SharedAnswer(std::move(make), std::move(start), std::move(reuse)));
}

double SharedAnswer::now() const {
  if (reuse_.now) return reuse_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Response SharedAnswer::answer(const Request& request) {
  const double at = reuse_.seconds > 0.0 ? now() : 0.0;
  auto parked = std::make_shared<DeferredResponse>();
  bool begin = false;
  {
    std::lock_guard lock(mu_);
    // A recent answer is handed out as it is, on this thread.
    if (last_ && at >= last_at_ && at - last_at_ < reuse_.seconds) return *last_;
    begin = !std::exchange(busy_, true);
    // The request that begins an answer made on its own thread gets it
    // directly; every other one waits for it.
    if (!begin || start_) waiting_.push_back(parked);
  }
  if (begin && !start_) {
    Response made;
    try {
      made = make_();
    } catch (...) {
      hand_out(Response::standard(500));
      throw;  // the server's 500 for this request, and the failure logged once
    }
    hand_out(made);
    return made;
  }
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
  const double at = reuse_.seconds > 0.0 && answer.status == 200 ? now() : 0.0;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    waiting.swap(waiting_);
    // Only a made answer is kept; a failure is never handed out again.
    if (at > 0.0) {
      last_ = answer;
      last_at_ = at;
    } else {
      last_.reset();
    }
  }
  for (const auto& w : waiting) w->complete(answer);
}

std::size_t SharedAnswer::waiting_for_testing() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace tavrin::app

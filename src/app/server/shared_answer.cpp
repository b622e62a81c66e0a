#include "app/server/shared_answer.h"

#include <exception>

namespace tavrin::app {

Response SharedAnswer::answer() {
  std::unique_lock lock(mu_);
  if (busy_) {
    Response parked;
    parked.deferred = waiting_.emplace_back(std::make_shared<DeferredResponse>());
    return parked;
  }
  busy_ = true;
  lock.unlock();
  Response made;
  std::exception_ptr failure;
  try {
    made = make_();
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  busy_ = false;
  std::vector<std::shared_ptr<DeferredResponse>> waiting = std::move(waiting_);
  waiting_.clear();
  lock.unlock();
  for (const auto& w : waiting) w->complete(failure ? Response::standard(500) : made);
  if (failure) std::rethrow_exception(failure);
  return made;
}

std::size_t SharedAnswer::waiting_for_testing() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace tavrin::app

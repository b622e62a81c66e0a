// One answer shared by the requests that arrive while it is being made: each
// of them is parked (holding no thread) until the one under way, begun before
// it came, is done, instead of making its own. Many pages polling an expensive
// reading at once then cost one reading, and no answer is older than the
// request that got it by more than one reading's time. A request that arrives
// once it is done makes a new one. When making it fails, the request that made
// it fails as its handler does, and the parked ones get the server's 500.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/server/http.h"

namespace tavrin::app {

class SharedAnswer {
 public:
  explicit SharedAnswer(std::function<Response()> make) : make_(std::move(make)) {}

  // The answer, made now, or a deferred one when another is being made.
  Response answer();

  // Requests parked for the answer under way.
  std::size_t waiting_for_testing() const;

 private:
  std::function<Response()> make_;
  mutable std::mutex mu_;
  bool busy_ = false;
  std::vector<std::shared_ptr<DeferredResponse>> waiting_;
};

}  // namespace tavrin::app

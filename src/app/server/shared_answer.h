// One answer shared by the requests that arrive while it is being made: each
// of them is parked (holding no thread) until the one under way, begun before
// it came, is done, instead of making its own. Many pages polling an expensive
// reading at once then cost one reading, and no answer is older than the
// request that got it by more than one reading's time. A request that arrives
// once it is done begins a new one. When making it fails, every request that
// waited for it gets the server's 500 and the failure is logged once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/server/http.h"

namespace tavrin::app {

// How long a made answer is handed, as it is, to requests that come after
// it was made (0: never; each then begins a new one), on the clock `now`
// (seconds; when empty, the host's steady clock: the reuse is about how fast
// requests come in, not about the simulated PC's time, which a test may hold).
struct AnswerReuse {
  double seconds = 0.0;
  std::function<double()> now;
};

class SharedAnswer : public std::enable_shared_from_this<SharedAnswer> {
 public:
  // Runs the making of an answer begun for a request: on the server's workers
  // (Application::run_on_workers) so that answer() never blocks and may be
  // asked on an I/O thread. None makes it on the calling thread, and the
  // request that began it gets it then, not parked: for an answer made from
  // readings that never wait, which an I/O thread may make itself.
  using Starter = std::function<void(const Request&, std::function<void()>)>;

  using Reuse = AnswerReuse;

  // Held by a shared_ptr: the making may outlive the call that began it.
  static std::shared_ptr<SharedAnswer> create(std::function<Response()> make, Starter start = {},
                                              Reuse reuse = {});

  // A deferred answer: the one under way, or a new one begun for this request;
  // a recent one (see Reuse) or one made on this thread at once, directly.
  Response answer(const Request& request);

  // Requests parked for the answer under way.
  std::size_t waiting_for_testing() const;

 private:
  SharedAnswer(std::function<Response()> make, Starter start, Reuse reuse)
      : make_(std::move(make)), start_(std::move(start)), reuse_(std::move(reuse)) {}
  double now() const;
  void make_and_hand_out();
  // Ends the round: every request that waited for it gets `answer`.
  void hand_out(const Response& answer);

  std::function<Response()> make_;
  Starter start_;
  Reuse reuse_;
  mutable std::mutex mu_;
  // The last answer made and when (under mu_), while reuse is on.
  std::optional<Response> last_;
  double last_at_ = 0.0;
  bool busy_ = false;
  std::vector<std::shared_ptr<DeferredResponse>> waiting_;
};

}  // namespace tavrin::app

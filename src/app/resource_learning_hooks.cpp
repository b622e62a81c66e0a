// Resource learning as the game mode engine asks it.
#include "app/resource_learning_hooks.h"

#include "game/game_mode.h"
#include "learn/resource_learning.h"

namespace tavrin::app {

namespace {

// Adapts the learner to the interface the engine holds. The learner is a member by value, so it
// lives exactly as long as this link, and calls are forwarded without any lock or buffering here.
class ResourceLink final : public game::game_mode::ResourceLearner {
 public:
  explicit ResourceLink(std::optional<std::string> path) : learner_(std::move(path)) {}
  bool observe(const std::string& game, const std::string& session_id,
               const observe::ResourceSample& sample) override {
    return learner_.observe(game, session_id, sample);
  }
  void break_session(const std::string& session_id, const std::string& reason) override {
    learner_.break_session(session_id, reason);
  }
  void finish(const std::string& session_id) override { learner_.finish(session_id); }
  core::Json live_snapshot() override { return learner_.live_snapshot(); }
  // An empty result is passed on as it is; callers must read it as no stamp, which differs from a
  // stamp of 0.
  std::optional<std::uint64_t> live_stamp() override { return learner_.try_live_revision(); }
  core::Json status(const std::optional<std::string>& game,
                    const std::optional<std::string>& session_id) override {
    return learner_.status(game, session_id);
  }
  bool clear() override { return learner_.clear(); }
  bool flush() override { return learner_.flush(); }

 private:
  learn::resource_learning::ResourceLearning learner_;
};

}  // namespace

// Each call builds a separate learner, so two calls with the same path do not share one object in
// memory.
std::shared_ptr<game::game_mode::ResourceLearner> resource_learner(std::optional<std::string> path) {
  return std::make_shared<ResourceLink>(std::move(path));
}

}  // namespace tavrin::app

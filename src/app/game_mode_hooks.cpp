// The application's side of the game watcher.
#include "app/game_mode_hooks.h"

#include "core/log_hook.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "learn/learning.h"
#include "learn/situational.h"

namespace tavrin::app {

StopAnswer GameModeStop::stop_watching() {
  const game::game_mode::WatchAnswer a = engine_.stop_watching();
  return {a.ok, a.message};
}

bool GameModeStop::watcher_alive() { return engine_.watcher_alive(); }

bool GameModeStop::frame_health_alive() { return engine_.frame_health_alive(); }

bool GameModeStop::has_suspended_apps() { return engine_.held_suspended() > 0; }

bool GameModeStop::resume_suspended_apps() {
  try {
    return engine_.resume_suspended_apps();
  } catch (...) {
    // The receipts stay; the preparation asks again.
    return false;
  }
}

bool GameModeStop::has_lowered_priorities() { return engine_.probalance_active() > 0; }

bool GameModeStop::restore_lowered_priorities() {
  try {
    return engine_.restore_probalance();
  } catch (...) {
    // The entries stay; the preparation asks again.
    return false;
  }
}

bool GameModeStop::drain_resource_learning(double timeout_s) {
  try {
    return engine_.drain_resource_learning(timeout_s);
  } catch (...) {
    // Counts as unsaved; the preparation asks again.
    return false;
  }
}

bool GameModeStop::resource_save_alive() { return engine_.resource_save_alive(); }

void add_manual_games() {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  if (!engine) return;
  // The library re-checks each name against a fresh read of the exclusion
  // rules; the engine refuses unsafe and protected names once more.
  for (const std::string& exe : game::game_library::manually_added_exes()) engine->add_game(exe);
}

namespace {

class LearnerLink final : public game::game_mode::SessionLearner {
 public:
  explicit LearnerLink(learn::learning::LearningEngine& engine) : engine_(engine) {}
  core::Json environment() override { return engine_.cur_env(); }
  void set_game_context(const std::string& game, const core::Json& context) override {
    engine_.set_game_context(game, context);
  }
  std::optional<core::Json> observe_game_session(const std::string& game, const core::Json& cpu_avg,
                                                 const core::Json& gpu_avg,
                                                 const core::Json& ram_avg) override {
    return engine_.observe_game_session(game, cpu_avg, gpu_avg, ram_avg);
  }
  std::optional<core::Json> observe_bottleneck(const std::string& game, const core::Json& gpu_busy_ratio,
                                               const core::Json& qualification_version) override {
    return engine_.observe_bottleneck(game, gpu_busy_ratio, qualification_version);
  }
  std::optional<core::Json> observe_frametime(const std::string& game, const core::Json& regime,
                                              const core::Json& fps_p1,
                                              const core::Json& qualification_version) override {
    return engine_.observe_frametime(game, regime, fps_p1, qualification_version);
  }
  std::pair<std::optional<std::string>, double> learned_bias(const std::string& game) override {
    return engine_.get_learned_bias(game);
  }

 private:
  learn::learning::LearningEngine& engine_;
};

}  // namespace

std::shared_ptr<game::game_mode::SessionLearner> session_learner(learn::learning::LearningEngine& engine) {
  return std::make_shared<LearnerLink>(engine);
}

namespace {

class SituationLink final : public game::game_mode::SituationLearner {
 public:
  explicit SituationLink(learn::situational::SituationEngine& engine) : engine_(engine) {}
  bool enabled() const override { return engine_.enabled(); }

 private:
  learn::situational::SituationEngine& engine_;
};

}  // namespace

std::shared_ptr<game::game_mode::SituationLearner> situation_learner(
    learn::situational::SituationEngine& engine) {
  return std::make_shared<SituationLink>(engine);
}

void start_game_watcher() {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  if (!engine) return;
  const game::game_mode::WatchAnswer a = engine->start_watching();
  if (!a.ok)
    core::log_hook::emit(core::log_hook::Level::warning, "game_mode",
                         "Game watcher not started: " + a.message);
}

}  // namespace tavrin::app

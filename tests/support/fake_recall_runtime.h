// A situational session runtime holding only what the recall reads and
// writes, for the game mode test programs that start a recall through the
// engine's situational tick. Header only.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/game_mode.h"

namespace tavrin::testing {

// A session runtime holding only what the recall reads and writes; with
// `recall_fails` its recall cannot be read.
class FakeRecallRuntime final : public game::game_mode::SituationRecallRuntime {
 public:
  Lock& recall_lock() const override { return lock; }
  std::string recall_game() const override { return "cs2.exe"; }
  std::string recall_session_id() const override { return "s1"; }
  std::uint32_t recall_pid() const override { return pid; }
  std::optional<double> recall_created() const override { return created; }
  core::Json binding(double, int) const override { return binding_; }
  core::Json latest_window() const override { return window; }
  std::optional<double> current_end() const override { return current; }
  std::optional<double> last_decision_window() const override { return decided; }
  void set_last_decision_window(std::optional<double> end) override { decided = end; }
  core::Json recall() const override {
    if (recall_fails) throw std::runtime_error("the runtime's state cannot be read");
    return recall_;
  }
  void set_recall(const core::Json& r) override { recall_ = r; }
  double last_recall() const override { return last_recall_; }
  void set_last_recall(double at) override { last_recall_ = at; }
  std::string reason() const override { return reason_; }
  void set_reason(const std::string& r) override { reason_ = r; }
  void record_event(const std::string& kind, const std::string& r, const core::Json& details) override {
    core::Json e{{"kind", kind}, {"reason", r}, {"details", details}};
    if (!events.empty() && events.back() == e) return;
    events.push_back(std::move(e));
  }
  void set_evidence(const core::Json& e) override { evidence = e; }
  core::Json collector_state() const override { return core::Json{{"state", "collecting"}}; }
  core::Json context_state() const override { return core::Json{{"ready", true}}; }
  core::Json policy() const override { return core::Json(); }
  core::Json verdict(const std::string&, const core::Json&, const core::Json&,
                     const std::string& app) override {
    auto it = verdicts.find(app);
    return it == verdicts.end() ? core::Json{{"verdict", "learning"}, {"recall_blocked_until", nullptr}}
                                : it->second;
  }
  void hold_recall(const std::string& game, const core::Json&, const core::Json&,
                   const std::string& app) override {
    holds.push_back(game + "/" + app);
  }
  void invalidate_runtime(const std::string& r) override { reason_ = r; }
  core::Json last_history() const override { return core::Json(); }

  mutable Lock lock{"fake situation runtime"};
  std::uint32_t pid = 0;
  std::optional<double> created;
  core::Json binding_ = core::Json{{"context", "ctx"}, {"scenario", {{"cpu_band", "high"}}}};
  core::Json window = core::Json{{"capture_id", "w1"}, {"start_ts", 0.0}, {"fps_p1", 100.0}};
  std::optional<double> current = 1.0, decided;
  core::Json recall_;
  bool recall_fails = false;
  double last_recall_ = -std::numeric_limits<double>::infinity();
  std::string reason_ = "Waiting for complete performance windows";
  std::vector<core::Json> events;
  core::Json evidence;
  std::map<std::string, core::Json> verdicts;
  std::vector<std::string> holds;
};

}  // namespace tavrin::testing

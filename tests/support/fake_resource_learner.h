// Stand-ins for the learners above game mode that its resource learning and
// demand panel ask: a resource learner that records its calls and whose save
// can be held, and a situation engine whose opt-in a test flips. Header only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/game_mode.h"

namespace tavrin::testing {

class FakeSituation : public game::game_mode::SituationLearner {
 public:
  explicit FakeSituation(bool on = true) : on_(on) {}
  bool enabled() const override { return on_.load(); }
  void set(bool on) { on_ = on; }

 private:
  std::atomic<bool> on_;
};

class FakeResourceLearner : public game::game_mode::ResourceLearner {
 public:
  using Json = core::Json;

  bool observe(const std::string& game, const std::string& session_id,
               const observe::ResourceSample& sample) override {
    std::lock_guard g(mu_);
    calls_.push_back("observe " + game + " " + session_id);
    last_sample_ = sample;
    return accept_;
  }
  void break_session(const std::string& session_id, const std::string& reason) override {
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      calls_.push_back("break " + session_id + " " + reason);
      hook = on_break_;
    }
    if (hook) hook();
  }
  void finish(const std::string& session_id) override { note("finish " + session_id); }
  Json live_snapshot() override {
    std::lock_guard g(mu_);
    ++snapshots_;
    return live_;
  }
  int snapshots() {
    std::lock_guard g(mu_);
    return snapshots_;
  }
  // Moves with every set_live.
  std::optional<std::uint64_t> live_stamp() override {
    std::lock_guard g(mu_);
    return live_stamp_;
  }
  Json status(const std::optional<std::string>& game, const std::optional<std::string>&) override {
    std::lock_guard g(mu_);
    Json s = status_;
    if (!s.contains("game")) s["game"] = game ? Json(*game) : Json();
    return s;
  }
  bool clear() override {
    note("clear");
    std::lock_guard g(mu_);
    return clear_ok_;
  }
  bool flush() override {
    std::function<void()> hook;
    {
      std::unique_lock g(mu_);
      ++flushes_;
      flush_cv_.notify_all();
      hook = on_flush_;
      release_cv_.wait(g, [&] { return !hold_; });
    }
    if (hook) hook();
    std::lock_guard g(mu_);
    if (flush_throws_) throw std::runtime_error("disk full");
    return flush_ok_;
  }

  // Saves wait while held; release lets them finish.
  void hold_saves() {
    std::lock_guard g(mu_);
    hold_ = true;
  }
  void release_saves() {
    std::lock_guard g(mu_);
    hold_ = false;
    release_cv_.notify_all();
  }
  // Waits (real time, at most 10 s) until `n` saves have begun.
  bool wait_flushes(int n) {
    std::unique_lock g(mu_);
    return flush_cv_.wait_for(g, std::chrono::seconds(10), [&] { return flushes_ >= n; });
  }
  int flushes() {
    std::lock_guard g(mu_);
    return flushes_;
  }
  std::vector<std::string> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  void set_live(Json live) {
    std::lock_guard g(mu_);
    live_ = std::move(live);
    ++live_stamp_;
  }
  void set_status(Json status) {
    std::lock_guard g(mu_);
    status_ = std::move(status);
  }
  void set_accept(bool accept) {
    std::lock_guard g(mu_);
    accept_ = accept;
  }
  void set_clear_ok(bool ok) {
    std::lock_guard g(mu_);
    clear_ok_ = ok;
  }
  void set_flush_throws(bool t) {
    std::lock_guard g(mu_);
    flush_throws_ = t;
  }
  void on_flush(std::function<void()> hook) {
    std::lock_guard g(mu_);
    on_flush_ = std::move(hook);
  }
  void on_break(std::function<void()> hook) {
    std::lock_guard g(mu_);
    on_break_ = std::move(hook);
  }

 private:
  std::uint64_t live_stamp_ = 0;
  int snapshots_ = 0;
  void note(std::string what) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::condition_variable flush_cv_, release_cv_;
  std::vector<std::string> calls_;
  std::optional<observe::ResourceSample> last_sample_;
  Json live_ = Json{{"resource_revision", 0}};
  Json status_ = Json{{"state", "monitoring"}, {"storage_error", nullptr}, {"save_pending", false}};
  bool accept_ = true, clear_ok_ = true, flush_ok_ = true, flush_throws_ = false, hold_ = false;
  int flushes_ = 0;
  std::function<void()> on_flush_, on_break_;
};

}  // namespace tavrin::testing

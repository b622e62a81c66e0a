// What the measurement runs (the A/B test, Smart Optimize and the learning
// phase) read of the world, each replaceable for tests: whether a game runs,
// the in-game audit opt-in, administrator rights, the scorer the run measures
// with, the idle benchmark's precondition and the System Restore point. A missing service falls back to the
// system's own answer. Each module keeps its services in a slot of its own,
// swapped under the slot's lock and copied out once per run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capture/fps_scorer.h"
#include "core/action_results.h"
#include "core/json_text.h"

namespace tavrin::learn::measurement {

struct Services {
  // true / false, or absent when it cannot tell; may raise.
  std::function<std::optional<bool>()> is_game_active;
  std::function<bool()> audit_opt_in;
  std::function<bool()> is_admin;
  std::function<capture::fps_scorer::Choice()> resolve;
  std::function<void()> require_idle_benchmark;
  std::function<core::StepReport(const std::string& description)> create_restore_point;
};

// What a run's start answered: started (`ok`), or refused with `message`.
// `conflict` marks a refusal because a game is running, a state of the PC
// that the control API answers 409; any other refusal is the run's own (403).
struct StartAnswer {
  bool ok = false;
  std::string message;
  bool conflict = false;
  friend bool operator==(const StartAnswer&, const StartAnswer&) = default;
};

inline StartAnswer refused(std::string message) { return {false, std::move(message), false}; }
inline StartAnswer conflict(std::string message) { return {false, std::move(message), true}; }

// One module's current services.
template <class S>
class ServicesSlot {
 public:
  std::shared_ptr<const S> current() const {
    std::lock_guard lock(mutex_);
    return services_;
  }
  // Replaces the services and answers the previous ones.
  std::shared_ptr<const S> exchange(std::shared_ptr<const S> services) {
    std::lock_guard lock(mutex_);
    std::swap(services_, services);
    return services;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const S> services_;
};

// Each reader asks the service when one is set, the system otherwise; `s`
// may be null.
std::optional<bool> game_active(const Services* s);
bool opted_in(const Services* s);
bool admin(const Services* s);
capture::fps_scorer::Choice resolve_scorer(const Services* s);
void require_idle(const Services* s);

// A System Restore point with `description`, as the run's status records it:
// {"ok", "message"}. The run goes on whatever it answers, so a failure to
// create one, raised or reported, is a record too.
core::Json restore_point_record(const Services* s, const std::string& description);

// The platform clock's wall time in seconds.
double wall_seconds();

// A refusal's reason as text: the string itself, empty for null, otherwise
// its JSON.
std::string reason_text(const core::Json& reason);

}  // namespace tavrin::learn::measurement

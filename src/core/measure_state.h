// Measuring flag: whether the system is measuring this PC right now. Every
// measurement marks itself here for exactly as long as it runs, so that the
// dashboard's motion and other background work stand aside meanwhile. Several
// measurements may be open at once; the flag is on while at least one is open.
// Each change between idle and measuring raises a sequence number that only grows,
// so a consumer keeping the highest sequence it has seen is never set back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/lock_order.h"

namespace tavrin::core::measure_state {

inline constexpr std::size_t kLabelMaxChars = 60;
inline constexpr std::string_view kDefaultLabel = "measurement";

struct MeasureSnapshot {
  bool measuring = false;
  std::uint64_t seq = 0;
  std::vector<std::string> labels;  // distinct labels of the open measurements, sorted
};
void to_json(nlohmann::ordered_json& j, const MeasureSnapshot& s);

// Called as listener(on, seq) after each change between idle and measuring, outside
// the lock and on the thread that made the change.
using Listener = std::function<void(bool on, std::uint64_t seq)>;

class MeasureState;

// An open measurement that closes on every way out of its scope, errors included.
class Measurement {
 public:
  Measurement() = default;
  Measurement(MeasureState& state, std::string token) : state_(&state), token_(std::move(token)) {}
  Measurement(Measurement&& other) noexcept;
  Measurement& operator=(Measurement&& other) noexcept;
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;
  ~Measurement() { close(); }

  const std::string& token() const { return token_; }
  // Ends the measurement now; later calls do nothing.
  void close() noexcept;

 private:
  MeasureState* state_ = nullptr;
  std::string token_;
};

class MeasureState {
 public:
  MeasureState() = default;
  MeasureState(const MeasureState&) = delete;
  MeasureState& operator=(const MeasureState&) = delete;

  // Opens a measurement and returns its token ("m1", "m2", ...; never reused). An empty
  // label becomes "measurement"; a label is cut to its first 60 characters.
  std::string begin(std::string_view label = {});
  // Closes one measurement; an unknown or already closed token does nothing.
  void end(std::string_view token) noexcept;
  // Opens a measurement for the life of the returned scope.
  [[nodiscard]] Measurement measuring(std::string_view label = {});
  bool active() const;
  MeasureSnapshot snapshot() const;
  // Registers a listener under `name`; a name already subscribed is not added again.
  // There is no unsubscribe. Returns whether it was added.
  bool subscribe(std::string name, Listener listener);

 private:
  void notify(const std::vector<std::pair<std::string, Listener>>& listeners, bool on,
              std::uint64_t seq) noexcept;

  std::atomic<std::uint64_t> counter_{0};  // advanced outside the lock
  // The measurement-state lock: innermost but for the file commit lock, which it never
  // needs. Nothing is taken while it is held and listeners run after it is released.
  mutable RankedMutex<LockRank::measure_state> mutex_{"_LOCK of measure_state"};
  std::map<std::string, std::string, std::less<>> open_;  // token -> label
  std::uint64_t seq_ = 0;
  std::vector<std::pair<std::string, Listener>> listeners_;  // in order of subscription
};

// The one process-wide flag.
MeasureState& state();

// Module-level operations on the process-wide flag.
std::string begin(std::string_view label = {});
void end(std::string_view token) noexcept;
[[nodiscard]] Measurement measuring(std::string_view label = {});
bool active();
MeasureSnapshot snapshot();
bool subscribe(std::string name, Listener listener);

}  // namespace tavrin::core::measure_state

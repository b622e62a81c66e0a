// The decision core of requested memory preparation: trimming the working sets
// of a few user-approved background applications before a game starts, but
// only under sustained, fresh memory pressure, with no game running or being
// detected and no earlier attempt cooling down.
//
// The workflow calls no operating-system facility and starts no thread. Every
// fact (time, boot identity, game state, memory readings, candidates) and every
// protected operation (storage, the optimization lock, the trim) comes through
// the Adapter the runtime supplies; a caller can start a request or change
// approvals but never hand in a phase, a target, a pid or a reading. A trim
// cannot be undone and no effect on frame rate is claimed: every attempt's
// benefit is recorded as "unmeasured".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "observe/system_counters.h"

namespace tavrin::process::memory_workflow {

using Json = nlohmann::ordered_json;

inline constexpr double MAX_AGE = 5.0;
inline constexpr double COOLDOWN = 600.0;
inline constexpr double OPPORTUNITY = 30.0;
// The monotonic clock every memory observation, game context and stored
// reservation is read in.
inline constexpr const char* DOMAIN = observe::kMemoryClockDomain;
inline constexpr std::size_t MAX_APPROVED = 64;
inline constexpr std::size_t MAX_HISTORY = 24;
inline constexpr int MAX_TARGETS = 5;
inline constexpr double MIN_TARGET_MIB = 128.0;
inline constexpr double DISPATCH_WINDOW = 2.0;
inline constexpr double POLL_WAIT = 2.0;
inline constexpr std::size_t MAX_STREAK = 16;
const Json& UNITS();

// Why a check refused; the text is the fault's code name.
enum class Fault : std::uint8_t {
  invalid_application_path,
  invalid_memory_preferences,
  invalid_memory_reservation,
  invalid_memory_history,
  incoherent_reused_collection,
  rate_window_outside_streak,
  invalid_observation,
  active_memory_reservation_changed,
  memory_reservation_not_verified,
  future_memory_reservation,
  boot_unavailable,
};
std::string_view fault_name(Fault fault);

class WorkflowError : public std::runtime_error {
 public:
  explicit WorkflowError(Fault fault) : std::runtime_error(std::string(fault_name(fault))), fault_(fault) {}
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
};

enum class State : std::uint8_t {
  ready,
  observing,
  busy,
  blocked,
  deferred_phase_unknown,
  cooldown,
  no_approved_targets,
  skipped_healthy,
  unavailable,
  completed,
  partial,
  attempted,
};
std::string_view state_name(State state);

// The answer of one observation.
enum class Pressure : std::uint8_t { healthy, pressure, insufficient, unavailable };
std::string_view pressure_name(Pressure pressure);

struct Counts {
  int attempted = 0;
  int succeeded = 0;
  int blocked = 0;
  int unconfirmed = 0;
};

// The published view.
struct PreparationStatus {
  bool ok = true;
  State state = State::ready;
  std::string reason = "Preparation has not been requested.";
  bool enabled = false;
  bool busy = false;
  std::optional<std::string> request_id;
  std::optional<std::vector<std::string>> approved_apps;
  Counts outcome;
};
// The view as the routes answer it (`benefit` always "unmeasured").
Json to_json(const PreparationStatus& status);

// One candidate: the exact identity (pid, name, create_time, path made
// canonical) and its resident memory in MiB.
struct PreparationTarget {
  Json identity;
  double rss_mib = 0.0;
};

struct TrimResult {
  bool attempted = false;
  bool ok = false;
  std::string reason;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The stored document, or nullopt when there is none; an unreadable or
  // unprotected store throws.
  virtual std::optional<Json> load() = 0;
  virtual bool save(const Json& document) = 0;
  virtual double clock() = 0;
  virtual Json boot() = 0;
  virtual Json context() = 0;
  virtual bool permitted() = 0;
  virtual bool approvable(const std::string& path) = 0;
  virtual Json sample(const std::string& boot) = 0;
  virtual std::vector<PreparationTarget> candidates(const std::vector<std::string>& approved) = 0;
  virtual bool begin_batch() = 0;
  virtual void end_batch() = 0;
  virtual TrimResult perform(const PreparationTarget& target,
                             const std::function<bool()>& preparation_valid) = 0;
  virtual void wait(double seconds) = 0;
};

// The canonical form of an approved application path (lower case, backslashes,
// a drive letter, ".exe", no device names); WorkflowError
// invalid_application_path for anything else.
std::string canonical_path(const Json& value);
// A validated deep copy of a stored document (absent: the empty version 1);
// WorkflowError on any failed check, which rejects the whole document.
Json document(const std::optional<Json>& raw);
// True for 32 lower-case hexadecimal digits.
bool is_token(const Json& value);

class MemoryWorkflow {
 public:
  explicit MemoryWorkflow(Adapter& adapter) : adapter_(adapter) {}

  PreparationStatus status() const;
  // "configured", "requesting", "start_failed", "preference", "game_activity";
  // presentation only.
  PreparationStatus runtime_event(std::string_view event, std::optional<bool> enabled = std::nullopt);
  void cancel(const std::string& reason = "Preparation was cancelled.");
  PreparationStatus refresh_preferences();
  // The status, or an unpublished answer with ok false and a reason.
  PreparationStatus approve(const std::string& path, const Json& approved);
  Pressure observe(const Json& sample, const std::optional<std::string>& boot = std::nullopt);
  // One whole request on the calling thread; answers the busy refusal (not
  // published) when one already runs, else the final status.
  PreparationStatus request();

 private:
  struct RequestScope;
  struct Opportunity {
    bool ok = false;
    std::string reason;
  };
  Opportunity context_check(const Json& facts, const std::optional<Json>& generation) const;
  bool pressure_current(const std::string& boot) const;
  bool low_memory(const Json& sample) const;
  void guard_reservation(const Json& reservation);
  void persist(const Json& doc);
  bool cooldown(Json& doc, const std::string& boot);
  Json read_document();
  bool admitted(const RequestScope& scope);
  void dispatch(RequestScope& scope);
  void publish(const std::function<void(PreparationStatus&)>& edit);
  void end(State state, std::string reason, bool ok = true);
  void clear_streak();

  Adapter& adapter_;
  std::mutex request_mu_;
  std::recursive_mutex store_mu_;
  mutable std::mutex view_mu_;
  std::uint64_t cancel_seq_ = 0;
  std::vector<double> streak_;
  std::optional<Json> latest_;
  std::optional<Json> remembered_;
  PreparationStatus view_;
};

}  // namespace tavrin::process::memory_workflow

/*
 * Turns one set of session facts into a display record and a monotonic-clock time at which that
 * record expires. compose_demand settles availability first, then capture and frame state, then
 * the wording, lowering the deadline as it relies on facts that age. DemandCache::read keeps the
 * last composition and calls compose_demand again when the inputs, the deadline or the clocks
 * require it. It then stamps the per-read values onto a copy, so the stored record never carries
 * them.
 */
#include "game/demand_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace tavrin::game::demand_state {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The readings in display order, with their names in pressure labels.
constexpr std::array<const char*, 3> kReadings = {"cpu", "memory", "gpu_3d_engine"};
// Parallel to kReadings: compose_demand uses one index for both arrays, so a reading must be added
// or moved in both.
constexpr std::array<const char*, 3> kReadingLabels = {"CPU", "memory", "GPU engine"};

bool demand_has(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const char* availability_label(const std::string& availability) {
  if (availability == "disabled") return "Workload recording off";
  if (availability == "unavailable") return "Workload readings unavailable";
  if (availability == "stale") return "Waiting for fresh readings";
  if (availability == "warming_up") return "Gathering system readings";
  if (availability == "available") return "Watching system load";
  if (availability == "partial") return "Watching available readings";
  return "";
}

Json demand_optional(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

}  // namespace

bool fresh(const std::optional<double>& stamp, double now, double lifetime) {
  // A NaN or infinite time on either side counts as not fresh, and the age test below also rejects
  // a stamp later than now.
  if (!stamp || !std::isfinite(*stamp) || !std::isfinite(now)) return false;
  const double age = now - *stamp;
  return age >= 0.0 && age < lifetime;
}

std::pair<Json, double> compose_demand(const DemandInputs& in, double now, double monotonic) {
  const bool active = in.active && !in.game.empty() && !in.session_id.empty() && in.pid && in.created;
  // Readings count only if they belong to this session: the game name is compared without regard
  // to case, the session id exactly.
  const bool matching = active && core::text::lower(in.game) == core::text::lower(in.resource_game) &&
                        in.session_id == in.resource_session;

  // The first failing test decides, so recording that is off hides a problem, and a problem hides
  // missing or expired readings.
  std::string availability = "idle";
  double deadline = kInfinity;
  std::optional<double> observation;
  std::vector<std::string> coverage, pressure;
  if (active) {
    if (!in.enabled) {
      availability = "disabled";
    } else if (!in.single_game || in.problem) {
      availability = "unavailable";
    } else if (!matching || !in.observed_at) {
      availability = "warming_up";
    } else if (!fresh(in.observed_at, now, READING_LIFETIME_S)) {
      availability = "stale";
    } else {
      observation = in.observed_at;
      // Carries the remaining wall-clock lifetime over to the monotonic clock. With now 1000, a
      // reading from 995 and monotonic 50, the deadline is 50 + 20 - 5 = 65.
      deadline = monotonic + READING_LIFETIME_S - (now - *observation);
      // Walking kReadings instead of the input fixes the display order and drops unknown or
      // repeated names.
      for (const char* name : kReadings)
        if (demand_has(in.coverage, name)) coverage.emplace_back(name);
      if (in.resource_state == "warming_up")
        availability = "warming_up";
      else
        availability = coverage.size() == kReadings.size() ? "available" : "partial";
      // Pressure is taken only from covered readings, so a flag for a reading outside coverage
      // never reaches the label.
      if (in.resource_state == "resource_pressure")
        for (const std::string& name : coverage)
          if (demand_has(in.pressure, name.c_str())) pressure.push_back(name);
    }
  }

  const bool context_fresh = in.context_ready && fresh(in.context_checked, now, CONTEXT_LIFETIME_S);
  // The policy stamp is monotonic, so it is compared with monotonic while the other two use now.
  const bool policy_fresh = fresh(in.policy_issued, monotonic, POLICY_LIFETIME_S);
  const bool frame_fresh = fresh(in.frame_end, now, FRAME_LIFETIME_S);

  std::string frame = "unavailable";
  std::string capture = "unknown";
  if (active && in.enabled && in.single_game) {
    // A block wins over a permit. An empty policy_allowed equals neither false nor true, so
    // capture then stays unknown unless the collector itself is blocked.
    if (in.collector_state == "blocked" || (policy_fresh && in.policy_allowed == false))
      capture = "blocked";
    else if (policy_fresh && in.policy_allowed == true)
      capture = "permitted";
    if (capture == "permitted" && context_fresh && frame_fresh && in.collector_state == "collecting") {
      frame = in.frame_health == "healthy" || in.frame_health == "degraded" ? in.frame_health : "unknown";
      // The frame verdict holds only while both the frame data and the context stay fresh, so the
      // earliest expiry wins. Both stamps hold values here because fresh rejects empty ones.
      deadline = std::min({deadline, monotonic + FRAME_LIFETIME_S - (now - *in.frame_end),
                           monotonic + CONTEXT_LIFETIME_S - (now - *in.context_checked)});
    }
    // Applies to a refusal as well as a permit, since either stops counting when the policy
    // expires. The stamp is already monotonic and needs no conversion.
    if (policy_fresh) deadline = std::min(deadline, *in.policy_issued + POLICY_LIFETIME_S);
  }

  std::string action = active && in.enabled ? "observing" : "unavailable";
  std::string label = availability_label(availability);
  if (!pressure.empty()) {
    label = "Sustained ";
    // Pressure on cpu and gpu_3d_engine gives "Sustained CPU + GPU engine usage".
    for (std::size_t i = 0; i < pressure.size(); ++i) {
      if (i) label += " + ";
      for (std::size_t r = 0; r < kReadings.size(); ++r)
        if (pressure[i] == kReadings[r]) label += kReadingLabels[r];
    }
    label += " usage";
  } else if (capture == "blocked" && (availability == "available" || availability == "partial")) {
    label = "Observation only";
  }
  if (in.recall_active) {
    action = "applied";
    label = "Adjustment active";
  }
  // Tested after recall_active so that a pending recovery replaces both the action and the label
  // when both flags are set.
  if (in.recovery_pending) {
    action = "recovery_pending";
    label = "Background-app recovery pending";
  }

  std::string detail = BASE_DETAIL;
  // Each step puts its sentence in front, so the last one applied reads first: recovery, then
  // stale, then blocked, then the base text.
  if (capture == "blocked") detail = BLOCKED_DETAIL + detail;
  if (availability == "stale") detail = STALE_DETAIL + detail;
  if (in.recovery_pending) detail = RECOVERY_DETAIL + detail;

  Json window = nullptr;
  if (observation && in.window_start && std::isfinite(*in.window_start))
    window = std::max(0.0, *observation - *in.window_start);

  Json record = Json::object();
  record["schema_version"] = 1;
  record["game"] = in.game;
  record["session_id"] = in.session_id;
  record["pid"] = in.pid ? Json(*in.pid) : Json();
  record["created"] = demand_optional(in.created);
  record["active"] = active;
  record["resource_availability"] = availability;
  record["coverage"] = coverage;
  record["pressure_flags"] = pressure;
  record["frame_condition"] = frame;
  record["capture_state"] = capture;
  record["action_state"] = action;
  record["observed_at"] = demand_optional(observation);
  record["window_seconds"] = std::move(window);
  record["label"] = label;
  record["detail"] = detail;
  record["source"] = "system_counters";
  return {std::move(record), deadline};
}

Json DemandCache::read(const DemandInputs& inputs, double now, double monotonic) {
  bool jumped = false;
  if (last_now_ && last_monotonic_) {
    const double mono_step = monotonic - *last_monotonic_;
    const double wall_step = now - *last_now_;
    // Both clocks should advance alike between reads: a wall step of 5 s against a monotonic step
    // of 2 s differs by 3 and counts as a jump. The negated comparison makes a NaN difference
    // count too.
    jumped = mono_step < 0.0 || !(std::abs(wall_step - mono_step) <= 1.0);
  }
  // A jump forces a new composition because the stored deadline was derived from wall-clock ages.
  // A NaN among the inputs never equals itself, so it recomposes on every read.
  if (!key_ || !(*key_ == inputs) || monotonic >= deadline_ || jumped) {
    auto [record, deadline] = compose_demand(inputs, now, monotonic);
    record_ = std::move(record);
    // The read's own keys are laid out once here, so that a read copies the
    // record and sets values in place.
    for (const char* key : {"revision", "sequence", "sent_at", "age_seconds", "valid_for_seconds"})
      record_[key] = nullptr;
    deadline_ = deadline;
    key_ = inputs;
    // Counts compositions, even when the new record has the same content, whereas sequence_ counts
    // reads.
    ++revision_;
  }
  last_now_ = now;
  last_monotonic_ = monotonic;
  ++sequence_;
  Json out = record_;
  out["revision"] = revision_;
  out["sequence"] = sequence_;
  out["sent_at"] = now;
  // The age is worked out anew on each read, so it keeps growing while the cached record is
  // reused.
  const auto observed = record_.find("observed_at");
  out["age_seconds"] = observed != record_.end() && observed->is_number()
                           ? Json(std::max(0.0, now - observed->get<double>()))
                           : Json();
  // An infinite deadline is reported as null, since JSON has no number for infinity.
  out["valid_for_seconds"] = std::isfinite(deadline_) ? Json(std::max(0.0, deadline_ - monotonic)) : Json();
  return out;
}

}  // namespace tavrin::game::demand_state

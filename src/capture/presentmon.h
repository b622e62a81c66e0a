// The frame caches every reader of frame statistics shares: the latest
// qualified window and a ring of the last twelve. `publish_metrics` is the
// only way in: a window that fails the qualification gate never reaches them,
// and a verification window passes the gate but refreshes nothing. The caches
// hold their own deep copies and hand every reader a copy of its own; they
// start empty with the process and are never stored.
//
// Readers never wait behind a publisher or a capture: the caches are written
// under PUBLICATION_LOCK (capture_evidence) and guarded by a small leaf lock of
// their own, which a reader takes alone for a moment.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "capture/capture_evidence.h"

namespace tavrin::capture {

// The newest window counts as current for this long after it ended.
inline constexpr double LATEST_MAX_AGE_S = 300.0;
// The ring keeps this many windows, the oldest dropped first.
inline constexpr std::size_t RECENT_MAX = 12;
// recent_metrics' default age limit.
inline constexpr double RECENT_DEFAULT_AGE_S = 600.0;

// A publication guard: answers, under PUBLICATION_LOCK, whether the window may
// still be committed (the stream or session it belongs to is unchanged).
using PublicationGuard = std::function<bool()>;

// One set of caches; the process has one (below), tests make their own.
class FrameCaches {
 public:
  // `wall_clock`: the clock windows' end times are compared with (default: the
  // platform's wall clock, in seconds since 1970).
  explicit FrameCaches(SecondsClock wall_clock = {});

  // True when the window was committed: it passed is_qualified and the guard
  // (when given) answered true. A verification window (by flag or by its
  // `evidence_kind`) is then accepted without touching the caches. Never
  // raises; a guard that raises refuses the commit.
  bool publish_metrics(const Json& metrics, bool verification = false, const PublicationGuard& guard = {});

  // A copy of the latest window when it ended 0 to 300 s ago; nullopt otherwise
  // or before anything was published.
  std::optional<Json> latest_metrics() const;

  // Copies of the ring's windows that ended 0 to `max_age_s` seconds ago,
  // oldest first, each with `ts` (its end time) added.
  Json recent_metrics(double max_age_s = RECENT_DEFAULT_AGE_S) const;

  // (start_ts, end_ts) of the latest window, or nullopt.
  std::optional<std::pair<double, double>> latest_capture_span() const;

 private:
  struct Entry {
    double ts = 0;
    double start_ts = 0;
    std::shared_ptr<const Json> metrics;
  };

  SecondsClock wall_clock_;
  mutable std::mutex mutex_;  // leaf: guards the two fields below
  std::optional<Entry> latest_;
  std::vector<Entry> ring_;  // oldest first, at most RECENT_MAX
};

// The process-wide caches and their operations.
FrameCaches& frame_caches();
bool publish_metrics(const Json& metrics, bool verification = false, const PublicationGuard& guard = {});
std::optional<Json> latest_metrics();
Json recent_metrics(double max_age_s = RECENT_DEFAULT_AGE_S);
std::optional<std::pair<double, double>> latest_capture_span();

}  // namespace tavrin::capture

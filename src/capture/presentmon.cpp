/*
 * Holds published windows of frame statistics in memory and serves copies of them. A window is
 * checked and copied before any lock, then committed under PUBLICATION_LOCK with the cache's mutex
 * taken inside it. The latest slot and the ring share one immutable Json per window, so readers
 * take pointers under the mutex and copy the contents after releasing it.
 */
#include "capture/presentmon.h"

#include <exception>
#include <string>

#include "core/log_hook.h"

namespace tavrin::capture {

namespace {

constexpr const char* kLogger = "presentmon";

// Both ends are inclusive: with a limit of 300, ages 0 and 300 pass, while -0.1 (an end time ahead
// of the clock) fails.
bool fresh(double now, double ts, double max_age_s) {
  const double age = now - ts;
  return age >= 0 && age <= max_age_s;
}

}  // namespace

FrameCaches::FrameCaches(SecondsClock wall_clock)
    : wall_clock_(wall_clock ? std::move(wall_clock) : SecondsClock(wall_seconds)) {}

bool FrameCaches::publish_metrics(const Json& metrics, bool verification, const PublicationGuard& guard) {
  try {
    if (!is_qualified(metrics)) return false;
    // The copy is made before the lock: under it only the commit happens.
    auto copy = std::make_shared<const Json>(metrics);
    const double end_ts = (*copy)["end_ts"].get<double>();
    const double start_ts = (*copy)["start_ts"].get<double>();
    const bool refreshes =
        !verification && copy->value("evidence_kind", Json()) != Json(kEvidenceVerification);
    std::lock_guard publication(PUBLICATION_LOCK);
    // Runs before mutex_ is taken, so a slow guard does not hold up readers.
    if (guard && !guard()) return false;
    if (refreshes) {
      std::lock_guard lock(mutex_);
      latest_ = Entry{end_ts, start_ts, copy};
      // Makes room for one more: with 12 held, 12 - 12 + 1 = 1 is erased, and the push restores
      // 12.
      if (ring_.size() >= RECENT_MAX)
        ring_.erase(ring_.begin(), ring_.begin() + (ring_.size() - RECENT_MAX + 1));
      ring_.push_back(Entry{end_ts, start_ts, copy});
    }
    return true;
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::warning, kLogger,
                         std::string("Frame window not published: ") + e.what());
    return false;
  } catch (...) {
    core::log_hook::emit(core::log_hook::Level::warning, kLogger, "Frame window not published");
    return false;
  }
}

std::optional<Json> FrameCaches::latest_metrics() const {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    entry = latest_;
  }
  if (!entry || !fresh(wall_clock_(), entry->ts, LATEST_MAX_AGE_S)) return std::nullopt;
  return *entry->metrics;
}

Json FrameCaches::recent_metrics(double max_age_s) const {
  std::vector<Entry> snapshot;
  {
    std::lock_guard lock(mutex_);
    // The copied pointers keep these windows alive even if a publisher drops them from the ring
    // meanwhile.
    snapshot = ring_;
  }
  if (snapshot.empty()) return Json::array();
  const double now = wall_clock_();
  Json out = Json::array();
  for (const Entry& e : snapshot) {
    if (!fresh(now, e.ts, max_age_s)) continue;
    // `ts` goes into a copy because the stored window is shared with other readers.
    Json copy = *e.metrics;
    copy["ts"] = e.ts;
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<std::pair<double, double>> FrameCaches::latest_capture_span() const {
  std::lock_guard lock(mutex_);
  // Unlike latest_metrics, no age limit applies here.
  if (!latest_) return std::nullopt;
  return std::make_pair(latest_->start_ts, latest_->ts);
}

FrameCaches& frame_caches() {
  static FrameCaches caches;
  return caches;
}

bool publish_metrics(const Json& metrics, bool verification, const PublicationGuard& guard) {
  return frame_caches().publish_metrics(metrics, verification, guard);
}
std::optional<Json> latest_metrics() { return frame_caches().latest_metrics(); }
Json recent_metrics(double max_age_s) { return frame_caches().recent_metrics(max_age_s); }
std::optional<std::pair<double, double>> latest_capture_span() {
  return frame_caches().latest_capture_span();
}

}  // namespace tavrin::capture

// The run of one artwork job, the request pacing floor and the art block.
#include <cmath>
#include <exception>

#include "art/art_preferences.h"
#include "art/game_art_steam.h"
#include "art/game_art_worker.h"
#include "core/log_hook.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::game_art_worker {

namespace {

namespace pf = platform;
using core::log_hook::Level;
using detail::error_text;
using detail::log;

constexpr const char* kNothingRead = "No cover or icon could be read for this game.";

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }

bool exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }

}  // namespace

// SRC_ICON does not count, so run_one still goes online for a game that has just an icon.
bool is_cover_source(std::string_view source) {
  return source == game_art::SRC_CAPSULE || source == game_art::SRC_HEADER ||
         source == game_art::SRC_EPIC_TALL || source == game_art::SRC_EPIC_WIDE;
}

void to_json(Json& j, const ArtBlock& b) {
  j = Json::object();
  j["url"] = opt(b.url);
  j["source"] = b.source;
  j["shape"] = opt(b.shape);
  j["reason"] = b.reason;
  j["appid"] = opt(b.appid);
  j["confidence"] = b.confidence;
  j["origin"] = opt(b.origin);
  j["match_rule"] = opt(b.match_rule);
  j["fetch_state"] = b.fetch_state;
  j["retry_after"] = opt(b.retry_after);
  j["fallback_url"] = opt(b.fallback_url);
}

ArtBlock empty_payload(std::string_view fetch_state, std::string_view reason) {
  ArtBlock b;
  b.fetch_state = std::string(fetch_state);
  b.reason = std::string(reason);
  return b;
}

std::optional<std::int64_t> stamp(std::optional<double> retry_after) {
  // A NaN or infinite time also gives none, because casting it to an integer would be undefined
  // behaviour. 1700000000.9 becomes 1700000000.
  if (!retry_after || *retry_after == 0.0 || !std::isfinite(*retry_after)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*retry_after));
}

std::string describe(const ArtResult& result) {
  const std::string origin = result.origin.value_or("");
  if (origin == game_art::ORIGIN_LOCAL) return "Found in your Steam library on this PC.";
  if (origin == game_art::ORIGIN_CDN) return "Cover downloaded from Steam.";
  if (origin == game_art::ORIGIN_EPIC) return "Cover downloaded from Epic.";
  if (origin == game_art::ORIGIN_EXE) return "Taken from the game's own program icon.";
  const std::string& s = result.source;
  if (s == game_art::SRC_ICON) return "Taken from the game's own program icon.";
  if (s == game_art::SRC_EPIC_TALL || s == game_art::SRC_EPIC_WIDE) return "Cover downloaded from Epic.";
  if (s == game_art::SRC_CAPSULE || s == game_art::SRC_HEADER)
    return "Found in your Steam library on this PC.";
  return kNothingRead;
}

ArtBlock GameArtWorker::payload(const std::optional<ArtResult>& result, std::string_view state,
                                std::optional<std::string> reason, std::optional<double> retry_after,
                                const std::optional<std::string>& fallback_name) const {
  const ArtResult r = result.value_or(ArtResult{});
  ArtBlock b;
  std::string source = r.source.empty() ? std::string(game_art::SRC_NONE) : r.source;
  // A source is kept only together with a URL: a result with no path, or with a path that art_url
  // gives no URL for, is shown as SRC_NONE.
  if (source != game_art::SRC_NONE) {
    b.url = r.path ? game_art::art_url(*r.path) : std::nullopt;
    if (!b.url) source = std::string(game_art::SRC_NONE);
  }
  // The result's own fallback wins; the name passed in is used when it has none. Either way the
  // file must exist now, so the block does not point at a deleted image.
  std::optional<std::string> fallback_path = r.fallback_path;
  if (!fallback_path && fallback_name) fallback_path = game_art::safe_cache_path(*fallback_name);
  if (fallback_path && !exists(*fallback_path)) fallback_path.reset();
  std::optional<std::string> fallback_url = fallback_path ? game_art::art_url(*fallback_path) : std::nullopt;
  if (fallback_url && fallback_url == b.url) fallback_url.reset();
  b.source = source;
  if (source == game_art::SRC_NONE) {
    b.url.reset();
    // Without an image the reason tells two cases apart: a result that was resolved but came out
    // empty, and no result yet. The shape, appid and match fields stay at their defaults.
    b.reason = reason ? *reason : result ? std::string(kNothingRead) : std::string(PENDING_REASON);
  } else {
    b.shape = r.shape;
    b.appid = r.appid;
    b.origin = r.origin;
    b.match_rule = r.match_rule;
    b.confidence = r.confidence.empty() ? std::string("none") : r.confidence;
    b.reason = reason ? *reason : describe(r);
  }
  b.fetch_state = std::string(state);
  b.retry_after = stamp(retry_after);
  b.fallback_url = std::move(fallback_url);
  return b;
}

bool GameArtWorker::pace() {
  RequestInterval configured;
  {
    std::lock_guard g(config_m_);
    configured = config_.request_interval_s;
  }
  double interval = configured.value_or(MIN_REQUEST_INTERVAL_S);
  // A non-finite interval falls back to the 2 s floor and a negative one becomes 0, so the
  // arithmetic below stays finite.
  if (!std::isfinite(interval)) interval = MIN_REQUEST_INTERVAL_S;
  if (interval < 0) interval = 0;
  double remaining = 0;
  {
    std::lock_guard g(pace_m_);
    remaining = next_slot_ - mono_now();
  }
  // The wait is capped at the current interval, so a slot set under a longer interval cannot hold
  // a request back for longer than the new one. With next_slot_ at 10.0 and the clock at 9.2 it
  // sleeps 0.8 s. The cancel token can end the sleep early, and no lock is held during it.
  if (remaining > 0)
    (void)pf::clock().sleep_ns(static_cast<std::int64_t>(std::min(remaining, interval) * 1e9),
                               cancel_.token());
  {
    std::lock_guard g(pace_m_);
    // The next slot counts from the end of the wait, not from the old slot, so idle time does not
    // earn a burst of requests.
    next_slot_ = mono_now() + interval;
  }
  // Checked after the wait, since a launch or a change of the preference may have come during it.
  return !cancelled() && art_preferences::enabled();
}

void GameArtWorker::run_one(const ArtJob& job) {
  ++jobs_;
  // The cursor is written before the work, so it names this job even if the job is cancelled or
  // fails later.
  set_cursor(job.key);
  if (cancelled()) {
    requeue(job);
    publish_interrupted(job.key, DEFERRED, PENDING_REASON);
    return;
  }
  ArtResult local;
  try {
    game_art::ResolveRequest request;
    request.name = job.name;
    request.exe_path = job.exe_path;
    local = game_art::resolve(request);
  } catch (...) {
    log(Level::warning, "game art: local resolution failed for " + job.key + ": " + error_text());
    publish_interrupted(job.key, STORAGE_ERROR, "Tavrin could not read its artwork cache.");
    return;
  }
  // Just the file name of the icon is kept; payload turns it back into a path with safe_cache_path
  // and offers the icon as the fallback image.
  std::optional<std::string> fallback;
  if (local.source == game_art::SRC_ICON) {
    ++icons_;
    if (local.path) fallback = pf::winpath::filename(*local.path);
  }
  if (is_cover_source(local.source)) {
    publish(job.key, payload(local, COMPLETE));
    return;
  }
  const OnlineGate gate = online_gate(job);
  if (!gate.allowed) {
    publish(job.key, payload(local, gate.state, gate.reason, gate.retry_after, fallback));
    return;
  }
  const bool named = job.name && !job.name->empty() && !job.name_is_derived;
  // Published before the request so that the library shows the search under way; the block from
  // fetch_online replaces it.
  publish(job.key, payload(local, FETCHING,
                           named ? "Looking for a cover on Steam." : "Looking for a cover for this game.",
                           std::nullopt, fallback));
  ArtBlock block;
  try {
    block = fetch_online(job, local, fallback);
  } catch (...) {
    // An exception skips settle, so a recorded attempt stays in the ledger and this path does not
    // requeue the job.
    log(Level::warning, "game art: the online attempt for " + job.key + " stopped: " + error_text());
    publish_interrupted(job.key, STORAGE_ERROR, "Tavrin stopped part way through looking for this cover.");
    return;
  }
  publish(job.key, std::move(block));
}

}  // namespace tavrin::art::game_art_worker

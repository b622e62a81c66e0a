// The online half of an artwork job: the online gate, Steam then Epic, the
// settlement of every ending and the sweep breaker. Card sentences are chosen
// by the store clients' outcome, stop and finding tags, never by their text.
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

#include "art/art_preferences.h"
#include "art/epic_art_remote.h"
#include "art/epic_manifests.h"
#include "art/game_art_publish.h"
#include "art/game_art_remote.h"
#include "art/game_art_worker.h"
#include "core/log_hook.h"

namespace tavrin::art::game_art_worker {

namespace {

namespace remote = game_art_remote;
namespace epic = epic_art_remote;
using core::log_hook::Level;
using detail::error_text;
using detail::log;
using remote::Outcome;
using remote::Reason;
using remote::Response;
using remote::Transport;

using Copy = std::map<std::string_view, std::string_view>;

const Copy kNoAnswerCopy = {
    {"unavailable", "Tavrin did not get an answer from Steam, so it will look for this cover again later."},
    {"rate_limited", "Steam asked Tavrin to slow down, so it will look for this cover again later."},
    {"server_error",
     "Steam answered but could not serve the request, so Tavrin will look for this cover again later."},
};
const Copy kLocalStopCopy = {
    {"deadline_before_send",
     "Tavrin's own time limit for this check ran out before the next request was sent, so it stopped. It "
     "will look "
     "for this cover again later."},
    {"deadline_while_reading",
     "Tavrin's own time limit for this check ran out while the answer was still arriving, so it stopped "
     "reading. It "
     "will look for this cover again later."},
    {"host_not_allowed",
     "Tavrin would not send this request, because it was not addressed to the storefront it meant to ask."},
    {"bytes_while_reading",
     "The answer was larger than Tavrin will read, so it stopped reading. It will look for this cover again "
     "later."},
};
constexpr std::string_view kLocalStopFallback =
    "Tavrin stopped this check itself, so no cover was saved. It will look for this cover again later.";
const Copy kNoMatchCopy = {
    {"no_name",
     "This game's name could not be turned into a Steam search, so nothing was sent and no cover was saved."},
    {"no_name_to_confirm",
     "This game's name could not be used to confirm the Steam title, so no cover was saved."},
    {"partial_results",
     "Steam said it had more matches than it sent, so no single title could be confirmed."},
    {"no_exact_title", "No Steam title matches this game's name exactly, so no cover was saved."},
    {"ambiguous_title",
     "More than one Steam title has this exact name, so Tavrin will not guess which cover belongs to this "
     "game."},
    {"no_details",
     "Steam had no usable details for the title it matched, so the match could not be confirmed."},
    {"not_a_game",
     "Steam does not list the matching title as a game, so its cover is not this game's cover."},
    {"title_mismatch",
     "The title Steam confirmed does not match this game's name exactly, so no cover was saved."},
};
// Keyed by outcome tag. The refused entry must stay, because steam_failure_sentence fetches it
// with at() when nothing else fits, and a missing key would throw.
const Copy kFailureCopy = {
    {"no_match", "No Steam cover could be matched to this game, so no cover was saved."},
    {"missing", "Steam has no cover image for this game."},
    {"refused", "Steam's answer could not be used, so no cover was saved."},
};
// Keyed by the three states mapped_state can return. The lookup uses at(), so a new state there
// needs a sentence here and in the Epic table too.
const Copy kPublishRefusalCopy = {
    {"cache_full",
     "The artwork cache is full, so no new cover was saved. This cover's one check for the last 24 hours is "
     "already "
     "used."},
    {"no_match",
     "The image Steam sent could not be used. This cover's one check for the last 24 hours is already used."},
    {"storage_error",
     "The cover could not be saved on this PC. This cover's one check for the last 24 hours is already "
     "used."},
};
const Copy kEpicLocalStopCopy = {
    {"deadline_before_send", "Tavrin's own time limit for this check ran out before Epic was asked."},
    {"deadline_while_reading", "Tavrin's own time limit ran out while Epic's answer was still arriving."},
    {"host_not_allowed", "Tavrin would not send a request that was not addressed to Epic."},
    {"bytes_while_reading", "Epic's answer was larger than Tavrin will read, so it stopped reading."},
};
// These are written to follow another sentence: no_steam_cover and epic_only append them to their
// own reason.
const Copy kEpicNoMatchCopy = {
    {"no_name", "Epic's own record of this game carries no name to search for, so Epic was not asked."},
    {"no_namespace",
     "Epic's own record of this game carries no catalog namespace, so an Epic offer could not be confirmed."},
    {"partial_results",
     "Epic sent as many results as Tavrin asked for, so no single Epic offer could be confirmed either."},
    {"no_exact_title", "No Epic offer has this game's exact title and namespace either."},
    {"ambiguous_title",
     "More than one Epic offer has this exact title and namespace, so Tavrin will not guess which cover "
     "belongs to "
     "this game."},
    {"no_offer_image", "The Epic offer for this game lists no cover image, so there was none to download."},
};
// Holds the no-answer outcomes as well, because epic_sentence serves both settled and unsettled
// failures. Its refused entry is the last resort, fetched with at().
const Copy kEpicFailureCopy = {
    {"no_match", "No Epic offer could be matched to this game either."},
    {"missing", "Epic has no cover image for this game either."},
    {"refused", "Epic's answer could not be used, so no cover was saved from Epic either."},
    {"rate_limited", "Epic asked Tavrin to slow down, so no cover was saved from Epic."},
    {"server_error", "Epic answered but could not serve the request, so no cover was saved."},
    {"unavailable", "Tavrin did not get an answer from Epic either."},
    {"cancelled", "Tavrin stopped before Epic could answer."},
    {"local_stop", "Tavrin stopped its own Epic check, so no cover was saved from Epic."},
};
const Copy kEpicPublishRefusalCopy = {
    {"cache_full", "The artwork cache is full, so the cover Epic sent was not saved."},
    {"no_match", "The image Epic sent could not be used."},
    {"storage_error", "The cover Epic sent could not be saved on this PC."},
};
constexpr std::string_view kEpicCancelled = "Tavrin stopped before Epic could answer.";

std::optional<std::string_view> lookup(const Copy& copy, std::string_view tag) {
  const auto it = copy.find(tag);
  if (it == copy.end()) return std::nullopt;
  return it->second;
}

std::string tag_of(Outcome o) { return std::string(remote::outcome_tag(o)); }

std::optional<std::string> stop_tag(const Reason& r) {
  if (r.finding && remote::is_stop_tag(*r.finding)) return r.finding;
  return std::nullopt;
}

// `_no_answer`: silence, a rate limit, a server error or a limit of Tavrin's
// own, by tag only.
bool no_answer(Outcome o, const Reason& r) {
  // An outcome such as no_match that carries a stop tag counts as no answer, so a check cut short
  // by Tavrin's own limit does not settle the game.
  return o == Outcome::unavailable || o == Outcome::rate_limited || o == Outcome::server_error ||
         o == Outcome::local_stop || stop_tag(r).has_value();
}

std::string no_answer_sentence(Outcome o, const Reason& r) {
  // Expects a pair for which no_answer is true. Tavrin's own stops come first, so a stop tag
  // beside another outcome gets the sentence about the limit and not one about Steam.
  if (o == Outcome::local_stop || stop_tag(r)) {
    const std::optional<std::string> tag = stop_tag(r);
    return std::string(tag ? lookup(kLocalStopCopy, *tag).value_or(kLocalStopFallback) : kLocalStopFallback);
  }
  return std::string(lookup(kNoAnswerCopy, remote::outcome_tag(o)).value_or(kLocalStopFallback));
}

std::string steam_failure_sentence(Outcome o, const Reason& r) {
  // For no_match with the finding ambiguous_title the card names the ambiguity; without a finding,
  // or with one the table lacks, it gets the general no_match sentence.
  if (r.finding)
    if (auto s = lookup(kNoMatchCopy, *r.finding)) return std::string(*s);
  if (auto s = lookup(kFailureCopy, remote::outcome_tag(o))) return std::string(*s);
  return std::string(kFailureCopy.at("refused"));
}

std::string epic_sentence(Outcome o, const Reason& r) {
  if (const auto tag = stop_tag(r))
    if (auto s = lookup(kEpicLocalStopCopy, *tag)) return std::string(*s);
  if (r.finding)
    if (auto s = lookup(kEpicNoMatchCopy, *r.finding)) return std::string(*s);
  if (auto s = lookup(kEpicFailureCopy, remote::outcome_tag(o))) return std::string(*s);
  return std::string(kEpicFailureCopy.at("refused"));
}

// A cache refusal's state as the card shows it.
std::string mapped_state(const std::string& state) {
  // A state not listed here becomes STORAGE_ERROR, and so does complete when it came without a
  // usable result. The returned text is also the key into both refusal tables.
  if (state == "cache_full") return std::string(CACHE_FULL);
  if (state == "invalid_image") return std::string(NO_MATCH);
  return std::string(STORAGE_ERROR);
}

bool saved(const game_art::CoverPublication& p) {
  return p.result && !p.result->none() && p.state == "complete";
}

}  // namespace

OnlineGate GameArtWorker::online_gate(const ArtJob& job) {
  if (!art_preferences::enabled())
    return {false, std::string(DEFERRED),
            "Online artwork downloads are switched off. Local images are still available.", std::nullopt};
  // Must come before the time check: an unreadable ledger is held as an empty one, so
  // next_attempt_at would find no limit for any game.
  if (ledger_error())
    return {false, std::string(STORAGE_ERROR),
            "The artwork request ledger is unreadable. Downloads are paused to preserve the daily limit.",
            std::nullopt};
  // A derived name is not searched on Steam, but an executable path still lets epic_manifest look
  // for a record, so the job is refused when it has neither.
  const bool named = job.name && !job.name->empty() && !job.name_is_derived;
  if (!named && !(job.exe_path && !job.exe_path->empty()))
    return {false, std::string(NO_MATCH), std::string(DERIVED_NAME_REASON), std::nullopt};
  const std::optional<double> next = next_attempt_at(job.key);
  // The limit ends exactly at the stated time. After an attempt at 1000 the next time is 87400: at
  // 87399 the answer is BACKOFF, at 87400 the job passes.
  if (next && *next > now())
    return {false, std::string(BACKOFF),
            "Tavrin looked for this cover in the last 24 hours, so the next check for it is not allowed yet.",
            next};
  return {true, "", "", std::nullopt};
}

// Wraps a transport so that pacing and counting happen on every request of an attempt. The inner
// transport is copied, but obs is held by reference, so the returned transport must not outlive
// the Observed of its attempt.
Transport GameArtWorker::paced(const Transport& inner, Observed& obs) {
  return [this, inner, &obs](const std::string& url, std::uint64_t max_bytes, double deadline) {
    if (!pace()) {
      Response r;
      r.cancelled = true;
      r.error = "cancelled while waiting for the next request slot";
      return r;
    }
    // Counted before the call, so the request is included even if the transport throws. The count
    // is taken back when the response shows that nothing was sent.
    ++obs.sent;
    Response r = inner(url, max_bytes, deadline);
    if (!remote::request_was_sent(r)) --obs.sent;
    if (r.status == 429 || (r.status >= 500 && r.status <= 599)) {
      // The server's wait is noted for the breaker in note_no_answer. If reading it throws, any
      // earlier value stays and the response is still returned to the store client.
      try {
        if (const std::optional<std::int64_t> d = remote::retry_after_seconds(r))
          obs.retry_after = static_cast<double>(*d);
      } catch (...) {
      }
    }
    return r;
  };
}

ArtBlock GameArtWorker::fetch_online(const ArtJob& job, const ArtResult& local,
                                     const std::optional<std::string>& fallback) {
  const std::string key = game_art::cache_key(job.name, job.exe_path).value_or("");
  // The attempt is on disk before any request, so a crash part way through does not give the game
  // a second attempt that day. When the write fails nothing was recorded, so this returns without
  // settle and its rollback.
  if (!record_attempt(job.key, now()))
    return payload(local, STORAGE_ERROR, "Tavrin could not record the attempt, so it did not contact Steam.",
                   std::nullopt, fallback);
  Observed obs;
  // A launch may have come since run_one checked. With sent still at 0, settle gives the daily
  // attempt back and requeues the job.
  if (cancelled()) {
    obs.cancelled = true;
    return settle(job, obs, payload(local, DEFERRED, std::string(PENDING_REASON), std::nullopt, fallback));
  }
  ++attempts_;
  // One deadline covers the whole attempt: the Steam requests and the Epic ones that may follow
  // share it.
  const double deadline = remote::monotonic_s() + remote::ATTEMPT_DEADLINE_S;
  ArtBlock block = attempt(job, local, fallback, key, obs, deadline);
  return settle(job, obs, std::move(block));
}

ArtBlock GameArtWorker::attempt(const ArtJob& job, const ArtResult& local,
                                const std::optional<std::string>& fallback, const std::string& cache_key,
                                Observed& obs, double deadline) {
  if (job.name_is_derived || !job.name || job.name->empty())
    return epic_only(job, local, fallback, cache_key, obs, deadline);
  const Collaborators c = config();
  const Transport steam = paced(c.transport ? *c.transport : remote::default_transport(), obs);
  auto cancelled_block = [&] {
    obs.cancelled = true;
    return payload(local, DEFERRED, std::string(PENDING_REASON), std::nullopt, fallback);
  };
  // An appid found through the install path is taken as identifying the game, so the search and
  // the confirmation are skipped and the cover is fetched directly. Other local matches, and an
  // appid of 0 or less, go through both.
  const bool trusted =
      local.match_rule == std::optional<std::string>("install_path") && local.appid && *local.appid > 0;
  std::int64_t appid = 0;
  if (trusted) {
    appid = *local.appid;
  } else {
    const remote::SearchAnswer found = remote::search_app(*job.name, &steam, deadline);
    // No appid is passed on for a failed search or confirmation, so the ledger does not record an
    // unconfirmed one.
    if (found.outcome != Outcome::ok || !found.appid)
      return no_steam_cover(job, local, fallback, cache_key, obs, deadline, found.outcome, found.reason,
                            std::nullopt);
    if (cancelled()) return cancelled_block();
    const remote::Confirmation confirmed =
        remote::validate_candidate(Json(*found.appid), *job.name, &steam, deadline);
    if (!confirmed.ok)
      return no_steam_cover(job, local, fallback, cache_key, obs, deadline, confirmed.outcome,
                            confirmed.reason, std::nullopt);
    if (cancelled()) return cancelled_block();
    appid = *found.appid;
  }
  const remote::CoverDownload cover =
      remote::fetch_cover(Json(appid), &steam, deadline, [this] { return cancelled(); });
  if (cover.outcome != Outcome::ok || !cover.bytes)
    return no_steam_cover(job, local, fallback, cache_key, obs, deadline, cover.outcome, cover.reason, appid);
  const game_art::CoverPublication pub = game_art::publish_cover(
      cache_key, Json(appid), cover.kind.value_or("capsule"), *cover.bytes, "Cover downloaded from Steam",
      trusted ? "install_path" : "store_exact_name", trusted ? "high" : "medium", fallback);
  // Set before the save is checked: Steam has answered, so a full cache or a failed save still
  // uses up the attempt and does not requeue the job.
  obs.settled = true;
  if (!saved(pub)) {
    const std::string state = mapped_state(pub.state);
    log(Level::warning, "game art: publishing a cover for " + job.key + " was refused: " + pub.reason);
    return payload(local, state, std::string(kPublishRefusalCopy.at(state)), next_attempt_at(job.key),
                   fallback);
  }
  ++covers_;
  note_outcome(job.key, appid, "cover");
  return payload(pub.result, COMPLETE, std::nullopt, std::nullopt, fallback);
}

// Sorts a Steam failure into three endings: cancelled and no answer leave the attempt unsettled,
// so settle requeues the job; any other outcome settles it and may lead on to Epic.
ArtBlock GameArtWorker::no_steam_cover(const ArtJob& job, const ArtResult& local,
                                       const std::optional<std::string>& fallback,
                                       const std::string& cache_key, Observed& obs, double deadline,
                                       Outcome outcome, const Reason& reason,
                                       std::optional<std::int64_t> appid) {
  log(Level::info,
      "game art: the Steam attempt for " + job.key + " ended as " + tag_of(outcome) + ": " + reason.text);
  if (outcome == Outcome::cancelled) {
    obs.cancelled = true;
    return payload(local, DEFERRED, std::string(PENDING_REASON), std::nullopt, fallback);
  }
  if (no_answer(outcome, reason)) {
    obs.network = true;
    return payload(local, DEFERRED, no_answer_sentence(outcome, reason), std::nullopt, fallback);
  }
  obs.settled = true;
  // note_outcome drops the value that rollback_attempt needs, so it must not run when nothing was
  // sent and settle is about to roll back.
  if (obs.sent > 0) note_outcome(job.key, appid, remote::outcome_tag(outcome));
  ArtBlock block = payload(local, NO_MATCH, steam_failure_sentence(outcome, reason), std::nullopt, fallback);
  // Epic is asked when Steam has no match or no image. A refused answer ends here, and so does a
  // name that could not be turned into a search.
  const bool epic_may = !cancelled() && (outcome == Outcome::no_match || outcome == Outcome::missing) &&
                        reason.finding != std::optional<std::string>("no_name");
  if (!epic_may) return block;
  const Json manifest = epic_manifest(job);
  if (!manifest.is_object()) return block;
  // obs.settled is already true, and settle tests it before the network flag, so an Epic failure
  // or cancellation here neither requeues the job nor counts towards the breaker.
  auto [epic_block, sentence] = fetch_epic(job, manifest, local, fallback, cache_key, obs, deadline);
  if (epic_block) return std::move(*epic_block);
  block.reason += " " + sentence;
  return block;
}

ArtBlock GameArtWorker::epic_only(const ArtJob& job, const ArtResult& local,
                                  const std::optional<std::string>& fallback, const std::string& cache_key,
                                  Observed& obs, double deadline) {
  const Json manifest = epic_manifest(job);
  // No manifest means nothing to ask. The job is settled with sent at 0, so settle gives the
  // attempt back without requeueing.
  if (!manifest.is_object()) {
    obs.settled = true;
    return payload(local, NO_MATCH, std::string(DERIVED_NAME_REASON), std::nullopt, fallback);
  }
  // Here no Steam answer has settled the attempt, so silence from Epic does requeue the job and
  // does count towards the breaker.
  auto [epic_block, sentence] = fetch_epic(job, manifest, local, fallback, cache_key, obs, deadline);
  if (epic_block) return std::move(*epic_block);
  return payload(local, NO_MATCH, std::string(DERIVED_NAME_REASON) + " " + sentence, std::nullopt, fallback);
}

// Returns a block when a cover was saved, else no block and the sentence for the caller to add to
// its own reason.
std::pair<std::optional<ArtBlock>, std::string> GameArtWorker::fetch_epic(
    const ArtJob& job, const Json& manifest, const ArtResult& /*local*/,
    const std::optional<std::string>& fallback, const std::string& cache_key, Observed& obs,
    double deadline) {
  const Collaborators c = config();
  const Transport t = paced(c.transport ? *c.transport : epic::default_transport(), obs);
  auto failure = [&](Outcome o, const Reason& r) {
    if (o == Outcome::cancelled)
      obs.cancelled = true;
    else if (no_answer(o, r))
      obs.network = true;
    else
      obs.settled = true;
    return std::pair<std::optional<ArtBlock>, std::string>{std::nullopt, epic_sentence(o, r)};
  };
  const epic::SearchAnswer found = epic::search_cover(manifest.value("display_name", Json()),
                                                      manifest.value("namespace", Json()), &t, deadline);
  if (found.outcome != Outcome::ok || !found.element) return failure(found.outcome, found.reason);
  if (cancelled()) {
    obs.cancelled = true;
    return {std::nullopt, std::string(kEpicCancelled)};
  }
  const remote::CoverDownload cover =
      epic::fetch_cover(*found.element, &t, deadline, [this] { return cancelled(); });
  if (cover.outcome != Outcome::ok || !cover.bytes) return failure(cover.outcome, cover.reason);
  const Json id = found.element->value("id", Json());
  const game_art::CoverPublication pub =
      game_art::publish_epic_cover(cache_key, id.is_string() ? id.get<std::string>() : std::string(),
                                   cover.kind.value_or(std::string(game_art::SRC_EPIC_TALL)), *cover.bytes,
                                   "Cover downloaded from Epic", "epic_exact_name", "medium", fallback);
  obs.settled = true;
  if (!saved(pub)) {
    log(Level::warning, "game art: publishing an Epic cover for " + job.key + " was refused: " + pub.reason);
    return {std::nullopt, std::string(kEpicPublishRefusalCopy.at(mapped_state(pub.state)))};
  }
  ++covers_;
  // After a Steam miss the record already holds that outcome and perhaps an appid; this replaces
  // them with a null appid and the outcome cover, since the image is not Steam's.
  note_outcome(job.key, std::nullopt, "cover");
  log(Level::info, "game art: " + job.key + " took its cover from Epic offer " + id.dump());
  return {payload(pub.result, COMPLETE, std::nullopt, std::nullopt, fallback), ""};
}

Json GameArtWorker::epic_manifest(const ArtJob& job) {
  if (!job.exe_path || job.exe_path->empty()) return nullptr;
  const EpicLookup lookup_fn = config().epic_lookup;
  try {
    Json m;
    if (lookup_fn) {
      m = lookup_fn(*job.exe_path);
    } else if (const auto found = epic_manifests::for_exe_path(*job.exe_path)) {
      to_json(m, *found);
    }
    return m.is_object() ? m : Json();
  } catch (...) {
    // A failed lookup is treated as no manifest, so it does not undo a Steam answer already
    // reached.
    log(Level::info, "game art: the Epic manifest lookup failed for " + job.key + ": " + error_text());
    return nullptr;
  }
}

// Closes an attempt that record_attempt opened. The rollback depends on sent alone, so a settled
// job that sent nothing also gets its day back. A cancelled or unanswered job that did send is
// requeued but keeps its recorded time, and online_gate answers BACKOFF until then.
ArtBlock GameArtWorker::settle(const ArtJob& job, Observed& obs, ArtBlock block) {
  if (obs.sent <= 0) rollback_attempt(job.key);
  if (obs.settled) {
    // A settled game ends the row counted by note_no_answer; a cancelled one neither adds to it
    // nor resets it.
    no_answer_run_ = 0;
    return block;
  }
  requeue(job);
  if (obs.network) note_no_answer(obs.retry_after);
  return block;
}

void GameArtWorker::note_no_answer(std::optional<double> retry_after) {
  if (++no_answer_run_ < NETWORK_FAULT_LIMIT) return;
  double stated = retry_after && std::isfinite(*retry_after) ? *retry_after : 0.0;
  // The server's wait is held between 1800 and 21600 seconds: a stated 60 gives 1800, 7200 stays
  // 7200, and 90000 is cut to 21600. It comes from the game that completes the row; the waits of
  // the two before it are not used.
  const double pause = std::min(std::max(SWEEP_RETRY_S, stated), MAX_SWEEP_PAUSE_S);
  no_answer_run_ = 0;
  sweep_resume_ = now() + pause;
  ++sweep_stops_;
  char text[160];
  std::snprintf(text, sizeof text,
                "game art: %d games in a row got no answer, so this sweep stops for %.0f seconds",
                NETWORK_FAULT_LIMIT, pause);
  log(Level::warning, text);
}

bool GameArtWorker::sweep_open() {
  // 0.0 stands for no pause. A pause that has run out is cleared below, so later calls return here
  // at once.
  if (sweep_resume_ == 0.0) return true;
  if (now() >= sweep_resume_) {
    sweep_resume_ = 0.0;
    no_answer_run_ = 0;
    return true;
  }
  return false;
}

}  // namespace tavrin::art::game_art_worker

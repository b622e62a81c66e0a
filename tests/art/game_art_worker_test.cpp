// The artwork worker: its queue and sweep, the idle gate, one job, the art
// block, pacing, and the online attempts with their ledger and breaker,
// against canned storefront answers on the simulated PC's manual clock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "art/art_preferences.h"
#include "art/epic_art_remote.h"
#include "art/game_art_publish.h"
#include "art/game_art_worker.h"
#include "art_test_support.h"
#include "core/log_capture.h"
#include "core/safe_write.h"
#include "store_test_support.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin {
namespace {

namespace aw = art::game_art_worker;
namespace gr = art::game_art_remote;
namespace ea = art::epic_art_remote;
namespace sim = platform::sim;
using aw::Json;
using testing::art::Canned;
using testing::art::json_answer;
using testing::art::status_answer;

// A fixed whole number of seconds, so ledger times worked out from it can be compared exactly.
constexpr double kWorkerNow = 1700000000.0;

// Canned answers are found by their full URL, so these helpers must build the same text as the
// worker, including the order of the parameters. Terms are not escaped here, which is enough for
// the single plain words the tests use.
std::string worker_store_url(const std::string& path) {
  return "https://" + std::string(gr::STORE_HOST) + path;
}
std::string worker_search_url(const std::string& term) {
  return worker_store_url("/api/storesearch/?term=" + term + "&l=english&cc=US");
}
std::string worker_details_url(int id) {
  return worker_store_url("/api/appdetails?appids=" + std::to_string(id) + "&l=english&cc=US");
}
std::string worker_image_url(int id, const char* file) {
  return "https://" + std::string(gr::IMAGE_HOST) + "/steam/apps/" + std::to_string(id) + "/" + file;
}

// Name and executable default to JSON null, which stands for a game whose name or path is not
// known.
Json lib_entry(const std::string& key, Json name = nullptr, Json exe = nullptr, bool derived = false) {
  return Json{{"key", key}, {"name", name}, {"exe_path", exe}, {"name_is_derived", derived}};
}

// Two clocks are in play. `wall` feeds the ledger, the daily limit and the sweep pause, and tests
// change it by assignment. The simulator's manual clock drives the quiet period and the pacing,
// and moves when a test advances it.
class ArtWorker : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    sim::clock_control().set_manual(true);
    art::art_preferences::reset_for_testing();
    // The lambdas capture `this`, so the worker sees the current `wall` and `manifests` at each
    // call and a test can change them between jobs. The zero interval removes the wait between
    // requests; the pacing tests set their own.
    w.configure({{"clock", aw::WallClock([this] { return wall; })},
                 {"transport", aw::OptionalTransport(canned.transport())},
                 {"request_interval_s", aw::RequestInterval(0.0)},
                 {"epic_lookup", aw::EpicLookup([this](const std::string& exe) {
                    // Counts the lookups and answers null for an executable without a planted
                    // manifest, which the worker takes as "not an Epic game".
                    ++epic_lookups;
                    return manifests.value(exe, Json());
                  })}});
  }
  // A Steam title that searches, confirms and offers `capsule` as its capsule.
  void steam_title(const std::string& term, const std::string& name, int id) {
    // Plants the search and the confirming details but no image. A test that wants a cover has to
    // add the image answer itself.
    canned.answers[worker_search_url(term)] = json_answer(
        Json{{"total", 1}, {"items", Json::array({Json{{"type", "app"}, {"name", name}, {"id", id}}})}}
            .dump());
    canned.answers[worker_details_url(id)] = json_answer(
        Json{{std::to_string(id),
              {{"success", true}, {"data", {{"type", "game"}, {"name", name}, {"steam_appid", id}}}}}}
            .dump());
  }
  // Runs the job on the calling thread without going through the queue, so a key found in the
  // queue afterwards was put back by the job. The entry needs a usable key, because the job is
  // dereferenced unchecked.
  aw::ArtBlock run(const Json& entry) {
    const auto job = aw::job_of(entry);
    w.run_one(*job);
    return w.entry(job->key);
  }
  // Gives null when the ledger has no record for the key, which is how a test sees that no attempt
  // was noted.
  Json record(const std::string& key) { return w.ledger()["games"].value(key, Json()); }

  double wall = kWorkerNow;
  Canned canned;
  Json manifests = Json::object();
  int epic_lookups = 0;
  // Declared last so that it is destroyed first: its callbacks refer to the clock, the canned
  // answers and the manifests above.
  aw::GameArtWorker w;
};

// ---- Queue and sweep ----

TEST_F(ArtWorker, QueueKeepsOneJobPerKeyAtTheEndWithTheNewestCopy) {
  EXPECT_TRUE(w.enqueue(lib_entry("a", "Old")));
  EXPECT_TRUE(w.enqueue(lib_entry("b", "B")));
  // Queuing a key again drops its older copy and adds the new one at the end, so a, b, a leaves b,
  // a.
  EXPECT_TRUE(w.enqueue(lib_entry("a", "New", "C:\\Games\\a.exe", true)));
  // A key must be a non-empty string and the entry an object; anything else is refused without
  // touching the queue.
  EXPECT_FALSE(w.enqueue(Json{{"key", ""}}));
  EXPECT_FALSE(w.enqueue(Json{{"key", 7}}));
  EXPECT_FALSE(w.enqueue(Json::array()));
  EXPECT_EQ(w.queued_keys(), (std::vector<std::string>{"b", "a"}));
  (void)w.next_job();
  // The call before this one took "b", so this job is "a" and must carry the values queued last.
  const auto job = w.next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->name, "New");
  EXPECT_EQ(job->exe_path, "C:\\Games\\a.exe");
  EXPECT_TRUE(job->name_is_derived);
  // Zero, empty and absent flags are false.
  for (const Json& flag : {Json(0), Json(""), Json()}) {
    Json e = lib_entry("z", "Z");
    e["name_is_derived"] = flag;
    EXPECT_FALSE(aw::job_of(e)->name_is_derived) << flag.dump();
  }
}

TEST_F(ArtWorker, EnqueueAllBeginsAfterTheCursor) {
  // The sixth entry has no key, so it is skipped and not included in the returned count of five.
  const std::vector<Json> five = {lib_entry("a"), lib_entry("b"), lib_entry("c"),
                                  lib_entry("d"), lib_entry("e"), Json{{"name", "x"}}};
  EXPECT_EQ(w.enqueue_all(five), 5u);
  EXPECT_EQ(w.queued_keys(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  while (w.next_job()) {
  }
  w.set_cursor("c");
  // Starts with the entry after "c" and wraps round to finish with "c" itself, so a sweep that was
  // broken off goes on where it stopped and still reaches every game.
  EXPECT_EQ(w.enqueue_all(five), 5u);
  EXPECT_EQ(w.queued_keys(), (std::vector<std::string>{"d", "e", "a", "b", "c"}));
  while (w.next_job()) {
  }
  // A cursor naming a game that is no longer in the library is ignored, and the sweep begins at
  // the front.
  w.set_cursor("nobody");
  (void)w.enqueue_all(five);
  EXPECT_EQ(w.queued_keys(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(ArtWorker, AFullQueueRefusesNewGamesAndTheRefillSkipsTakenOnes) {
  std::vector<Json> library;
  // Two games more than the queue holds, so that the refill has something left to bring in.
  for (std::size_t i = 0; i < aw::MAX_QUEUE + 2; ++i) library.push_back(lib_entry("g" + std::to_string(i)));
  int refills = 0;
  w.configure({{"refill_probe", aw::RefillProbe([&] {
                  ++refills;
                  return library;
                })}});
  for (std::size_t i = 0; i < aw::MAX_QUEUE; ++i) ASSERT_TRUE(w.enqueue(library[i]));
  // The queue is full and this key is new, so it is turned away and counted as overflow. The
  // refill has to pick it up later.
  EXPECT_FALSE(w.enqueue(library[aw::MAX_QUEUE]));
  EXPECT_EQ(w.stats().overflow, 1u);
  EXPECT_TRUE(w.enqueue(library[0]));  // a queued key is still accepted
  std::vector<std::string> taken;
  while (auto job = w.next_job()) taken.push_back(job->key);
  // Once the queue runs dry, next_job() asks the probe for the library, skips the games already
  // taken in this sweep and queues the two left over. When those are gone the sweep is complete,
  // and the call that ends the loop does not ask the probe again.
  EXPECT_EQ(refills, 1);
  ASSERT_EQ(taken.size(), aw::MAX_QUEUE + 2);
  EXPECT_EQ(taken[aw::MAX_QUEUE], "g" + std::to_string(aw::MAX_QUEUE));
  EXPECT_EQ(taken[aw::MAX_QUEUE + 1], "g" + std::to_string(aw::MAX_QUEUE + 1));
}

TEST_F(ArtWorker, TheDailyRefreshStartsASweepAfresh) {
  std::vector<Json> library = {lib_entry("a"), lib_entry("b")};
  w.configure({{"refill_probe", aw::RefillProbe([&] { return library; })}});
  (void)w.enqueue_all(library);
  while (w.next_job()) {
  }
  // The probe would still return both games, but the sweep has covered them, so there is no job
  // until the interval has passed.
  EXPECT_FALSE(w.next_job());
  wall += aw::ATTEMPT_INTERVAL_S;
  auto job = w.next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->key, "a");
  // Taking "a" out of the refilled queue leaves "b", which shows that the whole library was queued
  // again and not just one game.
  EXPECT_EQ(w.queued(), 1u);
}

// ---- Gate ----

TEST_F(ArtWorker, TheGateAnswersInItsOrder) {
  bool ready = true, active = false, busy = false, fail = false;
  // The probes read these flags by reference, so changing a flag alters the next answer without
  // another configure().
  w.configure({{"ready_probe", aw::Probe([&] { return ready; })},
               {"activity_probe", aw::Probe([&]() -> bool {
                  if (fail) throw std::runtime_error("no process list");
                  return active;
                })},
               {"busy_probe", aw::Probe([&] { return busy; })}});
  EXPECT_EQ(w.gate().reason, "idle");  // right after start, nothing seen yet
  ready = false;
  EXPECT_EQ(w.gate().reason,
            "game detection is not reporting a completed scan, so idleness is not established");
  ready = true;
  busy = true;
  EXPECT_EQ(w.gate().reason, "a game is running, or Tavrin is capturing");
  busy = false;
  // The busy answer just before counts as activity, so the quiet period runs from that moment. On
  // the manual clock it lasts until the test advances the full 15 seconds.
  EXPECT_EQ(w.gate().reason, "waiting for 15 seconds of quiet after the last activity");
  sim::clock_control().advance(std::chrono::seconds(15));
  EXPECT_TRUE(w.gate().ok);
  {
    testing::LogCapture log;
    // A probe that throws is treated as if a game were running. Failing towards "busy" keeps the
    // worker out of the way when it cannot tell.
    fail = true;
    EXPECT_EQ(w.gate().reason, "a game is running, or Tavrin is capturing");
    EXPECT_TRUE(testing::art::logged(
        log, "game art: the activity probe failed, assuming a game is running: no process list"));
  }
  fail = false;
  // This advance covers the quiet period begun by the failed probe. The notice that follows starts
  // a new one, so the gate is shut again until another 15 seconds have gone by.
  sim::clock_control().advance(std::chrono::seconds(15));
  w.notify_activity();
  // The notice also marks current work as cancelled, which a job checks for itself; closing the
  // gate alone would not stop a job already under way.
  EXPECT_TRUE(w.cancelled());
  EXPECT_FALSE(w.gate().ok);
  sim::clock_control().advance(std::chrono::seconds(15));
  EXPECT_TRUE(w.gate().ok);
  // With no thread started there is nothing to wait for, so even a zero timeout succeeds. From
  // then on the gate answers with the stop reason.
  EXPECT_TRUE(w.stop(0.0));
  EXPECT_EQ(w.gate().reason, "the worker is stopping");
}

TEST_F(ArtWorker, ConfigureRefusesAnUnknownNameAfterTheKnownOnes) {
  bool asked = false;
  try {
    w.configure(
        {{"ready_probe", aw::Probe([&] { return asked = true; })}, {"foo", aw::RequestInterval(1.0)}});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GameArtWorker.configure got an unknown argument 'foo'");
  }
  (void)w.gate();
  // The error does not undo the settings that were recognised: the ready probe is in place and
  // gate() calls it.
  EXPECT_TRUE(asked);
}

// ---- The block ----

TEST_F(ArtWorker, BlocksHaveElevenFieldsAndStampWholeSeconds) {
  Json j;
  aw::to_json(j, w.entry("never"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing the lists checks the order of the fields as well as their names, so a new field or a
  // changed order has to be matched here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"url", "source", "shape", "reason", "appid", "confidence", "origin",
                                      "match_rule", "fetch_state", "retry_after", "fallback_url"}));
  EXPECT_EQ(j["fetch_state"], "pending");
  EXPECT_EQ(j["reason"], std::string(aw::PENDING_REASON));
  // The fraction is cut off, not rounded: .9 does not carry over to the next second. Zero and a
  // missing time both mean that no time is set.
  EXPECT_EQ(aw::stamp(1700000000.9), 1700000000);
  EXPECT_EQ(aw::stamp(0.0), std::nullopt);
  EXPECT_EQ(aw::stamp(std::nullopt), std::nullopt);
  struct Case {
    const char* origin;
    const char* source;
    const char* sentence;
  };
  // The first two rows have the same source and differ in origin, so the origin decides the
  // wording. In the last row the origin is left unset and the source alone has to lead to the icon
  // sentence.
  for (const Case& c : {Case{"steam_local", "steam_header", "Found in your Steam library on this PC."},
                        Case{"steam_cdn", "steam_header", "Cover downloaded from Steam."},
                        Case{"epic_cdn", "epic_offer_tall", "Cover downloaded from Epic."},
                        Case{"exe", "exe_icon", "Taken from the game's own program icon."},
                        Case{"", "exe_icon", "Taken from the game's own program icon."}}) {
    aw::ArtResult r;
    r.source = c.source;
    if (*c.origin) r.origin = c.origin;
    EXPECT_EQ(aw::describe(r), c.sentence) << c.origin;
  }
}

TEST_F(ArtWorker, AnIconThatIsAlsoTheFallbackHasNoFallbackUrl) {
  const std::string path = testing::art::in_cache("icon_0123456789ab.png");
  testing::put(path, testing::art::png_of(4, 4));
  aw::ArtResult r;
  r.source = "exe_icon";
  r.path = path;
  r.origin = "exe";
  r.shape = "icon";
  // The icon passed as fallback is the file already shown, so offering it a second time would be
  // pointless and the field stays empty. A retry time of 0.0 likewise comes out as none.
  const aw::ArtBlock b = w.payload(r, aw::NO_MATCH, std::nullopt, 0.0, std::string("icon_0123456789ab.png"));
  EXPECT_EQ(b.url, "/api/games/art/icon_0123456789ab.png");
  EXPECT_EQ(b.fallback_url, std::nullopt);
  EXPECT_EQ(b.retry_after, std::nullopt);
  EXPECT_EQ(b.reason, "Taken from the game's own program icon.");
}

// ---- One job ----

TEST_F(ArtWorker, ACancelledJobGoesBackAndKeepsTheCard) {
  // The notice arrives before the job starts, and run_one() must still honour it and not clear it
  // on entry.
  w.notify_activity();
  const aw::ArtBlock b = run(lib_entry("a", "Runner"));
  EXPECT_EQ(b.fetch_state, "deferred");
  EXPECT_EQ(b.reason, std::string(aw::PENDING_REASON));
  // The job did not come from the queue, so finding its key there proves that it was put back.
  EXPECT_EQ(w.queued_keys(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(w.stats().requeued, 1u);
  EXPECT_TRUE(canned.asked.empty());
  // The cursor moves even for a cancelled job. That is no loss, because the game waits in the
  // queue again.
  EXPECT_EQ(w.cursor(), "a");
}

TEST_F(ArtWorker, ACoverAlreadyPublishedFinishesTheGameWithoutARequest) {
  // The key is made from the name with no executable, exactly what the library entry below offers;
  // a path in only one of the two would give a different key.
  const std::string key = *art::game_art::cache_key(std::string("Runner"), std::nullopt);
  ASSERT_TRUE(art::game_art::publish_cover(key, Json(10), "capsule", testing::art::jpeg_of(60, 90),
                                           "Cover downloaded from Steam")
                  .result);
  (void)art::art_preferences::set_enabled(Json(false));
  const aw::ArtBlock b = run(lib_entry("a", "Runner"));
  // Downloads were switched off just before, so "complete" shows that the published cover is
  // looked up ahead of the online gate.
  EXPECT_EQ(b.fetch_state, "complete");
  EXPECT_EQ(b.source, "steam_library_capsule");
  EXPECT_EQ(b.reason, "Cover downloaded from Steam.");
  EXPECT_TRUE(canned.asked.empty());
  // No record was made, so the game's daily attempt has not been used up.
  EXPECT_TRUE(record("a").is_null());
}

// ---- Online gate and ledger ----

TEST_F(ArtWorker, TheOnlineGateRefusesInItsOrder) {
  (void)art::art_preferences::set_enabled(Json(false));
  aw::ArtBlock b = run(lib_entry("a", "Runner"));
  EXPECT_EQ(b.fetch_state, "deferred");
  EXPECT_EQ(b.reason, "Online artwork downloads are switched off. Local images are still available.");
  (void)art::art_preferences::set_enabled(Json(true));
  // A derived name is not good enough for a Steam search, and without an executable there is no
  // Epic manifest to turn to, so the game ends as a no-match rather than deferred.
  b = run(lib_entry("b", "Client", nullptr, true));
  EXPECT_EQ(b.fetch_state, "no_match");
  EXPECT_EQ(b.reason, std::string(aw::DERIVED_NAME_REASON));
  // Attempted 10 hours ago: the next check is 14 hours ahead.
  Json state = w.ledger();
  // In seconds: 36000 have passed of the 86400 in a day, so the next attempt is due at now +
  // 50400, which is 14 hours.
  state["games"]["c"] = Json{{"next_attempt_at", kWorkerNow - 36000 + 86400}};
  core::safe_write::write_json(w.state_path(), state, true);
  // A new worker is used so that its ledger comes from the file just written.
  aw::GameArtWorker fresh;
  fresh.configure({{"clock", aw::WallClock([this] { return wall; })}});
  const aw::OnlineGate g = fresh.online_gate(*aw::job_of(lib_entry("c", "Runner")));
  EXPECT_EQ(g.state, "backoff");
  EXPECT_EQ(
      g.reason,
      "Tavrin looked for this cover in the last 24 hours, so the next check for it is not allowed yet.");
  EXPECT_EQ(g.retry_after, kWorkerNow + 50400);
  EXPECT_TRUE(canned.asked.empty());
}

TEST_F(ArtWorker, AnInvalidLedgerPausesDownloadsAndIsNeverWritten) {
  // Each text breaks one rule: a negative time, a boolean for a time, another schema number, a
  // cursor that is not a string, a record that is not an object, a byte order mark in front, and
  // text that is not JSON.
  for (const char* text :
       {R"({"schema": 1, "games": {"a": {"next_attempt_at": -1}}, "cursor": null})",
        R"({"schema": 1, "games": {"a": {"last_attempt_at": true}}})", R"({"schema": 2, "games": {}})",
        R"({"schema": 1, "games": {}, "cursor": 3})", R"({"schema": 1, "games": {"a": 5}})",
        "\xef\xbb\xbf{\"schema\": 1, \"games\": {}}", "not json"}) {
    core::safe_write::write_text(w.state_path(), text);
    aw::GameArtWorker fresh;
    // The gate is asked about "b" although the bad records belong to "a": one invalid entry makes
    // the whole ledger unusable. Treating it as empty would forget when games were last tried and
    // break the daily limit.
    const aw::OnlineGate g = fresh.online_gate(*aw::job_of(lib_entry("b", "Runner")));
    EXPECT_EQ(g.state, "storage_error") << text;
    EXPECT_EQ(g.reason,
              "The artwork request ledger is unreadable. Downloads are paused to preserve the daily limit.");
    fresh.set_cursor("b");
    // Setting the cursor would normally be saved. Here the file must stay byte for byte as it was,
    // so that its contents can still be recovered.
    EXPECT_EQ(testing::text_of(fresh.state_path()), std::string(text));
  }
}

// ---- Attempts and settlement ----

TEST_F(ArtWorker, ASteamCoverIsSavedAndNoted) {
  steam_title("Runner", "Runner", 10);
  canned.answers[worker_image_url(10, "library_600x900.jpg")] =
      json_answer(testing::art::jpeg_of(60, 90), "image/jpeg");
  const aw::ArtBlock b = run(lib_entry("a", "Runner"));
  EXPECT_EQ(b.fetch_state, "complete");
  EXPECT_EQ(b.origin, "steam_cdn");
  EXPECT_EQ(b.appid, 10);
  EXPECT_EQ(b.match_rule, "store_exact_name");
  const Json r = record("a");
  EXPECT_EQ(r["outcome"], "cover");
  EXPECT_EQ(r["appid"], 10);
  EXPECT_EQ(r["last_attempt_at"], kWorkerNow);
  // The next attempt is one day after this one, 86400 seconds, even though a cover was found.
  EXPECT_EQ(r["next_attempt_at"], kWorkerNow + 86400);
  // The earlier next-attempt time is needed while an attempt can still be undone; a settled record
  // must not keep it.
  EXPECT_FALSE(r.contains("previous_next_attempt_at"));
  EXPECT_EQ(w.stats().covers, 1u);
  EXPECT_EQ(w.queued(), 0u);
}

TEST_F(ArtWorker, ANameThatFoldsToNothingSendsNothingAndGivesTheDayBack) {
  // The name is a single symbol that leaves no search term. An executable is given as well, so the
  // zero Epic lookups below show that the job ends before Epic is considered.
  const aw::ArtBlock b = run(lib_entry("a", "\xe2\x84\xa2", "C:\\Games\\a.exe"));
  EXPECT_EQ(b.fetch_state, "no_match");
  EXPECT_EQ(b.reason,
            "This game's name could not be turned into a Steam search, so nothing was sent and no cover was "
            "saved.");
  EXPECT_TRUE(canned.asked.empty());
  EXPECT_EQ(epic_lookups, 0);
  const Json r = record("a");
  // The attempt is handed back: the next time is null and no last attempt is noted, so the game
  // may be tried again the same day.
  EXPECT_TRUE(r["next_attempt_at"].is_null());
  EXPECT_FALSE(r.contains("last_attempt_at"));
  EXPECT_EQ(w.queued(), 0u);
}

TEST_F(ArtWorker, SteamMissingAsksEpicWhoseSentenceFollows) {
  // Steam finds and confirms the title, but no image answer is planted, so both the capsule and
  // the header turn out to be missing. That is what sends the job on to Epic.
  steam_title("Runner", "Runner", 10);
  manifests["C:\\Games\\Runner\\run.exe"] = Json{{"display_name", "Runner"}, {"namespace", "ns1"}};
  // A valid answer with an empty result list: Epic was reached and has no such offer, which is a
  // settled no and not a failure.
  canned.answers[ea::search_url_for("Runner")] =
      json_answer(R"({"data": {"Catalog": {"searchStore": {"elements": []}}}})");
  aw::ArtBlock b = run(lib_entry("a", "Runner", "C:\\Games\\Runner\\run.exe"));
  EXPECT_EQ(b.fetch_state, "no_match");
  EXPECT_EQ(b.reason,
            "Steam has no cover image for this game. No Epic offer has this game's exact title and namespace "
            "either.");
  EXPECT_EQ(record("a")["outcome"], "missing");
  EXPECT_EQ(w.queued(), 0u);

  // Epic's 429 after Steam's no: both sentences, settled, not put back.
  canned.answers[ea::search_url_for("Runner")] = status_answer(429);
  // Moves past the 24 hours noted by the first run; otherwise the ledger would refuse the second
  // one before any request.
  wall += 2 * 86400;
  b = run(lib_entry("a", "Runner", "C:\\Games\\Runner\\run.exe"));
  EXPECT_EQ(b.reason,
            "Steam has no cover image for this game. Epic asked Tavrin to slow down, so no cover was saved "
            "from Epic.");
  // Steam's answer has already settled the game, so Epic asking for a pause does not bring the job
  // back.
  EXPECT_EQ(w.queued(), 0u);
}

TEST_F(ArtWorker, EpicAloneForADerivedName) {
  // No manifest: nothing sent, the day given back.
  aw::ArtBlock b = run(lib_entry("a", "Client", "C:\\Games\\Client.exe", true));
  EXPECT_EQ(b.fetch_state, "no_match");
  EXPECT_EQ(b.reason, std::string(aw::DERIVED_NAME_REASON));
  EXPECT_TRUE(canned.asked.empty());
  // Nothing was sent, so no attempt is noted. The second run below depends on this, as it uses the
  // same key at the same wall time and would otherwise be held back for a day.
  EXPECT_FALSE(record("a").contains("last_attempt_at"));
  // Epic answering 503: put back and counted.
  manifests["C:\\Games\\Client.exe"] = Json{{"display_name", "Runner"}, {"namespace", "ns1"}};
  // The search uses the manifest's display name "Runner", not the derived name "Client" from the
  // library entry.
  canned.answers[ea::search_url_for("Runner")] = status_answer(503);
  b = run(lib_entry("a", "Client", "C:\\Games\\Client.exe", true));
  EXPECT_EQ(b.reason, std::string(aw::DERIVED_NAME_REASON) +
                          " Epic answered but could not serve the request, so no cover was saved.");
  // Steam was not asked for this game, so no answer settles it, and a 503 puts it back. A request
  // did go out, though, and the attempt is therefore recorded.
  EXPECT_EQ(w.queued_keys(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(record("a")["last_attempt_at"], kWorkerNow);
}

TEST_F(ArtWorker, OversizedImagesSpendTheDayAndComeBack) {
  steam_title("Runner", "Runner", 10);
  // The status is 200, but the reading was stopped on this side at 5242880 bytes, which is 5 *
  // 1024 * 1024. Such an answer must not be taken for a missing image.
  gr::Response big;
  big.status = 200;
  big.local_limit = true;
  big.local_stop = std::string(gr::STOP_BYTES_WHILE_READING);
  big.error = "the answer is larger than 5242880 bytes";
  canned.answers[worker_image_url(10, "library_600x900.jpg")] = big;
  // The header is oversized too, so trying the second image cannot rescue the job.
  canned.answers[worker_image_url(10, "header.jpg")] = big;
  const aw::ArtBlock b = run(lib_entry("a", "Runner"));
  EXPECT_EQ(b.fetch_state, "deferred");
  EXPECT_EQ(b.reason,
            "The answer was larger than Tavrin will read, so it stopped reading. It will look for this cover "
            "again later.");
  EXPECT_EQ(record("a")["next_attempt_at"], kWorkerNow + 86400);
  // The job is queued again, but the ledger holds it back until the next day, so it does not fetch
  // the same large file over and over.
  EXPECT_EQ(w.queued_keys(), (std::vector<std::string>{"a"}));
}

TEST_F(ArtWorker, ThreeSilentGamesPauseTheSweep) {
  struct Case {
    std::optional<std::string> retry_after;
    double pause;
  };
  int ledgers = 0;
  // Without a Retry-After header the pause is 1800 seconds. A value of 7200 is followed as given,
  // 86400 is cut to the ceiling of 21600, and the date form is not read as seconds, so it gets the
  // default.
  for (const Case& c : {Case{std::nullopt, 1800}, Case{"7200", 7200}, Case{"86400", 21600},
                        Case{"Wed, 21 Oct 2026 07:28:00 GMT", 1800}}) {
    aw::GameArtWorker fresh;
    Canned silent;
    // Each case has its own worker and its own ledger file. With a shared ledger the three names
    // would already be waiting out their day in the second case.
    fresh.configure({{"clock", aw::WallClock([this] { return wall; })},
                     {"transport", aw::OptionalTransport(silent.transport())},
                     {"request_interval_s", aw::RequestInterval(0.0)},
                     {"store_path", aw::StorePath(w.state_path() + std::to_string(++ledgers) + ".json")}});
    for (const char* name : {"One", "Two", "Three"}) {
      gr::Response r = status_answer(503);
      // Just the third answer carries the header, the one that brings the count of silent games to
      // three and so sets the length of the pause.
      if (c.retry_after && std::string(name) == "Three") r.headers = {{"Retry-After", *c.retry_after}};
      silent.answers[worker_search_url(name)] = r;
      testing::LogCapture log;
      fresh.run_one(*aw::job_of(lib_entry(name, name)));
      EXPECT_EQ(fresh.entry(name).fetch_state, "deferred") << fresh.entry(name).reason;
    }
    EXPECT_EQ(fresh.stats().sweep_stops, 1u);
    // Tests both sides of the limit: one second before the end the sweep is still shut, and at the
    // exact end it is open.
    wall += c.pause - 1;
    EXPECT_FALSE(fresh.sweep_open());
    EXPECT_FALSE(fresh.next_job());  // not even a queued job runs
    wall += 1;
    EXPECT_TRUE(fresh.sweep_open());
    wall = kWorkerNow;
  }
}

TEST_F(ArtWorker, ASettledGameStartsTheSilentCountAgain) {
  for (const char* name : {"One", "Two", "Four", "Five"})
    canned.answers[worker_search_url(name)] = status_answer(503);
  // An empty result list is a proper answer, so it settles the game. The silent count goes 1, 2,
  // back to 0, then 1, 2 and does not reach the three that would pause the sweep.
  canned.answers[worker_search_url("Three")] = json_answer(R"({"total": 0, "items": []})");
  for (const char* name : {"One", "Two", "Three", "Four", "Five"}) run(lib_entry(name, name));
  EXPECT_EQ(w.stats().sweep_stops, 0u);
  EXPECT_TRUE(w.sweep_open());
}

// ---- Pacing ----

TEST_F(ArtWorker, ALaunchEndsTheWaitForTheSlotAndNothingIsSent) {
  w.configure({{"request_interval_s", aw::RequestInterval(2.0)}});
  EXPECT_TRUE(w.pace());  // the first goes at once
  bool second = true;
  // The second call has to wait for its two-second slot. The manual clock is not advanced in this
  // test, so nothing but the activity notice can end the wait.
  std::thread t([&] { second = w.pace(); });
  // Waits until the thread is really asleep, so that the notice arrives during the wait and not
  // before it.
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  w.notify_activity();
  // `second` is a plain bool written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_FALSE(second);
}

TEST_F(ArtWorker, ALaunchWhileTheFirstRequestWaitsGivesTheDayBack) {
  w.configure({{"request_interval_s", aw::RequestInterval(2.0)}});
  // Uses up the free first slot from the test itself, which forces the job below to sleep before
  // it has sent anything.
  ASSERT_TRUE(w.pace());  // the slot is taken: the job's first request must wait
  aw::ArtBlock b;
  std::thread t([&] { b = run(lib_entry("a", "Runner")); });
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  w.notify_activity();
  t.join();
  EXPECT_EQ(b.fetch_state, "deferred");
  EXPECT_EQ(b.reason, std::string(aw::PENDING_REASON));
  EXPECT_TRUE(canned.asked.empty());
  const Json r = record("a");
  // The day is reserved before the first request and handed back because none was sent. The job
  // itself returns to the queue, so the game is not lost.
  EXPECT_TRUE(r["next_attempt_at"].is_null());
  EXPECT_FALSE(r.contains("last_attempt_at"));
  EXPECT_EQ(w.queued_keys(), (std::vector<std::string>{"a"}));
}

// ---- The thread ----

TEST_F(ArtWorker, TheThreadStartsOnceAndStopsAtOnce) {
  // A gate that stays shut keeps the thread asleep between checks, so it takes no job while the
  // test looks at starting and stopping.
  w.configure({{"ready_probe", aw::Probe([] { return false; })}});
  EXPECT_TRUE(w.start());
  // A second start while the thread is running is refused and does not create another one.
  EXPECT_FALSE(w.start());
  EXPECT_TRUE(w.running());
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  // The thread sleeps on a clock that nobody advances, so stop() has to wake it; otherwise the
  // thread could not finish.
  EXPECT_TRUE(w.stop(10.0));
  EXPECT_FALSE(w.running());
  // Stopping a worker that is not running succeeds, and the stop is not final: the start after it
  // works again.
  EXPECT_TRUE(w.stop(1.0));
  EXPECT_TRUE(w.start());
  EXPECT_TRUE(w.stop(10.0));
}

}  // namespace
}  // namespace tavrin

// The game library's operations and learning state: the state of each shape
// of evidence, what a live capability adds or limits, recording launches and
// evidence, the manual add with its admission, hide, remove, preset records,
// the declared target, and the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/log_capture.h"
#include "game/game_library.h"
#include "support/exclusion_files.h"
#include "support/game_library_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game {
namespace {

namespace gl = game_library;
namespace fc = platform::sim::files_control;
using core::Json;

// Fixture for the tests below, built on GameLibrarySimTest. Its helpers are static because they
// hold nothing between tests: one makes an entry to feed straight into learning_state, one
// searches captured log lines, and one supplies the separator those lines use.
class GameLibraryTest : public testing::GameLibrarySimTest {
 protected:
  // Builds an entry by hand, so the learning state can be tested from evidence alone without
  // recording anything. Evidence maps a session id to its episode count. The second alias matters
  // later, where a capability names the game by it.
  static Json entry_with(const Json& evidence) {
    return Json{{"key", "hades"}, {"aliases", {"hades", "hades ii"}}, {"evidence", evidence}};
  }
  // Matches a whole message, not a part of it, so a changed word in the log text fails the test.
  // The messages are held in one local so that both iterators belong to the same vector.
  static bool logged(testing::LogCapture& logs, const std::string& message) {
    const std::vector<std::string> all = logs.messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // A spaced em dash, written as its three UTF-8 bytes so the expected text does not depend on how
  // the source file is encoded.
  static const std::string& dash() {
    static const std::string d = " \xE2\x80\x94 ";
    return d;
  }
};

// Walks the recurrence gate through its three states. Learned needs 3 episodes, 2 sessions, and no
// session supplying more than half of the evidence. Failing one of these keeps a game in learning,
// and a game without any episode stays at not_started.
TEST_F(GameLibraryTest, EvidenceMovesAGameFromNotStartedThroughLearningToLearned) {
  // One shape of evidence and the answer it must give. A null blocking means that list is not
  // checked for the case, while a null progress is itself the expected value.
  struct Case {
    Json evidence;
    const char* state;
    int observed;
    Json progress;
    const char* label;
    const char* detail_start;
    Json blocking;
  };
  // An empty list says that nothing is blocking, which differs from the null that skips the check.
  const Json none = Json::array();
  // Progress is the smaller of the episode and session fractions. One episode in one session gives
  // min(1/3, 1/2) = 0.3333; two or three episodes in one session stay at 1/2. With 2 + 1 both
  // counts are met but the share is 2/3, so progress is null rather than a misleading 1.0. With 2
  // + 2 the share is exactly 0.5 and passes, so the cap is inclusive. In the last row session d
  // adds to the sessions observed (4) but not to those that count (3).
  const Case cases[] = {
      {Json::object(), "not_started", 0, nullptr, "No learning data yet",
       "no play session has been recorded for this game yet", none},
      {Json{{"a", 0}}, "not_started", 1, nullptr, "No learning data yet",
       "1 session(s) recorded, none of which produced a qualifying observation yet", none},
      {Json{{"a", 1}}, "learning", 1, 0.3333, "1 of 3 episodes, 1 of 2 sessions",
       "1 of 3 episode(s) across 1 of 2 session(s); repeated observations do not establish a measured "
       "performance benefit",
       Json::array({"1 episode(s); 3 required", "1 session(s); 2 required",
                    "one session supplies 100% of the "
                    "evidence; the cap is 50%"})},
      {Json{{"a", 2}}, "learning", 1, 0.5, "2 of 3 episodes, 1 of 2 sessions",
       "2 of 3 episode(s) across 1 of 2", nullptr},
      {Json{{"a", 3}}, "learning", 1, 0.5, "3 of 3 episodes, 1 of 2 sessions",
       "3 of 3 episode(s) across 1 of 2", nullptr},
      {Json{{"a", 2}, {"b", 1}}, "learning", 2, nullptr, "3 of 3 episodes, 2 of 2 sessions",
       "the episode and session counts are met, but one session supplies 67% of the evidence and the cap is "
       "50%",
       Json::array({"one session supplies 67% of the evidence; the cap is 50%"})},
      {Json{{"a", 2}, {"b", 2}}, "learned", 2, 1.0, "Patterns observed",
       "recurrence gate cleared: 4 episode(s) across 2 session(s); repeated observations", none},
      {Json{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 0}}, "learned", 4, 1.0, "Patterns observed",
       "recurrence gate cleared: 3 episode(s) across 3 session(s)", none},
  };
  for (const Case& c : cases) {
    // Names the evidence in a failure, since all cases share the same expectations.
    SCOPED_TRACE(c.evidence.dump());
    const Json s = gl::learning_state(entry_with(c.evidence));
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["sessions_observed"], c.observed);
    EXPECT_EQ(s["progress"], c.progress);
    EXPECT_EQ(s["label"], c.label);
    // Only the start of the detail is compared, so a case can leave out the closing words that
    // several details share. Those words are checked further down.
    EXPECT_EQ(s["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << s["detail"];
    if (!c.blocking.is_null()) {
      EXPECT_EQ(s["blocking"], c.blocking);
    }
    // No capability was passed, so the key must be missing altogether, not present with a null.
    EXPECT_FALSE(s.contains("limit"));
    EXPECT_EQ(s["needs"], (Json{{"episodes", 3}, {"sessions", 2}, {"max_session_share", 0.5}}));
    // Sessions that produced no episodes are observed but do not count. A game with {a: 0}
    // therefore reports one session observed while its episode and session figures stay null.
    const bool counted = std::string(c.state) != "not_started";
    // Absent is never written as 0.
    for (const char* field : {"episodes", "sessions", "largest_session_share", "progress_basis", "gate"})
      EXPECT_EQ(s[field].is_null(), !counted) << field;
    if (counted) {
      EXPECT_EQ(s["evidence_stage"], std::string(c.state) == "learned" ? "observed" : "collecting");
      EXPECT_EQ(s["gate"]["episodes"], s["episodes"]);
      // The detail is the progress basis with the caveat about performance benefit added, so the
      // two texts cannot drift apart without failing here.
      EXPECT_EQ(s["progress_basis"].get<std::string>() +
                    "; repeated observations do not establish a measured "
                    "performance benefit",
                s["detail"]);
    } else {
      EXPECT_FALSE(s.contains("evidence_stage"));
    }
  }
  const Json shared = gl::learning_state(entry_with(Json{{"a", 2}, {"b", 1}}));
  // The share is rounded to four places: 2 of 3 episodes gives 0.6667.
  EXPECT_EQ(shared["largest_session_share"], 0.6667);
  // Pins both the set of keys and their order, so adding, dropping or moving a field is a visible
  // change to the answer.
  std::vector<std::string> keys;
  for (auto it = shared.begin(); it != shared.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "label", "detail", "evidence_stage", "episodes",
                                            "sessions", "largest_session_share", "progress", "progress_basis",
                                            "sessions_observed", "needs", "blocking", "gate"}));
}

// A capability says what can be measured at present. It turns a game with sessions but no episodes
// into limited, attaches a limit to the other states, and gives way only to a storage failure.
TEST_F(GameLibraryTest, ACapabilityLimitsWhatCannotBeLearnedWithoutErasingWhatWas) {
  // Both frame capture and collection are closed here, so the answer has to combine two reasons.
  // The first blocker repeats frame_limit, which shows below that its remedy is not given twice.
  const Json closed = {{"frame_limit", "not_elevated"},
                       {"frame_blockers", {"not_elevated", "presentmon_absent"}},
                       {"collection_limit", "user_opted_out"},
                       {"tier", "t2_system_counters"},
                       {"evaluated_at", 1700000000.5}};
  // One session without an episode would be not_started by itself; the closed capability makes it
  // limited.
  const Json limited = gl::learning_state(entry_with(Json{{"a", 0}}), closed);
  EXPECT_EQ(limited["state"], "limited");
  // The label joins the two headlines, frames first, whereas the detail gives the cause for frames
  // alone.
  EXPECT_EQ(limited["label"], "Frame capture is off - Situational learning is turned off");
  EXPECT_EQ(limited["detail"],
            "Reading frame times needs Tavrin to be running as administrator, and it is not.");
  for (const char* field : {"episodes", "sessions", "largest_session_share", "progress", "progress_basis"})
    EXPECT_TRUE(limited[field].is_null()) << field;
  const Json& limit = limited["limit"];
  // The remedies come in another order than the label: collection first, then the frame limit,
  // then the blockers left over. Because not_elevated is already covered by the second sentence,
  // only the missing helper is added at the end.
  EXPECT_EQ(limit["what_would_change_it"],
            "Switch situational learning on in Tavrin's settings. Start Tavrin as administrator. Frame "
            "capture also "
            "needs the bundled frame-timing helper, which is missing.");
  EXPECT_EQ(limit["cannot_learn"],
            Json::array({"Individual stutters, and when they happen", "Sustained slowdowns during play",
                         "Loading transitions", "The shape of this game's pacing",
                         "Frame-time baselines, averages and 1% lows",
                         "Whether a change measurably improved anything"}));
  EXPECT_EQ(limit["blockers"], Json::array({"not_elevated", "presentmon_absent"}));
  EXPECT_EQ(limit["still_learning"],
            Json::array({"This game's average CPU, GPU and memory use across sessions"}));
  EXPECT_EQ(limit["frames"]["code"], "not_elevated");
  EXPECT_EQ(limit["collection"]["headline"], "Situational learning is turned off");
  // Both limits have a known code, so there is no undetermined reason to report.
  EXPECT_TRUE(limit["undetermined"].is_null());
  EXPECT_EQ(limit["tier"], "t2_system_counters");
  EXPECT_EQ(limit["evaluated_at"], 1700000000.5);
  EXPECT_TRUE(limit["reason_available"].get<bool>());

  // A ceiling never erases evidence already earned; a game with no session
  // keeps its own answer and carries the limit too.
  const Json learned = gl::learning_state(entry_with(Json{{"a", 2}, {"b", 2}}), closed);
  EXPECT_EQ(learned["state"], "learned");
  EXPECT_EQ(learned["progress"], 1.0);
  EXPECT_EQ(learned["episodes"], 4);
  // The same limit is attached whatever the evidence, so comparing it with the earlier one covers
  // all its fields at once.
  EXPECT_EQ(learned["limit"], limit);
  const Json fresh = gl::learning_state(entry_with(Json::object()), closed);
  EXPECT_EQ(fresh["state"], "not_started");
  EXPECT_EQ(fresh["limit"], limit);

  // A store that could not be written outranks every answer.
  for (const Json& evidence : {Json::object(), Json{{"a", 2}, {"b", 2}}}) {
    // Tried with no evidence and with evidence that would otherwise be learned, so neither end of
    // the range can hide the failure. Progress and limit are null even though a frame limit was
    // passed.
    const Json s =
        gl::learning_state(entry_with(evidence), Json{{"storage_ok", false}, {"frame_limit", "unknown"}});
    EXPECT_EQ(s["state"], "storage_degraded");
    EXPECT_EQ(s["label"], "Learning data could not be saved");
    EXPECT_TRUE(s["progress"].is_null());
    EXPECT_TRUE(s["limit"].is_null());
  }
  // A storage_ok that is not a boolean counts as a failure. Leaving the field out does not, as the
  // capability with both limits above shows.
  EXPECT_EQ(gl::learning_state(entry_with(Json::object()), Json{{"storage_ok", "no"}})["state"],
            "storage_degraded");
  EXPECT_EQ(gl::learning_state(entry_with(Json::object()), Json{{"storage_ok", true}})["state"],
            "not_started");

  // Nothing closed, sessions without an observation: the reason is not known,
  // and nothing is guessed.
  const Json open = {{"tier", "t1_frames_etw"}};
  // This capability names a tier but closes nothing, so the only sign of a problem is a session
  // that yielded no episode.
  const Json undetermined = gl::learning_state(entry_with(Json{{"a", 0}}), open);
  EXPECT_EQ(undetermined["state"], "limited");
  EXPECT_EQ(undetermined["label"], "Nothing has been learned from this game yet");
  EXPECT_FALSE(undetermined["limit"]["reason_available"].get<bool>());
  EXPECT_EQ(undetermined["limit"]["undetermined"]["code"], "unknown");
  EXPECT_EQ(undetermined["limit"]["what_would_change_it"], "Not enough is known to say.");
  EXPECT_TRUE(undetermined["limit"]["cannot_learn"].empty());
  // Without a stated limit, neither a game with no sessions nor one that already has an episode
  // gets a limit made up for it.
  EXPECT_FALSE(gl::learning_state(entry_with(Json::object()), open).contains("limit"));
  EXPECT_FALSE(gl::learning_state(entry_with(Json{{"a", 1}}), open).contains("limit"));
  // A capability that is not an object is ignored, so the game keeps the answer its evidence
  // gives.
  EXPECT_FALSE(gl::learning_state(entry_with(Json::object()), "not a capability").contains("limit"));
}

// Capability data is filtered before it reaches a card: findings about another game are withheld,
// texts and names are bounded, and unknown codes are replaced.
TEST_F(GameLibraryTest, ACapabilityIsCheckedBeforeAnyOfItShows) {
  const Json anticheat = {
      {"frame_limit", "kernel_anticheat"},
      {"frame_blockers", {"kernel_anticheat", "capture_policy_unverified", "not_elevated"}},
      {"capture_mode", "blocked_kernel_ac"},
      {"capture_reason", "EasyAntiCheat is running"},
      {"detected", {"EasyAntiCheat"}}};
  // Only the game key differs from the base capability, so differences in the result come from
  // whom the finding belongs to.
  Json other = anticheat;
  other["game_key"] = "Another Game";
  const Json theirs = gl::learning_state(entry_with(Json{{"a", 0}}), other)["limit"];
  EXPECT_EQ(theirs["frames"]["code"], "unknown");
  EXPECT_EQ(
      theirs["frames"]["cause"],
      "The reason is unavailable. Tavrin could not determine what is limiting this right now, and does not "
      "guess.");
  EXPECT_TRUE(theirs["capture_mode"].is_null());
  EXPECT_TRUE(theirs["detected"].empty());
  // The anti-cheat and capture policy codes both become unknown and are merged into one entry.
  // Elevation is not about a particular game, so not_elevated survives.
  EXPECT_EQ(theirs["blockers"], Json::array({"unknown", "not_elevated"}));
  EXPECT_FALSE(theirs["reason_available"].get<bool>());

  // The game may be named by an alias, not just its key, and in different letter case. The
  // findings withheld above must now all come through.
  Json own = anticheat;
  own["game_key"] = "HADES II";  // one of this game's aliases once normalised
  const Json mine = gl::learning_state(entry_with(Json{{"a", 0}}), own)["limit"];
  EXPECT_EQ(mine["frames"]["code"], "kernel_anticheat");
  // An accepted capture_reason replaces the stock explanation for the code.
  EXPECT_EQ(mine["frames"]["cause"], "EasyAntiCheat is running");
  EXPECT_EQ(mine["capture_mode"], "blocked_kernel_ac");
  EXPECT_EQ(mine["detected"], Json::array({"EasyAntiCheat"}));
  EXPECT_EQ(
      mine["what_would_change_it"],
      "An anti-cheat vendor verifying Tavrin. Nothing you can switch on here. Frame capture also needs a "
      "capture decision that verifies as Tavrin's own and Tavrin to be running as administrator.");

  // One candidate capture_reason and whether it may be shown word for word.
  struct Field {
    const char* what;
    Json value;
    bool kept;
  };
  // The length limit is inclusive: 512 characters are kept and 513 are not. Line breaks and tabs
  // are allowed, but a NUL or a C1 control is refused, as are blank text and a value that is not a
  // string. The NUL case passes its length of 9, since a plain literal would end at the NUL.
  const Field reasons[] = {
      {"a NUL", std::string("held\0back", 9), false},
      {"513 characters", std::string(513, 'r'), false},
      {"512 characters", std::string(512, 'r'), true},
      {"line breaks and tabs", "one\r\ntwo\tthree", true},
      {"a C1 control", "bad \xC2\x85 text", false},
      {"blanks", "   ", false},
      {"a number", 7, false},
  };
  for (const Field& f : reasons) {
    // No game_key is given, and an acceptable reason is still shown. The filter acts on a key that
    // names a different game, not on a missing one.
    Json cap = {{"frame_limit", "capture_over_budget"}, {"capture_reason", f.value}};
    const Json frames = gl::learning_state(entry_with(Json{{"a", 0}}), cap)["limit"]["frames"];
    EXPECT_EQ(frames["cause"] == f.value, f.kept) << f.what;
  }
  Json names = Json::array();
  // The second name is 129 characters long and so must be dropped, while the others are short and
  // numbered so the survivors can be told apart.
  for (int i = 0; i < 10; ++i) names.push_back(i == 1 ? std::string(129, 'n') : "AC" + std::to_string(i));
  const Json listed = gl::learning_state(entry_with(Json{{"a", 0}}),
                                         Json{{"frame_limit", "unknown"}, {"detected", names}})["limit"];
  // The list is cut to its first eight entries before the long name is dropped, which leaves
  // seven. Cutting after dropping would have let AC8 in as well.
  EXPECT_EQ(listed["detected"], Json::array({"AC0", "AC2", "AC3", "AC4", "AC5", "AC6", "AC7"}));

  // An unrecognised code is never shown raw; a bad tier or time is dropped.
  const Json odd =
      gl::learning_state(entry_with(Json{{"a", 0}}), Json{{"collection_limit", "bogus"},
                                                          {"frame_blockers", {"bogus", "unknown"}},
                                                          {"tier", "t9"},
                                                          {"evaluated_at", 4000000000.0}})["limit"];
  EXPECT_EQ(odd["collection"]["code"], "unknown");
  EXPECT_EQ(odd["collection"]["headline"], "Learning is limited on this game");
  // Blockers alone do not create a frames reason; that takes a frame_limit.
  EXPECT_TRUE(odd["frames"].is_null());
  // The unrecognised code turns into unknown and merges with the unknown already in the list.
  EXPECT_EQ(odd["blockers"], Json::array({"unknown"}));
  EXPECT_TRUE(odd["tier"].is_null());
  EXPECT_TRUE(odd["evaluated_at"].is_null());
  EXPECT_TRUE(odd["cannot_learn"].empty());
  EXPECT_EQ(odd["what_would_change_it"],
            "Not enough is known to say. Frame capture also needs something Tavrin could not identify.");
}

// Evidence is kept as one count per session. A valid call replaces that session's count, and a
// refused call logs its reason and leaves the saved library untouched.
TEST_F(GameLibraryTest, EvidenceIsRecordedPerSessionAndRefusedWithoutOne) {
  ASSERT_TRUE(gl::record_evidence("Hades", "a", 3));
  // The second call for session a replaces 3 with 1. Adding them would give 4 here and let
  // repeated reports inflate the evidence.
  const Json again = *gl::record_evidence("Hades", "a", 1);
  EXPECT_EQ(again["learning"]["episodes"], 1);
  EXPECT_EQ(again["session_count"], 0);  // evidence is no launch
  EXPECT_TRUE(again["first_seen"].is_null());
  // A fractional number is cut down, not rounded: 2.9 becomes 2, so the total is 1 + 2 = 3.
  EXPECT_EQ(gl::record_evidence("Hades", "b", 2.9)->at("learning")["episodes"], 3);
  // Text holding a whole number is accepted with blanks around it, giving 3 + 4 = 7. Text such as
  // 1.5 is refused further down, although the number 2.9 was taken.
  EXPECT_EQ(gl::record_evidence("Hades", "c", " 4 ")->at("learning")["episodes"], 7);

  // One refused call with its exact log line. The game and session are optional so that a missing
  // value can be told from an empty one.
  struct Refusal {
    std::optional<std::string> game;
    std::optional<std::string> session;
    Json count;
    std::string message;
  };
  const std::string prefix = "game_library: record_evidence for 'Hades' ";
  // Missing and empty session ids give the same message. Text is quoted in the log, and a boolean
  // or null is written as True or None, so these spellings are part of the expected text.
  const Refusal refusals[] = {
      {std::nullopt, "d", 1,
       "game_library: record_evidence called with no game name and no executable path" + dash() +
           "nothing recorded"},
      {"Hades", std::nullopt, 1,
       prefix + "has no session id" + dash() +
           "nothing recorded (the gate counts sessions, so an unattributed episode cannot be used)"},
      {"Hades", "", 1,
       prefix + "has no session id" + dash() +
           "nothing recorded (the gate counts sessions, so an unattributed episode cannot be used)"},
      {"Hades", "d", -1, prefix + "got a negative episode count -1" + dash() + "nothing recorded"},
      {"Hades", "d", "many", prefix + "got a non-numeric episode count 'many'" + dash() + "nothing recorded"},
      {"Hades", "d", "1.5", prefix + "got a non-numeric episode count '1.5'" + dash() + "nothing recorded"},
      {"Hades", "d", true, prefix + "got a non-numeric episode count True" + dash() + "nothing recorded"},
      {"Hades", "d", nullptr, prefix + "got a non-numeric episode count None" + dash() + "nothing recorded"},
  };
  // Taken after the accepted calls and compared after the refusals, to show that not even a
  // rewrite with altered content took place.
  const std::optional<std::string> before = library_text();
  for (const Refusal& r : refusals) {
    // A fresh capture for each refusal, so a message logged by an earlier case cannot satisfy a
    // later one.
    testing::LogCapture logs;
    EXPECT_FALSE(gl::record_evidence(r.game, r.session, r.count)) << r.message;
    EXPECT_TRUE(logged(logs, r.message)) << r.message;
  }
  EXPECT_EQ(library_text(), before);
  testing::LogCapture logs;
  // This name has no characters that survive normalisation, so it has no key to be stored under.
  // The count below includes hidden rows, and Hades is still the sole one.
  EXPECT_FALSE(gl::record_evidence("\xE6\x97\xA5\xE6\x9C\xAC", "d", 1));
  EXPECT_EQ(gl::library(true).size(), 1u);
}

// Launches need a name or a path that yields a key. Each one raises the count and the last played
// time, and a launch of a launcher or helper hides its own row.
TEST_F(GameLibraryTest, LaunchesAreCountedAndLauncherRowsPutAway) {
  testing::LogCapture logs;
  EXPECT_FALSE(gl::record_launch(std::nullopt));
  EXPECT_FALSE(gl::record_launch("", ""));
  EXPECT_TRUE(logged(logs, "game_library: record_launch called with no game name and no executable path" +
                               dash() + "nothing recorded"));
  EXPECT_FALSE(gl::record_launch("\xE6\x97\xA5\xE6\x9C\xAC"));
  EXPECT_TRUE(logged(logs, "game_library: '\xE6\x97\xA5\xE6\x9C\xAC' normalizes to an empty key" + dash() +
                               "nothing recorded"));
  // Hidden rows are included in this check, so a refused launch cannot have left one behind
  // unseen.
  EXPECT_TRUE(gl::library(true).empty());

  // The first answer is kept as a baseline for the times in the second one.
  const Json first = *gl::record_launch("Hades", "C:\\Games\\Hades\\Hades.exe", 812);
  EXPECT_TRUE(logged(logs, "game_library: launch #1 of Hades (pid 812)"));
  ASSERT_TRUE(gl::hide("Hades").done);
  // Moves the simulated clock on by five seconds, so the later launch has a strictly greater time
  // and the comparison below does not rest on how fast the test runs.
  platform::sim::clock_control().step_wall_ns(5'000'000'000);
  const Json second = *gl::record_launch("Hades");
  EXPECT_EQ(second["session_count"], 2);
  EXPECT_GT(second["last_played"].get<double>(), first["last_played"].get<double>());
  EXPECT_EQ(second["first_seen"], first["first_seen"]);
  EXPECT_TRUE(second["hidden"].get<bool>());  // the user's choice outranks the detector
  // Hides apply to the default listing, so the library looks empty although Hades is still stored.
  EXPECT_TRUE(gl::library().empty());

  // With no name given, the row takes its name from the executable.
  const Json steam = *gl::record_launch(std::nullopt, "C:\\Program Files (x86)\\Steam\\steam.exe");
  EXPECT_TRUE(steam["hidden"].get<bool>());
  EXPECT_TRUE(logged(logs, "game_library: steam is a launcher or helper, so its row is hidden"));
  // A launcher's row of its own name is no game's: shown again, the next
  // launch puts it away again.
  ASSERT_TRUE(gl::unhide("steam").done);
  // The folder differs from the first launch, but the executable's name leads to the same row.
  EXPECT_TRUE(gl::record_launch(std::nullopt, "C:\\Steam\\steam.exe")->at("hidden").get<bool>());
}

// Covers the accepted kinds of value, the difference between cleared and never set, and what
// happens when the choice cannot be saved.
TEST_F(GameLibraryTest, TheTargetIsAWholeNumberFromTwentyFourToOneThousandOrACleared) {
  gl::record_launch("Hades");
  const std::string range = "the target must be a whole number from 24 to 1000 FPS, or null to clear it";
  // The type is checked as well as the range. 60.0 is refused although it is whole, because it is
  // a floating-point value, and neither a boolean nor text is converted.
  for (const Json& bad : {Json(23), Json(1001), Json(true), Json(60.5), Json(60.0), Json("60")}) {
    const gl::Answer a = gl::set_target_fps("Hades", bad);
    EXPECT_FALSE(a.done) << bad;
    EXPECT_EQ(a.outcome, gl::Outcome::target_refused);
    EXPECT_EQ(a.message, range);
  }
  EXPECT_EQ(gl::set_target_fps("Hades", 144).message, "Hades: target 144 FPS");
  // Lookup normalises its argument, so the executable name and the upper-case name below both
  // reach the same game.
  EXPECT_EQ(gl::target_fps("hades.exe"), 144);
  EXPECT_EQ(gl::get("HADES")->at("target_fps"), 144);
  EXPECT_EQ(gl::set_target_fps("Hades", nullptr).message, "Hades: target cleared");
  EXPECT_FALSE(gl::target_fps("Hades").has_value());
  Json row;
  // Reads the saved file, because the listing does not carry the time of the choice. The local
  // keeps the document alive while the loop walks through its games.
  const Json doc = library_file();
  for (const Json& r : doc["games"])
    if (r["key"] == "hades") row = r;
  // A row that was not found would also read as null here, so it is the number on the next line
  // that proves the search succeeded.
  EXPECT_TRUE(row["target_fps"].is_null());
  EXPECT_TRUE(row["target_fps_updated_at"].is_number());  // a clear is a choice
  EXPECT_EQ(gl::set_target_fps("It's Nothing", 60).message, "'It's Nothing' is not in the library");
  EXPECT_FALSE(gl::target_fps("Unknown").has_value());

  // Denies access to the folder so the next save fails. It is asserted because, without the
  // denial, the messages below would come from an ordinary save.
  ASSERT_EQ(fc::set_access_denied(platform::winpath::parent(library_path()), true), 0u);
  const gl::Answer unsaved = gl::set_target_fps("Hades", 60);
  // Done reports that the change took effect in memory. The failed save shows in the message
  // alone, and the new target is in use until a restart.
  EXPECT_TRUE(unsaved.done);
  EXPECT_EQ(
      unsaved.message,
      "Hades: target 60 FPS kept in memory, but it could NOT be saved and will be lost when Tavrin restarts");
  EXPECT_EQ(gl::target_fps("Hades"), 60);
  // Access is given back at the end, so that the denial does not outlast this check.
  ASSERT_EQ(fc::set_access_denied(platform::winpath::parent(library_path()), false), 0u);
}

// Checks the texts the user sees, for changes that are saved, changes that alter nothing, and
// changes that could not be written.
TEST_F(GameLibraryTest, RemoveHideAndPresetRecordsAnswerWithTheirTexts) {
  gl::record_launch("Hades");
  EXPECT_EQ(gl::hide("Nope").message, "'Nope' is not in the library");
  EXPECT_EQ(gl::unhide("Hades").message, "Hades is already visible");
  EXPECT_EQ(gl::hide("Hades").message, "Hades was hidden");
  EXPECT_EQ(gl::hide("Hades").message, "Hades is already hidden");
  // Repeating a hide is not done, unlike a hide that worked in memory but could not be saved.
  EXPECT_FALSE(gl::hide("Hades").done);
  EXPECT_EQ(gl::unhide("Hades").message, "Hades was shown again");

  const std::string malformed =
      "the settings record is malformed (needs a title and a state of applied, restored or backup_only)";
  // The first record lacks a title and the second has a state outside the three allowed, and both
  // get the same message.
  EXPECT_EQ(gl::record_config_preset("Hades", Json{{"state", "applied"}}).message, malformed);
  EXPECT_EQ(gl::record_config_preset("Hades", Json{{"title", "Hades"}, {"state", "edited"}}).message,
            malformed);
  EXPECT_EQ(gl::record_config_preset("Nope", nullptr).message, "'Nope' is not in the library");
  const gl::Answer saved =
      gl::record_config_preset("Hades", Json{{"title", "Hades"}, {"state", "restored"}, {"restored_at", 12}});
  EXPECT_EQ(saved.message, "Hades: settings record saved");
  EXPECT_EQ(gl::get("Hades")->at("config_preset")["restored_at"], 12.0);
  // Null is a valid record that clears the old one, so it is not reported as malformed.
  EXPECT_EQ(gl::record_config_preset("Hades", nullptr).message, "Hades: settings record saved");
  EXPECT_TRUE(gl::get("Hades")->at("config_preset").is_null());

  const std::string folder = platform::winpath::parent(library_path());
  // From here on the changes work in memory while each save fails. The texts differ in what a
  // restart would do: a hidden or shown row reverts, a settings record is lost, and a removed game
  // comes back.
  ASSERT_EQ(fc::set_access_denied(folder, true), 0u);
  const std::string lost = ", but the change could NOT be saved" + dash();
  EXPECT_EQ(gl::hide("Hades").message,
            "Hades was hidden in memory" + lost + "it will revert when Tavrin restarts");
  EXPECT_EQ(gl::unhide("Hades").message,
            "Hades was shown again in memory" + lost + "it will revert when Tavrin restarts");
  EXPECT_EQ(gl::record_config_preset("Hades", Json{{"title", "Hades"}, {"state", "applied"}}).message,
            "Hades: settings record kept in memory, but it could NOT be saved and will be lost when Tavrin "
            "restarts");
  const gl::Answer removed = gl::remove("Hades");
  EXPECT_TRUE(removed.done);
  EXPECT_EQ(removed.message,
            "Hades was removed from the library in memory" + lost + "it will come back when Tavrin restarts");
  ASSERT_EQ(fc::set_access_denied(folder, false), 0u);

  // Gives the game evidence again after its removal above, so the last check can show that a
  // removal takes the evidence with it.
  gl::record_evidence("Hades", "s", 2);
  gl::record_launch("Hades");
  EXPECT_EQ(gl::remove("hades").message, "Hades was removed from the library");
  EXPECT_EQ(gl::remove("hades").message, "'hades' is not in the library");
  // Launched again, it starts over without its evidence.
  EXPECT_EQ(gl::record_launch("Hades")->at("learning")["sessions_observed"], 0);
}

// A hand-picked path goes through admission before anything is stored. The status tells apart a
// refusal (400), an unreadable library (409) and a failed save (500).
TEST_F(GameLibraryTest, AGameAddedByHandMustBeTheGameItself) {
  const std::string refused = "Choose the game itself, not Windows, a launcher or a helper.";
  // Covers system programs, a launcher, names that mark a setup or configuration tool, a character
  // Windows does not allow in file names, and a path with no file name. All share one message.
  for (const char* path : {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                           "C:\\Program Files (x86)\\Steam\\steam.exe", "D:\\Games\\Hades\\HadesSetup.exe",
                           "D:\\Games\\Hades\\gameconfig.exe", "C:\\Windows\\System32\\cmd.exe",
                           "C:\\Windows\\explorer.exe", "D:\\Games\\bad name?.exe", "D:\\Games\\"}) {
    const gl::AddAnswer a = gl::add_selected_game(path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.outcome, gl::AddOutcome::refused);
    EXPECT_EQ(a.body, (Json{{"ok", false}, {"message", refused}})) << path;
  }
  EXPECT_TRUE(gl::library(true).empty());

  const gl::AddAnswer added = gl::add_selected_game("D:\\Games\\Hades\\Hades.exe");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body,
            (Json{{"ok", true}, {"key", "hades"}, {"exe", "Hades.exe"}, {"already_present", false}}));
  // Adding the same game twice succeeds and says it was there already, rather than making a second
  // row.
  EXPECT_TRUE(gl::add_selected_game("D:\\Games\\Hades\\Hades.exe").body["already_present"].get<bool>());
  const Json hades = *gl::get("Hades.exe");
  EXPECT_EQ(hades["session_count"], 0);  // no launch, count or evidence is made up
  EXPECT_TRUE(hades["last_played"].is_null());
  EXPECT_EQ(hades["name"], "Hades");

  // A failed save puts the library back as it was.
  const std::string folder = platform::winpath::parent(library_path());
  ASSERT_EQ(fc::set_access_denied(folder, true), 0u);
  const gl::AddAnswer unsaved = gl::add_selected_game("D:\\Games\\Celeste\\Celeste.exe");
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.body["message"], "The game library could not be saved. Try again.");
  // The new row must be gone from memory too, unlike a hide or a target, which stay in effect
  // after a failed save. The status below still counts Hades alone.
  EXPECT_FALSE(gl::get("Celeste"));
  EXPECT_EQ(gl::store_status().games, 1);
  EXPECT_EQ(gl::store_status().write_ok, false);
  // Access must be back before the next add, which is meant to fail on the user's rule and not on
  // the save.
  ASSERT_EQ(fc::set_access_denied(folder, false), 0u);

  // The user's own rules are read fresh.
  testing::put_exclusion_rules(Json{{"celeste.exe", testing::stored_exclusion_rule("Celeste.exe", true)}});
  EXPECT_EQ(gl::add_selected_game("D:\\Games\\Celeste\\Celeste.exe").status, 400);

  // A library whose last load dropped rows is not added to, even after saves.
  put_library_json(Json{{"schema", 1}, {"games", {Json{{"key", "hades"}}, Json{{"name", "no key"}}}}});
  gl::reload();
  gl::record_launch("Hades");
  const gl::AddAnswer conflict = gl::add_selected_game("D:\\Games\\Ori\\Ori.exe");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body["message"], "The game library could not be read. Existing records were kept.");
}

// The list for the watcher is worked out again at each call, from the games added by hand, whether
// they are hidden, and the current exclusion rules.
TEST_F(GameLibraryTest, HandAddedGamesStillAdmissibleAreHandedToTheWatcher) {
  for (const char* path :
       {"D:\\Games\\Hades\\Hades.exe", "D:\\Games\\Celeste\\Celeste.exe", "D:\\Games\\Ori\\Ori.exe"})
    ASSERT_EQ(gl::add_selected_game(path).status, 200) << path;
  // This game has an executable path but came from a launch, so it must not appear in the list.
  gl::record_launch("Played Only", "D:\\Games\\Played\\Played.exe");
  EXPECT_EQ(gl::manually_added_exes(), (std::vector<std::string>{"Hades.exe", "Celeste.exe", "Ori.exe"}));
  ASSERT_TRUE(gl::hide("Ori").done);
  // Hiding removes Ori and the rule removes Celeste, so one check covers both reasons.
  testing::put_exclusion_rules(Json{{"celeste.exe", testing::stored_exclusion_rule("celeste.exe", true)}});
  EXPECT_EQ(gl::manually_added_exes(), (std::vector<std::string>{"Hades.exe"}));
  // A rule store that cannot be read admits nothing.
  testing::put_exclusion_file("{broken");
  EXPECT_TRUE(gl::manually_added_exes().empty());
}

// Checks the order of the listing, which capability each row receives, the exact fields, and that
// changing a returned row does not alter the library.
TEST_F(GameLibraryTest, TheListingPutsRecentPlayFirstAndHandsOutCopiesOnly) {
  // With the clock under manual control, times change only when stepped. Alpha, Beta and Gamma are
  // launched one second apart, and Alpha again last, which makes the order certain.
  platform::sim::clock_control().set_manual(true);
  ASSERT_EQ(gl::add_selected_game("D:\\Games\\Ori\\Ori.exe").status, 200);
  for (const char* game : {"Alpha", "Beta", "Gamma"}) {
    gl::record_launch(game);
    platform::sim::clock_control().step_wall_ns(1'000'000'000);
  }
  gl::record_launch("Alpha");
  // Two episodes in each of two sessions clear the gate, so Gamma is learned when its capability
  // is looked at below.
  gl::record_evidence("Gamma", "s1", 2);
  gl::record_evidence("Gamma", "s2", 2);
  ASSERT_TRUE(gl::hide("Beta").done);

  std::vector<std::string> order;
  for (const Json& e : gl::library()) order.push_back(e["key"]);
  // Ori was added by hand and never launched, so having no last played time puts it at the end,
  // although it was stored first.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "gamma", "ori"}));
  order.clear();
  for (const Json& e : gl::library(true)) order.push_back(e["key"]);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "gamma", "beta", "ori"}));

  // Each game's own capability, found under its key or an alias, never lands
  // on another card.
  const Json machine = {{"collection_limit", "user_opted_out"}};
  // Gamma has its own entry, Ori has a null one, and the last belongs to no game. If that last one
  // reached a card, its state would be storage_degraded.
  const Json capabilities = {{"gamma", {{"frame_limit", "capture_over_budget"}}},
                             {"ori", nullptr},
                             {"not a game", {{"storage_ok", false}}}};
  const std::vector<Json> listed = gl::library(false, machine, capabilities);
  // Alpha has no entry of its own and falls back to the capability for the whole machine.
  EXPECT_EQ(listed[0]["learning"]["limit"]["collection"]["code"], "user_opted_out");
  EXPECT_TRUE(listed[0]["learning"]["limit"]["frames"].is_null());
  EXPECT_EQ(listed[1]["learning"]["state"], "learned");
  EXPECT_EQ(listed[1]["learning"]["limit"]["frames"]["code"], "capture_over_budget");
  // A game's own capability replaces the machine's rather than merging with it, so the collection
  // limit is absent here.
  EXPECT_TRUE(listed[1]["learning"]["limit"]["collection"].is_null());
  // A null entry counts as having none, so Ori falls back to the machine as well.
  EXPECT_EQ(listed[2]["learning"]["limit"]["collection"]["code"], "user_opted_out");

  const std::vector<std::string> fields = {
      "key",           "name",   "name_is_derived", "exe",      "exe_path",      "first_seen", "last_played",
      "session_count", "hidden", "aliases",         "learning", "config_preset", "target_fps"};
  // Hidden rows are included, so the field order is checked for them too.
  for (Json e : gl::library(true)) {
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, fields);
    // Alters the row after its fields are checked. The reads from get below must still show the
    // stored values, with one alias and the game not hidden.
    e["aliases"].push_back("tampered");
    e["hidden"] = true;
  }
  EXPECT_EQ(gl::get("Alpha")->at("aliases"), Json::array({"alpha"}));
  EXPECT_FALSE(gl::get("Alpha")->at("hidden").get<bool>());
  EXPECT_EQ(gl::get("Alpha")->at("session_count"), 2);
  EXPECT_FALSE(gl::get("Nope"));
}

}  // namespace
}  // namespace tavrin::game

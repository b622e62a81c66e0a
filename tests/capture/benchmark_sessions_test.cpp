// The benchmark session store: what a damaged, hand-edited or stale file lists
// as (and that it stays on disk untouched), the index as a cache rebuilt from
// the files, the page bounds, the one-way life of a session and its runs, and
// the artifact side files with their sizes, references and deletion rules.
#include "capture/benchmark_sessions.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log_hook.h"
#include "core/paths.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::benchmark_sessions {
namespace {

namespace sim = platform::sim;
namespace wp = platform::winpath;

// Checks the session store through its public calls and by writing its files directly. Sessions
// are made under a hand-driven clock that starts at this time in nanoseconds, so their ids and
// order follow the ticks. A test then adds runs or artifacts, finishes the session and reads it
// back, or changes the session file, index or side file between two calls to see how the store
// answers. Log lines are gathered in the fixture, since a refused path or a rebuilt index is also
// reported there.
constexpr std::int64_t kStart = 1'800'000'000'000'000'000;

class BenchmarkSessionsTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim::clock_control().set_manual(true);
    sim::clock_control().set_wall_ns(kStart);
    // The sink captures this, so TearDown has to put the previous one back before the fixture
    // goes. The lock guards logs_ between the sink and the two lookup helpers.
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard guard(lock_);
      logs_.push_back(r.message);
    });
  }
  void TearDown() override {
    core::log_hook::set_sink(previous_);
    SimTest::TearDown();
  }

  std::string dir() { return store_dir(); }
  std::string file(std::string_view id) { return wp::join(dir(), std::string(id) + ".json"); }
  void tick() { sim::clock_control().advance(std::chrono::milliseconds(1500)); }

  // Moves the clock 1.5 s before creating, as the id is built from the time and two sessions at
  // one instant would collide. If creation fails, the test goes on with the refusal reason in
  // place of an id.
  std::string created(std::string_view kind = "responsiveness", std::string_view role = "baseline") {
    tick();
    const Answer a = create_session(kind, role, Json{{"trigger", "test"}});
    EXPECT_TRUE(a.ok) << a.value;
    return a.value;
  }

  bool logged(std::string_view text) {
    std::lock_guard guard(lock_);
    for (const std::string& line : logs_)
      if (line == text) return true;
    return false;
  }

  // A line equal to the prefix does not count: the message must go on with its variable part, such
  // as the parse error.
  bool logged_prefix(std::string_view prefix) {
    std::lock_guard guard(lock_);
    for (const std::string& line : logs_)
      if (line.size() > prefix.size() && line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // The listing's entry of `id`.
  Json entry(std::string_view id) {
    // Asks for one page of the largest size, so an id beyond it would give null like an unknown
    // one. Listing also brings the stored index up to date, which the index test relies on before
    // it reads that file.
    const Json page = list_sessions(MAX_PAGE);
    for (const Json& e : page["sessions"])
      if (e["id"] == id) return e;
    return Json();
  }

  // The exact spacing matters, because the damage cases find and replace fragments of this text,
  // down to the blank after a comma.
  static std::string valid_text(std::string_view id) {
    return std::string(R"({"schema": 1, "id": ")") + std::string(id) +
           R"(", "kind": "presentmon", "role": "manual", "state": "complete", "started_at": 1.5,)"
           R"( "ended_at": 2.5, "config": {}, "runs": [], "classifications": [], "exclusions": [],)"
           R"( "artifacts": [], "eligible_for_learning": false})";
  }

 private:
  core::log_hook::Sink previous_;
  std::mutex lock_;
  std::vector<std::string> logs_;
};

TEST_F(BenchmarkSessionsTest, DamagedFilesListWithTheirReasonAndStayUntouched) {
  struct Case {
    std::string id;
    std::string text;
    std::string reason;
  };
  std::string good = valid_text("good");
  // Changes one fragment of a good document, so the result has a single defect. The fragment must
  // occur: otherwise find gives npos and replace throws std::out_of_range.
  auto with = [&](std::string from, std::string to) {
    std::string t = valid_text("x1");
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The reason depends on the place as well as the value: 1e999 overflows a double and is
  // non_finite_value inside config but bad_started_at as the start time, while NaN is not JSON at
  // all. The last two cases both nest 33 levels in config: the bare array is bad_config, and the
  // object around 32 arrays is refused for its depth under the name non_finite_value.
  const std::vector<Case> cases = {
      {"x1", with("\"config\": {}", "\"config\": {\"v\": NaN}"), "bad_json"},
      {"x1", with("\"config\": {}", "\"config\": {\"v\": 1e999}"), "non_finite_value"},
      {"x1", with("\"started_at\": 1.5", "\"started_at\": 1e999"), "bad_started_at"},
      {"abc", valid_text("xyz"), "id_mismatch"},
      {"x1", with("\"schema\": 1", "\"schema\": 2"), "schema_stale:2"},
      {"x1", with("\"schema\": 1, ", ""), "schema_missing"},
      {"x1", "\xEF\xBB\xBF" + valid_text("x1"), "bad_json"},
      {"x1", "[1, 2]", "not_a_dict"},
      {"x1", with("\"ended_at\": 2.5, ", ""), "bad_ended_at"},
      {"x1", with("\"started_at\": 1.5", "\"started_at\": true"), "bad_started_at"},
      {"x1",
       with("\"runs\": []", R"("runs": [{"run_id": "a", "recorded_at": 1, "data": {}},)"
                            R"( {"run_id": "a", "recorded_at": 2, "data": {}}])"),
       "duplicate_run_id"},
      {"x1", with("\"runs\": []", R"("runs": [{"run_id": "a.b", "recorded_at": 1, "data": {}}])"), "bad_run"},
      {"x1", with("\"runs\": []", R"("runs": [{"run_id": "a", "recorded_at": 1, "data": []}])"),
       "bad_run_data"},
      {"x1", with("\"exclusions\": []", "\"exclusions\": {}"), "bad_exclusions"},
      {"x1", with("\"config\": {}", "\"config\": " + std::string(33, '[') + std::string(33, ']')),
       "bad_config"},
      {"x1",
       with("\"config\": {}", "\"config\": {\"d\": " + std::string(32, '[') + std::string(32, ']') + "}"),
       "non_finite_value"},
  };
  for (const Case& c : cases) {
    testing::put(file(c.id), c.text);
    const Json e = entry(c.id);
    EXPECT_EQ(e.value("state", ""), "unreadable") << c.reason;
    EXPECT_EQ(e.value("reason", ""), c.reason) << c.text;
    EXPECT_EQ(e["kind"], nullptr);
    EXPECT_EQ(e["run_count"], nullptr);
    EXPECT_EQ(testing::text_of(file(c.id)), c.text);  // never rewritten
    EXPECT_FALSE(get_session(c.id).has_value());
    // The append is refused with the same reason that the listing shows, so it neither repairs nor
    // replaces an unreadable session.
    EXPECT_EQ(append_run(c.id, "r", Json::object()).value, c.reason);
    EXPECT_EQ(testing::text_of(file(c.id)), c.text);
    testing::put(file(c.id), good);  // the next case starts from a readable file
  }
}

TEST_F(BenchmarkSessionsTest, ASessionRunsOnceToAFinalStateAndKeepsItsRuns) {
  const std::string id = created();
  const std::string pid_hex = [] {
    char buf[16];
    return std::string(buf, std::to_chars(buf, buf + 16, platform::processes().current_process_id(), 16).ptr);
  }();
  EXPECT_EQ(id.substr(id.find('-') + 1), pid_hex);
  // An id is the creation time in nanoseconds and the process id, both in hex with a dash between.
  // created() ticked 1.5 s first, hence the added 1'500'000'000.
  EXPECT_EQ(std::stoull(id.substr(0, id.find('-')), nullptr, 16),
            static_cast<std::uint64_t>(kStart) + 1'500'000'000);

  EXPECT_EQ(append_run(id, "run-0", Json{{"score", 1.5}}).value, "run_saved");
  EXPECT_EQ(append_run(id, "run-0", Json::object()).value, "duplicate_run_id");
  EXPECT_EQ(append_run(id, "run-1", Json{{"v", std::nan("")}}).value, "data_not_json_safe");
  EXPECT_EQ(append_run("bad.id", "run-1", Json::object()).value, "bad_session_id");
  EXPECT_EQ(append_run(id, "run/1", Json::object()).value, "bad_run_id");
  EXPECT_EQ(append_run("nosuch", "run-1", Json::object()).value, "missing");
  // Run data lies three levels down: 29 more levels are stored, 30 would not load.
  Json deep = Json::object(), deeper = Json::object();
  Json* at = &deep;
  // deep starts as one object and gets 29 more inside it, with at moving to the newest; wrapping
  // it in deeper adds one level. The refused try with run-1 leaves no trace, so the same run id is
  // still free for the next call.
  for (int i = 0; i < 29; ++i) at = &((*at)["d"] = Json::object());
  deeper["d"] = deep;
  EXPECT_EQ(append_run(id, "run-1", deeper).value, "data_not_json_safe");
  EXPECT_EQ(append_run(id, "run-1", deep).value, "run_saved");

  // The new state and the one named as final disagree, so the call is refused and the session
  // keeps running. The refused finish calls that follow must not end it either, or the valid one
  // after them would answer not_running.
  EXPECT_EQ(transition(id, "failed", std::string("complete")).value, "final_conflicts_with_state");
  EXPECT_EQ(get_session(id)->at("state"), "running");
  EXPECT_EQ(finish_session(id, "running").value, "bad_state");
  EXPECT_EQ(finish_session(id, "complete", Json{{"not", "array"}}).value, "classifications_not_json_safe");
  EXPECT_EQ(finish_session(id, "complete", Json::array(), Json::array({std::nan("")})).value,
            "exclusions_not_json_safe");
  const Answer done = finish_session(id, "complete", Json::array({Json{{"metric", "fps"}}}));
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.value, "complete");
  EXPECT_EQ(append_run(id, "run-2", Json::object()).value, "not_running:complete");
  EXPECT_EQ(finish_session(id, "failed").value, "not_running:complete");
  EXPECT_EQ(transition(id, "failed").value, "not_running:complete");

  const Json doc = *get_session(id);
  ASSERT_EQ(doc["runs"].size(), 2u);
  EXPECT_EQ(doc["runs"][0]["data"], Json({{"score", 1.5}}));
  EXPECT_EQ(doc["classifications"].size(), 1u);
  EXPECT_TRUE(doc["ended_at"].is_number());
  const Json e = entry(id);
  EXPECT_EQ(e["state"], "complete");
  EXPECT_EQ(e["run_count"], 2);
  EXPECT_EQ(e["artifact_count"], 0);
}

TEST_F(BenchmarkSessionsTest, WritesAreIndentedAsciiAndRefuseBadInput) {
  EXPECT_EQ(create_session("nope", "baseline").value, "bad_kind");
  EXPECT_EQ(create_session("responsiveness", "nope").value, "bad_role");
  EXPECT_EQ(create_session("responsiveness", "after", Json::array()).value, "config_not_json_safe");
  EXPECT_EQ(create_session("responsiveness", "after", Json{{"x", INFINITY}}).value, "config_not_json_safe");
  const Answer a = create_session("presentmon", "manual", Json{{"process", "Spiel \u00e9"}}, true);
  ASSERT_TRUE(a.ok);
  const std::string text = *testing::text_of(file(a.value));
  EXPECT_EQ(text.rfind("{\n  \"schema\": 1,\n  \"id\": \"" + a.value + "\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("Spiel \\u00e9"), std::string::npos);
  EXPECT_EQ(text.find("\r\n"), std::string::npos);
  EXPECT_TRUE(get_session(a.value)->at("eligible_for_learning").get<bool>());

  // The same instant again: the existing file is never overwritten.
  EXPECT_EQ(create_session("presentmon", "manual").value, "id_collision");
  // The clock is not ticked between the two create calls, so both build the same id.
  EXPECT_EQ(testing::text_of(file(a.value)), text);
}

TEST_F(BenchmarkSessionsTest, TheIndexIsACacheRebuiltFromTheFiles) {
  const std::string a = created(), b = created("presentmon", "after");
  ASSERT_TRUE(finish_session(a).ok);
  const std::string index = wp::join(dir(), INDEX_FILE_NAME);

  // A deleted file lists as missing, and the record stays in the index.
  EXPECT_EQ(platform::files().delete_file(file(a)), platform::err::success);
  EXPECT_EQ(entry(a).value("reason", ""), "missing");
  EXPECT_EQ(entry(a).value("state", ""), "unreadable");
  Json stored = Json::parse(*testing::text_of(index));
  EXPECT_EQ(stored["sessions"][a]["reason"], "missing");

  // A malformed index entry is dropped and rebuilt from its file.
  std::string text = *testing::text_of(index);
  Json doc = Json::parse(text);
  // An infinite number cannot be dumped as JSON, so 12.0 marks the place and is swapped in the
  // text for 1e999, which overflows when read. The bad entry is then dropped, and the state and
  // start time come from the session file again.
  doc["sessions"][b]["started_at"] = 12.0;
  text = doc.dump(2);
  text.replace(text.find("12.0"), 4, "1e999");
  testing::put(index, text);
  EXPECT_EQ(entry(b).value("state", ""), "running");
  EXPECT_TRUE(
      logged("benchmark_sessions: dropped 1 malformed index entries - rebuilding them from session files"));
  EXPECT_EQ(Json::parse(*testing::text_of(index))["sessions"][b]["started_at"],
            get_session(b)->at("started_at"));

  // A deleted index is rebuilt whole; an invalid or unparsable one too.
  EXPECT_EQ(platform::files().delete_file(index), platform::err::success);
  EXPECT_EQ(list_sessions()["total"], 1);  // the deleted file's id is forgotten with the index
  EXPECT_TRUE(testing::exists(index));
  // A wrong schema number and a text that does not parse are told apart, as the two log messages
  // show, but both end in a rebuild that finds the one remaining session.
  testing::put(index, R"({"schema": 2, "sessions": {}})");
  EXPECT_EQ(list_sessions()["total"], 1);
  EXPECT_TRUE(logged("benchmark_sessions: index invalid - rebuilding"));
  testing::put(index, "{oops");
  EXPECT_EQ(list_sessions()["total"], 1);
  EXPECT_TRUE(logged_prefix("benchmark_sessions: index unreadable - rebuilding: "));

  // list_incomplete reads the index alone.
  const Json incomplete = list_incomplete("presentmon");
  // This is b, of kind presentmon and not finished. The responsiveness session was finished, and
  // its id is gone from the rebuilt index.
  EXPECT_EQ(incomplete["count"], 1);
  EXPECT_EQ(list_incomplete("responsiveness")["count"], 0);
  EXPECT_EQ(list_incomplete("nope")["reason"], "bad_kind");
}

TEST_F(BenchmarkSessionsTest, PagesAreBoundedNewestFirstUnreadableLast) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(created());
  testing::put(file("broken"), "{");
  // Limits are held between 1 and 200, and a negative offset becomes 0. Strings count if they hold
  // a whole number, so "3" is 3 but "1.5" falls back to 50. Fractions are cut, 2.9 to 2, and true
  // is not taken as a number.
  struct Bounds {
    Json limit, offset;
    int used_limit, used_offset;
  } bounds[] = {{"abc", 0, 50, 0}, {0, 0, 1, 0},     {1000, 0, 200, 0},      {50, -5, 50, 0},
                {"3", "1", 3, 1},  {2.9, 1.7, 2, 1}, {true, nullptr, 50, 0}, {"1.5", "x", 50, 0}};
  for (const Bounds& b : bounds) {
    const Json page = list_sessions(b.limit, b.offset);
    EXPECT_EQ(page["limit"], b.used_limit) << b.limit;
    EXPECT_EQ(page["offset"], b.used_offset) << b.offset;
    EXPECT_EQ(page["total"], 5);
  }
  const Json all = list_sessions();
  ASSERT_EQ(all["sessions"].size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all["sessions"][i]["id"], ids[3 - i]);
  EXPECT_EQ(all["sessions"][4]["id"], "broken");
  const Json past = list_sessions(10, 9);
  EXPECT_TRUE(past["sessions"].empty());
  EXPECT_EQ(past["total"], 5);
  // Offset 3 of five entries leaves the oldest readable session at index 0 and the broken file at
  // index 1.
  EXPECT_EQ(list_sessions(2, 3)["sessions"][1]["id"], "broken");

  // Every page of one listing, each as list_sessions answers it.
  const std::vector<Json> pages = list_session_pages(2);
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i], list_sessions(2, 2 * i));
  EXPECT_EQ(list_session_pages("x").size(), 1u);  // the default page of 50 holds all five
}

TEST_F(BenchmarkSessionsTest, ArtifactsAreGzipSideFilesWithReferences) {
  const std::string id = created();
  for (const char* name : {"a.b", "a/b", "", "..\\x"})
    EXPECT_EQ(append_artifact(id, name, Payload::raw("x")).reason, "bad_artifact_name") << name;
  EXPECT_EQ(append_artifact(id, "a", Payload::raw("x"), "").reason, "bad_media_type");
  EXPECT_EQ(append_artifact(id, "a", Payload::raw("x"), std::string(129, 'm')).reason, "bad_media_type");
  EXPECT_EQ(append_artifact(id, "a", Payload::raw("x"), "text/plain", "forever").reason,
            "bad_retention_class");
  EXPECT_EQ(append_artifact(id, "a", Payload::json(Json{{"v", NAN}})).reason, "payload_not_json_safe");
  EXPECT_EQ(append_artifact("nosuch", "a", Payload::raw("x")).reason, "missing");

  // Exactly the limit is accepted and one byte more is refused. The limit is on raw bytes: one
  // repeated letter shrinks to under 200000 stored bytes. The refused write leaves the first
  // artifact as it was, which the read after it confirms.
  const std::string big(MAX_ARTIFACT_BYTES, 'z');
  const ArtifactAnswer stored = append_artifact(id, "frames", Payload::raw(big), "text/csv");
  ASSERT_TRUE(stored.ok) << stored.reason;
  EXPECT_EQ(stored.reference["bytes_raw"], MAX_ARTIFACT_BYTES);
  EXPECT_LT(stored.reference["bytes_stored"].get<std::size_t>(), 200000u);
  EXPECT_EQ(stored.reference["path"], "artifacts/" + id + "/frames.gz");
  EXPECT_EQ(append_artifact(id, "frames", Payload::raw(big + "z")).reason, "artifact_too_large");
  const BytesAnswer back = read_artifact(id, "frames");
  ASSERT_TRUE(back.ok) << back.reason;
  EXPECT_EQ(back.bytes, big);

  // The same name again leaves one reference, the newer; a JSON payload is one line.
  const ArtifactAnswer again = append_artifact(id, "frames", Payload::json(Json{{"k", "\u00fc"}, {"n", 1}}),
                                               "application/json", RETENTION_EVIDENCE);
  ASSERT_TRUE(again.ok);
  const Json refs = get_session(id)->at("artifacts");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0]["retention_class"], "evidence");
  EXPECT_EQ(read_artifact(id, "frames").bytes, R"({"k": "\u00fc", "n": 1})");
  EXPECT_EQ(refs[0]["sha256"].get<std::string>().size(), 64u);

  // A side file deleted by hand: missing to the reader, the session lists as before.
  const std::string side = wp::join(dir(), "artifacts\\" + id + "\\frames.gz");
  EXPECT_EQ(platform::files().delete_file(side), platform::err::success);
  EXPECT_EQ(read_artifact(id, "frames").reason, "artifact_missing");
  EXPECT_EQ(entry(id)["state"], "running");
  // The count comes from the references in the session, not from the files on disk, so it stays 1
  // after the side file is deleted.
  EXPECT_EQ(entry(id)["artifact_count"], 1);
  EXPECT_EQ(read_artifact(id, "x.y").reason, "bad_id");
  testing::put(side, "not gzip");
  EXPECT_EQ(read_artifact(id, "frames").reason.rfind("artifact_corrupt:", 0), 0u);
}

TEST_F(BenchmarkSessionsTest, DeletionTakesOneClassAndOnlyFilesOfTheSession) {
  const std::string id = created();
  ASSERT_TRUE(append_artifact(id, "detail1", Payload::raw("d1")).ok);
  ASSERT_TRUE(append_artifact(id, "detail2", Payload::raw("d2")).ok);
  ASSERT_TRUE(append_artifact(id, "proof", Payload::raw("e"), "text/plain", RETENTION_EVIDENCE).ok);
  // A hand-edited reference aiming outside the session's folder.
  const std::string other = created();
  ASSERT_TRUE(append_artifact(other, "victim", Payload::raw("v")).ok);
  Json doc = *get_session(id);
  // Entry 1 is detail2; its path now leads to the artifact of the other session, which the
  // deletion must leave alone.
  doc["artifacts"][1]["path"] = "artifacts/" + other + "/victim.gz";
  doc["artifacts"].push_back("not an object");
  testing::put(file(id), doc.dump(2));

  const DeleteAnswer first = delete_artifacts(id);
  ASSERT_TRUE(first.ok) << first.reason;
  // detail1 is deleted. The redirected detail2 is refused and counts as kept, as does proof, whose
  // class was not asked for. The entry that is not an object is in none of the counts.
  EXPECT_EQ(first.counts, Json({{"deleted", 1}, {"kept", 2}, {"missing", 0}}));
  EXPECT_TRUE(logged("benchmark_sessions: refused artifact path artifacts/" + other + "/victim.gz"));
  EXPECT_TRUE(read_artifact(other, "victim").ok);
  EXPECT_TRUE(read_artifact(id, "proof").ok);
  const Json refs = get_session(id)->at("artifacts");
  ASSERT_EQ(refs.size(), 3u);  // the non-object entry dropped
  // A deleted artifact keeps its reference, marked with deleted_at and a stored size of 0. The
  // second call therefore deletes nothing and counts all three references as kept.
  EXPECT_TRUE(refs[0].contains("deleted_at"));
  EXPECT_EQ(refs[0]["bytes_stored"], 0);
  EXPECT_FALSE(refs[1].contains("deleted_at"));

  const DeleteAnswer second = delete_artifacts(id);
  EXPECT_EQ(second.counts, Json({{"deleted", 0}, {"kept", 3}, {"missing", 0}}));
  // Now proof goes, and the two detail references, of the class not asked for, are the kept ones.
  EXPECT_EQ(delete_artifacts(id, std::string("evidence")).counts,
            Json({{"deleted", 1}, {"kept", 2}, {"missing", 0}}));
  EXPECT_FALSE(read_artifact(id, "proof").ok);
  EXPECT_EQ(delete_artifacts(id, std::string("all")).reason, "bad_retention_class");

  // A side file already gone counts as missing.
  ASSERT_TRUE(append_artifact(other, "gone", Payload::raw("g")).ok);
  EXPECT_EQ(platform::files().delete_file(wp::join(dir(), "artifacts\\" + other + "\\gone.gz")),
            platform::err::success);
  // The session has two references, victim and gone: the first file is deleted now, and the second
  // was already removed by hand.
  EXPECT_EQ(delete_artifacts(other).counts, Json({{"deleted", 1}, {"kept", 0}, {"missing", 1}}));
}

}  // namespace
}  // namespace tavrin::capture::benchmark_sessions

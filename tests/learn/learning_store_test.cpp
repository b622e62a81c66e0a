/*
 * Checks how the engine loads, migrates, saves and resets its model document, and how it
 * identifies the machine. The document tests plant a file in the simulated data folder, construct
 * an engine, which loads at once, and then compare the model in memory, the file on disk and the
 * captured log. A change raises the revision before the save is tried, so memory and disk can
 * differ after a failed save. Later tests cover the key and version rules as plain functions, then
 * the hardware fingerprint, which the engine keeps for five minutes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/paths.h"
#include "learn/learning.h"
#include "observe/cpu_topology.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::learning {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The records the engine logs, for the warnings' exact texts.
class StoreLogCapture {
 public:
  // The sink holds this object's address, so the capture must stay in place while installed; its
  // mutex member already rules out copying.
  StoreLogCapture() {
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard g(mutex_);
      messages_.push_back(r.message);
    });
  }
  ~StoreLogCapture() { core::log_hook::set_sink(std::move(previous_)); }
  std::vector<std::string> messages() const {
    std::lock_guard g(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard g(mutex_);
    messages_.clear();
  }
  // Goes through messages() and takes no lock of its own, because the mutex is not recursive.
  int count_starting(std::string_view head) const {
    int n = 0;
    for (const auto& m : messages())
      if (m.rfind(head, 0) == 0) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  core::log_hook::Sink previous_;
};

class LearningStoreTest : public testing::SimTest {
 protected:
  std::string model_path() const { return platform::winpath::join(core::paths::data_dir(), MODEL_FILE); }
  std::string folder() const { return core::paths::data_dir(); }
  void put_model(std::string_view text) { testing::put(model_path(), text); }
  std::optional<std::string> file_text() const { return testing::text_of(model_path()); }
  // Null when there is no file. Text that does not parse fails the test but does not stop it.
  Json file_doc() const {
    auto text = file_text();
    if (!text) return nullptr;
    Json doc;
    EXPECT_TRUE(core::parse_json(*text, doc).ok) << *text;
    return doc;
  }
  // Names come in whatever order the directory gives them, so a test that expects several files
  // has to sort them first.
  std::vector<std::string> set_aside_files() const {
    std::vector<std::string> out;
    for (const auto& entry :
         std::filesystem::directory_iterator(platform::sim::files_control::host_path(folder())))
      if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
        out.push_back(entry.path().filename().string());
    return out;
  }
  StoreLogCapture log_;
};

// Keeps document order, which lets ElementsAre check the order of the keys as well.
std::vector<std::string> keys_of(const Json& doc) {
  std::vector<std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(LearningStoreTest, NoDocumentStartsFreshAndWritesOnlyAtTheFirstMutation) {
  LearningEngine engine;
  EXPECT_FALSE(testing::exists(model_path()));
  // A fresh model has neither a revision nor situations. The revision key appears with the first
  // save and therefore comes last in the file.
  EXPECT_THAT(keys_of(engine.model()),
              ElementsAre("machine_id", "games", "tweaks", "tweaks_by_context", "created"));
  engine.set_game_context("Game.exe", Json{{"comparison_quality", "partial"}});
  const Json doc = file_doc();
  EXPECT_EQ(doc["revision"], 1);
  EXPECT_THAT(keys_of(doc),
              ElementsAre("machine_id", "games", "tweaks", "tweaks_by_context", "created", "revision"));
  EXPECT_EQ(doc["machine_id"].get<std::string>().size(), 12u);
  EXPECT_TRUE(doc["games"].contains("game.exe"));
  // Two-space indentation, CR LF line ends (a text-mode write), ASCII only.
  EXPECT_THAT(*file_text(), StartsWith("{\r\n  \"machine_id\": "));
}

TEST_F(LearningStoreTest, AnUnloadableFileIsSetAsideByteForByteAndNeverOverwritten) {
  // In turn: valid JSON that is no object, a document cut short, bytes that are not UTF-8, and a
  // file one byte over the size limit.
  const std::string cases[] = {"[1, 2, 3]", "{\"games\": ", std::string("\xff\xfe{}", 4),
                               std::string(MAX_MODEL_BYTES + 1, ' ')};
  for (const std::string& bytes : cases) {
    // Clears the result of the previous case, so that exactly one set-aside file can be expected
    // below.
    for (const auto& name : set_aside_files())
      std::filesystem::remove(std::filesystem::path(platform::sim::files_control::host_path(folder())) /
                              name);
    put_model(bytes);
    LearningEngine engine;
    EXPECT_EQ(log_.count_starting("Could not load model: "), 1) << bytes.substr(0, 20);
    log_.clear();
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_THAT(aside[0], StartsWith("learned_model.json.unreadable-"));
    EXPECT_EQ(aside[0].size(), std::string("learned_model.json.unreadable-20261218-062500").size());
    EXPECT_EQ(testing::text_of(platform::winpath::join(folder(), aside[0])), bytes);
    EXPECT_FALSE(testing::exists(model_path()));
    // Moving the bad file away has freed the path, so this save goes through and numbering starts
    // at revision 1.
    engine.reset();
    EXPECT_EQ(file_doc()["revision"], 1);
  }
}

TEST_F(LearningStoreTest, AnEarlierSetAsideFileOfTheSameSecondIsKept) {
  auto& clock = platform::sim::clock_control();
  // A stopped clock gives both files the same time stamp, which forces the name clash.
  clock.set_manual(true);
  put_model("first");
  { LearningEngine engine; }
  put_model("second");
  { LearningEngine engine; }
  clock.set_manual(false);
  auto aside = set_aside_files();
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(testing::text_of(platform::winpath::join(folder(), aside[0])), "first");
  EXPECT_EQ(aside[1], aside[0] + "-1");
  EXPECT_EQ(testing::text_of(platform::winpath::join(folder(), aside[1])), "second");
}

TEST_F(LearningStoreTest, AFileThatCannotBeSetAsideIsNeverWrittenOver) {
  put_model("not json");
  // Access is denied only while the engine loads, so the file cannot be set aside. By the time of
  // the save it is accessible again, so the refusal has to come from the engine remembering the
  // failure, not from the file system.
  ASSERT_EQ(platform::sim::files_control::set_access_denied(model_path(), true), 0u);
  LearningEngine engine;
  ASSERT_EQ(platform::sim::files_control::set_access_denied(model_path(), false), 0u);
  ASSERT_EQ(log_.count_starting("Could not load model: "), 1);
  engine.reset();
  EXPECT_EQ(file_text(), "not json");
  EXPECT_EQ(log_.count_starting("Could not save model: "), 1);
  EXPECT_EQ(engine.model()["revision"], 1);  // raised before every attempt
}

TEST_F(LearningStoreTest, LegacyScoreHistoryIsArchivedAndOtherHistoriesKeptVerbatim) {
  Json history = Json::array();
  // Sixty entries against a limit of 50: t runs from 0 to 59, and the archive keeps 10 to 59.
  for (int i = 0; i < 60; ++i) history.push_back(Json{{"t", i}, {"score", 100 + i}});
  put_model(core::dump_json(Json{{"games", Json::object()}, {"history", history}}).text);
  {
    LearningEngine engine;
    const Json m = engine.model();
    EXPECT_FALSE(m.contains("history"));
    ASSERT_EQ(m["archived_history"].size(), 1u);
    EXPECT_EQ(m["archived_history"][0]["reason"], "legacy_score_points");
    ASSERT_EQ(m["archived_history"][0]["entries"].size(), 50u);
    EXPECT_EQ(m["archived_history"][0]["entries"][0]["t"], 10);  // the last 50
    EXPECT_EQ(m["history_unit"], "percent_change");
    EXPECT_TRUE(m["situations"].is_object());
  }
  // A history that is no list cannot be archived as entries, so it moves whole to
  // unreadable_history and the odd archive value is left alone.
  put_model(R"({"history": {"old": 1}, "archived_history": "odd"})");
  {
    LearningEngine engine;
    const Json m = engine.model();
    EXPECT_EQ(m["unreadable_history"], (Json{{"old", 1}}));
    EXPECT_FALSE(m.contains("history"));
    EXPECT_EQ(m["archived_history"], "odd");  // only a list history moves it
    EXPECT_EQ(m["history_unit"], "percent_change");
  }
  // Here the list does need archiving, so the object in its way is moved aside and a new list
  // takes the key.
  put_model(R"({"history": [{"t": 1}], "archived_history": {"kept": true}})");
  {
    LearningEngine engine;
    const Json m = engine.model();
    EXPECT_EQ(m["unreadable_history_archive"], (Json{{"kept", true}}));
    ASSERT_TRUE(m["archived_history"].is_array());
    EXPECT_EQ(m["archived_history"].size(), 1u);
  }
  // A current history stays as it is.
  put_model(R"({"history": [{"t": 1, "gain": 2.5}], "history_unit": "percent_change"})");
  // This document already names the unit that loading gives to the older ones, and its single
  // entry stays.
  EXPECT_EQ(LearningEngine().model()["history"].size(), 1u);
}

TEST_F(LearningStoreTest, UnscopedAndRetypedGlobalRecordsAreRetiredAtLoad) {
  put_model(R"({"tweaks": {"gpu_tweaks": {"trials": 1}, "power_plan:fps": {"trials": 2},
      "network_latency": {"trials": 3}, "power_plan": {"trials": 4},
      "network_latency:net_latency_ms": {"trials": 5}, "input_lag": 7},
    "tweaks_by_context": {"ctx-000001": {"gpu_tweaks": {"trials": 6}, "gpu_tweaks:fps": {"trials": 8}},
      "ctx-000002": "odd"}})");
  LearningEngine engine;
  const Json m = engine.model();
  // In the global table an fps key is retired, as is a bare gpu_tweaks or network_latency. The
  // plain power_plan and the latency record that names its metric stay.
  EXPECT_THAT(keys_of(m["tweaks"]), ElementsAre("power_plan", "network_latency:net_latency_ms"));
  const Json& a = m["archived_tweaks"];
  EXPECT_EQ(a["gpu_tweaks"][0]["archived_reason"], "unobservable_idle_measurement");
  EXPECT_EQ(a["power_plan:fps"][0]["archived_reason"], "unscoped_context");
  EXPECT_EQ(a["network_latency"][0]["archived_reason"], "retyped_measurement");
  EXPECT_EQ(a["network_latency"][0]["trials"], 3);
  EXPECT_FALSE(a.contains("input_lag"));  // not a record: dropped
  // A record from a context table is archived under the context and its key joined by a bar, which
  // keeps it apart from the global record of the same name.
  EXPECT_EQ(a["ctx-000001|gpu_tweaks"][0]["trials"], 6);
  EXPECT_THAT(keys_of(m["tweaks_by_context"]["ctx-000001"]), ElementsAre("gpu_tweaks:fps"));
  EXPECT_EQ(m["tweaks_by_context"]["ctx-000002"], "odd");
}

TEST(LearningArchive, AFourthRetirementIntoOneSlotDropsTheOldest) {
  Json model = {{"tweaks", Json::object()}, {"archived_tweaks", {{"gpu_tweaks", Json::array()}}}};
  // Each round puts a record back and retires it again. The slot holds three, so the fourth pushes
  // out trials 1 and leaves 2, 3 and 4.
  for (int i = 1; i <= 4; ++i) {
    model["tweaks"]["gpu_tweaks"] = Json{{"trials", i}};
    EXPECT_EQ(archive_unscoped(model), 1);
  }
  const Json& slot = model["archived_tweaks"]["gpu_tweaks"];
  ASSERT_EQ(slot.size(), 3u);
  EXPECT_EQ(slot[0]["trials"], 2);
  EXPECT_EQ(slot[2]["trials"], 4);
}

TEST_F(LearningStoreTest, ANotANumberMakesEverySaveFailAndKeepsTheLastGoodFile) {
  LearningEngine engine;
  engine.set_game_context("game", Json{{"a", 1}});
  const auto good = file_text();
  // JSON cannot express a NaN, so this save fails. The value stays in the model, which makes the
  // next save fail too, although its own change is valid.
  engine.set_game_context("game", Json{{"bad", std::numeric_limits<double>::quiet_NaN()}});
  engine.set_game_context("other", Json{{"a", 1}});
  EXPECT_EQ(log_.count_starting("Could not save model: "), 2);
  EXPECT_EQ(file_text(), good);
  // Three attempts raised the number in memory, while the file still shows the one that succeeded.
  EXPECT_EQ(engine.model()["revision"], 3);
  EXPECT_EQ(file_doc()["revision"], 1);
}

TEST_F(LearningStoreTest, ResetWritesRevisionOneWithoutContextTables) {
  LearningEngine engine;
  engine.set_game_context("game", Json{{"a", 1}});
  engine.set_game_context("game", Json{{"a", 2}});
  EXPECT_EQ(file_doc()["revision"], 2);
  engine.reset();
  const Json doc = file_doc();
  EXPECT_EQ(doc["revision"], 1);
  EXPECT_THAT(keys_of(doc), ElementsAre("machine_id", "games", "tweaks", "created", "revision"));
}

TEST_F(LearningStoreTest, ATransactionSavesOnceAtItsOutermostEndAlsoWhenTheBlockFails) {
  LearningEngine engine;
  {
    model_state::Transaction outer(engine);
    {
      // Ending the inner transaction must not save, which the missing file below confirms after
      // both changes.
      model_state::Transaction inner(engine);
      engine.set_game_context("a", Json{{"a", 1}});
    }
    engine.set_game_context("b", Json{{"a", 1}});
    EXPECT_FALSE(testing::exists(model_path()));
  }
  EXPECT_EQ(file_doc()["revision"], 1);
  EXPECT_TRUE(file_doc()["games"].contains("b"));
  // The exception reaches the caller, yet the change made before it is saved: a transaction groups
  // saves and rolls nothing back.
  EXPECT_THROW(model_state::session_transaction(&engine,
                                                [&] {
                                                  engine.set_game_context("c", Json{{"a", 1}});
                                                  throw std::runtime_error("boom");
                                                }),
               std::runtime_error);
  EXPECT_EQ(file_doc()["revision"], 2);
  EXPECT_TRUE(file_doc()["games"].contains("c"));
  // Without an engine the body runs plainly.
  EXPECT_EQ(model_state::session_transaction(nullptr, [] { return 7; }), 7);
}

TEST_F(LearningStoreTest, WhatASaveWritesLoadsBackToTheSameDocument) {
  // A byte order mark, CR LF line ends and a doubled key must all load, and numbering goes on from
  // the stored 7.
  put_model(
      "\xEF\xBB\xBF{\r\n  \"games\": {\"x\": {\"sessions\": 2}, \"x\": {\"sessions\": 3}},\r\n  "
      "\"revision\": 7\r\n}");
  LearningEngine engine;
  EXPECT_EQ(engine.model()["games"]["x"]["sessions"], 3);  // the last of a doubled key
  engine.set_game_context("y", Json{{"text", "caf\u00e9"}});
  EXPECT_EQ(file_doc()["revision"], 8);
  EXPECT_THAT(*file_text(), HasSubstr("caf\\u00e9"));
  LearningEngine again;
  EXPECT_EQ(again.model(), engine.model());
}

TEST(LearningContextKey, LengthAndCharacterRules) {
  struct Case {
    Json key;
    bool valid;
  };
  // Lengths 8 and 200 pass, 7 and 201 fail. The slash and the space are refused at a fitting
  // length, and a number is refused even with eight digits because a key has to be text.
  const Case cases[] = {{std::string(7, 'a'), false},
                        {std::string(8, 'a'), true},
                        {std::string(200, 'f'), true},
                        {std::string(201, 'f'), false},
                        {"abc/defgh", false},
                        {"partial:0123abcd", true},
                        {"ab_cd-ef:9", true},
                        {"abc defgh", false},
                        {12345678, false},
                        {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(valid_context_key(c.key), c.valid) << c.key.dump();
  EXPECT_TRUE(is_partial_context("partial:abc"));
  EXPECT_FALSE(is_partial_context("partia"));
  EXPECT_FALSE(is_partial_context(Json(3)));
}

TEST(LearningQualification, OnlyTheWholeCurrentVersionQualifies) {
  EXPECT_TRUE(qualified_frame(1));
  // A plain JSON comparison would take 1.0 for 1, so the type has to be checked along with the
  // value.
  for (const Json& v : {Json(true), Json(0), Json(1.0), Json(2), Json("1"), Json(nullptr)})
    EXPECT_FALSE(qualified_frame(v)) << v.dump();
  // Either sign is enough: the suffix of the key, even with no record, or the record's metric
  // under a key without a suffix.
  EXPECT_TRUE(fps_record("gpu_tweaks:fps", nullptr));
  EXPECT_TRUE(fps_record("gpu_tweaks", Json{{"metric", "fps"}}));
  EXPECT_FALSE(fps_record("gpu_tweaks", Json{{"metric", "responsiveness"}}));
}

// ---- the environment fingerprint and machine id ----

TEST_F(LearningStoreTest, TheStockMachineReadsACompleteFingerprint) {
  const Json env = env_fingerprint();
  EXPECT_THAT(keys_of(env), ElementsAre("os", "cpu", "ram_bytes", "display_drivers", "hardware_coverage"));
  EXPECT_EQ(env["hardware_coverage"], "complete");
  ASSERT_EQ(env["display_drivers"].size(), 1u);  // the non-digit "Configuration" subkey is skipped
  EXPECT_EQ(env["display_drivers"][0]["DriverDesc"], "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(env["display_drivers"][0]["MatchingDeviceId"], "pci\\ven_10de&dev_2786");
  // SHA-1 of "<processor text>-<memory in whole 10^9 bytes>", 12 digits.
  const std::string text = observe::cpu_topology::read_processor_name().value_or("") + "-" +
                           std::to_string(env["ram_bytes"].get<std::uint64_t>() / 1'000'000'000ull);
  // The division drops the remainder, so a change in reported memory within the same 10^9 bytes
  // leaves the id as it is.
  const auto digest = platform::crypto().sha1(text);
  ASSERT_EQ(digest.error, 0u);
  EXPECT_EQ(machine_id(), platform::to_hex(digest.value).substr(0, 12));
  EXPECT_EQ(LearningEngine().model()["machine_id"], machine_id());
}

class LearningFingerprintVariantTest : public LearningStoreTest {
  std::string profile() const override { return "adapter-missing-version"; }
};

TEST_F(LearningFingerprintVariantTest, ARowWithoutAVersionOrAFaultPartWayMakesItPartial) {
  Json env = env_fingerprint();
  EXPECT_EQ(env["hardware_coverage"], "partial");
  ASSERT_EQ(env["display_drivers"].size(), 3u);
  // Sorted by description: Microsoft, NVIDIA, Virtual.
  EXPECT_EQ(env["display_drivers"][0]["DriverDesc"], "Microsoft Basic Display Adapter");
  EXPECT_TRUE(env["display_drivers"][0]["DriverVersion"].is_null());
  EXPECT_EQ(env["display_drivers"][2]["DriverDesc"], "Virtual Display");

  platform::sim::RegistryControl control(sim().root());
  platform::sim::RegFault fault;
  fault.op = platform::sim::RegFaultOp::enumerate;
  fault.path = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
  // Index 0 still reads and everything from 1 on fails, so one of the three rows survives.
  fault.from_index = 1;
  fault.code = 1015;
  control.inject(fault);
  env = env_fingerprint();
  // Coverage was partial before the fault as well, so it is the row count that shows the early
  // stop.
  EXPECT_EQ(env["hardware_coverage"], "partial");
  ASSERT_EQ(env["display_drivers"].size(), 1u);  // the rows read so far
  EXPECT_EQ(env["display_drivers"][0]["DriverDesc"], "NVIDIA GeForce RTX 4070");
}

TEST_F(LearningStoreTest, TheEnvironmentIsReadAgainOnlyAfterFiveMinutes) {
  auto& clock = platform::sim::clock_control();
  clock.set_manual(true);
  LearningEngine engine;
  Json first = engine.cur_env();
  first["os"] = "changed by the caller";  // a copy
  platform::sim::RegistryControl control(sim().root());
  const std::string key =
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
  // Without this value a fresh reading is no longer complete, so the coverage tells a cached
  // answer from a new one.
  control.erase_value(platform::RootKey::local_machine, key, "MatchingDeviceId");
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(engine.cur_env()["hardware_coverage"], "complete");
  EXPECT_NE(engine.cur_env()["os"], "changed by the caller");
  // 299 + 1 = 300 seconds: the reading expires at exactly five minutes, not just beyond them.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(engine.cur_env()["hardware_coverage"], "partial");
  clock.set_manual(false);
}

}  // namespace
}  // namespace tavrin::learn::learning

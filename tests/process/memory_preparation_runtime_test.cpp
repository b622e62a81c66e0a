// The memory preparation runtime on the simulated PC: the status before and
// after configure, the refusals that start no worker, the opt-out before a
// restore with and without the game mode engine, and shutdown.
#include "process/memory_preparation_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "core/changegate_client.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::memory_preparation_runtime {
namespace {

class FakeEngine : public PreparationEngine {
 public:
  Json memory_preparation_context() override {
    if (on_context) on_context();
    return Json{{"enabled", on}, {"generation", 1}};
  }
  std::function<void()> on_context;
  Json set_memory_preparation_enabled(bool enabled) override {
    ++saves;
    if (!save_ok) return Json{{"ok", false}};
    on = enabled;
    return Json{{"ok", true}, {"preference_saved", true}, {"enabled", on}};
  }
  Json trim_on_launch() override { return on; }
  bool on = true;
  bool save_ok = true;
  int saves = 0;
};

class Runtime : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset();
  }
  void TearDown() override {
    reset();
    SimTest::TearDown();
  }
  std::string prefs() { return platform::winpath::join(core::paths::data_dir(), PREFS_FILE); }
};

TEST_F(Runtime, NotStartedUntilConfiguredAndRefusalsStartNoWorker) {
  Json s = status();
  EXPECT_EQ(s["reason"], "Preparation runtime has not started.");
  EXPECT_EQ(s["approved_apps"], Json::array());
  EXPECT_EQ(s["benefit"], "unmeasured");
  EXPECT_EQ(request_preparation()["reason"], "The game watcher is not ready.");
  EXPECT_EQ(approve_application("c:\\apps\\x.exe", true)["reason"], "Preparation runtime has not started.");

  auto engine = std::make_shared<FakeEngine>();
  configure(engine, [] { return Json(false); });
  EXPECT_TRUE(status()["enabled"]);
  // The launch-changes consent is off: blocked, and no worker.
  set_services(Services{{}, [] { return false; }, {}});
  const Json r = request_preparation();
  EXPECT_EQ(r["state"], "blocked");
  EXPECT_EQ(r["reason"], PERMISSION_REFUSED);
  EXPECT_FALSE(worker_busy());
  // Only updaters of the background-app catalog can be approved.
  EXPECT_EQ(approve_application("c:\\apps\\notepad.exe", true)["reason"],
            "The application approval could not be saved.");
  EXPECT_EQ(set_enabled(Json("yes"))["reason"], "Choose whether memory preparation is enabled.");
  EXPECT_FALSE(set_enabled(false)["enabled"]);
  EXPECT_EQ(status()["state"], "blocked");
  EXPECT_TRUE(prepare_shutdown(0.1));
}

TEST_F(Runtime, ARequestRightAfterConfigureIsDeferredOnItsWorker) {
  // The remote configuration's service switch is on.
  core::changegate::register_answer(core::changegate::Answer::service_active, [] { return true; });
  core::mode_manager::reset_for_testing();
  ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
  set_services(
      Services{[] { return std::optional<std::string>(std::string(32, 'b')); }, [] { return true; }, {}});
  core::recovery_store::atomic_protected_json(
      platform::winpath::join(core::recovery_store::directory(true), STATE_FILE),
      Json{{"version", 1},
           {"approved", {"c:\\apps\\updater.exe"}},
           {"reservation", nullptr},
           {"history", Json::array()}});
  auto engine = std::make_shared<FakeEngine>();
  configure(engine, [] { return Json(false); });
  std::promise<void> inside, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> first{true};
  engine->on_context = [&] {
    if (first.exchange(false)) {
      inside.set_value();
      go.wait();
    }
  };
  const Json r = request_preparation();
  ASSERT_NE(r["state"], "blocked") << r.dump();
  inside.get_future().wait();
  // A second request while the worker lives starts nothing.
  EXPECT_EQ(request_preparation()["reason"], "Preparation is already running.");
  EXPECT_TRUE(worker_busy());
  // Shutdown cancels: the worker stops at its next check, and the quit may go on.
  // The worker is let go only once the cancel is in, or it could finish on its own first.
  auto quit = std::async(std::launch::async, [] { return prepare_shutdown(2.0); });
  for (int i = 0; i < 400 && status()["reason"] != "Tavrin is stopping."; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release.set_value();
  EXPECT_TRUE(quit.get());
  EXPECT_EQ(status()["state"], "blocked");

  // Within 30 s of configure the game facts report busy: deferred at once.
  ASSERT_EQ(request_preparation()["state"], "observing");
  for (int i = 0; i < 400 && worker_busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Json s = status();
  EXPECT_EQ(s["state"], "deferred_phase_unknown") << s.dump();
  EXPECT_FALSE(s["busy"]);
  core::protected_files::release_runtime_lease();
  core::changegate::register_answer(core::changegate::Answer::service_active, nullptr);
}

TEST_F(Runtime, SelectionViewListsEachApprovableUpdaterOnceAndAtMost64) {
  process_control::invalidate_protection_cache();
  testing::put_exclusion_rules(Json::object());
  // Two processes of one image give one row; a name outside the catalog none.
  for (int i = 0; i < 70; ++i) {
    const std::string path = "C:\\Updaters\\u" + std::to_string(i) + "\\jusched.exe";
    testing::put(path, "MZ");
    for (int copy = 0; copy < (i == 0 ? 2 : 1); ++copy) {
      platform::sim::SimProcess p;
      p.name = "jusched.exe";
      p.image_path = path;
      platform::sim::add_process(sim().root(), p);
    }
  }
  platform::sim::SimProcess other;
  other.name = "notepad.exe";
  other.image_path = "C:\\Windows\\notepad.exe";
  platform::sim::add_process(sim().root(), other);
  const Json view = available_applications();
  ASSERT_TRUE(view["ok"]) << view.dump();
  ASSERT_EQ(view["applications"].size(), 64u);
  std::set<std::string> paths;
  for (const Json& row : view["applications"]) {
    paths.insert(row["path"].get<std::string>());
    EXPECT_EQ(row["name"], "jusched.exe");
    EXPECT_EQ(row["approved"], false);
  }
  EXPECT_EQ(paths.size(), 64u);
  EXPECT_TRUE(paths.count("c:\\updaters\\u0\\jusched.exe"));
}

TEST_F(Runtime, OptOutBeforeARestore) {
  // With the engine, through its switch; a refused save is the engine's failure.
  auto engine = std::make_shared<FakeEngine>();
  configure(engine);
  Json r = disable_for_restore();
  EXPECT_EQ(r, (Json{{"ok", true}, {"preference_saved", true}, {"enabled", false}, {"busy", false}}));
  engine->save_ok = false;
  EXPECT_FALSE(disable_for_restore()["ok"]);

  // Without one (the headless restore worker): the preferences file, strictly.
  reset();
  testing::put(prefs(), "{\"schema\": 1, \"trim_on_launch\": tru");
  r = disable_for_restore();
  EXPECT_EQ(r["preference_saved"], false);
  EXPECT_EQ(r["reason"], "Memory preparation opt-out could not be saved before restoration.");
  EXPECT_EQ(testing::text_of(prefs()), "{\"schema\": 1, \"trim_on_launch\": tru");
  testing::put(prefs(), "{\"schema\": 1, \"trim_on_launch\": true, \"other\": 3}");
  r = disable_for_restore();
  EXPECT_EQ(r["preference_saved"], true) << r.dump();
  Json back = Json::parse(*testing::text_of(prefs()));
  EXPECT_EQ(back["trim_on_launch"], false);
  EXPECT_EQ(back["other"], 3);
}

}  // namespace
}  // namespace tavrin::process::memory_preparation_runtime

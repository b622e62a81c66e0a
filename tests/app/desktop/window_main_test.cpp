// The application window against the simulated desktop: closing hides to the
// icon, the quit drains the gate before any window goes, visibility reports
// follow the real windows, the window bridge drives the mini window, failures
// to start answer false with nothing left registered, and the elevated answer
// to a missing web view offers the download page through the desktop shell.
#include "app/desktop/window_main.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/desktop/desktop_ui.h"
#include "app/desktop/launcher.h"
#include "app/singleton.h"
#include "core/admin_state.h"
#include "core/log_capture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::app::window_main {
namespace {

namespace sim = platform::sim;
using platform::WindowEvent;

constexpr const char* kDashboard = "http://127.0.0.1:7331/?launch=first";

// For what another thread does without telling: the dashboard loader.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class WindowMainTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    desk().set_echo(false);
    sim::clock_control().set_manual(true);
    state_.url = "http://127.0.0.1:7331";
    ctx_.state = &state_;
    ctx_.fresh_dashboard_url = [this] { return fresh_url_; };
    ctx_.load_dashboard = [](DashboardWindow& w) { w.load_url(kDashboard); };
    ctx_.set_ui_window_visible = [this](bool v) {
      std::lock_guard lock(mu_);
      reports_.push_back(v);
    };
    ctx_.gate = &gate_;
    ctx_.exit_process = [this](int code) {
      std::lock_guard lock(mu_);
      exits_.push_back(code);
    };
  }
  void TearDown() override {
    if (runner_.joinable()) {
      request_window_quit();
      wait_returned();
      runner_.join();
    }
    wait_for_quit_worker(std::chrono::seconds(10));
    core::admin_state::release_webview_folder();
    SimTest::TearDown();
  }

  static sim::DesktopControl& desk() { return sim::desktop_control(); }

  // Runs the window on its own thread (the test acts as the user meanwhile).
  platform::WindowId start() {
    runner_ = std::thread([this] {
      result_ = run_webview(ctx_);
      returned_ = true;
    });
    EXPECT_TRUE(desk().wait_loop_running());
    EXPECT_TRUE(desk().wait_tray_running());
    auto main = desk().find_window("Tavrin");
    EXPECT_TRUE(main.has_value());
    return main.value_or(0);
  }
  // After the loop the run drains the gate once more; should the quit worker
  // still hold it at that moment, the drain waits a second on the manual
  // clock, so time moves on until the run comes back.
  void wait_returned() {
    for (int i = 0; i < 2000 && !returned_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!returned_) sim::clock_control().advance(std::chrono::seconds(1));
    }
  }
  // Waits until the run came back (only an injected exit lets it).
  void finish() {
    ASSERT_TRUE(desk().wait_loop_ended());
    wait_returned();
    runner_.join();
    EXPECT_TRUE(result_);
    ASSERT_TRUE(wait_for_quit_worker(std::chrono::seconds(10)));
  }
  std::vector<bool> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  bool visible(platform::WindowId id) { return desk().window(id)->visible; }

  LauncherState state_;
  WindowContext ctx_;
  ShutdownGate gate_;
  std::string fresh_url_ = "http://127.0.0.1:7331/?launch=second";
  std::thread runner_;
  bool result_ = false;
  std::atomic<bool> returned_{false};
  std::mutex mu_;
  std::vector<bool> reports_;
  std::vector<int> exits_;
};

TEST_F(WindowMainTest, ClosingHidesToTheIconOnceNoticedAndQuitDestroysOnlyOnceReady) {
  ASSERT_EQ(platform::environment().set_environment_variable("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                                                             "--remote-debugging-port=9222"),
            0u);
  ASSERT_EQ(platform::environment().set_environment_variable("WebView2_User_Data_Folder", "C:\\x"), 0u);
  platform::WindowId main = start();

  auto w = desk().window(main);
  EXPECT_EQ(w->settings.width, 1240);
  EXPECT_EQ(w->settings.min_height, 680);
  EXPECT_EQ(w->settings.background, "#F6F3EC");
  ASSERT_FALSE(w->pages.empty());
  EXPECT_EQ(w->pages[0], SPLASH_HTML);
  auto tray = desk().tray();
  EXPECT_EQ(tray->items, (std::vector<std::string>{"Open Tavrin", "Quit"}));
  EXPECT_EQ(tray->default_item, "Open Tavrin");

  // The web view gets the environment without any WEBVIEW2_ variable.
  auto web = desk().web_view_settings();
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->profile_folder, core::admin_state::webview_dir());
  EXPECT_FALSE(web->environment.empty());
  for (const auto& entry : web->environment) EXPECT_NE(entry.substr(0, 9), "WEBVIEW2_") << entry;
  for (const auto& entry : web->environment) EXPECT_NE(entry.substr(0, 9), "WebView2_") << entry;

  // The close box, twice: hidden both times, one notice.
  EXPECT_FALSE(desk().user(main, WindowEvent::closing));
  EXPECT_FALSE(visible(main));
  EXPECT_TRUE(desk().user(main, WindowEvent::restored));
  EXPECT_FALSE(desk().user(main, WindowEvent::closing));
  EXPECT_FALSE(visible(main));
  auto notices = desk().notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "Tavrin is still running here in the tray.");
  EXPECT_EQ(notices[0].title, "Tavrin");
  EXPECT_EQ(reports().back(), false);

  // A second start's focus request reaches the window registered when shown.
  EXPECT_TRUE(singleton::request_focus());
  EXPECT_TRUE(visible(main));
  EXPECT_TRUE(desktop_ui::capabilities()["mini_window"].get<bool>());
  EXPECT_TRUE(eventually([&] { return desk().window(main)->urls == std::vector<std::string>{kDashboard}; }));

  // Quit while an operation is admitted: the windows stay, with one notice per new reason.
  ASSERT_TRUE(gate_.admit());
  ASSERT_TRUE(desk().click_tray("Quit"));
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  notices = desk().notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].text, "Finishing the current operation before quitting.");
  EXPECT_EQ(notices[1].title, "Tavrin is closing");
  // The worker's next attempt: it gets up, finds the gate still held and
  // sleeps again, so the advance after the release lands in that sleep.
  ASSERT_TRUE(testing::advance_past_sleep(std::chrono::seconds(1)));
  ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
  EXPECT_FALSE(desk().window(main)->destroyed);
  EXPECT_EQ(desk().notices().size(), 2u);  // the same reason again: no new notice
  EXPECT_TRUE(exits().empty());

  gate_.release();
  sim::clock_control().advance(std::chrono::seconds(1));
  finish();
  EXPECT_TRUE(desk().window(main)->destroyed);
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_TRUE(gate_.is_closing());
  EXPECT_FALSE(desktop_ui::capabilities()["mini_window"].get<bool>());
  EXPECT_FALSE(desktop_ui::capabilities()["game_picker"].get<bool>());
  EXPECT_FALSE(singleton::request_focus());
  EXPECT_TRUE(desk().tray()->stopped);
}

TEST_F(WindowMainTest, AWindowClosedByAnythingButTheQuitStartsTheQuit) {
  platform::WindowId main = start();
  EXPECT_TRUE(desk().user(main, WindowEvent::closed));
  finish();
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_TRUE(gate_.is_closing());
}

TEST_F(WindowMainTest, VisibilityFollowsTheRealWindowsAndTheMiniWindowComesThroughTheBridge) {
  platform::WindowId main = start();
  // Another process's visible window never counts.
  desk().add_foreign_window(platform::processes().current_process_id() + 1, platform::desktop_window_class,
                            true, false);

  EXPECT_TRUE(desk().user(main, WindowEvent::minimized));
  EXPECT_EQ(reports().back(), false);
  EXPECT_TRUE(desk().user(main, WindowEvent::maximized));
  EXPECT_EQ(reports().back(), true);

  // The mini window: shown, the main window hidden, and visible is the truth.
  auto a = desktop_ui::window_action(core::Json{{"action", "mini"}});
  EXPECT_EQ(a.status, 200) << a.body.dump();
  auto mini = desk().find_window("Tavrin mini");
  ASSERT_TRUE(mini.has_value());
  auto m = desk().window(*mini);
  EXPECT_EQ(m->urls, std::vector<std::string>{fresh_url_ + "&mini=1"});
  EXPECT_EQ(m->settings.width, 420);
  EXPECT_TRUE(m->settings.hidden);
  EXPECT_TRUE(m->visible);
  EXPECT_FALSE(visible(main));
  EXPECT_EQ(reports().back(), true);

  // Closing the mini window returns to the main window and keeps it for reuse.
  EXPECT_FALSE(desk().user(*mini, WindowEvent::closing));
  EXPECT_TRUE(visible(main));
  EXPECT_FALSE(visible(*mini));
  EXPECT_EQ(desktop_ui::window_action(core::Json{{"action", "mini"}}).status, 200);
  EXPECT_EQ(desk().windows().size(), 2u);

  // The full window on a page runs the router's script in the main window.
  desk().answer_script(main, "true");
  EXPECT_EQ(desktop_ui::window_action(core::Json{{"action", "full"}, {"page", "games"}}).status, 200);
  EXPECT_EQ(desk().window(main)->scripts.back(),
            "window.TavrinRouter && window.TavrinRouter.navigate('games')");

  // An unreadable enumeration leaves the claimed state.
  desk().fail_enumeration(platform::err::access_denied);
  report_visible(false);
  EXPECT_EQ(reports().back(), false);
  desk().fail_enumeration(0);
  report_visible(false);
  EXPECT_EQ(reports().back(), true);

  ASSERT_TRUE(request_window_quit());
  finish();
  EXPECT_TRUE(desk().window(*mini)->destroyed);
  EXPECT_EQ(exits(), std::vector<int>{0});
}

TEST_F(WindowMainTest, NoMiniWindowWithoutALaunchCapability) {
  fresh_url_ = "http://127.0.0.1:7331";
  start();
  auto a = desktop_ui::window_action(core::Json{{"action", "mini"}});
  EXPECT_EQ(a.status, 503);
  EXPECT_FALSE(desk().find_window("Tavrin mini").has_value());
}

TEST_F(WindowMainTest, TheStartFailurePageNamesTheSupportBlock) {
  ctx_.load_dashboard = [](DashboardWindow& w) { w.show_start_failure(); };
  platform::WindowId main = start();
  ASSERT_TRUE(eventually([&] { return desk().window(main)->pages.size() == 2; }));
  auto pages = desk().window(main)->pages;
  EXPECT_NE(pages[1].find("Tavrin couldn't start"), std::string::npos);
  EXPECT_NE(pages[1].find("allow tavrin.exe"), std::string::npos);
  EXPECT_NE(pages[1].find("support@tavrin.gg"), std::string::npos);
}

TEST_F(WindowMainTest, ALostPageIsReloadedOnceThenShowsTheStartFailurePage) {
  platform::WindowId main = start();
  ASSERT_TRUE(eventually([&] { return desk().window(main)->urls.size() == 1; }));
  testing::LogCapture logs;
  ASSERT_TRUE(desk().fail_web_view(main, 6));  // a helper process: the page carries on
  ASSERT_TRUE(desk().fail_web_view(main, 1));  // the renderer: reloaded
  EXPECT_EQ(desk().window(main)->reloads, 1);
  EXPECT_EQ(desk().window(main)->pages.size(), 1u);  // the splash only
  ASSERT_TRUE(desk().fail_web_view(main, 0));        // again: the failure page
  auto pages = desk().window(main)->pages;
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[1].find("Tavrin couldn't start"), std::string::npos);
  int warnings = 0;
  for (const auto& r : logs.records())
    if (r.level == core::log_hook::Level::warning && r.message.find("(process kind ") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 3);
}

TEST_F(WindowMainTest, AWindowThatCannotStartAnswersFalseAndLeavesNothingRegistered) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    bool warns_fallback;
    bool fault;  // anything but a missing runtime
  };
  const std::vector<Case> cases = {
      {"no web view", [] { desk().set_web_view_available(false); }, false, false},
      {"window", [] { desk().fail_create_window(platform::err::not_enough_memory); }, true, true},
      {"icon", [] { desk().fail_tray(platform::err::access_denied, 0); }, true, true},
      {"event loop", [] { desk().fail_event_loop(platform::err::invalid_function); }, true, true},
      {"profile folder in use", [] { desk().fail_event_loop(0x8007139F); }, true, true},
      {"runtime gone since it was looked for", [] { desk().fail_event_loop(platform::err::file_not_found); },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    c.inject();
    EXPECT_FALSE(run_webview(ctx_));
    EXPECT_FALSE(desktop_ui::capabilities()["mini_window"].get<bool>());
    EXPECT_FALSE(desktop_ui::capabilities()["game_picker"].get<bool>());
    EXPECT_FALSE(singleton::request_focus());
    EXPECT_FALSE(request_window_quit());
    bool warned = false;
    for (const auto& r : logs.records())
      if (r.level == core::log_hook::Level::warning &&
          r.message.find("falling back to browser") != std::string::npos)
        warned = true;
    EXPECT_EQ(warned, c.warns_fallback);
    EXPECT_EQ(web_view_start_fault(), c.fault);
    if (auto tray = desk().tray()) {
      EXPECT_FALSE(tray->running);
    }
    EXPECT_TRUE(exits().empty());
    desk().set_web_view_available(true);
  }
}

class ElevatedAnswerTest : public WindowMainTest {
 protected:
  std::vector<sim::ToolCall> explorer_calls(std::size_t want) {
    return tavrin::testing::wait_for_tool_calls(sim().root(), "explorer", want);
  }
};

TEST_F(ElevatedAnswerTest, AFailureWithTheRuntimeInstalledPointsAtTheLogAndOffersNoDownload) {
  testing::LogCapture logs;
  desk().fail_event_loop(0x8007139F);
  EXPECT_FALSE(run_webview(ctx_));
  bool coded = false;
  for (const auto& r : logs.records())
    if (r.message.find("[HRESULT 0x8007139F]") != std::string::npos) coded = true;
  EXPECT_TRUE(coded);
  ShutdownGate gate;
  ctx_.gate = &gate;
  webview_failed_elevated(ctx_);
  auto boxes = desk().message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kStartFailedMessage);
  EXPECT_EQ(boxes[0].flags, 0u | 16u | 65536u);
  EXPECT_TRUE(gate.is_closing());
  EXPECT_EQ(exits().back(), 0);
  EXPECT_TRUE(explorer_calls(0).empty());
}

TEST_F(ElevatedAnswerTest, YesHandsTheDownloadPageToTheShellThenTheGateDrains) {
  for (int answer : {platform::id::yes, platform::id::no}) {
    SCOPED_TRACE(answer);
    ShutdownGate gate;
    ctx_.gate = &gate;
    desk().answer_message_box(answer);
    webview_unavailable_elevated(ctx_);
    auto boxes = desk().message_boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, WEBVIEW2_MSG);
    EXPECT_EQ(boxes.back().caption, "Tavrin");
    EXPECT_EQ(boxes.back().flags, 4u | 48u | 65536u);
    EXPECT_TRUE(gate.is_closing());
    EXPECT_EQ(exits().back(), 0);
  }
  auto calls = explorer_calls(1);
  ASSERT_EQ(calls.size(), 1u);  // only the Yes, and through the desktop shell
  EXPECT_EQ(calls[0].args, std::vector<std::string>{kWebview2DownloadPage});
  EXPECT_TRUE(sim::elevated_launches(sim().root()).empty());  // no browser started by this process
  EXPECT_EQ(exits().size(), 2u);
}

TEST_F(WindowMainTest, DialogsUseTheirFlagsAndDegradeWithoutAUserInterface) {
  show_blocking_dialog("broken");
  desk().answer_message_box(platform::id::yes);
  EXPECT_TRUE(ask_yes_no("sure?"));
  EXPECT_FALSE(ask_yes_no("sure?"));  // dismissed
  auto boxes = desk().message_boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].flags, 0u | 16u | 65536u);
  EXPECT_EQ(boxes[0].caption, "Tavrin");
  EXPECT_EQ(boxes[1].flags, 4u | 48u | 65536u);

  desk().set_user_interface(false);
  desk().answer_message_box(platform::id::yes);
  EXPECT_FALSE(ask_yes_no("sure?"));
  show_blocking_dialog("broken");
  EXPECT_EQ(desk().message_boxes().size(), 3u);
}

TEST_F(WindowMainTest, TheIconImageIsTheFileWhenPresentElseTwoDiscs) {
  auto image = make_tray_image();
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.rgba.size(), 64u * 64u * 4u);
  auto px = [&](int x, int y) {
    const auto* p = &image.rgba[static_cast<std::size_t>((y * 64 + x) * 4)];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(32, 32), (std::vector<int>{43, 43, 40, 255}));
  EXPECT_EQ(px(32, 8), (std::vector<int>{111, 200, 172, 255}));
  EXPECT_EQ(px(0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(32, 2), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(image.icon_file, icon_path());
}

TEST_F(WindowMainTest, BrowserModeOpensAFreshAddressUnelevatedAndQuitsThroughTheGate) {
  sim::set_elevated(sim().root(), false);
  sim().reopen();
  desk().set_echo(false);
  std::thread icon([this] { create_tray_icon(ctx_); });
  ASSERT_TRUE(desk().wait_tray_running());
  ASSERT_TRUE(desk().click_tray());
  auto launches = sim::elevated_launches(sim().root());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].verb, "open");
  EXPECT_EQ(launches[0].file, fresh_url_);
  ASSERT_TRUE(desk().click_tray("Quit"));
  ASSERT_TRUE(wait_for_quit_worker(std::chrono::seconds(10)));
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_TRUE(gate_.is_closing());
  icon.join();  // the icon stops once the (injected) exit came back

  // Without an icon it logs where the app runs and waits (here: stopped at once).
  testing::LogCapture logs;
  std::stop_source stop;
  stop.request_stop();
  ctx_.stop = stop.get_token();
  desk().fail_tray(platform::err::access_denied, 0);
  create_tray_icon(ctx_);
  bool warned = false;
  for (const auto& m : logs.messages())
    if (m.rfind("System tray unavailable (", 0) == 0 &&
        m.find(") \u2014 app still running at http://127.0.0.1:7331") != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tavrin::app::window_main

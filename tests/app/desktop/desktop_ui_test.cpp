// The window bridge: window actions and their refusals, the mini window's
// life, one window change at a time, the game picker and path validation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/desktop/desktop_ui.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::app::desktop_ui {
namespace {

// Stands in for a real window: each call is logged as the window's name and a verb, such as "main
// show", and tests compare that log. Event handlers are kept so that a test can play the window
// system and fire them. The log and the handlers are locked because one test drives the window
// from a second thread.
class FakeWindow : public NativeWindow {
 public:
  explicit FakeWindow(std::string name) : name_(std::move(name)) {}
  void show() override { log("show"); }
  void hide() override { log("hide"); }
  void restore() override { log("restore"); }
  void destroy() override { log("destroy"); }
  // The call is logged before the wait, so a test can see that the script has started while the
  // change is still held open. A promise gives out its future only once, so each block serves a
  // single script call.
  core::Json evaluate_js(const std::string& script) override {
    log("js " + script);
    if (block) block->get_future().wait();  // a slow page: the change stays in progress
    return js_result;
  }
  bool offers(WindowEvent) const override { return true; }
  // A later handler for the same event replaces the earlier one. The enum value is used directly
  // as an index, so it must stay below the size of handlers_.
  void on(WindowEvent e, std::function<bool()> h) override {
    std::lock_guard lock(mu_);
    handlers_[static_cast<int>(e)] = std::move(h);
  }
  // The handler is copied out and called after the lock is released, because it may call back into
  // this window: the closing handler hides the mini window, which logs and takes mu_ again. False
  // means the event is refused; with no handler the event goes on.
  bool fire(WindowEvent e) {
    std::function<bool()> h;
    {
      std::lock_guard lock(mu_);
      h = handlers_[static_cast<int>(e)];
    }
    return h ? h() : true;
  }
  // Reading the log also empties it, so each expectation sees only the calls made since the last
  // take().
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  core::Json js_result = nullptr;
  std::shared_ptr<std::promise<void>> block;

 private:
  void log(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(name_ + " " + c);
  }
  std::string name_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::function<bool()> handlers_[6];
};

class DesktopUiTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    main_ = std::make_shared<FakeWindow>("main");
    windows_ = std::make_shared<NativeWindows>(
        main_,
        [this]() -> std::shared_ptr<NativeWindow> {
          // The factory counts its calls and reads mini_ at the time of the call, so a test can
          // swap in a null window after SetUp.
          ++minis_made_;
          return mini_;
        },
        [this](bool v) { reports_.push_back(v); });
    register_windows(windows_);
  }
  // The callbacks inside windows_ hold this fixture's pointer, so the registration is dropped
  // before the fixture goes away.
  void TearDown() override {
    register_windows(nullptr);
    register_picker(nullptr);
    SimTest::TearDown();
  }

  static core::Json body(const char* text) { return core::Json::parse(text); }

  std::shared_ptr<FakeWindow> main_;
  std::shared_ptr<FakeWindow> mini_ = std::make_shared<FakeWindow>("mini");
  std::shared_ptr<NativeWindows> windows_;
  int minis_made_ = 0;
  std::vector<bool> reports_;
};

// A missing or non-object body gets the first message; an object with a wrong key, action or page
// gets the second. An extra key is enough to refuse, and "mini" takes no page, not even
// "dashboard".
TEST_F(DesktopUiTest, WindowActionRefusals) {
  struct Case {
    std::optional<core::Json> body;
    int status;
    std::string message;
  } cases[] = {
      {std::nullopt, 400, "Choose a window action."},
      {body("[1]"), 400, "Choose a window action."},
      {body(R"({"action": "full", "extra": 1})"), 400, "Choose a known Tavrin page."},
      {body(R"({"action": "maximize"})"), 400, "Choose a known Tavrin page."},
      {body(R"({"page": "games"})"), 400, "Choose a known Tavrin page."},
      {body(R"({"action": "full", "page": "admin"})"), 400, "Choose a known Tavrin page."},
      {body(R"({"action": "full", "page": 3})"), 400, "Choose a known Tavrin page."},
      {body(R"({"action": "mini", "page": "dashboard"})"), 400, "Choose a known Tavrin page."},
  };
  for (const auto& c : cases) {
    Answer a = window_action(c.body);
    EXPECT_EQ(a.status, c.status) << (c.body ? c.body->dump() : "none");
    EXPECT_EQ(a.body["message"], c.message);
    EXPECT_EQ(a.body["ok"], false);
  }
  // A refused request must leave the main window untouched.
  EXPECT_TRUE(main_->take().empty());

  register_windows(nullptr);
  // This body is valid, so the 409 can come only from having no windows registered.
  Answer none = window_action(body(R"({"action": "full"})"));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["message"], "Open Tavrin's desktop app to use the mini window.");
}

TEST_F(DesktopUiTest, FullWindowNavigatesThroughTheRouter) {
  Answer a = window_action(body(R"({"action": "full"})"));
  EXPECT_EQ(a.status, 200);
  // Without a page the request falls back to 'dashboard'. The window is shown and restored before
  // the script runs.
  EXPECT_EQ(main_->take(), (std::vector<std::string>{
                               "main show", "main restore",
                               "main js window.TavrinRouter && window.TavrinRouter.navigate('dashboard')"}));
  // Show and restore together give a single visibility report.
  EXPECT_EQ(reports_, std::vector<bool>{true});

  // Only the script's answer matters here: the default null passed above, while false turns the
  // same kind of request into a 503.
  main_->js_result = false;  // the router is not ready yet
  a = window_action(body(R"({"action": "full", "page": "games"})"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["message"], "The full window is opening. Choose its page there.");
}

TEST_F(DesktopUiTest, MiniWindowIsMadeOnceHiddenOnCloseAndForgottenWhenClosed) {
  EXPECT_EQ(window_action(body(R"({"action": "mini"})")).status, 200);
  EXPECT_EQ(minis_made_, 1);
  EXPECT_EQ(mini_->take(), (std::vector<std::string>{"mini show", "mini restore"}));
  EXPECT_EQ(main_->take(), std::vector<std::string>{"main hide"});
  EXPECT_EQ(reports_.back(), true);  // the main window hidden, the mini one shown: visible

  // Closing the mini window returns to the main one and keeps the mini window.
  EXPECT_FALSE(mini_->fire(WindowEvent::closing));
  // The refused close has swapped the windows: main is back and mini is hidden, not destroyed, so
  // the next request reuses it and the count stays at 1.
  EXPECT_EQ(main_->take(), (std::vector<std::string>{"main show", "main restore"}));
  EXPECT_EQ(mini_->take(), std::vector<std::string>{"mini hide"});
  EXPECT_EQ(window_action(body(R"({"action": "mini"})")).status, 200);
  EXPECT_EQ(minis_made_, 1);

  // The second mini request hid the main window, so minimizing the mini one leaves nothing visible
  // and the report turns false.
  mini_->fire(WindowEvent::minimized);
  EXPECT_EQ(reports_.back(), false);
  mini_->fire(WindowEvent::closed);
  EXPECT_FALSE(windows_->has_mini());
  main_->take();
  EXPECT_EQ(window_action(body(R"({"action": "mini"})")).status, 200);
  // The factory hands back the same fake object, so 2 means it was asked again, not that a second
  // object exists.
  EXPECT_EQ(minis_made_, 2);
}

TEST_F(DesktopUiTest, OneWindowChangeAtATime) {
  main_->block = std::make_shared<std::promise<void>>();
  auto first = std::async(std::launch::async, [] { return window_action(body(R"({"action": "full"})")); });
  // Waits until the first change is inside its script call, for 500 polls of 2 ms, about a second
  // at least. Without this the second request could arrive before the first has begun.
  for (int i = 0; i < 500; ++i) {
    auto calls = main_->take();
    if (!calls.empty() && calls.back().rfind("main js", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Answer second = window_action(body(R"({"action": "mini"})"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["message"], "A window change is already in progress.");
  // Must come before first.get(), which would otherwise wait forever on the held script.
  main_->block->set_value();
  EXPECT_EQ(first.get().status, 200);
}

TEST_F(DesktopUiTest, AFailedChangeReturnsToTheMainWindow) {
  mini_ = nullptr;  // the factory makes nothing
  Answer a = window_action(body(R"({"action": "mini"})"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["message"], "The window could not open. Use Tavrin's tray icon to return.");
  // No "main hide" appears, so the main window is not hidden before the mini one exists.
  EXPECT_EQ(main_->take(), (std::vector<std::string>{"main show", "main restore"}));
}

TEST_F(DesktopUiTest, ShutdownEndsEveryWindowChange) {
  window_action(body(R"({"action": "mini"})"));
  windows_->shutdown();
  EXPECT_EQ(mini_->take().back(), "mini destroy");
  EXPECT_TRUE(mini_->fire(WindowEvent::closing));  // a close while quitting goes on
  EXPECT_EQ(window_action(body(R"({"action": "full"})")).status, 409);
  // Drops the calls left from the earlier steps, so that the check below sees only what
  // focus_main() does after shutdown.
  main_->take();
  windows_->focus_main();
  EXPECT_TRUE(main_->take().empty());
}

// Files of the simulated PC for the picker and the path rules.
class GamePathTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    testing::mkdirs("C:\\Games\\Folder.exe");  // a folder with a program's name
    // The files behind the junction and on D: really exist, so a refusal of them cannot be put
    // down to a missing file. The upper-case .EXE checks that the extension's case does not
    // matter.
    for (const char* p : {"C:\\Games\\Arena\\Arena.EXE", "C:\\Elsewhere\\Linked.exe", "D:\\Ext\\game.exe"})
      testing::put(p, "");
    ASSERT_EQ(platform::sim::files_control::plant_junction("C:\\Games\\Jump", "C:\\Elsewhere"),
              platform::err::success);
    platform::sim::set_drive_type(sim().root(), 'D', platform::drive_type::remote);
  }
};

TEST_F(GamePathTest, ValidationTable) {
  EXPECT_EQ(validate_game_path("C:\\Games\\Arena\\Arena.EXE"), "C:\\Games\\Arena\\Arena.EXE");
  // Forward slashes are accepted and come back as backslashes.
  EXPECT_EQ(validate_game_path("C:/Games/Arena/Arena.EXE"), "C:\\Games\\Arena\\Arena.EXE");
  // Most entries spoil the accepted path in one way, such as a stream suffix, a dot segment or a
  // trailing space in a folder name. The values are JSON, so a number like 42 must be refused too.
  // The last path has 3 + 1030 + 4 = 1037 characters.
  const core::Json refused[] = {
      "",
      42,
      "\\\\server\\share\\game.exe",
      "\\\\?\\C:\\Games\\Arena\\Arena.EXE",
      "C:\\Games\\Arena\\Arena.EXE:stream.exe",
      "C:\\Games\\..\\Games\\Arena\\Arena.EXE",
      "C:\\Games\\.\\Arena\\Arena.EXE",
      "C:\\Games\\\\Arena\\Arena.EXE",
      "C:\\Games\\Arena.\\Arena.EXE",
      "C:\\Games\\Arena \\Arena.EXE",
      "C:\\Games\\Arena\\Arena.txt",
      "C:\\Games\\Arena\\Ar\x01na.EXE",
      "C:Games\\Arena\\Arena.EXE",
      "C:\\Games\\Jump\\Linked.exe",  // through a junction
      "D:\\Ext\\game.exe",            // a network drive
      "C:\\Games\\Folder.exe",        // a folder
      "C:\\Games\\Arena\\Missing.exe",
      "C:\\" + std::string(1030, 'a') + ".exe",
  };
  for (const auto& v : refused) EXPECT_THROW(validate_game_path(v), GamePathRefused) << v.dump();
}

TEST_F(GamePathTest, PickerAnswers) {
  std::vector<std::string> added;
  // Takes the place of the step that stores the game, recording each path that gets past
  // validation.
  auto add = [&](const std::string& p) {
    added.push_back(p);
    return Answer{core::Json{{"ok", true}, {"path", p}}, 200};
  };
  Answer none = choose_game(add);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["message"], "Open Tavrin's desktop window to choose a game.");

  std::optional<std::vector<std::string>> answer;
  // The picker reads answer by reference, so assigning to it later changes what the dialog returns
  // without registering again. It starts empty, which counts as a cancelled dialog.
  register_picker([&] { return answer; });
  EXPECT_EQ(capabilities(), (core::Json{{"game_picker", true}, {"mini_window", false}}));
  Answer cancelled = choose_game(add);
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["cancelled"], true);

  answer = std::vector<std::string>{"C:/Games/Arena/Arena.EXE"};
  EXPECT_EQ(choose_game(add).status, 200);
  // The callback receives the validated form with backslashes, not the text the picker returned.
  EXPECT_EQ(added, std::vector<std::string>{"C:\\Games\\Arena\\Arena.EXE"});

  // The second case holds the same valid path twice: a selection of two is refused even when each
  // path alone would pass.
  for (auto bad : {std::vector<std::string>{"C:\\Games\\Jump\\Linked.exe"},
                   std::vector<std::string>{"C:\\Games\\Arena\\Arena.EXE", "C:\\Games\\Arena\\Arena.EXE"}}) {
    answer = bad;
    Answer a = choose_game(add);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["message"], "That file could not be added. Choose a regular .exe on a local drive.");
  }
  // Still the one path from before, so neither refused choice reached the callback.
  EXPECT_EQ(added.size(), 1u);

  // The path is valid, so the 500 comes from the callback's exception, which is turned into an
  // answer and does not escape.
  answer = std::vector<std::string>{"C:\\Games\\Arena\\Arena.EXE"};
  Answer failed =
      choose_game([](const std::string&) -> Answer { throw std::runtime_error("library broke"); });
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["message"], "The game picker could not finish. Nothing was launched.");

  // One picker at a time: a second request while the dialog is open.
  std::promise<void> release;
  std::promise<void> opened;
  // opened can be set only once, so the second request must be turned away without calling the
  // picker again.
  register_picker([&]() -> std::optional<std::vector<std::string>> {
    opened.set_value();
    release.get_future().wait();
    return std::nullopt;
  });
  auto first = std::async(std::launch::async, [&] { return choose_game(add); });
  // Once this returns, the first request is known to be inside the picker, so the 409 does not
  // depend on timing.
  opened.get_future().wait();
  Answer busy = choose_game(add);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["message"], "A game picker is already open.");
  // Lets the first picker return no choice, which ends as an ordinary cancel with status 200.
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
}

}  // namespace
}  // namespace tavrin::app::desktop_ui

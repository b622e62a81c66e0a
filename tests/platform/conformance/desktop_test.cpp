// The same expectations of the application's own windows and the top-level
// window enumeration on every backend, and the notification-area icon's life.
// Message boxes and the file dialog wait for a user and are not run here (the
// Windows program's whole-program test sees and dismisses its message box).
#include "tavrin/platform/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin {
namespace {

namespace err = platform::err;

class DesktopConformance : public testing::PlatformTest {
 protected:
  platform::Desktop& desk() { return platform::desktop(); }
  bool listed(platform::WindowId id) {
    auto all = desk().enum_windows();
    EXPECT_TRUE(all.ok());
    return std::find(all.value.begin(), all.value.end(), id) != all.value.end();
  }
};

TEST_F(DesktopConformance, OwnWindowIsListedWithItsClassAndVisibility) {
  platform::WindowSettings s;
  s.title = "Tavrin conformance";
  s.width = 320;
  s.height = 240;
  s.hidden = true;
  auto made = desk().create_window(s);
  if (!made.ok() && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it makes no windows (error "
                 << made.error << ")";
  ASSERT_TRUE(made.ok()) << made.error;
  auto& w = *made.value;

  // The window's handle is found among the top-level windows by its class.
  platform::WindowId id = 0;
  auto all = desk().enum_windows();
  ASSERT_TRUE(all.ok());
  const std::uint32_t pid = platform::processes().current_process_id();
  for (platform::WindowId candidate : all.value) {
    if (desk().get_window_thread_process_id(candidate).process_id != pid) continue;
    auto name = desk().get_class_name(candidate, 128);
    if (name.ok() && name.value == platform::desktop_window_class) id = candidate;
  }
  ASSERT_NE(id, 0u);
  // A short buffer truncates and keeps the terminator.
  auto shortened = desk().get_class_name(id, 7);
  ASSERT_TRUE(shortened.ok());
  EXPECT_EQ(shortened.value, "Tavrin");

  EXPECT_FALSE(desk().is_window_visible(id));
  EXPECT_EQ(w.show(), err::success);
  EXPECT_TRUE(desk().is_window_visible(id));
  EXPECT_FALSE(desk().is_iconic(id));
  EXPECT_EQ(w.hide(), err::success);
  EXPECT_FALSE(desk().is_window_visible(id));

  bool closed = false;
  w.on(platform::WindowEvent::closed, [&] {
    closed = true;
    return true;
  });
  EXPECT_EQ(w.destroy(), err::success);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(w.destroy(), err::invalid_window_handle);
  EXPECT_EQ(w.show(), err::invalid_window_handle);
  EXPECT_EQ(desk().get_window_thread_process_id(id).process_id, 0u);
  EXPECT_EQ(desk().get_window_thread_process_id(id).thread_id, 0u);
  EXPECT_FALSE(desk().get_class_name(id, 128).ok());
}

// What a graceful close of another program reads of a window, asked of a
// window of the test's own: its making thread, that it is a top-level window
// without an owner, and that a message can be posted to it.
TEST_F(DesktopConformance, OwnWindowHasAThreadNoParentAndTakesPostedMessages) {
  platform::WindowSettings s;
  s.title = "Tavrin conformance parent";
  s.width = 320;
  s.height = 240;
  s.hidden = true;
  auto made = desk().create_window(s);
  if (!made.ok() && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it makes no windows (error "
                 << made.error << ")";
  ASSERT_TRUE(made.ok()) << made.error;
  const std::uint32_t pid = platform::processes().current_process_id();
  platform::WindowId id = 0;
  platform::WindowThreadProcess owner;
  auto all = desk().enum_windows();
  ASSERT_TRUE(all.ok());
  for (platform::WindowId candidate : all.value) {
    const platform::WindowThreadProcess who = desk().get_window_thread_process_id(candidate);
    if (who.process_id != pid) continue;
    auto name = desk().get_class_name(candidate, 128);
    if (name.ok() && name.value == platform::desktop_window_class) {
      id = candidate;
      owner = who;
    }
  }
  ASSERT_NE(id, 0u);
  EXPECT_NE(owner.thread_id, 0u);

  auto parent = desk().get_parent(id);
  EXPECT_EQ(parent.error, err::success);
  EXPECT_EQ(parent.value, 0u);
  // WM_NULL does nothing when the window reads it; the post itself succeeds.
  EXPECT_EQ(desk().post_message(id, 0, 0, 0), err::success);

  EXPECT_EQ(made.value->destroy(), err::success);
  EXPECT_EQ(desk().get_parent(id).error, err::invalid_window_handle);
  EXPECT_EQ(desk().post_message(id, 0, 0, 0), err::invalid_window_handle);
}

TEST_F(DesktopConformance, WebViewTakesContentOnceTheLoopRunsAndReloadsALostPageOnce) {
  if (!desk().web_view_available()) GTEST_SKIP() << "no web view runtime here";
  platform::WindowSettings s;
  s.title = "Tavrin conformance web view";
  s.width = 320;
  s.height = 240;
  s.html = "<p>first</p>";
  auto made = desk().create_window(s);
  if (!made.ok() && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it makes no windows (error "
                 << made.error << ")";
  ASSERT_TRUE(made.ok()) << made.error;
  std::shared_ptr<platform::DesktopWindow> w = made.value;
  std::mutex m;
  std::vector<platform::WebViewFailure> failures;
  w->on_web_view_failure([&](const platform::WebViewFailure& f) {
    std::lock_guard lk(m);
    failures.push_back(f);
  });
  auto failures_seen = [&] {
    std::lock_guard lk(m);
    return failures.size();
  };

  platform::WebViewSettings web;
  web.profile_folder = "C:\\ProgramData\\Tavrin conformance\\webview";
  web.environment = platform::environment().get_environment_strings();
  platform::WinError loop = desk().run_event_loop(web, [&] {
    EXPECT_EQ(w->load_url("http://127.0.0.1:7331/"), err::success);
    // The control's limit is on the page's UTF-16 bytes.
    EXPECT_EQ(w->load_html(std::string(platform::max_page_bytes / 2 + 1, 'x')), err::invalid_parameter);
    EXPECT_EQ(w->load_html("<p>second</p>"), err::success);
    auto r = w->evaluate_js("void 0");
    EXPECT_EQ(r.error, err::success);
    EXPECT_EQ(r.value, "null");

    platform::WindowId id = 0;
    auto all = desk().enum_windows();
    const std::uint32_t pid = platform::processes().current_process_id();
    for (platform::WindowId candidate : all.value) {
      if (desk().get_window_thread_process_id(candidate).process_id != pid) continue;
      auto name = desk().get_class_name(candidate, 128);
      if (name.ok() && name.value == platform::desktop_window_class) id = candidate;
    }
    EXPECT_NE(id, 0u);
    for (std::size_t n = 1; n <= 2; ++n) {
      EXPECT_TRUE(testing::fail_web_view(id, 1));  // the page's renderer ended
      for (int i = 0; i < 12000 && failures_seen() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(w->destroy(), err::success);
  });
  EXPECT_EQ(loop, err::success);
  std::lock_guard lk(m);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].kind, 1u);
  EXPECT_TRUE(failures[0].page_lost);
  EXPECT_TRUE(failures[0].reloaded);
  EXPECT_TRUE(failures[1].page_lost);
  EXPECT_FALSE(failures[1].reloaded);
}

TEST_F(DesktopConformance, TrayIconShowsNoticesWhileItRunsAndStopsOnRequest) {
  platform::TraySettings s;
  s.name = "Tavrin conformance";
  s.tooltip = "Tavrin conformance";
  s.image.width = 16;
  s.image.height = 16;
  s.image.rgba.assign(16 * 16 * 4, 0x80);
  s.items.push_back({"Quit", [] {}, true});
  auto made = desk().create_tray_icon(std::move(s));
  ASSERT_TRUE(made.ok()) << made.error;
  platform::TrayIcon& icon = *made.value;
  // No notice before the icon is shown.
  EXPECT_EQ(icon.notify("before", "Tavrin"), err::invalid_window_handle);

  std::atomic<bool> ended{false};
  platform::WinError ran = err::invalid_function;
  std::thread loop([&] {
    ran = icon.run();
    ended = true;
  });
  // The icon shows once its loop runs; a notice then reaches it.
  platform::WinError shown = err::invalid_window_handle;
  for (int i = 0; i < 12000 && shown == err::invalid_window_handle && !ended; ++i) {
    shown = icon.notify("Tavrin keeps running here", "Tavrin");
    if (shown == err::invalid_window_handle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  icon.stop();
  loop.join();
  if (ran != err::success && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it shows no icon (error " << ran
                 << ")";
  EXPECT_EQ(ran, err::success);
  EXPECT_EQ(shown, err::success);
}

// The session's mouse parameters: set for this session only (flags 0), read
// back, and put back as they were.
TEST_F(DesktopConformance, MouseParametersSetForTheSessionReadBackAndPutBack) {
  auto before = desk().get_mouse_parameters();
  if (!before.ok() && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it keeps no mouse parameters (error "
                 << before.error << ")";
  ASSERT_TRUE(before.ok()) << before.error;
  const platform::MouseParameters other =
      before.value[2] == 0 ? platform::MouseParameters{6, 10, 1} : platform::MouseParameters{0, 0, 0};
  platform::WinError set = desk().set_mouse_parameters(other, 0);
  if (set != err::success && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it sets no mouse parameters (error "
                 << set << ")";
  ASSERT_EQ(set, err::success);
  auto changed = desk().get_mouse_parameters();
  ASSERT_TRUE(changed.ok()) << changed.error;
  EXPECT_EQ(changed.value, other);
  EXPECT_EQ(desk().set_mouse_parameters(before.value, 0), err::success);
  auto again = desk().get_mouse_parameters();
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.value, before.value);
}

}  // namespace
}  // namespace tavrin

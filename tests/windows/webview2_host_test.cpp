// The win32 backend's WebView2 host against the project's stand-in loader
// (tests/windows/fake_webview2), which sits beside this test program as the
// real loader sits beside tavrin.exe, records every call the host makes and
// answers as the runtime would, including its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

namespace err = platform::err;
using FakeControl = int (*)(const char*, char*, int);

constexpr const char* kProfile = "C:\\ProgramData\\Tavrin Test\\webview-sessions\\boot-0123";
constexpr const char* kDashboard = "http://127.0.0.1:7331/?launch=capability";

class WebView2Host : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    auto loaded = platform::load_application_library("WebView2Loader.dll");
    ASSERT_TRUE(loaded.ok()) << "the stand-in loader is not beside the test program: " << loaded.error;
    module_ = std::move(loaded.value);
    auto control = platform::get_proc_address(module_, "FakeWebView2");
    ASSERT_TRUE(control.ok());
    control_ = reinterpret_cast<FakeControl>(control.value);
    fake("reset");
  }

  std::string fake(const std::string& command) {
    std::vector<char> out(1 << 20);
    int rc = control_(command.c_str(), out.data(), static_cast<int>(out.size()));
    EXPECT_GE(rc, 0) << command;
    return out.data();
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::string all = fake("record"), line;
    for (char c : all) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }
  // Waits (generously) until a recorded call begins with `prefix`, `count` times.
  bool wait_for_call(const std::string& prefix, int count = 1) {
    for (int i = 0; i < 6000; ++i) {
      int seen = 0;
      for (const auto& c : calls())
        if (c.rfind(prefix, 0) == 0) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int count_calls(const std::string& prefix) {
    int n = 0;
    for (const auto& c : calls())
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  platform::Desktop& desk() { return platform::desktop(); }

  // The event loop with `started`, and after it the wait for `started` to
  // have returned: the backend runs it on a thread of its own, which may
  // still be finishing when the loop answers, and it uses the test's locals.
  platform::WinError run_loop(const std::function<void()>& started) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    platform::WinError loop = desk().run_event_loop(settings(), [done, started] {
      struct Signal {
        std::shared_ptr<std::promise<void>> done;
        ~Signal() { done->set_value(); }
      } signal{done};
      started();
    });
    // A loop that never started drops the callback unrun, which ends the
    // wait at once.
    done.reset();
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return loop;
  }

  // The main window as the program makes it: its splash page first.
  std::shared_ptr<platform::DesktopWindow> make_window(bool* skip) {
    platform::WindowSettings s;
    s.title = "Tavrin web view host";
    s.width = 640;
    s.height = 480;
    s.html = "<p>Starting</p>";
    auto made = desk().create_window(s);
    *skip = !made.ok() && testing::under_wine();
    if (*skip) return nullptr;
    EXPECT_TRUE(made.ok()) << made.error;
    return made.ok() ? made.value : nullptr;
  }

  platform::WebViewSettings settings() {
    platform::WebViewSettings w;
    w.profile_folder = kProfile;
    for (auto& entry : platform::environment().get_environment_strings())
      if (entry.rfind("WEBVIEW2_", 0) != 0) w.environment.push_back(entry);
    return w;
  }

  platform::LibraryModule module_;
  FakeControl control_ = nullptr;
};

#define SKIP_WITHOUT_DISPLAY(skip) \
  if (skip) GTEST_SKIP() << "Wine has no display driver here (no X server), so it makes no windows"

TEST_F(WebView2Host, StartsInOrderFollowsItsWindowAndGivesEveryReferenceBack) {
  // A browser override in the environment that the block given to the loop leaves out.
  ASSERT_EQ(platform::environment().set_environment_variable(
                "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", std::string_view("--remote-debugging-port=9222")),
            err::success);
  bool skip = false;
  auto w = make_window(&skip);
  SKIP_WITHOUT_DISPLAY(skip);
  ASSERT_TRUE(w);
  ASSERT_TRUE(desk().web_view_available());

  std::atomic<bool> started{false};
  platform::WinError loop = run_loop([&] {
    started = true;
    EXPECT_EQ(w->load_url(kDashboard), err::success);
    EXPECT_EQ(w->show(), err::success);
    EXPECT_EQ(w->restore(), err::success);
    EXPECT_EQ(w->destroy(), err::success);
  });
  EXPECT_EQ(loop, err::success);
  EXPECT_TRUE(started);

  std::vector<std::string> got = calls();
  std::string all;
  for (const auto& c : got) all += c + "\n";
  // The host's calls, in the order it must make them (other calls, such as
  // later layouts, may come between).
  const std::vector<std::string> order = {
      "GetAvailableCoreWebView2BrowserVersionString installed",
      std::string("CreateCoreWebView2EnvironmentWithOptions browser= user_data=") + kProfile +
          " options=none webview2_variables=0 apartment=sta",
      "CreateCoreWebView2Controller",
      "get_CoreWebView2",
      "get_Settings",
      "put_AreDevToolsEnabled 0",
      "put_AreHostObjectsAllowed 0",
      "add_ProcessFailed",
      "add_NewWindowRequested",
      "put_Bounds 0 0 ",
      "NavigateToString 15",
      std::string("Navigate ") + kDashboard,
      "remove_ProcessFailed",
      "remove_NewWindowRequested",
      "Close",
  };
  std::size_t at = 0;
  for (const auto& want : order) {
    while (at < got.size() && got[at].rfind(want, 0) != 0) ++at;
    EXPECT_LT(at, got.size()) << "missing or out of order: " << want << "\n" << all;
    if (at >= got.size()) break;
    ++at;
  }
  EXPECT_EQ(all.find("unexpected slot"), std::string::npos) << all;
  EXPECT_EQ(all.find("off-thread"), std::string::npos) << all;
  EXPECT_NE(all.find("put_IsVisible 1"), std::string::npos) << all;
  EXPECT_EQ(fake("live"), "0") << "references left with the stand-in runtime\n" << all;
  (void)platform::environment().set_environment_variable("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                                                         std::nullopt);
}

TEST_F(WebView2Host, ScriptResultsComeBackAsTheirJsonText) {
  bool skip = false;
  auto w = make_window(&skip);
  SKIP_WITHOUT_DISPLAY(skip);
  ASSERT_TRUE(w);
  auto other = make_window(&skip);
  ASSERT_TRUE(other);
  struct Case {
    const char* fake;
    platform::WinError error;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"script false", err::success, "false"},
      {"script \"said \\\"hi\\\"\"", err::success, "\"said \\\"hi\\\"\""},
      {"script {\"ok\": true, \"n\": 2}", err::success, "{\"ok\": true, \"n\": 2}"},
      {"script_fail 80004005", 0x80004005u, ""},
      {nullptr, err::success, "null"},  // nothing queued: the runtime's null
  };
  for (const auto& c : cases)
    if (c.fake) fake(c.fake);
  platform::WinError loop = run_loop([&] {
    for (const auto& c : cases) {
      auto r = w->evaluate_js("window.TavrinRouter && window.TavrinRouter.navigate('dashboard')");
      EXPECT_EQ(r.error, c.error) << (c.fake ? c.fake : "none");
      if (c.error == err::success) {
        EXPECT_EQ(r.value, c.json);
      }
    }
    EXPECT_EQ(w->destroy(), err::success);
    // A script for a window that is gone, while the loop still runs for the
    // other one (the loop ends with its last window).
    EXPECT_EQ(w->evaluate_js("1").error, err::invalid_window_handle);
    EXPECT_EQ(other->destroy(), err::success);
  });
  EXPECT_EQ(loop, err::success);
  EXPECT_EQ(count_calls("ExecuteScript window.TavrinRouter"), 5);
  EXPECT_EQ(fake("live"), "0");
}

TEST_F(WebView2Host, StartFailuresTellAMissingRuntimeFromEveryOtherFault) {
  struct Case {
    const char* name;
    std::vector<const char*> setup;
    bool available;
    platform::WinError loop;
  };
  const std::vector<Case> cases = {
      {"no runtime version (not found)", {"version notfound"}, false, err::file_not_found},
      {"no runtime version (empty answer)", {"version none"}, false, err::file_not_found},
      {"the environment call finds no runtime", {"create 80070002"}, true, err::file_not_found},
      {"profile folder in use", {"environment 8007139F"}, true, 0x8007139Fu},
      {"runtime failed to start", {"environment 80004005"}, true, 0x80004005u},
      {"controller could not be made", {"controller 8000FFFF"}, true, 0x8000FFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake("reset");
    for (const char* s : c.setup) fake(s);
    bool skip = false;
    auto w = make_window(&skip);
    SKIP_WITHOUT_DISPLAY(skip);
    ASSERT_TRUE(w);
    EXPECT_EQ(desk().web_view_available(), c.available);
    bool started = false;
    EXPECT_EQ(run_loop([&] { started = true; }), c.loop);
    EXPECT_FALSE(started);
    // A missing runtime is known before any environment is asked for.
    if (!c.available) {
      EXPECT_EQ(count_calls("CreateCoreWebView2EnvironmentWithOptions"), 0);
    }
    // The window stays, hidden, for the program to decide what follows.
    EXPECT_EQ(w->destroy(), err::success);
    EXPECT_EQ(fake("live"), "0");
  }
}

TEST_F(WebView2Host, AWindowDestroyedWhileItsControlIsMadeIsLeftOut) {
  bool skip = false;
  auto main = make_window(&skip);
  SKIP_WITHOUT_DISPLAY(skip);
  ASSERT_TRUE(main);
  auto gone = make_window(&skip);
  ASSERT_TRUE(gone);
  fake("controller hold");
  std::thread closer([&] {
    EXPECT_TRUE(wait_for_call("CreateCoreWebView2Controller", 2));
    EXPECT_EQ(gone->destroy(), err::success);
    fake("controller release");  // the runtime answers E_ABORT for the window that went
  });
  bool started = false;
  EXPECT_EQ(run_loop([&] {
              started = true;
              EXPECT_EQ(main->destroy(), err::success);
            }),
            err::success);
  closer.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(count_calls("get_CoreWebView2"), 1);
  EXPECT_EQ(count_calls("Close"), 1);
  EXPECT_EQ(fake("live"), "0");
}

TEST_F(WebView2Host, NewWindowsAreRefusedAndALostPageIsReloadedOnce) {
  bool skip = false;
  auto w = make_window(&skip);
  SKIP_WITHOUT_DISPLAY(skip);
  ASSERT_TRUE(w);
  std::mutex m;
  std::vector<platform::WebViewFailure> failures;
  w->on_web_view_failure([&](const platform::WebViewFailure& f) {
    std::lock_guard lk(m);
    failures.push_back(f);
  });
  platform::WinError loop = run_loop([&] {
    fake("new_window https://example.com/popup");
    EXPECT_TRUE(wait_for_call("NewWindowRequested"));
    EXPECT_EQ(count_calls("NewWindowRequested handled=1 new_window=0"), 1);
    EXPECT_EQ(count_calls("put_NewWindow"), 0);

    fake("process_failed 1");  // the page's renderer ended
    fake("process_failed 6");  // the GPU process: the page stays
    fake("process_failed 0");  // the browser process
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lk(m);
        if (failures.size() >= 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(w->destroy(), err::success);
  });
  EXPECT_EQ(loop, err::success);
  std::lock_guard lk(m);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].kind, 1u);
  EXPECT_TRUE(failures[0].page_lost);
  EXPECT_TRUE(failures[0].reloaded);
  EXPECT_EQ(failures[1].kind, 6u);
  EXPECT_FALSE(failures[1].page_lost);
  EXPECT_FALSE(failures[1].reloaded);
  EXPECT_TRUE(failures[2].page_lost);
  EXPECT_FALSE(failures[2].reloaded);  // once only: the program shows its failure page
  EXPECT_EQ(count_calls("Reload"), 1);
  EXPECT_EQ(fake("live"), "0");
}

TEST_F(WebView2Host, TheLoaderComesFromTheProgramFolder) {
  auto program = platform::processes().get_module_file_name();
  ASSERT_TRUE(program.ok());
  std::string loader = fake("module");
  EXPECT_TRUE(
      platform::winpath::iequals(platform::winpath::parent(loader), platform::winpath::parent(program.value)))
      << loader << " vs " << program.value;
  // A name with a folder is never handed to the search.
  EXPECT_EQ(platform::load_application_library("..\\WebView2Loader.dll").error, err::invalid_parameter);
}

#undef SKIP_WITHOUT_DISPLAY

}  // namespace
}  // namespace tavrin

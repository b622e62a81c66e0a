/*
 * Runs the desktop window, its tray icon and the way the process ends. run_webview fills one
 * shared Run, opens the main window on a splash page, registers the bridge and the picker, starts
 * the tray on its own thread and blocks in the event loop, whose start callback loads the
 * dashboard. Callbacks that need the Run hold it weakly and do nothing once it is gone. A quit
 * goes through the launcher's worker to quit_ready, which destroys the main window so the loop can
 * return; run_webview then drains the gate and exits. The paths for a window that cannot start,
 * and the tray-only mode, use the same gate before they exit.
 */
#include "app/desktop/window_main.h"

#include "core/logging.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/desktop/desktop_ui.h"
#include "app/desktop/launcher.h"
#include "app/external_link.h"
#include "app/log_setup.h"
#include "app/singleton.h"
#include "app/support.h"
#include "core/admin_state.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::window_main {

namespace {
// Declared early because LoaderWindow and the web view failure handler use it before its
// definition.
std::string fail_html();

using core::log_hook::Level;
constexpr const char* kLogger = "main";
constexpr const char* kTitle = "Tavrin";
constexpr const char* kBackground = "#F6F3EC";
constexpr const char* kHideNotice = "Tavrin is still running here in the tray.";
constexpr const char* kClosingTitle = "Tavrin is closing";
constexpr std::int64_t kSecondNs = 1'000'000'000;

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// A Windows error in decimal, a COM failure (the web view's HRESULTs) in hex.
std::string win_error(const char* call, platform::WinError code) {
  // The top bit marks a failed HRESULT: 0x80004005 is written as HRESULT 0x80004005, while 5
  // becomes WinError 5.
  if (code >= 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return std::string(call) + " failed [HRESULT " + hex + "]";
  }
  return std::string(call) + " failed [WinError " + std::to_string(code) + "]";
}

// Whether the last window that could not start failed with the web view
// runtime installed (anything but a missing runtime).
std::atomic<bool> g_start_fault{false};

void check(platform::WinError code, const char* call) {
  if (code != platform::err::success) throw std::runtime_error(win_error(call, code));
}

// _Exit runs no static destructors or atexit handlers, so threads still at work do not lose their
// globals; buffered output is flushed by hand first because _Exit need not do it.
void exit_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The cast relies on both enums giving each event the same value. The assertion below compares
// their last entries, so a new event has to go into both, at the same place.
platform::WindowEvent to_platform(desktop_ui::WindowEvent e) { return static_cast<platform::WindowEvent>(e); }
static_assert(static_cast<int>(desktop_ui::WindowEvent::closed) ==
              static_cast<int>(platform::WindowEvent::closed));

// A facility window as the window bridge sees it: a failed operation throws,
// so that a window change answers its error.
class BridgeWindow final : public desktop_ui::NativeWindow {
 public:
  explicit BridgeWindow(std::shared_ptr<platform::DesktopWindow> w) : w_(std::move(w)) {}
  void show() override { check(w_->show(), "ShowWindow"); }
  void hide() override { check(w_->hide(), "ShowWindow"); }
  void restore() override { check(w_->restore(), "ShowWindow"); }
  void destroy() override { check(w_->destroy(), "DestroyWindow"); }
  core::Json evaluate_js(const std::string& script) override {
    auto r = w_->evaluate_js(script);
    check(r.error, "ExecuteScript");
    core::Json value;
    // A result that is not JSON becomes null; only a failed script call throws.
    if (!core::parse_json(r.value, value).ok) return nullptr;
    return value;
  }
  bool offers(desktop_ui::WindowEvent event) const override { return w_->offers(to_platform(event)); }
  void on(desktop_ui::WindowEvent event, std::function<bool()> handler) override {
    w_->on(to_platform(event), std::move(handler));
  }

 private:
  std::shared_ptr<platform::DesktopWindow> w_;
};

// The main window as the dashboard loader sees it.
class LoaderWindow final : public DashboardWindow {
 public:
  explicit LoaderWindow(std::shared_ptr<platform::DesktopWindow> w) : w_(std::move(w)) {}
  void load_url(const std::string& url) override { check(w_->load_url(url), "Navigate"); }
  void show_start_failure() override { check(w_->load_html(fail_html()), "NavigateToString"); }

 private:
  std::shared_ptr<platform::DesktopWindow> w_;
};

// One window run. Kept until the process ends (the next run replaces it only
// where an injected exit let the last one come back).
struct Run {
  WindowContext ctx;
  std::shared_ptr<platform::DesktopWindow> main;
  std::shared_ptr<desktop_ui::NativeWindows> windows;
  std::shared_ptr<platform::TrayIcon> tray;
  std::thread tray_thread;
  // Once true, the closing handler lets the close go on, the closed handler starts no quit and no
  // mini window is made. It is read and written from several threads, hence atomic.
  std::atomic<bool> quitting{false};
  // Set by the first close request that finds a tray icon, so the notice about the tray appears
  // once per run.
  std::atomic<bool> notice_shown{false};
  std::atomic<bool> exited{false};
  std::mutex timer_mu;
  // Set by quit_ready on the quit worker's thread; kept here so the handle lives as long as the
  // Run.
  platform::TimerHandle exit_timer;

  // Ends the process once, whichever path gets there first.
  void exit(int code) {
    // The exit timer and the end of run_webview can both arrive here; the exchange lets the first
    // through and turns the other into a no-op, which matters when an injected exit returns.
    if (exited.exchange(true)) return;
    if (ctx.exit_process)
      ctx.exit_process(code);
    else
      exit_now(code);
  }

  void notify(const std::string& text, const std::string& title) {
    auto icon = tray;
    if (!icon) return;
    try {
      (void)icon->notify(text, title);  // a notice that cannot be shown changes nothing
    } catch (...) {
    }
  }
};

std::mutex g_run_mu;
std::shared_ptr<Run> g_run;
std::mutex g_visibility_mu;  // keeps the reading and the report in order

// Hands out a shared copy, so the caller's Run stays alive after the lock is released even if a
// new run replaces it.
std::shared_ptr<Run> current_run() {
  std::lock_guard lock(g_run_mu);
  return g_run;
}

// Called from the tray and the focus callback, which have no use for an exception: a failed bridge
// operation ends as a log line. A null pointer, left when the windows are already gone, is
// ignored.
void focus_main(const std::shared_ptr<desktop_ui::NativeWindows>& windows) {
  try {
    if (windows) windows->focus_main();
  } catch (const std::exception& e) {
    log(Level::warning, std::string("the main window could not be shown: ") + e.what());
  } catch (...) {
  }
}

// Prepares the shutdown with the application until it answers ready, one
// attempt per second.
void drain_gate(ShutdownGate& gate) {
  std::string last;
  for (;;) {
    ShutdownAnswer a = gate.prepare(running_application());
    if (a.ready) return;
    if (a.reason != last) log(Level::info, "Quit pending: " + a.reason);
    last = a.reason;
    platform::clock().sleep_ns(kSecondNs);
  }
}

// What the quit does once the gate is ready: no window is shown again, the
// registrations go before the windows, the main window is destroyed (which
// ends the event loop) and a timer ends the process should the loop not.
void quit_ready(const std::shared_ptr<Run>& run) {
  // Must come before the destroy below: the closing handler would otherwise refuse the close and
  // hide the window, and the closed handler would start another quit.
  run->quitting = true;
  if (run->windows) run->windows->shutdown();
  desktop_ui::register_windows(nullptr);
  desktop_ui::register_picker(nullptr);
  singleton::set_focus_callback({});
  try {
    if (run->main) (void)run->main->destroy();  // the window is going; nothing is left to do on failure
  } catch (...) {
  }
  std::weak_ptr<Run> weak = run;
  try {
    // One and a half seconds. If the loop returns sooner, run_webview goes through the same exit
    // and the later call does nothing. The timer holds the Run weakly because the Run owns the
    // timer; a strong reference would keep both alive.
    auto timer = platform::clock().create_timer(3 * kSecondNs / 2, [weak] {
      if (auto r = weak.lock()) r->exit(0);
    });
    std::lock_guard lock(run->timer_mu);
    run->exit_timer = std::move(timer);
  } catch (...) {
    // With no timer nothing would bound the wait for the loop, so the process ends at once.
    run->exit(0);
  }
}

// False means either that a quit is already under way or that its thread could not start; only the
// second is logged. While the gate is not ready, each new reason is shown as a tray notice. No
// on_abort is set, so a failed shutdown leaves the worker's log entry and the window as it was.
bool start_quit(const std::shared_ptr<Run>& run) {
  std::weak_ptr<Run> weak = run;
  QuitCallbacks callbacks;
  callbacks.on_ready = [weak] {
    if (auto r = weak.lock()) quit_ready(r);
  };
  callbacks.on_wait = [weak](const std::string& reason) {
    if (auto r = weak.lock()) r->notify(reason, kClosingTitle);
  };
  try {
    return request_quit(std::move(callbacks), *run->ctx.gate);
  } catch (...) {
    log(Level::error, "the quit could not start: " + what(std::current_exception()));
    return false;
  }
}

void attach_main_events(const std::shared_ptr<Run>& run) {
  std::weak_ptr<Run> weak = run;
  platform::DesktopWindow& w = *run->main;
  if (w.offers(platform::WindowEvent::shown)) {
    w.on(platform::WindowEvent::shown, [weak] {
      auto r = weak.lock();
      // A shown event that arrives late must not put back the focus callback that quit_ready has
      // cleared.
      if (!r || r->quitting) return true;
      // The singleton keeps this callback outside the Run, so it holds the windows weakly and does
      // not prolong their life.
      std::weak_ptr<desktop_ui::NativeWindows> windows = r->windows;
      singleton::set_focus_callback([windows] { focus_main(windows.lock()); });
      return true;
    });
  }
  if (w.offers(platform::WindowEvent::minimized)) {
    w.on(platform::WindowEvent::minimized, [] {
      report_visible(false);
      return true;
    });
  }
  for (auto e : {platform::WindowEvent::restored, platform::WindowEvent::maximized}) {
    if (!w.offers(e)) continue;
    w.on(e, [] {
      report_visible(true);
      return true;
    });
  }
  // Answering false cancels the close, so closing the window only sends it to the tray; that
  // answer holds even when hiding throws. Only a quit in progress, or a Run that is gone, lets the
  // window close.
  w.on(platform::WindowEvent::closing, [weak] {
    auto r = weak.lock();
    if (!r || r->quitting) return true;
    try {
      (void)r->main->hide();  // the close request hides it; a failed hide leaves it shown
      report_visible(false);
      // The tray is tested first, so a close without an icon does not use up the one notice.
      if (r->tray && !r->notice_shown.exchange(true)) r->notify(kHideNotice, kTitle);
    } catch (...) {
    }
    return false;
  });
  // The window can go without quit_ready having destroyed it; the quit is then started from here
  // so the gate is still prepared.
  w.on(platform::WindowEvent::closed, [weak] {
    auto r = weak.lock();
    if (r && !r->quitting) start_quit(r);
    return true;
  });
  // A failed browser process: the page was reloaded once; a second loss
  // shows the start-failure page instead of a dead window.
  w.on_web_view_failure([weak](const platform::WebViewFailure& f) {
    auto r = weak.lock();
    if (!r || r->quitting) return;
    std::string kind = "process kind " + std::to_string(f.kind);
    // Three outcomes: a lost helper process leaves the page running, a first browser loss has
    // already been answered with a reload, and what remains needs the failure page.
    if (!f.page_lost) {
      log(Level::warning,
          "the app window's web view lost a helper process (" + kind + "); the page carries on");
      return;
    }
    if (f.reloaded) {
      log(Level::warning, "the app window's browser process failed (" + kind + "); the page was reloaded");
      return;
    }
    log(Level::warning,
        "the app window's browser process failed again (" + kind + "); showing the start-failure page");
    try {
      // Loaded directly instead of through LoaderWindow, so a failure is logged here and not
      // thrown into the window facility.
      platform::WinError e = r->main->load_html(fail_html());
      if (e != platform::err::success) log(Level::warning, win_error("NavigateToString", e));
    } catch (...) {
    }
  });
}

// An injected source wins over the launcher state; with neither it throws, which the callers must
// expect. The address is asked for at each use and not stored.
std::string fresh_url(const WindowContext& ctx) {
  if (ctx.fresh_dashboard_url) return ctx.fresh_dashboard_url();
  if (!ctx.state) throw std::runtime_error("no launcher state");
  return dashboard_url(*ctx.state, ctx.issue);
}

// The mini window, made on first use: nothing when the address carries no
// launch capability (the server could not be confirmed).
std::shared_ptr<desktop_ui::NativeWindow> make_mini(const std::weak_ptr<Run>& weak) {
  // Null tells the bridge that no mini window can be had now; a window that could not be created
  // is an exception instead.
  auto run = weak.lock();
  if (!run || run->quitting) return nullptr;
  std::string url = fresh_url(run->ctx);
  if (url.find("launch=") == std::string::npos) return nullptr;
  platform::WindowSettings s;
  s.title = "Tavrin mini";
  s.width = 420;
  s.height = 660;
  s.min_width = 360;
  s.min_height = 540;
  s.background = kBackground;
  // The check above found launch= in the address, so a parameter list is already there and an
  // ampersand extends it: ?launch=abc becomes ?launch=abc&mini=1.
  s.url = url + "&mini=1";
  s.icon = icon_path();
  // Made invisible; showing it is left to the bridge that asked for it.
  s.hidden = true;
  s.on_top = false;
  auto made = platform::desktop().create_window(s);
  if (!made.ok()) throw std::runtime_error(win_error("CreateWindowExW", made.error));
  return std::make_shared<BridgeWindow>(std::move(made.value));
}

// Attributes that cannot be read count as no file, so a missing path and an unreadable one look
// the same to the caller.
bool is_file(const std::string& path) {
  auto a = platform::files().get_file_attributes(path);
  return a.ok() && !(a.value.attributes & platform::file_attr::directory);
}

std::string prepare_profile_folder() {
  std::string folder = core::admin_state::webview_dir();
  // While admin_state is active the path is returned as it is; checking and creating the folder is
  // done only in the other case.
  if (!core::admin_state::active()) {
    auto a = platform::files().get_file_attributes(folder);
    if (!a.ok()) {
      platform::WinError e = platform::files().create_directory(folder, nullptr);
      // Another process may create the folder between the check and this call, so finding it there
      // is no failure.
      if (e != platform::err::success && e != platform::err::already_exists)
        throw std::runtime_error(win_error("CreateDirectoryW", e));
    } else if (!(a.value.attributes & platform::file_attr::directory)) {
      throw std::runtime_error(folder + " is not a folder");
    }
  }
  return folder;
}

// Windows treats variable names without regard to case, so webview2_x=1 matches too. Entries are
// NAME=value strings; one shorter than the nine-character prefix is turned away before the
// comparison.
bool starts_with_webview2(std::string_view entry) {
  constexpr std::string_view prefix = "WEBVIEW2_";
  if (entry.size() < prefix.size()) return false;
  return platform::winpath::iequals(entry.substr(0, prefix.size()), prefix);
}

}  // namespace

// Styles and markup are all inline, so the page can be drawn before the local server answers. It
// stays until the loader replaces it with the dashboard or the failure page.
const std::string SPLASH_HTML =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{height:100%;margin:0}"
    "body{background:#F6F3EC;font-family:\"Segoe "
    "UI\",system-ui,sans-serif;display:flex;flex-direction:column;"
    "align-items:center;justify-content:center;gap:18px}"
    ".ring{width:44px;height:44px;box-sizing:border-box;border:4px solid #C9ECDF;border-top-color:#3B9B80;"
    "border-radius:50%;animation:spin .9s linear infinite}"
    "@keyframes spin{to{transform:rotate(360deg)}}"
    ".title{font-size:15px;font-weight:600;color:#65615A}"
    ".hint{font-size:12px;color:#938E85}"
    "</style></head><body><div class=\"ring\"></div>"
    "<div class=\"title\">Starting Tavrin\u2026</div>"
    "<div class=\"hint\">First launch can take a minute on some PCs.</div>"
    "</body></html>";

// Worded as a question for ask_yes_no: a yes opens the download page, and any other outcome only
// ends the process.
const std::string WEBVIEW2_MSG =
    "Tavrin could not open its window. It needs the Microsoft Edge WebView2 Runtime, which is missing or "
    "damaged on this PC.\n\n"
    "Tavrin runs with administrator rights, so it will not open its dashboard in your web browser instead. "
    "Install the WebView2 Runtime from Microsoft, then start Tavrin again.\n\n"
    "Open Microsoft's download page now?";

namespace {

// The start-failure page, with the support block naming the log this run writes.
std::string fail_html() {
  // Built at each call, so the support block names the log folder in use at the time of the
  // failure. An empty folder passes no log file, and an exception costs only the support block,
  // never the page.
  std::string help;
  try {
    std::string folder = log_setup::current_log_folder();
    std::optional<std::string> log_file;
    if (!folder.empty()) log_file = platform::winpath::join(folder, support::kLogFileName);
    help = support::help_html(log_file);
  } catch (...) {
    help.clear();  // the page goes without the support block
  }
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
         "html,body{height:100%;margin:0}"
         "body{background:#F6F3EC;font-family:\"Segoe UI\",system-ui,sans-serif;display:flex;"
         "flex-direction:column;align-items:center;justify-content:center;padding:24px;gap:12px;"
         "box-sizing:border-box;text-align:center}"
         ".icon{font-size:38px;color:#D64545}"
         "h1{font-size:17px;font-weight:700;color:#2B2B28;margin:0}"
         "p{font-size:13px;color:#65615A;max-width:420px;line-height:1.6;margin:0}"
         "</style></head><body><div class=\"icon\">\u2B24</div>"
         "<h1>Tavrin couldn't start</h1>"
         "<p>Its background service didn't come up. An antivirus may have blocked part of the app \u2014 "
         "check your AV's quarantine and allow tavrin.exe, then try again.</p>" +
         help + "</body></html>";
}

}  // namespace

// Empty when the icon is missing or its path cannot be worked out. Callers hand the empty string
// on, so a missing icon never stops a window from being made.
std::string icon_path() {
  try {
    std::string path = platform::winpath::join(core::paths::resource_dir(), "static\\img\\tavrin.ico");
    return is_file(path) ? path : std::string();
  } catch (...) {
    return {};
  }
}

platform::TrayImage make_tray_image() {
  platform::TrayImage image;
  image.icon_file = icon_path();
  // Drawn in case the icon file does not load: a mint disc in the box 4..60
  // with a dark disc in the box 16..48, on transparency.
  image.width = 64;
  image.height = 64;
  // Four bytes per pixel, all zero: alpha 0 makes every pixel transparent until a disc covers it.
  image.rgba.assign(64 * 64 * 4, 0);
  // Tests a point against the circle that fills a square box. The box 4..60 gives centre 32 and
  // radius 28; the box 16..48 gives the same centre and radius 16.
  auto inside = [](double x, double y, double lo, double hi) {
    double c = (lo + hi) / 2, r = (hi - lo) / 2;
    return (x - c) * (x - c) + (y - c) * (y - c) <= r * r;
  };
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Pixels are tested at their centres. In column 32, row 4 lies at 4.5, a squared distance of
      // 756.5 against 784, and is painted; row 3 gives 812.5 and stays transparent.
      double px = x + 0.5, py = y + 0.5;
      const std::uint8_t* colour = nullptr;
      static const std::uint8_t outer[4] = {111, 200, 172, 255};
      static const std::uint8_t inner[4] = {43, 43, 40, 255};
      // The small disc lies wholly inside the large one, so it has to be tested first or it would
      // never be drawn.
      if (inside(px, py, 16, 48))
        colour = inner;
      else if (inside(px, py, 4, 60))
        colour = outer;
      if (!colour) continue;
      // Rows are stored one after another: the pixel at x 1, y 2 starts at byte (2 * 64 + 1) * 4 =
      // 516.
      std::copy(colour, colour + 4, image.rgba.begin() + (y * 64 + x) * 4);
    }
  }
  return image;
}

namespace {

// The icon: "Open Tavrin" (default) and "Quit". Throws when it cannot be made.
std::unique_ptr<platform::TrayIcon> build_tray(std::function<void()> on_open, std::function<void()> on_quit) {
  platform::TraySettings s;
  s.name = kTitle;
  s.tooltip = kTitle;
  s.image = make_tray_image();
  s.items.push_back({"Open Tavrin", std::move(on_open), true});
  s.items.push_back({"Quit", std::move(on_quit), false});
  // Creating the icon does not start its loop. The caller has to call run, which run_webview does
  // on a separate thread and create_tray_icon on its own.
  auto made = platform::desktop().create_tray_icon(std::move(s));
  if (!made.ok()) throw std::runtime_error(win_error("Shell_NotifyIconW", made.error));
  return std::move(made.value);
}

// The process environment without any WEBVIEW2_* variable: those come from
// user-writable settings and could open remote debugging of the elevated page.
std::vector<std::string> web_view_environment() {
  std::vector<std::string> out;
  for (auto& entry : platform::environment().get_environment_strings())
    if (!starts_with_webview2(entry)) out.push_back(std::move(entry));
  return out;
}

// The real visibility of this process's own windows: nothing when none is
// found or the reading fails.
std::optional<bool> native_window_visible() {
  try {
    auto& desktop = platform::desktop();
    auto listed = desktop.enum_windows();
    if (!listed.ok()) return std::nullopt;
    const std::uint32_t pid = platform::processes().current_process_id();
    const std::string_view prefix = platform::desktop_window_class;
    bool found = false, visible = false;
    for (platform::WindowId w : listed.value) {
      if (desktop.get_window_thread_process_id(w).process_id != pid) continue;
      auto name = desktop.get_class_name(w, 128);
      // One unreadable class name makes the whole reading unknown, since the window it belongs to
      // might be the visible one.
      if (!name.ok()) return std::nullopt;
      // Compared as a prefix, so class names that add something to desktop_window_class count as
      // well; other windows of this process are passed over.
      if (name.value.compare(0, prefix.size(), prefix) != 0) continue;
      found = true;
      // A minimized window still counts as visible to Windows, so the iconic state is checked as
      // well. One window on screen is enough: a hidden main window with the mini window open gives
      // true.
      if (desktop.is_window_visible(w) && !desktop.is_iconic(w)) visible = true;
    }
    if (!found) return std::nullopt;
    return visible;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The argument is only the event's guess, used when the windows cannot be read. Minimizing the
// main window passes false, but with the mini window open the reading turns it into true. Nothing
// escapes, because window event handlers call this.
void report_visible(bool visible) noexcept {
  try {
    std::lock_guard lock(g_visibility_mu);
    if (auto real = native_window_visible()) visible = *real;
    auto run = current_run();
    if (run && run->ctx.set_ui_window_visible) run->ctx.set_ui_window_visible(visible);
  } catch (...) {
    log(Level::debug, "window visibility report failed: " + what(std::current_exception()));
  }
}

// Usable before the platform layer is installed: with no desktop facility, or when the message box
// fails, the text goes to stderr.
void show_blocking_dialog(const std::string& message) noexcept {
  try {
    if (platform::installed() && platform::current().desktop) {
      auto r = platform::desktop().message_box(
          message, kTitle, platform::mb::ok | platform::mb::icon_error | platform::mb::set_foreground);
      if (r.ok()) return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}

bool ask_yes_no(const std::string& message) noexcept {
  try {
    if (platform::installed() && platform::current().desktop) {
      auto r = platform::desktop().message_box(
          message, kTitle, platform::mb::yes_no | platform::mb::icon_warning | platform::mb::set_foreground);
      // Only an explicit yes counts; with no dialog to ask in, the answer is no.
      if (r.ok()) return r.value == platform::id::yes;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  return false;
}

namespace {

// Opens a public address as the user; whether it was handed over.
bool open_public_link(const std::string& url) noexcept { return external_link::open_link(url); }

}  // namespace

// False means no window ran and the caller must choose what comes next; web_view_start_fault then
// tells a fault from a missing runtime. After a normal run the process ends in here, and true is
// seen only with an injected exit.
bool run_webview(const WindowContext& ctx) {
  auto& desktop = platform::desktop();
  g_start_fault = false;
  if (!desktop.web_view_available()) {
    log(Level::warning, "the app window is unavailable: no web view runtime on this PC");
    return false;
  }
  auto run = std::make_shared<Run>();
  run->ctx = ctx;
  std::string profile;
  try {
    // Done before any window or registration exists, so a failure here has nothing to undo.
    profile = prepare_profile_folder();
  } catch (...) {
    log(Level::warning,
        "the app window's profile folder could not be prepared: " + what(std::current_exception()));
    g_start_fault = true;
    return false;
  }

  // Undoes whatever has been set up so far, and can be called at any stage after the profile step.
  // The bridge and picker are unregistered first so no new request reaches windows being shut
  // down. The icon is stopped before the join, because the tray thread ends only when the icon's
  // run returns.
  auto fail = [&](const std::string& why) {
    g_start_fault = true;
    desktop_ui::register_windows(nullptr);
    desktop_ui::register_picker(nullptr);
    if (run->windows) run->windows->shutdown();
    singleton::set_focus_callback({});
    log(Level::warning, "app window failed (" + why + ") \u2014 falling back to browser");
    if (run->tray) {
      try {
        run->tray->stop();
      } catch (...) {
      }
    }
    if (run->tray_thread.joinable()) run->tray_thread.join();
    run->quitting = true;
    return false;
  };

  platform::WindowSettings s;
  s.title = kTitle;
  s.width = 1240;
  s.height = 800;
  s.min_width = 980;
  s.min_height = 680;
  s.background = kBackground;
  s.html = SPLASH_HTML;
  s.icon = icon_path();
  s.hidden = false;
  auto made = desktop.create_window(s);
  if (!made.ok()) return fail(win_error("CreateWindowExW", made.error));
  run->main = made.value;
  {
    // Published once the main window exists; from here report_visible and request_window_quit can
    // find this run.
    std::lock_guard lock(g_run_mu);
    g_run = run;
  }

  std::shared_ptr<platform::DesktopWindow> main = run->main;
  // The picker owns a reference to the window, so the window object outlives an open dialog. A
  // dialog error is thrown, which keeps it apart from a user who chose nothing.
  desktop_ui::register_picker([main]() -> std::optional<std::vector<std::string>> {
    auto chosen = main->open_file_dialog({{"Game executable (*.exe)", "*.exe"}});
    if (!chosen.ok()) throw std::runtime_error(win_error("GetOpenFileNameW", chosen.error));
    return std::move(chosen.value);
  });

  std::weak_ptr<Run> weak = run;
  // The Run owns these windows and they own the factory, so the factory holds the Run weakly to
  // avoid a cycle.
  run->windows = std::make_shared<desktop_ui::NativeWindows>(
      std::make_shared<BridgeWindow>(run->main), [weak] { return make_mini(weak); },
      [](bool visible) { report_visible(visible); });
  desktop_ui::register_windows(run->windows);
  // Comes after run->windows is set, since the shown handler reads it, and before the event loop
  // starts.
  attach_main_events(run);

  try {
    std::weak_ptr<desktop_ui::NativeWindows> windows = run->windows;
    run->tray = build_tray([windows] { focus_main(windows.lock()); },
                           [weak] {
                             if (auto r = weak.lock()) start_quit(r);
                           });
    std::shared_ptr<platform::TrayIcon> icon = run->tray;
    // The thread has its own reference to the icon, so the icon cannot be destroyed while its loop
    // is running.
    run->tray_thread = std::thread([icon] {
      (void)platform::processes().set_current_thread_description(
          "TavrinTray");  // the name only helps a debugger
      core::logging::run_guarded([&] {
        platform::WinError e = icon->run();
        if (e != platform::err::success) log(Level::warning, win_error("the notification-area icon", e));
      });
    });
  } catch (...) {
    // A tray icon is required here: closing the window only hides it, and the icon is what brings
    // it back or quits.
    return fail(what(std::current_exception()));
  }

  platform::WebViewSettings web_view;
  web_view.profile_folder = profile;
  web_view.environment = web_view_environment();
  // Blocks until the main window is gone. The start callback prefers an injected loader, and a
  // loading error is logged there so it does not pass through the event loop.
  platform::WinError loop = desktop.run_event_loop(web_view, [weak] {
    auto r = weak.lock();
    if (!r) return;
    LoaderWindow window(r->main);
    try {
      if (r->ctx.load_dashboard)
        r->ctx.load_dashboard(window);
      else if (r->ctx.state)
        watch_and_load(*r->ctx.state, window, r->ctx.issue);
    } catch (...) {
      log(Level::warning, "the dashboard could not be loaded: " + what(std::current_exception()));
    }
  });
  if (loop != platform::err::success) {
    bool missing = loop == platform::err::file_not_found;  // the runtime went since it was looked for
    bool answer = fail(win_error("the window's event loop", loop));
    // Has to follow fail, which sets the flag to true: a runtime that vanished is reported as
    // missing, not as a fault.
    g_start_fault = !missing;
    return answer;
  }

  log(Level::info, "window closed \u2014 shutting down");
  // The loop can also end without quit_ready having run, so the flag is set here for the handlers
  // still attached.
  run->quitting = true;
  try {
    run->tray->stop();
  } catch (...) {
  }
  // A window closed from outside gets here while the quit worker may still be waiting, so the gate
  // is brought to ready on this thread too before the exit.
  drain_gate(*run->ctx.gate);
  run->exit(0);
  // Only an injected exit comes back here.
  if (run->tray_thread.joinable()) run->tray_thread.join();
  return true;
}

// False without a run, once the gate was ready, or while a quit is still waiting; in the last case
// request_quit turns the second request away.
bool request_window_quit() {
  auto run = current_run();
  if (!run || run->quitting) return false;
  return start_quit(run);
}

bool web_view_start_fault() { return g_start_fault; }

void webview_failed_elevated(const WindowContext& ctx) {
  log(Level::error,
      "the app window could not start while elevated; not falling back to the browser (the WebView2 "
      "runtime is installed: see the failure logged above)");
  // Shown before the drain, so the process stays until the user has dismissed the message. There
  // is no usable Run at this point, so the exit goes through the context directly.
  show_blocking_dialog(kStartFailedMessage);
  drain_gate(*ctx.gate);
  if (ctx.exit_process)
    ctx.exit_process(0);
  else
    exit_now(0);
}

void webview_unavailable_elevated(const WindowContext& ctx) {
  log(Level::error,
      "the app window could not start while elevated; not falling back to the browser (WebView2 runtime "
      "missing or damaged)");
  // The drain below waits for the answer, and it follows whether or not the page was opened.
  if (ask_yes_no(WEBVIEW2_MSG)) {
    if (!open_public_link(ctx.download_page))
      log(Level::warning, "could not open the WebView2 download page: the link was not handed to the shell");
  }
  drain_gate(*ctx.gate);
  if (ctx.exit_process)
    ctx.exit_process(0);
  else
    exit_now(0);
}

// The mode without an app window: the icon's loop runs on the calling thread, and the dashboard
// opens in the browser on request.
void create_tray_icon(const WindowContext& ctx) {
  // Shared because the exit function is copied into the quit callbacks; all copies then count as
  // one and end the process once.
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto end = [ctx, exited](int code) {
    if (exited->exchange(true)) return;
    if (ctx.exit_process)
      ctx.exit_process(code);
    else
      exit_now(code);
  };
  auto open = [ctx] {
    try {
      // The dashboard never goes to a browser from an elevated process.
      if (core::admin_state::active()) {
        log(Level::warning, "not opening the dashboard in a browser while elevated");
        return;
      }
      platform::ShellExecuteInfo info;
      info.mask = 0;
      info.verb = "open";
      info.file = fresh_url(ctx);
      info.show = platform::sw_shownormal;
      auto r = platform::processes().shell_execute_ex(info);
      if (!r.ok()) log(Level::warning, win_error("opening the dashboard in the browser", r.error));
    } catch (...) {
      log(Level::warning, "the dashboard could not be opened: " + what(std::current_exception()));
    }
  };
  // The icon, once made, for the quit to stop should an injected exit return.
  auto holder = std::make_shared<std::weak_ptr<platform::TrayIcon>>();
  auto quit = [ctx, end, holder] {
    QuitCallbacks callbacks;
    callbacks.on_ready = [end, holder] {
      // Returns only with an injected exit; stopping the icon then lets the run call below come
      // back.
      end(0);
      if (auto icon = holder->lock()) icon->stop();
    };
    // The quit worker logs each new reason ("Quit pending: ...") itself.
    try {
      // The answer is not needed: a second Quit click while one is under way is simply turned
      // away.
      request_quit(std::move(callbacks), *ctx.gate);
    } catch (...) {
      log(Level::error, "the quit could not start: " + what(std::current_exception()));
    }
  };
  std::string error;
  try {
    std::shared_ptr<platform::TrayIcon> icon = build_tray(open, quit);
    *holder = icon;
    platform::WinError e = icon->run();
    if (e == platform::err::success) return;
    error = win_error("Shell_NotifyIconW", e);
  } catch (...) {
    error = what(std::current_exception());
  }
  // Reached when the icon could not be made or its loop failed. The server must stay reachable, so
  // the address is logged and this thread sleeps in one-minute steps until a stop is requested.
  log(Level::warning, "System tray unavailable (" + error + ") \u2014 app still running at " +
                          (ctx.state ? ctx.state->url : std::string()));
  while (!ctx.stop.stop_requested()) platform::clock().sleep_ns(60 * kSecondNs, ctx.stop);
}

}  // namespace tavrin::app::window_main

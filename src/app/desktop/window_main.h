// The application window of the desktop shell: the main window with its
// embedded web view, its events (closing hides it to the notification-area
// icon; the real quit lives in the icon's menu), the visibility reports that
// let the live pushes sleep while nothing is visible, the icon and its
// notices, the blocking dialogs, the splash and start-failure pages, the
// browser-mode icon of a development run, and the elevated answer to a
// missing web view runtime.
//
// An elevated process never opens the dashboard in an outside browser: the
// browser runs with the user's normal rights, and the one-use launch
// capability spent there would let any program the user runs drive every
// elevated route.
//
// Call contract for the entry point:
// - Fill a WindowContext once, after the launcher state is fixed and the
//   server thread has started. It is copied; what it points to must live for
//   the rest of the process.
// - run_webview(ctx) on the main thread. false: no window could start (the
//   caller decides: the elevated answer or browser mode). It does not return
//   once the window runs: the process ends through `exit_process(0)`. (Only
//   an injected `exit_process` that returns lets it come back, with true.)
// - webview_unavailable_elevated(ctx) when elevated and run_webview answered
//   false for want of the web view runtime, webview_failed_elevated(ctx) when
//   it answered false with the runtime installed (web_view_start_fault());
//   create_tray_icon(ctx) in a development run instead. All end the process
//   through `exit_process(0)`.
// - show_blocking_dialog / ask_yes_no at any time, also before a window.
// - request_window_quit() (for a quit signal) starts the same quit as the
//   icon's Quit while a window runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/runtime_shutdown.h"
#include "app/server_start.h"
#include "tavrin/platform/desktop.h"

namespace tavrin::app::window_main {

// Microsoft's download page of the WebView2 Runtime (a setting of the build).
inline constexpr const char* kWebview2DownloadPage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

extern const std::string SPLASH_HTML;
inline constexpr const char* kStartFailedMessage =
    "Tavrin couldn't start its dashboard. Check the Tavrin log and try again.";
extern const std::string WEBVIEW2_MSG;

struct WindowContext {
  // The launcher's state (addresses, nonce); must outlive the process.
  const LauncherState* state = nullptr;
  // Issues a fresh one-use capability in the running application.
  CapabilityIssuer issue;
  // A fresh dashboard address (for the mini window and browser mode). Empty:
  // dashboard_url with `state` and `issue`.
  std::function<std::string()> fresh_dashboard_url;
  // Loads the dashboard into the main window once the loop runs (on its own
  // thread). Empty: watch_and_load with `state` and `issue`.
  std::function<void(DashboardWindow&)> load_dashboard;
  // The application's visibility switch (set_ui_window_visible of the live
  // pushes); empty: the reports go nowhere.
  std::function<void(bool visible)> set_ui_window_visible;
  // The gate the quit drains (the process's GATE).
  ShutdownGate* gate = &GATE;
  // Ends the process; empty: the immediate process exit. Tests inject one.
  std::function<void(int code)> exit_process;
  std::string download_page = kWebview2DownloadPage;
  // Ends browser mode's endless wait when requested (never, in the program).
  std::stop_token stop;
};

// Opens the main window and runs its event loop on the calling thread.
bool run_webview(const WindowContext& ctx);

// Browser mode: the icon on the calling thread ("Open Tavrin" opens the
// default browser on a fresh dashboard address, "Quit" quits through the
// gate). When the icon cannot run, waits in 60 s steps for the rest of the
// process.
void create_tray_icon(const WindowContext& ctx);

// The elevated answer to a missing web view runtime: offers Microsoft's
// download page (handed to the desktop shell, never a browser started
// elevated), drains the gate and ends the process with 0.
void webview_unavailable_elevated(const WindowContext& ctx);

// Whether the last run_webview that answered false failed with the web view
// runtime installed (the window, icon, profile folder or the web view's own
// start, logged with its code), rather than for want of the runtime.
bool web_view_start_fault();

// The elevated answer to such a failure: no download offer (the runtime is
// there), the blocking dialog pointing at the log, the gate drained, exit 0.
void webview_failed_elevated(const WindowContext& ctx);

// Message boxes without an owner window, titled "Tavrin", brought to the
// foreground. Without a user interface the message goes to standard error
// (and the question answers false). Never throw.
void show_blocking_dialog(const std::string& message) noexcept;
bool ask_yes_no(const std::string& message) noexcept;

// The window icon's file under the resource folder, "" when it is missing.
std::string icon_path();
// The icon's picture: the icon file when present, else two drawn discs.
platform::TrayImage make_tray_image();

// Reports the visibility (the real one when known, else `visible`) to the
// application. Never throws.
void report_visible(bool visible) noexcept;

// Starts the window's quit request; false when no window runs.
bool request_window_quit();

}  // namespace tavrin::app::window_main

// Test control of the simulated desktop. There is no real window here: the
// sim records what the program does to its windows, its notification-area
// icon and its dialogs, and lets a test act as the user (close box, minimise,
// a click in the icon's menu, an answer to a message box or the file dialog).
// User actions run on the event loop's thread while it runs, as Windows
// delivers them, and the call waits until every handler has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/desktop.h"

namespace tavrin::platform::sim {

struct SimWindow {
  WindowId id = 0;
  WindowSettings settings;
  bool visible = false;
  bool minimized = false;
  bool destroyed = false;
  std::vector<std::string> urls;         // load_url, in order (the first address included)
  std::vector<std::string> pages;        // load_html, in order (the first page included)
  std::vector<std::string> scripts;      // evaluate_js, in order
  int reloads = 0;                       // pages reloaded after a web view failure
  int file_dialogs = 0;                  // open_file_dialog calls
  std::vector<FileFilter> last_filters;  // of the last one
};

struct SimMessageBox {
  std::string text;
  std::string caption;
  std::uint32_t flags = 0;
};

struct SimNotice {
  std::string text;
  std::string title;
};

// The icon as it was made (its actions are not exposed).
struct SimTray {
  std::string name;
  std::string tooltip;
  TrayImage image;
  std::vector<std::string> items;
  std::string default_item;
  bool running = false;
  bool stopped = false;
};

// What the program behind another process's window does with WM_CLOSE.
enum class CloseAnswer {
  exits,        // it ends: its process leaves the table and its windows go
  save_prompt,  // it asks to save first: an owned dialog ("#32770") appears, it stays
  ignores,      // nothing happens
};

// A top-level window of another process. These live in the sim root's state,
// so every process on the root enumerates the same ones.
struct ForeignWindow {
  std::uint32_t pid = 0;
  std::string class_name;
  bool visible = true;
  bool iconic = false;
  WindowId parent = 0;  // what GetParent answers: the owner of an owned popup
  CloseAnswer on_close = CloseAnswer::exits;
};

class DesktopControl {
 public:
  virtual ~DesktopControl() = default;

  // Whether the web view runtime is present (default: the machine profile's).
  virtual void set_web_view_available(bool available) = 0;
  // Without a user interface message boxes fail (default: there is one).
  virtual void set_user_interface(bool present) = 0;
  // Whether an address loaded into a window is printed on standard output as
  // "Dashboard: <address>", the stand-in for the window on this machine
  // (default on).
  virtual void set_echo(bool on) = 0;
  // Injected failures (0 = none): the next create_window, run_event_loop,
  // create_tray_icon or TrayIcon::run, and every enum_windows.
  virtual void fail_create_window(WinError code) = 0;
  virtual void fail_event_loop(WinError code) = 0;
  virtual void fail_tray(WinError create, WinError run) = 0;
  virtual void fail_enumeration(WinError code) = 0;
  // The events windows made from now on report (default: all).
  virtual void offer_events(std::vector<WindowEvent> events) = 0;

  // Windows made by this process, in order (destroyed ones included).
  virtual std::vector<SimWindow> windows() const = 0;
  virtual std::optional<SimWindow> window(WindowId id) const = 0;
  // The live (not destroyed) window with this title.
  virtual std::optional<WindowId> find_window(const std::string& title) const = 0;

  // The user acts on a window: minimised, restored, maximised, the close box
  // (closing; answers whether the window then closed), or shown. False for a
  // destroyed window.
  virtual bool user(WindowId id, WindowEvent event) = 0;
  // A browser process of the window's web view fails (COREWEBVIEW2_PROCESS_
  // FAILED_KIND `kind`): the page is reloaded once per window, and the
  // failure handlers run on the loop, as the real host does. False for a
  // destroyed window.
  virtual bool fail_web_view(WindowId id, std::uint32_t kind) = 0;
  // The next results of evaluate_js in that window, as JSON text (none queued: "null").
  virtual void answer_script(WindowId id, std::string json) = 0;
  // The next open-file dialog's answer: the chosen paths (empty: cancelled),
  // or nothing for a dialog that fails (an error code).
  virtual void answer_file_dialog(std::optional<std::vector<std::string>> paths) = 0;
  // The next message box's answer. None queued: IDOK for an OK box, IDNO for
  // a Yes/No box (the user dismissed it).
  virtual void answer_message_box(int answer) = 0;
  virtual std::vector<SimMessageBox> message_boxes() const = 0;

  virtual bool loop_running() const = 0;
  // What the last event loop was started with.
  virtual std::optional<WebViewSettings> web_view_settings() const = 0;
  // Real-time waits, for a test that started the loop or the icon on a thread.
  virtual bool wait_loop_running(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  virtual bool wait_loop_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  virtual bool wait_tray_running(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;

  // The last icon made, and a click on one of its menu items (the icon's
  // default item when `item` is empty), run on the icon's thread; false when
  // the icon does not run or has no such item.
  virtual std::optional<SimTray> tray() const = 0;
  virtual bool click_tray(const std::string& item = "") = 0;
  virtual std::vector<SimNotice> notices() const = 0;

  // A top-level window of another process, for the enumeration (the short
  // form: no parent, and WM_CLOSE ends the process).
  virtual WindowId add_foreign_window(const ForeignWindow& window) = 0;
  virtual WindowId add_foreign_window(std::uint32_t pid, const std::string& class_name, bool visible,
                                      bool iconic) = 0;
  // The foreign windows WM_CLOSE was posted to, oldest first.
  virtual std::vector<WindowId> closes_posted() const = 0;
  // GetForegroundWindow answers `window` (0: none); with `after_next_read`
  // the read after the next one answers that instead, as when the user
  // switches windows between two reads.
  virtual void set_foreground_window(WindowId window,
                                     std::optional<WindowId> after_next_read = std::nullopt) = 0;

  // The session's mouse parameters live in the sim root's state, apart from
  // the profile values under HKCU\Control Panel\Mouse; until a program sets
  // them they are taken from those values, as Windows does at sign-in.
  // Injected failures of SPI_GETMOUSE and SPI_SETMOUSE (0 = none), in force
  // until cleared; with `ignored` SPI_SETMOUSE answers success and changes
  // nothing (a value that does not stick). Both are this process's.
  virtual void fail_mouse_parameters(WinError get, WinError set) = 0;
  virtual void ignore_mouse_writes(bool ignored) = 0;

  // The clipboard of this process's session. Injected failures of
  // OpenClipboard, EmptyClipboard, SetClipboardData and CloseClipboard (0 =
  // none), in force until cleared; a failed close leaves the clipboard closed,
  // as Windows frees it with the session's next open anyway.
  virtual void fail_clipboard(WinError open, WinError empty, WinError set, WinError close) = 0;
  // What the clipboard holds in `format` (the last SetClipboardData of it
  // since the last EmptyClipboard), or nothing.
  virtual std::optional<std::string> clipboard_data(std::uint32_t format) const = 0;
  // Whether the clipboard is open now, and how many times it was closed.
  virtual bool clipboard_open() const = 0;
  virtual int clipboard_closes() const = 0;
};

// The control of the installed platform's desktop; aborts when it is not the sim's.
DesktopControl& desktop_control();

}  // namespace tavrin::platform::sim

// Facility: Desktop. The user's desktop as the application shell uses it: its
// own top-level windows hosting an embedded web view (a registered window
// class, CreateWindowExW, ShowWindow, DestroyWindow, the WebView2 runtime), the
// window message loop (GetMessageW/DispatchMessageW), the notification-area
// icon (Shell_NotifyIconW with a popup menu and NIF_INFO notices), message
// boxes (MessageBoxW), the open-file dialog (GetOpenFileNameW) and the
// top-level window enumeration (EnumWindows, GetWindowThreadProcessId,
// GetClassNameW, IsWindowVisible, IsIconic, GetParent), the window messages
// posted to another program's window (PostMessageW), and the session's mouse
// parameters (SystemParametersInfoW SPI_GETMOUSE / SPI_SETMOUSE), and the
// clipboard (OpenClipboard, EmptyClipboard, SetClipboardData, CloseClipboard).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

// MessageBoxW flags (uType) and answers.
namespace mb {
inline constexpr std::uint32_t ok = 0x0;                  // MB_OK
inline constexpr std::uint32_t yes_no = 0x4;              // MB_YESNO
inline constexpr std::uint32_t icon_error = 0x10;         // MB_ICONERROR
inline constexpr std::uint32_t icon_warning = 0x30;       // MB_ICONWARNING
inline constexpr std::uint32_t set_foreground = 0x10000;  // MB_SETFOREGROUND
inline constexpr std::uint32_t topmost = 0x40000;         // MB_TOPMOST
}  // namespace mb
namespace id {
inline constexpr int ok = 1;      // IDOK
inline constexpr int cancel = 2;  // IDCANCEL
inline constexpr int yes = 6;     // IDYES
inline constexpr int no = 7;      // IDNO
}  // namespace id

// The window class every application window of this backend is registered
// under; the visibility reading recognises the application's own windows by
// this prefix (the icon's hidden message window has another class).
inline constexpr const char* desktop_window_class = "TavrinDesktopWindow";

enum class WindowEvent { shown, minimized, restored, maximized, closing, closed };

// One filter of the open-file dialog (lpstrFilter's description/pattern pair).
struct FileFilter {
  std::string description;  // "Game executable (*.exe)"
  std::string pattern;      // "*.exe"
};

// A browser process of a window's web view failed (ProcessFailed). `kind` is
// the runtime's COREWEBVIEW2_PROCESS_FAILED_KIND (0 browser exited, 1 the
// page's renderer exited, 2 it hangs, others: a helper process). When the
// page was lost the backend reloads it once per window (`reloaded`); a later
// loss is only reported, and the page stays dead until new content is loaded.
struct WebViewFailure {
  std::uint32_t kind = 0;
  bool page_lost = false;
  bool reloaded = false;
};

// NavigateToString's limit: a page of more UTF-16 bytes is refused (87).
inline constexpr std::size_t max_page_bytes = 2 * 1024 * 1024;

// A top-level application window. Every operation is safe from any thread:
// the backend carries it to the window's own thread (PostMessage) and, where
// an answer is needed, waits for it. Handlers run on the window thread.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  // ShowWindow(SW_SHOW) / ShowWindow(SW_HIDE) / ShowWindow(SW_RESTORE).
  [[nodiscard]] virtual WinError show() = 0;
  [[nodiscard]] virtual WinError hide() = 0;
  [[nodiscard]] virtual WinError restore() = 0;
  // DestroyWindow: no closing event, then the closed event. When the last
  // window is destroyed the event loop ends. 1400 once destroyed.
  [[nodiscard]] virtual WinError destroy() = 0;
  // ExecuteScript in the page: the script's result as JSON text ("null" when
  // it gave none). 50 without a web view.
  virtual Result<std::string> evaluate_js(const std::string& script) = 0;
  // Navigate / NavigateToString (87 for a page over max_page_bytes). Before
  // the web view is ready the content waits for it.
  [[nodiscard]] virtual WinError load_url(const std::string& url) = 0;
  [[nodiscard]] virtual WinError load_html(const std::string& html) = 0;
  // GetOpenFileNameW owned by this window for one existing file: the chosen
  // paths, empty when the user cancelled (CommDlgExtendedError 0).
  virtual Result<std::vector<std::string>> open_file_dialog(const std::vector<FileFilter>& filters) = 0;
  // Whether this backend reports `event` at all.
  virtual bool offers(WindowEvent event) const = 0;
  // Adds a handler (they run in the order added). For closing (WM_CLOSE) the
  // close goes on only when every handler answers true; the other answers are
  // ignored.
  virtual void on(WindowEvent event, std::function<bool()> handler) = 0;
  // Adds a handler of the web view's process failures; it runs on the window
  // thread after the runtime's own handler has returned.
  virtual void on_web_view_failure(std::function<void(const WebViewFailure&)> handler) = 0;
};

// The window as CreateWindowExW makes it, and its first content.
struct WindowSettings {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::string background = "#FFFFFF";  // "#RRGGBB", before the page paints
  std::optional<std::string> html;     // first content: a page, or
  std::optional<std::string> url;      // an address
  std::string icon;                    // a .ico file (Windows path), "" for none
  bool hidden = false;                 // not shown when made
  bool on_top = false;                 // WS_EX_TOPMOST
};

// What every web view of the event loop is created with.
struct WebViewSettings {
  std::string profile_folder;  // the persistent user-data folder
  // The complete environment ("Name=Value") the web view runtime reads and
  // its browser processes start with: the backend makes the process's block
  // equal to it before the runtime starts.
  std::vector<std::string> environment;
};

// The notification-area icon's picture: the icon file when the backend can
// load it (LoadImageW), else the pixels.
struct TrayImage {
  std::string icon_file;  // "" for none
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, top row first
};

struct TrayMenuItem {
  std::string text;
  std::function<void()> action;  // runs on the icon's own thread
  bool is_default = false;       // SetMenuDefaultItem; a click on the icon runs it
};

struct TraySettings {
  std::string name;
  std::string tooltip;  // szTip
  TrayImage image;
  std::vector<TrayMenuItem> items;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;  // stops the icon
  // Shell_NotifyIconW(NIM_ADD), then the icon's message loop on the calling
  // thread until stop(). An error when the icon could not be added.
  [[nodiscard]] virtual WinError run() = 0;
  // Shell_NotifyIconW(NIM_MODIFY) with NIF_INFO: a notice (balloon). 1400
  // when the icon is not shown.
  [[nodiscard]] virtual WinError notify(const std::string& text, const std::string& title) = 0;
  // Shell_NotifyIconW(NIM_DELETE) and the end of run(); from any thread.
  virtual void stop() = 0;
};

// SystemParametersInfoW's mouse actions and fWinIni flags.
namespace spi {
inline constexpr std::uint32_t get_mouse = 3;        // SPI_GETMOUSE
inline constexpr std::uint32_t set_mouse = 4;        // SPI_SETMOUSE
inline constexpr std::uint32_t update_ini_file = 1;  // SPIF_UPDATEINIFILE
inline constexpr std::uint32_t send_change = 2;      // SPIF_SENDCHANGE
}  // namespace spi

// The three mouse parameters in SPI_GETMOUSE's order: the first and second
// acceleration thresholds and the acceleration level (0 = off).
using MouseParameters = std::array<int, 3>;

// The opaque HWND of a top-level window.
using WindowId = std::uint64_t;

// GetWindowThreadProcessId's two answers: the id of the thread that made the
// window (the call's return value) and the owning process's id; both 0 for a
// window gone.
struct WindowThreadProcess {
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
};

// Window messages the system posts.
namespace wm {
inline constexpr std::uint32_t close = 0x0010;  // WM_CLOSE: what the close box sends
}

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Whether an embedded web view can be made on this PC (the WebView2 runtime
  // is installed and its loader can be reached).
  virtual bool web_view_available() = 0;

  // CreateWindowExW of an application window (class desktop_window_class).
  // Before the event loop runs the window appears when the loop starts.
  virtual Result<std::shared_ptr<DesktopWindow>> create_window(const WindowSettings& settings) = 0;

  // The window message loop on the calling thread, with every web view made
  // from `web_view`. `started` runs on its own thread as soon as the loop
  // runs and the windows' web views are ready. Answers when every window is
  // destroyed (success), or at once with the error when the loop or the web
  // view could not start: 2 when no web view runtime is installed, else the
  // code of the failure (a WebView2 HRESULT such as 0x8007139F, the profile
  // folder in use). Windows whose web view could not start are hidden.
  [[nodiscard]] virtual WinError run_event_loop(const WebViewSettings& web_view,
                                                std::function<void()> started) = 0;

  // Makes (does not show) a notification-area icon.
  virtual Result<std::unique_ptr<TrayIcon>> create_tray_icon(TraySettings settings) = 0;

  // MessageBoxW(nullptr, text, caption, flags): IDOK, IDYES, IDNO ...; an
  // error when no user interface can be reached.
  virtual Result<int> message_box(const std::string& text, const std::string& caption,
                                  std::uint32_t flags) = 0;

  // EnumWindows: every top-level window of the session.
  virtual Result<std::vector<WindowId>> enum_windows() = 0;
  // GetWindowThreadProcessId: the making thread and the owning process (0
  // and 0 for a window gone).
  virtual WindowThreadProcess get_window_thread_process_id(WindowId window) = 0;
  // GetParent: a child window's parent or an owned top-level window's owner;
  // 0 (success) for a window with neither, 1400 for a window gone.
  virtual Result<WindowId> get_parent(WindowId window) = 0;
  // PostMessageW(window, message, wparam, lparam): queued for the window's
  // thread, with no wait for its answer (what the program then does is its
  // own affair: exit, ask to save, or ignore it); 1400 for a window gone.
  [[nodiscard]] virtual WinError post_message(WindowId window, std::uint32_t message, std::uint64_t wparam,
                                              std::int64_t lparam) = 0;
  // GetForegroundWindow: the window the user works in now; 0 when there is
  // none (the desktop is locked, or focus is changing).
  virtual WindowId get_foreground_window() = 0;
  // GetClassNameW into a buffer of `max_chars` characters (truncated, with
  // its terminator); 1400 for a window gone.
  virtual Result<std::string> get_class_name(WindowId window, int max_chars) = 0;
  // IsWindowVisible / IsIconic.
  virtual bool is_window_visible(WindowId window) = 0;
  virtual bool is_iconic(WindowId window) = 0;

  // SystemParametersInfoW(SPI_GETMOUSE, 0, int[3], 0): the values the session
  // uses now; the error is GetLastError's.
  virtual Result<MouseParameters> get_mouse_parameters() = 0;
  // SystemParametersInfoW(SPI_SETMOUSE, 0, int[3], flags). With flags 0 only
  // the running session changes (the user's profile, HKCU\Control Panel\Mouse
  // "MouseThreshold1", "MouseThreshold2" and "MouseSpeed", keeps its values,
  // which Windows takes again at the next sign-in); spi::update_ini_file also
  // writes the profile, spi::send_change tells the top-level windows.
  [[nodiscard]] virtual WinError set_mouse_parameters(const MouseParameters& values, std::uint32_t flags) = 0;

  // The clipboard, opened with no owner window: OpenClipboard(NULL) (5 while
  // another program holds it), EmptyClipboard, SetClipboardData(format, a
  // moveable global copy of `data`, which the clipboard owns once the call
  // succeeds) and CloseClipboard; each step between open and close answers
  // 1418 (ERROR_CLIPBOARD_NOT_OPEN) when the clipboard is not open.
  [[nodiscard]] virtual WinError open_clipboard() = 0;
  [[nodiscard]] virtual WinError empty_clipboard() = 0;
  [[nodiscard]] virtual WinError set_clipboard_data(std::uint32_t format, std::string_view data) = 0;
  [[nodiscard]] virtual WinError close_clipboard() = 0;
};

// Clipboard formats: a BITMAPINFO followed by the bitmap's bits.
inline constexpr std::uint32_t CF_DIB_ = 8;

namespace err {
inline constexpr WinError invalid_window_handle = 1400;
inline constexpr WinError clipboard_not_open = 1418;
}  // namespace err

}  // namespace tavrin::platform

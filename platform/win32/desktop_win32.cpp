// Desktop on the real Windows API: application windows of our own class,
// their message loop, the notification-area icon, message boxes, the
// open-file dialog and the top-level window enumeration.
//
// No embedded web view is hosted by this backend yet: web_view_available()
// answers false, so the application takes its no-window paths, and a window's
// page calls answer 50. Windows belong to the thread that runs the loop (the
// thread of the first window made); operations from other threads are posted
// to it as messages and waited for.
#include <windows.h>

#include <commdlg.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tavrin/platform/desktop.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

constexpr UINT kTaskMessage = WM_APP + 0x21;  // wParam: a Task* to run on this thread
constexpr UINT kTrayMessage = WM_APP + 0x22;  // the icon's callback message
constexpr UINT kTrayStop = WM_APP + 0x23;
constexpr const wchar_t* kDispatcherClass = L"TavrinDesktopDispatcher";
constexpr const wchar_t* kTrayClass = L"TavrinTrayWindow";
// How long a posted window operation is waited for before it is given up.
constexpr auto kMarshalTimeout = std::chrono::seconds(30);

WinError last_error_or(WinError fallback) {
  DWORD e = GetLastError();
  return e ? static_cast<WinError>(e) : fallback;
}

struct Task {
  std::function<void()> fn;
};

// The thread that owns the application windows, and its message-only window
// that runs posted operations.
struct UiThread {
  std::mutex m;
  DWORD thread = 0;
  HWND dispatcher = nullptr;
  int live_windows = 0;
  bool loop_running = false;
  std::vector<HWND> show_at_start;
};

UiThread& ui() {
  static auto* u = new UiThread;  // windows may outlive static destruction
  return *u;
}

LRESULT CALLBACK dispatcher_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kTaskMessage) {
    auto* task = reinterpret_cast<Task*>(wp);
    try {
      task->fn();
    } catch (...) {
      // The waiting caller then gives up at its time-out.
    }
    delete task;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

bool register_class(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Makes the calling thread the window thread when there is none yet.
WinError claim_ui_thread_locked(UiThread& u) {
  if (u.thread == 0) {
    if (!register_class(kDispatcherClass, dispatcher_proc)) return last_error_or(err::invalid_function);
    HWND d = CreateWindowExW(0, kDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (!d) return last_error_or(err::invalid_function);
    u.thread = GetCurrentThreadId();
    u.dispatcher = d;
  }
  return u.thread == GetCurrentThreadId() ? err::success : err::invalid_function;
}

// Runs `fn` on the window thread (here, when this is it or there is none)
// and answers its result.
template <class R>
R on_ui(std::function<R()> fn, R on_failure) {
  HWND dispatcher;
  {
    UiThread& u = ui();
    std::lock_guard lk(u.m);
    if (u.thread == 0 || u.thread == GetCurrentThreadId())
      dispatcher = nullptr;
    else
      dispatcher = u.dispatcher;
  }
  if (!dispatcher) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> answer = promise->get_future();
  auto* task = new Task{[promise, fn = std::move(fn), on_failure] {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_value(on_failure);
    }
  }};
  if (!PostMessageW(dispatcher, kTaskMessage, reinterpret_cast<WPARAM>(task), 0)) {
    delete task;
    return on_failure;
  }
  if (answer.wait_for(kMarshalTimeout) != std::future_status::ready) return on_failure;
  return answer.get();
}

COLORREF parse_colour(const std::string& hex) {
  if (hex.size() != 7 || hex[0] != '#') return RGB(255, 255, 255);
  auto byte = [&](std::size_t i) { return static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)); };
  try {
    return RGB(byte(1), byte(3), byte(5));
  } catch (...) {
    return RGB(255, 255, 255);
  }
}

HICON load_icon_file(const std::string& path, int size = 0) {
  if (path.empty()) return nullptr;
  return static_cast<HICON>(LoadImageW(nullptr, wide(path).c_str(), IMAGE_ICON, size, size,
                                       LR_LOADFROMFILE | (size ? 0 : LR_DEFAULTSIZE)));
}

// An icon from straight-alpha RGBA pixels, top row first.
HICON icon_from_pixels(const TrayImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof(h);
  h.bV5Width = image.width;
  h.bV5Height = -image.height;  // top-down
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i + 0] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i + 0];
    out[i + 3] = image.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
  if (mask) DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

void copy_text(wchar_t* dest, std::size_t capacity, const std::string& text) {
  std::wstring w = wide(text);
  if (w.size() >= capacity) w.resize(capacity - 1);
  std::copy(w.begin(), w.end(), dest);
  dest[w.size()] = L'\0';
}

// ---- Application windows -------------------------------------------------------

struct WinData {
  HWND hwnd = nullptr;
  WindowSettings settings;
  HBRUSH brush = nullptr;
  HICON icon = nullptr;
  bool shown_fired = false;
  bool minimized = false;
  bool maximized = false;
  std::atomic<bool> destroyed{false};
  std::mutex handlers_mu;
  std::map<WindowEvent, std::vector<std::function<bool()>>> handlers;
  std::shared_ptr<WinData> keep_alive;  // while the window exists

  bool fire(WindowEvent event) {
    std::vector<std::function<bool()>> hs;
    {
      std::lock_guard lk(handlers_mu);
      auto it = handlers.find(event);
      if (it != handlers.end()) hs = it->second;
    }
    bool all = true;
    for (auto& h : hs) {
      try {
        all = h() && all;
      } catch (...) {
      }
    }
    return all;
  }
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* d = reinterpret_cast<WinData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!d) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      if (d->settings.min_width > 0) mm->ptMinTrackSize.x = d->settings.min_width;
      if (d->settings.min_height > 0) mm->ptMinTrackSize.y = d->settings.min_height;
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r, d->brush);
      return 1;
    }
    case WM_SHOWWINDOW:
      if (wp && !d->shown_fired) {
        d->shown_fired = true;
        d->fire(WindowEvent::shown);
      }
      break;
    case WM_SIZE:
      if (wp == SIZE_MINIMIZED) {
        d->minimized = true;
        d->fire(WindowEvent::minimized);
      } else if (wp == SIZE_MAXIMIZED) {
        d->minimized = false;
        d->maximized = true;
        d->fire(WindowEvent::maximized);
      } else if (wp == SIZE_RESTORED && (d->minimized || d->maximized)) {
        d->minimized = d->maximized = false;
        d->fire(WindowEvent::restored);
      }
      break;
    case WM_CLOSE:
      if (d->fire(WindowEvent::closing)) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      d->destroyed = true;
      d->fire(WindowEvent::closed);
      UiThread& u = ui();
      std::lock_guard lk(u.m);
      if (--u.live_windows <= 0 && u.loop_running) PostQuitMessage(0);
      return 0;
    }
    case WM_NCDESTROY: {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      if (d->brush) DeleteObject(d->brush);
      if (d->icon) DestroyIcon(d->icon);
      std::shared_ptr<WinData> last = std::move(d->keep_alive);
      return DefWindowProcW(hwnd, msg, wp, lp);
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class Win32Window final : public DesktopWindow {
 public:
  explicit Win32Window(std::shared_ptr<WinData> d) : d_(std::move(d)) {}

  WinError show() override { return show_window(SW_SHOW); }
  WinError hide() override { return show_window(SW_HIDE); }
  WinError restore() override { return show_window(SW_RESTORE); }
  WinError destroy() override {
    HWND h = d_->hwnd;
    return on_ui<WinError>(
        [h] {
          // Windows answers 1400 for a window that is gone; Wine's DestroyWindow
          // answers 5 for any window it does not find on this thread.
          if (!IsWindow(h)) return err::invalid_window_handle;
          return DestroyWindow(h) ? err::success : last_error_or(err::invalid_window_handle);
        },
        err::timeout);
  }
  Result<std::string> evaluate_js(const std::string&) override {
    return Result<std::string>::failure(err::not_supported);
  }
  WinError load_url(const std::string&) override { return err::not_supported; }
  WinError load_html(const std::string&) override { return err::not_supported; }

  Result<std::vector<std::string>> open_file_dialog(const std::vector<FileFilter>& filters) override {
    using R = Result<std::vector<std::string>>;
    HWND owner = d_->hwnd;
    return on_ui<R>(
        [owner, filters]() -> R {
          std::wstring filter;
          for (const auto& f : filters) {
            filter += wide(f.description);
            filter.push_back(L'\0');
            filter += wide(f.pattern);
            filter.push_back(L'\0');
          }
          filter.push_back(L'\0');
          std::vector<wchar_t> buffer(32768, L'\0');
          OPENFILENAMEW ofn{};
          ofn.lStructSize = sizeof(ofn);
          ofn.hwndOwner = IsWindow(owner) ? owner : nullptr;
          ofn.lpstrFilter = filters.empty() ? nullptr : filter.c_str();
          ofn.lpstrFile = buffer.data();
          ofn.nMaxFile = static_cast<DWORD>(buffer.size());
          ofn.Flags =
              OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
          if (!GetOpenFileNameW(&ofn)) {
            DWORD e = CommDlgExtendedError();
            if (e == 0) return R::success({});
            return R::failure(static_cast<WinError>(e));
          }
          return R::success({narrow(buffer.data(), wcslen(buffer.data()))});
        },
        R::failure(err::timeout));
  }

  bool offers(WindowEvent) const override { return true; }
  void on(WindowEvent event, std::function<bool()> handler) override {
    std::lock_guard lk(d_->handlers_mu);
    d_->handlers[event].push_back(std::move(handler));
  }

 private:
  WinError show_window(int how) {
    HWND h = d_->hwnd;
    return on_ui<WinError>(
        [h, how] {
          if (!IsWindow(h)) return err::invalid_window_handle;
          ShowWindow(h, how);
          return err::success;
        },
        err::timeout);
  }

  std::shared_ptr<WinData> d_;
};

Result<std::shared_ptr<DesktopWindow>> make_window(const WindowSettings& s) {
  using R = Result<std::shared_ptr<DesktopWindow>>;
  UiThread& u = ui();
  {
    std::lock_guard lk(u.m);
    if (WinError e = claim_ui_thread_locked(u)) return R::failure(e);
  }
  static const bool registered = register_class(L"TavrinDesktopWindow", window_proc);
  if (!registered) return R::failure(err::invalid_function);
  auto d = std::make_shared<WinData>();
  d->settings = s;
  d->brush = CreateSolidBrush(parse_colour(s.background));
  d->keep_alive = d;
  DWORD ex = s.on_top ? WS_EX_TOPMOST : 0;
  HWND h = CreateWindowExW(ex, wide(desktop_window_class).c_str(), wide(s.title).c_str(), WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, CW_USEDEFAULT, s.width, s.height, nullptr, nullptr,
                           GetModuleHandleW(nullptr), d.get());
  if (!h) {
    WinError e = last_error_or(err::invalid_function);
    if (d->brush) DeleteObject(d->brush);
    d->keep_alive.reset();
    return R::failure(e);
  }
  d->hwnd = h;
  if ((d->icon = load_icon_file(s.icon))) {
    SendMessageW(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(d->icon));
    SendMessageW(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(d->icon));
  }
  bool show_now = false;
  {
    std::lock_guard lk(u.m);
    ++u.live_windows;
    if (!s.hidden) {
      if (u.loop_running)
        show_now = true;
      else
        u.show_at_start.push_back(h);
    }
  }
  if (show_now) ShowWindow(h, SW_SHOW);
  return R::success(std::make_shared<Win32Window>(std::move(d)));
}

// Makes the process environment equal to `block` ("Name=Value" entries).
void apply_environment(const std::vector<std::string>& block) {
  std::map<std::wstring, std::wstring> wanted;
  for (const auto& entry : block) {
    std::size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    wanted[wide(entry.substr(0, eq))] = wide(entry.substr(eq + 1));
  }
  std::vector<std::wstring> present;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring e(p);
      std::size_t eq = e.find(L'=', 1);
      if (eq != std::wstring::npos && e[0] != L'=') present.push_back(e.substr(0, eq));
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& name : present) {
    bool keep = false;
    for (const auto& [k, v] : wanted)
      if (CompareStringOrdinal(k.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) keep = true;
    if (!keep) SetEnvironmentVariableW(name.c_str(), nullptr);
  }
  for (const auto& [k, v] : wanted) SetEnvironmentVariableW(k.c_str(), v.c_str());
}

// ---- The notification-area icon ------------------------------------------------

class Win32Tray final : public TrayIcon {
 public:
  explicit Win32Tray(TraySettings s) : s_(std::move(s)) {}
  ~Win32Tray() override { stop(); }

  WinError run() override {
    {
      std::lock_guard lk(m_);
      if (stop_) return err::success;
    }
    if (!register_class(kTrayClass, proc)) return last_error_or(err::invalid_function);
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    HWND h = CreateWindowExW(0, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), this);
    if (!h) return last_error_or(err::invalid_function);
    icon_ = load_icon_file(s_.image.icon_file, GetSystemMetrics(SM_CXSMICON));
    if (!icon_) icon_ = icon_from_pixels(s_.image);
    {
      std::lock_guard lk(m_);
      hwnd_ = h;
      if (!add_locked()) {
        WinError e = last_error_or(err::invalid_function);
        hwnd_ = nullptr;
        DestroyWindow(h);
        destroy_icon();
        return e;
      }
      if (stop_) PostMessageW(h, kTrayStop, 0, 0);
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      std::lock_guard lk(m_);
      NOTIFYICONDATAW nid = base_locked();
      Shell_NotifyIconW(NIM_DELETE, &nid);
      added_ = false;
      hwnd_ = nullptr;
    }
    DestroyWindow(h);
    destroy_icon();
    return err::success;
  }

  WinError notify(const std::string& text, const std::string& title) override {
    std::lock_guard lk(m_);
    if (!hwnd_ || !added_) return err::invalid_window_handle;
    NOTIFYICONDATAW nid = base_locked();
    nid.uFlags = NIF_INFO;
    copy_text(nid.szInfo, ARRAYSIZE(nid.szInfo), text);
    copy_text(nid.szInfoTitle, ARRAYSIZE(nid.szInfoTitle), title);
    nid.dwInfoFlags = NIIF_INFO;
    return Shell_NotifyIconW(NIM_MODIFY, &nid) ? err::success : last_error_or(err::invalid_function);
  }

  void stop() override {
    std::lock_guard lk(m_);
    stop_ = true;
    if (hwnd_) PostMessageW(hwnd_, kTrayStop, 0, 0);
  }

 private:
  NOTIFYICONDATAW base_locked() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = 1;
    return nid;
  }
  bool add_locked() {
    NOTIFYICONDATAW nid = base_locked();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icon_;
    copy_text(nid.szTip, ARRAYSIZE(nid.szTip), s_.tooltip);
    added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    return added_;
  }
  void destroy_icon() {
    if (icon_) DestroyIcon(icon_);
    icon_ = nullptr;
  }
  void run_item(std::size_t index) {
    if (index >= s_.items.size() || !s_.items[index].action) return;
    try {
      s_.items[index].action();
    } catch (...) {
    }
  }
  void show_menu(HWND h) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (std::size_t i = 0; i < s_.items.size(); ++i) {
      AppendMenuW(menu, MF_STRING, i + 1, wide(s_.items[i].text).c_str());
      if (s_.items[i].is_default) SetMenuDefaultItem(menu, static_cast<UINT>(i + 1), FALSE);
    }
    POINT pt;
    GetCursorPos(&pt);
    SetForegroundWindow(h);  // so the menu closes when the user clicks elsewhere
    UINT cmd = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, h, nullptr));
    PostMessageW(h, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (cmd) run_item(cmd - 1);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == kTrayStop) {
      PostQuitMessage(0);
      return 0;
    }
    if (msg == kTrayMessage) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          for (std::size_t i = 0; i < self->s_.items.size(); ++i)
            if (self->s_.items[i].is_default) self->run_item(i);
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          self->show_menu(hwnd);
          break;
        default:
          break;
      }
      return 0;
    }
    if (msg == self->taskbar_created_ && msg != 0) {
      std::lock_guard lk(self->m_);
      self->add_locked();  // the shell restarted: show the icon again
      return 0;
    }
    if (msg == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  TraySettings s_;
  std::mutex m_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  bool stop_ = false;
  bool added_ = false;
  UINT taskbar_created_ = 0;
};

// ---- The facility --------------------------------------------------------------

class Win32Desktop final : public Desktop {
 public:
  bool web_view_available() override { return false; }

  Result<std::shared_ptr<DesktopWindow>> create_window(const WindowSettings& settings) override {
    using R = Result<std::shared_ptr<DesktopWindow>>;
    return on_ui<R>([settings] { return make_window(settings); }, R::failure(err::timeout));
  }

  WinError run_event_loop(const WebViewSettings& web_view, std::function<void()> started) override {
    UiThread& u = ui();
    std::vector<HWND> to_show;
    {
      std::lock_guard lk(u.m);
      if (WinError e = claim_ui_thread_locked(u)) return e;
      if (u.loop_running) return err::invalid_function;
      u.loop_running = true;
      to_show = std::exchange(u.show_at_start, {});
    }
    apply_environment(web_view.environment);
    for (HWND h : to_show)
      if (IsWindow(h)) ShowWindow(h, SW_SHOW);
    bool any;
    {
      std::lock_guard lk(u.m);
      any = u.live_windows > 0;
    }
    if (started) {
      try {
        std::thread(std::move(started)).detach();
      } catch (...) {
        std::lock_guard lk(u.m);
        u.loop_running = false;
        return err::not_enough_memory;
      }
    }
    WinError result = err::success;
    if (any) {
      MSG msg;
      BOOL got;
      while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (got < 0) result = last_error_or(err::invalid_function);
    }
    std::lock_guard lk(u.m);
    u.loop_running = false;
    return result;
  }

  Result<std::unique_ptr<TrayIcon>> create_tray_icon(TraySettings settings) override {
    return Result<std::unique_ptr<TrayIcon>>::success(std::make_unique<Win32Tray>(std::move(settings)));
  }

  Result<int> message_box(const std::string& text, const std::string& caption, std::uint32_t flags) override {
    SetLastError(0);
    int answer = MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), flags);
    if (answer == 0) return Result<int>::failure(last_error_or(err::invalid_function));
    return Result<int>::success(answer);
  }

  Result<std::vector<WindowId>> enum_windows() override {
    std::vector<WindowId> out;
    auto collect = [](HWND h, LPARAM lp) -> BOOL {
      reinterpret_cast<std::vector<WindowId>*>(lp)->push_back(reinterpret_cast<WindowId>(h));
      return TRUE;
    };
    SetLastError(0);
    if (!EnumWindows(collect, reinterpret_cast<LPARAM>(&out)) && GetLastError() != 0)
      return Result<std::vector<WindowId>>::failure(static_cast<WinError>(GetLastError()));
    return Result<std::vector<WindowId>>::success(std::move(out));
  }
  std::uint32_t get_window_thread_process_id(WindowId window) override {
    DWORD pid = 0;
    if (!GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &pid)) return 0;
    return pid;
  }
  Result<std::string> get_class_name(WindowId window, int max_chars) override {
    if (max_chars <= 0) return Result<std::string>::failure(err::insufficient_buffer);
    std::vector<wchar_t> buffer(static_cast<std::size_t>(max_chars), L'\0');
    int n = GetClassNameW(reinterpret_cast<HWND>(window), buffer.data(), max_chars);
    if (n <= 0) return Result<std::string>::failure(last_error_or(err::invalid_window_handle));
    return Result<std::string>::success(narrow(buffer.data(), static_cast<std::size_t>(n)));
  }
  bool is_window_visible(WindowId window) override { return IsWindowVisible(reinterpret_cast<HWND>(window)); }
  bool is_iconic(WindowId window) override { return IsIconic(reinterpret_cast<HWND>(window)); }
};

}  // namespace

std::unique_ptr<Desktop> make_desktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace tavrin::platform::win32

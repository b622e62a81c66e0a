// Desktop on the real Windows API: application windows of our own class,
// each hosting a WebView2 control, their message loop, the notification-area
// icon, message boxes, the open-file dialog and the top-level window
// enumeration.
//
// Windows belong to the thread that runs the loop (the thread of the first
// window made); operations from other threads are posted to it as messages
// and waited for. The WebView2 loader is taken from the program's own folder
// only; the environment is made by the event loop on that thread (COM as a
// single-threaded apartment) and every window gets its controller from it.
// Content given before a window's control is ready waits for it.
#include <windows.h>

#include <commdlg.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tavrin/platform/desktop.h"
#include "tavrin/platform/library.h"
#include "webview2_abi.h"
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

struct WinData;

// The thread that owns the application windows, and its message-only window
// that runs posted operations.
struct UiThread {
  std::vector<std::weak_ptr<WinData>> windows;  // every window made (window thread only)
  std::mutex m;
  DWORD thread = 0;
  HWND dispatcher = nullptr;
  int live_windows = 0;
  bool loop_running = false;
  std::vector<HWND> show_at_start;
};

namespace wv = webview2;

// The WebView2 environment of the running event loop (window thread only).
struct Host {
  bool running = false;  // an environment was asked for
  bool done = false;     // its completion arrived
  HRESULT error = S_OK;
  wv::Environment* environment = nullptr;
};

Host& host() {
  static auto* h = new Host;
  return *h;
}

// Posts `fn` to run on the window thread after the current message.
bool post_to_ui(std::function<void()> fn);

WinError from_hresult(HRESULT hr) {
  if (hr == wv::hr_runtime_not_found) return err::file_not_found;
  return static_cast<WinError>(hr);
}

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

bool post_to_ui(std::function<void()> fn) {
  HWND dispatcher;
  {
    UiThread& u = ui();
    std::lock_guard lk(u.m);
    dispatcher = u.dispatcher;
  }
  if (!dispatcher) return false;
  auto* task = new Task{std::move(fn)};
  if (PostMessageW(dispatcher, kTaskMessage, reinterpret_cast<WPARAM>(task), 0)) return true;
  delete task;
  return false;
}

// ---- COM objects the host implements -------------------------------------------

// The IUnknown part of a host callback object: answers IUnknown and its own
// interface, and deletes itself with its last reference.
template <class Derived, class Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Derived::iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class EnvironmentCompleted final : public ComObject<EnvironmentCompleted, wv::EnvironmentCompleted> {
 public:
  static constexpr const GUID& iid = wv::iid_environment_completed;
  explicit EnvironmentCompleted(std::function<void(HRESULT, wv::Environment*)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, wv::Environment* environment) override {
    if (fn_) fn_(result, environment);
    fn_ = nullptr;
    return S_OK;
  }

 private:
  std::function<void(HRESULT, wv::Environment*)> fn_;
};

class ControllerCompleted final : public ComObject<ControllerCompleted, wv::ControllerCompleted> {
 public:
  static constexpr const GUID& iid = wv::iid_controller_completed;
  explicit ControllerCompleted(std::function<void(HRESULT, wv::Controller*)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, wv::Controller* controller) override {
    if (fn_) fn_(result, controller);
    fn_ = nullptr;
    return S_OK;
  }

 private:
  std::function<void(HRESULT, wv::Controller*)> fn_;
};

using ScriptAnswer = std::promise<Result<std::string>>;

// Hands the script's JSON result (copied: the text lives only during the
// call) to the waiting caller; a handler released unanswered (the view
// closed) answers 1400.
class ScriptCompleted final : public ComObject<ScriptCompleted, wv::ExecuteScriptCompleted> {
 public:
  static constexpr const GUID& iid = wv::iid_execute_script_completed;
  explicit ScriptCompleted(std::shared_ptr<ScriptAnswer> answer) : answer_(std::move(answer)) {}
  ~ScriptCompleted() { answer(Result<std::string>::failure(err::invalid_window_handle)); }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) override {
    if (FAILED(result))
      answer(Result<std::string>::failure(from_hresult(result)));
    else
      answer(Result<std::string>::success(json ? narrow(json, wcslen(json)) : std::string("null")));
    return S_OK;
  }
  void answer(Result<std::string> r) {
    if (answered_.exchange(true)) return;
    answer_->set_value(std::move(r));
  }

 private:
  std::shared_ptr<ScriptAnswer> answer_;
  std::atomic<bool> answered_{false};
};

class ProcessFailedHandler final : public ComObject<ProcessFailedHandler, wv::ProcessFailedHandler> {
 public:
  static constexpr const GUID& iid = wv::iid_process_failed_handler;
  explicit ProcessFailedHandler(std::function<void(int)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(wv::WebView*, wv::ProcessFailedArgs* args) override {
    int kind = -1;
    if (args) args->get_ProcessFailedKind(&kind);
    fn_(kind);
    return S_OK;
  }

 private:
  std::function<void(int)> fn_;
};

// Refuses every new window the page asks for: handled, with no window given,
// so nothing opens (an elevated page must not open browser windows).
class NewWindowHandler final : public ComObject<NewWindowHandler, wv::NewWindowHandler> {
 public:
  static constexpr const GUID& iid = wv::iid_new_window_handler;
  HRESULT STDMETHODCALLTYPE Invoke(wv::WebView*, wv::NewWindowArgs* args) override {
    if (args) args->put_Handled(TRUE);
    return S_OK;
  }
};

// The program's WebView2 loader, from the program's folder only, kept loaded
// for the rest of the process (the runtime's threads may still run in it).
struct Loader {
  std::mutex m;
  LibraryModule module;
  wv::CreateEnvironmentWithOptions create = nullptr;
  wv::GetAvailableBrowserVersionString version = nullptr;
};

Loader& loader() {
  static auto* l = new Loader;
  return *l;
}

// 126 when there is no loader beside the program.
WinError load_loader(Loader& l) {
  std::lock_guard lk(l.m);
  if (l.create) return err::success;
  auto loaded = load_application_library(wv::loader_file);
  if (!loaded.ok()) return loaded.error;
  auto create = get_proc_address(loaded.value, "CreateCoreWebView2EnvironmentWithOptions");
  if (!create.ok()) return create.error;
  auto version = get_proc_address(loaded.value, "GetAvailableCoreWebView2BrowserVersionString");
  l.create = reinterpret_cast<wv::CreateEnvironmentWithOptions>(create.value);
  if (version.ok()) l.version = reinterpret_cast<wv::GetAvailableBrowserVersionString>(version.value);
  l.module = std::move(loaded.value);
  return err::success;
}

// Whether a runtime is installed, as the loader sees it: false only for the
// runtime's own "not found" answer or no version at all; any other failure is
// left to the environment's creation, which reports it with its code.
bool runtime_installed(Loader& l) {
  if (!l.version) return true;
  LPWSTR text = nullptr;
  HRESULT hr = l.version(nullptr, &text);
  bool empty = !text || !*text;
  if (text) CoTaskMemFree(text);
  if (hr == wv::hr_runtime_not_found) return false;
  if (SUCCEEDED(hr) && empty) return false;
  return true;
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
  std::vector<std::function<void(const WebViewFailure&)>> failure_handlers;
  std::shared_ptr<WinData> keep_alive;  // while the window exists

  // The window's WebView2 control (window thread only).
  wv::Controller* controller = nullptr;
  wv::WebView* view = nullptr;
  EventRegistrationToken process_failed_token{};
  EventRegistrationToken new_window_token{};
  bool view_creating = false;
  bool view_failed = false;
  HRESULT view_error = S_OK;
  bool reloaded_once = false;
  std::vector<std::function<void()>> pending;  // content waiting for the control

  bool view_ready() const { return view != nullptr; }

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

// ---- A window's WebView2 control (all on the window thread) ---------------------

RECT client_bounds(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  return r;
}

// The control follows its window: shown with it, hidden while it is hidden or
// minimised, and as large as its client area.
void layout_view(WinData& d) {
  if (!d.controller) return;
  bool visible = IsWindowVisible(d.hwnd) && !IsIconic(d.hwnd);
  d.controller->put_IsVisible(visible ? TRUE : FALSE);
  if (visible) d.controller->put_Bounds(client_bounds(d.hwnd));
}

// Runs now when the control is ready, later when it is being made; the
// window's error once it could not be made.
WinError with_view(WinData& d, std::function<HRESULT(wv::WebView*)> fn) {
  if (d.view_ready()) {
    HRESULT hr = fn(d.view);
    return SUCCEEDED(hr) ? err::success : from_hresult(hr);
  }
  if (d.view_failed) return from_hresult(d.view_error);
  d.pending.push_back([&d, fn] {
    if (d.view) fn(d.view);
  });
  return err::success;
}

void fire_failure(WinData& d, const WebViewFailure& failure) {
  std::vector<std::function<void(const WebViewFailure&)>> hs;
  {
    std::lock_guard lk(d.handlers_mu);
    hs = d.failure_handlers;
  }
  for (auto& h : hs) {
    try {
      h(failure);
    } catch (...) {
    }
  }
}

// A browser process failed. Runs after the runtime's handler returned: the
// page's own processes lose the page, which is reloaded once per window.
void handle_process_failure(WinData& d, int kind) {
  if (!d.view || d.destroyed) return;
  WebViewFailure failure;
  failure.kind = static_cast<std::uint32_t>(kind);
  failure.page_lost = kind == wv::process_browser_exited || kind == wv::process_render_exited ||
                      kind == wv::process_render_unresponsive;
  if (failure.page_lost && !d.reloaded_once) {
    d.reloaded_once = true;
    failure.reloaded = SUCCEEDED(d.view->Reload());
  }
  fire_failure(d, failure);
}

// Takes the new controller: its view, the settings an elevated page needs,
// the handlers, the first layout, then the content that waited for it.
void adopt_controller(const std::shared_ptr<WinData>& d, wv::Controller* controller) {
  controller->AddRef();
  d->controller = controller;
  wv::WebView* view = nullptr;
  HRESULT hr = controller->get_CoreWebView2(&view);
  if (FAILED(hr) || !view) {
    d->view_failed = true;
    d->view_error = FAILED(hr) ? hr : E_POINTER;
    controller->Close();
    controller->Release();
    d->controller = nullptr;
    d->pending.clear();
    return;
  }
  d->view = view;
  wv::Settings* settings = nullptr;
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    // The page runs with administrator rights: no developer tools, no host
    // objects, no status bubble.
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->Release();
  }
  std::weak_ptr<WinData> weak = d;
  auto* failed = new ProcessFailedHandler([weak](int kind) {
    post_to_ui([weak, kind] {
      if (auto w = weak.lock()) handle_process_failure(*w, kind);
    });
  });
  view->add_ProcessFailed(failed, &d->process_failed_token);
  failed->Release();
  auto* windows = new NewWindowHandler;
  view->add_NewWindowRequested(windows, &d->new_window_token);
  windows->Release();
  layout_view(*d);
  auto waiting = std::exchange(d->pending, {});
  for (auto& fn : waiting) fn();
}

void start_view(const std::shared_ptr<WinData>& d) {
  Host& h = host();
  if (!h.environment || d->view_creating || d->view_ready() || d->view_failed || d->destroyed) return;
  d->view_creating = true;
  std::weak_ptr<WinData> weak = d;
  auto* done = new ControllerCompleted([weak](HRESULT hr, wv::Controller* controller) {
    auto w = weak.lock();
    if (!w || w->destroyed) {
      // The window went first (E_ABORT): a controller that came anyway is closed.
      if (controller && SUCCEEDED(hr)) controller->Close();
      return;
    }
    w->view_creating = false;
    if (FAILED(hr) || !controller) {
      w->view_failed = true;
      w->view_error = FAILED(hr) ? hr : E_POINTER;
      w->pending.clear();
      return;
    }
    adopt_controller(w, controller);
  });
  HRESULT hr = h.environment->CreateCoreWebView2Controller(d->hwnd, done);
  done->Release();
  if (FAILED(hr)) {
    d->view_creating = false;
    d->view_failed = true;
    d->view_error = hr;
    d->pending.clear();
  }
}

// The window is going: its handlers are removed, the control closed and
// every reference to it given back.
void close_view(WinData& d) {
  d.pending.clear();
  if (d.view) {
    d.view->remove_ProcessFailed(d.process_failed_token);
    d.view->remove_NewWindowRequested(d.new_window_token);
  }
  if (d.controller) d.controller->Close();
  if (d.view) d.view->Release();
  if (d.controller) d.controller->Release();
  d.view = nullptr;
  d.controller = nullptr;
}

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
      if (d->controller) d->controller->put_IsVisible(wp ? TRUE : FALSE);
      if (wp && !d->shown_fired) {
        d->shown_fired = true;
        d->fire(WindowEvent::shown);
      }
      break;
    case WM_MOVE:
      if (d->controller) d->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (d->controller) {
        d->controller->MoveFocus(wv::move_focus_programmatic);
        return 0;
      }
      break;
    case WM_SIZE:
      layout_view(*d);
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
      close_view(*d);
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
  // The answer comes from the runtime on the window thread, so a caller on
  // that thread could never see it: refused there (1).
  Result<std::string> evaluate_js(const std::string& script) override {
    using R = Result<std::string>;
    {
      UiThread& u = ui();
      std::lock_guard lk(u.m);
      if (u.thread == GetCurrentThreadId()) return R::failure(err::invalid_function);
      if (u.thread == 0) return R::failure(err::not_supported);
    }
    auto answer = std::make_shared<ScriptAnswer>();
    std::future<R> result = answer->get_future();
    std::shared_ptr<WinData> d = d_;
    std::wstring text = wide(script);
    bool posted = post_to_ui([d, answer, text] {
      // Our reference lives with the waiting content: dropped unrun (the
      // window went), the handler answers 1400 as it goes.
      std::shared_ptr<ScriptCompleted> done(new ScriptCompleted(answer),
                                            [](ScriptCompleted* p) { p->Release(); });
      if (d->destroyed || !IsWindow(d->hwnd)) {
        done->answer(R::failure(err::invalid_window_handle));
        return;
      }
      if (!d->view_ready() && !host().running) {
        done->answer(R::failure(err::not_supported));
        return;
      }
      WinError e = with_view(*d, [done, text](wv::WebView* view) {
        HRESULT hr = view->ExecuteScript(text.c_str(), done.get());
        if (FAILED(hr)) done->answer(R::failure(from_hresult(hr)));
        return hr;
      });
      if (e != err::success) done->answer(R::failure(e));
    });
    if (!posted) return R::failure(err::invalid_function);
    if (result.wait_for(kMarshalTimeout) != std::future_status::ready) return R::failure(err::timeout);
    return result.get();
  }
  WinError load_url(const std::string& url) override {
    std::shared_ptr<WinData> d = d_;
    std::wstring text = wide(url);
    return on_ui<WinError>(
        [d, text] {
          if (d->destroyed || !IsWindow(d->hwnd)) return err::invalid_window_handle;
          return with_view(*d, [text](wv::WebView* view) { return view->Navigate(text.c_str()); });
        },
        err::timeout);
  }
  WinError load_html(const std::string& html) override {
    std::wstring text = wide(html);
    if (text.size() * sizeof(wchar_t) > max_page_bytes) return err::invalid_parameter;
    std::shared_ptr<WinData> d = d_;
    return on_ui<WinError>(
        [d, text] {
          if (d->destroyed || !IsWindow(d->hwnd)) return err::invalid_window_handle;
          return with_view(*d, [text](wv::WebView* view) { return view->NavigateToString(text.c_str()); });
        },
        err::timeout);
  }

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
  void on_web_view_failure(std::function<void(const WebViewFailure&)> handler) override {
    std::lock_guard lk(d_->handlers_mu);
    d_->failure_handlers.push_back(std::move(handler));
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
  // The first content waits for the window's control.
  std::weak_ptr<WinData> weak = d;
  if (s.html) {
    std::wstring html = wide(*s.html);
    d->pending.push_back([weak, html] {
      if (auto w = weak.lock(); w && w->view) w->view->NavigateToString(html.c_str());
    });
  } else if (s.url) {
    std::wstring url = wide(*s.url);
    d->pending.push_back([weak, url] {
      if (auto w = weak.lock(); w && w->view) w->view->Navigate(url.c_str());
    });
  }
  bool show_now = false;
  {
    std::lock_guard lk(u.m);
    u.windows.push_back(d);
    ++u.live_windows;
    if (!s.hidden) {
      if (u.loop_running)
        show_now = true;
      else
        u.show_at_start.push_back(h);
    }
  }
  if (show_now) ShowWindow(h, SW_SHOW);
  start_view(d);  // when the loop's environment is there already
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

// ---- The event loop's environment (window thread) ------------------------------

std::vector<std::shared_ptr<WinData>> live_windows() {
  UiThread& u = ui();
  std::vector<std::shared_ptr<WinData>> out;
  std::lock_guard lk(u.m);
  for (auto it = u.windows.begin(); it != u.windows.end();) {
    auto w = it->lock();
    if (!w || w->destroyed) {
      it = u.windows.erase(it);
      continue;
    }
    out.push_back(std::move(w));
    ++it;
  }
  return out;
}

bool all_windows_gone() { return live_windows().empty(); }

// Hidden, never destroyed: the program decides what follows a start failure.
void hide_windows() {
  for (auto& w : live_windows())
    if (IsWindow(w->hwnd)) ShowWindow(w->hwnd, SW_HIDE);
}

// The environment's or a window control's failure, once known.
WinError startup_error() {
  Host& h = host();
  if (h.done && FAILED(h.error)) return from_hresult(h.error);
  for (auto& w : live_windows())
    if (w->view_failed) return from_hresult(w->view_error);
  return err::success;
}

bool startup_done() {
  if (!host().done) return false;
  for (auto& w : live_windows())
    if (!w->view_ready()) return false;
  return true;
}

// Asks the loader for the environment with the program's profile folder.
WinError start_environment(const std::string& profile_folder) {
  Loader& l = loader();
  if (WinError e = load_loader(l)) return e == err::mod_not_found ? err::file_not_found : e;
  if (!runtime_installed(l)) return err::file_not_found;
  Host& h = host();
  h = Host{};
  h.running = true;
  auto* done = new EnvironmentCompleted([](HRESULT hr, wv::Environment* environment) {
    Host& h = host();
    h.done = true;
    h.error = hr;
    if (FAILED(hr) || !environment) {
      if (SUCCEEDED(hr)) h.error = E_POINTER;
      return;
    }
    environment->AddRef();
    h.environment = environment;
    for (auto& w : live_windows()) start_view(w);
  });
  std::wstring folder = wide(profile_folder);
  HRESULT hr = l.create(nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr, done);
  done->Release();
  if (FAILED(hr)) {
    h = Host{};
    return from_hresult(hr);
  }
  return err::success;
}

// Every control is closed with its window; what is left is given back.
void stop_environment() {
  for (auto& w : live_windows()) close_view(*w);
  Host& h = host();
  if (h.environment) h.environment->Release();
  h = Host{};
}

// ---- The facility --------------------------------------------------------------

class Win32Desktop final : public Desktop {
 public:
  // False only when the runtime is not installed: no loader beside the
  // program, or the loader finds no runtime version.
  bool web_view_available() override {
    Loader& l = loader();
    if (WinError e = load_loader(l)) return e != err::mod_not_found && e != err::file_not_found;
    return runtime_installed(l);
  }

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
    auto end_loop = [&u] {
      std::lock_guard lk(u.m);
      u.loop_running = false;
    };
    // The runtime reads the environment when it starts: it must be the
    // program's own block by then.
    apply_environment(web_view.environment);
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
      hide_windows();
      end_loop();
      return from_hresult(com);
    }
    WinError start = start_environment(web_view.profile_folder);
    if (start != err::success) {
      hide_windows();
      end_loop();
      CoUninitialize();
      return start;
    }
    for (HWND h : to_show)
      if (IsWindow(h)) ShowWindow(h, SW_SHOW);

    // The environment and every window's control arrive as posted messages:
    // the loop runs until they are there (or could not be made) before the
    // program is told that it runs.
    WinError result = err::success;
    bool ended = false;
    MSG msg;
    BOOL got = 1;
    while (!(ended = all_windows_gone()) && (result = startup_error()) == err::success && !startup_done()) {
      got = GetMessageW(&msg, nullptr, 0, 0);
      if (got <= 0) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (got < 0) result = last_error_or(err::invalid_function);
    if (result != err::success) hide_windows();
    if (result == err::success && !ended && got > 0) {
      if (started) {
        try {
          std::thread(std::move(started)).detach();
        } catch (...) {
          result = err::not_enough_memory;
        }
      }
      while (result == err::success && (got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (got < 0) result = last_error_or(err::invalid_function);
    }
    // The last window's quit message is left when the start-up saw it go.
    if (ended) PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    stop_environment();
    CoUninitialize();
    end_loop();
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
  WindowThreadProcess get_window_thread_process_id(WindowId window) override {
    DWORD pid = 0;
    const DWORD thread = GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &pid);
    if (thread == 0) return {};
    return {static_cast<std::uint32_t>(thread), static_cast<std::uint32_t>(pid)};
  }
  Result<WindowId> get_parent(WindowId window) override {
    // GetParent answers NULL both for a window without parent or owner and
    // for a bad handle; only the last error tells them apart.
    SetLastError(0);
    HWND parent = GetParent(reinterpret_cast<HWND>(window));
    if (parent == nullptr) {
      const DWORD e = GetLastError();
      if (e != 0) return Result<WindowId>::failure(static_cast<WinError>(e));
      if (!IsWindow(reinterpret_cast<HWND>(window)))
        return Result<WindowId>::failure(err::invalid_window_handle);
    }
    return Result<WindowId>::success(reinterpret_cast<WindowId>(parent));
  }
  WinError post_message(WindowId window, std::uint32_t message, std::uint64_t wparam,
                        std::int64_t lparam) override {
    SetLastError(0);
    if (!PostMessageW(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam),
                      static_cast<LPARAM>(lparam)))
      return last_error_or(err::invalid_window_handle);
    return err::success;
  }
  WindowId get_foreground_window() override { return reinterpret_cast<WindowId>(GetForegroundWindow()); }
  Result<std::string> get_class_name(WindowId window, int max_chars) override {
    if (max_chars <= 0) return Result<std::string>::failure(err::insufficient_buffer);
    std::vector<wchar_t> buffer(static_cast<std::size_t>(max_chars), L'\0');
    int n = GetClassNameW(reinterpret_cast<HWND>(window), buffer.data(), max_chars);
    if (n <= 0) return Result<std::string>::failure(last_error_or(err::invalid_window_handle));
    return Result<std::string>::success(narrow(buffer.data(), static_cast<std::size_t>(n)));
  }
  bool is_window_visible(WindowId window) override { return IsWindowVisible(reinterpret_cast<HWND>(window)); }
  bool is_iconic(WindowId window) override { return IsIconic(reinterpret_cast<HWND>(window)); }

  Result<MouseParameters> get_mouse_parameters() override {
    int v[3] = {0, 0, 0};
    SetLastError(0);
    if (!SystemParametersInfoW(SPI_GETMOUSE, 0, v, 0))
      return Result<MouseParameters>::failure(last_error_or(err::invalid_function));
    return Result<MouseParameters>::success(MouseParameters{v[0], v[1], v[2]});
  }
  WinError set_mouse_parameters(const MouseParameters& values, std::uint32_t flags) override {
    int v[3] = {values[0], values[1], values[2]};
    SetLastError(0);
    if (!SystemParametersInfoW(SPI_SETMOUSE, 0, v, flags)) return last_error_or(err::invalid_function);
    return err::success;
  }

  WinError open_clipboard() override {
    SetLastError(0);
    return OpenClipboard(nullptr) ? err::success : last_error_or(err::access_denied);
  }
  WinError empty_clipboard() override {
    SetLastError(0);
    return EmptyClipboard() ? err::success : last_error_or(err::clipboard_not_open);
  }
  WinError set_clipboard_data(std::uint32_t format, std::string_view data) override {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, data.empty() ? 1 : data.size());
    if (!h) return last_error_or(err::not_enough_memory);
    void* p = GlobalLock(h);
    if (!p) {
      const WinError e = last_error_or(err::not_enough_memory);
      GlobalFree(h);
      return e;
    }
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    GlobalUnlock(h);
    SetLastError(0);
    if (!SetClipboardData(format, h)) {
      const WinError e = last_error_or(err::clipboard_not_open);
      GlobalFree(h);  // the clipboard did not take it
      return e;
    }
    return err::success;
  }
  WinError close_clipboard() override {
    SetLastError(0);
    return CloseClipboard() ? err::success : last_error_or(err::clipboard_not_open);
  }
};

}  // namespace

std::unique_ptr<Desktop> make_desktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace tavrin::platform::win32

// A stand-in WebView2Loader.dll for the tests of the Windows program: the two
// loader exports and the runtime's objects, with no browser behind them. Every
// call the host makes is recorded; completions and events arrive later, as
// posted messages on the thread that asked for the environment, as the real
// runtime delivers them.
//
// The objects are plain structures with vtables laid out slot by slot from
// the published slot numbers, independently of the host's own declarations,
// so a slot the host gets wrong lands on a recorded "unexpected slot" entry.
//
// The tests steer it through the export FakeWebView2(command, out, size):
//   reset                      forget everything, answer successes again
//   version ok|none|notfound   what the version query answers
//   create <hex>               the HRESULT the environment call returns at once
//   environment <hex>          the HRESULT handed to the environment handler
//   controller <hex>           the HRESULT handed to the controller handler
//   controller hold|release    keep the controller back until released (a
//                              window destroyed meanwhile gets E_ABORT)
//   script <json>              the next script result (none queued: null)
//   script_fail <hex>          the next script fails with this HRESULT
//   process_failed <kind>      the last view's browser process fails
//   new_window <uri>           the last view's page asks for a new window
//   record                     the calls so far, one per line
//   live                       objects alive plus host handlers still held
//   module                     this DLL's own path
// With TAVRIN_FAKE_WEBVIEW2_RECORD set, every recorded line is also appended
// to the file it names (the whole-program test reads it).
#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- What the tests steer and read ----------------------------------------------

struct State {
  std::mutex m;
  std::vector<std::string> record;
  std::string version = "ok";
  HRESULT create_hr = S_OK, environment_hr = S_OK, controller_hr = S_OK;
  bool hold_controller = false;
  std::deque<std::pair<HRESULT, std::string>> scripts;
  DWORD ui_thread = 0;
  HWND pump = nullptr;
  std::vector<std::function<void()>> held_controllers;
  void* last_view = nullptr;
};

State& state() {
  static auto* s = new State;
  return *s;
}

std::atomic<long> g_live{0};

std::string utf8(const wchar_t* w) {
  if (!w) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring utf16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

void record(std::string line) {
  State& s = state();
  {
    std::lock_guard lk(s.m);
    if (s.ui_thread && GetCurrentThreadId() != s.ui_thread) line = "off-thread " + line;
    s.record.push_back(line);
  }
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"TAVRIN_FAKE_WEBVIEW2_RECORD", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  line.push_back('\n');
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

// ---- Delivery on the window thread ----------------------------------------------

constexpr UINT kRun = WM_APP + 0x51;

LRESULT CALLBACK pump_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRun) {
    auto* fn = reinterpret_cast<std::function<void()>*>(wp);
    (*fn)();
    delete fn;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void later(std::function<void()> fn) {
  HWND pump;
  {
    std::lock_guard lk(state().m);
    pump = state().pump;
  }
  auto* task = new std::function<void()>(std::move(fn));
  if (!pump || !PostMessageW(pump, kRun, reinterpret_cast<WPARAM>(task), 0)) delete task;
}

// ---- Calling the host's objects by slot -----------------------------------------

void** vtable_of(void* object) { return *static_cast<void***>(object); }
void host_add_ref(void* object) {
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(vtable_of(object)[1])(object);
  ++g_live;
}
void host_release(void* object) {
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(vtable_of(object)[2])(object);
  --g_live;
}
template <class A, class B>
void host_invoke(void* handler, A a, B b) {
  reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, A, B)>(vtable_of(handler)[3])(handler, a, b);
}

// ---- Our own objects --------------------------------------------------------------

template <int Slot>
HRESULT STDMETHODCALLTYPE unexpected(void*) {
  record("unexpected slot " + std::to_string(Slot));
  return E_NOTIMPL;
}

template <std::size_t... I>
void fill_unexpected(void** vt, std::index_sequence<I...>) {
  ((vt[I] = reinterpret_cast<void*>(&unexpected<static_cast<int>(I)>)), ...);
}

struct Object {
  void** vtable;
  std::atomic<long> refs{1};
  const GUID* iid;
  void (*destroy)(Object*);
};

HRESULT STDMETHODCALLTYPE query_interface(Object* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *self->iid)) {
    ++self->refs;
    *out = self;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE add_ref(Object* self) { return static_cast<ULONG>(++self->refs); }
ULONG STDMETHODCALLTYPE release(Object* self) {
  long left = --self->refs;
  if (left == 0) {
    self->destroy(self);
    --g_live;
  }
  return static_cast<ULONG>(left);
}

template <std::size_t N>
struct VTable {
  void* slots[N];
  VTable() {
    fill_unexpected(slots, std::make_index_sequence<N>{});
    slots[0] = reinterpret_cast<void*>(&query_interface);
    slots[1] = reinterpret_cast<void*>(&add_ref);
    slots[2] = reinterpret_cast<void*>(&release);
  }
  template <class F>
  void set(int slot, F f) {
    slots[slot] = reinterpret_cast<void*>(f);
  }
};

template <class T>
T* make(void** vtable, const GUID& iid) {
  auto* o = new T;
  o->vtable = vtable;
  o->iid = &iid;
  o->destroy = [](Object* p) { delete static_cast<T*>(p); };
  ++g_live;
  return o;
}

// Interface identifiers, from the published values.
const GUID kEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
const GUID kController = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
const GUID kView = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
const GUID kSettings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
const GUID kProcessFailedArgs = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
const GUID kNewWindowArgs = {0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};

struct Settings : Object {};

struct View : Object {
  bool closed = false;
  std::vector<std::pair<std::int64_t, void*>> process_failed, new_window;  // token, host handler
  std::int64_t next_token = 1;
  void drop_handlers() {
    for (auto& [t, h] : process_failed) host_release(h);
    for (auto& [t, h] : new_window) host_release(h);
    process_failed.clear();
    new_window.clear();
  }
};

struct Controller : Object {
  View* view = nullptr;
};

struct Environment : Object {};

struct ProcessFailedArgs : Object {
  int kind = 0;
};

struct NewWindowArgs : Object {
  std::wstring uri;
  BOOL handled = FALSE;
  bool new_window_set = false;
};

// Settings: every put is recorded with its name.
HRESULT STDMETHODCALLTYPE settings_put_scripts(Object*, BOOL v) {
  return record("put_IsScriptEnabled " + std::to_string(v)), S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_messages(Object*, BOOL v) {
  return record("put_IsWebMessageEnabled " + std::to_string(v)), S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_dialogs(Object*, BOOL v) {
  return record("put_AreDefaultScriptDialogsEnabled " + std::to_string(v)), S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_status(Object*, BOOL v) {
  return record("put_IsStatusBarEnabled " + std::to_string(v)), S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_devtools(Object*, BOOL v) {
  return record("put_AreDevToolsEnabled " + std::to_string(v)), S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_menus(Object*, BOOL v) {
  return record("put_AreDefaultContextMenusEnabled " + std::to_string(v)), S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_host_objects(Object*, BOOL v) {
  return record("put_AreHostObjectsAllowed " + std::to_string(v)), S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_zoom(Object*, BOOL v) {
  return record("put_IsZoomControlEnabled " + std::to_string(v)), S_OK;
}
HRESULT STDMETHODCALLTYPE settings_put_error_page(Object*, BOOL v) {
  return record("put_IsBuiltInErrorPageEnabled " + std::to_string(v)), S_OK;
}

VTable<21>& settings_vtable() {
  static VTable<21>* vt = [] {
    auto* v = new VTable<21>;
    v->set(4, &settings_put_scripts);
    v->set(6, &settings_put_messages);
    v->set(8, &settings_put_dialogs);
    v->set(10, &settings_put_status);
    v->set(12, &settings_put_devtools);
    v->set(14, &settings_put_menus);
    v->set(16, &settings_put_host_objects);
    v->set(18, &settings_put_zoom);
    v->set(20, &settings_put_error_page);
    return v;
  }();
  return *vt;
}

// Process-failure and new-window arguments.
HRESULT STDMETHODCALLTYPE failed_kind(ProcessFailedArgs* self, int* kind) {
  if (!kind) return E_POINTER;
  *kind = self->kind;
  return S_OK;
}
VTable<4>& failed_args_vtable() {
  static VTable<4>* vt = [] {
    auto* v = new VTable<4>;
    v->set(3, &failed_kind);
    return v;
  }();
  return *vt;
}

HRESULT STDMETHODCALLTYPE new_window_uri(NewWindowArgs* self, LPWSTR* uri) {
  if (!uri) return E_POINTER;
  std::size_t bytes = (self->uri.size() + 1) * sizeof(wchar_t);
  *uri = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*uri) std::memcpy(*uri, self->uri.c_str(), bytes);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_put_window(NewWindowArgs* self, void*) {
  record("put_NewWindow");
  self->new_window_set = true;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_put_handled(NewWindowArgs* self, BOOL handled) {
  record("put_Handled " + std::to_string(handled));
  self->handled = handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_handled(NewWindowArgs* self, BOOL* handled) {
  if (!handled) return E_POINTER;
  *handled = self->handled;
  return S_OK;
}
VTable<11>& new_window_args_vtable() {
  static VTable<11>* vt = [] {
    auto* v = new VTable<11>;
    v->set(3, &new_window_uri);
    v->set(4, &new_window_put_window);
    v->set(6, &new_window_put_handled);
    v->set(7, &new_window_get_handled);
    return v;
  }();
  return *vt;
}

// The view.
HRESULT STDMETHODCALLTYPE view_get_settings(View* self, void** out) {
  record("get_Settings");
  if (!out) return E_POINTER;
  if (self->closed) return E_FAIL;
  *out = make<Settings>(settings_vtable().slots, kSettings);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_navigate(View* self, LPCWSTR uri) {
  record("Navigate " + utf8(uri));
  return self->closed ? E_FAIL : S_OK;
}
HRESULT STDMETHODCALLTYPE view_navigate_to_string(View* self, LPCWSTR html) {
  record("NavigateToString " + std::to_string(html ? wcslen(html) : 0));
  return self->closed ? E_FAIL : S_OK;
}
HRESULT add_handler(View* self, std::vector<std::pair<std::int64_t, void*>>& list, void* handler,
                    std::int64_t* token) {
  if (!handler || !token) return E_POINTER;
  if (self->closed) return E_FAIL;
  host_add_ref(handler);
  *token = self->next_token++;
  list.emplace_back(*token, handler);
  return S_OK;
}
HRESULT remove_handler(std::vector<std::pair<std::int64_t, void*>>& list, std::int64_t token) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first != token) continue;
    host_release(it->second);
    list.erase(it);
    return S_OK;
  }
  return E_INVALIDARG;
}
HRESULT STDMETHODCALLTYPE view_add_process_failed(View* self, void* handler, std::int64_t* token) {
  record("add_ProcessFailed");
  return add_handler(self, self->process_failed, handler, token);
}
HRESULT STDMETHODCALLTYPE view_remove_process_failed(View* self, std::int64_t token) {
  record("remove_ProcessFailed");
  return remove_handler(self->process_failed, token);
}
HRESULT STDMETHODCALLTYPE view_add_new_window(View* self, void* handler, std::int64_t* token) {
  record("add_NewWindowRequested");
  return add_handler(self, self->new_window, handler, token);
}
HRESULT STDMETHODCALLTYPE view_remove_new_window(View* self, std::int64_t token) {
  record("remove_NewWindowRequested");
  return remove_handler(self->new_window, token);
}
HRESULT STDMETHODCALLTYPE view_execute_script(View* self, LPCWSTR script, void* handler) {
  record("ExecuteScript " + utf8(script));
  if (self->closed) return E_FAIL;
  if (!handler) return S_OK;
  std::pair<HRESULT, std::string> answer{S_OK, "null"};
  {
    std::lock_guard lk(state().m);
    if (!state().scripts.empty()) {
      answer = state().scripts.front();
      state().scripts.pop_front();
    }
  }
  host_add_ref(handler);
  later([handler, answer] {
    std::wstring json = utf16(answer.second);
    host_invoke(handler, answer.first, FAILED(answer.first) ? static_cast<LPCWSTR>(nullptr) : json.c_str());
    host_release(handler);
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_reload(View* self) {
  record("Reload");
  return self->closed ? E_FAIL : S_OK;
}
VTable<61>& view_vtable() {
  static VTable<61>* vt = [] {
    auto* v = new VTable<61>;
    v->set(3, &view_get_settings);
    v->set(5, &view_navigate);
    v->set(6, &view_navigate_to_string);
    v->set(25, &view_add_process_failed);
    v->set(26, &view_remove_process_failed);
    v->set(29, &view_execute_script);
    v->set(31, &view_reload);
    v->set(44, &view_add_new_window);
    v->set(45, &view_remove_new_window);
    return v;
  }();
  return *vt;
}

// The controller.
HRESULT STDMETHODCALLTYPE controller_put_visible(Controller*, BOOL visible) {
  record("put_IsVisible " + std::to_string(visible));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_bounds(Controller*, RECT r) {
  record("put_Bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
         std::to_string(r.right) + " " + std::to_string(r.bottom));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_move_focus(Controller*, int reason) {
  record("MoveFocus " + std::to_string(reason));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_notify_moved(Controller*) {
  record("NotifyParentWindowPositionChanged");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_close(Controller* self) {
  record("Close");
  if (self->view && !self->view->closed) {
    self->view->closed = true;
    self->view->drop_handlers();  // the runtime lets go of every handler
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_view(Controller* self, void** out) {
  record("get_CoreWebView2");
  if (!out) return E_POINTER;
  ++self->view->refs;
  *out = self->view;
  return S_OK;
}
VTable<26>& controller_vtable() {
  static VTable<26>* vt = [] {
    auto* v = new VTable<26>;
    v->set(4, &controller_put_visible);
    v->set(6, &controller_put_bounds);
    v->set(12, &controller_move_focus);
    v->set(23, &controller_notify_moved);
    v->set(24, &controller_close);
    v->set(25, &controller_get_view);
    return v;
  }();
  return *vt;
}

Controller* make_controller() {
  auto* c = make<Controller>(controller_vtable().slots, kController);
  c->view = make<View>(view_vtable().slots, kView);
  c->destroy = [](Object* p) {
    auto* self = static_cast<Controller*>(p);
    {
      std::lock_guard lk(state().m);
      if (state().last_view == self->view) state().last_view = nullptr;  // events need a live controller
    }
    self->view->drop_handlers();
    release(self->view);
    delete self;
  };
  std::lock_guard lk(state().m);
  state().last_view = c->view;
  return c;
}

// Delivers a controller (or the failure) to the host's handler.
void deliver_controller(HWND parent, void* handler, HRESULT hr) {
  if (SUCCEEDED(hr) && !IsWindow(parent)) hr = E_ABORT;  // the window went meanwhile
  if (FAILED(hr)) {
    host_invoke(handler, hr, static_cast<void*>(nullptr));
  } else {
    Controller* c = make_controller();
    host_invoke(handler, S_OK, static_cast<void*>(c));
    release(c);  // the host keeps its own reference
  }
  host_release(handler);
}

// The environment.
HRESULT STDMETHODCALLTYPE environment_create_controller(Environment*, HWND parent, void* handler) {
  record("CreateCoreWebView2Controller");
  if (!handler) return E_POINTER;
  if (!IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
  host_add_ref(handler);
  HRESULT hr;
  bool hold;
  {
    std::lock_guard lk(state().m);
    hr = state().controller_hr;
    hold = state().hold_controller;
    if (hold)
      state().held_controllers.push_back([parent, handler, hr] { deliver_controller(parent, handler, hr); });
  }
  if (!hold) later([parent, handler, hr] { deliver_controller(parent, handler, hr); });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE environment_version(Environment*, LPWSTR* out) {
  if (!out) return E_POINTER;
  const wchar_t text[] = L"120.0.2210.91";
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(text)));
  if (*out) std::memcpy(*out, text, sizeof(text));
  return S_OK;
}
VTable<8>& environment_vtable() {
  static VTable<8>* vt = [] {
    auto* v = new VTable<8>;
    v->set(3, &environment_create_controller);
    v->set(5, &environment_version);
    return v;
  }();
  return *vt;
}

std::string apartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  HRESULT hr = CoGetApartmentType(&type, &qualifier);
  if (FAILED(hr)) return "none";
  if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return "sta";
  return "mta";
}

int webview2_variables() {
  int count = 0;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1)
      if (_wcsnicmp(p, L"WEBVIEW2_", 9) == 0) ++count;
    FreeEnvironmentStringsW(env);
  }
  return count;
}

HRESULT parse_hr(const std::string& text) { return static_cast<HRESULT>(std::stoul(text, nullptr, 16)); }

void copy_out(const std::string& text, char* out, int size) {
  if (!out || size <= 0) return;
  std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(LPCWSTR folder, LPWSTR* version) {
  record("GetAvailableCoreWebView2BrowserVersionString " + std::string(folder ? "folder" : "installed"));
  if (!version) return E_POINTER;
  *version = nullptr;
  std::string answer;
  {
    std::lock_guard lk(state().m);
    answer = state().version;
  }
  if (answer == "notfound") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (answer == "none") return S_OK;
  const wchar_t text[] = L"120.0.2210.91";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(text)));
  if (*version) std::memcpy(*version, text, sizeof(text));
  return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR user_data_folder, void* options,
                                             void* handler) {
  record("CreateCoreWebView2EnvironmentWithOptions browser=" +
         std::string(browser_folder ? utf8(browser_folder) : "") + " user_data=" + utf8(user_data_folder) +
         " options=" + (options ? "set" : "none") +
         " webview2_variables=" + std::to_string(webview2_variables()) + " apartment=" + apartment());
  if (!handler) return E_POINTER;
  State& s = state();
  HRESULT create_hr, env_hr;
  {
    std::lock_guard lk(s.m);
    create_hr = s.create_hr;
    env_hr = s.environment_hr;
    if (!s.pump) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = pump_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"FakeWebView2Pump";
      RegisterClassExW(&wc);
      s.pump = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                               nullptr);
      s.ui_thread = GetCurrentThreadId();
    }
  }
  if (FAILED(create_hr)) return create_hr;
  host_add_ref(handler);
  later([handler, env_hr] {
    if (FAILED(env_hr)) {
      host_invoke(handler, env_hr, static_cast<void*>(nullptr));
    } else {
      auto* e = make<Environment>(environment_vtable().slots, kEnvironment);
      host_invoke(handler, S_OK, static_cast<void*>(e));
      release(e);
    }
    host_release(handler);
  });
  return S_OK;
}

__declspec(dllexport) int FakeWebView2(const char* command, char* out, int size) {
  std::string c = command ? command : "";
  std::string arg;
  if (auto space = c.find(' '); space != std::string::npos) {
    arg = c.substr(space + 1);
    c.resize(space);
  }
  State& s = state();
  if (c == "record") {
    std::string all;
    std::lock_guard lk(s.m);
    for (const auto& line : s.record) all += line + "\n";
    copy_out(all, out, size);
    return static_cast<int>(all.size());
  }
  if (c == "live") {
    copy_out(std::to_string(g_live.load()), out, size);
    return 0;
  }
  if (c == "module") {
    wchar_t path[MAX_PATH] = {};
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&FakeWebView2), &self);
    GetModuleFileNameW(self, path, MAX_PATH);
    copy_out(utf8(path), out, size);
    return 0;
  }
  std::vector<std::function<void()>> released;
  {
    std::lock_guard lk(s.m);
    if (c == "reset") {
      s.record.clear();
      s.version = "ok";
      s.create_hr = s.environment_hr = s.controller_hr = S_OK;
      s.hold_controller = false;
      s.scripts.clear();
    } else if (c == "version") {
      s.version = arg;
    } else if (c == "create") {
      s.create_hr = parse_hr(arg);
    } else if (c == "environment") {
      s.environment_hr = parse_hr(arg);
    } else if (c == "controller" && arg == "hold") {
      s.hold_controller = true;
    } else if (c == "controller" && arg == "release") {
      s.hold_controller = false;
      released = std::exchange(s.held_controllers, {});
    } else if (c == "controller") {
      s.controller_hr = parse_hr(arg);
    } else if (c == "script") {
      s.scripts.emplace_back(S_OK, arg);
    } else if (c == "script_fail") {
      s.scripts.emplace_back(parse_hr(arg), "");
    } else if (c == "process_failed" || c == "new_window") {
      auto* view = static_cast<View*>(s.last_view);
      if (!view) return 1;
      int kind = c == "process_failed" ? std::stoi(arg) : 0;
      std::wstring uri = utf16(arg);
      bool failed = c == "process_failed";
      ++view->refs;
      // The view stays alive for the delivery, which runs on the window thread.
      auto deliver = [view, kind, uri, failed] {
        auto handlers = failed ? view->process_failed : view->new_window;
        for (auto& [t, h] : handlers) host_add_ref(h);
        if (failed) {
          auto* args = make<ProcessFailedArgs>(failed_args_vtable().slots, kProcessFailedArgs);
          args->kind = kind;
          for (auto& [t, h] : handlers) host_invoke(h, static_cast<void*>(view), static_cast<void*>(args));
          release(args);
        } else {
          auto* args = make<NewWindowArgs>(new_window_args_vtable().slots, kNewWindowArgs);
          args->uri = uri;
          for (auto& [t, h] : handlers) host_invoke(h, static_cast<void*>(view), static_cast<void*>(args));
          record(std::string("NewWindowRequested handled=") + (args->handled ? "1" : "0") +
                 " new_window=" + (args->new_window_set ? "1" : "0"));
          release(args);
        }
        for (auto& [t, h] : handlers) host_release(h);
        release(view);
      };
      released.push_back(deliver);
    } else {
      return 2;
    }
  }
  for (auto& fn : released) later(fn);  // delivered on the window thread
  return 0;
}

}  // extern "C"

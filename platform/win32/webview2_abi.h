// The WebView2 COM interfaces this backend hosts the dashboard with, declared
// by hand in slot order (no SDK header is available to the mingw-w64 build).
// Only the interfaces the host calls or implements are here; a parameter whose
// interface the host never uses is typed void*, which keeps the slot and the
// argument size. No virtual destructor: it would add vtable entries and shift
// every later slot.
#pragma once

#include <windows.h>

#include <eventtoken.h>
#include <unknwn.h>

namespace tavrin::platform::win32::webview2 {

// {b96d755e-0319-4e92-a296-23436f46a1fc} ... the interface identifiers.
inline constexpr GUID iid_environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// The first three groups of an identifier are integers and the last two are single bytes in
// written order: the a296 of the identifier spelled out above becomes 0xa2, 0x96. An object
// implementing EnvironmentCompleted must answer QueryInterface for this id and for IUnknown's.
inline constexpr GUID iid_environment_completed = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID iid_controller_completed = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// Identifies an interface that the runtime implements, so it serves for asking an object for it,
// not for answering.
inline constexpr GUID iid_controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID iid_web_view = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID iid_settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr GUID iid_execute_script_completed = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
// For an object that implements ProcessFailedHandler: its QueryInterface has to accept this id, or
// the runtime may fail to use the handler.
inline constexpr GUID iid_process_failed_handler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID iid_process_failed_args = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
inline constexpr GUID iid_new_window_handler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID iid_new_window_args = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};

// COREWEBVIEW2_MOVE_FOCUS_REASON and COREWEBVIEW2_PROCESS_FAILED_KIND (32-bit).
inline constexpr int move_focus_programmatic = 0;
// The whole browser process is gone, so the existing controller and view can't be used any more
// and new ones have to be created.
inline constexpr int process_browser_exited = 0;
// Only the page's renderer ended; the view itself remains and can be reloaded.
inline constexpr int process_render_exited = 1;
// The renderer still exists but does not react, so this may be reported for a page that recovers.
// The SDK's enumeration goes on after 2, so a handler must cope with other numbers.
inline constexpr int process_render_unresponsive = 2;

// The callbacks below take pointers to these types before their definitions, and the environment
// in turn takes a callback, so the names have to be declared first.
struct Environment;
struct Controller;
struct WebView;
struct Settings;

// Receives the outcome of creating an environment. The slot is 3 because IUnknown's
// QueryInterface, AddRef and Release take 0 to 2, as in the other interfaces here. The environment
// is usable only if result is a success code, and an implementation that keeps it beyond Invoke
// must call AddRef.
struct EnvironmentCompleted : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Environment* environment) = 0;  // 3
};

// The second step of the start-up: the environment's CreateCoreWebView2Controller leads here, and
// get_CoreWebView2 on the controller then gives the view. The same rules hold for result and for
// keeping the pointer.
struct ControllerCompleted : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Controller* controller) = 0;  // 3
};

// Delivers the value of a script run by ExecuteScript, encoded as JSON. The script 1+1 gives the
// text 2, while a script yielding the string a gives "a" with its quotes. The text belongs to the
// caller of Invoke, so it must be copied to be kept.
struct ExecuteScriptCompleted : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;  // 3
};

struct ProcessFailedArgs : IUnknown {
  // The kind is a 32-bit enumeration in the SDK, so an int has the right size for the runtime to
  // write to. Compare it with the process_ constants above.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;  // 3
};

// Registered through add_ProcessFailed of the view. Both arguments are borrowed for the length of
// the call.
struct ProcessFailedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, ProcessFailedArgs* args) = 0;  // 3
};

struct NewWindowArgs : IUnknown {
  // The string is allocated for the caller, who frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                 // 3
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(WebView* view) = 0;         // 4
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(WebView** view) = 0;        // 5
  // TRUE tells the runtime that the request has been dealt with, so it opens no window of its own.
  // If it is left FALSE and no new view is supplied, the runtime opens its default popup.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;            // 6
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;           // 7
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;      // 8
  // Without a deferral, the decision must be made before Invoke returns, because the runtime then
  // acts on what args holds.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void** deferral) = 0;         // 9
  virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(void** features) = 0;  // 10
};

// Called when a page asks for a new window. The answer is given through args, since the returned
// HRESULT does not say whether the request was handled.
struct NewWindowHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, NewWindowArgs* args) = 0;  // 3
};

struct Environment : IUnknown {
  // Only starts the work: the returned HRESULT tells whether it could be started, and the
  // controller arrives later through handler. That needs a message loop running on the calling
  // thread.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                                 ControllerCompleted* handler) = 0;  // 3
  // Declared to hold slot 4. Dropping it would make a call to get_BrowserVersionString land in
  // this function.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(void* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers, void** response) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;                    // 5
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(void* handler,
                                                                   EventRegistrationToken* token) = 0;    // 6
  // The token is an 8-byte structure passed by value. It must not become a pointer, which would
  // change the argument and, on 32-bit, the number of stack bytes the callee removes.
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) = 0;  // 7
};

// Ties a view to its parent window: placement, visibility, zoom, focus and lifetime are handled
// here, and the page content through the WebView from slot 25. Methods the host doesn't need still
// have to stay, as a call finds its function by position alone.
struct Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;  // 3
  // BOOL is a 32-bit integer; a C++ bool here would no longer match the binary interface.
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;   // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;      // 5
  // The rectangle goes by value and is relative to the parent's client area. The view does not
  // follow the parent's size on its own, so this has to be called again after a resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;       // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void* handler,
                                                          EventRegistrationToken* token) = 0;    // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;  // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) = 0;        // 11
  // reason is the SDK's 32-bit enumeration; move_focus_programmatic is the value declared here for
  // it.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;                                   // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void* handler,
                                                           EventRegistrationToken* token) = 0;        // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;      // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void* handler, EventRegistrationToken* token) = 0;   // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;                // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void* handler, EventRegistrationToken* token) = 0;  // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;               // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void* handler,
                                                              EventRegistrationToken* token) = 0;    // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;  // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;                              // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;                               // 22
  // The view can't see its parent window being moved, so the parent's move messages should lead to
  // this call; otherwise popups such as drop-down lists may show at the old place.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;                         // 23
  // Shuts the view down explicitly instead of waiting for the last reference to go. The controller
  // and its view can't be used for work afterwards.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                                     // 24
  // Returns the view with a reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** view) = 0;                            // 25
};

// The view's slots 3 to 45 (the last one the host uses is 45).
struct WebView : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(Settings** settings) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;            // 4
  // Returns before the page has loaded, so success here says nothing about the load itself.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;              // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;     // 6
  // Slots 7 to 26 are ten event pairs, with add on the odd slot and remove on the even one. The
  // add call writes a token that has to be kept, as remove identifies the handler by it.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(void* handler,
                                                           EventRegistrationToken* token) = 0;    // 7
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;  // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(void* handler,
                                                       EventRegistrationToken* token) = 0;    // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;  // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void* handler,
                                                      EventRegistrationToken* token) = 0;    // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;  // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void* handler,
                                                       EventRegistrationToken* token) = 0;    // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;  // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(void* handler,
                                                            EventRegistrationToken* token) = 0;    // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;  // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(void* handler,
                                                                EventRegistrationToken* token) = 0;    // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) = 0;  // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void* handler,
                                                                 EventRegistrationToken* token) = 0;    // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;  // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void* handler,
                                                            EventRegistrationToken* token) = 0;    // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;  // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(void* handler,
                                                            EventRegistrationToken* token) = 0;    // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;  // 24
  // The handler is typed here, unlike those of the events above, so the compiler checks what is
  // registered.
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ProcessFailedHandler* handler,
                                                      EventRegistrationToken* token) = 0;    // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;  // 26
  // The script applies to documents created after the registration; the one already loaded does
  // not run it.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                        void* handler) = 0;              // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;              // 28
  // Runs asynchronously, with the result going to handler. On 64-bit, slot 29 lies 29 * 8 = 232
  // bytes into the table, so one method missing above would call CapturePreview instead.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ExecuteScriptCompleted* handler) = 0;  // 29
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, void* stream, void* handler) = 0;         // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                                        // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;                              // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;                            // 33
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(void* handler,
                                                           EventRegistrationToken* token) = 0;    // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;  // 35
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters,
                                                               void* handler) = 0;  // 36
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;          // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;                   // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;                // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                   // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event,
                                                                     void** receiver) = 0;  // 42
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                             // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowHandler* handler,
                                                           EventRegistrationToken* token) = 0;    // 44
  // The runtime's table goes on after slot 45. Ending early is fine for an interface that is only
  // called, but an implemented one must declare all its slots, since the runtime may call any of
  // them.
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) = 0;  // 45
};

// Each property takes two slots, get on the odd one and put on the even one: property n, counted
// from 0, has get at 3 + 2n. AreDevToolsEnabled is n = 4, which gives 11 and 12. Changes generally
// take effect with the next navigation, so they belong before the first one.
struct Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;                 // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;                  // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;             // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;              // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;              // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;               // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;              // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;               // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;   // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;    // 14
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) = 0;           // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;            // 16
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) = 0;            // 17
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;             // 18
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) = 0;       // 19
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) = 0;        // 20
};

// The loader DLL's exports (undecorated names on every architecture).
inline constexpr const char* loader_file = "WebView2Loader.dll";
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder,
                                                              LPCWSTR user_data_folder, void* options,
                                                              EnvironmentCompleted* handler);
using GetAvailableBrowserVersionString = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPWSTR* version);

// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): no runtime installed.
inline constexpr HRESULT hr_runtime_not_found = static_cast<HRESULT>(0x80070002);

}  // namespace tavrin::platform::win32::webview2

// Simulated Desktop: no real window. Windows, the icon and the dialogs are
// records of this process (a window belongs to the process that made it), and
// a test acts as the user through DesktopControl. The event loop is a task
// queue on the thread that runs it, so handlers run there as they would on
// the window thread; window operations from other threads only change the
// record and queue the events they cause.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "sim_context.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::platform::sim {

namespace {

const std::vector<WindowEvent> kAllEvents = {WindowEvent::shown,    WindowEvent::minimized,
                                             WindowEvent::restored, WindowEvent::maximized,
                                             WindowEvent::closing,  WindowEvent::closed};

struct WinState {
  SimWindow rec;
  std::uint32_t thread = 0;  // the making thread
  std::vector<WindowEvent> offered;
  std::map<WindowEvent, std::vector<std::function<bool()>>> handlers;
  bool shown_fired = false;
  bool reloaded_once = false;
  std::deque<std::string> script_answers;
  std::vector<std::function<void(const WebViewFailure&)>> failure_handlers;
};

struct TrayCore {
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  bool stop = false;
  std::thread::id thread;
  std::deque<std::function<void()>> tasks;
  std::vector<TrayMenuItem> items;
};

// Other programs' windows live in the sim root's "desktop" state, so every
// process on the root sees the same ones. Their ids lie apart from the ids of
// this process's own windows.
constexpr WindowId kFirstForeignId = 0x7F0000;

const char* close_name(CloseAnswer a) {
  switch (a) {
    case CloseAnswer::save_prompt:
      return "save_prompt";
    case CloseAnswer::ignores:
      return "ignores";
    case CloseAnswer::exits:
      break;
  }
  return "exits";
}

// The thread id GetWindowThreadProcessId answers for a foreign window: the
// first thread of its process as the native snapshot numbers it.
std::uint32_t foreign_thread(std::uint32_t pid) { return pid * 4 + 4; }

// The save prompt's window class (the system dialog class).
constexpr const char* kDialogClass = "#32770";

struct DesktopCore {
  mutable std::mutex m;
  std::condition_variable cv;

  bool web_view = true;
  bool ui = true;
  bool echo = true;
  WinError fail_window = 0, fail_loop = 0, fail_tray_create = 0, fail_tray_run = 0, fail_enum = 0;
  WinError fail_mouse_get = 0, fail_mouse_set = 0;
  bool mouse_writes_ignored = false;
  WinError fail_clip_open = 0, fail_clip_empty = 0, fail_clip_set = 0, fail_clip_close = 0;
  bool clip_open = false;
  int clip_closes = 0;
  std::map<std::uint32_t, std::string> clip;
  std::vector<WindowEvent> offered = kAllEvents;

  std::vector<std::shared_ptr<WinState>> windows;
  WindowId next_id = 0x10010;
  WindowId foreground = 0;
  std::optional<WindowId> foreground_next;

  std::deque<int> box_answers;
  std::vector<SimMessageBox> boxes;
  std::deque<std::optional<std::vector<std::string>>> dialog_answers;

  bool loop_running = false;
  bool loop_ended = false;
  int loop_busy = 0;  // tasks taken but not finished
  std::thread::id loop_thread;
  std::deque<std::function<void()>> tasks;
  std::optional<WebViewSettings> web_view_settings;

  std::optional<SimTray> tray;
  std::weak_ptr<TrayCore> live_tray;
  std::vector<SimNotice> notices;

  bool all_destroyed_locked() const {
    return std::all_of(windows.begin(), windows.end(), [](const auto& w) { return w->rec.destroyed; });
  }

  std::shared_ptr<WinState> find_locked(WindowId id) const {
    for (const auto& w : windows)
      if (w->rec.id == id) return w;
    return nullptr;
  }

  // Queues `fn` for the event loop; false when it must run on the caller's
  // thread (no loop, or the caller is the loop).
  bool post_locked(std::function<void()> fn) {
    if (!loop_running || std::this_thread::get_id() == loop_thread) return false;
    tasks.push_back(std::move(fn));
    cv.notify_all();
    return true;
  }

  // Runs `fn` on the loop thread (or here) and waits for it.
  template <class R>
  R run_on_loop(std::function<R()> fn) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> done = task->get_future();
    bool posted;
    {
      std::lock_guard lk(m);
      posted = post_locked([task] { (*task)(); });
    }
    if (!posted) (*task)();
    return done.get();
  }

  // Runs the handlers of `event` outside the lock; for closing, whether all agreed.
  bool fire(const std::shared_ptr<WinState>& w, WindowEvent event) {
    std::vector<std::function<bool()>> hs;
    {
      std::lock_guard lk(m);
      if (std::find(w->offered.begin(), w->offered.end(), event) == w->offered.end()) return true;
      auto it = w->handlers.find(event);
      if (it != w->handlers.end()) hs = it->second;
    }
    bool all = true;
    for (auto& h : hs) {
      try {
        all = h() && all;
      } catch (...) {
        // A throwing handler does not stop the default handling.
      }
    }
    return all;
  }

  // Marks a window destroyed (its record stays) and runs its closed handlers,
  // on the loop when it runs.
  WinError destroy(const std::shared_ptr<WinState>& w) {
    {
      std::lock_guard lk(m);
      if (w->rec.destroyed) return err::invalid_window_handle;
      w->rec.destroyed = true;
      w->rec.visible = false;
      if (post_locked([this, w] { fire(w, WindowEvent::closed); })) return err::success;
    }
    fire(w, WindowEvent::closed);
    std::lock_guard lk(m);
    cv.notify_all();
    return err::success;
  }

  // Queues an event the loop delivers later (also from the loop thread itself,
  // as a posted message); nothing before the loop runs.
  void queue_event_locked(const std::shared_ptr<WinState>& w, WindowEvent event) {
    if (!loop_running) return;
    tasks.push_back([this, w, event] { fire(w, event); });
    cv.notify_all();
  }

  // A shown event for a window that just became visible for the first time.
  void first_shown_locked(const std::shared_ptr<WinState>& w) {
    if (w->shown_fired || !loop_running) return;
    w->shown_fired = true;
    queue_event_locked(w, WindowEvent::shown);
  }

  void echo_url(const std::string& url) {
    if (!echo) return;
    std::printf("Dashboard: %s\n", url.c_str());
    std::fflush(stdout);
  }
};

class SimDesktopWindow final : public DesktopWindow {
 public:
  SimDesktopWindow(std::shared_ptr<DesktopCore> core, std::shared_ptr<WinState> w)
      : core_(std::move(core)), w_(std::move(w)) {}

  WinError show() override {
    std::lock_guard lk(core_->m);
    if (w_->rec.destroyed) return err::invalid_window_handle;
    w_->rec.visible = true;
    core_->first_shown_locked(w_);
    return err::success;
  }
  WinError hide() override {
    std::lock_guard lk(core_->m);
    if (w_->rec.destroyed) return err::invalid_window_handle;
    w_->rec.visible = false;
    return err::success;
  }
  WinError restore() override {
    std::lock_guard lk(core_->m);
    if (w_->rec.destroyed) return err::invalid_window_handle;
    bool was_minimized = w_->rec.minimized;
    w_->rec.visible = true;
    w_->rec.minimized = false;
    core_->first_shown_locked(w_);
    if (was_minimized) core_->queue_event_locked(w_, WindowEvent::restored);
    return err::success;
  }
  WinError destroy() override { return core_->destroy(w_); }

  Result<std::string> evaluate_js(const std::string& script) override {
    std::lock_guard lk(core_->m);
    if (w_->rec.destroyed) return Result<std::string>::failure(err::invalid_window_handle);
    if (!core_->web_view) return Result<std::string>::failure(err::not_supported);
    w_->rec.scripts.push_back(script);
    if (w_->script_answers.empty()) return Result<std::string>::success("null");
    std::string answer = std::move(w_->script_answers.front());
    w_->script_answers.pop_front();
    return Result<std::string>::success(std::move(answer));
  }
  WinError load_url(const std::string& url) override {
    std::lock_guard lk(core_->m);
    if (w_->rec.destroyed) return err::invalid_window_handle;
    w_->rec.urls.push_back(url);
    core_->echo_url(url);
    return err::success;
  }
  WinError load_html(const std::string& html) override {
    std::lock_guard lk(core_->m);
    if (w_->rec.destroyed) return err::invalid_window_handle;
    if (utf16::to_u16(html).size() * 2 > max_page_bytes) return err::invalid_parameter;
    w_->rec.pages.push_back(html);
    return err::success;
  }
  Result<std::vector<std::string>> open_file_dialog(const std::vector<FileFilter>& filters) override {
    using R = Result<std::vector<std::string>>;
    std::lock_guard lk(core_->m);
    if (w_->rec.destroyed) return R::failure(err::invalid_window_handle);
    ++w_->rec.file_dialogs;
    w_->rec.last_filters = filters;
    if (core_->dialog_answers.empty()) return R::success({});
    auto answer = std::move(core_->dialog_answers.front());
    core_->dialog_answers.pop_front();
    if (!answer) return R::failure(err::invalid_function);
    return R::success(std::move(*answer));
  }
  bool offers(WindowEvent event) const override {
    std::lock_guard lk(core_->m);
    return std::find(w_->offered.begin(), w_->offered.end(), event) != w_->offered.end();
  }
  void on(WindowEvent event, std::function<bool()> handler) override {
    std::lock_guard lk(core_->m);
    w_->handlers[event].push_back(std::move(handler));
  }
  void on_web_view_failure(std::function<void(const WebViewFailure&)> handler) override {
    std::lock_guard lk(core_->m);
    w_->failure_handlers.push_back(std::move(handler));
  }

 private:
  std::shared_ptr<DesktopCore> core_;
  std::shared_ptr<WinState> w_;
};

class SimTrayIcon final : public TrayIcon {
 public:
  SimTrayIcon(std::shared_ptr<DesktopCore> core, std::shared_ptr<TrayCore> t)
      : core_(std::move(core)), t_(std::move(t)) {}
  ~SimTrayIcon() override { stop(); }

  WinError run() override {
    {
      std::lock_guard lk(core_->m);
      if (WinError e = std::exchange(core_->fail_tray_run, 0)) return e;
    }
    std::unique_lock lk(t_->m);
    if (t_->stop) return err::success;
    t_->running = true;
    t_->thread = std::this_thread::get_id();
    set_recorded(true, false);
    while (true) {
      t_->cv.wait(lk, [&] { return t_->stop || !t_->tasks.empty(); });
      if (t_->tasks.empty()) break;
      auto task = std::move(t_->tasks.front());
      t_->tasks.pop_front();
      lk.unlock();
      task();
      lk.lock();
    }
    t_->running = false;
    lk.unlock();
    set_recorded(false, true);
    return err::success;
  }

  WinError notify(const std::string& text, const std::string& title) override {
    {
      std::lock_guard lk(t_->m);
      if (!t_->running) return err::invalid_window_handle;
    }
    std::lock_guard lk(core_->m);
    core_->notices.push_back({text, title});
    return err::success;
  }

  void stop() override {
    std::lock_guard lk(t_->m);
    t_->stop = true;
    t_->cv.notify_all();
  }

 private:
  void set_recorded(bool running, bool stopped) {
    std::lock_guard lk(core_->m);
    if (core_->live_tray.lock() != t_ || !core_->tray) return;
    core_->tray->running = running;
    core_->tray->stopped = stopped;
    core_->cv.notify_all();
  }

  std::shared_ptr<DesktopCore> core_;
  std::shared_ptr<TrayCore> t_;
};

// The profile's mouse values, in SPI_GETMOUSE's order, and what Windows
// starts a session with when one is missing or is no number.
const char* const kMouseKey = "Control Panel\\Mouse";
const char* const kMouseValues[3] = {"MouseThreshold1", "MouseThreshold2", "MouseSpeed"};
constexpr MouseParameters kMouseDefaults = {6, 10, 1};

class SimDesktop final : public Desktop, public DesktopControl {
 public:
  SimDesktop(std::shared_ptr<SimContext> ctx, bool web_view)
      : ctx_(std::move(ctx)), core_(std::make_shared<DesktopCore>()) {
    core_->web_view = web_view;
  }

  Result<MouseParameters> get_mouse_parameters() override {
    {
      std::lock_guard lk(core_->m);
      if (core_->fail_mouse_get) return Result<MouseParameters>::failure(core_->fail_mouse_get);
    }
    return Result<MouseParameters>::success(live_mouse());
  }

  WinError set_mouse_parameters(const MouseParameters& values, std::uint32_t flags) override {
    {
      std::lock_guard lk(core_->m);
      if (core_->fail_mouse_set) return core_->fail_mouse_set;
      if (core_->mouse_writes_ignored) return err::success;
    }
    ctx_->state("desktop").update([&](nlohmann::json& doc) {
      doc["mouse"] = nlohmann::json::array({values[0], values[1], values[2]});
      return true;
    });
    if (flags & spi::update_ini_file) {
      RegistryControl reg(ctx_->root);
      for (int i = 0; i < 3; ++i)
        reg.poke(RootKey::current_user, kMouseKey, kMouseValues[i], reg::sz_value(std::to_string(values[i])));
    }
    return err::success;
  }

  void fail_mouse_parameters(WinError get, WinError set) override {
    std::lock_guard lk(core_->m);
    core_->fail_mouse_get = get;
    core_->fail_mouse_set = set;
  }
  void ignore_mouse_writes(bool ignored) override {
    std::lock_guard lk(core_->m);
    core_->mouse_writes_ignored = ignored;
  }

  WinError open_clipboard() override {
    std::lock_guard lk(core_->m);
    if (core_->fail_clip_open) return core_->fail_clip_open;
    if (core_->clip_open) return err::access_denied;
    core_->clip_open = true;
    return err::success;
  }
  WinError empty_clipboard() override {
    std::lock_guard lk(core_->m);
    if (!core_->clip_open) return err::clipboard_not_open;
    if (core_->fail_clip_empty) return core_->fail_clip_empty;
    core_->clip.clear();
    return err::success;
  }
  WinError set_clipboard_data(std::uint32_t format, std::string_view data) override {
    std::lock_guard lk(core_->m);
    if (!core_->clip_open) return err::clipboard_not_open;
    if (core_->fail_clip_set) return core_->fail_clip_set;
    core_->clip[format] = std::string(data);
    return err::success;
  }
  WinError close_clipboard() override {
    std::lock_guard lk(core_->m);
    if (!core_->clip_open) return err::clipboard_not_open;
    core_->clip_open = false;
    ++core_->clip_closes;
    return core_->fail_clip_close;
  }
  void fail_clipboard(WinError open, WinError empty, WinError set, WinError close) override {
    std::lock_guard lk(core_->m);
    core_->fail_clip_open = open;
    core_->fail_clip_empty = empty;
    core_->fail_clip_set = set;
    core_->fail_clip_close = close;
  }
  std::optional<std::string> clipboard_data(std::uint32_t format) const override {
    std::lock_guard lk(core_->m);
    auto it = core_->clip.find(format);
    if (it == core_->clip.end()) return std::nullopt;
    return it->second;
  }
  bool clipboard_open() const override {
    std::lock_guard lk(core_->m);
    return core_->clip_open;
  }
  int clipboard_closes() const override {
    std::lock_guard lk(core_->m);
    return core_->clip_closes;
  }

  bool web_view_available() override {
    std::lock_guard lk(core_->m);
    return core_->web_view;
  }

  Result<std::shared_ptr<DesktopWindow>> create_window(const WindowSettings& settings) override {
    using R = Result<std::shared_ptr<DesktopWindow>>;
    std::lock_guard lk(core_->m);
    if (WinError e = std::exchange(core_->fail_window, 0)) return R::failure(e);
    auto w = std::make_shared<WinState>();
    w->rec.id = core_->next_id;
    core_->next_id += 0x10;
    w->rec.settings = settings;
    w->thread = platform::processes().current_thread_id();
    w->offered = core_->offered;
    if (settings.url) {
      w->rec.urls.push_back(*settings.url);
      core_->echo_url(*settings.url);
    }
    if (settings.html) w->rec.pages.push_back(*settings.html);
    core_->windows.push_back(w);
    if (core_->loop_running && !settings.hidden) {
      w->rec.visible = true;
      core_->first_shown_locked(w);
    }
    return R::success(std::make_shared<SimDesktopWindow>(core_, w));
  }

  WinError run_event_loop(const WebViewSettings& web_view, std::function<void()> started) override {
    std::unique_lock lk(core_->m);
    if (WinError e = std::exchange(core_->fail_loop, 0)) return e;
    if (core_->loop_running) return err::invalid_function;
    if (!core_->web_view) return err::file_not_found;
    core_->web_view_settings = web_view;
    core_->loop_running = true;
    core_->loop_ended = false;
    core_->loop_thread = std::this_thread::get_id();
    for (auto& w : core_->windows) {
      if (w->rec.destroyed || w->rec.settings.hidden) continue;
      w->rec.visible = true;
      core_->first_shown_locked(w);
    }
    core_->cv.notify_all();
    std::thread starter;
    if (started) starter = std::thread(std::move(started));
    while (true) {
      core_->cv.wait(lk, [&] { return !core_->tasks.empty() || core_->all_destroyed_locked(); });
      if (core_->tasks.empty()) break;
      auto task = std::move(core_->tasks.front());
      core_->tasks.pop_front();
      lk.unlock();
      task();
      lk.lock();
    }
    core_->loop_running = false;
    core_->loop_ended = true;
    core_->cv.notify_all();
    lk.unlock();
    if (starter.joinable()) starter.join();
    return err::success;
  }

  Result<std::unique_ptr<TrayIcon>> create_tray_icon(TraySettings settings) override {
    using R = Result<std::unique_ptr<TrayIcon>>;
    std::lock_guard lk(core_->m);
    if (WinError e = std::exchange(core_->fail_tray_create, 0)) return R::failure(e);
    auto t = std::make_shared<TrayCore>();
    SimTray rec;
    rec.name = settings.name;
    rec.tooltip = settings.tooltip;
    rec.image = settings.image;
    for (const auto& item : settings.items) {
      rec.items.push_back(item.text);
      if (item.is_default) rec.default_item = item.text;
    }
    t->items = std::move(settings.items);
    core_->tray = std::move(rec);
    core_->live_tray = t;
    return R::success(std::make_unique<SimTrayIcon>(core_, t));
  }

  Result<int> message_box(const std::string& text, const std::string& caption, std::uint32_t flags) override {
    std::lock_guard lk(core_->m);
    if (!core_->ui) return Result<int>::failure(err::not_supported);
    core_->boxes.push_back({text, caption, flags});
    if (!core_->box_answers.empty()) {
      int a = core_->box_answers.front();
      core_->box_answers.pop_front();
      return Result<int>::success(a);
    }
    return Result<int>::success((flags & 0xF) == mb::yes_no ? id::no : id::ok);
  }

  Result<std::vector<WindowId>> enum_windows() override {
    std::vector<WindowId> out;
    {
      std::lock_guard lk(core_->m);
      if (core_->fail_enum) return Result<std::vector<WindowId>>::failure(core_->fail_enum);
      for (const auto& w : core_->windows)
        if (!w->rec.destroyed) out.push_back(w->rec.id);
    }
    for (const nlohmann::json& f : foreign_windows()) out.push_back(f.value("id", WindowId{0}));
    return Result<std::vector<WindowId>>::success(std::move(out));
  }
  WindowThreadProcess get_window_thread_process_id(WindowId window) override {
    if (auto f = foreign(window)) {
      const std::uint32_t pid = f->value("pid", 0u);
      return {foreign_thread(pid), pid};
    }
    std::lock_guard lk(core_->m);
    auto w = core_->find_locked(window);
    if (!w || w->rec.destroyed) return {};
    return {w->thread, platform::processes().current_process_id()};
  }
  Result<WindowId> get_parent(WindowId window) override {
    if (auto f = foreign(window)) return Result<WindowId>::success(f->value("parent", WindowId{0}));
    std::lock_guard lk(core_->m);
    auto w = core_->find_locked(window);
    if (!w || w->rec.destroyed) return Result<WindowId>::failure(err::invalid_window_handle);
    return Result<WindowId>::success(0);
  }
  WinError post_message(WindowId window, std::uint32_t message, std::uint64_t, std::int64_t) override {
    if (auto f = foreign(window)) {
      if (message == wm::close) answer_close(*f);
      return err::success;
    }
    std::shared_ptr<WinState> w;
    {
      std::lock_guard lk(core_->m);
      w = core_->find_locked(window);
      if (!w || w->rec.destroyed) return err::invalid_window_handle;
      // A close reaches the window when its loop takes it, as the close box's
      // does; without a running loop it waits unread.
      if (message == wm::close && core_->loop_running) {
        core_->tasks.push_back([this, window] { user(window, WindowEvent::closing); });
        core_->cv.notify_all();
      }
    }
    return err::success;
  }
  WindowId get_foreground_window() override {
    std::lock_guard lk(core_->m);
    const WindowId now = core_->foreground;
    if (core_->foreground_next) core_->foreground = *std::exchange(core_->foreground_next, std::nullopt);
    return now;
  }
  Result<std::string> get_class_name(WindowId window, int max_chars) override {
    std::string name;
    if (auto f = foreign(window)) {
      name = f->value("class", std::string());
    } else {
      std::lock_guard lk(core_->m);
      auto w = core_->find_locked(window);
      if (!w || w->rec.destroyed) return Result<std::string>::failure(err::invalid_window_handle);
      name = desktop_window_class;
    }
    if (max_chars <= 0) return Result<std::string>::failure(err::insufficient_buffer);
    if (name.size() >= static_cast<std::size_t>(max_chars))
      name.resize(static_cast<std::size_t>(max_chars) - 1);
    return Result<std::string>::success(std::move(name));
  }
  bool is_window_visible(WindowId window) override {
    if (auto f = foreign(window)) return f->value("visible", false);
    std::lock_guard lk(core_->m);
    auto w = core_->find_locked(window);
    return w && !w->rec.destroyed && w->rec.visible;
  }
  bool is_iconic(WindowId window) override {
    if (auto f = foreign(window)) return f->value("iconic", false);
    std::lock_guard lk(core_->m);
    auto w = core_->find_locked(window);
    return w && !w->rec.destroyed && w->rec.minimized;
  }

  // ---- DesktopControl ----
  bool fail_web_view(WindowId id, std::uint32_t kind) override {
    std::shared_ptr<WinState> w;
    WebViewFailure failure;
    std::vector<std::function<void(const WebViewFailure&)>> hs;
    {
      std::lock_guard lk(core_->m);
      w = core_->find_locked(id);
      if (!w || w->rec.destroyed) return false;
      // The same rule as the real host: the page's own processes lose the
      // page; it is reloaded once per window.
      failure.kind = kind;
      failure.page_lost = kind <= 2;
      failure.reloaded = failure.page_lost && !w->reloaded_once;
      if (failure.reloaded) {
        w->reloaded_once = true;
        ++w->rec.reloads;
      }
      hs = w->failure_handlers;
    }
    auto deliver = [hs, failure] {
      for (auto& h : hs) {
        try {
          h(failure);
        } catch (...) {
        }
      }
    };
    core_->run_on_loop<int>([&] {
      deliver();
      return 0;
    });
    return true;
  }
  void set_web_view_available(bool available) override {
    std::lock_guard lk(core_->m);
    core_->web_view = available;
  }
  void set_user_interface(bool present) override {
    std::lock_guard lk(core_->m);
    core_->ui = present;
  }
  void set_echo(bool on) override {
    std::lock_guard lk(core_->m);
    core_->echo = on;
  }
  void fail_create_window(WinError code) override {
    std::lock_guard lk(core_->m);
    core_->fail_window = code;
  }
  void fail_event_loop(WinError code) override {
    std::lock_guard lk(core_->m);
    core_->fail_loop = code;
  }
  void fail_tray(WinError create, WinError run) override {
    std::lock_guard lk(core_->m);
    core_->fail_tray_create = create;
    core_->fail_tray_run = run;
  }
  void fail_enumeration(WinError code) override {
    std::lock_guard lk(core_->m);
    core_->fail_enum = code;
  }
  void offer_events(std::vector<WindowEvent> events) override {
    std::lock_guard lk(core_->m);
    core_->offered = std::move(events);
  }

  std::vector<SimWindow> windows() const override {
    std::lock_guard lk(core_->m);
    std::vector<SimWindow> out;
    for (const auto& w : core_->windows) out.push_back(w->rec);
    return out;
  }
  std::optional<SimWindow> window(WindowId id) const override {
    std::lock_guard lk(core_->m);
    if (auto w = core_->find_locked(id)) return w->rec;
    return std::nullopt;
  }
  std::optional<WindowId> find_window(const std::string& title) const override {
    std::lock_guard lk(core_->m);
    for (const auto& w : core_->windows)
      if (!w->rec.destroyed && w->rec.settings.title == title) return w->rec.id;
    return std::nullopt;
  }

  bool user(WindowId id, WindowEvent event) override {
    std::shared_ptr<WinState> w;
    {
      std::lock_guard lk(core_->m);
      w = core_->find_locked(id);
      if (!w || w->rec.destroyed) return false;
    }
    DesktopCore* c = core_.get();
    return core_->run_on_loop<bool>([c, w, event] {
      {
        std::lock_guard lk(c->m);
        if (w->rec.destroyed) return false;
        switch (event) {
          case WindowEvent::minimized:
            w->rec.minimized = true;
            break;
          case WindowEvent::restored:
          case WindowEvent::maximized:
          case WindowEvent::shown:
            w->rec.minimized = false;
            w->rec.visible = true;
            break;
          default:
            break;
        }
      }
      if (event == WindowEvent::closing || event == WindowEvent::closed) {
        if (event == WindowEvent::closing && !c->fire(w, WindowEvent::closing)) return false;
        {
          std::lock_guard lk(c->m);
          if (w->rec.destroyed) return true;
          w->rec.destroyed = true;
          w->rec.visible = false;
        }
        c->fire(w, WindowEvent::closed);
        std::lock_guard lk(c->m);
        c->cv.notify_all();
        return true;
      }
      c->fire(w, event);
      return true;
    });
  }
  void answer_script(WindowId id, std::string json) override {
    std::lock_guard lk(core_->m);
    if (auto w = core_->find_locked(id)) w->script_answers.push_back(std::move(json));
  }
  void answer_file_dialog(std::optional<std::vector<std::string>> paths) override {
    std::lock_guard lk(core_->m);
    core_->dialog_answers.push_back(std::move(paths));
  }
  void answer_message_box(int answer) override {
    std::lock_guard lk(core_->m);
    core_->box_answers.push_back(answer);
  }
  std::vector<SimMessageBox> message_boxes() const override {
    std::lock_guard lk(core_->m);
    return core_->boxes;
  }

  bool loop_running() const override {
    std::lock_guard lk(core_->m);
    return core_->loop_running;
  }
  std::optional<WebViewSettings> web_view_settings() const override {
    std::lock_guard lk(core_->m);
    return core_->web_view_settings;
  }
  bool wait_loop_running(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(core_->m);
    return core_->cv.wait_for(lk, timeout, [&] { return core_->loop_running; });
  }
  bool wait_loop_ended(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(core_->m);
    return core_->cv.wait_for(lk, timeout, [&] { return core_->loop_ended; });
  }
  bool wait_tray_running(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(core_->m);
    return core_->cv.wait_for(lk, timeout, [&] { return core_->tray && core_->tray->running; });
  }

  std::optional<SimTray> tray() const override {
    std::lock_guard lk(core_->m);
    return core_->tray;
  }
  bool click_tray(const std::string& item) override {
    std::shared_ptr<TrayCore> t;
    {
      std::lock_guard lk(core_->m);
      t = core_->live_tray.lock();
    }
    if (!t) return false;
    std::function<void()> action;
    std::packaged_task<void()> task;
    std::future<void> done;
    {
      std::lock_guard lk(t->m);
      if (!t->running || t->stop) return false;
      for (const auto& i : t->items)
        if (item.empty() ? i.is_default : i.text == item) action = i.action;
      if (!action) return false;
      if (std::this_thread::get_id() == t->thread) {
        // Fall through and run it here.
      } else {
        task = std::packaged_task<void()>([action] {
          try {
            action();
          } catch (...) {
          }
        });
        done = task.get_future();
        t->tasks.push_back([&task] { task(); });
        t->cv.notify_all();
      }
    }
    if (done.valid()) {
      done.wait();
    } else {
      action();
    }
    return true;
  }
  std::vector<SimNotice> notices() const override {
    std::lock_guard lk(core_->m);
    return core_->notices;
  }

  WindowId add_foreign_window(const ForeignWindow& window) override {
    WindowId id = 0;
    ctx_->state("desktop").update([&](nlohmann::json& doc) {
      seed_windows(doc);
      id = doc.value("next_window", kFirstForeignId);
      doc["next_window"] = id + 0x10;
      if (!doc.contains("windows") || !doc["windows"].is_array()) doc["windows"] = nlohmann::json::array();
      doc["windows"].push_back({{"id", id},
                                {"pid", window.pid},
                                {"class", window.class_name},
                                {"visible", window.visible},
                                {"iconic", window.iconic},
                                {"parent", window.parent},
                                {"on_close", close_name(window.on_close)}});
      return true;
    });
    return id;
  }
  WindowId add_foreign_window(std::uint32_t pid, const std::string& class_name, bool visible,
                              bool iconic) override {
    ForeignWindow w;
    w.pid = pid;
    w.class_name = class_name;
    w.visible = visible;
    w.iconic = iconic;
    return add_foreign_window(w);
  }
  std::vector<WindowId> closes_posted() const override {
    std::vector<WindowId> out;
    for (const nlohmann::json& id : ctx_->state("desktop").read().value("closes", nlohmann::json::array()))
      out.push_back(id.get<WindowId>());
    return out;
  }
  void set_foreground_window(WindowId window, std::optional<WindowId> after_next_read) override {
    std::lock_guard lk(core_->m);
    core_->foreground = window;
    core_->foreground_next = after_next_read;
  }

 private:
  // The windows the machine profile declares for its processes (a list of
  // {"pid", "class", "visible", "iconic", "on_close"}), numbered in order.
  // They stand on the machine until the first change of the windows, which
  // copies them into the root's state, where every later change is kept.
  void seed_windows(nlohmann::json& doc) const {
    if (doc.contains("windows") && doc["windows"].is_array()) return;
    doc["windows"] = nlohmann::json::array();
    WindowId id = doc.value("next_window", kFirstForeignId);
    const nlohmann::json& profile = ctx_->section("desktop");
    auto declared = profile.find("windows");
    if (declared != profile.end() && declared->is_array()) {
      for (const nlohmann::json& w : *declared) {
        if (!w.is_object()) continue;
        doc["windows"].push_back({{"id", id},
                                  {"pid", w.value("pid", 0u)},
                                  {"class", w.value("class", std::string())},
                                  {"visible", w.value("visible", true)},
                                  {"iconic", w.value("iconic", false)},
                                  {"parent", WindowId{0}},
                                  {"on_close", w.value("on_close", std::string("exits"))}});
        id += 0x10;
      }
    }
    doc["next_window"] = id;
  }

  std::vector<nlohmann::json> foreign_windows() const {
    std::vector<nlohmann::json> out;
    nlohmann::json doc = ctx_->state("desktop").read();
    seed_windows(doc);
    auto it = doc.find("windows");
    if (it != doc.end() && it->is_array())
      for (const nlohmann::json& w : *it) out.push_back(w);
    return out;
  }
  std::optional<nlohmann::json> foreign(WindowId window) const {
    if (window < kFirstForeignId) return std::nullopt;
    for (nlohmann::json& w : foreign_windows())
      if (w.value("id", WindowId{0}) == window) return w;
    return std::nullopt;
  }

  // What the program behind a foreign window does with WM_CLOSE: it exits
  // (its process ends and its windows go), puts up a save prompt owned by
  // the window and stays, or ignores it.
  void answer_close(const nlohmann::json& window) {
    const WindowId id = window.value("id", WindowId{0});
    const std::uint32_t pid = window.value("pid", 0u);
    const std::string answer = window.value("on_close", std::string("exits"));
    bool exits = false;
    ctx_->state("desktop").update([&](nlohmann::json& doc) {
      seed_windows(doc);
      doc["closes"].push_back(id);
      nlohmann::json& list = doc["windows"];
      if (answer == "exits") {
        exits = true;
        nlohmann::json kept = nlohmann::json::array();
        for (nlohmann::json& w : list)
          if (w.value("pid", 0u) != pid) kept.push_back(std::move(w));
        list = std::move(kept);
      } else if (answer == "save_prompt") {
        const WindowId prompt = doc.value("next_window", kFirstForeignId);
        doc["next_window"] = prompt + 0x10;
        list.push_back({{"id", prompt},
                        {"pid", pid},
                        {"class", kDialogClass},
                        {"visible", true},
                        {"iconic", false},
                        {"parent", id},
                        {"on_close", "ignores"}});
      }
      return true;
    });
    if (exits) end_process(ctx_->root, pid);
  }

  // The session's values: the last ones set, else the profile's.
  MouseParameters live_mouse() const {
    nlohmann::json doc = ctx_->state("desktop").read();
    if (doc.contains("mouse") && doc["mouse"].is_array() && doc["mouse"].size() == 3) {
      MouseParameters out{};
      for (int i = 0; i < 3; ++i) out[i] = doc["mouse"][i].get<int>();
      return out;
    }
    MouseParameters out = kMouseDefaults;
    RegistryControl reg(ctx_->root);
    for (int i = 0; i < 3; ++i) {
      auto v = reg.peek(RootKey::current_user, kMouseKey, kMouseValues[i]);
      if (!v || v->type != reg::type_sz) continue;
      try {
        out[i] = std::stoi(reg::decode_sz(v->data));
      } catch (...) {
      }
    }
    return out;
  }

  std::shared_ptr<SimContext> ctx_;
  std::shared_ptr<DesktopCore> core_;
};

}  // namespace

DesktopControl& desktop_control() {
  auto* ctl = dynamic_cast<DesktopControl*>(&platform::desktop());
  if (!ctl) {
    std::fprintf(stderr, "tavrin: the installed desktop is not the sim's\n");
    std::abort();
  }
  return *ctl;
}

std::unique_ptr<platform::Desktop> make_desktop(std::shared_ptr<SimContext> ctx) {
  bool web_view = ctx->section("desktop").value("web_view_available", true);
  return std::make_unique<SimDesktop>(std::move(ctx), web_view);
}

}  // namespace tavrin::platform::sim

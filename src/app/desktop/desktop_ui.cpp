/*
 * Switches a desktop program between its main window and a small one, and lets the user pick a
 * local game executable. Entry points check their input and return an Answer holding JSON and a
 * status code. Window requests pass from window_action to the registered NativeWindows, which
 * creates the mini window on first use and then hides and reuses it. Game picks pass from the
 * registered picker through validate_game_path to the caller's add function. Both features answer
 * 409 until something is registered, and neither queues: a call that overlaps another of its kind
 * is refused.
 */
#include "app/desktop/desktop_ui.h"

#include <algorithm>
#include <cctype>

#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::app::desktop_ui {

namespace {

constexpr const char* kChooseAction = "Choose a window action.";
constexpr const char* kKnownPage = "Choose a known Tavrin page.";
constexpr const char* kNoDesktop = "Open Tavrin's desktop app to use the mini window.";
constexpr const char* kChangeBusy = "A window change is already in progress.";
constexpr const char* kFullOpening = "The full window is opening. Choose its page there.";
constexpr const char* kCouldNotOpen = "The window could not open. Use Tavrin's tray icon to return.";
constexpr const char* kNoPicker = "Open Tavrin's desktop window to choose a game.";
constexpr const char* kPickerBusy = "A game picker is already open.";
constexpr const char* kBadGame = "That file could not be added. Choose a regular .exe on a local drive.";
constexpr const char* kPickerFailed = "The game picker could not finish. Nothing was launched.";

Answer refusal(int status, const char* message) {
  return {core::Json{{"ok", false}, {"message", message}}, status};
}

bool known_page(std::string_view page) {
  return std::find(FULL_PAGES.begin(), FULL_PAGES.end(), page) != FULL_PAGES.end();
}

// Registrations exist only while a window runs.
std::mutex g_registry_mu;
std::shared_ptr<NativeWindows> g_windows;
Picker g_picker;
std::mutex g_picker_lock;  // tried only: one picker at a time

// Hands out a copy, so the caller works without the registry mutex and the object outlives a
// replacement made meanwhile.
std::shared_ptr<NativeWindows> registered_windows() {
  std::lock_guard lock(g_registry_mu);
  return g_windows;
}

Picker registered_picker() {
  std::lock_guard lock(g_registry_mu);
  return g_picker;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two bytes C3 A9 count
// as one character.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool ends_with_exe(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".exe";
}

}  // namespace

NativeWindows::NativeWindows(std::shared_ptr<NativeWindow> main, MiniFactory create_mini,
                             VisibilityReport report_visible)
    : main_(std::move(main)),
      create_mini_(std::move(create_mini)),
      report_visible_(std::move(report_visible)) {}

std::shared_ptr<NativeWindow> NativeWindows::mini_window() const {
  std::lock_guard lock(mini_mu_);
  return mini_;
}

bool NativeWindows::has_mini() const { return mini_window() != nullptr; }

// The main window is shown before the mini one is hidden, so a throw from show() or restore()
// leaves the mini window as it was. Does nothing once shutdown() has begun.
void NativeWindows::focus_main() {
  if (quitting_) return;
  main_->show();
  main_->restore();
  if (auto mini = mini_window()) mini->hide();
  if (report_visible_) report_visible_(true);
}

// The result tells the window whether it may close. Ordinarily the close is turned into a return
// to the main window; only after shutdown() has set quitting_ does it go through.
bool NativeWindows::mini_closing() {
  if (quitting_) return true;
  focus_main();
  return false;  // hidden and kept for the next request
}

void NativeWindows::mini_closed() {
  {
    // This scope must end before focus_main(), which takes mini_mu_ again through mini_window().
    std::lock_guard lock(mini_mu_);
    mini_.reset();
  }
  if (!quitting_) focus_main();
}

Answer NativeWindows::request(const std::string& action, const std::string& page) {
  if ((action != "mini" && action != "full") || !known_page(page)) return refusal(400, kKnownPage);
  if (quitting_) return refusal(409, kChangeBusy);
  // Tried rather than waited for: a second request during a change gets 409 at once.
  std::unique_lock change(change_lock_, std::try_to_lock);
  if (!change.owns_lock()) return refusal(409, kChangeBusy);
  try {
    if (action == "mini") {
      std::shared_ptr<NativeWindow> mini = mini_window();
      if (!mini) {
        mini = create_mini_ ? create_mini_() : nullptr;
        if (!mini) throw std::runtime_error("no mini window was made");
        auto visible = [this](bool v) {
          return [this, v] {
            if (report_visible_) report_visible_(v);
            return true;
          };
        };
        // The handlers capture this, so the NativeWindows object must outlive any event the mini
        // window can still raise.
        mini->on(WindowEvent::closing, [this] { return mini_closing(); });
        mini->on(WindowEvent::closed, [this] {
          mini_closed();
          return true;
        });
        for (WindowEvent e : {WindowEvent::shown, WindowEvent::restored, WindowEvent::maximized})
          if (mini->offers(e)) mini->on(e, visible(true));
        if (mini->offers(WindowEvent::minimized)) mini->on(WindowEvent::minimized, visible(false));
        // Stored only once its handlers are attached; if attaching one throws, mini_ stays empty
        // and the next request makes a new window.
        std::lock_guard lock(mini_mu_);
        mini_ = mini;
      }
      mini->show();
      mini->restore();
      main_->hide();
      if (report_visible_) report_visible_(true);
    } else {
      focus_main();
      // The page is pasted into script text unescaped, which relies on the known_page() check
      // above: only an entry of FULL_PAGES gets here.
      core::Json result =
          main_->evaluate_js("window.TavrinRouter && window.TavrinRouter.navigate('" + page + "')");
      // Only a boolean false counts as refusal; a result of any other type passes as success. The
      // main window is already in front by now.
      if (result.is_boolean() && !result.get<bool>()) return refusal(503, kFullOpening);
    }
    return {core::Json{{"ok", true}}, 200};
  } catch (...) {
    // A failed switch may have left either window hidden, so the main one is brought back if
    // possible. A second failure is swallowed, and the caller still gets the 503.
    try {
      focus_main();
    } catch (...) {
    }
    return refusal(503, kCouldNotOpen);
  }
}

void NativeWindows::shutdown() {
  // Set before destroy(), so that mini_closing() permits the close and mini_closed() does not
  // bring the main window back.
  quitting_ = true;
  std::shared_ptr<NativeWindow> mini;
  {
    std::lock_guard lock(mini_mu_);
    // Moved out under the lock but destroyed after it is released, because the closed handler
    // takes mini_mu_ itself.
    mini = std::move(mini_);
  }
  if (mini) {
    try {
      mini->destroy();
    } catch (...) {
    }
  }
}

void register_windows(std::shared_ptr<NativeWindows> windows) {
  std::lock_guard lock(g_registry_mu);
  g_windows = std::move(windows);
}

void register_picker(Picker picker) {
  std::lock_guard lock(g_registry_mu);
  g_picker = std::move(picker);
}

core::Json capabilities() {
  return core::Json{{"game_picker", static_cast<bool>(registered_picker())},
                    {"mini_window", registered_windows() != nullptr}};
}

Answer window_action(const std::optional<core::Json>& body) {
  if (!body || !body->is_object()) return refusal(400, kChooseAction);
  for (const auto& [key, value] : body->items()) {
    (void)value;
    if (key != "action" && key != "page") return refusal(400, kKnownPage);
  }
  auto action = body->find("action");
  if (action == body->end() || !action->is_string()) return refusal(400, kKnownPage);
  std::string act = action->get<std::string>();
  if (act != "mini" && act != "full") return refusal(400, kKnownPage);
  // Also sent along with "mini", and request() checks the page for both actions, so "dashboard"
  // has to stay in FULL_PAGES.
  std::string page = "dashboard";
  if (auto p = body->find("page"); p != body->end()) {
    // A page is accepted only with "full": {"action":"mini","page":"dashboard"} gets 400, while
    // {"action":"full"} opens the dashboard.
    if (act == "mini" || !p->is_string() || !known_page(p->get<std::string>()))
      return refusal(400, kKnownPage);
    page = p->get<std::string>();
  }
  std::shared_ptr<NativeWindows> windows = registered_windows();
  if (!windows || windows->quitting()) return refusal(409, kNoDesktop);
  return windows->request(act, page);
}

// Returns the path with backslashes throughout, or throws GamePathRefused. Checks on the text come
// first, so the drive and the file system are queried only for a well-formed path.
std::string validate_game_path(const core::Json& value) {
  if (!value.is_string()) throw GamePathRefused("not a string");
  std::string path = value.get<std::string>();
  if (path.empty() || code_points(path) > 1024) throw GamePathRefused("empty or longer than 1024 characters");
  std::replace(path.begin(), path.end(), '/', '\\');
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
    throw GamePathRefused("control character");
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      path[2] != '\\')
    throw GamePathRefused("not a drive path");
  // Starts after the drive's colon, so any colon found here is a second one, as in C:\a.exe:b.exe.
  std::string_view rest = std::string_view(path).substr(2);
  if (rest.find(':') != std::string_view::npos) throw GamePathRefused("alternate data stream");

  std::vector<std::string_view> elements;
  // The bound is inclusive so that a trailing backslash yields an empty last element, refused
  // below. "C:\" gives one empty element, hence elements is never empty when back() is called.
  for (std::size_t i = 1; i <= rest.size();) {
    std::size_t next = rest.find('\\', i);
    if (next == std::string_view::npos) next = rest.size();
    elements.push_back(rest.substr(i, next - i));
    i = next + 1;
  }
  for (std::string_view e : elements) {
    // Windows path handling drops trailing dots and spaces, so such a name could open a different
    // file from the one checked.
    if (e.empty() || e == "." || e == ".." || e.back() == ' ' || e.back() == '.')
      throw GamePathRefused("bad path element");
  }
  if (!ends_with_exe(elements.back())) throw GamePathRefused("not an .exe");

  std::string root = path.substr(0, 3);
  std::uint32_t type = platform::system().get_drive_type(root);
  if (type != platform::drive_type::removable && type != platform::drive_type::fixed)
    throw GamePathRefused("not a local drive");

  // Each prefix is examined in turn: for C:\Games\a.exe first C:\Games, then the whole path. A
  // link in a parent folder is therefore refused too, not just one at the end.
  std::string walked = path.substr(0, 2);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    walked += "\\";
    walked += elements[i];
    auto a = platform::files().get_file_attributes(walked);
    if (a.error != platform::err::success) throw GamePathRefused("cannot examine " + walked);
    if (a.value.attributes & platform::file_attr::reparse_point) throw GamePathRefused("link in the path");
    bool last = i + 1 == elements.size();
    if (last && (a.value.attributes & platform::file_attr::directory))
      throw GamePathRefused("not a regular file");
  }
  return path;
}

Answer choose_game(const std::function<Answer(const std::string& path)>& add) {
  Picker picker = registered_picker();
  if (!picker) return refusal(409, kNoPicker);
  // Held until add() returns, so a second call is refused during validation and adding as well as
  // while the picker is open.
  std::unique_lock lock(g_picker_lock, std::try_to_lock);
  if (!lock.owns_lock()) return refusal(409, kPickerBusy);
  std::string path;
  try {
    std::optional<std::vector<std::string>> chosen = picker();
    // Cancelling is a normal outcome, answered with 200 and without calling add().
    if (!chosen || chosen->empty()) return {core::Json{{"ok", true}, {"cancelled", true}}, 200};
    if (chosen->size() != 1) return refusal(400, kBadGame);
    path = validate_game_path(core::Json((*chosen)[0]));
  } catch (const GamePathRefused&) {
    return refusal(400, kBadGame);
  } catch (...) {
    return refusal(500, kPickerFailed);
  }
  // Kept apart from the block above, so any exception from add(), even a GamePathRefused, becomes
  // a 500 rather than a 400.
  try {
    return add(path);
  } catch (...) {
    return refusal(500, kPickerFailed);
  }
}

}  // namespace tavrin::app::desktop_ui

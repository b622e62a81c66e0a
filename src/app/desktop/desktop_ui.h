// The bridge between the authenticated window routes and the native windows:
// the window actions the dashboard asks for (full window on a page, or the mini
// window), the game-executable picker and its path validation. It opens
// nothing by itself: only the launcher registers windows and the picker, and
// only an authenticated window action makes the mini window.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::app::desktop_ui {

inline constexpr std::array<std::string_view, 8> FULL_PAGES = {"dashboard", "games",   "learning", "sentinel",
                                                               "settings",  "changes", "restore",  "checkup"};

enum class WindowEvent { shown, minimized, restored, maximized, closing, closed };

// A native window as the bridge sees it. Every operation is safe from any
// thread (the window facility carries it to the window's own thread).
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void restore() = 0;
  virtual void destroy() = 0;
  // Runs `script` in the page and answers its result (null when it gave none).
  virtual core::Json evaluate_js(const std::string& script) = 0;
  // Whether the window facility offers `event`.
  virtual bool offers(WindowEvent event) const = 0;
  // Attaches a handler. A closing handler answers whether the close may go on;
  // the others' answers are ignored.
  virtual void on(WindowEvent event, std::function<bool()> handler) = 0;
};

// A route's answer, sent as it is.
struct Answer {
  core::Json body;
  int status = 200;
};

class NativeWindows {
 public:
  using MiniFactory = std::function<std::shared_ptr<NativeWindow>()>;
  using VisibilityReport = std::function<void(bool visible)>;

  NativeWindows(std::shared_ptr<NativeWindow> main, MiniFactory create_mini, VisibilityReport report_visible);

  // Shows and restores the main window, hides the mini window and reports
  // visible; nothing once quitting.
  void focus_main();
  // One window change at a time; a second concurrent one is answered 409.
  Answer request(const std::string& action, const std::string& page);
  // After the quit drain only: no window is shown, made or focused afterwards.
  void shutdown();

  bool quitting() const { return quitting_.load(); }
  bool has_mini() const;

 private:
  bool mini_closing();
  void mini_closed();
  std::shared_ptr<NativeWindow> mini_window() const;

  std::shared_ptr<NativeWindow> main_;
  MiniFactory create_mini_;
  VisibilityReport report_visible_;
  std::atomic<bool> quitting_{false};
  std::mutex change_lock_;  // tried only, never waited on
  mutable std::mutex mini_mu_;
  std::shared_ptr<NativeWindow> mini_;
};

// The picker: the native open-file dialog for one file. nullopt or an empty
// list when the user chose nothing.
using Picker = std::function<std::optional<std::vector<std::string>>()>;

// Register, or with nothing remove, the windows and the picker.
void register_windows(std::shared_ptr<NativeWindows> windows);
void register_picker(Picker picker);

// {"game_picker": <a picker is registered>, "mini_window": <windows are registered>}.
core::Json capabilities();

// The window route's body (nullopt when it was not JSON) to an answer.
Answer window_action(const std::optional<core::Json>& body);

// Runs the registered picker and hands a validated path to `add`, which
// records the game and answers itself. The HTTP request never supplies a path.
Answer choose_game(const std::function<Answer(const std::string& path)>& add);

class GamePathRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The accepted path with backslashes, or GamePathRefused naming the rule that failed.
std::string validate_game_path(const core::Json& value);

}  // namespace tavrin::app::desktop_ui

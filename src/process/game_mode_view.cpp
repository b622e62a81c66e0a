/*
 * Holds one process-wide shared pointer that a setter swaps and a getter copies under one mutex.
 */
#include "process/game_mode_view.h"

#include <mutex>
#include <utility>

namespace tavrin::process {

namespace {

// Guards only the slot.
std::mutex view_lock;
std::shared_ptr<const GameModeView>& installed_view() {
  static std::shared_ptr<const GameModeView> view;
  return view;
}

}  // namespace

std::shared_ptr<const GameModeView> set_game_mode_view(std::shared_ptr<const GameModeView> view) {
  std::lock_guard guard(view_lock);
  // The replaced view leaves through `view`, so its destructor never runs under the lock.
  std::swap(installed_view(), view);
  return view;
}

std::shared_ptr<const GameModeView> game_mode_view() {
  std::lock_guard guard(view_lock);
  // The copy keeps the view alive for its reader across a later swap.
  return installed_view();
}

}  // namespace tavrin::process

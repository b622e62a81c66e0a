// One running application per session, and the hand-over of a second start's
// click to it. The single-instance mutex marks the running application by its
// mere existence; the focus event (auto-reset) lets a newcomer ask it to show
// its window. A newcomer never starts a server, touches a setting or ends the
// running copy: it asks for the window and exits.
//
// Both objects carry an explicit descriptor (owner: the user; full access for
// SYSTEM, Administrators and the user), and an existing one is obeyed only when
// its owner is this user, Administrators or SYSTEM: an object another account
// planted under the name never makes a start give way.
#pragma once

#include <cstdint>
#include <functional>

namespace tavrin::app::singleton {

inline constexpr const char* MUTEX_NAME = "TavrinOptimizerSingleInstance";
inline constexpr const char* FOCUS_EVENT_NAME = "TavrinOptimizerSingleInstanceFocus";

// False only when another process of this session already holds the
// single-instance mutex; true otherwise, also when the mutex cannot be made at
// all (the guard fails open: a rare double start beats locking the user out).
bool try_acquire();

// Starts the focus listener (thread "TavrinFocus"): true when it runs (also
// when it ran already); false when the focus event could not be made
// (newcomers then fall back to the loopback request).
bool start_focus_listener();

// Registers (or, given an empty callback, removes) the show-window callback;
// true only when registering delivered a queued focus request.
bool set_focus_callback(std::function<void()> callback);

// Runs the callback: true when it ran; false when there is none or it threw
// (the request is then queued for the next registration).
bool request_focus();

// Asks the running application to show its window, through the focus event or
// else GET /api/focus on 127.0.0.1:`port`; true only when the request was
// accepted. Never starts a window and grants nothing.
bool signal_existing(std::uint16_t port = 7331, double timeout_s = 2.0);

// Stops the listener (waiting up to 1.5 s unless called on it), forgets the
// callback and any queued request, and closes the single-instance handle.
void release();

}  // namespace tavrin::app::singleton

// The multiplayer check's routes under /api/network/multiplayer: the read-only
// check with the router's UPnP search, the NAT test run when the player
// presses it (under the measuring flag), and the repair of what the check
// found repairable, taken under the change admission lock and refused with
// 403 while new changes are not admitted.
#pragma once

#include <functional>

#include "app/server/http.h"
#include "core/json_text.h"

namespace tavrin::app::multiplayer_check_api {

// What the routes call; each empty one is the system's own.
struct Hooks {
  std::function<core::Json()> nat_test;        // multiplayer_check::nat_test
  std::function<bool()> capture_baseline;      // protect::pristine::capture_if_needed
  std::function<bool()> new_changes_admitted;  // core::changegate::new_mutations_allowed
};

void install_routes(Application& app, Hooks hooks = {});

}  // namespace tavrin::app::multiplayer_check_api

// The simulated Windows PC: a model of a stock Windows 11 gaming PC whose state
// lives in JSON files under a sim root folder, so that separate processes (the
// app, a headless worker, a test) see one machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform::sim {

// The machine the program runs on when its root is new: the stock PC
// ("win11-23h2") with a play session under way -- a game that can be
// captured, one a kernel anti-cheat protects, and background applications.
inline constexpr const char* default_profile = "gaming-session";

struct SimOptions {
  std::string root;                       // host folder holding the machine's state
  std::string profile = default_profile;  // machine profile used when the root is new
};

// TAVRIN_SIM_ROOT, else "$HOME/.tavrin-sim".
std::string default_sim_root();

// Names of the machine profiles kept in the repo ("win11-23h2", "win10-19045", ...).
std::vector<std::string> profile_names();

// Builds the sim backend on `opt.root`, seeding the machine from the profile the
// first time the root is used. Returns nullptr with `error` set when the root
// cannot be prepared or the profile is unknown.
std::unique_ptr<Platform> make_platform(const SimOptions& opt, std::string* error = nullptr);

// Copies the host folder `host_folder` (files and subfolders) into the
// installed platform's file system at the Windows folder `windows_folder`, as
// an installer puts the program's files in place; existing files are replaced.
// The first error stops the copy and is answered.
WinError install_host_folder(const std::string& host_folder, const std::string& windows_folder);

}  // namespace tavrin::platform::sim

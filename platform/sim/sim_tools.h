// Internal to the sim backend: the stand-in system tools and the helpers the
// stand-in program shares with the facilities.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim_context.h"

namespace tavrin::platform::sim {

// A context for an existing sim root (the profile it was seeded from), for the
// stand-in program and the sim-control calls. Throws when the root is not one.
std::shared_ptr<SimContext> context_for_root(const std::string& root);

// The built stand-in program: TAVRIN_SIMTOOL when set, else the build's own path.
std::string simtool_build_path();

// Installs the stand-in program at every system_tool_paths() path of the root
// and as the frame-capture tool, tools\PresentMon.exe in the program's folder
// (hard links to one copy kept under <root>/tools). Idempotent; a rebuilt program
// replaces the installed one. False when the program cannot be found or placed.
bool install_system_tools(const SimContext& ctx);

// The installed copy of the stand-in program on the root's host (every
// stand-in's bytes, the setup program's too).
std::string installed_simtool(const SimContext& ctx);

// Creates the host folders down to `host_dir`.
bool make_host_dirs(const std::string& host_dir);

// A fingerprint of a host file's content ("" when it cannot be read).
std::string content_fingerprint(const std::string& host_file);

// FILETIME of the wall clock now.
std::uint64_t filetime_now();

// The tool name a program path dispatches on: its file name, lower case, without ".exe".
std::string tool_name(std::string_view path);

}  // namespace tavrin::platform::sim

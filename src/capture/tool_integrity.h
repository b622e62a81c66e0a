// The integrity check of the frame-capture tool: a file may be run only when
// it has exactly the pinned size and SHA-256 (capture/tool_pin). Integrity
// says nothing about whether the tool suits a game.
#pragma once

#include <optional>
#include <string_view>

#include "capture/tool_pin.h"

namespace tavrin::capture {

// True only for a readable file of exactly `pin`'s size whose SHA-256 is the
// pinned one. The file is opened once and read through that handle, at most
// the pinned size and one byte more, and exactly the bytes read are hashed, so
// the file checked is the file measured. Any error answers false; so does a
// build without a pin.
bool verify_presentmon(std::string_view path, const std::optional<ToolPin>& pin = presentmon_pin());

}  // namespace tavrin::capture

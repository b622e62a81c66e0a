// A captured window's frame times over time, for the dashboard's plot of it:
// each frame's time and when it ended, from the window's start, with the
// hitch line the window's stutter count uses (twice the median frame time).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "capture/presentmon.h"
#include "capture/presentmon_reader.h"
#include "core/json_text.h"

namespace tavrin::capture {

// {"t_s": [when each frame ended, seconds from the window's start],
//  "frame_ms": [its frame time], "hitch_ms": the hitch line (null below two
//  frames), "frames": how many the window holds, "shown": how many are listed}
// of the window's frames of `swap_chain` (all of them when no row carries it,
// as the window's metrics read them), in presentation order; a frame time of
// 0 or less is no frame. At most `max_rows` frames are listed, the first ones.
core::Json frame_trace(const FrameWindow& window, const std::optional<std::string>& swap_chain,
                       std::size_t max_rows = STREAM_MAX_ROWS);

}  // namespace tavrin::capture

// The guided frame-cap test's start body, read on its own so that the reader
// stays pure: leniently (missing or unparsable is {}), strictly in its fields
// ("fps" alone, an integer that is not a truth value), before the benchmark
// slot is claimed so a malformed body never leaves the slot held.
#pragma once

#include <optional>
#include <string_view>

#include "core/json_text.h"

namespace tavrin::app::gpu_driver_api {

inline constexpr const char* kFpsNotWhole = "fps must be a whole number";

// The cap the body asks for, exactly as sent; nullopt when the body must be
// refused with kFpsNotWhole.
std::optional<core::Json> frame_cap_test_fps(std::string_view body);

}  // namespace tavrin::app::gpu_driver_api

// Test control of the simulated image decoder: a fault that makes every
// successful decode in this process report another container format than the
// one it read, so the check of a decoded format against the signature can be
// reached (no real decoder reads a JPEG behind a PNG signature).
#pragma once

#include <optional>

#include "tavrin/platform/images.h"

namespace tavrin::platform::sim {

// Every decode from now on reports `format` (nullopt: the format it read).
void report_decoded_format(std::optional<ImageFormat> format);

}  // namespace tavrin::platform::sim

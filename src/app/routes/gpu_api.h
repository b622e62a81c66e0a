// The GPU and hardware-advice routes. So far GET /api/hardware/advise, which
// answers the hardware advisory read on the request's thread (nvidia-smi runs
// at most for the name, BAR1 and thermal queries; WMI after COM is set up on
// this thread). A missing tool, WMI or display turns cards "unknown"; the
// route still answers 200. The family's other routes (driver check,
// upscaling, bandwidth, VBS card, presets) join as their subsystems are built.
#pragma once

#include "app/server/http.h"

namespace tavrin::app::gpu_api {

void install_routes(Application& app);

}  // namespace tavrin::app::gpu_api

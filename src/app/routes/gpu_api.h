// The GPU and hardware-advice routes. So far GET /api/hardware/advise, which
// answers the hardware advisory read on the request's thread (nvidia-smi runs
// at most for the name, BAR1 and thermal queries; WMI after COM is set up on
// this thread), and GET /api/advanced/vbs-card, the virtualization-based
// security card, which holds its request for the one-second sampling window
// of its private counter query. A missing tool, WMI, counter or display turns
// cards "unknown" or unmeasured; the routes still answer 200.
//
// GET /api/gpu/driver-check answers the graphics driver version check (cached
// for a minute); POST /api/gpu/driver-update {"url"} reads its body leniently
// and answers {"ok", "opened"}: the official download page handed to the
// player's browser (a url off the vendors' official domains is never opened).
// GET /api/gpu/upscaling answers the upscaling advice for the card, the
// screen and the catalog titles, and for the game mode engine's published
// session when one is established; GET /api/games/framegen-advice answers the
// frame-generation advice for every game of the library that is not hidden.
//
// GET /api/gpu/display-path answers which kind of adapter drives each active
// display. POST /api/gpu/preference/check observes the active game (about
// 1.5 s of GPU engine samples on the request's thread), POST
// /api/gpu/preference/apply {"confirm", "observation_id"} asks Windows for
// that game's high-performance GPU, and POST /api/gpu/preference/restore puts
// the recorded preferences back; all four answer 200.
//
// POST /api/config-tuner/restore {"title"} puts a supported game's settings
// file back under the game-preset lock and marks the title's library cards
// restored; it answers 200 with the restore's record in every case.
//
// The processor's routes: GET /api/cpu/x3d-affinity (the V-cache advisory),
// GET /api/cpu/ifeo-priority (the legacy priority records), POST
// /api/cpu/ifeo-priority/set {"exe", "level"} (always refused in this
// release, after the name and the level are checked) and POST
// /api/cpu/ifeo-priority/clear {"exe"} (one record, or every record without
// it), all answering 200. The two POSTs take JSON only: 415 without its
// content type, 400 for a body that does not parse or is no object (null
// counts as an empty object).
#pragma once

#include "app/server/http.h"

namespace tavrin::app::gpu_api {

void install_routes(Application& app);

}  // namespace tavrin::app::gpu_api

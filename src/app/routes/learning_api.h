// The learning routes of the loopback API.
//
//   GET /api/learning/status  200 with the learning engine's status document
//        (learn/learning.h summary): the per-game rows, the ranked and
//        per-context tweak evidence, the archive counts, what to skip and
//        explore next, and the whole-suite benchmark history with its
//        statistics. Reads only. Without an engine the answer is the server's 500.
// The control plane admits each request (dashboard session) before it gets here.
#pragma once

#include "app/server/http.h"

namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::app::learning_api {

// `learning` is the process's engine (LEARNING); it outlives the application.
void install_routes(Application& app, learn::learning::LearningEngine* learning);

}  // namespace tavrin::app::learning_api

// The learning routes of the loopback API.
//
//   GET /api/learning/status  200 with the learning engine's status document
//        (learn/learning.h summary): the per-game rows, the ranked and
//        per-context tweak evidence, the archive counts, what to skip and
//        explore next, and the whole-suite benchmark history with its
//        statistics. Reads only. Without an engine the answer is the server's 500.
//   GET /api/learn/baseline, /api/learn/explain, /api/learn/history,
//        /api/learn/profile/export, /api/learn/profile/saved  200 with the
//        learned-profile store's records (learn/profiles.h), those for no
//        profile yet included.
//   POST /api/learn/profile/import  200 {ok, message}: the body (not JSON
//        counts as {}) checked and stored not applied, or refused.
//   POST /api/learn/profile/apply, /api/learn/revert  200 with the store's
//        answer; no body is read.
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

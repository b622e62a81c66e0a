#include "app/routes/learning_api.h"

#include <stdexcept>

#include "learn/learning.h"

namespace tavrin::app::learning_api {

void install_routes(Application& app, learn::learning::LearningEngine* learning) {
  app.get("/api/learning/status", [learning](Request&) {
    if (learning == nullptr) throw std::runtime_error("the learning engine is not part of this build");
    return Response::json(learning->summary());
  });
}

}  // namespace tavrin::app::learning_api

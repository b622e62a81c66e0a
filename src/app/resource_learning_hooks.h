// Resource learning as the game mode engine asks it: the learner of
// system-resource pressure on resource_learning.json in the data folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tavrin::game::game_mode {
class ResourceLearner;
}

namespace tavrin::app {

// A new learner on `path` (default: resource_learning.json in the data
// folder), loaded now.
std::shared_ptr<game::game_mode::ResourceLearner> resource_learner(
    std::optional<std::string> path = std::nullopt);

}  // namespace tavrin::app

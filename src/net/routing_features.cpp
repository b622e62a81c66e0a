#include "net/routing_features.h"

#include <string>

#include "core/paths.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"

namespace tavrin::net::routing_features {

bool visible() {
  // The packaged program never reads the switch.
  if (core::paths::is_frozen()) return false;
  const platform::Result<std::string> value =
      platform::environment().get_environment_variable(PREVIEW_VARIABLE);
  return value.ok() && value.value == "1";
}

}  // namespace tavrin::net::routing_features

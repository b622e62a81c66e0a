// Facility: Environment (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Environment {
 public:
  virtual ~Environment() = default;
};

}  // namespace tavrin::platform

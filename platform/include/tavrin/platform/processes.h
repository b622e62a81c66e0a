// Facility: Processes (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Processes {
 public:
  virtual ~Processes() = default;
};

}  // namespace tavrin::platform

// Facility: Clock (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Clock {
 public:
  virtual ~Clock() = default;
};

}  // namespace tavrin::platform

// Facility: Random (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Random {
 public:
  virtual ~Random() = default;
};

}  // namespace tavrin::platform

// Facility: Registry (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Registry {
 public:
  virtual ~Registry() = default;
};

}  // namespace tavrin::platform

// Facility: Wmi (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Wmi {
 public:
  virtual ~Wmi() = default;
};

}  // namespace tavrin::platform

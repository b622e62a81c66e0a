// Facility: SystemInfo (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
};

}  // namespace tavrin::platform

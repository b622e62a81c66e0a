// Facility: ServiceManager (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
};

}  // namespace tavrin::platform

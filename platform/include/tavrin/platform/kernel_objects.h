// Facility: KernelObjects (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class KernelObjects {
 public:
  virtual ~KernelObjects() = default;
};

}  // namespace tavrin::platform

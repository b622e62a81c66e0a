// Facility: Files (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Files {
 public:
  virtual ~Files() = default;
};

}  // namespace tavrin::platform

// Facility: Tokens (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Tokens {
 public:
  virtual ~Tokens() = default;
};

}  // namespace tavrin::platform

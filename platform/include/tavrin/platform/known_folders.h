// Facility: KnownFolders (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
};

}  // namespace tavrin::platform

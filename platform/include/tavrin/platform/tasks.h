// Facility: TaskScheduler (interface still to be filled in).
#pragma once

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
};

}  // namespace tavrin::platform

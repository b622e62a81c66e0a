// The results upload's side that the rest of the program reads: whether
// result sharing is offered in this release. It is not: a report can only be
// exported locally and shared by the player's own choice.
#pragma once

#include <string>

namespace tavrin::update::report_upload {

struct Availability {
  bool available = false;
  std::string message;
};

// Never throws.
Availability availability();

}  // namespace tavrin::update::report_upload

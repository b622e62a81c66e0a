// A reading or an action result that cannot count as a trial sample. It lives
// with the instruments that refuse readings (the scorer's idle guard and its
// frame readings) so they can raise it; the experiment vocabulary above
// names the same type.
#pragma once

#include <stdexcept>

namespace tavrin::capture {

class InvalidTrial : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The run's pinned evidence context no longer holds (game, session, target or
// declared frame-rate target moved).
class ContextChanged : public InvalidTrial {
 public:
  using InvalidTrial::InvalidTrial;
};

}  // namespace tavrin::capture

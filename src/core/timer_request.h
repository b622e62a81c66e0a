// The one timer-resolution request of this process. Windows keeps a single
// NtSetTimerResolution request per process, so two parts of the program that
// each asked for their own would replace each other: the processor module's
// request and game mode's game-time request go through this holder instead.
// It keeps each owner's wish and asks Windows for the finest live one; when an
// owner lets go, the finest of the others is put back (or the request is
// released when none is left).
//
// A failed call leaves the owner's wish as it was and what Windows holds as it
// was where it can: a failed release changes nothing, a failed new request
// puts the previous one back. Only when even that fails does the process hold
// nothing, and then no owner's wish is kept, so every owner's record says
// what is really in force. Resolutions are in 100-nanosecond units.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrin::core::timer_request {

enum class Owner : std::uint8_t {
  processor,  // the processor module's request
  game,       // game mode's request for the length of a play session
};

// How a change of wish ended.
enum class Failure : std::uint8_t {
  none,
  release,  // the previous request could not be released: nothing changed
  request,  // the new request was refused: the previous one is back where it could be
};

struct Answer {
  Failure failure = Failure::none;
  // The resolution in force that the last native call reported; absent when
  // no call was needed (the finest live wish did not change).
  std::optional<std::uint32_t> current;
};

// `owner`'s wish becomes `wish` (absent: it wants none), and this process asks
// Windows for the finest live wish, or releases its request when none is left.
Answer want(Owner owner, std::optional<std::uint32_t> wish);

// What `owner` wishes now (its record), read without waiting for a change
// under way.
std::optional<std::uint32_t> wish(Owner owner);

// The request this process holds with Windows now (the finest live wish).
std::optional<std::uint32_t> held();

// Forgets every wish and the held request without calling Windows (a test's
// fresh machine holds none).
void reset_for_testing();

}  // namespace tavrin::core::timer_request

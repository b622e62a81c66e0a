// Readers of the tool answers the benchmark's signs of prior optimization
// look at. Text in, a reading out: no machine access, so the fuzz target and
// the tests hand them any bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::capture::benchmark {

// The service state "sc query <service>" reports, by its STATE line: the
// state number and its word must agree. A service that does not exist, an
// error, a layout in another language or two STATE lines read as unreadable.
enum class ScState : std::uint8_t { unreadable, stopped, running, pending, paused };

ScState parse_sc_query_state(std::string_view output);

}  // namespace tavrin::capture::benchmark

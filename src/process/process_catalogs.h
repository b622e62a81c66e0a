// The built-in catalogues of process control: the system processes the program
// never acts on, and the capture, streaming and live-audio applications it
// never suspends or closes. Both hold lower-case image names.
#pragma once

#include <set>
#include <string>

namespace tavrin::process {

// Windows' own processes, compared in lower case. The program always runs as
// its own executable, so no script interpreter belongs here.
extern const std::set<std::string> PROTECTED_PROCESSES;

// Capture, streaming and live-audio applications: interrupting one can lose a
// recording, a stream or live audio.
extern const std::set<std::string> NEVER_SUSPEND;

}  // namespace tavrin::process

// Runs the frame-capture tool's stand-in on the installed sim platform with
// the two command lines the program uses (a timed capture into a file, a live
// stream on standard output), as the program starts it: a child of its own
// with an explicit environment and no console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/presentmon_control.h"

namespace tavrin::testing {

// The timed capture's arguments after the tool's path.
std::vector<std::string> presentmon_timed_args(std::uint32_t seconds, const std::string& output_file,
                                               const std::string& session, std::uint32_t pid);
// The live stream's arguments after the tool's path.
std::vector<std::string> presentmon_stream_args(std::uint32_t pid, const std::string& session);

// Starts the stand-in installed on `root` with `args`; its standard output and
// error piped when `pipes`, else discarded. A failed start fails the test.
platform::CreatedProcess start_presentmon(const std::string& root, const std::vector<std::string>& args,
                                          bool pipes = true);

// Everything a pipe gives until its writer closes it (or `limit` bytes).
std::string read_all(platform::PipeHandle& pipe, std::size_t limit = 64u << 20);

// The stand-in's run to its end with `args`: its exit code and what it wrote
// on its two outputs.
struct PresentMonRun {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};
PresentMonRun run_presentmon(const std::string& root, const std::vector<std::string>& args);

}  // namespace tavrin::testing

#include "support/sim_fixture.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::testing {

std::string make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

ScopedSim::ScopedSim(const std::string& profile) : root_(make_temp_dir("tavrin-sim")), profile_(profile) {
  std::string error;
  auto p = platform::sim::make_platform({root_, profile_}, &error);
  if (!p) throw std::runtime_error("sim: " + error);
  previous_ = platform::install(std::move(p));
}

void ScopedSim::reopen() {
  std::string error;
  auto p = platform::sim::make_platform({root_, profile_}, &error);
  if (!p) throw std::runtime_error("sim: " + error);
  platform::install(std::move(p));
}

ScopedSim::~ScopedSim() {
  platform::install(std::move(previous_));
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::vector<platform::sim::ToolCall> wait_for_tool_calls(const std::string& root, std::string_view tool,
                                                         std::size_t want) {
  std::vector<platform::sim::ToolCall> calls;
  for (int i = 0; i < 400; ++i) {
    calls.clear();
    for (auto& c : platform::sim::tool_calls(root))
      if (c.tool == tool) calls.push_back(c);
    if (calls.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return calls;
}

bool advance_past_sleep(std::chrono::nanoseconds by) {
  auto& clock = platform::sim::clock_control();
  const std::uint64_t ended = clock.sleeps_ended();
  clock.advance(by);
  return clock.wait_for_sleeps_ended(ended + 1);
}

void in_other_process(const std::function<bool()>& change) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(change() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace tavrin::testing

// Entry point. Installs the platform backend, then dispatches.
#include <cstdio>
#include <string>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::string error;
  auto p = tavrin::platform::sim::make_platform({tavrin::platform::sim::default_sim_root()}, &error);
  if (!p) {
    std::fprintf(stderr, "tavrin: cannot prepare the simulated PC: %s\n", error.c_str());
    return 1;
  }
  tavrin::platform::install(std::move(p));
  std::printf("Tavrin 1.4.2 (simulated PC at %s)\n", tavrin::platform::sim::default_sim_root().c_str());
  return 0;
}

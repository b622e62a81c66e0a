// Entry point of a run on this machine against the simulated PC: installs the
// sim backend and hands the command line to the program's entry. The window
// runs on the simulated desktop, which prints the dashboard address, with its
// one-use capability, on standard output (never into the log) for a browser
// to open; SIGINT or SIGTERM quits as the icon's Quit does, through the
// shutdown gate.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/desktop/window_main.h"
#include "app/entry.h"
#include "app/log_setup.h"
#include "core/paths.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/sim.h"

#ifndef TAVRIN_HOST_RESOURCE_DIR
#define TAVRIN_HOST_RESOURCE_DIR ""
#endif

using namespace tavrin;

namespace {

// Blocks until SIGINT or SIGTERM.
void wait_for_quit_signal() {
  boost::asio::io_context ioc;
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  ioc.run();
}

bool install_resources() {
  const std::string resource_dir = core::paths::resource_dir();
  if (platform::sim::install_host_folder(TAVRIN_HOST_RESOURCE_DIR, resource_dir) == platform::err::success)
    return true;
  std::fprintf(stderr, "tavrin: cannot install the dashboard's files from %s\n", TAVRIN_HOST_RESOURCE_DIR);
  return false;
}

// SIGINT or SIGTERM asks the window to quit, as Quit in the icon's menu does:
// through the shutdown gate, ending the process.
void start_quit_watch() {
  std::string log_folder = app::log_setup::current_log_folder();
  std::printf("Tavrin is running against the simulated PC at %s\n",
              platform::sim::default_sim_root().c_str());
  if (!log_folder.empty())
    std::printf("Log: %s\n", platform::sim::files_control::host_path(log_folder + "\\tavrin.log").c_str());
  std::fflush(stdout);
  std::thread([] {
    wait_for_quit_signal();
    std::fflush(stdout);
    if (!app::window_main::request_window_quit()) {
      std::fflush(stderr);
      std::_Exit(0);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto p = platform::sim::make_platform({platform::sim::default_sim_root()}, &error);
  if (!p) {
    std::fprintf(stderr, "tavrin: cannot prepare the simulated PC: %s\n", error.c_str());
    return 1;
  }
  platform::install(std::move(p));

  app::entry::Launcher launcher;
  launcher.prepare_resources = install_resources;
  launcher.start_quit_watch = start_quit_watch;
  int code = app::entry::run(std::vector<std::string>(argv, argv + argc), launcher);
  // The process ends at once, as it does on Windows: what it holds until the
  // end (the data-folder pin, the log, the lease) is never torn down one by one.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

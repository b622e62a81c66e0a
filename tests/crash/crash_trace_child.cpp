// The process the crash-trace test lets fault: on a sim root it starts the
// crash trace in a folder, starts two named threads (one serving a request
// inside its route label), writes the three threads' ids to a file, and then
// faults on the main thread.
//
//   crash_trace_child <sim root> <crash folder> <ids file> segv|abort
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/crash_trace.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/sim.h"

namespace {

namespace crash_trace = tavrin::app::crash_trace;

std::atomic<std::uint32_t> g_focus{0}, g_worker{0};

[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Kept away from the sanitizers, which would report the write themselves.
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_through_null() {
  // The pointee is volatile too: GCC at -O2 drops a plain store through a
  // pointer it has just loaded as null.
  volatile int* volatile target = nullptr;
  *target = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: crash_trace_child <root> <crash folder> <ids file> segv|abort\n");
    return 2;
  }
  std::string error;
  auto platform = tavrin::platform::sim::make_platform({argv[1]}, &error);
  if (!platform) {
    std::fprintf(stderr, "sim: %s\n", error.c_str());
    return 2;
  }
  tavrin::platform::install(std::move(platform));
  auto& processes = tavrin::platform::processes();
  (void)processes.set_current_thread_description("TavrinMain");  // set-up step; the case checks what matters
  crash_trace::Status st = crash_trace::enable("app", std::string(argv[2]));
  if (!st.enabled) {
    std::fprintf(stderr, "crash trace: %s\n", st.reason ? st.reason->c_str() : "?");
    return 3;
  }

  std::thread focus([&] {
    (void)processes.set_current_thread_description(
        "TavrinFocus");  // set-up step; the case checks what matters
    g_focus = processes.current_thread_id();
    park();
  });
  std::thread worker([&] {
    (void)processes.set_current_thread_description(
        "TavrinRequestWorker");  // set-up step; the case checks what matters
    crash_trace::RouteMarker marker([](std::string_view, std::string_view) -> std::optional<std::string> {
      return "/api/session-reports/<rid>";
    });
    marker.run("GET", "/api/session-reports/abc", [] {
      g_worker = tavrin::platform::processes().current_thread_id();
      park();
    });
  });
  while (!g_focus || !g_worker) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  FILE* ids = std::fopen(argv[3], "w");
  if (!ids) return 4;
  std::fprintf(ids, "%u %u %u\n", processes.current_thread_id(), g_focus.load(), g_worker.load());
  std::fclose(ids);

  if (std::string(argv[4]) == "abort") std::abort();
  write_through_null();
  return 5;  // not reached
}

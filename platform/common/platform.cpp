#include "tavrin/platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tavrin/platform/canvas.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/devices.h"
#include "tavrin/platform/display.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/faults.h"
#include "tavrin/platform/file_version.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/gpu_vendor.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/icons.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/locale.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/pdh.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/regex.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/timer.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/tracing.h"
#include "tavrin/platform/wmi.h"
#include "tavrin/platform/xml.h"

namespace tavrin::platform {

Platform::Platform() = default;
Platform::~Platform() = default;

namespace {
std::atomic<std::uint64_t>& installations() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::unique_ptr<Platform>& slot() {
  static std::unique_ptr<Platform> p;
  return p;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tavrin: platform %s used before it was installed\n", what);
  std::abort();
}

template <class T>
T& need(const std::unique_ptr<T>& f, const char* name) {
  if (!f) die(name);
  return *f;
}
}  // namespace

Platform& current() {
  if (!slot()) die("bundle");
  return *slot();
}

bool installed() { return static_cast<bool>(slot()); }

std::uint64_t installation() { return installations().load(std::memory_order_acquire); }

std::unique_ptr<Platform> install(std::unique_ptr<Platform> p) {
  std::unique_ptr<Platform> old = std::move(slot());
  slot() = std::move(p);
  installations().fetch_add(1, std::memory_order_acq_rel);
  return old;
}

Registry& registry() { return need(current().registry, "registry"); }
ServiceManager& services() { return need(current().services, "services"); }
Tokens& tokens() { return need(current().tokens, "tokens"); }
KnownFolders& known_folders() { return need(current().known_folders, "known_folders"); }
Environment& environment() { return need(current().environment, "environment"); }
SystemInfo& system() { return need(current().system, "system"); }
Clock& clock() { return need(current().clock, "clock"); }
Random& random() { return need(current().random, "random"); }
Files& files() { return need(current().files, "files"); }
Processes& processes() { return need(current().processes, "processes"); }
KernelObjects& kernel_objects() { return need(current().kernel_objects, "kernel_objects"); }
TaskScheduler& tasks() { return need(current().tasks, "tasks"); }
Wmi& wmi() { return need(current().wmi, "wmi"); }
Desktop& desktop() { return need(current().desktop, "desktop"); }
Faults& faults() { return need(current().faults, "faults"); }
Pdh& pdh() { return need(current().pdh, "pdh"); }
GpuVendor& gpu_vendor() { return need(current().gpu_vendor, "gpu_vendor"); }
Crypto& crypto() { return need(current().crypto, "crypto"); }
Xml& xml() { return need(current().xml, "xml"); }
Locale& locale() { return need(current().locale, "locale"); }
Timer& timer() { return need(current().timer, "timer"); }
Devices& devices() { return need(current().devices, "devices"); }
Network& network() { return need(current().network, "network"); }
Http& http() { return need(current().http, "http"); }
Images& images() { return need(current().images, "images"); }
Icons& icons() { return need(current().icons, "icons"); }
Canvas& canvas() { return need(current().canvas, "canvas"); }
Regex& regex() { return need(current().regex, "regex"); }
FileVersion& file_version() { return need(current().file_version, "file_version"); }
Display& display() { return need(current().display, "display"); }
EventTracing& tracing() { return need(current().tracing, "tracing"); }

}  // namespace tavrin::platform

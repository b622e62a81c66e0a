// The bundle of platform facilities. One process-wide instance, installed by
// main (sim or win32 backend) and by test fixtures; everything else reaches the
// operating system only through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::platform {

class Registry;
class ServiceManager;
class Tokens;
class KnownFolders;
class Environment;
class SystemInfo;
class Clock;
class Random;
class Files;
class Processes;
class KernelObjects;
class TaskScheduler;
class Wmi;
class Desktop;
class Faults;
class Pdh;
class GpuVendor;
class Crypto;
class Xml;
class Locale;
class Timer;
class Devices;
class Display;
class EventTracing;
class Network;
class FileVersion;
class Http;
class Images;
class Icons;
class Canvas;
class Regex;

struct Platform {
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  std::string backend;  // "sim" or "win32"

  std::unique_ptr<Registry> registry;
  std::unique_ptr<ServiceManager> services;
  std::unique_ptr<Tokens> tokens;
  std::unique_ptr<KnownFolders> known_folders;
  std::unique_ptr<Environment> environment;
  std::unique_ptr<SystemInfo> system;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Random> random;
  std::unique_ptr<Files> files;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<KernelObjects> kernel_objects;
  std::unique_ptr<TaskScheduler> tasks;
  std::unique_ptr<Wmi> wmi;
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<Faults> faults;
  std::unique_ptr<Pdh> pdh;
  std::unique_ptr<GpuVendor> gpu_vendor;
  std::unique_ptr<Crypto> crypto;
  std::unique_ptr<Xml> xml;
  std::unique_ptr<Locale> locale;
  std::unique_ptr<Timer> timer;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<Display> display;
  std::unique_ptr<EventTracing> tracing;
  std::unique_ptr<Network> network;
  std::unique_ptr<FileVersion> file_version;
  std::unique_ptr<Http> http;
  std::unique_ptr<Images> images;
  std::unique_ptr<Icons> icons;
  std::unique_ptr<Canvas> canvas;
  std::unique_ptr<Regex> regex;
};

// The installed platform. Aborts with a message when none is installed: a call
// to the operating system before main or a fixture set one up is a bug.
Platform& current();
bool installed();

// Installs `p` as the process-wide platform and returns the one it replaces.
std::unique_ptr<Platform> install(std::unique_ptr<Platform> p);

// A number that grows with every install(). What a process resolves once from
// the platform is kept together with this number, so that a cache filled from one
// installed platform is never served for the next (tests install many machines
// in one process).
std::uint64_t installation();

// Facility accessors; each aborts with a message when the facility is missing.
Registry& registry();
ServiceManager& services();
Tokens& tokens();
KnownFolders& known_folders();
Environment& environment();
SystemInfo& system();
Clock& clock();
Random& random();
Files& files();
Processes& processes();
KernelObjects& kernel_objects();
TaskScheduler& tasks();
Wmi& wmi();
Desktop& desktop();
Faults& faults();
Pdh& pdh();
GpuVendor& gpu_vendor();
Crypto& crypto();
Xml& xml();
Locale& locale();
Timer& timer();
Devices& devices();
Display& display();
EventTracing& tracing();
Network& network();
FileVersion& file_version();
Http& http();
Images& images();
Icons& icons();
Canvas& canvas();
Regex& regex();

}  // namespace tavrin::platform

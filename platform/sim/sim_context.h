// Internal to the sim backend: the shared context every simulated facility is
// built from, and the locked JSON state files under the sim root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::platform::sim {

class StateCache;
class IdentityCache;

// One JSON document under the sim root, shared by every process on that root.
// Reads take a shared lock, updates an exclusive lock around read-modify-write,
// and writes are atomic (temporary file, rename), so a killed process never
// leaves a half-written state file behind. Every write also raises a change
// count kept in the lock file; a StateFile made with a cache keeps the last
// document it read and reads the file again only when that count moved, so a
// read of an unchanged document costs no system call and a change any process
// made is always seen.
class StateFile {
 public:
  explicit StateFile(std::string host_path, std::shared_ptr<StateCache> cache = nullptr);

  const std::string& path() const { return path_; }

  // The document; an empty object when the file does not exist.
  nlohmann::json read() const;
  // The same, shared: with a cache, one object is answered for as long as the
  // document stands, so a caller can tell "unchanged" by the pointer.
  std::shared_ptr<const nlohmann::json> read_shared() const;

  // Runs `fn` on the document under the exclusive lock and writes it back when
  // `fn` returns true. Returns what `fn` returned.
  bool update(const std::function<bool(nlohmann::json&)>& fn) const;

  // Replaces the whole document.
  void write(const nlohmann::json& doc) const;

  bool exists() const;

 private:
  std::string path_;
  std::string lock_path_;
  std::shared_ptr<StateCache> cache_;
};

// The documents a SimContext's StateFiles read, kept while their change count
// stands. One per context, so a root made again at the same path starts afresh.
std::shared_ptr<StateCache> make_state_cache();

// The process identity a SimContext's facilities last built from the session
// document (see identity.h). One per context, like the state cache.
std::shared_ptr<IdentityCache> make_identity_cache();

// Raises the change count kept at the start of an open state lock file; the
// caller holds its exclusive lock and raises it before replacing the document.
void raise_change_count(int lock_fd);
// The change count of an open state lock file (0 for a new one).
std::uint64_t change_count(int lock_fd);

// Writes a state document atomically (temporary file, rename), so no process
// ever reads half of it. `indent` as nlohmann's dump (-1 = one line).
void write_state_document(const std::string& host_path, const nlohmann::json& doc, int indent);

struct SimContext {
  std::string root;          // host folder of the sim root
  std::string profile_name;  // profile the machine was seeded from
  // The merged profile, one section per facility; shared by every context of
  // the same profile (it is never changed once built). Null reads as empty.
  std::shared_ptr<const nlohmann::json> profile;
  std::shared_ptr<StateCache> cache = make_state_cache();
  std::shared_ptr<IdentityCache> identities = make_identity_cache();  // never null

  // A state file of the root, e.g. state("registry") -> <root>/state/registry.json.
  StateFile state(const std::string& name) const;

  // The profile section of a facility (an empty object when absent).
  const nlohmann::json& section(const std::string& name) const;
};

// The embedded profile documents, one per facility file in platform/sim/profiles.
// Each is {"base": {...}, "variants": {"<name>": <merge patch>}}.
const std::vector<std::pair<std::string, std::string>>& embedded_profiles();

// Builds the merged profile `name` (base with the variant's patch applied),
// keyed by facility file name. Returns false when the variant is unknown.
bool build_profile(const std::string& name, std::shared_ptr<const nlohmann::json>& out);

}  // namespace tavrin::platform::sim

namespace tavrin::platform {
class Registry;
class ServiceManager;
class Tokens;
class KnownFolders;
class Environment;
class SystemInfo;
class Clock;
class Crypto;
class Xml;
class Locale;
class Images;
class Icons;
class Canvas;
class Regex;
class Timer;
class Devices;
class Display;
class EventTracing;
class Network;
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
class FileVersion;
class Http;
}  // namespace tavrin::platform

namespace tavrin::platform::sim {
// Facility constructors: each lives in its own file (registry_sim.cpp, ...).
// A facility that is not built yet answers nullptr.
// The simulated machine's logical processors (at most 64, one group's worth)
// and active processor groups, as SystemInfo answers them.
std::uint32_t logical_processors(const SimContext& ctx);
std::uint16_t processor_groups(const SimContext& ctx);

std::unique_ptr<platform::Registry> make_registry(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::ServiceManager> make_services(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Tokens> make_tokens(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::KnownFolders> make_known_folders(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Environment> make_environment(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::SystemInfo> make_system(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Clock> make_clock(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Random> make_random(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Files> make_files(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Processes> make_processes(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::KernelObjects> make_kernel_objects(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::TaskScheduler> make_tasks(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Wmi> make_wmi(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Desktop> make_desktop(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Faults> make_faults(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Pdh> make_pdh(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::GpuVendor> make_gpu_vendor(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Crypto> make_crypto(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Xml> make_xml(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Locale> make_locale(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Images> make_images(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Icons> make_icons(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Canvas> make_canvas(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Regex> make_regex(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Timer> make_timer(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Devices> make_devices(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Display> make_display(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::EventTracing> make_tracing(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Network> make_network(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::Http> make_http(std::shared_ptr<SimContext> ctx);
std::unique_ptr<platform::FileVersion> make_file_version(std::shared_ptr<SimContext> ctx);
}  // namespace tavrin::platform::sim

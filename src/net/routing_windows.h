// The routing feature's one seam to Windows: the protected routing files of
// the user's recovery folder, the per-user named mutexes and their order, the
// clocks, the identity of the process that owns a tunnel, the tunnel's name
// and configuration text, the qualification record, and (routing_tunnel.cpp)
// the tunnel service, the WireGuard and route checks and the recovery task.
//
// A platform knows no paths until validate_runtime has proved the installed
// program: every operation that needs one fails "invalid_protected_path"
// before. Nothing is read from the environment, and nothing is trusted that a
// non-administrator could have written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/routing_contract.h"
#include "net/routing_install_identity.h"
#include "net/routing_recovery_records.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/processes.h"

namespace tavrin::net::routing {

inline constexpr std::string_view QUALIFICATION_FILE = "routing-native-qualification.json";
inline constexpr std::string_view KEY_FILE = "routing-client-key.dpapi";
// The description the client key is protected with, and checked by.
inline constexpr std::string_view KEY_DESCRIPTION = "Tavrin routing client key";
// The only qualification revision accepted.
inline constexpr std::string_view REVISION = "windows-routing-v1";
// The named mutexes and the tunnel service: generic all for SYSTEM and
// Administrators, nothing for anyone else.
inline constexpr std::string_view PRIVATE_SDDL = SDDL;
// Every routing file and the recovery task's registration.
inline constexpr std::string_view FILE_SDDL = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::array<std::string_view, 8> QUALIFICATION_CHECKS = {
    "sleep_resume",   "crash_cleanup",  "expiry_cleanup",  "key_protection",
    "reboot_cleanup", "task_ownership", "route_ownership", "service_demand_start"};
// The read cap of the key file, in bytes.
inline constexpr std::size_t MAX_KEY_BYTES = 8192;
// The prefix of every tunnel service name.
inline constexpr std::string_view SERVICE_PREFIX = "WireGuardTunnel$";
// The prefix of the user's recovery task name.
inline constexpr std::string_view TASK_PREFIX = "TavrinRoutingRecovery-";
// How long the required mutexes are waited for, and the quiescence wait.
inline constexpr std::uint32_t MUTATION_WAIT_MS = 5000;
inline constexpr std::uint32_t QUIESCENCE_WAIT_MS = 10000;

// "TR-", the first 8 lower-case hex digits of the SHA-256 of the SID text, "-".
std::string tunnel_prefix(std::string_view owner_sid);
// The prefix and the first 20 hex digits of the SHA-256 of the SID, a NUL and
// the session: 32 characters. "invalid_owned_identity" unless the SID is an
// account SID and the session 32 lower-case hex digits.
std::string tunnel_name(std::string_view owner_sid, std::string_view session);
// The WireGuard configuration of a ready grant (revalidated; else
// "relay_not_ready") with the client's private key (else "invalid_key"): nine
// lines, each ending in one line feed.
std::string config_text(const Json& grant_value, std::string_view private_key);
// The validated qualification record, or "native_recovery_not_qualified".
Json qualification(const Json& value, std::string_view image_hash, std::string_view wireguard_hash,
                   std::string_view wg_hash, double now);

// What wg.exe reports of a tunnel, each field's output with surrounding white
// space removed.
struct WireGuardView {
  std::string public_key, peers, endpoints, allowed_ips;
};
// Whether a "latest-handshakes" answer is one line of the validated intent's
// relay key and a Unix time between its accepted_wall - 1 and `now` + 5.
bool handshake_fresh(std::string_view latest, const Json& intent, double now);
// Whether WireGuard's view is exactly the validated intent's tunnel: its
// client key, the one relay, its endpoint and the granted networks.
bool wireguard_matches(const WireGuardView& view, const Json& intent);
// Whether a tunnel-routes answer ({"routes", "addresses"}) holds exactly the
// grant's address and every granted network, and no route outside them but
// the tunnel address, 224.0.0.0/4 and 255.255.255.255/32.
bool tunnel_routes_match(const Json& answer, const Json& intent);
// The adapter names of an owned-adapters answer ({"names"}); nullopt for any
// other form.
std::optional<std::vector<std::string>> adapter_names(const Json& answer);

// A named mutex held while the scope lives (when held() says so).
class MutexScope {
 public:
  MutexScope(platform::KernelHandle handle, bool held) : handle_(std::move(handle)), held_(held) {}
  MutexScope(MutexScope&&) noexcept = default;
  MutexScope& operator=(MutexScope&&) = delete;
  MutexScope(const MutexScope&) = delete;
  ~MutexScope();
  bool held() const { return held_; }

 private:
  platform::KernelHandle handle_;
  bool held_;
};

// The installation lock, then the user's Mutation mutex.
struct MutationLock {
  InstallationLock installation;
  MutexScope mutation;
};

// The process that owns a tunnel: its id and its creation FILETIME as decimal text.
struct ParentIdentity {
  std::uint32_t pid = 0;
  std::string created;
};

// The objects an owned intent names.
struct OwnedIdentity {
  std::string tunnel;
  std::string service;
  std::string config_path;
};

class WindowsPlatform {
 public:
  WindowsPlatform() = default;
  virtual ~WindowsPlatform() = default;
  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;

  // Proves the installation and sets the places; answers the manifest.
  virtual Json validate_runtime();
  virtual Json qualified();

  virtual Json read_record();
  virtual void write_record(const Json& value);
  virtual Json read_pulse();
  virtual void write_pulse(const Json& intent, bool cleanup_verified);
  // Wall-clock Unix seconds and the tick count in whole milliseconds since boot.
  virtual std::pair<double, std::int64_t> clocks();
  virtual void sleep(double seconds);

  // Installation lock (5 s) and the user's Mutation mutex (5 s), both required.
  virtual MutationLock mutation_lock();
  // The user's Worker mutex: no wait (worker lock) or up to 10 s (quiescence); optional.
  virtual MutexScope worker_lock();
  virtual MutexScope worker_quiescence_lock();
  virtual void assert_admission();

  virtual ParentIdentity parent_identity();
  // The intent's owner process, or a null handle when it is gone or another one.
  virtual platform::ProcessHandle open_parent(const Json& intent);
  virtual bool parent_alive(const platform::ProcessHandle& handle);
  virtual void close_parent(platform::ProcessHandle& handle);

  // The user's client key (made and stored protected on first use): the
  // private and the public key as padded standard Base64 of 32 bytes each;
  // "invalid_client_key" for a stored key of another description or length.
  virtual std::pair<std::string, std::string> private_key();
  // The intent's configuration text protected with DPAPI in machine scope,
  // described by the tunnel's name.
  virtual std::string prepare_config(const Json& intent, std::string_view private_key);
  // The protected configuration of an intent stored as <tunnel>.conf.dpapi;
  // "changed_owned_config" unless its SHA-256 is the intent's config_sha256.
  virtual void write_config(const Json& intent, std::string_view encrypted);

  // The tunnel operations (routing_tunnel.cpp).
  virtual void start_service(const Json& intent);
  virtual bool service_running(const Json& intent);
  virtual bool remove_owned(const Json& intent);
  virtual bool no_orphans();
  virtual bool config_absent(const Json& intent);
  virtual bool retire_completed_record();
  virtual bool handshake(const Json& intent);
  virtual bool verify_routes(const Json& intent);
  virtual void start_worker();
  virtual bool retire_task();
  virtual bool task_absent();

  // The owned objects of an intent of this user and installation; else
  // "wrong_recovery_owner".
  OwnedIdentity owned(const Json& intent);
  // The routing folder, once validated.
  const std::string& folder() const;

 protected:
  // Reads a routing file by bare name with its cap (null when absence is
  // allowed and nothing has that name).
  Json read_json(std::string_view name, bool absence_allowed);
  std::string read_bytes(std::string_view name, std::size_t cap, bool absence_allowed, bool* present);
  void write_bytes(std::string_view name, std::string_view data);
  const Json& manifest() const;
  std::string path_of(std::string_view name) const;
  MutexScope routing_mutex(std::string_view suffix, std::uint32_t wait_ms, bool required);
  // The output of wg.exe show <tunnel> <field>, white space trimmed.
  std::string wireguard_read(const Json& intent, std::string_view field);
  // A PowerShell query's JSON answer.
  Json native_query(const std::string& script);
  std::string task_name() const;
  // The tunnel service's command line: wireguard.exe /tunnelservice <configuration>.
  std::string service_command(const OwnedIdentity& id) const;
  bool task_trusted(const std::string& xml, const std::string& sddl, bool enabled) const;

 private:
  std::optional<std::string> folder_;
  std::string sid_, root_, executable_, wireguard_, wg_;
  Json manifest_;
};

}  // namespace tavrin::net::routing

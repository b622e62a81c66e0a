// The identity of the one installed program image the routing feature
// trusts: the per-user installation manifest routing-installation.json and
// the machine's maintenance interlock routing-maintenance.json, each read as
// outside input and validated key for key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/routing_contract.h"
#include "tavrin/platform/kernel_objects.h"

namespace tavrin::net::routing {

inline constexpr std::string_view MANIFEST = "routing-installation.json";
inline constexpr std::string_view INTERLOCK = "routing-maintenance.json";
// Owner and group Administrators; generic all for SYSTEM and Administrators only.
inline constexpr std::string_view SDDL = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::string_view INSTALLATION_LOCK = "Global\\TavrinRouting-SharedInstallation";

// Whether `text` is an ISO 8601 date and time with an explicit offset
// ("2026-12-28T10:00:00+00:00"; "Z" counts as +00:00).
bool is_offset_date_time(std::string_view text);

// The validated copy of a manifest for the user `sid`; else
// "invalid_routing_installation".
Json manifest(const Json& value, std::string_view sid);
// The validated copy of an interlock; else "invalid_routing_maintenance".
Json interlock(const Json& value);

// The largest protected record the routing feature reads, in bytes.
inline constexpr std::size_t MAX_PROTECTED_BYTES = 32768;

// The JSON document of the protected record at `path`, or null when nothing
// (no file, no link) has that name. The path and every folder above it must
// be protected (core::protected_files::assert_protected, whose refusal
// propagates); anything but a regular file of at most MAX_PROTECTED_BYTES
// (of which at most one byte more is read), text that is not UTF-8 JSON, and
// a key repeated within one object fail with "invalid_protected_file".
Json protected_read(std::string_view path);
// The bytes of the protected file at `path` by the same checks, at most `cap`
// of them; nullopt when nothing has that name.
std::optional<std::string> protected_read_bytes(std::string_view path, std::size_t cap);

// A routing mutex made (or opened) with SDDL and waited for up to `wait_ms`:
// `untrusted` when its owner or access list lets anyone but the trusted owners
// write, grants anyone else anything, or cannot be read. A mutex whose holder
// ended while holding it is taken.
struct TrustedMutex {
  platform::KernelHandle handle;
  bool held = false;
};
TrustedMutex take_trusted_mutex(std::string_view name, std::uint32_t wait_ms, RoutingCode untrusted);

// How long installation_lock waits for another holder, in milliseconds.
inline constexpr std::uint32_t INSTALLATION_LOCK_WAIT_MS = 5000;

// The machine-wide installation lock, held while it lives: every routing
// change of every user and every installation step runs inside one.
class InstallationLock {
 public:
  explicit InstallationLock(platform::KernelHandle mutex) : mutex_(std::move(mutex)) {}
  InstallationLock(InstallationLock&&) noexcept = default;
  InstallationLock& operator=(InstallationLock&&) = delete;
  InstallationLock(const InstallationLock&) = delete;
  ~InstallationLock();

 private:
  platform::KernelHandle mutex_;
};

// Creates or opens INSTALLATION_LOCK with SDDL and takes it. Its owner and
// access list must let only the trusted owners write and grant nobody else
// anything, else "untrusted_installation_lock" (so also when the name cannot
// be opened or its descriptor read); "installation_busy" when another holder
// keeps it for INSTALLATION_LOCK_WAIT_MS. A lock whose holder ended while
// holding it is taken.
InstallationLock installation_lock();

// The side of the identity checks that meets the machine: the current image,
// the protected reads of the manifest and the interlock, and the user's
// recovery folder. NativePlatform is the real one; tests hand their own.
class InstallPlatform {
 public:
  virtual ~InstallPlatform() = default;
  virtual const std::string& sid() const = 0;
  virtual const std::string& root() const = 0;
  virtual const std::string& executable() const = 0;
  // The running image's identity: owner_sid, exe_sha256, signature_status
  // and signer_thumbprint.
  virtual Json current_image() = 0;
  // The user's validated manifest, or null when there is none.
  virtual Json read_manifest() = 0;
  // The validated interlock, or null when there is none.
  virtual Json read_interlock() = 0;
  // Makes (or finds) the user's recovery folder and answers it.
  virtual std::string ensure_directories() = 0;
};

// The installed program on Windows (the platform layer's, simulated or real).
// Only in the packaged program ("protected_helper_required"), elevated
// ("administrator_required"), with an absolute Program Files folder
// ("invalid_protected_path").
class NativePlatform : public InstallPlatform {
 public:
  NativePlatform();
  const std::string& sid() const override { return sid_; }
  const std::string& root() const override { return root_; }
  const std::string& executable() const override { return executable_; }
  Json current_image() override;
  Json read_manifest() override;
  Json read_interlock() override;
  std::string ensure_directories() override;

 private:
  std::string sid_, program_files_, root_, executable_, shared_, user_;
};

// The installed identity of the running program: {"kind": "normal", "root",
// "executable", "manifest"}; "normal_installation_requires_preparation"
// unless the user's manifest belongs to the current image.
Json validate_runtime(InstallPlatform& platform);
// "routing_installation_in_maintenance" while the interlock exists.
void assert_admission(InstallPlatform& platform);

// The arguments the recovery task starts the installed program with.
inline constexpr std::string_view RECOVERY_ARGUMENTS = "--routing-recovery";
// The largest registered task document task_matches reads, in characters.
inline constexpr std::size_t MAX_TASK_XML = 65536;

// The user's recovery task document: core::protected_files::build_task_xml for
// `root`, `sid` and `start`, its one Exec action starting `executable` with
// RECOVERY_ARGUMENTS.
std::string task_xml(std::string_view root, std::string_view sid, std::string_view start,
                     std::string_view executable);

// Whether a registered task document is that task: at most MAX_TASK_XML
// characters without document type or entity declarations; exactly one Exec
// command, equal to `executable` once surrounding white space is removed and
// case is folded; exactly one Exec arguments element, exactly
// RECOVERY_ARGUMENTS; and every other part as build_task_xml's. Any failure
// answers false; never throws.
bool task_matches(std::string_view xml, std::string_view root, std::string_view sid, std::string_view start,
                  std::string_view executable) noexcept;

}  // namespace tavrin::net::routing

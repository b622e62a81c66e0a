// Control of the simulated Service Control Manager for tests and other sim
// code: pending-state delays, a service that never settles, refused rights, a
// manager that cannot be reached, a restart. Kept in the sim root's state, so it
// holds across processes on that root.
//
// Pending states settle on the platform clock (the installed sim Clock, so a
// test in manual time settles them with clock_control().advance(...)); a
// process without an installed clock uses the host's monotonic clock, which
// is the sim clock's base in real time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavrin/platform/status.h"

namespace tavrin::platform::sim {

class ServicesControl {
 public:
  explicit ServicesControl(std::string sim_root);

  // How long START_PENDING and STOP_PENDING (also pause/continue) last; 0
  // settles at once. The profile's default is 200 ms each.
  void set_delays(const std::string& name, std::uint32_t start_ms, std::uint32_t stop_ms);

  // A service whose pending state never settles (its check point stops moving).
  void never_settle(const std::string& name, bool on = true);

  // Opening the service with any right in `rights` fails with 5, elevated or
  // not (0 lifts it).
  void deny_rights(const std::string& name, std::uint32_t rights);

  // Removes the service from the machine, as if this Windows build lacked it
  // (its registry key goes too).
  void uninstall(const std::string& name);
  // OpenSCManagerW fails with `code` (0 = works again).
  void fail_manager(WinError code);

  // Forces a state (svc::stopped ... svc::paused); a pending state then settles
  // to the state it leads to.
  void set_state(const std::string& name, std::uint32_t state);

  // Another hand edits the service's command line and account, as a registry
  // edit of ImagePath and ObjectName would (the manager reads them back).
  void edit_identity(const std::string& name, const std::string& image_path, const std::string& account);

  // The service SID type ChangeServiceConfig2W set (0 when never set);
  // nullopt for no such service.
  std::optional<std::uint32_t> sid_type(const std::string& name) const;

  // Whether DeleteService marked the service while a handle keeps it.
  bool marked_for_deletion(const std::string& name) const;

  // The state as the manager would report it now; nullopt for no such service.
  std::optional<std::uint32_t> state(const std::string& name) const;

  // A restart of the machine as the services see it: automatic (and boot and
  // system) services run, disabled ones are stopped, demand-start ones come up
  // as the profile has them at boot. Volatile registry keys are the
  // RegistryControl's restart.
  void restart();

 private:
  std::string root_;
};

}  // namespace tavrin::platform::sim

// The virtualization-based security card of the advanced module: a read-only
// account of whether VBS and memory integrity run on this PC, which security
// services they run, whether the processor has the MBEC/GMET assist that
// keeps their cost low, how much processor time the hypervisor takes right
// now, and what turning VBS off is published to gain and to give up. The
// system never changes the setting (the advanced module refuses it); the
// card only discloses.
//
// Nothing fails outward: an unreadable input becomes "not available" with a
// reason, and the card then says what it could not read. The hypervisor
// reading holds its caller for the sampling window (1 s by default) in a
// private counter query that exists only for that call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tavrin::optimize::advanced {

using core::Json;

inline constexpr const char* DEVICE_GUARD_NAMESPACE = "root\\Microsoft\\Windows\\DeviceGuard";
inline constexpr const char* HYPERVISOR_RUN_TIME_PATH =
    "\\Hyper-V Hypervisor Logical Processor(_Total)\\% Hypervisor Run Time";
inline constexpr const char* VBS_CARD_QUERY = "vbs_card";
inline constexpr double DEFAULT_WINDOW_S = 1.0;
inline constexpr std::int64_t HVCI_SERVICE = 2;
inline constexpr std::int64_t MBEC_PROPERTY = 7;

// The name of a security service number: 1 to 5 by name, any other "service <n>".
std::string security_service_name(std::int64_t service);

struct DeviceGuardState {
  bool available = false;
  // When available:
  std::int64_t vbs_status = 0;  // 0 off, 1 configured but not running, 2 running
  std::vector<std::int64_t> services_running;
  std::vector<std::int64_t> services_configured;
  std::vector<std::int64_t> properties_available;
  bool hvci_running = false;
  bool mbec = false;
  // When not available:
  std::string reason;
};
// Available: {"available", "vbs_status", "services_running", "services_configured",
// "properties_available", "hvci_running", "mbec"}; otherwise {"available", "reason"}.
void to_json(Json& j, const DeviceGuardState& s);

struct HypervisorOverhead {
  bool available = false;
  std::optional<double> value_pct;  // rounded to two decimals
  std::optional<std::string> reason;
  std::string path = HYPERVISOR_RUN_TIME_PATH;
  double window_s = DEFAULT_WINDOW_S;
};
// {"available", "value_pct", "reason", "path", "window_s"}; absent values are null.
void to_json(Json& j, const HypervisorOverhead& o);

// The first Win32_DeviceGuard instance, after COM is set up on this thread. Never fails.
DeviceGuardState read_device_guard();

// The hypervisor's share of logical-processor time over `window_s`, from two
// collections of a private query. Never fails; blocks for about `window_s`.
HypervisorOverhead read_hypervisor_run_time(double window_s = DEFAULT_WINDOW_S);

// The card for a state and an overhead, either of which may be absent; a pure function.
Json vbs_card(const std::optional<DeviceGuardState>& state,
              const std::optional<HypervisorOverhead>& overhead);

// {"card", "state", "overhead"}: the state read first, then the overhead, then the card.
Json vbs_trade_off(double window_s = DEFAULT_WINDOW_S);

}  // namespace tavrin::optimize::advanced

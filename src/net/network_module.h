// The network module ("network" in ALL_MODULES): a fixed table of ten
// network tweaks applied to the one selected physical adapter and the
// network stack, the optional hosts block list, and a DNS cache flush that
// always runs last. Every setting it changes is an owned change of the
// network journal (net/network_recovery); its restore replays that journal
// and then, for a full restore, the hosts record.
//
// Besides the module contract it offers the adapter tweaks (driver
// properties, offloads and registry values chosen one by one), two interrupt
// tweaks that change nothing, and the description of its tweak table for the
// dashboard. The module keeps no state between calls; every operation runs
// on its caller's thread, and the journal's lock serialises each change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/change_journal.h"
#include "core/module.h"
#include "core/registry_write.h"
#include "net/latency_test.h"
#include "net/network_recovery.h"

namespace tavrin::net::network {

using core::Json;

inline constexpr const char* kModuleKey = "network";

// The public resolver dns_optimize sets (Cloudflare's), primary first.
inline constexpr const char* DNS_PRIMARY = "1.1.1.1";
inline constexpr const char* DNS_SECONDARY = "1.0.0.1";

// The last build whose netsh still has the retired global TCP parameters.
inline constexpr std::uint32_t LAST_BUILD_WITH_TCP_OFFLOAD_PARAMS = 9600;
// The first build with UDP receive offload.
inline constexpr std::uint32_t FIRST_BUILD_WITH_URO = 26100;

inline constexpr const char* kNotAnObject = "Network settings must be an object.";
inline constexpr const char* kNotAList = "The network optimization selection must be a list.";
inline constexpr const char* kAdapterNotAnObject = "Adapter settings must be an object";

// One global TCP parameter netsh lost after Windows 8.1, and what the tweak sets.
struct RetiredTcpParam {
  const char* name;
  const char* value;
};
// chimney=disabled, dca=enabled, netdma=enabled.
const std::array<RetiredTcpParam, 3>& RETIRED_TCP_GLOBAL_PARAMS();

// A step that was not attempted, with why. It is neither a success nor a
// failure, so it has no truth value.
struct SkippedStep {
  std::string reason;
  explicit operator bool() const = delete;  // judge it with the step rules below
};

// What one step answers: a verified registry write, a journal change's
// answer, a plain flag, a skipped step, or the steps of a list in order.
struct StepOutcome {
  std::variant<core::WriteOutcome, core::change_journal::ChangeResult, bool, SkippedStep,
               std::vector<StepOutcome>>
      value;
};

// Applied writes, true flags, ok journal answers (also "already at the
// requested value") and lists with at least one attempted step where every
// attempted one succeeded. A lone skipped step is no success.
bool operation_succeeded(const StepOutcome& outcome);
// A lone skipped step, or a non-empty list in which nothing was attempted.
bool operation_skipped(const StepOutcome& outcome);
// The reasons of every skipped step, depth first in step order.
std::vector<std::string> operation_skip_notes(const StepOutcome& outcome);
// Why it failed: "HKLM\<path>\<name>: <reason>" for a write, the message of a
// journal answer, the first attempted failure of a list; empty otherwise.
std::string operation_failure_detail(const StepOutcome& outcome);

// (supported, reason) for the retired TCP parameters on this build.
std::pair<bool, std::string> retired_tcp_params_supported();

// One row of NETWORK_TWEAKS.
struct NetworkTweak {
  std::string id;
  std::string label;
  std::string desc;
  std::optional<std::string> evidence_grade;
  std::optional<std::string> situational;  // a note appended to a success line
  bool state_only = false;
  // (supported, reason); empty: always supported.
  std::function<std::pair<bool, std::string>()> supported;
  // The steps on the selected adapter, each through the network journal.
  std::function<StepOutcome(const network_recovery::AdapterRow&)> apply;
};

// The ten tweaks in table order.
const std::vector<NetworkTweak>& NETWORK_TWEAKS();

class NetworkModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  // {"tcp_info", "tweaks", "adapters"}. Reads only.
  Json status() override;
  // `settings`: {"tweaks": [ids], "adapter_guid": text, "pinlist_hosts": truth};
  // null or an empty value counts as {}.
  core::StepReport apply(const Json& settings) override;
  // tweaks, adapter_guid and pinlist_hosts.
  std::optional<std::vector<std::string>> option_keys() const override;
  // The whole network journal and then the hosts record, or only the
  // changes of {"_operation": "<id>"} (the hosts file is left alone then).
  core::StepReport restore(const Json& settings) override;

  // Per tweak id in table order: {"label", "desc", "evidence_grade", "state_only"}.
  Json get_tweaks_info() const;

  // The adapter tweaks of the options (each read for its truth, with its
  // default) on the selected adapter.
  core::StepReport apply_adapter_tweaks(const Json& settings);
  // Changes nothing: always false, with the "[UNAVAILABLE]" lines.
  core::StepReport apply_interrupt_tweaks(std::int64_t core_mask = 1, bool enable_msi = true);

  // The latency test with a 2.0 s time-out per connect.
  Json run_latency_test(const std::optional<std::vector<LatencyTarget>>& hosts = std::nullopt,
                        int samples = kDefaultLatencySamples);
  // The latency test with all its defaults, one text line per target.
  std::string run_speed_test();
};

// The options of the adapter tweaks, in the order they run, with their defaults.
struct AdapterOption {
  const char* key;
  bool by_default;
};
inline constexpr std::array<AdapterOption, 11> ADAPTER_OPTIONS = {{
    {"interrupt_moderation_off", false},
    {"flow_control_off", true},
    {"eee_off", true},
    {"max_buffers", false},
    {"rsc_off", true},
    {"lso_off", false},
    {"qos_unreserve", true},
    {"delivery_optimization_off", true},
    {"port_tuning", true},
    {"tcp_ack_freq", true},
    {"netbios_off", true},
}};

// Each a list of one "[UNAVAILABLE]" line; nothing is read or written.
std::vector<std::string> set_nic_interrupt_affinity(std::int64_t core_mask = 1);
std::vector<std::string> enable_msi_for_nic();

// The delayed-ACK values on every TCP interface with an address. Not used by
// the module's apply, which changes the selected adapter only.
std::pair<bool, std::vector<std::string>> apply_per_interface_tcp();

// Puts the one instance into ALL_MODULES under "network". Reads nothing.
void build_module();

}  // namespace tavrin::net::network

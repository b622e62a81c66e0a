/*
 * Applies Windows network settings, undoes them, and reports each step as one line of text. A
 * table built once gives each tweak a function that writes registry values, runs netsh or changes
 * the adapter through network_recovery. Applying looks rows up by id inside an adapter scope, runs
 * them one after another and flushes the DNS cache last. Each row yields a StepOutcome, possibly a
 * list of further ones, from which the judging functions decide between applied, skipped and
 * failed. Restoring takes the change journal first and the hosts file second, and touches the
 * hosts file only when no single operation was asked for.
 */
#include "net/network_module.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/base_commands.h"
#include "core/elevation.h"
#include "core/file_commit.h"
#include "core/file_presence.h"
#include "core/json_values.h"
#include "core/text.h"
#include "core/winexec.h"
#include "net/hosts_file.h"
#include "optimize/all_modules.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::net::network {

namespace {

namespace nr = network_recovery;
namespace cj = core::change_journal;
namespace pf = platform;
using core::Outcome;

constexpr pf::RootKey kTweakHive = pf::RootKey::local_machine;
constexpr const char* kTcpInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
// The adapter's id in braces follows this prefix directly, without a backslash, because "Tcpip_"
// is the start of the key's own name.
constexpr const char* kNetbtInterfacePrefix =
    "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_";
constexpr const char* kSystemProfile =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
constexpr const char* kPsched = "SOFTWARE\\Policies\\Microsoft\\Windows\\Psched";
constexpr const char* kNduService = "SYSTEM\\CurrentControlSet\\Services\\Ndu";
constexpr const char* kDeliveryConfig =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DeliveryOptimization\\Config";
constexpr const char* kTcpParameters = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

constexpr const char* kApplyAction = "Applying network settings";
constexpr const char* kAdapterAction = "Applying adapter settings";
constexpr const char* kUnknownTweak = "Unknown network optimization: ";
constexpr const char* kNotApplicable = " \u2014 not applicable on this Windows: ";
constexpr const char* kUnreadableBuild =
    "the Windows build number could not be read, so support for these parameters cannot be established";
constexpr const char* kAffinityUnavailable =
    "NIC interrupt affinity needs a supported device-specific policy and recovery path. No device settings "
    "were changed.";
constexpr const char* kMsiUnavailable =
    "NIC MSI configuration is managed by the device driver. Tavrin has no verified driver-specific override "
    "and made no change.";

// The adapter's TCP interface key: the listing's identity in braces.
std::string tcp_interface_key(const nr::AdapterRow& adapter) {
  // Braces are removed if they are there and then added once, so "{AB-12}" and "AB-12" lead to the
  // same key.
  std::string id = adapter.guid;
  if (!id.empty() && id.front() == '{') id.erase(0, 1);
  if (!id.empty() && id.back() == '}') id.pop_back();
  return std::string(kTcpInterfaces) + "\\{" + id + "}";
}

std::string netbt_interface_key(const nr::AdapterRow& adapter) {
  std::string id = adapter.guid;
  if (!id.empty() && id.front() == '{') id.erase(0, 1);
  if (!id.empty() && id.back() == '}') id.pop_back();
  return std::string(kNetbtInterfacePrefix) + "{" + id + "}";
}

// The tweak_ helpers wrap results of different types in one StepOutcome, so that a row can mix
// registry, netsh and adapter steps and still be judged in one place.
StepOutcome tweak_dword(const std::string& path, const char* name, std::int64_t value) {
  return {nr::owned_write(kTweakHive, path, name, core::RegistryValue(value))};
}

StepOutcome tweak_netsh(const std::string& command) { return {nr::change_netsh(command)}; }

// No adapter is passed on, only the kind and the target. The rows that use this run inside
// adapter_scope.
StepOutcome tweak_adapter(const char* kind, const Json& target) { return {nr::change_adapter(kind, target)}; }

StepOutcome tweak_steps(std::vector<StepOutcome> steps) { return {std::move(steps)}; }

std::string joined_lines(const std::vector<std::string>& lines, const char* between) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? between : "") + lines[i];
  return out;
}

// True only for a step that is itself a skip. A list made up of skips is recognized by
// operation_skipped.
bool tweak_step_skipped(const StepOutcome& o) { return std::holds_alternative<SkippedStep>(o.value); }

std::pair<bool, std::string> uro_supported() {
  // A build number of 0, which stands for one that could not be read, lands below the limit and so
  // counts as unsupported.
  if (static_cast<std::uint32_t>(core::winexec::os_build()) >= FIRST_BUILD_WITH_URO) return {true, ""};
  return {false, "needs Windows 11 24H2 or newer, skipped on this PC"};
}

StepOutcome autotuning_steps(const nr::AdapterRow&) {
  std::vector<StepOutcome> steps;
  // This step is attempted on every Windows, so the row is never skipped as a whole. On a newer
  // build it decides the result alone, and the three retired parameters only add notes.
  steps.push_back(tweak_netsh("netsh int tcp set global autotuninglevel=normal"));
  const auto [supported, reason] = retired_tcp_params_supported();
  for (const RetiredTcpParam& p : RETIRED_TCP_GLOBAL_PARAMS()) {
    // netsh no longer knows these parameters on newer builds. Running them there would fail the
    // whole tweak, so they become skips that carry the reason.
    if (supported) {
      steps.push_back(tweak_netsh(std::string("netsh int tcp set global ") + p.name + "=" + p.value));
    } else {
      // Emplaced in place: GCC 12 at -O2 takes a moved temporary's variant
      // for uninitialized.
      steps.emplace_back().value.emplace<SkippedStep>(SkippedStep{std::string(p.name) + ": " + reason});
    }
  }
  return tweak_steps(std::move(steps));
}

std::vector<NetworkTweak> build_tweaks() {
  std::vector<NetworkTweak> rows;
  rows.reserve(10);  // each row is finished through its reference before the next is added
  // The reference points into the vector, so it holds only until an append beyond the reserved ten
  // rows moves the storage.
  auto row = [&rows](const char* id, std::string label, const char* grade,
                     std::string desc) -> NetworkTweak& {
    NetworkTweak t;
    t.id = id;
    t.label = std::move(label);
    t.evidence_grade = grade;
    t.desc = std::move(desc);
    rows.push_back(std::move(t));
    return rows.back();
  };
  NetworkTweak& nagle = row(
      "disable_nagle", "Disable Nagle's Algorithm (TCP games only)", "E4",
      "TCP games only (MMOs such as WoW): removes up to one delayed-ACK interval (200 ms) on TCP flows that "
      "write small packets. Does nothing for UDP games (Valorant, CS2, Apex). No measured FPS or ping change "
      "(Microsoft KB 328890, 2026-02-12).");
  nagle.situational = "Applies to TCP games (MMOs like WoW); no effect on UDP shooters (Valorant, CS2, Apex)";
  // The key is worked out when the tweak runs, because these two values belong to one interface
  // and the adapter is not known while the table is built.
  nagle.apply = [](const nr::AdapterRow& a) {
    const std::string key = tcp_interface_key(a);
    return tweak_steps({tweak_dword(key, "TcpAckFrequency", 1), tweak_dword(key, "TCPNoDelay", 1)});
  };

  row("tcp_autotuning", "Optimize TCP Auto-Tuning", "E4",
      "Sets TCP receive window to normal (best for most connections)")
      .apply = autotuning_steps;

  NetworkTweak& throttle = row(
      "disable_throttle", "Network throttle index (state only)", "E4-null",
      "Writes NetworkThrottlingIndex=10, which is the Windows stock value, and SystemResponsiveness=10 "
      "(default 20). The throttle applies only to non-multimedia packets while an MMCSS task runs, so games "
      "never reach it: no measured effect (Microsoft MMCSS documentation, 2025-07-14). Kept for state "
      "consistency only.");
  throttle.situational = "State only: no measurable game effect, nothing to trade off";
  throttle.state_only = true;
  // The adapter is ignored: both values sit in one key for the whole machine.
  throttle.apply = [](const nr::AdapterRow&) {
    return tweak_steps({tweak_dword(kSystemProfile, "NetworkThrottlingIndex", 10),
                        tweak_dword(kSystemProfile, "SystemResponsiveness", 10)});
  };

  row("dns_optimize", std::string("Set DNS to Cloudflare ") + DNS_PRIMARY + " (lookups only)", "E4-null",
      std::string("Switches DNS to Cloudflare ") + DNS_PRIMARY +
          ". Speeds up name lookups only (server lists, web pages); it cannot change in-match ping because "
          "the game server's address is already known.")
      .apply = [](const nr::AdapterRow&) {
    // The servers are given as a fixed list with the primary first, in place of the addresses
    // handed out by the network.
    return tweak_adapter("dns",
                         Json{{"dynamic", false}, {"servers", Json::array({DNS_PRIMARY, DNS_SECONDARY})}});
  };

  row("disable_ipv6", "Disable IPv6 (advanced: read the description first)", "E5",
      "Warning: Breaks WSL2 and some VPNs. Only use on IPv4-only setups with no WSL2.")
      .apply = [](const nr::AdapterRow&) { return tweak_adapter("ipv6", Json(false)); };

  NetworkTweak& qos =
      row("qos_optimize", "QoS reservation cap (state only)", "E4-null",
          "Sets the QoS reservation cap (NonBestEffortLimit) to 0. The cap limits reservations only; 100% of "
          "bandwidth is already available unless a program requests priority bandwidth (Microsoft QoS policy "
          "CSP, 2025-03-12). No measured game effect.");
  qos.state_only = true;
  qos.apply = [](const nr::AdapterRow&) { return tweak_dword(kPsched, "NonBestEffortLimit", 0); };

  row("rss_enable", "Enable Receive-Side Scaling (RSS)", "E4",
      "Spreads NIC interrupts across CPU cores (throughput under load; any latency effect is "
      "microsecond-class and unmeasured)")
      .apply = [](const nr::AdapterRow&) { return tweak_netsh("netsh int tcp set global rss=enabled"); };

  row("tcp_heuristics_off", "Lock TCP Auto-Tuning (disable heuristics)", "E4",
      "Stops Windows second-guessing the TCP receive window mid-session")
      .apply = [](const nr::AdapterRow&) { return tweak_netsh("netsh int tcp set heuristics disabled"); };

  NetworkTweak& uro =
      row("disable_uro", "Disable UDP Receive Offload (URO)", "E4",
          "Win11 24H2+ batches incoming UDP packets (the kind games send). Off = each packet delivered as it "
          "arrives (sub-millisecond class, unmeasured in games), slightly more CPU.");
  // run_tweak asks this before it calls apply, so the netsh command for URO is never sent to a
  // build below the limit.
  uro.supported = uro_supported;
  uro.apply = [](const nr::AdapterRow&) { return tweak_netsh("netsh int udp set global uro=disabled"); };

  // A Start value of 4 marks a service as disabled. It is read when Windows starts, so a service
  // that is already running goes on until the reboot.
  row("ndu_off", "Disable Network Data Usage monitor (Ndu)", "E5",
      "Stops the Network Data Usage service (reboot to apply). Community reports describe it as a "
      "memory user; nothing is measured here.")
      .apply = [](const nr::AdapterRow&) { return tweak_dword(kNduService, "Start", 4); };
  return rows;
}

// The pointer leads into the static table and stays valid for the rest of the run. An unknown id
// gives null, which the caller has to test.
const NetworkTweak* tweak_of(const std::string& id) {
  for (const NetworkTweak& t : NETWORK_TWEAKS())
    if (t.id == id) return &t;
  return nullptr;
}

// The line of one tweak, and whether it counts against the apply.
std::pair<bool, std::string> run_tweak(const NetworkTweak& t, const nr::AdapterRow& adapter) {
  if (t.supported) {
    const auto [supported, reason] = t.supported();
    // A tweak this Windows does not support returns true, so a skip never turns the whole apply
    // into a failure.
    if (!supported) return {true, core::tagged(Outcome::skipped, t.label + ": " + reason)};
  }
  StepOutcome outcome;
  try {
    outcome = t.apply(adapter);
  } catch (const std::exception& e) {
    // An exception becomes a failed line for this tweak alone, and the loop in apply goes on with
    // the next one.
    return {false, core::tagged(Outcome::failed, t.label + ": " + e.what())};
  }
  const std::vector<std::string> notes = operation_skip_notes(outcome);
  // This has to be asked before success: a list of nothing but skips does not count as succeeded
  // and would otherwise be reported as failed.
  if (operation_skipped(outcome))
    return {true, core::tagged(Outcome::skipped, t.label + ": " + joined_lines(notes, "; "))};
  if (operation_succeeded(outcome)) {
    std::string line = t.label;
    if (t.situational) line += " (" + *t.situational + ")";
    // Some steps ran and some were skipped. The tweak counts as applied, and the reasons for the
    // skipped ones are added to its line.
    if (!notes.empty()) line += kNotApplicable + joined_lines(notes, "; ");
    return {true, core::tagged(Outcome::applied, line)};
  }
  // The detail can be empty, for example for a plain false or an empty list of steps; then the
  // label stands alone.
  const std::string detail = operation_failure_detail(outcome);
  return {false, core::tagged(Outcome::failed, detail.empty() ? t.label : t.label + ": " + detail)};
}

// A tool's output on one line: its non-blank lines joined by a blank, so a
// step line stays one line of the report.
std::string tool_output_line(std::string_view output) {
  std::string out;
  std::size_t start = 0;
  // The comparison includes the end, so output without a closing line break still gives its last
  // piece. After that, start is one past the size and the loop ends. "A\r\n\r\nB" becomes "A B",
  // because the empty pieces between the breaks are dropped.
  while (start <= output.size()) {
    std::size_t end = output.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = output.size();
    const std::string piece = core::text::trim(output.substr(start, end - start));
    if (!piece.empty()) out += (out.empty() ? "" : " ") + piece;
    start = end + 1;
  }
  return out;
}

// "[OK] DNS Cache Flushed", or the failure with the tool's output.
std::pair<bool, std::string> flush_dns() {
  const core::CommandResult r = core::run_cmd(std::vector<std::string>{"ipconfig", "/flushdns"});
  if (r.ok) return {true, core::tagged(Outcome::applied, "DNS Cache Flushed")};
  const std::string said = tool_output_line(r.output);
  return {false,
          core::tagged(Outcome::failed, said.empty() ? "DNS Cache Flushed" : "DNS Cache Flushed: " + said)};
}

core::StepReport tweak_report(bool ok, const std::vector<std::string>& lines) {
  // The report knows only applied or failed. One failed step marks it failed even though the other
  // lines may say that their changes were made.
  return {ok, joined_lines(lines, "\n"), ok ? Outcome::applied : Outcome::failed};
}

// Whether the older hosts backup is there, or cannot be ruled out.
bool hosts_backup_may_exist() {
  try {
    return core::file_present(HOSTS_BACKUP_FILE);
  } catch (const std::exception&) {
    // Counting an unreadable state as present makes restore try the hosts file instead of silently
    // leaving it changed.
    return true;
  }
}

// One adapter-tweak step and its line.
struct AdapterStep {
  bool ok = false;
  std::string line;
};

AdapterStep adapter_step(const char* kind, const Json& target) {
  const cj::ChangeResult r = nr::change_adapter(kind, target);
  // The message is used as the finished line, whereas registry_step has to build its line and add
  // the tag itself.
  return {r.ok, r.message};
}

AdapterStep registry_step(const std::string& path, const char* name, std::int64_t value) {
  const core::WriteOutcome w = nr::owned_write(kTweakHive, path, name, core::RegistryValue(value));
  return {w.applied(), core::tagged(w.applied() ? Outcome::applied : Outcome::failed,
                                    std::string(name) + ": " + w.reason)};
}

}  // namespace

// ---- Judging step outcomes ---------------------------------------------------------------

bool operation_succeeded(const StepOutcome& o) {
  // Each kind of result carries its own sign of success. A skip matches none of these cases and
  // ends in the false at the bottom.
  if (const auto* w = std::get_if<core::WriteOutcome>(&o.value)) return w->applied();
  if (const auto* c = std::get_if<cj::ChangeResult>(&o.value)) return c->ok;
  if (const auto* b = std::get_if<bool>(&o.value)) return *b;
  if (const auto* list = std::get_if<std::vector<StepOutcome>>(&o.value)) {
    bool attempted = false;
    for (const StepOutcome& step : *list) {
      if (tweak_step_skipped(step)) continue;
      attempted = true;
      if (!operation_succeeded(step)) return false;
    }
    // A list succeeds when at least one step was tried and none of those failed. A skip with a
    // success gives true, two skips give false, and an empty list gives false.
    return attempted;
  }
  return false;
}

bool operation_skipped(const StepOutcome& o) {
  if (tweak_step_skipped(o)) return true;
  const auto* list = std::get_if<std::vector<StepOutcome>>(&o.value);
  // An empty list did nothing for a stated reason, so it is not a skip; with operation_succeeded
  // also false it ends up as failed.
  if (!list || list->empty()) return false;
  for (const StepOutcome& step : *list)
    if (!tweak_step_skipped(step)) return false;
  return true;
}

// Walks nested lists in order, so the reasons appear in the order of the steps. The result is
// empty when nothing was skipped.
std::vector<std::string> operation_skip_notes(const StepOutcome& o) {
  std::vector<std::string> notes;
  if (const auto* s = std::get_if<SkippedStep>(&o.value)) notes.push_back(s->reason);
  if (const auto* list = std::get_if<std::vector<StepOutcome>>(&o.value))
    for (const StepOutcome& step : *list)
      for (std::string& note : operation_skip_notes(step)) notes.push_back(std::move(note));
  return notes;
}

// Gives the text of the first failed step and goes into nested lists to find it. Later failures
// are not mentioned, and a plain false has no text to give.
std::string operation_failure_detail(const StepOutcome& o) {
  if (const auto* w = std::get_if<core::WriteOutcome>(&o.value))
    return w->applied() ? "" : w->target() + ": " + w->reason;
  if (const auto* c = std::get_if<cj::ChangeResult>(&o.value)) return c->ok ? "" : c->message;
  if (const auto* list = std::get_if<std::vector<StepOutcome>>(&o.value))
    for (const StepOutcome& step : *list)
      if (!tweak_step_skipped(step) && !operation_succeeded(step)) return operation_failure_detail(step);
  return "";
}

// ---- Tables ------------------------------------------------------------------------------------

const std::array<RetiredTcpParam, 3>& RETIRED_TCP_GLOBAL_PARAMS() {
  // Each pair becomes one netsh argument in autotuning_steps, such as "chimney=disabled".
  static const std::array<RetiredTcpParam, 3> params = {{
      {"chimney", "disabled"},
      {"dca", "enabled"},
      {"netdma", "enabled"},
  }};
  return params;
}

std::pair<bool, std::string> retired_tcp_params_supported() {
  const int build = core::winexec::os_build();
  // Zero must be ruled out first: it is below the last supported build, so an unreadable number
  // would otherwise pass as an old Windows that has the parameters.
  if (build == 0) return {false, kUnreadableBuild};
  if (static_cast<std::uint32_t>(build) <= LAST_BUILD_WITH_TCP_OFFLOAD_PARAMS) return {true, ""};
  return {false,
          "removed from netsh after Windows 8.1 (build 9600); this PC is build " + std::to_string(build)};
}

const std::vector<NetworkTweak>& NETWORK_TWEAKS() {
  // The table is built on the first call and never changes afterwards. Its order is the order in
  // which apply runs the rows when no list is given.
  static const std::vector<NetworkTweak> rows = build_tweaks();
  return rows;
}

// ---- The module ------------------------------------------------------------------------------

std::string NetworkModule::name() const { return "Network & Ping"; }
std::string NetworkModule::description() const {
  return "TCP/IP optimizations, DNS, hosts file blocking (Ethr / Pinlist)";
}
std::string NetworkModule::icon() const { return ""; }

Json NetworkModule::status() {
  // This only reads the current settings. If netsh fails, the text below takes the place of its
  // output and the rest of the status is still returned.
  const core::CommandResult shown =
      core::run_cmd(std::vector<std::string>{"netsh", "int", "tcp", "show", "global"});
  Json tweaks = Json::array();
  for (const NetworkTweak& t : NETWORK_TWEAKS()) tweaks.push_back(t.id);
  Json adapters = Json::array();
  for (const nr::AdapterRow& a : nr::adapters())
    adapters.push_back(Json{{"Name", a.name}, {"InterfaceIndex", a.index}, {"InterfaceGuid", a.guid}});
  return Json{{"tcp_info", shown.ok ? Json(shown.output) : Json("Unable to retrieve")},
              {"tweaks", std::move(tweaks)},
              {"adapters", std::move(adapters)}};
}

core::StepReport NetworkModule::apply(const Json& input) {
  // Empty input means the defaults, so it is replaced by an empty object. Other input that is not
  // an object is refused before anything is changed.
  const Json settings = core::truthy(input) ? input : Json::object();
  if (!settings.is_object()) return {false, kNotAnObject, Outcome::refused};
  return nr::adapter_scope(settings, [&settings]() -> core::StepReport {
    const core::AdminCheck admin = core::require_admin(kApplyAction);
    if (!admin.ok) return {false, admin.message, Outcome::needs_admin};
    Json tweaks = Json::array();
    // A missing key selects the whole table, while a list that is there but empty selects nothing;
    // the DNS flush at the end still runs then.
    if (auto it = settings.find("tweaks"); it != settings.end()) {
      tweaks = *it;
      if (!tweaks.is_array()) return {false, kNotAList, Outcome::refused};
    } else {
      for (const NetworkTweak& t : NETWORK_TWEAKS()) tweaks.push_back(t.id);
    }
    // The adapter is read once inside the scope, so that all tweaks of this run are given the same
    // one.
    const nr::AdapterRow adapter = nr::selected();
    bool all_ok = true;
    std::vector<std::string> lines;
    for (const Json& entry : tweaks) {
      const NetworkTweak* t = entry.is_string() ? tweak_of(entry.get<std::string>()) : nullptr;
      // An unknown id, or an entry that is not text, adds a failed line and the remaining entries
      // still run. An entry of 5 is shown by its JSON text.
      if (!t) {
        all_ok = false;
        lines.push_back(core::tagged(
            Outcome::failed, kUnknownTweak + (entry.is_string() ? entry.get<std::string>() : entry.dump())));
        continue;
      }
      auto [ok, line] = run_tweak(*t, adapter);
      all_ok = all_ok && ok;
      lines.push_back(std::move(line));
    }
    // The hosts file is changed only when this option is there and truthy; running every tweak by
    // default does not include it.
    if (auto it = settings.find("pinlist_hosts"); it != settings.end() && core::truthy(*it)) {
      const core::StepReport hosts = update_hosts_file();
      all_ok = all_ok && hosts.ok;
      lines.push_back(
          core::tagged(hosts.ok ? Outcome::applied : Outcome::failed, "Pinlist Hosts: " + hosts.message));
    }
    // The flush comes last so that names looked up before a DNS or hosts change are not answered
    // from the cache afterwards.
    auto [flushed, flush_line] = flush_dns();
    all_ok = all_ok && flushed;
    lines.push_back(std::move(flush_line));
    return tweak_report(all_ok, lines);
  });
}

std::optional<std::vector<std::string>> NetworkModule::option_keys() const {
  // The adapter's key is not read in this class; it reaches network_recovery when the settings are
  // passed to adapter_scope.
  return std::vector<std::string>{"tweaks", "adapter_guid", "pinlist_hosts"};
}

core::StepReport NetworkModule::restore(const Json& settings) {
  const std::optional<std::string> operation = core::operation_of(settings, true);
  // The journal is restored first, and its report is the base that the hosts result is added to.
  cj::RestoreReport journal = nr::restore(operation);
  core::StepReport out = journal;
  // A request for a single operation stops here, because the hosts file belongs only to a full
  // restore. Without a record or a possible backup there is nothing to put back, and no line is
  // added for it.
  if (operation || !(hosts_record_present() || hosts_backup_may_exist())) return out;
  const core::StepReport hosts = restore_hosts_file();
  out.ok = journal.ok && hosts.ok;
  out.message += (out.message.empty() ? "" : "\n") +
                 core::tagged(hosts.ok ? Outcome::applied : Outcome::failed, hosts.message);
  // The hosts outcome replaces the journal's only when the hosts step alone failed. If the journal
  // failed too, its own outcome stays.
  if (!out.ok && journal.ok) out.outcome = hosts.outcome;
  return out;
}

Json NetworkModule::get_tweaks_info() const {
  Json out = Json::object();
  for (const NetworkTweak& t : NETWORK_TWEAKS())
    out[t.id] = Json{{"label", t.label},
                     {"desc", t.desc},
                     {"evidence_grade", t.evidence_grade ? Json(*t.evidence_grade) : Json(nullptr)},
                     {"state_only", t.state_only}};
  return out;
}

core::StepReport NetworkModule::apply_adapter_tweaks(const Json& input) {
  const Json settings = core::truthy(input) ? input : Json::object();
  if (!settings.is_object()) return {false, kAdapterNotAnObject, Outcome::refused};
  const core::AdminCheck admin = core::require_admin(kAdapterAction);
  if (!admin.ok) return {false, admin.message, Outcome::needs_admin};
  return nr::adapter_scope(settings, [&settings]() -> core::StepReport {
    const nr::AdapterRow adapter = nr::selected();
    // The option table supplies the default for a key the settings leave out. A key that is not in
    // the table is off, whatever the settings say, so a new option needs a row there as well.
    auto on = [&settings](const char* key) {
      for (const AdapterOption& o : ADAPTER_OPTIONS)
        if (std::string_view(o.key) == key) return core::setting_on(settings, key, o.by_default);
      return false;
    };
    const Json off = false;
    // The steps in table order: the adapter's own properties, then the registry values.
    std::vector<std::function<AdapterStep()>> steps;
    if (on("interrupt_moderation_off"))
      steps.emplace_back([] { return adapter_step("interrupt_moderation_off", Json::array({"0"})); });
    if (on("flow_control_off"))
      steps.emplace_back([] { return adapter_step("flow_control_off", Json::array({"0"})); });
    if (on("eee_off")) steps.emplace_back([] { return adapter_step("eee_off", Json::array({"0"})); });
    // One option makes two steps, so that the receive and the transmit buffers each get their own
    // line and can fail separately.
    if (on("max_buffers")) {
      steps.emplace_back([] { return adapter_step("receive_buffers", Json::array({"2048"})); });
      steps.emplace_back([] { return adapter_step("transmit_buffers", Json::array({"2048"})); });
    }
    if (on("rsc_off"))
      steps.emplace_back([off] {
        return adapter_step("rsc", Json{{"IPv4Enabled", off}, {"IPv6Enabled", off}});
      });
    if (on("lso_off"))
      steps.emplace_back([off] {
        return adapter_step("lso", Json{{"IPv4Enabled", off}, {"IPv6Enabled", off}, {"V1IPv4Enabled", off}});
      });
    struct RegistryRow {
      std::string path;
      const char* name;
      std::int64_t value;
    };
    // Registry values are gathered apart from the adapter steps and appended after them, which
    // keeps the order promised above.
    std::vector<RegistryRow> registry;
    if (on("qos_unreserve")) registry.push_back({kPsched, "NonBestEffortLimit", 0});
    if (on("delivery_optimization_off")) registry.push_back({kDeliveryConfig, "DODownloadMode", 0});
    if (on("port_tuning")) {
      // The first value raises the highest port handed out to outgoing connections; the second
      // shortens the time a closed connection keeps its port to 30 seconds.
      registry.push_back({kTcpParameters, "MaxUserPort", 65534});
      registry.push_back({kTcpParameters, "TcpTimedWaitDelay", 30});
    }
    // Unlike the tweak "disable_nagle", this option also writes TcpDelAckTicks, so the two do not
    // leave the same set of values behind.
    if (on("tcp_ack_freq")) {
      const std::string key = tcp_interface_key(adapter);
      registry.push_back({key, "TcpAckFrequency", 1});
      registry.push_back({key, "TCPNoDelay", 1});
      registry.push_back({key, "TcpDelAckTicks", 0});
    }
    // A value of 2 turns NetBIOS over TCP/IP off for this one adapter.
    if (on("netbios_off")) registry.push_back({netbt_interface_key(adapter), "NetbiosOptions", 2});
    // Each step copies its row, so it does not depend on the loop variable, which is gone by the
    // time the step runs.
    for (const RegistryRow& r : registry)
      steps.emplace_back([r] { return registry_step(r.path, r.name, r.value); });

    bool all_ok = true;
    std::vector<std::string> lines;
    for (const auto& step : steps) {
      AdapterStep done;
      try {
        done = step();
      } catch (const std::exception& e) {
        // An exception ends the run, so the steps after it are not tried and have no line. A step
        // that only reports a failure lets the others go on.
        lines.push_back(core::tagged(Outcome::failed, e.what()));
        all_ok = false;
        break;
      }
      all_ok = all_ok && done.ok;
      lines.push_back(std::move(done.line));
    }
    // With every option off no step runs, and the report is a success with an empty text.
    return tweak_report(all_ok, lines);
  });
}

core::StepReport NetworkModule::apply_interrupt_tweaks(std::int64_t core_mask, bool enable_msi) {
  // Neither call changes the device. Each gives a line that says why the setting is unavailable,
  // and the report is therefore never ok, whatever mask is passed.
  std::vector<std::string> lines = set_nic_interrupt_affinity(core_mask);
  if (enable_msi)
    for (std::string& line : enable_msi_for_nic()) lines.push_back(std::move(line));
  return {false, joined_lines(lines, "\n"), Outcome::unavailable};
}

// ---- Functions of their own --------------------------------------------------------------

std::vector<std::string> set_nic_interrupt_affinity(std::int64_t) {
  // The mask has no name because it is not used; the answer is the same for every value.
  return {core::tagged(Outcome::unavailable, kAffinityUnavailable)};
}

std::vector<std::string> enable_msi_for_nic() {
  return {core::tagged(Outcome::unavailable, kMsiUnavailable)};
}

std::pair<bool, std::vector<std::string>> apply_per_interface_tcp() {
  auto& registry = pf::registry();
  // The 64-bit view is asked for explicitly, so a 32-bit process would see the same interfaces
  // key.
  auto base = registry.open_key(kTweakHive, kTcpInterfaces, pf::reg::key_read | pf::reg::key_wow64_64key);
  if (!base.ok())
    return {false,
            {core::tagged(Outcome::failed,
                          "Could not open TCP interfaces key: " + core::error_text(base.error))}};
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    auto name = registry.enum_key(base.value, i);
    // The first error ends the listing, which is how the end of the keys shows itself. The names
    // are all collected before the first value is written.
    if (!name.ok()) break;
    names.push_back(name.value);
  }
  auto has_address = [&](const std::string& key, const char* value) {
    const core::RegistryRead r = core::read_registry_tristate(kTweakHive, key, value);
    if (r.state != core::READ_VALUE) return false;
    if (r.value.is_text()) return !r.value.text().empty();
    if (!r.value.is_list()) return false;
    for (const core::RegistryValue& v : r.value.list())
      if (v.is_text() && !v.text().empty()) return true;
    return false;
  };
  std::vector<std::string> lines;
  std::size_t count = 0;
  bool all_ok = true;
  for (const std::string& name : names) {
    const std::string key = std::string(kTcpInterfaces) + "\\" + name;
    // An interface with neither a DHCP nor a fixed address is passed over and left out of the
    // count.
    if (!has_address(key, "DhcpIPAddress") && !has_address(key, "IPAddress")) continue;
    ++count;
    bool reported = false;
    for (const auto& [value_name, value] :
         {std::pair{"TcpAckFrequency", 1}, std::pair{"TCPNoDelay", 1}, std::pair{"TcpDelAckTicks", 0}}) {
      const core::WriteOutcome w =
          nr::owned_write(kTweakHive, key, value_name, core::RegistryValue(std::int64_t{value}));
      if (w.applied()) continue;
      all_ok = false;
      // Only the first failure of an interface gets a line, to keep the report short. The
      // remaining values are still written.
      if (!reported) lines.push_back(w.tag() + " " + w.target() + ": " + w.reason);
      reported = true;
    }
  }
  // Without this check a run that found no interface would be reported as applied to 0 interfaces.
  if (count == 0)
    return {false,
            {core::tagged(Outcome::failed,
                          "No active TCP interfaces were available for the latency optimization")}};
  // The count covers the interfaces that were tried, including those with a failed write. In that
  // case the line is tagged partial and the returned flag is false.
  lines.push_back(
      core::tagged(all_ok ? Outcome::applied : Outcome::partial,
                   "TcpAckFrequency=1 / TCPNoDelay on " + std::to_string(count) + " interface(s)"));
  return {all_ok, lines};
}

// The module is listed in ALL_MODULES only once this has been called.
void build_module() { optimize::ALL_MODULES.add(kModuleKey, std::make_shared<NetworkModule>()); }

Json NetworkModule::run_latency_test(const std::optional<std::vector<LatencyTarget>>& hosts, int samples) {
  return run_native_latency_test(hosts, samples, kDefaultLatencyTimeout);
}

// The speed test is the latency test with its default arguments, put into words; no download is
// timed here.
std::string NetworkModule::run_speed_test() { return speed_test_text(run_native_latency_test()); }

}  // namespace tavrin::net::network

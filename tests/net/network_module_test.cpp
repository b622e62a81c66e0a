// The network module against the simulated PC: the tweak table and the
// rules that judge a step, apply with its refusals, the build-dependent
// steps, the lines of failed steps, the DNS flush, restore (whole and one
// operation), the adapter and interrupt tweaks, the per-interface TCP values,
// and an owned trial of the learning engine that leaves every key as it was.
#include "net/network_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "core/elevation.h"
#include "core/recovery_store.h"
#include "learn/experiment.h"
#include "support/sim_fixture.h"
#include "support/step_lines.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::net::network {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace cj = core::change_journal;
namespace nr = network_recovery;
using testing::lines_of;

// The adapter of the simulated PC. The per-interface TCP values, the DNS servers and the journal
// keys of the adapter steps are all filed under this GUID.
const std::string kGuid = "{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}";
const std::string kIfKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + kGuid;
const std::string kProfileKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
// The full report line of a tweak with a caveat: the status, the label, then the caveat in
// brackets. Several tests compare it whole, so a changed label or caveat shows up in each of them.
const std::string kNagleLine =
    "[OK] Disable Nagle's Algorithm (TCP games only) (Applies to TCP games (MMOs like WoW); no effect on UDP "
    "shooters (Valorant, CS2, Apex))";
const std::string kFlushed = "[OK] DNS Cache Flushed";
const std::string kUroSkipped =
    "[SKIPPED] Disable UDP Receive Offload (URO): needs Windows 11 24H2 or newer, skipped on this PC";

// Every adapter-tweak option off, with `on` set on top.
Json adapter_options(const Json& on) {
  // An empty settings object makes apply_adapter_tweaks() run its defaults, so a test that wants
  // just a few options has to switch the others off by name. `on` may also carry keys that are not
  // options, such as adapter_guid.
  Json out = Json::object();
  for (const AdapterOption& o : ADAPTER_OPTIONS) out[o.key] = false;
  for (auto it = on.begin(); it != on.end(); ++it) out[it.key()] = it.value();
  return out;
}

TEST(NetworkModuleTable, TenTweaksInOrderWithTheirTexts) {
  // A skip is neither success nor failure. Code that tested one as a condition would have to pick
  // a side, so such code must not compile.
  static_assert(!std::is_constructible_v<bool, SkippedStep>, "a skipped step has no truth value");
  NetworkModule m;
  EXPECT_EQ(m.name(), "Network & Ping");
  EXPECT_EQ(m.description(), "TCP/IP optimizations, DNS, hosts file blocking (Ethr / Pinlist)");
  EXPECT_EQ(m.icon(), "");
  const Json info = m.get_tweaks_info();
  std::vector<std::string> ids;
  for (auto it = info.begin(); it != info.end(); ++it) {
    ids.push_back(it.key());
    EXPECT_EQ(it.value().size(), 4u) << it.key();
    // Two tweaks are marked as changing a setting without a measurable effect in games. The
    // comparison runs over the whole table, so a third one marked that way would fail here too.
    EXPECT_EQ(it.value()["state_only"], it.key() == "disable_throttle" || it.key() == "qos_optimize")
        << it.key();
    EXPECT_TRUE(it.value()["evidence_grade"].is_string()) << it.key();
  }
  // The order counts: a run of the whole table reports in this order, and the full apply test
  // below reads its lines by index.
  EXPECT_EQ(ids, (std::vector<std::string>{"disable_nagle", "tcp_autotuning", "disable_throttle",
                                           "dns_optimize", "disable_ipv6", "qos_optimize", "rss_enable",
                                           "tcp_heuristics_off", "disable_uro", "ndu_off"}));
  EXPECT_EQ(info["dns_optimize"]["label"], "Set DNS to Cloudflare 1.1.1.1 (lookups only)");
  EXPECT_EQ(info["disable_ipv6"]["evidence_grade"], "E5");
  EXPECT_EQ(info["qos_optimize"]["evidence_grade"], "E4-null");
  EXPECT_EQ(m.option_keys(), (std::vector<std::string>{"tweaks", "adapter_guid", "pinlist_hosts"}));
}

// The four judging functions answer different questions about one outcome: did it succeed, was it
// skipped, which skip notes to show, and which failure to report. Each row checks all four
// together, so they cannot contradict one another.
TEST(NetworkModuleTable, StepJudging) {
  core::WriteOutcome applied;
  applied.state = core::WriteState::applied;
  core::WriteOutcome rejected;
  rejected.state = core::WriteState::rejected;
  // Hive, path and name go in front of the reason in the failure text, which gives
  // "HKLM\SYSTEM\X\Start: " and then the reason.
  rejected.hive = pf::RootKey::local_machine;
  rejected.path = "SYSTEM\\X";
  rejected.name = "Start";
  rejected.reason = "[FAILED] Original state could not be read";
  const cj::ChangeResult already = cj::ChangeResult::of(core::Outcome::already, "Already at requested value");
  const cj::ChangeResult refused = cj::ChangeResult::of(core::Outcome::failed, "Network command failed");
  const SkippedStep skip{"chimney: gone"};
  // A list of skips alone is built by hand, because it must be judged as skipped and not as a
  // success.
  const std::vector<StepOutcome> only_skips = {{skip}, {SkippedStep{"dca: gone"}}};
  struct Case {
    StepOutcome outcome;
    bool succeeded, skipped;
    std::vector<std::string> notes;
    std::string detail;
  };
  // An empty list is neither succeeded nor skipped, so a tweak without steps cannot pass as done.
  // One step that worked beside a skip makes a success that keeps the skip's note. With several
  // failures the first gives the detail: in the row with `refused` before `rejected` the command's
  // text is reported. The last row nests a list in a list, and both the note and the failure
  // inside it still come up.
  const Case cases[] = {
      {{applied}, true, false, {}, ""},
      {{rejected}, false, false, {}, "HKLM\\SYSTEM\\X\\Start: [FAILED] Original state could not be read"},
      {{already}, true, false, {}, ""},
      {{refused}, false, false, {}, "[FAILED] Network command failed"},
      {{true}, true, false, {}, ""},
      {{skip}, false, true, {"chimney: gone"}, ""},
      {{std::vector<StepOutcome>{}}, false, false, {}, ""},
      {{only_skips}, false, true, {"chimney: gone", "dca: gone"}, ""},
      {{std::vector<StepOutcome>{{already}, {skip}}}, true, false, {"chimney: gone"}, ""},
      {{std::vector<StepOutcome>{{skip}, {applied}, {refused}, {rejected}}},
       false,
       false,
       {"chimney: gone"},
       "[FAILED] Network command failed"},
      {{std::vector<StepOutcome>{{applied}, {std::vector<StepOutcome>{{skip}, {rejected}}}}},
       false,
       false,
       {"chimney: gone"},
       "HKLM\\SYSTEM\\X\\Start: [FAILED] Original state could not be read"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(operation_succeeded(c.outcome), c.succeeded) << i;
    // A failed row is not a skipped one: both functions return false for it, so a caller has to
    // ask both to tell the three results apart.
    EXPECT_EQ(operation_skipped(c.outcome), c.skipped) << i;
    EXPECT_EQ(operation_skip_notes(c.outcome), c.notes) << i;
    EXPECT_EQ(operation_failure_detail(c.outcome), c.detail) << i;
  }
}

TEST(NetworkModuleTable, InterruptTweaksChangeNothing) {
  NetworkModule m;
  const std::string affinity =
      "[UNAVAILABLE] NIC interrupt affinity needs a supported device-specific policy and recovery path. No "
      "device settings were changed.";
  const std::string msi =
      "[UNAVAILABLE] NIC MSI configuration is managed by the device driver. Tavrin has no verified "
      "driver-specific override and made no change.";
  // Without arguments both tweaks are asked for. Each refusal gets a line of its own, and the
  // report is not ok, so a caller cannot take it for a change that was made.
  const core::StepReport both = m.apply_interrupt_tweaks();
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.message, affinity + "\n" + msi);
  // The second argument leaves the MSI line out. The affinity refusal stays, even with an explicit
  // number.
  const core::StepReport one = m.apply_interrupt_tweaks(6, false);
  EXPECT_FALSE(one.ok);
  EXPECT_EQ(one.message, affinity);
}

class NetworkModuleTest : public testing::SimTest {
 protected:
  std::string root() { return sim().root(); }
  Json stack() { return sim::stack_state(root()); }
  // Reads the simulated registry directly and not through the module, so a check does not depend
  // on the code it is judging.
  std::optional<pf::RegValue> value(const std::string& path, const std::string& name) {
    return sim::RegistryControl(root()).peek(pf::RootKey::local_machine, path, name);
  }
  // An absent value gives nullopt, which differs from a value of 0. Several tests rely on that to
  // tell "removed" from "set to zero".
  std::optional<std::uint32_t> dword(const std::string& path, const std::string& name) {
    auto v = value(path, name);
    if (!v) return std::nullopt;
    return pf::reg::decode_dword(v->data);
  }
  Json journal_entries() {
    // The journal is opened anew on each call under the module's owner name, so the keys are those
    // recorded at that moment.
    cj::Journal j(nr::OWNER);
    Json keys = Json::array();
    for (const cj::JournalEntry& e : j.document().entries) keys.push_back(e.key);
    return keys;
  }
  // What a restore must put back: the whole registry and stack documents.
  Json machine() {
    // The two Nagle values turn into null when absent, so a restore that leaves a value where
    // there was none shows up as a difference. The last three are dereferenced without a check and
    // must exist on the simulated PC.
    sim::RegistryControl reg(root());
    return Json{
        {"stack", stack()},
        {"nagle", dword(kIfKey, "TcpAckFrequency") ? Json(*dword(kIfKey, "TcpAckFrequency")) : Json()},
        {"nodelay", dword(kIfKey, "TCPNoDelay") ? Json(*dword(kIfKey, "TCPNoDelay")) : Json()},
        {"responsiveness", *dword(kProfileKey, "SystemResponsiveness")},
        {"throttle", *dword(kProfileKey, "NetworkThrottlingIndex")},
        {"ndu", *dword("SYSTEM\\CurrentControlSet\\Services\\Ndu", "Start")}};
  }
  std::size_t calls_of(const std::string& tool) {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& c : sim::tool_calls(root())) n += c.tool == tool;
    return n;
  }
  NetworkModule module;
};

TEST_F(NetworkModuleTest, EveryTweakAppliesAndTheFullRestorePutsEverythingBack) {
  // Taken before the first write; the equality after the restore is judged against this snapshot.
  const Json before = machine();
  // Null settings stand for the whole table of ten tweaks.
  const core::StepReport r = module.apply(nullptr);
  EXPECT_TRUE(r.ok) << r.message;
  const std::vector<std::string> lines = lines_of(r.message);
  // Ten lines for the tweaks and one for the DNS flush.
  ASSERT_EQ(lines.size(), 11u) << r.message;
  EXPECT_EQ(lines[0], kNagleLine);
  // The rest of this line names the Windows build, so just its start is compared here.
  // NetworkModuleBuilds checks the full text.
  EXPECT_TRUE(
      lines[1].starts_with("[OK] Optimize TCP Auto-Tuning \u2014 not applicable on this Windows: chimney: "))
      << lines[1];
  EXPECT_EQ(lines[2],
            "[OK] Network throttle index (state only) (State only: no measurable game effect, nothing to "
            "trade off)");
  EXPECT_EQ(lines[3], "[OK] Set DNS to Cloudflare 1.1.1.1 (lookups only)");
  // A skipped tweak does not spoil the report: `r.ok` above is true although this line says
  // [SKIPPED].
  EXPECT_EQ(lines[8], kUroSkipped);
  EXPECT_EQ(lines[9], "[OK] Disable Network Data Usage monitor (Ndu)");
  EXPECT_EQ(lines[10], kFlushed);
  EXPECT_EQ(dword(kIfKey, "TcpAckFrequency"), 1u);
  EXPECT_EQ(dword(kIfKey, "TCPNoDelay"), 1u);
  EXPECT_EQ(dword(kProfileKey, "SystemResponsiveness"), 10u);
  EXPECT_EQ(stack()["adapters"][0]["ipv6"], false);
  EXPECT_EQ(stack()["heuristics"], "disabled");
  EXPECT_EQ(pf::reg::decode_sz(value(kIfKey, "NameServer")->data), "1.1.1.1,1.0.0.1");
  EXPECT_EQ(dword("SOFTWARE\\Policies\\Microsoft\\Windows\\Psched", "NonBestEffortLimit"), 0u);
  const std::vector<sim::ToolCall> calls = sim::tool_calls(root());
  ASSERT_FALSE(calls.empty());
  // The flush is the last tool run, after the tweak that changes the DNS servers, so the cache is
  // emptied once the new servers are in place.
  EXPECT_EQ(calls.back().tool, "ipconfig");
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"/flushdns"}));

  const core::StepReport back = module.restore(nullptr);
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_EQ(back.message.find("hosts"), std::string::npos) << "no hosts record, no hosts line";
  EXPECT_EQ(machine(), before);
  // machine() does not read NameServer, so it needs a check of its own.
  EXPECT_EQ(pf::reg::decode_sz(value(kIfKey, "NameServer")->data), "");
  // A full restore also clears the journal. An entry left behind would be undone again by a later
  // restore, over whatever the user had set since.
  EXPECT_EQ(journal_entries(), Json::array());
}

TEST_F(NetworkModuleTest, RefusalsChangeNothing) {
  const Json before = machine();
  // A list is no settings object: refused before any adapter is listed.
  const core::StepReport list = module.apply(Json::array({"disable_nagle"}));
  EXPECT_FALSE(list.ok);
  EXPECT_EQ(list.message, "Network settings must be an object.");
  // PowerShell is what would list the adapters, so a count of zero shows that the refusal came
  // first.
  EXPECT_EQ(calls_of("powershell"), 0u);

  const core::StepReport text = module.apply(Json{{"tweaks", "disable_nagle"}});
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.message, "The network optimization selection must be a list.");

  // Elevation is taken away for this one call and given back at once, since the adapter refusal
  // further down must not be hidden by the administrator check.
  sim::set_elevated(root(), false);
  const core::StepReport unelevated = module.apply(Json::object());
  EXPECT_FALSE(unelevated.ok);
  EXPECT_EQ(unelevated.message, core::require_admin("Applying network settings").message);
  sim::set_elevated(root(), true);
  EXPECT_EQ(machine(), before);
  // A refused apply does not flush the DNS cache either.
  EXPECT_EQ(calls_of("ipconfig"), 0u);

  sim::add_stack_adapter(root(), {"Ethernet [2]", "{0D2C4B6A-8E1F-4A3B-9C5D-7E6F8A9B0C1D}", 9});
  // Adding an adapter changes the stack document, so the first snapshot no longer fits and a new
  // one is taken.
  const Json two = machine();
  // This tweak writes under a machine-wide key and needs no adapter itself. It is refused all the
  // same, because the adapter is settled before any tweak runs.
  const core::StepReport ambiguous = module.apply(Json{{"tweaks", {"disable_throttle"}}});
  EXPECT_FALSE(ambiguous.ok);
  EXPECT_EQ(ambiguous.message,
            "[FAILED] Select one active physical network adapter; no network adapter was changed");
  EXPECT_EQ(machine(), two);
  EXPECT_EQ(calls_of("ipconfig"), 0u);
  EXPECT_EQ(journal_entries(), Json::array());
}

TEST_F(NetworkModuleTest, AnUnknownEntryFailsAloneAndTheOthersStillRun) {
  // One unknown name and one entry that is not even text. Both are reported in their place, the
  // number printed as 7, and the valid tweak after them still runs along with the flush.
  const core::StepReport r = module.apply(Json{{"tweaks", {"foo", 7, "disable_nagle"}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "[FAILED] Unknown network optimization: foo\n[FAILED] Unknown network optimization: 7\n" +
                kNagleLine + "\n" + kFlushed);
  EXPECT_EQ(dword(kIfKey, "TcpAckFrequency"), 1u);
}

TEST_F(NetworkModuleTest, AStepThatFailsFailsItsTweakOnlyWithTheJournalsWords) {
  // netsh answers nothing: no prior, so auto-tuning and RSS fail, and the
  // registry tweak beside them still runs.
  sim::script_tool(root(), "netsh", {"", "", 1, 0, false, -1});
  // The fault hits a single value of the profile key, so one step of the throttle tweak is denied
  // while writes to other keys go through.
  sim::RegFault denied;
  denied.op = sim::RegFaultOp::set;
  denied.path = kProfileKey;
  denied.value = "SystemResponsiveness";
  sim::RegistryControl(root()).inject(denied);
  // The report follows the order of the selection, not that of the table: Nagle is first in the
  // table but last here, and its line comes fourth.
  const core::StepReport r =
      module.apply(Json{{"tweaks", {"tcp_autotuning", "disable_throttle", "rss_enable", "disable_nagle"}}});
  EXPECT_FALSE(r.ok);
  const std::vector<std::string> lines = lines_of(r.message);
  ASSERT_EQ(lines.size(), 5u) << r.message;
  EXPECT_EQ(lines[0], "[FAILED] Optimize TCP Auto-Tuning: [FAILED] Original state could not be read");
  // A registry step that fails names the exact value it could not write, while the netsh tweaks
  // have just the journal's reason to give.
  EXPECT_TRUE(lines[1].starts_with("[FAILED] Network throttle index (state only): HKLM\\" + kProfileKey +
                                   "\\SystemResponsiveness: [FAILED] "))
      << lines[1];
  EXPECT_EQ(lines[2],
            "[FAILED] Enable Receive-Side Scaling (RSS): [FAILED] Original state could not be read");
  // The tweak after three failures still runs and reports success, so a failure does not end the
  // apply.
  EXPECT_EQ(lines[3], kNagleLine);
  EXPECT_EQ(lines[4], kFlushed);
}

TEST_F(NetworkModuleTest, AFailedFlushMakesTheApplyFalseWhileTheTweaksStand) {
  // The switch makes the simulated ipconfig report an error, whose text has to reach the user in
  // the last line.
  sim::update_stack(root(), [](nlohmann::json& s) { s["dns_flush_fails"] = true; });
  const core::StepReport r = module.apply(Json{{"tweaks", {"disable_nagle"}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            kNagleLine +
                "\n[FAILED] DNS Cache Flushed: Windows IP Configuration Could not flush the DNS Resolver "
                "Cache: Function failed during execution.");
  // A failed flush makes the report false, but the tweaks made before it are not rolled back.
  EXPECT_EQ(dword(kIfKey, "TcpAckFrequency"), 1u);
}

// The tweaks whose steps depend on the Windows build.
TEST(NetworkModuleBuilds, RetiredTcpParametersAndUroFollowTheBuild) {
  // The build number follows this text directly. The three retired parameters each repeat the
  // whole sentence, as "chimney: ...; dca: ...; netdma: ...".
  const std::string removed = "removed from netsh after Windows 8.1 (build 9600); this PC is build ";
  const std::string unread =
      "the Windows build number could not be read, so support for these parameters cannot be established";
  struct Case {
    const char* profile;
    std::optional<std::uint32_t> build;  // an override of the profile's
    std::string autotuning;
    std::string uro;
  };
  // Build 0 stands for a number that could not be read: the retired parameters are then skipped
  // with a reason of their own, and URO is skipped too. Build 9600 is the last that still takes
  // the three parameters, so its line carries no note. Of the four, only the 24H2 profile gets the
  // URO tweak.
  const Case cases[] = {
      {"win10-19045", std::nullopt,
       "[OK] Optimize TCP Auto-Tuning \u2014 not applicable on this Windows: chimney: " + removed +
           "19045; dca: " + removed + "19045; netdma: " + removed + "19045",
       kUroSkipped},
      {"win11-23h2", 0u,
       "[OK] Optimize TCP Auto-Tuning \u2014 not applicable on this Windows: chimney: " + unread +
           "; dca: " + unread + "; netdma: " + unread,
       kUroSkipped},
      {"win81-9600", std::nullopt, "[OK] Optimize TCP Auto-Tuning", kUroSkipped},
      {"win11-24h2", std::nullopt,
       "[OK] Optimize TCP Auto-Tuning \u2014 not applicable on this Windows: chimney: " + removed +
           "26100; dca: " + removed + "26100; netdma: " + removed + "26100",
       "[OK] Disable UDP Receive Offload (URO)"},
  };
  for (const Case& c : cases) {
    // Each row gets a simulated PC of its own, which is why this is a plain TEST without the
    // fixture.
    testing::ScopedSim machine(c.profile);
    if (c.build) sim::set_os_build(machine.root(), *c.build);
    // Taken after the build override, so the comparison at the end of the loop covers just what
    // the module changed.
    const Json before = sim::stack_state(machine.root());
    NetworkModule m;
    // Apply runs twice, first for URO and then for auto-tuning, and the one restore at the end has
    // to undo both.
    const core::StepReport only_uro = m.apply(Json{{"tweaks", {"disable_uro"}}});
    EXPECT_TRUE(only_uro.ok) << c.profile << ": " << only_uro.message;
    EXPECT_EQ(only_uro.message, c.uro + "\n" + kFlushed) << c.profile;
    const core::StepReport r = m.apply(Json{{"tweaks", {"tcp_autotuning"}}});
    EXPECT_TRUE(r.ok) << c.profile << ": " << r.message;
    EXPECT_EQ(r.message, c.autotuning + "\n" + kFlushed) << c.profile;
    const Json after = sim::stack_state(machine.root());
    // The old build is the one case where the three parameters are really set, so their values are
    // looked up there. Chimney is turned off, while the other two are turned on.
    if (std::string(c.profile) == "win81-9600") {
      EXPECT_EQ(after["tcp"]["chimney"], "disabled");
      EXPECT_EQ(after["tcp"]["dca"], "enabled");
      EXPECT_EQ(after["tcp"]["netdma"], "enabled");
    }
    // Elsewhere the value must still be "enabled", which shows that a skipped tweak touched
    // nothing.
    EXPECT_EQ(after["udp"]["uro"], std::string(c.profile) == "win11-24h2" ? "disabled" : "enabled")
        << c.profile;
    EXPECT_TRUE(m.restore(nullptr).ok) << c.profile;
    EXPECT_EQ(sim::stack_state(machine.root()), before) << c.profile;
  }
}

TEST_F(NetworkModuleTest, ARestoreOfOneOperationUndoesOnlyItAndNeverTheHostsFile) {
  register_hosts_owner();  // as every start path does
  const std::string psched = "SOFTWARE\\Policies\\Microsoft\\Windows\\Psched";
  // This apply runs outside any operation scope. It leaves a registry change and a hosts record
  // that the restore of a single operation must not touch.
  const core::StepReport first = module.apply(Json{{"tweaks", {"qos_optimize"}}, {"pinlist_hosts", true}});
  EXPECT_TRUE(first.ok) << first.message;
  // The tweak, the hosts line and the flush, in that order.
  ASSERT_EQ(lines_of(first.message).size(), 3u) << first.message;
  EXPECT_TRUE(lines_of(first.message)[1].starts_with("[OK] Pinlist Hosts: ")) << first.message;
  ASSERT_TRUE(hosts_record_present());
  cj::ChangeOperation op = cj::ChangeOperation::fresh();
  {
    // Changes made while the scope is alive are filed under the id of `op`. The block ends it
    // before the restore, so the restore itself does not run inside the operation.
    cj::OperationScope scope(&op);
    ASSERT_TRUE(module.apply(Json{{"tweaks", {"disable_nagle"}}}).ok);
  }

  // The key "_operation" limits the restore to the changes with that id; null settings, as used
  // further down, take everything back.
  const core::StepReport one = module.restore(Json{{"_operation", op.id}});
  EXPECT_TRUE(one.ok) << one.message;
  EXPECT_EQ(lines_of(one.message).size(), 2u) << one.message;  // the two values, no hosts line
  // The Nagle values belong to the operation and are gone, while the QoS value from the earlier
  // apply is still in place.
  EXPECT_FALSE(dword(kIfKey, "TcpAckFrequency"));
  EXPECT_EQ(dword(psched, "NonBestEffortLimit"), 0u);
  EXPECT_TRUE(hosts_record_present());

  const core::StepReport all = module.restore(nullptr);
  EXPECT_TRUE(all.ok) << all.message;
  const std::vector<std::string> lines = lines_of(all.message);
  // Two lines, for the QoS value and the hosts file. The Nagle values are not listed again,
  // because the first restore had already taken them out of the journal.
  ASSERT_EQ(lines.size(), 2u) << all.message;
  EXPECT_EQ(lines[0], "[OK] Restored registry|" + psched + "|NonBestEffortLimit");
  EXPECT_TRUE(lines[1].starts_with("[OK] ")) << all.message;
  EXPECT_FALSE(dword(psched, "NonBestEffortLimit"));
  EXPECT_FALSE(hosts_record_present());
}

// status() only reads: the netsh text as it came, the ten tweaks, and the active adapters with the
// GUID that the adapter settings accept.
TEST_F(NetworkModuleTest, StatusListsTheGlobalTcpParametersTheTweaksAndTheAdapters) {
  const Json s = module.status();
  EXPECT_NE(s["tcp_info"].get<std::string>().find("Receive Window Auto-Tuning Level    : normal"),
            std::string::npos)
      << s.dump();
  // The simulated PC runs a build whose netsh no longer lists this parameter.
  EXPECT_EQ(s["tcp_info"].get<std::string>().find("Chimney"), std::string::npos);
  EXPECT_EQ(s["tweaks"].size(), 10u);
  EXPECT_EQ(s["adapters"], Json::parse(R"([{"Name": "Ethernet", "InterfaceIndex": 12, "InterfaceGuid": ")" +
                                       kGuid + "\"}]"));
  sim::script_tool(root(), "netsh", {"", "", 1, 0, false, -1});
  // When netsh fails, the text falls back to a fixed sentence and status() still returns.
  EXPECT_EQ(module.status()["tcp_info"], "Unable to retrieve");
}

TEST_F(NetworkModuleTest, AdapterTweaksRunTheirDefaultsInTableOrder) {
  // An empty object means the defaults, not "nothing". The first three lines come from adapter
  // operations and carry no name, while the eight registry steps after them put the value's name
  // in front.
  const core::StepReport r = module.apply_adapter_tweaks(Json::object());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(lines_of(r.message),
            (std::vector<std::string>{
                "[OK] Change verified", "[OK] Change verified", "[OK] Change verified",
                "[OK] NonBestEffortLimit: [OK] Change verified", "[OK] DODownloadMode: [OK] Change verified",
                "[OK] MaxUserPort: [OK] Change verified", "[OK] TcpTimedWaitDelay: [OK] Change verified",
                "[OK] TcpAckFrequency: [OK] Change verified", "[OK] TCPNoDelay: [OK] Change verified",
                "[OK] TcpDelAckTicks: [OK] Change verified", "[OK] NetbiosOptions: [OK] Change verified"}));
  Json recorded = journal_entries();
  // Both lists are sorted before the comparison, so this checks which changes were recorded; the
  // order of the steps is checked by the lines above.
  std::sort(recorded.begin(), recorded.end());
  // Eleven keys for eleven lines. Adapter changes are filed by GUID and option, registry changes
  // by path and value name. The NetBIOS key has "Tcpip_" in front of the GUID, unlike the TCP
  // interface key.
  Json expected = Json{"adapter|" + kGuid + "|flow_control_off",
                       "adapter|" + kGuid + "|eee_off",
                       "adapter|" + kGuid + "|rsc",
                       "registry|SOFTWARE\\Policies\\Microsoft\\Windows\\Psched|NonBestEffortLimit",
                       "registry|SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DeliveryOptimization\\Config|"
                       "DODownloadMode",
                       "registry|SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters|MaxUserPort",
                       "registry|SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters|TcpTimedWaitDelay",
                       "registry|" + kIfKey + "|TcpAckFrequency",
                       "registry|" + kIfKey + "|TCPNoDelay",
                       "registry|" + kIfKey + "|TcpDelAckTicks",
                       "registry|SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_" +
                           kGuid + "|NetbiosOptions"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded, expected);
  const Json a = stack()["adapters"][0];
  EXPECT_EQ(a["advanced"][0]["RegistryValue"], Json::array({"1"})) << "interrupt moderation is left";
  EXPECT_EQ(a["advanced"][3]["RegistryValue"], Json::array({"512"})) << "the buffers are left";
  EXPECT_EQ(a["lso"]["IPv4Enabled"], true) << "LSO is left";
  // RSC is switched off for both address families by the one journal entry "rsc".
  EXPECT_EQ(a["rsc"], (Json{{"IPv4Enabled", false}, {"IPv6Enabled", false}}));

  // The other options are switched off here, so this second call adds just the buffers and LSO to
  // the changes already in the journal.
  const core::StepReport chosen =
      module.apply_adapter_tweaks(adapter_options(Json{{"max_buffers", true}, {"lso_off", true}}));
  EXPECT_TRUE(chosen.ok) << chosen.message;
  EXPECT_EQ(lines_of(chosen.message).size(), 3u) << chosen.message;
  EXPECT_EQ(stack()["adapters"][0]["advanced"][4]["RegistryValue"], Json::array({"2048"}));
  // One restore undoes the defaults and the chosen options together.
  EXPECT_TRUE(module.restore(nullptr).ok);
  EXPECT_EQ(stack()["adapters"][0]["rsc"], (Json{{"IPv4Enabled", true}, {"IPv6Enabled", true}}));
}

TEST_F(NetworkModuleTest, AdapterTweaksRefusals) {
  // The shape of the settings is checked before anything else is done with them. Null, in the next
  // call, is accepted as settings and gets as far as the administrator check.
  EXPECT_EQ(module.apply_adapter_tweaks(Json::array({1})).message, "Adapter settings must be an object");
  sim::set_elevated(root(), false);
  EXPECT_EQ(module.apply_adapter_tweaks(nullptr).message,
            core::require_admin("Applying adapter settings").message);
  sim::set_elevated(root(), true);
  // With two active adapters and no GUID in the settings there is no single target, and the call
  // refuses instead of picking one.
  sim::add_stack_adapter(root(), {"Ethernet [2]", "{0D2C4B6A-8E1F-4A3B-9C5D-7E6F8A9B0C1D}", 9});
  const core::StepReport two = module.apply_adapter_tweaks(Json::object());
  EXPECT_FALSE(two.ok);
  EXPECT_EQ(two.message,
            "[FAILED] Select one active physical network adapter; no network adapter was changed");
  EXPECT_EQ(journal_entries(), Json::array());
  // The adapter the settings name is the one changed.
  const core::StepReport named = module.apply_adapter_tweaks(
      adapter_options(Json{{"adapter_guid", "{0d2c4b6a-8e1f-4a3b-9c5d-7e6f8a9b0c1d}"}, {"eee_off", true}}));
  EXPECT_TRUE(named.ok) << named.message;
  // The GUID was given in lower case and still matched. The journal key uses the adapter's own
  // spelling, so one adapter does not end up under two keys. The single entry also shows that the
  // first adapter was left alone.
  EXPECT_EQ(journal_entries(), Json::array({"adapter|{0D2C4B6A-8E1F-4A3B-9C5D-7E6F8A9B0C1D}|eee_off"}));
}

// A journal whose protected record the protection check refuses fails each
// adapter step with its words, and nothing is changed.
TEST_F(NetworkModuleTest, AdapterStepsTheJournalRefusesFailWithItsWords) {
  // This apply makes the journal write its record, so that there is a file whose owner can be
  // changed.
  ASSERT_TRUE(module.apply(Json{{"tweaks", {"qos_optimize"}}}).ok);
  const std::string record =
      core::recovery_store::directory(true) + "\\" + std::string(nr::OWNER) + "_owned_changes.json";
  // Ownership passes to the ordinary user, who could then edit what an elevated restore would
  // write back. The journal refuses such a record.
  ASSERT_EQ(sim::files_control::set_owner(record, testing::kProfileUserSid), 0u);
  // Taken after the first apply, so the comparison covers the adapter call alone.
  const Json before = stack();
  const core::StepReport r = module.apply_adapter_tweaks(Json::object());
  EXPECT_FALSE(r.ok);
  const std::vector<std::string> lines = lines_of(r.message);
  // Each of the eleven default steps asks the journal and fails for itself; the first refusal does
  // not cut the list short.
  ASSERT_EQ(lines.size(), 11u) << r.message;
  EXPECT_EQ(lines[0], "[FAILED] A protected object has an untrusted owner");
  EXPECT_EQ(lines[10], "[FAILED] NetbiosOptions: [FAILED] A protected object has an untrusted owner");
  EXPECT_EQ(stack(), before);
  // A change that cannot be recorded is not made, since it could not be undone later.
  EXPECT_FALSE(dword(kIfKey, "TcpDelAckTicks"));
}

TEST_F(NetworkModuleTest, PerInterfaceTcpValuesOnEveryInterfaceWithAnAddress) {
  // Returns whether it worked and the lines to show. The count in the line is the number of
  // interfaces that have an address, one on this PC.
  auto [ok, lines] = apply_per_interface_tcp();
  EXPECT_TRUE(ok);
  EXPECT_EQ(lines, std::vector<std::string>{"[OK] TcpAckFrequency=1 / TCPNoDelay on 1 interface(s)"});
  // The same key as kIfKey with the GUID in lower case. Registry key names ignore case, so it
  // reads the same values.
  const std::string lower =
      "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
      "{6f1c2a4e-7d3b-4c59-9a1e-2b8d4f0c3e71}";
  EXPECT_EQ(dword(lower, "TcpDelAckTicks"), 0u);
  // Without its DHCP address the interface no longer counts as active. With none left the function
  // reports a failure, not a success over zero interfaces.
  sim::RegistryControl(root()).erase_value(pf::RootKey::local_machine, lower, "DhcpIPAddress");
  auto [none, why] = apply_per_interface_tcp();
  EXPECT_FALSE(none);
  EXPECT_EQ(why, std::vector<std::string>{
                     "[FAILED] No active TCP interfaces were available for the latency optimization"});
}

// The learning engine's A/B job and learned tweak apply these three in a
// trial of their own; restoring the trial leaves every key as it was.
TEST_F(NetworkModuleTest, AnOwnedTrialOfTheLearnedTweaksRestoresEveryKey) {
  const Json before = machine();
  // The trial runs the module's apply under an operation of its own, so its changes can be told
  // apart from others in the journal and undone by themselves.
  learn::experiment::OwnedTrial trial(module, kModuleKey);
  const core::ActionOutcome applied =
      trial.apply(Json{{"tweaks", {"disable_nagle", "tcp_autotuning", "disable_throttle"}}});
  EXPECT_TRUE(applied.ok) << applied.message;
  // The receipts tie the trial to the changes it made. An empty list would mean that the restore
  // below had nothing to go by.
  EXPECT_FALSE(trial.operation().receipts.empty());
  // Without this check the equality after the restore would also hold if apply had changed
  // nothing.
  EXPECT_NE(machine(), before);
  EXPECT_TRUE(learn::experiment::restore(trial).ok);
  EXPECT_EQ(machine(), before);
  // The trial leaves no journal entry behind, so a later restore of the module has nothing of it
  // to undo.
  EXPECT_EQ(journal_entries(), Json::array());
}

}  // namespace
}  // namespace tavrin::net::network

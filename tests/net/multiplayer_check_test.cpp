// The multiplayer connection check against the simulated PC: the switch row
// for every form of DisabledComponents, the Teredo, policy, IP Helper,
// binding and hosts rows with the network journal's view of each, the
// summary, and the repair with its refusals, its journaled writes and their
// restore.
#include "net/multiplayer_check.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/elevation.h"
#include "core/recovery_store.h"
#include "core/text.h"
#include "net/hosts_file.h"
#include "net/network_recovery.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::net::multiplayer_check {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace reg = tavrin::platform::reg;
using core::Json;

// The id that the finding and repair ids carry for the simulated PC's first adapter, titled
// "Ethernet" in its row. Finding ids keep this upper-case form, while journal keys hold it in
// lower case.
const std::string kGuid = "{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}";
// Ends the found text when the origin is Origin::other and the setting is off. The recorded and
// unreadable origins don't carry it, so a row never blames another program without a readable
// journal.
const std::string kNotTavrin =
    "Tavrin did not make this change; another program or a script did (tweak tools commonly turn this off).";
// Action text of a row whose setting is already in the journal. It comes with by_tavrin true and
// no repair.
const std::string kAgain =
    "Tavrin put this back before and something changed it again, so it offers no repair now. Use Restore "
    "previous settings in this panel first, then run the check again.";
// Action text when the journal can't be read. It comes with by_tavrin null, since nobody can be
// named, and no repair.
const std::string kNoRecord =
    "Tavrin could not read its own change record, so it offers no repair now. Try again after restarting "
    "Tavrin.";
// Middle part of the action text for the repairable switch row. What the repair does comes before
// it and the restart notice after it.
const std::string kAsks =
    "It asks first and records the current value, so Restore previous settings in this panel (or Restore "
    "everything) puts it back.";

// Builds the read result for a DWORD without touching a registry. The 64-bit parameter lets a case
// pass 0xFFFFFFFF as a positive number, distinct from -1, which no DWORD can hold and which the
// row must report as unknown.
core::RegistryRead dword_read(std::int64_t v) {
  core::RegistryRead r;
  r.state = core::READ_VALUE;
  r.value = v;
  r.type = reg::type_dword;
  return r;
}

// Feeds hand-made reads and origins straight to components_finding, so neither the simulated
// registry nor the journal takes part. The table covers the plain cases; the checks after it cover
// the full record, the repair target and the three origins.
TEST(MultiplayerSwitchRow, EveryFormOfTheValue) {
  core::RegistryRead absent;
  absent.state = core::READ_ABSENT;
  // Left in its default state, which the row must report as unknown and not as an absent value,
  // because absent means Windows' default.
  core::RegistryRead unreadable;
  // A string that looks like a number. The row must go by the stored type and not parse it,
  // otherwise "255" would be taken for 0xFF and offered a repair.
  core::RegistryRead text;
  text.state = core::READ_VALUE;
  text.value = std::string("255");
  text.type = reg::type_sz;
  struct Case {
    core::RegistryRead read;
    const char* status;
    std::string found;
  };
  const std::vector<Case> cases = {
      {absent, "ok", "At Windows' default: IPv6 and its tunnels are allowed."},
      {dword_read(0), "ok", "At Windows' default: IPv6 and its tunnels are allowed."},
      {unreadable, "unknown", "Tavrin could not read this setting, so it changes nothing here."},
      {text, "unknown", "Tavrin could not read this setting, so it changes nothing here."},
      {dword_read(-1), "unknown", "Tavrin could not read this setting, so it changes nothing here."},
      {dword_read(0x20), "ok",
       "Set to prefer IPv4 over IPv6. IPv6 and Teredo stay available; this is the setting Microsoft "
       "recommends "
       "instead of turning IPv6 off."},
      {dword_read(0x6), "ok",
       "Some IPv6 transition interfaces Windows no longer uses by default are off (value 0x6). Teredo and "
       "IPv6 on "
       "your adapters are not affected."},
      {dword_read(0x10), "attention",
       "IPv6 is off on your network adapters (DisabledComponents = 0x10). " + kNotTavrin},
  };
  // With Origin::other, a repair is present exactly when the status is attention, and by_tavrin is
  // false for the ok and unknown rows too.
  for (const Case& c : cases) {
    const Json row = to_json(components_finding(c.read, Origin::other));
    EXPECT_EQ(row["status"], c.status) << c.found;
    EXPECT_EQ(row["found"], c.found);
    EXPECT_EQ(row["repair"].is_null(), std::string(c.status) != "attention");
    EXPECT_EQ(row["by_tavrin"], false);
  }
  const std::string why =
      "Microsoft does not recommend turning off IPv6 or its parts: some Windows components may stop working, "
      "and "
      "Microsoft recommends 'prefer IPv4 over IPv6' instead. Xbox network games on PC use Teredo for "
      "multiplayer "
      "and party chat when there is no native IPv6.";
  // Comparing dumped text checks the order of the keys as well as their values. The target is 0
  // although 0xFF includes the 0x20 "prefer IPv4" bit: with everything set, that bit is not taken
  // as a separate choice to keep. Compare 0x21 below.
  EXPECT_EQ(to_json(components_finding(dword_read(0xFF), Origin::other)).dump(),
            Json({{"id", "ipv6_components"},
                  {"title", "IPv6 and Teredo switch (registry)"},
                  {"status", "attention"},
                  {"found",
                   "IPv6 is off on your network adapters; Teredo and the other IPv6 tunnels are off "
                   "(DisabledComponents = 0xFF). " +
                       kNotTavrin},
                  {"why", why},
                  {"action", "Tavrin can put this back to Windows' default. " + kAsks +
                                 " A restart is needed before it takes effect."},
                  {"repair",
                   {{"id", "ipv6_components"},
                    {"label", "Turn IPv6 and Teredo back on (registry)"},
                    {"target", 0},
                    {"restart", true}}},
                  {"by_tavrin", false}})
                .dump());
  // The extra sentence belongs to this one value; 0xFF above gets the plain text.
  EXPECT_EQ(components_finding(dword_read(0xFFFFFFFF), Origin::other).why,
            why + " This exact value also delays Windows startup by about five seconds (Microsoft).");
  // 0x21 is 0x20 (prefer IPv4) plus 0x01 (tunnels off). The repair clears only the part that
  // blocks, so its target is 0x20, which is 32, and the action text tells the user what is kept.
  const Finding prefer = components_finding(dword_read(0x21), Origin::other);
  ASSERT_TRUE(prefer.repair);
  EXPECT_EQ(prefer.repair->target, 32);
  EXPECT_NE(prefer.action.find(" and keeps 'prefer IPv4', which was set. "), std::string::npos);
  // The system's own key recorded, or its record unreadable: no repair.
  const Finding again = components_finding(dword_read(0x11), Origin::recorded);
  EXPECT_EQ(again.by_tavrin, true);
  EXPECT_EQ(again.action, kAgain);
  EXPECT_FALSE(again.repair);
  // 0x11 is 0x10 (adapters) plus 0x01 (tunnels), so both phrases appear. The sentence blaming
  // another program is gone because the origin is recorded.
  EXPECT_EQ(again.found,
            "IPv6 is off on your network adapters; Teredo and the other IPv6 tunnels are off "
            "(DisabledComponents = 0x11).");
  const Finding none = components_finding(dword_read(0x11), Origin::unreadable);
  // Empty rather than false: without a readable journal the row may neither claim the change nor
  // deny it.
  EXPECT_EQ(none.by_tavrin, std::nullopt);
  EXPECT_EQ(none.action, kNoRecord);
  EXPECT_FALSE(none.repair);
}

// Checks the name test first, then the parser that applies it to hosts file text.
TEST(MultiplayerHostsNames, TeredoServerNamesAndTheHostsLines) {
  // Two forms match, whatever the case: win10.ipv6.microsoft.com itself or a name below it, and a
  // whole label "teredo" with at least one more label after it, at the start or after a dot.
  for (const char* yes :
       {"win10.ipv6.microsoft.com", "WIN10.ipv6.Microsoft.com", "x.win10.ipv6.microsoft.com",
        "teredo.ipv6.example.net", "a.teredo.b", "Teredo.x-1"})
    EXPECT_TRUE(is_teredo_server_name(yes)) << yes;
  // Near misses, one for each rule: a longer first label that only ends in the right text, a
  // "teredo" with nothing after it, with or without the dot, an underscore in the tail, and a name
  // with no Teredo label.
  for (const char* no : {"xwin10.ipv6.microsoft.com", "myteredo.example.net", "teredo.", "teredo",
                         "teredo.a_b", "example.net"})
    EXPECT_FALSE(is_teredo_server_name(no)) << no;
  // 157 characters long, to go past the 100-character cut checked below.
  const std::string long_name = "teredo." + std::string(150, 'a');
  // Each line tests a parsing rule: a commented line is skipped, a trailing comment is dropped,
  // and the first word is taken as the address, so teredo.first.word is not reported. The fourth
  // line repeats a name in other letter case and holds several names; the last has no line end.
  // Both CRLF and LF occur.
  const auto names = hosts_teredo_names(
      "# teredo.commented.out\r\n0.0.0.0 Teredo.IPv6.Example.net # lab\r\n"
      "teredo.first.word 127.0.0.1\r\n127.0.0.1 localhost teredo.ipv6.example.net " +
      long_name + "\n0.0.0.0 win10.ipv6.microsoft.com");
  // Four matching names give three results: the repeated one is reported once, in lower case, and
  // the order is that of first appearance.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "teredo.ipv6.example.net");
  EXPECT_EQ(names[1], long_name.substr(0, 100));
  EXPECT_EQ(names[2], "win10.ipv6.microsoft.com");
}

// Runs the check against the simulated PC. The helpers set up registry, network stack and journal
// behind the check's back, and each later call to local_findings, check or repair sees the state
// they left. State builds up within a test, so later steps depend on earlier ones.
class MultiplayerCheck : public testing::SimTest {
 protected:
  const std::string& root() { return sim().root(); }
  sim::RegistryControl registry() { return sim::RegistryControl(root()); }
  // Writes under HKEY_LOCAL_MACHINE without a journal entry, which makes the change look like
  // another program's.
  void poke(const char* path, const char* name, const pf::RegValue& v) {
    registry().poke(pf::RootKey::local_machine, path, name, v);
  }
  // Changes only the configured type. The reported status stays "qualified", so a row can say that
  // Teredo is turned off and still show that status.
  void teredo(const std::string& type) {
    sim::update_stack(root(), [&](nlohmann::json& s) { s["teredo"]["Type"] = type; });
  }
  // Switches IPv6 on the first adapter, the one kGuid names.
  void binding(bool on) {
    sim::update_stack(root(), [&](nlohmann::json& s) { s["adapters"][0]["ipv6"] = on; });
  }
  // Replaces the whole network journal with the given document as it stands, so a test can also
  // plant one with a schema the reader rejects.
  void put_doc(const Json& doc) {
    core::recovery_store::atomic_protected_json(
        pf::winpath::join(core::recovery_store::directory(true), "network_owned_changes.json"), doc);
  }
  // A finished journal entry: a single intent that led from prior to expected, with nothing
  // pending. A null prior stands for a value that was absent before.
  static Json row(const Json& prior, const Json& expected) {
    return Json{
        {"prior", prior},
        {"expected", expected},
        {"intents", Json::array({Json{{"operation", nullptr}, {"before", prior}, {"after", expected}}})},
        {"pending", false}};
  }
  // Copies the rows, so the map outlives the vector. Looking up a missing id with [] adds an empty
  // Finding instead of failing, so tests compare its text or status to notice a missing row.
  static std::map<std::string, Finding> by_id(const std::vector<Finding>& rows) {
    std::map<std::string, Finding> out;
    for (const Finding& f : rows) out.emplace(f.id, f);
    return out;
  }
  // Keeps the order of the rows, which the tests check as part of the result.
  static std::vector<std::string> ids(const std::vector<Finding>& rows) {
    std::vector<std::string> out;
    for (const Finding& f : rows) out.push_back(f.id);
    return out;
  }
};

TEST_F(MultiplayerCheck, AStockPcFindsNothingAndNamesNoAddress) {
  const std::vector<Finding> rows = local_findings();
  // Exactly four rows: the policy and hosts rows appear only when there is something to report.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"ipv6_components", "teredo", "ip_helper", "ipv6_binding"}));
  auto r = by_id(rows);
  EXPECT_EQ(r["ipv6_components"].found, "At Windows' default: IPv6 and its tunnels are allowed.");
  EXPECT_EQ(r["teredo"].found, "Teredo is set to Windows' default. Status now: qualified.");
  EXPECT_EQ(r["ip_helper"].found, "IP Helper starts automatically (Windows' default).");
  EXPECT_EQ(r["ipv6_binding"].found, "IPv6 is on for your active network adapters.");
  // Passing true adds the UPnP row at the end; with false the result holds the local rows only.
  const Json result = check(true);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["repairable"], Json::array());
  EXPECT_EQ(result["summary"], "Nothing found that blocks multiplayer connections.");
  const Json upnp = result["findings"].back();
  EXPECT_EQ(upnp["id"], "upnp");
  EXPECT_EQ(upnp["status"], "ok");
  EXPECT_EQ(
      upnp["found"],
      "Your router answered as a UPnP internet gateway, so games that use UPnP can ask it to open ports. It "
      "has a public internet address (no double NAT).");
  // Matches any dotted IPv4 address in the whole result. The UPnP row says that the router has a
  // public address but must not show it.
  const std::regex address(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  EXPECT_FALSE(std::regex_search(result.dump(), address)) << result.dump();
}

TEST_F(MultiplayerCheck, TeredoPolicyAndIpHelperRows) {
  teredo("Disabled");
  // The spaces around the policy text must be ignored for it to count as turning Teredo off.
  poke(TEREDO_POLICY_KEY, "Teredo_State", reg::sz_value("  Disabled State  "));
  std::vector<Finding> rows = local_findings();
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"ipv6_components", "teredo", "teredo_policy", "ip_helper",
                                                 "ipv6_binding"}));
  auto r = by_id(rows);
  // The row still needs attention, but a repair of the setting would not help while the policy
  // overrides it, so none is offered.
  EXPECT_EQ(r["teredo"].status, Status::attention);
  EXPECT_EQ(r["teredo"].found, "Teredo is turned off. Status now: qualified. " + kNotTavrin);
  EXPECT_EQ(
      r["teredo"].action,
      "A Windows policy turns Teredo off (see the Teredo policy row), so Tavrin offers no repair here.");
  EXPECT_FALSE(r["teredo"].repair);
  EXPECT_EQ(r["teredo_policy"].found, "A Windows policy turns Teredo off.");

  // Teredo itself is still disabled here. A policy that doesn't turn it off is only information,
  // and the repair comes back on the Teredo row.
  poke(TEREDO_POLICY_KEY, "Teredo_State", reg::sz_value("Client"));
  r = by_id(local_findings());
  EXPECT_EQ(r["teredo_policy"].status, Status::info);
  EXPECT_EQ(r["teredo_policy"].found, "A Windows policy sets Teredo to 'Client'.");
  ASSERT_TRUE(r["teredo"].repair);
  EXPECT_EQ(to_json(r["teredo"])["repair"], (Json{{"id", "teredo"},
                                                  {"label", "Set Teredo back to Windows' default"},
                                                  {"target", "Default"},
                                                  {"restart", false}}));
  // A DWORD where a string belongs: the policy row stays and says it can't be read, rather than
  // vanishing as if no policy existed.
  poke(TEREDO_POLICY_KEY, "Teredo_State", reg::dword_value(1));
  EXPECT_EQ(by_id(local_findings())["teredo_policy"].found, "A Teredo policy exists but could not be read.");

  // One start type and the row it must give. An empty value stands for a missing Start value.
  struct Start {
    std::optional<std::uint32_t> value;
    Status status;
    std::string found;
    bool repair;
  };
  // Manual start is only information and yet has a repair, so a repair does not depend on the
  // attention status here. An unknown type such as 7 is shown but left alone.
  for (const Start& s : std::vector<Start>{
           {2, Status::ok, "IP Helper starts automatically (Windows' default).", false},
           {3, Status::info, "IP Helper is set to start manually. " + kNotTavrin, true},
           {4, Status::attention, "IP Helper is disabled. " + kNotTavrin, true},
           {7, Status::info, "IP Helper has an unusual start type (7).", false},
           {std::nullopt, Status::unknown, "The IP Helper service was not found.", false},
       }) {
    // Each case overwrites the one before. The last removes the Start value, which is enough for
    // the row to say that the service was not found.
    if (s.value)
      poke(IPHLPSVC_KEY, "Start", reg::dword_value(*s.value));
    else
      registry().erase_value(pf::RootKey::local_machine, IPHLPSVC_KEY, "Start");
    const Finding f = by_id(local_findings())["ip_helper"];
    EXPECT_EQ(f.status, s.status) << s.found;
    EXPECT_EQ(f.found, s.found);
    ASSERT_EQ(f.repair.has_value(), s.repair) << s.found;
    if (s.repair) {
      EXPECT_EQ(to_json(f)["repair"], (Json{{"id", "ip_helper"},
                                            {"label", "Start IP Helper automatically again"},
                                            {"target", 2},
                                            {"restart", true}}));
    }
  }
}

// Turns off all four settings once, then swaps only the journal, so the differences in origin,
// action and repair come from the journal alone.
TEST_F(MultiplayerCheck, TheJournalDecidesWhoMadeTheChange) {
  poke(TCPIP6_PARAMS, "DisabledComponents", reg::dword_value(0xFF));
  teredo("Disabled");
  poke(IPHLPSVC_KEY, "Start", reg::dword_value(4));
  binding(false);
  // An unreadable record: no repair anywhere, and nobody is named.
  put_doc(Json{{"schema", 99}});
  // All four rows need attention at this point; the filter leaves out any row whose action text
  // would be about something else.
  for (const Finding& f : local_findings()) {
    if (f.status != Status::attention) continue;
    EXPECT_FALSE(f.repair) << f.id;
    EXPECT_EQ(f.by_tavrin, std::nullopt) << f.id;
    EXPECT_EQ(f.action, kNoRecord) << f.id;
  }
  // The switch's key and the adapter's binding recorded: the system's own change.
  put_doc(Json{{"schema", 1},
               {"entries",
                {{std::string("registry|") + TCPIP6_PARAMS + "|DisabledComponents", row(nullptr, 0)},
                 {"adapter|" + core::text::lower(kGuid) + "|ipv6", row(true, false)}}}});
  // The journal expects 0 but the registry holds 0xFF. The entry still counts: a recorded setting
  // that was changed again is not offered for repair a second time.
  auto r = by_id(local_findings());
  EXPECT_EQ(r["ipv6_components"].by_tavrin, true);
  EXPECT_EQ(r["ipv6_components"].action, kAgain);
  EXPECT_FALSE(r["ipv6_components"].repair);
  // The finding id has the adapter id in upper case and the journal key has it in lower case, so
  // the lookup must not depend on case.
  const Finding& own = r["ipv6_binding:" + kGuid];
  EXPECT_EQ(own.found, "IPv6 is off on this adapter. Tavrin's own 'Disable IPv6' setting did this.");
  EXPECT_EQ(own.by_tavrin, true);
  EXPECT_FALSE(own.repair);
  // Teredo has no entry in this journal, so its repair stays: the origin is decided for each
  // setting, not for the journal as a whole.
  EXPECT_TRUE(r["teredo"].repair);
  // No record of the binding: a repair is offered.
  put_doc(Json{{"schema", 1}, {"entries", Json::object()}});
  const Json result = check(false);
  // Ids in the order of the rows. The binding id carries the adapter id, so a repair request can
  // name one adapter.
  EXPECT_EQ(result["repairable"],
            (Json::array({"ipv6_components", "teredo", "ip_helper", "ipv6_binding:" + kGuid})));
  EXPECT_EQ(result["summary"], "4 things may affect multiplayer connections.");
  const Json adapter = result["findings"][3];
  EXPECT_EQ(adapter["title"], "IPv6 on Ethernet");
  EXPECT_EQ(adapter["repair"], (Json{{"id", "ipv6_binding:" + kGuid},
                                     {"label", "Turn IPv6 back on for Ethernet"},
                                     {"target", true},
                                     {"restart", false}}));
}

TEST_F(MultiplayerCheck, NoAdapterAndTheHostsFile) {
  // With no connected adapter, the binding row falls back to the bare id without an adapter id and
  // to the status unknown.
  sim::update_stack(root(), [](nlohmann::json& s) {
    for (nlohmann::json& a : s["adapters"]) a["Status"] = "Disconnected";
  });
  testing::put(network::HOSTS_FILE, "127.0.0.1 localhost\r\n0.0.0.0 teredo.ipv6.example.net # lab\r\n");
  const Json result = check(false);
  const Json& rows = result["findings"];
  // The four usual rows plus the hosts row.
  ASSERT_EQ(rows.size(), 5u) << result.dump();
  EXPECT_EQ(rows[3]["id"], "ipv6_binding");
  EXPECT_EQ(rows[3]["status"], "unknown");
  EXPECT_EQ(rows[3]["found"], "No active network adapter was found, or Windows did not list them.");
  EXPECT_EQ(rows[4]["id"], "hosts_teredo");
  EXPECT_EQ(rows[4]["found"],
            "Your hosts file redirects teredo.ipv6.example.net, Microsoft's Teredo server name.");
  // Two rows are not ok, but the unknown binding row is not counted: only the hosts row needs
  // attention. The noun and verb follow the count.
  EXPECT_EQ(result["summary"], "1 thing may affect multiplayer connections.");
  // Past the size cap the file is not read at all.
  testing::put(network::HOSTS_FILE,
               "0.0.0.0 teredo.ipv6.example.net\r\n" + std::string(MAX_HOSTS_CHECK_BYTES, '#'));
  // The redirect is on the first line, so reading just the part below the cap would still find it.
  // Four rows show that the oversized file gives no hosts row.
  EXPECT_EQ(check(false)["findings"].size(), 4u);
}

// Every call here must leave ok false, from a malformed request through missing rights to items
// with nothing to repair.
TEST_F(MultiplayerCheck, RepairRefusals) {
  // Only a non-empty array is a choice. The bare string "teredo" is a known id but is refused like
  // null, an empty array and an object.
  for (const Json& items : {Json(), Json::array(), Json("teredo"), Json::object()}) {
    const RepairResult r = repair(items);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "[REFUSED] Choose what to repair first.");
    EXPECT_FALSE(r.restart);
  }
  sim::set_elevated(root(), false);
  // A well-formed request, so the missing administrator rights are what stops it. The expected
  // reason comes from require_admin itself, so the two texts can't drift apart.
  const RepairResult unelevated = repair(Json::array({"ip_helper"}));
  EXPECT_FALSE(unelevated.ok);
  EXPECT_EQ(unelevated.message,
            "[FAILED] " + core::require_admin("Repairing multiplayer connection settings").message);
  sim::set_elevated(root(), true);
  // On a stock PC IP Helper is already at its default, so a known id is refused under its title.
  // An unknown id is echoed, cut from 70 to 60 characters. The closing line appears because no
  // item was written.
  const RepairResult nothing = repair(Json::array({"ip_helper", std::string(70, 'x')}));
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(
      nothing.message,
      "[REFUSED] IP Helper service: nothing to repair here (already at the default, changed by Tavrin, or "
      "not something Tavrin changes).\n[REFUSED] " +
          std::string(60, 'x') +
          ": nothing to repair here (already at the default, changed by Tavrin, or not something Tavrin "
          "changes).\nNothing to repair was changed.");
}

TEST_F(MultiplayerCheck, RepairsGoThroughTheNetworkJournalAndRestore) {
  teredo("Disabled");
  poke(IPHLPSVC_KEY, "Start", reg::dword_value(4));
  poke(TCPIP6_PARAMS, "DisabledComponents", reg::dword_value(0x21));
  // The repeated id is repaired once and gives one line. The number 5 is refused on its own line
  // and makes ok false, although the Teredo repair was written.
  RepairResult r = repair(Json::array({"teredo", "teredo", 5}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "[OK] Set Teredo back to Windows' default\n[REFUSED] An item that is not a name was ignored.");
  EXPECT_EQ(sim::stack_state(root())["teredo"]["Type"], "Default");

  // The result lines follow the order of the request, not that of the rows, where the switch comes
  // before IP Helper.
  r = repair(Json::array({"ip_helper", "ipv6_components"}));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.restart);
  EXPECT_EQ(
      r.message,
      "[OK] Start IP Helper automatically again (takes effect after a restart)\n[OK] Turn IPv6 and Teredo "
      "back on (registry) (takes effect after a restart)");
  // 0x21 became 0x20, so the "prefer IPv4" part survived the repair.
  EXPECT_EQ(registry().peek(pf::RootKey::local_machine, TCPIP6_PARAMS, "DisabledComponents"),
            reg::dword_value(32));
  // The check now reports the system's own change when something turns it off again.
  poke(IPHLPSVC_KEY, "Start", reg::dword_value(4));
  // The repair above left an entry in the journal, so the same value 4 that was first repairable
  // now counts as changed again.
  const Finding again = by_id(local_findings())["ip_helper"];
  EXPECT_EQ(again.by_tavrin, true);
  EXPECT_EQ(again.action, kAgain);
  // Returns the value to what the repair wrote, so the restore below starts from the state the
  // repair left.
  poke(IPHLPSVC_KEY, "Start", reg::dword_value(2));
  // The network module's restore puts every prior value back.
  EXPECT_TRUE(network_recovery::restore().ok);
  // The prior values are those from before the repairs: 4, 0x21 and Disabled, not Windows'
  // defaults.
  EXPECT_EQ(registry().peek(pf::RootKey::local_machine, IPHLPSVC_KEY, "Start"), reg::dword_value(4));
  EXPECT_EQ(registry().peek(pf::RootKey::local_machine, TCPIP6_PARAMS, "DisabledComponents"),
            reg::dword_value(0x21));
  EXPECT_EQ(sim::stack_state(root())["teredo"]["Type"], "Disabled");

  // An adapter that goes away before its write: a failed line naming it, nothing changed.
  binding(false);
  // The adapter is still there when the findings are made, so the item passes the "nothing to
  // repair" check and fails only at the write. That is why the line says FAILED and not REFUSED.
  sim::vanish_before_write(root(), kGuid);
  r = repair(Json::array({"ipv6_binding:" + kGuid}));
  EXPECT_FALSE(r.ok);
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(r.message.rfind("[FAILED] Turn IPv6 back on for Ethernet: ", 0), 0u) << r.message;
  // No restart is asked for, since nothing was written.
  EXPECT_FALSE(r.restart);
}

}  // namespace
}  // namespace tavrin::net::multiplayer_check

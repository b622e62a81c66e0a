// The network change journal against the simulated PC's network stack: the
// readers of the tools' output, the adapter selection and its scope, each
// kind of resource with its journaled change and exact restore, the registry
// allow-list and owned writes, and the restore that rebuilds every resource
// from its recorded key alone.
#include "net/network_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/recovery_store.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::net::network_recovery {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace wp = tavrin::platform::winpath;
using core::Outcome;

// The simulated stack starts with this adapter alone, as "Ethernet" with index 12; kSecond exists
// only in tests that call add_second. Journal keys carry the identity in this spelling, upper case
// with braces, so the key strings built below must use it too.
const std::string kGuid = "{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}";
const std::string kSecond = "{0D2C4B6A-8E1F-4A3B-9C5D-7E6F8A9B0C1D}";
// The trailing backslash is needed because the tests append the adapter identity directly.
const std::string kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

TEST(NetworkRecoveryParse, GuidFormAndAdapterRows) {
  // Case is ignored and each brace is optional on its own, so a string with only the opening or
  // only the closing one still passes.
  for (const char* ok : {"6f1c2a4e-7d3b-4c59-9a1e-2b8d4f0c3e71", "{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}",
                         "{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71", "6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}"})
    EXPECT_TRUE(is_guid(ok)) << ok;
  // Doubled braces, missing hyphens, a last group one digit short and a trailing space all fail:
  // the whole string has to match, not just a part of it.
  for (const char* bad :
       {"", "{}", "not-a-guid", "6f1c2a4e7d3b4c599a1e2b8d4f0c3e71", "{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E7}",
        "{{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}}", "6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71 "})
    EXPECT_FALSE(is_guid(bad)) << bad;

  const AdapterRow one{"Ethernet", 12, kGuid};
  // PowerShell's ConvertTo-Json writes a single piped object without an array around it, so a bare
  // object must read as a list of one row.
  EXPECT_EQ(parse_adapters(R"({"Name":"Ethernet","InterfaceIndex":12,"InterfaceGuid":")" +
                           std::string("{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}") + "\"}"),
            std::vector<AdapterRow>{one});
  // Bad rows are dropped one at a time. A has a boolean index, B an index in quotes and C an
  // identity that is no GUID; the fourth row still comes through, with the brackets in its name
  // intact.
  const std::vector<AdapterRow> rows = parse_adapters(
      R"([{"Name":"A","InterfaceIndex":true,"InterfaceGuid":"{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}"},)"
      R"({"Name":"B","InterfaceIndex":"7","InterfaceGuid":"{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}"},)"
      R"({"Name":"C","InterfaceIndex":7,"InterfaceGuid":"ethernet0"},)"
      R"({"Name":"Ethernet [2]","InterfaceIndex":9,"InterfaceGuid":"{0D2C4B6A-8E1F-4A3B-9C5D-7E6F8A9B0C1D}"}])");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Ethernet [2]");
  // Output that is empty, not JSON, or JSON of another shape gives an empty list instead of an
  // exception, so a failed tool looks like a machine without adapters.
  for (const char* junk : {"", "null", "[1,2]", "\xEF\xBB\xBF[]", "Get-NetAdapter : Zugriff verweigert"})
    EXPECT_TRUE(parse_adapters(junk).empty()) << junk;
}

TEST(NetworkRecoveryParse, StatesOfEachKind) {
  // A property with one value arrives as a bare string and is wrapped, so later comparisons always
  // see an array. Its elements must be strings: the number in [1] refuses the whole reading.
  EXPECT_EQ(parse_registry_values("\"1\""), Json::array({"1"}));
  EXPECT_EQ(parse_registry_values(R"(["2048","1"])"), Json::array({"2048", "1"}));
  EXPECT_EQ(parse_registry_values("[1]"), std::nullopt);
  // The same two-flag object is accepted with false and refused with true; the lso state used
  // further down carries a third flag, V1IPv4Enabled. Flags must be JSON booleans, so the text
  // "True" does not count.
  EXPECT_EQ(parse_offload(R"({"IPv4Enabled":true,"IPv6Enabled":false})", false),
            (Json{{"IPv4Enabled", true}, {"IPv6Enabled", false}}));
  EXPECT_EQ(parse_offload(R"({"IPv4Enabled":true,"IPv6Enabled":false})", true), std::nullopt);
  EXPECT_EQ(parse_offload(R"({"IPv4Enabled":"True","IPv6Enabled":false})", false), std::nullopt);
  EXPECT_EQ(parse_binding("true"), Json(true));
  EXPECT_EQ(parse_binding("\"True\""), std::nullopt);
  // The type keeps its spelling and is matched by case, while the state is folded to lower case. A
  // state with a trailing space, or one of 25 letters, is refused.
  EXPECT_EQ(parse_teredo_type("\"Natawareclient\""), Json("Natawareclient"));
  EXPECT_EQ(parse_teredo_type("\"natawareclient\""), std::nullopt);
  EXPECT_EQ(parse_teredo_state("\"Qualified\""), "qualified");
  EXPECT_EQ(parse_teredo_state("\"Offline \""), std::nullopt);
  EXPECT_EQ(parse_teredo_state("\"abcdefghijklmnopqrstuvwxy\""), std::nullopt);

  // The dump mixes cases and puts two options on one "set global" line, so the reader has to
  // ignore case, pick out each name=value pair and return the value in lower case.
  const std::string dump =
      "pushd interface tcp\r\n\r\nreset\r\nset global rss=enabled autotuninglevel=Normal "
      "ecncapability=disabled\r\n"
      "  SET HEURISTICS Disabled\r\n\r\npopd\r\n";
  EXPECT_EQ(parse_netsh_dump(dump, "autotuninglevel"), "normal");
  EXPECT_EQ(parse_netsh_dump(dump, "heuristics"), "disabled");
  EXPECT_EQ(parse_netsh_dump(dump, "rss"), "enabled");
  EXPECT_EQ(parse_netsh_dump(dump, "chimney"), std::nullopt);
  // Option names match as whole words: xrss must not answer for rss, and "wsh=disabled" is not the
  // bare word that heuristics takes as its value.
  EXPECT_EQ(parse_netsh_dump("set global xrss=enabled", "rss"), std::nullopt);
  EXPECT_EQ(parse_netsh_dump("set heuristics wsh=disabled", "heuristics"), std::nullopt);

  struct Case {
    const char* value;
    std::optional<Json> state;
  } cases[] = {
      {"", Json{{"dynamic", true}, {"servers", Json::array()}}},
      {"1.1.1.1,1.0.0.1", Json{{"dynamic", false}, {"servers", {"1.1.1.1", "1.0.0.1"}}}},
      {"8.8.8.8; 2001:4860:4860:0:0:0:0:8888 ",
       Json{{"dynamic", false}, {"servers", {"8.8.8.8", "2001:4860:4860::8888"}}}},
      {"1.1.1.1,resolver", std::nullopt},
      {"01.1.1.1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_name_server(c.value), c.state) << c.value;
}

TEST(NetworkRecoveryRules, RegistryAllowList) {
  const std::string ifkey = kInterfacesKey + kGuid;
  // The list compares by exact case although Windows registry names ignore it, so tcpackfrequency
  // here and the lower-case "system" path below are both refused.
  EXPECT_TRUE(registry_allowed(ifkey, "TcpAckFrequency"));
  EXPECT_TRUE(registry_allowed(ifkey, "TCPNoDelay"));
  EXPECT_FALSE(registry_allowed(ifkey, "tcpackfrequency"));
  // The per-interface values are allowed only directly under a key named by a GUID; neither
  // another name in that place nor the parent Parameters key will do.
  EXPECT_FALSE(registry_allowed(kInterfacesKey + "not-a-guid", "TcpAckFrequency"));
  EXPECT_FALSE(registry_allowed("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "TcpAckFrequency"));
  EXPECT_TRUE(
      registry_allowed("SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_" + kGuid,
                       "NetbiosOptions"));
  EXPECT_FALSE(registry_allowed("SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_x",
                                "NetbiosOptions"));
  EXPECT_TRUE(registry_allowed("SYSTEM\\CurrentControlSet\\Services\\Ndu", "Start"));
  EXPECT_FALSE(registry_allowed("system\\CurrentControlSet\\Services\\Ndu", "Start"));

  // Unknown netsh options and malformed adapter identities throw, whereas an unknown multiplayer
  // field, checked after them, just gives an empty result.
  EXPECT_THROW(netsh_resource("tcp", "ecn"), NetworkError);
  EXPECT_THROW(netsh_resource("icmp", "rss"), NetworkError);
  try {
    (void)adapter_resource("not-a-guid", "rsc");
    FAIL();
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "Invalid adapter identity");
  }
  EXPECT_TRUE(multiplayer_resource("teredo", "config", "type"));
  EXPECT_FALSE(multiplayer_resource("teredo", "config", "state"));
  // A key that lacks its last part, holds no GUID, names an unknown property or falls off the
  // registry list yields no resource, and the caller can treat that key as failed on its own.
  EXPECT_FALSE(resource_for_key("adapter|" + kGuid));
  EXPECT_FALSE(resource_for_key("adapter|ethernet0|rsc"));
  EXPECT_FALSE(resource_for_key("adapter|" + kGuid + "|speed"));
  EXPECT_FALSE(resource_for_key("registry|SYSTEM\\Other|Start"));
  EXPECT_TRUE(resource_for_key("adapter|" + kGuid + "|eee_off"));
  // A well-formed netsh key with an unknown option throws instead of coming back empty. The
  // restore test at the end shows the effect: such a key stops the whole run, not just its own
  // entry.
  EXPECT_THROW(resource_for_key("netsh|tcp|ecn"), NetworkError);
}

// The scripts powershell.exe was given as -EncodedCommand (UTF-16LE, Base64), as text.
std::vector<std::string> encoded_scripts(const std::string& root) {
  // Gives the six-bit value of a Base64 character: 'B' is 1, 'a' is 26, '0' is 52. The padding
  // sign and anything else give -1, which the loop below skips.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<std::string> out;
  for (const auto& call : sim::tool_calls(root)) {
    auto at = std::find(call.args.begin(), call.args.end(), "-EncodedCommand");
    // The order of the tests matters: at + 1 may be formed only once at is known not to be the
    // end. A call whose flag is the last argument has no script and is passed over.
    if (call.tool != "powershell" || at == call.args.end() || at + 1 == call.args.end()) continue;
    std::string bytes;
    unsigned buf = 0;
    int bits = 0;
    for (char c : *(at + 1)) {
      const int v = value(c);
      if (v < 0) continue;
      // Six bits are pushed in per character and a byte is taken out once eight are waiting. For
      // "RwA=" the values are 17, 48 and 0: after two characters buf is 1136 with 12 bits, and
      // 1136 >> 4 is 0x47, 'G'; the third gives the zero byte. Older bits stay in buf, which the
      // 0xFF mask hides.
      buf = (buf << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((buf >> bits) & 0xFF);
      }
    }
    std::string text;
    // Keeps the low byte of each UTF-16LE pair, which is exact for ASCII scripts only; other
    // characters would come out wrong. The i + 1 bound drops an odd byte at the end.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i];
    out.push_back(text);
  }
  return out;
}

class NetworkRecovery : public testing::SimTest {
 protected:
  std::string root() { return sim().root(); }
  // Reads the state afresh and returns it by value, so a copy taken before an action can be
  // compared with one taken after it.
  Json stack() { return sim::stack_state(root()); }
  Json adapter(const std::string& guid = kGuid) {
    // The named copy keeps the array alive during the loop. Looping over stack()["adapters"]
    // directly would leave a reference into a destroyed temporary under the rules before C++23.
    const Json all = stack();
    for (const Json& a : all["adapters"])
      if (a["InterfaceGuid"] == guid) return a;
    // An adapter that is not found gives null, so a comparison with an expected value fails
    // instead of crashing.
    return nullptr;
  }
  Json advanced_value(const std::string& keyword) {
    const Json one = adapter();
    for (const Json& p : one["advanced"])
      if (p["RegistryKeyword"] == keyword) return p["RegistryValue"];
    return nullptr;
  }
  bool recorded(const std::string& key) {
    // A new Journal is opened for each question, so the answer does not depend on an object
    // created before the change.
    cj::Journal j(OWNER);
    return j.document().find(key) != nullptr;
  }
  void add_second() { sim::add_stack_adapter(root(), {"Ethernet [2]", kSecond, 9}); }
  // Replaces the whole journal file, so entries that are not passed in are gone. Tests use it to
  // plant records that the change functions would have refused to create.
  void put_doc(const Json& entries) {
    core::recovery_store::atomic_protected_json(
        wp::join(core::recovery_store::directory(true), "network_owned_changes.json"),
        Json{{"schema", 1}, {"entries", entries}});
  }
  // Builds the record of one finished change: a single intent leading from prior to expected,
  // nothing pending, and a null operation, so that it belongs to no particular one.
  static Json row(const Json& prior, const Json& expected) {
    return Json{
        {"prior", prior},
        {"expected", expected},
        {"intents", Json::array({Json{{"operation", nullptr}, {"before", prior}, {"after", expected}}})},
        {"pending", false}};
  }
};

TEST_F(NetworkRecovery, SelectionNeedsExactlyOneActivePhysicalAdapter) {
  EXPECT_EQ(adapters(), (std::vector<AdapterRow>{{"Ethernet", 12, kGuid}}));
  EXPECT_EQ(selected().guid, kGuid);
  // With two candidates and no identity given, selection throws instead of guessing.
  add_second();
  try {
    (void)selected();
    FAIL();
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), kSelectMessage);
  }
  // The requested identity may differ from the stack's spelling in case and braces and still finds
  // the same adapter.
  for (const std::string& asked : {kSecond, std::string("0d2c4b6a-8e1f-4a3b-9c5d-7e6f8a9b0c1d"),
                                   std::string("{0d2c4b6a-8e1f-4a3b-9c5d-7e6f8a9b0c1d}")})
    EXPECT_EQ(selected(Json{{"adapter_guid", asked}}).name, "Ethernet [2]") << asked;
  EXPECT_THROW(selected(Json{{"adapter_guid", "{11111111-2222-3333-4444-555555555555}"}}), NetworkError);

  const Json before = stack();
  // The scope turns the selection error into a failed report. The callback would have returned ok
  // with "ran", so the message checked below shows that its report was not used, and the unchanged
  // stack confirms that nothing was written.
  const core::StepReport r = adapter_scope(nullptr, [] {
    return core::StepReport{true, "ran", Outcome::applied};
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, std::string("[FAILED] ") + kSelectMessage);
  EXPECT_EQ(stack(), before);
}

TEST_F(NetworkRecovery, TheScopedAdapterWinsAndIsResetOnEveryPathAndThread) {
  add_second();
  const core::StepReport r = adapter_scope(Json{{"adapter_guid", kSecond}}, [] {
    // The call asks for kGuid while the scope holds kSecond. The scope has priority, as the
    // journal key checked below shows.
    const cj::ChangeResult c = change_adapter("eee_off", Json::array({"0"}), Json{{"adapter_guid", kGuid}});
    return core::StepReport{c.ok, c.message, c.outcome};
  });
  EXPECT_EQ(r.message, "[OK] Change verified");
  EXPECT_TRUE(recorded("adapter|" + kSecond + "|eee_off"));
  EXPECT_FALSE(recorded("adapter|" + kGuid + "|eee_off"));
  EXPECT_THROW(selected(), NetworkError);  // reset afterwards

  // An exception from the callback passes through the scope unchanged, yet the scope must still be
  // cleared. If it were not, the next selected() would return kGuid instead of throwing over the
  // two adapters.
  EXPECT_THROW(adapter_scope(Json{{"adapter_guid", kGuid}},
                             []() -> core::StepReport { throw std::runtime_error("operation failed"); }),
               std::runtime_error);
  EXPECT_THROW(selected(), NetworkError);

  std::string other;
  (void)adapter_scope(Json{{"adapter_guid", kGuid}}, [&] {
    // The scope belongs to one thread: inside it, a new thread that asks for kSecond gets kSecond,
    // while this thread still selects kGuid.
    std::thread t([&] {
      try {
        other = selected(Json{{"adapter_guid", kSecond}}).guid;
      } catch (const std::exception& e) {
        // An exception leaving the thread function would end the process, so its text is stored
        // and shows up in the final comparison.
        other = e.what();
      }
    });
    t.join();
    EXPECT_EQ(selected().guid, kGuid);
    return core::StepReport{true, "", Outcome::applied};
  });
  EXPECT_EQ(other, kSecond);
}

TEST_F(NetworkRecovery, AdvancedPropertyChangesAndRestoresExactly) {
  const cj::ChangeResult c = change_adapter("receive_buffers", Json::array({"2048"}));
  EXPECT_EQ(c.message, "[OK] Change verified");
  EXPECT_EQ(advanced_value("*ReceiveBuffers"), Json::array({"2048"}));
  EXPECT_EQ(change_adapter("receive_buffers", Json::array({"2048"})).message,
            "[SKIPPED] Already at requested value");

  // A malformed value is refused by its form. The "7" below is well formed but not a value the
  // property accepts, so it fails with another error; in both cases *EEE keeps its "1".
  EXPECT_EQ(change_adapter("eee_off", Json::array({"2048x"})).message,
            "[FAILED] Invalid adapter property value");
  EXPECT_EQ(advanced_value("*EEE"), Json::array({"1"}));
  const cj::ChangeResult outside = change_adapter("eee_off", Json::array({"7"}));
  EXPECT_FALSE(outside.ok);
  EXPECT_NE(outside.message.find("Property value unsupported"), std::string::npos) << outside.message;
  EXPECT_EQ(advanced_value("*EEE"), Json::array({"1"}));

  // Without a readable current value there would be nothing to restore to, so the change is
  // refused.
  sim::drop_advanced_property(root(), kGuid, "*FlowControl");
  EXPECT_EQ(change_adapter("flow_control_off", Json::array({"0"})).message,
            "[FAILED] Original state could not be read");

  // Only the receive buffers were really changed, so restore puts back 512, the value captured
  // before the first write, and then removes the record.
  const cj::RestoreReport back = restore();
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_EQ(advanced_value("*ReceiveBuffers"), Json::array({"512"}));
  EXPECT_FALSE(recorded("adapter|" + kGuid + "|receive_buffers"));
}

TEST_F(NetworkRecovery, AdapterCommandsFindTheirAdapterByIdentityAndNameItExactly) {
  add_second();
  ASSERT_TRUE(change_adapter("eee_off", Json::array({"0"}), Json{{"adapter_guid", kSecond}}).ok);
  const std::vector<std::string> scripts = encoded_scripts(root());
  ASSERT_FALSE(scripts.empty());
  // The list also holds scripts that do not write, so the check looks for the first one containing
  // the writing cmdlet.
  auto write = std::find_if(scripts.begin(), scripts.end(), [](const std::string& t) {
    return t.find("Set-NetAdapterAdvancedProperty") != t.npos;
  });
  ASSERT_NE(write, scripts.end());
  const std::string& last = *write;
  // The identity, keyword and values are data; the name is the escaped one of the adapter found.
  EXPECT_NE(
      last.find("$id=[guid]$guid;$a=@(Get-NetAdapter -IncludeHidden -ErrorAction Stop|Where-Object{[guid]"
                "$_.InterfaceGuid -eq $id});if($a.Count -ne 1){throw 'The selected adapter is unavailable'}"),
      std::string::npos)
      << last;
  // The cmdlet's -Name accepts wildcards, in which [2] stands for the single character 2.
  // Unescaped, "Ethernet [2]" would look for an adapter called "Ethernet 2".
  EXPECT_NE(last.find("$n=[Management.Automation.WildcardPattern]::Escape($a.Name);"), std::string::npos);
  EXPECT_NE(last.find("Set-NetAdapterAdvancedProperty -Name $n -RegistryKeyword $kw -RegistryValue $v"),
            std::string::npos);
  // Neither the start of kSecond nor the adapter's name may appear in the script text.
  EXPECT_EQ(last.find("0D2C4B6A"), std::string::npos);
  EXPECT_EQ(last.find("Ethernet [2]"), std::string::npos);
  EXPECT_EQ(advanced_value("*EEE"), Json::array({"1"}));  // the first adapter is untouched
}

TEST_F(NetworkRecovery, AnAdapterThatVanishesBeforeTheWriteChangesNothing) {
  // The adapter is still there when it is selected and its state is read, and disappears just
  // before the write. The count check inside the write script then raises the message expected
  // below.
  sim::vanish_before_write(root(), kGuid);
  const cj::ChangeResult c = change_adapter("eee_off", Json::array({"0"}));
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.message.find("The selected adapter is unavailable"), std::string::npos) << c.message;
  EXPECT_TRUE(adapters().empty());
}

TEST_F(NetworkRecovery, OffloadBindingAndDnsResourcesRoundTrip) {
  const Json off2 = {{"IPv4Enabled", false}, {"IPv6Enabled", false}};
  EXPECT_EQ(change_adapter("rsc", off2).message, "[OK] Change verified");
  EXPECT_EQ(adapter()["rsc"], off2);
  // The flags must be booleans here as well; the text "false" is refused, although it would read
  // as an understandable value.
  EXPECT_EQ(change_adapter("rsc", Json{{"IPv4Enabled", "false"}, {"IPv6Enabled", false}}).message,
            "[FAILED] Invalid offload capture");
  const Json off3 = {{"IPv4Enabled", false}, {"IPv6Enabled", true}, {"V1IPv4Enabled", false}};
  EXPECT_EQ(change_adapter("lso", off3).message, "[OK] Change verified");
  EXPECT_EQ(change_adapter("ipv6", Json(false)).message, "[OK] Change verified");
  EXPECT_EQ(adapter()["ipv6"], false);
  EXPECT_EQ(change_adapter("ipv6", Json("off")).message, "[FAILED] Invalid binding state");

  sim::RegistryControl reg(root());
  const Json cloudflare = {{"dynamic", false}, {"servers", {"1.1.1.1", "1.0.0.1"}}};
  EXPECT_EQ(change_adapter("dns", cloudflare).message, "[OK] Change verified");
  // "one" is not an IP address, and a single bad server refuses the whole list.
  EXPECT_EQ(change_adapter("dns", Json{{"dynamic", false}, {"servers", {"one"}}}).message,
            "[FAILED] Invalid DNS capture");

  // One call undoes all four kinds of change made above: rsc, lso, ipv6 and dns.
  EXPECT_TRUE(restore().ok);
  EXPECT_EQ(adapter()["rsc"], (Json{{"IPv4Enabled", true}, {"IPv6Enabled", true}}));
  EXPECT_EQ(adapter()["lso"]["V1IPv4Enabled"], true);
  EXPECT_EQ(adapter()["ipv6"], true);
  // The dynamic state put back resets the servers (NameServer empty).
  auto ns = reg.peek(pf::RootKey::local_machine, kInterfacesKey + kGuid, "NameServer");
  // The value must still exist, with empty data, which parse_name_server reads as dynamic; the
  // check also guards the dereference below.
  ASSERT_TRUE(ns);
  EXPECT_EQ(pf::reg::decode_sz(ns->data), "");

  sim::drop_rsc(root(), kGuid);
  EXPECT_EQ(change_adapter("rsc", off2).message, "[FAILED] Original state could not be read");
}

TEST_F(NetworkRecovery, NetshOptionsAndTeredo) {
  // The option and its value are taken from the command text. This form has neither "global" nor
  // an equals sign, unlike the next one, yet is recorded under the same protocol and option
  // pattern.
  EXPECT_EQ(change_netsh("netsh int tcp set heuristics enabled").message, "[OK] Change verified");
  EXPECT_TRUE(recorded("netsh|tcp|heuristics"));
  EXPECT_EQ(stack()["heuristics"], "enabled");
  EXPECT_EQ(change_netsh("netsh int tcp set global autotuninglevel=disabled").message,
            "[OK] Change verified");
  // An option outside the supported set and a value containing a space get the same refusal,
  // before any state is read.
  EXPECT_EQ(change_netsh("netsh int tcp set global ecncapability=enabled").message,
            "[FAILED] Unknown network option");
  EXPECT_EQ(change_netsh("netsh int tcp set global autotuninglevel=a b").message,
            "[FAILED] Unknown network option");
  // The retired options are not there on this build: unreadable, nothing changed.
  EXPECT_EQ(change_netsh("netsh int tcp set global chimney=enabled").message,
            "[FAILED] Original state could not be read");

  EXPECT_EQ(change_teredo("Disabled").message, "[OK] Change verified");
  EXPECT_EQ(stack()["teredo"]["Type"], "Disabled");
  EXPECT_EQ(change_teredo("disabled").message, "[FAILED] Invalid Teredo type");
  // Type and state are separate readings: the type has just been set to Disabled, and the state
  // still reads qualified.
  EXPECT_EQ(teredo_state(), "qualified");

  EXPECT_TRUE(restore().ok);
  EXPECT_EQ(stack()["heuristics"], "disabled");
  EXPECT_EQ(stack()["tcp"]["autotuninglevel"], "normal");
  EXPECT_EQ(stack()["teredo"]["Type"], "Default");

  // The same command succeeded at the top of the test. With this scripted netsh reply the current
  // value cannot be read, and the change stops there.
  sim::script_tool(root(), "netsh", {"", "", 1, 0, false, -1});
  EXPECT_EQ(change_netsh("netsh int tcp set heuristics enabled").message,
            "[FAILED] Original state could not be read");
}

// Only the profile differs, so these tests run the same helpers against another simulated Windows
// build.
class NetworkRecovery24h2 : public NetworkRecovery {
  std::string profile() const override { return "win11-24h2"; }
};

TEST_F(NetworkRecovery24h2, UdpOptionsRecordUnderTheirProtocol) {
  EXPECT_EQ(change_netsh("netsh int udp set global uro=disabled").message, "[OK] Change verified");
  // The protocol is part of the key, which keeps udp options apart from tcp ones.
  EXPECT_TRUE(recorded("netsh|udp|uro"));
  EXPECT_EQ(stack()["udp"]["uro"], "disabled");
}

TEST_F(NetworkRecovery, OwnedRegistryWritesStayOnTheAllowList) {
  const std::string ndu = "SYSTEM\\CurrentControlSet\\Services\\Ndu";
  // Hive and path must both match: the first pair has an allowed path in the wrong hive, the
  // second the right hive with a path off the list.
  for (const auto& [hive, path] : {std::pair{pf::RootKey::current_user, ndu},
                                   std::pair{pf::RootKey::local_machine, std::string("SYSTEM\\Elsewhere")}}) {
    const core::WriteOutcome w = owned_write(hive, path, "Start", 4);
    EXPECT_TRUE(w.rejected());
    EXPECT_EQ(w.code, core::WriteCode::bad_request);
    EXPECT_EQ(w.reason, kNoTarget);
  }
  EXPECT_FALSE(recorded("registry|SYSTEM\\Elsewhere|Start"));

  // Sets the value behind the journal's back, so the write that follows finds it already at 4.
  // That counts as applied but leaves no record, since there is nothing to undo.
  sim::RegistryControl(root()).poke(pf::RootKey::local_machine, ndu, "Start", pf::reg::dword_value(4));
  const core::WriteOutcome same = owned_write(pf::RootKey::local_machine, ndu, "Start", 4);
  EXPECT_TRUE(same.applied());
  EXPECT_EQ(same.reason, "[SKIPPED] Already at requested value");
  EXPECT_FALSE(recorded("registry|" + ndu + "|Start"));
  const core::WriteOutcome on = owned_write(pf::RootKey::local_machine, ndu, "Start", 2);
  EXPECT_TRUE(on.applied());
  EXPECT_TRUE(recorded("registry|" + ndu + "|Start"));
}

TEST_F(NetworkRecovery, RestoreRebuildsEachKeyByItsOwnRules) {
  // One operation's change, then one outside it: only the first goes back.
  cj::ChangeOperation op = cj::ChangeOperation::fresh();
  {
    // The scope ends with the block, so the Teredo change after it is not tied to this operation
    // and survives restore(operation) with its record.
    cj::OperationScope scope(&op);
    ASSERT_TRUE(change_netsh("netsh int tcp set global autotuninglevel=disabled").ok);
  }
  const std::string operation = op.id;
  ASSERT_TRUE(change_teredo("Client").ok);
  EXPECT_TRUE(restore(operation).ok);
  EXPECT_EQ(stack()["tcp"]["autotuninglevel"], "normal");
  EXPECT_EQ(stack()["teredo"]["Type"], "Client");
  EXPECT_TRUE(recorded(TEREDO_KEY));

  // A key without a resource fails alone; the others are restored.
  cj::Journal j(OWNER);
  // Starting from the current document keeps the Teredo record next to the two broken keys, so the
  // test can see a good entry restored in the same run.
  Json doc = j.load();
  doc["entries"]["adapter|ethernet0|rsc"] = row(Json(true), Json(false));
  doc["entries"]["netsh|tcp"] = row(Json("normal"), Json("disabled"));
  put_doc(doc["entries"]);
  const cj::RestoreReport mixed = restore();
  EXPECT_FALSE(mixed.ok);
  EXPECT_EQ(stack()["teredo"]["Type"], "Default");
  // Failed entries stay in the journal instead of being dropped with the restored ones.
  EXPECT_TRUE(recorded("adapter|ethernet0|rsc"));
  EXPECT_TRUE(recorded("netsh|tcp"));
  ASSERT_TRUE(mixed.find("adapter|ethernet0|rsc"));
  EXPECT_EQ(mixed.find("adapter|ethernet0|rsc")->outcome, Outcome::failed);

  // A netsh option that is not one of the seven refuses the whole restore.
  sim::update_stack(root(), [](nlohmann::json& s) { s["teredo"]["Type"] = "Server"; });
  // The Teredo record matches the live type, Server, and could be restored by itself. That the
  // type is still Server afterwards shows that the refusal came before any entry was handled.
  put_doc({{"netsh|tcp|ecn", row(Json("enabled"), Json("disabled"))},
           {TEREDO_KEY, row(Json("Default"), Json("Server"))}});
  const cj::RestoreReport refused = restore();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "[FAILED] Network recovery refused: Unknown network option");
  EXPECT_EQ(stack()["teredo"]["Type"], "Server");

  // Damaged recorded values reach their writers, which refuse them before any command.
  struct Damaged {
    std::string key;
    // The damage sits in prior, the value restore writes back. The expected value is what the
    // stack holds at that point, so the entry does not fail merely because the setting has since
    // changed.
    Json prior, expected;
    const char* reason;
  } damaged[] = {
      {"adapter|" + kGuid + "|eee_off", Json::array({"1x"}), Json::array({"1"}),
       "Invalid adapter property value"},
      {"adapter|" + kGuid + "|rsc", Json{{"IPv4Enabled", 1}, {"IPv6Enabled", true}},
       Json{{"IPv4Enabled", true}, {"IPv6Enabled", true}}, "Invalid offload capture"},
      {"adapter|" + kGuid + "|ipv6", Json("yes"), Json(true), "Invalid binding state"},
      {"adapter|" + kGuid + "|dns", Json{{"dynamic", "no"}},
       Json{{"dynamic", true}, {"servers", Json::array()}}, "Invalid DNS capture"},
      {"netsh|tcp|autotuninglevel", Json("a b"), Json("normal"), "Invalid captured TCP option"},
      {TEREDO_KEY, Json("default"), Json("Server"), "Invalid Teredo type"},
  };
  for (const Damaged& d : damaged) {
    // Each case gets a journal with its entry alone, so the message found can come from no other
    // key.
    put_doc({{d.key, row(d.prior, d.expected)}});
    const Json before = stack();
    const cj::RestoreReport r = restore();
    EXPECT_FALSE(r.ok) << d.key;
    EXPECT_NE(r.message.find(d.reason), std::string::npos) << d.key << ": " << r.message;
    EXPECT_EQ(stack(), before) << d.key;
  }

  core::recovery_store::atomic_protected_json(
      wp::join(core::recovery_store::directory(true), "network_owned_changes.json"), Json{{"schema", 99}});
  const cj::RestoreReport unreadable = restore();
  EXPECT_FALSE(unreadable.ok);
  // rfind with position 0 tests for a prefix: the text after the colon may vary, but an unknown
  // schema must refuse the restore by a report, not by an exception.
  EXPECT_EQ(unreadable.message.rfind("[FAILED] Network recovery refused: ", 0), 0u) << unreadable.message;
}

}  // namespace
}  // namespace tavrin::net::network_recovery

// The tunnel service of the routing platform on the simulated PC: created
// hardened and started, checked on every use, stopped, deleted and proved gone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/base64.h"

#include "core/protected_files.h"
#include "net/routing_windows.h"
#include "support/routing_windows_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wireguard_control.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::net::routing {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;
using testing_routing::code_of;

class RoutingTunnelService : public testing_routing::RoutingWindowsTest {
 protected:
  void SetUp() override {
    RoutingWindowsTest::SetUp();
    p_.validate_runtime();
    intent_ = record(owned_intent(4242, "133500000000000000"));
    intent_["client_public_key"] = kClientPublic;
    sealed_ = p_.prepare_config(intent_, kClientPrivate);
    auto digest = pf::crypto().sha256(sealed_);
    ASSERT_TRUE(digest.ok());
    intent_["config_sha256"] = pf::to_hex(digest.value);
    p_.write_config(intent_, sealed_);
    id_ = p_.owned(intent_);
  }
  pf::sim::WireGuardControl wireguard() { return pf::sim::WireGuardControl(sim().root()); }
  pf::sim::ServicesControl control() { return pf::sim::ServicesControl(sim().root()); }
  pf::ScHandle open(std::uint32_t access) {
    auto m = pf::services().open_sc_manager("", pf::svc::sc_manager_connect);
    EXPECT_TRUE(m.ok());
    auto s = pf::services().open_service(m.value, id_.service, access);
    EXPECT_TRUE(s.ok()) << s.error;
    return std::move(s.value);
  }
  bool service_exists() {
    auto m = pf::services().open_sc_manager("", pf::svc::sc_manager_connect);
    return pf::services().open_service(m.value, id_.service, pf::svc::service_query_status).ok();
  }
  std::string command() const {
    return "\"C:\\Program Files\\WireGuard\\wireguard.exe\" /tunnelservice \"" + id_.config_path + "\"";
  }
  // The service started and settled on running.
  void started() {
    if (p_.config_absent(intent_)) p_.write_config(intent_, sealed_);
    p_.start_service(intent_);
    pf::sim::clock_control().advance(250ms);
    ASSERT_TRUE(p_.service_running(intent_));
  }
  // remove_owned on a thread of its own, the manual clock moved on while it
  // waits for the service to stop.
  bool removed() {
    auto done = std::async(std::launch::async, [&] { return p_.remove_owned(intent_); });
    while (done.wait_for(0ms) != std::future_status::ready) {
      // Only the stop wait is moved on: the child tools' limits stay on real time.
      if (control().state(id_.service) == pf::svc::stop_pending &&
          pf::sim::clock_control().wait_for_sleepers(1, 50ms))
        pf::sim::clock_control().advance(100ms);
    }
    return done.get();
  }
  // The first key pair of RFC 7748 section 6.1.
  static inline const std::string kClientPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  static inline const std::string kClientPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  std::string sealed_;
  WindowsPlatform p_;
  Json intent_;
  OwnedIdentity id_;
};

TEST_F(RoutingTunnelService, StartCreatesTheHardenedServiceAndStartsIt) {
  started();
  auto cfg = pf::services().query_service_config(open(pf::svc::service_query_config));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value.binary_path_name, command());
  EXPECT_EQ(cfg.value.display_name, "WireGuard Tunnel: " + id_.tunnel);
  EXPECT_EQ(cfg.value.service_type, pf::svc::win32_own_process);
  EXPECT_EQ(cfg.value.start_type, pf::svc::demand_start);
  EXPECT_EQ(cfg.value.error_control, pf::svc::error_normal);
  EXPECT_EQ(cfg.value.load_order_group, "");
  EXPECT_EQ(cfg.value.dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
  EXPECT_EQ(cfg.value.service_start_name, "LocalSystem");
  auto sd = pf::services().query_service_object_security(open(pf::svc::service_read_control),
                                                         pf::security_info::owner | pf::security_info::dacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd.value.owner, pf::sid::builtin_administrators);
  ASSERT_EQ(sd.value.dacl.size(), 2u);
  for (const auto& ace : sd.value.dacl) EXPECT_EQ(ace.mask, pf::svc::service_all_access) << ace.sid;
  EXPECT_EQ(control().sid_type(id_.service), pf::svc::sid_type_unrestricted);

  // A second start finds the name taken and changes nothing.
  EXPECT_EQ(code_of([&] { p_.start_service(intent_); }), "owned_service_name_in_use");
  EXPECT_TRUE(p_.service_running(intent_));
  EXPECT_FALSE(p_.config_absent(intent_));
}

TEST_F(RoutingTunnelService, AChangedConfigurationIsNeitherUsedNorDeleted) {
  put_file(id_.config_path + ".new", "other bytes");
  ASSERT_EQ(
      pf::files().move_file_ex(id_.config_path + ".new", id_.config_path, pf::move_flag::replace_existing),
      0u);
  EXPECT_EQ(code_of([&] { p_.start_service(intent_); }), "changed_owned_config");
  EXPECT_FALSE(service_exists());
  EXPECT_FALSE(removed());
  EXPECT_FALSE(p_.config_absent(intent_));
}

TEST_F(RoutingTunnelService, AnEditedServiceFailsEveryUseAndIsNotRemoved) {
  const std::vector<std::pair<const char*, std::function<void()>>> edits = {
      {"command line", [&] { control().edit_identity(id_.service, command() + " /debug", "LocalSystem"); }},
      {"automatic start",
       [&] {
         ASSERT_EQ(
             pf::services().change_service_config(open(pf::svc::service_change_config), pf::svc::no_change,
                                                  pf::svc::auto_start, pf::svc::no_change),
             0u);
       }},
      {"another account",
       [&] { control().edit_identity(id_.service, command(), "NT AUTHORITY\\LocalService"); }},
  };
  for (const auto& [what, edit] : edits) {
    started();
    edit();
    EXPECT_EQ(code_of([&] { p_.service_running(intent_); }), "owned_service_identity_changed") << what;
    EXPECT_EQ(code_of([&] { p_.remove_owned(intent_); }), "owned_service_identity_changed") << what;
    EXPECT_TRUE(service_exists()) << what;
    EXPECT_FALSE(p_.config_absent(intent_)) << what;
    // Put away for the next edit.
    control().uninstall(id_.service);
  }
}

TEST_F(RoutingTunnelService, AServiceGrantingMoreThanReadingToAnotherSidIsUntrusted) {
  struct Case {
    const char* sddl;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;AU)", "ok"},
      {"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCSWLORC;;;IU)", "ok"},
      {"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;RP;;;AU)", "untrusted_owned_service"},  // start
      {"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CR;;;IU)", "untrusted_owned_service"},  // user control
      {"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;WD;;;BU)", "untrusted_owned_service"},
  };
  started();
  for (const auto& c : cases) {
    auto sd = pf::sddl_to_security_descriptor(c.sddl);
    ASSERT_TRUE(sd.ok()) << c.sddl;
    ASSERT_EQ(pf::services().set_service_object_security(open(pf::svc::service_write_dac),
                                                         pf::security_info::dacl, sd.value),
              0u);
    EXPECT_EQ(code_of([&] { p_.service_running(intent_); }), c.code) << c.sddl;
  }
}

TEST_F(RoutingTunnelService, RemovalStopsDeletesAndProvesEverythingGone) {
  started();
  ASSERT_TRUE(removed());
  EXPECT_FALSE(service_exists());
  EXPECT_TRUE(p_.config_absent(intent_));
  EXPECT_FALSE(p_.service_running(intent_));
  // Nothing left: a second removal proves the same.
  EXPECT_TRUE(removed());
}

TEST_F(RoutingTunnelService, RemovalAnswersFalseWhileAnythingStays) {
  // A service that ignores the stop control for 5 s: nothing else is touched.
  started();
  control().never_settle(id_.service);
  EXPECT_FALSE(removed());
  EXPECT_TRUE(service_exists());
  EXPECT_FALSE(control().marked_for_deletion(id_.service));
  EXPECT_FALSE(p_.config_absent(intent_));
  control().never_settle(id_.service, false);
  control().set_state(id_.service, pf::svc::stopped);

  // Another handle keeps the deleted service openable: its deletion is pending.
  {
    pf::ScHandle held = open(pf::svc::service_query_status);
    EXPECT_FALSE(removed());
    EXPECT_TRUE(control().marked_for_deletion(id_.service));
    EXPECT_FALSE(p_.config_absent(intent_));
  }
  EXPECT_FALSE(service_exists());

  // An adapter of exactly the tunnel's name still stands.
  wireguard().plant_adapter(id_.tunnel);
  EXPECT_FALSE(removed());
  EXPECT_FALSE(p_.config_absent(intent_));
  wireguard().remove_adapter(id_.tunnel);
  EXPECT_TRUE(removed());
  EXPECT_TRUE(p_.config_absent(intent_));
}

TEST_F(RoutingTunnelService, TheTunnelComesUpWithItsServiceAndIsTheGrantedOne) {
  started();
  const auto up = wireguard().tunnel(id_.tunnel);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->client_public_key, kClientPublic);
  EXPECT_EQ(up->address, intent_["grant"]["address"]);
  EXPECT_TRUE(p_.handshake(intent_));
  EXPECT_TRUE(p_.verify_routes(intent_));
  EXPECT_FALSE(p_.no_orphans());
  ASSERT_TRUE(removed());
  EXPECT_FALSE(wireguard().tunnel(id_.tunnel).has_value());
  EXPECT_TRUE(p_.no_orphans());
}

TEST_F(RoutingTunnelService, ATunnelThatIsNotTheGrantedOneFailsItsChecks) {
  struct Case {
    const char* what;
    pf::sim::WireGuardFaults faults;
    bool handshake, routes;
  };
  const std::vector<Case> cases = {
      {"no handshake", {.no_handshake = true}, false, true},
      {"a default route", {.extra_default_route = true}, true, false},
      {"a second peer", {.second_peer = true}, false, false},
      {"another client key", {.other_client_key = true}, true, false},
  };
  for (const auto& c : cases) {
    wireguard().set_faults(c.faults);
    started();
    EXPECT_EQ(p_.handshake(intent_), c.handshake) << c.what;
    EXPECT_EQ(p_.verify_routes(intent_), c.routes) << c.what;
    ASSERT_TRUE(removed()) << c.what;
  }
  // A handshake stamped more than 5 s after now is not believed (wg reports whole seconds).
  wireguard().set_faults({});
  wireguard().set_handshake_delay_ms(7000);
  started();
  EXPECT_FALSE(p_.handshake(intent_));
  pf::sim::clock_control().advance(2s);
  EXPECT_TRUE(p_.handshake(intent_));
}

TEST_F(RoutingTunnelService, WireGuardAndPowerShellAnswersOutsideTheirLimitsFail) {
  started();
  struct Case {
    const char* what;
    pf::sim::ToolScript script;
  };
  pf::sim::ToolScript failing;
  failing.exit_code = 1;
  pf::sim::ToolScript long_answer;
  long_answer.std_output = std::string(8193, 'x');
  pf::sim::ToolScript slow;
  slow.delay_ms = 4000;  // beyond the 3 s limit
  for (const auto& c :
       std::vector<Case>{{"exit 1", failing}, {"8193 characters", long_answer}, {"4 s late", slow}}) {
    pf::sim::script_tool(sim().root(), "wg", c.script);
    EXPECT_EQ(code_of([&] { p_.handshake(intent_); }), "wireguard_query_failed") << c.what;
    pf::sim::clear_tool_script(sim().root(), "wg");
  }
  EXPECT_TRUE(p_.handshake(intent_));

  wireguard().add_routes(id_.tunnel, std::vector<std::string>(260, "10.99.0.0/16"));
  EXPECT_EQ(code_of([&] { p_.verify_routes(intent_); }), "native_query_failed");
  ASSERT_TRUE(removed());
  for (int i = 0; i < 17; ++i)
    wireguard().plant_adapter(tunnel_prefix(testing::kProfileUserSid) + std::to_string(i));
  EXPECT_EQ(code_of([&] { p_.no_orphans(); }), "native_query_failed");
}

TEST_F(RoutingTunnelService, TheQueriesAreTheKnownScripts) {
  started();
  EXPECT_TRUE(p_.verify_routes(intent_));
  ASSERT_TRUE(removed());
  EXPECT_TRUE(p_.no_orphans());
  // The routing feature's own scripts, as PowerShell received them.
  const auto scripts_run = [&] {
    std::vector<std::string> out;
    for (const auto& call : pf::sim::tool_calls(sim().root())) {
      if (call.tool != "powershell" || call.args.size() != 4 || call.args[2] != "-EncodedCommand") continue;
      EXPECT_EQ(call.args[0], "-NoProfile");
      EXPECT_EQ(call.args[1], "-NonInteractive");
      auto bytes = core::base64_decode(call.args[3]);
      if (!bytes) continue;
      std::string script = pf::utf16::from_le_bytes(*bytes, false);
      if (script.rfind("$ErrorActionPreference='Stop'; $n = ", 0) == 0 ||
          script.rfind("$ErrorActionPreference='Stop'; $p = ", 0) == 0)
        out.push_back(std::move(script));
    }
    return out;
  };
  const std::string name = "'" + id_.tunnel + "'";
  const std::string prefix = "'" + tunnel_prefix(testing::kProfileUserSid) + "'";
  const std::vector<std::string> golden = {
      "$ErrorActionPreference='Stop'; $n = " + name +
          "; $a = @(Get-NetAdapter -IncludeHidden | Where-Object { [string]::Equals($_.Name, $n, "
          "[System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -ne 1) { throw 'Owned adapter "
          "missing' }; $r = @(Get-NetRoute -InterfaceIndex $a[0].ifIndex -AddressFamily IPv4 "
          "-IncludeAllCompartments); if ($r.Count -gt 256) { throw 'Too many routes' }; $i = "
          "@(Get-NetIPAddress -InterfaceIndex $a[0].ifIndex -AddressFamily IPv4); @{routes = @($r | "
          "ForEach-Object { $_.DestinationPrefix }); addresses = @($i | ForEach-Object { $_.IPAddress + "
          "'/' + $_.PrefixLength })} | ConvertTo-Json -Compress",
      "$ErrorActionPreference='Stop'; $n = " + name +
          "; $a = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { "
          "[string]::Equals($_.Name, $n, [System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -gt "
          "16) "
          "{ throw 'Too many owned adapters' }; @{names = @($a | ForEach-Object { $_.Name })} | "
          "ConvertTo-Json "
          "-Compress",
      "$ErrorActionPreference='Stop'; $p = " + prefix +
          "; $a = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { "
          "$_.Name.StartsWith($p, [System.StringComparison]::OrdinalIgnoreCase) }); if ($a.Count -gt 16) { "
          "throw 'Too many owned adapters' }; @{names = @($a | ForEach-Object { $_.Name })} | ConvertTo-Json "
          "-Compress",
  };
  EXPECT_EQ(scripts_run(), golden);
}

TEST_F(RoutingTunnelService, AConfigurationTheServiceCannotUnsealBringsNoTunnelUp) {
  // Sealed for another tunnel's name, or not sealed at all: the service stops at once.
  const std::vector<std::string> unusable = {
      pf::crypto().protect_data(config_text(intent_["grant"], kClientPrivate), "TR-other").value,
      config_text(intent_["grant"], kClientPrivate)};
  for (const std::string& bytes : unusable) {
    ASSERT_TRUE(removed());
    intent_["config_sha256"] = pf::to_hex(pf::crypto().sha256(bytes).value);
    p_.write_config(intent_, bytes);
    p_.start_service(intent_);
    pf::sim::clock_control().advance(250ms);
    EXPECT_FALSE(p_.service_running(intent_));
    EXPECT_TRUE(wireguard().tunnels().empty());
  }
}

TEST_F(RoutingTunnelService, AFolderOfMoreThan4096EntriesIsNeverProvedFreeOfOrphans) {
  ASSERT_TRUE(removed());
  auto listed = pf::files().list_directory(folder_);
  ASSERT_TRUE(listed.ok());
  const std::string host = pf::sim::files_control::host_path(folder_);
  for (std::size_t i = listed.value.size(); i < 4096; ++i)
    std::ofstream(host + "/other-" + std::to_string(i));
  EXPECT_TRUE(p_.no_orphans());
  std::ofstream(host + "/one-more");
  EXPECT_FALSE(p_.no_orphans());
}

}  // namespace
}  // namespace tavrin::net::routing

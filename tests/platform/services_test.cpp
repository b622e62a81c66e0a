#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using platform::sim::ServicesControl;

class ServicesTest : public testing::SimTest {
 protected:
  ServiceManager& scm() { return platform::services(); }
  ServicesControl control() { return ServicesControl(sim().root()); }

  ScHandle manager(std::uint32_t access = svc::sc_manager_connect) {
    auto m = scm().open_sc_manager("", access);
    EXPECT_EQ(m.error, err::success);
    return std::move(m.value);
  }
  ScHandle service(const std::string& name, std::uint32_t access) {
    ScHandle m = manager();
    auto s = scm().open_service(m, name, access);
    EXPECT_EQ(s.error, err::success) << name;
    return std::move(s.value);
  }
  std::uint32_t state(const std::string& name) {
    auto st = scm().query_service_status(service(name, svc::service_query_status));
    EXPECT_TRUE(st.ok());
    return st.value.current_state;
  }
  std::uint32_t registry_start(const std::string& name) {
    auto v = reg::read_dword(platform::registry(), reg::hklm, "SYSTEM\\CurrentControlSet\\Services\\" + name,
                             "Start");
    EXPECT_TRUE(v.ok()) << name;
    return v.value;
  }
  sim::ClockControl& clock() { return sim::clock_control(); }
};

TEST_F(ServicesTest, StockServicesAndTheirRegistryKeys) {
  struct Case {
    const char* name;
    std::uint32_t start, state;
  };
  const Case cases[] = {
      {"SysMain", svc::auto_start, svc::running},       {"DiagTrack", svc::auto_start, svc::running},
      {"WSearch", svc::auto_start, svc::running},       {"Spooler", svc::auto_start, svc::running},
      {"XblGameSave", svc::demand_start, svc::stopped}, {"wuauserv", svc::demand_start, svc::running},
      {"BITS", svc::demand_start, svc::stopped},        {"RemoteRegistry", svc::disabled, svc::stopped},
      {"Tcpip", svc::boot_start, svc::running},
  };
  for (const auto& c : cases) {
    auto cfg = scm().query_service_config(service(c.name, svc::service_query_config));
    ASSERT_TRUE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.value.start_type, c.start) << c.name;
    EXPECT_EQ(registry_start(c.name), c.start) << c.name;
    EXPECT_EQ(state(c.name), c.state) << c.name;
  }
  auto spooler = scm().query_service_config(service("spooler", svc::service_query_config));
  EXPECT_EQ(spooler.value.binary_path_name, "%SystemRoot%\\System32\\spoolsv.exe");
  EXPECT_EQ(spooler.value.service_start_name, "LocalSystem");
  EXPECT_EQ(spooler.value.display_name, "Print Spooler");
  EXPECT_EQ(spooler.value.dependencies, (std::vector<std::string>{"RPCSS", "http"}));
  auto running = scm().query_service_status(service("SysMain", svc::service_query_status));
  EXPECT_NE(running.value.process_id, 0u);
  EXPECT_EQ(running.value.controls_accepted & svc::accept_stop, svc::accept_stop);
}

TEST_F(ServicesTest, MissingServiceAndBadHandles) {
  ScHandle m = manager();
  EXPECT_EQ(scm().open_service(m, "vgc", svc::service_query_status).error, err::service_does_not_exist);
  EXPECT_EQ(scm().open_service(m, "EasyAntiCheat", svc::service_query_config).error,
            err::service_does_not_exist);
  EXPECT_TRUE(scm().open_service(m, "sYsMaIn", svc::service_query_status).ok());
  ScHandle s = service("SysMain", svc::service_query_status);
  EXPECT_EQ(scm().open_service(s, "BITS", svc::service_query_status).error, err::invalid_handle);
  EXPECT_EQ(scm().query_service_status(m).error, err::invalid_handle);
  EXPECT_EQ(scm().open_sc_manager("OTHER-PC", svc::sc_manager_connect).error, 1722u);
}

TEST_F(ServicesTest, RightsAreChecked) {
  ScHandle status_only = service("SysMain", svc::service_query_status);
  EXPECT_EQ(scm().query_service_config(status_only).error, err::access_denied);
  EXPECT_EQ(scm().start_service(status_only), err::access_denied);
  EXPECT_EQ(scm().control_service(status_only, svc::control_stop).error, err::access_denied);
  EXPECT_EQ(scm().change_service_config(status_only, svc::no_change, svc::disabled, svc::no_change),
            err::access_denied);
  // Defender refuses stop and reconfiguration even to administrators.
  ScHandle m = manager();
  EXPECT_EQ(scm().open_service(m, "WinDefend", svc::service_stop).error, err::access_denied);
  EXPECT_TRUE(scm().open_service(m, "WinDefend", svc::service_query_status).ok());

  sim::set_elevated(sim().root(), false);
  EXPECT_EQ(scm().open_sc_manager("", svc::sc_manager_all_access).error, err::access_denied);
  ScHandle user_m = manager();
  EXPECT_TRUE(
      scm().open_service(user_m, "SysMain", svc::service_query_config | svc::service_query_status).ok());
  for (std::uint32_t right : {svc::service_change_config, svc::service_start, svc::service_stop})
    EXPECT_EQ(scm().open_service(user_m, "SysMain", right).error, err::access_denied) << right;

  sim::set_elevated(sim().root(), true);
  control().deny_rights("DiagTrack", svc::service_change_config);
  EXPECT_EQ(scm().open_service(m, "DiagTrack", svc::service_change_config).error, err::access_denied);
  control().fail_manager(err::access_denied);
  EXPECT_EQ(scm().open_sc_manager("", svc::sc_manager_connect).error, err::access_denied);
}

TEST_F(ServicesTest, StartTypeIsTheRegistryStartValue) {
  ScHandle s = service("DiagTrack", svc::service_change_config | svc::service_query_config);
  ASSERT_EQ(scm().change_service_config(s, svc::no_change, svc::disabled, svc::no_change), err::success);
  EXPECT_EQ(registry_start("DiagTrack"), svc::disabled);
  EXPECT_EQ(scm().query_service_config(s).value.start_type, svc::disabled);
  EXPECT_EQ(state("DiagTrack"), svc::running);  // disabling does not stop it
  // Written straight into the registry, the manager reads it back the same.
  ASSERT_EQ(reg::write_dword(platform::registry(), reg::hklm,
                             "SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start", svc::demand_start),
            err::success);
  EXPECT_EQ(scm().query_service_config(s).value.start_type, svc::demand_start);
  // Bad start types are refused and change nothing.
  EXPECT_EQ(scm().change_service_config(s, svc::no_change, 5, svc::no_change), err::invalid_parameter);
  EXPECT_EQ(scm().change_service_config(s, svc::no_change, svc::boot_start, svc::no_change),
            err::invalid_parameter);
  EXPECT_EQ(registry_start("DiagTrack"), svc::demand_start);

  ScHandle d = service("RemoteRegistry", svc::service_start);
  EXPECT_EQ(scm().start_service(d), err::service_disabled);
}

TEST_F(ServicesTest, PendingStatesSettleAfterTheDelay) {
  clock().set_manual(true);
  control().set_delays("SysMain", 300, 500);
  ScHandle s = service("SysMain", svc::service_start | svc::service_stop | svc::service_query_status);

  auto sent = scm().control_service(s, svc::control_stop);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent.value.current_state, svc::stop_pending);
  EXPECT_EQ(sent.value.wait_hint, 500u);
  EXPECT_EQ(scm().control_service(s, svc::control_stop).error, err::service_cannot_accept_ctrl);
  clock().advance(300ms);
  auto mid = scm().query_service_status(s);
  EXPECT_EQ(mid.value.current_state, svc::stop_pending);
  EXPECT_GT(mid.value.check_point, sent.value.check_point);
  clock().advance(200ms);
  auto done = scm().query_service_status(s);
  EXPECT_EQ(done.value.current_state, svc::stopped);
  EXPECT_EQ(done.value.process_id, 0u);
  auto again = scm().control_service(s, svc::control_stop);
  EXPECT_EQ(again.error, err::service_not_active);
  EXPECT_EQ(again.value.current_state, svc::stopped);

  ASSERT_EQ(scm().start_service(s), err::success);
  EXPECT_EQ(scm().query_service_status(s).value.current_state, svc::start_pending);
  EXPECT_EQ(scm().start_service(s), err::service_already_running);
  EXPECT_EQ(scm().control_service(s, svc::control_stop).error, err::service_cannot_accept_ctrl);
  clock().advance(300ms);
  EXPECT_EQ(scm().query_service_status(s).value.current_state, svc::running);
  EXPECT_EQ(scm().start_service(s), err::service_already_running);
}

TEST_F(ServicesTest, AServiceThatNeverSettles) {
  clock().set_manual(true);
  control().never_settle("WSearch");
  ScHandle s = service("WSearch", svc::service_stop | svc::service_query_status);
  ASSERT_TRUE(scm().control_service(s, svc::control_stop).ok());
  auto first = scm().query_service_status(s);
  clock().advance(60s);
  auto later = scm().query_service_status(s);
  EXPECT_EQ(later.value.current_state, svc::stop_pending);
  EXPECT_EQ(later.value.check_point, first.value.check_point);
  control().never_settle("WSearch", false);
  EXPECT_EQ(scm().query_service_status(s).value.current_state, svc::stopped);
}

TEST_F(ServicesTest, ControlsAServiceDoesNotAccept) {
  ScHandle tcpip = service("Tcpip", svc::service_stop);
  EXPECT_EQ(scm().control_service(tcpip, svc::control_stop).error, 1052u);
  ScHandle sysmain = service("SysMain", svc::service_pause_continue);
  EXPECT_EQ(scm().control_service(sysmain, svc::control_pause).error, 1052u);
  control().set_state("SysMain", svc::paused);
  EXPECT_EQ(state("SysMain"), svc::paused);
}

TEST_F(ServicesTest, StateHoldsAcrossProcessesAndRestart) {
  control().set_delays("XblGameSave", 0, 0);
  {
    ScHandle s = service("XblGameSave", svc::service_start | svc::service_change_config);
    ASSERT_EQ(scm().start_service(s), err::success);
    ASSERT_EQ(scm().change_service_config(s, svc::no_change, svc::auto_start, svc::no_change), err::success);
  }
  ScHandle sysmain = service("SysMain", svc::service_change_config);
  ASSERT_EQ(scm().change_service_config(sysmain, svc::no_change, svc::disabled, svc::no_change),
            err::success);
  (void)sysmain.close();  // set-up step; the case checks what matters
  sim().reopen();
  EXPECT_EQ(state("XblGameSave"), svc::running);
  EXPECT_EQ(state("SysMain"), svc::running);
  control().restart();
  EXPECT_EQ(state("SysMain"), svc::stopped);      // disabled: not started at boot
  EXPECT_EQ(state("XblGameSave"), svc::running);  // now automatic
  EXPECT_EQ(state("BITS"), svc::stopped);
  EXPECT_EQ(state("wuauserv"), svc::running);  // demand-start, but up at boot on the stock PC
}

TEST_F(ServicesTest, Enumeration) {
  ScHandle m = manager(svc::sc_manager_connect | svc::sc_manager_enumerate_service);
  auto all = scm().enum_services_status(m, svc::type_win32, svc::state_all);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> names;
  for (const auto& e : all.value) names.push_back(e.service_name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return winpath::fold(a) < winpath::fold(b);
  }));
  auto inactive = scm().enum_services_status(m, svc::type_win32, svc::state_inactive);
  for (const auto& e : inactive.value) EXPECT_EQ(e.status.current_state, svc::stopped) << e.service_name;
  bool has_bits = false, has_tcpip = false;
  for (const auto& e : inactive.value) has_bits |= e.service_name == "BITS";
  for (const auto& e : all.value) has_tcpip |= e.service_name == "Tcpip";
  EXPECT_TRUE(has_bits);
  EXPECT_FALSE(has_tcpip);  // a driver, not a win32 service
  EXPECT_EQ(scm().enum_services_status(manager(), svc::type_win32, svc::state_all).error, err::access_denied);
}

// A created service of the kind the tunnel service is.
ServiceConfig own_process_config(const std::string& path) {
  ServiceConfig c;
  c.service_type = svc::win32_own_process;
  c.start_type = svc::demand_start;
  c.error_control = svc::error_normal;
  c.binary_path_name = path;
  c.dependencies = {"Nsi", "TcpIp"};
  c.service_start_name = "LocalSystem";
  c.display_name = "Scratch Service";
  return c;
}

TEST_F(ServicesTest, CreatedServiceKeepsItsConfigurationDescriptorAndSidType) {
  ScHandle m = manager(svc::sc_manager_connect | svc::sc_manager_create_service);
  auto made = scm().create_service(m, "TavrinScratch", own_process_config("\"C:\\x y\\a.exe\" /run"),
                                   svc::service_all_access);
  ASSERT_TRUE(made.ok()) << made.error;
  auto cfg = scm().query_service_config(made.value);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value.binary_path_name, "\"C:\\x y\\a.exe\" /run");
  EXPECT_EQ(cfg.value.dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
  EXPECT_EQ(cfg.value.service_start_name, "LocalSystem");
  EXPECT_EQ(cfg.value.display_name, "Scratch Service");
  EXPECT_EQ(cfg.value.load_order_group, "");
  EXPECT_EQ(registry_start("TavrinScratch"), svc::demand_start);
  EXPECT_EQ(state("TavrinScratch"), svc::stopped);
  EXPECT_EQ(
      scm().create_service(m, "tavrinscratch", own_process_config("a.exe"), svc::service_all_access).error,
      err::service_exists);
  auto bad_start = own_process_config("a.exe");
  bad_start.start_type = svc::boot_start;
  EXPECT_EQ(scm().create_service(m, "TavrinOther", bad_start, svc::service_all_access).error,
            err::invalid_parameter);
  EXPECT_EQ(
      scm()
          .create_service(manager(), "TavrinOther", own_process_config("a.exe"), svc::service_all_access)
          .error,
      err::access_denied);

  // The descriptor set through the handle, generic rights mapped to service rights.
  auto wanted = sddl_to_security_descriptor("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;AU)");
  ASSERT_TRUE(wanted.ok());
  ASSERT_EQ(
      scm().set_service_object_security(made.value, security_info::owner | security_info::dacl, wanted.value),
      err::success);
  auto read = scm().query_service_object_security(made.value, security_info::owner | security_info::dacl);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value.owner, sid::builtin_administrators);
  EXPECT_TRUE(read.value.dacl_protected());
  ASSERT_EQ(read.value.dacl.size(), 3u);
  EXPECT_EQ(read.value.dacl[0].mask, svc::service_all_access);
  EXPECT_EQ(read.value.dacl[2].mask, 0x2008Du);
  auto foreign_owner = sddl_to_security_descriptor("O:S-1-5-21-9-9-9-4242D:(A;;GA;;;SY)");
  EXPECT_EQ(scm().set_service_object_security(made.value, security_info::owner, foreign_owner.value),
            err::invalid_owner);
  ASSERT_EQ(scm().change_service_sid_type(made.value, svc::sid_type_unrestricted), err::success);
  EXPECT_EQ(control().sid_type("TavrinScratch"), svc::sid_type_unrestricted);
  EXPECT_EQ(scm().change_service_sid_type(made.value, 2), err::invalid_parameter);

  // The descriptor decides who may open it: a user gets the read access it grants, nothing more.
  sim::set_elevated(sim().root(), false);
  ScHandle user_m = manager();
  EXPECT_TRUE(scm().open_service(user_m, "TavrinScratch", svc::service_query_config).ok());
  EXPECT_EQ(scm().open_service(user_m, "TavrinScratch", svc::service_start).error, err::access_denied);
  sim::set_elevated(sim().root(), true);
  auto no_admin = sddl_to_security_descriptor("D:P(A;;GA;;;SY)");
  ASSERT_EQ(scm().set_service_object_security(made.value, security_info::dacl, no_admin.value), err::success);
  EXPECT_EQ(scm().open_service(m, "TavrinScratch", svc::service_query_status).error, err::access_denied);
}

TEST_F(ServicesTest, DeletedServiceStaysWhileAHandleIsOpenOrItRuns) {
  clock().set_manual(true);
  ScHandle m = manager(svc::sc_manager_connect | svc::sc_manager_create_service);
  auto made = scm().create_service(m, "TavrinScratch", own_process_config("a.exe"), svc::service_all_access);
  ASSERT_TRUE(made.ok());
  control().set_delays("TavrinScratch", 0, 100);
  ASSERT_EQ(scm().start_service(made.value), err::success);
  ScHandle other = service("TavrinScratch", svc::service_query_status);
  ASSERT_EQ(scm().delete_service(made.value), err::success);
  EXPECT_EQ(scm().delete_service(made.value), err::service_marked_for_delete);
  EXPECT_TRUE(control().marked_for_deletion("TavrinScratch"));
  EXPECT_EQ(
      scm().create_service(m, "TavrinScratch", own_process_config("a.exe"), svc::service_all_access).error,
      err::service_marked_for_delete);
  (void)made.value.close();
  // Still running and still held: openable, and refusing a new start.
  EXPECT_TRUE(scm().open_service(m, "TavrinScratch", svc::service_query_status).ok());
  ScHandle stopper = service("TavrinScratch", svc::service_stop | svc::service_start);
  ASSERT_TRUE(scm().control_service(stopper, svc::control_stop).ok());
  clock().advance(100ms);
  EXPECT_EQ(scm().start_service(stopper), err::service_marked_for_delete);
  (void)stopper.close();
  EXPECT_EQ(scm().query_service_status(other).value.current_state, svc::stopped);
  (void)other.close();
  EXPECT_EQ(scm().open_service(m, "TavrinScratch", svc::service_query_status).error,
            err::service_does_not_exist);
  auto key = platform::registry().open_key(reg::hklm, "SYSTEM\\CurrentControlSet\\Services\\TavrinScratch",
                                           reg::key_read);
  EXPECT_FALSE(key.ok());
  EXPECT_TRUE(
      scm().create_service(m, "TavrinScratch", own_process_config("a.exe"), svc::service_all_access).ok());
}

}  // namespace
}  // namespace tavrin

// The VBS card: its texts from every kind of state and overhead, the
// Win32_DeviceGuard reading of the simulated PC (running, off, no instance,
// a failed query, COM unusable) and the hypervisor counter with and without
// data, whose private query is closed on every path.
#include "optimize/vbs_card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::optimize::advanced {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
// A short window keeps the counter cases quick; the route uses the full second.
constexpr double kWindow = 0.05;

DeviceGuardState running(std::vector<std::int64_t> services, bool mbec) {
  DeviceGuardState s;
  s.available = true;
  s.vbs_status = 2;
  s.services_running = std::move(services);
  s.mbec = mbec;
  return s;
}

HypervisorOverhead measured(double pct, double window) {
  HypervisorOverhead o;
  o.available = true;
  o.value_pct = pct;
  o.window_s = window;
  return o;
}

bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

TEST(VbsCard, TextsFollowTheStateAndTheOverhead) {
  // Nothing read at all.
  Json none = vbs_card(std::nullopt, std::nullopt);
  EXPECT_EQ(none["status"], "unknown");
  EXPECT_EQ(none["message"],
            "Could not read the VBS / Memory integrity state (no reading), so no trade-off is stated.");
  EXPECT_TRUE(none["measured"].is_null());
  EXPECT_EQ(none["measured_reason"], "hypervisor run time not read: no counter reading");
  std::vector<std::string> keys;
  for (auto it = none.begin(); it != none.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metric", "band", "source", "source_date", "tier",
                                            "measured", "auto_applied", "action", "trade_off",
                                            "measured_reason", "status", "severity", "message"}));

  // A failed state read names its reason.
  DeviceGuardState failed;
  failed.reason = "Win32_DeviceGuard returned no instance";
  EXPECT_EQ(vbs_card(failed, measured(3.0, 1.0))["message"],
            "Could not read the VBS / Memory integrity state (Win32_DeviceGuard returned no instance), so no "
            "trade-off is stated.");

  // Running with services, MBEC and a live overhead.
  Json live = vbs_card(running({2, 9}, true), measured(3.0, 1.0));
  EXPECT_EQ(live["status"], "trade_off");
  EXPECT_EQ(live["severity"], "info");
  EXPECT_EQ(live["measured"],
            (Json{{"value", 3.0},
                  {"unit", "%"},
                  {"label", "3.0% of logical-processor time inside the hypervisor over 1.0 s"}}));
  EXPECT_FALSE(live.contains("measured_reason"));
  EXPECT_EQ(
      live["message"],
      "Virtualization-based security is running (Memory integrity (HVCI), service 9). This is a security "
      "trade-off, not an optimization: turning it off measured ~5% average and 6 to 9% on 1% lows at or "
      "below 1440p, ~2% at 4K, with single-title outliers up to 38%. Your CPU has MBEC/GMET, the hardware "
      "assist that keeps the HVCI cost in the measured band. Live overhead right now: 3.0% of processor "
      "time inside the hypervisor. Tavrin measures fps_p1 in a CPU-bound scene across the reboot if you "
      "choose to trade it.");
  EXPECT_EQ(vbs_card(running({}, true), measured(3.25, 0.5))["measured"]["label"],
            "3.25% of logical-processor time inside the hypervisor over 0.5 s");

  // Running with no service reported, no MBEC and no reading.
  HypervisorOverhead unread;
  unread.reason = "query not primed: PDH gave no data (no hypervisor loaded, or the counter set is missing)";
  Json bare = vbs_card(running({}, false), unread);
  const std::string message = bare["message"];
  EXPECT_NE(message.find("is running (no security service reported)."), std::string::npos) << message;
  EXPECT_NE(message.find("Your CPU lacks MBEC/GMET"), std::string::npos) << message;
  EXPECT_NE(message.find("Live overhead was not readable right now (see the measured reason)."),
            std::string::npos);
  EXPECT_EQ(bare["measured_reason"], "hypervisor run time not read: " + *unread.reason);

  // Configured only, and off: the overhead changes nothing.
  DeviceGuardState configured = running({}, true);
  configured.vbs_status = 1;
  EXPECT_EQ(vbs_card(configured, measured(4.0, 1.0))["status"], "info");
  DeviceGuardState off = running({}, true);
  off.vbs_status = 0;
  Json ok = vbs_card(off, measured(4.0, 1.0));
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_TRUE(starts_with(ok["message"], "Virtualization-based security is off on this PC"));
  EXPECT_EQ(security_service_name(5), "Kernel-mode hardware-enforced stack protection");
  EXPECT_EQ(security_service_name(0), "service 0");
}

class VbsReadings : public testing::SimTest {
 protected:
  // Each reading on a thread of its own, so COM starts fresh there.
  template <class T, class Fn>
  T on_new_thread(Fn fn) {
    T out;
    std::thread([&] { out = fn(); }).join();
    return out;
  }
  DeviceGuardState device_guard() {
    return on_new_thread<DeviceGuardState>([] { return read_device_guard(); });
  }
  void set_rows(const std::vector<pf::WmiRow>& rows) {
    sim::set_wmi_rows(sim().root(), DEVICE_GUARD_NAMESPACE, "Win32_DeviceGuard", rows);
  }
};

TEST_F(VbsReadings, DeviceGuardStates) {
  DeviceGuardState s = device_guard();
  ASSERT_TRUE(s.available) << s.reason;
  EXPECT_EQ(s.vbs_status, 2);
  EXPECT_EQ(s.services_running, (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(s.hvci_running);
  EXPECT_TRUE(s.mbec);

  // Another security service only, a status given as text, zeros dropped.
  set_rows({pf::WmiRow{{{"VirtualizationBasedSecurityStatus", std::string("2")},
                        {"SecurityServicesRunning", pf::WmiIntegers{0, 9}},
                        {"SecurityServicesConfigured", pf::WmiValue{}},
                        {"AvailableSecurityProperties", pf::WmiIntegers{1, 2}}}}});
  s = device_guard();
  ASSERT_TRUE(s.available) << s.reason;
  EXPECT_EQ(s.services_running, (std::vector<std::int64_t>{9}));
  EXPECT_TRUE(s.services_configured.empty());
  EXPECT_FALSE(s.hvci_running);
  EXPECT_FALSE(s.mbec);
  EXPECT_NE(vbs_card(s, std::nullopt)["message"].get<std::string>().find("is running (service 9)."),
            std::string::npos);

  // A status too large for any integer is no status, never a cast past its range.
  for (pf::WmiValue huge : {pf::WmiValue(1e300), pf::WmiValue(std::string("99999999999999999999"))}) {
    set_rows({pf::WmiRow{{{"VirtualizationBasedSecurityStatus", huge}}}});
    EXPECT_EQ(device_guard().reason,
              "Win32_DeviceGuard unavailable: VirtualizationBasedSecurityStatus is not a whole number");
  }

  set_rows({});
  EXPECT_EQ(device_guard().reason, "Win32_DeviceGuard returned no instance");
  sim::fail_wmi_query(sim().root(), "Win32_DeviceGuard", pf::hr::wbem_e_invalid_namespace, 1);
  s = device_guard();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.reason, "Win32_DeviceGuard unavailable: WMI query failed (HRESULT 0x8004100E)");
  EXPECT_EQ(Json(s), (Json{{"available", false}, {"reason", s.reason}}));
  sim::set_com_failure(sim().root(), 0x80004005);
  EXPECT_EQ(device_guard().reason, "COM could not be initialized for WMI");
}

TEST_F(VbsReadings, HypervisorRunTimeWithData) {
  HypervisorOverhead o = read_hypervisor_run_time(kWindow);
  ASSERT_TRUE(o.available) << o.reason.value_or("");
  ASSERT_TRUE(o.value_pct.has_value());
  EXPECT_GE(*o.value_pct, 0.0);
  EXPECT_LE(*o.value_pct, 100.0);
  EXPECT_EQ(*o.value_pct, std::round(*o.value_pct * 100.0) / 100.0);
  EXPECT_EQ(o.window_s, kWindow);
  EXPECT_EQ(o.path, HYPERVISOR_RUN_TIME_PATH);
  EXPECT_EQ(sim::pdh_control::calls().open_queries, 0);

  // PDH refuses the query: the failure is the reason, and nothing stays open.
  sim::pdh_control::fail_open(0xC0000BBB);
  o = read_hypervisor_run_time(kWindow);
  EXPECT_FALSE(o.available);
  EXPECT_TRUE(starts_with(o.reason.value_or(""), "hypervisor counter unavailable: PdhOpenQueryW failed"))
      << o.reason.value_or("");
  sim::pdh_control::fail_open(0);
  sim::pdh_control::script(HYPERVISOR_RUN_TIME_PATH, {{{}, 0xC0000BBA}});
  o = read_hypervisor_run_time(kWindow);
  EXPECT_FALSE(o.available);
  EXPECT_FALSE(o.value_pct.has_value());
  EXPECT_FALSE(o.reason.value_or("").empty());
  EXPECT_EQ(sim::pdh_control::calls().open_queries, 0);
}

class VbsWithoutHypervisor : public VbsReadings {
 protected:
  std::string profile() const override { return "win10-19045"; }
};

TEST_F(VbsWithoutHypervisor, TheCounterGivesNoDataAndTheCardSaysSo) {
  Json t = on_new_thread<Json>([] { return vbs_trade_off(kWindow); });
  EXPECT_EQ(t["state"]["vbs_status"], 0);
  EXPECT_EQ(t["state"]["services_running"], Json::array());
  EXPECT_EQ(t["overhead"]["available"], false);
  EXPECT_TRUE(t["overhead"]["value_pct"].is_null());
  const std::string reason = t["overhead"]["reason"];
  EXPECT_TRUE(starts_with(reason, "query not primed: PdhCollectQueryData failed: PDH_NO_DATA")) << reason;
  EXPECT_NE(reason.find("(no hypervisor loaded, or the counter set is missing)"), std::string::npos);
  EXPECT_TRUE(t["card"]["measured"].is_null());
  EXPECT_TRUE(starts_with(t["card"]["measured_reason"], "hypervisor run time not read: query not primed"));
  EXPECT_EQ(t["card"]["status"], "ok");
  EXPECT_EQ(sim::pdh_control::calls().open_queries, 0);
}

}  // namespace
}  // namespace tavrin::optimize::advanced

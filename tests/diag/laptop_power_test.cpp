// Laptop and power-source facts: the power status record, the assessment's
// specifications and texts, the makers' apps, the effective-mode reader
// against the simulated notifications, and the laptop_power check.
#include "diag/laptop_power.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/machine_checks.h"
#include "support/finding_ids.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/hresult.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::diag::laptop_power {
namespace {

namespace pf = platform;
namespace sim = platform::sim;
using Callback = sim::EffectivePowerModeSim::Callback;

// Reduces an assessment to its slugs in order, so a table row can name the expected findings in
// short form.
std::vector<std::string> slugs(const Assessment& a) {
  std::vector<std::string> out;
  for (const FindingRequest& f : a.specs) out.push_back(f.slug);
  return out;
}

// Battery saver defaults to off and the charge to not reported, so a call names only what its case
// is about.
PowerStatus status(std::optional<bool> ac, std::optional<bool> battery, std::optional<bool> saver = false,
                   std::optional<int> percent = std::nullopt) {
  PowerStatus s;
  s.ac_online = ac;
  s.battery_present = battery;
  s.battery_saver = saver;
  s.battery_percent = percent;
  return s;
}

TEST(LaptopPower, ThePowerStatusRecordReadsWindowsBytes) {
  struct Case {
    std::uint8_t ac, flag, percent, saver;
    Json want;
  };
  // Only 0 and 1 are read for the AC and saver bytes; other values give null. A charge above 100
  // is null too, which covers both 101 and the 255 of a machine without a battery. Flag 128 means
  // no battery and is tested as a bit, since 8 | 128 gives the same answer. The flag 255 contains
  // that bit as well but means unknown, so it has to be told apart first.
  const Case cases[] = {
      {0, 1, 40, 1, Json::parse(R"({"ac_online": false, "battery_present": true, "battery_saver": true,
                                     "battery_percent": 40})")},
      {1, 128, 255, 0, Json::parse(R"({"ac_online": true, "battery_present": false, "battery_saver": false,
                                       "battery_percent": null})")},
      {255, 255, 101, 2, Json::parse(R"({"ac_online": null, "battery_present": null, "battery_saver": null,
                                         "battery_percent": null})")},
      {7, 8 | 128, 100, 255,
       Json::parse(R"({"ac_online": null, "battery_present": false, "battery_saver": null,
                                              "battery_percent": 100})")},
  };
  for (const Case& c : cases) {
    pf::SystemPowerStatus raw;
    raw.ac_line_status = c.ac;
    raw.battery_flag = c.flag;
    raw.battery_life_percent = c.percent;
    raw.system_status_flag = c.saver;
    EXPECT_EQ(Json(power_status_from(raw)), c.want) << int(c.ac) << " " << int(c.flag);
  }
}

TEST(LaptopPower, TheAssessmentGivesItsSpecificationsInOrder) {
  struct Case {
    PowerStatus s;
    std::optional<std::uint32_t> mode;
    std::vector<std::string> want;
  };
  // Mains power and no battery: the state in which neither the battery nor the maker's mode gives
  // a finding.
  const PowerStatus desktop = status(true, false);
  // Battery saver may come from the status flag or from the mode, and when both say so it is still
  // listed once. Balanced mode is reported only when a battery is present; on a desktop it passes.
  // The rows with a battery end with oem_mode_unknown, because the maker's own mode cannot be read
  // from Windows.
  const Case cases[] = {
      {desktop, MODE_MAX_PERFORMANCE, {}},
      {desktop, MODE_BALANCED, {}},
      {desktop, std::nullopt, {}},
      {status(true, false, true), MODE_MAX_PERFORMANCE, {"battery_saver"}},
      {desktop, MODE_BATTERY_SAVER, {"battery_saver"}},
      {desktop, MODE_BETTER_BATTERY, {"power_mode_efficiency"}},
      {status(true, true), MODE_MAX_PERFORMANCE, {"oem_mode_unknown"}},
      {status(false, true, true), MODE_BATTERY_SAVER, {"on_battery", "battery_saver", "oem_mode_unknown"}},
      {status(true, true), MODE_BALANCED, {"power_mode_balanced", "oem_mode_unknown"}},
  };
  for (const Case& c : cases) EXPECT_EQ(slugs(assess(c.s, c.mode, std::nullopt)), c.want);
}

TEST(LaptopPower, EvidenceLinesAndTheDetail) {
  const Assessment a = assess(status(false, true, false, 40), MODE_MAX_PERFORMANCE, "ASUSTeK COMPUTER INC.");
  ASSERT_EQ(slugs(a), (std::vector<std::string>{"on_battery", "oem_mode_unknown"}));
  EXPECT_EQ(a.specs[0].evidence,
            (std::vector<std::string>{"power source: battery (AC offline)", "battery charge: 40 percent",
                                      "Windows effective power mode: Best performance"}));
  // The step has no number yet; finding() adds it later, as the check's own test below shows with
  // its leading "1. ".
  EXPECT_EQ(a.specs[1].repair_steps[0],
            "Open Armoury Crate (MyASUS on non-gaming models) and choose its Performance or Turbo mode while "
            "plugged in.");
  EXPECT_EQ(a.specs[1].evidence[0], "maker: ASUSTeK COMPUTER INC.");
  // The raw string needs its json delimiter because the app's name ends in a parenthesis followed
  // by a quote, which would close a plain raw string early.
  EXPECT_EQ(a.detail, Json::parse(R"json({"laptop": true, "power_source": "battery", "battery_percent": 40,
      "battery_saver": false, "power_mode": "max_performance", "power_mode_value": 4,
      "manufacturer": "ASUSTeK COMPUTER INC.", "oem_app": "Armoury Crate (MyASUS on non-gaming models)",
      "oem_mode": null, "oem_mode_reason": "not readable: the maker's own performance mode lives in its firmware and control app, which Windows does not report"})json"));

  // Neither charge, mode nor maker is known here. The evidence keeps its three lines and says so
  // in words, and the repair step falls back to a general wording.
  const Assessment unknown = assess(status(false, true), std::nullopt, std::nullopt);
  EXPECT_EQ(unknown.specs[0].evidence[1], "battery charge: not reported");
  EXPECT_EQ(unknown.specs[0].evidence[2], "Windows effective power mode: not readable");
  EXPECT_EQ(unknown.specs[1].repair_steps[0],
            "Open the laptop maker's control app and choose its Performance or Turbo mode while plugged in.");
  EXPECT_EQ(unknown.detail["power_mode"], "unknown");
  EXPECT_EQ(unknown.detail["power_mode_value"], nullptr);
  // With no battery state the laptop field is null, not false, and a mode number outside the known
  // ones, here 9, is accepted without failing.
  EXPECT_EQ(assess(status(std::nullopt, std::nullopt), 9, std::nullopt).detail["laptop"], nullptr);
  // This state gives three findings at once, and changing a power mode needs administrator rights
  // in none of them.
  for (const FindingRequest& f : assess(status(false, true, true), MODE_BATTERY_SAVER, std::nullopt).specs)
    EXPECT_FALSE(f.admin_required);
}

TEST(LaptopPower, MakersMapToTheirApps) {
  // Three spellings of one maker must lead to the same app. A maker that is not known gives
  // nullopt, and so does a missing name, which is what selects the general wording in assess().
  const std::string omen = "OMEN Gaming Hub or HP's own power settings";
  EXPECT_EQ(oem_app("HP"), omen);
  EXPECT_EQ(oem_app("HP Inc."), omen);
  EXPECT_EQ(oem_app("Hewlett-Packard"), omen);
  EXPECT_EQ(oem_app("Shopkeeper"), std::nullopt);
  EXPECT_EQ(oem_app("Micro-Star International Co., Ltd."), "MSI Center");
  EXPECT_EQ(oem_app("LENOVO"), "Lenovo Vantage or Legion Space");
  EXPECT_EQ(oem_app(std::nullopt), std::nullopt);
}

class EffectiveMode : public testing::SimTest {
 protected:
  // Takes its argument by value, so a later change to a test's own copy reaches the simulation
  // only when set() is called again.
  void set(sim::EffectivePowerModeSim e) { sim::set_effective_power_mode(sim().root(), e); }
};

TEST_F(EffectiveMode, TheModeComesAtRegistrationAndTheRegistrationIsUndone) {
  const ModeReading r = read_effective_mode();
  EXPECT_EQ(r.mode, MODE_BALANCED);
  EXPECT_EQ(r.reason, "");
  // The reader must undo its registration before it returns; otherwise Windows could still call
  // back into a reading that is over.
  EXPECT_EQ(sim::live_effective_power_mode_registrations(), 0u);
  // The last registration made was for version 2, so version 1 is not tried once version 2 has
  // been accepted.
  EXPECT_EQ(sim::effective_power_mode_registrations().back(), pf::effective_power_mode::v2);
}

TEST_F(EffectiveMode, VersionOneAnswersWhenVersionTwoIsRefused) {
  sim::EffectivePowerModeSim e;
  e.mode = MODE_GAME_MODE;
  // Refusing only version 2 makes the reader register again with version 1. When that is refused
  // too, the reason carries the HRESULT.
  e.v2_result = pf::hr::e_invalidarg;
  set(e);
  EXPECT_EQ(read_effective_mode().mode, MODE_GAME_MODE);
  EXPECT_EQ(sim::effective_power_mode_registrations().back(), pf::effective_power_mode::v1);
  e.v1_result = pf::hr::e_invalidarg;
  set(e);
  EXPECT_EQ(read_effective_mode().reason, "effective power mode registration refused (HRESULT 0x80070057)");
}

TEST_F(EffectiveMode, FailuresAreReasons) {
  sim::EffectivePowerModeSim e;
  // Windows does call back here, but with a number that has no name. The reader gives no mode and
  // puts the number into the reason.
  e.mode = 9;
  set(e);
  ModeReading r = read_effective_mode();
  EXPECT_EQ(r.mode, std::nullopt);
  EXPECT_EQ(r.reason, "Windows reported an unknown effective power mode (9)");
  // A missing function and a missing library are told apart: the first means that Windows is too
  // old, the second that powrprof.dll itself could not be loaded. Only the start of the second
  // text is compared, because the system's own message follows it.
  e.api = pf::err::proc_not_found;
  set(e);
  EXPECT_EQ(
      read_effective_mode().reason,
      "Windows does not offer the effective power mode API (Windows 10 version 1809 or later is needed)");
  e.api = pf::err::mod_not_found;
  set(e);
  EXPECT_EQ(read_effective_mode().reason.rfind("powrprof.dll not loadable: ", 0), 0u);
}

TEST_F(EffectiveMode, ACallbackThatNeverComesTimesOutAndUnregisters) {
  sim::EffectivePowerModeSim e;
  e.callback = Callback::never;
  set(e);
  const ModeReading r = read_effective_mode();  // the full 1.5 s
  EXPECT_EQ(r.mode, std::nullopt);
  EXPECT_EQ(r.reason, "Windows did not report the effective power mode in time");
  // The time-out path has to unregister as well, not only the path on which a mode arrived.
  EXPECT_EQ(sim::live_effective_power_mode_registrations(), 0u);
}

TEST_F(EffectiveMode, ALateCallbackIsNeverTakenForTheNextReading) {
  sim::EffectivePowerModeSim e;
  e.mode = MODE_MAX_PERFORMANCE;
  e.callback = Callback::at_unregister;  // arrives while the reader undoes its registration
  set(e);
  // The short wait of 0.01 s ends before the callback comes. The mode delivered during
  // unregistering is too late and must not turn the time-out into an answer.
  EXPECT_EQ(read_effective_mode(0.01).reason, "Windows did not report the effective power mode in time");
  e.callback = Callback::never;
  set(e);
  // No callback comes this time. A value left over from the reading before would show up here as
  // MODE_MAX_PERFORMANCE.
  EXPECT_EQ(read_effective_mode(0.01).mode, std::nullopt);
  e.callback = Callback::at_registration;
  e.mode = MODE_BETTER_BATTERY;
  set(e);
  // After two time-outs a normal callback still works, and its mode is the new one.
  EXPECT_EQ(read_effective_mode().mode, MODE_BETTER_BATTERY);
}

TEST_F(EffectiveMode, TheSnapshotIsCompact) {
  // The stock machine is a desktop on mains power. A mode that was read gives a null reason here,
  // where ModeReading itself holds an empty string.
  const Json s = snapshot();
  EXPECT_EQ(s, Json::parse(R"({"power_source": "ac", "battery_present": false, "battery_saver": false,
                               "power_mode": "balanced", "power_mode_reason": null})"));
}

class LaptopPowerCheck : public EffectiveMode {
 protected:
  // Takes the raw bytes as Windows reports them, in the order of the status table above, so the
  // check is tested together with their decoding.
  void power(std::uint8_t ac, std::uint8_t flag, std::uint8_t percent, std::uint8_t saver) {
    pf::SystemPowerStatus s;
    s.ac_line_status = ac;
    s.battery_flag = flag;
    s.battery_life_percent = percent;
    s.system_status_flag = saver;
    sim::set_power_status(sim().root(), s);
  }
};

TEST_F(LaptopPowerCheck, ADesktopIsHealthy) {
  const DiagnosticCheckResult r = check_laptop_power();
  EXPECT_TRUE(r.available);
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail["laptop"], false);
  EXPECT_EQ(r.detail["manufacturer"], nullptr);  // read only for a laptop
  // The reason is added to the detail only when the mode could not be read; the last test shows
  // that case.
  EXPECT_FALSE(r.detail.contains("power_mode_reason"));
}

TEST_F(LaptopPowerCheck, ALaptopOnBatteryNamesItsMakersApp) {
  // Running on battery, battery present, 40 percent, saver on. The mode set below says battery
  // saver as well, and the two together still give one finding.
  power(0, 1, 40, 1);
  sim::EffectivePowerModeSim e;
  e.mode = MODE_BATTERY_SAVER;
  set(e);
  const DiagnosticCheckResult r = check_laptop_power();
  EXPECT_EQ(testing::finding_ids(r),
            (std::vector<std::string>{"laptop_power.on_battery", "laptop_power.battery_saver",
                                      "laptop_power.oem_mode_unknown"}));
  // The test sets no maker: the name comes from the simulated PC and is looked up because a
  // battery is present.
  EXPECT_EQ(r.detail["oem_app"], "MSI Center");
  EXPECT_EQ(r.findings[2]["repair_steps"][0],
            "1. Open MSI Center and choose its Performance or Turbo mode while plugged in.");
  EXPECT_EQ(r.findings[0]["admin_required_for_repair"], false);
}

TEST_F(LaptopPowerCheck, AnUnreportedStateIsUnavailableAndAnUnreadableModeIsExplained) {
  // The check needs both halves of the state. Here the AC state is known and the battery unknown;
  // below it is the other way round, and both leave it unavailable.
  power(1, 255, 255, 0);
  DiagnosticCheckResult r = check_laptop_power();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason, "Windows did not report the battery or AC power state.");
  power(255, 128, 255, 0);
  EXPECT_FALSE(check_laptop_power().available);

  sim::set_power_status_error(sim().root(), pf::err::access_denied);
  // The reader itself throws, while the check catches the error and turns it into its reason, so a
  // failed read does not count as a crash of the check.
  EXPECT_THROW(read_power_status(), std::runtime_error);
  r = check_laptop_power();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason,
            "power status not readable: GetSystemPowerStatus failed ([WinError 5] Access is denied)");
  // Zero clears the error, so the next reading sees the bytes set by power() again.
  sim::set_power_status_error(sim().root(), 0);

  // A desktop with a readable power state but no mode API stays available: the mode is only a part
  // of the answer, so it becomes "unknown" with its reason in the detail.
  power(1, 128, 255, 0);
  sim::EffectivePowerModeSim e;
  e.api = pf::err::proc_not_found;
  set(e);
  r = check_laptop_power();
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.detail["power_mode"], "unknown");
  EXPECT_EQ(
      r.detail["power_mode_reason"],
      "Windows does not offer the effective power mode API (Windows 10 version 1809 or later is needed)");
}

}  // namespace
}  // namespace tavrin::diag::laptop_power

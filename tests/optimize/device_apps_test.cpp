// The device-app download switch against the simulated PC: the state of the
// dialog's and the policy's values, turning it off with its recorded prior,
// turning it back on exactly, and every refusal that changes nothing.
#include "optimize/device_apps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/recovery_store.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::device_apps {
namespace {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
// Settings under this root are machine-wide, which fits the administrator check that the tests
// exercise through set_elevated().
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;

// The helpers read the simulated registry and the journal file directly, not through status(), so
// each test can hold the module's answers against what is really stored.
class DeviceApps : public testing::SimTest {
 protected:
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  // An empty optional means the value is absent, which the tests must tell apart from a stored 0:
  // both read as "on", but undoing to one or the other is a different act.
  std::optional<pf::RegValue> dialog() { return reg().peek(kHklm, PATH, NAME); }
  // A new Journal is built on each call, so the entries come from the file as it stands now and
  // not from a copy loaded before the change under test.
  Json entries() {
    cj::Journal j(OWNER, cj::registry_resources(catalog()),
                  pf::winpath::join(core::recovery_store::directory(false), JOURNAL_FILE));
    j.is_protected = true;
    return j.load()["entries"];
  }
};

TEST_F(DeviceApps, TurnsOffFromAbsentAndPutsTheAbsenceBack) {
  // Starting from an absent value makes the undo prove something: putting back 0 would also read
  // as "on", yet it would leave behind a value that was not there before.
  reg().erase_value(kHklm, PATH, NAME);
  Json s = status();
  EXPECT_EQ(s["state"], "on");
  EXPECT_EQ(s["auto_install"], true);
  EXPECT_EQ(s["tavrin_record"], false);
  EXPECT_EQ(s["can_turn_off"], true);
  EXPECT_EQ(s["can_turn_back_on"], false);

  Json off = turn_off(true);
  EXPECT_EQ(off["ok"], true) << off.dump();
  EXPECT_EQ(off["state"], "off");
  EXPECT_EQ(dialog(), pf::reg::dword_value(1));
  // The prior is recorded as a state of its own, not as a number, so the undo knows it has to
  // erase the value.
  EXPECT_EQ(entries()[KEY]["prior"]["state"], "absent");
  EXPECT_EQ(status()["state"], "off");
  EXPECT_EQ(status()["can_turn_back_on"], true);

  Json on = turn_back_on();
  EXPECT_EQ(on["ok"], true) << on.dump();
  EXPECT_EQ(on["state"], "on");
  EXPECT_EQ(on["message"], "Put back to what it was before Tavrin changed it.");
  EXPECT_FALSE(dialog().has_value());
  EXPECT_FALSE(entries().contains(KEY));
  // The first undo removed the journal entry, so a second one has nothing to go by and must refuse
  // rather than guess a default.
  EXPECT_EQ(turn_back_on()["reason"], "no_record");
}

TEST_F(DeviceApps, StatesOfTheTwoValues) {
  struct Case {
    std::optional<pf::RegValue> policy;
    std::optional<pf::RegValue> value;
    const char* state;
  };
  const Case cases[] = {
      {std::nullopt, pf::reg::dword_value(0), "on"},
      {std::nullopt, pf::reg::dword_value(1), "off"},
      {pf::reg::dword_value(1), pf::reg::dword_value(0), "off_by_policy"},
      {pf::reg::dword_value(0), pf::reg::dword_value(1), "off"},  // a policy 0 does not override
      {pf::reg::dword_value(0), std::nullopt, "on"},
      {pf::reg::sz_value("1"), pf::reg::dword_value(0), "on"},  // only REG_DWORD 1 is the policy
      {std::nullopt, pf::reg::sz_value("1"), "unknown"},
      {std::nullopt, pf::reg::dword_value(2), "unknown"},
  };
  for (const Case& c : cases) {
    // Both values are set or erased on every pass, so no case inherits a value from the one before
    // it.
    if (c.policy)
      reg().poke(kHklm, POLICY_PATH, NAME, *c.policy);
    else
      reg().erase_value(kHklm, POLICY_PATH, NAME);
    if (c.value)
      reg().poke(kHklm, PATH, NAME, *c.value);
    else
      reg().erase_value(kHklm, PATH, NAME);
    Json s = status();
    EXPECT_EQ(s["state"], c.state) << c.state;
    // Turning off is offered for "on" alone. A policy that already blocks downloads, or a dialog
    // value that is not understood, leaves the switch closed.
    EXPECT_EQ(s["can_turn_off"], std::string(c.state) == "on") << c.state;
    EXPECT_EQ(s.contains("auto_install"), std::string(c.state) != "unknown") << c.state;
  }
}

TEST_F(DeviceApps, RefusalsChangeNothing) {
  // Confirmation has to be the JSON boolean true. Values that many languages treat as true, such
  // as 1 or "true", are refused just like false and null.
  for (const Json& not_confirmed : {Json(1), Json("true"), Json(false), Json(nullptr)}) {
    Json r = turn_off(not_confirmed);
    EXPECT_EQ(r["reason"], "confirmation_required") << not_confirmed.dump();
    EXPECT_EQ(r["message"], "Nothing was changed: Tavrin changes this only after you confirm.");
  }
  reg().poke(kHklm, POLICY_PATH, NAME, pf::reg::dword_value(1));
  Json by_policy = turn_off(true);
  EXPECT_EQ(by_policy["reason"], "off_by_policy");
  EXPECT_EQ(
      by_policy["message"],
      "Nothing was changed. A policy on this PC already stops Windows downloading device makers' apps and "
      "icons. Tavrin leaves it to the policy.");
  reg().erase_value(kHklm, POLICY_PATH, NAME);
  // Only the policy's key fails to open; the dialog's value stays readable. The state must still
  // be "unreadable", because a policy that overrides the dialog cannot be ruled out.
  sim::RegFault unreadable;
  unreadable.op = sim::RegFaultOp::open_read;
  unreadable.path = POLICY_PATH;
  reg().inject(unreadable);
  EXPECT_EQ(status()["state"], "unreadable");
  EXPECT_FALSE(status().contains("auto_install"));
  EXPECT_EQ(turn_off(true)["reason"], "unreadable");
  // The fault is cleared before elevation is dropped, so that "needs_admin" is the one reason left
  // for the next refusal.
  reg().clear_faults();
  reg().set_elevated(false);
  EXPECT_EQ(turn_off(true)["reason"], "needs_admin");
  EXPECT_EQ(status()["needs_admin"], true);
  // No step of this test wrote the dialog's value, so it must still hold the 0 the simulated PC
  // starts with.
  EXPECT_EQ(dialog(), pf::reg::dword_value(0));
}

TEST_F(DeviceApps, AValueChangedSinceOrAnUnelevatedProcessKeepsTheRecord) {
  reg().erase_value(kHklm, PATH, NAME);
  ASSERT_EQ(turn_off(true)["ok"], true);
  reg().set_elevated(false);
  // The record lies in the administrator-only store: the answer is that
  // elevation is needed, not that the record is unreadable.
  Json unelevated = turn_back_on();
  EXPECT_EQ(unelevated["reason"], "needs_admin") << unelevated.dump();
  EXPECT_EQ(
      unelevated["message"],
      "Nothing was changed: putting this Windows setting back needs Tavrin to run as administrator. Your "
      "record is kept.");
  // Elevation comes back before the journal is read, since the record lies where an unelevated
  // process cannot read it.
  reg().set_elevated(true);
  EXPECT_TRUE(entries().contains(KEY));
  EXPECT_EQ(dialog(), pf::reg::dword_value(1));

  reg().poke(kHklm, PATH, NAME, pf::reg::dword_value(0));  // the user, by hand
  // The module wrote 1 and now finds 0, so the value is no longer its own to undo. The recorded
  // prior is absence, and replaying it would delete the user's choice.
  Json since = turn_back_on();
  EXPECT_EQ(since["reason"], "changed_since") << since.dump();
  EXPECT_TRUE(entries().contains(KEY));
  EXPECT_EQ(dialog(), pf::reg::dword_value(0));
}

}  // namespace
}  // namespace tavrin::optimize::device_apps

// The registry write probe against the simulated registry's access rules:
// an existing key, a missing one answered by its nearest parent, and
// failures that leave the answer open; the probe never creates or writes.
#include "core/requirement.h"

#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"

namespace tavrin::core::requirement {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
constexpr pf::RootKey kHkcu = pf::RootKey::current_user;
const std::string kSession = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class KeyWritable : public testing::SimTest {
 protected:
  // A temporary handle is enough, because what it changes stays with the simulated machine.
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  // Drops elevation and then reopens the machine, so the probes that follow run as a standard
  // user.
  void unelevated() {
    ASSERT_TRUE(sim::set_elevated(sim().root(), false));
    sim().reopen();
  }
};

TEST_F(KeyWritable, AnswersForKeysThatExist) {
  Writability w = key_writable(kHklm, kSession);
  // The verdict has three states: true, false, or empty when the probe could not find out.
  // Comparing with true therefore also rejects the empty case.
  EXPECT_EQ(w.verdict, true);
  EXPECT_EQ(w.reason, "HKLM\\" + kSession + " is writable by this process");

  // Readable by everyone, writable by nobody: refused even when elevated.
  regctl().set_key_security(kHklm, kSession, "O:SYG:SYD:P(A;;KR;;;BA)(A;;KR;;;BU)(A;;KR;;;SY)");
  w = key_writable(kHklm, kSession);
  EXPECT_EQ(w.verdict, false);
  EXPECT_EQ(w.reason, "Windows denied write access to HKLM\\" + kSession + " (WinError 5)");

  EXPECT_EQ(key_writable(kHkcu, "Control Panel\\Mouse").verdict, true);
  // This probe shows the users hive by number, 0x80000003 or 2147483651, where hive_name would
  // answer HKU.
  EXPECT_EQ(key_writable(pf::RootKey::users, ".DEFAULT").reason.rfind("hive:2147483651\\.DEFAULT", 0), 0u);
}

TEST_F(KeyWritable, AStandardUserMayNotWriteTheMachineKeys) {
  unelevated();
  Writability w = key_writable(kHklm, kSession);
  EXPECT_EQ(w.verdict, false);
  EXPECT_EQ(w.reason, "Windows denied write access to HKLM\\" + kSession + " (WinError 5)");
  // Neither Probe nor Tavrin exists, so the answer comes from SOFTWARE, which a standard user may
  // not write to. The reason names that parent without its hive.
  w = key_writable(kHklm, "SOFTWARE\\Tavrin\\Probe");
  EXPECT_EQ(w.verdict, false);
  EXPECT_EQ(w.reason,
            "HKLM\\SOFTWARE\\Tavrin\\Probe does not exist and Windows denied permission to create it under "
            "SOFTWARE");
}

TEST_F(KeyWritable, AMissingKeyIsAnsweredByItsNearestParentAndNothingIsCreated) {
  Writability w = key_writable(kHklm, "SOFTWARE\\Tavrin\\Deep\\Probe");
  // The search climbs past Deep and Tavrin to SOFTWARE, the first key that exists, and its access
  // decides the verdict.
  EXPECT_EQ(w.verdict, true);
  EXPECT_EQ(w.reason,
            "HKLM\\SOFTWARE\\Tavrin\\Deep\\Probe does not exist yet but can be created under SOFTWARE");
  // Checking the topmost missing key is enough, since any key created further down would need it
  // as a parent.
  EXPECT_FALSE(regctl().key_exists(kHklm, "SOFTWARE\\Tavrin"));

  w = key_writable(kHklm, "NoSuchRoot\\Probe");
  // No part of this path exists, so the verdict stays empty; the hive itself is not used as a
  // parent.
  EXPECT_FALSE(w.verdict.has_value());
  EXPECT_EQ(w.reason, "HKLM\\NoSuchRoot\\Probe does not exist and no existing parent could be probed");
  EXPECT_FALSE(regctl().key_exists(kHklm, "NoSuchRoot"));
}

TEST_F(KeyWritable, OtherFailuresLeaveTheAnswerOpen) {
  sim::RegFault f;
  f.op = sim::RegFaultOp::open_write;
  f.path = kSession;
  // Only access denied proves that a key is not writable. Any other error, such as this one, says
  // nothing about permissions.
  f.code = 1018;
  regctl().inject(f);
  Writability w = key_writable(kHklm, kSession);
  EXPECT_FALSE(w.verdict.has_value());
  EXPECT_EQ(w.reason, "could not probe HKLM\\" + kSession + ": [WinError 1018]");

  f.path = "SOFTWARE";
  f.code = 87;
  regctl().inject(f);
  // Tavrin is missing, so the probe moves up to SOFTWARE and meets the second fault there. The
  // reason then blames the parent, not the key that was asked about.
  w = key_writable(kHklm, "SOFTWARE\\Tavrin");
  EXPECT_FALSE(w.verdict.has_value());
  EXPECT_EQ(w.reason,
            "HKLM\\SOFTWARE\\Tavrin does not exist and its parent could not be probed: [WinError 87]");
}

TEST(WorkingSetTrim, NothingIsTrimmedUntilATrimIsInstalled) {
  EXPECT_EQ(trim_working_sets(), 0);
  // Starts with a value so that finding it empty later proves that the callback ran and was given
  // no process to exclude.
  std::optional<std::uint32_t> spared = 1;
  auto previous = set_working_set_trim([&](std::optional<std::uint32_t> exclude) {
    spared = exclude;
    return 3;
  });
  EXPECT_EQ(trim_working_sets(), 3);
  EXPECT_FALSE(spared.has_value());
  set_working_set_trim([](std::optional<std::uint32_t>) -> int { throw std::runtime_error("boom"); });
  // An exception from the installed trim is swallowed and counts as nothing trimmed.
  EXPECT_EQ(trim_working_sets(), 0);
  // The callback is shared by the process, so the earlier one is put back for the tests that
  // follow.
  set_working_set_trim(previous);
}

}  // namespace
}  // namespace tavrin::core::requirement

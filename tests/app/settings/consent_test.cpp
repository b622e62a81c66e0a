// The diagnostics-sharing answer: which copy a process trusts, a decline that
// holds even when it cannot be saved, the send guard, and the uninstall.
#include "app/settings/consent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/admin_state.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "support/admin_files.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
namespace consent = app::consent;
namespace as = core::admin_state;
using core::Json;
using testing::put;
using testing::put_admin;
using testing::text_of;

// Tests plant and read the current user's registry copy under this key. The value in it is named
// "diagnostics" and holds the plain word granted or declined.
constexpr const char* kKey = "Software\\Tavrin\\Consent";

class ConsentTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The generation counter and a decline held in memory belong to the process, not to the
    // simulated machine. Tests assert absolute generations such as 1 and 3, so each one has to
    // start from a reset.
    consent::reset_for_testing();
  }
  void TearDown() override {
    consent::reset_for_testing();
    SimTest::TearDown();
  }

  Files& fs() { return platform::files(); }
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  std::string data_path() { return winpath::join(core::paths::data_dir(), "consent.json"); }
  std::string admin_path() { return as::file_path("consent.json"); }
  // Returns nullopt when the value is absent, which lets a test tell "never written" from a stored
  // word. The data is decoded as a string without looking at the value's type.
  std::optional<std::string> mirror() {
    auto v = reg().peek(RootKey::current_user, kKey, "diagnostics");
    if (!v) return std::nullopt;
    return reg::decode_sz(v->data);
  }
  // Elevation is changed on the simulated root and the platform is then reopened. A failed ASSERT
  // here leaves only this helper, not the test that called it.
  void unelevated() {
    ASSERT_TRUE(sim::set_elevated(sim().root(), false));
    sim().reopen();
  }
};

// Builds a valid grant of exactly the given size, so only its length can get it refused. The head
// is 35 characters and the closing quote and brace are 2, so 4096 gives 4059 x's. A size under 37
// would wrap the unsigned subtraction.
std::string padded_consent(std::size_t size) {
  const std::string head = R"({"diagnostics": "granted", "pad": ")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(ConsentTest, AProcessThatIsNotElevatedTrustsItsFileBeforeTheRegistry) {
  unelevated();
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<RegValue> registry;
    const char* answer;
  };
  // A file that exists decides alone, even when it is unusable: those rows put a grant in the
  // registry and still expect unset. The registry is asked only when there is no file, and its
  // value must be a string holding the exact lower-case word.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, "unset"},
      {"the file beats the registry", R"({"diagnostics": "granted"})", reg::sz_value("declined"), "granted"},
      {"no file: the registry", std::nullopt, reg::sz_value("declined"), "declined"},
      {"no file, registry grants", std::nullopt, reg::sz_value("granted"), "granted"},
      {"a registry value of another type", std::nullopt, reg::dword_value(1), "unset"},
      {"a registry value of another word", std::nullopt, reg::sz_value("Granted"), "unset"},
      {"4096 bytes", padded_consent(4096), std::nullopt, "granted"},
      {"4097 bytes, registry not asked", padded_consent(4097), reg::sz_value("granted"), "unset"},
      {"another value, registry not asked", R"({"diagnostics": "yes"})", reg::sz_value("granted"), "unset"},
      {"not JSON", "granted", reg::sz_value("granted"), "unset"},
      {"not an object", R"(["granted"])", reg::sz_value("granted"), "unset"},
      {"no key", R"({"sharing": "granted"})", reg::sz_value("granted"), "unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)fs().delete_file(data_path());  // set-up step; the case checks what matters
    // The rows share one simulated machine, so both copies are cleared first. A registry grant
    // left by the row before would otherwise answer for a row that has no file.
    reg().remove_key(RootKey::current_user, kKey);
    if (c.file) put(data_path(), *c.file);
    if (c.registry) reg().poke(RootKey::current_user, kKey, "diagnostics", *c.registry);
    // Nothing is reset between rows, so this also shows that get() reads the stores again on each
    // call.
    EXPECT_EQ(consent::get(), c.answer);
    EXPECT_EQ(consent::granted(), std::string(c.answer) == "granted");
  }
}

TEST_F(ConsentTest, AnElevatedProcessTrustsOnlyTheAdministratorOnlyFile) {
  testing::LogCapture logs;
  // Both copies that an unelevated process would accept say granted, and they stay in place for
  // the whole test. The elevated answers below must come out the same as if neither existed.
  put(data_path(), R"({"diagnostics": "granted"})");
  reg().poke(RootKey::current_user, kKey, "diagnostics", reg::sz_value("granted"));
  EXPECT_EQ(consent::get(), "unset");
  EXPECT_TRUE(logs.messages().empty()) << "no file is no failure";

  put_admin("consent.json", R"({"diagnostics": "declined"})");
  EXPECT_EQ(consent::get(), "declined");
  put_admin("consent.json", R"({"diagnostics": "granted"})");
  EXPECT_EQ(consent::get(), "granted");
  // This text is valid JSON and refused for its size alone, while the "[]" below is small enough
  // but not an object. Those two reads account for the two messages; the missing file and the two
  // good answers log nothing.
  put_admin("consent.json", padded_consent(4097));
  EXPECT_EQ(consent::get(), "unset");
  put_admin("consent.json", "[]");
  EXPECT_EQ(consent::get(), "unset");
  ASSERT_EQ(logs.messages().size(), 2u);
  for (const auto& m : logs.messages())
    EXPECT_EQ(m.rfind("Diagnostics consent could not be verified; treating it as unset: ", 0), 0u) << m;
}

TEST_F(ConsentTest, SetConsentWritesWhereThisProcessKeepsTheAnswer) {
  EXPECT_EQ(consent::set_consent(true), "granted");
  // The administrator-only copy is compared as parsed JSON, so its spacing is left open. The
  // data-folder copy further down is compared as exact text.
  EXPECT_EQ(Json::parse(*text_of(admin_path())), (Json{{"diagnostics", "granted"}}));
  EXPECT_EQ(mirror(), std::nullopt) << "an elevated process never writes the registry";
  EXPECT_EQ(text_of(data_path()), std::nullopt);
  EXPECT_EQ(consent::generation(), 1u);

  unelevated();
  EXPECT_EQ(consent::set_consent(false), "declined");
  EXPECT_EQ(*text_of(data_path()), R"({"diagnostics": "declined"})");
  EXPECT_EQ(mirror(), "declined");
  EXPECT_EQ(consent::set_consent(true), "granted");
  EXPECT_EQ(consent::get(), "granted");
  EXPECT_EQ(mirror(), "granted");
  // Each set_consent call adds one, whatever it chooses. The count carries on across the change of
  // elevation: 1 from the elevated grant, then a decline and a grant make 3.
  EXPECT_EQ(consent::generation(), 3u);
}

TEST_F(ConsentTest, AFailedRegistryMirrorIsOnlyLogged) {
  unelevated();
  testing::LogCapture logs;
  sim::RegFault fault;
  // Only opening the mirror's key for writing fails. The data-folder file is written as usual, and
  // get() reads that first, so the choice still counts as saved.
  fault.op = sim::RegFaultOp::open_write;
  fault.root = RootKey::current_user;
  fault.path = kKey;
  reg().inject(fault);
  EXPECT_EQ(consent::set_consent(true), "granted");
  EXPECT_EQ(consent::get(), "granted");
  ASSERT_FALSE(logs.messages().empty());
  EXPECT_EQ(logs.messages().back().rfind("Consent registry mirror could not be updated: ", 0), 0u);
}

TEST_F(ConsentTest, ADeclineHoldsForTheProcessEvenWhenItCannotBeSaved) {
  put_admin("consent.json", R"({"diagnostics": "granted"})");
  sim::files_control::fail_flushes(1);
  EXPECT_THROW(consent::set_consent(false), std::exception);
  // The generation moves although the call threw, so a report decided under the earlier grant no
  // longer matches in dispatch().
  EXPECT_EQ(consent::generation(), 1u);
  EXPECT_EQ(Json::parse(*text_of(admin_path()))["diagnostics"], "granted");
  // The file still says granted at this point, so this answer can only come from the decline held
  // in memory.
  EXPECT_EQ(consent::get(), "declined");

  // A failed grant does not lift it; a saved one does.
  sim::files_control::fail_flushes(1);
  EXPECT_THROW(consent::set_consent(true), std::exception);
  EXPECT_EQ(consent::get(), "declined");
  EXPECT_EQ(consent::set_consent(true), "granted");
  EXPECT_EQ(consent::get(), "granted");
  // Three calls give 3, so the failed grant was counted as well as the failed decline and the
  // saved grant.
  EXPECT_EQ(consent::generation(), 3u);
}

TEST_F(ConsentTest, OnlyARealBooleanIsAChoice) {
  // Each value is a near miss for a boolean: the word as a string, a number, null and an empty
  // object. None may be converted.
  for (const Json& bad : {Json("true"), Json(1), Json(nullptr), Json::object()}) {
    SCOPED_TRACE(bad.dump());
    try {
      consent::set_consent(bad);
      ADD_FAILURE() << "nothing raised";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "granted must be true or false");
    }
  }
  // The refusal comes before any change, so neither the counter nor the file has moved.
  EXPECT_EQ(consent::generation(), 0u);
  EXPECT_EQ(text_of(admin_path()), std::nullopt);
}

TEST_F(ConsentTest, DispatchSendsOnlyUnderTheAnswerItWasDecidedUnder) {
  consent::set_consent(true);
  std::uint64_t expected = consent::generation();
  auto sent = consent::dispatch(expected, [] { return 42; });
  EXPECT_TRUE(sent.first);
  EXPECT_EQ(sent.second, 42);

  // A grant again in between: the older report is refused all the same.
  consent::set_consent(true);
  // The counter shows whether the sender ran at all. A guard that called it and then threw the
  // result away would leave 1 here.
  int calls = 0;
  auto refused = consent::dispatch(expected, [&] { return ++calls; });
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, std::nullopt);
  EXPECT_EQ(calls, 0);

  // The current generation, but no grant.
  consent::set_consent(false);
  // The generation matches this time, so the missing grant alone must stop the send.
  EXPECT_FALSE(consent::dispatch(consent::generation(), [&] { return ++calls; }).first);
  EXPECT_EQ(calls, 0);
}

TEST_F(ConsentTest, ForgetForUninstallDeletesOnlyTheAdministratorOnlyAnswer) {
  testing::LogCapture logs;
  consent::ForgetResult r = consent::forget_for_uninstall();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, "nothing");
  // With nothing to remove the call still succeeds and still moves the generation, which cuts off
  // reports decided earlier.
  EXPECT_EQ(consent::generation(), 1u);

  consent::set_consent(true);
  put(data_path(), R"({"diagnostics": "granted"})");
  r = consent::forget_for_uninstall();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, "removed");
  EXPECT_EQ(text_of(admin_path()), std::nullopt);
  // The data-folder copy survives and still says granted, yet the elevated get() below answers
  // unset because it does not look there.
  EXPECT_TRUE(text_of(data_path()).has_value());
  EXPECT_EQ(consent::get(), "unset");
  EXPECT_EQ(logs.messages().back(), "Diagnostics consent removed for an uninstall; a reinstall asks again");

  // A link in its place exists and is not removed.
  ASSERT_EQ(sim::files_control::plant_symlink(admin_path(), "C:\\Users\\Public\\c.json", false), 0u);
  r = consent::forget_for_uninstall();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.state, "store_problem");
  EXPECT_TRUE(fs().get_file_attributes(admin_path()).ok());
  EXPECT_EQ(logs.messages().back().rfind("Diagnostics consent could not be removed for the uninstall: ", 0),
            0u);

  unelevated();
  const std::uint64_t g = consent::generation();
  r = consent::forget_for_uninstall();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.state, "not_elevated");
  // The unelevated call is turned away before it touches the generation, unlike the "nothing" case
  // above.
  EXPECT_EQ(consent::generation(), g);
}

}  // namespace
}  // namespace tavrin

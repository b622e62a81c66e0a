/*
 * Tests the folder where an elevated process keeps state that the ordinary user must not be able
 * to change, on a simulated Windows. Access goes through a fixed list of file and folder names,
 * and the folder chain is checked before use; a writable or redirected level is refused with an
 * error and not replaced by another place. The rest covers holding the data folder, importing old
 * settings once, and allocating a WebView2 profile folder with a random name. Held folders outlive
 * the call that took them, so the fixture lets go of them after each test.
 */
#include "core/admin_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_capture.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/safe_write.h"
#include "core/winexec.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
namespace as = core::admin_state;
namespace ctl = platform::sim::files_control;
using Names = std::vector<std::string>;
using testing::exists;
using testing::mkdirs;
using testing::put;

// Returns the message of the expected exception E and a distinct text for any other outcome, so a
// single comparison checks both type and message. E is caught first because it may itself derive
// from std::exception.
template <class E, class F>
std::string raised(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong error: ") + e.what();
  }
  return "nothing raised";
}

class AdminStateTest : public testing::SimTest {
 protected:
  void TearDown() override {
    // Both holds are kept by admin_state and not by the test object. A profile still held would be
    // handed to the next test instead of a new one, so they are released before the base teardown.
    as::unpin_data_dir();
    as::release_webview_folder();
    SimTest::TearDown();
  }

  Files& fs() { return platform::files(); }
  std::string sid() { return core::protected_files::current_sid(); }
  // The expected path is built by hand from the user's SID and the scope "dev", so that a change
  // of layout shows up here.
  std::string state_dir() { return "C:\\Program Files\\Tavrin State\\" + sid() + "\\dev"; }
  void unelevated() {
    // A failed ASSERT leaves only this helper and not the calling test, which is why the caller
    // checks active() again.
    ASSERT_TRUE(platform::sim::set_elevated(sim().root(), false));
    // The changed setting is picked up by reopening the simulation.
    sim().reopen();
  }
};

TEST_F(AdminStateTest, LayoutAndTheFixedNames) {
  ASSERT_TRUE(as::active());
  EXPECT_EQ(as::scope(), "dev");
  EXPECT_EQ(as::directory(), state_dir());
  EXPECT_EQ(as::subdirectory("logs"), state_dir() + "\\logs");
  EXPECT_EQ(as::log_dir(), state_dir() + "\\logs");
  EXPECT_EQ(as::crash_dir(), state_dir() + "\\crash");
  // The log folders let the user read, never write.
  auto sd = fs().get_file_security(state_dir() + "\\logs", security_info::owner | security_info::dacl);
  ASSERT_TRUE(sd.ok());
  // The P marks the access list as protected, so nothing is inherited from Program Files. SYSTEM
  // and Administrators have full access; the user's SID gets GXGR, which is read and execute. OICI
  // passes each entry on to the files and folders made inside.
  EXPECT_EQ(security_descriptor_to_sddl(sd.value),
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GXGR;;;" + sid() + ")");

  for (std::string_view name : as::FILES)
    EXPECT_EQ(as::file_path(name), state_dir() + "\\" + std::string(name));
  // A name must be one of the listed ones. This also turns away a name with a path in it, such as
  // the one that climbs a level, so file_path cannot lead out of the state folder.
  for (const char* name : {"tavrin.log", "MODE.JSON.bak", "..\\mode.json", ""}) {
    EXPECT_EQ(raised<std::invalid_argument>([&] { as::file_path(name); }), "Unknown administrator-only file")
        << name;
  }
  EXPECT_EQ(raised<std::invalid_argument>([] { as::subdirectory("tmp"); }),
            "Unknown administrator-only folder");
}

TEST_F(AdminStateTest, ReadWriteAndRemoveFixedNameFiles) {
  // Absent: nothing, and no file made (the folders are).
  EXPECT_EQ(as::read_text("mode.json"), std::nullopt);
  // Even a read that finds nothing builds and checks the folder chain first.
  EXPECT_TRUE(exists(state_dir()));
  EXPECT_FALSE(exists(state_dir() + "\\mode.json"));

  as::write_json("mode.json", core::Json{{"schema", 1}, {"mode", "sentinel"}});
  // The keys come out sorted: schema was given first, but mode is written first.
  EXPECT_EQ(as::read_text("mode.json"), R"({"mode": "sentinel", "schema": 1})");

  // The read limit: 65536 bytes pass, one more raises.
  const std::string fill(65536 - std::string(R"({"x": ""})").size(), 'a');
  // The JSON around the value takes 9 bytes, so 65527 letters make a file of exactly 65536 bytes.
  as::write_json("ui_preferences.json", core::Json{{"x", fill}});
  EXPECT_EQ(as::read_text("ui_preferences.json")->size(), 65536u);
  // The limit applies to reading. This write of 65537 bytes succeeds, and the read after it
  // raises.
  as::write_json("ui_preferences.json", core::Json{{"x", fill + "a"}});
  EXPECT_EQ(raised<std::invalid_argument>([] { as::read_text("ui_preferences.json"); }),
            "Protected state file is too large");
  // A caller may pass its own limit, and the same file then passes at exactly its size.
  EXPECT_EQ(as::read_text("ui_preferences.json", 65537)->size(), 65537u);

  as::remove("mode.json");
  EXPECT_FALSE(exists(state_dir() + "\\mode.json"));
  // Removing a file that is not there is no error, so callers need not look first.
  EXPECT_NO_THROW(as::remove("mode.json"));
}

// Runs the calls that need the state folder and expects the same refusal from each. log_dir is
// among them because an elevated process must not fall back to the user's data folder for its
// logs.
void expect_refused_everywhere(const std::string& message) {
  EXPECT_EQ(raised<core::PermissionDenied>([] { as::directory(); }), message);
  EXPECT_EQ(raised<core::PermissionDenied>([] { as::read_text("consent.json"); }), message);
  EXPECT_EQ(raised<core::PermissionDenied>([] { as::write_json("consent.json", core::Json::object()); }),
            message);
  EXPECT_EQ(raised<core::PermissionDenied>([] { as::remove("consent.json"); }), message);
  EXPECT_EQ(raised<core::PermissionDenied>([] { as::log_dir(); }), message);
}

TEST_F(AdminStateTest, AStateFolderThatLetsUsersWriteIsRefusedWithoutFallback) {
  // Made beforehand by an administrator, with an extra entry for Users.
  SecurityAttributes sa;
  // Owner and protection are as they should be; the one fault is the last entry, which gives Users
  // (BU) generic write. The refusal therefore comes from that entry.
  sa.descriptor =
      sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GW;;;BU)").value;
  ASSERT_EQ(fs().create_directory("C:\\Program Files\\Tavrin State", &sa), 0u);
  expect_refused_everywhere("A protected object permits non-administrator writes");
  EXPECT_FALSE(exists("C:\\Program Files\\Tavrin State\\" + sid())) << "nothing is made below it";
}

TEST_F(AdminStateTest, AJunctionInTheChainIsRefused) {
  // Builds the real chain first, so that one level of it can be replaced.
  as::directory();
  mkdirs("C:\\Program Files\\Elsewhere");
  const std::string level = "C:\\Program Files\\Tavrin State\\" + sid();
  // Removed from the deepest level upwards, since a folder has to be empty before it can go. The
  // junction then takes the place of the SID level in the middle, so a check of the last folder
  // alone would miss it.
  ASSERT_EQ(fs().remove_directory(level + "\\dev"), 0u);
  ASSERT_EQ(fs().remove_directory(level), 0u);
  ASSERT_EQ(ctl::plant_junction(level, "C:\\Program Files\\Elsewhere"), 0u);
  expect_refused_everywhere("Protected paths cannot contain reparse points");
}

TEST_F(AdminStateTest, AnUnelevatedProcessKeepsToTheDataFolder) {
  unelevated();
  ASSERT_FALSE(as::active());
  const std::string data = core::paths::data_dir();
  // Without elevation the logs go directly into the data folder, with no subfolder of their own,
  // while crash and webview get one each.
  EXPECT_EQ(as::log_dir(), data);
  EXPECT_EQ(as::crash_dir(), data + "\\crash");
  EXPECT_EQ(as::webview_dir(), data + "\\webview");
  // Reading and writing protected state raise Unavailable here and do not fall back to the user's
  // folder, whose files the user can change.
  EXPECT_EQ(raised<as::Unavailable>([] { as::read_text("mode.json"); }),
            "Only an elevated Tavrin keeps administrator-only state");
  EXPECT_EQ(raised<as::Unavailable>([] { as::write_json("mode.json", core::Json::object()); }),
            "Only an elevated Tavrin keeps administrator-only state");
  EXPECT_EQ(as::unelevated_local_appdata(), "");
}

TEST_F(AdminStateTest, PinningRefusesARedirectedDataFolderAndHoldsAPlainOne) {
  mkdirs("C:\\Users\\Target");
  mkdirs("C:\\Pins");
  ASSERT_EQ(ctl::plant_junction("C:\\Pins\\junction", "C:\\Users\\Target"), 0u);
  put("C:\\Pins\\file", "x");

  struct Case {
    const char* path;
    const char* reason;
  };
  // Three paths that cannot be held: a redirected folder, a missing one and a plain file. The
  // result repeats the path and carries a reason as text; nothing is thrown.
  for (const Case c :
       {Case{"C:\\Pins\\junction", "The data folder C:\\Pins\\junction is a link or junction."},
        Case{"C:\\Pins\\missing", "The data folder C:\\Pins\\missing missing."},
        Case{"C:\\Pins\\file", "The data folder C:\\Pins\\file is not a folder."}}) {
    as::PinResult r = as::pin_data_dir(std::string(c.path));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.reason, c.reason);
  }
  // Nothing was held: the junction can still be removed.
  EXPECT_EQ(fs().remove_directory("C:\\Pins\\junction"), 0u);

  const std::string data = core::paths::data_dir();
  as::PinResult r = as::pin_data_dir();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, data);
  EXPECT_EQ(r.reason, "");
  // While held, the folder cannot be moved away.
  EXPECT_NE(fs().move_file_ex(data, data + "-moved", 0), 0u);
  as::unpin_data_dir();
  // The same move now succeeds, so the hold was what had blocked it.
  EXPECT_EQ(fs().move_file_ex(data, data + "-moved", 0), 0u);
}

// Two old settings are taken over: the autostart opt-out and the sentinel mode. The consent files
// are listed as not imported and the player is asked again, because a program without
// administrator rights could have written them.
TEST_F(AdminStateTest, MigrationCarriesOverOnlyWhatCannotWidenAutomaticWork) {
  const std::string legacy = core::paths::data_dir();
  put(legacy + "\\admin_autostart_optout.flag", "");
  put(legacy + "\\mode.json", R"({"schema": 1, "mode": "sentinel"})");
  put(legacy + "\\automation_consent.json", R"({"schema": 1, "game_presets": true})");
  put(legacy + "\\consent.json", R"({"diagnostics": true})");
  platform::sim::clock_control().set_manual(true);
  // In nanoseconds; it appears as 1765000000.5 seconds in the files written below.
  platform::sim::clock_control().set_wall_ns(1'765'000'000'500'000'000);
  // Has to exist before the migration runs, or its message would not be captured.
  testing::LogCapture log;

  as::MigrationResult r = as::migrate_legacy();
  EXPECT_FALSE(r.already);
  EXPECT_EQ(r.imported, (Names{"autostart_optout", "mode_sentinel"}));
  EXPECT_EQ(r.not_imported, (Names{"automation_consent.json", "consent.json"}));
  EXPECT_EQ(r.skipped, "");
  EXPECT_EQ(as::read_text("mode.json"), R"({"mode": "sentinel", "schema": 1})");
  EXPECT_EQ(as::read_text("autostart_optout.json"),
            R"({"at": 1765000000.5, "opted_out": true, "schema": 1, "source": "migrated"})");
  EXPECT_EQ(as::read_text("migration.json"),
            R"({"at": 1765000000.5, "imported": ["autostart_optout", "mode_sentinel"], )"
            R"("not_imported": ["automation_consent.json", "consent.json"], "schema": 1, "skipped": ""})");
  EXPECT_EQ(as::read_text("automation_consent.json"), std::nullopt) << "a consent answer is never imported";
  EXPECT_EQ(log.messages(),
            Names{"admin state: automation_consent.json, consent.json left in the player folder "
                  "and not trusted; the player will be asked again"});
  // The user's folder is left as it was.
  EXPECT_TRUE(exists(legacy + "\\admin_autostart_optout.flag"));
  EXPECT_TRUE(exists(legacy + "\\consent.json"));

  // The old folder still holds its mode.json, so a second import would bring this file back. That
  // it stays absent shows that the recorded migration stops the work.
  as::remove("mode.json");
  as::MigrationResult again = as::migrate_legacy();
  EXPECT_TRUE(again.already);
  EXPECT_TRUE(again.imported.empty() && again.not_imported.empty());
  EXPECT_EQ(as::read_text("mode.json"), std::nullopt) << "a second call changes nothing";
}

TEST_F(AdminStateTest, MigrationImportsNoUntrustworthyMarker) {
  const std::string legacy = "C:\\Legacy";
  mkdirs(legacy);
  mkdirs("C:\\Elsewhere");
  put("C:\\Elsewhere\\flag", "");
  // A marker that is a link is not accepted, although the file it points to exists. It stays in
  // place for all the rows, so the opt-out must be absent after each of them.
  ASSERT_EQ(ctl::plant_symlink(legacy + "\\admin_autostart_optout.flag", "C:\\Elsewhere\\flag", false), 0u);
  struct Case {
    const char* what;
    std::string mode_json;
  };
  // Each row differs from the accepted file in one respect. In the last one the JSON around the
  // padding takes 44 bytes, so 4053 blanks bring it to 4097 and only its size can be the reason
  // for the refusal.
  const std::vector<Case> modes = {
      {"another mode", R"({"schema": 1, "mode": "competitive"})"},
      {"schema 2", R"({"schema": 2, "mode": "sentinel"})"},
      {"schema as text", R"({"schema": "1", "mode": "sentinel"})"},
      {"4097 bytes", R"({"schema": 1, "mode": "sentinel", "pad": ")" + std::string(4097 - 44, ' ') + R"("})"},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.what);
    put(legacy + "\\mode.json", c.mode_json);
    // Without this, the second row would find the migration already recorded and would pass
    // without its mode.json being read.
    as::remove("migration.json");
    as::MigrationResult r = as::migrate_legacy(legacy);
    // The front() in the message is evaluated only when the check fails, and then the list has an
    // element.
    EXPECT_TRUE(r.imported.empty()) << r.imported.front();
    EXPECT_EQ(as::read_text("mode.json"), std::nullopt);
    EXPECT_EQ(as::read_text("autostart_optout.json"), std::nullopt);
  }
  ASSERT_EQ(modes.back().mode_json.size(), 4097u);

  // A legacy folder that is a junction is not looked into.
  as::remove("migration.json");
  // The target is the folder used above, so the reason recorded must come from the link and not
  // from a missing folder.
  ASSERT_EQ(ctl::plant_junction("C:\\LegacyLink", legacy), 0u);
  as::MigrationResult linked = as::migrate_legacy(std::string("C:\\LegacyLink"));
  EXPECT_EQ(linked.skipped, "the old data folder is a link or junction");
  EXPECT_NE(
      as::read_text("migration.json")->find(R"("skipped": "the old data folder is a link or junction")"),
      std::string::npos);
}

TEST_F(AdminStateTest, WebViewProfileIsFreshHeldAndStable) {
  const std::string sessions = core::winexec::local_appdata_dir() + "\\Tavrin-dev\\webview-sessions";
  const std::string first = as::webview_dir();
  const std::string prefix = sessions + "\\boot-";
  // The name is "boot-" followed by 32 lower-case hexadecimal digits. The length is asserted first
  // because the checks below cut the text at the prefix.
  ASSERT_EQ(first.size(), prefix.size() + 32) << first;
  EXPECT_EQ(first.substr(0, prefix.size()), prefix);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << first;
  EXPECT_TRUE(exists(first));
  // While a profile is held, further calls return the same folder and make no new one.
  EXPECT_EQ(as::webview_dir(), first);

  // Once the held profile stops being a real folder, the call refuses.
  mkdirs("C:\\Elsewhere");
  // Turns the held folder itself into a junction without removing it, so its path still exists and
  // only a fresh look at the folder can tell.
  ASSERT_EQ(ctl::make_junction_in_place(first, "C:\\Elsewhere"), 0u);
  // Written out as a try block because the exception's path is checked as well as its message.
  try {
    (void)as::webview_dir();
    ADD_FAILURE() << "a junction was taken for the held profile";
  } catch (const core::LinkedFolder& e) {
    EXPECT_STREQ(e.what(), "The held WebView2 profile is no longer a real folder");
    EXPECT_EQ(e.path(), first);
  }
}

TEST_F(AdminStateTest, TheProfileLeafIsAnnouncedBeforeItIsCreated) {
  std::vector<std::string> announced;
  // Keeps the hook that was installed before, so it can be put back at the end.
  auto previous =
      core::safe_write::set_audit_hook([&](std::string_view event, const std::vector<std::string>& p) {
        // Looks only at the profile folder itself, as the folders above it may be announced too.
        // The check for an empty list has to come before p[0].
        if (event == core::safe_write::audit_event::mkdir && !p.empty() &&
            p[0].find("\\boot-") != std::string::npos) {
          EXPECT_FALSE(exists(p[0])) << "announced after it was made";
          announced.push_back(p[0]);
        }
      });
  const std::string made = as::webview_dir();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], made);

  // A hook that refuses stops the creation: no profile is made or held.
  as::release_webview_folder();
  core::safe_write::set_audit_hook([](std::string_view event, const std::vector<std::string>& p) {
    if (event == core::safe_write::audit_event::mkdir && !p.empty() &&
        p[0].find("\\boot-") != std::string::npos)
      throw std::runtime_error("audit refused");
  });
  EXPECT_THROW(as::webview_dir(), std::runtime_error);
  // Put back before the next call, which would otherwise be refused too. The first hook is gone by
  // now, and with it the references to this test's local variables.
  core::safe_write::set_audit_hook(std::move(previous));
  const std::string next = as::webview_dir();
  // A different folder shows that the refused attempt left nothing held and that the earlier
  // profile was not taken up again.
  EXPECT_NE(next, made);
  EXPECT_TRUE(exists(next));
}

TEST_F(AdminStateTest, WebViewRunsInTheUnelevatedAccountsLocalAppData) {
  // With user-account control the linked token is the same account.
  EXPECT_EQ(as::unelevated_local_appdata(), core::winexec::local_appdata_dir());
  // Without a linked token (user-account control off) there is no such folder,
  // and the profile is anchored in the token's own profile instead.
  ASSERT_TRUE(platform::sim::set_session(sim().root(), "uac-off", true));
  sim().reopen();
  EXPECT_EQ(as::unelevated_local_appdata(), "");
  EXPECT_EQ(as::webview_local_appdata(), core::winexec::local_appdata_dir());
  EXPECT_EQ(winpath::parent(as::webview_dir()),
            core::winexec::local_appdata_dir() + "\\Tavrin-dev\\webview-sessions");
}

TEST_F(AdminStateTest, WebViewProfileNeverReusesAnExistingName) {
  auto& random = platform::sim::random_control();
  random.seed(42);
  Names made;
  // Eight names, as many as one call tries. With fewer, the repeated stream would reach an unused
  // name and the call further down would succeed instead of giving up.
  for (int i = 0; i < 8; ++i) {
    made.push_back(as::webview_dir());
    // Releases the hold but leaves the folder on disk. Without the release each round would return
    // the same profile, and without the folder there would be nothing to collide with.
    as::release_webview_folder();
  }
  // The same random stream again: every name collides with one made above, so
  // the call gives up after 8 names; an existing folder is never reused.
  random.seed(42);
  EXPECT_NE(raised<core::OsError>([] {
              as::webview_dir();
            }).find("A fresh WebView2 profile could not be allocated"),
            std::string::npos);
  // With the eighth name free again, the eighth attempt takes it.
  ASSERT_EQ(fs().remove_directory(made.back()), 0u);
  random.seed(42);
  EXPECT_EQ(as::webview_dir(), made.back());
  // Leaves the fixed stream, so that later draws do not repeat the names used here.
  random.use_system();
}

}  // namespace
}  // namespace tavrin

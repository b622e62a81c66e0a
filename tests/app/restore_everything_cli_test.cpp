// The uninstaller's "--restore-everything": its argument check, its refusals
// with their "not_run" reports, the report of a restore that raises, and the
// exit-code table; in process with the restore replaced, and as the built
// program on a simulated PC.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/crash_trace.h"
#include "app/entry.h"
#include "core/admin_state.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "core/safe_write.h"
#include "optimize/advanced.h"
#include "optimize/audio.h"
#include "optimize/cleaning.h"
#include "optimize/cpu_module.h"
#include "optimize/device_apps.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweak_steps.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/restore_point.h"
#include "optimize/storage.h"
#include "optimize/timer_resolution.h"
#include "protect/pristine.h"
#include "protect/recovery_catalog.h"
#include "protect/restart_setup.h"
#include "protect/restart_setup_runtime.h"
#include "protect/restore_everything.h"
#include "running_program.h"
#include "support/registry_dump.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::entry {
namespace {

namespace restore = protect::restore_everything;
namespace sim = platform::sim;

// Builds a result from the three fields that decide the exit code; the others keep their defaults.
restore::RestoreResult result_of(std::string state, core::Json counts, bool reboot) {
  restore::RestoreResult r;
  r.state = std::move(state);
  r.counts = std::move(counts);
  r.reboot_required = reboot;
  return r;
}

// The rules are tried in order and the first that holds gives the code: not run or waiting 4,
// incomplete 3, something left alone or needing review 2, restart due 1, otherwise 0. The first
// case has two changed settings and a restart due, yet gives 4 because the state is looked at
// first.
TEST(RestoreEverythingExitCode, FirstRuleThatHolds) {
  struct Case {
    const char* state;
    core::Json counts;
    bool reboot;
    int code;
  };
  // A count that is present but zero must not trigger its rule: with changed_since 0 and
  // needs_review 0 the sixth case falls through to the restart rule and gives 1, while
  // needs_review 3 beside a zero changed_since gives 2.
  const Case cases[] = {
      {"not_run", {{"changed_since", 2}}, true, 4},
      {"waiting", core::Json::object(), false, 4},
      {"incomplete", {{"needs_review", 1}}, true, 3},
      {"complete", {{"changed_since", 1}}, true, 2},  // left alone wins over a restart
      {"complete", {{"needs_review", 3}, {"changed_since", 0}}, false, 2},
      {"complete", {{"changed_since", 0}, {"needs_review", 0}, {"restored", 4}}, true, 1},
      {"complete", {{"restored", 4}}, false, 0},
      {"nothing_to_restore", core::Json::object(), false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restore_everything_exit_code(result_of(c.state, c.counts, c.reboot)), c.code)
        << c.state << " " << c.counts.dump();
}

class RestoreEverythingCliTest : public testing::SimTest {
 protected:
  // The replaced runner goes first, since the tests' lambdas capture their locals by reference and
  // must not be called once a test has ended. The lease, the trace, the log and the pinned folder
  // are released while the simulated PC still exists.
  void TearDown() override {
    restore::set_runner_for_testing({});
    core::protected_files::release_runtime_lease();
    crash_trace::disable();
    core::logging::stop();
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  static std::string report_path() {
    return core::paths::data_dir() + "\\" + std::string(restore::kReportName);
  }
  // The parse is told not to throw, so a missing or broken report comes back as a discarded value.
  static nlohmann::json report() {
    std::string text =
        testing::program_detail::read_file(platform::sim::files_control::host_path(report_path()));
    return nlohmann::json::parse(text, nullptr, false);
  }
  // An empty file and a missing one both count as no report.
  static bool has_report() {
    return !testing::program_detail::read_file(platform::sim::files_control::host_path(report_path()))
                .empty();
  }
};

TEST_F(RestoreEverythingCliTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  // Counts the calls that reach the restore. It has to stay 0, which shows that the arguments are
  // refused before the restore is entered and not after it.
  int runs = 0;
  restore::set_runner_for_testing([&](const restore::RunOptions&) {
    ++runs;
    return result_of("complete", core::Json::object(), false);
  });
  // Each line breaks the argument check in its own way: a repeated option, the main option given
  // twice, an unknown option, an option that does not belong to this command, and the dry run
  // without the main option. The answer is 5, a code outside the table above.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"tavrin", "--restore-everything", "--dry-run", "--dry-run"},
           {"tavrin", "--restore-everything", "--restore-everything"},
           {"tavrin", "--restore-everything", "--force"},
           {"tavrin", "--restore-everything", "--elevated-relaunch"},
           {"tavrin", "--dry-run"},
       })
    EXPECT_EQ(run_restore_everything_cli(argv), 5) << argv.back();
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(has_report());

  std::vector<restore::RunOptions> seen;
  restore::set_runner_for_testing([&](const restore::RunOptions& o) {
    seen.push_back(o);
    return result_of("complete", core::Json::object(), false);
  });
  // The main option stands between the two others here, so its place in the line does not matter.
  EXPECT_EQ(
      run_restore_everything_cli({"tavrin", "--dry-run", "--restore-everything", "--include-autostart"}), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].dry_run);
  EXPECT_TRUE(seen[0].include_autostart);
  EXPECT_EQ(seen[0].reason, "uninstall");
  EXPECT_EQ(report()["state"], "complete");
  // The call takes the lease in this very process, so a lease it failed to give back would show
  // here.
  EXPECT_FALSE(core::protected_files::holds_runtime_lease());
}

TEST_F(RestoreEverythingCliTest, AResultIsReportedAndMappedAndARaiseKeepsTheRecords) {
  restore::set_runner_for_testing([](const restore::RunOptions&) {
    return result_of("waiting", core::Json::object(), false);  // another optimization runs
  });
  // A restore that had to wait still writes its report, and its state is passed on unchanged.
  EXPECT_EQ(run_restore_everything_cli({"tavrin", "--restore-everything"}), 4);
  EXPECT_EQ(report()["state"], "waiting");

  // The return type is spelled out because the body only throws: it would otherwise be deduced as
  // void, which does not fit the runner's signature.
  restore::set_runner_for_testing([](const restore::RunOptions&) -> restore::RestoreResult {
    throw std::runtime_error("journal unreadable");
  });
  // An exception is turned into the code of an incomplete restore. The dry run is asked for so
  // that the report built on this path can be seen to carry the option too.
  EXPECT_EQ(run_restore_everything_cli({"tavrin", "--restore-everything", "--dry-run"}), 3);
  EXPECT_FALSE(core::protected_files::holds_runtime_lease());  // released on the failing path too
  // A report written after an exception has the same shape as an ordinary one: lists and counts
  // are there but empty, so a reader need not test for missing keys. The exception's text goes
  // into the message.
  nlohmann::json r = report();
  EXPECT_EQ(r["state"], "incomplete");
  EXPECT_EQ(r["message"], "Restore could not finish (journal unreadable). Records were kept.");
  EXPECT_EQ(r["dry_run"], true);
  EXPECT_EQ(r["reason"], "uninstall");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["items"], nlohmann::json::array());
  EXPECT_EQ(r["counts"], nlohmann::json::object());
  EXPECT_EQ(r["pending"], nlohmann::json::array());
  EXPECT_EQ(r["reboot_required"], false);
  // Seconds since the epoch are well above 1.5e9, so a zero or a time counted from the start of
  // the process would fail.
  EXPECT_GT(r["finished_at"].get<double>(), 1.5e9);
  EXPECT_FALSE(r.contains("warnings"));
}

TEST_F(RestoreEverythingCliTest, AReportThatCannotBeSavedLeavesTheCodeOfTheRestore) {
  // A folder stands where the report goes, so the report cannot be written.
  testing::mkdirs(report_path());
  struct Case {
    const char* state;
    core::Json counts;
    bool reboot;
    int code;
  };
  // One case for each code a restore that ran can give, 0 to 3. The failed save must not move any
  // of them.
  const Case cases[] = {
      {"complete", {{"restored", 2}}, false, 0},
      {"complete", {{"restored", 2}}, true, 1},
      {"complete", {{"changed_since", 1}}, false, 2},
      {"incomplete", {{"failed", 1}}, false, 3},
  };
  for (const Case& c : cases) {
    restore::set_runner_for_testing(
        [&](const restore::RunOptions&) { return result_of(c.state, c.counts, c.reboot); });
    ::testing::internal::CaptureStderr();
    // Printing the state on failure tells the cases apart, as the loop sets no trace of its own.
    EXPECT_EQ(run_restore_everything_cli({"tavrin", "--restore-everything"}), c.code) << c.state;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The search stops at the colon, because the reason that follows comes from the failed write
    // and is not fixed by this test.
    EXPECT_NE(err.find(std::string("restore everything finished (") + c.state +
                       "), but its report could not be saved: "),
              std::string::npos)
        << err;
  }
  // Logging is stopped before the file is read, so the lines are out of the logger's hands by
  // then.
  core::logging::stop();
  const std::string log = testing::program_detail::read_file(
      platform::sim::files_control::host_path(core::admin_state::log_dir() + "\\tavrin.log"));
  EXPECT_NE(log.find("restore-everything finished: complete, but its report could not be saved ("),
            std::string::npos)
      << log;
}

// ---- The built program -----------------------------------------------------------

class RestoreEverythingProgramTest : public RestoreEverythingCliTest {
 protected:
  // The restore worker looks for the executable at its installed path. Two bytes are enough,
  // because the process that is started is the built program named by TAVRIN_PROGRAM.
  void SetUp() override {
    RestoreEverythingCliTest::SetUp();
    core::safe_write::write_bytes("C:\\Program Files\\Tavrin\\Tavrin.exe", "MZ", core::safe_write::Fsync::off,
                                  true);
  }
  // Starts a separate process on the same simulated PC. A runner replaced in this process does not
  // reach it, and its effects are seen through the simulated files, registry and report.
  int run(const std::vector<std::string>& args) {
    return testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), args).code;
  }
};

TEST_F(RestoreEverythingProgramTest, AFreshPcHasNothingToRestoreAndTheRefusalsDoNotRun) {
  EXPECT_EQ(run({"--restore-everything", "--dry-run", "--dry-run"}), 5);
  EXPECT_EQ(run({"--restore-everything", "--bogus"}), 5);
  // Has to come before the first accepted run, which leaves a report behind that later refusals
  // would not remove.
  EXPECT_FALSE(has_report());

  EXPECT_EQ(run({"--restore-everything"}), 0);
  nlohmann::json r = report();
  EXPECT_EQ(r["state"], "nothing_to_restore");
  EXPECT_EQ(r["message"], "Tavrin has no saved changes to restore on this PC.");
  EXPECT_EQ(r["dry_run"], false);
  EXPECT_EQ(r["reason"], "uninstall");

  EXPECT_EQ(run({"--include-autostart", "--restore-everything", "--dry-run"}), 0);
  EXPECT_EQ(report()["dry_run"], true);

  // The application holds the recovery store: nothing runs.
  ASSERT_TRUE(core::protected_files::acquire_runtime_lease(0));
  // This test process holds the lease in place of the application, so the worker finds it taken.
  EXPECT_EQ(run({"--restore-everything"}), 4);
  EXPECT_EQ(report()["state"], "not_run");
  EXPECT_EQ(report()["message"],
            "Tavrin is running. Quit it from its tray icon, then try again. Nothing was changed.");
  // Given back before the next case; otherwise the worker could refuse because of the lease and
  // the check of the rights would prove nothing.
  EXPECT_EQ(core::protected_files::release_runtime_lease(), platform::err::success);

  // Not elevated: never a prompt, a "not_run" report.
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  EXPECT_EQ(run({"--restore-everything"}), 4);
  EXPECT_EQ(report()["message"],
            "Tavrin needs administrator rights to restore settings. Nothing was changed.");
  EXPECT_TRUE(sim::elevated_launches(sim().root()).empty());
}

// An unreadable setup record cannot be begun on, so it keeps neither the
// worker nor the restore from running: the ordinary code, the record left
// exactly as it was. A readable one is stood down by a real run only.
TEST_F(RestoreEverythingProgramTest, TheRestartSetupRecordNeverHoldsTheRestoreUp) {
  const std::string path =
      core::recovery_store::directory(true) + "\\" + protect::restart_setup_runtime::STORE_NAME;
  // The record is cut off in the middle of its JSON, so it cannot be parsed.
  core::protected_files::atomic_protected_text(path, "{\"schema\": 1,");
  EXPECT_EQ(run({"--restore-everything"}), 0);
  EXPECT_EQ(report()["state"], "nothing_to_restore") << report().dump();
  EXPECT_EQ(testing::program_detail::read_file(sim::files_control::host_path(path)), "{\"schema\": 1,");

  // The default record has enabled set to true, which lets the next two runs show the difference:
  // the dry run leaves it true, the real run turns it to false and marks the record restored.
  core::protected_files::atomic_protected_text(
      path, protect::restart_setup::canonical(protect::restart_setup::default_record()));
  EXPECT_EQ(run({"--restore-everything", "--dry-run"}), 0);
  EXPECT_EQ(nlohmann::json::parse(
                testing::program_detail::read_file(sim::files_control::host_path(path)))["enabled"],
            true);
  EXPECT_EQ(run({"--restore-everything"}), 0);
  const nlohmann::json stored =
      nlohmann::json::parse(testing::program_detail::read_file(sim::files_control::host_path(path)));
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_EQ(stored["restored"], true);
}

// ---- The built program after the modules changed the PC ---------------------------

class RestoreEverythingWholeProgramTest : public RestoreEverythingProgramTest {
 protected:
  // The processor module's timer request is this process's own: released
  // while this test's PC is still there.
  void TearDown() override {
    optimize::timer_resolution::clear_timer_resolution();
    RestoreEverythingProgramTest::TearDown();
  }
  // The whole registry without the volatile boot-identity key, and the services the OS tweaks touch.
  static core::Json pc() {
    core::Json out = testing::dump_registry();
    // Keys that begin with the boot-identity path are dropped. A restore may create that volatile
    // key and it stays until the next restart, so with it in the picture a fully restored PC would
    // never equal the stock one.
    core::Json kept = core::Json::object();
    for (const auto& [k, v] : out["HKLM"].items())
      if (k.rfind(protect::recovery_catalog::kBootKey, 0) != 0) kept[k] = v;
    out["HKLM"] = std::move(kept);
    // The worker changes the boot settings from another process, so a reading cached in this one
    // could be out of date.
    optimize::os_tweaks::reset_bcd_cache_for_testing();
    for (const auto& [key, r] : optimize::os_tweaks::owned_resources())
      if (key.rfind("service:", 0) == 0 || key.rfind("bcd:", 0) == 0 || key == "hibernation") {
        // A failed read is recorded as text instead of being skipped, so a resource that stops
        // being readable shows up as a difference.
        auto v = r.read();
        out["os"][key] = v ? *v : core::Json("unreadable");
      }
    // Startup files are recorded by name and content, so a shortcut that was moved away, renamed
    // or rewritten is noticed. A folder that cannot be listed adds nothing.
    const std::string folder = optimize::cleaning::startup_folders().at("folder_user");
    if (auto listed = platform::files().list_directory(folder); listed.ok())
      for (const auto& f : listed.value)
        out["os"]["startup file " + f.name] =
            testing::text_of(platform::winpath::join(folder, f.name)).value_or("unreadable");
    return out;
  }
  // The stock PC of these cases: System Protection of C: off, so the restore
  // point turns it on, the audio service kept loaded when stopped, so the
  // audio module has a value to change, and a Run value and a Startup-folder
  // shortcut, both to be switched off.
  std::string prepare_stock() {
    platform::sim::RegistryControl(sim().root())
        .poke(platform::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\AudioSrv\\Parameters",
              "ServiceDllUnloadOnStop", platform::reg::dword_value(0));
    platform::sim::RegistryControl(sim().root())
        .poke(platform::RootKey::local_machine, optimize::restore_point::CLIENTS_KEY,
              optimize::restore_point::CLIENTS_VALUE, platform::reg::multi_sz_value({}));
    platform::sim::RegistryControl(sim().root())
        .poke(platform::RootKey::current_user, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "Tool",
              platform::reg::sz_value("C:\\Tools\\tool.exe"));
    const std::string shortcut =
        platform::winpath::join(optimize::cleaning::startup_folders().at("folder_user"), "App.lnk");
    testing::put(shortcut, "shortcut");
    // Handed back so the tests can check the shortcut's own bytes after the restore.
    return shortcut;
  }
  // Owners that need no restart: audio, the device-app switch, the two
  // startup entries switched off and a System Restore point.
  static void apply_owners_without_restart() {
    // The Run value is addressed by its name and the shortcut App.lnk without its extension. The
    // helper returns void because the fatal gtest checks require it, and such a failure ends this
    // helper, not the test that called it.
    optimize::cleaning::CleaningModule cleaning;
    ASSERT_TRUE(cleaning.disable_startup_item("Tool").ok);
    ASSERT_TRUE(cleaning.disable_startup_item("App").ok);
    optimize::audio::AudioModule audio;
    ASSERT_TRUE(audio.apply(core::Json::object()).ok);
    ASSERT_EQ(optimize::device_apps::turn_off(true)["ok"], true);
    ASSERT_TRUE(optimize::restore_point::create().ok);
  }
  static constexpr const char* kProtectionWarning =
      "Turning System Protection back off makes Windows delete this drive's restore points, including the "
      "one Tavrin made.";
  // Finds the first entry that explains an inequality. The first pass over b catches changed and
  // new entries, for example a value 1 in a and 2 in b as "1 -> 2"; the second pass over a catches
  // those missing from b. Equal parts give an empty string.
  static std::string first_difference(const core::Json& a, const core::Json& b) {
    for (const char* part : {"HKLM", "HKCU", "os"})
      for (const auto& [k, v] : b[part].items())
        if (!a[part].contains(k) || a[part][k] != v)
          return std::string(part) + "\\" + k + ": " +
                 (a[part].contains(k) ? a[part][k].dump() : "<absent>") + " -> " + v.dump();
    for (const char* part : {"HKLM", "HKCU", "os"})
      for (const auto& [k, v] : a[part].items())
        if (!b[part].contains(k)) return std::string(part) + "\\" + k + " is gone";
    return "";
  }
  void apply_modules() {
    // The tweak ids and the power sub-settings are taken from the modules' own lists, so one added
    // there is applied and restored here without a change to this test.
    core::Json every = core::Json::array();
    for (const auto& t : optimize::os_tweaks::tweaks()) every.push_back(t.id);
    core::Json plan{{"plan", "ultimate"}};
    for (const auto& spec : optimize::power_module::SUB_SETTINGS()) plan[spec.key] = true;
    optimize::os_tweaks::OSTweaksModule os;
    optimize::cpu_module::CPUModule cpu;
    optimize::power_module::PowerModule power;
    optimize::input_lag::InputLagModule input;
    optimize::storage::StorageModule storage;
    // Advanced writes only over the pristine baseline, taken on the stock PC.
    ASSERT_TRUE(protect::pristine::capture_if_needed());
    // The module asks for the baseline through these two functions, here joined to the real
    // pristine store that was filled just above.
    optimize::advanced::AdvancedModule advanced(optimize::advanced::BaselineCheck{
        [] { return protect::pristine::exists(); },
        [](const std::vector<std::string>& ids) { return protect::pristine::has_registry_ids(ids); }});
    ASSERT_TRUE(advanced
                    .apply(core::Json{{"power_throttling_off", true},
                                      {"mpo_off", true},
                                      {"disable_paging_executive", true},
                                      {"tdr_delay", true}})
                    .ok);
    ASSERT_TRUE(os.apply(every).ok);
    // These two options are asked for here and left out in the no-restart test below, which passes
    // an empty object.
    ASSERT_TRUE(cpu.apply(core::Json{{"disable_dynamic_tick", true}, {"disable_hpet", true}}).ok);
    ASSERT_TRUE(power.apply(plan).ok);
    ASSERT_TRUE(input.apply(core::Json()).ok);
    ASSERT_TRUE(storage.apply(core::Json{{"disable_prefetch", true}}).ok);
    // The power module must have created a plan of its own; the preview is later expected to list
    // it as power:created_plan.
    ASSERT_EQ(optimize::power_module::load_record()["created_schemes"].size(), 1u);
    apply_owners_without_restart();
  }
  // Every file of the recovery store by name, with its bytes.
  static std::map<std::string, std::string> store_files() {
    // Looks at the top level of the store and skips folders. A store that cannot be listed gives
    // an empty map, and an unreadable file gets a marker as its content.
    std::map<std::string, std::string> out;
    const std::string root = core::recovery_store::directory(false);
    auto listed = platform::files().list_directory(root);
    if (!listed.ok()) return out;
    for (const auto& f : listed.value)
      if ((f.attributes & platform::file_attr::directory) == 0)
        out[f.name] = testing::text_of(platform::winpath::join(root, f.name)).value_or("<unreadable>");
    return out;
  }
  // The preview must not leave this key behind.
  bool boot_key() {
    return platform::sim::RegistryControl(sim().root())
        .key_exists(platform::RootKey::local_machine, protect::recovery_catalog::kBootKey);
  }
  // The file that records a restart still to come: absent after a preview, present after the
  // restore, and removed by the first run after the restart.
  static std::string intent_path() {
    return platform::winpath::join(core::recovery_store::directory(false), "restart_intent.json");
  }
};

TEST_F(RestoreEverythingWholeProgramTest, EveryModuleComesBackAndARestartFinishesIt) {
  const std::string shortcut = prepare_stock();
  // Taken after prepare_stock, because the entries it plants are part of the state to come back
  // to.
  const core::Json stock = pc();
  apply_modules();
  const core::Json applied = pc();
  // Guards the rest of the test: if the modules had changed nothing, a restore that did nothing
  // would pass as well.
  ASSERT_NE(applied, stock);

  // A dry run changes nothing and lists each recorded setting once; two give the same rows.
  const auto records = store_files();
  // A preview already answers with the code of the restart the real run would need.
  EXPECT_EQ(run({"--restore-everything", "--dry-run"}), 1);
  const nlohmann::json preview = report();
  EXPECT_EQ(preview["dry_run"], true);
  EXPECT_EQ(pc(), applied) << first_difference(applied, pc());
  EXPECT_FALSE(testing::exists(intent_path()));
  EXPECT_FALSE(boot_key());
  EXPECT_EQ(store_files(), records);
  bool power_row = false;
  // Rows without an owner are passed over here. The set is compared as a whole, so both a missing
  // owner and an unexpected one fail.
  std::set<std::string> owners;
  for (const auto& row : preview["items"]) {
    EXPECT_EQ(row["state"], "would_restore") << row.dump();
    EXPECT_FALSE(row["label"].get<std::string>().empty());
    power_row = power_row || row["id"] == "power:created_plan";
    if (row.contains("owner")) owners.insert(row["owner"].get<std::string>());
  }
  EXPECT_TRUE(power_row);
  EXPECT_EQ(owners, (std::set<std::string>{"advanced", "audio", "cpu", "cpu_bcd", "device_apps", "input",
                                           "os", "power", "restore_point", "startup_items", "storage"}));
  EXPECT_EQ(run({"--restore-everything", "--dry-run"}), 1);
  // The rows are compared with their order, so the preview has to be repeatable in that too.
  EXPECT_EQ(report()["items"], preview["items"]);

  // The restore: everything back, the copy gone, a restart still to come.
  EXPECT_EQ(run({"--restore-everything"}), 1);
  // The state is complete and yet the code is 1, because a restart is still due.
  nlohmann::json r = report();
  EXPECT_EQ(r["state"], "complete") << r["message"];
  EXPECT_EQ(r["reboot_required"], true);
  EXPECT_NE(r["message"].get<std::string>().find("Restart the PC to finish. "), std::string::npos);
  // The warning has to close the message, after the sentence about the restart, and also appears
  // by itself in the warnings list.
  EXPECT_TRUE(r["message"].get<std::string>().ends_with(kProtectionWarning)) << r["message"];
  EXPECT_EQ(r["warnings"], nlohmann::json::array({kProtectionWarning}));
  EXPECT_EQ(pc(), stock) << first_difference(stock, pc());
  EXPECT_EQ(testing::text_of(shortcut), "shortcut");
  // The plan has to leave the module's record as well as the PC, or a later run would still count
  // it as created.
  EXPECT_TRUE(optimize::power_module::load_record()["created_schemes"].empty());
  EXPECT_TRUE(testing::exists(intent_path()));

  // Before the restart only the waiting row.
  EXPECT_EQ(run({"--restore-everything"}), 1);
  r = report();
  // Nothing is left to put back, but the pending restart keeps its own row, and with it the code
  // 1.
  ASSERT_EQ(r["items"].size(), 1u) << r["items"].dump();
  EXPECT_EQ(r["items"][0]["id"], "restart:pending");
  EXPECT_EQ(r["state"], "complete");
  EXPECT_EQ(
      r["message"],
      "Nothing else needs restoring. Settings Tavrin put back earlier take effect after you restart the PC.");

  // After it, nothing.
  platform::sim::RegistryControl(sim().root()).restart();
  // The registry and the services are simulated apart, so both have to go through the restart.
  platform::sim::ServicesControl(sim().root()).restart();
  EXPECT_EQ(run({"--restore-everything"}), 0);
  EXPECT_EQ(report()["state"], "nothing_to_restore");
  EXPECT_FALSE(testing::exists(intent_path()));
}

TEST_F(RestoreEverythingWholeProgramTest, OwnersThatNeedNoRestartFinishAtOnceWithTheProtectionWarning) {
  const std::string shortcut = prepare_stock();
  const core::Json stock = pc();
  core::Json plan{{"plan", "ultimate"}};
  for (const auto& spec : optimize::power_module::SUB_SETTINGS()) plan[spec.key] = true;
  optimize::cpu_module::CPUModule cpu;
  optimize::power_module::PowerModule power;
  // An empty object leaves the module with its default choices, which the exit code 0 below shows
  // to need no restart.
  ASSERT_TRUE(cpu.apply(core::Json::object()).ok);
  ASSERT_TRUE(power.apply(plan).ok);
  apply_owners_without_restart();
  ASSERT_NE(pc(), stock);

  // The protection warning does not affect the code: a finished restore with a warning still
  // answers 0.
  EXPECT_EQ(run({"--restore-everything"}), 0);
  const nlohmann::json r = report();
  EXPECT_EQ(r["state"], "complete") << r["items"].dump();
  const std::string message = r["message"];
  EXPECT_TRUE(message.ends_with(kProtectionWarning)) << message;
  EXPECT_EQ(r["warnings"], nlohmann::json::array({kProtectionWarning}));
  EXPECT_EQ(pc(), stock) << first_difference(stock, pc());
  EXPECT_EQ(testing::text_of(shortcut), "shortcut");
}

TEST_F(RestoreEverythingWholeProgramTest, AValueChangedSinceIsLeftAloneAndReported) {
  optimize::cpu_module::CPUModule cpu;
  ASSERT_TRUE(cpu.apply(core::Json::object()).ok);
  // Plays another program or the player, writing 24 over the value the module has just set. The
  // restore can then no longer recognise the value as its own.
  platform::sim::RegistryControl(sim().root())
      .poke(platform::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl",
            "Win32PrioritySeparation", platform::reg::dword_value(24));
  EXPECT_EQ(run({"--restore-everything"}), 2);
  const nlohmann::json r = report();
  // Stays null when no row has this id, which the fatal check below turns into a failure that
  // prints the rows.
  nlohmann::json row;
  for (const auto& i : r["items"])
    if (i["id"] == "journal:cpu:priority") row = i;
  ASSERT_TRUE(row.is_object()) << r["items"].dump();
  EXPECT_EQ(row["label"], "Foreground program priority (Win32PrioritySeparation)");
  EXPECT_EQ(row["state"], "changed_since");
  EXPECT_EQ(row["detail"], "Changed since Tavrin changed it, so Tavrin left it alone.");
  // The current value is reported as text, not as a number.
  EXPECT_EQ(row["now"], "24");
  EXPECT_EQ(run({"--restore-everything"}), 2);  // its record is kept
}

}  // namespace
}  // namespace tavrin::app::entry

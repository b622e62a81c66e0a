// The elevated diagnostics as they ship: switched off. The requirements
// record, the identifier and nonce forms, and the worker started by hand,
// which runs nothing, writes a refusal only into a job folder that holds, and
// always answers 3.
#include "diag/admin_diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/admin_state.h"
#include "core/protected_files.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::admin_diagnostics {
namespace {

namespace wp = platform::winpath;

// Sixty-four lower-case hex digits, a form valid_nonce accepts. The worker tests pass it wherever
// the nonce is not the thing being tested.
const std::string kNonce = std::string(64, 'a');

TEST(AdminDiagnosticsRequirements, TheRecordNamesTheEightChecksInOrderAndIsOff) {
  const Json r = elevation_requirements();
  EXPECT_EQ(r["read_only"], true);
  EXPECT_EQ(r["requires_uac_prompt"], false);
  EXPECT_EQ(r["enabled"], false);
  EXPECT_EQ(
      r["explanation"],
      "These extra checks read protected Windows state (event logs, security policies, permissions). They "
      "run in a separate short-lived process, change NOTHING, and exit when done.");
  const std::vector<std::string> ids = {"admin_security_products",
                                        "admin_execution_control",
                                        "admin_services",
                                        "admin_pnp_devices",
                                        "admin_acl",
                                        "admin_event_logs",
                                        "admin_firewall_ports",
                                        "admin_dependencies"};
  // Vectors compare element by element, so a check that moves, disappears or is added fails here.
  // The record itself is then sampled only by its size and its first and last entries.
  EXPECT_EQ(elevated_check_ids(), ids);
  ASSERT_EQ(r["checks"].size(), 8u);
  EXPECT_EQ(r["checks"][0]["check_id"], "admin_security_products");
  EXPECT_EQ(
      r["checks"][0]["reason"],
      "Read whether Defender/your antivirus and firewall are active, and whether they recently blocked or "
      "quarantined a Tavrin file.");
  EXPECT_EQ(r["checks"][7]["reason"],
            "Read whether required components like the WebView2 runtime are properly registered.");
  EXPECT_FALSE(ADMIN_DIAG_ENABLED);
  EXPECT_FALSE(enabled());
}

TEST(AdminDiagnosticsForms, IdentifiersAndNonces) {
  EXPECT_TRUE(valid_job_id("18c2f0a1b2c3d4e5-1a2b"));
  EXPECT_TRUE(valid_job_id(std::string(64, 'Z')));
  // One character past the longest accepted identifier: 64 passes, 65 does not. The identifier
  // becomes a folder name under the jobs folder, so separators and dots are refused as well.
  EXPECT_FALSE(valid_job_id(std::string(65, 'a')));
  EXPECT_FALSE(valid_job_id(""));
  EXPECT_FALSE(valid_job_id("..\\x"));
  EXPECT_FALSE(valid_job_id("a.b"));
  EXPECT_TRUE(valid_nonce(kNonce));
  // Each bad nonce differs from a good one in one respect: an upper-case digit at the right
  // length, one character too few, then a letter just past the hex range.
  EXPECT_FALSE(valid_nonce(std::string(63, 'a') + "A"));
  EXPECT_FALSE(valid_nonce(std::string(63, 'a')));
  EXPECT_FALSE(valid_nonce(std::string(63, 'a') + "g"));
  EXPECT_TRUE(worker_requested({"tavrin.exe", "x", "--admin-diag-worker"}));
  // The flag counts only after the first element, which holds the program's own path. In the line
  // above it is found at index 2, so it need not come directly after the path.
  EXPECT_FALSE(worker_requested({"--admin-diag-worker"}));
}

// The MAC is HMAC-SHA256 over the compact, key-sorted text without "mac",
// the form any other HMAC tool computes from the same document.
class AdminDiagnosticsMac : public testing::SimTest {};

TEST_F(AdminDiagnosticsMac, TheDocumentMacIsOverTheCompactSortedTextWithoutTheMac) {
  const Json doc = {{"schema", 1},
                    {"job_id", "fuzz-job"},
                    {"nonce", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
                    {"check_ids", {"admin_services", "admin_acl"}},
                    {"created_at", 1766900000.5},
                    {"mac", "anything"}};
  const std::string key(32, '\x5a');
  // A fixed digest pins the serialised bytes. A change in key order, spacing or the way
  // 1766900000.5 is printed would alter it, even if signing and checking still agreed with each
  // other.
  EXPECT_EQ(document_mac(doc, key), "b71be7781010323e68839622cd190a2d78df194e79cf2c99a7073689def03d3e");
  Json changed = doc;
  changed["check_ids"] = Json{"admin_acl"};
  // A different check list under the same key, and then the same document under a different key,
  // must each give another MAC.
  EXPECT_NE(document_mac(changed, key), document_mac(doc, key));
  EXPECT_NE(document_mac(doc, std::string(32, 'x')), document_mac(doc, key));
}

class SwitchedOffWorker : public testing::SimTest {
 protected:
  // Makes the job folder through the protected-files code for the current SID, so that run_worker
  // finds one it will write into. Tests call it before run and use the returned path to look for
  // the result.
  std::string job_dir(const std::string& id) {
    const std::string dir = wp::join(jobs_dir(true), id);
    core::protected_files::create_protected_directory(dir, core::protected_files::current_sid());
    return dir;
  }
  // Puts a program path in front of the arguments, because the flag is not recognised in the first
  // position. The tests can then list only what follows the program name.
  static int run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"C:\\Program Files\\Tavrin\\Tavrin.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_worker(argv);
  }
};

TEST_F(SwitchedOffWorker, AJobThatHoldsGetsTheRefusalAndTheAnswerIsThree) {
  const std::string dir = job_dir("job-1");
  EXPECT_EQ(run({"--admin-diag-worker", "job-1", kNonce}), kWorkerRefused);
  const auto text = testing::text_of(wp::join(dir, RESULT_NAME));
  // The text is dereferenced next, so the test has to stop here if no result was written.
  ASSERT_TRUE(text);
  const Json doc = Json::parse(*text);
  // doc is const, so operator[] cannot add a missing key. Each field read below must already be in
  // the file, including the ones expected to be null.
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["job_id"], "job-1");
  EXPECT_EQ(doc["nonce"], kNonce);
  EXPECT_EQ(doc["state"], "refused");
  EXPECT_EQ(doc["reason"], "admin_diagnostics_disabled");
  EXPECT_EQ(doc["automatic_action"], false);
  // An empty object and an empty array are different Json values, and neither equals null, so
  // these two lines fix the type of each field as well as its emptiness.
  EXPECT_EQ(doc["checks"], Json::object());
  EXPECT_EQ(doc["findings"], Json::array());
  EXPECT_TRUE(doc["mac"].is_null());
  // Nineteen characters is the length of a date and time to the second, such as
  // 2026-12-20T08:00:01, which leaves no room for a fraction or an offset.
  EXPECT_EQ(doc["generated_utc"].get<std::string>().size(), 19u);
  EXPECT_NE(text->find("\n  \"schema\": 1"), std::string::npos) << *text;  // indented by two
  // Administrators only, like every level above it.
  EXPECT_NO_THROW(core::protected_files::assert_protected(wp::join(dir, RESULT_NAME)));
}

TEST_F(SwitchedOffWorker, ArgumentsOrAFolderThatDoNotHoldWriteNothing) {
  // This folder is real and its 64-character name is valid. The cases that use that name therefore
  // fail because of their other arguments, not because of the folder.
  const std::string dir = job_dir(std::string(64, 'b'));
  // Only a path, never created by the test. It is one character longer than the real folder's
  // name, so a result under either name would be noticed.
  const std::string long_dir = wp::join(jobs_dir(true), std::string(65, 'b'));
  // The junction leads to the real job folder, so a write that followed it would show up as a
  // result file in dir, which the loop checks.
  platform::sim::files_control::plant_junction(wp::join(jobs_dir(true), "jumped"), dir);
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {{"--admin-diag-worker", std::string(65, 'b'), kNonce}, "identifier of 65"},
      {{"--admin-diag-worker", std::string(64, 'b'), std::string(63, 'a') + "A"}, "upper-case nonce"},
      {{"--admin-diag-worker", "missing", kNonce}, "no such folder"},
      {{"--admin-diag-worker", "jumped", kNonce}, "a junction in place of the job folder"},
      {{"--admin-diag-worker"}, "the flag alone"},
      {{"--admin-diag-worker", std::string(64, 'b')}, "no nonce"},
  };
  // The cases share one folder, so a result written by an early case would also fail the later
  // ones. The first failure reported, with its label, is the one to look at.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), kWorkerRefused) << c.why;
    EXPECT_FALSE(testing::exists(wp::join(dir, RESULT_NAME))) << c.why;
    EXPECT_FALSE(testing::exists(wp::join(long_dir, RESULT_NAME))) << c.why;
  }
}

TEST_F(SwitchedOffWorker, AJunctionInPlaceOfTheJobsFolderIsNeverWrittenThrough) {
  const std::string jobs = jobs_dir(true);
  const std::string elsewhere = "C:\\Users\\Public\\planted";
  // The target holds a matching job-2 folder, so the worker would find somewhere to write if it
  // followed the junction.
  testing::mkdirs(wp::join(elsewhere, "job-2"));
  ASSERT_EQ(platform::sim::files_control::make_junction_in_place(jobs, elsewhere), 0u);
  // jobs_dir reports the junction by throwing, while run_worker on the next line still returns its
  // ordinary refusal code, so the exception must not leave the worker.
  EXPECT_THROW(jobs_dir(false), std::exception);
  EXPECT_EQ(run({"--admin-diag-worker", "job-2", kNonce}), kWorkerRefused);
  EXPECT_FALSE(testing::exists(wp::join(wp::join(elsewhere, "job-2"), RESULT_NAME)));
}

}  // namespace
}  // namespace tavrin::diag::admin_diagnostics

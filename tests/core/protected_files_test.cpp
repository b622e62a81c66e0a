/*
 * Checks the protected_files functions against a simulated Windows: who may own or write a folder
 * chain, how files and JSON are written under it, how signatures are read, and how Task Scheduler
 * definitions are built and compared. The fixture makes one protected folder under Program Files;
 * tests then weaken a level, plant a link or script a tool answer through the sim control
 * functions and look at what the next call does. A refusal is compared by its message text, where
 * an empty text means that the call was accepted, while system errors are caught as OsError.
 * Because one descriptor or session change affects the calls after it, the order of steps inside a
 * test matters.
 */
#include "core/protected_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/com_thread.h"
#include "core/safe_delete.h"
#include "core/store_checks.h"
#include "core/winexec.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/utf16.h"

namespace tavrin {
namespace {

namespace pf = platform;
namespace fc = platform::sim::files_control;
namespace protected_files = core::protected_files;
namespace msg = core::protected_files::message;
using core::OsError;
using core::PermissionDenied;

using testing::exists;
using testing::kProfileUserSid;
using testing::put;
using testing::read_all;
using testing::refusal;
constexpr const char* kTestDir = "C:\\Program Files\\Tavrin Test";

pf::SecurityDescriptor descriptor_from(const std::string& sddl) {
  auto r = pf::sddl_to_security_descriptor(sddl);
  EXPECT_TRUE(r.ok()) << sddl;
  return r.value;
}

// A folder that cannot be listed gives the same empty result as an empty folder, so callers should
// compare with an expected name rather than with an empty list.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  auto list = pf::files().list_directory(folder);
  if (list.ok())
    for (const auto& e : list.value) out.push_back(e.name);
  return out;
}

class ProtectedFilesTest : public testing::SimTest {
 protected:
  // The base SetUp runs first because the folder is created through the platform layer. The folder
  // is created for the current SID, which the tests expect to be kProfileUserSid.
  void SetUp() override {
    SimTest::SetUp();
    protected_files::create_protected_directory(kTestDir, protected_files::current_sid());
  }
};

TEST_F(ProtectedFilesTest, CurrentSidIsTheTokensUserAccount) {
  EXPECT_EQ(protected_files::current_sid(), kProfileUserSid);
  // A process running as SYSTEM cannot use any protected folder.
  ASSERT_TRUE(pf::sim::set_session(sim().root(), "service", true));
  // The session switch stays in force for later calls, so this check has to follow the one for the
  // ordinary user.
  EXPECT_EQ(refusal([] { protected_files::current_sid(); }), msg::not_a_user);
}

// Runs without the fixture because it judges descriptors built in memory and touches no file.
TEST(ProtectedDescriptor, AllowsWritesOnlyToTrustedPrincipals) {
  const std::string ti = pf::sid::trusted_installer;
  // Each row holds the descriptor, whether it is judged as a file, and the expected refusal. A
  // missing owner is refused like an untrusted one. A descriptor without a DACL differs from one
  // whose DACL is empty: "O:BA" leaves access open to everybody and is refused, while "O:BAD:"
  // grants nobody anything and passes.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;" + std::string(kProfileUserSid) + ")",
       false, ""},
      {"O:" + ti + "D:(A;;FA;;;" + ti + ")(A;;0x1200a9;;;BU)", true, ""},
      {"O:" + std::string(kProfileUserSid) + "D:(A;;FA;;;BA)", false, msg::untrusted_owner},
      {"D:(A;;FA;;;BA)", false, msg::untrusted_owner},
      {"O:LSD:(A;;FA;;;BA)", false, msg::untrusted_owner},
      {"O:BA", false, msg::no_acl},
      {"O:BAD:NO_ACCESS_CONTROL", false, msg::no_acl},
      {"O:BAD:", false, ""},
      // The drive root lets Authenticated Users add subfolders: harmless on a
      // folder, an append right on a file.
      {"O:SYD:(A;;FA;;;SY)(A;;0x4;;;AU)", false, ""},
      {"O:SYD:(A;;FA;;;SY)(A;;0x4;;;AU)", true, msg::foreign_writer},
      // Inherit-only entries (Program Files' CREATOR OWNER) and deny entries are skipped.
      {"O:BAD:(A;OICIIO;GA;;;CO)(D;;FA;;;WD)", true, ""},
      {"O:BAD:(A;;0x1301bf;;;BU)", false, msg::foreign_writer},
      {"O:BAD:(A;;GW;;;AU)", false, msg::foreign_writer},
      // Service identities and CREATOR OWNER are no administrators.
      {"O:BAD:(A;;FA;;;LS)", false, msg::foreign_writer},
      {"O:BAD:(A;;0x40;;;NS)", false, msg::foreign_writer},
      {"O:BAD:(A;;FA;;;CO)", false, msg::foreign_writer},
  };
  for (const auto& [sddl, file_object, want] : cases) {
    // The SDDL text is added to the failure output since the rows share a few messages, and the
    // message alone would not tell which row failed.
    EXPECT_EQ(refusal([&] { protected_files::assert_descriptor(descriptor_from(sddl), file_object); }), want)
        << sddl;
  }
  // An object allow entry (type 5) is not understood, so it is refused.
  pf::SecurityDescriptor object = descriptor_from("O:BAD:(A;;FA;;;BA)");
  // The entry is appended after a good one and grants just read_control, so neither its position
  // nor a write right explains the refusal; the type does.
  object.dacl.push_back(
      {pf::ace_type::access_allowed_object, 0, pf::rights::read_control, "S-1-1-0", "", ""});
  EXPECT_EQ(refusal([&] { protected_files::assert_descriptor(object); }), msg::unsupported_ace);
  pf::SecurityDescriptor callback = descriptor_from("O:BAD:");
  // The SID is SYSTEM and the mask is zero, an entry that would be harmless as a plain allow. The
  // refusal therefore has to come from the callback type, before the mask or the SID can excuse
  // it.
  callback.dacl.push_back({pf::ace_type::access_allowed_callback, 0, 0, "S-1-5-18", "", ""});
  EXPECT_EQ(refusal([&] { protected_files::assert_descriptor(callback); }), msg::unsupported_ace);
}

TEST_F(ProtectedFilesTest, StockProgramFilesChainIsProtected) {
  EXPECT_EQ(refusal([] { protected_files::assert_protected("C:\\"); }), "");
  EXPECT_EQ(refusal([] { protected_files::assert_protected("C:\\Program Files"); }), "");
  EXPECT_EQ(refusal([] { protected_files::assert_protected(kTestDir); }), "");
  auto d = pf::files().get_file_security(kTestDir, pf::security_info::all);
  ASSERT_TRUE(d.ok());
  // The expected value comes from the same SDDL builder that the creation is meant to use, so this
  // proves that the folder got that descriptor, not that the SDDL text itself is strict enough.
  // The table of descriptors above covers the strictness.
  pf::SecurityDescriptor want = descriptor_from(protected_files::protected_directory_sddl(kProfileUserSid));
  EXPECT_EQ(d.value.owner, want.owner);
  EXPECT_EQ(d.value.dacl, want.dacl);
  // A protected DACL takes no inheritable entries from the parent, so a later change to Program
  // Files does not flow into this folder. The flag is not part of the entry list and needs its own
  // check.
  EXPECT_TRUE(d.value.dacl_protected());
  // An existing folder stays as it was.
  EXPECT_NO_THROW(protected_files::create_protected_directory(kTestDir, kProfileUserSid));
  // A user's own folders are not protected.
  EXPECT_EQ(refusal([] { protected_files::assert_protected(core::winexec::local_appdata_dir()); }),
            msg::untrusted_owner);
}

TEST_F(ProtectedFilesTest, ChainRefusesEveryWeakLevel) {
  const std::string inner = std::string(kTestDir) + "\\inner";
  protected_files::create_protected_directory(inner, kProfileUserSid);
  EXPECT_EQ(refusal([] { protected_files::assert_protected("Program Files\\Tavrin Test"); }),
            msg::not_absolute);
  // A missing level is a system error and not a refusal message, so the exception is caught by
  // type to ask it for not_found. ADD_FAILURE covers the case where nothing is thrown.
  try {
    protected_files::assert_protected(inner + "\\missing.json");
    ADD_FAILURE() << "a missing level passed";
  } catch (const OsError& e) {
    EXPECT_TRUE(e.not_found());
  }

  // A junction is refused whatever its owner and wherever it sits in the chain.
  ASSERT_EQ(fc::plant_junction("C:\\Program Files\\Link", kTestDir), 0u);
  // Giving the junction a trusted owner removes the other ground for refusal, so the message has
  // to be the one about the reparse point.
  ASSERT_EQ(fc::set_owner("C:\\Program Files\\Link", pf::sid::builtin_administrators), 0u);
  EXPECT_EQ(refusal([] { protected_files::assert_protected("C:\\Program Files\\Link"); }),
            msg::reparse_point);
  // The junction leads to the test folder, where inner really exists. Following the link would
  // find a well protected folder, so a pass here would mean that the check resolved the link
  // instead of stopping at it.
  EXPECT_EQ(refusal([] { protected_files::assert_protected("C:\\Program Files\\Link\\inner"); }),
            msg::reparse_point);

  // A folder the user owns.
  ASSERT_EQ(fc::set_owner(inner, kProfileUserSid), 0u);
  EXPECT_EQ(refusal([&] { protected_files::assert_protected(inner); }), msg::untrusted_owner);

  // A level above that lets Users modify it.
  ASSERT_EQ(fc::set_owner(inner, pf::sid::builtin_administrators), 0u);
  // Confirms that the chain is good again after the owner is put back; otherwise the refusal below
  // could be left over from the previous step.
  EXPECT_EQ(refusal([&] { protected_files::assert_protected(inner); }), "");
  // The owner stays TrustedInstaller, a trusted one, so just the entry for Users can cause the
  // refusal. inner itself is untouched, which shows that a weak ancestor is enough.
  ASSERT_EQ(fc::set_descriptor("C:\\Program Files",
                               descriptor_from("O:" + std::string(pf::sid::trusted_installer) +
                                               "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)")),
            0u);
  EXPECT_EQ(refusal([&] { protected_files::assert_protected(inner); }), msg::foreign_writer);
}

// assert_protected_if_present answers false for a missing entry, including one whose parent folder
// is missing too, but still refuses an entry that exists and is weak.
TEST_F(ProtectedFilesTest, ChainOfAnEntryThatMayBeMissing) {
  const std::string inner = std::string(kTestDir) + "\\inner";
  protected_files::create_protected_directory(inner, kProfileUserSid);
  protected_files::atomic_protected_json(inner + "\\kept.json", core::Json{{"schema", 1}});
  protected_files::atomic_protected_json(inner + "\\owned.json", core::Json{{"schema", 1}});
  ASSERT_EQ(fc::set_owner(inner + "\\owned.json", kProfileUserSid), 0u);
  ASSERT_EQ(fc::plant_symlink(inner + "\\link.json", inner + "\\kept.json", false, false), 0u);
  struct Case {
    std::string path;
    bool present;
    const char* refusal;
  };
  // For the two refused rows the value of present is not looked at, since the call throws before
  // it returns one.
  const Case cases[] = {
      {inner + "\\missing.json", false, ""},
      {inner + "\\missing\\state.json", false, ""},
      {inner + "\\kept.json", true, ""},
      {inner, true, ""},
      {inner + "\\owned.json", true, msg::untrusted_owner},
      {inner + "\\link.json", true, msg::reparse_point},
  };
  // The same rows run without and with a ChainCheckScope, because remembering checked folders must
  // not change an answer.
  for (bool in_scope : {false, true}) {
    std::optional<protected_files::ChainCheckScope> scope;
    // Held in an optional so that the scope exists in the second pass alone and then spans all the
    // rows, letting later rows meet folders that earlier rows have already checked.
    if (in_scope) scope.emplace();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (in_scope ? " (in one operation)" : ""));
      // Starts empty so that a call that returned nothing cannot be mistaken for "absent": an
      // empty optional does not compare equal to false.
      std::optional<bool> present;
      EXPECT_EQ(refusal([&] { present = protected_files::assert_protected_if_present(c.path); }), c.refusal);
      if (!*c.refusal) {
        EXPECT_EQ(present, c.present);
      }
    }
  }
}

TEST_F(ProtectedFilesTest, NewProtectedFileIsAdministratorOwnedAndNeverOpensAnExistingEntry) {
  const std::string path = std::string(kTestDir) + "\\record.bin";
  {
    // The inner block ends the life of f before the file is read back and its descriptor is
    // fetched, so the checks below see a finished file.
    protected_files::ProtectedFile f = protected_files::new_protected_file(path);
    f.write("abc");
    f.flush_to_disk();
  }
  EXPECT_EQ(read_all(path), "abc");
  auto d = pf::files().get_file_security(path, pf::security_info::owner | pf::security_info::dacl);
  ASSERT_TRUE(d.ok());
  pf::SecurityDescriptor want = descriptor_from(protected_files::protected_file_sddl(kProfileUserSid));
  EXPECT_EQ(d.value.owner, want.owner);
  EXPECT_EQ(d.value.dacl, want.dacl);
  EXPECT_EQ(refusal([&] { protected_files::assert_protected(path); }), "");

  // An existing file or link of that name fails as existing and stays untouched.
  const std::string link = std::string(kTestDir) + "\\link.bin";
  // The link points at the file just written. Had the creation followed it, the content of path
  // would be at risk, which is why "abc" is checked again after both attempts.
  ASSERT_EQ(fc::plant_symlink(link, path, false), 0u);
  for (const std::string& taken : {path, link}) {
    try {
      protected_files::new_protected_file(taken);
      ADD_FAILURE() << taken;
    } catch (const OsError& e) {
      // Only an already-exists error is right here; another OsError would mean that the call
      // failed for some different reason.
      EXPECT_TRUE(e.already_exists()) << e.what();
    }
  }
  EXPECT_EQ(read_all(path), "abc");
  // Not in a protected folder: nothing is created.
  EXPECT_EQ(
      refusal([] { protected_files::new_protected_file(core::winexec::local_appdata_dir() + "\\x.bin"); }),
      msg::untrusted_owner);
  // The refusal has to come before the creation, or an empty file would be left in the user's
  // folder.
  EXPECT_FALSE(exists(core::winexec::local_appdata_dir() + "\\x.bin"));
}

TEST_F(ProtectedFilesTest, FileHashAndEncodedCommand) {
  const std::string empty = std::string(kTestDir) + "\\empty.bin";
  const std::string abc = std::string(kTestDir) + "\\abc.bin";
  put(empty, "");
  put(abc, "abc");
  // The expected texts are the SHA-256 values of zero bytes and of the bytes "abc", in lowercase
  // hex. The empty file makes sure that a first read that returns nothing still gives a hash.
  EXPECT_EQ(protected_files::file_hash(empty),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(protected_files::file_hash(abc),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(protected_files::file_hash(std::string(kTestDir) + "\\none.bin"), OsError);

  // The text is turned into UTF-16 little-endian and then Base64, the form PowerShell takes. For
  // example, "a" becomes the bytes 61 00, which encode to "YQA="; a byte-order mark would put two
  // more bytes in front.
  EXPECT_EQ(protected_files::encoded_command(""), "");
  EXPECT_EQ(protected_files::encoded_command("a"), "YQA=");
  EXPECT_EQ(protected_files::encoded_command("Get-Date"), "RwBlAHQALQBEAGEAdABlAA==");
  EXPECT_EQ(protected_files::encoded_command("\xC3\xA9"), "6QA=");  // U+00E9, no byte-order mark
}

TEST_F(ProtectedFilesTest, AuthenticodeStatusComesFromTheSystemPowerShell) {
  namespace simc = pf::sim;
  // The apostrophe would end a single-quoted PowerShell string and the space would split an
  // unquoted argument, so this name shows whether the path is ever pasted into the command text.
  const std::string exe = std::string(kTestDir) + "\\it's app.exe";
  put(exe, "MZ");
  EXPECT_EQ(protected_files::authenticode_info(exe), (protected_files::AuthenticodeInfo{"NotSigned", ""}));

  // The path reaches the script only as Base64, in an -EncodedCommand argument.
  auto calls = simc::tool_calls(sim().root());
  // The count is taken after a single authenticode_info call and asserted, since the lines below
  // index into the list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "powershell");
  ASSERT_EQ(calls[0].args.size(), 4u);
  EXPECT_EQ(calls[0].args[0], "-NoProfile");
  EXPECT_EQ(calls[0].args[1], "-NonInteractive");
  EXPECT_EQ(calls[0].args[2], "-EncodedCommand");
  for (const auto& a : calls[0].args) EXPECT_EQ(a.find("it's"), std::string::npos);

  // Forty lowercase hex digits; the result is expected in uppercase, so callers can compare
  // thumbprints without minding case.
  const std::string thumb = "0123456789abcdef0123456789abcdef01234567";
  simc::set_signature(sim().root(), exe, simc::SignatureStatus::valid, thumb);
  EXPECT_EQ(protected_files::authenticode_info(exe),
            (protected_files::AuthenticodeInfo{"Valid", "0123456789ABCDEF0123456789ABCDEF01234567"}));
  // The signature was set for the old content. Rewriting the file without setting it again has to
  // turn the status into a refusal, although a moment ago the same path was Valid.
  put(exe, "MZ changed");
  EXPECT_EQ(refusal([&] { protected_files::authenticode_info(exe); }), msg::signature_refused);
  simc::set_signature(sim().root(), exe, simc::SignatureStatus::not_trusted, thumb);
  EXPECT_EQ(refusal([&] { protected_files::authenticode_info(exe); }), msg::signature_refused);

  // Each script begins with the text the tool prints. A failed run, an answer that is no object,
  // and an answer whose parts do not fit together are told apart: Valid needs a well-formed
  // thumbprint, and NotSigned must come without one.
  const std::pair<simc::ToolScript, std::string> answers[] = {
      {{"", "boom", 1}, msg::signature_unchecked},
      {{"[1]", "", 0}, msg::signature_invalid_answer},
      {{"{\"status\":\"Valid\",\"thumbprint\":\"XYZ\"}", "", 0}, msg::signature_refused},
      {{"{\"status\":\"NotSigned\",\"thumbprint\":\"ABCD\"}", "", 0}, msg::signature_refused},
      {{"{\"status\":\"Valid\"}", "", 0}, msg::signature_refused},
  };
  for (const auto& [script, want] : answers) {
    // The scripted answer is set anew for each row, so the signature stored for the file above no
    // longer decides the result.
    simc::script_tool(sim().root(), "powershell", script);
    EXPECT_EQ(refusal([&] { protected_files::authenticode_info(exe); }), want) << script.std_output;
  }
  // Output that is no JSON at all surfaces as std::invalid_argument and not as one of the refusal
  // messages, so it is tested apart from the table.
  simc::script_tool(sim().root(), "powershell", {"not json", "", 0});
  EXPECT_THROW(protected_files::authenticode_info(exe), std::invalid_argument);
}

TEST_F(ProtectedFilesTest, AtomicProtectedJsonReplacesThroughAProtectedTemporary) {
  const std::string path = std::string(kTestDir) + "\\state.json";
  // The keys are given out of order and come back sorted as a, b, schema. The inner list starts
  // with a number, so the JSON library builds an array from it and not a key with a value.
  core::Json value = {{"schema", 1}, {"b", "\xC3\xA9"}, {"a", {1.5, nullptr}}};
  protected_files::atomic_protected_json(path, value);
  EXPECT_EQ(read_all(path), "{\"a\": [1.5, null], \"b\": \"\\u00e9\", \"schema\": 1}");
  auto d = pf::files().get_file_security(path, pf::security_info::owner);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value.owner, pf::sid::builtin_administrators);

  // The second text is shorter than the first, so leftovers from writing over the old bytes would
  // show. The folder listing then proves that the temporary has gone as well.
  protected_files::atomic_protected_json(path, core::Json{{"schema", 2}});
  EXPECT_EQ(read_all(path), "{\"schema\": 2}");
  EXPECT_EQ(names_in(kTestDir), std::vector<std::string>{"state.json"});

  // A flush that fails fails the write; the old content stays and no temporary is left.
  fc::fail_flushes(1);
  // Flushing has to come before the replacement: if it came after, the old content would already
  // be lost when the failure is noticed.
  EXPECT_THROW(protected_files::atomic_protected_json(path, core::Json{{"schema", 3}}), OsError);
  EXPECT_EQ(read_all(path), "{\"schema\": 2}");
  EXPECT_EQ(names_in(kTestDir), std::vector<std::string>{"state.json"});

  // A link at the target is refused, and so is a target the user owns.
  const std::string link = std::string(kTestDir) + "\\link.json";
  // The target of the link is still a well protected file at this point, so the refusal is about
  // the link itself. Changing the owner of path first would blur that.
  ASSERT_EQ(fc::plant_symlink(link, path, false), 0u);
  EXPECT_EQ(refusal([&] {
              protected_files::atomic_protected_json(link, core::Json{{"x", 1}});
            }),
            msg::reparse_point);
  ASSERT_EQ(fc::set_owner(path, kProfileUserSid), 0u);
  EXPECT_EQ(refusal([&] {
              protected_files::atomic_protected_json(path, core::Json{{"x", 1}});
            }),
            msg::untrusted_owner);
  // A folder that is not protected.
  const std::string user_file = core::winexec::local_appdata_dir() + "\\state.json";
  EXPECT_EQ(refusal([&] {
              protected_files::atomic_protected_json(user_file, core::Json{{"x", 1}});
            }),
            msg::untrusted_owner);
  // The folder is checked before a temporary is made in it, so a refused write creates nothing at
  // the target.
  EXPECT_FALSE(exists(user_file));
}

// One operation tests each folder of the chain once; the next operation tests
// every level again, so a folder weakened between two writes is refused, and
// a file is always tested itself, within one operation too.
TEST_F(ProtectedFilesTest, ChainChecksHoldForOneOperationOnly) {
  const std::string inner = std::string(kTestDir) + "\\inner";
  protected_files::create_protected_directory(inner, kProfileUserSid);
  const std::string path = inner + "\\state.json";
  protected_files::atomic_protected_json(path, core::Json{{"schema", 1}});
  // Owner and administrator entries stay good; the extra entry that lets Users modify the folder
  // is the one fault, so foreign_writer is the expected message.
  const std::string weak =
      "O:" + std::string(pf::sid::builtin_administrators) + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)";

  struct Case {
    const char* name;
    std::string level;  // made weak between two writes
    pf::SecurityDescriptor descriptor;
    const char* refusal;
  };
  // The three original descriptors are read before anything is weakened, since they are what each
  // round puts back at its end.
  const pf::SecurityDescriptor stock_program_files =
      pf::files()
          .get_file_security("C:\\Program Files", pf::security_info::owner | pf::security_info::dacl)
          .value;
  const pf::SecurityDescriptor stock_test_dir =
      pf::files().get_file_security(kTestDir, pf::security_info::owner | pf::security_info::dacl).value;
  const pf::SecurityDescriptor stock_inner =
      pf::files().get_file_security(inner, pf::security_info::owner | pf::security_info::dacl).value;
  std::vector<Case> cases = {
      {"the file's folder", inner, descriptor_from(weak), msg::foreign_writer},
      {"a folder two levels up", kTestDir, descriptor_from(weak), msg::foreign_writer},
      {"Program Files", "C:\\Program Files", descriptor_from(weak), msg::foreign_writer},
      {"a user-owned folder", inner,
       descriptor_from("O:" + std::string(kProfileUserSid) + "D:P(A;;FA;;;SY)(A;;FA;;;BA)"),
       msg::untrusted_owner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked and passed by a first operation...
    {
      // The block limits the scope to the first operation. If it lived on, the folders it had
      // passed would not be tested again and the change made below could go unnoticed.
      protected_files::ChainCheckScope scope;
      protected_files::assert_protected(path);
      protected_files::atomic_protected_json(path, core::Json{{"schema", 2}});
    }
    // ...then changed before the next one, which refuses it.
    ASSERT_EQ(fc::set_descriptor(c.level, c.descriptor), 0u);
    // No scope is open here, so this write tests the whole chain afresh. The check after it shows
    // that reading is refused on the same ground as writing.
    EXPECT_EQ(refusal([&] {
                protected_files::atomic_protected_json(path, core::Json{{"schema", 3}});
              }),
              c.refusal);
    EXPECT_EQ(refusal([&] { protected_files::assert_protected(path); }), c.refusal);
    EXPECT_EQ(read_all(path), "{\"schema\": 2}");
    // Puts back all three levels whichever one the row changed, and the final check proves it
    // worked. Without this, a later row could be refused because of an earlier row's folder.
    ASSERT_EQ(fc::set_descriptor("C:\\Program Files", stock_program_files), 0u);
    ASSERT_EQ(fc::set_descriptor(kTestDir, stock_test_dir), 0u);
    ASSERT_EQ(fc::set_descriptor(inner, stock_inner), 0u);
    EXPECT_EQ(refusal([&] { protected_files::assert_protected(path); }), "");
  }

  // Within one operation a file is still tested itself: one the user came to
  // own after its folder passed is refused.
  protected_files::ChainCheckScope scope;
  EXPECT_EQ(refusal([&] { protected_files::assert_protected(inner); }), "");
  // The file passes once inside the scope before its owner changes, so a result remembered for
  // files as well as folders would be caught two lines further on.
  EXPECT_EQ(refusal([&] { protected_files::assert_protected(path); }), "");
  ASSERT_EQ(fc::set_owner(path, kProfileUserSid), 0u);
  EXPECT_EQ(refusal([&] { protected_files::assert_protected(path); }), msg::untrusted_owner);
  // And a file that lets a user write is refused by the administrator-control test as well.
  ASSERT_EQ(fc::set_descriptor(path, descriptor_from("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x4;;;BU)")), 0u);
  EXPECT_EQ(refusal([&] { protected_files::assert_protected(path); }), msg::foreign_writer);
}

// ---- Task definitions -------------------------------------------------------------

constexpr const char* kRoot = "C:\\Program Files\\Tavrin Routing";
// Ten o'clock at one hour ahead of UTC, which is 09:00 UTC; the offset cases below are built
// around that moment.
constexpr const char* kStart = "2026-12-15T10:00:00+01:00";

// Changes the first match only. A text that is not found fails the test, because the definition
// would otherwise stay as it was and a row expecting a match would pass without testing anything.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(ProtectedFilesTest, TaskDefinitionIsBuiltInSixLines) {
  // The folder name holds characters that XML reserves, so unescaped text would break the document
  // or change its structure.
  std::string xml = protected_files::build_task_xml("C:\\A&B <x>", kProfileUserSid, kStart);
  EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 5);
  EXPECT_TRUE(xml.starts_with(
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"));
  EXPECT_TRUE(xml.ends_with("</Actions></Task>"));
  EXPECT_NE(xml.find("<WorkingDirectory>C:\\A&amp;B &lt;x&gt;</WorkingDirectory>"), std::string::npos);
  EXPECT_NE(xml.find("<StartBoundary>2026-12-15T10:00:00+01:00</StartBoundary>"), std::string::npos);
  EXPECT_NE(xml.find("<LogonType>S4U</LogonType><RunLevel>HighestAvailable</RunLevel>"), std::string::npos);
  EXPECT_NE(xml.find(kProfileUserSid), std::string::npos);
  // The text parses and matches itself.
  EXPECT_TRUE(protected_files::task_definition_matches(xml, "C:\\A&B <x>", kProfileUserSid, kStart));
}

TEST_F(ProtectedFilesTest, RegisteredTaskComparison) {
  const std::string built = protected_files::build_task_xml(kRoot, kProfileUserSid, kStart);
  // Looks up the name that belongs to the SID instead of spelling it out, so the row with an
  // account name stays right if the simulated user changes.
  auto name = pf::tokens().lookup_account_sid(pf::tokens().convert_string_sid_to_sid(kProfileUserSid).value);
  ASSERT_TRUE(name.ok());
  const std::string account = name.value.domain + "\\" + name.value.name;
  // Task Scheduler exports with a declaration, one element per line.
  std::string exported = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + built;
  // Puts a line break between adjacent tags: "<a><b>" has its match at 2, the break goes in at 3,
  // and the search resumes at 4, past it. Empty elements such as Command get whitespace inside as
  // well, so the comparison must treat that as empty.
  for (size_t at = 0; (at = exported.find("><", at)) != std::string::npos; at += 2)
    exported.insert(at + 1, "\n    ");
  // 04:30 at -04:30 is 09:00 UTC and matches, while 10:00 at +02:00 is 08:00 UTC and does not. The
  // quote and bracket before UserId pin the change to the one that follows a tag with an
  // attribute. Cutting seven characters removes "</Task>" and leaves the root open. The last row
  // adds nothing but whitespace, which the exported row shows to be ignored, so it is refused for
  // its length.
  const std::pair<std::string, bool> cases[] = {
      {exported, true},
      // What Task Scheduler leaves out of an export is filled in.
      {replaced(replaced(built, "<Priority>7</Priority>", ""), "<WakeToRun>false</WakeToRun>", ""), true},
      {replaced(replaced(built, "<Enabled>true</Enabled></BootTrigger>", "</BootTrigger>"),
                "<StopAtDurationEnd>false</StopAtDurationEnd>", ""),
       true},
      // The same moment in another offset; a start without an offset is unknown.
      {replaced(built, kStart, "2026-12-15T09:00:00Z"), true},
      {replaced(built, kStart, "2026-12-15T04:30:00.000-04:30"), true},
      {replaced(built, kStart, "2026-12-15T10:00:00"), false},
      {replaced(built, kStart, "2026-12-15T10:00:00+02:00"), false},
      // An account name of the same SID.
      {replaced(built, "\"><UserId>" + std::string(kProfileUserSid) + "</UserId>",
                "\"><UserId>" + account + "</UserId>"),
       true},
      {replaced(built, "\"><UserId>" + std::string(kProfileUserSid) + "</UserId>",
                "\"><UserId>S-1-5-21-1-2-3-1001</UserId>"),
       false},
      {replaced(built, "\"><UserId>" + std::string(kProfileUserSid) + "</UserId>",
                "\"><UserId>NoSuchAccount</UserId>"),
       false},
      // Children in another order, and a different description.
      {replaced(built, "<Interval>PT1M</Interval><StopAtDurationEnd>false</StopAtDurationEnd>",
                "<StopAtDurationEnd>false</StopAtDurationEnd><Interval>PT1M</Interval>"),
       true},
      {replaced(built, "after a restart", "after a reboot"), true},
      // Anything else that differs.
      {replaced(built, "<Priority>7</Priority>", "<Priority>7</Priority><Extra>1</Extra>"), false},
      {replaced(built, "</Actions>", "</Actions><Actions Context=\"x\"></Actions>"), false},
      {replaced(built, "<Interval>PT1M</Interval>", "<Interval>PT5M</Interval>"), false},
      {replaced(built, "<Priority>7</Priority>", "<Priority>4</Priority>"), false},
      {replaced(built, "<Task version=\"1.2\"", "<Task version=\"1.3\""), false},
      {replaced(built, "<Principals>", "<Principals><Principal id=\"y\"></Principal>"), false},
      {replaced(built, "</Settings>\n", "</Settings>\n  <Settings></Settings>\n"), false},
      {"<!DOCTYPE Task []>" + built, false},
      {built.substr(0, built.size() - 7), false},
      {replaced(built, "<Priority>7</Priority>", "<Priority>7</Priority>" + std::string(70000, ' ')), false},
  };
  for (const auto& [xml, want] : cases)
    EXPECT_EQ(protected_files::task_definition_matches(xml, kRoot, kProfileUserSid, kStart), want) << xml;
  // The expected start needs an offset too, or there is no definite moment to compare with.
  EXPECT_FALSE(
      protected_files::task_definition_matches(built, kRoot, kProfileUserSid, "2026-12-15T10:00:00"));
}

// The comparison grows with the document, not with its nesting: deep trees
// are refused before they are normalised, and a tree at the limit is compared
// element by element.
TEST_F(ProtectedFilesTest, DeeplyNestedTaskDefinitions) {
  // Opens and closes the same number of elements, so the result is well formed and a refusal
  // cannot be blamed on broken XML; nested(2) gives "<a><a></a></a>".
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<a>";
      close += "</a>";
    }
    return open + close;
  };
  const std::string built = protected_files::build_task_xml(kRoot, kProfileUserSid, kStart);
  struct Case {
    std::string xml;
    bool ok;
    const char* reason;
  };
  // Depth counts from zero at the root. Description sits at level 2, so kMaxTaskDepth - 2 more
  // elements end exactly on the limit and one more goes past it. Command sits at level 3, hence
  // the 3 in its row, which reaches the limit and is refused for its content instead.
  const Case cases[] = {
      // Sections nest one level below the root; the nested elements below them.
      {"<Task version=\"1.2\"><Actions>" + nested(26) + "</Actions></Task>", false, "section_differs"},
      {"<Task version=\"1.2\"><Actions>" + nested(100) + "</Actions></Task>", false, "too_deep"},
      {"<Task version=\"1.2\"><Actions>" + nested(5000) + "</Actions></Task>", false, "too_deep"},
      {replaced(built, "<Command></Command>",
                "<Command>" + nested(protected_files::kMaxTaskDepth - 3) + "</Command>"),
       false, "section_differs"},
      // A section that is not compared may nest up to the limit, not beyond.
      {replaced(built, "<Description>", "<Description>" + nested(protected_files::kMaxTaskDepth - 2)), true,
       ""},
      {replaced(built, "<Description>", "<Description>" + nested(protected_files::kMaxTaskDepth - 1)), false,
       "too_deep"},
      {"<!DOCTYPE Task []>" + built, false, "unreadable"},
      {replaced(built, "</Settings>\n", "</Settings>\n  <Settings></Settings>\n"), false, "section_count"},
      {replaced(built, "<Task version=\"1.2\"", "<Task version=\"1.3\""), false, "root_differs"},
  };
  for (const auto& c : cases) {
    auto got = protected_files::compare_task_definition(c.xml, kRoot, kProfileUserSid, kStart);
    // Prints the start of the document only, since the deepest row holds thousands of tags.
    EXPECT_EQ(got.ok, c.ok) << c.xml.substr(0, 200);
    EXPECT_EQ(got.reason, c.reason) << c.xml.substr(0, 200);
  }
  EXPECT_EQ(
      protected_files::compare_task_definition(built, kRoot, kProfileUserSid, "2026-12-15T10:00:00").reason,
      "failed");
}

TEST_F(ProtectedFilesTest, TaskAccountSidsAndTheScheduler) {
  // A text that already is a SID comes back unchanged, while names are looked up. A malformed SID
  // fails with the same error type as an unknown name.
  EXPECT_EQ(protected_files::task_account_sid("S-1-5-32-544"), "S-1-5-32-544");
  EXPECT_EQ(protected_files::task_account_sid("BUILTIN\\Administrators"), "S-1-5-32-544");
  EXPECT_EQ(protected_files::task_account_sid("SYSTEM"), "S-1-5-18");
  EXPECT_THROW(protected_files::task_account_sid("NoSuchAccount"), OsError);
  EXPECT_THROW(protected_files::task_account_sid("S-1-x"), OsError);

  // COM has to be ready on this thread before the scheduler object can be created, so failure
  // stops the test here.
  ASSERT_TRUE(core::com_thread::ensure_com());
  auto root = protected_files::scheduler();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path(), "\\");
}

}  // namespace
}  // namespace tavrin

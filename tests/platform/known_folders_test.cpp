// Known folders and the environment on the simulated PC: the folders follow
// the token, exist on the drive map, and are controlled apart from the
// environment, which is the simulated process's own and never the host's.
#include "tavrin/platform/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::platform {
namespace {

// Turns a result into one comparable string: the path on success, otherwise "error " and the
// numeric code. A test can thus check either outcome with one EXPECT_EQ. Flags stay 0, and a null
// token asks for the calling process's own folders.
std::string folder(const char* id, const TokenHandle* token = nullptr) {
  auto r = known_folders().get_known_folder_path(id, 0, token);
  return r.ok() ? r.value : "error " + std::to_string(r.error);
}

// Takes a host path, not a Windows one. It is false both when nothing is there and when the path
// names something other than a directory.
bool host_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class KnownFoldersTest : public testing::SimTest {};

TEST_F(KnownFoldersTest, MachineFoldersAndSystemDirectories) {
  const std::pair<const char*, const char*> rows[] = {
      {folder_id::program_files, "C:\\Program Files"},
      {folder_id::program_files_x86, "C:\\Program Files (x86)"},
      {folder_id::program_data, "C:\\ProgramData"},
      {folder_id::windows, "C:\\Windows"},
      {folder_id::system, "C:\\Windows\\system32"},
      {folder_id::system_x86, "C:\\Windows\\SysWOW64"},
      {"{905e63b6-c1bf-494e-b29c-65b732d3d21a}", "C:\\Program Files"},  // ids compare case-insensitively
  };
  // The id is streamed so that a failure names its row; the loop goes on to the remaining rows.
  for (const auto& [id, path] : rows) EXPECT_EQ(folder(id), path) << id;
  // These calls are separate from the folder ids above but have to agree with them, SysWOW64 being
  // the 32-bit counterpart of system32.
  EXPECT_EQ(known_folders().get_system_directory().value, "C:\\Windows\\system32");
  EXPECT_EQ(known_folders().get_windows_directory().value, "C:\\Windows");
  EXPECT_EQ(known_folders().get_system_wow64_directory().value, "C:\\Windows\\SysWOW64");
}

TEST_F(KnownFoldersTest, FoldersExistOnTheDriveMap) {
  // Drive C: is the host directory drives/C under the simulation's root. No session is chosen and
  // no create flag is passed here, so the other users' folders must be there from the start.
  for (const char* p :
       {"/drives/C/Windows/system32", "/drives/C/Program Files (x86)", "/drives/C/ProgramData",
        "/drives/C/Users/Alex/AppData/Local", "/drives/C/Users/Alex/AppData/Roaming",
        "/drives/C/Users/Admin/AppData/Local", "/drives/C/Users/Sam/Documents",
        "/drives/C/Windows/system32/config/systemprofile/AppData/Local", "/drives/D"})
    EXPECT_TRUE(host_dir(sim().root() + p)) << p;
}

TEST_F(KnownFoldersTest, BadIdsAndTokens) {
  // Without its braces the id is not a class string at all, although the digits are those of a
  // proper GUID.
  EXPECT_EQ(folder("F1B32785-6FBA-4FCF-9D55-7B8E7F157091"),
            "error " + std::to_string(hresult::co_e_classstring));
  // The braces are present but the last character, Z, is no hex digit, so parsing still fails with
  // the same code.
  EXPECT_EQ(folder("{F1B32785-6FBA-4FCF-9D55-7B8E7F15709Z}"),
            "error " + std::to_string(hresult::co_e_classstring));
  // A well-formed id that names no folder gets a different error from one that cannot be parsed.
  EXPECT_EQ(folder("{00000000-0000-0000-0000-000000000001}"), "error " + std::to_string(hresult::e_fail));
  // A pointer to an empty handle is not the same as a null pointer: null means the process itself,
  // while the empty handle is reported as invalid.
  TokenHandle empty;
  EXPECT_EQ(folder(folder_id::local_app_data, &empty), "error " + std::to_string(hresult::e_invalid_handle));
}

TEST_F(KnownFoldersTest, PerUserFoldersFollowTheToken) {
  struct Row {
    const char* token_case;
    const char* own_local;     // LocalAppData with no token
    const char* linked_local;  // with the linked token; "" = no linked token
  };
  const Row rows[] = {
      {"linked", "C:\\Users\\Alex\\AppData\\Local", "C:\\Users\\Alex\\AppData\\Local"},
      {"separate-admin", "C:\\Users\\Admin\\AppData\\Local", "C:\\Users\\Admin\\AppData\\Local"},
      {"uac-off", "C:\\Users\\Administrator\\AppData\\Local", ""},
      {"service", "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.token_case);
    // The session has to be chosen before the reopen, since the reopened process takes its token
    // and environment from it. A failed ASSERT leaves the whole test, so later rows do not run in
    // the wrong session.
    ASSERT_TRUE(sim::set_session(sim().root(), r.token_case, true));
    sim().reopen();  // a process started in this session
    EXPECT_EQ(folder(folder_id::local_app_data), r.own_local);
    auto tok = tokens().open_process_token(token_access::query);
    ASSERT_TRUE(tok.ok());
    // Naming the process's own token must give the same answer as passing none, as long as the
    // environment is untouched.
    EXPECT_EQ(folder(folder_id::local_app_data, &tok.value), r.own_local);
    auto linked = tokens().get_token_linked_token(tok.value);
    // Tests the first character: an empty string picks the branch in which asking for the linked
    // token has to fail.
    if (*r.linked_local) {
      ASSERT_TRUE(linked.ok());
      EXPECT_EQ(folder(folder_id::local_app_data, &linked.value), r.linked_local);
    } else {
      EXPECT_FALSE(linked.ok());
    }
  }
  // The unelevated standard user of the separate-admin case has folders of its own.
  ASSERT_TRUE(sim::set_session(sim().root(), "separate-admin", false));
  sim().reopen();
  EXPECT_EQ(folder(folder_id::roaming_app_data), "C:\\Users\\Sam\\AppData\\Roaming");
  EXPECT_EQ(folder(folder_id::profile), "C:\\Users\\Sam");
  EXPECT_EQ(folder(folder_id::documents), "C:\\Users\\Sam\\Documents");
}

TEST_F(KnownFoldersTest, TamperedEnvironmentDoesNotMoveTheFolderOrTheProfile) {
  Environment& env = environment();
  ASSERT_EQ(env.set_environment_variable("LOCALAPPDATA", std::string_view("D:\\Evil")), err::success);
  // Shows that the write took effect; otherwise the next check would pass simply because nothing
  // had changed.
  EXPECT_EQ(env.get_environment_variable("LOCALAPPDATA").value, "D:\\Evil");
  EXPECT_EQ(folder(folder_id::local_app_data), "C:\\Users\\Alex\\AppData\\Local");

  // The shell expands per-user folders from USERPROFILE; the profile registration does not move.
  ASSERT_EQ(env.set_environment_variable("USERPROFILE", std::string_view("D:\\Elsewhere")), err::success);
  // With no token the path is built on the process's USERPROFILE, so D:\Elsewhere gains
  // \AppData\Local. LOCALAPPDATA, still D:\Evil, plays no part.
  EXPECT_EQ(folder(folder_id::local_app_data), "D:\\Elsewhere\\AppData\\Local");
  auto tok = tokens().open_process_token(token_access::query);
  // The profile directory is looked up through the token, so the changed USERPROFILE does not
  // reach it. The profile folder id on the next line behaves the same way even without a token.
  EXPECT_EQ(tokens().get_user_profile_directory(tok.value).value, "C:\\Users\\Alex");
  EXPECT_EQ(folder(folder_id::profile), "C:\\Users\\Alex");
  // An explicit token takes the process environment out of the lookup, even though it is the
  // process's own token. The same folder asked for without one is on D: at this point.
  EXPECT_EQ(folder(folder_id::local_app_data, &tok.value), "C:\\Users\\Alex\\AppData\\Local");
}

TEST_F(KnownFoldersTest, CreateFlagAndTempPath) {
  ASSERT_EQ(environment().set_environment_variable("USERPROFILE", std::string_view("C:\\Users\\New")),
            err::success);
  // With USERPROFILE pointing at C:\Users\New, the create flag has to make the missing directories
  // down to AppData\Local, which the host check below confirms.
  auto r =
      known_folders().get_known_folder_path(folder_id::local_app_data, known_folder_flag::create, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(host_dir(sim().root() + "/drives/C/Users/New/AppData/Local"));

  // The temporary path comes from TMP and TEMP, so moving USERPROFILE leaves it at Alex's folder.
  // A backslash is added at the end, which the variable itself does not have.
  EXPECT_EQ(known_folders().get_temp_path().value, "C:\\Users\\Alex\\AppData\\Local\\Temp\\");
  (void)environment().set_environment_variable("TMP",
                                               std::nullopt);  // set-up step; the case checks what matters
  (void)environment().set_environment_variable(
      "TEMP", std::string_view("C:\\T"));  // set-up step; the case checks what matters
  EXPECT_EQ(known_folders().get_temp_path().value, "C:\\T\\");
}

class EnvironmentTest : public testing::SimTest {};

TEST_F(EnvironmentTest, SeededForTheProcessAccount) {
  Environment& env = environment();
  const std::pair<const char*, const char*> rows[] = {
      {"LOCALAPPDATA", "C:\\Users\\Alex\\AppData\\Local"},
      {"APPDATA", "C:\\Users\\Alex\\AppData\\Roaming"},
      {"USERPROFILE", "C:\\Users\\Alex"},
      {"HOMEDRIVE", "C:"},
      {"HOMEPATH", "\\Users\\Alex"},
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"TEMP", "C:\\Users\\Alex\\AppData\\Local\\Temp"},
      {"ProgramFiles", "C:\\Program Files"},
      {"ComSpec", "C:\\Windows\\system32\\cmd.exe"},
      {"PROCESSOR_ARCHITECTURE", "AMD64"},
      {"NUMBER_OF_PROCESSORS", "16"},
      {"COMPUTERNAME", "GAMING-PC"},
      {"systemroot", "C:\\Windows"},  // names compare case-insensitively
  };
  for (const auto& [name, value] : rows) EXPECT_EQ(env.get_environment_variable(name).value, value) << name;
  // The semicolon in the search text makes system32 a complete entry with another after it, not
  // just the beginning of a longer path.
  EXPECT_NE(env.get_environment_variable("PATH").value.find("C:\\Windows\\system32;"), std::string::npos);
  EXPECT_NE(env.get_environment_variable("PATHEXT").value.find(".EXE"), std::string::npos);

  ASSERT_TRUE(sim::set_session(sim().root(), "service", true));
  // Reopening seeds the environment again for the new account, which is why environment() is
  // called afresh below. The service account's user name is the computer name followed by a dollar
  // sign.
  sim().reopen();
  EXPECT_EQ(environment().get_environment_variable("USERPROFILE").value,
            "C:\\Windows\\system32\\config\\systemprofile");
  EXPECT_EQ(environment().get_environment_variable("USERNAME").value, "GAMING-PC$");
}

TEST_F(EnvironmentTest, SetRemoveAndBlockOrder) {
  Environment& env = environment();
  EXPECT_EQ(env.get_environment_variable("PORT").error, err::env_var_not_found);
  EXPECT_EQ(env.set_environment_variable("PORT", std::string_view("7331")), err::success);
  EXPECT_EQ(env.get_environment_variable("port").value, "7331");
  // An empty value is still a set variable: the lookup below succeeds with "". Removal takes
  // nullopt instead. The differing case also shows that this replaces PORT and does not add a
  // second variable.
  EXPECT_EQ(env.set_environment_variable("Port", std::string_view("")), err::success);
  auto empty = env.get_environment_variable("PORT");
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "");
  EXPECT_EQ(env.set_environment_variable("PORT", std::nullopt), err::success);
  EXPECT_EQ(env.get_environment_variable("PORT").error, err::env_var_not_found);
  // Removing a name that is already gone is reported as not found, not as success.
  EXPECT_EQ(env.set_environment_variable("PORT", std::nullopt), err::env_var_not_found);
  EXPECT_EQ(env.set_environment_variable("", std::string_view("x")), err::invalid_parameter);
  EXPECT_EQ(env.set_environment_variable("A=B", std::string_view("x")), err::invalid_parameter);
  // An equals sign is refused inside a name, as in A=B, but accepted as its first character, the
  // form Windows uses for per-drive current directories.
  EXPECT_EQ(env.set_environment_variable("=C:", std::string_view("C:\\")), err::success);

  (void)env.set_environment_variable("aaa",
                                     std::string_view("1"));  // set-up step; the case checks what matters
  auto block = env.get_environment_strings();
  // Guards the three indexed reads below, which would otherwise run past a short block.
  ASSERT_GE(block.size(), 3u);
  EXPECT_EQ(block[0], "=C:=C:\\");
  // The block is sorted without regard to case: aaa precedes ALLUSERSPROFILE because A sorts
  // before L. A plain byte comparison would put the lower-case name after it. The name beginning
  // with an equals sign sorts before letters.
  EXPECT_EQ(block[1], "aaa=1");
  EXPECT_EQ(block[2], "ALLUSERSPROFILE=C:\\ProgramData");
}

TEST_F(EnvironmentTest, ExpandLeavesUnsetNames) {
  Environment& env = environment();
  // An unset name keeps its percent signs and the text after it is still scanned, so windir is
  // expanded behind it.
  EXPECT_EQ(env.expand_environment_strings("%SystemRoot%\\System32\\%NOPE%\\%windir%"),
            "C:\\Windows\\System32\\%NOPE%\\C:\\Windows");
  EXPECT_EQ(env.expand_environment_strings("100% sure"), "100% sure");
  // An empty name between two signs stays as written; it is not folded into a single percent sign
  // as in a batch file.
  EXPECT_EQ(env.expand_environment_strings("%%"), "%%");
}

TEST_F(EnvironmentTest, HostEnvironmentOnlyThroughExplicitImport) {
  ::setenv("TAVRIN_TEST_IMPORT", "from-host", 1);
  ::setenv("LOCALAPPDATA", "/host/value", 1);
  // The host variables are set before the reopen, so even a process that starts with them present
  // must not pick them up.
  sim().reopen();
  EXPECT_EQ(environment().get_environment_variable("TAVRIN_TEST_IMPORT").error, err::env_var_not_found);
  EXPECT_EQ(environment().get_environment_variable("LOCALAPPDATA").value, "C:\\Users\\Alex\\AppData\\Local");
  EXPECT_EQ(environment().get_environment_variable("HOME").error, err::env_var_not_found);
  // Import copies just the names listed. One that the host does not have stays unset and does not
  // become an empty variable.
  sim::import_host_environment({"TAVRIN_TEST_IMPORT", "TAVRIN_TEST_ABSENT"});
  EXPECT_EQ(environment().get_environment_variable("TAVRIN_TEST_IMPORT").value, "from-host");
  EXPECT_EQ(environment().get_environment_variable("TAVRIN_TEST_ABSENT").error, err::env_var_not_found);
  ::unsetenv("TAVRIN_TEST_IMPORT");
  ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace tavrin::platform

/*
 * Checks a simulated Windows registry from the caller's side: stock contents, exact value bytes,
 * handle rights, 32-bit views, access rules, injected faults and persistence. The fixture hands
 * out the installed Registry for ordinary calls, and a RegistryControl on the same sim root for
 * outside events such as faults, pokes and restarts. Both act on one state tied to that root, so a
 * fault injected through the control shows up in later registry calls. For the cross-process test
 * the binary starts itself again with two environment variables set, and a static initializer does
 * the child's work and exits before main. Calls answer Windows error codes, where 0 means success.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/tokens.h"

// The POSIX process environment, which run_child copies so that the child starts with the parent's
// variables plus two more.
extern char** environ;

namespace tavrin {
namespace {

using namespace platform;
using platform::sim::RegFault;
using platform::sim::RegFaultOp;
using platform::sim::RegistryControl;
using testing::ScopedSim;

const std::string kTestKey = "SOFTWARE\\Tavrin\\Test";

// ---- A second process on the same sim root -----------------------------------
// The test binary re-runs itself with TAVRIN_REGISTRY_CHILD set; this hook runs
// before main, does the child's part against the sim root and exits.
int child_main(const std::string& root, const std::string& action) {
  // The platform must be installed before registry() is called, because registry() hands out the
  // one belonging to the installed platform.
  std::string error;
  auto p = platform::sim::make_platform({root, "win11-23h2"}, &error);
  // The failing steps return distinct codes from 90 to 99, so the exit status that the parent's
  // assertion prints tells which step went wrong.
  if (!p) return 90;
  platform::install(std::move(p));
  Registry& r = platform::registry();
  if (action == "read") {
    // Reads what the parent wrote and prints type and data.
    auto key = r.open_key(reg::hkcu, "Software\\Tavrin\\Cross", reg::key_read);
    if (!key.ok()) return 91;
    // The order of the names is part of the contract with the parent, which compares the whole
    // output as one string.
    for (const char* name : {"Blob", "Text"}) {
      auto v = r.query_value(key.value, name);
      if (!v.ok()) return 92;
      // Prints name, type number and byte count on one line, then the data in hex on the next. The
      // two-digit padding keeps zero bytes visible: 0, 1, 0xfe prints as 0001fe.
      std::printf("%s %u %zu\n", name, v.value.type, v.value.data.size());
      for (auto b : v.value.data) std::printf("%02x", b);
      std::printf("\n");
    }
    return 0;
  }
  if (action == "write") {
    auto key =
        r.create_key(reg::hklm, "SOFTWARE\\Tavrin\\FromChild", reg::option_non_volatile, reg::key_write);
    if (!key.ok()) return 93;
    // set_value answers an error code, so a nonzero result means failure. The second string is
    // UTF-8 with two-byte characters at both ends, which makes the list cross the process boundary
    // with more than ASCII in it.
    if (r.set_value(key.value.key, "Ids", reg::type_multi_sz,
                    reg::multi_sz_bytes({"a", "\xC3\xA9t\xC3\xA9"})))
      return 94;
    // Eight different bytes, so a swapped or truncated half would change the number the parent
    // reads back.
    if (r.set_value(key.value.key, "Big", reg::type_qword, reg::qword_bytes(0x1122334455667788ull)))
      return 95;
    return 0;
  }
  return 99;
}

// The lambda runs during static initialization. Both variables must be set for the child path to
// be taken; in an ordinary run it returns false and the tests go on as usual.
[[maybe_unused]] const bool kChildHook = [] {
  const char* root = std::getenv("TAVRIN_REGISTRY_CHILD_ROOT");
  const char* action = std::getenv("TAVRIN_REGISTRY_CHILD");
  if (root && action) {
    int rc = child_main(root, action);
    // _exit skips the stdio clean-up that a normal exit does, and output to a pipe is buffered, so
    // without this flush the parent could read nothing.
    std::fflush(stdout);
    _exit(rc);
  }
  return false;
}();

// Runs this binary as the child; answers its exit code and standard output.
int run_child(const std::string& root, const std::string& action, std::string& out) {
  // pipefd[0] is the read end kept by the parent, pipefd[1] the write end that becomes the child's
  // standard output. A result of -1 stands for a failed pipe, a failed spawn or a child that did
  // not exit normally.
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  // The child has no use for the read end; it writes through descriptor 1.
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  // env_s owns the strings and envp only points into them. The pointers are taken after the last
  // push_back, since a growing vector moves its strings and would leave earlier pointers dangling.
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back("TAVRIN_REGISTRY_CHILD_ROOT=" + root);
  env_s.push_back("TAVRIN_REGISTRY_CHILD=" + action);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  // posix_spawn finds the end of the environment by this null entry, as it does with argv below.
  envp.push_back(nullptr);
  // On Linux this link names the running executable, so the child is the same test binary wherever
  // it was started from. It is a mutable array because argv takes char*, not const char*.
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
  // The file actions are released before rc is looked at, so both outcomes free them. The parent's
  // write end is closed next, because a pipe reports end of file only when no writer is left;
  // otherwise the read loop would wait forever.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return -1;
  }
  // The output is drained before waitpid: a child that filled the pipe would block on its write
  // while the parent waited for it to exit. Bytes are appended to out, so what the caller already
  // had there stays.
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1, which cannot be mistaken for
  // a code from child_main.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fixture for most of the cases. The method reg() and the namespace reg can share a name because
// lookup before :: ignores functions, so reg() is the registry and reg::x a constant or helper.
class RegistryTest : public testing::SimTest {
 protected:
  Registry& reg() { return platform::registry(); }
  // Builds a new control object on the root at each call. Tests use these temporaries one after
  // another, so nothing they rely on may live only inside the object.
  RegistryControl control() { return RegistryControl(sim().root()); }

  // Creates or opens a key and gives the caller ownership of the handle. The parameters run access
  // first, then options, the reverse of create_key, so that the more often changed one can be
  // given alone.
  RegKey create(RootKey root, const std::string& path, std::uint32_t sam = reg::key_all_access,
                std::uint32_t options = reg::option_non_volatile) {
    auto k = reg().create_key(root, path, options, sam);
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one. After a failure the test carries on with whatever handle came back.
    EXPECT_EQ(k.error, err::success) << path;
    return std::move(k.value.key);
  }
};

// ---- The stock machine ---------------------------------------------------------

struct StockValue {
  RootKey root;
  const char* path;
  const char* name;
  RegValue want;
};

// The expected values are built with typed makers, so the table states a registry type along with
// the data, for example a DWORD of 20 rather than the text "20".
TEST_F(RegistryTest, StockGamingPcValues) {
  const StockValue cases[] = {
      {reg::hklm, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", "Win32PrioritySeparation",
       reg::dword_value(2)},
      {reg::hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
       "SystemResponsiveness", reg::dword_value(20)},
      {reg::hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
       "NetworkThrottlingIndex", reg::dword_value(0xA)},
      {reg::hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", reg::sz_value("22631")},
      {reg::hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "DisplayVersion", reg::sz_value("23H2")},
      {reg::hklm, "SYSTEM\\CurrentControlSet\\Services\\SysMain", "Start", reg::dword_value(2)},
      {reg::hklm, "SYSTEM\\CurrentControlSet\\Services\\XblGameSave", "Start", reg::dword_value(3)},
      {reg::hklm, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", "PagingFiles",
       reg::multi_sz_value({"?:\\pagefile.sys"})},
      {reg::hkcu, "System\\GameConfigStore", "GameDVR_Enabled", reg::dword_value(1)},
      {reg::hkcu, "Software\\Microsoft\\GameBar", "AutoGameModeEnabled", reg::dword_value(1)},
      {reg::hkcu, "Control Panel\\Desktop", "UserPreferencesMask",
       reg::binary_value({0x9e, 0x1e, 0x07, 0x80, 0x12, 0x00, 0x00, 0x00})},
  };
  // A value that cannot be read ends the test, as there is nothing to compare; a wrong value is
  // reported and the loop goes on.
  for (const auto& c : cases) {
    auto v = reg::read_value(reg(), c.root, c.path, c.name);
    ASSERT_TRUE(v.ok()) << c.path << " " << c.name << " error " << v.error;
    EXPECT_EQ(v.value, c.want) << c.path << " " << c.name;
  }
}

// A plain TEST without the fixture, because the machine differs per row. ScopedSim lives inside
// the loop body, so one variant's sim is gone before the next is set up.
TEST(RegistryProfiles, VersionKeysFollowTheVariant) {
  const std::pair<const char*, const char*> cases[] = {{"win10-19045", "19045"},
                                                       {"win11-22h2", "22621"},
                                                       {"win11-23h2", "22631"},
                                                       {"laptop-battery", "22631"}};
  for (const auto& [profile, build] : cases) {
    ScopedSim sim(profile);
    auto v = reg::read_string(platform::registry(), reg::hklm,
                              "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber");
    ASSERT_TRUE(v.ok()) << profile;
    EXPECT_EQ(v.value, build) << profile;
  }
}

// The string SID of the process token's user, through the Tokens facility.
std::string token_user_sid() {
  // The SID is asked for anew at each call, so the answer follows a change of session made between
  // two calls.
  auto tok = platform::tokens().open_process_token(token_access::query);
  EXPECT_TRUE(tok.ok());
  auto user = platform::tokens().get_token_user(tok.value);
  EXPECT_TRUE(user.ok());
  return platform::tokens().convert_sid_to_string_sid(user.value).value;
}

// Writes through HKCU and reads the same value under HKU with the user's SID as the first path
// part, which shows that both names reach one hive.
TEST_F(RegistryTest, HkcuIsTheTokenUsersHiveUnderHku) {
  std::string sid = token_user_sid();
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // SID starts with this prefix.
  ASSERT_EQ(sid.rfind("S-1-5-21-", 0), 0u) << sid;
  ASSERT_EQ(reg::write_dword(reg(), reg::hkcu, "Software\\Tavrin", "Seen", 7), err::success);
  EXPECT_EQ(reg::read_dword(reg(), reg::hku, sid + "\\Software\\Tavrin", "Seen").value, 7u);

  // Elevated as a separate administrator, HKCU is that account's hive, seeded
  // from the same default profile.
  ASSERT_TRUE(platform::sim::set_session(sim().root(), "separate-admin", true));
  std::string admin = token_user_sid();
  ASSERT_NE(admin, sid);
  // The value 7 written above belongs to the first user's hive, so it is missing here, while the
  // seeded GameDVR_Enabled is present.
  EXPECT_EQ(reg::read_dword(reg(), reg::hkcu, "Software\\Tavrin", "Seen").error, err::file_not_found);
  EXPECT_EQ(reg::read_dword(reg(), reg::hkcu, "System\\GameConfigStore", "GameDVR_Enabled").value, 1u);
  // Another user's hive is not readable by a standard user.
  ASSERT_TRUE(platform::sim::set_session(sim().root(), "separate-admin", false));
  // The administrator's SID was saved while that session was elevated; the test needs it now to
  // name a hive that is no longer the current user's.
  EXPECT_EQ(reg().open_key(reg::hku, admin + "\\Software", reg::key_read).error, err::access_denied);
}

// ---- Values and their exact bytes ----------------------------------------------

TEST_F(RegistryTest, EveryTypeKeepsItsExactBytes) {
  RegKey k = create(reg::hkcu, "Software\\Tavrin\\Types");
  std::vector<RegValue> values;
  // Runs over types 0 to 11 with five bytes that fit none of the numeric or UTF-16 layouts. For
  // type 4 the data is 04 00 ff 7f 80, so any padding, trimming or conversion by type would show.
  for (std::uint32_t t = 0; t <= reg::type_qword; ++t)
    values.push_back({t, {static_cast<std::uint8_t>(t), 0x00, 0xff, 0x7f, 0x80}});
  values.push_back({reg::type_dword, {}});  // Windows stores what it is given, even short data
  values.push_back({0x12345, {1}});         // and types outside 0-11
  // All values are written before the first is read back, so a write that disturbed an earlier
  // value would be caught too. The names run from v0 to v13.
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(reg().set_value(k, "v" + std::to_string(i), values[i].type, values[i].data), err::success);
  for (size_t i = 0; i < values.size(); ++i) {
    auto v = reg().query_value(k, "v" + std::to_string(i));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value, values[i]) << i;
  }
}

TEST_F(RegistryTest, DataLayoutsAreWindows) {
  // Strings are UTF-16 little-endian and include their two-byte terminator, so "ab" takes six
  // bytes, not four.
  EXPECT_EQ(reg::sz_bytes("ab"), (std::vector<std::uint8_t>{'a', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(reg::dword_bytes(0x0A0B0C0D), (std::vector<std::uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(reg::dword_big_endian_bytes(0x0A0B0C0D), (std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
  // Each string has its own terminator and one more ends the list: four bytes for a, four for b
  // and two for the end, ten in all.
  EXPECT_EQ(reg::multi_sz_bytes({"a", "b"}), (std::vector<std::uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(reg::decode_multi_sz(reg::multi_sz_bytes({"x", "yz"})), (std::vector<std::string>{"x", "yz"}));
  // A list without its final terminator still yields its strings.
  EXPECT_EQ(reg::decode_multi_sz({'a', 0, 0, 0, 'b', 0}), (std::vector<std::string>{"a", "b"}));
  // Decoding a single string stops at the first terminator, so the b stored behind it is ignored.
  EXPECT_EQ(reg::decode_sz({'a', 0, 0, 0, 'b', 0, 0, 0}), "a");
  EXPECT_EQ(reg::decode_qword(reg::qword_bytes(0x0102030405060708ull)), 0x0102030405060708ull);
  // Three bytes are too short for a DWORD; the decoder answers empty rather than filling in the
  // missing byte.
  EXPECT_FALSE(reg::decode_dword({1, 2, 3}));
  // The predefined handles are 32-bit numbers sign-extended to 64 bits. HKLM is 0x80000002, which
  // becomes 0xFFFFFFFF80000002, the decimal number here; HKCU is one less.
  EXPECT_EQ(reg::predefined_handle_value(reg::hklm), 18446744071562067970ull);
  EXPECT_EQ(reg::predefined_handle_value(reg::hkcu), 18446744071562067969ull);
}

// The typed readers do not convert: a wrong type gives unsupported_type, which callers can tell
// from a missing value. Writing under the same name replaces the type as well as the data, so the
// two readers swap roles halfway.
TEST_F(RegistryTest, TypedHelpersRefuseOtherTypes) {
  ASSERT_EQ(reg::write_string(reg(), reg::hkcu, "Software\\Tavrin", "Name", "x"), err::success);
  EXPECT_EQ(reg::read_dword(reg(), reg::hkcu, "Software\\Tavrin", "Name").error, err::unsupported_type);
  EXPECT_EQ(reg::read_string(reg(), reg::hkcu, "Software\\Tavrin", "Name").value, "x");
  ASSERT_EQ(reg::write_dword(reg(), reg::hkcu, "Software\\Tavrin", "Name", 5), err::success);
  EXPECT_EQ(reg::read_string(reg(), reg::hkcu, "Software\\Tavrin", "Name").error, err::unsupported_type);
}

// ---- Names, errors, handles ------------------------------------------------------

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  auto k = reg().open_key(reg::hklm, "software\\MICROSOFT\\windows nt\\CurrentVersion", reg::key_read);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(reg::decode_sz(reg().query_value(k.value, "currentbuild").value.data), "22631");
  RegKey t = create(reg::hkcu, "Software\\Tavrin\\MixedCase");
  // The second spelling must update the first value, not add another. Index 0 therefore gives
  // ValueName and index 1 is already past the end.
  ASSERT_EQ(reg().set_value(t, "ValueName", reg::type_dword, reg::dword_bytes(1)), err::success);
  ASSERT_EQ(reg().set_value(t, "VALUENAME", reg::type_dword, reg::dword_bytes(2)), err::success);
  auto e = reg().enum_value(t, 0);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value.name, "ValueName");  // the first spelling stays
  EXPECT_EQ(reg().enum_value(t, 1).error, err::no_more_items);
  auto again = reg().create_key(reg::hkcu, "SOFTWARE\\tavrin\\mixedcase", 0, reg::key_read);
  EXPECT_EQ(again.value.disposition, reg::opened_existing_key);
}

TEST_F(RegistryTest, MissingKeyAndMissingValueAreBothNotFound) {
  EXPECT_EQ(reg().open_key(reg::hklm, "SOFTWARE\\NoSuchVendor\\App", reg::key_read).error,
            err::file_not_found);
  // The key itself is missing here, yet the helper answers the same code as for a missing value,
  // so its callers cannot tell the two apart from the error alone.
  EXPECT_EQ(reg::read_dword(reg(), reg::hklm, "SOFTWARE\\NoSuchVendor", "X").error, err::file_not_found);
  auto k = reg().open_key(reg::hklm, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", reg::key_read);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(reg().query_value(k.value, "NoSuchValue").error, err::file_not_found);
  // The key is created first so that the delete below fails for the missing value and not for a
  // missing key.
  RegKey w = create(reg::hkcu, "Software\\Tavrin");
  EXPECT_EQ(reg().delete_value(w, "NoSuchValue"), err::file_not_found);
  EXPECT_EQ(reg().delete_key(reg::hkcu, "Software\\Tavrin\\NoSuchKey", 0), err::file_not_found);
}

// One call makes A, B and C together. The disposition speaks of the last part of the path, so a
// second identical call reports an existing key.
TEST_F(RegistryTest, CreateReportsDispositionAndMakesTheWholePath) {
  auto first = reg().create_key(reg::hkcu, "Software\\Tavrin\\A\\B\\C", 0, reg::key_write);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.disposition, reg::created_new_key);
  auto second = reg().create_key(reg::hkcu, "Software\\Tavrin\\A\\B\\C", 0, reg::key_write);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value.disposition, reg::opened_existing_key);
  EXPECT_TRUE(control().key_exists(reg::hkcu, "Software\\Tavrin\\A\\B"));
}

// Rights are fixed when a handle is opened. The same key refuses writes through one handle and
// reads through the other, though the user may do both.
TEST_F(RegistryTest, HandleRightsAreChecked) {
  auto ro = reg().open_key(reg::hkcu, "Software\\Microsoft\\GameBar", reg::key_read);
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(reg().set_value(ro.value, "X", reg::type_dword, reg::dword_bytes(1)), err::access_denied);
  auto wo = reg().open_key(reg::hkcu, "Software\\Microsoft\\GameBar", reg::key_set_value);
  ASSERT_TRUE(wo.ok());
  EXPECT_EQ(reg().query_value(wo.value, "AutoGameModeEnabled").error, err::access_denied);
  EXPECT_EQ(reg().enum_key(wo.value, 0).error, err::access_denied);
  // A default-constructed RegKey holds no open key, and that is reported as a bad handle rather
  // than as missing rights.
  EXPECT_EQ(reg().query_value(KeyRef(RegKey()), "X").error, err::invalid_handle);
}

// A handle stays bound to the key it was opened on, not to the path. After the delete it answers
// key_deleted even when the path exists again, and closing it still succeeds.
TEST_F(RegistryTest, DeletedKeyThroughAnOpenHandleIsKeyDeleted) {
  RegKey k = create(reg::hkcu, "Software\\Tavrin\\Doomed");
  ASSERT_EQ(reg().delete_key(reg::hkcu, "Software\\Tavrin\\Doomed", 0), err::success);
  EXPECT_EQ(reg().query_value(k, "X").error, err::key_deleted);
  EXPECT_EQ(reg().set_value(k, "X", reg::type_dword, reg::dword_bytes(1)), err::key_deleted);
  EXPECT_EQ(reg().open_key(k, "Sub", reg::key_read).error, err::key_deleted);
  // A key created again under the same name is another key.
  create(reg::hkcu, "Software\\Tavrin\\Doomed");
  EXPECT_EQ(reg().query_value(k, "X").error, err::key_deleted);
  EXPECT_EQ(k.close(), err::success);
}

// Deletion has to go from the bottom up. The refusal uses access_denied, the same code as missing
// rights, so that code alone does not prove a permission problem.
TEST_F(RegistryTest, DeleteKeyRefusesAKeyWithSubkeys) {
  create(reg::hkcu, "Software\\Tavrin\\Parent\\Child");
  EXPECT_EQ(reg().delete_key(reg::hkcu, "Software\\Tavrin\\Parent", 0), err::access_denied);
  EXPECT_EQ(reg().delete_key(reg::hkcu, "Software\\Tavrin\\Parent\\Child", 0), err::success);
  EXPECT_EQ(reg().delete_key(reg::hkcu, "Software\\Tavrin\\Parent", 0), err::success);
  EXPECT_FALSE(control().key_exists(reg::hkcu, "Software\\Tavrin\\Parent"));
}

TEST_F(RegistryTest, EnumerationOrderAndInfo) {
  RegKey k = create(reg::hkcu, "Software\\Tavrin\\Enum");
  // The names are created out of order on purpose: subkeys come back sorted by name, while values
  // below come back in the order they were set.
  for (const char* sub : {"beta", "Alpha", "gamma"})
    create(reg::hkcu, "Software\\Tavrin\\Enum\\" + std::string(sub));
  for (const char* v : {"z", "a", "m"}) ASSERT_EQ(reg().set_value(k, v, reg::type_sz, reg::sz_bytes(v)), 0u);
  std::vector<std::string> keys, values;
  // The loop has no upper limit and relies on the registry to answer an error past the last index;
  // the code is checked so that another failure does not pass for the end.
  for (std::uint32_t i = 0;; ++i) {
    auto r = reg().enum_key(k, i);
    if (!r.ok()) {
      EXPECT_EQ(r.error, err::no_more_items);
      break;
    }
    keys.push_back(r.value);
  }
  for (std::uint32_t i = 0;; ++i) {
    auto r = reg().enum_value(k, i);
    if (!r.ok()) break;
    values.push_back(r.value.name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "m"}));
  auto info = reg().query_info_key(k);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.subkeys, 3u);
  EXPECT_EQ(info.value.values, 3u);
  // Name lengths are counted in characters without a terminator, so "Alpha" and "gamma" give 5.
  // Data length is in bytes with the terminator: a one-letter string takes 4.
  EXPECT_EQ(info.value.max_subkey_len, 5u);
  EXPECT_EQ(info.value.max_value_len, 4u);
}

// ---- Views -------------------------------------------------------------------------

TEST_F(RegistryTest, ThirtyTwoBitViewIsWow6432Node) {
  // Both writes name the same path and value and differ only in the view flag. If the views shared
  // storage, the second write would replace "32" and the reads below would fail.
  ASSERT_EQ(
      reg::write_string(reg(), reg::hklm, "SOFTWARE\\Tavrin\\View", "Which", "32", reg::key_wow64_32key), 0u);
  ASSERT_EQ(
      reg::write_string(reg(), reg::hklm, "SOFTWARE\\Tavrin\\View", "Which", "64", reg::key_wow64_64key), 0u);
  EXPECT_EQ(reg::read_string(reg(), reg::hklm, "SOFTWARE\\WOW6432Node\\Tavrin\\View", "Which").value, "32");
  EXPECT_EQ(reg::read_string(reg(), reg::hklm, "SOFTWARE\\Tavrin\\View", "Which").value, "64");
  EXPECT_EQ(reg::read_string(reg(), reg::hklm, "SOFTWARE\\Tavrin\\View", "Which", reg::key_wow64_32key).value,
            "32");
  // The stock Steam install is registered by a 32-bit installer.
  EXPECT_TRUE(
      reg::read_string(reg(), reg::hklm, "SOFTWARE\\Valve\\Steam", "InstallPath", reg::key_wow64_32key).ok());
  EXPECT_EQ(
      reg::read_string(reg(), reg::hklm, "SOFTWARE\\Valve\\Steam", "InstallPath", reg::key_wow64_64key).error,
      err::file_not_found);
  // A view applies to keys opened below a handle too.
  auto sw = reg().open_key(reg::hklm, "SOFTWARE", reg::key_read | reg::key_wow64_32key);
  ASSERT_TRUE(sw.ok());
  EXPECT_TRUE(reg().open_key(sw.value, "Valve\\Steam", reg::key_read).ok());
}

// ---- Access rules ------------------------------------------------------------------

TEST_F(RegistryTest, MachineKeysAreWritableOnlyWhenElevated) {
  const std::string pc = "SYSTEM\\CurrentControlSet\\Control\\PriorityControl";
  EXPECT_TRUE(reg().open_key(reg::hklm, pc, reg::key_set_value).ok());
  platform::sim::set_elevated(sim().root(), false);
  EXPECT_TRUE(reg().open_key(reg::hklm, pc, reg::key_read).ok());
  EXPECT_EQ(reg().open_key(reg::hklm, pc, reg::key_set_value).error, err::access_denied);
  EXPECT_EQ(reg().create_key(reg::hklm, "SOFTWARE\\Tavrin", 0, reg::key_write).error, err::access_denied);
  EXPECT_EQ(reg().delete_key(reg::hklm, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0),
            err::access_denied);
  // The user's own hive stays writable without elevation, so the refusals above come from the
  // machine hive and not from writing as such.
  EXPECT_EQ(reg::write_dword(reg(), reg::hkcu, "Software\\Tavrin", "UserMay", 1), err::success);
  platform::sim::set_elevated(sim().root(), true);
  EXPECT_EQ(reg::write_dword(reg(), reg::hklm, "SOFTWARE\\Tavrin", "AdminMay", 1), err::success);
}

// Runs elevated, so the refusals come from the key's own protection. It reaches the subkey as
// well.
TEST_F(RegistryTest, ProtectedKeyIsReadableButNotWritableEvenElevated) {
  const std::string defender = "SOFTWARE\\Microsoft\\Windows Defender";
  EXPECT_TRUE(reg::read_dword(reg(), reg::hklm, defender, "ProductStatus").ok());
  EXPECT_EQ(reg().open_key(reg::hklm, defender, reg::key_set_value).error, err::access_denied);
  EXPECT_EQ(reg().open_key(reg::hklm, defender + "\\Real-Time Protection", reg::key_write).error,
            err::access_denied);
  // Only read access is asked for, yet the call is refused, because making a subkey changes the
  // protected parent.
  EXPECT_EQ(reg().create_key(reg::hklm, defender + "\\New", 0, reg::key_read).error, err::access_denied);
}

TEST_F(RegistryTest, VolatileKeyWithOwnDescriptorVanishesOnRestart) {
  const std::string boot = "SYSTEM\\CurrentControlSet\\Control\\TavrinHoldBootEpoch";
  // In SDDL this makes the administrators owner and group, blocks inheritance with P, and grants
  // full key access to SYSTEM and administrators alone. That is why even a query is refused below
  // once elevation is dropped.
  const std::string sddl = "O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)";
  auto k = reg().create_key(reg::hklm, boot, reg::option_volatile, reg::key_all_access, sddl);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value.disposition, reg::created_new_key);
  ASSERT_EQ(
      reg().set_value(k.value.key, "Id", reg::type_sz, reg::sz_bytes("0123456789abcdef0123456789abcdef")),
      0u);
  EXPECT_EQ(reg().get_key_security(k.value.key).value, sddl);
  // Only volatile keys may live below a volatile key.
  EXPECT_EQ(reg().create_key(k.value.key, "Child", reg::option_non_volatile, reg::key_read).error,
            err::child_must_be_volatile);
  EXPECT_TRUE(reg().create_key(k.value.key, "Child", reg::option_volatile, reg::key_read).ok());
  (void)k.value.key.close();  // set-up step; the case checks what matters

  platform::sim::set_elevated(sim().root(), false);
  EXPECT_EQ(reg().open_key(reg::hklm, boot, reg::key_query_value).error, err::access_denied);
  platform::sim::set_elevated(sim().root(), true);

  // Reopening is not a restart: the volatile key has to survive the first and vanish with the
  // second. The stock value read at the end shows that non-volatile keys stay.
  sim().reopen();  // another process of the same boot still sees it
  EXPECT_TRUE(reg::read_string(platform::registry(), reg::hklm, boot, "Id").ok());
  EXPECT_EQ(control().restart(), 2u);
  sim().reopen();
  EXPECT_EQ(platform::registry().open_key(reg::hklm, boot, reg::key_read).error, err::file_not_found);
  EXPECT_TRUE(reg::read_dword(platform::registry(), reg::hklm,
                              "SYSTEM\\CurrentControlSet\\Control\\PriorityControl",
                              "Win32PrioritySeparation")
                  .ok());
}

TEST_F(RegistryTest, InheritedDescriptorIsReported) {
  auto k = reg().open_key(reg::hklm, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", reg::key_read);
  ASSERT_TRUE(k.ok());
  auto s = reg().get_key_security(k.value);
  ASSERT_TRUE(s.ok());
  // AI marks the list as inherited and ID marks each entry so. This is the form reported for a key
  // that was given no descriptor of its own.
  EXPECT_EQ(s.value, "O:BAG:SYD:AI(A;CIID;KA;;;SY)(A;CIID;KA;;;BA)(A;CIID;KR;;;BU)(A;CIID;KR;;;AC)");
  // A handle with key_query_value alone lacks the right to read the descriptor, which key_read
  // includes.
  auto q =
      reg().open_key(reg::hklm, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", reg::key_query_value);
  EXPECT_EQ(reg().get_key_security(q.value).error, err::access_denied);
  // The text is refused as malformed before rights matter, since this user may create keys in
  // HKCU.
  EXPECT_EQ(reg().create_key(reg::hkcu, "Software\\Bad", 0, reg::key_read, std::string("D:(X;;;)")).error,
            err::invalid_security_descr);
}

// ---- Faults ------------------------------------------------------------------------

struct FaultCase {
  const char* what;
  RegFault fault;
  // One expected code per step, with 0 for success. When an open is expected to fail, the column
  // of the step behind it is not checked, as there is no handle to use.
  WinError open_read, open_write, query, set;  // what each step answers
};

TEST_F(RegistryTest, InjectedFaultsSurfaceAsWindowsCodes) {
  // Builds a fault on one fixed key. Leaving the value empty makes it apply without naming a
  // value: the last case gives none and still hits the query of V.
  auto f = [](RegFaultOp op, std::optional<std::string> value = std::nullopt,
              WinError code = err::access_denied) {
    RegFault x;
    x.op = op;
    x.root = reg::hkcu;
    x.path = "Software\\Tavrin\\Faulty";
    x.value = std::move(value);
    x.code = code;
    return x;
  };
  const FaultCase cases[] = {
      {"read open denied", f(RegFaultOp::open_read), err::access_denied, 0, 0, 0},
      {"write open denied", f(RegFaultOp::open_write), 0, err::access_denied, 0, 0},
      {"value read denied", f(RegFaultOp::query, "V"), 0, 0, err::access_denied, 0},
      {"value write denied", f(RegFaultOp::set, "V"), 0, 0, 0, err::access_denied},
      {"other read failure", f(RegFaultOp::query, std::nullopt, err::badkey), 0, 0, err::badkey, 0},
  };
  for (const auto& c : cases) {
    // Faults outlast a loop pass, so they are cleared first; otherwise the denied read open of the
    // first case would spoil the following ones. The poke then makes sure the key and value exist
    // before the new fault is set.
    control().clear_faults();
    control().poke(reg::hkcu, "Software\\Tavrin\\Faulty", "V", reg::dword_value(1));
    control().inject(c.fault);
    // Two handles with separate rights keep the faults apart: a read-open fault must not touch the
    // write open, and the reverse.
    auto r = reg().open_key(reg::hkcu, "Software\\Tavrin\\Faulty", reg::key_query_value);
    EXPECT_EQ(r.error, c.open_read) << c.what;
    auto w = reg().open_key(reg::hkcu, "Software\\Tavrin\\Faulty", reg::key_set_value);
    EXPECT_EQ(w.error, c.open_write) << c.what;
    if (r.ok()) {
      EXPECT_EQ(reg().query_value(r.value, "V").error, c.query) << c.what;
    }
    if (w.ok()) {
      EXPECT_EQ(reg().set_value(w.value, "V", reg::type_dword, reg::dword_bytes(2)), c.set) << c.what;
    }
  }
}

// Covers writes that answer success while something else is stored, which a caller can notice only
// by reading back.
TEST_F(RegistryTest, WriteThatLandsSomethingElse) {
  const std::string path = "Software\\Tavrin\\Drift";
  RegFault type_changes;
  type_changes.op = RegFaultOp::substitute;
  type_changes.root = reg::hkcu;
  type_changes.path = path;
  type_changes.value = "Kind";
  type_changes.type = reg::type_expand_sz;
  control().inject(type_changes);
  RegFault value_changes = type_changes;
  value_changes.value = "Level";
  // The copy still carries the expand_sz type; clearing it leaves a fault that swaps the data and
  // keeps the DWORD type, so read_dword can read the 99.
  value_changes.type.reset();
  value_changes.data = reg::dword_bytes(99);
  // Limits the fault to one write: the first write of 1 lands as 99, the second write of 2 lands
  // as 2.
  value_changes.times = 1;
  control().inject(value_changes);
  RegFault vanishes = type_changes;
  vanishes.op = RegFaultOp::vanish;
  vanishes.value = "Gone";
  control().inject(vanishes);

  EXPECT_EQ(reg::write_string(reg(), reg::hkcu, path, "Kind", "x"), err::success);
  EXPECT_EQ(reg::write_dword(reg(), reg::hkcu, path, "Level", 1), err::success);
  EXPECT_EQ(reg::write_dword(reg(), reg::hkcu, path, "Gone", 1), err::success);
  EXPECT_EQ(reg::read_value(reg(), reg::hkcu, path, "Kind").value, reg::expand_sz_value("x"));
  EXPECT_EQ(reg::read_dword(reg(), reg::hkcu, path, "Level").value, 99u);
  EXPECT_EQ(reg::read_value(reg(), reg::hkcu, path, "Gone").error, err::file_not_found);
  // The value fault was spent; the next write sticks.
  EXPECT_EQ(reg::write_dword(reg(), reg::hkcu, path, "Level", 2), err::success);
  EXPECT_EQ(reg::read_dword(reg(), reg::hkcu, path, "Level").value, 2u);
}

TEST_F(RegistryTest, FaultsThatWaitForTheWrite) {
  const std::string path = "Software\\Tavrin\\ReadBack";
  control().poke(reg::hkcu, path, "V", reg::dword_value(1));
  RegFault denied;
  denied.op = RegFaultOp::query;
  denied.root = reg::hkcu;
  denied.path = path;
  denied.value = "V";
  // The fault sleeps until the value has been set. Reading 1 works, writing 2 works, and the read
  // back of that write is denied.
  denied.after_set = true;
  control().inject(denied);
  EXPECT_TRUE(reg::read_dword(reg(), reg::hkcu, path, "V").ok());  // the read before the write works
  EXPECT_EQ(reg::write_dword(reg(), reg::hkcu, path, "V", 2), err::success);
  EXPECT_EQ(reg::read_dword(reg(), reg::hkcu, path, "V").error, err::access_denied);

  const std::string gone = "Software\\Tavrin\\Vanishing";
  RegFault removed;
  removed.op = RegFaultOp::remove_key;
  removed.root = reg::hkcu;
  removed.path = gone;
  removed.after_set = true;
  control().inject(removed);
  // Creating the key does not set off the removal; the first set_value does, and it still answers
  // success. Afterwards the old handle says key_deleted, while a fresh lookup by path finds
  // nothing.
  RegKey k = create(reg::hkcu, gone);
  EXPECT_EQ(reg().set_value(k, "V", reg::type_dword, reg::dword_bytes(1)), err::success);
  EXPECT_EQ(reg().query_value(k, "V").error, err::key_deleted);
  EXPECT_EQ(reg::read_dword(reg(), reg::hkcu, gone, "V").error, err::file_not_found);
}

TEST_F(RegistryTest, KeyRemovedBetweenCallsAndEnumerationFailingPartway) {
  const std::string path = "Software\\Tavrin\\Between";
  create(reg::hkcu, path + "\\0000");
  create(reg::hkcu, path + "\\0001");
  RegFault partway;
  partway.op = RegFaultOp::enumerate;
  partway.root = reg::hkcu;
  partway.path = path;
  // Index 0 still works and index 1 fails although a second subkey exists, so a caller that stops
  // on any error would take a broken list for a complete one.
  partway.from_index = 1;
  partway.code = err::badkey;
  control().inject(partway);
  auto k = reg().open_key(reg::hkcu, path, reg::key_read);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(reg().enum_key(k.value, 0).value, "0000");
  EXPECT_EQ(reg().enum_key(k.value, 1).error, err::badkey);

  // Unlike delete_key, this removes the key with its two subkeys still in it.
  control().remove_key(reg::hkcu, path);  // another program deletes it
  EXPECT_EQ(reg().enum_key(k.value, 0).error, err::key_deleted);
  EXPECT_EQ(reg().open_key(reg::hkcu, path, reg::key_read).error, err::file_not_found);
}

TEST_F(RegistryTest, TheFileAlwaysHoldsTheWholeDocumentAfterEveryKindOfChange) {
  // A change writes again only the keys on its way; the file must still be
  // exactly the whole document after keys are made, removed (by a call, by
  // a fault, by a restart), values set, replaced and deleted, faults set and
  // cleared, and after changes made as another program would.
  std::mt19937 random(20261217);
  // Answers a number from 0 to n - 1. The plain remainder gives the same sequence with every
  // standard library, which uniform_int_distribution does not promise. Adding or removing a draw
  // changes all steps after it.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::string base = "SOFTWARE\\Tavrin\\Texts";
  auto path_of = [&] {
    std::string p = base;
    // The loop includes depth 0, so a path has one to four parts below the base; a draw of 2 gives
    // three, such as K0\K2\K1. With three names per level, steps often meet the same keys or their
    // parents.
    for (int depth = pick(4); depth >= 0; --depth) p += "\\K" + std::to_string(pick(3));
    return p;
  };
  for (int step = 0; step < 400; ++step) {
    const std::string p = path_of();
    const std::string name = "V" + std::to_string(pick(3));
    std::string what;
    // Three of the nine draws set a value, so the tree keeps growing against the deletes. Results
    // are ignored throughout: a refused call is as good a test, since the file must match after it
    // too.
    switch (pick(9)) {
      case 0:
      case 1:
      case 2:
        what = "set";
        (void)reg::write_value(reg(), reg::hklm, p, name, reg::dword_value(static_cast<std::uint32_t>(step)));
        break;
      case 3: {
        what = "delete value";
        auto k = reg().open_key(reg::hklm, p, reg::key_set_value);
        if (k.ok()) (void)reg().delete_value(k.value, name);
        break;
      }
      case 4:
        what = "delete key";
        (void)reg().delete_key(reg::hklm, p, 0);
        break;
      case 5: {
        what = "volatile key";
        auto k = reg().create_key(reg::hklm, base + "\\Vol" + std::to_string(pick(2)), reg::option_volatile,
                                  reg::key_all_access);
        if (k.ok()) (void)reg().set_value(k.value.key, name, reg::type_sz, reg::sz_bytes("v"));
        break;
      }
      case 6: {
        what = "fault";
        RegFault f;
        f.op = pick(2) ? RegFaultOp::remove_key : RegFaultOp::substitute;
        f.root = reg::hklm;
        f.path = p;
        // The removal has to wait for the write that follows, while a substitution acts on that
        // write itself. The data is meant for the substitution, which stores 7 in place of 1.
        f.after_set = f.op == RegFaultOp::remove_key;
        f.data = reg::dword_bytes(7);
        f.times = 1;
        control().inject(f);
        (void)reg::write_value(reg(), reg::hklm, p, name, reg::dword_value(1));
        // One time in three the faults are cleared; otherwise whatever is still unspent stays and
        // can strike in a later step.
        if (pick(3) == 0) control().clear_faults();
        break;
      }
      case 7:
        what = "another program";
        // Draws a path of its own, so the poke may land on a different key than p, which is the
        // path the failure message prints.
        control().poke(reg::hklm, path_of(), name, reg::sz_value("poked"));
        break;
      default:
        // Three reads to one restart within one draw of nine, so about 11 of the 400 steps restart
        // and drop the volatile keys made above.
        what = pick(4) ? "read" : "restart";
        if (what == "read")
          (void)reg::read_value(reg(), reg::hklm, p, name);
        else
          control().restart();
    }
    // Checked after each step, and fatal, so the message names the first change that left the file
    // out of step.
    ASSERT_TRUE(control().file_matches_kept_for_testing()) << "step " << step << ": " << what << " at " << p;
  }
}

// ---- Across processes ----------------------------------------------------------------

TEST_F(RegistryTest, ValuesAndFaultsHoldAcrossProcessesOnOneRoot) {
  ASSERT_EQ(reg::write_value(reg(), reg::hkcu, "Software\\Tavrin\\Persist", "Mode",
                             reg::expand_sz_value("%SystemRoot%\\x")),
            err::success);
  RegFault denied;
  denied.op = RegFaultOp::set;
  denied.root = reg::hkcu;
  denied.path = "Software\\Tavrin\\Persist";
  control().inject(denied);
  // Stands in for a second process: the value and the fault must both come back from the root. The
  // read still works because the fault covers writes alone.
  sim().reopen();
  EXPECT_EQ(reg::read_value(platform::registry(), reg::hkcu, "Software\\Tavrin\\Persist", "Mode").value,
            reg::expand_sz_value("%SystemRoot%\\x"));
  EXPECT_EQ(reg::write_dword(platform::registry(), reg::hkcu, "Software\\Tavrin\\Persist", "Mode", 1),
            err::access_denied);
}

TEST_F(RegistryTest, AChildProcessReadsAndWritesTheSameMachine) {
  ASSERT_EQ(
      reg::write_value(reg(), reg::hkcu, "Software\\Tavrin\\Cross", "Blob", reg::binary_value({0, 1, 0xfe})),
      err::success);
  ASSERT_EQ(reg::write_value(reg(), reg::hkcu, "Software\\Tavrin\\Cross", "Text", reg::sz_value("hi")),
            err::success);
  std::string out;
  ASSERT_EQ(run_child(sim().root(), "read", out), 0) << out;
  // Binary is type 3 with three bytes. "hi" is type 1 with six: 68 00 and 69 00 for the letters,
  // then 00 00 for the terminator.
  EXPECT_EQ(out, "Blob 3 3\n0001fe\nText 1 6\n680069000000\n");

  ASSERT_EQ(run_child(sim().root(), "write", out), 0);
  // Read through the registry opened before the child ran, with no reopen in between, so this also
  // shows that a running platform picks up another process's changes.
  auto ids = reg::read_value(reg(), reg::hklm, "SOFTWARE\\Tavrin\\FromChild", "Ids");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids.value, reg::multi_sz_value({"a", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(reg::read_qword(reg(), reg::hklm, "SOFTWARE\\Tavrin\\FromChild", "Big").value,
            0x1122334455667788ull);
}

}  // namespace
}  // namespace tavrin

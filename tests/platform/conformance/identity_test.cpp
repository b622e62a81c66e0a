// Conformance of the identity, folder, environment, machine-fact, clock and
// random facilities: what holds on every Windows PC, whatever the backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/platform_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

#define NEED(facility) \
  if (!current().facility) GTEST_SKIP() << #facility " is not built on this backend yet"

class Conformance : public testing::PlatformTest {};

TEST_F(Conformance, ProcessTokenAndItsLinkedHalf) {
  NEED(tokens);
  auto tok = tokens().open_process_token(token_access::query);
  ASSERT_TRUE(tok.ok());
  auto user = tokens().get_token_user(tok.value);
  ASSERT_TRUE(user.ok());
  auto text = tokens().convert_sid_to_string_sid(user.value);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value.rfind("S-1-5-", 0), 0u) << text.value;

  auto type = tokens().get_token_elevation_type(tok.value);
  ASSERT_TRUE(type.ok());
  auto elevated = tokens().get_token_elevation(tok.value);
  ASSERT_TRUE(elevated.ok());
  auto linked = tokens().get_token_linked_token(tok.value);
  switch (type.value) {
    case TokenElevationType::type_default:
      EXPECT_EQ(linked.error, err::no_such_logon_session);
      break;
    case TokenElevationType::type_full:
    case TokenElevationType::type_limited: {
      EXPECT_EQ(elevated.value, type.value == TokenElevationType::type_full);
      ASSERT_TRUE(linked.ok());
      auto other = tokens().get_token_elevation_type(linked.value);
      EXPECT_NE(other.value, type.value);
      EXPECT_NE(other.value, TokenElevationType::type_default);
      EXPECT_EQ(tokens().get_token_user(linked.value).value, user.value);
      break;
    }
  }
  auto profile = tokens().get_user_profile_directory(tok.value);
  ASSERT_TRUE(profile.ok());
  EXPECT_TRUE(winpath::is_drive_absolute(profile.value)) << profile.value;
}

TEST_F(Conformance, SidConversionAndWellKnownAccounts) {
  NEED(tokens);
  for (const char* s : {well_known_sid::local_system, well_known_sid::administrators,
                        well_known_sid::trusted_installer, well_known_sid::everyone}) {
    auto sid = tokens().convert_string_sid_to_sid(s);
    ASSERT_TRUE(sid.ok()) << s;
    EXPECT_EQ(tokens().convert_sid_to_string_sid(sid.value).value, s);
  }
  EXPECT_EQ(tokens().convert_string_sid_to_sid("S-1-x").error, err::invalid_sid);
  auto admins = tokens().lookup_account_sid(tokens().convert_string_sid_to_sid("S-1-5-32-544").value);
  ASSERT_TRUE(admins.ok());
  EXPECT_EQ(admins.value.name, "Administrators");
  EXPECT_EQ(admins.value.use, SidNameUse::alias);
}

TEST_F(Conformance, KnownFoldersAreAbsoluteAndNested) {
  NEED(known_folders);
  auto local = known_folders().get_known_folder_path(folder_id::local_app_data, 0, nullptr);
  auto profile = known_folders().get_known_folder_path(folder_id::profile, 0, nullptr);
  auto windows = known_folders().get_windows_directory();
  auto system32 = known_folders().get_system_directory();
  ASSERT_TRUE(local.ok() && profile.ok() && windows.ok() && system32.ok());
  EXPECT_TRUE(winpath::is_within(local.value, profile.value)) << local.value;
  EXPECT_TRUE(winpath::is_within(system32.value, windows.value)) << system32.value;
  auto pf = known_folders().get_known_folder_path(folder_id::program_files, 0, nullptr);
  ASSERT_TRUE(pf.ok());
  EXPECT_TRUE(winpath::is_drive_absolute(pf.value));
  EXPECT_EQ(known_folders().get_known_folder_path("not a guid", 0, nullptr).error, hresult::co_e_classstring);
}

TEST_F(Conformance, EnvironmentRoundTrip) {
  NEED(environment);
  Environment& env = environment();
  const char* name = "TAVRIN_CONFORMANCE_VAR";
  EXPECT_EQ(env.get_environment_variable(name).error, err::env_var_not_found);
  ASSERT_EQ(env.set_environment_variable(name, std::string_view("v1")), err::success);
  EXPECT_EQ(env.get_environment_variable("tavrin_conformance_var").value, "v1");
  EXPECT_EQ(env.expand_environment_strings("<%TAVRIN_CONFORMANCE_VAR%>"), "<v1>");
  ASSERT_EQ(env.set_environment_variable(name, std::nullopt), err::success);
  EXPECT_EQ(env.get_environment_variable(name).error, err::env_var_not_found);
}

TEST_F(Conformance, MachineFacts) {
  NEED(system);
  auto v = system().rtl_get_version();
  ASSERT_TRUE(v.ok());
  EXPECT_GE(v.value.major, 6u);
  EXPECT_GE(system().get_active_processor_count(), 1u);
  auto m = system().global_memory_status_ex();
  ASSERT_TRUE(m.ok());
  EXPECT_GT(m.value.total_phys, 0u);
  EXPECT_LE(m.value.avail_phys, m.value.total_phys);
  EXPECT_EQ(system().get_drive_type("C:\\"), drive_type::fixed);
  EXPECT_EQ(system().get_drive_type("C:\\Windows"), drive_type::no_root_dir);
  EXPECT_TRUE(system().get_logical_drives() & (1u << 2));
}

TEST_F(Conformance, TimersFireAndPendingOnesCancel) {
  NEED(clock);
  std::atomic<bool> fired{false};
  auto t = clock().create_timer(1000000, [&] { fired = true; });  // 1 ms
  auto never = clock().create_timer(3600LL * 1000000000, [] {});
  std::int64_t start = clock().monotonic_ns();
  while (!fired && clock().monotonic_ns() - start < 5000000000LL) clock().sleep_ns(1000000);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(never.cancel());
  EXPECT_GE(clock().monotonic_ns(), start);
}

TEST_F(Conformance, RandomBytesDiffer) {
  NEED(random);
  EXPECT_EQ(random().hex(16).size(), 32u);
  EXPECT_NE(random().bytes(32), random().bytes(32));
}

}  // namespace
}  // namespace tavrin::platform

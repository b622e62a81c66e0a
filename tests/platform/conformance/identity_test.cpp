// Conformance of the identity, folder, environment, machine-fact, clock and
// random facilities: what holds on every Windows PC, whatever the backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/hresult.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

// Skips the running test when the backend has no such facility. GTEST_SKIP returns from the
// enclosing function, so this belongs at the top of a test body, before the accessor of the same
// name is called; inside a helper it would leave only the helper.
#define NEED(facility) \
  if (!current().facility) GTEST_SKIP() << #facility " is not built on this backend yet"

class Conformance : public testing::PlatformTest {};

// Compares three answers about one token: its elevation type, its elevated flag and its linked
// token. Which linked answer is right depends on the type, so the linked query is made first and
// judged inside the switch.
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
    // A default token was never split in two, so there is no other half and the query must fail
    // with this exact error.
    case TokenElevationType::type_default:
      EXPECT_EQ(linked.error, err::no_such_logon_session);
      break;
    case TokenElevationType::type_full:
    case TokenElevationType::type_limited: {
      // Of a split pair only the full half is elevated: type_full must come with true,
      // type_limited with false.
      EXPECT_EQ(elevated.value, type.value == TokenElevationType::type_full);
      ASSERT_TRUE(linked.ok());
      auto other = tokens().get_token_elevation_type(linked.value);
      // Together these two checks pin the linked token to the opposite half: full leads to limited
      // and limited to full. Both halves must still name the same user.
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
  // The constants have to be in the numeric S-1 form, because the text that comes back is compared
  // with the input character for character.
  for (const char* s : {well_known_sid::local_system, well_known_sid::administrators,
                        well_known_sid::trusted_installer, well_known_sid::everyone}) {
    auto sid = tokens().convert_string_sid_to_sid(s);
    ASSERT_TRUE(sid.ok()) << s;
    EXPECT_EQ(tokens().convert_sid_to_string_sid(sid.value).value, s);
  }
  EXPECT_EQ(tokens().convert_string_sid_to_sid("S-1-x").error, err::invalid_sid);
  // S-1-5-32-544 is the built-in Administrators group. It is a local group, which account lookup
  // reports as an alias and not as a group.
  auto admins = tokens().lookup_account_sid(tokens().convert_string_sid_to_sid("S-1-5-32-544").value);
  ASSERT_TRUE(admins.ok());
  EXPECT_EQ(admins.value.name, "Administrators");
  EXPECT_EQ(admins.value.use, SidNameUse::alias);
}

TEST_F(Conformance, TokenAccessMembershipAndPrivileges) {
  NEED(tokens);
  // Each call checks the right the handle was opened with.
  auto dup_only = tokens().open_process_token(token_access::duplicate);
  ASSERT_TRUE(dup_only.ok());
  // The handle is valid but was opened for duplication only, so reading the user has to fail on
  // access and not on the handle.
  EXPECT_EQ(tokens().get_token_user(dup_only.value).error, err::access_denied);
  auto query = tokens().open_process_token(token_access::query);
  ASSERT_TRUE(query.ok());

  // WD is the two-letter SDDL alias for Everyone. Converting the result back gives the numeric
  // form, which shows that the alias was resolved and not merely stored.
  auto everyone = tokens().convert_string_sid_to_sid("WD");
  ASSERT_TRUE(everyone.ok());
  EXPECT_EQ(tokens().convert_sid_to_string_sid(everyone.value).value, well_known_sid::everyone);
  // A null token asks about the caller itself, which saves opening and passing a handle.
  EXPECT_TRUE(tokens().check_token_membership(nullptr, everyone.value).value);
  auto admins = tokens().convert_string_sid_to_sid(well_known_sid::administrators).value;
  auto in_admins = tokens().check_token_membership(nullptr, admins);
  ASSERT_TRUE(in_admins.ok());
  // Compared with the membership answer and not with a fixed value, since the suite may run
  // elevated or not.
  EXPECT_EQ(tokens().is_user_an_admin(), in_admins.value);
  // Both SIDs are cut short. A SID takes 8 bytes plus 4 for each sub-authority, and the second
  // byte gives that count: {1, 2, 3} claims two and would need 16 bytes, {1, 5, 0} claims five and
  // would need 28. The length must be checked before the count is believed.
  EXPECT_EQ(tokens().check_token_membership(nullptr, BinarySid{{1, 2, 3}}).error, err::invalid_sid);
  EXPECT_EQ(tokens().convert_sid_to_string_sid(BinarySid{{1, 5, 0}}).error, err::invalid_sid);

  // Every account holds the change-notify privilege; adjusting needs the right.
  auto notify = tokens().lookup_privilege_value("SeChangeNotifyPrivilege");
  ASSERT_TRUE(notify.ok());
  EXPECT_EQ(tokens().lookup_privilege_value("SeNoSuchPrivilege").error, err::no_such_privilege);
  // The same call is made twice with the same privilege; only the handle's rights differ, so the
  // refusal here and the success below come from adjust_privileges alone.
  EXPECT_EQ(tokens().adjust_token_privilege(query.value, notify.value, true), err::access_denied);
  auto adjust = tokens().open_process_token(token_access::query | token_access::adjust_privileges);
  ASSERT_TRUE(adjust.ok());
  EXPECT_EQ(tokens().adjust_token_privilege(adjust.value, notify.value, true), err::success);
}

TEST_F(Conformance, AccountNamesAndSidsLookUpBothWays) {
  NEED(tokens);
  auto by_name = tokens().lookup_account_name("Administrators");
  ASSERT_TRUE(by_name.ok()) << by_name.error;
  EXPECT_EQ(tokens().convert_sid_to_string_sid(by_name.value.sid).value, well_known_sid::administrators);
  EXPECT_EQ(by_name.value.use, SidNameUse::alias);
  EXPECT_EQ(tokens().lookup_account_name("TavrinNoSuchAccount").error, err::none_mapped);

  auto tok = tokens().open_process_token(token_access::query);
  ASSERT_TRUE(tok.ok());
  auto user = tokens().get_token_user(tok.value);
  ASSERT_TRUE(user.ok());
  auto account = tokens().lookup_account_sid(user.value);
  ASSERT_TRUE(account.ok()) << account.error;
  // The name must not be empty, because it is joined with the domain as domain\name for the lookup
  // back.
  EXPECT_FALSE(account.value.name.empty());
  EXPECT_EQ(account.value.use, SidNameUse::user);
  // The name found for the SID leads back to the same SID.
  auto back = tokens().lookup_account_name(account.value.domain + "\\" + account.value.name);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.value.sid, user.value);
}

TEST_F(Conformance, KnownFoldersIgnoreATamperedEnvironment) {
  NEED(known_folders);
  NEED(environment);
  // The baseline is read before the variable is changed; the later answer is compared with it, so
  // the test needs no knowledge of where the folder is.
  auto before = known_folders().get_known_folder_path(folder_id::local_app_data, 0, nullptr);
  ASSERT_TRUE(before.ok());
  // This fails when the variable is not set. The restore step then removes the variable instead of
  // writing back an empty one.
  auto saved = environment().get_environment_variable("LOCALAPPDATA");
  ASSERT_EQ(environment().set_environment_variable("LOCALAPPDATA", std::string_view("C:\\Elsewhere")),
            err::success);
  auto after = known_folders().get_known_folder_path(folder_id::local_app_data, 0, nullptr);
  // The variable is put back before anything is asserted about the second answer. A failing ASSERT
  // returns at once, and the false path would otherwise stay in the process for the tests that
  // follow.
  if (saved.ok())
    (void)environment().set_environment_variable(
        "LOCALAPPDATA", std::string_view(saved.value));  // set-up step; the case checks what matters
  else
    (void)environment().set_environment_variable("LOCALAPPDATA",
                                                 std::nullopt);  // set-up step; the case checks what matters
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value, before.value);

  auto temp = known_folders().get_temp_path();
  ASSERT_TRUE(temp.ok());
  EXPECT_TRUE(winpath::is_drive_absolute(temp.value)) << temp.value;
  // The path ends in a backslash, so a file name can be appended to it directly.
  EXPECT_EQ(temp.value.back(), '\\');
  // A pointer to an empty handle is not the same as nullptr: nullptr means the current user and
  // succeeds above, while an empty handle has to be refused.
  TokenHandle empty;
  EXPECT_EQ(known_folders().get_known_folder_path(folder_id::profile, 0, &empty).error,
            hresult::e_invalid_handle);
  // This identifier is well formed but names no folder, so any failing HRESULT will do. Text that
  // is not a GUID at all has its own exact error, checked in the next test.
  EXPECT_TRUE(hr::failed(
      known_folders().get_known_folder_path("{00000000-0000-0000-0000-0000000000A1}", 0, nullptr).error));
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

TEST_F(Conformance, TheOlderFolderCallNamesTheKnownFolders) {
  NEED(known_folders);
  // Each pair holds the old numeric identifier and the GUID of the same folder; both calls must
  // lead to one place.
  for (auto [csidl_value, id] : {std::pair{csidl::local_app_data, folder_id::local_app_data},
                                 std::pair{csidl::program_files_x86, folder_id::program_files_x86}}) {
    auto older = known_folders().get_folder_path(csidl_value, nullptr);
    auto known = known_folders().get_known_folder_path(id, 0, nullptr);
    ASSERT_TRUE(known.ok());
    ASSERT_TRUE(older.ok()) << std::hex << older.error;
    // The two calls may spell a path differently, so both sides are normalized and compared
    // without regard to case.
    EXPECT_TRUE(winpath::iequals(winpath::normalize(older.value), winpath::normalize(known.value)))
        << older.value << " / " << known.value;
  }
  EXPECT_EQ(known_folders().get_folder_path(0x7FFF, nullptr).error, hresult::e_invalidarg);
}

TEST_F(Conformance, EnvironmentRoundTrip) {
  NEED(environment);
  Environment& env = environment();
  const char* name = "TAVRIN_CONFORMANCE_VAR";
  // The name has to be unset at the start, or the final check that removal worked would prove
  // little.
  EXPECT_EQ(env.get_environment_variable(name).error, err::env_var_not_found);
  ASSERT_EQ(env.set_environment_variable(name, std::string_view("v1")), err::success);
  // Set in upper case and read in lower case: variable names ignore case.
  EXPECT_EQ(env.get_environment_variable("tavrin_conformance_var").value, "v1");
  // Only the part between the percent signs is replaced; the angle brackets around it must
  // survive, which gives <v1>.
  EXPECT_EQ(env.expand_environment_strings("<%TAVRIN_CONFORMANCE_VAR%>"), "<v1>");
  // A missing value deletes the variable, so the next read reports it as not found instead of
  // returning an empty string.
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
  // The drive type is defined for root paths, so a folder below the root gets no_root_dir even
  // though its drive is fixed.
  if (!testing::under_wine()) {  // Wine answers the type of the drive for any path on it
    EXPECT_EQ(system().get_drive_type("C:\\Windows"), drive_type::no_root_dir);
  }
  // Bit 0 stands for A:, so bit 2, value 4, is C:.
  EXPECT_TRUE(system().get_logical_drives() & (1u << 2));
}

// The cache records of GetLogicalProcessorInformationEx(RelationCache), as the
// V-cache steering walks them: each Size covers its header and group
// affinities, the records tile the buffer exactly, and every one is a cache.
TEST_F(Conformance, CacheRecordsWalkTheBufferExactly) {
  NEED(system);
  auto r = system().get_logical_processor_information_ex(relation::cache);
  ASSERT_TRUE(r.ok()) << r.error;
  const std::vector<std::uint8_t>& b = r.value;
  // Wine builds the records from the host's /sys cache folders; a host that
  // has none (some virtual machines) gets an empty answer.
  if (b.empty() && testing::under_wine()) GTEST_SKIP() << "Wine found no cache description on this host";
  ASSERT_FALSE(b.empty());
  // Copies the four bytes out instead of casting the pointer, which keeps the read valid at any
  // alignment. Callers must have checked that at + 4 lies within the buffer.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  std::size_t off = 0;
  std::size_t records = 0;
  while (off < b.size()) {
    // The fixed part of a record is 40 bytes and the last field read from it, the group count,
    // fills bytes 38 and 39. This has to be an ASSERT, since reading on would pass the end of the
    // buffer.
    ASSERT_LE(off + 40, b.size()) << "record " << records;
    EXPECT_EQ(u32(off), relation::cache);
    const std::uint32_t size = u32(off + 4);
    std::uint16_t groups = 0;
    std::memcpy(&groups, b.data() + off + 38, 2);
    // A group count of 0 is treated as 1, so a record needs at least 40 + 16 = 56 bytes, and one
    // with two groups needs 72. The minimum also guarantees that the walk moves forward.
    ASSERT_GE(size, 40u + 16u * std::max<std::uint16_t>(1, groups)) << "record " << records;
    // Written as a subtraction because off is already known to be below b.size(); a record can
    // then end at the buffer's end but not beyond it.
    ASSERT_LE(size, b.size() - off);
    EXPECT_GE(b[off + 8], 1u);  // Level
    EXPECT_LE(b[off + 8], 4u);
    EXPECT_GT(u32(off + 12), 0u);  // CacheSize
    off += size;
    ++records;
  }
  EXPECT_EQ(off, b.size());
  EXPECT_GE(records, 1u);
}

TEST_F(Conformance, ProcessorTimesClocksAndVolumeSpace) {
  NEED(system);
  auto& sys = system();
  auto first = sys.get_system_times();
  auto per = sys.query_processor_performance();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(per.ok()) << per.error;
  EXPECT_GE(first.value.kernel, first.value.idle);  // kernel time includes idle time
  ASSERT_FALSE(per.value.empty());
  // An upper bound only: the list may cover fewer processors than the active count, but not more.
  EXPECT_LE(per.value.size(), sys.get_active_processor_count());
  for (const auto& p : per.value) EXPECT_GE(p.kernel, p.idle);
  // Counters since boot never run backwards.
  auto second = sys.get_system_times();
  ASSERT_TRUE(second.ok());
  // The sum is compared, not each counter, so the check is about total elapsed processor time.
  EXPECT_GE(second.value.idle + second.value.kernel + second.value.user,
            first.value.idle + first.value.kernel + first.value.user);

  auto power = sys.processor_power_information();
  // Power information is optional. A backend may fail this call, but if it answers there must be
  // one entry per active processor.
  if (power.ok()) {
    EXPECT_EQ(power.value.size(), sys.get_active_processor_count());
  }

  auto c = sys.get_disk_free_space_ex("C:\\");
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_GT(c.value.total_bytes, 0u);
  EXPECT_LE(c.value.total_free_bytes, c.value.total_bytes);
  // What the caller may use can be less than what is free on the volume, for instance under a disk
  // quota.
  EXPECT_LE(c.value.free_bytes_available, c.value.total_free_bytes);
  EXPECT_NE(sys.get_disk_free_space_ex("Q:\\").error, err::success);
}

TEST_F(Conformance, TimersFireAndPendingOnesCancel) {
  NEED(clock);
  // Atomic because the callback may run on another thread while this one polls. It is declared
  // before the timer, so it outlives the reference the callback holds.
  std::atomic<bool> fired{false};
  auto t = clock().create_timer(1000000, [&] { fired = true; });  // 1 ms
  // One hour is 3.6 trillion nanoseconds, too large for 32 bits, hence the LL. It cannot come due
  // during the test, so cancel must find it pending.
  auto never = clock().create_timer(3600LL * 1000000000, [] {});
  // The wait below polls every millisecond and gives up after five seconds, so a timer that does
  // not fire fails the test instead of hanging it.
  std::int64_t start = clock().monotonic_ns();
  while (!fired && clock().monotonic_ns() - start < 5000000000LL) clock().sleep_ns(1000000);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(never.cancel());
  EXPECT_GE(clock().monotonic_ns(), start);
}

TEST_F(Conformance, RandomBytesDiffer) {
  NEED(random);
  EXPECT_EQ(random().hex(16).size(), 32u);
  // Two equal draws of 32 bytes are possible in theory, at odds of one in 2^256.
  EXPECT_NE(random().bytes(32), random().bytes(32));
}

#undef NEED

}  // namespace
}  // namespace tavrin::platform

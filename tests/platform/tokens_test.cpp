// Tokens on the simulated PC: each token case answers as Windows does
// (elevation type, linked token, SIDs, accounts, privileges), and the session
// is machine state a later process sees.
#include "tavrin/platform/tokens.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/session_control.h"

namespace tavrin::platform {
namespace {

using T = TokenElevationType;

std::string user_of(const TokenHandle& h) {
  auto sid = tokens().get_token_user(h);
  EXPECT_TRUE(sid.ok());
  return tokens().convert_sid_to_string_sid(sid.value).value;
}

BinarySid sid(const std::string& text) {
  auto r = tokens().convert_string_sid_to_sid(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.value;
}

std::string account_of(const std::string& sid_text) {
  auto r = tokens().lookup_account_sid(sid(sid_text));
  return r.ok() ? r.value.domain + "\\" + r.value.name : "error " + std::to_string(r.error);
}

// S-1-5-21-a-b-c-d: an account of this machine (or a domain), never a well-known SID.
bool is_account_sid(const std::string& s) {
  const std::string prefix = "S-1-5-21-";
  if (s.rfind(prefix, 0) != 0) return false;
  int parts = 1;
  bool digit = false;
  for (std::size_t i = prefix.size(); i < s.size(); ++i) {
    if (s[i] == '-') {
      if (!digit) return false;
      ++parts;
      digit = false;
    } else if (s[i] >= '0' && s[i] <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit && parts == 4;
}

struct CaseRow {
  const char* token_case;
  bool elevated;
  const char* account;  // domain\name of the process token
  T type;
  bool is_elevated;
  const char* linked_account;  // "" = no linked token
  T linked_type;
  const char* profile;
};

class TokenCases : public testing::SimTest {};

TEST_F(TokenCases, EachCaseAnswersAsWindows) {
  const CaseRow rows[] = {
      {"linked", true, "GAMING-PC\\Alex", T::type_full, true, "GAMING-PC\\Alex", T::type_limited,
       "C:\\Users\\Alex"},
      {"linked", false, "GAMING-PC\\Alex", T::type_limited, false, "GAMING-PC\\Alex", T::type_full,
       "C:\\Users\\Alex"},
      {"separate-admin", true, "GAMING-PC\\Admin", T::type_full, true, "GAMING-PC\\Admin", T::type_limited,
       "C:\\Users\\Admin"},
      {"separate-admin", false, "GAMING-PC\\Sam", T::type_default, false, "", T::type_default,
       "C:\\Users\\Sam"},
      {"uac-off", true, "GAMING-PC\\Administrator", T::type_default, true, "", T::type_default,
       "C:\\Users\\Administrator"},
      {"uac-off", false, "GAMING-PC\\Sam", T::type_default, false, "", T::type_default, "C:\\Users\\Sam"},
      {"service", true, "NT AUTHORITY\\SYSTEM", T::type_default, true, "", T::type_default,
       "C:\\Windows\\system32\\config\\systemprofile"},
      {"service", false, "NT AUTHORITY\\LOCAL SERVICE", T::type_default, false, "", T::type_default,
       "C:\\Windows\\ServiceProfiles\\LocalService"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.token_case) + (r.elevated ? " elevated" : " unelevated"));
    ASSERT_TRUE(sim::set_session(sim().root(), r.token_case, r.elevated));
    auto tok = tokens().open_process_token(token_access::query);
    ASSERT_TRUE(tok.ok());
    std::string user = user_of(tok.value);
    EXPECT_EQ(account_of(user), r.account);
    bool is_service = std::string(r.token_case) == "service";
    EXPECT_EQ(is_account_sid(user), !is_service) << user;
    EXPECT_EQ(tokens().get_token_elevation_type(tok.value).value, r.type);
    EXPECT_EQ(tokens().get_token_elevation(tok.value).value, r.is_elevated);
    EXPECT_EQ(tokens().is_user_an_admin(), r.is_elevated);
    EXPECT_EQ(tokens().get_user_profile_directory(tok.value).value, r.profile);

    auto linked = tokens().get_token_linked_token(tok.value);
    if (*r.linked_account) {
      ASSERT_TRUE(linked.ok());
      EXPECT_EQ(account_of(user_of(linked.value)), r.linked_account);
      EXPECT_EQ(tokens().get_token_elevation_type(linked.value).value, r.linked_type);
      // The linked half links back.
      auto back = tokens().get_token_linked_token(linked.value);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(tokens().get_token_elevation_type(back.value).value, r.type);
    } else {
      EXPECT_EQ(linked.error, err::no_such_logon_session);
    }
  }
}

TEST_F(TokenCases, FilteredTokenHoldsAdministratorsDenyOnly) {
  BinarySid admins = sid(well_known_sid::administrators);
  auto full = tokens().open_process_token(token_access::query);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(tokens().check_token_membership(&full.value, admins).value);
  auto limited = tokens().get_token_linked_token(full.value);
  ASSERT_TRUE(limited.ok());
  EXPECT_FALSE(tokens().check_token_membership(&limited.value, admins).value);
  EXPECT_TRUE(tokens().check_token_membership(&limited.value, sid(well_known_sid::users)).value);
  EXPECT_TRUE(tokens().check_token_membership(nullptr, sid(well_known_sid::everyone)).value);
}

TEST_F(TokenCases, PrivilegesFollowElevationAndAccess) {
  auto luid = tokens().lookup_privilege_value("SeProfileSingleProcessPrivilege");
  ASSERT_TRUE(luid.ok());
  EXPECT_EQ(tokens().lookup_privilege_value("SeNoSuchPrivilege").error, err::no_such_privilege);

  auto adj = tokens().open_process_token(token_access::adjust_privileges | token_access::query);
  ASSERT_TRUE(adj.ok());
  EXPECT_EQ(tokens().adjust_token_privilege(adj.value, luid.value, true), err::success);
  auto query_only = tokens().open_process_token(token_access::query);
  EXPECT_EQ(tokens().adjust_token_privilege(query_only.value, luid.value, true), err::access_denied);
  EXPECT_EQ(tokens().adjust_token_privilege(TokenHandle{}, luid.value, true), err::invalid_handle);

  sim::set_elevated(sim().root(), false);
  auto unelevated = tokens().open_process_token(token_access::adjust_privileges | token_access::query);
  EXPECT_EQ(tokens().adjust_token_privilege(unelevated.value, luid.value, true), err::not_all_assigned);
  auto shutdown = tokens().lookup_privilege_value("SeShutdownPrivilege");
  EXPECT_EQ(tokens().adjust_token_privilege(unelevated.value, shutdown.value, true), err::success);
}

TEST_F(TokenCases, HandleNeedsQueryAccess) {
  auto tok = tokens().open_process_token(token_access::adjust_privileges);
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tokens().get_token_user(tok.value).error, err::access_denied);
  EXPECT_EQ(tokens().get_token_elevation_type(TokenHandle{}).error, err::invalid_handle);
}

TEST_F(TokenCases, SessionIsMachineStateSeenByTheNextProcess) {
  EXPECT_EQ(sim::session(sim().root()).token_case, "linked");
  EXPECT_TRUE(sim::session(sim().root()).elevated);
  auto before = tokens().open_process_token(token_access::query);
  EXPECT_FALSE(sim::set_session(sim().root(), "no-such-case", true));
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  sim().reopen();
  auto after = tokens().open_process_token(token_access::query);
  EXPECT_EQ(tokens().get_token_elevation_type(after.value).value, T::type_limited);
  EXPECT_EQ(tokens().get_token_elevation_type(before.value).value,
            T::type_full);  // an open token keeps what it was
}

TEST_F(TokenCases, SessionFileNamesTheProcessUserForTheOtherFacilities) {
  auto doc = [&] {
    std::ifstream in(sim().root() + "/state/session.json");
    return nlohmann::json::parse(in);
  };
  EXPECT_EQ(doc()["user_sid"], "S-1-5-21-3623811015-3361044348-30300820-1001");
  EXPECT_EQ(doc()["system"], false);
  ASSERT_TRUE(sim::set_session(sim().root(), "service", true));
  EXPECT_EQ(doc()["user_sid"], "S-1-5-18");
  EXPECT_EQ(doc()["system"], true);
  ASSERT_TRUE(sim::set_session(sim().root(), "separate-admin", true));
  EXPECT_EQ(doc()["user_sid"], "S-1-5-21-3623811015-3361044348-30300820-1002");
  EXPECT_EQ(doc()["elevated"], true);
}

TEST(TokenProfiles, UnelevatedVariantStartsUnelevated) {
  testing::ScopedSim s("unelevated");
  EXPECT_FALSE(sim::session(s.root()).elevated);
  EXPECT_FALSE(tokens().is_user_an_admin());
  auto tok = tokens().open_process_token(token_access::query);
  EXPECT_EQ(tokens().get_token_elevation_type(tok.value).value, T::type_limited);
}

class Accounts : public testing::SimTest {};

TEST_F(Accounts, WellKnownSidsMapToTheirNames) {
  const std::pair<const char*, const char*> rows[] = {
      {well_known_sid::local_system, "NT AUTHORITY\\SYSTEM"},
      {well_known_sid::local_service, "NT AUTHORITY\\LOCAL SERVICE"},
      {well_known_sid::network_service, "NT AUTHORITY\\NETWORK SERVICE"},
      {well_known_sid::authenticated_users, "NT AUTHORITY\\Authenticated Users"},
      {well_known_sid::administrators, "BUILTIN\\Administrators"},
      {well_known_sid::users, "BUILTIN\\Users"},
      {well_known_sid::trusted_installer, "NT SERVICE\\TrustedInstaller"},
      {well_known_sid::creator_owner, "\\CREATOR OWNER"},
      {well_known_sid::everyone, "\\Everyone"},
  };
  for (const auto& [s, name] : rows) EXPECT_EQ(account_of(s), name) << s;
  EXPECT_EQ(tokens().lookup_account_sid(sid("S-1-5-21-1-2-3-4")).error, err::none_mapped);

  auto by_name = tokens().lookup_account_name("builtin\\administrators");
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name.value.sid, sid("S-1-5-32-544"));
  EXPECT_EQ(by_name.value.use, SidNameUse::alias);
  auto user = tokens().lookup_account_name("alex");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user.value.domain, "GAMING-PC");
  EXPECT_EQ(user.value.use, SidNameUse::user);
  EXPECT_EQ(account_of(tokens().convert_sid_to_string_sid(user.value.sid).value), "GAMING-PC\\Alex");
  EXPECT_EQ(tokens().lookup_account_name("NT AUTHORITY\\Alex").error, err::none_mapped);
  EXPECT_EQ(tokens().lookup_account_name("nobody").error, err::none_mapped);
}

TEST_F(Accounts, SidTextConversions) {
  BinarySid ti = sid(well_known_sid::trusted_installer);
  EXPECT_EQ(ti.bytes.size(), 8u + 4 * 6);
  EXPECT_EQ(tokens().convert_sid_to_string_sid(ti).value, well_known_sid::trusted_installer);
  // Binary layout: revision, count, big-endian authority, little-endian sub-authorities.
  EXPECT_EQ(sid("S-1-5-32-544").bytes,
            (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}));
  EXPECT_EQ(sid("BA"), sid("S-1-5-32-544"));
  EXPECT_EQ(sid("SY"), sid("S-1-5-18"));
  for (const char* bad : {"", "S-1", "S-2-5-18", "S-1-5-x", "S-1-5-4294967296", "X-1-5-18", "S-1-5-18-"})
    EXPECT_EQ(tokens().convert_string_sid_to_sid(bad).error, err::invalid_sid) << bad;
  EXPECT_EQ(tokens().convert_sid_to_string_sid(BinarySid{{1, 2, 0, 0, 0, 0, 0, 5}}).error, err::invalid_sid);
}

}  // namespace
}  // namespace tavrin::platform

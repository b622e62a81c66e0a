#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/security.h"

namespace tavrin {
namespace {

using namespace platform;

using testing::kOtherUserSid;

TEST(Sid, AliasesAndCanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"},     {"BU", "S-1-5-32-545"},
      {"AU", "S-1-5-11"}, {"WD", "S-1-1-0"},          {"CO", "S-1-3-0"},
      {"LS", "S-1-5-19"}, {"NS", "S-1-5-20"},         {"s-1-5-18", "S-1-5-18"},
      {"S-1-5", "S-1-5"}, {"S-1-0x5-18", "S-1-5-18"}, {sid::trusted_installer, sid::trusted_installer},
  };
  for (const Case& c : cases) {
    auto r = sid_from_string(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value, c.out) << c.in;
  }
  for (const char* bad : {"", "XX", "S-2-5-18", "S-1-", "S-1-5-", "S-1-5-x", "S-1-5-4294967296", "S1518",
                          "S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17"}) {
    EXPECT_EQ(sid_from_string(bad).error, err::invalid_sid) << bad;
  }
  EXPECT_TRUE(sid_equal("s-1-5-18", "S-1-5-18"));
  EXPECT_FALSE(sid_equal("S-1-5-18", "S-1-5-19"));
  // Every pair of spellings compares as their canonical forms do, whether the
  // text is already canonical or not (and an invalid one equals nothing).
  const std::vector<std::string> spellings = {"S-1-5-18",
                                              "s-1-5-18",
                                              "S-1-0x5-18",
                                              "S-1-5-018",
                                              "S-1-5-19",
                                              "S-1-5-18-0",
                                              "S-1-5",
                                              "S-1-5-4294967295",
                                              "S-1-5-4294967296",
                                              "S-1-5-",
                                              "",
                                              "S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                                              "S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17",
                                              "S-1-281474976710655-1",
                                              "S-1-0xFFFFFFFFFFFF-1",
                                              kOtherUserSid};
  for (const std::string& a : spellings) {
    for (const std::string& b : spellings) {
      auto ca = sid_from_string(a), cb = sid_from_string(b);
      EXPECT_EQ(sid_equal(a, b), ca.ok() && cb.ok() && ca.value == cb.value) << a << " / " << b;
    }
  }
  // A set of canonical SIDs matches exactly what sid_equal matches in it.
  std::vector<std::string> canonical;
  for (const std::string& a : spellings)
    if (auto c = sid_from_string(a); c.ok()) canonical.push_back(c.value);
  for (const std::string& a : spellings) {
    bool any = false;
    for (const std::string& c : canonical) any = any || sid_equal(a, c);
    EXPECT_EQ(sid_in(a, canonical), any) << a;
    EXPECT_FALSE(sid_in(a, {})) << a;
  }
  EXPECT_EQ(sid_alias("S-1-5-32-544"), "BA");
  EXPECT_EQ(sid_alias(sid::trusted_installer), "");
  EXPECT_TRUE(sid_valid(kOtherUserSid));
  EXPECT_FALSE(sid_valid("s-1-5-18"));
}

// The descriptors the system creates for folders, files and mutexes: each parses
// to the owner and ACEs it names and formats back to the same text.
TEST(Sddl, FormsTheSystemUsesRoundTrip) {
  const std::string folder = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const std::string user_folder = folder + "(A;OICI;GRGX;;;" + kOtherUserSid + ")";
  const std::string file = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + kOtherUserSid + ")";
  const std::string mutex = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

  auto f = sddl_to_security_descriptor(folder);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value.owner, sid::builtin_administrators);
  EXPECT_EQ(f.value.group, sid::builtin_administrators);
  EXPECT_TRUE(f.value.dacl_present);
  EXPECT_FALSE(f.value.dacl_null);
  EXPECT_TRUE(f.value.dacl_protected());
  ASSERT_EQ(f.value.dacl.size(), 2u);
  EXPECT_EQ(f.value.dacl[0],
            (Ace{ace_type::access_allowed, 0x3, rights::file_all_access, sid::local_system, "", ""}));
  EXPECT_EQ(f.value.dacl[1].sid, sid::builtin_administrators);

  auto uf = sddl_to_security_descriptor(user_folder);
  ASSERT_TRUE(uf.ok());
  ASSERT_EQ(uf.value.dacl.size(), 3u);
  EXPECT_EQ(uf.value.dacl[2], (Ace{ace_type::access_allowed, 0x3,
                                   rights::generic_read | rights::generic_execute, kOtherUserSid, "", ""}));

  auto fi = sddl_to_security_descriptor(file);
  ASSERT_TRUE(fi.ok());
  ASSERT_EQ(fi.value.dacl.size(), 3u);
  EXPECT_EQ(fi.value.dacl[0].flags, 0);
  EXPECT_EQ(fi.value.dacl[2].mask, 0xA0000000u);

  auto m = sddl_to_security_descriptor(mutex);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value.dacl[0].mask, rights::generic_all);
  EXPECT_EQ(map_generic_mask(m.value.dacl[0].mask, mutant_generic_mapping), rights::mutant_all_access);

  for (const std::string& s : {folder, user_folder, file, mutex}) {
    auto sd = sddl_to_security_descriptor(s);
    ASSERT_TRUE(sd.ok()) << s;
    // Windows writes rights in bit order: "GRGX" comes back as "GXGR".
    std::string expected = s;
    if (auto at = expected.find("GRGX"); at != std::string::npos) expected.replace(at, 4, "GXGR");
    EXPECT_EQ(security_descriptor_to_sddl(sd.value), expected);
    EXPECT_EQ(sddl_to_security_descriptor(security_descriptor_to_sddl(sd.value)).value, sd.value);
  }
}

TEST(Sddl, DaclStatesAndOtherSections) {
  auto null_dacl = sddl_to_security_descriptor("O:SYD:NO_ACCESS_CONTROL");
  ASSERT_TRUE(null_dacl.ok());
  EXPECT_TRUE(null_dacl.value.dacl_present);
  EXPECT_TRUE(null_dacl.value.dacl_null);
  EXPECT_EQ(security_descriptor_to_sddl(null_dacl.value), "O:SYD:NO_ACCESS_CONTROL");

  auto empty = sddl_to_security_descriptor("D:");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.dacl_present);
  EXPECT_FALSE(empty.value.dacl_null);
  EXPECT_TRUE(empty.value.dacl.empty());
  EXPECT_EQ(empty.value.owner, "");

  auto owner_only =
      sddl_to_security_descriptor("O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  ASSERT_TRUE(owner_only.ok());
  EXPECT_FALSE(owner_only.value.dacl_present);
  EXPECT_EQ(owner_only.value.owner, sid::trusted_installer);

  // Sections in any order, deny and inherit-only ACEs, hex masks, a SACL label.
  auto mixed = sddl_to_security_descriptor(
      "D:PAI(D;OICIIO;0x500d0042;;;WD)(A;ID;0x1200a9;;;BU)G:SYO:AUS:(ML;;NW;;;HI)");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed.value.owner, sid::authenticated_users);
  EXPECT_EQ(mixed.value.dacl[0].type, ace_type::access_denied);
  EXPECT_EQ(mixed.value.dacl[0].flags,
            ace_flag::object_inherit | ace_flag::container_inherit | ace_flag::inherit_only);
  EXPECT_EQ(mixed.value.dacl[0].mask, 0x500D0042u);
  EXPECT_EQ(mixed.value.dacl[1].flags, ace_flag::inherited);
  EXPECT_TRUE(mixed.value.control_bits() & sd_control::dacl_auto_inherited);
  EXPECT_TRUE(mixed.value.control_bits() & sd_control::dacl_present);
  EXPECT_TRUE(mixed.value.sacl_present);
  EXPECT_EQ(mixed.value.sacl[0].type, ace_type::system_mandatory_label);
  EXPECT_EQ(security_descriptor_to_sddl(mixed.value),
            "O:AUG:SYD:PAI(D;OICIIO;DCDTSDWDWOGAGW;;;WD)(A;ID;0x1200a9;;;BU)S:(ML;;NW;;;HI)");
  EXPECT_EQ(security_descriptor_to_sddl(mixed.value, security_info::owner | security_info::dacl),
            "O:AUD:PAI(D;OICIIO;DCDTSDWDWOGAGW;;;WD)(A;ID;0x1200a9;;;BU)");

  auto object = sddl_to_security_descriptor("D:(OA;;CR;ab721a53-1e2f-11d0-9819-00aa0040529b;;WD)");
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object.value.dacl[0].type, ace_type::access_allowed_object);
  EXPECT_EQ(object.value.dacl[0].object_type, "ab721a53-1e2f-11d0-9819-00aa0040529b");
}

TEST(Sddl, MalformedTextAnswersWindowsCodes) {
  struct Case {
    const char* sddl;
    WinError code;
  };
  const Case cases[] = {
      {"", err::invalid_parameter},
      {"O:XXG:BA", err::invalid_sid},
      {"O:BAD:(A;;FA;;;QQ)", err::invalid_sid},
      {"D:(A;;FA;;SY)", err::invalid_acl},      // five fields
      {"D:(Z;;FA;;;SY)", err::invalid_acl},     // unknown type
      {"D:(A;QQ;FA;;;SY)", err::invalid_acl},   // unknown flag
      {"D:(A;;QQ;;;SY)", err::invalid_acl},     // unknown right
      {"D:(A;;0x1zz;;;SY)", err::invalid_acl},  // bad number
      {"D:(A;;FA;abc;;SY)", err::invalid_acl},  // object GUID on a plain ACE
      {"D:(A;;FA;;;SY", err::invalid_acl},      // unclosed
      {"D:NO_ACCESS_CONTROL(A;;FA;;;SY)", err::invalid_acl},
      {"D:X(A;;FA;;;SY)", err::invalid_security_descr},
      {"D:(A;;FA;;;SY)junk", err::invalid_security_descr},
      {"Q:BA", err::invalid_security_descr},
      {"O:BAO:SY", err::invalid_security_descr},
      {"O", err::invalid_security_descr},
  };
  for (const Case& c : cases) EXPECT_EQ(sddl_to_security_descriptor(c.sddl).error, c.code) << c.sddl;
  EXPECT_EQ(sddl_to_security_descriptor("O:BA", 2).error, err::unknown_revision);
}

TEST(Sddl, MasksFormatAsWindowsWritesThem) {
  struct Case {
    std::uint32_t mask;
    const char* text;
  };
  const Case cases[] = {
      {rights::file_all_access, "FA"},
      {rights::file_generic_read, "FR"},
      {rights::file_generic_write, "FW"},
      {rights::file_generic_execute, "FX"},
      {rights::key_all_access, "KA"},
      {0xA0000000, "GXGR"},
      {rights::generic_all, "GA"},
      {0x000F0000, "SDRCWDWO"},
      {0x1200a9, "0x1200a9"},
      {0, "0x0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_to_sddl(c.mask), c.text);
    auto sd = sddl_to_security_descriptor(std::string("D:(A;;") + c.text + ";;;SY)");
    ASSERT_TRUE(sd.ok()) << c.text;
    EXPECT_EQ(sd.value.dacl[0].mask, c.mask) << c.text;
  }
  EXPECT_EQ(map_generic_mask(0xA0000000, file_generic_mapping), 0x001200A9u);
}

}  // namespace
}  // namespace tavrin

// Registry round trips: the same expectations on every backend. Everything is
// written below a scratch key of the current user and removed afterwards.
#include "tavrin/platform/registry.h"

#include <gtest/gtest.h>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin {
namespace {

namespace reg = platform::reg;
namespace err = platform::err;
using platform::RegValue;

// Writes registry keys and values through the platform registry and reads them back, checking
// types, bytes, counts and error codes. SetUp only picks a random key name, so each case starts
// with no key and creates what it needs, by create_key or by the write helpers. The cases mix
// calls on an open key with helpers that take a root and a path, so both must see the same data.
// TearDown deletes the child and then the scratch key.
class RegistryRoundTrip : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    scratch_ = "Software\\TavrinConformance-" + platform::random().hex(6);
  }
  // Both results are dropped because a case may have deleted Child itself or never created it.
  void TearDown() override {
    auto& r = platform::registry();
    // Children first: RegDeleteKeyExW refuses a key that has subkeys.
    (void)r.delete_key(reg::hkcu, scratch_ + "\\Child", 0);  // set-up step; the case checks what matters
    (void)r.delete_key(reg::hkcu, scratch_, 0);              // set-up step; the case checks what matters
    testing::PlatformTest::TearDown();
  }
  std::string scratch_;
};

TEST_F(RegistryRoundTrip, ValuesKeepTheirExactTypeAndBytes) {
  auto& r = platform::registry();
  auto created = r.create_key(reg::hkcu, scratch_, reg::option_non_volatile, reg::key_all_access);
  ASSERT_TRUE(created.ok()) << created.error;
  // The created_new_key answer proves the values below do not come from an earlier run.
  EXPECT_EQ(created.value.disposition, reg::created_new_key);
  const platform::RegKey& key = created.value.key;

  // Empty binary data must come back as a present value with no bytes, not as a missing one. The
  // last entry gives a dword two bytes instead of four.
  const std::pair<const char*, RegValue> cases[] = {
      {"dword", reg::dword_value(0xA)},
      {"qword", reg::qword_value(0x1122334455667788ULL)},
      {"sz", reg::sz_value("Tavrin \xC3\xA9")},
      {"expand", reg::expand_sz_value("%SystemRoot%\\System32")},
      {"multi", reg::multi_sz_value({"a", "bc"})},
      {"binary", reg::binary_value({0, 1, 2, 255})},
      {"empty_binary", reg::binary_value({})},
      {"none", RegValue{reg::type_none, {7}}},
      {"dword_from_sz_bytes", RegValue{reg::type_dword, {1, 0}}},  // stored as given, never validated
  };
  // Everything is written before anything is read, so a write that disturbs an earlier value shows
  // up in the second loop.
  for (const auto& [name, value] : cases) {
    ASSERT_EQ(r.set_value(key, name, value.type, value.data), err::success) << name;
  }
  for (const auto& [name, value] : cases) {
    auto got = r.query_value(key, name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error;
    EXPECT_EQ(got.value, value) << name;
  }
  auto dword = reg::read_dword(r, reg::hkcu, scratch_, "dword");
  ASSERT_TRUE(dword.ok());
  EXPECT_EQ(dword.value, 0xAu);
  // The value exists but is a string, so the typed reader must report the type and not a missing
  // value.
  EXPECT_EQ(reg::read_dword(r, reg::hkcu, scratch_, "sz").error, err::unsupported_type);
}

TEST_F(RegistryRoundTrip, MissingKeyAndMissingValueBothAnswerNotFound) {
  auto& r = platform::registry();
  // This must run before the first write, while the key does not exist yet.
  EXPECT_EQ(r.open_key(reg::hkcu, scratch_, reg::key_read).error, err::file_not_found);
  // The helper has to create the missing key on its way, since the open below expects to find it.
  ASSERT_EQ(reg::write_dword(r, reg::hkcu, scratch_, "present", 1), err::success);
  auto key = r.open_key(reg::hkcu, scratch_, reg::key_read);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(r.query_value(key.value, "absent").error, err::file_not_found);
  EXPECT_EQ(reg::read_dword(r, reg::hkcu, scratch_ + "\\NoSuchKey", "present").error, err::file_not_found);
}

TEST_F(RegistryRoundTrip, DeleteValueAndKeyAndEnumerate) {
  auto& r = platform::registry();
  // Written before the scratch key exists, so both levels must be created. The value v belongs to
  // Child and is not among the two values counted below.
  ASSERT_EQ(reg::write_dword(r, reg::hkcu, scratch_ + "\\Child", "v", 1), err::success);
  ASSERT_EQ(reg::write_dword(r, reg::hkcu, scratch_, "b", 2), err::success);
  ASSERT_EQ(reg::write_dword(r, reg::hkcu, scratch_, "a", 1), err::success);
  auto key = r.open_key(reg::hkcu, scratch_, reg::key_all_access);
  ASSERT_TRUE(key.ok());

  auto sub = r.enum_key(key.value, 0);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub.value, "Child");
  EXPECT_EQ(r.enum_key(key.value, 1).error, err::no_more_items);
  auto info = r.query_info_key(key.value);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.subkeys, 1u);
  EXPECT_EQ(info.value.values, 2u);
  auto first = r.enum_value(key.value, 0);
  // Only success is checked, as the case does not rely on whether a or b is listed first.
  ASSERT_TRUE(first.ok());
  // With two values the valid indexes are 0 and 1, so 2 is the first past the end.
  EXPECT_EQ(r.enum_value(key.value, 2).error, err::no_more_items);

  EXPECT_EQ(r.delete_value(key.value, "a"), err::success);
  EXPECT_EQ(r.delete_value(key.value, "a"), err::file_not_found);
  EXPECT_EQ(r.delete_key(reg::hkcu, scratch_ + "\\Child", 0), err::success);
  EXPECT_EQ(r.delete_key(reg::hkcu, scratch_ + "\\Child", 0), err::file_not_found);
}

TEST_F(RegistryRoundTrip, KeyNamesAreCaseInsensitive) {
  auto& r = platform::registry();
  ASSERT_EQ(reg::write_string(r, reg::hkcu, scratch_, "Mode", "sentinel"), err::success);
  std::string upper = scratch_;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = reg::read_string(r, reg::hkcu, upper, "MODE");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, "sentinel");
}

}  // namespace
}  // namespace tavrin

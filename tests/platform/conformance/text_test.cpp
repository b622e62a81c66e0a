/*
 * Checks the path and UTF-16 helpers on fixed strings, mostly as tables of input and expected
 * output. The cases need no platform fixture, since they only pass text in and compare what comes
 * back. The path cases build on one another's rules: where the root ends decides the parent, file
 * name and components, and normal form decides how separators are spelled in the results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

// One input with the parent and file name expected for it; an empty string means there is none.
struct PathCase {
  const char* in;
  const char* parent;
  const char* name;
};

TEST(WinPath, ParentAndFilename) {
  const PathCase cases[] = {
      {"C:\\Windows\\System32\\netsh.exe", "C:\\Windows\\System32", "netsh.exe"},
      {"C:\\Windows", "C:\\", "Windows"},
      {"C:\\", "", ""},
      {"c:/users//me/", "c:\\users", "me"},
      {"\\\\server\\share\\dir\\f.txt", "\\\\server\\share\\dir", "f.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::winpath::parent(c.in), c.parent) << c.in;
    EXPECT_EQ(platform::winpath::filename(c.in), c.name) << c.in;
  }
}

// Long, device and UNC forms are split at the same root by every function:
// a root has no parent and no file name, and the parent of its first entry is
// the root with its separator.
TEST(WinPath, EveryFunctionSplitsAtTheSameRoot) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* root;
    const char* parent;
    const char* name;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\", "\\\\?\\C:\\", "C:\\", "", ""},
      {"\\\\?\\C:\\Windows", "\\\\?\\C:\\Windows", "C:\\", "\\\\?\\C:\\", "Windows"},
      {"\\\\?\\C:", "\\\\?\\C:", "C:\\", "", ""},
      {"\\\\?\\Volume{x}", "\\\\?\\Volume{x}", "\\\\?\\Volume{x}\\", "", ""},
      {"\\\\?\\Volume{x}\\", "\\\\?\\Volume{x}", "\\\\?\\Volume{x}\\", "", ""},
      {"\\\\?\\Volume{x}\\a\\b", "\\\\?\\Volume{x}\\a\\b", "\\\\?\\Volume{x}\\", "\\\\?\\Volume{x}\\a", "b"},
      {"\\\\?\\Volume{x}\\a", "\\\\?\\Volume{x}\\a", "\\\\?\\Volume{x}\\", "\\\\?\\Volume{x}\\", "a"},
      {"\\\\?\\UNC\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\a", "\\\\srv\\share\\",
       "\\\\?\\UNC\\srv\\share\\", "a"},
      {"\\\\?\\UNC\\srv\\share", "\\\\?\\UNC\\srv\\share", "\\\\srv\\share\\", "", ""},
      {"\\\\.\\C:\\x", "\\\\.\\C:\\x", "\\\\.\\C:\\", "\\\\.\\C:\\", "x"},
      {"\\\\server\\share", "\\\\server\\share", "\\\\server\\share\\", "", ""},
      {"\\\\server\\share\\", "\\\\server\\share", "\\\\server\\share\\", "", ""},
      // A drive needs a letter: "1:\" is a relative name like any other.
      {"1:\\", "1:", "", "", "1:"},
      {"1:\\a", "1:\\a", "", "1:", "a"},
      {"C:", "C:", "", "", "C:"},
      {"C:\\", "C:\\", "C:\\", "", ""},
      {"a\\b\\", "a\\b", "", "a", "b"},
  };
  using namespace platform::winpath;
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in), c.normalized) << c.in;
    EXPECT_EQ(root(c.in), c.root) << c.in;
    EXPECT_EQ(parent(c.in), c.parent) << c.in;
    EXPECT_EQ(filename(c.in), c.name) << c.in;
  }
  // Components leave the root out, so the volume, server and share names do not appear.
  EXPECT_EQ(components("\\\\?\\Volume{x}\\a\\b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(components("\\\\?\\UNC\\srv\\share\\a"), (std::vector<std::string>{"a"}));
  // A volume path has no shorter form, so its prefix stays.
  EXPECT_EQ(strip_long_prefix("\\\\?\\Volume{x}\\a"), "\\\\?\\Volume{x}\\a");
  EXPECT_EQ(drive_letter("\\\\?\\c:"), 'C');
}

// A path already in normal form comes back as it is; any other spelling of
// separators is made normal, and the drive letter reads through every form.
TEST(WinPath, NormalFormAndDriveLetter) {
  using namespace platform::winpath;
  // Two leading separators are kept and the run after them shrinks to one, so four before srv
  // become three and three stay three.
  const std::pair<const char*, const char*> normal[] = {
      {"C:\\a\\b", "C:\\a\\b"},
      {"C:\\a\\\\b", "C:\\a\\b"},
      {"C:/a//b/", "C:\\a\\b"},
      {"\\\\srv\\s", "\\\\srv\\s"},
      {"\\\\\\srv", "\\\\\\srv"},
      {"\\\\\\\\srv", "\\\\\\srv"},
      {"a\\", "a"},
      {"\\", "\\"},
      {"\\\\", "\\\\"},
      {"", ""},
      {"C:\\", "C:\\"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
  };
  for (const auto& [in, out] : normal) {
    EXPECT_EQ(normalize(in), out) << in;
    // Normalizing a result again must change nothing.
    EXPECT_EQ(normalize(out), out) << out;
  }
  // A zero character means no drive letter. After the long prefix the drive must end the text or
  // be followed by a separator, so \\?\C:x has none although c:rel has one.
  const std::pair<const char*, char> letters[] = {
      {"C:\\x", 'C'},       {"c:rel", 'C'},  {"\\\\?\\c:", 'C'},         {"//?/d:/x", 'D'},
      {"\\\\?\\C:x", '\0'}, {"/C:/x", '\0'}, {"\\\\?\\UNC\\s\\x", '\0'}, {"\\\\.\\C:\\", '\0'},
      {"1:\\", '\0'},       {"", '\0'},
  };
  for (const auto& [in, letter] : letters) {
    EXPECT_EQ(drive_letter(in), letter) << in;
    // Stripping must not change the answer. \\?\C:x therefore has to keep its prefix, or it would
    // turn into C:x and gain a letter.
    EXPECT_EQ(drive_letter(strip_long_prefix(in)), letter) << in;
  }
}

TEST(WinPath, ComparisonAndContainment) {
  using namespace platform::winpath;
  EXPECT_TRUE(iequals("C:\\Windows\\System32\\NetSh.EXE", "c:\\windows\\system32\\netsh.exe"));
  EXPECT_TRUE(is_within("\\\\?\\C:\\Program Files\\Tavrin\\x", "c:\\program files\\tavrin"));
  // Containment goes by whole components: TavrinX begins with the same characters but is a
  // sibling.
  EXPECT_FALSE(is_within("C:\\Program Files\\TavrinX", "C:\\Program Files\\Tavrin"));
  EXPECT_EQ(strip_long_prefix("\\\\?\\UNC\\srv\\share\\a"), "\\\\srv\\share\\a");
  EXPECT_EQ(strip_long_prefix("\\\\?\\C:\\"), "C:\\");
  // Stripping also normalizes, so the trailing separator goes here but stays on the bare root
  // above.
  EXPECT_EQ(strip_long_prefix("\\\\?\\C:\\Windows\\"), "C:\\Windows");
  EXPECT_EQ(join("C:\\Windows", "System32\\drivers"), "C:\\Windows\\System32\\drivers");
  EXPECT_EQ(components("C:\\a\\b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(is_single_component("file.json"));
  // Rejected are the empty name, the two dot names, both separators, a colon and a wildcard.
  for (const char* bad : {"", ".", "..", "a\\b", "a/b", "c:", "x?"})
    EXPECT_FALSE(is_single_component(bad)) << bad;
}

TEST(Utf16, RoundTripsWithTerminator) {
  // Seven ASCII characters, one unit for é and two for the pair make 10 units, so 22 bytes with
  // the terminator.
  std::string s = "Tavrin \xC3\xA9\xF0\x9F\x8E\xAE";  // é and a game controller (surrogate pair)
  auto bytes = platform::utf16::to_le_bytes(s, true);
  ASSERT_EQ(bytes.size() % 2, 0u);
  EXPECT_EQ(bytes[bytes.size() - 1], 0);
  EXPECT_EQ(bytes[bytes.size() - 2], 0);
  // The terminator must not come back as part of the text.
  EXPECT_EQ(platform::utf16::from_le_bytes(bytes), s);
  EXPECT_TRUE(platform::utf16::valid_utf8(s));
  // C3 opens a two-byte sequence, and here the second byte is absent.
  EXPECT_FALSE(platform::utf16::valid_utf8("\xC3"));
}

}  // namespace
}  // namespace tavrin

/*
 * Checks, on the simulated file system, that deleting or reading a file within a folder refuses
 * links, odd paths and folders outside a given root. A shared table of refusals drives both
 * operations: the delete must hand back the reason in its result, while the read must throw it as
 * PermissionDenied. The fixture plants the links and the files they lead to, so a test can also
 * see that the far ends survived. The remaining tests cover the read limit, a folder held open
 * against renames, and the XML reader's refusal of declarations and oversized text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_commit.h"
#include "core/safe_delete.h"
#include "core/safe_xml.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"

namespace tavrin {
namespace {

using namespace platform;
namespace ctl = platform::sim::files_control;
namespace sd = core::safe_delete;
namespace sx = core::safe_xml;
using testing::exists;
using testing::mkdirs;
using testing::put;

class SafeDeleteTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The name "..x" is an ordinary folder name that merely begins with two dots; the table uses
    // it against the root check.
    for (const char* d : {"C:\\Root", "C:\\Root\\sub", "C:\\Root\\sub\\inner", "C:\\Root\\..x", "C:\\Other",
                          "C:\\Other\\leaf"})
      mkdirs(d);
    put("C:\\Root\\sub\\f.txt", "file");
    put("C:\\Root\\g.txt", "g");
    put("C:\\Other\\leaf\\f.txt", "elsewhere");
    put("C:\\Other\\victim.txt", "victim");
    // Both junctions lead to the same f.txt in C:\Other\leaf. With mid the link lies above the
    // named folder, with jdir the named folder is itself the link, and the two give different
    // reasons.
    ASSERT_EQ(ctl::plant_junction("C:\\Root\\mid", "C:\\Other"), err::success);
    ASSERT_EQ(ctl::plant_junction("C:\\Root\\jdir", "C:\\Other\\leaf"), err::success);
    ASSERT_EQ(ctl::plant_symlink("C:\\Root\\sub\\link.txt", "C:\\Other\\victim.txt", false), err::success);
  }

  Files& fs() { return platform::files(); }
};

// An empty root selects the overload without a root, so only the folder itself and the file are
// named.
struct Case {
  std::string path, directory;
  std::optional<std::string> root;
  std::string reason;  // for a read: the refusal, "" = read
};

// Refusals shared by the delete and the read: nothing is touched.
const std::vector<Case>& refusals() {
  static const std::vector<Case> cases = {
      {"C:\\Root\\mid\\leaf\\f.txt", "C:\\Root\\mid\\leaf", "C:\\Root",
       "a folder on the way is a link or junction"},
      {"C:\\Root\\jdir\\f.txt", "C:\\Root\\jdir", std::nullopt, "the folder is a link or junction"},
      {"C:\\Root\\jdir\\f.txt", "C:\\Root\\jdir", "C:\\Root", "the folder is a link or junction"},
      {"C:\\Root\\sub\\link.txt", "C:\\Root\\sub", "C:\\Root", "not a plain file"},
      // A folder does not open as a file at all (no backup semantics), as on Windows.
      {"C:\\Root\\sub\\inner", "C:\\Root\\sub", "C:\\Root", "the file could not be opened (5)"},
      {"C:\\Root\\sub\\..\\g.txt", "C:\\Root\\sub", "C:\\Root", "the file is not directly inside its folder"},
      {"C:\\Root\\g.txt", "C:\\Root", "C:\\Root\\sub", "the folder is not under its root"},
      {"C:\\Root\\..x\\f.txt", "C:\\Root\\..x", "C:\\Root", "the folder is not under its root"},
      {"\\\\server\\share\\f.txt", "\\\\server\\share", "C:\\Root", "the folder is not under its root"},
  };
  return cases;
}

TEST_F(SafeDeleteTest, RemoveDeletesOnlyAVerifiedPlainFile) {
  // Works on a copy because the table is one static object shared with the read test. The added
  // rows are for the delete only: an absent file is plain "missing" here, while the read reports
  // an open failure with code 2.
  std::vector<Case> cases = refusals();
  cases.push_back({"C:\\Root\\sub\\none.txt", "C:\\Root\\sub", "C:\\Root", "missing"});
  cases.push_back(
      {"C:\\Root\\nothere\\f.txt", "C:\\Root\\nothere", "C:\\Root", "the folder could not be opened (2)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sd::RemoveResult r = c.root ? sd::remove_file_within(c.path, c.directory, *c.root)
                                : sd::remove_file_within(c.path, c.directory);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.reason, c.reason);
  }
  // Looks at the links' targets as well as the named paths, since a deletion that followed a link
  // would remove the far file and leave the link.
  for (const char* p : {"C:\\Root\\sub\\f.txt", "C:\\Root\\g.txt", "C:\\Other\\leaf\\f.txt",
                        "C:\\Other\\victim.txt", "C:\\Root\\sub\\link.txt", "C:\\Root\\sub\\inner"})
    EXPECT_TRUE(exists(p)) << p;

  // A reader elsewhere sharing delete does not stop the deletion; one that does not share it does.
  {
    // This handle shares reading and writing but not deletion, so the delete meets sharing
    // violation 32. The block must end before the next deletion of the same file, which is
    // expected to succeed.
    auto keep =
        fs().create_file("C:\\Root\\sub\\f.txt", file_access::generic_read,
                         file_share::read | file_share::write, nullptr, disposition::open_existing, 0);
    ASSERT_TRUE(keep.ok());
    EXPECT_EQ(sd::remove_file_within("C:\\Root\\sub\\f.txt", "C:\\Root\\sub").reason,
              "the file could not be opened (32)");
  }
  // Letter case that differs from the stored names is accepted.
  sd::RemoveResult ok = sd::remove_file_within("c:\\root\\SUB\\F.TXT", "C:\\ROOT\\sub", "c:\\Root");
  EXPECT_TRUE(ok.done);
  EXPECT_EQ(ok.reason, "");
  EXPECT_FALSE(exists("C:\\Root\\sub\\f.txt"));
  EXPECT_TRUE(sd::remove_file_within("C:\\Root\\g.txt", "C:\\Root").done);
  EXPECT_EQ(sd::remove_file_within("C:\\Root\\g.txt", "C:\\Root").reason, "missing");
}

TEST_F(SafeDeleteTest, ReadReadsOnlyAVerifiedPlainFileUpToItsLimit) {
  for (const Case& c : refusals()) {
    SCOPED_TRACE(c.path);
    try {
      if (c.root)
        sd::read_file_within(c.path, c.directory, *c.root);
      else
        sd::read_file_within(c.path, c.directory);
      // A read that succeeds is recorded without leaving the test, so the remaining rows still
      // run.
      ADD_FAILURE() << "read";
    } catch (const core::PermissionDenied& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
  try {
    sd::read_file_within("C:\\Root\\sub\\none.txt", "C:\\Root\\sub");
    FAIL();
  } catch (const core::PermissionDenied& e) {
    EXPECT_EQ(std::string(e.what()), "the file could not be opened (2)");
  }
  EXPECT_EQ(sd::read_file_within("C:\\ROOT\\Sub\\f.txt", "c:\\root\\sub", "C:\\root"), "file");

  // Exactly the default limit is accepted; the same file rewritten with one more byte is refused
  // with invalid_argument, not PermissionDenied.
  std::string big(sd::kDefaultReadLimit, 'x');
  put("C:\\Root\\sub\\big.bin", big);
  EXPECT_EQ(sd::read_file_within("C:\\Root\\sub\\big.bin", "C:\\Root\\sub").size(), sd::kDefaultReadLimit);
  put("C:\\Root\\sub\\big.bin", big + "y");
  try {
    sd::read_file_within("C:\\Root\\sub\\big.bin", "C:\\Root\\sub");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "the file is larger than expected");
  }
  // The file holds the four bytes "file", one more than the limit of 3.
  EXPECT_THROW(sd::read_file_within("C:\\Root\\sub\\f.txt", "C:\\Root\\sub", std::nullopt, 3),
               std::invalid_argument);
}

// The read is sized from the file: every size reads whole up to the limit,
// and one byte past it is refused.
TEST_F(SafeDeleteTest, ReadKeepsItsLimitAtEverySize) {
  struct Sized {
    std::size_t size, limit;
    bool read;
  };
  const std::size_t chunk = 1048576;
  // The rows sit on both sides of a limit: 4097 bytes against 4096 is refused, 1048577 against
  // 1048577 is read. A limit of 0 still admits an empty file, and the last row reads 3145735 bytes
  // in one call.
  for (const Sized& c : std::vector<Sized>{{0, 0, true},
                                           {0, 5, true},
                                           {1, 0, false},
                                           {5, 5, true},
                                           {6, 5, false},
                                           {4095, 4096, true},
                                           {4097, 4096, false},
                                           {chunk + 1, chunk + 1, true},
                                           {chunk + 2, chunk + 1, false},
                                           {3 * chunk + 7, sd::kDefaultReadLimit, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string bytes(c.size, 'x');
    // Puts a changing letter at every 997th byte, so pieces swapped, repeated or shifted would not
    // compare equal. Offset 0 gets 'a', 997 gets 'j' (997 % 26 = 9) and 1994 gets 's'.
    for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>('a' + i % 26);
    put("C:\\Root\\sub\\sized.bin", bytes);
    if (c.read) {
      FileInformation seen;
      EXPECT_EQ(
          sd::read_file_within("C:\\Root\\sub\\sized.bin", "C:\\Root\\sub", std::nullopt, c.limit, &seen),
          bytes);
      EXPECT_EQ(seen.size, c.size);
    } else {
      EXPECT_THROW(sd::read_file_within("C:\\Root\\sub\\sized.bin", "C:\\Root\\sub", std::nullopt, c.limit),
                   std::invalid_argument);
    }
  }
}

TEST_F(SafeDeleteTest, AHeldFolderFollowsLinksAndPinsItsChain) {
  {
    // Unlike the delete and the read, holding a folder accepts a junction on the way. The real
    // path names where it led, in lower case.
    sd::HeldFolder held = sd::held_folder("C:\\Root\\mid\\leaf");
    EXPECT_EQ(held.real_path(), "c:\\other\\leaf");
    // The rename fails with 32 only while the hold lives; the same call after the block succeeds.
    EXPECT_EQ(fs().move_file_ex("C:\\Other\\leaf", "C:\\Other\\moved", 0), 32u);
  }
  EXPECT_EQ(fs().move_file_ex("C:\\Other\\leaf", "C:\\Other\\moved", 0), err::success);
  // Returns "held" on success, so an unexpected hold shows up as a text mismatch in the
  // comparison.
  auto refused = [](const std::string& path) {
    try {
      sd::held_folder(path);
      return std::string("held");
    } catch (const core::PermissionDenied& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(refused("C:\\Root\\g.txt"), "not a folder");
  EXPECT_EQ(refused("C:\\Root\\none"), "the folder could not be opened (2)");
}

// --- Bounded XML ----------------------------------------------------------------

// The reader runs on the platform's XML facility.
class SafeXmlTest : public testing::SimTest {};

TEST_F(SafeXmlTest, DeclarationsAreRefusedBeforeParsing) {
  // The refusal goes by the text alone: letter case and white space after "<!" make no difference,
  // and a declaration inside a comment or CDATA section is refused too.
  const std::vector<std::string> refused = {
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ELEMENT r ANY>]><r/>",
      "<! doctype r><r/>",
      "<r><!\n\tENTITY x \"y\"></r>",
      "<r><!-- <!Entity in a comment --></r>",
      "<r><![CDATA[ <!DocType ]]></r>",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    try {
      sx::parse_document(text);
      ADD_FAILURE() << "parsed";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "XML declarations and entities are not supported");
    }
  }
  sx::Document doc = sx::parse_document("<Events><!-- note --><Event id=\"7\">ok</Event></Events>");
  EXPECT_STREQ(doc.root().name(), "Events");
  EXPECT_EQ(doc.root().child("Event").attribute("id"), "7");
  EXPECT_EQ(doc.root().child("Event").text(), "ok");
  // An absent child converts to false instead of throwing.
  EXPECT_FALSE(doc.root().child("Missing"));
  EXPECT_THROW(sx::parse_document("<r><unclosed></r>"), sx::XmlParseError);
  EXPECT_THROW(sx::parse_document(""), sx::XmlParseError);
  // Only the predefined entities exist: an undeclared one is a malformed document.
  EXPECT_THROW(sx::parse_document("<r>&nbsp;</r>"), sx::XmlParseError);
  // Predefined and numeric references are decoded: &amp; gives "&" and &#66; gives "B".
  EXPECT_EQ(sx::parse_document("<r a=\"&lt;&#x41;\">&amp;&#66;</r>").root().text(), "&B");
}

TEST_F(SafeXmlTest, TheSizeLimitCountsCharacters) {
  // The tags "<r>" and "</r>" take 7 characters, so the result has exactly the length asked for. A
  // value below 7 would wrap the unsigned subtraction.
  auto document = [](std::size_t chars) { return "<r>" + std::string(chars - 7, 'a') + "</r>"; };
  EXPECT_STREQ(sx::parse_document(document(sx::MAX_CHARS)).root().name(), "r");
  try {
    sx::parse_document(document(sx::MAX_CHARS + 1));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "XML document exceeds the supported size");
  }
  // "é" is one character in two bytes.
  EXPECT_STREQ(sx::parse_document("<r>\xc3\xa9</r>", 8).root().name(), "r");
  // One "é" makes 8 characters in 9 bytes and passes a limit of 8; two make 9 characters and are
  // refused.
  EXPECT_THROW(sx::parse_document("<r>\xc3\xa9\xc3\xa9</r>", 8), std::invalid_argument);
}

}  // namespace
}  // namespace tavrin

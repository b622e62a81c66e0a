// Conformance of the version-information library: version.dll only by its
// absolute System32 path; a System32 module carries a version resource whose
// fixed file information, translation and string table read back through
// VerQueryValueW; a missing file, a file that is no module and a node the block
// does not hold are errors, never a value.
#include "tavrin/platform/file_version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/platform_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

// Copies the bytes rather than casting a pointer, so the offset need not be aligned. There is no
// bounds check: off + 4 must not exceed b.size(), which is why callers assert the size of the data
// before they read from it.
std::uint32_t dword_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + off, sizeof v);  // little-endian on every target
  return v;
}

class FileVersionConformance : public testing::PlatformTest {
 protected:
  // Runs before each case and leaves lib_ non-null for the body. A skip or a failed assertion in
  // here makes GoogleTest pass over the case body, so the cases use lib_ without checking it.
  void SetUp() override {
    testing::PlatformTest::SetUp();
    // These pointers must be checked before the accessors below are used, since a backend may
    // leave a facility unset.
    if (!current().file_version || !current().known_folders || !current().files)
      GTEST_SKIP() << "file_version is not built on this backend yet";
    auto dir = known_folders().get_system_directory();
    ASSERT_TRUE(dir.ok()) << dir.error;
    system32_ = dir.value;
    dll_ = winpath::join(dir.value, "version.dll");
    auto lib = file_version().load_library(dll_);
    ASSERT_TRUE(lib.ok()) << lib.error;
    lib_ = lib.value;
  }
  // Asks for the size first, then reads a block of exactly that size. ASSERT macros cannot be used
  // in a function that returns a value, so a failure is recorded with EXPECT and an empty vector
  // comes back; the caller must check for empty before querying.
  std::vector<std::uint8_t> block_of(const std::string& path) {
    auto size = lib_->get_file_version_info_size(path);
    EXPECT_TRUE(size.ok()) << path << ": " << size.error;
    if (!size.ok()) return {};
    auto block = lib_->get_file_version_info(path, size.value);
    EXPECT_TRUE(block.ok()) << path << ": " << block.error;
    return block.ok() ? block.value : std::vector<std::uint8_t>{};
  }
  std::string system32_;
  std::string dll_;
  std::shared_ptr<VersionLibrary> lib_;
};

TEST_F(FileVersionConformance, LoadsOnlyByAbsolutePath) {
  // A bare name is refused as a bad parameter, while an absolute path to nothing gives
  // mod_not_found. The two errors show that the name was rejected for its form and not because a
  // search found no file.
  EXPECT_EQ(file_version().load_library("version.dll").error, err::invalid_parameter);
  EXPECT_EQ(file_version().load_library(winpath::join(system32_, "tavrin-no-such-version.dll")).error,
            err::mod_not_found);
  EXPECT_TRUE(winpath::iequals(lib_->path(), dll_)) << lib_->path();
}

TEST_F(FileVersionConformance, ASystemModuleCarriesItsFixedInfoTranslationAndStrings) {
  const std::vector<std::uint8_t> block = block_of(dll_);
  ASSERT_FALSE(block.empty());

  // A lone backslash asks for the root of the block, the fixed-size binary structure, so the
  // answer is data and not text.
  auto fixed = lib_->ver_query_value(block, "\\");
  ASSERT_TRUE(fixed.ok()) << fixed.error;
  EXPECT_FALSE(fixed.value.is_text);
  // Must stay an ASSERT: the reads below take offsets inside this structure and dword_at does not
  // check them.
  ASSERT_GE(fixed.value.data.size(), fixed_file_info::size);
  EXPECT_EQ(dword_at(fixed.value.data, 0), fixed_file_info::signature);
  const std::uint32_t ms = dword_at(fixed.value.data, fixed_file_info::file_version_ms_offset);
  const std::uint32_t ls = dword_at(fixed.value.data, fixed_file_info::file_version_ls_offset);
  EXPECT_NE(ms | ls, 0u) << "a system module has a file version";

  auto translation = lib_->ver_query_value(block, "\\VarFileInfo\\Translation");
  ASSERT_TRUE(translation.ok()) << translation.error;
  ASSERT_GE(translation.value.data.size(), 4u);
  // The translation is a list of pairs of 16-bit words, language then code page; only the first
  // pair is used. Bytes 09 04 B0 04 read as 0x04B00409: the low half 0409 is the language and the
  // high half 04b0 the code page, giving the table name "040904b0".
  const std::uint32_t pair = dword_at(translation.value.data, 0);
  // Eight hex digits and the terminator. Both halves are at most 0xFFFF, so %04x never prints more
  // than four digits for either.
  char table[9];
  std::snprintf(table, sizeof table, "%04x%04x", pair & 0xFFFF, pair >> 16);
  // Keys compare ignoring case, so the table's name may be given in either.
  auto file_version_text =
      lib_->ver_query_value(block, std::string("\\StringFileInfo\\") + table + "\\FileVersion");
  ASSERT_TRUE(file_version_text.ok()) << table << ": " << file_version_text.error;
  EXPECT_TRUE(file_version_text.value.is_text);
  EXPECT_FALSE(file_version_text.value.text.empty());
  // The terminator that ends the string in the resource must not be counted into the text.
  EXPECT_EQ(file_version_text.value.text.find('\0'), std::string::npos);

  EXPECT_FALSE(lib_->ver_query_value(block, "\\StringFileInfo\\no-such-table\\FileVersion").ok());
  EXPECT_FALSE(lib_->ver_query_value(block, "\\NoSuchBlock").ok());
  // A size of 0 cannot hold the block, and the call has to report that instead of returning an
  // empty success.
  EXPECT_EQ(lib_->get_file_version_info(dll_, 0).error, err::insufficient_buffer);
}

TEST_F(FileVersionConformance, AMissingFileOrOneThatIsNoModuleHasNoVersion) {
  auto missing = lib_->get_file_version_info_size(winpath::join(system32_, "tavrin-no-such-file.exe"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error, err::file_not_found);

  auto temp = known_folders().get_temp_path();
  ASSERT_TRUE(temp.ok());
  // The random part keeps parallel or repeated runs apart, and create_new below fails rather than
  // overwrite a file that happens to have the name.
  const std::string text = winpath::join(temp.value, "TavrinVersion-" + random().hex(8) + ".exe");
  {
    // Opened without any sharing, so the handle has to close at the end of this block before the
    // version query can read the file.
    auto h = files().create_file(text, file_access::generic_write, file_share::none, nullptr,
                                 disposition::create_new, file_attr::normal);
    ASSERT_TRUE(h.ok()) << h.error;
    const std::string body = "not a module, just text\r\n";
    ASSERT_TRUE(files().write_file(h.value, body.data(), static_cast<std::uint32_t>(body.size())).ok());
  }
  auto none = lib_->get_file_version_info_size(text);
  EXPECT_FALSE(none.ok());
  // Windows names the fault as a bad image or a missing resource.
  EXPECT_TRUE(none.error == err::bad_exe_format || none.error == 11 ||
              none.error == err::resource_data_not_found || none.error == err::resource_type_not_found)
      << none.error;
  (void)files().delete_file(text);  // set-up step; the case checks what matters
}

}  // namespace
}  // namespace tavrin::platform

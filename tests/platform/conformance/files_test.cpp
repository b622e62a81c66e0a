// Conformance of the file facility: the same expectations for the sim and for
// the real API. Every case works in its own folder below the temporary folder
// and removes it again.
#include "tavrin/platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

// Gives each case a fresh, randomly named folder in base_ and the helpers to work in it. Handles
// close when they leave scope, which is why the cases wrap them in blocks: a handle still open
// would change the sharing, deletion and clean-up results that follow.
class FilesConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (!current().files || !current().known_folders)
      GTEST_SKIP() << "files are not built on this backend yet";
    auto temp = known_folders().get_temp_path();
    ASSERT_TRUE(temp.ok());
    // Set only after the skip and the assertion above, so a non-empty base_ tells TearDown that
    // there may be a folder to remove.
    base_ = winpath::join(temp.value, "TavrinConformance-" + random().hex(8));
    ASSERT_EQ(fs().create_directory(base_, nullptr), err::success);
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed. The test for empty keeps remove_tree from
    // being started on a path that was never chosen.
    if (!base_.empty()) remove_tree(base_);
    testing::PlatformTest::TearDown();
  }
  // Works depth first, because a folder can be removed only once it is empty. Read-only is cleared
  // before each deletion, since a read-only file refuses to be deleted and some cases leave one
  // behind. The recursion relies on list_directory leaving out "." and ".."; the cases that
  // compare a whole listing hold it to that.
  void remove_tree(const std::string& path) {
    auto entries = fs().list_directory(path);
    if (entries.ok()) {
      for (const auto& e : entries.value) {
        std::string p = winpath::join(path, e.name);
        (void)fs().set_file_attributes(p, file_attr::normal);  // set-up step; the case checks what matters
        if (e.attributes & file_attr::directory)
          remove_tree(p);
        else
          (void)fs().delete_file(p);  // set-up step; the case checks what matters
      }
    }
    (void)fs().remove_directory(path);  // set-up step; the case checks what matters
  }
  Files& fs() { return files(); }
  std::string at(const std::string& name) const { return winpath::join(base_, name); }

  // Defaults to a new file, open for reading and writing, that others may only read. The parameter
  // named disposition does not hide the namespace, as a name before :: is looked up only among
  // namespaces and types. A failed open is recorded but does not stop the case.
  FileHandle create(const std::string& path, std::uint32_t disposition = disposition::create_new,
                    std::uint32_t access = file_access::generic_read | file_access::generic_write,
                    std::uint32_t share = file_share::read) {
    auto h = fs().create_file(path, access, share, nullptr, disposition, file_attr::normal);
    EXPECT_TRUE(h.ok()) << path << ": " << h.error;
    return std::move(h.value);
  }
  // Writes at the handle's current position and expects every byte to be taken. The ASSERT leaves
  // only this helper, so the calling case goes on after a failure.
  void write(const FileHandle& h, const std::string& text) {
    auto w = fs().write_file(h, text.data(), static_cast<std::uint32_t>(text.size()));
    ASSERT_TRUE(w.ok()) << w.error;
    EXPECT_EQ(w.value, text.size());
  }
  // Returns the whole content, read in pieces of up to 256 bytes until a read yields 0. It shares
  // only reading, so a handle still open for writing makes the open fail. That failure comes back
  // as text such as "<error 32>", which makes the caller's comparison fail and show the code.
  std::string read_all(const std::string& path) {
    auto h = fs().create_file(path, file_access::generic_read, file_share::read, nullptr,
                              disposition::open_existing, 0);
    if (!h.ok()) return "<error " + std::to_string(h.error) + ">";
    std::string out;
    char buf[256];
    for (;;) {
      auto r = fs().read_file(h.value, buf, sizeof buf);
      if (!r.ok() || r.value == 0) break;
      out.append(buf, r.value);
    }
    return out;
  }

  std::string base_;
};

TEST_F(FilesConformance, CreateWriteReadAndDispositions) {
  std::string path = at("data.txt");
  {
    FileHandle h = create(path);
    write(h, "hello");
    EXPECT_EQ(fs().flush_file_buffers(h), err::success);
    auto info = fs().get_file_information(h);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value.size, 5u);
    EXPECT_EQ(info.value.number_of_links, 1u);
    // Held without write or delete sharing: another writer is refused.
    EXPECT_EQ(fs().create_file(path, file_access::generic_write, file_share::all, nullptr,
                               disposition::open_existing, 0)
                  .error,
              err::sharing_violation);
  }
  EXPECT_EQ(read_all(path), "hello");
  // The name is taken, so create_new fails. For files this is file_exists; a folder that is
  // already there gives already_exists instead.
  EXPECT_EQ(fs().create_file(path, file_access::generic_write, 0, nullptr, disposition::create_new, 0).error,
            err::file_exists);
  bool existed = false;
  {
    // open_always opens an existing file without emptying it and reports through the last argument
    // that it was there.
    auto h = fs().create_file(path, file_access::generic_read | file_access::generic_write, 0, nullptr,
                              disposition::open_always, 0, &existed);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(existed);
    // Origin 2 counts from the end and the call returns the new position, so moving by 0 also
    // yields the size: 5 for "hello".
    auto end = fs().set_file_pointer(h.value, 0, 2);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end.value, 5u);
    write(h.value, " world");
    // Appending made 11 bytes, "hello world". Going back to position 5 (origin 0 is the start) and
    // setting the end there cuts the file to "hello" again.
    ASSERT_TRUE(fs().set_file_pointer(h.value, 5, 0).ok());
    EXPECT_EQ(fs().set_end_of_file(h.value), err::success);
  }
  EXPECT_EQ(read_all(path), "hello");
  {
    auto ro = fs().create_file(path, file_access::generic_read, file_share::read, nullptr,
                               disposition::open_existing, 0);
    ASSERT_TRUE(ro.ok());
    // Writing is refused because of the access this handle was opened with; the file itself is not
    // read-only.
    EXPECT_EQ(fs().write_file(ro.value, "x", 1).error, err::access_denied);
  }
  EXPECT_EQ(fs().create_file(at("missing.txt"), file_access::generic_read, 0, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::file_not_found);
  // Here the parent folder is missing, which is a different error from a missing file in an
  // existing folder.
  EXPECT_EQ(fs().create_file(at("no-folder\\x.txt"), file_access::generic_read, 0, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::path_not_found);
  // A folder opens only with backup semantics.
  EXPECT_EQ(fs().create_file(base_, file_access::generic_read, file_share::all, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::access_denied);
  EXPECT_TRUE(fs().create_file(base_, file_access::folder_hold, file_share::all, nullptr,
                               disposition::open_existing, file_flag::backup_semantics)
                  .ok());
}

TEST_F(FilesConformance, RenameMoveCopyDeleteAndAttributes) {
  {
    // Renaming through a handle needs delete access on it, so the helper's default access would
    // not do.
    FileHandle h = create(at("first.tmp"), disposition::create_new,
                          file_access::generic_write | file_access::delete_, file_share::read);
    write(h, "one");
    // Renamed by handle within its folder; the handle follows the file.
    ASSERT_EQ(fs().set_rename_information(h, false, nullptr, "First.txt"), err::success);
    auto final_path = fs().get_final_path_name(h);
    ASSERT_TRUE(final_path.ok()) << final_path.error;
    // The final path carries the long-path prefix \\?\. The file name is compared exactly, to show
    // that the new spelling was stored, and the full path without regard to case once the prefix
    // is stripped.
    EXPECT_EQ(final_path.value.rfind("\\\\?\\", 0), 0u) << final_path.value;
    EXPECT_EQ(winpath::filename(final_path.value), "First.txt");
    EXPECT_TRUE(winpath::iequals(winpath::strip_long_prefix(final_path.value), at("First.txt")))
        << final_path.value;
  }
  { write(create(at("second.txt")), "two"); }
  // The file is now stored as "First.txt", so the lower-case name also checks that lookup ignores
  // case. Without replace_existing the move must leave both files alone.
  EXPECT_EQ(fs().move_file_ex(at("first.txt"), at("second.txt"), 0), err::already_exists);
  ASSERT_EQ(fs().move_file_ex(at("first.txt"), at("second.txt"), move_flag::replace_existing), err::success);
  EXPECT_EQ(read_all(at("second.txt")), "one");
  EXPECT_EQ(fs().get_file_attributes(at("first.txt")).error, err::file_not_found);

  // The last argument means fail if the target exists, so the same call succeeds once and then
  // gives file_exists.
  EXPECT_EQ(fs().copy_file(at("second.txt"), at("copy.txt"), true), err::success);
  EXPECT_EQ(fs().copy_file(at("second.txt"), at("copy.txt"), true), err::file_exists);
  EXPECT_EQ(read_all(at("copy.txt")), "one");

  // A read-only file is neither deleted nor opened for writing.
  ASSERT_EQ(fs().set_file_attributes(at("copy.txt"), file_attr::readonly | file_attr::hidden), err::success);
  auto attrs = fs().get_file_attributes(at("copy.txt"));
  ASSERT_TRUE(attrs.ok());
  // Masked because a file system may set further bits, such as archive, that this case does not
  // fix.
  EXPECT_EQ(attrs.value.attributes & (file_attr::readonly | file_attr::hidden | file_attr::directory),
            file_attr::readonly | file_attr::hidden);
  EXPECT_EQ(attrs.value.size, 3u);
  EXPECT_EQ(fs().delete_file(at("copy.txt")), err::access_denied);
  if (!testing::under_wine()) {  // Wine keeps read-only as Unix mode bits, which do not stop root
    EXPECT_EQ(fs().create_file(at("copy.txt"), file_access::generic_write, 0, nullptr,
                               disposition::open_existing, 0)
                  .error,
              err::access_denied);
  }
  // Lifting read-only is what lets the deletion below succeed where the one above was denied.
  ASSERT_EQ(fs().set_file_attributes(at("copy.txt"), file_attr::normal), err::success);
  EXPECT_EQ(fs().delete_file(at("copy.txt")), err::success);

  // Deletion on close, and folders that must be empty first.
  ASSERT_EQ(fs().create_directory(at("sub"), nullptr), err::success);
  EXPECT_EQ(fs().create_directory(at("sub"), nullptr), err::already_exists);
  {
    FileHandle h = create(at("sub\\gone.txt"), disposition::create_new,
                          file_access::generic_write | file_access::delete_, file_share::delete_);
    // The file is only marked here and goes when its last handle closes. Until the end of this
    // block its entry still fills the folder, so remove_directory answers dir_not_empty.
    ASSERT_EQ(fs().set_disposition_information(h, true), err::success);
    EXPECT_EQ(fs().remove_directory(at("sub")), err::dir_not_empty);
  }
  EXPECT_EQ(fs().get_file_attributes(at("sub\\gone.txt")).error, err::file_not_found);
  auto listed = fs().list_directory(base_);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  // Names are folded and sorted because neither their case nor the order of the listing is
  // promised. The exact comparison also shows that first.txt and copy.txt are gone and that no "."
  // or ".." is listed.
  for (const auto& e : listed.value) names.push_back(winpath::fold(e.name));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{winpath::fold("second.txt"), winpath::fold("sub")}));
  EXPECT_EQ(fs().remove_directory(at("sub")), err::success);
  // Listing a folder that is gone gives path_not_found, whereas asking for the attributes of a
  // missing file gives file_not_found.
  EXPECT_EQ(fs().list_directory(at("sub")).error, err::path_not_found);
}

TEST_F(FilesConformance, SecurityDescriptorsRoundTrip) {
  auto tok = tokens().open_process_token(token_access::query);
  ASSERT_TRUE(tok.ok());
  std::string me = tokens().convert_sid_to_string_sid(tokens().get_token_user(tok.value).value).value;
  // D:P is a protected access list, one that takes no entries from the parent folder. It grants
  // SYSTEM and Administrators full access and the current user read access; the user's SID is put
  // in at run time since it differs per machine.
  auto wanted = sddl_to_security_descriptor("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + me + ")");
  ASSERT_TRUE(wanted.ok());

  { create(at("guarded.txt")); }
  // Only the part named by the flag is written, so the owner and group of the file stay as they
  // are.
  ASSERT_EQ(fs().set_file_security(at("guarded.txt"), security_info::dacl, wanted.value), err::success);
  auto back = fs().get_file_security(at("guarded.txt"), security_info::dacl);
  ASSERT_TRUE(back.ok()) << back.error;
  // Wine derives a file's DACL from its Unix mode bits; only the calls are checked there.
  const bool faithful = !testing::under_wine();
  if (faithful) {
    EXPECT_TRUE(back.value.dacl_protected());
    EXPECT_EQ(back.value.dacl, wanted.value.dacl) << security_descriptor_to_sddl(back.value);
  }

  // A folder made with an explicit descriptor carries it, and a handle reads the same.
  SecurityAttributes sa;
  sa.descriptor = wanted.value;
  ASSERT_EQ(fs().create_directory(at("locked"), &sa), err::success);
  // The owner is requested as well, although the descriptor given at creation named none: the
  // system must have filled one in, which is checked below on every backend.
  auto dir = fs().get_file_security(at("locked"), security_info::dacl | security_info::owner);
  ASSERT_TRUE(dir.ok()) << dir.error;
  if (faithful) {
    EXPECT_EQ(dir.value.dacl, wanted.value.dacl) << security_descriptor_to_sddl(dir.value);
  }
  EXPECT_FALSE(dir.value.owner.empty());
  // read_control is enough to read a descriptor through a handle, and backup_semantics is needed
  // because the target is a folder.
  auto h = fs().create_file(at("locked"), file_access::read_control, file_share::all, nullptr,
                            disposition::open_existing, file_flag::backup_semantics);
  ASSERT_TRUE(h.ok()) << h.error;
  auto by_handle = fs().get_security_info(h.value, security_info::dacl);
  ASSERT_TRUE(by_handle.ok()) << by_handle.error;
  // Compared with what the path query returned and not with the wanted list, so the check also
  // holds under Wine, where the wanted list may not survive.
  EXPECT_EQ(by_handle.value.dacl, dir.value.dacl);
}

// An owner given at creation (O:BA, as the program's protected folders and
// files are made) is the owner read back. Wine keeps no descriptor of a file:
// it answers one made from the file's Unix owner (which it maps to the token
// user) and mode bits, so there the case reports what it read and stops.
TEST_F(FilesConformance, AnOwnerGivenAtCreationIsReadBack) {
  auto tok = tokens().open_process_token(token_access::query);
  ASSERT_TRUE(tok.ok());
  const std::string me = tokens().convert_sid_to_string_sid(tokens().get_token_user(tok.value).value).value;
  // OICI makes files and subfolders inherit each entry. The user gets read and execute (GRGX) and
  // does not appear as owner, so an owner equal to the token user can be told apart from the one
  // asked for.
  auto wanted =
      sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;" + me + ")");
  ASSERT_TRUE(wanted.ok());
  constexpr const char* kAdministrators = "S-1-5-32-544";
  // Confirms that the parser turns the alias BA into the full SID, the form in which owners are
  // compared below. If this failed, the later comparisons would say nothing about the file system.
  ASSERT_EQ(wanted.value.owner, kAdministrators);
  SecurityAttributes sa;
  sa.descriptor = wanted.value;
  ASSERT_EQ(fs().create_directory(at("owned"), &sa), err::success);
  {
    // The file is given the same descriptor explicitly and does not depend on what it would
    // inherit from the folder.
    auto h = fs().create_file(at("owned\\record.json"), file_access::generic_write, file_share::none, &sa,
                              disposition::create_new, file_attr::normal);
    ASSERT_TRUE(h.ok()) << h.error;
  }
  // Collects the descriptor of each entry read so far, parted by "; ", so that a skip or failure
  // message shows them together.
  std::string seen;
  for (const char* name : {"owned", "owned\\record.json"}) {
    auto sd = fs().get_file_security(at(name), security_info::owner | security_info::dacl);
    ASSERT_TRUE(sd.ok()) << name << ": " << sd.error;
    seen += std::string(seen.empty() ? "" : "; ") + name + ": " + security_descriptor_to_sddl(sd.value);
    // Under Wine a different owner ends the case at the first entry that shows it; elsewhere the
    // same difference is a failure.
    if (testing::under_wine() && sd.value.owner != kAdministrators)
      GTEST_SKIP() << "Wine keeps no owner given at creation (the token user is " << me << "): " << seen;
    EXPECT_EQ(sd.value.owner, kAdministrators) << seen;
  }
  // Stores the descriptors in the test report, so they can be read after a passing run too.
  RecordProperty("owners", seen);
}

TEST_F(FilesConformance, PlainEntriesAreNoReparsePoints) {
  { create(at("plain.txt")); }
  for (const std::string& path : {at("plain.txt"), base_}) {
    // backup_semantics lets the same call open the folder as well as the file. open_reparse_point
    // opens the entry itself, where a link would otherwise be followed and its target examined.
    auto h = fs().create_file(path, file_access::read_attributes, file_share::all, nullptr,
                              disposition::open_existing,
                              file_flag::backup_semantics | file_flag::open_reparse_point);
    ASSERT_TRUE(h.ok()) << path << ": " << h.error;
    auto tag = fs().get_attribute_tag(h.value);
    ASSERT_TRUE(tag.ok()) << tag.error;
    // The pair holds the attributes first and the reparse tag second; a plain entry has neither
    // the attribute bit nor a tag.
    EXPECT_EQ(tag.value.first & file_attr::reparse_point, 0u) << path;
    EXPECT_EQ(tag.value.second, 0u) << path;
    EXPECT_EQ(fs().get_reparse_point(h.value).error, err::not_a_reparse_point) << path;
  }
  auto listed = fs().list_directory(base_);
  ASSERT_TRUE(listed.ok());
  // Exactly one entry also makes the index below valid, hence ASSERT.
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].reparse_tag, 0u);
}

TEST_F(FilesConformance, BasicInformationHasTheTimesAndAChangeTimeThatFollowsEveryChange) {
  const std::string path = at("basic.txt");
  {
    FileHandle h = create(path);
    write(h, "one");
    // Both queries use one open handle with no change in between, so the times they share must
    // agree exactly.
    auto info = fs().get_file_information(h);
    auto basic = fs().get_file_basic_info(h);
    ASSERT_TRUE(info.ok() && basic.ok()) << info.error << " " << basic.error;
    EXPECT_EQ(basic.value.creation_time, info.value.creation_time);
    EXPECT_EQ(basic.value.last_access_time, info.value.last_access_time);
    EXPECT_EQ(basic.value.last_write_time, info.value.last_write_time);
    EXPECT_EQ(basic.value.attributes, info.value.attributes);
    EXPECT_NE(basic.value.change_time, 0u);
  }
  // Opens the file anew for each reading and closes it again, so times are taken after the
  // previous writer has closed. Being a lambda that returns a value it can only use EXPECT; after
  // a failed open the error is passed on as a failed result.
  auto basic_of = [&] {
    auto h = fs().create_file(path, file_access::read_attributes, file_share::all, nullptr,
                              disposition::open_existing, 0);
    EXPECT_TRUE(h.ok()) << h.error;
    auto b = h.ok() ? fs().get_file_basic_info(h.value) : Result<FileBasicInfo>::failure(h.error);
    EXPECT_TRUE(b.ok()) << b.error;
    return b.value;
  };
  // The file times tick with the system clock; each change comes well after the last.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
  const FileBasicInfo created = basic_of();
  // The comparisons below demand strictly later times. With a clock that ticks about every 16 ms,
  // 60 ms covers several ticks; without the wait two changes could get the same time.
  pause();
  {
    auto w = fs().create_file(path, file_access::generic_write, file_share::read, nullptr,
                              disposition::open_existing, 0);
    ASSERT_TRUE(w.ok()) << w.error;
    // Writing starts at position 0, so "two" replaces "one" and the size stays 3. The times have
    // to move even though the size does not.
    write(w.value, "two");
  }
  const FileBasicInfo written = basic_of();
  EXPECT_GT(written.change_time, created.change_time);
  EXPECT_GT(written.last_write_time, created.last_write_time);
  pause();
  ASSERT_EQ(fs().set_file_attributes(path, file_attr::readonly), err::success);
  const FileBasicInfo marked = basic_of();
  // Changing attributes counts as a change but not as a write: the change time moves and the last
  // write time stays. Code that looks for any alteration therefore has to compare the change time.
  EXPECT_GT(marked.change_time, written.change_time);
  EXPECT_EQ(marked.last_write_time, written.last_write_time);
  EXPECT_NE(marked.attributes & file_attr::readonly, 0u);
}

TEST_F(FilesConformance, NtCreateFileStaysInsideTheHeldFolder) {
  // Names passed to nt_create_file are resolved against this handle and not against a path, so the
  // folder must stay open for the whole case.
  auto folder = fs().create_file(base_, file_access::folder_hold, file_share::all, nullptr,
                                 disposition::open_existing, file_flag::backup_semantics);
  ASSERT_TRUE(folder.ok()) << folder.error;
  // synchronize is required along with the synchronous option below; NtCreateFile rejects that
  // option without it.
  const std::uint32_t access = file_access::generic_write | file_access::synchronize;
  const std::uint32_t options = nt_option::non_directory_file | nt_option::synchronous_io_nonalert;
  {
    auto made = fs().nt_create_file(folder.value, "child.txt", access, file_attr::normal, file_share::read,
                                    nt_disposition::create, options);
    ASSERT_TRUE(made.ok()) << made.error;
    write(made.value, "in");
  }
  EXPECT_EQ(read_all(at("child.txt")), "in");
  // The same name in capitals collides with child.txt. This call reports already_exists, where
  // create_file with create_new reports file_exists.
  EXPECT_EQ(fs().nt_create_file(folder.value, "CHILD.TXT", access, file_attr::normal, file_share::all,
                                nt_disposition::create, options)
                .error,
            err::already_exists);
  EXPECT_EQ(fs().nt_create_file(folder.value, "missing.txt", access, 0, file_share::all, nt_disposition::open,
                                options)
                .error,
            err::file_not_found);
  // A name with a separator is refused for its form, as invalid_name and not path_not_found, so a
  // call can reach only direct children of the held folder.
  EXPECT_EQ(fs().nt_create_file(folder.value, "a\\b.txt", access, 0, file_share::all, nt_disposition::create,
                                options)
                .error,
            err::invalid_name);
}

// The system drive's root names its volume by a GUID path; a root without its
// trailing backslash is no mount point name.
TEST_F(FilesConformance, DriveRootAnswersItsVolumeGuidPath) {
  auto sys = known_folders().get_system_directory();
  ASSERT_TRUE(sys.ok()) << sys.error;
  ASSERT_GE(sys.value.size(), 3u);
  // The first three characters are the drive root: "C:\" from "C:\Windows\System32".
  const std::string root = sys.value.substr(0, 3);
  auto name = fs().get_volume_name_for_volume_mount_point(root);
  ASSERT_TRUE(name.ok()) << root << ": " << name.error;
  const std::string& v = name.value;
  const std::string head = "\\\\?\\Volume{";
  // The head is 11 characters, the GUID 36 and the closing brace with its backslash 2, so 49 in
  // all. This is an ASSERT because the substrings below depend on the length.
  ASSERT_EQ(v.size(), head.size() + 36 + 2) << v;
  EXPECT_EQ(v.compare(0, head.size(), head), 0) << v;
  EXPECT_EQ(v.substr(v.size() - 2), "}\\") << v;
  const std::string guid = v.substr(head.size(), 36);
  // A GUID is written as groups of 8, 4, 4, 4 and 12 hex digits, which puts the dashes at 8, 13,
  // 18 and 23: 32 digits and 4 dashes make 36. The cast is needed because isxdigit is undefined
  // for negative char values.
  for (std::size_t i = 0; i < guid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(guid[i], '-') << v;
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(guid[i]))) << v;
  }
  // Asking twice must give the same name, since it identifies the volume and is not made up per
  // call.
  auto again = fs().get_volume_name_for_volume_mount_point(root);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value, v);
  // Two characters leave "C:" without its backslash.
  EXPECT_FALSE(fs().get_volume_name_for_volume_mount_point(root.substr(0, 2)).ok());
}

// The system drive's root names its file system; a drive that does not exist
// is refused.
TEST_F(FilesConformance, DriveRootAnswersItsFileSystemName) {
  auto sys = known_folders().get_system_directory();
  ASSERT_TRUE(sys.ok()) << sys.error;
  ASSERT_GE(sys.value.size(), 3u);
  const std::string root = sys.value.substr(0, 3);
  auto info = fs().get_volume_information(root);
  // The name of the file system is not fixed here, as it depends on how the drive was formatted;
  // it must only be present and stay the same when asked again, as must the serial number.
  ASSERT_TRUE(info.ok()) << root << ": " << info.error;
  EXPECT_FALSE(info.value.file_system_name.empty());
  EXPECT_GT(info.value.max_component_length, 0u);
  auto again = fs().get_volume_information(root);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.file_system_name, info.value.file_system_name);
  EXPECT_EQ(again.value.serial_number, info.value.serial_number);
  // This expects that the machine running the case has no drive Q:.
  EXPECT_FALSE(fs().get_volume_information("Q:\\").ok());
}

}  // namespace
}  // namespace tavrin::platform

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"

namespace tavrin {
namespace {

using namespace platform;
namespace ctl = platform::sim::files_control;

using testing::kOtherUserSid;
using testing::kProfileUserSid;

class FilesTest : public testing::SimTest {
 protected:
  Files& fs() { return platform::files(); }

  // A folder handle as the link-safe layer opens one: on the entry itself.
  FileHandle hold(const std::string& path, std::uint32_t share) {
    auto r = fs().create_file(path, file_access::folder_hold, share, nullptr, disposition::open_existing,
                              file_flag::backup_semantics | file_flag::open_reparse_point);
    EXPECT_TRUE(r.ok()) << path << " error " << r.error;
    return std::move(r.value);
  }

  void write(const std::string& path, const std::string& text) {
    auto h = fs().create_file(path, file_access::generic_write, file_share::read, nullptr,
                              disposition::create_always, file_attr::normal);
    ASSERT_TRUE(h.ok()) << path << " error " << h.error;
    auto n = fs().write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size()));
    ASSERT_TRUE(n.ok());
  }

  std::string read(const std::string& path) {
    auto h = fs().create_file(path, file_access::generic_read, file_share::all, nullptr,
                              disposition::open_existing, 0);
    if (!h.ok()) return "<error " + std::to_string(h.error) + ">";
    std::string out;
    char buf[256];
    while (true) {
      auto n = fs().read_file(h.value, buf, sizeof buf);
      if (!n.ok() || n.value == 0) break;
      out.append(buf, n.value);
    }
    return out;
  }

  std::uint32_t attrs(const std::string& path) {
    auto a = fs().get_file_attributes(path);
    return a.ok() ? a.value.attributes : file_attr::invalid;
  }

  void mkdir(const std::string& path) {
    ASSERT_EQ(fs().create_directory(path, nullptr), err::success) << path;
  }

  static SecurityAttributes sa(const std::string& sddl) {
    auto sd = sddl_to_security_descriptor(sddl);
    EXPECT_TRUE(sd.ok()) << sddl;
    return SecurityAttributes{sd.value, false};
  }
};

// --- Security descriptors ------------------------------------------------------

TEST_F(FilesTest, DescriptorsFromEachFormReadBackWithTheirOwnerAndAces) {
  const std::string folder = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const std::string user_folder = folder + "(A;OICI;GRGX;;;" + kOtherUserSid + ")";
  const std::string file = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + kOtherUserSid + ")";
  const std::string mutex = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
  mkdir("C:\\Program Files\\Tavrin Recovery");

  struct Case {
    std::string path;
    std::string sddl;
    bool is_file;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Tavrin Recovery\\a", folder, false},
      {"C:\\Program Files\\Tavrin Recovery\\b", user_folder, false},
      {"C:\\Program Files\\Tavrin Recovery\\c", mutex, false},
      {"C:\\Program Files\\Tavrin Recovery\\d.json", file, true},
  };
  for (const Case& c : cases) {
    SecurityAttributes attrs = sa(c.sddl);
    if (c.is_file) {
      auto h =
          fs().create_file(c.path, file_access::generic_read | file_access::generic_write, file_share::none,
                           &attrs, disposition::create_new, file_flag::open_reparse_point);
      ASSERT_TRUE(h.ok()) << h.error;
      // Also readable through the open handle.
      auto by_handle = fs().get_security_info(h.value, security_info::owner | security_info::dacl);
      ASSERT_TRUE(by_handle.ok());
      EXPECT_EQ(by_handle.value.dacl, attrs.descriptor->dacl);
    } else {
      ASSERT_EQ(fs().create_directory(c.path, &attrs), err::success) << c.path;
    }
    auto got = fs().get_file_security(c.path, security_info::owner | security_info::dacl);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(got.value.owner, sid::builtin_administrators) << c.path;
    EXPECT_TRUE(got.value.dacl_present);
    EXPECT_FALSE(got.value.dacl_null);
    EXPECT_TRUE(got.value.dacl_protected());
    EXPECT_EQ(got.value.dacl, attrs.descriptor->dacl) << c.path;
    EXPECT_EQ(got.value.group, "") << "group not asked for";
  }

  // An existing folder answers 183 and keeps its own descriptor; so does a file.
  SecurityAttributes other = sa("O:" + kOtherUserSid + "D:(A;;FA;;;WD)");
  EXPECT_EQ(fs().create_directory(cases[0].path, &other), err::already_exists);
  EXPECT_EQ(fs().get_file_security(cases[0].path, security_info::owner).value.owner,
            sid::builtin_administrators);
  EXPECT_EQ(fs().create_file(cases[3].path, file_access::generic_write, 0, &other, disposition::create_new, 0)
                .error,
            err::file_exists);

  // Another process on the machine sees the same descriptors.
  sim().reopen();
  EXPECT_EQ(platform::files().get_file_security(cases[1].path, security_info::dacl).value.dacl,
            sa(user_folder).descriptor->dacl);
}

TEST_F(FilesTest, StockFoldersHaveStockDescriptorsAndNewEntriesInherit) {
  auto root = fs().get_file_security("C:\\", security_info::owner | security_info::dacl);
  ASSERT_TRUE(root.ok());
  bool au_add_subdir = false;
  for (const Ace& a : root.value.dacl)
    if (a.sid == sid::authenticated_users && !(a.flags & ace_flag::inherit_only))
      au_add_subdir = a.mask == 0x4;
  EXPECT_TRUE(au_add_subdir);

  EXPECT_EQ(fs().get_file_security("C:\\Program Files", security_info::owner).value.owner,
            sid::trusted_installer);
  EXPECT_EQ(fs().get_file_security("C:\\Users\\Alex", security_info::owner).value.owner, kProfileUserSid);
  EXPECT_EQ(fs().get_file_security("C:\\Users\\Alex\\AppData\\Local", security_info::owner).value.owner,
            kProfileUserSid);

  // A folder made in Program Files by the elevated process: owned by
  // Administrators, with inherited entries only (the CREATOR OWNER entry
  // becomes one for the owner, generic rights mapped).
  mkdir("C:\\Program Files\\Contoso");
  auto sd = fs().get_file_security("C:\\Program Files\\Contoso", security_info::owner | security_info::dacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd.value.owner, sid::builtin_administrators);
  ASSERT_FALSE(sd.value.dacl.empty());
  for (const Ace& a : sd.value.dacl) EXPECT_TRUE(a.flags & ace_flag::inherited);
  bool owner_full = false;
  for (const Ace& a : sd.value.dacl)
    if (a.sid == sid::builtin_administrators && !(a.flags & ace_flag::inherit_only))
      owner_full = owner_full || a.mask == rights::file_all_access;
  EXPECT_TRUE(owner_full);

  // A file made outside the file layer inherits too (from its folder).
  std::ofstream(ctl::host_path("C:\\Program Files\\Contoso") + "/outside.txt") << "x";
  auto f = fs().get_file_security("C:\\Program Files\\Contoso\\outside.txt", security_info::dacl);
  ASSERT_TRUE(f.ok());
  for (const Ace& a : f.value.dacl) EXPECT_EQ(a.flags, ace_flag::inherited);

  // A descriptor that cannot be read answers 5.
  ASSERT_EQ(ctl::set_descriptor_unreadable("C:\\Program Files\\Contoso", true), err::success);
  EXPECT_EQ(fs().get_file_security("C:\\Program Files\\Contoso", security_info::owner).error,
            err::access_denied);
}

// --- Share modes ---------------------------------------------------------------

TEST_F(FilesTest, AHeldFolderCannotBeRenamedOrRemoved) {
  mkdir("C:\\Data");
  mkdir("C:\\Data\\Sub");
  {
    FileHandle sub = hold("C:\\Data\\Sub", file_share::read | file_share::write);
    FileHandle data = hold("C:\\Data", file_share::read | file_share::write);
    EXPECT_EQ(fs().move_file_ex("C:\\Data\\Sub", "C:\\Data\\Moved", 0), err::sharing_violation);
    EXPECT_EQ(fs().remove_directory("C:\\Data\\Sub"), err::sharing_violation);
    EXPECT_EQ(fs().move_file_ex("C:\\Data", "C:\\Elsewhere", 0), err::sharing_violation);
    // Renaming by handle needs DELETE access, which the holds refuse to share.
    auto del = fs().create_file("C:\\Data\\Sub", file_access::delete_, file_share::all, nullptr,
                                disposition::open_existing, file_flag::backup_semantics);
    EXPECT_EQ(del.error, err::sharing_violation);
    // A read-only hold still lets files be renamed into the folder.
    write("C:\\Data\\x.tmp", "x");
    EXPECT_EQ(fs().move_file_ex("C:\\Data\\x.tmp", "C:\\Data\\Sub\\x.txt", move_flag::replace_existing),
              err::success);
    // Another process on the machine is refused too.
    sim().reopen();
    EXPECT_EQ(platform::files().remove_directory("C:\\Data\\Sub"), err::sharing_violation);
    EXPECT_EQ(platform::files().move_file_ex("C:\\Data\\Sub", "C:\\Data\\Moved", 0), err::sharing_violation);
  }
  EXPECT_EQ(platform::files().move_file_ex("C:\\Data\\Sub", "C:\\Data\\Moved", 0), err::success);
  EXPECT_EQ(attrs("C:\\Data\\Moved\\x.txt") & file_attr::directory, 0u);
}

TEST_F(FilesTest, AWritersHoldRefusesRenamesIntoTheFolder) {
  mkdir("C:\\Data");
  write("C:\\a.txt", "a");
  FileHandle data = hold("C:\\Data", file_share::read);
  // Windows opens a rename's destination folder for writing.
  EXPECT_EQ(fs().move_file_ex("C:\\a.txt", "C:\\Data\\a.txt", move_flag::replace_existing),
            err::sharing_violation);
  // A file made inside it, renamed by handle with a bare name, is not refused.
  auto tmp = fs().nt_create_file(data, "t.tmp",
                                 rights::file_generic_write | file_access::delete_ | file_access::synchronize,
                                 file_attr::normal, file_share::read, nt_disposition::create,
                                 nt_option::non_directory_file | nt_option::synchronous_io_nonalert);
  ASSERT_TRUE(tmp.ok()) << tmp.error;
  EXPECT_EQ(fs().set_rename_information(tmp.value, true, nullptr, "final.txt"), err::success);
  auto fp = fs().get_final_path_name(tmp.value);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp.value, "\\\\?\\C:\\Data\\final.txt");
  data.close();
  EXPECT_EQ(fs().move_file_ex("C:\\a.txt", "C:\\Data\\a.txt", move_flag::replace_existing), err::success);
}

TEST_F(FilesTest, ATargetHeldWithoutDeleteSharingRefusesAReplaceUntilReleased) {
  mkdir("C:\\Data");
  write("C:\\Data\\target.json", "old");
  write("C:\\Data\\new.tmp", "new");
  auto reader =
      fs().create_file("C:\\Data\\target.json", file_access::generic_read,
                       file_share::read | file_share::write, nullptr, disposition::open_existing, 0);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(fs().move_file_ex("C:\\Data\\new.tmp", "C:\\Data\\target.json", move_flag::replace_existing),
            err::sharing_violation);
  auto tmp = fs().create_file("C:\\Data\\new.tmp", file_access::delete_ | file_access::generic_read,
                              file_share::read, nullptr, disposition::open_existing, 0);
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(fs().set_rename_information(tmp.value, true, nullptr, "target.json"), err::sharing_violation);
  reader.value.close();
  EXPECT_EQ(fs().set_rename_information(tmp.value, true, nullptr, "target.json"), err::success);
  EXPECT_EQ(read("C:\\Data\\target.json"), "new");
  // Without replace-if-exists an existing target stays.
  write("C:\\Data\\other.tmp", "other");
  EXPECT_EQ(fs().move_file_ex("C:\\Data\\other.tmp", "C:\\Data\\target.json", 0), err::already_exists);
}

TEST_F(FilesTest, ShareModesBetweenOpens) {
  write("C:\\f.txt", "x");
  struct Case {
    std::uint32_t first_access, first_share, second_access, second_share;
    WinError expect;
  };
  const Case cases[] = {
      {file_access::generic_read, file_share::read, file_access::generic_read, file_share::read,
       err::success},
      {file_access::generic_read, file_share::read, file_access::generic_write, file_share::all,
       err::sharing_violation},
      {file_access::generic_write, file_share::all, file_access::generic_read, file_share::read,
       err::sharing_violation},
      {file_access::generic_read, file_share::none, file_access::read_attributes, file_share::none,
       err::success},
      {file_access::delete_, file_share::read, file_access::generic_read, file_share::read,
       err::sharing_violation},
      {file_access::generic_read, file_share::all, file_access::delete_, file_share::all, err::success},
  };
  for (const Case& c : cases) {
    auto a =
        fs().create_file("C:\\f.txt", c.first_access, c.first_share, nullptr, disposition::open_existing, 0);
    ASSERT_TRUE(a.ok());
    auto b = fs().create_file("C:\\f.txt", c.second_access, c.second_share, nullptr,
                              disposition::open_existing, 0);
    EXPECT_EQ(b.error, c.expect) << std::hex << c.first_access << " " << c.second_access;
  }
  ASSERT_EQ(ctl::inject_sharing_violation("C:\\f.txt", 1), err::success);
  EXPECT_EQ(fs().delete_file("C:\\f.txt"), err::sharing_violation);
  EXPECT_EQ(fs().delete_file("C:\\f.txt"), err::success);
}

// --- Reparse points ------------------------------------------------------------

TEST_F(FilesTest, AJunctionInsideAPathIsSeenAsAReparsePointAndNotFollowed) {
  mkdir("C:\\Target");
  write("C:\\Target\\secret.txt", "secret");
  mkdir("C:\\Data");
  ASSERT_EQ(ctl::plant_junction("C:\\Data\\Link", "C:\\Target"), err::success);

  EXPECT_EQ(attrs("C:\\Data\\Link"), file_attr::directory | file_attr::reparse_point);
  FileHandle data = hold("C:\\Data", file_share::read);
  auto link = fs().nt_create_file(data, "link", file_access::folder_hold, 0, file_share::read,
                                  nt_disposition::open, nt_option::folder_open);
  ASSERT_TRUE(link.ok()) << link.error;
  auto info = fs().get_file_information(link.value);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.attributes & (file_attr::directory | file_attr::reparse_point),
            file_attr::directory | file_attr::reparse_point);
  // Relative to the junction's own entry there is nothing: it was not followed.
  EXPECT_EQ(fs().nt_create_file(link.value, "secret.txt", file_access::generic_read, 0, file_share::read,
                                nt_disposition::open, nt_option::non_directory_file)
                .error,
            err::file_not_found);
  auto tag = fs().get_attribute_tag(link.value);
  EXPECT_EQ(tag.value.second, reparse_tag::mount_point);
  auto rp = fs().get_reparse_point(link.value);
  ASSERT_TRUE(rp.ok());
  EXPECT_EQ(rp.value.print_name, "C:\\Target");
  EXPECT_EQ(fs().get_reparse_point(data).error, err::not_a_reparse_point);

  // Path opens follow it, as Windows does, and the final path shows the target.
  EXPECT_EQ(read("C:\\Data\\Link\\secret.txt"), "secret");
  auto followed = fs().create_file("C:\\data\\link", file_access::folder_hold, file_share::all, nullptr,
                                   disposition::open_existing, file_flag::backup_semantics);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(fs().get_final_path_name(followed.value).value, "\\\\?\\C:\\Target");
  auto listing = fs().list_directory("C:\\Data");
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing.value.size(), 1u);
  EXPECT_EQ(listing.value[0].name, "Link");
  EXPECT_EQ(listing.value[0].reparse_tag, reparse_tag::mount_point);
}

// An entry's record longer than most (a link to a long path) reads back whole.
TEST_F(FilesTest, ALinkToALongPathKeepsItsWholeTarget) {
  mkdir("C:\\Data");
  std::string target = "C:\\Nowhere";
  for (char c = 'a'; c < 'g'; ++c) target += "\\" + std::string(200, c);
  ASSERT_EQ(ctl::plant_symlink("C:\\Data\\far", target, false), err::success);
  EXPECT_EQ(attrs("C:\\Data\\far") & file_attr::reparse_point, file_attr::reparse_point);
  auto link = fs().create_file("C:\\Data\\far", file_access::read_attributes, file_share::all, nullptr,
                               disposition::open_existing, file_flag::open_reparse_point);
  ASSERT_TRUE(link.ok()) << link.error;
  auto rp = fs().get_reparse_point(link.value);
  ASSERT_TRUE(rp.ok()) << rp.error;
  EXPECT_EQ(rp.value.print_name, target);
}

TEST_F(FilesTest, LinksOfEveryKind) {
  mkdir("C:\\Data");
  write("C:\\Data\\real.txt", "real");
  mkdir("C:\\Other");
  ASSERT_EQ(ctl::plant_symlink("C:\\Data\\file-link", "C:\\Data\\real.txt", false), err::success);
  ASSERT_EQ(ctl::plant_symlink("C:\\Data\\rel-link", "real.txt", false, true), err::success);
  ASSERT_EQ(ctl::plant_symlink("C:\\Data\\dir-link", "C:\\Other", true), err::success);
  ASSERT_EQ(ctl::plant_symlink("C:\\Data\\dangling", "C:\\Nowhere\\x.txt", false), err::success);
  ASSERT_EQ(ctl::plant_reparse_point("C:\\Data\\cloud.txt", 0x9000001A, false), err::success);
  ASSERT_EQ(ctl::plant_hard_link("C:\\Data\\hard.txt", "C:\\Data\\real.txt"), err::success);
  ASSERT_EQ(ctl::plant_mount_point("C:\\Data\\mnt", "C:\\Other"), err::success);

  EXPECT_EQ(attrs("C:\\Data\\file-link") & (file_attr::reparse_point | file_attr::directory),
            file_attr::reparse_point);
  EXPECT_EQ(attrs("C:\\Data\\dir-link"), file_attr::reparse_point | file_attr::directory);
  EXPECT_EQ(read("C:\\Data\\file-link"), "real");
  EXPECT_EQ(read("C:\\Data\\rel-link"), "real");
  EXPECT_EQ(read("C:\\Data\\hard.txt"), "real");
  // A dangling link exists as an entry; its target does not.
  EXPECT_NE(attrs("C:\\Data\\dangling"), file_attr::invalid);
  EXPECT_EQ(fs().create_file("C:\\Data\\dangling", file_access::generic_write, 0, nullptr,
                             disposition::create_new, 0)
                .error,
            err::file_exists);
  EXPECT_EQ(fs().create_file("C:\\Data\\dangling", file_access::generic_read, 0, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::path_not_found);
  // Other reparse points open as themselves.
  auto cloud = fs().create_file("C:\\Data\\cloud.txt", file_access::generic_read, file_share::read, nullptr,
                                disposition::open_existing, 0);
  ASSERT_TRUE(cloud.ok());
  EXPECT_EQ(fs().get_attribute_tag(cloud.value).value.second, 0x9000001Au);

  auto hard = fs().create_file("C:\\Data\\hard.txt", file_access::read_attributes, file_share::all, nullptr,
                               disposition::open_existing, 0);
  EXPECT_EQ(fs().get_file_information(hard.value).value.number_of_links, 2u);

  // Deleting a link removes the link, never its target.
  EXPECT_EQ(fs().delete_file("C:\\Data\\file-link"), err::success);
  EXPECT_EQ(fs().remove_directory("C:\\Data\\dir-link"), err::success);
  EXPECT_EQ(read("C:\\Data\\real.txt"), "real");
  EXPECT_EQ(attrs("C:\\Other"), file_attr::directory);
}

TEST_F(FilesTest, AReplacingRenameReplacesALinkAndNeverFollowsIt) {
  mkdir("C:\\Data");
  write("C:\\Elsewhere.txt", "victim");
  write("C:\\Data\\keep.txt", "old");
  ASSERT_EQ(ctl::plant_symlink("C:\\Data\\store.json", "C:\\Elsewhere.txt", false), err::success);
  ASSERT_EQ(ctl::plant_hard_link("C:\\Data\\hard.json", "C:\\Data\\keep.txt"), err::success);

  FileHandle data = hold("C:\\Data", file_share::read);
  for (const char* target : {"store.json", "hard.json"}) {
    auto tmp =
        fs().nt_create_file(data, std::string(target) + ".0123456789abcdef.tmp",
                            rights::file_generic_write | file_access::delete_ | file_access::synchronize,
                            file_attr::normal, file_share::read, nt_disposition::create,
                            nt_option::non_directory_file | nt_option::synchronous_io_nonalert);
    ASSERT_TRUE(tmp.ok()) << tmp.error;
    ASSERT_TRUE(fs().write_file(tmp.value, "new", 3).ok());
    EXPECT_EQ(fs().flush_file_buffers(tmp.value), err::success);
    EXPECT_EQ(fs().set_rename_information(tmp.value, true, nullptr, target), err::success);
  }
  data.close();
  EXPECT_EQ(attrs("C:\\Data\\store.json") & file_attr::reparse_point, 0u);
  EXPECT_EQ(read("C:\\Data\\store.json"), "new");
  EXPECT_EQ(read("C:\\Elsewhere.txt"), "victim");
  EXPECT_EQ(read("C:\\Data\\hard.json"), "new");
  EXPECT_EQ(read("C:\\Data\\keep.txt"), "old");
}

TEST_F(FilesTest, AFolderHeldWithWriteSharingCanBeTurnedIntoAJunctionInPlace) {
  mkdir("C:\\Data");
  mkdir("C:\\Data\\Leaf");
  mkdir("C:\\Target");
  {
    FileHandle writer = hold("C:\\Data\\Leaf", file_share::read);
    EXPECT_EQ(ctl::make_junction_in_place("C:\\Data\\Leaf", "C:\\Target"), err::sharing_violation);
  }
  FileHandle reader = hold("C:\\Data\\Leaf", file_share::read | file_share::write);
  auto before = fs().get_file_information(reader);
  EXPECT_EQ(before.value.attributes, file_attr::directory);
  ASSERT_EQ(ctl::make_junction_in_place("C:\\Data\\Leaf", "C:\\Target"), err::success);
  auto after = fs().get_file_information(reader);
  EXPECT_EQ(after.value.attributes, file_attr::directory | file_attr::reparse_point);

  write("C:\\Target\\f.txt", "x");
  mkdir("C:\\Full");
  write("C:\\Full\\g.txt", "y");
  EXPECT_EQ(ctl::make_junction_in_place("C:\\Full", "C:\\Target"), err::dir_not_empty);
}

// --- Handle-relative opens -----------------------------------------------------

TEST_F(FilesTest, RelativeOpensAnswerWindowsCodes) {
  mkdir("C:\\Data");
  mkdir("C:\\Data\\Sub");
  write("C:\\Data\\file.txt", "x");
  auto root = fs().create_file("C:\\", file_access::folder_hold, file_share::read, nullptr,
                               disposition::open_existing,
                               file_flag::backup_semantics | file_flag::open_reparse_point);
  ASSERT_TRUE(root.ok()) << root.error;
  EXPECT_EQ(fs().get_final_path_name(root.value).value, "\\\\?\\C:\\");
  auto data = fs().nt_create_file(root.value, "DATA", file_access::folder_hold, 0, file_share::read,
                                  nt_disposition::open, nt_option::folder_open);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(fs().get_final_path_name(data.value).value, "\\\\?\\C:\\Data");

  struct Case {
    const char* name;
    std::uint32_t disposition;
    std::uint32_t options;
    WinError expect;
  };
  const std::uint32_t dir_create = nt_option::folder_open | nt_option::directory_file;
  const Case cases[] = {
      {"missing", nt_disposition::open, nt_option::folder_open, err::file_not_found},
      {"sub", nt_disposition::create, dir_create, err::already_exists},
      {"file.txt", nt_disposition::open, nt_option::folder_open | nt_option::directory_file,
       err::not_a_directory},
      {"Sub", nt_disposition::open, nt_option::non_directory_file, err::access_denied},
      {"a\\b", nt_disposition::open, nt_option::folder_open, err::invalid_name},
      {"..", nt_disposition::open, nt_option::folder_open, err::invalid_name},
      {"file.txt", nt_disposition::open, nt_option::folder_open, err::success},
      {"New", nt_disposition::create, dir_create, err::success},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fs().nt_create_file(data.value, c.name, file_access::folder_hold, file_attr::directory,
                                  file_share::read, c.disposition, c.options)
                  .error,
              c.expect)
        << c.name;
  EXPECT_EQ(attrs("C:\\Data\\New"), file_attr::directory);

  // A folder opens by path only with backup semantics; a missing level is 3.
  EXPECT_EQ(fs().create_file("C:\\Data", file_access::folder_hold, file_share::read, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::access_denied);
  EXPECT_EQ(fs().create_file("C:\\Nope\\x.txt", file_access::generic_read, 0, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::path_not_found);
  EXPECT_EQ(fs().create_file("C:\\Data\\nope.txt", file_access::generic_read, 0, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::file_not_found);
}

TEST_F(FilesTest, DispositionDeletesWhenTheLastHandleCloses) {
  mkdir("C:\\Data");
  write("C:\\Data\\t.tmp", "x");
  auto h = fs().create_file("C:\\Data\\t.tmp", file_access::delete_ | file_access::generic_write,
                            file_share::read, nullptr, disposition::open_existing, 0);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(fs().set_disposition_information(h.value, true), err::success);
  // Delete pending: the name stays until the close, but nobody may open it.
  EXPECT_NE(attrs("C:\\Data\\t.tmp"), file_attr::invalid);
  EXPECT_EQ(fs().create_file("C:\\Data\\t.tmp", file_access::read_attributes, file_share::all, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::access_denied);
  h.value.close();
  EXPECT_EQ(fs().get_file_attributes("C:\\Data\\t.tmp").error, err::file_not_found);

  // Without DELETE access, and for a folder that has entries, it is refused.
  write("C:\\Data\\u.txt", "x");
  auto plain = fs().create_file("C:\\Data\\u.txt", file_access::generic_read, file_share::all, nullptr,
                                disposition::open_existing, 0);
  EXPECT_EQ(fs().set_disposition_information(plain.value, true), err::access_denied);
  auto folder = fs().create_file("C:\\Data", file_access::delete_, file_share::all, nullptr,
                                 disposition::open_existing, file_flag::backup_semantics);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(fs().set_disposition_information(folder.value, true), err::dir_not_empty);

  // FILE_FLAG_DELETE_ON_CLOSE.
  {
    auto doc =
        fs().create_file("C:\\Data\\v.txt", file_access::generic_write | file_access::delete_,
                         file_share::none, nullptr, disposition::create_new, file_flag::delete_on_close);
    ASSERT_TRUE(doc.ok());
  }
  EXPECT_EQ(fs().get_file_attributes("C:\\Data\\v.txt").error, err::file_not_found);
}

TEST_F(FilesTest, FlushFailuresAreInjectable) {
  auto h = fs().create_file("C:\\f.txt", file_access::generic_write, 0, nullptr, disposition::create_new, 0);
  ASSERT_TRUE(h.ok());
  ctl::fail_flushes(1, 1117);
  EXPECT_EQ(fs().flush_file_buffers(h.value), 1117u);
  EXPECT_EQ(fs().flush_file_buffers(h.value), err::success);
  auto ro = fs().create_file("C:\\f.txt", file_access::generic_read, file_share::all, nullptr,
                             disposition::open_existing, 0);
  EXPECT_EQ(ro.error, err::sharing_violation);  // the writer shares nothing
}

// --- Plain path operations -----------------------------------------------------

TEST_F(FilesTest, PlainPathOperations) {
  mkdir("C:\\Data");
  write("C:\\Data\\Mixed Case.TXT", "one");
  EXPECT_EQ(read("c:\\data\\mixed case.txt"), "one");

  // Read-only files refuse writes and deletes until the attribute is cleared.
  ASSERT_EQ(fs().set_file_attributes("C:\\Data\\mixed case.txt", file_attr::readonly), err::success);
  EXPECT_EQ(attrs("C:\\Data\\Mixed Case.TXT"), file_attr::readonly);
  EXPECT_EQ(fs().delete_file("C:\\Data\\Mixed Case.TXT"), err::access_denied);
  EXPECT_EQ(fs().create_file("C:\\Data\\Mixed Case.TXT", file_access::generic_write, 0, nullptr,
                             disposition::open_existing, 0)
                .error,
            err::access_denied);
  ASSERT_EQ(fs().set_file_attributes("C:\\Data\\Mixed Case.TXT", file_attr::normal), err::success);

  EXPECT_EQ(fs().copy_file("C:\\Data\\Mixed Case.TXT", "C:\\Data\\copy.txt", true), err::success);
  EXPECT_EQ(fs().copy_file("C:\\Data\\Mixed Case.TXT", "C:\\Data\\copy.txt", true), err::file_exists);
  EXPECT_EQ(read("C:\\Data\\copy.txt"), "one");
  write("C:\\Data\\two.txt", "two");
  EXPECT_EQ(fs().move_file_ex("C:\\Data\\two.txt", "C:\\Data\\COPY.txt", move_flag::replace_existing),
            err::success);
  EXPECT_EQ(read("C:\\Data\\copy.txt"), "two");
  EXPECT_EQ(fs().move_file_ex("C:\\Data\\missing", "C:\\Data\\x", 0), err::file_not_found);
  EXPECT_EQ(fs().move_file_ex("C:\\Data\\COPY.txt", "Q:\\x", 0), err::path_not_found);
  EXPECT_EQ(fs().move_file_ex("C:\\Data\\COPY.txt", "D:\\x", 0), err::not_same_device);
  EXPECT_EQ(fs().move_file_ex("C:\\Data\\COPY.txt", "D:\\x", move_flag::copy_allowed), err::success);
  EXPECT_EQ(read("D:\\x"), "two");
  EXPECT_EQ(fs().move_file_ex("D:\\x", "C:\\Data\\COPY.txt", move_flag::copy_allowed), err::success);

  auto list = fs().list_directory("C:\\Data");
  ASSERT_TRUE(list.ok());
  std::set<std::string> names;
  for (const auto& e : list.value) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"COPY.txt", "Mixed Case.TXT"}));
  EXPECT_EQ(fs().list_directory("C:\\Nope").error, err::path_not_found);
  EXPECT_EQ(fs().list_directory("C:\\Data\\COPY.txt").error, err::not_a_directory);

  auto info = fs().get_file_attributes("C:\\Data\\COPY.txt");
  EXPECT_EQ(info.value.size, 3u);
  EXPECT_GT(info.value.last_write_time, 0u);

  // Times set through a handle read back by path, in FILETIME ticks.
  {
    auto h = fs().create_file("C:\\Data\\COPY.txt", file_access::write_attributes, file_share::all, nullptr,
                              disposition::open_existing, 0);
    ASSERT_TRUE(h.ok());
    const std::uint64_t created = 133000000000000000ULL, written = 133100000000000000ULL;
    ASSERT_EQ(fs().set_file_time(h.value, &created, nullptr, &written), err::success);
    auto t = fs().get_file_attributes("C:\\Data\\COPY.txt");
    EXPECT_EQ(t.value.creation_time, created);
    EXPECT_EQ(t.value.last_write_time, written);
  }

  EXPECT_EQ(fs().remove_directory("C:\\Data"), err::dir_not_empty);
  EXPECT_EQ(fs().delete_file("C:\\Data"), err::access_denied);
  EXPECT_EQ(fs().create_directory("C:\\Nope\\Deeper", nullptr), err::path_not_found);
}

TEST_F(FilesTest, ExclusiveAppendFileWithoutDeleteSharing) {
  mkdir("C:\\Logs");
  auto h = fs().create_file("C:\\Logs\\crash.txt", file_access::append_data | file_access::synchronize,
                            file_share::read, nullptr, disposition::create_new, file_attr::normal);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(fs().write_file(h.value, "ab", 2).ok());
  ASSERT_EQ(fs().set_file_pointer(h.value, 0, 0).value, 0u);
  ASSERT_TRUE(fs().write_file(h.value, "cd", 2).ok());  // appended whatever the pointer says
  EXPECT_EQ(read("C:\\Logs\\crash.txt"), "abcd");
  EXPECT_EQ(fs().create_file("C:\\Logs\\crash.txt", file_access::append_data, file_share::all, nullptr,
                             disposition::create_new, 0)
                .error,
            err::file_exists);
  EXPECT_EQ(fs().delete_file("C:\\Logs\\crash.txt"), err::sharing_violation);
}

// --- Access checks -------------------------------------------------------------

TEST_F(FilesTest, TheProcessTokenDecidesWhatItMayChange) {
  mkdir("C:\\Program Files\\Contoso");
  write("C:\\Program Files\\Contoso\\state.json", "admin");
  ASSERT_TRUE(platform::sim::set_elevated(sim().root(), false));
  sim().reopen();
  Files& f = platform::files();
  // Read and execute only, for Users, below Program Files.
  EXPECT_EQ(f.create_directory("C:\\Program Files\\Other", nullptr), err::access_denied);
  EXPECT_EQ(f.create_file("C:\\Program Files\\Contoso\\new.json", file_access::generic_write, 0, nullptr,
                          disposition::create_new, 0)
                .error,
            err::access_denied);
  EXPECT_EQ(f.create_file("C:\\Program Files\\Contoso\\state.json", file_access::generic_write, 0, nullptr,
                          disposition::open_existing, 0)
                .error,
            err::access_denied);
  EXPECT_EQ(f.delete_file("C:\\Program Files\\Contoso\\state.json"), err::access_denied);
  EXPECT_EQ(read("C:\\Program Files\\Contoso\\state.json"), "admin");
  EXPECT_TRUE(f.get_file_security("C:\\Program Files\\Contoso", security_info::owner).ok());
  // The user's own profile is the user's.
  EXPECT_EQ(f.create_directory("C:\\Users\\Alex\\AppData\\Local\\Tavrin", nullptr), err::success);
  EXPECT_EQ(f.get_file_security("C:\\Users\\Alex\\AppData\\Local\\Tavrin", security_info::owner).value.owner,
            kProfileUserSid);
  write("C:\\Users\\Alex\\AppData\\Local\\Tavrin\\a.json", "user");
  EXPECT_EQ(f.move_file_ex("C:\\Users\\Alex\\AppData\\Local\\Tavrin\\a.json",
                           "C:\\Users\\Alex\\AppData\\Local\\Tavrin\\b.json", 0),
            err::success);
  EXPECT_EQ(f.move_file_ex("C:\\Users\\Alex\\AppData\\Local\\Tavrin\\b.json",
                           "C:\\Program Files\\Contoso\\b.json", 0),
            err::access_denied);
  // Only an elevated administrator may make Administrators the owner.
  SecurityAttributes protected_folder = sa("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(f.create_directory("C:\\Users\\Alex\\AppData\\Local\\Tavrin\\p", &protected_folder),
            err::invalid_owner);
  // A deny entry wins over the allow entries after it.
  auto sd = sddl_to_security_descriptor("O:BAD:P(D;;FA;;;WD)(A;;FA;;;" + kProfileUserSid + ")");
  ASSERT_EQ(ctl::set_descriptor("C:\\Users\\Alex\\AppData\\Local\\Tavrin\\b.json", sd.value), err::success);
  EXPECT_EQ(read("C:\\Users\\Alex\\AppData\\Local\\Tavrin\\b.json"), "<error 5>");
}

}  // namespace
}  // namespace tavrin

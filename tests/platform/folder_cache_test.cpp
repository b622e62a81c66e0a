// The sim keeps what its path walks learned of folders (listings, descriptors,
// attributes) between calls; these cases show that a change another process
// makes -- through its own sim platform or straight on the host -- is seen at
// the very next call, however soon it comes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin {
namespace {

using namespace platform;
namespace ctl = platform::sim::files_control;

using testing::in_other_process;
using testing::kProfileUserSid;

class FolderCacheTest : public testing::SimTest {
 protected:
  Files& fs() { return platform::files(); }

  std::uint32_t attrs(const std::string& path) {
    auto a = fs().get_file_attributes(path);
    return a.ok() ? a.value.attributes : file_attr::invalid;
  }

  std::string owner(const std::string& path) {
    auto sd = fs().get_file_security(path, security_info::owner);
    return sd.ok() ? sd.value.owner : "<error " + std::to_string(sd.error) + ">";
  }
};

TEST_F(FolderCacheTest, ChangesByAnotherSimulatedProcessAreSeenAtTheNextCall) {
  std::string error;
  auto other = platform::sim::make_platform({sim().root()}, &error);
  ASSERT_TRUE(other) << error;
  Files& theirs = *other->files;
  auto owned_by = [](const std::string& sid) {
    auto sd =
        sddl_to_security_descriptor(std::string("O:") + sid + "G:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_TRUE(sd.ok());
    SecurityAttributes sa;
    sa.descriptor = sd.value;
    return sa;
  };
  const SecurityAttributes by_user = owned_by(kProfileUserSid), by_admins = owned_by("BA");
  ASSERT_EQ(fs().create_directory("C:\\Cache", nullptr), err::success);
  // Each round looks first (so the walk keeps the folders), then the other
  // process changes them, then the next look must show the change.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(fs().create_directory("C:\\Cache\\A", &by_user), err::success);
    ASSERT_EQ(fs().create_directory("C:\\Cache\\A\\B", nullptr), err::success);
    EXPECT_EQ(owner("C:\\Cache\\A"), kProfileUserSid);
    EXPECT_EQ(attrs("C:\\Cache\\A\\B"), file_attr::directory);

    // Attributes and the descriptor of a folder on the way.
    ASSERT_EQ(theirs.set_file_attributes("C:\\Cache\\A", file_attr::hidden), err::success);
    EXPECT_EQ(attrs("C:\\Cache\\A"), file_attr::hidden | file_attr::directory);
    ASSERT_EQ(theirs.set_file_security("C:\\Cache\\A", security_info::owner, *by_admins.descriptor),
              err::success);
    EXPECT_EQ(owner("C:\\Cache\\A"), sid::builtin_administrators);

    // A folder on the way renamed: the old path goes, the new one answers.
    ASSERT_EQ(theirs.move_file_ex("C:\\Cache\\A", "C:\\Cache\\Moved", 0), err::success);
    EXPECT_EQ(fs().get_file_attributes("C:\\Cache\\A\\B").error, err::path_not_found);
    EXPECT_EQ(attrs("C:\\Cache\\Moved\\B"), file_attr::directory);

    // Removed and made again under the old name with another descriptor.
    ASSERT_EQ(theirs.remove_directory("C:\\Cache\\Moved\\B"), err::success);
    ASSERT_EQ(theirs.remove_directory("C:\\Cache\\Moved"), err::success);
    EXPECT_EQ(fs().get_file_attributes("C:\\Cache\\Moved").error, err::file_not_found);
    ASSERT_EQ(theirs.create_directory("C:\\Cache\\A", &by_admins), err::success);
    EXPECT_EQ(owner("C:\\Cache\\A"), sid::builtin_administrators);
    EXPECT_EQ(fs().get_file_attributes("C:\\Cache\\A\\B").error, err::file_not_found);
    ASSERT_EQ(theirs.remove_directory("C:\\Cache\\A"), err::success);
  }
}

TEST_F(FolderCacheTest, ChangesAreSeenAtTheNextCallWhileOtherThreadsWalkTheSameFolders) {
  // Walks run side by side: a change whose event another thread's walk read
  // first must still be seen by the next call of this one.
  std::string error;
  auto other = platform::sim::make_platform({sim().root()}, &error);
  ASSERT_TRUE(other) << error;
  Files& theirs = *other->files;
  ASSERT_EQ(fs().create_directory("C:\\Busy", nullptr), err::success);
  ASSERT_EQ(fs().create_directory("C:\\Busy\\A", nullptr), err::success);
  std::atomic<bool> stop{false};
  std::vector<std::thread> walkers;
  for (int i = 0; i < 3; ++i) {
    walkers.emplace_back([&] {
      while (!stop.load()) {
        (void)fs().get_file_attributes("C:\\Busy\\A");
        (void)fs().get_file_attributes("C:\\Busy\\B");
      }
    });
  }
  std::string at = "C:\\Busy\\A", gone = "C:\\Busy\\B";
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint32_t set = round % 2 ? file_attr::hidden : file_attr::readonly;
    ASSERT_EQ(theirs.set_file_attributes(at, set), err::success);
    EXPECT_EQ(attrs(at), set | file_attr::directory);
    ASSERT_EQ(theirs.move_file_ex(at, gone, 0), err::success);
    std::swap(at, gone);
    EXPECT_EQ(fs().get_file_attributes(gone).error, err::file_not_found);
    EXPECT_EQ(attrs(at), set | file_attr::directory);
  }
  stop = true;
  for (auto& t : walkers) t.join();
}

TEST_F(FolderCacheTest, ADescriptorChangedRightAfterALookIsWhatTheSecurityReadAnswers) {
  // The security read right after an attribute read of the same path may
  // answer what that walk found, unless anything changed in between: here
  // another process changes the owner, and every other time another thread
  // of this one takes in the news first.
  ASSERT_EQ(fs().create_directory("C:\\Looks", nullptr), err::success);
  {
    auto h = fs().create_file("C:\\Looks\\f.txt", file_access::generic_write, file_share::none, nullptr,
                              disposition::create_new, 0);
    ASSERT_TRUE(h.ok()) << h.error;
  }
  const std::string root = sim().root();
  for (const char* path : {"C:\\Looks", "C:\\Looks\\f.txt"}) {
    for (int round = 0; round < 6; ++round) {
      const std::string to = round % 2 ? "BA" : kProfileUserSid;
      const bool other_thread = round % 4 >= 2;
      SCOPED_TRACE(std::string(path) + " round " + std::to_string(round));
      ASSERT_NE(attrs(path), file_attr::invalid);
      in_other_process([&] {
        std::string error;
        auto p = platform::sim::make_platform({root}, &error);
        auto sd = sddl_to_security_descriptor("O:" + to + "G:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
        return p && sd.ok() &&
               p->files->set_file_security(path, security_info::owner, sd.value) == err::success;
      });
      if (other_thread) std::thread([&] { (void)fs().get_file_attributes("C:\\"); }).join();
      auto sd = sddl_to_security_descriptor("O:" + to);
      ASSERT_TRUE(sd.ok());
      EXPECT_EQ(owner(path), sd.value.owner);
    }
  }
}

TEST_F(FolderCacheTest, FileChangesByAnotherProcessAreSeenAtTheNextCall) {
  // What a walk keeps of a file (its attributes and descriptor) goes stale
  // through the file's own folder, a rename over it, or a hard link in
  // another folder, which that folder's watch does not report.
  std::string error;
  auto other = platform::sim::make_platform({sim().root()}, &error);
  ASSERT_TRUE(other) << error;
  Files& theirs = *other->files;
  auto admins = sddl_to_security_descriptor("O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_TRUE(admins.ok());
  ASSERT_EQ(fs().create_directory("C:\\Files", nullptr), err::success);
  ASSERT_EQ(fs().create_directory("C:\\Elsewhere", nullptr), err::success);
  auto make = [&](Files& on, const std::string& path) {
    auto h = on.create_file(path, file_access::generic_write, file_share::none, nullptr,
                            disposition::create_always, 0);
    ASSERT_TRUE(h.ok()) << h.error;
  };
  const std::string f = "C:\\Files\\f.txt";
  make(fs(), f);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(attrs(f), file_attr::archive);
    ASSERT_EQ(theirs.set_file_attributes(f, file_attr::readonly), err::success);
    EXPECT_EQ(attrs(f), file_attr::readonly);
    ASSERT_EQ(theirs.set_file_attributes(f, file_attr::archive), err::success);
    EXPECT_EQ(attrs(f), file_attr::archive);

    // Replaced by a rename of another file with another owner.
    SecurityAttributes by_admins;
    by_admins.descriptor = admins.value;
    {
      auto h = theirs.create_file("C:\\Files\\new.tmp", file_access::generic_write, file_share::none,
                                  &by_admins, disposition::create_new, 0);
      ASSERT_TRUE(h.ok()) << h.error;
    }
    ASSERT_EQ(theirs.set_file_attributes("C:\\Files\\new.tmp", file_attr::hidden), err::success);
    ASSERT_EQ(theirs.move_file_ex("C:\\Files\\new.tmp", f, move_flag::replace_existing), err::success);
    EXPECT_EQ(attrs(f), file_attr::hidden);
    EXPECT_EQ(owner(f), sid::builtin_administrators);
    ASSERT_EQ(theirs.set_file_attributes(f, file_attr::archive), err::success);

    // What a look through a handle learned goes stale the same way.
    {
      auto h = fs().create_file(f, file_access::read_attributes, file_share::all, nullptr,
                                disposition::open_existing, 0);
      ASSERT_TRUE(h.ok()) << h.error;
      auto info = fs().get_file_information(h.value);
      ASSERT_TRUE(info.ok());
      EXPECT_EQ(info.value.attributes, file_attr::archive);
    }
    ASSERT_EQ(theirs.set_file_attributes(f, file_attr::hidden), err::success);
    EXPECT_EQ(attrs(f), file_attr::hidden);
    ASSERT_EQ(theirs.set_file_attributes(f, file_attr::archive), err::success);

    // A second name in another folder, the change made through it.
    const std::string link = "C:\\Elsewhere\\link" + std::to_string(round);
    ASSERT_EQ(ctl::plant_hard_link(link, f), err::success);
    EXPECT_EQ(attrs(f), file_attr::archive);
    in_other_process([&] {
      std::string e2;
      auto p = platform::sim::make_platform({sim().root()}, &e2);
      return p && p->files->set_file_attributes(link, file_attr::system) == err::success;
    });
    EXPECT_EQ(attrs(f), file_attr::system);
    ASSERT_EQ(theirs.delete_file(link), err::success);
    ASSERT_EQ(theirs.set_file_attributes(f, file_attr::archive), err::success);
  }
}

TEST_F(FolderCacheTest, ChangesStraightOnTheHostAreSeenAtTheNextCall) {
  ASSERT_EQ(fs().create_directory("C:\\Host", nullptr), err::success);
  ASSERT_EQ(fs().create_directory("C:\\Host\\A", nullptr), err::success);
  ASSERT_EQ(fs().create_directory("C:\\Host\\A\\B", nullptr), err::success);
  const std::string a = ctl::host_path("C:\\Host\\A");
  EXPECT_EQ(attrs("C:\\Host\\A\\B"), file_attr::directory);

  // Renamed by another program, behind the sim's back.
  in_other_process([&] { return std::rename(a.c_str(), (a + "x").c_str()) == 0; });
  EXPECT_EQ(fs().get_file_attributes("C:\\Host\\A\\B").error, err::path_not_found);
  EXPECT_EQ(attrs("C:\\Host\\Ax\\B"), file_attr::directory);

  // A plain file takes the folder's old name.
  in_other_process([&] { return std::fopen(a.c_str(), "w") != nullptr; });
  EXPECT_EQ(fs().get_file_attributes("C:\\Host\\A\\B").error, err::path_not_found);
  auto file = fs().get_file_attributes("C:\\Host\\A");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file.value.attributes & file_attr::directory);

  // The folder's name comes back in another spelling: the walk finds it.
  in_other_process([&] {
    return std::remove(a.c_str()) == 0 &&
           std::rename((a + "x").c_str(), (a.substr(0, a.size() - 1) + "a").c_str()) == 0;
  });
  EXPECT_EQ(attrs("C:\\Host\\A\\B"), file_attr::directory);
  auto list = fs().list_directory("C:\\Host");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].name, "a");
}

TEST_F(FolderCacheTest, WhatAHandleAnswersFollowsChangesMadeAfterItsOpen) {
  // A handle's final path and information come from what the cached walk
  // found only while nothing has changed since: a rename of the entry or of a
  // folder above it, by another process or on the host, a junction put in a
  // folder's place, or a change of the file's attributes, is answered as it
  // now stands.
  std::string error;
  auto other = platform::sim::make_platform({sim().root()}, &error);
  ASSERT_TRUE(other) << error;
  Files& theirs = *other->files;
  ASSERT_EQ(fs().create_directory("C:\\Held", nullptr), err::success);
  ASSERT_EQ(fs().create_directory("C:\\Held\\A", nullptr), err::success);
  {
    auto h = fs().create_file("C:\\Held\\A\\f.txt", file_access::generic_write, file_share::none, nullptr,
                              disposition::create_new, 0);
    ASSERT_TRUE(h.ok()) << h.error;
  }
  auto open = [&](const std::string& path) {
    EXPECT_EQ(attrs(path), file_attr::archive);  // the walk keeps the folders first
    return fs().create_file(path, file_access::read_attributes, file_share::all, nullptr,
                            disposition::open_existing, file_flag::backup_semantics);
  };
  auto final_path = [&](const FileHandle& h) {
    auto fp = fs().get_final_path_name(h);
    return fp.ok() ? fp.value : "<error " + std::to_string(fp.error) + ">";
  };
  auto info_attrs = [&](const FileHandle& h) {
    auto i = fs().get_file_information(h);
    return i.ok() ? i.value.attributes : file_attr::invalid;
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      // Spelled otherwise: the answer has the stored spellings.
      auto h = open("c:\\held\\a\\F.TXT");
      ASSERT_TRUE(h.ok()) << h.error;
      EXPECT_EQ(final_path(h.value), "\\\\?\\C:\\Held\\A\\f.txt");
      EXPECT_EQ(info_attrs(h.value), file_attr::archive);
      ASSERT_EQ(theirs.set_file_attributes("C:\\Held\\A\\f.txt", file_attr::hidden), err::success);
      EXPECT_EQ(info_attrs(h.value), file_attr::hidden);
      ASSERT_EQ(theirs.set_file_attributes("C:\\Held\\A\\f.txt", file_attr::archive), err::success);
      EXPECT_EQ(info_attrs(h.value), file_attr::archive);
      // The folder above renamed by another process.
      ASSERT_EQ(theirs.move_file_ex("C:\\Held\\A", "C:\\Held\\B", 0), err::success);
      EXPECT_EQ(final_path(h.value), "\\\\?\\C:\\Held\\B\\f.txt");
    }
    {
      // The file renamed on the host, behind the sim's back.
      auto h = open("C:\\Held\\B\\f.txt");
      ASSERT_TRUE(h.ok()) << h.error;
      EXPECT_EQ(final_path(h.value), "\\\\?\\C:\\Held\\B\\f.txt");
      const std::string b = ctl::host_path("C:\\Held\\B");
      in_other_process([&] { return std::rename((b + "/f.txt").c_str(), (b + "/g.txt").c_str()) == 0; });
      EXPECT_EQ(final_path(h.value), "\\\\?\\C:\\Held\\B\\g.txt");
      in_other_process([&] { return std::rename((b + "/g.txt").c_str(), (b + "/f.txt").c_str()) == 0; });
    }
    {
      // The folder moved aside and a junction put in its place: the handle
      // names where the file really is, not the junction's path.
      auto h = open("C:\\Held\\B\\f.txt");
      ASSERT_TRUE(h.ok()) << h.error;
      ASSERT_EQ(theirs.move_file_ex("C:\\Held\\B", "C:\\Held\\Real", 0), err::success);
      ASSERT_EQ(ctl::plant_junction("C:\\Held\\B", "C:\\Held\\Real"), err::success);
      EXPECT_EQ(final_path(h.value), "\\\\?\\C:\\Held\\Real\\f.txt");
      auto through = open("C:\\Held\\B\\f.txt");
      ASSERT_TRUE(through.ok()) << through.error;
      EXPECT_EQ(final_path(through.value), "\\\\?\\C:\\Held\\Real\\f.txt");
    }
    ASSERT_EQ(fs().remove_directory("C:\\Held\\B"), err::success);
    ASSERT_EQ(theirs.move_file_ex("C:\\Held\\Real", "C:\\Held\\A", 0), err::success);
    {
      // Opens relative to a held folder name the folder's present place.
      EXPECT_EQ(attrs("C:\\Held\\A"), file_attr::directory);
      auto folder = fs().create_file("C:\\Held\\A", file_access::folder_hold, file_share::all, nullptr,
                                     disposition::open_existing, file_flag::backup_semantics);
      ASSERT_TRUE(folder.ok()) << folder.error;
      auto relative = [&] {
        return fs().nt_create_file(folder.value, "F.txt", file_access::read_attributes, 0, file_share::all,
                                   nt_disposition::open, nt_option::non_directory_file);
      };
      auto first = relative();
      ASSERT_TRUE(first.ok()) << first.error;
      EXPECT_EQ(final_path(first.value), "\\\\?\\C:\\Held\\A\\f.txt");
      ASSERT_EQ(theirs.move_file_ex("C:\\Held\\A", "C:\\Held\\Moved", 0), err::success);
      EXPECT_EQ(final_path(folder.value), "\\\\?\\C:\\Held\\Moved");
      EXPECT_EQ(final_path(first.value), "\\\\?\\C:\\Held\\Moved\\f.txt");
      auto second = relative();
      ASSERT_TRUE(second.ok()) << second.error;
      EXPECT_EQ(final_path(second.value), "\\\\?\\C:\\Held\\Moved\\f.txt");
      // A link in it, relative to its own folder, is followed from there.
      ASSERT_EQ(ctl::plant_symlink("C:\\Held\\Moved\\to-f", "f.txt", false, true), err::success);
      auto through =
          fs().nt_create_file(folder.value, "to-f", file_access::read_attributes, 0, file_share::all,
                              nt_disposition::open, nt_option::non_directory_file);
      ASSERT_TRUE(through.ok()) << through.error;
      EXPECT_EQ(final_path(through.value), "\\\\?\\C:\\Held\\Moved\\f.txt");
      ASSERT_EQ(fs().delete_file("C:\\Held\\Moved\\to-f"), err::success);
      // The file renamed inside the held folder, on the host.
      const std::string moved = ctl::host_path("C:\\Held\\Moved");
      in_other_process(
          [&] { return std::rename((moved + "/f.txt").c_str(), (moved + "/g.txt").c_str()) == 0; });
      EXPECT_EQ(final_path(second.value), "\\\\?\\C:\\Held\\Moved\\g.txt");
      in_other_process(
          [&] { return std::rename((moved + "/g.txt").c_str(), (moved + "/f.txt").c_str()) == 0; });
    }
    ASSERT_EQ(theirs.move_file_ex("C:\\Held\\Moved", "C:\\Held\\A", 0), err::success);
  }
}

}  // namespace
}  // namespace tavrin

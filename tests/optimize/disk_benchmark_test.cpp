// The native disk benchmark against the simulated PC: what it accepts and
// refuses before touching the disk, a whole run on both fixed drives, and the
// runs that fail part-way (a swapped scratch file, a failing flush), none of
// which leaves its temporary folder behind.
#include "optimize/disk_benchmark.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::storage {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace fc = tavrin::platform::sim::files_control;
namespace wp = tavrin::platform::winpath;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t kOneGiB = 1073741824;
// Kept in one place because the tests compare messages whole: a change of wording in the module
// has to be made here too.
const std::string kDriveMessage = "Choose a valid local drive letter (for example, C: or D:).";
const std::string kChanged = "the benchmark file changed; refusing to write through it";

// Each test starts with roomy drives C: and D: and with the "storage" log lines collected in
// memory. bench_folders() looks at the disk itself, so a leftover folder is found even if the
// run's own report says nothing of it.
class DiskBenchmark : public tavrin::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The last argument is the free space. With 200 GiB on both drives the space check passes
    // unless a test lowers it.
    sim::set_volume_space(sim().root(), 'C', 500 * kOneGiB, 200 * kOneGiB);
    sim::set_volume_space(sim().root(), 'D', 500 * kOneGiB, 200 * kOneGiB);
    // The sink holds a pointer to this fixture, so the earlier sink is kept and must be put back
    // before the fixture goes away.
    previous_sink = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      if (r.logger == "storage") logged.push_back(r.message);
    });
  }
  void TearDown() override {
    // Cleared before anything else, because a hook set by a test may refer to that test's local
    // variables, which are gone by the time this runs.
    test_hooks::set_between_phases_hook({});
    core::log_hook::set_sink(previous_sink);
    SimTest::TearDown();
  }
  static bool exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }

  // Every "TavrinBench-" folder in the places a run may create one.
  static std::vector<std::string> bench_folders() {
    std::vector<std::string> out;
    // A run may place its folder in a drive root or in the temporary folder. A run that used the
    // carried-over home folder is checked through last_run().folder instead, as that place is not
    // listed here.
    for (const std::string& place : {std::string("C:\\"), std::string("D:\\"), temp_folder()}) {
      auto list = pf::files().list_directory(place);
      // A place that cannot be listed is passed over, so an empty result means that no folder was
      // found where listing worked.
      if (!list.ok()) continue;
      for (const auto& e : list.value)
        if (e.name.rfind("TavrinBench-", 0) == 0) out.push_back(wp::join(place, e.name));
    }
    return out;
  }
  static std::string temp_folder() {
    auto t = pf::known_folders().get_temp_path();
    return t.ok() ? t.value : "";
  }

  core::log_hook::Sink previous_sink;
  std::vector<std::string> logged;
};

TEST_F(DiskBenchmark, DriveFormsNormaliseToTheLetterAndOthersAreRefused) {
  // Case, surrounding spaces and one trailing slash of either kind are tolerated; the result is
  // the bare upper-case letter.
  for (const Json& d : {Json("c"), Json("C:"), Json("C:\\"), Json("C:/"), Json("  d: ")})
    EXPECT_TRUE(normalise_drive(d).has_value()) << d.dump();
  EXPECT_EQ(normalise_drive("c:/"), 'C');
  EXPECT_EQ(normalise_drive(" d: "), 'D');
  // The near misses matter most: "C:\x" names something below the root, and a colon followed by
  // two backslashes is one more than the accepted form.
  for (const Json& d :
       {Json("CD"), Json("1"), Json(1), Json(true), Json(nullptr), Json(""), Json("C:\\x"), Json("C:\\\\")}) {
    EXPECT_FALSE(normalise_drive(d).has_value()) << d.dump();
    // The same bad input goes through the public entry point as well, to show that it stops at the
    // drive check and reports the fixed message.
    const auto r = run_native_benchmark(d, 16);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kDriveMessage) << d.dump();
  }
  // A refused drive is echoed as it was given, so the caller can show what was rejected.
  EXPECT_EQ(run_native_benchmark("CD", 16).drive, "CD");
  EXPECT_TRUE(bench_folders().empty());
}

TEST_F(DiskBenchmark, SizesAndBlocksAreCheckedBeforeTheDisk) {
  // accepted_size also tells which check stopped the run: it stays 0 when the size was refused and
  // is 64 when the size passed and the block was refused.
  struct Case {
    Json size;
    Json block;
    std::string error;
    int accepted_size;
  };
  // Whole numbers may come as 64, 64.0 or " 64 ", but 64.5 and true are not taken as numbers. In
  // the first block case 96 lies within 4 to 1024 and still fails, because it is not a power of
  // two.
  const std::vector<Case> cases = {
      {8, 128, "Benchmark size (MB) must be between 16 and 1024.", 0},
      {1025, 128, "Benchmark size (MB) must be between 16 and 1024.", 0},
      {64.5, 128, "Benchmark size (MB) must be a whole number between 16 and 1024.", 0},
      {true, 128, "Benchmark size (MB) must be a whole number between 16 and 1024.", 0},
      {"sixty", 128, "Benchmark size (MB) must be a whole number between 16 and 1024.", 0},
      {nullptr, 128, "Benchmark size (MB) must be a whole number between 16 and 1024.", 0},
      {64.0, 96, "Benchmark block size must be a power of two from 4 to 1024 KB.", 64},
      {" 64 ", 2, "Benchmark block size (KB) must be between 4 and 1024.", 64},
      {64, 2048, "Benchmark block size (KB) must be between 4 and 1024.", 64},
      {64, 8.5, "Benchmark block size (KB) must be a whole number between 4 and 1024.", 64},
  };
  for (const auto& c : cases) {
    const auto r = run_native_benchmark("C", c.size, c.block);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << c.size.dump() << " " << c.block.dump();
    EXPECT_EQ(r.test_size_mb, c.accepted_size) << c.size.dump();
    EXPECT_EQ(r.drive, "C");
  }
  // Called directly to show the converted number itself. The last call passes 1024 against a limit
  // of 1024, so the upper bound is included.
  EXPECT_EQ(bounded_int(64.0, 16, 1024, "x").value, 64);
  EXPECT_EQ(bounded_int("64", 16, 1024, "x").value, 64);
  EXPECT_EQ(bounded_int(1024, 4, 1024, "x").value, 1024);
  EXPECT_TRUE(bench_folders().empty());
}

TEST_F(DiskBenchmark, TooLittleFreeSpaceOrAMissingDriveCreatesNothing) {
  // 128 MB plus the 128 MiB reserve, less one byte.
  sim::set_volume_space(sim().root(), 'C', 500 * kOneGiB, 2 * 134217728ull - 1);
  auto r = run_native_benchmark("C:", 128);
  EXPECT_EQ(r.error, "Not enough free space on C: (need 128MB)");
  EXPECT_EQ(r.test_size_mb, 128);

  sim::set_drive_type(sim().root(), 'E', pf::drive_type::no_root_dir);
  r = run_native_benchmark("e", 16);
  EXPECT_EQ(r.error, "Drive E: is not available.");
  EXPECT_TRUE(bench_folders().empty());
  // No block was counted, so the refusal came before the sequential phase and not from a failure
  // within it.
  EXPECT_EQ(test_hooks::last_run().sequential_blocks, 0u);
}

TEST_F(DiskBenchmark, AWholeRunMeasuresBothPhasesAndRemovesItsFolder) {
  // The two spellings cover both drives, and D: also shows that the folder is made on the drive
  // being measured and not simply in the temporary folder.
  for (const char* drive : {"C", "D:\\"}) {
    const auto r = run_native_benchmark(drive, 16.0, 128);
    ASSERT_TRUE(r.ok) << drive << " " << r.error.value_or("");
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.drive, std::string(1, drive[0]));
    EXPECT_EQ(r.test_size_mb, 16);
    EXPECT_EQ(r.measurement_note, "Uses standard Windows file I/O; OS cache can affect the reported values.");
    const auto& counts = test_hooks::last_run();
    // 16 MiB is 16384 KiB, and 16384 / 128 gives 128 blocks.
    EXPECT_EQ(counts.sequential_blocks, 128u);  // 16 MiB in 128 KiB blocks
    // The random phase is capped: 500 operations are done although 4096 different blocks are there
    // to choose from.
    EXPECT_EQ(counts.random_reads, 500);        // the file has 4096 blocks of 4 KiB
    EXPECT_EQ(counts.random_writes, 500);
    EXPECT_THAT(counts.folder, StartsWith(std::string(1, drive[0]) + ":\\"));
    EXPECT_THAT(wp::filename(counts.folder), StartsWith("TavrinBench-"));
    // The path is still known from the run's counters, but the folder itself must be gone by the
    // time the result is returned.
    EXPECT_FALSE(exists(counts.folder));
  }
  EXPECT_TRUE(bench_folders().empty());
  EXPECT_TRUE(logged.empty());

  // A block of 1024 KB is the largest allowed. The result is converted to JSON here, where a
  // successful run must leave "error" out altogether rather than give it as null.
  Json j = run_native_benchmark("C", 16, 1024);
  EXPECT_EQ(j["ok"], true);
  EXPECT_FALSE(j.contains("error"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected list is not alphabetical, so the comparison fixes the order of the fields as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "drive", "test_size_mb", "seq_write_mb_s", "seq_read_mb_s",
                                            "rand_read_iops", "rand_write_iops", "measurement_note"}));
}

TEST_F(DiskBenchmark, OnAnotherDriveTheHomeFolderCarriedOverComesBeforeTheRoot) {
  // The temporary folder lies on C:, so a run on D: skips it.
  const std::string home = core::winexec::user_profile_dir();
  ASSERT_TRUE(wp::is_drive_absolute(home));
  // Dropping the first two characters removes the drive letter and its colon, so the same path can
  // be rebuilt on D:.
  const std::string carried = "D:" + home.substr(2);
  std::string at = "D:\\";
  // The path is built one level at a time, parents first. Results are ignored because a level may
  // already exist; the check after the run shows whether the full path was there. Afterwards "at"
  // names the deepest folder.
  for (const auto& part : wp::components(wp::join(carried, "AppData\\Local\\Temp"))) {
    at = wp::join(at, part);
    (void)pf::files().create_directory(at, nullptr);
  }
  auto r = run_native_benchmark("D", 16);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_TRUE(wp::iequals(wp::parent(test_hooks::last_run().folder), at));

  // Only the last level is removed. The home folder on D: still exists, so the next run has to
  // fall back to it and not go straight to the drive root.
  ASSERT_EQ(pf::files().remove_directory(at), pf::err::success);
  r = run_native_benchmark("D", 16);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_TRUE(wp::iequals(wp::parent(test_hooks::last_run().folder), carried));
  EXPECT_FALSE(exists(test_hooks::last_run().folder));
}

TEST_F(DiskBenchmark, AScratchFileSwappedBetweenThePhasesIsNeverWrittenThrough) {
  // Another file the elevated process must not write to.
  const std::string victim = "C:\\victim.dat";
  {
    // The file is written inside its own block so that the handle's lifetime ends before any run
    // starts; a share mode of 0 would otherwise keep others out.
    auto h = pf::files().create_file(victim, pf::file_access::generic_write, 0, nullptr,
                                     pf::disposition::create_always, pf::file_attr::normal);
    ASSERT_TRUE(h.ok());
    // At 20 MiB the file is larger than the 16 MiB scratch file, so a write through the link would
    // show as changed bytes and a truncation as a changed size.
    const std::string data(20 * 1048576, 'v');
    ASSERT_TRUE(pf::files().write_file(h.value, data.data(), static_cast<std::uint32_t>(data.size())).ok());
  }
  struct Case {
    const char* name;
    std::function<void(const std::string&)> swap;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [&](const std::string& file) {
         // The scratch file is deleted first to free its name for the link. The path then looks
         // unchanged to the benchmark but leads to the other file.
         ASSERT_EQ(pf::files().delete_file(file), pf::err::success);
         ASSERT_EQ(fc::plant_symlink(file, victim, false), pf::err::success);
       }},
      {"second name", [&](const std::string& file) {
         // Here the scratch file keeps its path and content and merely gains a second name. That
         // alone must stop the run, since writes would then also show under a name the benchmark
         // did not create.
         ASSERT_EQ(fc::plant_hard_link(wp::join(wp::parent(file), "other.dat"), file), pf::err::success);
       }}};
  for (const auto& c : cases) {
    // Emptied for each case so that the exact comparison below sees only this run's line.
    logged.clear();
    test_hooks::set_between_phases_hook(c.swap);
    const auto r = run_native_benchmark("C", 16);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, kChanged) << c.name;
    // The swap happens between the phases, so a count of 0 shows that the check came before the
    // first random write and not after some had been made.
    EXPECT_EQ(test_hooks::last_run().random_writes, 0) << c.name;
    // Cleaning up has to cope with what the swap left in the folder: a link in place of the file,
    // or an extra name beside it.
    EXPECT_FALSE(exists(test_hooks::last_run().folder)) << c.name;
    EXPECT_EQ(logged, std::vector<std::string>{"Benchmark error: " + kChanged}) << c.name;
  }
  EXPECT_TRUE(bench_folders().empty());
  // The link's target kept its content and its place.
  auto info = pf::files().get_file_attributes(victim);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.size, 20u * 1048576u);
  auto h = pf::files().create_file(victim, pf::file_access::generic_read, pf::file_share::read, nullptr,
                                   pf::disposition::open_existing, 0);
  ASSERT_TRUE(h.ok());
  // Filled with zero bytes beforehand, so a short read leaves bytes that are not 'v' and fails the
  // last check.
  std::string back(20 * 1048576, '\0');
  auto n = pf::files().read_file(h.value, back.data(), static_cast<std::uint32_t>(back.size()));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(back.find_first_not_of('v'), std::string::npos);
}

TEST_F(DiskBenchmark, AFailingFlushEndsTheRunAndStillRemovesTheFolder) {
  fc::fail_flushes(1, 1117);
  const auto r = run_native_benchmark("C", 16);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(*r.error, HasSubstr("could not be flushed"));
  // The run ended before any random-read figure was stored, so the field still holds 0.
  EXPECT_EQ(r.rand_read_iops, 0);
  // Asserted first so that the next check is about a folder that was really made, not about an
  // empty path.
  ASSERT_FALSE(test_hooks::last_run().folder.empty());
  EXPECT_FALSE(exists(test_hooks::last_run().folder));
  EXPECT_TRUE(bench_folders().empty());
  // The failure is logged once, even though the run still has its cleaning up to do after the
  // error.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("Benchmark error: "));
}

}  // namespace
}  // namespace tavrin::optimize::storage

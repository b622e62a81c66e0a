/*
 * Tests the file-writing layer on the simulated file system: renames that retry on sharing
 * violations, atomic writes through a temporary file, and holds that pin folders. A write creates
 * a randomly named temporary file beside its target, fills it and renames it over the target, so a
 * failure should leave the old content and no leftover. Retry tests put the work on its own thread
 * and move a manual clock from the test thread, which makes the waited time exact. Links are
 * planted at the target, at the temporary name and along the path to check that nothing is written
 * through them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/file_commit.h"
#include "core/safe_write.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin {
namespace {

using namespace platform;
namespace ctl = platform::sim::files_control;
namespace sw = core::safe_write;
namespace commit = core::file_commit;
using testing::exists;
using testing::mkdirs;
using testing::put;
using testing::text_of;

// The sum of the waits in commit::RETRIES, 1.58 seconds in nanoseconds. If the retry schedule
// changes, this total must change with it.
constexpr std::int64_t kAllRetriesNs = 1'580'000'000;

class FileLayerTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    mkdirs("C:\\Data");
  }
  void TearDown() override {
    // A test's hook may capture its locals by reference, and those are gone by now, so the hook is
    // cleared before anything else can write.
    sw::set_audit_hook({});
    SimTest::TearDown();
  }

  Files& fs() { return platform::files(); }
  // A file that cannot be read gives "<missing>", so a comparison fails with a readable text
  // instead of ending the test.
  std::string read(const std::string& path) { return text_of(path).value_or("<missing>"); }

  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    auto r = fs().list_directory(folder);
    for (const auto& e : r.value) out.push_back(e.name);
    return out;
  }

  // While the returned handle is open, replacing or renaming the file fails with 32. The caller
  // must keep the handle for as long as the conflict should last.
  FileHandle hold_without_delete_sharing(const std::string& path) {
    auto h = fs().create_file(path, file_access::generic_read, file_share::read | file_share::write, nullptr,
                              disposition::open_existing, 0);
    EXPECT_TRUE(h.ok()) << h.error;
    return std::move(h.value);
  }

  // Runs `work` on a thread while driving the manual clock through every retry
  // wait; answers how much monotonic time the work saw pass.
  std::int64_t through_all_retries(const std::function<void()>& work,
                                   const std::function<void()>& between = {}) {
    auto& clock = platform::sim::clock_control();
    clock.set_manual(true);
    std::int64_t elapsed = -1;
    // The work must catch its own exceptions: one that leaves a thread's function ends the whole
    // program. Reading elapsed afterwards needs no lock because the join comes first.
    std::thread t([&] {
      const std::int64_t start = platform::clock().monotonic_ns();
      work();
      elapsed = platform::clock().monotonic_ns() - start;
    });
    // The worker must be asleep before the clock moves, otherwise the step would pass before its
    // wait began and the wait would never end. The between callback therefore runs in the middle
    // of a retry wait. Work that sleeps fewer times than the schedule fails the expectation.
    for (std::int64_t wait : commit::RETRIES) {
      EXPECT_TRUE(clock.wait_for_sleepers(1));
      if (between) between();
      step(wait);
    }
    t.join();
    return elapsed;
  }

  // Moves the manual clock past one wait and lets the sleeper get up before the
  // next wait is driven (it may go straight back to sleep for the next one).
  static void step(std::int64_t ns) {
    EXPECT_TRUE(testing::advance_past_sleep(std::chrono::nanoseconds(ns)));
  }
};

// --- file_commit ----------------------------------------------------------------

TEST(AbsolutePath, SpellingsOfOnePathAndTheRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b", "C:\\a\\b"},
      {"c:/a//b/", "c:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\a", "C:\\a"},
      {"C:\\a\\.", "C:\\a"},
      {"C:\\a\\..", "C:\\"},
      {"C:\\.a\\..b\\...", "C:\\.a\\..b\\..."},
      {"\\\\?\\C:\\a\\..\\b", "C:\\b"},
      {"C:\\", "C:\\"},
      {"\\\\srv\\share\\x\\..\\y", "\\\\srv\\share\\y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sw::absolute_path(in), out) << in;
  // "C:a" has a drive but no root, and "\a" has a root but no drive. Both depend on a current
  // folder, so they are refused like "a\b".
  for (const char* relative : {"a\\b", "C:a", "\\a"})
    EXPECT_THROW(sw::absolute_path(relative), std::invalid_argument) << relative;
}

TEST_F(FileLayerTest, CommitRenameRetriesSharingViolationsWithoutHoldingTheLock) {
  put("C:\\Data\\a.tmp", "a");
  put("C:\\Data\\b.tmp", "b");
  // The injected failures have to last for the first attempt and the retries after it, so that the
  // rename gives up with 32.
  ASSERT_EQ(ctl::inject_sharing_violation("C:\\Data\\a.tmp", 8), err::success);
  // Counts the waits so that b.tmp is committed only during the first one; by the second it has
  // already moved away.
  int others = 0;
  std::unique_ptr<core::OsError> error;
  const std::int64_t elapsed = through_all_retries(
      [&] {
        try {
          commit::rename("C:\\Data\\a.tmp", "C:\\Data\\a.json");
        } catch (const core::OsError& e) {
          error = std::make_unique<core::OsError>(e);
        }
      },
      [&] {
        // Another thread of the process commits while the first one waits.
        if (others++ == 0) commit::rename("C:\\Data\\b.tmp", "C:\\Data\\b.json");
      });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 32u);
  EXPECT_EQ(elapsed, kAllRetriesNs);
  // The other commit landed although the first rename was still failing, and the source of the
  // failed rename stays where it was.
  EXPECT_EQ(read("C:\\Data\\b.json"), "b");
  EXPECT_EQ(read("C:\\Data\\a.tmp"), "a");
}

TEST_F(FileLayerTest, CommitRenameLandsOnALaterAttemptAndFailsAtOnceOnOtherErrors) {
  put("C:\\Data\\a.tmp", "new");
  put("C:\\Data\\a.json", "old");
  ASSERT_EQ(ctl::inject_sharing_violation("C:\\Data\\a.tmp", 3), err::success);
  auto& clock = platform::sim::clock_control();
  clock.set_manual(true);
  std::thread t([&] { commit::rename("C:\\Data\\a.tmp", "C:\\Data\\a.json"); });
  // Three injected violations cost the first three waits; the fourth attempt replaces the old
  // file.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    step(commit::RETRIES[i]);
  }
  t.join();
  EXPECT_EQ(read("C:\\Data\\a.json"), "new");

  // The clock is still manual, so equal readings show that error 2 was thrown without any wait.
  const std::int64_t before = platform::clock().monotonic_ns();
  try {
    commit::rename("C:\\Data\\missing.tmp", "C:\\Data\\a.json");
    FAIL() << "renamed a missing file";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.code(), 2u);
    EXPECT_TRUE(e.not_found());
  }
  EXPECT_EQ(platform::clock().monotonic_ns(), before);
  EXPECT_FALSE(commit::retryable(2));
  EXPECT_TRUE(commit::retryable(5));
  EXPECT_TRUE(commit::retryable(32));
}

// --- Atomic writes ----------------------------------------------------------------

TEST_F(FileLayerTest, ALinkAtTheTargetNameIsReplacedNeverFollowed) {
  put("C:\\Data\\victim.txt", "victim");
  ASSERT_EQ(ctl::plant_symlink("C:\\Data\\sym.json", "C:\\Data\\victim.txt", false), err::success);
  put("C:\\Data\\hard.json", "old");
  ASSERT_EQ(ctl::plant_hard_link("C:\\Data\\other-name.json", "C:\\Data\\hard.json"), err::success);

  sw::write_text("C:\\Data\\sym.json", "new");
  sw::write_text("C:\\Data\\hard.json", "fresh");

  // A new file takes over the name in both cases. The symlink's target keeps its content, and the
  // second hard link still shows the old data, because nothing was written into the shared file.
  EXPECT_EQ(read("C:\\Data\\victim.txt"), "victim");
  auto a = fs().get_file_attributes("C:\\Data\\sym.json");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a.value.attributes & file_attr::reparse_point);
  EXPECT_EQ(read("C:\\Data\\sym.json"), "new");
  EXPECT_EQ(read("C:\\Data\\hard.json"), "fresh");
  EXPECT_EQ(read("C:\\Data\\other-name.json"), "old");
}

TEST_F(FileLayerTest, TheTemporaryFileIsNamedAfterTheTargetAndNeverOpensAnExistingEntry) {
  std::vector<std::string> created;
  // The create event carries the temporary path. It is also reported for an attempt that meets an
  // existing entry, which is why the second write below records two paths.
  sw::set_audit_hook([&](std::string_view event, const std::vector<std::string>& paths) {
    if (event == sw::audit_event::create) created.push_back(paths.at(0));
  });
  sw::write_text("C:\\Data\\game_library.json", "{}");
  ASSERT_EQ(created.size(), 1u);
  const std::string prefix = "C:\\Data\\game_library.json.";
  // The name is the target's full name, a dot, 16 hexadecimal digits and the 4 characters of
  // ".tmp".
  ASSERT_EQ(created[0].size(), prefix.size() + 16 + 4) << created[0];
  EXPECT_TRUE(created[0].starts_with(prefix) && created[0].ends_with(".tmp")) << created[0];
  EXPECT_EQ(created[0].substr(prefix.size(), 16).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(names("C:\\Data"), std::vector<std::string>{"game_library.json"});

  // A planted link at the first name the random source gives is skipped over.
  put("C:\\Data\\victim.txt", "victim");
  // The source is seeded twice with the same value: once to learn the first name it will give, and
  // again so that the write draws that same name and runs into the planted link.
  platform::sim::random_control().seed(7);
  const std::string first = "C:\\Data\\t.json." + platform::random().hex(8) + ".tmp";
  platform::sim::random_control().seed(7);
  ASSERT_EQ(ctl::plant_symlink(first, "C:\\Data\\victim.txt", false), err::success);
  created.clear();
  sw::write_text("C:\\Data\\t.json", "content");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0], first);
  EXPECT_EQ(read("C:\\Data\\t.json"), "content");
  EXPECT_EQ(read("C:\\Data\\victim.txt"), "victim");
  EXPECT_TRUE(exists(first));
}

TEST_F(FileLayerTest, AJunctionAnywhereOnTheWayRefusesTheWriteAndCreatesNothing) {
  mkdirs("C:\\Elsewhere");
  mkdirs("C:\\Profiles");
  struct Case {
    std::string plant;   // a junction to C:\Elsewhere, or a file when it ends in ".txt"
    std::string target;  // the write
    std::string refused;
  };
  // The error must name the blocking entry, not the target's parent: in the first row that is the
  // profile folder, four levels above the file. The last row shows that a plain file in a folder's
  // place is refused in the same way.
  const std::vector<Case> cases = {
      {"C:\\Profiles\\alex", "C:\\Profiles\\alex\\AppData\\Local\\Tavrin\\state.json", "C:\\Profiles\\alex"},
      {"C:\\Data\\sessions", "C:\\Data\\sessions\\state.json", "C:\\Data\\sessions"},
      {"C:\\Data\\blocker.txt", "C:\\Data\\blocker.txt\\x\\state.json", "C:\\Data\\blocker.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.plant.ends_with(".txt"))
      put(c.plant, "file");
    else
      ASSERT_EQ(ctl::plant_junction(c.plant, "C:\\Elsewhere"), err::success);
    // Both settings must fail alike. With creation on, following the junction would have made new
    // folders inside C:\Elsewhere, which the check after this loop would find.
    for (bool create_dirs : {false, true}) {
      try {
        sw::write_text(c.target, "x", "utf-8", create_dirs);
        ADD_FAILURE() << "wrote through " << c.plant;
      } catch (const core::LinkedFolder& e) {
        EXPECT_EQ(std::string(e.what()), sw::linked_folder_message(c.refused));
        EXPECT_EQ(e.path(), c.refused);
      }
    }
    EXPECT_TRUE(names("C:\\Elsewhere").empty());
  }
  // Builds the error from a path alone and pins the complete wording, so changing the message
  // means changing this text too.
  EXPECT_EQ(std::string(core::LinkedFolder("C:\\Profiles\\alex").what()),
            "C:\\Profiles\\alex is a link or junction (or not a real folder), for example a folder moved to "
            "another "
            "drive. Tavrin runs as administrator and never writes through a link, because anyone could have "
            "made it point at another file; the write was refused and nothing was changed. What you can do: "
            "move that folder back to its usual place (or remove the link) and try again, or email " +
                std::string(sw::SUPPORT_EMAIL) + " for help.");
}

TEST_F(FileLayerTest, MissingFoldersAreAnErrorUnlessCreated) {
  try {
    sw::write_text("C:\\Data\\a\\b\\f.json", "x");
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_TRUE(e.not_found());
    // The path is that of the first missing folder, "a", although "a\b" is missing as well.
    EXPECT_EQ(e.path(), "C:\\Data\\a");
  }
  EXPECT_FALSE(exists("C:\\Data\\a"));
  sw::write_text("C:\\Data\\a\\b\\f.json", "x", "utf-8", true);
  EXPECT_EQ(read("C:\\Data\\a\\b\\f.json"), "x");
  // Missing parents are made too: "m" did not exist before.
  sw::make_directory("C:\\Data\\m\\n");
  EXPECT_TRUE(fs().get_file_attributes("C:\\Data\\m\\n").value.attributes & file_attr::directory);
  // A target in a drive root: one level.
  sw::write_bytes("C:\\root.bin", std::string("\0\n", 2));
  // The length is given explicitly because the text starts with a null character. The bytes come
  // back unchanged, with the line feed not turned into CR LF.
  EXPECT_EQ(read("C:\\root.bin"), std::string("\0\n", 2));
}

TEST_F(FileLayerTest, TextModeStoresCrLfAndTheOneCallWritersStoreLf) {
  sw::atomic("C:\\Data\\t.txt", [](sw::Stream& s) { s.write("a\nb\n"); });
  EXPECT_EQ(read("C:\\Data\\t.txt"), "a\r\nb\r\n");
  // Line ends at the edges, in a row, after a carriage return, and across
  // pieces of a text larger than the stream's buffer.
  std::string big;
  // The rows add up to 188890 characters: 5 for "row " and the line end, plus 88890 digits in
  // total.
  for (int i = 0; i < 20000; ++i) big += "row " + std::to_string(i) + "\n";
  sw::atomic("C:\\Data\\e.txt", [&](sw::Stream& s) {
    s.write("\nx\n\ny\r\n");
    s.write("");
    s.write("z");
    s.write(big);
  });
  // The translation does not look at what precedes a line feed, so "y\r\n" becomes "y\r\r\n": the
  // existing carriage return stays and another is added.
  std::string want = "\r\nx\r\n\r\ny\r\r\nz";
  for (int i = 0; i < 20000; ++i) want += "row " + std::to_string(i) + "\r\n";
  EXPECT_EQ(read("C:\\Data\\e.txt"), want);
  // Mode "wb" turns the translation off, so the line feed is stored as given.
  sw::atomic(
      "C:\\Data\\b.txt", [](sw::Stream& s) { s.write("a\nb"); }, "wb");
  EXPECT_EQ(read("C:\\Data\\b.txt"), "a\nb");
  sw::write_text("C:\\Data\\l.txt", "a\nb\n");
  EXPECT_EQ(read("C:\\Data\\l.txt"), "a\nb\n");
  core::Json doc = {{"mode", "sentinel"}, {"schema", 1}};
  core::JsonWriteOptions indented;
  indented.indent = 2;
  sw::write_json("C:\\Data\\j.json", doc, false, sw::Fsync::strict, indented);
  EXPECT_EQ(read("C:\\Data\\j.json"), "{\n  \"mode\": \"sentinel\",\n  \"schema\": 1\n}");
  // Without options the document goes on one line, with a space after colons and commas.
  sw::write_json("C:\\Data\\k.json", doc);
  EXPECT_EQ(read("C:\\Data\\k.json"), "{\"mode\": \"sentinel\", \"schema\": 1}");

  EXPECT_THROW(sw::atomic(
                   "C:\\Data\\t.txt", [](sw::Stream&) {}, "a"),
               std::invalid_argument);
  EXPECT_THROW(sw::write_text("C:\\Data\\t.txt", "x", "latin-1"), std::invalid_argument);
  EXPECT_THROW(sw::write_text("Data\\t.txt", "x"), std::invalid_argument);
  // The refused mode, encoding and relative path above left the earlier content in place.
  EXPECT_EQ(read("C:\\Data\\t.txt"), "a\r\nb\r\n");
}

TEST_F(FileLayerTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  put("C:\\Data\\f.json", "old");
  EXPECT_THROW(sw::atomic("C:\\Data\\f.json",
                          [](sw::Stream& s) {
                            // The partial text goes to the temporary file, so the exception from
                            // the caller's function loses only that file and is passed on with its
                            // own type.
                            s.write("partial");
                            throw std::runtime_error("caller failed");
                          }),
               std::runtime_error);
  EXPECT_EQ(read("C:\\Data\\f.json"), "old");
  EXPECT_EQ(names("C:\\Data"), std::vector<std::string>{"f.json"});

  // A failed flush to disk: ignored by default, fatal when strict.
  ctl::fail_flushes(1);
  sw::write_text("C:\\Data\\f.json", "best effort");
  EXPECT_EQ(read("C:\\Data\\f.json"), "best effort");
  // Armed anew for the strict write. That write has to fail before the rename, which is why the
  // target still holds "best effort" below.
  ctl::fail_flushes(1);
  EXPECT_THROW(sw::write_text("C:\\Data\\f.json", "strict", "utf-8", false, sw::Fsync::strict),
               core::OsError);
  EXPECT_EQ(read("C:\\Data\\f.json"), "best effort");
  EXPECT_EQ(names("C:\\Data"), std::vector<std::string>{"f.json"});
}

TEST_F(FileLayerTest, ATargetHeldWithoutDeleteSharingFailsTheWriteAfterEveryRetry) {
  put("C:\\Data\\f.json", "old");
  // Here the target is held and not the source, so it is the final replacement that fails. The
  // reader stays open until the retries are used up; closing it sooner would let a later attempt
  // succeed.
  FileHandle reader = hold_without_delete_sharing("C:\\Data\\f.json");
  std::unique_ptr<core::OsError> error;
  const std::int64_t elapsed = through_all_retries([&] {
    try {
      sw::write_text("C:\\Data\\f.json", "new");
    } catch (const core::OsError& e) {
      error = std::make_unique<core::OsError>(e);
    }
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 32u);
  EXPECT_EQ(elapsed, kAllRetriesNs);
  reader.close();
  EXPECT_EQ(read("C:\\Data\\f.json"), "old");
  EXPECT_EQ(names("C:\\Data"), std::vector<std::string>{"f.json"});
}

TEST_F(FileLayerTest, AWritersHoldPinsTheChainAndPathCommitsWaitForIt) {
  mkdirs("C:\\Data\\sub");
  put("C:\\Data\\sub\\other.tmp", "other");
  // Declared outside the writer's function so that it can be joined after the write. Joining
  // inside would deadlock: the commit waits for a lock that the writer gives up only once its
  // function has returned.
  std::thread committer;
  sw::atomic("C:\\Data\\sub\\f.json", [&](sw::Stream& s) {
    // Nobody can rename or turn a held folder into a junction meanwhile.
    EXPECT_EQ(fs().move_file_ex("C:\\Data\\sub", "C:\\Data\\moved", 0), 32u);
    // Turning the held folder into a junction fails with 32 under a writer's hold; under the
    // read-only hold tested further down, the same call succeeds.
    EXPECT_EQ(ctl::make_junction_in_place("C:\\Data\\sub", "C:\\Elsewhere"), 32u);
    // A commit by path of this process waits for the lock instead of failing.
    committer = std::thread([] { commit::rename("C:\\Data\\sub\\other.tmp", "C:\\Data\\sub\\other.json"); });
    s.write("x");
  });
  committer.join();
  EXPECT_EQ(read("C:\\Data\\sub\\f.json"), "x");
  EXPECT_EQ(read("C:\\Data\\sub\\other.json"), "other");
}

// --- Read-only holds ----------------------------------------------------------------

TEST_F(FileLayerTest, AReadOnlyHoldPinsTheFoldersButLetsFilesMove) {
  mkdirs("C:\\Data\\scan");
  mkdirs("C:\\Data\\scan\\real");
  mkdirs("C:\\Elsewhere");
  ASSERT_EQ(ctl::plant_junction("C:\\Data\\scan\\linked", "C:\\Elsewhere"), err::success);
  put("C:\\Data\\scan\\a.txt", "a");
  {
    sw::HeldDirectory held = sw::held_directory("C:\\Data\\scan");
    EXPECT_EQ(fs().move_file_ex("C:\\Data\\scan\\a.txt", "C:\\Data\\scan\\b.txt", 0), err::success);
    EXPECT_EQ(fs().move_file_ex("C:\\Data\\scan", "C:\\Data\\gone", 0), 32u);
    // The hold reaches up the chain: the parent cannot be renamed either, while the file inside
    // was moved freely.
    EXPECT_EQ(fs().move_file_ex("C:\\Data", "C:\\Gone", 0), 32u);
    EXPECT_TRUE(sw::still_real_folder(held.handle(), "C:\\Data\\scan"));

    FileHandle sub = sw::open_subfolder(held.handle(), "real", "C:\\Data\\scan\\real");
    EXPECT_TRUE(sub.valid());
    // Releasing closes the handle and leaves it invalid, so the variable no longer stands for an
    // open folder.
    sw::release(sub);
    EXPECT_FALSE(sub.valid());
    // A junction and a plain file both count as not being a real folder and give LinkedFolder; a
    // name that does not exist gives a not-found OsError instead.
    EXPECT_THROW(sw::open_subfolder(held.handle(), "linked", "C:\\Data\\scan\\linked"), core::LinkedFolder);
    EXPECT_THROW(sw::open_subfolder(held.handle(), "b.txt", "C:\\Data\\scan\\b.txt"), core::LinkedFolder);
    try {
      sw::open_subfolder(held.handle(), "none", "C:\\Data\\scan\\none");
      FAIL();
    } catch (const core::OsError& e) {
      EXPECT_TRUE(e.not_found());
    }
    // Write sharing lets a held empty folder become a junction in place; the walk notices.
    FileHandle real = sw::open_subfolder(held.handle(), "real", "C:\\Data\\scan\\real");
    ASSERT_EQ(ctl::make_junction_in_place("C:\\Data\\scan\\real", "C:\\Elsewhere"), err::success);
    // The handle was opened while the folder was real and is still open, so holding it proves
    // nothing about the present state. A walk has to ask again with this check before it relies on
    // the path.
    EXPECT_FALSE(sw::still_real_folder(real, "C:\\Data\\scan\\real"));
  }
  // The hold has ended, so the rename goes through and carries the junction inside along. Holding
  // that junction is refused, unlike safe_delete's held_folder, which follows links.
  EXPECT_EQ(fs().move_file_ex("C:\\Data\\scan", "C:\\Data\\gone", 0), err::success);
  EXPECT_THROW(sw::held_directory("C:\\Data\\gone\\linked"), core::LinkedFolder);
}

}  // namespace
}  // namespace tavrin

// The storage scan against the simulated PC: the scan path's normalisation,
// the categories and folder roll-up, a walk over a seeded tree with a
// junction and a denied folder, one scan at a time with cancellation, the
// reveal limited to the current results, and the drive overview.
#include "optimize/storage_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/devices_control.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::storage_scan {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace fc = tavrin::platform::sim::files_control;
namespace wp = tavrin::platform::winpath;

// An upper bound, not a delay: the waits that use it return as soon as their condition holds, so a
// passing run doesn't spend this time. It keeps a scan that never finishes from hanging the test
// run.
constexpr auto kWait = std::chrono::minutes(2);

// A gate the worker's folder hook can stop at until the test opens it.
class Gate {
 public:
  // Runs on the worker thread. The count goes up before the wait, so wait_arrived() can see the
  // worker while it is still held. The wait releases the mutex, which lets the other two methods
  // in, and gives up after kWait so a test that ends early doesn't block the worker for good.
  void arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, kWait, [&] { return open_; });
  }
  // Returns false on a timeout, so callers assert on it. The test is n arrivals or more, so
  // arrivals that happened before the call count too.
  bool wait_arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return arrived_ >= n; });
  }
  // There is no way to close the gate again: once open, later arrivals pass straight through, and
  // the walk can visit further folders without another call.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

class StorageScan : public testing::SimTest {
 protected:
  // The hooks capture locals of the test body by reference, and those are gone by now, so the hook
  // is cleared first. The scan state is reset next, and the base fixture goes last.
  void TearDown() override {
    set_folder_hook_for_testing({});
    reset_for_testing();
    SimTest::TearDown();
  }
  // Creates the path one level at a time from its root, for example D:\Media and then
  // D:\Media\Film. The result is dropped because upper levels often exist already; a real failure
  // shows up later, when a file is created or a scan is refused.
  static void make_folder(const std::string& path) {
    std::string at;
    for (const auto& part : wp::components(path)) {
      at = at.empty() ? wp::join(wp::root(path), part) : wp::join(at, part);
      (void)pf::files().create_directory(at, nullptr);
    }
  }
  // Makes the parent folders too, and replaces a file that is already there. A failed assert here
  // leaves this helper but not the calling test, which runs on with the failure recorded.
  static void make_file(const std::string& path, std::size_t size) {
    make_folder(wp::parent(path));
    auto h = pf::files().create_file(path, pf::file_access::generic_write, 0, nullptr,
                                     pf::disposition::create_always, pf::file_attr::normal);
    ASSERT_TRUE(h.ok()) << path << " " << h.error;
    const std::string data(size, 'x');
    // A size of zero leaves the newly created file empty without a write. Larger sizes go out in
    // one write with a 32-bit length, so they must fit in that.
    if (size > 0) {
      ASSERT_TRUE(pf::files().write_file(h.value, data.data(), static_cast<std::uint32_t>(size)).ok());
    }
  }
  // Uses EXPECT because ASSERT needs a function that returns void. After a timeout the caller
  // still gets whatever results() says, and its own status check then fails as well.
  static Json finished_results() {
    EXPECT_TRUE(wait_until_finished(kWait));
    return results();
  }
  // Give the number of launches the test has caused so far. Callers still assert the size, since
  // the wait can end without reaching it.
  std::vector<sim::ToolCall> explorer_calls(std::size_t want) {
    return tavrin::testing::wait_for_tool_calls(sim().root(), "explorer", want);
  }
};

TEST_F(StorageScan, NormalisesTheScanPathOrRefusesIt) {
  make_file("C:\\Games\\notes.txt", 10);
  make_folder("D:\\Media");
  const std::string choose = "Choose a drive or folder to scan.";
  // The raw value is Json rather than a string so that null, numbers and booleans can be fed in as
  // well.
  struct Case {
    Json raw;
    std::string want;
  };
  // Covers a bare letter, a missing backslash, outer blanks and quotes, and forward slashes. In
  // c:/Games/./Old/.. the folder Old was not created, so the dots must be resolved in the text
  // before the disk is asked.
  const Case accepted[] = {
      {"d", "D:\\"},
      {"d:", "D:\\"},
      {"D:\\", "D:\\"},
      {"  \"C:\\Games\"  ", "C:\\Games"},
      {"c:/Games/./Old/..", "C:\\Games"},
      {"\"d:\"", "D:\\"},
  };
  for (const auto& [raw, want] : accepted) {
    auto [path, refusal] = normalise_scan_path(raw);
    ASSERT_TRUE(path.has_value()) << raw << ": " << refusal.value_or("");
    EXPECT_EQ(*path, want) << raw;
  }
  // Two kinds of refusal: input with no usable path gets the general prompt, and a path that isn't
  // a readable folder is named in the message. The name is the normalised one, so q is reported as
  // Q:\.
  const Case refused[] = {
      {Json(nullptr), choose},
      {Json(7), choose},
      {Json(true), choose},
      {"   ", choose},
      {"\"\"", choose},
      {"C:\\Games\\notes.txt", "'C:\\Games\\notes.txt' is not a folder that can be read on this PC."},
      {"q", "'Q:\\' is not a folder that can be read on this PC."},
      {"Games", "'Games' is not a folder that can be read on this PC."},
      {"C:\\Missing", "'C:\\Missing' is not a folder that can be read on this PC."},
  };
  for (const auto& [raw, want] : refused) {
    auto [path, refusal] = normalise_scan_path(raw);
    EXPECT_FALSE(path.has_value()) << raw;
    EXPECT_EQ(refusal.value_or(""), want) << raw;
  }
}

TEST_F(StorageScan, FilesFallIntoOneCategoryFirstMatchFirst) {
  // Taken from the same helper the program offers instead of a fixed user folder, so the first
  // case lies under a temp root whatever profile the simulated PC has.
  const std::string temp = wp::join(core::winexec::local_appdata_dir(), "Temp");
  // The rules rank temp and cache folders first, then game roots, then the extension. That is why
  // data.zip under steamapps is a game file and not an archive. Upper-case extensions and forward
  // slashes must match too, and a file that no rule fits gets no category.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {wp::join(temp, "clip.mp4"), "temp_cache"},  // a temp root wins over the extension
      {"C:\\Steam\\steamapps\\common\\Game\\data.zip", "games"},
      {"C:\\Steam\\steamapps\\Cache\\chunk.bin", "temp_cache"},  // a cache folder wins over a game root
      {"C:/Users/p/AppData/Roaming/App/Code Cache/js/x", "temp_cache"},
      {"C:\\Epic Games\\Fort\\pak.bin", "games"},
      {"C:\\Media\\Temp.mp4", "video"},  // a file named like a temp folder is not one
      {"C:\\Media\\song.FLAC", "audio"},
      {"C:\\Media\\shot.jpeg", "images"},
      {"C:\\Downloads\\backup.tar.gz", "archives"},
      {"C:\\Downloads\\setup.msix", "installers"},
      {"C:\\Media\\.mp4", std::nullopt},  // a dot name with no other dot has no extension
      {"C:\\Media\\readme", std::nullopt},
      {"C:\\Media\\report.pdf", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(category_for(path), want) << path;
}

TEST_F(StorageScan, RollUpCountsAFolderInItsTrackedAncestors) {
  std::map<std::string, std::uint64_t> totals;
  // Builds a folder twelve levels below the scan root, deeper than the roll-up tracks, so that the
  // cut-off shows.
  std::string deep = "D:\\Scan";
  for (int i = 1; i <= 12; ++i) deep += "\\l" + std::to_string(i);
  // The root has a trailing backslash here and none in the calls below; both spellings must lead
  // to the same keys.
  roll_up(totals, deep, "D:\\Scan\\", 100);
  roll_up(totals, "D:\\Scan", "D:\\Scan", 50);  // the root's own bytes count only in bytes_seen
  roll_up(totals, "D:\\Scan\\l1", "D:\\Scan", 0);
  roll_up(totals, "D:\\Scan\\l1", "D:\\Scan", 7);
  // Levels l1 to l8 get an entry. The root and levels l9 to l12 get none, though the 100 bytes
  // were found at l12.
  ASSERT_EQ(totals.size(), 8u);
  std::string at = "D:\\Scan";
  for (int i = 1; i <= 8; ++i) {
    at += "\\l" + std::to_string(i);
    // l1 holds 100 from the deep folder plus 0 and 7 of its own, which makes 107. The levels below
    // it hold just the 100.
    EXPECT_EQ(totals[at], i == 1 ? 107u : 100u) << at;
  }
  // A drive root already ends in a backslash, so cutting the relative part must not lose the first
  // letter of a. The drive itself gets no entry.
  std::map<std::string, std::uint64_t> from_drive;
  roll_up(from_drive, "D:\\a\\b", "D:\\", 5);
  EXPECT_EQ(from_drive, (std::map<std::string, std::uint64_t>{{"D:\\a", 5}, {"D:\\a\\b", 5}}));
}

TEST_F(StorageScan, WalksATreeSkippingLinksAndCountingDeniedFolders) {
  make_file("D:\\root.iso", 900);
  make_file("D:\\Media\\Film\\movie.mkv", 5000);
  make_file("D:\\Media\\Film\\extra.mkv", 600);
  make_file("D:\\Media\\song.mp3", 300);
  make_file("D:\\Steam\\steamapps\\common\\G\\pack.zip", 2000);
  make_file("D:\\Steam\\steamapps\\shadercache\\s.bin", 400);
  make_file("D:\\Locked\\secret.bin", 12345);
  // The file sits eleven folders down: h is the eighth level and i the ninth, which the checks on
  // level8 and level9 use.
  make_file("D:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\k\\deep.bin", 700);
  // Has the same size as extra.mkv, to make a tie that the path order must settle.
  make_file("D:\\Same\\x1", 600);
  // If the walk followed this link, the 5600 bytes in Film would be counted twice.
  ASSERT_EQ(fc::plant_junction("D:\\Media\\Again", "D:\\Media\\Film"), pf::err::success);
  // Denied after its file was made, since make_file() has to get in first.
  ASSERT_EQ(fc::set_access_denied("D:\\Locked", true), pf::err::success);

  std::vector<Json> seen;
  // Runs on the worker during the walk and calls back into progress(), so the walk must not hold a
  // lock that progress() needs while it runs the hook. The test reads the list after the scan has
  // finished.
  set_folder_hook_for_testing([&](const std::string&) { seen.push_back(progress()); });
  ASSERT_EQ(start("d").message, "started");
  const Json r = finished_results();
  ASSERT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["root"], "D:\\");
  EXPECT_EQ(r["error"], nullptr);

  // One term for each readable file, eight in all, 10500 bytes together. The 12345 bytes in Locked
  // are left out.
  const std::uint64_t real_bytes = 900 + 5000 + 600 + 300 + 2000 + 400 + 700 + 600;
  EXPECT_EQ(r["bytes_seen"], real_bytes);  // the junction's target is counted once, the denied file never
  EXPECT_EQ(r["files_seen"], 8);
  EXPECT_EQ(r["reparse_skipped"], 1);
  EXPECT_EQ(r["unreadable_dirs"], 1);
  // The denied folder counts both as an error and as an unreadable folder, and it alone makes the
  // result partial. The skipped junction has its own counter and adds no reason.
  EXPECT_EQ(r["errors"], 1);
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(r["partial_reasons"], Json::array({"1 folder unreadable"}));

  // Largest first, ties by path; a folder and its own subfolder both appear.
  const Json& files = r["top_files"];
  // The expected order by size is 5000, 2000, 900, 700, 600, 600, 400, 300. The two files of 600
  // bytes take places 4 and 5, Media before Same.
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0], (Json{{"path", "D:\\Media\\Film\\movie.mkv"}, {"bytes", 5000}}));
  EXPECT_EQ(files[4]["path"], "D:\\Media\\Film\\extra.mkv");
  EXPECT_EQ(files[5]["path"], "D:\\Same\\x1");
  const Json& folders = r["top_folders"];
  ASSERT_LE(folders.size(), TOP_N);
  // Media is 5600 from Film plus 300 for the song. Film then follows with its own 5600, so the
  // folder totals overlap and must not be added up.
  EXPECT_EQ(folders[0], (Json{{"path", "D:\\Media"}, {"bytes", 5900}}));
  EXPECT_EQ(folders[1], (Json{{"path", "D:\\Media\\Film"}, {"bytes", 5600}}));
  // Searched by name because the folders a to h tie at 700 bytes. Six folders are larger, so h
  // comes 14th and TOP_N must be at least that for this check to pass.
  bool level8 = false, level9 = false;
  for (const auto& f : folders) {
    level8 = level8 || f["path"] == "D:\\a\\b\\c\\d\\e\\f\\g\\h";
    level9 = level9 || f["path"] == "D:\\a\\b\\c\\d\\e\\f\\g\\h\\i";
  }
  EXPECT_TRUE(level8);
  EXPECT_FALSE(level9);

  const Json& cats = r["categories"];
  std::vector<std::string> order;
  for (auto it = cats.begin(); it != cats.end(); ++it) order.push_back(it.key());
  // This order is not alphabetical, so Json has to keep the order of insertion; an object type
  // that sorts its keys would fail here. Categories without files are listed too.
  EXPECT_EQ(order, (std::vector<std::string>{"video", "audio", "images", "archives", "installers",
                                             "temp_cache", "games"}));
  EXPECT_EQ(cats["video"], (Json{{"label", "Video"}, {"bytes", 5600}, {"files", 2}}));
  EXPECT_EQ(cats["audio"]["bytes"], 300);
  EXPECT_EQ(cats["archives"]["bytes"], 900);  // root.iso; the .zip under steamapps is a game file
  EXPECT_EQ(cats["games"]["bytes"], 2000);
  // The shadercache folder wins over the steamapps root above it. The categories add up to 9200 of
  // the 10500 bytes, because deep.bin and x1 fit none of them.
  EXPECT_EQ(cats["temp_cache"]["bytes"], 400);

  // The counters read while the walk ran never went backwards.
  ASSERT_GE(seen.size(), 10u);
  // Adds the final state, so the last reading from the walk is compared with it as well.
  seen.push_back(progress());
  for (std::size_t i = 1; i < seen.size(); ++i)
    for (const char* k :
         {"dirs_visited", "files_seen", "bytes_seen", "errors", "unreadable_dirs", "reparse_skipped"})
      EXPECT_GE(seen[i][k].get<std::uint64_t>(), seen[i - 1][k].get<std::uint64_t>()) << k << " at " << i;
  EXPECT_EQ(seen.back()["status"], "done");
  EXPECT_EQ(seen.back()["total_hint_bytes"], 2000398934016 - 1288490188800);
}

TEST_F(StorageScan, OneScanAtATimeAndACancelKeepsWhatWasGathered) {
  // With no scan yet, progress() and results() answer with the status none, and a cancel is turned
  // down without a scan to act on.
  EXPECT_EQ(progress(), (Json{{"ok", true}, {"status", "none"}, {"message", "Nothing scanned yet."}}));
  EXPECT_EQ(results()["status"], "none");
  EXPECT_EQ(cancel().message, "no_scan_running");
  // More entries in one folder than the walk lists between two cancel checks.
  for (int i = 0; i < 300; ++i) make_file("D:\\Scan\\f" + std::to_string(i) + ".bin", 2);

  Gate gate;
  std::string thread_name;
  set_folder_hook_for_testing([&](const std::string&) {
    // The hook runs on the worker, so the current thread is the one whose name is wanted. The name
    // is stored before the gate holds the worker, and the test reads it once the scan has
    // finished.
    auto& procs = pf::processes();
    auto name = procs.thread_description(procs.current_thread_id());
    thread_name = name.ok() ? name.value : "unreadable";
    gate.arrive();
  });
  ASSERT_TRUE(start("D:\\Scan").ok);
  // From here to gate.open() the worker stands still inside the scan, so the checks on the running
  // state don't depend on timing.
  ASSERT_TRUE(gate.wait_arrived(1));
  // The refused start must leave the first scan alone: the root reported below is still D:\Scan.
  const Answer second = start("C:\\");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.message, "busy");
  EXPECT_EQ(progress()["status"], "running");
  EXPECT_EQ(progress()["root"], "D:\\Scan");
  EXPECT_EQ(progress()["total_hint_bytes"], nullptr);  // not a drive root
  EXPECT_EQ(
      results(),
      (Json{{"ok", true},
            {"status", "running"},
            {"message", "Scan still running \u2014 results appear when it finishes or is cancelled."}}));
  // Even the root of the running scan is refused, because there are no results to look it up in
  // until the scan ends.
  EXPECT_EQ(open_in_explorer("D:\\Scan").message,
            "Only folders and files from the current scan results can be opened.");
  // The cancel just leaves a request and returns at once. It is made while the gate is shut, so
  // the worker finds it at its first check after the release and the counts below are exact.
  const Answer c = cancel();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.message, "cancel_requested");
  gate.open();

  const Json r = finished_results();
  EXPECT_EQ(thread_name, "tavrin-storage-scan");
  EXPECT_EQ(r["status"], "cancelled");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(r["partial_reasons"], Json::array({"scan cancelled before it finished"}));
  EXPECT_EQ(r["root"], "D:\\Scan");
  // Cancelled while listing the root: it stopped at the 256th entry.
  EXPECT_EQ(r["files_seen"], 255);
  // 255 files of 2 bytes each: what was listed before the stop is kept, and the 256th entry is not
  // counted.
  EXPECT_EQ(r["bytes_seen"], 510);
  EXPECT_EQ(r["dirs_visited"], 1);
  EXPECT_EQ(progress()["cancel_requested"], true);
  // A cancelled scan counts as ended, so there is nothing left to cancel.
  EXPECT_EQ(cancel().message, "no_scan_running");

  // A later start replaces the finished scan.
  set_folder_hook_for_testing({});
  ASSERT_TRUE(start("D:\\Scan").ok);
  const Json again = finished_results();
  EXPECT_EQ(again["status"], "done");
  // All 300 files at 2 bytes each. The earlier cancel request and the 510 bytes gathered then must
  // not carry over into the new scan.
  EXPECT_EQ(again["bytes_seen"], 600);
  EXPECT_EQ(again["partial"], false);
  EXPECT_EQ(again["partial_reasons"], Json::array());
}

// The quit stops a running scan and waits for its worker, so no walk goes on
// while the platform is taken down.
TEST_F(StorageScan, StopAndJoinEndsARunningScanBeforeItReturns) {
  stop_and_join();  // no worker yet: at once
  for (int i = 0; i < 300; ++i) make_file("D:\\Scan\\f" + std::to_string(i) + ".bin", 2);
  Gate gate;
  set_folder_hook_for_testing([&](const std::string&) { gate.arrive(); });
  ASSERT_TRUE(start("D:\\Scan").ok);
  ASSERT_TRUE(gate.wait_arrived(1));
  // Written by the quit thread and read by the test thread, hence atomic.
  std::atomic<bool> joined{false};
  // The call blocks while the worker is held, so it needs its own thread; made here directly, the
  // test could not reach gate.open().
  std::thread quit([&] {
    stop_and_join();
    joined.store(true);
  });
  // The worker is held inside its folder hook: the join waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The short sleep gives a join that doesn't wait time to show itself. On a slow machine the
  // check may prove less, but it doesn't fail wrongly.
  EXPECT_FALSE(joined.load());
  // Must come before the join, which would otherwise sit until the gate's own wait runs out.
  gate.open();
  quit.join();
  // When the join returned the worker had ended, stopped as a cancel stops it.
  EXPECT_EQ(progress()["status"], "cancelled");
  EXPECT_EQ(results()["partial_reasons"], Json::array({"scan cancelled before it finished"}));
  stop_and_join();  // nothing left to join

  set_folder_hook_for_testing({});
  // Stopping is not final: a later start gets a new worker and runs to the end.
  ASSERT_TRUE(start("D:\\Scan").ok);
  EXPECT_EQ(finished_results()["status"], "done");
}

TEST_F(StorageScan, RevealsOnlyPathsOfTheCurrentResults) {
  const std::string only = "Only folders and files from the current scan results can be opened.";
  EXPECT_EQ(open_in_explorer("D:\\Scan").message, only);
  EXPECT_EQ(open_in_explorer(Json(nullptr)).message, "No path given.");
  EXPECT_EQ(open_in_explorer("  ").message, "No path given.");
  make_file("D:\\Scan\\Big\\film.mkv", 4000);
  make_file("D:\\Scan\\gone.bin", 10);
  ASSERT_TRUE(start("D:\\Scan").ok);
  ASSERT_EQ(finished_results()["status"], "done");

  // An existing folder elsewhere, an unknown name inside a scanned folder, the parent of the scan
  // root and a relative path: being on the disk or near a result is not enough.
  for (const char* outside : {"C:\\Windows", "D:\\Scan\\Big\\other.mkv", "D:\\", "Scan\\Big"})
    EXPECT_EQ(open_in_explorer(outside).message, only) << outside;
  // Deleted after the scan, so the path is still among the results but no longer on the disk,
  // which has its own message.
  ASSERT_EQ(pf::files().delete_file("D:\\Scan\\gone.bin"), pf::err::success);
  EXPECT_EQ(open_in_explorer("D:\\Scan\\gone.bin").message, "'D:\\Scan\\gone.bin' no longer exists.");

  // Case, slash direction and a trailing backslash don't matter for the match. The message and the
  // launch use the spelling from the results, not the one passed in.
  const Answer folder = open_in_explorer("d:\\scan\\BIG\\");
  EXPECT_TRUE(folder.ok) << folder.message;
  EXPECT_EQ(folder.message, "Opened in Explorer: D:\\Scan\\Big");
  const Answer file = open_in_explorer("D:/Scan/Big/FILM.mkv");
  EXPECT_TRUE(file.ok) << file.message;
  auto calls = explorer_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::vector<std::string>> args{calls[0].args, calls[1].args};
  // The two launches may be recorded in either order, so they are sorted. A folder is opened by
  // its bare path, a file through /select, so that its folder opens with it marked.
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args,
            (std::vector<std::vector<std::string>>{{"/select,D:\\Scan\\Big\\film.mkv"}, {"D:\\Scan\\Big"}}));

  // Without the player's desktop shell Explorer would start elevated: refused.
  ASSERT_TRUE(sim::end_process(sim().root(), 4520));
  const Answer refused = open_in_explorer("D:\\Scan");
  EXPECT_FALSE(refused.ok);
  // A search from the back limited to position 0 tests for a prefix. The rest of the message is
  // the cause, which is left open here.
  EXPECT_EQ(refused.message.rfind("Explorer could not be launched: ", 0), 0u) << refused.message;
}

// Explorer splits its command line at commas outside quotes: a name with a
// comma reaches it in quotes, whole.
TEST_F(StorageScan, RevealQuotesAPathAsExplorerReadsIt) {
  // The folder name has both a comma and a blank, so a missing quote would split the path.
  make_file("D:\\Scan\\Clips, 2024\\film.mkv", 4000);
  ASSERT_TRUE(start("D:\\Scan").ok);
  ASSERT_EQ(finished_results()["status"], "done");
  ASSERT_TRUE(open_in_explorer("D:\\Scan\\Clips, 2024\\film.mkv").ok);
  ASSERT_TRUE(open_in_explorer("D:\\Scan\\Clips, 2024").ok);
  auto calls = explorer_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> tails;
  // After the shell's own path (the Windows folder's, without blanks).
  for (const auto& c : calls) tails.push_back(c.command_line.substr(c.command_line.find(' ') + 1));
  std::sort(tails.begin(), tails.end());
  // For a file the quotes go around the path alone, after /select and its comma. Quoting the whole
  // argument, as is usual for one with blanks, would give a different line.
  EXPECT_EQ(tails, (std::vector<std::string>{"\"D:\\Scan\\Clips, 2024\"",
                                             "/select,\"D:\\Scan\\Clips, 2024\\film.mkv\""}));
}

TEST_F(StorageScan, OverviewListsFixedDrivesWithAFileSystem) {
  // Drive E becomes removable so that the overview must leave it out, with C and D remaining.
  sim::set_drive_type(sim().root(), 'E', pf::drive_type::removable);
  Json o = overview();
  ASSERT_EQ(o["ok"], true) << o.dump();
  ASSERT_EQ(o["drives"].size(), 2u) << o.dump();
  const Json& c = o["drives"][0];
  EXPECT_EQ(c["letter"], "C");
  EXPECT_EQ(c["mountpoint"], "C:\\");
  EXPECT_EQ(c["fstype"], "NTFS");
  const std::uint64_t total = 1000202039296, free = 412316860416;
  // Used is 1000202039296 - 412316860416 = 587885178880. The share is rounded to one decimal:
  // 587.77 rounds to 588, and a tenth of that is 58.8. Multiplying by 1000.0 first keeps the
  // division out of whole numbers.
  EXPECT_EQ(c["usage"], (Json{{"total", total},
                              {"used", total - free},
                              {"free", free},
                              {"percent", std::round((total - free) * 1000.0 / total) / 10.0}}));
  EXPECT_EQ(o["drives"][1]["letter"], "D");

  sim::set_volume_file_system(sim().root(), 'D', "");  // a volume no file system recognises
  o = overview();
  ASSERT_EQ(o["drives"].size(), 1u);
  EXPECT_EQ(o["drives"][0]["letter"], "C");
}

TEST_F(StorageScan, OverviewShowsTheHealthOfTheDiskBehindEachDrive) {
  // The rows are tied to the drives by disk number, which is text here and a number in the letter
  // map. C is on disk 0 with status 0, Healthy, and D on disk 1 with status 1, Warning.
  sim::set_wmi_rows(sim().root(), "ROOT\\Microsoft\\Windows\\Storage", "MSFT_PhysicalDisk",
                    {pf::WmiRow{{{"DeviceId", std::string("0")}, {"HealthStatus", std::int64_t{0}}}},
                     pf::WmiRow{{{"DeviceId", std::string("1")}, {"HealthStatus", std::int64_t{1}}}}});
  Json o = overview();
  ASSERT_EQ(o["drives"].size(), 2u) << o.dump();
  EXPECT_EQ(o["physical"].size(), 2u);
  EXPECT_EQ(o["drives"][0]["health"], "Healthy");
  EXPECT_EQ(o["drives"][1]["health"], "Warning");

  // Two disks and no letter map: no drive can be told which disk it is on.
  sim::fail_wmi_query(sim().root(), "Win32_LogicalDiskToPartition", pf::hr::wbem_e_failed);
  o = overview();
  // With two candidates, a guess could show the wrong disk's health, so both drives say it was not
  // read.
  for (const Json& d : o["drives"]) EXPECT_EQ(d["health"], "not read") << o.dump();

  // One disk and no letter map: every fixed drive is on that disk.
  sim::set_physical_drives(sim().root(), {});
  sim::set_wmi_rows(sim().root(), "ROOT\\CIMV2", "Win32_DiskDrive",
                    {pf::WmiRow{{{"Index", std::int64_t{0}},
                                 {"DeviceID", std::string("\\\\.\\PHYSICALDRIVE0")},
                                 {"Model", std::string("Samsung SSD 980 PRO 1TB")}}}});
  sim::fail_wmi_query(sim().root(), "Win32_LogicalDiskToPartition", pf::hr::wbem_e_failed);
  o = overview();
  // Confirms that one disk is left, which the fallback depends on.
  ASSERT_EQ(o["physical"].size(), 1u) << o.dump();
  ASSERT_EQ(o["drives"].size(), 2u);
  // D was on the disk with the warning before. It now reads Healthy, since it takes the state of
  // disk 0, the one disk listed.
  for (const Json& d : o["drives"]) EXPECT_EQ(d["health"], "Healthy") << o.dump();
}

TEST_F(StorageScan, MapsDriveLettersToDisksThroughTheirPartitions) {
  // Keys are upper-case letters without a colon, and values are disk numbers.
  EXPECT_EQ(letter_to_disk_index(), (std::map<char, std::int64_t>{{'C', 0}, {'D', 1}}));
  sim::fail_wmi_query(sim().root(), "Win32_LogicalDiskToPartition", pf::hr::wbem_e_failed);
  // A failed query gives an empty map rather than an error, which is the case the health lookup
  // above has to cope with.
  EXPECT_TRUE(letter_to_disk_index().empty());
}

}  // namespace
}  // namespace tavrin::optimize::storage_scan

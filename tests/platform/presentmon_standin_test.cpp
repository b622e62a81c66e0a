// The frame-capture tool's stand-in on the default machine: the two command
// lines the program uses and nothing else, one CSV row per frame the target
// presents (the frames its model gives, the same for the same seed), its
// trace session registered while it runs and left behind only when it is
// killed, the forms of real output its control asks for, and the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/presentmon_standin.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/tracing_control.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
namespace pmc = platform::sim::presentmon_control;
namespace tc = platform::sim::tracing_control;
using testing::presentmon_stream_args;
using testing::presentmon_timed_args;

// The default machine's games (platform/sim/profiles/processes.json).
constexpr std::uint32_t kCapturable = 8344;  // SkylineRally.exe, about 144 fps
constexpr std::uint32_t kProtected = 8120;   // r5apex.exe, two swap chains
constexpr const char* kSession = "Tavrin_4242_0123456789abcdef0123456789abcdef";

// One CSV line as cells, quotes honoured (a localized number is quoted).
std::vector<std::string> cells_of(const std::string& line) {
  // Starting with one empty cell keeps out.back() valid from the first character, and makes an
  // empty line one empty cell, not zero cells.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : line) {
    // Quotes switch the state and are dropped, so a,"6,94",b gives the three cells a, then 6,94,
    // then b. An unclosed quote swallows the later commas into one cell.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Cuts at each eol, which must not be empty or the position would not advance. A final eol adds no
// empty last line, but a blank line in the middle is kept, which the blank-line fault relies on.
std::vector<std::string> split_lines(const std::string& text, const std::string& eol) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(eol, at);
    // A last line without an ending, such as one still being written, is returned as it stands.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + eol.size();
  }
  return out;
}

// A written capture: its header and rows as cells.
struct Capture {
  std::vector<std::string> header;
  // Rows keep whatever width they were read with, so a caller that indexes one directly needs its
  // width checked first.
  std::vector<std::vector<std::string>> rows;

  // A missing name records a failure but does not stop the test, and the result is then the
  // header's size, one past the last column. Direct indexing therefore needs a column known to
  // exist.
  std::size_t column(const std::string& name) const {
    auto it = std::find(header.begin(), header.end(), name);
    EXPECT_NE(it, header.end()) << "no column " << name;
    return static_cast<std::size_t>(it - header.begin());
  }
  bool has(const std::string& name) const {
    return std::find(header.begin(), header.end(), name) != header.end();
  }
  // Gives exactly one entry per row, so the results for two columns can be walked with one index.
  // A row too short for the column contributes an empty string.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    const std::size_t i = column(name);
    for (const auto& r : rows) out.push_back(i < r.size() ? r[i] : std::string());
    return out;
  }
};

// The first line becomes the header and the others become rows. Empty text yields an empty
// capture, so tests assert that there are rows before looping over them or reading by index.
Capture parse_capture(const std::string& text, const std::string& eol = "\r\n") {
  Capture c;
  std::vector<std::string> lines = split_lines(text, eol);
  if (lines.empty()) return c;
  c.header = cells_of(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) c.rows.push_back(cells_of(lines[i]));
  return c;
}

bool session_listed(const std::string& root, const std::string& name) {
  for (const auto& s : tc::sessions(root))
    if (s.name == name) return true;
  return false;
}

class PresentMonStandinTest : public testing::SimTest {
 protected:
  // Overridden again by the fixture for the GPU-bound game, which reuses the rest of this set-up
  // on another machine.
  std::string profile() const override { return sim::default_profile; }
  void SetUp() override {
    // The base set-up comes first: the calls below need the simulation's root and its known
    // folders.
    testing::SimTest::SetUp();
    pmc::Output fast;
    fast.speed = 0;  // as fast as it writes
    pmc::set_output(root(), fast);
    // The temporary folder a timed capture writes into.
    temp_ = known_folders().get_temp_path().value;
    // The folder has to exist on the host before a run is asked to write a file into it.
    testing::mkdirs(temp_);
    csv_ = temp(std::string("__tavrin_pm_4242_0123456789abcdef0123456789abcdef.csv"));
  }
  const std::string& root() { return sim().root(); }
  std::string temp(const std::string& name) const { return winpath::join(temp_, name); }

  std::string temp_;
  std::string csv_;

  // A timed run of `seconds` against `pid` to its end; the file it wrote.
  std::string timed(std::uint32_t seconds, std::uint32_t pid, std::uint32_t expect_exit = 0,
                    std::string file = {}) {
    // An empty name stands for the fixture's csv_. Tests that compare several runs pass names of
    // their own.
    if (file.empty()) file = csv_;
    testing::PresentMonRun r =
        testing::run_presentmon(root(), presentmon_timed_args(seconds, file, kSession, pid));
    EXPECT_EQ(r.exit_code, expect_exit) << r.err;
    // A file that was not written reads as an empty string, which callers catch by asserting on
    // the text or the rows.
    return testing::text_of(file).value_or("");
  }
};

TEST_F(PresentMonStandinTest, ATimedRunWritesOneRowPerFrameOfItsTargetAndClosesItsSession) {
  const std::string text = timed(5, kCapturable);
  ASSERT_FALSE(text.empty());
  // The first line feed must sit directly after a carriage return. With bare line feeds the right
  // side wraps round to 0, because npos + 1 is 0, and the comparison fails.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);  // CRLF, as the tool writes on Windows
  const Capture c = parse_capture(text);
  // The 2.x set, with the frame type and the QPC start it was asked for, and
  // columns the program has no use for.
  for (const char* name : {"Application", "ProcessID", "SwapChainAddress", "PresentMode", "FrameType",
                           "CPUStartQPCTimeInMs", "FrameTime", "MsCPUBusy", "MsGPUBusy", "MsGPUWait",
                           "MsUntilDisplayed", "MsAllInputToPhotonLatency", "MsVideoBusy"})
    EXPECT_TRUE(c.has(name)) << name;
  EXPECT_FALSE(c.has("MsBetweenPresents"));
  // About five seconds at 144 frames a second.
  EXPECT_GE(c.rows.size(), 700u);
  // 5 s at 144 frames a second is 720 rows; the bounds leave 20 either way.
  EXPECT_LE(c.rows.size(), 740u);
  double last_qpc = 0;
  for (const auto& r : c.rows) {
    // Has to be fatal, since the lines below index the row by header position.
    ASSERT_EQ(r.size(), c.header.size());
    EXPECT_EQ(r[c.column("ProcessID")], "8344");
    EXPECT_EQ(r[c.column("Application")], "SkylineRally.exe");
    EXPECT_EQ(r[c.column("FrameType")], "Application");
    const double ft = std::stod(r[c.column("FrameTime")]);
    // 1000 / 144 is about 6.94 ms, so the two bounds allow roughly half a millisecond of variation
    // on either side.
    EXPECT_GT(ft, 6.5);
    EXPECT_LT(ft, 7.4);
    const double qpc = std::stod(r[c.column("CPUStartQPCTimeInMs")]);
    // Start times must rise strictly from row to row; a repeated or reordered frame would fail
    // here.
    EXPECT_GT(qpc, last_qpc);
    last_qpc = qpc;
    EXPECT_LE(std::stod(r[c.column("MsGPUBusy")]), ft);
  }
  // A timed run that reaches its end has to take its trace session down with it.
  EXPECT_FALSE(session_listed(root(), kSession));

  // The file takes what its folder hands down.
  auto sd = files().get_file_security(csv_, security_info::dacl);
  ASSERT_TRUE(sd.ok()) << sd.error;
  ASSERT_FALSE(sd.value.dacl.empty());
  // Every entry has to be inherited, so a run that put explicit access entries on its file would
  // fail. The check for a non-empty list above keeps this loop from passing on nothing.
  for (const Ace& a : sd.value.dacl) EXPECT_TRUE(a.flags & ace_flag::inherited);

  // The call is recorded with the other stand-ins'.
  auto calls = sim::tool_calls(root());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().tool, "presentmon");
  EXPECT_EQ(calls.back().args, presentmon_timed_args(5, csv_, kSession, kCapturable));

  // The same model presents the same frames again.
  const std::string again = temp("again.csv");
  // The second run goes to another file, and the cells are compared as text, so even a difference
  // in the last printed digit counts.
  EXPECT_EQ(parse_capture(timed(5, kCapturable, 0, again)).values("FrameTime"), c.values("FrameTime"));
}

TEST_F(PresentMonStandinTest, TheProtectedGamePresentsOnTwoSwapChainsWithHitchesAndALoadingGap) {
  // 250 seconds is long enough to pass the loading gap at 240.
  const Capture c = parse_capture(timed(250, kProtected));
  ASSERT_FALSE(c.rows.empty());
  const auto chains = c.values("SwapChainAddress");
  // Comparing sets requires both addresses to occur and no third one.
  EXPECT_EQ(std::set<std::string>(chains.begin(), chains.end()),
            (std::set<std::string>{"0x0000019E7A4C2D10", "0x0000019E7B0F6A20"}));
  // The game's own chain: a hitch every 14 s and a loading gap at four minutes.
  int hitches = 0, loading = 0;
  const auto times = c.values("FrameTime");
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Rows of the other chain are skipped, as their frame times would blur both counts. Both
    // vectors have one entry per row, so the same index means the same frame.
    if (chains[i] != "0x0000019E7A4C2D10") continue;
    const double ft = std::stod(times[i]);
    if (ft >= 500.0) ++loading;
    if (ft > 30.0 && ft < 40.0) ++hitches;
  }
  EXPECT_EQ(loading, 1);
  // 250 / 14 is about 17.9, so some 17 hitches are due. The 30 to 40 ms window used for counting
  // keeps the loading gap out.
  EXPECT_GE(hitches, 15);
  EXPECT_LE(hitches, 18);
}

TEST_F(PresentMonStandinTest, AStreamEndsWithItsGameOrItsSessionAndOnlyAKilledOneLeavesItsSession) {
  pmc::Output paced;
  // Frames come at twenty times real speed. Some pacing is needed so that the stream is still
  // going when the case ends it.
  paced.speed = 20;
  pmc::set_output(root(), paced);
  struct Case {
    const char* what;
    std::function<void(CreatedProcess&)> end;
    bool session_stays;
  };
  const std::vector<Case> cases = {
      {"its session is stopped by name",
       [&](CreatedProcess&) { ASSERT_EQ(tc::stop_session(root(), kSession), err::success); }, false},
      {"it is killed", [](CreatedProcess& p) { ASSERT_EQ(p.process.terminate(1), err::success); }, true},
      // Last: the game is gone after it.
      {"its game ends", [&](CreatedProcess&) { ASSERT_TRUE(sim::end_process(root(), kCapturable)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreatedProcess p = testing::start_presentmon(root(), presentmon_stream_args(kCapturable, kSession));
    char first[4096];
    // Output has to arrive before the session is looked up and the run ended, as it shows that the
    // stream is really under way.
    auto got = p.std_output.read(first, sizeof first);
    ASSERT_TRUE(got.ok() && got.value > 0);
    EXPECT_TRUE(session_listed(root(), kSession));
    c.end(p);
    // The bytes already read are put back in front, because they hold the header. The pipe is
    // drained before the wait, since a writer facing a full pipe could not finish.
    const std::string text = std::string(first, got.value) + testing::read_all(p.std_output);
    ASSERT_EQ(p.process.wait(30000), ProcessHandle::wait_object_0);
    EXPECT_EQ(session_listed(root(), kSession), c.session_stays);
    if (c.session_stays) {
      // Every process on the root sees it left behind.
      testing::in_other_process([&] { return session_listed(root(), kSession); });
      // The session left by the killed run is stopped by hand, so that the next case can use the
      // same name and find the list empty at its end.
      ASSERT_EQ(tc::stop_session(root(), kSession), err::success);
      continue;
    }
    // Losing the session and losing the game both count as a normal end, so the exit code is 0 in
    // either case.
    EXPECT_EQ(p.process.exit_code().value, 0u);
    EXPECT_TRUE(tc::sessions(root()).empty());
    const Capture capture = parse_capture(text);
    ASSERT_FALSE(capture.rows.empty());
    EXPECT_FALSE(capture.has("FrameType"));  // the stream does not ask for it
    EXPECT_TRUE(capture.has("CPUStartQPCTimeInMs"));
  }
}

TEST_F(PresentMonStandinTest, AtItsPaceARunTakesTheTimeItsFramesTake) {
  pmc::Output paced;
  // The elapsed time also includes starting the process, which can only lengthen it. There is just
  // a lower limit, a little under the expected 500 ms, so a slow machine does not fail the test.
  paced.speed = 10;  // five seconds of frames in half a second
  pmc::set_output(root(), paced);
  const auto t0 = std::chrono::steady_clock::now();
  const Capture c = parse_capture(timed(5, kCapturable));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  // Pacing changes when rows are written, not how many there are.
  EXPECT_GE(c.rows.size(), 700u);
}

// The column's values as numbers, and their mean.
std::vector<double> numbers_of(const Capture& c, const std::string& column) {
  std::vector<double> out;
  // std::stod throws on an empty or NA cell, so this suits captures made without those faults.
  for (const std::string& v : c.values(column)) out.push_back(std::stod(v));
  return out;
}
double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  // An empty column gives 0 and avoids dividing by zero.
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

TEST_F(PresentMonStandinTest, TheDriversFrameCapHoldsTheFramesItIsBelow) {
  namespace gc = platform::sim::gpu_control;
  constexpr std::uint32_t kMaxFrameRate = 277041154;
  // Taken before any cap is set, as the baseline for both comparisons below.
  const Capture free_run = parse_capture(timed(5, kCapturable));
  // A cap above the game's own rate changes nothing.
  gc::set_drs_setting(kMaxFrameRate, gc::DrsSetting{0, 200, 0});
  // A cap of 200 asks for at least 5 ms a frame, which the game's 6.9 ms already meets, so the
  // frame times must match as text.
  EXPECT_EQ(parse_capture(timed(5, kCapturable, 0, temp("above.csv"))).values("FrameTime"),
            free_run.values("FrameTime"));
  // A cap of 120 holds every frame to at least 1000 / 120 ms; the GPU does
  // the same work per frame.
  gc::set_drs_setting(kMaxFrameRate, gc::DrsSetting{0, 120, 0});
  const Capture capped = parse_capture(timed(5, kCapturable, 0, temp("capped.csv")));
  ASSERT_FALSE(capped.rows.empty());
  // The limit is about 8.333 ms; the 0.001 taken off allows for rounding in the printed value.
  for (double ft : numbers_of(capped, "FrameTime")) EXPECT_GE(ft, 1000.0 / 120 - 0.001);
  EXPECT_NEAR(mean_of(numbers_of(capped, "MsGPUBusy")), mean_of(numbers_of(free_run, "MsGPUBusy")), 0.2);
  // The default game queues nothing, so its latency moves only with the frame time.
  EXPECT_GT(mean_of(numbers_of(capped, "MsAllInputToPhotonLatency")),
            mean_of(numbers_of(free_run, "MsAllInputToPhotonLatency")));
}

class GpuBoundGameStandinTest : public PresentMonStandinTest {
 protected:
  // The process id stays kCapturable: this profile has a game under the same id, with different
  // behaviour.
  std::string profile() const override { return "gpu-bound-game"; }
};

TEST_F(GpuBoundGameStandinTest, ACapBelowItsRateStopsTheQueue) {
  namespace gc = platform::sim::gpu_control;
  const Capture free_run = parse_capture(timed(5, kCapturable));
  // The expected rate of 160 a second corresponds to a mean of 6.25 ms.
  const std::vector<double> ft = numbers_of(free_run, "FrameTime");
  // About 160 frames a second with the GPU nearly always busy.
  EXPECT_NEAR(1000.0 / mean_of(ft), 160.0, 5.0);
  // Mean busy time over mean frame time is the share of the run in which the GPU worked.
  EXPECT_GT(mean_of(numbers_of(free_run, "MsGPUBusy")) / mean_of(ft), 0.93);
  // 141 lies below the free rate of 160, so frames are held to at least 1000 / 141, about 7.09 ms,
  // and the GPU gets idle time between them.
  gc::set_drs_setting(277041154, gc::DrsSetting{0, 141, 0});
  const Capture capped = parse_capture(timed(5, kCapturable, 0, temp("capped.csv")));
  const std::vector<double> held = numbers_of(capped, "FrameTime");
  EXPECT_LT(1000.0 / mean_of(held), 141.0);
  EXPECT_LT(mean_of(numbers_of(capped, "MsGPUBusy")) / mean_of(held), 0.9);
  // Latency has to fall by more than 2 ms although each frame now takes longer. In the default
  // game, which queues nothing, a cap raises latency instead.
  EXPECT_LT(mean_of(numbers_of(capped, "MsAllInputToPhotonLatency")),
            mean_of(numbers_of(free_run, "MsAllInputToPhotonLatency")) - 2.0);
  EXPECT_LT(mean_of(numbers_of(capped, "MsGPULatency")), mean_of(numbers_of(free_run, "MsGPULatency")) - 1.0);
}

TEST_F(PresentMonStandinTest, AnyOtherCommandLineOrATargetThatPresentsNothingIsRefused) {
  // Replaces one argument of an otherwise valid timed command, so a refusal can be put down to
  // that argument. The cases use position 1 for the seconds, 3 for the file, 7 for the session and
  // 11 for the pid.
  auto timed_with = [&](std::size_t at, const std::string& value) {
    auto a = presentmon_timed_args(5, csv_, kSession, kCapturable);
    a[at] = value;
    return a;
  };
  // Takes its list by value, so the caller's copy stays whole. When two neighbours are removed,
  // the higher position goes first, as in 7 and then 6, because erasing shifts what follows.
  auto without = [](std::vector<std::string> a, std::size_t at) {
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(at));
    return a;
  };
  auto stream = presentmon_stream_args(kCapturable, kSession);
  std::vector<std::string> swapped = stream;
  // The same arguments in a different order must be refused as well: the command line is matched
  // by position.
  std::swap(swapped[4], swapped[5]);
  std::vector<std::string> extra = stream;
  extra.push_back("--v1_metrics");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"no arguments", {}},
      {"the timed run without its frame type",
       without(presentmon_timed_args(5, csv_, kSession, kCapturable), 9)},
      {"the stream without its session", without(without(stream, 7), 6)},
      {"options in another order", swapped},
      {"an option more", extra},
      {"no seconds", timed_with(1, "0")},
      {"seconds with a leading zero", timed_with(1, "05")},
      {"seconds that are no number", timed_with(1, "5s")},
      {"a relative output file", timed_with(3, "capture.csv")},
      {"an empty session name", timed_with(7, "")},
      {"pid 0", timed_with(11, "0")},
      {"a negative pid", timed_with(11, "-8344")},
      {"a process that presents nothing", timed_with(11, "4520")},  // explorer.exe
      {"a process that does not run", timed_with(11, "123456")},
  };
  for (const auto& [what, args] : cases) {
    // A refusal has to come before any side effect: usage text on standard error, nothing on
    // standard output, no file and no session. No accepted run has written csv_ yet, so finding it
    // absent means something.
    testing::PresentMonRun r = testing::run_presentmon(root(), args);
    EXPECT_NE(r.exit_code, 0u) << what;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << what << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << what;
    EXPECT_FALSE(testing::exists(csv_)) << what;
    EXPECT_TRUE(tc::sessions(root()).empty()) << what;
  }
  // A process a test gives a model presents; once it loses it, nothing.
  sim::SimProcess game;
  game.name = "indie.exe";
  game.image_path = "C:\\Games\\Indie\\indie.exe";
  game.frames = sim::FrameModel{};
  // 5000 / 16.667 is 300 frames, and the bounds below leave five either way.
  game.frames->frame_ms = 16.667;
  const std::uint32_t pid = sim::add_process(root(), game);
  const std::size_t rows = parse_capture(timed(5, pid)).rows.size();  // 60 frames a second
  EXPECT_GE(rows, 295u);
  EXPECT_LE(rows, 305u);
  // Takes away the frame model but not the process, so the refusal below is for presenting
  // nothing, not for a missing pid. Only the exit code is checked, as csv_ now exists from the run
  // before.
  ASSERT_TRUE(sim::set_frame_model(root(), pid, std::nullopt));
  EXPECT_NE(testing::run_presentmon(root(), presentmon_timed_args(5, csv_, kSession, pid)).exit_code, 0u);
}

TEST_F(PresentMonStandinTest, TheOutputTakesTheFormItsControlAsksFor) {
  struct Case {
    const char* what;
    std::function<void(pmc::Output&)> set;
    std::function<void(const std::string& text)> check;
  };
  const std::vector<Case> cases = {
      {"the 1.x column set", [](pmc::Output& o) { o.columns = pmc::Columns::v1; },
       [](const std::string& text) {
         // The 1.x set is told from the 2.x one by its names: MsBetweenPresents stands where the
         // other has FrameTime.
         const Capture c = parse_capture(text);
         EXPECT_TRUE(c.has("MsBetweenPresents"));
         EXPECT_TRUE(c.has("TimeInSeconds"));
         EXPECT_FALSE(c.has("FrameTime"));
         EXPECT_FALSE(c.has("FrameType"));  // asked for, but that line has none
       }},
      {"line feeds", [](pmc::Output& o) { o.lf_line_ends = true; },
       [](const std::string& text) {
         EXPECT_EQ(text.find('\r'), std::string::npos);
         // The line ending must be passed here; with the default CRLF the whole text would be read
         // as one header line.
         EXPECT_GE(parse_capture(text, "\n").rows.size(), 700u);
       }},
      {"optional columns left out",
       [](pmc::Output& o) {
         o.dropped_columns = {"MsUntilDisplayed", "MsGPUBusy"};
       },
       [](const std::string& text) {
         const Capture c = parse_capture(text);
         EXPECT_FALSE(c.has("MsUntilDisplayed"));
         EXPECT_FALSE(c.has("MsGPUBusy"));
         EXPECT_TRUE(c.has("MsGPUWait"));
       }},
      {"decimal commas", [](pmc::Output& o) { o.decimal_comma = true; },
       [](const std::string& text) {
         // A frame time of about 6.94 is written as 6,94 and must be quoted, because the comma is
         // also the separator. The search covers the separator, the opening quote and the first
         // digits.
         EXPECT_NE(text.find(",\"6,9"), std::string::npos);
         const Capture c = parse_capture(text);
         // If the quotes were missing, each decimal comma would split a cell and the row would be
         // wider than the header.
         for (const auto& r : c.rows) ASSERT_EQ(r.size(), c.header.size());
         EXPECT_EQ(c.values("FrameTime")[0].find('.'), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    // Starts from defaults in each case, so nothing carries over from the one before. Speed 0 has
    // to be given again, since this replaces the output set by the fixture.
    pmc::Output o;
    o.speed = 0;
    c.set(o);
    pmc::set_output(root(), o);
    SCOPED_TRACE(c.what);
    // The cases share csv_, so a run has to replace the earlier text: the line-feed case would
    // otherwise still find carriage returns.
    c.check(timed(5, kCapturable));
  }
}

TEST_F(PresentMonStandinTest, EachFaultShowsInWhatItWrites) {
  struct Case {
    const char* what;
    std::function<void(pmc::Faults&)> set;
    std::function<void(const std::string& text, const testing::PresentMonRun& run)> check;
    // The expected code is 0 unless a case gives its own, as the last one does with 3.
    std::uint32_t exit_code = 0;
  };
  auto utf16 = [](const std::string& bytes, bool le) {
    std::u16string s;
    // Starts at 2 to skip the byte order mark and joins bytes in pairs. The letter A is 41 00 in
    // little-endian order and 00 41 in big-endian; both give 0x0041. A single byte left at the end
    // is ignored.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
      s += static_cast<char16_t>(le ? (a | b << 8) : (b | a << 8));
    }
    return utf16::from_u16(s);
  };
  const std::vector<Case> cases = {
      {"a UTF-8 mark", [](pmc::Faults& f) { f.encoding = pmc::Encoding::utf8_bom; },
       [](const std::string& t, const auto&) {
         // Three bytes of mark and twelve of text make 15. The literal is in two pieces because
         // the A of Application is a hex digit and would otherwise be read as part of the last
         // escape.
         EXPECT_EQ(t.substr(0, 15),
                   "\xEF\xBB\xBF"
                   "Application,");
       }},
      {"UTF-16LE", [](pmc::Faults& f) { f.encoding = pmc::Encoding::utf16le; },
       [&](const std::string& t, const auto&) {
         EXPECT_EQ(t.substr(0, 2), "\xFF\xFE");
         EXPECT_GE(parse_capture(utf16(t, true)).rows.size(), 700u);
       }},
      {"UTF-16BE", [](pmc::Faults& f) { f.encoding = pmc::Encoding::utf16be; },
       [&](const std::string& t, const auto&) {
         EXPECT_EQ(t.substr(0, 2), "\xFE\xFF");
         EXPECT_EQ(parse_capture(utf16(t, false)).header[0], "Application");
       }},
      {"NA cells",
       [](pmc::Faults& f) {
         f.na_columns = {"MsGPUBusy", "FrameTime"};
         f.na_every = 7;
       },
       [](const std::string& t, const auto&) {
         const Capture c = parse_capture(t);
         // With one row in seven affected, the first is the seventh, index 6; the row before it
         // must still hold a number.
         EXPECT_EQ(c.rows[6][c.column("MsGPUBusy")], "NA");
         EXPECT_EQ(c.rows[6][c.column("FrameTime")], "NA");
         EXPECT_NE(c.rows[5][c.column("MsGPUBusy")], "NA");
       }},
      {"a blank line", [](pmc::Faults& f) { f.blank_line_after = 10; },
       [](const std::string& t, const auto&) {
         const auto lines = split_lines(t, "\r\n");
         // Index 0 is the header and 1 to 10 are the first ten rows, so the blank line is index 11
         // and data resumes at 12.
         EXPECT_EQ(lines[11], "");
         EXPECT_NE(lines[12], "");
       }},
      {"rows of another process",
       [](pmc::Faults& f) {
         f.foreign_pid = 9999;
         f.foreign_every = 100;
       },
       [](const std::string& t, const auto&) {
         const auto pids = parse_capture(t).values("ProcessID");
         // One hundred of the game's own rows come first, so the foreign one is at index 100. A
         // run of about 720 frames has room for seven of them.
         EXPECT_EQ(pids[100], "9999");
         EXPECT_EQ(std::count(pids.begin(), pids.end(), "9999"), 7);
       }},
      {"an application that changes its name",
       [](pmc::Faults& f) {
         f.renamed_to = "notepad.exe";
         f.rename_after = 50;
       },
       [](const std::string& t, const auto&) {
         const auto apps = parse_capture(t).values("Application");
         // The first 50 rows, 0 to 49, keep the old name and the change shows from index 50.
         EXPECT_EQ(apps[49], "SkylineRally.exe");
         EXPECT_EQ(apps[50], "notepad.exe");
       }},
      {"an unparsable header", [](pmc::Faults& f) { f.unparsable_header = true; },
       [](const std::string& t, const auto&) {
         // The quote opened before ProcessID is not closed there, so a reader that honours quotes
         // would run the header names together. The search is limited to the first line and must
         // match at its beginning.
         EXPECT_EQ(t.substr(0, t.find("\r\n")).find("Application,\"ProcessID,"), 0u);
       }},
      {"no frame-time column", [](pmc::Faults& f) { f.no_frame_time_column = true; },
       [](const std::string& t, const auto&) {
         const Capture c = parse_capture(t);
         // Both names are checked, because the frame time goes by a different one in each column
         // set.
         EXPECT_FALSE(c.has("FrameTime") || c.has("MsBetweenPresents"));
         EXPECT_TRUE(c.has("MsGPUBusy"));
       }},
      {"more rows than a window may hold", [](pmc::Faults& f) { f.flood_rows = 20001; },
       [](const std::string& t, const auto&) { EXPECT_GT(parse_capture(t).rows.size(), 20000u); }},
      {"chatter on standard error",
       [](pmc::Faults& f) {
         f.stderr_lines = {"Warning: events lost", "Avertissement : événements perdus"};
       },
       [](const std::string&, const testing::PresentMonRun& run) {
         // The search includes the line ending, so chatter must come as whole CRLF lines like the
         // rest of the output.
         EXPECT_NE(run.err.find("Warning: events lost\r\n"), std::string::npos);
         EXPECT_NE(run.err.find("Avertissement"), std::string::npos);
       }},
      {"an exit code", [](pmc::Faults& f) { f.exit_code = 3; },
       [](const std::string& t, const auto&) { EXPECT_GE(parse_capture(t).rows.size(), 700u); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pmc::Faults f;
    c.set(f);
    // A new Faults object is passed for each case, so that one fault is tested at a time.
    pmc::set_faults(root(), f);
    testing::PresentMonRun r =
        testing::run_presentmon(root(), presentmon_timed_args(5, csv_, kSession, kCapturable));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    c.check(testing::text_of(csv_).value_or(""), r);
    // Holds for the non-zero exit code too: a run that ends by itself closes its session whatever
    // it returns.
    EXPECT_FALSE(session_listed(root(), kSession));  // each ended by itself
  }
}

TEST_F(PresentMonStandinTest, AHangingRunWritesItsRowsAndNeverEndsUntilKilled) {
  pmc::Faults f;
  f.hang = true;
  pmc::set_faults(root(), f);
  CreatedProcess p =
      testing::start_presentmon(root(), presentmon_timed_args(5, csv_, kSession, kCapturable), false);
  // Its rows are all there while it keeps running.
  for (int i = 0; i < 200 && parse_capture(testing::text_of(csv_).value_or("")).rows.size() < 700; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above polls for up to 10 seconds, 200 times 50 ms, and may also stop by running out,
  // so the count is checked again here.
  EXPECT_GE(parse_capture(testing::text_of(csv_).value_or("")).rows.size(), 700u);
  // A timeout is the wanted result: with the rows complete, the process must still be running 300
  // ms later.
  EXPECT_EQ(p.process.wait(300), ProcessHandle::wait_timeout);
  EXPECT_TRUE(session_listed(root(), kSession));
  ASSERT_EQ(p.process.terminate(1), err::success);
  ASSERT_EQ(p.process.wait(30000), ProcessHandle::wait_object_0);
  // Termination gives the process no chance to clean up, so its session outlives it, as with the
  // killed stream.
  EXPECT_TRUE(session_listed(root(), kSession));
}

}  // namespace
}  // namespace tavrin

// The observer's per-process side: the pinned exclusion view, the walk and its
// baselines, the adjusted values and the exclusion report's coverage floor.
#include "capture/observer_attribution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/log_capture.h"
#include "observe/proc_snapshot.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::capture::benchmark_observer {
namespace {

namespace ps = observe::proc_snapshot;

// A pinned policy of (name, report_behavior, resource_behavior) rules.
Json policy(std::initializer_list<std::tuple<const char*, const char*, const char*>> rules) {
  // Keyed by exclusion_key(name), while the record keeps the name as written, spaces and capitals
  // included. Assigning into an object means two rules with the same key would leave only the
  // later one.
  Json by_key = Json::object();
  for (const auto& [name, report, resource] : rules)
    by_key[exclusion_key(name)] =
        Json{{"name", name}, {"report_behavior", report}, {"resource_behavior", resource}};
  return Json{{"schema", 1}, {"pinned_at", 0.0}, {"store_problem", nullptr}, {"rules", by_key}};
}

// The two behaviours of a rule are read independently of each other. Both.exe lands in both sets,
// Game.EXE only among the excluded, Chat.exe only among the ignored, and plain.exe in neither
// because both of its behaviours are "include".
TEST(ExclusionView, RuleNamesAreTrimmedAndLowerCasedIntoTheirSets) {
  const ExclusionView v = pin_exclusion_view(policy({{"Game.EXE ", "include", "exclude_where_possible"},
                                                     {"Chat.exe", "ignore", "include"},
                                                     {"Both.exe", "ignore", "exclude_where_possible"},
                                                     {"plain.exe", "include", "include"}}));
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.excluded, (std::set<std::string>{"both.exe", "game.exe"}));
  EXPECT_EQ(v.ignored, (std::set<std::string>{"both.exe", "chat.exe"}));
  // The null that policy() writes for store_problem has to read as no problem, not as a problem
  // with an empty text.
  EXPECT_FALSE(v.store_problem);

  // A rule without a name goes by its key; a policy that is not a record pins nothing.
  Json keyed =
      Json{{"rules", {{"tool.exe", {{"name", ""}, {"resource_behavior", "exclude_where_possible"}}}}},
           {"store_problem", "store_unreadable"}};
  // This rule also has no report_behavior, so the view must cope with a rule that lacks one of its
  // two fields.
  const ExclusionView k = pin_exclusion_view(keyed);
  EXPECT_EQ(k.excluded, (std::set<std::string>{"tool.exe"}));
  EXPECT_EQ(k.store_problem, "store_unreadable");
  EXPECT_FALSE(pin_exclusion_view(Json::array()).active);
  // A view becomes active through rules that change something. One whose only rule includes the
  // process on both sides stays inactive, just like a policy that is no record at all.
  EXPECT_FALSE(pin_exclusion_view(policy({{"plain.exe", "include", "include"}})).active);
}

// ---- The per-process pass -------------------------------------------------------

ListedProcess listed(std::uint32_t pid, std::int64_t create, const char* name, double cpu_s,
                     std::pair<std::int64_t, std::int64_t> io = {0, 0}) {
  // Builds one record as a walk would list it. The pid and the creation stamp together say which
  // process it is, so tests change `create` to stand for a reused pid. Without an `io` argument
  // the counters are known and zero, which is different from unread.
  ListedProcess p;
  p.pid = pid;
  p.create = create;
  p.name = name;
  p.image_path = std::string("C:\\Apps\\") + name;
  p.cpu_s = cpu_s;
  p.io = io;
  // In bytes; the rows report it divided by a million, so 250'000'000 appears as rss_mb 250.0.
  p.rss = 250'000'000;
  return p;
}

class ProcessPassOnSim : public testing::SimTest {};

// Feeds a pass from a table the test can swap between walks. The reader holds the same shared
// table, so assigning through `*w.table` changes what the next walk lists.
struct FakeWalk {
  std::shared_ptr<std::vector<ListedProcess>> table = std::make_shared<std::vector<ListedProcess>>();
  Readers readers() const {
    Readers r;
    // Returns a copy, so nothing done to the listed records during a pass can reach the table.
    r.process_listing = [t = table] { return *t; };
    return r;
  }
};

// The passes run one second apart on one ProcessAttribution, which carries the baselines from each
// pass to the next. The order of the passes and their times therefore belongs to the test: CPU
// seconds gained between two passes read directly as percent of one core.
TEST_F(ProcessPassOnSim, ProcessesAreListedFromTheirSecondSightingAndAReusedPidStartsAfresh) {
  const ExclusionView view = pin_exclusion_view(policy({{"Game.EXE ", "include", "exclude_where_possible"}}));
  FakeWalk w;
  ProcessAttribution a;
  *w.table = {listed(10, 1, "tool.exe", 0.0), listed(20, 5, "game.exe", 0.0, {100, 100})};
  // With no earlier figures there is nothing to take a difference from, so no row appears. The
  // excluded game is named as pending instead of being counted as zero, which later lets the
  // adjusted values refuse this tick.
  auto first = a.pass(0.0, "ntquery", view, 5, w.readers());
  EXPECT_EQ(first.top_procs, Json::array());
  EXPECT_EQ((*first.excluded)["pending"], Json::array({"game.exe"}));

  *w.table = {listed(10, 1, "tool.exe", 0.5), listed(20, 5, "game.exe", 0.4, {1100, 600})};
  // Pid 10 gained 0.5 s of CPU in 1 s, hence 50 %; the game gained 0.4 s, hence 40 %. Its I/O
  // deltas are 1100 - 100 = 1000 bytes read and 600 - 100 = 500 written. Rows come busiest first.
  auto second = a.pass(1.0, "ntquery", view, 5, w.readers());
  ASSERT_EQ(second.top_procs.size(), 2u);
  EXPECT_EQ(second.top_procs[0], (Json{{"pid", 10},
                                       {"name", "tool.exe"},
                                       {"cpu_pct", 50.0},
                                       {"rss_mb", 250.0},
                                       {"read_bytes", 0},
                                       {"write_bytes", 0}}));
  EXPECT_EQ(second.top_procs[1]["cpu_pct"], 40.0);
  EXPECT_EQ((*second.excluded)["pending"], Json::array());
  // The accounting goes by the lower-cased name and keeps the pids it summed, which the GPU
  // subtraction needs to pick out engine rows.
  EXPECT_EQ((*second.excluded)["apps"]["game.exe"], (Json{{"pids", {20}},
                                                          {"cpu_pct", 40.0},
                                                          {"rss_mb", 250.0},
                                                          {"read_bytes", 1000},
                                                          {"write_bytes", 500},
                                                          {"io_incomplete", false},
                                                          {"rss_incomplete", false}}));

  // Pid 10 now belongs to another process: no inherited counters, no row.
  *w.table = {listed(10, 2, "other.exe", 7.0), listed(20, 5, "game.exe", 0.8, {1100, 600})};
  // Measured against the old pid 10, the jump from 0.5 s to 7.0 s would have shown 650 %. The new
  // creation stamp prevents that. The game still has its baseline and gets its row.
  auto third = a.pass(2.0, "ntquery", view, 5, w.readers());
  ASSERT_EQ(third.top_procs.size(), 1u);
  EXPECT_EQ(third.top_procs[0]["name"], "game.exe");
  *w.table = {listed(10, 2, "other.exe", 7.2), listed(20, 5, "game.exe", 0.8, {1000, 600})};
  // other.exe gained 7.2 - 7.0 = 0.2 s, or 20 %, and the game gained nothing. The limit of one
  // cuts the game from top_procs, but its accounting under `excluded` is still there, since the
  // subtraction must not depend on how many rows are shown.
  auto fourth = a.pass(3.0, "ntquery", view, 1, w.readers());
  ASSERT_EQ(fourth.top_procs.size(), 1u);  // top_n keeps the busiest
  EXPECT_EQ(fourth.top_procs[0]["name"], "other.exe");
  EXPECT_EQ(fourth.top_procs[0]["cpu_pct"], 20.0);
  // Counters that went backwards give no I/O delta, and the app is marked incomplete.
  EXPECT_TRUE((*fourth.excluded)["apps"]["game.exe"]["io_incomplete"]);
}

// Follows when a baseline is kept, replaced or dropped. The processes gain CPU at steady rates, so
// a wrong baseline would show up as a different percentage: a.exe runs at 50 % and b.exe at 30 %
// whenever they are measured.
TEST_F(ProcessPassOnSim, BaselinesFollowTheIdentitiesEachWalkHolds) {
  const ExclusionView view = pin_exclusion_view(policy({}));
  FakeWalk w;
  ProcessAttribution a;
  // Takes the record by value and clears only the CPU figure, so the identity is still listed
  // while its figures are missing.
  auto figures_unread = [](ListedProcess p) {
    p.cpu_s.reset();
    return p;
  };
  // Cuts each row down to name and CPU share but keeps the order, so the comparisons below also
  // check the sorting.
  auto rows = [](const ProcessAttribution::Pass& p) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& row : p.top_procs)
      out.emplace_back(row["name"].get<std::string>(), row["cpu_pct"].get<double>());
    return out;
  };
  using Rows = std::vector<std::pair<std::string, double>>;
  *w.table = {listed(10, 1, "a.exe", 0.0), listed(20, 1, "b.exe", 0.0)};
  (void)a.pass(0.0, "ntquery", view, 5, w.readers());
  // A process whose figures could not be read this walk keeps the baseline it had.
  *w.table = {figures_unread(listed(10, 1, "a.exe", 9.0)), listed(20, 1, "b.exe", 0.3)};
  // a.exe is present but unread, so it has no row here. Its baseline from time 0 stays, and the
  // next walk measures it over two seconds.
  EXPECT_EQ(rows(a.pass(1.0, "ntquery", view, 5, w.readers())), (Rows{{"b.exe", 30.0}}));
  // An identity listed twice in one walk gives one row, from its first record.
  *w.table = {listed(10, 1, "a.exe", 1.0), listed(20, 1, "b.exe", 0.6), listed(20, 1, "b.exe", 0.6)};
  // a.exe went from 0.0 to 1.0 s since time 0, which is 50 % over two seconds; dividing by the
  // last second alone would give 100 %. The second record of b.exe neither adds a row nor turns
  // its 0.3 s gain into zero.
  EXPECT_EQ(rows(a.pass(2.0, "ntquery", view, 5, w.readers())), (Rows{{"a.exe", 50.0}, {"b.exe", 30.0}}));
  // One missing from a walk loses its baseline: back, it starts afresh.
  *w.table = {listed(20, 1, "b.exe", 0.9)};
  EXPECT_EQ(rows(a.pass(3.0, "ntquery", view, 5, w.readers())), (Rows{{"b.exe", 30.0}}));
  *w.table = {listed(10, 1, "a.exe", 1.5), listed(20, 1, "b.exe", 1.2)};
  // a.exe returns with the same pid and creation stamp, yet has no row. Had its figure from time 2
  // survived, 0.5 s over two seconds would have shown 25 %.
  EXPECT_EQ(rows(a.pass(4.0, "ntquery", view, 5, w.readers())), (Rows{{"b.exe", 30.0}}));
  *w.table = {listed(10, 1, "a.exe", 2.0), listed(20, 1, "b.exe", 1.2)};
  // Primed again at time 4, a.exe is measured normally. b.exe gained nothing and still has a row
  // with 0.0: a measured zero is kept, unlike a missing measurement.
  EXPECT_EQ(rows(a.pass(5.0, "ntquery", view, 5, w.readers())), (Rows{{"a.exe", 50.0}, {"b.exe", 0.0}}));
}

// An exception from the walker must not leave pass(). Without excluded names the pass just lists
// nothing; with them the failure is put on record, so the adjustment can tell it from a window in
// which the excluded apps were not running.
TEST_F(ProcessPassOnSim, WithoutExcludedNamesThereIsNoAccountingAndAFailedWalkListsNothing) {
  Readers r;
  r.process_listing = []() -> std::vector<ListedProcess> { throw std::runtime_error("walker broke"); };
  ProcessAttribution a;
  auto plain = a.pass(1.0, "listing", ExclusionView{}, 5, r);
  EXPECT_EQ(plain.top_procs, Json::array());
  // An inactive view gives no accounting object at all, so even the failed walk is not mentioned
  // here.
  EXPECT_FALSE(plain.excluded);
  const ExclusionView view = pin_exclusion_view(policy({{"game.exe", "include", "exclude_where_possible"}}));
  auto failed = a.pass(2.0, "listing", view, 5, r);
  // Both lists are empty and only walk_failed, with the text of the exception, tells this from a
  // clean walk that found no excluded app.
  EXPECT_EQ(*failed.excluded, (Json{{"apps", Json::object()},
                                    {"pending", Json::array()},
                                    {"walk_failed", "per-process walk failed: walker broke"}}));
}

// Sets no process_listing, so the walk reads the simulated machine's own processes instead of a
// fake table. It checks the figures first, then what a skipped walk leaves behind.
TEST_F(ProcessPassOnSim, TheListingWalkMeasuresTheMachineAndKeepsToItsDutyLimit) {
  // Simulated time moves only when the test advances it, which makes the CPU share exact.
  platform::sim::clock_control().set_manual(true);
  platform::sim::SimProcess busy;
  busy.name = "busy.exe";
  busy.image_path = "C:\\Apps\\busy.exe";
  // Half a core. Over the 2 s advanced below that is 1 s of CPU, hence cpu_pct 50.0; the working
  // set of 300'000'000 bytes gives rss_mb 300.0.
  busy.busy = 0.5;
  busy.working_set = 300'000'000;
  const std::uint32_t pid = platform::sim::add_process(sim().root(), busy);
  platform::sim::SimProcess locked;
  locked.name = "locked.exe";
  const std::uint32_t denied = platform::sim::add_process(sim().root(), locked);
  platform::sim::SimProcessFaults f;
  // A process that cannot be opened has to be left out of the rows, not listed with made-up
  // figures, and must not spoil the walk for the others.
  f.deny_open = true;
  ASSERT_TRUE(platform::sim::set_process_faults(sim().root(), denied, f));

  // Every walk costs 5 ms on this clock, so the gap is 0.5 s.
  auto now = std::make_shared<double>(0.0);
  Readers r;
  // Each reading moves this clock by 5 ms, so a walk timed by one reading before and one after
  // costs exactly that, independent of the real machine's speed.
  r.walk_clock = [now] { return *now += 0.005; };
  ProcessAttribution a;
  const ExclusionView none;
  (void)a.pass(0.0, "listing", none, 5, r);
  platform::sim::clock_control().advance_ns(2'000'000'000);
  auto got = a.pass(2.0, "listing", none, 5, r);
  // Other processes may be listed on the simulated machine too, so the row is looked up by pid. If
  // none matches it stays null and the assertion prints what was listed.
  Json row;
  for (const auto& p : got.top_procs)
    if (p["pid"] == pid) row = p;
  ASSERT_TRUE(row.is_object()) << got.top_procs.dump();
  EXPECT_EQ(row["name"], "busy.exe");
  EXPECT_EQ(row["cpu_pct"], 50.0);
  EXPECT_EQ(row["rss_mb"], 300.0);
  for (const auto& row : got.top_procs) EXPECT_NE(row["pid"], denied);

  // A view with an excluded name is needed from here on, because walk_failed is part of the
  // accounting and an inactive view has none.
  const ExclusionView view = pin_exclusion_view(policy({{"busy.exe", "include", "exclude_where_possible"}}));
  auto skipped = a.pass(3.0, "listing", view, 5, r);
  EXPECT_EQ(skipped.top_procs, Json::array());
  const std::string why = (*skipped.excluded)["walk_failed"].get<std::string>();
  // A skipped walk uses the same field as a broken one; the prefix is what tells them apart.
  EXPECT_TRUE(why.starts_with(kWalkSkipPrefix)) << why;
  Json proc = Json::object();
  // describe() adds the walk's counters to the record it is given. The listing walk was asked for
  // by name here, so using it is no fallback: the count stays 0 and the reason key is absent
  // altogether.
  a.describe(proc);
  EXPECT_EQ(proc["walk_skipped_ticks"], 1);
  EXPECT_EQ(proc["walk_min_gap_s"], 0.5);
  EXPECT_EQ(proc["fallback_ticks"], 0);
  EXPECT_FALSE(proc.contains("fallback_reason"));
}

// Each pass asks for "ntquery" throughout; what changes is which walk actually delivered. The
// native reader is tried again on each tick, so a refusal costs that tick only and the source can
// recover by itself.
TEST_F(ProcessPassOnSim, ARefusedNativeWalkFallsBackForThatTickAndASourceChangeReprimes) {
  testing::LogCapture logs;
  // Shared with the reader's lambda, so the test can end the refusals after the reader has been
  // copied into `r`.
  auto refuse = std::make_shared<bool>(true);
  Readers r;
  r.native_snapshot = [refuse] {
    if (*refuse) return ps::failure("layout refused");
    ps::ProcessRecord p;
    p.pid = 77;
    p.name = "native.exe";
    p.create_ticks = 9;
    p.cpu_s = 1.0;
    return ps::success({p}, "ntquery");
  };
  ProcessAttribution a;
  (void)a.pass(0.0, "ntquery", ExclusionView{}, 5, r);
  (void)a.pass(1.0, "ntquery", ExclusionView{}, 5, r);
  Json proc = Json::object();
  a.describe(proc);
  // Counted per tick, so two refused passes give 2, with the refusal's own text as the reason.
  EXPECT_EQ(proc["fallback_ticks"], 2);
  EXPECT_EQ(proc["fallback_reason"], "layout refused");

  *refuse = false;
  // Figures from two different walks are not compared with each other, so the first tick after a
  // switch only primes and lists nothing.
  auto switched = a.pass(2.0, "ntquery", ExclusionView{}, 5, r);
  EXPECT_EQ(switched.top_procs, Json::array());  // every baseline was cleared
  const auto messages = logs.messages();
  // The message names listing as the source before, although ntquery was requested both times: the
  // comparison is with the walk that really ran last. The search covers the whole log because
  // other lines may follow.
  EXPECT_NE(
      std::find(messages.begin(), messages.end(),
                "benchmark_observer: per-process walk switched listing -> ntquery; re-priming baselines"),
      messages.end());
}

// ---- Adjusted values -------------------------------------------------------------------

Json raw_sample(double gpu = 97.0) {
  // The system-wide side of a subtraction, with round figures: 50 % CPU, 60 % memory, 1000 bytes
  // read and 500 written. Only the GPU reading varies between tests.
  return Json{{"cpu_pct", 50.0},
              {"mem", {{"available", true}, {"percent", 60.0}, {"available_mb", 1.0}}},
              {"disk", {{"available", true}, {"read_bytes", 1000}, {"write_bytes", 500}, {"busy_ms", 1.0}}},
              {"gpu", {{"available", true}, {"usage_3d_pct", gpu}}}};
}

// Has the same shape as the `excluded` accounting of a pass, with one fully measured app at pid
// 20. Its I/O is the argument because the disk cases turn on whether it fits inside the system's
// delta.
Json one_app(std::int64_t read, std::int64_t write) {
  return Json{{"apps",
               {{"game.exe",
                 {{"pids", {20}},
                  {"cpu_pct", 40.0},
                  {"rss_mb", 1600.0},
                  {"read_bytes", read},
                  {"write_bytes", write},
                  {"io_incomplete", false},
                  {"rss_incomplete", false}}}}},
              {"pending", Json::array()}};
}

// A usable mapping with a list of engine shares for each pid. `complete` set to false stands for a
// mapping that lacks some rows.
GpuMapping rows(std::map<std::uint64_t, std::vector<double>> by_pid, bool complete = true) {
  GpuMapping m;
  m.usable = true;
  m.complete = complete;
  m.rows_by_pid = std::move(by_pid);
  return m;
}

// 16 GB and four logical processors turn the app's figures into system shares: 40 % of one core is
// 10 % of the machine, and 1600 MB is 10 % of memory.
const AdjustInputs kFourCores{16'000'000'000, 4};

// CPU gives 50 - 40 / 4 = 40 and memory 60 - 10 = 50. Each metric is decided separately, so the
// refused read delta does not stop the write delta from being adjusted.
TEST(AdjustedValues, EachSubtractionNamesItsMethodAndWhatWasTakenOff) {
  const Json adj =
      adjusted_values(raw_sample(), one_app(2000, 500), rows({{1, {97.0}}, {20, {20.0}}}), kFourCores);
  EXPECT_EQ(adj["cpu_pct"]["value"], 40.0);
  EXPECT_EQ(adj["cpu_pct"]["excluded_pct"], 10.0);
  EXPECT_EQ(adj["cpu_pct"]["method"], "measured: system cpu minus excluded processes' own cpu_times deltas");
  EXPECT_EQ(adj["mem_percent"]["value"], 50.0);
  EXPECT_EQ(adj["mem_percent"]["excluded_rss_mb"], 1600.0);
  // The app claims 2000 bytes where the whole disk moved 1000. The result is a refusal with its
  // reason, not a negative number or one clamped to zero.
  EXPECT_EQ(
      adj["disk_read_bytes"],
      (Json{
          {"available", false},
          {"reason",
           "excluded processes' io_counters delta exceeds the system disk delta (io_counters count ALL I/O, "
           "network/devices included) - no honest disk subtraction exists this window"}}));
  // 500 - 500 = 0 is still a valid answer; only an app delta above the system's is refused.
  EXPECT_EQ(adj["disk_write_bytes"]["value"], 0);
  EXPECT_EQ(adj["disk_write_bytes"]["excluded_bytes"], 500);
  // GPU shares are not subtracted. The value is the highest row left once the excluded pids are
  // set aside, here 97 from pid 1, and not 97 - 20 = 77.
  EXPECT_EQ(adj["gpu_3d_pct"]["value"], 97.0);
  EXPECT_EQ(adj["gpu_3d_pct"]["excluded_max_pct"], 20.0);
}

TEST(AdjustedValues, GpuRowsAndTheirRefusals) {
  struct Case {
    double raw;
    GpuMapping mapping;
    Json want;  // the value, or the reason when a string
  };
  GpuMapping unusable;
  unusable.failure = "deadline exceeded";
  // Pid 20 is the excluded app. Its 97 is set aside in the first case, leaving 30. Empty rows are
  // believed when the raw reading is zero too, and refused when it is 97, because something must
  // have caused that load.
  const Case cases[] = {
      {97.0, rows({{20, {97.0}}, {30, {30.0}}}), 30.0},
      {0.0, rows({}), 0.0},
      {97.0, rows({}),
       "per-process engine rows empty while raw GPU usage is nonzero - attribution unavailable this "
       "window"},
      {97.0, rows({{30, {30.0}}}, false),
       "per-process GPU engine mapping incomplete - refusing to subtract a partial attribution"},
      {97.0, unusable, "no reliable per-process GPU engine mapping: deadline exceeded"},
      {20.0, rows({{30, {50.0}}}), 20.0},  // capped at the raw reading
  };
  for (const Case& c : cases) {
    const Json got = adjusted_values(raw_sample(c.raw), one_app(0, 0), c.mapping, kFourCores)["gpu_3d_pct"];
    // Prints the whole result on failure, which shows which case of the table went wrong.
    SCOPED_TRACE(got.dump());
    if (c.want.is_string())
      EXPECT_EQ(got["reason"], c.want);
    else
      EXPECT_EQ(got["value"], c.want);
  }
}

TEST(AdjustedValues, PartialCoverageAndUnknownFactsMakeValuesAbsentNeverZero) {
  Json pending = one_app(0, 0);
  pending["pending"] = Json::array({"game.exe"});
  const Json partial = adjusted_values(raw_sample(), pending, rows({}), kFourCores);
  // The accounting does hold figures for game.exe, but one pending name is enough to withhold each
  // metric: a partial subtraction would look like a full one.
  for (const char* m : ADJUSTED_METRICS)
    EXPECT_EQ(partial[m],
              (Json{{"available", false},
                    {"reason", "excluded app present but not yet measured this window (partial coverage)"}}));
  // An empty app list would normally mean nothing to subtract. With walk_failed beside it, it
  // means unknown, so the raw value must not be passed off as adjusted.
  Json failed = Json{{"apps", Json::object()},
                     {"pending", Json::array()},
                     {"walk_failed", "no completed per-process walk this window"}};
  EXPECT_EQ(adjusted_values(raw_sample(), failed, rows({}), kFourCores)["cpu_pct"]["reason"],
            "excluded-app contributions unmeasured this window (no completed per-process walk this window) - "
            "refusing to subtract stale or absent accounting");

  Json incomplete = one_app(0, 0);
  incomplete["apps"]["game.exe"]["rss_incomplete"] = true;
  incomplete["apps"]["game.exe"]["io_incomplete"] = true;
  Json sample = raw_sample();
  sample["cpu_pct"] = nullptr;
  // Several facts are missing at once, which fixes the order of the checks. A null raw CPU is
  // named before the missing core count, and the unreadable RSS before the unknown total memory.
  const Json adj = adjusted_values(sample, incomplete, rows({}), AdjustInputs{std::nullopt, 0});
  EXPECT_EQ(adj["cpu_pct"]["reason"], "raw system cpu unavailable this window");
  EXPECT_EQ(adj["mem_percent"]["reason"], "excluded process RSS unreadable - no honest subtraction possible");
  EXPECT_EQ(adj["disk_read_bytes"]["reason"],
            "excluded process io counters unreadable - subtraction unsupported");
  // The same inputs with the raw CPU present now reach the core count check, where 0 stands for
  // unknown and must not become a divisor.
  EXPECT_EQ(adjusted_values(raw_sample(), one_app(0, 0), rows({}),
                            AdjustInputs{std::nullopt, 0})["cpu_pct"]["reason"],
            "logical core count unavailable - cannot convert per-process cpu to a system share");
  EXPECT_EQ(adjusted_values(raw_sample(), one_app(0, 0), rows({}),
                            AdjustInputs{std::nullopt, 4})["mem_percent"]["reason"],
            "total memory unknown - cannot convert RSS to a percent");

  testing::LogCapture logs;
  // Accounting without its `apps` and `pending` keys makes the computation itself fail. The caller
  // then gets one refusal for the whole set instead of one per metric, and the log gets a line; no
  // exception escapes.
  const Json broken = adjusted_values(raw_sample(), Json::object(), rows({}), kFourCores);
  EXPECT_FALSE(broken["available"]);
  EXPECT_TRUE(broken["reason"].get<std::string>().starts_with("adjustment computation failed: "));
  ASSERT_FALSE(logs.messages().empty());
  EXPECT_TRUE(logs.messages().back().starts_with("benchmark_observer: adjusted-value computation failed: "));
}

// ---- The exclusion report ------------------------------------------------------------------

TEST(ExclusionReport, AdjustedStatisticsOnlyWhereCoverageMeetsTheFloor) {
  const ExclusionView view = pin_exclusion_view(policy({{"game.exe", "include", "exclude_where_possible"}}));
  // Five samples, the first `available` of them holding 10, 20, 30 and so on, the rest refused
  // with a reason that alternates by index.
  auto stage_of = [](int available) {
    std::vector<Json> samples;
    for (int i = 0; i < 5; ++i) {
      Json v = i < available ? Json{{"available", true}, {"value", 10.0 * (i + 1)}, {"method", "measured: m"}}
                             : Json{{"available", false}, {"reason", i % 2 ? "b reason" : "a reason"}};
      samples.push_back(Json{{"adjusted", {{"cpu_pct", v}}}});
    }
    return samples;
  };
  const std::vector<Json> good = stage_of(4);
  const std::vector<Json> poor = stage_of(3);
  // The groups hold pointers into `good` and `poor`, so both vectors must stay alive and unchanged
  // in size until the report is built.
  StageGroups groups{{"good", {}}, {"poor", {}}};
  for (const auto& s : good) groups[0].second.push_back(&s);
  for (const auto& s : poor) groups[1].second.push_back(&s);
  const Json report = exclusion_report(view, groups, false);
  // Four of five samples give coverage 0.8, which meets the floor. The statistics cover the four
  // available values only: (10 + 20 + 30 + 40) / 4 = 25.
  EXPECT_EQ(report["adjusted_stages"], (Json{{"good",
                                              {{"cpu_pct",
                                                {{"mean", 25.0},
                                                 {"median", 25.0},
                                                 {"p95", 40.0},
                                                 {"max", 40.0},
                                                 {"n", 4},
                                                 {"method", "measured: m"},
                                                 {"coverage", 0.8}}}}}}));
  // Three of five is 0.6, below the floor, so the stage appears here and not among the adjusted
  // ones. Index 3 brings "b reason" before index 4 brings "a reason", yet the text lists a first:
  // the order of the reasons does not follow the samples.
  EXPECT_EQ(
      report["contamination"],
      Json::array({{{"stage", "poor"},
                    {"metric", "cpu_pct"},
                    {"coverage", 0.6},
                    {"reason",
                     "adjusted values unsupported in 2 of 5 samples (a reason; b reason) - raw values apply, "
                     "and excluded-app activity may still be present in them"}}}));
  EXPECT_EQ(report["resource_excluded"], Json::array({"game.exe"}));
  EXPECT_FALSE(report.contains("ignore_note"));
  // Collects the keys as the report iterates them; the expected list is not alphabetical, so this
  // checks the order in which they were written.
  Json keys = Json::array();
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, Json::array({"resource_excluded", "ignore_rules", "attribution_reduced_by_ignore_rule",
                               "store_problem", "adjusted_stages", "adjust_coverage_min", "contamination",
                               "never_adjusted", "note"}));
}

}  // namespace
}  // namespace tavrin::capture::benchmark_observer

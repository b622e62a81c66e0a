// The memory-bandwidth fingerprint: its pure decisions (theoreticals, probe
// size, bands, notes) on fixed copy figures, and the measurement itself on a
// small probe of this machine's memory.
#include "capture/bandwidth_fingerprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::capture::microbench {
namespace {

// `at` throws on an absent key, so a check that a field is empty also demands that the record
// still carry the key, with null as its value.
bool has(const Json& record, const char* key) { return !record.at(key).is_null(); }
bool note_has(const Json& record, const std::string& text) {
  return record.at("note").get<std::string>().find(text) != std::string::npos;
}

// The three passes lie one below, at and one above `copy`, so their median is exactly `copy`, and
// a test can work out ratios from the figure it passed in. The default 8.0 GB free is ample for
// the 512 MB target, which keeps the "probe below" sentence out of the note unless a test lowers
// it.
FingerprintInputs inputs(double copy, int size_mb, Json running, Json rated,
                         std::optional<double> avail = 8.0) {
  FingerprintInputs in;
  in.per_pass_gbs = {copy - 1.0, copy, copy + 1.0};
  in.passes = 3;
  in.threads = 4;
  in.size_mb = size_mb;
  in.mt_s_running = std::move(running);
  in.mt_s_rated = std::move(rated);
  in.available_gb = avail;
  in.triad_reason = "the array library is not installed; the triad kernel needs it";
  return in;
}

TEST(BandwidthFingerprint, PureFiguresAndProbeSizes) {
  // 3200 MT/s times 8 bytes is 25.6 GB/s, the figure for a second argument of 1; the default call
  // gives twice that, 51.2.
  EXPECT_EQ(theoretical_bandwidth_gbs(Json(3200)), 51.2);
  EXPECT_EQ(theoretical_bandwidth_gbs(Json(3200), 1), 25.6);
  // A rate must be a positive JSON number: null, zero, a negative, numeric text and a boolean all
  // yield no figure instead of a wrong one.
  for (const Json& bad : {Json(nullptr), Json(0), Json(-5), Json("3200"), Json(true)})
    EXPECT_FALSE(theoretical_bandwidth_gbs(bad)) << bad.dump();
  // One billion bytes in half a second is 2 GB/s one way, doubled to 4.0. A zero or absent time
  // yields no figure, so nothing is divided by zero.
  EXPECT_EQ(copy_gbs(1'000'000'000, 0.5), 4.0);  // read plus write counted
  EXPECT_FALSE(copy_gbs(1000, 0.0));
  EXPECT_FALSE(copy_gbs(1000, std::nullopt));
  // The steps are pinned on both sides: 2.5 GB still earns 256 MB while exactly 2.0 falls to 64,
  // and 1.0 falls to 16. Unknown free memory takes the cautious 64, not the full target.
  const std::vector<std::pair<std::optional<double>, int>> sizes = {
      {std::nullopt, 64}, {4.0, 512}, {3.0, 256}, {2.5, 256}, {2.0, 64}, {1.5, 64}, {1.0, 16}};
  for (const auto& [avail, mb] : sizes) EXPECT_EQ(probe_size_mb(avail), mb);
  EXPECT_EQ(median({3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(median({4.0, 1.0, 2.0, 3.0}), 2.5);
}

TEST(BandwidthFingerprint, BandsByRatioKeepTheRatioEvenWhenInconclusive) {
  // 13.0 / 51.2 is 25.4%, which still counts as low; 9.0 / 51.2 is 17.6%, too little to judge. The
  // second case keeps its ratio so that a reader can see why no verdict was given.
  const Bands low = bandwidth_bands(13.0, 51.2, std::nullopt);
  EXPECT_EQ(low.efficiency, "low");
  EXPECT_EQ(low.ratio_running_pct, 25.4);
  const Bands under = bandwidth_bands(9.0, 51.2, std::nullopt);
  EXPECT_EQ(under.efficiency, "inconclusive");
  EXPECT_EQ(under.ratio_running_pct, 17.6);
  EXPECT_EQ(bandwidth_bands(40.0, 51.2, std::nullopt).efficiency, "near_theoretical");
  // A cache-sized probe: no ratios, but the headroom still holds.
  const Bands cache = bandwidth_bands(30.0, 51.2, 57.6, false);
  // Headroom compares the two theoreticals, 57.6 / 51.2 = 1.125, so it needs no copy figure and
  // survives a probe whose ratios are dropped. Equal theoreticals give no headroom at all rather
  // than 0.
  EXPECT_EQ(cache.efficiency, "inconclusive");
  EXPECT_FALSE(cache.ratio_running_pct);
  EXPECT_FALSE(cache.ratio_rated_pct);
  EXPECT_EQ(cache.rated_headroom_pct, 12.5);
  EXPECT_FALSE(bandwidth_bands(30.0, 51.2, 51.2).rated_headroom_pct);
}

TEST(BandwidthFingerprint, RunningAndRatedRatesOnADramProbe) {
  // Worked through: 30.0 / 51.2 is 58.6% of the running speed and 30.0 / 57.6 is 52.1% of the
  // rated one. The efficiency band goes with the running ratio.
  const Json fp = fingerprint_record(inputs(30.0, 512, 3200, 3600));
  EXPECT_EQ(fp["copy_gbs"], 30.0);
  EXPECT_EQ(fp["theoretical_running_gbs"], 51.2);
  EXPECT_EQ(fp["theoretical_rated_gbs"], 57.6);
  EXPECT_EQ(fp["ratio_running_pct"], 58.6);
  EXPECT_EQ(fp["efficiency"], "typical_copy");
  EXPECT_EQ(fp["ratio_rated_pct"], 52.1);
  EXPECT_EQ(fp["rated_headroom_pct"], 12.5);
  EXPECT_EQ(fp["dram_class"], true);
  EXPECT_EQ(fp["method"], "memmove_threads");
  EXPECT_TRUE(
      note_has(fp, "copy 30.0 GB/s, median of 3 passes, 512 MB per buffer, 4 threads, read + write counted"));
  EXPECT_TRUE(note_has(fp, "the rated speed's theoretical is 12.5% above the running speed's"));
  EXPECT_FALSE(note_has(fp, "probe below"));
  // The order counts as well as the names. The list is not alphabetical, so it matches only while
  // the record keeps its keys in the order they were inserted; moving a field in the record breaks
  // this check.
  const std::vector<std::string> keys = {"copy_gbs",
                                         "per_pass_gbs",
                                         "triad_gbs",
                                         "triad_per_pass_gbs",
                                         "triad_reason",
                                         "theoretical_running_gbs",
                                         "theoretical_rated_gbs",
                                         "mt_s_running",
                                         "mt_s_rated",
                                         "size_mb",
                                         "threads",
                                         "passes",
                                         "method",
                                         "dram_class",
                                         "note",
                                         "ts",
                                         "ratio_running_pct",
                                         "ratio_rated_pct",
                                         "efficiency",
                                         "rated_headroom_pct"};
  std::vector<std::string> got;
  for (const auto& item : fp.items()) got.push_back(item.key());
  EXPECT_EQ(got, keys);

  const Json same = fingerprint_record(inputs(30.0, 512, 3200, 3200));
  EXPECT_FALSE(has(same, "rated_headroom_pct"));
  EXPECT_FALSE(note_has(same, "what the profile would unlock"));
}

TEST(BandwidthFingerprint, UnreadableFreeMemoryAndMissingRates) {
  // Free memory unreadable: the 64 MB probe stays in cache.
  const Json cache = fingerprint_record(inputs(30.0, probe_size_mb(std::nullopt), 3200, 3600, std::nullopt));
  EXPECT_EQ(cache["size_mb"], 64);
  EXPECT_EQ(cache["dram_class"], false);
  EXPECT_EQ(cache["efficiency"], "inconclusive");
  EXPECT_FALSE(has(cache, "ratio_running_pct"));
  EXPECT_FALSE(has(cache, "ratio_rated_pct"));
  EXPECT_TRUE(note_has(cache, "64 MB sits inside a large cache"));
  EXPECT_FALSE(note_has(cache, "probe below"));
  // Read free memory below the target: the sentence names it.
  EXPECT_TRUE(note_has(fingerprint_record(inputs(30.0, 256, 3200, 3600, 3.04)),
                       "probe below the 512 MB target: 3.0 GB free"));

  // Without either rate the copy figure has nothing to be compared with. The derived fields must
  // then be null yet present, since `has` throws on a missing key.
  const Json none = fingerprint_record(inputs(30.0, 512, nullptr, nullptr));
  EXPECT_EQ(none["efficiency"], "no_theoretical");
  for (const char* key : {"theoretical_running_gbs", "theoretical_rated_gbs", "ratio_running_pct",
                          "ratio_rated_pct", "rated_headroom_pct"})
    EXPECT_FALSE(has(none, key)) << key;
  EXPECT_TRUE(note_has(none, band_note("no_theoretical")));

  // With no passes there is no median, so the copy figure is null. The band is then
  // "no_theoretical" even though a running rate was given.
  FingerprintInputs empty = inputs(30.0, 512, 3200, nullptr);
  empty.per_pass_gbs.clear();
  const Json unmeasured = fingerprint_record(empty);
  EXPECT_FALSE(has(unmeasured, "copy_gbs"));
  EXPECT_EQ(unmeasured["efficiency"], "no_theoretical");
}

// Adds nothing to SimTest; it gives the tests a simulated root whose free memory they can set. The
// copies themselves are timed for real, so the speed is checked only for being above zero.
class BandwidthMeasurement : public testing::SimTest {};

TEST_F(BandwidthMeasurement, CopiesOnFreshThreadsAndRunsTheTriadOnlyWithAKernel) {
  platform::sim::set_available_memory(sim().root(), 8'000'000'000ull);
  FingerprintOptions options;
  options.size_mb = 2;
  options.threads = 3;
  options.passes = 2;
  options.mt_s_running = 3200;
  const Json plain = bandwidth_fingerprint(options);
  EXPECT_EQ(plain["per_pass_gbs"].size(), 2u);
  EXPECT_GT(plain["copy_gbs"].get<double>(), 0.0);
  EXPECT_EQ(plain["threads"], 3);
  EXPECT_FALSE(has(plain, "triad_gbs"));
  EXPECT_NE(plain["triad_reason"].get<std::string>().find("not installed"), std::string::npos);
  EXPECT_EQ(plain["efficiency"], "inconclusive");  // 2 MB is cache-class

  // Atomic, so the count holds whichever thread runs the kernel.
  std::atomic<int> calls = 0;
  options.triad = {TriadChoice::Kind::kernel,
                   [&](std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& c) {
                     ++calls;
                     // The triad a = b + 3c, done in two sweeps over `a`: the scaled `c` has to be
                     // stored first, because the second sweep adds to it.
                     for (std::size_t i = 0; i < a.size(); ++i) a[i] = c[i] * 3.0;
                     for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
                   },
                   "custom_triad"};
  const Json with = bandwidth_fingerprint(options);
  // One call for each of the two passes, so an extra warm-up call would fail here.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(has(with, "triad_gbs"));
  EXPECT_TRUE(with["triad_reason"].is_null());
  EXPECT_EQ(with["method"], "memmove_threads+custom_triad");

  // Too little free memory for three arrays: the kernel is never called.
  platform::sim::set_available_memory(sim().root(), 5'000'000ull);
  // The options still hold the kernel, so memory alone explains the skip: three 2 MB arrays need
  // about 6 MB and 5 MB is free. That is 0.005 GB, which the reason prints as 0.0.
  calls = 0;
  const Json skipped = bandwidth_fingerprint(options);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(skipped["triad_reason"], "skipped: 0.0 GB free is too little for three 2 MB arrays");
}

TEST_F(BandwidthMeasurement, CopyPassCopiesEveryByteAndTheLockReportsBusy) {
  // 1001 does not divide by 4: four shares of 250 cover 1000 bytes, and a pass that lost the
  // remainder would leave the last byte 0 and fail the compare.
  std::vector<std::byte> src(1001, std::byte{0x5A}), dst(1001, std::byte{0});
  stream_copy_seconds(src.data(), dst.data(), src.size(), 4);  // the last worker takes the remainder
  EXPECT_EQ(src, dst);
  EXPECT_FALSE(bandwidth_busy());
  {
    // Held for this block only, so the check after it also shows that busy ends with the release.
    std::lock_guard hold(BW_LOCK);
    bool busy = false;
    // The holder must not ask for itself: a try_lock by the owning thread is undefined on a
    // std::mutex and succeeds on a recursive one. The join makes `busy` ready to read.
    std::thread([&] { busy = bandwidth_busy(); }).join();  // asked by another request's thread
    EXPECT_TRUE(busy);
  }
  EXPECT_FALSE(bandwidth_busy());
}

}  // namespace
}  // namespace tavrin::capture::microbench

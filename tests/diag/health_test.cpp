// The system drive's storage reading: the free share, the media rule, the
// media cache's two age limits on the monotonic clock, and the failures that
// leave a value null with its reason.
#include "diag/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::diag::health {
namespace {

namespace pf = platform;
namespace sim = platform::sim;
using namespace std::chrono_literals;

constexpr const char* kStorage = "ROOT\\Microsoft\\Windows\\Storage";

// One SSD is enough to answer no, even beside a hard disk. An unspecified disk decides nothing by
// itself: alone it gives false, beside a hard disk true. Without any disk the answer is unknown,
// not false.
TEST(Health, TheMediaRule) {
  EXPECT_EQ(has_hdd({MEDIA_SSD, MEDIA_HDD}), false);
  EXPECT_EQ(has_hdd({MEDIA_HDD, MEDIA_HDD}), true);
  EXPECT_EQ(has_hdd({MEDIA_UNSPECIFIED}), false);
  EXPECT_EQ(has_hdd({MEDIA_UNSPECIFIED, MEDIA_HDD}), true);
  EXPECT_EQ(has_hdd({}), std::nullopt);
}

// The media cache outlives a single test, so it is emptied before and after each one. The clock is
// set to manual, and the cached answer ages only through later().
class StorageDetection : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_media_cache();
    sim::clock_control().set_manual(true);
  }
  void TearDown() override {
    reset_media_cache();
    SimTest::TearDown();
  }
  void disks(const std::vector<std::int64_t>& types) {
    // Replaces the disk list the WMI query sees. An answer already cached is not touched, which
    // the age tests depend on.
    std::vector<pf::WmiRow> rows;
    for (std::int64_t t : types) rows.push_back({{{"MediaType", pf::WmiValue(t)}}});
    sim::set_wmi_rows(sim().root(), kStorage, "MSFT_PhysicalDisk", rows);
  }
  void later(std::chrono::seconds s) { sim::clock_control().advance(s); }
};

TEST_F(StorageDetection, TheRecordHasExactlyItsFourKeys) {
  // 413 of 1000 is 41.3 percent; the share keeps its decimal here and is rounded only in the
  // health report.
  sim::set_volume_space(sim().root(), 'C', 1000, 413);
  const Json j = detect_storage();
  EXPECT_EQ(j,
            Json::parse(R"({"free_pct": 41.3, "free_reason": null, "has_hdd": false, "hdd_reason": null})"));
  disks({});
  // Without this the answer cached by the first reading would be returned and the empty disk list
  // never seen.
  reset_media_cache();
  EXPECT_EQ(detect_storage().hdd_reason, "MSFT_PhysicalDisk returned no rows");
}

TEST_F(StorageDetection, AnAnsweredReadingIsReusedFor1800Seconds) {
  disks({MEDIA_HDD});
  EXPECT_EQ(detect_storage().has_hdd, true);
  disks({MEDIA_SSD});
  // The disk is an SSD by now, but at 1799 seconds the old answer still stands. One second later
  // the age reaches 1800 and the query runs again.
  later(1799s);
  EXPECT_EQ(detect_storage().has_hdd, true);
  later(1s);
  EXPECT_EQ(detect_storage().has_hdd, false);
}

TEST_F(StorageDetection, AFailedQueryIsRetriedAfter600Seconds) {
  sim::fail_wmi_query(sim().root(), "MSFT_PhysicalDisk", pf::hr::wbem_e_invalid_namespace);
  StorageReading r = detect_storage();
  EXPECT_EQ(r.has_hdd, std::nullopt);
  EXPECT_EQ(r.hdd_reason, "media-type read failed: com_error: HRESULT 0x8004100e");
  // The query works again from here, yet the failure is cached as well: at 599 seconds the reading
  // is still null, and at 600 it is repeated and the reason disappears.
  sim::fail_wmi_query(sim().root(), "MSFT_PhysicalDisk", pf::hr::s_ok);
  later(599s);
  EXPECT_EQ(detect_storage().has_hdd, std::nullopt);
  later(1s);
  r = detect_storage();
  EXPECT_EQ(r.has_hdd, false);
  EXPECT_EQ(r.hdd_reason, std::nullopt);
}

TEST_F(StorageDetection, WithoutComTheCacheStaysAsItWas) {
  sim::set_com_failure(sim().root(), pf::hr::e_fail);
  std::optional<bool> answer;
  std::optional<std::string> reason;
  // A thread of its own: COM is initialised once per thread.
  std::thread([&] {
    // The results are copied into the outer variables, which are read only after join(), so no
    // lock is needed.
    const StorageReading r = detect_storage();
    answer = r.has_hdd;
    reason = r.hdd_reason;
  }).join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(reason, "COM could not be initialized on this thread");
  sim::set_com_failure(sim().root(), pf::hr::s_ok);
  // A hard disk makes the answer true, which differs from what the stock machine gives, so the
  // result must come from a fresh query.
  disks({MEDIA_HDD});
  EXPECT_EQ(detect_storage().has_hdd, true);  // nothing was cached by the failed thread
}

TEST_F(StorageDetection, AFailedVolumeReadIsNull) {
  // A drive without a root directory makes the free-space read fail with Windows error 3. The
  // error becomes free_reason instead of an exception.
  sim::set_drive_type(sim().root(), 'C', pf::drive_type::no_root_dir);
  const StorageReading r = detect_storage();
  EXPECT_EQ(r.free_pct, std::nullopt);
  EXPECT_EQ(r.free_reason,
            "free-space read failed: OSError: [WinError 3] The system cannot find the path specified");
}

}  // namespace
}  // namespace tavrin::diag::health

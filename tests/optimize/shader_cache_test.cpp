// The shader-cache names, the vendor of an adapter, the display adapters read
// through SetupAPI, the cache folder scan and the driver-update note, against
// the simulated PC.
#include "optimize/shader_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/devices_control.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::shader_cache {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace wp = tavrin::platform::winpath;
using ::testing::HasSubstr;

constexpr double kNow = 1800000000.0;  // 2027-01-15 08:00 UTC
constexpr double kDay = 86400.0;
// A FILETIME counts 100-nanosecond ticks from 1601. This is the tick count at the start of 1970,
// where Unix time begins.
constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;

// One second is 1e7 ticks, so ticks_of(86400) is the epoch constant plus 864000000000. Pass no
// negative time, since the cast to unsigned would be undefined. Near kNow the product exceeds 2^53
// and a double steps by two ticks, far below the 1e-3 second tolerance used in the checks.
std::uint64_t ticks_of(double unix_seconds) {
  return kEpochTicks + static_cast<std::uint64_t>(unix_seconds * 1e7);
}

class ShaderCache : public testing::SimTest {
 protected:
  // The zero UTC offset keeps the dates in the note text equal to the UTC dates worked out from
  // kNow. If the folder lookup comes back empty, the fatal check here stops the test body from
  // running with relative paths.
  void SetUp() override {
    SimTest::SetUp();
    sim::clock_control().set_manual(true);
    sim::clock_control().set_utc_offset(0);
    local = core::winexec::local_appdata_dir();
    ASSERT_FALSE(local.empty());
  }

  // Creates each level from the root down, because a single create call does not make missing
  // parents. The result is ignored since upper levels usually exist already; a real failure shows
  // up later, in the test that uses the folder.
  void make_folder(const std::string& path) {
    std::string at;
    for (const auto& part : wp::components(path)) {
      at = at.empty() ? wp::join(wp::root(path), part) : wp::join(at, part);
      (void)pf::files().create_directory(at, nullptr);
    }
  }
  // Makes an empty file, replacing one of the same name, and stamps just its last-write time, the
  // third time argument. A failed ASSERT leaves this helper but not the calling test.
  void make_file(const std::string& path, double written) {
    make_folder(wp::parent(path));
    auto h = pf::files().create_file(path, pf::file_access::generic_write, 0, nullptr,
                                     pf::disposition::create_always, pf::file_attr::normal);
    ASSERT_TRUE(h.ok()) << path << " " << h.error;
    const std::uint64_t t = ticks_of(written);
    ASSERT_EQ(pf::files().set_file_time(h.value, nullptr, nullptr, &t), pf::err::success);
  }
  // The same path that vendor_cache_dirs("nvidia") returns, so whatever a test puts here is what
  // note() scans for an NVIDIA adapter.
  std::string nvidia_cache() const { return wp::join(local, "NVIDIA\\DXCache"); }

  // The driver version is fixed because these tests turn on the name and the install time. Pass
  // std::nullopt for a driver with no known install date.
  static DisplayAdapterInfo adapter(const char* name, std::optional<double> installed) {
    return DisplayAdapterInfo{name, "32.0.15.6094", installed};
  }

  std::string local;
};

TEST_F(ShaderCache, CacheNamesMatchInAnyCaseAndOnlyWhole) {
  for (const char* name : {"DXCache", "dxcache", "NV_Cache", "nv_cache", "PerDriverVersion",
                           "PERDRIVERVERSION", "GLCache", "VkCache", "DxcCache", "D3DSCache", "ShaderCache"})
    EXPECT_TRUE(is_shader_cache_name(name)) << name;
  // A longer name, a fragment and a name with a space inside all fail, so the match is neither by
  // prefix nor by substring.
  for (const char* name : {"DXCache2", "", "NVIDIA Corporation", "cache", "dx cache"})
    EXPECT_FALSE(is_shader_cache_name(name)) << name;
}

TEST_F(ShaderCache, TheVendorComesFromTheAdapterName) {
  // "Radeon Pro" maps to amd without the word AMD in it. An adapter that matches no vendor gives
  // nothing, which later means it has no cache folders to look in.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"AMD Radeon RX 7800 XT", "amd"},
      {"NVIDIA GeForce RTX 4070", "nvidia"},
      {"Intel(R) UHD Graphics 770", "intel"},
      {"Microsoft Basic Display Adapter", std::nullopt},
      {"Radeon Pro", "amd"},
  };
  for (const auto& [name, vendor] : cases) EXPECT_EQ(vendor_of(name), vendor) << name;
  EXPECT_EQ(vendor_cache_dirs("nvidia"), std::vector<std::string>{wp::join(local, "NVIDIA\\DXCache")});
  EXPECT_EQ(vendor_cache_dirs("amd").size(), 2u);
  EXPECT_TRUE(vendor_cache_dirs("other").empty());
}

TEST_F(ShaderCache, TheAdaptersAreTheDisplayClassDevicesWithTheirProperties) {
  // The three devices cover a full set of properties, a missing name and date, and an install time
  // exactly at the Unix epoch. A device without a name still takes its place in the list.
  sim::set_display_devices(sim().root(),
                           {{"NVIDIA GeForce RTX 4070", "32.0.15.6094", ticks_of(kNow - 3 * kDay)},
                            {std::nullopt, "1.0", std::nullopt},
                            {"Old", std::nullopt, kEpochTicks}});
  auto adapters = display_adapters();
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 3u);
  EXPECT_EQ((*adapters)[0].name, "NVIDIA GeForce RTX 4070");
  EXPECT_EQ((*adapters)[0].driver_version, "32.0.15.6094");
  ASSERT_TRUE((*adapters)[0].installed);
  EXPECT_NEAR(*(*adapters)[0].installed, kNow - 3 * kDay, 1e-3);
  EXPECT_FALSE((*adapters)[1].name);
  EXPECT_FALSE((*adapters)[1].installed);
  // A FILETIME not after the Unix epoch is unknown.
  EXPECT_FALSE((*adapters)[2].installed);
  EXPECT_FALSE((*adapters)[2].driver_version);

  // A failed enumeration yields no list at all, which callers must keep apart from an empty one.
  // The adapters in NoteInputs are left out here, so note() reads them itself and meets the same
  // failure.
  sim::fail_device_classes(sim().root(), 13);
  EXPECT_FALSE(display_adapters());
  ShaderCacheNote n = note(NoteInputs{std::nullopt, kNow, {}, {}});
  EXPECT_FALSE(n.ok);
  EXPECT_FALSE(n.show);
  EXPECT_FALSE(n.note);
  EXPECT_TRUE(n.adapters.empty());
  EXPECT_TRUE(n.caches.empty());
  EXPECT_EQ(n.message, kAdaptersUnreadable);
}

TEST_F(ShaderCache, AFolderScanCountsFilesAndTheOldestTime) {
  EXPECT_EQ(scan_cache(nvidia_cache()).state, "missing");
  make_folder(nvidia_cache());
  EXPECT_EQ(scan_cache(nvidia_cache()).state, "empty");
  make_file(wp::join(nvidia_cache(), "a.bin"), kNow - 2 * kDay);
  // The older of the two files sits in a subfolder, so both the count and the oldest time depend
  // on the scan going below the top level.
  make_file(wp::join(nvidia_cache(), "sub\\b.bin"), kNow - 5 * kDay);
  // A junction inside is never followed.
  make_file(wp::join(local, "Elsewhere\\c.bin"), kNow - 30 * kDay);
  // Following this link would raise the count to 3 and move the oldest time back to 30 days, so
  // the two checks below would both catch it.
  ASSERT_EQ(
      sim::files_control::plant_junction(wp::join(nvidia_cache(), "link"), wp::join(local, "Elsewhere")),
      pf::err::success);
  CacheFolderScan s = scan_cache(nvidia_cache());
  EXPECT_EQ(s.state, "files");
  EXPECT_EQ(s.files, 2u);
  ASSERT_TRUE(s.oldest);
  EXPECT_NEAR(*s.oldest, kNow - 5 * kDay, 1e-3);
  // A file where the folder should be is no folder.
  make_file(wp::join(local, "NotAFolder"), kNow);
  EXPECT_EQ(scan_cache(wp::join(local, "NotAFolder")).state, "missing");
}

TEST_F(ShaderCache, AFolderPastTheFileBudgetIsPartialAndNeverProof) {
  make_folder(nvidia_cache());
  // Written on the host directly: 25000 files through the sim would only be slower.
  const std::string host = sim::files_control::host_path(nvidia_cache());
  for (int i = 0; i < 25000; ++i) std::ofstream(host + "/f" + std::to_string(i) + ".bin").put('x');
  // The folder holds more files than the budget allows. The scan stops with the count exactly at
  // kScanMaxFiles and reports "partial" instead of "files".
  CacheFolderScan s = scan_cache(nvidia_cache());
  EXPECT_EQ(s.state, "partial");
  EXPECT_EQ(s.files, kScanMaxFiles);
  ShaderCacheNote n =
      note(NoteInputs{std::vector{adapter("NVIDIA GeForce RTX 4070", kNow - 3 * kDay)}, kNow, {}, {}});
  EXPECT_TRUE(n.ok);
  // A scan that stopped early cannot show that every file is newer than the driver, so the note
  // stays hidden even with an install three days old. The scan limit is not an error, and ok stays
  // true.
  EXPECT_FALSE(n.show);
  ASSERT_EQ(n.caches.size(), 1u);
  EXPECT_EQ(n.caches[0].state, "partial");
}

TEST_F(ShaderCache, AnEmptyCacheAfterARecentInstallShowsTheNote) {
  make_folder(nvidia_cache());
  // The extra 600 seconds put the install at 07:50 UTC on 2027-01-12, a little over three days
  // back. The text therefore gives that date and rounds the age down to "3 days ago".
  ShaderCacheNote n =
      note(NoteInputs{std::vector{adapter("NVIDIA GeForce RTX 4070", kNow - 3 * kDay - 600)}, kNow, {}, {}});
  EXPECT_TRUE(n.ok);
  ASSERT_TRUE(n.show);
  ASSERT_TRUE(n.note);
  EXPECT_EQ(n.note->title, "Shader cache rebuilding after a driver update");
  EXPECT_EQ(
      n.note->found,
      "The driver for NVIDIA GeForce RTX 4070 was installed on 2027-01-12 (3 days ago). Its shader cache "
      "folder is empty.");
  EXPECT_THAT(n.note->action, HasSubstr("Tavrin never deletes shader caches."));
  EXPECT_EQ(n.message, "");
  // Checks the JSON form too, where the note and the cache states must appear under these keys.
  const Json j = n;
  EXPECT_EQ(j["note"]["title"], "Shader cache rebuilding after a driver update");
  EXPECT_EQ(j["caches"][0]["state"], "empty");

  // Files all written after the install: the other observation.
  make_file(wp::join(nvidia_cache(), "new.bin"), kNow - kDay);
  n = note(NoteInputs{std::vector{adapter("NVIDIA GeForce RTX 4070", kNow - 3 * kDay)}, kNow, {}, {}});
  ASSERT_TRUE(n.note);
  EXPECT_THAT(n.note->found,
              HasSubstr("Every file in its shader cache folder was written after that install"));
  // One file older than the install: nothing is shown.
  make_file(wp::join(nvidia_cache(), "old.bin"), kNow - 10 * kDay);
  // The folder now holds one file from after the install and one from a week before it. The older
  // file shows that the cache was not rebuilt from nothing, so a single one is enough to hide the
  // note.
  n = note(NoteInputs{std::vector{adapter("NVIDIA GeForce RTX 4070", kNow - 3 * kDay)}, kNow, {}, {}});
  EXPECT_TRUE(n.ok);
  EXPECT_FALSE(n.show);
  EXPECT_FALSE(n.note);
}

TEST_F(ShaderCache, AgeAndDateText) {
  make_folder(nvidia_cache());
  // Age counts full 24-hour spans, not calendar days: half a day before 08:00 is 20:00 the evening
  // before, yet it reads "today". 1.2 days rounds down to the singular "1 day". Exactly 14 days
  // still shows a note, while the next test shows that 15 days does not.
  const std::pair<double, const char*> cases[] = {
      {0.5, "(today)"}, {1.2, "(1 day ago)"}, {14.0, "(14 days ago)"}};
  for (const auto& [days, text] : cases) {
    ShaderCacheNote n =
        note(NoteInputs{std::vector{adapter("NVIDIA GeForce RTX 4070", kNow - days * kDay)}, kNow, {}, {}});
    ASSERT_TRUE(n.note) << days;
    EXPECT_THAT(n.note->found, HasSubstr(text));
  }
}

TEST_F(ShaderCache, OldFutureUndatedOrCachelessAdaptersShowNothing) {
  make_folder(nvidia_cache());
  // Each row breaks one condition: too old, installed a minute in the future, no date, a vendor
  // whose folder does not exist, and no known vendor. The NVIDIA folder exists and is empty, so
  // nothing else keeps the first three from showing.
  const std::vector<DisplayAdapterInfo> cases[] = {
      {adapter("NVIDIA GeForce RTX 4070", kNow - 15 * kDay)},
      {adapter("NVIDIA GeForce RTX 4070", kNow + 60)},
      {adapter("NVIDIA GeForce RTX 4070", std::nullopt)},
      {adapter("Intel(R) UHD Graphics 770", kNow - kDay)},  // its cache folder is missing
      {adapter("Microsoft Basic Display Adapter", kNow - kDay)},
  };
  for (const auto& adapters : cases) {
    ShaderCacheNote n = note(NoteInputs{adapters, kNow, {}, {}});
    EXPECT_TRUE(n.ok);
    EXPECT_FALSE(n.show) << *adapters[0].name;
    // Having nothing to show is a normal result with an empty message, unlike the unreadable
    // adapter list, which sets ok to false and explains itself.
    EXPECT_EQ(n.message, "");
  }
}

TEST_F(ShaderCache, OfTwoQualifyingAdaptersTheLaterInstallIsReported) {
  make_folder(nvidia_cache());
  make_folder(wp::join(local, "AMD\\DxCache"));
  // Both vendors have an empty folder and both installs are recent, so each would earn a note
  // alone. Two days ago beats five.
  ShaderCacheNote n = note(NoteInputs{std::vector{adapter("AMD Radeon RX 7800 XT", kNow - 2 * kDay),
                                                  adapter("NVIDIA GeForce RTX 4070", kNow - 5 * kDay)},
                                      kNow,
                                      {},
                                      {}});
  ASSERT_TRUE(n.note);
  EXPECT_THAT(n.note->found, HasSubstr("AMD Radeon RX 7800 XT"));
  EXPECT_EQ(n.caches.size(), 3u);  // two AMD folders (one missing) and NVIDIA's
  // The given folders and reader replace the defaults.
  int reads = 0;
  // The reader is used because the adapter list is left out. By default this Intel adapter would
  // get no note, as its own folder is missing; the folder callback sends it to the empty NVIDIA
  // folder, so a note naming Intel proves that both replacements were used.
  n = note(NoteInputs{std::nullopt, kNow, [&](const std::string&) { return std::vector{nvidia_cache()}; },
                      [&]() -> std::optional<std::vector<DisplayAdapterInfo>> {
                        ++reads;
                        return std::vector{adapter("Intel(R) UHD Graphics 770", kNow - kDay)};
                      }});
  EXPECT_EQ(reads, 1);
  ASSERT_TRUE(n.note);
  EXPECT_THAT(n.note->found, HasSubstr("Intel(R) UHD Graphics 770"));
}

// Sets up no devices, so it checks the adapter that the simulated PC has from the start, including
// that it carries an install date.
TEST_F(ShaderCache, TheSimulatedPcListsItsDisplayAdapter) {
  auto adapters = display_adapters();
  ASSERT_TRUE(adapters);
  ASSERT_FALSE(adapters->empty());
  EXPECT_EQ((*adapters)[0].name, "NVIDIA GeForce RTX 4070");
  EXPECT_TRUE((*adapters)[0].installed);
}

}  // namespace
}  // namespace tavrin::optimize::shader_cache

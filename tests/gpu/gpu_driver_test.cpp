// The graphics driver version check against the simulated PC's internet and
// its stand-in tools: NVIDIA's lookup with its redirect and its failures, the
// AMD feed and its branch rules, Intel and the other vendors, the 60 s cache,
// and the official-domain check of the download.
#include "gpu/gpu_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gpu_driver_settings.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wmi_control.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::gpu::gpu_driver {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace gc = tavrin::platform::sim::gpu_control;

constexpr const char* kLookupPath = "/services_toolkit/services/com/nvidia/services/AjaxDriverService.php";
constexpr const char* kFeedPath = "/GPUOpen-Drivers/amd-vulkan-versions/master/amdversions.xml";
constexpr const char* kOtherManual =
    "Tavrin can't reliably look up the latest version for this GPU: here's the official download page to "
    "check "
    "manually.";

// Builds a lookup reply with one entry. The version is repeated inside the download address, so a
// test can tell which reply an address came from.
std::string lookup_body(const std::string& version) {
  return "{\"Success\": \"1\", \"IDS\": [{\"downloadInfo\": {\"Version\": \"" + version +
         "\", \"DownloadURL\": \"https://us.download.nvidia.com/Windows/" + version + "/driver.exe\"}}]}";
}

// One release in the simulated feed. The label matters as well as the version, because a label
// such as "for RX 5000" marks a release limited to certain cards.
struct FeedRow {
  std::string label;
  std::string windows_version;
  std::string whql = "WHQL";
};

// Wraps the rows in a declaration, a comment, CRLF line ends and an unknown self-closing element,
// all of which the parser has to get past. Each download address ends in the row's windows
// version, so the expected address can be rebuilt from the chosen version.
std::string feed_of(const std::vector<FeedRow>& rows) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- feed -->\r\n<amd-vulkan-versions>\r\n";
  for (const FeedRow& r : rows)
    out += "  <driver version=\"" + r.label + "\" operating-system=\"Windows\">\r\n    <whql>" + r.whql +
           "</whql>\r\n    <windows-version>" + r.windows_version +
           "</windows-version>\r\n    <unknown-element/>\r\n    <download-url>https://www.amd.com/d/" +
           r.windows_version + "</download-url>\r\n  </driver>\r\n";
  return out + "</amd-vulkan-versions>\r\n";
}

// The status cache and the link opener live outside the fixture, so both are cleared before and
// after each test. Otherwise a cached status or an opener left by one test would reach the next
// one.
class GpuDriver : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_cache();
    set_link_opener({});
  }
  void TearDown() override {
    reset_cache();
    set_link_opener({});
    SimTest::TearDown();
  }
  const std::string& root() { return sim().root(); }
  // Changes the version of the first simulated GPU and writes the whole list back. The list must
  // not be empty, as the first element is used without a check.
  void installed(const std::string& version) {
    std::vector<gc::Gpu> gpus = gc::gpus();
    gpus[0].driver_version = version;
    gc::set_gpus(gpus);
  }
  // The lookup answers at www.nvidia.com after the profile's redirect from
  // the lookup address.
  void lookup_answers(sim::SimHttpRoute route) {
    // The route is passed by value and its path is set here, so callers fill in just the status,
    // body or fault they want to test.
    route.path = kLookupPath;
    sim::set_http_host(root(), {"www.nvidia.com", sim::SimHttpFault::none, {route}});
  }
  void lookup_version(const std::string& version) {
    sim::SimHttpRoute r;
    r.body = lookup_body(version);
    lookup_answers(r);
  }
  // The adapter Windows lists, with nvidia-smi failing.
  void only_windows_adapter(const std::string& name, const std::string& version, const std::string& pnp) {
    // The failing tool leaves the Windows adapter row as the source of the name and version, which
    // is how a test gets Windows-style version numbers or a card of another vendor.
    sim::ToolScript fails;
    fails.std_error = "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\r\n";
    fails.exit_code = 9;
    sim::script_tool(root(), "nvidia-smi", fails);
    sim::set_wmi_rows(root(), "ROOT\\CIMV2", "Win32_VideoController",
                      {pf::WmiRow{{{"Name", name}, {"DriverVersion", version}, {"PNPDeviceID", pnp}}}});
  }
  void feed(const std::string& body) {
    sim::SimHttpRoute r;
    r.path = kFeedPath;
    r.body = body;
    sim::set_http_host(root(), {"raw.githubusercontent.com", sim::SimHttpFault::none, {r}});
  }
  // Counts the tool's calls in the simulated PC's log so far. Tests that need the calls of one
  // step take a count beforehand and subtract it.
  std::size_t calls_of(const std::string& tool) {
    std::size_t n = 0;
    for (const sim::ToolCall& c : sim::tool_calls(root()))
      if (c.tool == tool) ++n;
    return n;
  }
};

TEST(DriverVersions, DigitRunsAndTheirOrder) {
  EXPECT_EQ(ver_tuple("552.44"), (std::vector<std::uint64_t>{552, 44}));
  EXPECT_EQ(ver_tuple("31.0.24033.1003"), (std::vector<std::uint64_t>{31, 0, 24033, 1003}));
  EXPECT_EQ(ver_tuple(""), std::vector<std::uint64_t>{});
  // The leading letter is skipped, and a digit run too large for 64 bits stops at the maximum
  // value instead of wrapping round to a small one, which would make a huge version look old.
  EXPECT_EQ(ver_tuple("v99999999999999999999999.1").front(), UINT64_MAX);
  // The parts compare like any vector: {552} is a prefix of {552, 0} and therefore smaller, so a
  // missing part is not treated as zero.
  EXPECT_LT(ver_tuple("552"), ver_tuple("552.0"));
  EXPECT_LT(ver_tuple("552.22"), ver_tuple("552.44"));
  // The branch is the first three of four parts, and the last part orders releases within it. A
  // two-part version has no branch.
  EXPECT_EQ(amd_branch("32.0.21043.1000"), (std::vector<std::uint64_t>{32, 0, 21043}));
  EXPECT_EQ(amd_branch("552.44"), std::nullopt);
}

TEST(DriverVersions, VendorsAndTheAdapterListing) {
  // The vendor ID in the device string wins over the name, here "Radeon", and is matched in lower
  // case too. The name decides when the device string is empty, as in the fourth check.
  EXPECT_EQ(vendor_from_pnp("pci\\ven_10de&dev_2786", "Radeon"), "nvidia");
  EXPECT_EQ(vendor_from_pnp("PCI\\VEN_1022&DEV_1234", ""), "amd");
  EXPECT_EQ(vendor_from_pnp("PCI\\VEN_8086&DEV_56A0", ""), "intel");
  EXPECT_EQ(vendor_from_pnp("", "AMD Radeon RX 7800 XT"), "amd");
  EXPECT_EQ(vendor_from_pnp("ROOT\\BASICDISPLAY", "Microsoft Basic Display Adapter"), "other");
  // CRLF, blanks, a missing field, and a localized PowerShell error line.
  const std::vector<Adapter> listed = parse_adapters(
      " NVIDIA GeForce RTX 4070 | 32.0.15.6094 |PCI\\VEN_10DE&DEV_2786\r\n"
      "Get-CimInstance : Zugriff verweigert\r\nMicrosoft Basic Display Adapter||\r\nOnly|Name");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0],
            (Adapter{"NVIDIA GeForce RTX 4070", "nvidia", "32.0.15.6094", "PCI\\VEN_10DE&DEV_2786"}));
  EXPECT_EQ(listed[1], (Adapter{"Microsoft Basic Display Adapter", "other", std::nullopt, ""}));
  EXPECT_EQ(listed[2], (Adapter{"Only", "other", "Name", ""}));
}

TEST(DriverVersions, OnlyHttpsOnAWholeOfficialLabel) {
  // The host must be an official domain or end in one after a dot. So evilnvidia.com fails
  // although its text ends in nvidia.com, and nvidia.com.evil.example fails because the official
  // name is not at the end. Plain HTTP and an address with a user part are refused even on an
  // official host.
  const std::pair<const char*, bool> cases[] = {
      {"https://www.nvidia.com/en-us/drivers/", true},
      {"https://NVIDIA.COM/x", true},
      {"https://us.download.nvidia.com/Windows/552.44/driver.exe", true},
      {"https://www.amd.com/en/support", true},
      {"https://www.intel.com/", true},
      {"https://www.geforce.com/drivers", true},
      {"http://www.nvidia.com/", false},
      {"https://evilnvidia.com/", false},
      {"https://nvidia.com.evil.example/", false},
      {"https://user@www.nvidia.com/", false},
      {"ftp://www.nvidia.com/", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_official_url(url), want) << url;
}

TEST_F(GpuDriver, NvidiaBehindAndUpToDate) {
  installed("552.22");
  lookup_version("552.44");
  // Empties the request log so that the count further down covers this one check.
  sim::clear_http_requests(root());
  // A maximum age of 0 bypasses the cache, so the check really runs the tool and the lookup again.
  const DriverStatus behind = driver_status(0);
  EXPECT_EQ(behind.vendor, "nvidia");
  EXPECT_EQ(behind.gpu, "NVIDIA GeForce RTX 4060 Laptop GPU");
  EXPECT_EQ(behind.current, "552.22");
  EXPECT_EQ(behind.latest, "552.44");
  EXPECT_TRUE(behind.update_available);
  EXPECT_TRUE(behind.checkable);
  EXPECT_EQ(behind.state, "update_available");
  EXPECT_EQ(behind.source, "NVIDIA driver-lookup service");
  EXPECT_EQ(behind.download_url, "https://us.download.nvidia.com/Windows/552.44/driver.exe");
  EXPECT_EQ(
      behind.note,
      "A newer driver (552.44) is available. A driver update: not Tavrin: sometimes adds FPS, mostly in "
      "brand-new titles, and can occasionally regress. Tavrin flags when yours is behind; you install it "
      "(one click opens the official download).");
  ASSERT_EQ(behind.adapters.size(), 1u);
  // This name differs from the gpu field above: the adapter list and the reported GPU are filled
  // from separate sources in the simulated PC.
  EXPECT_EQ(behind.adapters[0].name, "NVIDIA GeForce RTX 4070");
  // One GET to the lookup, its one redirect followed, no retry.
  const std::vector<sim::SimHttpRequest> seen = sim::http_requests(root());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url, std::string(NVIDIA_LOOKUP));
  EXPECT_EQ(seen[1].url.rfind("https://www.nvidia.com/services_toolkit/", 0), 0u);

  installed("552.44");
  const DriverStatus current = driver_status(0);
  EXPECT_EQ(current.state, "up_to_date");
  EXPECT_FALSE(current.update_available);
  EXPECT_EQ(current.note, "Your NVIDIA driver is up to date.");
  // The AMD detail is written as null for another vendor, so the key is still present in the JSON.
  EXPECT_EQ(core::Json(current)["amd_detail"], nullptr);
}

TEST_F(GpuDriver, AFailedLookupIsAManualCheck) {
  installed("552.22");
  // The bodies with 999.99 would parse as a driver newer than the installed 552.22. If a bad
  // status, a cut connection or an oversized reply were let through, the result would show as an
  // available update.
  sim::SimHttpRoute missing;
  missing.status = 404;
  missing.body = lookup_body("999.99");
  sim::SimHttpRoute cut;
  cut.body = lookup_body("999.99");
  cut.fault = sim::SimHttpFault::reset;
  cut.after_bytes = 10;
  sim::SimHttpRoute huge;
  // The padding alone is as long as the size limit, so the whole body is over it. Trailing blanks
  // are valid JSON, which leaves the size as the one reason to refuse it.
  huge.body = lookup_body("999.99") + std::string(METADATA_MAX_BYTES, ' ');
  sim::SimHttpRoute no_ids;
  no_ids.body = "{\"Success\": \"0\"}";
  sim::SimHttpRoute not_json;
  not_json.body = "<html>busy</html>";
  // The five replies fail in different ways but must end in the same manual check, with no latest
  // version and NVIDIA's page as the link.
  for (const sim::SimHttpRoute& r : {missing, cut, huge, no_ids, not_json}) {
    lookup_answers(r);
    const DriverStatus s = driver_status(0);
    EXPECT_EQ(s.latest, std::nullopt) << r.body.substr(0, 30);
    EXPECT_FALSE(s.checkable);
    EXPECT_FALSE(s.update_available);
    EXPECT_EQ(s.state, "manual_check");
    EXPECT_EQ(s.download_url, std::string(NVIDIA_PAGE));
    EXPECT_EQ(s.note, kOtherManual);
  }
  // A leading byte-order mark is dropped.
  sim::SimHttpRoute bom;
  // The three bytes are the UTF-8 byte-order mark, which is not valid JSON text and would make the
  // parser fail if it were left in place.
  bom.body = "\xEF\xBB\xBF" + lookup_body("552.44");
  lookup_answers(bom);
  EXPECT_EQ(driver_status(0).state, "update_available");
}

TEST_F(GpuDriver, WithoutNvidiaSmiTheTwoNumberingsAreNeverCompared) {
  lookup_version("552.44");
  // Windows reports 32.0.15.6094 where NVIDIA's lookup says 552.44. Compared part by part, 32 is
  // below 552, so this card would look outdated whatever driver it had.
  only_windows_adapter("NVIDIA GeForce RTX 4070", "32.0.15.6094", "PCI\\VEN_10DE&DEV_2786");
  const DriverStatus s = driver_status(0);
  EXPECT_EQ(s.vendor, "nvidia");
  EXPECT_EQ(s.current, "32.0.15.6094");
  // The latest version is still reported for the user to see, but the missing common numbering
  // keeps the result at a manual check.
  EXPECT_EQ(s.latest, "552.44");
  EXPECT_FALSE(s.checkable);
  EXPECT_FALSE(s.update_available);
  EXPECT_EQ(s.state, "manual_check");
  EXPECT_EQ(s.download_url, std::string(NVIDIA_PAGE));
  EXPECT_EQ(s.note, kOtherManual);
}

TEST_F(GpuDriver, AmdBranchRules) {
  // For an installed 32.0.21043.1000 the branch is 32.0.21043. Its newest WHQL row ends in 2000;
  // the row ending in 3000 is beta and does not count, and the 31021 row belongs to another
  // branch.
  const std::string restricted = feed_of({{"Adrenalin 23.40.1 for RX 5000 and RX 6000", "32.0.21043.1000"},
                                          {"Adrenalin 23.40.2 for RX 5000 and RX 6000", "32.0.21043.2000"},
                                          {"Adrenalin 25.3.1", "32.0.31021.1011"},
                                          {"Adrenalin 23.40.3 for RX 5000 beta", "32.0.21043.3000", "beta"}});
  // From 32.0.31021.1011 the answer is 32.0.31051.2001, so an unrestricted release may move to a
  // higher branch. The 39999 row is higher but not WHQL, and the 41043 row is higher still but its
  // label limits it to the RX 5000 series.
  const std::string mainline = feed_of({{"Adrenalin 25.3.1", "32.0.31021.1011"},
                                        {"Adrenalin 25.4.1", "32.0.31051.2001"},
                                        {"Adrenalin 25.9.1", "32.0.39999.1000", "non-whql"},
                                        {"Adrenalin 23.40.2 for RX 5000", "32.0.41043.2000"}});
  // Each case has either a latest version or a reason, not both. The loop below reads the reason
  // whenever latest is empty, so a new case without a version must supply one.
  struct Case {
    std::string feed, installed, pnp, state;
    std::optional<std::string> latest, reason;
  };
  // The refusals cover a branch missing from the feed, an AMD device ID that is not the graphics
  // one, a version without four parts, and a feed with a DOCTYPE, which is rejected as a whole and
  // treated as unavailable.
  const Case cases[] = {
      {restricted, "32.0.21043.1000", "PCI\\VEN_1002&DEV_73BF", "update_available", "32.0.21043.2000", {}},
      {mainline, "32.0.31021.1011", "PCI\\VEN_1002&DEV_744C", "update_available", "32.0.31051.2001", {}},
      {mainline, "32.0.31051.2001", "PCI\\VEN_1002&DEV_744C", "up_to_date", "32.0.31051.2001", {}},
      {mainline,
       "31.0.12027.9001",
       "PCI\\VEN_1002&DEV_744C",
       "manual_check",
       {},
       "installed driver branch not present in AMD's feed (legacy or OEM branch): check manually"},
      {mainline,
       "32.0.31021.1011",
       "PCI\\VEN_1022&DEV_164E",
       "manual_check",
       {},
       "adapter is not an AMD GPU"},
      {mainline,
       "25.3.1",
       "PCI\\VEN_1002&DEV_744C",
       "manual_check",
       {},
       "installed driver version unreadable: check manually"},
      {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"y\">]><amd-vulkan-versions/>",
       "32.0.31021.1011",
       "PCI\\VEN_1002&DEV_744C",
       "manual_check",
       {},
       "AMD feed unavailable: official page instead"},
  };
  for (const Case& c : cases) {
    // Adapter and feed are both replaced in each round, and the check below uses age 0, so no
    // result of an earlier case carries over.
    only_windows_adapter("AMD Radeon RX 7800 XT", c.installed, c.pnp);
    feed(c.feed);
    const DriverStatus s = driver_status(0);
    const std::string label = c.installed + " " + c.pnp;
    EXPECT_EQ(s.vendor, "amd") << label;
    EXPECT_EQ(s.state, c.state) << label;
    EXPECT_EQ(s.latest, c.latest) << label;
    // This has to be an ASSERT, because the following lines read through the optional.
    ASSERT_TRUE(s.amd_detail) << label;
    EXPECT_EQ(s.amd_detail->reason, c.reason) << label;
    EXPECT_EQ(s.source, "AMD GPUOpen amd-vulkan-versions feed");
    if (c.latest) {
      // The address is the one feed_of() built for that version, which proves that version and
      // link were taken from the same row.
      EXPECT_EQ(s.download_url, "https://www.amd.com/d/" + *c.latest) << label;
      EXPECT_TRUE(s.amd_detail->applicable);
    } else {
      EXPECT_EQ(s.download_url, std::string(AMD_PAGE)) << label;
      EXPECT_EQ(s.note, "Tavrin couldn't verify the latest AMD driver for this card (" + *c.reason +
                            "): here's the official page to check manually.");
    }
    if (c.state == "up_to_date") {
      EXPECT_EQ(s.note,
                "Your AMD driver is up to date with the newest applicable release in AMD's official feed for "
                "this driver branch.");
    }
  }
}

TEST_F(GpuDriver, IntelAndOtherVendorsLinkTheirPages) {
  // nvidia-smi fails from here to the end of the test, so the later adapter rows decide the result
  // as well.
  only_windows_adapter("Intel(R) Arc(TM) A770 Graphics", "32.0.101.6078", "PCI\\VEN_8086&DEV_56A0");
  const DriverStatus intel = driver_status(0);
  EXPECT_EQ(intel.vendor, "intel");
  EXPECT_EQ(intel.state, "manual_check");
  EXPECT_EQ(intel.download_url, std::string(INTEL_PAGE));
  EXPECT_EQ(intel.source, "none (no public Intel source)");
  EXPECT_EQ(
      intel.note,
      "Intel publishes no reliable machine-readable latest-driver source, so Tavrin can't check: here's the "
      "official page to check manually.");
  // An empty adapter name is replaced by the plain word "GPU", and an unrecognised vendor gets
  // NVIDIA's page as its link but no source.
  sim::set_wmi_rows(root(), "ROOT\\CIMV2", "Win32_VideoController",
                    {pf::WmiRow{{{"Name", std::string("")},
                                 {"DriverVersion", std::string("10.0.1")},
                                 {"PNPDeviceID", std::string("ROOT\\BASICDISPLAY")}}}});
  const DriverStatus other = driver_status(0);
  EXPECT_EQ(other.vendor, "other");
  EXPECT_EQ(other.gpu, "GPU");
  EXPECT_EQ(other.download_url, std::string(NVIDIA_PAGE));
  EXPECT_EQ(other.source, std::nullopt);
  EXPECT_EQ(other.note, kOtherManual);
  // With no adapter rows at all the check still returns a result: vendor "other", no current
  // version and an empty list.
  sim::set_wmi_rows(root(), "ROOT\\CIMV2", "Win32_VideoController", {});
  const DriverStatus none = driver_status(0);
  EXPECT_EQ(none.vendor, "other");
  EXPECT_EQ(none.current, std::nullopt);
  EXPECT_TRUE(none.adapters.empty());
}

TEST_F(GpuDriver, OneCheckAMinuteAndAFreshOneOnRequest) {
  installed("552.22");
  lookup_version("552.44");
  sim::clear_http_requests(root());
  // Earlier calls may already be in the log, so the test counts from this point.
  const std::size_t smi_before = calls_of("nvidia-smi");
  DriverStatus first = driver_status();
  // The caller changes its own result. The second call must return the original note, so the cache
  // may not share its stored status with callers.
  first.note = "changed by this caller";
  const DriverStatus second = driver_status();
  EXPECT_EQ(calls_of("nvidia-smi") - smi_before, 1u);
  EXPECT_EQ(sim::http_requests(root()).size(), 2u);  // the lookup and its redirect
  EXPECT_EQ(second.state, "update_available");
  EXPECT_NE(second.note, first.note);
  // Age 0 runs the tool once more and repeats both requests, which raises the counts from 1 to 2
  // and from 2 to 4.
  driver_status(0);
  EXPECT_EQ(calls_of("nvidia-smi") - smi_before, 2u);
  EXPECT_EQ(sim::http_requests(root()).size(), 4u);
}

TEST_F(GpuDriver, OnlyAnOfficialAddressIsOpened) {
  installed("552.22");
  lookup_version("552.44");
  std::vector<std::string> opened;
  // The opener records the address instead of starting a browser. It holds a reference to the
  // local list, so it has to be replaced before that list goes out of scope, as the openers set
  // further down do.
  set_link_opener([&](std::string_view url) {
    opened.emplace_back(url);
    return true;
  });
  const std::string from_status = "https://us.download.nvidia.com/Windows/552.44/driver.exe";
  // A refused argument is not an error: the address from the driver status is opened in its place.
  // The second call shows that an official host over plain HTTP is refused too.
  EXPECT_EQ(open_download("https://evil.example/driver.exe"), std::make_pair(true, from_status));
  EXPECT_EQ(open_download("http://www.nvidia.com/drivers"), std::make_pair(true, from_status));
  // An official address is opened as given, even one of another vendor than the card's.
  EXPECT_EQ(open_download("https://www.amd.com/en/support"),
            std::make_pair(true, std::string("https://www.amd.com/en/support")));
  EXPECT_EQ(open_download(), std::make_pair(true, from_status));
  EXPECT_EQ(opened.size(), 4u);
  // An unofficial address from the lookup falls back to NVIDIA's page.
  sim::SimHttpRoute odd;
  odd.body =
      "{\"IDS\": [{\"downloadInfo\": {\"Version\": \"552.44\", \"DownloadURL\": \"https://x.example/d\"}}]}";
  lookup_answers(odd);
  // The status found above is still fresh, and without this reset its official address would be
  // used instead of the new reply.
  reset_cache();
  EXPECT_EQ(open_download(), std::make_pair(true, std::string(NVIDIA_PAGE)));
  set_link_opener([](std::string_view) { return false; });
  EXPECT_EQ(open_download().first, false);
  // An exception from the opener does not reach the caller. It becomes a false result with the
  // exception's text in the place of the address.
  set_link_opener([](std::string_view) -> bool { throw std::runtime_error("shell gone"); });
  EXPECT_EQ(open_download(), std::make_pair(false, std::string("shell gone")));
}

}  // namespace
}  // namespace tavrin::gpu::gpu_driver

// The boot check against the simulated PC's event logs (through the stand-in
// wevtutil.exe) and its registry: the three queries, their failures, the XML
// reader, the join of boot types, the like-boot medians, the firmware POST
// time and the reasons of an unavailable check.
#include "diag/boot_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/events_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::diag {
namespace {

namespace pf = platform;
namespace sim = platform::sim;

const std::string kNs = "xmlns='http://schemas.microsoft.com/win/2004/08/events/event'";

// Builds one event as text. The prefix goes on the element names written here but not inside data,
// which is inserted unescaped so that callers can pass broken markup such as an undefined entity.
std::string event_xml(int id, const std::string& time, const std::string& data, const std::string& ns = kNs,
                      const std::string& prefix = "") {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  return "<" + p + "Event " + ns + "><" + p + "System><" + p +
         "Provider Name='Microsoft-Windows-Kernel-Boot'/><" + p + "EventID>" + std::to_string(id) + "</" + p +
         "EventID><" + p + "TimeCreated SystemTime='" + time + "'/></" + p + "System><" + p + "EventData>" +
         data + "</" + p + "EventData></" + p + "Event>";
}

class BootEvents : public testing::SimTest {};  // the XML reader is the platform's

TEST_F(BootEvents, WevtutilXmlIsReadByStructureAndNeverThrows) {
  // Several top-level elements with no common root, some separated by line breaks and some not.
  // The event with id 100 carries no namespace and is still accepted, as is the event namespace
  // bound to the prefix e.
  const std::string text =
      event_xml(27, "2026-12-20T08:00:01.1234567Z",
                "<Data Name='BootType'> 1 </Data><Data Name='BootType'>2</Data>") +
      "\r\n" + event_xml(100, "2026-12-20T08:02:00Z", "<Data Name='BootTime'>30000</Data>", "") + "\r\n" +
      event_xml(41, "2026-12-20T08:03:00Z", "",
                "xmlns:e='http://schemas.microsoft.com/win/2004/08/events/event'", "e") +
      event_xml(5, "2026-12-20T08:04:00Z", "", "xmlns='urn:another'") + "<Other/>";
  const std::vector<WevtEvent> events = parse_wevtutil_xml(text);
  ASSERT_EQ(events.size(), 3u);  // the event of another namespace and the other element are skipped
  EXPECT_EQ(events[0].event_id, 27);
  EXPECT_EQ(events[0].provider, "Microsoft-Windows-Kernel-Boot");
  EXPECT_EQ(events[0].time, "2026-12-20T08:00:01.1234567Z");
  EXPECT_EQ(events[0].data["BootType"], "2");  // a later item of one name replaces an earlier one
  EXPECT_EQ(events[1].data["BootTime"], "30000");
  EXPECT_EQ(events[2].event_id, 41);

  // Each of these must give an empty list and no exception. The DOCTYPE stands before an otherwise
  // good event, so the declaration alone causes the refusal. The last text is well formed, with
  // 2097152 characters in one value, and is refused for its size.
  const std::vector<std::string> refused = {
      "",
      "   \r\n",
      "<Event",
      "<!DOCTYPE x [<!ENTITY a 'b'>]>" + event_xml(27, "2026-12-20T08:00:00Z", ""),
      event_xml(27, "2026-12-20T08:00:00Z", "&bogus;"),
      event_xml(27, "2026-12-20T08:00:00Z", "<Data Name='Big'>" + std::string(2097152, 'x') + "</Data>")};
  // Only the first 60 characters go into a failure message, since one of the texts is over two
  // million characters long.
  for (const std::string& t : refused) EXPECT_TRUE(parse_wevtutil_xml(t).empty()) << t.substr(0, 60);
  // Missing parts read as null.
  const auto bare = parse_wevtutil_xml("<Event " + kNs + "><System><EventID>x</EventID></System></Event>");
  // An EventID that is not a number does not drop the event. It stays in the list with an empty
  // id, and the absent time and provider are empty too.
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_FALSE(bare[0].event_id.has_value());
  EXPECT_FALSE(bare[0].time.has_value());
  EXPECT_FALSE(bare[0].provider.has_value());
}

TEST_F(BootEvents, TimesNumbersAndMedians) {
  const std::int64_t base = 1797753601LL * 1000000;  // 2026-12-20T08:00:01Z
  // Times are microseconds since the epoch. Of seven fractional digits the last is cut off, not
  // rounded: .1234567 gives 123456, not 123457.
  EXPECT_EQ(evt_ts("2026-12-20T08:00:01.1234567Z"), base + 123456);
  // A time without a zone is read as UTC, so it equals the same time written with Z.
  EXPECT_EQ(evt_ts("2026-12-20T08:00:01"), base);
  EXPECT_EQ(evt_ts("2026-12-20T08:00:01.5"), base + 500000);
  EXPECT_EQ(evt_ts("2026-12-20T10:00:01+02:00"), base);
  EXPECT_EQ(evt_ts("2026-12-20T07:30:01-00:30"), base);
  // A malformed time gives no value at all, not a partial one: a space for the T, month 13, 30
  // February, a point without digits, an offset without its colon, and a character after the Z.
  for (const char* bad :
       {"2026-12-20 08:00:01", "2026-13-20T08:00:01Z", "2026-02-30T08:00:01Z", "2026-12-20T08:00:01.Z",
        "2026-12-20T08:00:01+0200", "2026-12-20T08:00:01ZZ", "", "yesterday"})
    EXPECT_FALSE(evt_ts(bad).has_value()) << bad;
  EXPECT_EQ(evt_int(" 42 "), 42);
  EXPECT_EQ(evt_int("-7"), -7);
  // A fraction is refused, not truncated to 4, so a reading that is not whole counts as missing.
  EXPECT_FALSE(evt_int("4.5").has_value());
  EXPECT_FALSE(evt_int("").has_value());
  // Surrounding spaces and letter case are ignored and 1 counts as true. Null is false here, so an
  // absent flag reads as not set.
  EXPECT_TRUE(evt_bool(Json(" TRUE ")));
  EXPECT_TRUE(evt_bool(Json("1")));
  EXPECT_FALSE(evt_bool(Json("false")));
  EXPECT_FALSE(evt_bool(Json(nullptr)));
  // With an even count the two middle values are averaged, (2000 + 4000) / 2 = 3000. The next line
  // shows the half being dropped: (1000 + 2001) / 2 gives 1500.
  EXPECT_EQ(median({1000, 2000, 4000, 5000}), 3000);
  EXPECT_EQ(median({1000, 2001}), 1500);
  // The input need not be sorted: 5, 1, 3 is ordered to 1, 3, 5 before the middle is taken.
  EXPECT_EQ(median({5, 1, 3}), 3);
  EXPECT_FALSE(median({}).has_value());
}

class BootHistory : public testing::SimTest {
 protected:
  // Writes the value, or removes it when given nullopt. An ASSERT in here returns only from this
  // helper, so the calling test carries on after such a failure.
  void set_power(const char* name, std::optional<pf::RegValue> v) {
    if (v) {
      ASSERT_EQ(
          pf::reg::write_value(pf::registry(), pf::RootKey::local_machine, std::string(POWER_KEY), name, *v),
          0);
      return;
    }
    auto key =
        pf::registry().open_key(pf::RootKey::local_machine, std::string(POWER_KEY), pf::reg::key_all_access);
    ASSERT_TRUE(key.ok());
    (void)pf::registry().delete_value(key.value, name);
  }
  // Returns the wevtutil runs recorded for this simulated PC so far, not just those of the latest
  // check. The tests that count them therefore do so after a single read.
  std::vector<sim::ToolCall> wevtutil_calls() {
    std::vector<sim::ToolCall> out;
    for (auto& c : sim::tool_calls(sim().root()))
      if (c.tool == "wevtutil") out.push_back(c);
    return out;
  }
  // The fourth field is the event's age in seconds. It stays 0 here because an absolute time is
  // given; the degradation test leaves the time empty and sets the age instead.
  static sim::SimEvent kernel(const std::string& time, int type) {
    return {27, "Microsoft-Windows-Kernel-Boot", time, 0, {{"BootType", std::to_string(type)}}};
  }
  // A boot performance event in which only the post-boot time and the degraded flag vary. The
  // other figures stay fixed, so the evidence text can be compared literally.
  static sim::SimEvent perf(const std::string& time, int post, bool degraded = false) {
    return {100,
            "Microsoft-Windows-Diagnostics-Performance",
            time,
            0,
            {{"BootTime", "30000"},
             {"MainPathBootTime", "14000"},
             {"BootPostBootTime", std::to_string(post)},
             {"BootNumStartupApps", "12"},
             {"BootIsDegradation", degraded ? "true" : "false"}}};
  }
};

TEST_F(BootHistory, TheStockPcIsReadFromAllThreeSources) {
  const DiagnosticCheckResult r = check_boot();
  ASSERT_TRUE(r.available) << r.reason;
  EXPECT_TRUE(r.findings.empty());
  const Json& s = r.detail;
  EXPECT_EQ(s["sources"]["kernel_boot"]["events"], 8);
  EXPECT_EQ(s["sources"]["diagnostics_performance"]["events"], 8);
  EXPECT_EQ(s["sources"]["registry"]["available"], true);
  EXPECT_TRUE(s["sources"]["registry"]["reason"].is_null());
  EXPECT_EQ(s["latest"]["boot_type_label"], "fast startup (hybrid boot)");
  // The latest boot is one of the five like boots but is left out of the previous ones it is
  // compared with, hence four.
  EXPECT_EQ(s["like_boots"]["count"], 5);
  EXPECT_EQ(s["like_boots"]["previous_count"], 4);
  // The whole object is compared, so a field added to post would fail here too.
  EXPECT_EQ(s["post"], Json::parse(R"({"fw_post_ms": 7340, "post_ms": 9118, "hiberboot_enabled": true})"));
  EXPECT_EQ(s["degradation"]["available"], true);
  EXPECT_EQ(s["degradation"]["days"], 30);
  EXPECT_EQ(s["not_measured"], Json::array());

  // The three queries, as wevtutil is asked for them.
  const auto calls = wevtutil_calls();
  // The order is part of the expectation: boot types first, then boot performance, then
  // degradation. The timeout test relies on it when it makes only the first run hang.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{
                "qe", "System", "/c:15", "/rd:true", "/f:xml",
                "/q:*[System[Provider[@Name='Microsoft-Windows-Kernel-Boot'] and (EventID=27)]]"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"qe", std::string(BOOT_PERF_CHANNEL), "/c:15",
                                                     "/rd:true", "/f:xml", "/q:*[System[(EventID=100)]]"}));
  // The time limit is in milliseconds: 30 days x 86400 s x 1000 = 2592000000, which matches the 30
  // days reported in the summary.
  EXPECT_EQ(calls[2].args,
            (std::vector<std::string>{"qe", std::string(BOOT_PERF_CHANNEL), "/c:50", "/rd:true", "/f:xml",
                                      "/q:*[System[(EventID>=101) and (EventID<=110) and "
                                      "TimeCreated[timediff(@SystemTime) <= 2592000000]]]"}));
  // The recorded args leave out the program, so the executable, the first element of the command
  // line, is checked separately.
  EXPECT_EQ(wevtutil_argv("System", "q", 15)[0], core::winexec::wevtutil_exe());
}

TEST_F(BootHistory, BootTypesJoinWithinTheWindowAndLikeBootsCompareOneType) {
  // Each event 100 with the kernel boots before it: 45 min (too early), 10 min, 20 and 5 min (the later
  // joins).
  sim::set_event_log(sim().root(), "System",
                     {kernel("2026-12-20T07:15:00Z", 0), kernel("2026-12-21T07:50:00.0000000Z", 1),
                      kernel("2026-12-22T07:40:00Z", 0), kernel("2026-12-22T07:55:00Z", 2)});
  sim::set_event_log(sim().root(), std::string(BOOT_PERF_CHANNEL),
                     {perf("2026-12-20T08:00:00Z", 1000), perf("2026-12-21T08:00:00Z", 2000),
                      perf("2026-12-22T08:00:00Z", 3000)});
  Json s = read_boot_summary();
  ASSERT_EQ(s["boots"].size(), 3u);
  EXPECT_EQ(s["boots"][0]["boot_type"], 2);  // newest first
  EXPECT_EQ(s["boots"][1]["boot_type"], 1);
  // Null and not 0, because 0 is itself a boot type. A boot with no kernel event close enough
  // before it must not pass for a cold one.
  EXPECT_TRUE(s["boots"][2]["boot_type"].is_null());
  // The newest boot has type 2 and no other boot shares it, so it is the only like boot. With
  // nothing before it the previous median is null, not zero.
  EXPECT_EQ(s["like_boots"]["count"], 1);
  EXPECT_EQ(s["like_boots"]["previous_count"], 0);
  EXPECT_TRUE(s["like_boots"]["previous_median_ms"].is_null());

  // Six fast-startup and two cold boots among the fifteen returned.
  std::vector<sim::SimEvent> kernels, perfs;
  // Both arrays run from newest to oldest. Positions 2 and 5 are the cold boots, and their 500 and
  // 700 ms would pull the medians down if they were mixed in.
  const int types[] = {1, 1, 0, 1, 1, 0, 1, 1};
  const int posts[] = {9000, 1000, 500, 2000, 4000, 700, 5000, 8000};
  // Writes the boots from oldest to newest by reading the arrays backwards. At i = 7 the day is 17
  // December, with type 1, 9000 ms and the degraded flag, so only the newest boot is marked.
  for (int i = 0; i < 8; ++i) {
    const std::string day = std::to_string(10 + i);
    kernels.push_back(kernel("2026-12-" + day + "T07:58:00Z", types[7 - i]));
    perfs.push_back(perf("2026-12-" + day + "T08:00:00Z", posts[7 - i], i == 7));
  }
  sim::set_event_log(sim().root(), "System", kernels);
  sim::set_event_log(sim().root(), std::string(BOOT_PERF_CHANNEL), perfs);
  s = read_boot_summary();
  const Json& like = s["like_boots"];
  EXPECT_EQ(like["boot_type_label"], "fast startup (hybrid boot)");
  // Six boots share the latest type, but like boots stop at five, so the oldest of them, at 8000
  // ms, is left out. Sorted, the five are 1000, 2000, 4000, 5000, 9000, which gives the median
  // 4000.
  EXPECT_EQ(like["count"], 5);  // 9000, 1000, 2000, 4000, 5000
  EXPECT_EQ(like["previous_count"], 4);
  EXPECT_EQ(like["post_boot_median_ms"], 4000);
  EXPECT_EQ(like["previous_median_ms"], 3000);  // 1000, 2000, 4000, 5000
  const DiagnosticCheckResult r = check_boot();
  // The 9000 ms appears as 9.0 s in the problem text and stays in milliseconds in the evidence.
  // The 3.0 s comes from the four previous like boots, not from the median that includes the
  // latest.
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0]["finding_id"], "boot.latest_degraded");
  EXPECT_EQ(r.findings[0]["problem"],
            "Windows marked the last boot as degraded (BootIsDegradation): post-boot took 9.0 s against a "
            "3.0 s median "
            "over the previous 4 fast startup (hybrid boot) boot(s).");
  EXPECT_EQ(
      r.findings[0]["evidence"][0],
      "BootPostBootTime = 9000 ms, MainPathBootTime = 14000 ms, BootNumStartupApps = 12, boot type: fast "
      "startup (hybrid boot)");
}

TEST_F(BootHistory, TheFirmwarePostTimeAndItsReadStates) {
  // Exactly 10000 ms gives no finding and 10001 does, so the limit itself still counts as
  // acceptable. Both would print as 10.0 s; only the evidence shows the difference.
  set_power("FwPOSTTime", pf::reg::dword_value(10000));
  EXPECT_TRUE(check_boot().findings.empty());
  // Stored as a QWORD this time, where the line above used a DWORD: either integer type is
  // accepted.
  set_power("FwPOSTTime", pf::reg::qword_value(10001));
  DiagnosticCheckResult r = check_boot();
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0]["finding_id"], "boot.fw_post_slow");
  EXPECT_EQ(r.findings[0]["severity"], "info");
  EXPECT_EQ(r.findings[0]["confidence"], 0.6);
  EXPECT_EQ(r.findings[0]["problem"].get<std::string>().substr(0, 76),
            "Firmware POST took 10.0 s before Windows started (FwPOSTTime, the figure Tas");
  EXPECT_EQ(r.findings[0]["evidence"][0], "FwPOSTTime = 10001 ms, POSTTime = 9118 ms");

  // The text 12000 would be over the limit if it were converted. A string value is reported as
  // unusable instead, and with POSTTime removed as well the registry counts as an unavailable
  // source.
  set_power("FwPOSTTime", pf::reg::sz_value("12000"));
  set_power("POSTTime", std::nullopt);
  EXPECT_EQ(read_power_value("FwPOSTTime").state, "present but not an integer (REG_SZ)");
  EXPECT_EQ(read_power_value("POSTTime").state, "not present");
  Json s = read_boot_summary();
  EXPECT_EQ(s["sources"]["registry"]["available"], false);
  EXPECT_EQ(
      s["sources"]["registry"]["reason"],
      "FwPOSTTime present but not an integer (REG_SZ), POSTTime not present under Session Manager\\Power");
  EXPECT_EQ(
      s["not_measured"].back(),
      "firmware POST time (registry FwPOSTTime present but not an integer (REG_SZ), POSTTime not present)");

  // With the whole key gone the state names the missing key, not the missing value. Fast startup
  // then reads as null, meaning unknown, not as switched off.
  ASSERT_EQ(pf::registry().delete_key(pf::RootKey::local_machine, std::string(POWER_KEY), 0), 0);
  EXPECT_EQ(read_power_value("FwPOSTTime").state, "not present (the Session Manager\\Power key is missing)");
  EXPECT_TRUE(read_boot_summary()["post"]["hiberboot_enabled"].is_null());
}

TEST_F(BootHistory, DegradationNamesAtMostFourAndQuotesAtMostEight) {
  // Ten events, but only eight distinct names once the blank and the second Alpha are set aside.
  // The finding sorts them and keeps the first four: Alpha, Beta, Delta, Gamma.
  const char* names[] = {"Zeta", "Alpha", "", "Mid", "Alpha", "Beta", "Gamma", "Omega", "Delta", "Kappa"};
  std::vector<sim::SimEvent> events = {perf("", 2000)};
  // The degradation query compares event times with the current time, so these events are placed
  // by age; fixed dates would drift out of the 30 days.
  events[0].age_s = 60;
  for (int i = 0; i < 10; ++i) {
    // The ids cycle through 101, 102 and 103, and each event is one second older than the one
    // before. Read newest first, the evidence follows the order of names, so entry 0 is Zeta and
    // entry 2 is the blank one.
    sim::SimEvent e{static_cast<std::uint32_t>(101 + i % 3),
                    "Microsoft-Windows-Diagnostics-Performance",
                    "",
                    120.0 + i,
                    {{"Name", names[i]}, {"TotalTime", "5000"}}};
    // Only the first event states how much time it cost, so only its evidence line is checked for
    // the phrase about degrading the boot by 2500 ms.
    if (i == 0) e.data.push_back({"DegradationTime", "2500"});
    events.push_back(e);
  }
  // One older than the query's 30 days is not returned.
  events.push_back(
      {101, "Microsoft-Windows-Diagnostics-Performance", "", 31 * 86400.0, {{"Name", "Ancient"}}});
  sim::set_event_log(sim().root(), std::string(BOOT_PERF_CHANNEL), events);
  const DiagnosticCheckResult r = check_boot();
  ASSERT_EQ(r.findings.size(), 1u);
  const Json& f = r.findings[0];
  EXPECT_EQ(f["finding_id"], "boot.degradation");
  EXPECT_EQ(
      f["problem"],
      "Windows recorded 10 boot-degradation event(s) in the last 30 days (Diagnostics-Performance events "
      "101-110): Alpha, Beta, Delta, Gamma. Each names a startup app, driver or service that slowed a boot; "
      "this is Windows' own verdict on measured boot time, not an estimate.");
  // The count in the problem text covers all ten events, while the evidence stops at eight.
  ASSERT_EQ(f["evidence"].size(), 8u);
  EXPECT_EQ(f["evidence"][0].get<std::string>().substr(0, 10), "Event 101 ");
  EXPECT_NE(f["evidence"][0].get<std::string>().find(": Zeta, degraded the boot by 2500 ms"),
            std::string::npos);
  EXPECT_NE(f["evidence"][2].get<std::string>().find(": (unnamed)"), std::string::npos);
}

TEST_F(BootHistory, QueryFailuresAreReasonsNeverExceptions) {
  // A script replaces the tool's answer for the given number of runs. With times at 1 each script
  // is used up by one query, so the next query meets the next script or the simulated log again.
  sim::ToolScript bad;
  bad.std_error = "Failed to read events. The specified query is invalid.\r\n";
  bad.std_output = "\r\n";
  bad.exit_code = 15001;
  bad.times = 1;
  sim::script_tool(sim().root(), "wevtutil", bad);
  EventQuery q = query_events("System", KERNEL_BOOT_XPATH, 15);
  EXPECT_FALSE(q.events.has_value());
  // The error text is preferred and its line ending trimmed. Standard output held only a blank
  // line and is ignored.
  EXPECT_EQ(q.reason, "Failed to read events. The specified query is invalid.");
  sim::ToolScript silent;
  silent.exit_code = 3;
  silent.times = 1;
  sim::script_tool(sim().root(), "wevtutil", silent);
  // With nothing printed on either stream, the exit code is the only reason left to give.
  EXPECT_EQ(query_events("System", KERNEL_BOOT_XPATH, 15).reason, "wevtutil exit code 3");
  sim::ToolScript long_line;
  long_line.std_output = std::string(300, 'x');
  long_line.exit_code = 1;
  long_line.times = 1;
  sim::script_tool(sim().root(), "wevtutil", long_line);
  // Without error text the reason is taken from standard output and cut to 200 of its 300
  // characters.
  EXPECT_EQ(query_events("System", KERNEL_BOOT_XPATH, 15).reason, std::string(200, 'x'));
  sim::ToolScript garbage;
  garbage.std_output = "<Event><System><EventID>27";
  garbage.times = 1;
  sim::script_tool(sim().root(), "wevtutil", garbage);
  q = query_events("System", KERNEL_BOOT_XPATH, 15);
  // Unreadable XML from a run that did not fail counts as a query that returned no events, so the
  // list is present but empty. An absent list is kept for runs that failed.
  ASSERT_TRUE(q.events.has_value());
  EXPECT_TRUE(q.events->empty());
  EXPECT_EQ(query_events("Nonesuch", KERNEL_BOOT_XPATH, 15).reason,
            "Failed to read events. The specified channel could not be found.");

  // The tool missing: it cannot start.
  ASSERT_EQ(pf::files().delete_file(core::winexec::wevtutil_exe()), 0);
  q = query_events("System", KERNEL_BOOT_XPATH, 15);
  EXPECT_EQ(q.reason.rfind("wevtutil could not run: StartError: ", 0), 0u) << q.reason;
  // No source at all.
  ASSERT_EQ(pf::registry().delete_key(pf::RootKey::local_machine, std::string(POWER_KEY), 0), 0);
  // With the tool and the registry key both gone, no source remains. The single reason then joins
  // the three causes with semicolons: Event 100, the kernel boot events, and the registry.
  const DiagnosticCheckResult r = check_boot();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason.rfind("no boot source readable: Event 100: wevtutil could not run: StartError: ", 0),
            0u);
  EXPECT_NE(r.reason.find("; Kernel-Boot 27: wevtutil could not run: StartError: "), std::string::npos);
  EXPECT_NE(r.reason.find(
                "; registry FwPOSTTime / POSTTime: FwPOSTTime not present (the Session Manager\\Power key "
                "is missing), POSTTime not present (the Session Manager\\Power key is missing) under "
                "Session Manager\\Power"),
            std::string::npos);
}

TEST_F(BootHistory, AHungQueryTimesOut) {
  sim::ToolScript hang;
  hang.hang = true;
  // Only one run hangs, and the kernel boot query comes first, so it alone times out. The
  // performance log is still read, which is why boots[0] exists below with a null type.
  hang.times = 1;
  sim::script_tool(sim().root(), "wevtutil", hang);
  const Json s = read_boot_summary();
  const std::string reason = s["sources"]["kernel_boot"]["reason"];
  EXPECT_EQ(reason.rfind("wevtutil could not run: TimeoutExpired: ", 0), 0u) << reason;
  // Without boot types the like-boot comparison is withheld, and said so first.
  EXPECT_EQ(s["not_measured"],
            Json::array(
                {"boot type unknown (Kernel-Boot Event 27 not readable), so like-boot comparison is withheld",
                 "boot type (Kernel-Boot Event 27): " + reason}));
  EXPECT_TRUE(s["like_boots"].is_null());
  EXPECT_TRUE(s["boots"][0]["boot_type"].is_null());
}

// Unelevated: the values are set by an elevated process on the same PC first.
class UnelevatedBoot : public BootHistory {
 protected:
  void SetUp() override {
    BootHistory::SetUp();
    unelevated(true);
  }
  // Takes the opposite of what set_elevated expects, hence the negation. The simulated platform is
  // then reopened so that later calls run with the new elevation.
  void unelevated(bool on) {
    ASSERT_TRUE(sim::set_elevated(sim().root(), !on));
    sim().reopen();
  }
  // Raises the PC only for the write and lowers it again before the check reads. Leaving out the
  // last step would open the performance log and defeat the tests below.
  void set_power_elevated(const char* name, std::optional<pf::RegValue> v) {
    unelevated(false);
    set_power(name, std::move(v));
    unelevated(true);
  }
};

TEST_F(UnelevatedBoot, TheClosedPerformanceLogLeavesThePostTime) {
  Json s = read_boot_summary();
  EXPECT_EQ(s["sources"]["diagnostics_performance"]["reason"], "Failed to read events. Access is denied.");
  EXPECT_EQ(s["degradation"]["available"], false);
  EXPECT_EQ(s["degradation"]["reason"], "Failed to read events. Access is denied.");
  EXPECT_EQ(s["degradation"]["count"], 0);
  // Once the performance log has refused Event 100, the degradation query on the same log is
  // skipped, leaving two runs in place of the usual three. The zero count above therefore goes
  // with available being false.
  EXPECT_EQ(wevtutil_calls().size(), 2u);  // no degradation query
  EXPECT_EQ(s["not_measured"],
            Json::array(
                {"boot time (Diagnostics-Performance Event 100): Failed to read events. Access is denied."}));

  set_power_elevated("FwPOSTTime", pf::reg::dword_value(12000));
  DiagnosticCheckResult r = check_boot();
  // A slow firmware start is a finding in its own right, so the check counts as available even
  // though boot time itself could not be read.
  ASSERT_TRUE(r.available);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0]["finding_id"], "boot.fw_post_slow");

  set_power_elevated("FwPOSTTime", pf::reg::dword_value(8000));
  r = check_boot();
  // At 8000 ms there is nothing to report, and without a measured boot time the check must not
  // look like a clean result. It is unavailable, while the detail still carries what was read.
  EXPECT_FALSE(r.available);
  EXPECT_EQ(
      r.reason,
      "boot time not measured: Diagnostics-Performance Event 100 not readable (Failed to read events. Access "
      "is "
      "denied.); on an unelevated run this needs the elevated pass; firmware POST 8000 ms and the boot type "
      "were read");
  EXPECT_EQ(r.detail["sources"]["kernel_boot"]["available"], true);

  sim::set_event_log(sim().root(), "System", {});
  set_power_elevated("FwPOSTTime", std::nullopt);
  r = check_boot();
  // The expected ending is 21 characters long. With no boot types and no FwPOSTTime left, the
  // message closes with it in place of the list of values read.
  EXPECT_EQ(r.reason.substr(r.reason.size() - 21), "nothing else was read");
}

}  // namespace
}  // namespace tavrin::diag

namespace tavrin::diag {
namespace {

TEST(BootProfile, TheDegradedVariantGivesWindowsOwnVerdicts) {
  testing::ScopedSim sim("boot-degraded");
  const DiagnosticCheckResult r = check_boot();
  // The order is fixed: the degradation events come before the verdict on the latest boot.
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[0]["finding_id"], "boot.degradation");
  EXPECT_NE(
      r.findings[0]["problem"].get<std::string>().find(": ASUS Certification Service, Discord, NVIDIA "
                                                       "Windows Kernel Mode Driver, Steam Client WebHelper."),
      std::string::npos);
  EXPECT_EQ(r.findings[1]["finding_id"], "boot.latest_degraded");
  // An item keeps the path of the program Windows named, alongside the name used in the problem
  // text.
  EXPECT_EQ(r.detail["degradation"]["items"][0]["path"],
            "C:\\Users\\Alex\\AppData\\Local\\Discord\\app-1.0.9175\\Discord.exe");
}

}  // namespace
}  // namespace tavrin::diag

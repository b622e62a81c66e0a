#include "app/crash_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/server/http.h"
#include "core/admin_state.h"
#include "core/log_capture.h"
#include "core/protected_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::crash_trace {
namespace {

namespace sim = platform::sim;
namespace fa = platform::file_access;
constexpr const char* kDir = "C:\\Trace";

// 2026-12-15 09:00:00 UTC.
constexpr std::int64_t kInstant = 1797325200000000000;

class CrashTraceTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    sim::clock_control().set_utc_offset(60);
    // Stopped before the wall time is set, so no host time passes after it;
    // the guard thread waits, and the tests look by hand.
    sim::clock_control().set_manual(true);
    sim::clock_control().set_wall_ns(kInstant);
    ASSERT_EQ(platform::files().create_directory(kDir, nullptr), 0u);
  }
  void TearDown() override {
    disable();
    testing::SimTest::TearDown();
  }

  static std::string path(const std::string& name) { return platform::winpath::join(kDir, name); }
  static std::string read(const std::string& windows_path) {
    std::ifstream in(sim::files_control::host_path(windows_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& windows_path) {
    return platform::files().get_file_attributes(windows_path).ok();
  }
  // Writes a file as an earlier run left it, last written at `write_time`.
  static void plant(const std::string& name, const std::string& text, std::uint64_t write_time) {
    auto& files = platform::files();
    auto h = files.create_file(path(name), fa::generic_write, 0, nullptr, platform::disposition::create_new,
                               platform::file_attr::normal);
    ASSERT_TRUE(h.ok()) << name;
    ASSERT_TRUE(files.write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size())).ok());
    ASSERT_EQ(files.set_file_time(h.value, nullptr, nullptr, &write_time), 0u);
  }
  // Appends to the running part as the fault handler would.
  static void append(const std::string& windows_path, const std::string& text) {
    auto& files = platform::files();
    auto h = files.create_file(windows_path, fa::append_data,
                               platform::file_share::read | platform::file_share::write, nullptr,
                               platform::disposition::open_existing, platform::file_attr::normal);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(files.write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size())).ok());
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : platform::files().list_directory(kDir).value) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CrashTraceTest, EnableWritesTheNamedFileWithItsHeaderOnce) {
  testing::LogCapture log;
  Status first = enable("app", std::string(kDir));
  ASSERT_TRUE(first.enabled) << first.reason.value_or("");
  const std::string pid = std::to_string(platform::processes().current_process_id());
  const std::string name = "crash-20261215-100000-p" + pid + "-app-1.log";
  EXPECT_EQ(first.path, path(name));
  EXPECT_TRUE(is_trace_name(name));
  EXPECT_EQ(first.part, 1);
  EXPECT_FALSE(first.reason.has_value());
  EXPECT_EQ(enable("restore", std::string(kDir)).path, first.path);  // idempotent

  std::istringstream lines(read(*first.path));
  std::vector<std::string> header;
  for (std::string l; std::getline(lines, l);) header.push_back(l);
  ASSERT_EQ(header.size(), 11u);
  EXPECT_EQ(header[0], "Tavrin native crash trace");
  EXPECT_EQ(header[1], "Started 2026-12-15 10:00:00 (UTC+0100); process " + pid + "; role app; part 1");
  EXPECT_EQ(header[2].rfind("Tavrin 1.4.2; ", 0), 0u);
  EXPECT_EQ(header[3].rfind("This file stays at this header unless native code faults.", 0), 0u);
  EXPECT_EQ(header[9], HEADER_END);
  EXPECT_EQ(header[10], "");
  for (const auto& l : header) EXPECT_LE(l.size(), 82u) << l;
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"crash trace: native faults will be recorded in " + *first.path});

  disable();
  EXPECT_FALSE(status().enabled);
  EXPECT_EQ(status().reason, "not started");
  EXPECT_EQ(enable("Bad Role!", std::string(kDir)).role, "app");
}

TEST_F(CrashTraceTest, AJunctionOrUnprovableFolderIsRefusedAndNothingIsCreated) {
  ASSERT_EQ(platform::files().create_directory("C:\\Elsewhere", nullptr), 0u);
  ASSERT_EQ(sim::files_control::plant_junction("C:\\Trace\\crash", "C:\\Elsewhere"), 0u);
  testing::LogCapture log;
  Status s = enable("app", std::string("C:\\Trace\\crash"));
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.path.has_value());
  EXPECT_EQ(s.reason, "the crash folder C:\\Trace\\crash is a link or junction");
  EXPECT_TRUE(platform::files().list_directory("C:\\Elsewhere").value.empty());
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "crash trace not started: " + *s.reason);

  auto previous = set_reparse_test({});  // no trusted test: every path counts as a link
  EXPECT_FALSE(enable("app", std::string(kDir)).enabled);
  set_reparse_test(previous);
  EXPECT_TRUE(names().size() == 1u);  // only the junction
}

// The DACL a file was created with, as SDDL.
std::string dacl_of(const std::string& windows_path) {
  auto sd = platform::files().get_file_security(windows_path, platform::security_info::dacl);
  if (!sd.ok()) return "error " + std::to_string(sd.error);
  return platform::security_descriptor_to_sddl(sd.value, platform::security_info::dacl);
}
std::string dacl_of_sddl(std::string_view sddl) {
  auto sd = platform::sddl_to_security_descriptor(sddl);
  return sd.ok() ? platform::security_descriptor_to_sddl(sd.value, platform::security_info::dacl) : "bad";
}

TEST_F(CrashTraceTest, EveryPartIsCreatedForItsOwnerOnly) {
  Status s = enable("app", std::string(kDir));
  ASSERT_TRUE(s.enabled);
  // Elevated: the administrator-only descriptor of the state folder, never the
  // folder's inherited default (here a plain folder anyone may read).
  const std::string admin_only = dacl_of_sddl(core::admin_state::SDDL);
  EXPECT_EQ(dacl_of(*s.path), admin_only);
  append(*s.path, std::string(MAX_FILE_BYTES + 1, 'f'));
  guard_look();
  Status rolled = status();
  ASSERT_NE(rolled.path, s.path);
  EXPECT_EQ(dacl_of(*rolled.path), admin_only);
  disable();

  // Not elevated: the signed-in user alone.
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  sim().reopen();
  Status user = enable("app", std::string(kDir));
  ASSERT_TRUE(user.enabled) << user.reason.value_or("");
  EXPECT_EQ(dacl_of(*user.path), dacl_of_sddl("D:P(A;;FA;;;" + core::protected_files::current_sid() + ")"));
}

TEST_F(CrashTraceTest, SweepKeepsTheFiveNewestFaultFilesOnly) {
  const std::string head =
      "Tavrin native crash trace\nnames Windows fatal exception here\n" + std::string(HEADER_END) + "\n\n";
  auto name = [](int i) { return "crash-20261201-0000" + std::to_string(10 + i) + "-p42-app-1.log"; };
  for (int i = 0; i < 8; ++i)
    plant(name(i), head + "Windows fatal exception: access violation\n\nCurrent thread 0x1:\n",
          platform::unix_ns_to_filetime(kInstant) - 100000000 + static_cast<std::uint64_t>(i) * 10000000);
  for (int i = 8; i < 11; ++i)
    plant(name(i), head, platform::unix_ns_to_filetime(kInstant));  // header only, markers inside it
  plant("crash-notes.log", "Windows fatal exception", platform::unix_ns_to_filetime(kInstant));
  ASSERT_EQ(platform::files().create_directory(path("crash-20261201-000000-p1-app-1.log"), nullptr), 0u);

  Status s = enable("app", std::string(kDir));
  ASSERT_TRUE(s.enabled);
  EXPECT_EQ(s.previous_faults, (std::vector<std::string>{name(7), name(6), name(5), name(4), name(3)}));
  for (int i = 0; i < 11; ++i) EXPECT_EQ(exists(path(name(i))), i >= 3 && i < 8) << i;
  EXPECT_TRUE(exists(path("crash-notes.log")));
  EXPECT_TRUE(exists(path("crash-20261201-000000-p1-app-1.log")));
}

TEST_F(CrashTraceTest, GuardMarksSurvivedBlocksAndRollsKeepingTwoParts) {
  Status s = enable("app", std::string(kDir));
  ASSERT_TRUE(s.enabled);
  const std::string part1 = *s.path;
  guard_look();
  const std::string header_only = read(part1);

  const std::string block =
      "Windows fatal exception: access violation\n\nCurrent thread 0x10 (most recent call first):\n";
  append(part1, block);
  guard_look();
  guard_look();  // nothing grew since
  std::string text = read(part1);
  const std::string still =
      "\nTavrin was still running at 2026-12-15 10:00:00, so the block above was survived, not the crash.\n";
  ASSERT_EQ(text.size(), header_only.size() + block.size() + still.size());
  EXPECT_EQ(text.substr(text.size() - still.size()), still);

  append(part1, std::string(600000, 'f'));
  guard_look();
  Status rolled = status();
  ASSERT_EQ(rolled.part, 2);
  EXPECT_NE(read(*rolled.path).find("; role app; part 2, continuing part 1\n"), std::string::npos);
  EXPECT_TRUE(exists(part1));

  append(*rolled.path, std::string(600000, 'g'));
  guard_look();
  Status third = status();
  ASSERT_EQ(third.part, 3);
  EXPECT_FALSE(exists(part1));
  EXPECT_TRUE(exists(*rolled.path));
  EXPECT_TRUE(exists(*third.path));
}

TEST(RouteLabel, NamesTheRuleNeverTheValues) {
  RouteMatcher routes = [](std::string_view method, std::string_view path) -> std::optional<std::string> {
    if (path.rfind("/api/session-reports/", 0) == 0 && method == "GET") return "/api/session-reports/<rid>";
    return std::nullopt;
  };
  struct Case {
    const char* method;
    const char* path;
    const char* label;
  };
  const Case cases[] = {
      {"GET", "/api/session-reports/abc", "tavrin_route[GET /api/session-reports/<rid>]"},
      {"GET", "/static/js/app.js", "tavrin_route[GET /static/<path>]"},
      {"POST", "/socket.io/", "tavrin_route[POST /socket.io/]"},
      {"GET", "/nowhere", "tavrin_route[GET (no route)]"},
      {"DELETE", "/api/session-reports/abc", "tavrin_route[DELETE (no route)]"},
      {"get", "/api/session-reports/abc", "tavrin_route[? (no route)]"},
      {"VERYLONGMETHOD", "/x", "tavrin_route[? (no route)]"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_label(routes, c.method, c.path), c.label) << c.method << c.path;

  RouteMarker marker(routes);
  const char* seen = nullptr;
  marker.run("GET", "/api/session-reports/zzz", [&] { seen = RouteMarker::current_label(); });
  ASSERT_NE(seen, nullptr);
  EXPECT_STREQ(seen, "tavrin_route[GET /api/session-reports/<rid>]");
  EXPECT_EQ(RouteMarker::current_label(), nullptr);

  // Requests no route serves with a method of the client's invention share
  // the one kept label, so clients cannot grow the set of labels the process
  // keeps; a standard method keeps its own.
  const char* get_label = nullptr;
  marker.run("GET", "/nowhere", [&] { get_label = RouteMarker::current_label(); });
  EXPECT_STREQ(get_label, "tavrin_route[GET (no route)]");
  std::vector<const char*> unrouted;
  for (const char* method : {"FOOA", "FOOB", "ZZZZZZZZZZ", "get"})
    marker.run(method, "/nowhere", [&] { unrouted.push_back(RouteMarker::current_label()); });
  for (const char* label : unrouted) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label, unrouted[0]);
    EXPECT_EQ(std::string_view(label), kNoRouteLabel);
  }
}

using RouteMarkerTest = testing::SimTest;

// The marker on the application's entry: a handler sees the label of its
// route's rule; a request that no route answers carries the rule-less label;
// nothing is left behind on the serving thread.
TEST_F(RouteMarkerTest, ApplicationRequestsRunInsideTheirRouteLabel) {
  Application app;
  std::string seen;
  app.get("/api/session-reports/<rid>", [&](Request&) {
    const char* label = RouteMarker::current_label();
    seen = label ? label : "";
    return Response::text(200, "ok");
  });
  std::vector<std::string> after;
  app.after_request([&](Request&, Response&) {
    const char* label = RouteMarker::current_label();
    after.push_back(label ? label : "");
  });
  EXPECT_TRUE(install_route_marker(app));
  EXPECT_FALSE(install_route_marker(app));  // one wrapper, not two

  auto request = [](const char* method, const char* path) {
    Request r;
    r.method = method;
    r.path = path;
    return r;
  };
  Request served = request("GET", "/api/session-reports/abc");
  EXPECT_EQ(app.handle(served).status, 200);
  EXPECT_EQ(seen, "tavrin_route[GET /api/session-reports/<rid>]");
  Request unmatched = request("GET", "/api/nowhere");
  EXPECT_EQ(app.handle(unmatched).status, 404);
  Request wrong_method = request("POST", "/api/session-reports/abc");
  EXPECT_EQ(app.handle(wrong_method).status, 405);
  EXPECT_EQ(after,
            (std::vector<std::string>{"tavrin_route[GET /api/session-reports/<rid>]",
                                      "tavrin_route[GET (no route)]", "tavrin_route[POST (no route)]"}));
  EXPECT_EQ(RouteMarker::current_label(), nullptr);
}

}  // namespace
}  // namespace tavrin::app::crash_trace

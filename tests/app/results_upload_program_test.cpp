// The running program's results upload: start-up starts one ResultsPoller,
// and with consent granted, a ready comparison and a site that would
// acknowledge, nothing is posted and no state file is written while the
// receiver answers unavailable.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/settings/consent.h"
#include "capture/benchmark_results.h"
#include "core/admin_state.h"
#include "core/paths.h"
#include "running_program.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/http_control.h"
#include "update/report_upload.h"

namespace tavrin::app {
namespace {

namespace sim = platform::sim;

class ResultsUploadProgramTest : public testing::SimTest {
 protected:
  void TearDown() override {
    core::admin_state::unpin_data_dir();
    consent::reset_for_testing();
    SimTest::TearDown();
  }
};

// How many threads of the process carry the name `name`.
int threads_named(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::string comm = testing::program_detail::read_file((it->path() / "comm").string());
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name ? 1 : 0;
  }
  return n;
}

TEST_F(ResultsUploadProgramTest, StartUpStartsOnePollerAndNothingLeavesThePc) {
  ASSERT_EQ(consent::set_consent(true), "granted");
  ASSERT_TRUE(
      capture::benchmark::save_results(core::Json{{"baseline", {{"score", 61}, {"timestamp", 1790000000.0}}},
                                                  {"after", {{"score", 70}, {"timestamp", 1790000900.5}}}}));
  sim::SimHttpRoute ack;
  ack.method = "POST";
  ack.path = "/api/results";
  ack.body = R"({"accepted": true, "stored": true, "schema": 1})";
  sim::set_http_host(sim().root(), {"tavrin.gg", sim::SimHttpFault::none, {ack}});

  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  int pollers = 0;
  for (int i = 0; i < 600 && pollers == 0; ++i) {
    pollers = threads_named(program.pid(), update::report_upload::THREAD_NAME);
    if (pollers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pollers, 1);
  EXPECT_EQ(program.stop(), 0) << program.diagnostics();

  for (const sim::SimHttpRequest& r : sim::http_requests(sim().root()))
    EXPECT_EQ(r.url.find("/api/results"), std::string::npos) << r.url;
  EXPECT_FALSE(testing::exists(update::report_upload::sent_path()));
  EXPECT_FALSE(testing::exists(update::report_upload::retry_path()));
}

}  // namespace
}  // namespace tavrin::app

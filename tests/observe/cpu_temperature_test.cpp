// The CPU temperature service: the answer record, the helper protocol checks,
// the on-demand worker with its refresh, expiry, back-off and idle end (driven
// by the sim clock by hand, with a transport of the test's own), and the real
// helper program started on the simulated PC.
#include "observe/cpu_temperature.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/winexec.h"
#include "cpu_helper_fixture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/sensors_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::observe::cpu_temperature {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;

// A successful reading as a transport hands it over. The age is left unset here; the service tests
// expect it in the answers of TemperatureService::read().
CpuTemperatureReading available_at(double c) {
  CpuTemperatureReading r;
  r.available = true;
  r.c = c;
  r.sensor = "CPU Package";
  return r;
}

// ---- Records and protocol ------------------------------------------------------

TEST(CpuTemperatureReadingTest, TheRecordKeepsEveryKeyInOrder) {
  // Walking from begin to end gives the keys in their stored order, so the comparison notices a
  // key that is missing, added or moved. Values that are not known must still appear, as null or
  // as an empty object.
  Json j = unavailable(std::string(600, 'r')).to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"available", "c", "source", "sensor", "reason", "age_s", "zones"}));
  // The 600 characters passed in are cut to 512.
  EXPECT_EQ(j["reason"].get<std::string>().size(), 512u);
  EXPECT_TRUE(j["c"].is_null());
  EXPECT_EQ(j["source"], "librehardwaremonitor");
  EXPECT_EQ(j["zones"], Json::object());
}

// All answers are checked as replies to request 2. They are well-formed JSON, so what is tested is
// the check of fields, types and ranges, not the parser.
TEST(CpuTemperatureProtocol, AnswersAreCheckedAgainstTheirRequest) {
  struct Case {
    const char* answer;
    std::string error;  // "" when the answer is accepted
  };
  const std::string invalid = "CPU sensor helper returned an invalid response";
  const std::string bad_temp = "CPU sensor helper returned an invalid temperature";
  const std::string inconsistent = "CPU sensor helper returned an inconsistent unavailable reading";
  const std::vector<Case> cases = {
      {R"({"id": 2, "available": true, "source": "librehardwaremonitor", "c": 55.04, "sensor": "CPU Package"})",
       ""},
      {R"({"id": 2, "available": true, "source": "librehardwaremonitor", "c": 130, "sensor": "CPU Package"})",
       bad_temp},
      {R"({"id": 2, "available": true, "source": "librehardwaremonitor", "c": true, "sensor": "CPU Package"})",
       bad_temp},
      {R"({"id": 2, "available": true, "source": "librehardwaremonitor", "c": 55, "sensor": "  "})",
       bad_temp},
      {R"({"id": 2, "available": true, "source": "librehardwaremonitor", "c": 0.5, "sensor": "CPU"})",
       bad_temp},
      {R"({"id": 2, "available": true, "source": "librehardwaremonitor", "c": 55, "sensor": "CPU", "reason": "x"})",
       bad_temp},
      {R"({"id": 3, "available": true, "source": "librehardwaremonitor", "c": 55, "sensor": "CPU"})",
       invalid},
      {R"({"id": true, "available": true, "source": "librehardwaremonitor", "c": 55, "sensor": "CPU"})",
       invalid},
      {R"({"id": 2, "available": 1, "source": "librehardwaremonitor", "c": 55, "sensor": "CPU"})", invalid},
      {R"({"id": 2, "available": true, "source": "other", "c": 55, "sensor": "CPU"})", invalid},
      {R"([2])", invalid},
      {R"({"id": 2, "available": false, "source": "librehardwaremonitor", "reason": "PawnIO driver missing"})",
       ""},
      {R"({"id": 2, "available": false, "source": "librehardwaremonitor", "c": 40, "reason": "x"})",
       inconsistent},
      {R"({"id": 2, "available": false, "source": "librehardwaremonitor", "reason": " "})", inconsistent},
  };
  for (const auto& c : cases) {
    Json answer;
    ASSERT_TRUE(core::parse_json(c.answer, answer).ok) << c.answer;
    // One block serves both outcomes. An answer wrongly accepted fails on the comparison with the
    // empty text, and one wrongly refused fails in the handler, where the message is compared with
    // the expected error.
    try {
      CpuTemperatureReading r = validate_response(answer, 2);
      EXPECT_EQ(c.error, "") << c.answer;
      if (r.available) {
        // The accepted answer carries 55.04 and must come back as 55.0, so the second decimal is
        // dropped during validation.
        EXPECT_EQ(*r.c, 55.0);
        EXPECT_EQ(*r.sensor, "CPU Package");
      } else {
        EXPECT_EQ(*r.reason, "PawnIO driver missing");
      }
    } catch (const HelperError& e) {
      EXPECT_EQ(e.what(), c.error) << c.answer;
    }
  }
}

// ---- The service, with a transport of the test's own ------------------------------

struct FakeHelpers {
  // The transport's read() and close() and the service's factory take this lock, since they can
  // run on the worker's thread while the test looks at the counters.
  std::mutex m;
  std::condition_variable cv;
  int created = 0;
  int reads = 0;
  int closes = 0;
  // Makes close() throw after it has already marked the transport closed and counted it.
  bool close_fails = false;
  bool block_reads = false;  // a read waits until its transport is closed
  // Set while a blocked read waits, and announced through cv, so a test can tell that the worker
  // is inside a request.
  bool in_read = false;
  std::vector<std::int64_t> read_times;  // monotonic ns
  std::function<CpuTemperatureReading()> answer = [] { return available_at(50.0); };
};

// Stands in for the helper process. The counters live in the shared FakeHelpers and add up over
// all transports the service creates, while closed_ belongs to one transport.
class FakeTransport : public Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeHelpers> h) : h_(std::move(h)) {}
  // Counts the request and notes its time before anything can fail, so failed reads appear in
  // read_times too.
  CpuTemperatureReading read() override {
    std::unique_lock lock(h_->m);
    ++h_->reads;
    h_->read_times.push_back(platform::clock().monotonic_ns());
    if (h_->block_reads) {
      h_->in_read = true;
      h_->cv.notify_all();
      // Waiting releases the lock, which lets close() on another thread set closed_ and wake this
      // read. It then ends with an error instead of a reading.
      h_->cv.wait(lock, [&] { return closed_; });
      h_->in_read = false;
      throw HelperError("CPU sensor helper was closed");
    }
    // The function is copied and the lock released before the call, so an answer that throws or
    // takes long does not hold up the other threads.
    auto answer = h_->answer;
    lock.unlock();
    return answer();
  }
  // A second close returns early without counting or throwing, so closes can be compared directly
  // with created.
  void close() override {
    std::lock_guard lock(h_->m);
    if (closed_) return;
    closed_ = true;
    ++h_->closes;
    h_->cv.notify_all();
    // Throwing comes last: a read blocked on this transport has been woken even when the close
    // reports failure.
    if (h_->close_fails) throw HelperError("still running");
  }

 private:
  std::shared_ptr<FakeHelpers> h_;
  bool closed_ = false;
};

// Runs the real service and its worker thread against fake transports. Time is the simulated
// clock, moved by hand, while the threads themselves run in real time.
class TemperatureServiceTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // The clock stands still between calls to advance(), which is what makes exact ages such as
    // 0.0 and 2.5 possible.
    sim::clock_control().set_manual(true);
    helpers_ = std::make_shared<FakeHelpers>();
    // The factory captures the shared pointer by value, so it keeps its own FakeHelpers even after
    // a test replaces helpers_.
    service_ = std::make_unique<TemperatureService>([h = helpers_]() -> std::unique_ptr<Transport> {
      {
        std::lock_guard lock(h->m);
        ++h->created;
      }
      return std::make_unique<FakeTransport>(h);
    });
  }
  void TearDown() override {
    service_.reset();  // closes; the worker is gone before the sim
    testing::SimTest::TearDown();
  }

  void advance(double s) {
    sim::clock_control().advance(std::chrono::nanoseconds(static_cast<long long>(s * 1e9)));
  }
  // Returns what the service answered at once, before the work started by that call was done. A
  // result fetched during the call therefore shows up in the next one, and loops skip their first
  // answer for this reason.
  CpuTemperatureReading read_settled() {
    CpuTemperatureReading r = service_->read();
    EXPECT_TRUE(service_->wait_settled(30s));
    return r;
  }
  int reads() {
    std::lock_guard lock(helpers_->m);
    return helpers_->reads;
  }
  // Polls in real time for up to 30 seconds (3000 times 10 ms), because the worker needs real time
  // to notice a change of the simulated clock and finish.
  bool worker_ends() {
    for (int i = 0; i < 3000 && service_->worker_running(); ++i) std::this_thread::sleep_for(10ms);
    return !service_->worker_running();
  }

  std::shared_ptr<FakeHelpers> helpers_;
  std::unique_ptr<TemperatureService> service_;
};

TEST_F(TemperatureServiceTest, TheFirstReadStartsTheWorkerAndLaterOnesAnswerFromMemory) {
  // The first call does not wait for the helper; it starts the worker and answers with a
  // placeholder reason.
  CpuTemperatureReading first = service_->read();
  EXPECT_FALSE(first.available);
  EXPECT_EQ(*first.reason, "CPU temperature has not been read yet.");
  EXPECT_TRUE(service_->worker_running());
  ASSERT_TRUE(service_->wait_settled(30s));
  CpuTemperatureReading r = service_->read();
  ASSERT_TRUE(r.available);
  EXPECT_EQ(*r.c, 50.0);
  EXPECT_EQ(*r.age_s, 0.0);
  advance(2.5);
  EXPECT_EQ(*service_->read().age_s, 2.5);
  // The three later answers came from the one reading already held, including the one 2.5 seconds
  // old.
  EXPECT_EQ(reads(), 1);
}

// Sixty calls one second apart may cause at most twelve requests, one per five seconds on average.
// The age limit checks the opposite side: saving requests must not let the answers grow stale.
TEST_F(TemperatureServiceTest, ReadsEverySecondForAMinuteAskTheHelperAtMostTwelveTimes) {
  double oldest = 0.0;
  for (int second = 0; second < 60; ++second) {
    CpuTemperatureReading r = read_settled();
    if (second > 0) {
      ASSERT_TRUE(r.available) << second;
      oldest = std::max(oldest, *r.age_s);
    }
    advance(1.0);
  }
  EXPECT_LE(reads(), 12);
  EXPECT_LT(oldest, 12.0);
  // One helper serves the whole minute instead of being started anew for each request.
  EXPECT_EQ(helpers_->created, 1);
}

TEST_F(TemperatureServiceTest, ThirtySecondsWithoutAReadEndTheWorkerAndTheHelper) {
  read_settled();
  // A single step of 30.5 seconds passes the idle limit without any read in between.
  advance(30.5);
  ASSERT_TRUE(worker_ends());
  EXPECT_EQ(helpers_->closes, 1);
  // The reading from before the pause is too old to be served, so this call reports it as expired
  // and starts a new worker, which creates the second helper.
  CpuTemperatureReading r = service_->read();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(*r.reason, "CPU temperature reading expired; waiting for the sensor helper.");
  EXPECT_TRUE(service_->worker_running());
  ASSERT_TRUE(service_->wait_settled(30s));
  EXPECT_TRUE(service_->read().available);
  EXPECT_EQ(helpers_->created, 2);
}

TEST_F(TemperatureServiceTest, AFailedReadingClosesTheHelperAndBacksOff) {
  struct Case {
    std::function<CpuTemperatureReading()> answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[]() -> CpuTemperatureReading {
         throw HelperError("CPU sensor helper returned an invalid temperature");
       },
       "CPU sensor helper returned an invalid temperature"},
      {[] { return unavailable("PawnIO driver is not installed"); }, "PawnIO driver is not installed"},
      {[]() -> CpuTemperatureReading { throw HelperError(""); }, "CPU temperature could not be read."},
  };
  for (const auto& c : cases) {
    // The old service goes first, which ends its worker before the record it reported to is
    // replaced.
    service_ = nullptr;
    helpers_ = std::make_shared<FakeHelpers>();
    helpers_->answer = c.answer;
    service_ = std::make_unique<TemperatureService>([h = helpers_]() -> std::unique_ptr<Transport> {
      std::lock_guard lock(h->m);
      ++h->created;
      return std::make_unique<FakeTransport>(h);
    });
    const std::int64_t start = platform::clock().monotonic_ns();
    // Reading every second keeps the worker from ending for lack of readers, so the gaps between
    // requests come from the back-off alone. The last step, 1030, lies just after the sixth
    // request.
    for (int second = 0; second <= 1030; ++second) {
      CpuTemperatureReading r = read_settled();
      if (second > 0) {
        // The reason is repeated in every answer while the service waits to retry. The case that
        // throws an empty message expects a general text in its place.
        EXPECT_EQ(r.reason.value_or(""), c.reason) << second;
      }
      advance(1.0);
    }
    std::vector<double> at;
    for (std::int64_t t : helpers_->read_times) at.push_back(static_cast<double>(t - start) / 1e9);
    // The waits are 60, 120, 240, 300 and 300 seconds: they double until they reach 300, which
    // puts the requests at 0, 60, 180, 420, 720 and 1020.
    EXPECT_EQ(at, (std::vector<double>{0, 60, 180, 420, 720, 1020})) << c.reason;
    EXPECT_EQ(helpers_->closes, helpers_->created) << "every failed helper is closed";
    EXPECT_EQ(helpers_->created, 6);
  }
}

TEST_F(TemperatureServiceTest, StopDuringARequestEndsItAndNothingStartsAgain) {
  // Set before the first read, so the very first request is the one that hangs.
  helpers_->block_reads = true;
  service_->read();
  {
    // Closing before the worker has entered its request would test a different path, so the test
    // waits for in_read first.
    std::unique_lock lock(helpers_->m);
    ASSERT_TRUE(helpers_->cv.wait_for(lock, 30s, [&] { return helpers_->in_read; }));
  }
  // The worker is stuck in read(), so close() has to close the transport to free it. Without that
  // the worker could not end.
  service_->close();
  EXPECT_FALSE(service_->worker_running());
  EXPECT_EQ(helpers_->closes, 1);
  for (int i = 0; i < 3; ++i) {
    CpuTemperatureReading r = service_->read();
    EXPECT_EQ(*r.reason, "CPU temperature monitoring has stopped.");
    EXPECT_FALSE(service_->worker_running());
    // Steps of 400 seconds exceed the longest back-off of 300, so a retry still pending would show
    // up as another helper created.
    advance(400);
  }
  EXPECT_EQ(helpers_->created, 1);
}

TEST_F(TemperatureServiceTest, AHelperThatWillNotStopClosesTheServiceForGood) {
  // An unavailable answer makes the service close its helper, and with close_fails that close
  // throws. The answers must then report the failed stop, not "no sensor".
  helpers_->answer = [] { return unavailable("no sensor"); };
  helpers_->close_fails = true;
  read_settled();
  // The clock has not moved, so the worker ends because of the failed close and not because it was
  // idle.
  ASSERT_TRUE(worker_ends());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*service_->read().reason, "CPU sensor helper could not stop cleanly. Restart Tavrin to retry.");
    advance(400);
  }
  EXPECT_FALSE(service_->worker_running());
  EXPECT_EQ(helpers_->created, 1);
}

// ---- The helper program on the simulated PC ---------------------------------------

// Live host processes running the host file behind `windows_path`.
int running(const std::string& windows_path) {
  // Compares host paths, since the simulated program runs as an ordinary process of the host and
  // /proc knows it by its host file.
  const std::string host = sim::files_control::host_path(windows_path);
  int n = 0;
  DIR* d = ::opendir("/proc");
  // If /proc cannot be opened the loop does not run and the count is 0.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // Process folders in /proc have numbers as names; the other entries are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char buf[4096];
    // readlink adds no terminating zero, so the returned length marks the end of the text. A
    // process that has gone or may not be inspected gives -1 and is not counted.
    ssize_t len = ::readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof buf - 1);
    if (len > 0 && std::string(buf, static_cast<size_t>(len)) == host) ++n;
  }
  if (d) ::closedir(d);
  return n;
}

std::vector<sim::ToolCall> helper_calls(const std::string& root) {
  std::vector<sim::ToolCall> out;
  for (auto& c : sim::tool_calls(root))
    if (c.tool == "tavrin.cpusensors") out.push_back(c);
  return out;
}

class HelperProgramTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // Passing true copies a program that can run into the bundle, where the default would write
    // plain bytes that cannot be started.
    install_ = testing::install_cpu_helper(true);
  }
  testing::HelperInstall install_;
};

TEST_F(HelperProgramTest, TheHelperAnswersWithExactlyItsEnvironmentAndEndsWhenClosed) {
  {
    HelperProcess helper;
    // Two requests to one process show that it stays alive between them and that the request ids
    // count up from 1.
    for (int i = 0; i < 2; ++i) {
      CpuTemperatureReading r = helper.read();
      ASSERT_TRUE(r.available) << r.reason.value_or("");
      EXPECT_EQ(*r.c, 48.5);
      EXPECT_EQ(*r.sensor, "CPU Package");
    }
    EXPECT_EQ(running(install_.exe), 1);
    helper.close();
    EXPECT_EQ(running(install_.exe), 0);
    // A closed helper must refuse further requests instead of starting a new process.
    EXPECT_THROW(helper.read(), HelperError);
  }
  auto calls = helper_calls(sim().root());
  ASSERT_EQ(calls.size(), 3u);  // the start, then one record per request
  // The whole list is compared in order: the pinned variables, then the two for the runtime. A
  // variable leaking in from the parent process would fail the test.
  std::vector<std::string> want;
  for (const auto& [name, value] : core::winexec::pinned_child_env()) want.push_back(name + "=" + value);
  want.push_back("DOTNET_BUNDLE_EXTRACT_BASE_DIR=" + install_.extract);
  want.push_back("DOTNET_EnableDiagnostics=0");
  EXPECT_EQ(calls[0].environment, want);
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{R"({"command": "read", "id": 1})"}));
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{R"({"command": "read", "id": 2})"}));
}

TEST_F(HelperProgramTest, EveryMisbehaviourHasItsReason) {
  struct Case {
    const char* name;
    sim::CpuSensorState state;
    std::string reason;  // of the second request
  };
  // Builds a state whose fault begins at the second request, so the first read of each case proves
  // that the helper worked before it misbehaved.
  auto with = [](auto edit) {
    sim::CpuSensorState s;
    s.fault_from = 2;
    edit(s);
    return s;
  };
  using F = sim::CpuHelperFault;
  const std::vector<Case> cases = {
      {"another id", with([](auto& s) { s.fault = F::wrong_id; }),
       "CPU sensor helper returned an invalid response"},
      {"two lines", with([](auto& s) { s.fault = F::two_lines; }),
       "CPU sensor helper returned unsolicited data"},
      {"9000 bytes", with([](auto& s) { s.fault = F::oversize; }),
       "CPU sensor helper response exceeded its size limit"},
      {"silence", with([](auto& s) { s.fault = F::silent; }),
       "CPU sensor helper timed out; the reading is unavailable"},
      {"an early exit", with([](auto& s) { s.fault = F::exit_early; }),
       "CPU sensor helper exited before returning a reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is set before the helper is started, and every case starts a new one.
    sim::set_cpu_sensor(sim().root(), c.state);
    HelperProcess helper;
    EXPECT_TRUE(helper.read().available);
    try {
      helper.read();
      ADD_FAILURE() << "no error";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.what(), c.reason);
    }
    // Closing must leave no process behind whichever way the read failed, including when the
    // helper has already exited.
    helper.close();
    EXPECT_EQ(running(install_.exe), 0);
  }
  // Values the helper reads that are no temperature.
  for (const char* c : {"130", "true"}) {
    sim::CpuSensorState s;
    // The value is a piece of JSON text, which is how "true" can be sent in place of a number.
    s.c = c;
    sim::set_cpu_sensor(sim().root(), s);
    HelperProcess helper;
    // The inner handler checks the message and throws again, so the outer macro can check the
    // type.
    EXPECT_THROW(
        {
          try {
            helper.read();
          } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), "CPU sensor helper returned an invalid temperature");
            throw;
          }
        },
        HelperError);
  }
}

TEST_F(HelperProgramTest, WithoutAdministratorRightsNoHelperStarts) {
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  try {
    HelperProcess helper;
    ADD_FAILURE() << "started";
  } catch (const HelperError& e) {
    EXPECT_STREQ(
        e.what(),
        "CPU sensor access needs administrator rights. Restart Tavrin as administrator to enable CPU "
        "readings.");
  }
  // The empty record shows that the constructor refused before any process was started, not after
  // a failed start.
  EXPECT_TRUE(helper_calls(sim().root()).empty());
}

TEST_F(HelperProgramTest, StopDuringARequestEndsTheHelperAndTheWorker) {
  sim::CpuSensorState s;
  s.fault = sim::CpuHelperFault::silent;
  sim::set_cpu_sensor(sim().root(), s);
  TemperatureService service;
  service.read();
  // The record holds one entry for the start and one for the request. Waiting for both means the
  // stop arrives while the silent helper still owes its answer.
  for (int i = 0; i < 3000 && helper_calls(sim().root()).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(helper_calls(sim().root()).size(), 2u) << "the helper got its request";
  service.close();
  EXPECT_FALSE(service.worker_running());
  EXPECT_EQ(running(install_.exe), 0);
  EXPECT_EQ(*service.read().reason, "CPU temperature monitoring has stopped.");
}

}  // namespace
}  // namespace tavrin::observe::cpu_temperature

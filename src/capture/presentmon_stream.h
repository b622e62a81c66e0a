// The live capture stream: one long run of the frame-capture tool pinned to
// one process for a whole play session. The tool writes CSV to its standard
// output; the reader thread turns it into FrameRecords in a bounded ring, and
// consumers copy new rows out by a cursor. Single use: started once, stopped
// once. It starts only with a verified, allowed capture permission,
// re-checks it every 2 s while it runs, and tears itself down when it is
// withdrawn.
//
// Locks: the ring's own lock guards the rows and their counters and is held
// only for copies and appends; PUBLICATION_LOCK guards the collection
// generation, the fault latches, the stop flag and the policy decision; the
// two are never nested and no native work is done under either. The
// registry's lock guards only the pid map.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/collector_lifetime.h"
#include "capture/presentmon_reader.h"
#include "capture/presentmon_run.h"

namespace tavrin::capture {

inline constexpr double STREAM_POLICY_CHECK_S = 2.0;
inline constexpr double STREAM_STALE_S = 5.0;
inline constexpr double STREAM_STOP_BUDGET_S = 8.0;
inline constexpr std::size_t STREAM_STDERR_TAIL = 20;

// The live stream's argument vector (the tool path first).
std::vector<std::string> stream_argv(const std::string& tool, std::uint32_t pid,
                                     const std::string& session_name);

// How a stream gets its permissions and clocks; a test sets its own.
struct StreamRuntime {
  PolicySource policy;  // default_policy
  SecondsClock mono;    // default monotonic_seconds
  SecondsClock wall;    // default wall_seconds
};

class PresentMonStream : public std::enable_shared_from_this<PresentMonStream> {
 public:
  // Make streams with std::make_shared: start registers the stream.
  explicit PresentMonStream(std::uint32_t pid, std::optional<std::string> process_name = std::nullopt,
                            std::size_t max_rows = STREAM_MAX_ROWS, StreamRuntime runtime = {});
  ~PresentMonStream();
  PresentMonStream(const PresentMonStream&) = delete;
  PresentMonStream& operator=(const PresentMonStream&) = delete;

  Json start(const std::optional<Json>& policy = std::nullopt);
  Json stop(double budget_s = STREAM_STOP_BUDGET_S);
  Json enforce_policy(const Json& policy);

  std::vector<FrameRecord> recent(std::optional<double> seconds = std::nullopt,
                                  std::optional<double> since_ts = std::nullopt) const;
  CursorRead after_cursor(std::int64_t cursor = 0, std::size_t limit = AFTER_CURSOR_LIMIT) const;
  std::optional<std::string> dominant_swap_chain() const;
  bool is_alive() const;
  bool is_healthy() const;
  Json health() const;
  FrameMetrics metrics(std::optional<double> seconds = std::nullopt,
                       std::optional<double> since_ts = std::nullopt) const;

  std::uint32_t pid() const { return pid_; }
  const std::optional<std::string>& process_name() const { return process_name_; }
  const std::string& session_name() const { return session_name_; }
  Json capture_policy() const;
  ColumnSet columns_available() const;
  std::optional<std::string> exit_reason() const;
  std::optional<std::string> header_error() const;
  std::optional<std::string> identity_mismatch() const;
  std::int64_t rows_malformed() const { return rows_malformed_.load(); }
  std::int64_t rows_foreign() const { return rows_foreign_.load(); }
  std::int64_t collection_generation() const { return generation_.load(); }
  bool stop_requested() const { return stop_requested_.load(); }
  bool policy_blocked() const { return policy_blocked_.load(); }
  bool reader_done() const { return reader_done_.load(); }
  bool collector_closed() const;
  std::optional<std::uint32_t> child_pid() const;
  std::size_t ring_size() const { return ring_.max_rows(); }
  // The last row number handed out.
  std::int64_t row_counter() const { return ring_.stats().sequence; }

  // The reader's text path, as the reader thread drives it from the pipe:
  // one block of the tool's output, and its end (with the reader's error, if
  // one ended it). Benches and tests feed it without a child.
  void consume(std::string_view bytes);
  void end_of_output(std::optional<std::string> error = std::nullopt);

 private:
  class RowSink;
  void latch(const std::function<void()>& change);
  void set_exit_reason_if_empty(const std::string& reason);
  void reader_loop(std::stop_token stop);
  void error_loop(std::stop_token stop);
  // One check of the policy watcher; false when the watcher ends.
  bool policy_step(const Json& remembered);
  void join_briefly(std::jthread& thread, const std::atomic<bool>& done);
  Json fail_start(const std::string& reason, Json extra = Json::object());
  // Why the stream is degraded: every reason, or with `first_only` the first
  // one found (enough to say whether it is healthy). `uptime` is absent
  // before the start.
  std::vector<std::string> degraded_reasons(bool alive, const FrameRing::Stats& s, double now,
                                            std::optional<double> uptime, bool first_only) const;

  std::uint32_t pid_;
  std::optional<std::string> process_name_;
  std::string session_name_;
  StreamRuntime runtime_;
  FrameRing ring_;
  StreamTextReader reader_;
  std::unique_ptr<RowSink> sink_;

  std::atomic<std::int64_t> generation_{0};
  std::atomic<std::int64_t> rows_malformed_{0};
  std::atomic<std::int64_t> rows_foreign_{0};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> policy_blocked_{false};
  std::atomic<bool> reader_done_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> reader_exited_{false};
  std::atomic<bool> error_exited_{false};

  mutable std::mutex info_lock_;  // leaf: the fields below
  std::optional<std::string> exit_reason_;
  std::optional<std::string> header_error_;
  std::optional<std::string> mismatch_;
  std::optional<std::string> reader_error_;
  std::optional<StreamEncoding> encoding_;
  ColumnSet columns_;
  Json capture_policy_;
  std::deque<std::string> stderr_tail_;
  std::optional<double> started_ts_;
  std::optional<double> started_mono_;
  CollectorPtr collector_;
  platform::ProcessHandle watch_;  // our own handle on the tool, for liveness
  platform::PipeHandle out_;
  platform::PipeHandle err_;
  bool supervised_ = false;

  std::mutex exited_lock_;
  std::condition_variable exited_cv_;
  std::jthread reader_thread_;
  std::jthread error_thread_;
  std::jthread policy_thread_;
};

using StreamPtr = std::shared_ptr<PresentMonStream>;

// The stream's fault against a remembered generation and malformed count, or
// nullopt. Reads only the stream's memory (a publication guard may call it).
std::optional<std::string> stream_fault(const PresentMonStream& stream, std::int64_t generation,
                                        std::int64_t malformed);

// The registered stream of `pid` (the name then ignored), else the first whose
// process name equals `name` case-insensitively.
StreamPtr stream_for(const std::optional<std::string>& name, std::optional<std::uint32_t> pid = std::nullopt);
std::vector<StreamPtr> active_streams();

// Forgets every registered stream without touching it (tests start empty).
void reset_streams_for_testing();

}  // namespace tavrin::capture

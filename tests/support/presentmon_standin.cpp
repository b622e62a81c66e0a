#include "support/presentmon_standin.h"

#include <gtest/gtest.h>

#include "tavrin/platform/platform.h"

namespace tavrin::testing {

namespace {

platform::ProcessStartInfo presentmon_start(const std::string& root, const std::vector<std::string>& args) {
  const std::string tool = platform::sim::presentmon_control::tool_path(root);
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessStartInfo s;
  s.application_name = tool;
  s.command_line = platform::build_command_line(argv);
  s.environment = {{"SystemRoot", "C:\\Windows"}};
  return s;
}

}  // namespace

std::vector<std::string> presentmon_timed_args(std::uint32_t seconds, const std::string& output_file,
                                               const std::string& session, std::uint32_t pid) {
  return {"--timed",
          std::to_string(seconds),
          "--output_file",
          output_file,
          "--no_console_stats",
          "--terminate_after_timed",
          "--session_name",
          session,
          "--qpc_time_ms",
          "--track_frame_type",
          "--process_id",
          std::to_string(pid)};
}

std::vector<std::string> presentmon_stream_args(std::uint32_t pid, const std::string& session) {
  return {"--output_stdout", "--no_console_stats",       "--process_id",   std::to_string(pid),
          "--qpc_time_ms",   "--terminate_on_proc_exit", "--session_name", session};
}

platform::CreatedProcess start_presentmon(const std::string& root, const std::vector<std::string>& args,
                                          bool pipes) {
  platform::ProcessStartInfo s = presentmon_start(root, args);
  if (pipes) s.std_output = s.std_error = platform::StdStream::pipe;
  auto started = platform::processes().create_process(s);
  EXPECT_TRUE(started.ok()) << "the stand-in did not start: " << started.error;
  return std::move(started.value);
}

std::string read_all(platform::PipeHandle& pipe, std::size_t limit) {
  std::string out;
  char buf[1 << 16];
  while (out.size() < limit) {
    auto r = pipe.read(buf, sizeof buf);
    if (!r.ok() || r.value == 0) break;
    out.append(buf, r.value);
  }
  return out;
}

PresentMonRun run_presentmon(const std::string& root, const std::vector<std::string>& args) {
  platform::ProcessRunRequest rq;
  rq.start = presentmon_start(root, args);
  rq.timeout_ms = 60000;
  auto r = platform::processes().run(rq);
  EXPECT_TRUE(r.ok()) << "the stand-in did not run: " << r.error;
  EXPECT_FALSE(r.value.timed_out) << "the stand-in did not end";
  return {r.value.exit_code, std::move(r.value.std_output), std::move(r.value.std_error)};
}

}  // namespace tavrin::testing

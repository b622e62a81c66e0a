// Command-line quoting and the run-to-completion of a child, shared by every
// backend: the backends only start processes and move bytes through pipes.
#include "tavrin/platform/processes.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin::platform {

std::string quote_argument(std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2, '\\');
      out += "\\\"";
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  // Trailing backslashes are doubled only when the closing quote follows them.
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

std::string build_command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += quote_argument(argv[i]);
  }
  return out;
}

std::vector<std::string> split_command_line(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: no backslash processing, quotes only group.
  if (i < s.size()) {
    std::string name;
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') name += s[i++];
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !blank(s[i])) name += s[i++];
    }
    out.push_back(std::move(name));
  }
  while (true) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool in_quotes = false;
    while (i < s.size() && (in_quotes || !blank(s[i]))) {
      size_t backslashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (in_quotes && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          in_quotes = !in_quotes;
          ++i;
        }
      } else {
        arg.append(backslashes, '\\');
        if (i < s.size() && (in_quotes || !blank(s[i]))) arg += s[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

namespace {

// Collects one pipe until its writer closes; reports when it is done.
struct Drain {
  std::string bytes;
  bool done = false;
};

void drain(const PipeHandle& pipe, Drain& d, std::mutex& m, std::condition_variable& cv) {
  char buf[8192];
  while (true) {
    auto r = pipe.read(buf, sizeof buf);
    if (!r.ok() || r.value == 0) break;
    std::lock_guard lock(m);
    d.bytes.append(buf, r.value);
  }
  std::lock_guard lock(m);
  d.done = true;
  cv.notify_all();
}

}  // namespace

Result<ProcessRun> Processes::run(const ProcessRunRequest& request) {
  ProcessStartInfo info = request.start;
  info.std_input = request.input ? StdStream::pipe : StdStream::null_device;
  info.std_output = request.capture ? StdStream::pipe : StdStream::null_device;
  info.std_error = info.std_output;
  auto created = create_process(info);
  if (!created.ok()) return Result<ProcessRun>::failure(created.error);
  CreatedProcess& child = created.value;

  std::mutex m;
  std::condition_variable cv;
  Drain out, err;
  std::thread writer;
  std::thread out_reader, err_reader;
  bool writer_done = true;
  PipeObject* input_pipe = nullptr;  // valid while the writer has not finished
  if (request.input) {
    writer_done = false;
    input_pipe = child.std_input.object();
    writer = std::thread([&, in = std::move(child.std_input)]() mutable {
      const std::string& data = *request.input;
      size_t off = 0;
      while (off < data.size()) {
        auto w = in.write(data.data() + off, data.size() - off);
        if (!w.ok() || w.value == 0) break;
        off += w.value;
      }
      std::lock_guard lock(m);
      in.close();  // the child sees the end of its input
      writer_done = true;
    });
  }
  if (request.capture) {
    out_reader = std::thread([&] { drain(child.std_output, out, m, cv); });
    err_reader = std::thread([&] { drain(child.std_error, err, m, cv); });
  }

  ProcessRun result;
  std::uint32_t w = child.process.wait(request.timeout_ms);
  if (w != ProcessHandle::wait_object_0) {
    result.timed_out = (w == ProcessHandle::wait_timeout);
    (void)child.process.terminate(1);  // a child that ended meanwhile cannot be ended; the wait answers both
    child.process.wait(ProcessHandle::infinite);
  }
  if (request.capture) {
    // The pipes reach end of file once every holder of the write ends is gone; a
    // grandchild that keeps them open must not hold the caller for ever.
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return out.done && err.done; })) {
      lock.unlock();
      child.std_output.cancel_io();
      child.std_error.cancel_io();
    }
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  if (writer.joinable()) {
    {
      std::lock_guard lock(m);
      if (!writer_done) input_pipe->cancel_io();
    }
    writer.join();
  }
  auto code = child.process.exit_code();
  result.exit_code = code.ok() ? code.value : 1;
  result.std_output = std::move(out.bytes);
  result.std_error = std::move(err.bytes);
  result.process = std::move(child.process);
  return Result<ProcessRun>::success(std::move(result));
}

}  // namespace tavrin::platform

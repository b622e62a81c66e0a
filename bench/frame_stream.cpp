// The live capture stream's reader, the hot path of a live capture, on a
// capture file: its bytes pushed through the stream's text path in blocks of
// 4096 bytes as the pipe delivers them (decoder, line split, row conversion,
// the bounded ring), with the rows kept as the stream keeps them.
//
//   bench_frame_stream [--text-only] FILE [PID [NAME]]
//       prints one JSON line: rows read, rows kept, CPU seconds and CPU
//       microseconds per row of the whole read, the ring's resident bytes for
//       a full ring (20,000 rows), the median and longest time of an
//       after_cursor call for 5,000 rows, and of its hold of the ring lock as
//       a pushing thread meets it. The file's
//       process is PID (default 5150, bench_frame_stats --generate's) and
//       NAME (default game.exe). bench/frame_stream.sh times it beside the
//       bare reference parser of bench_frame_stats on the same files, with
//       --text-only: the text path alone, nothing printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "capture/presentmon_reader.h"

namespace cap = tavrin::capture;
using cap::FrameKey;
using cap::FrameRecord;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

struct IntoRing : cap::StreamTextReader::Sink {
  explicit IntoRing(cap::FrameRing& r) : ring(r) {}
  cap::FrameRing& ring;
  std::size_t rows = 0, kept = 0;
  void row(cap::RowKind kind, cap::FrameRecord& record, std::string_view) override {
    ++rows;
    if (kind != cap::RowKind::kept) return;
    ++kept;
    const double now =
        static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count()) * 1e-9;
    ring.push(std::move(record), now, now);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool text_only = !args.empty() && args[0] == "--text-only";
  if (text_only) args.erase(args.begin());
  if (args.empty()) {
    std::fprintf(stderr, "usage: bench_frame_stream [--text-only] FILE [PID [NAME]]\n");
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", args[0].c_str());
    return 2;
  }
  const auto pid =
      static_cast<std::uint32_t>(args.size() > 1 ? std::strtoul(args[1].c_str(), nullptr, 10) : 5150);
  const std::string name = args.size() > 2 ? args[2] : "game.exe";

  // The file is read in 64 KiB pieces into one buffer, as the bare parser
  // reads it, and each piece handed over in the pipe's blocks; the CPU
  // figure counts the text path alone, not the file's reads.
  std::string piece(std::size_t{64} << 10, '\0');
  const std::size_t heap_before = heap_in_use();
  cap::FrameRing ring(cap::STREAM_MAX_ROWS);
  cap::StreamTextReader reader(pid, name);
  IntoRing sink(ring);
  double cpu = 0;
  for (bool open = true; open && in;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    const double cpu_start = cpu_seconds();
    for (std::size_t i = 0; open && i < got; i += cap::STREAM_READ_BLOCK)
      open = reader.feed(std::string_view(piece.data() + i, std::min(cap::STREAM_READ_BLOCK, got - i)), sink);
    cpu += cpu_seconds() - cpu_start;
  }
  const double cpu_start = cpu_seconds();
  reader.finish(sink);
  cpu += cpu_seconds() - cpu_start;
  const std::size_t ring_bytes = heap_in_use() - heap_before;
  const std::size_t ring_rows = ring.stats().backlog;
  if (text_only) return sink.kept > 0 ? 0 : 1;

  // after_cursor over the newest 5,000 rows, timed around the whole call
  // (its answer's room is made outside the lock), and the lock's hold as the
  // stream's reader meets it: a second thread pushes rows the whole time and
  // times each push; the longest push made during a call, at most the call's
  // own length, is that call's hold (an upper bound: it includes the push's
  // own work and its wake-up).
  FrameRecord pushed;
  pushed.set_real(FrameKey::frametime_ms, 8.3);
  pushed.set_integer(FrameKey::pid, pid);
  std::atomic<bool> reading{false}, done{false};
  std::atomic<int> pushes{0};
  std::atomic<double> longest_push{0.0};
  std::thread pusher([&] {
    while (!done.load()) {
      if (!reading.load()) continue;  // spins: a waking thread would miss short calls
      const auto t0 = std::chrono::steady_clock::now();
      ring.push(FrameRecord(pushed), 0.0, 0.0);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (reading.load() && ms > longest_push.load()) longest_push.store(ms);
      pushes.fetch_add(1);
    }
  });
  std::vector<double> held, call;
  for (int i = 0; i < 50; ++i) {
    longest_push.store(0.0);
    reading.store(true);
    // The call begins once the pusher is seen pushing.
    for (const int seen = pushes.load(); pushes.load() < seen + 2;) {
    }
    const std::int64_t newest = ring.stats().sequence;
    const auto t0 = std::chrono::steady_clock::now();
    const cap::CursorRead r = ring.after_cursor(newest - 5000, 5000);
    call.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (const int seen = pushes.load(); pushes.load() < seen + 1;) {
    }
    reading.store(false);
    // A call cannot hold the lock for longer than it lasts: a longer wait is
    // the pusher's own preemption.
    held.push_back(std::min(longest_push.load(), call.back()));
    if (r.rows.empty()) break;
  }
  done.store(true);
  pusher.join();
  std::sort(held.begin(), held.end());
  std::sort(call.begin(), call.end());
  const auto median = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() / 2]; };
  const auto longest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v.back(); };
  std::printf(
      "{\"rows\": %zu, \"kept\": %zu, \"cpu_s\": %.6f, \"cpu_us_per_row\": %.4f, \"ring_rows\": %zu, "
      "\"ring_bytes\": %zu, \"after_cursor_5000_ms_median\": %.4f, \"after_cursor_5000_ms_max\": %.4f, "
      "\"lock_held_5000_ms_median\": %.4f, \"lock_held_5000_ms_max\": %.4f}\n",
      sink.rows, sink.kept, cpu, sink.rows ? cpu * 1e6 / static_cast<double>(sink.rows) : 0.0, ring_rows,
      ring_bytes, median(call), longest(call), median(held), longest(held));
  return sink.kept > 0 ? 0 : 1;
}

// The live capture stream's reader, the hot path of a live capture, on a
// capture file: its bytes pushed through the stream's text path in blocks of
// 4096 bytes as the pipe delivers them (decoder, line split, row conversion,
// the bounded ring), with the rows kept as the stream keeps them.
//
//   bench_frame_stream FILE [PID [NAME]]
//       prints one JSON line: rows read, rows kept, CPU seconds and CPU
//       microseconds per row of the whole read, the ring's resident bytes for
//       a full ring (20,000 rows), and the longest and median time
//       after_cursor holds the ring lock to copy 5,000 rows. The file's
//       process is PID (default 5150, bench_frame_stats --generate's) and
//       NAME (default game.exe). bench/frame_stream.sh times it beside the
//       bare reference parser of bench_frame_stats on the same files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>

#include "capture/presentmon_reader.h"

namespace cap = tavrin::capture;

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
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_frame_stream FILE [PID [NAME]]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::string bytes;
  in.seekg(0, std::ios::end);
  bytes.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto pid = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5150);
  const std::string name = argc > 3 ? argv[3] : "game.exe";

  const std::size_t heap_before = heap_in_use();
  cap::FrameRing ring(cap::STREAM_MAX_ROWS);
  cap::StreamTextReader reader(pid, name);
  IntoRing sink(ring);
  const double cpu_start = cpu_seconds();
  for (std::size_t i = 0; i < bytes.size(); i += cap::STREAM_READ_BLOCK)
    if (!reader.feed(std::string_view(bytes).substr(i, cap::STREAM_READ_BLOCK), sink)) break;
  reader.finish(sink);
  const double cpu = cpu_seconds() - cpu_start;
  const std::size_t ring_bytes = heap_in_use() - heap_before;

  // after_cursor over the newest 5,000 rows, timed around the whole call:
  // the lock is held for the copy, which is most of it.
  std::vector<double> held;
  const std::int64_t newest = ring.stats().sequence;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const cap::CursorRead r = ring.after_cursor(newest - 5000, 5000);
    held.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.rows.empty()) break;
  }
  std::sort(held.begin(), held.end());
  std::printf(
      "{\"rows\": %zu, \"kept\": %zu, \"cpu_s\": %.6f, \"cpu_us_per_row\": %.4f, \"ring_rows\": %zu, "
      "\"ring_bytes\": %zu, \"after_cursor_5000_ms_median\": %.4f, \"after_cursor_5000_ms_max\": %.4f}\n",
      sink.rows, sink.kept, cpu, sink.rows ? cpu * 1e6 / static_cast<double>(sink.rows) : 0.0,
      ring.stats().backlog, ring_bytes, held.empty() ? 0.0 : held[held.size() / 2],
      held.empty() ? 0.0 : held.back());
  return sink.kept > 0 ? 0 : 1;
}

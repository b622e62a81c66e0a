// The frame statistics record's own work, beside bare references in the same
// program.
//
//   bench_frame_stats FILE [PID [APP]]
//                                     reads a capture in 64 KiB pieces through
//                                     the timed capture's own reader
//                                     (TimedFramesReader: UTF-8 with an
//                                     optional byte-order mark, the header,
//                                     every row into the window, each checked
//                                     to be of process PID and application APP,
//                                     by default 5150 and Game.exe, the
//                                     generated captures' own), and prints what
//                                     the capture publishes of it: the window's
//                                     FrameMetrics with the event-clock
//                                     diagnostic, as JSON on standard output;
//                                     rows per second on standard error. A file
//                                     that cannot be read, is not UTF-8, whose
//                                     header is unusable or that holds a row
//                                     the capture refuses gets one line on
//                                     standard error, nothing on standard
//                                     output, and exit code 2.
//   bench_frame_stats --bare FILE     the reference parser: splits lines and
//                                     converts every number of the same columns,
//                                     nothing else (bench/frame_stats.sh times
//                                     it beside the above).
//   bench_frame_stats --generate FILE [1|2]
//                                     writes a synthetic 20-minute capture at
//                                     120 fps (144,000 rows) of the tool's 1.x or
//                                     2.x CSV schema (default 2).
//   bench_frame_stats                 times stream_metrics over 144,000 frames
//                                     and over 20,000 (the window limit) against
//                                     the least a percentile summary must do:
//                                     the same frame-time percentiles by
//                                     selection (std::nth_element on a copy of
//                                     the frame times), and beside it every
//                                     order statistic the record takes (of the
//                                     frame times, their deltas, the display
//                                     and latency columns) selected the same
//                                     way. Medians of the rounds and ratios.
//   bench_frame_stats --episodes      times the episode detector over 144,000
//                                     frames (hitches, a degraded stretch and
//                                     a loading gap included) and the
//                                     bottleneck classifier over its signals,
//                                     beside a plain std::sort of the same
//                                     frame times. Medians of the rounds and
//                                     the ratio (target: at most 3x the sort).
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/bottleneck_classifier.h"
#include "capture/csv_record.h"
#include "capture/performance_events.h"
#include "capture/presentmon.h"
#include "capture/presentmon_reader.h"
#include "core/json_text.h"

using namespace tavrin;
using capture::FrameKey;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kCaptureRows = 144000;  // 20 minutes at 120 fps
constexpr std::size_t kWindowRows = 20000;    // the most one window holds
constexpr int kRounds = 21;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Hands a file to `piece` in pieces that each end at a line end (the last
// one perhaps not), read `size` bytes at a time into one buffer that is used
// over and over, as a reader that keeps only the rows' values needs no room
// for the whole file. `piece` answers false to stop. False when the file
// cannot be opened or read.
// 64 KiB pieces: a piece that small is still in the processor's cache when
// its lines are read, and the buffer's few pages are made once (each page a
// process touches first costs it a fault; a 1 MiB buffer made 256).
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

template <class Piece>
bool read_in_pieces(const std::string& path, std::size_t size, Piece&& piece) {
  std::FILE* const file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::string buffer(size, '\0');
  std::size_t kept = 0;  // the start of a line the last piece did not end
  bool ok = true;
  while (ok) {
    if (kept == buffer.size()) buffer.resize(2 * buffer.size());
    const std::size_t got = std::fread(buffer.data() + kept, 1, buffer.size() - kept, file);
    const std::size_t have = kept + got;
    if (got == 0) {
      if (std::ferror(file))
        ok = false;
      else if (have > 0)
        ok = piece(std::string_view(buffer.data(), have));
      break;
    }
    const std::size_t last = std::string_view(buffer.data(), have).rfind('\n');
    if (last == std::string_view::npos) {
      kept = have;
      continue;
    }
    ok = piece(std::string_view(buffer.data(), last + 1));
    kept = have - last - 1;
    std::memmove(buffer.data(), buffer.data() + last + 1, kept);
  }
  std::fclose(file);
  return ok;
}

// ---------------------------------------------------------------- synthetic captures

// A small deterministic generator, so every run measures the same capture.
struct Lcg {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  double uniform() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

void put(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  out.append(buf, r.ptr);
}

std::string generate_capture(int schema, std::size_t rows) {
  Lcg rng;
  std::string out;
  out.reserve(rows * (schema == 1 ? 140 : 260));
  if (schema == 1)
    out +=
        "Application,ProcessID,SwapChainAddress,Runtime,SyncInterval,PresentFlags,AllowsTearing,PresentMode,"
        "WasBatched,DwmNotified,Dropped,TimeInSeconds,MsInPresentAPI,MsUntilRenderComplete,MsUntilDisplayed,"
        "MsBetweenPresents,MsBetweenDisplayChange\n";
  else
    out +=
        "Application,ProcessID,SwapChainAddress,PresentRuntime,SyncInterval,PresentFlags,AllowsTearing,"
        "PresentMode,FrameType,CPUStartQPCTimeInMs,MsBetweenSimulationStart,MsBetweenAppStart,MsCPUBusy,"
        "MsCPUWait,MsGPULatency,MsGPUTime,MsGPUBusy,MsVideoBusy,MsGPUWait,MsAnimationError,AnimationTime,"
        "MsFlipDelay,MsInPresentAPI,MsRenderPresentLatency,MsUntilDisplayed,MsBetweenDisplayChange,"
        "MsAllInputToPhotonLatency,MsClickToPhotonLatency,FrameTime\n";
  double clock_ms = 93811223.0;
  for (std::size_t i = 0; i < rows; ++i) {
    // 120 fps with jitter, a hitch now and then, a composed frame in fifty.
    double ft = 8.3333 + (rng.uniform() - 0.5) * 1.2;
    if (rng.uniform() < 0.002) ft = 25.0 + rng.uniform() * 40.0;
    const bool composed = rng.uniform() < 0.02;
    const bool dropped = rng.uniform() < 0.01;
    const std::string_view mode = composed ? "Composed: Flip" : "Hardware: Independent Flip";
    const std::string_view chain = rng.uniform() < 0.001 ? "0x000001F3A0B2C9E0" : "0x000001F3A0B2C8D0";
    const double busy = ft * (0.78 + rng.uniform() * 0.2);
    if (schema == 1) {
      out += "Game.exe,5150,";
      out += chain;
      out += ",DXGI,0,512,";
      out += composed ? "0," : "1,";
      out += mode;
      out += ",0,0,";
      out += dropped ? "1," : "0,";
      put(out, clock_ms / 1000.0);
      out += ',';
      put(out, 0.15 + rng.uniform() * 0.1);
      out += ',';
      put(out, busy);
      out += ',';
      if (dropped)
        out += "NA";
      else
        put(out, ft + 1.2);
      out += ',';
      put(out, ft);
      out += ',';
      if (dropped)
        out += "NA";
      else
        put(out, ft);
    } else {
      out += "Game.exe,5150,";
      out += chain;
      out += ",DXGI,0,0,";
      out += composed ? "0," : "1,";
      out += mode;
      out += i % 2 == 1 && rng.uniform() < 0.1 ? ",AMD_AFMF," : ",Application,";
      put(out, clock_ms);
      out += ",NA,";
      put(out, ft);
      out += ',';
      put(out, ft * 0.4);
      out += ',';
      put(out, ft * 0.1);
      out += ',';
      put(out, 1.0 + rng.uniform());
      out += ',';
      put(out, busy * 1.02);
      out += ',';
      put(out, busy);
      out += ",0.0000,";
      put(out, ft - busy);
      out += ",0.0000,";
      put(out, clock_ms / 1000.0);
      out += ",NA,";
      put(out, 0.15 + rng.uniform() * 0.1);
      out += ',';
      put(out, 2.0 + rng.uniform());
      out += ',';
      if (dropped)
        out += "NA";
      else
        put(out, ft + 3.0);
      out += ',';
      if (dropped)
        out += "NA";
      else
        put(out, ft);
      out += ',';
      put(out, 25.0 + rng.uniform() * 10.0);
      out += ',';
      if (rng.uniform() < 0.05)
        put(out, 30.0 + rng.uniform() * 10.0);
      else
        out += "NA";
      out += ',';
      put(out, ft);
    }
    out += '\n';
    clock_ms += ft;
  }
  return out;
}

// ---------------------------------------------------------------- ingest

// A capture's frames as a FrameWindow (what the ingest keeps) or as records.
struct Window {
  bool usable = false;
  capture::ColumnSet columns;
  capture::FrameWindow frames;
  std::vector<capture::FrameRecord> records;
  std::size_t rows = 0;
};

Window read_records(std::string_view text) {
  Window w;
  capture::CsvRecordSplitter splitter;
  const auto header_line = capture::next_line(text);
  if (!header_line) return w;
  const capture::ResolvedHeader header = capture::resolve_header(splitter.split(*header_line));
  if (!header.keys) return w;
  w.usable = true;
  w.columns = header.columns_available;
  w.records.reserve(text.size() / 100);
  while (const auto line = capture::next_line(text)) {
    ++w.rows;
    // Each row is read where it is kept.
    if (!capture::read_record(header.keys, splitter.split(*line), w.records.emplace_back()))
      w.records.pop_back();
  }
  return w;
}

// The timed capture's own reader of its file (TimedFramesReader: the UTF-8
// check, the header, every row into the window with its process and
// application checked), fed the file in pieces, and what the capture then
// publishes of it: the
// window's statistics of its dominant swap chain with the event-clock
// diagnostic. The generated captures are all of one process.
int ingest(const std::string& path, std::uint32_t pid, const std::string& app) {
  const auto start = Clock::now();
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  capture::TimedFramesReader reader(pid, app, std::numeric_limits<std::size_t>::max(),
                                    error ? 0 : static_cast<std::size_t>(size / 100));
  if (!read_in_pieces(path, kPieceBytes, [&](std::string_view piece) {
        reader.feed(piece);
        return true;
      })) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 2;
  }
  const capture::TimedFrames read = reader.finish();
  switch (read.outcome) {
    case capture::TimedReadOutcome::ok:
      break;
    case capture::TimedReadOutcome::not_utf8:
      std::fprintf(stderr, "%s is not UTF-8 text\n", path.c_str());
      return 2;
    case capture::TimedReadOutcome::no_header:
      std::fprintf(stderr, "%s has no usable frame header\n", path.c_str());
      return 2;
    case capture::TimedReadOutcome::malformed:
    case capture::TimedReadOutcome::over_budget:
      std::fprintf(stderr, "%s has a row that is no frame of process %u (%s)\n", path.c_str(), pid,
                   app.c_str());
      return 2;
  }
  const double parse_ms = ms_since(start);
  const auto chain = read.frames.window.dominant_swap_chain();
  capture::FrameMetrics m = read.frames.window.metrics(read.columns_available, chain);
  m["event_clock_diagnostic"] = read.frames.event_clock(chain);
  const double ms = ms_since(start);
  std::printf("%s\n", core::dump_json(m).text.c_str());
  std::fprintf(stderr, "%zu rows in %.1f ms (rows %.1f ms, statistics %.1f ms): %.0f rows/s\n",
               read.frames.size(), ms, parse_ms, ms - parse_ms,
               static_cast<double>(read.frames.size()) / (ms / 1000.0));
  return 0;
}

// The reference: lines split at LF and cells at commas, and every cell of a
// numeric column of the map converted; nothing is trimmed, checked or kept.
int bare_parse(const std::string& path) {
  const auto start = Clock::now();
  std::optional<std::vector<bool>> numeric;
  double checksum = 0;
  std::size_t rows = 0;
  // The file is read in the same pieces as the ingest reads it.
  const bool read = read_in_pieces(path, kPieceBytes, [&](std::string_view text) {
    if (!numeric) {
      if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      const auto header_line = capture::next_line(text);
      std::vector<std::string_view> names;
      for (std::string_view h = header_line.value_or(""); !h.empty();) {
        const auto comma = h.find(',');
        names.push_back(h.substr(0, comma));
        h.remove_prefix(comma == std::string_view::npos ? h.size() : comma + 1);
      }
      const auto keys = capture::resolve_header(names).keys;
      if (!keys) return false;
      numeric.emplace();
      for (const auto& k : *keys) numeric->push_back(k && k->type != capture::ValueType::text);
    }
    while (const auto line = capture::next_line(text)) {
      ++rows;
      std::string_view rest = *line;
      for (std::size_t column = 0; !rest.empty(); ++column) {
        const auto comma = rest.find(',');
        const std::string_view cell = rest.substr(0, comma);
        if (column < numeric->size() && (*numeric)[column]) {
          double v = 0;
          std::from_chars(cell.data(), cell.data() + cell.size(), v);
          checksum += v;
        }
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      }
    }
    return true;
  });
  if (!read) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 2;
  }
  const double ms = ms_since(start);
  std::fprintf(stderr, "%zu rows in %.1f ms: %.0f rows/s (checksum %.3f)\n", rows, ms,
               static_cast<double>(rows) / (ms / 1000.0), checksum);
  return 0;
}

// ---------------------------------------------------------------- summaries

std::size_t position_of(std::size_t n, double p) {
  return std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * p / 100.0));
}

// Each position of `positions` selected from a fresh copy of `values` (the
// plain way: nth_element over the whole copy every time).
double select_each(const std::vector<double>& values, const std::vector<std::size_t>& positions) {
  if (values.empty()) return 0;
  std::vector<double> v = values;
  double sink = 0;
  for (std::size_t i : positions) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    sink += v[i];
  }
  return sink;
}

// The least any percentile summary must do: the frame-time percentiles the
// record reports (50, 95, 99, 99.9), each selected from a copy of the frame
// times.
double frametime_reference(const std::vector<double>& frametimes) {
  const std::size_t n = frametimes.size();
  return select_each(frametimes,
                     {position_of(n, 50), position_of(n, 95), position_of(n, 99), position_of(n, 99.9)});
}

// The same for every order statistic the record takes: the frame times'
// percentiles and median, the 95th percentile of their consecutive deltas, of
// the until-displayed times and of the four latencies, and the display
// intervals' median and 99th percentile.
struct StatisticColumns {
  std::vector<double> frametimes, deltas, until_displayed, display_interval;
  std::array<std::vector<double>, 4> latencies;
};

double every_statistic_reference(const StatisticColumns& c) {
  const std::size_t n = c.frametimes.size();
  double sink = select_each(c.frametimes, {position_of(n, 50), position_of(n, 95), position_of(n, 99),
                                           position_of(n, 99.9), (n - 1) / 2});
  sink += select_each(c.deltas, {position_of(c.deltas.size(), 95)});
  sink += select_each(c.until_displayed, {position_of(c.until_displayed.size(), 95)});
  const std::size_t d = c.display_interval.size();
  sink += select_each(c.display_interval, {(d - 1) / 2, d / 2, position_of(d, 99)});
  for (const auto& l : c.latencies) sink += select_each(l, {position_of(l.size(), 95)});
  return sink;
}

StatisticColumns statistic_columns(std::span<const capture::FrameRecord> records) {
  StatisticColumns c;
  const FrameKey latencies[] = {FrameKey::input_latency_ms, FrameKey::click_latency_ms,
                                FrameKey::render_present_latency_ms, FrameKey::gpu_latency_ms};
  for (const auto& r : records) {
    if (const auto ft = r.real(FrameKey::frametime_ms); ft && *ft > 0) c.frametimes.push_back(*ft);
    if (const auto v = r.real(FrameKey::until_displayed_ms)) c.until_displayed.push_back(*v);
    if (const auto v = r.real(FrameKey::display_interval_ms)) c.display_interval.push_back(*v);
    for (std::size_t i = 0; i < 4; ++i)
      if (const auto v = r.real(latencies[i]); v && *v > 0) c.latencies[i].push_back(*v);
  }
  for (std::size_t i = 1; i < c.frametimes.size(); ++i)
    c.deltas.push_back(std::abs(c.frametimes[i] - c.frametimes[i - 1]));
  return c;
}

struct Timing {
  double window_ms, records_ms, frametime_reference_ms, every_reference_ms;
};

Timing time_summaries(std::string_view csv, std::span<const capture::FrameRecord> records,
                      const capture::ColumnSet& columns, int rounds) {
  // The window as the ingest keeps it: read from the capture's lines (its
  // reals as scaled whole numbers), up to the same frames as the records.
  capture::FrameWindow window;
  window.reserve(records.size());
  {
    capture::CsvRecordSplitter splitter;
    const auto header = capture::next_line(csv);
    const capture::FrameWindow::RowPlan plan(header ? capture::resolve_header(splitter.split(*header)).keys
                                                    : std::nullopt);
    while (window.size() < records.size())
      if (const auto line = capture::next_line(csv))
        window.read_line(plan, *line, splitter);
      else
        break;
  }
  const auto chain = window.dominant_swap_chain();
  const StatisticColumns columns_of = statistic_columns(records);
  std::vector<double> window_times, record_times, frametime_ref, every_ref;
  double sink = 0;
  for (int i = 0; i < rounds; ++i) {
    // Interleaved, so a busy moment of the machine weighs on all alike.
    auto start = Clock::now();
    const capture::FrameMetrics m = window.metrics(columns, chain);
    window_times.push_back(ms_since(start));
    sink += m["fps_avg"].get<double>();
    start = Clock::now();
    sink += frametime_reference(columns_of.frametimes);
    frametime_ref.push_back(ms_since(start));
    start = Clock::now();
    const capture::FrameMetrics r = capture::stream_metrics(records, columns, chain);
    record_times.push_back(ms_since(start));
    sink += r["fps_avg"].get<double>();
    start = Clock::now();
    sink += every_statistic_reference(columns_of);
    every_ref.push_back(ms_since(start));
  }
  if (sink == 0) std::fprintf(stderr, "(nothing summarised)\n");
  return {median_of(window_times), median_of(record_times), median_of(frametime_ref), median_of(every_ref)};
}

int time_all() {
  const std::string csv = generate_capture(2, kCaptureRows);
  const Window w = read_records(csv);
  std::printf("one summary, medians of %d rounds (%d over the window; synthetic 2.x capture):\n", kRounds,
              kRounds * 5);
  std::printf("  FrameWindow::metrics (the frames kept as columns) and stream_metrics over FrameRecords,\n");
  std::printf("  beside the frame-time percentiles and every order statistic selected with nth_element\n");
  std::printf("%-8s %10s %14s %8s %10s %8s %14s %8s\n", "frames", "window ms", "ft select ms", "ratio",
              "records ms", "ratio", "every sel. ms", "ratio");
  for (const std::size_t n : {kCaptureRows, kWindowRows}) {
    const auto records =
        std::span<const capture::FrameRecord>(w.records).first(std::min(n, w.records.size()));
    const Timing t = time_summaries(csv, records, w.columns, n == kWindowRows ? kRounds * 5 : kRounds);
    std::printf("%-8zu %10.3f %14.3f %7.2fx %10.3f %7.2fx %14.3f %7.2fx\n", records.size(), t.window_ms,
                t.frametime_reference_ms, t.window_ms / t.frametime_reference_ms, t.records_ms,
                t.records_ms / t.frametime_reference_ms, t.every_reference_ms,
                t.window_ms / t.every_reference_ms);
  }
  std::printf("targets: 144000 frames at most 1.5x the frame-time selection; 20000 frames under 1 ms\n");
  return 0;
}

// 144,000 frames at about 120 fps on the QPC clock: a hitch every 7 s, a
// degraded stretch in minute 5 and a loading gap of three long frames.
std::vector<capture::FrameRecord> episode_frames() {
  std::vector<capture::FrameRecord> out(kCaptureRows);
  double at = 0;
  for (std::size_t i = 0; i < kCaptureRows; ++i) {
    double ft = 8.333 + 0.4 * std::sin(static_cast<double>(i) * 0.37);
    if (i % 840 == 420) ft = 70.0;
    if (i >= 36000 && i < 37200 && (i / 40) % 2 == 0) ft = 12.5;
    if (i >= 90000 && i < 90003) ft = 650.0;
    out[i].set_real(FrameKey::frametime_ms, ft);
    out[i].set_real(FrameKey::qpc_ms, at);
    at += ft;
  }
  return out;
}

int time_episodes() {
  const std::vector<capture::FrameRecord> records = episode_frames();
  std::vector<double> frametimes;
  for (const auto& r : records) frametimes.push_back(*r.real(FrameKey::frametime_ms));
  const core::Json signals = {{"gpu_busy_ratio", 0.95},    {"gpu_bound_frac", 0.85},   {"gpu_time_ms", 7.9},
                              {"gpu_wait_ms", 0.2},        {"cpu_core_max_pct", 70.0}, {"commit_pct", 55.0},
                              {"disk_latency_ms", 1.5},    {"cpu_temp_c", 71.0},       {"gpu_temp_c", 66.0},
                              {"frametime_quantized", 0.1}};
  std::vector<double> detect, sort_ref;
  double sink = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    const auto report = capture::performance_events::detect_frame_events(records);
    const auto verdict = capture::bottleneck_classifier::classify(signals);
    detect.push_back(ms_since(start));
    sink += static_cast<double>(report.episodes.size()) + verdict.confidence;
    start = Clock::now();
    std::vector<double> copy = frametimes;
    std::sort(copy.begin(), copy.end());
    sort_ref.push_back(ms_since(start));
    sink += copy[copy.size() / 2];
  }
  if (sink == 0) std::fprintf(stderr, "(nothing detected)\n");
  const double d = median_of(detect), r = median_of(sort_ref);
  std::printf("episodes + classifier over %zu frames, medians of %d rounds:\n", records.size(), kRounds);
  std::printf("%14s %14s %8s\n", "detect ms", "std::sort ms", "ratio");
  std::printf("%14.3f %14.3f %7.2fx\n", d, r, d / r);
  std::printf("target: at most 3x the sort\n");
  return 0;
}

int generate(const std::string& path, const std::string& schema) {
  if (schema != "1" && schema != "2") {
    std::fprintf(stderr, "schema is 1 or 2, not %s\n", schema.c_str());
    return 2;
  }
  const std::string csv = generate_capture(schema == "1" ? 1 : 2, kCaptureRows);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(csv.data(), static_cast<std::streamsize>(csv.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 2;
  }
  std::fprintf(stderr, "%s: %zu rows of the %s.x schema, %zu bytes\n", path.c_str(), kCaptureRows,
               schema.c_str(), csv.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--generate") {
    if (args.size() < 2) {
      std::fprintf(stderr, "usage: bench_frame_stats --generate FILE [1|2]\n");
      return 2;
    }
    return generate(args[1], args.size() > 2 ? args[2] : "2");
  }
  if (!args.empty() && args[0] == "--bare") {
    if (args.size() < 2) {
      std::fprintf(stderr, "usage: bench_frame_stats --bare FILE\n");
      return 2;
    }
    return bare_parse(args[1]);
  }
  if (!args.empty() && args[0] == "--episodes") return time_episodes();
  if (!args.empty()) {
    // The process the rows must be of: the generated captures' own unless given.
    const std::uint32_t pid =
        args.size() > 1 ? static_cast<std::uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10)) : 5150;
    return ingest(args[0], pid, args.size() > 2 ? args[2] : "Game.exe");
  }
  return time_all();
}

// The frame-capture tool's CSV as the capture paths read it: the record
// splitter, header resolution, row conversion and the window's statistics,
// with a frame-rate target and a carried over-budget run taken from the first
// two bytes. Nothing raises; an unusable header answers (absent, empty set);
// no record holds a negative or non-finite frame time; every number of the
// statistics is finite and they never count more frames than rows; and CRLF
// lines give the same records and statistics as the same lines with LF; a
// FrameWindow read from the same rows keeps the same frames and gives the
// same statistics.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/csv_record.h"
#include "capture/presentmon.h"
#include "frame_records.h"
#include "fuzz_support.h"

namespace cap = tavrin::capture;
using tavrin::fuzz::check;

namespace {

struct Read {
  bool usable = false;
  std::vector<cap::FrameRecord> records;
  cap::FrameMetrics metrics;
};

bool finite_numbers(const cap::Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& item : v)
      if (!finite_numbers(item)) return false;
  return true;
}

Read read_csv(std::string_view text, const cap::Json& target_fps, double open_run_ms) {
  Read out;
  cap::CsvRecordSplitter splitter;
  const auto header_line = cap::next_line(text);
  if (!header_line) return out;
  const cap::ResolvedHeader header = cap::resolve_header(splitter.split(*header_line));
  out.usable = header.keys.has_value();
  if (!out.usable) check(header.columns_available.empty(), "an unusable header carries no columns");
  std::size_t rows = 0;
  cap::FrameWindow window, lines;
  const cap::FrameWindow::RowPlan plan(header.keys);
  while (const auto line = cap::next_line(text)) {
    ++rows;
    const auto& cells = splitter.split(*line);
    const bool kept = window.read_row(header.keys, cells);
    auto record = cap::record_from_cells(header.keys, cells);
    check(kept == record.has_value(), "a window keeps the rows that make records");
    cap::CsvRecordSplitter own;
    check(lines.read_line(plan, *line, own) == kept, "a window keeps the lines whose rows it keeps");
    if (!record) continue;
    check(out.usable, "a row of an unusable header is no frame");
    const auto ft = record->real(cap::FrameKey::frametime_ms);
    check(ft && std::isfinite(*ft) && *ft >= 0, "a frame time is a finite number of at least 0");
    out.records.push_back(std::move(*record));
  }
  out.metrics = cap::stream_metrics(out.records, header.columns_available,
                                    cap::dominant_swap_chain(out.records), target_fps, open_run_ms);
  check(finite_numbers(out.metrics), "every figure is finite");
  const auto chain = window.dominant_swap_chain();
  check(chain == cap::dominant_swap_chain(out.records), "a window's dominant chain is its records'");
  check(window.metrics(header.columns_available, chain, target_fps, open_run_ms) == out.metrics,
        "a window's statistics are its records'");
  check(lines.metrics(header.columns_available, chain, target_fps, open_run_ms) == out.metrics,
        "a window read by lines gives its records' statistics");
  if (!out.metrics.empty()) {
    const auto frames = out.metrics["frames"].get<std::int64_t>();
    check(frames >= 10 && static_cast<std::size_t>(frames) <= rows, "frames between 10 and the rows");
  }
  return out;
}

cap::Json target_from(unsigned char b) {
  switch (b % 8) {
    case 0:
      return cap::Json();
    case 1:
      return cap::Json(true);
    case 2:
      return cap::Json(0);
    case 3:
      return cap::Json(-30);
    case 4:
      return cap::Json(std::numeric_limits<double>::infinity());
    case 5:
      return cap::Json(60);
    case 6:
      return cap::Json(144.0);
    default:
      return cap::Json(static_cast<int>(b));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const cap::Json target = size > 0 ? target_from(data[0]) : cap::Json();
  const double open_run_ms = size > 1 ? (data[1] % 4 == 0 ? std::nan("") : data[1] * 0.5) : 0.0;

  // The same lines with LF only and with CRLF.
  std::string lf, crlf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      std::size_t j = i;
      while (j < text.size() && text[j] == '\r') ++j;
      if (j < text.size() && text[j] == '\n') {
        i = j - 1;  // CRs just before an LF go
        continue;
      }
    }
    lf += text[i];
  }
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }

  const Read a = read_csv(lf, target, open_run_ms);
  const Read b = read_csv(crlf, target, open_run_ms);
  check(a.usable == b.usable, "CRLF lines resolve the header as LF lines", text);
  check(std::ranges::equal(a.records, b.records, tavrin::fuzz::same_record),
        "CRLF lines give the same records", text);
  check(a.metrics == b.metrics, "CRLF lines give the same statistics", text);

  std::vector<double> frametimes;
  for (const auto& r : a.records) frametimes.push_back(*r.real(cap::FrameKey::frametime_ms));
  check(finite_numbers(cap::metrics_from_frametimes(frametimes, target, open_run_ms)),
        "bare figures are finite");
  return 0;
}

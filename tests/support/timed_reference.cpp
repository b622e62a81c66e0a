#include "support/timed_reference.h"

#include <utility>

#include "capture/csv_record.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::testing {

using capture::FrameKey;
using capture::FrameRecord;
using capture::Json;
using capture::TimedReadOutcome;

TimedRead read_timed_output(std::string_view bytes, std::uint32_t pid, std::string_view name,
                            std::size_t max_rows) {
  TimedRead read;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!platform::utf16::valid_utf8(bytes)) {
    read.outcome = TimedReadOutcome::not_utf8;
    return read;
  }
  capture::CsvRecordSplitter splitter;
  const auto header_line = capture::next_line(bytes);
  capture::ResolvedHeader header;
  if (header_line && !capture::unclosed_quote(*header_line))
    header = capture::resolve_header(splitter.split(*header_line));
  if (!header.keys) {
    read.outcome = TimedReadOutcome::no_header;
    return read;
  }
  read.columns_available = header.columns_available;
  while (const auto line = capture::next_line(bytes)) {
    if (read.records.size() >= max_rows) {
      read.outcome = TimedReadOutcome::over_budget;
      read.records.clear();
      return read;
    }
    FrameRecord& record = read.records.emplace_back();
    const auto row_pid = [&] { return record.integer(FrameKey::pid); };
    // The application the row names, when it names one.
    const auto app = [&]() -> std::optional<std::string_view> {
      const auto text = record.text(FrameKey::app);
      if (!text || text->empty()) return std::nullopt;
      return text;
    };
    if (capture::unclosed_quote(*line) || !capture::read_record(header.keys, splitter.split(*line), record) ||
        !row_pid() || *row_pid() != static_cast<std::int64_t>(pid) ||
        (app() && !platform::winpath::iequals(*app(), name))) {
      read.outcome = TimedReadOutcome::malformed;
      read.records.clear();
      return read;
    }
  }
  return read;
}

Json qpc_rows(std::span<const FrameRecord> records, const std::optional<std::string>& chain) {
  Json rows = Json::array();
  for (const FrameRecord& r : records) {
    if (chain) {
      const auto c = r.text(FrameKey::swap_chain);
      if (!c || *c != *chain) continue;
    }
    Json row = Json::object();
    if (r.has(FrameKey::qpc_ms)) {
      const auto q = r.real(FrameKey::qpc_ms);
      row["qpc_ms"] = q ? Json(*q) : Json();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tavrin::testing

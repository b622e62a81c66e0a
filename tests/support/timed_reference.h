// The timed capture's earlier read of its file, into a record per row, kept
// as the reference the capture's own read into a window (read_timed_frames)
// is held against by the tests and the fuzz target: the same outcome for every
// input, and for a good file the same rows, statistics and event-clock
// diagnostic. It is plain and slow on purpose: each line split into cells,
// each row converted into a whole record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/presentmon.h"
#include "capture/presentmon_reader.h"

namespace tavrin::testing {

struct TimedRead {
  capture::TimedReadOutcome outcome = capture::TimedReadOutcome::ok;
  capture::ColumnSet columns_available;
  std::vector<capture::FrameRecord> records;
};

// The strict read of a timed run's file: UTF-8 with an optional mark (an
// undecodable byte refuses it), the first line the header, every later line
// (blank ones included) a record of `pid` whose non-empty application equals
// `name` case-insensitively, at most `max_rows` of them; any other row, or one
// more, fails the whole read and keeps no records.
TimedRead read_timed_output(std::string_view bytes, std::uint32_t pid, std::string_view name,
                            std::size_t max_rows = capture::STREAM_MAX_ROWS);

// The qpc times of the rows the event clock is judged on (those of `chain`,
// every row when nullopt), as capture::event_clock_diagnostic reads them.
capture::Json qpc_rows(std::span<const capture::FrameRecord> records,
                       const std::optional<std::string>& chain);

}  // namespace tavrin::testing

// The frame-capture tool's CSV, one line at a time: lines end at LF (a CR
// before it is dropped), cells are separated by commas, and a cell that begins
// with a double quote runs to the next lone quote, "" standing for one quote
// and commas inside kept. What follows a closing quote up to the next comma
// stays part of the cell, and a quote anywhere else is an ordinary character,
// so no line is refused: a line whose cells do not line up with the header is
// for the caller to reject. A quoted cell does not continue onto the next line.
//
// Bytes are taken as they are; decoding the tool's output (a byte-order mark,
// UTF-16) is the reader's part. Nothing here calls the platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::capture {

// The next line of `text` without its LF, `text` moved past it; nullopt once
// `text` is empty (a text that ends with LF has no empty last line).
std::optional<std::string_view> next_line(std::string_view& text);

// The place of the first comma of `line` from `from` on, or its size.
std::size_t next_comma(std::string_view line, std::size_t from);

// Splits lines into cells, reusing its buffers from line to line.
class CsvRecordSplitter {
 public:
  // The cells of `line` (one trailing CR dropped); an empty line has none.
  // The views stay valid until the next call and while `line` lives.
  const std::vector<std::string_view>& split(std::string_view line);

 private:
  std::vector<std::string_view> cells_;
  std::string unquoted_;  // the unquoted text of quoted cells, never reallocated during a split
};

// The cells of one line as strings.
std::vector<std::string> split_csv_record(std::string_view line);

}  // namespace tavrin::capture

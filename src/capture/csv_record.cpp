/*
 * Cuts CSV text into lines and a line into cells. next_line takes lines off the front of the
 * caller's view, unclosed_quote tests a line's quoting, and split produces the cells. Plain cells
 * are views into the line itself, quoted ones views into the splitter's reused buffer, and
 * split_csv_record copies both into strings.
 */
#include "capture/csv_record.h"

namespace tavrin::capture {

std::optional<std::string_view> next_line(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const auto end = text.find('\n');
  // Without an LF, end is npos and the rest of the text is the last line.
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

bool unclosed_quote(std::string_view line) {
  if (line.find('"') == std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= line.size()) {
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        const std::size_t q = line.find('"', i);
        if (q == std::string_view::npos) return true;
        // A doubled quote is content, so the search resumes after the pair.
        if (q + 1 < line.size() && line[q + 1] == '"') {
          i = q + 2;
          continue;
        }
        i = q + 1;
        break;
      }
    }
    // Quotes between a closing quote and the next comma are passed over as ordinary characters.
    const std::size_t comma = line.find(',', i);
    if (comma == std::string_view::npos) return false;
    i = comma + 1;
  }
  return false;
}

const std::vector<std::string_view>& CsvRecordSplitter::split(std::string_view line) {
  cells_.clear();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return cells_;
  // A quoted cell's text is never longer than the line, so with this much room
  // the buffer never moves and the views into it stay put.
  unquoted_.clear();
  unquoted_.reserve(line.size());
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (true) {
    if (i < n && line[i] == '"') {
      const std::size_t start = unquoted_.size();
      // An unclosed quote takes the rest of the line, commas included. The cell "a ""b"""x becomes
      // a "b"x.
      for (++i; i < n; ++i) {
        if (line[i] != '"') {
          unquoted_ += line[i];
        } else if (i + 1 < n && line[i + 1] == '"') {
          unquoted_ += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
      while (i < n && line[i] != ',') unquoted_ += line[i++];
      cells_.emplace_back(unquoted_.data() + start, unquoted_.size() - start);
    } else {
      const std::size_t end = next_comma(line, i);
      cells_.emplace_back(line.data() + i, end - i);
      i = end;
    }
    if (i >= n) break;
    ++i;  // the comma
    // "a," therefore gives two cells, as the loop would otherwise end without the second.
    if (i == n) {
      cells_.emplace_back();  // a trailing comma ends with an empty cell
      break;
    }
  }
  return cells_;
}

std::vector<std::string> split_csv_record(std::string_view line) {
  CsvRecordSplitter splitter;
  const auto& cells = splitter.split(line);
  // Copied because the splitter's buffer ends with this function.
  return {cells.begin(), cells.end()};
}

}  // namespace tavrin::capture

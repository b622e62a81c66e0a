#include "capture/csv_record.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tavrin::capture {

std::optional<std::string_view> next_line(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

namespace {

// The place of the first comma of `line` from `i` on, or its size. Cells are
// short (a number, a name), so eight bytes are tested at a time in a word
// rather than handed to a search routine cell by cell.
std::size_t comma_or_end(std::string_view line, std::size_t i) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte of a word comes first");
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  constexpr std::uint64_t kCommas = kOnes * static_cast<unsigned char>(',');
  const char* const data = line.data();
  const std::size_t n = line.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t x = word ^ kCommas;  // a comma's byte is 0 here
    // The lowest byte flagged is the first comma: a byte borrows from the
    // next only where it, or one below it, is 0.
    const std::uint64_t zeros = (x - kOnes) & ~x & kHighs;
    if (zeros != 0) return i + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
  }
  while (i < n && data[i] != ',') ++i;
  return i;
}

}  // namespace

std::size_t next_comma(std::string_view line, std::size_t from) { return comma_or_end(line, from); }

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
      const std::size_t end = comma_or_end(line, i);
      cells_.emplace_back(line.data() + i, end - i);
      i = end;
    }
    if (i >= n) break;
    ++i;  // the comma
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
  return {cells.begin(), cells.end()};
}

}  // namespace tavrin::capture

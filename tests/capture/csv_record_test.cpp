// The CSV record splitter: quoting as the tool's CSV writers do it, the edges
// of a line (no cells, a trailing comma, a CR), and lines read with and
// without their CR.
#include "capture/csv_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::capture {
namespace {

TEST(CsvRecord, SplitsQuotedAndPlainCells) {
  struct Case {
    std::string line;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"", {}},
      {"\r", {}},
      {"a,b\r", {"a", "b"}},
      {"a,b\r\r", {"a", "b\r"}},  // only the line's own CR goes
      {"a,,c", {"a", "", "c"}},
      {"a,b,", {"a", "b", ""}},
      {",", {"", ""}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"\"say \"\"hi\"\"\",2", {"say \"hi\"", "2"}},
      {"\"\"", {""}},
      {"\"\",\"\"", {"", ""}},
      {"\"ab\"cd,e", {"abcd", "e"}},               // text after the closing quote stays
      {"a\"b,c", {"a\"b", "c"}},                   // a quote inside a plain cell is a character
      {" \"a\",b", {" \"a\"", "b"}},               // only a quote at the cell's start opens one
      {"\"open,to the end", {"open,to the end"}},  // an unclosed quote runs to the line's end
      {"\"a\"\"\",\"\"\"b\"", {"a\"", "\"b"}},
      {"Game.exe,\"0,5\",NA", {"Game.exe", "0,5", "NA"}},
  };
  // One splitter for every line: its buffers are reused from line to line.
  CsvRecordSplitter splitter;
  for (const auto& c : cases) {
    const auto& cells = splitter.split(c.line);
    EXPECT_EQ(std::vector<std::string>(cells.begin(), cells.end()), c.cells) << c.line;
    EXPECT_EQ(split_csv_record(c.line), c.cells) << c.line;
  }
}

// Cells are searched for their comma several bytes at a time: every cell
// length around a word's, a comma at every place of a word, and bytes next to
// it that differ from a comma in one bit or are not ASCII.
TEST(CsvRecord, FindsEveryCommaWhateverItsPlaceInAWord) {
  const std::string fillers[] = {"x", "-", ".", "\xC3\xA9", "\xFF", "<", "\x2D\x2C"};
  CsvRecordSplitter splitter;
  for (const std::string& filler : fillers)
    for (std::size_t first = 0; first <= 19; ++first)
      for (std::size_t second = 0; second <= 9; ++second) {
        std::string a, b;
        while (a.size() < first) a += filler;
        while (b.size() < second) b += filler;
        // The two-byte filler "-," brings commas of its own: cut at each.
        const std::string line = a + "," + b + ",z" + a;
        std::vector<std::string> expected;
        std::string cell;
        for (char ch : line) {
          if (ch == ',') {
            expected.push_back(cell);
            cell.clear();
          } else {
            cell += ch;
          }
        }
        expected.push_back(cell);
        const auto& cells = splitter.split(line);
        EXPECT_EQ(std::vector<std::string>(cells.begin(), cells.end()), expected) << line;
      }
}
// A line's commas are found sixteen bytes at a time: every line length up to
// three chunks, commas and a quote at every place, each comma found once and
// in order, the quote seen wherever it is.
TEST(CsvRecord, CommaFinderFindsEveryCommaInOrderAndSeesAQuote) {
  for (std::size_t size = 0; size <= 48; ++size)
    for (std::size_t step = 1; step <= 7; step += 3)
      for (std::size_t quote = 0; quote <= size; quote += 5) {
        std::string line(size, 'x');
        for (std::size_t i = step - 1; i < size; i += step) line[i] = ',';
        if (quote < size) line[quote] = '"';
        CommaFinder commas(line);
        std::vector<std::size_t> found;
        for (std::size_t at = commas.next(); at < line.size(); at = commas.next()) found.push_back(at);
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < line.size(); ++i)
          if (line[i] == ',') expected.push_back(i);
        EXPECT_EQ(found, expected) << line;
        EXPECT_EQ(commas.next(), line.size()) << line;  // and no more after the end
        EXPECT_EQ(commas.quoted(), quote < size) << line;
      }
}

// A line's cells placed sixty-four bytes at a time, by the baseline's word
// arithmetic and by the POPCNT/BMI1 form (the same operations whatever the
// processor): every length up to three blocks and more, commas every few
// bytes, a quote or a high byte at places through the line, and a cap on the
// cells both below and above the line's; each placing what a plain scan
// finds, or saying there were more.
TEST(CsvRecord, FindCellsPlacesEveryCommaInBothForms) {
  for (std::size_t size = 1; size <= 200; size += (size < 70 ? 1 : 13))
    for (std::size_t step : {1u, 2u, 5u, 9u})
      for (std::size_t odd = 0; odd <= size; odd += 17)
        for (const char mark : {'"', '\xC3'}) {
          std::string line(size, '7');
          for (std::size_t i = step - 1; i < size; i += step) line[i] = ',';
          if (odd < size) line[odd] = mark;
          std::vector<std::uint32_t> commas;
          for (std::size_t i = 0; i < size; ++i)
            if (line[i] == ',') commas.push_back(static_cast<std::uint32_t>(i));
          const std::size_t cells = commas.size() + 1;
          for (const std::size_t most : {cells, cells + 3, cells > 1 ? cells - 1 : cells}) {
            std::vector<std::uint32_t> plain(most + 16), bit_ops(most + 16);
            const LineCells a = find_cells<false>(line, most, plain.data());
            const LineCells b = find_cells<true>(line, most, bit_ops.data());
            const bool more = cells > most;
            ASSERT_EQ(a.more, more) << line << " " << most;
            ASSERT_EQ(b.more, more) << line << " " << most;
            EXPECT_EQ(a.quoted, b.quoted) << line;
            if (more) continue;
            EXPECT_EQ(a.cells, cells) << line;
            EXPECT_EQ(b.cells, cells) << line;
            EXPECT_EQ(a.quoted, mark == '"' && odd < size) << line;
            EXPECT_EQ(a.ascii, mark == '"' || odd >= size) << line;
            EXPECT_EQ(b.ascii, a.ascii) << line;
            for (std::size_t k = 1; k < cells; ++k) {
              EXPECT_EQ(plain[k], commas[k - 1]) << line << " comma " << k;
              EXPECT_EQ(bit_ops[k], commas[k - 1]) << line << " comma " << k;
            }
            EXPECT_EQ(plain[cells], size) << line;
            EXPECT_EQ(bit_ops[cells], size) << line;
          }
        }
}

TEST(CsvRecord, LinesEndAtLineFeeds) {
  std::string_view text = "a,b\r\nc\n\n\"d\"\r\ne";
  std::vector<std::string> lines;
  while (auto line = next_line(text)) lines.emplace_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a,b\r", "c", "", "\"d\"\r", "e"}));

  std::string_view ends_with_lf = "h\n";
  ASSERT_EQ(next_line(ends_with_lf), "h");
  EXPECT_FALSE(next_line(ends_with_lf).has_value());

  // A CRLF line splits as its LF twin.
  CsvRecordSplitter splitter;
  const std::vector<std::string_view> crlf = splitter.split("\"q\",1\r");
  const std::vector<std::string> crlf_cells(crlf.begin(), crlf.end());
  EXPECT_EQ(crlf_cells, split_csv_record("\"q\",1"));
}

}  // namespace
}  // namespace tavrin::capture

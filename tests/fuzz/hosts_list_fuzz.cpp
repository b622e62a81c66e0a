// The downloaded block list through the size check, the decoding, the line
// filter and the count. Checks: the bytes to write hold only block, comment
// and blank lines (after the byte-order mark as received) and never a NUL;
// the reported count equals their block lines; a list with nothing dropped is
// written byte for byte; a list refused for too few entries holds fewer than
// 100 block lines.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/hosts_file.h"

namespace nw = tavrin::net::network;
using tavrin::fuzz::check;

namespace {

// Block lines of `text`, and whether every line is a block, comment or blank line.
std::size_t block_lines(std::string_view text, bool& only_kept) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t count = 0, at = 0;
  only_kept = true;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view line = text.substr(at, end - at);
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (nw::block_line(line)) {
      ++count;
    } else if (i != line.size() && line[i] != '#') {
      only_kept = false;
    }
    at = end;
    if (at < text.size()) at += (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // Short inputs are padded with comment lines so the size check lets most through.
  std::string body(tavrin::fuzz::as_text(data, size));
  if (!body.empty() && (data[0] & 1)) {
    std::string filled = "0.0.0.0 a\n";
    std::string many;
    for (int i = 0; i < 100; ++i) many += filled;
    body = many + body;
  }
  const nw::BlockList list = nw::check_block_list(body);
  if (list.refusal == nw::ListRefusal::none) {
    bool only_kept = false;
    check(list.bytes.find('\0') == std::string::npos, "no NUL is written", body);
    check(block_lines(list.bytes, only_kept) == list.entries, "the count is the written block lines", body);
    check(only_kept, "only block, comment and blank lines are written", body);
    check(list.entries >= nw::MIN_BLOCK_ENTRIES, "a usable list has at least 100 entries", body);
    if (list.dropped == 0)
      check(list.bytes == body, "a list with nothing dropped is written byte for byte", body);
  } else if (list.refusal == nw::ListRefusal::too_few) {
    bool only_kept = false;
    check(block_lines(body, only_kept) < nw::MIN_BLOCK_ENTRIES, "too few holds fewer than 100 block lines",
          body);
  }
  return 0;
}

// The change journal's document: whatever file of the right shape it reads, it
// writes back in the recovery store's form exactly as that file's own sorted
// text, row texts copied or written anew alike, and in the plain form so that
// reading it again gives the same document.
#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "fuzz_support.h"

namespace cj = tavrin::core::change_journal;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

tavrin::core::JsonWriteOptions store_form() {
  tavrin::core::JsonWriteOptions o;
  o.sort_keys = true;
  o.allow_nan = false;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = tavrin::fuzz::as_text(data, size);
  tavrin::core::JsonReadOptions read;
  read.max_bytes = 65536;
  read.max_depth = 64;
  read.allow_nan = false;
  Json parsed;
  if (!tavrin::core::parse_json(text, parsed, read).ok) return 0;
  for (bool key_order : {true, false}) {
    cj::JournalDocument doc;
    try {
      doc = cj::document_from_json(parsed, key_order);
    } catch (const tavrin::core::JournalError&) {
      check(!parsed.is_object() || !parsed.contains("entries") || !parsed.contains("schema") ||
                !parsed["entries"].is_object() || !parsed["schema"].is_number_integer() ||
                parsed["schema"] != Json(1),
            "only a document of another shape is refused", text);
      return 0;
    }
    check(doc.entries.size() == parsed["entries"].size(), "every entry is kept, a row or as found", text);
    cj::RowTexts rows;
    const auto whole = cj::protected_text(doc, rows);
    const auto want = tavrin::core::dump_json(parsed, store_form());
    check(whole.ok && whole.text == want.text, "the store's text is the file's own sorted text", whole.text);
    check(whole.compact_size == want.compact_size, "its compact size is the document's");
    // A second write copies what it can and writes one row anew: the same text.
    const std::string changed = doc.entries.empty() ? std::string() : doc.entries.front().key;
    const auto again = cj::protected_text(doc, rows, changed);
    check(again.text == whole.text && again.compact_size == whole.compact_size,
          "copied row texts are the same");
    Json j;
    to_json(j, doc);
    const cj::JournalDocument reread = cj::document_from_json(j, key_order);
    Json j2;
    to_json(j2, reread);
    check(j2 == j, "the plain form reads back to the same document", j.dump());
  }
  return 0;
}

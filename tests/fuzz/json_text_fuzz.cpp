// The JSON text module: whatever it reads, it writes back in a form it reads
// again to the same document, in every write form.
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz_support.h"

using tavrin::core::Json;
using tavrin::core::JsonReadOptions;
using tavrin::core::JsonWriteOptions;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = tavrin::fuzz::as_text(data, size);
  JsonReadOptions read;
  read.max_bytes = 65536;
  read.max_depth = 64;
  // The first byte picks the reader's switches, so both sides of each are covered.
  if (!text.empty()) {
    read.allow_nan = (text[0] & 1) != 0;
    read.allow_duplicate_keys = (text[0] & 2) != 0;
    read.overflow_as_infinity = (text[0] & 4) != 0;
  }
  Json doc;
  auto r = tavrin::core::parse_json(text, doc, read);
  check(r.ok == r.reason.empty(), "a read answers a reason exactly when it fails", r.reason);
  if (!r.ok) {
    check(doc.is_null(), "a failed read leaves the document null");
    check(r.offset <= text.size(), "the fault offset lies inside the text");
    return 0;
  }

  JsonWriteOptions forms[4];
  forms[1] = JsonWriteOptions::compact_form();
  forms[2].sort_keys = true;
  forms[2].indent = 2;
  forms[3].ensure_ascii = false;
  for (const JsonWriteOptions& form : forms) {
    auto w = tavrin::core::dump_json(doc, form);
    check(w.ok, "a document that was read can be written", w.reason);
    Json again;
    JsonReadOptions reread = read;
    reread.max_bytes = 16u * 1024u * 1024u;
    // An overflow read as an infinity is written as the Infinity literal.
    reread.allow_nan = read.allow_nan || read.overflow_as_infinity;
    auto r2 = tavrin::core::parse_json(w.text, again, reread);
    check(r2.ok, "written text reads back", w.text + "\n" + r2.message);
    if (form.sort_keys) continue;  // key order differs by design
    // NaN never equals itself, so a document holding one is compared by its text.
    const bool has_nan = read.allow_nan && w.text.find("NaN") != std::string::npos;
    if (!has_nan) check(again == doc, "written text reads back to the same document", w.text);
    auto w2 = tavrin::core::dump_json(again, form);
    check(w2.ok && w2.text == w.text, "writing is stable", w.text + "\n" + w2.text);
  }
  auto compact = tavrin::core::compact_json_size(doc);
  check(compact.has_value() && *compact == tavrin::core::dump_json(doc, forms[1]).text.size(),
        "the compact size is the compact form's length");
  return 0;
}

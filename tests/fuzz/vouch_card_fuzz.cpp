// The result card's rules: the input is the bytes as a JSON document (an
// FpsResult as the benchmark store would answer it), read with the system's
// strict reader, then validated. Nothing raises; every failed rule has its
// text; an invalid result is never rendered; a valid one has every display
// text.
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "update/vouch_card.h"

namespace vc = tavrin::update::vouch_card;
using tavrin::core::Json;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  try {
    Json doc;
    if (!tavrin::core::parse_json(bytes, doc).ok) doc = Json();
    const vc::Validation v = vc::validate_result(doc);
    check(v.valid == v.errors.empty(), "valid exactly when no rule failed", bytes);
    for (const std::string& e : v.errors) check(!e.empty(), "every failed rule has its text", bytes);
    if (!v.valid) {
      const vc::Rendered card = vc::render(doc);
      check(!card.ok && card.rgb.empty() && !card.error.empty(), "an invalid result is never rendered",
            bytes);
      const Json saved = vc::save(doc);
      check(saved["ok"] == false && saved["errors"] == Json(v.errors), "an invalid result is never saved",
            bytes);
      return 0;
    }
    const Json strings = vc::display_strings(doc);
    for (const char* key : {"date", "before_avg", "after_avg", "delta_avg", "delta_p1", "game", "cpu", "gpu",
                            "windows", "footer1"})
      check(strings[key].is_string() && !strings[key].get<std::string>().empty(), "every display text",
            bytes);
  } catch (...) {
    check(false, "nothing raises", bytes);
  }
  return 0;
}

// The stored FPS-audit opt-in of any content: reading it never raises, and it
// is on only for a small JSON object whose `enabled` is the value true, so a
// damaged, oversized or loosely typed file always reads as off.
#include <string>

#include <nlohmann/json.hpp>

#include "capture/fps_scorer.h"
#include "core/json_text.h"
#include "fuzz_support.h"

namespace fs = tavrin::capture::fps_scorer;
using tavrin::core::Json;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const bool on = fs::opt_in_from_text(text);
  if (on) {
    check(text.size() <= fs::OPTIN_MAX_BYTES, "an oversized file is off", text);
    Json doc;
    check(tavrin::core::parse_json(text, doc).ok && doc.is_object(), "only an object is on", text);
    check(doc.contains("enabled") && doc["enabled"] == true, "only a real true is on", text);
  }
  return 0;
}

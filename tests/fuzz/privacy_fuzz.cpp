// The privacy passes over any bytes: as one text through the full text pass
// and token redaction, and, when the bytes read as a JSON document, through
// the report pass and the user-name pass. The simulated PC's user ("Alex")
// is the fixed name; a planted name and a planted 32-digit hexadecimal run
// ride along with every input. Checks: nothing raises; the name, in any
// case, never survives the full text pass as a whole word, nor does the
// planted run; every pass answers valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "update/privacy.h"

namespace privacy = tavrin::update::privacy;
using tavrin::fuzz::check;

namespace {

bool word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Whether "alex" stands in `text` as a whole word, in any ASCII case.
bool holds_name(std::string_view text) {
  std::string t(text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t at = t.find("alex"); at != std::string::npos; at = t.find("alex", at + 1)) {
    const std::size_t end = at + 4;
    if (at > 0 && word(static_cast<unsigned char>(t[at - 1]))) continue;
    if (end < t.size() && word(static_cast<unsigned char>(t[end]))) continue;
    return true;
  }
  return false;
}

const std::string kPlantedHex = "0123456789abcdef0123456789ABCDEF";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::fuzz::install_sim();  // the user's names and the Regex facility are the platform's
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const std::string planted = std::string(text) + " Alex " + kPlantedHex + " ";

  privacy::ScrubStatus status;
  const std::string scrubbed = privacy::scrub_text(planted, &status);
  check(status.ok(), "the full text pass failed", planted);
  check(!holds_name(scrubbed), "the user's name survived the full text pass", scrubbed);
  check(scrubbed.find(kPlantedHex) == std::string::npos, "a 32-digit hexadecimal run survived", scrubbed);
  check(!tavrin::core::text::needs_utf8_repair(scrubbed), "the full text pass answered malformed UTF-8",
        scrubbed);
  const std::string redacted = privacy::redact_tokens(text);
  check(!tavrin::core::text::needs_utf8_repair(redacted), "token redaction answered malformed UTF-8",
        redacted);
  (void)privacy::cap_excerpt(text, static_cast<std::int64_t>(size % 500));

  tavrin::core::Json doc;
  if (tavrin::core::parse_json(text, doc).ok) {
    privacy::ScrubStatus report_status;
    const tavrin::core::Json report = privacy::scrub_report(doc, &report_status);
    check(report_status.ok(), "the report pass failed", text);
    check(tavrin::core::dump_json(report).ok, "the report pass answered a value JSON cannot write", text);
    check(tavrin::core::dump_json(privacy::scrub(doc)).ok,
          "the user-name pass answered a value JSON cannot write", text);
  }
  return 0;
}

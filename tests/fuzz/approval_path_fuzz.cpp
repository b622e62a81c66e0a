// An approval path as POST /api/memory/preparation/approval hands it over
// (even first byte), or a `memory_preparation.json` text for the document's
// validation (odd first byte); the file layer stays outside. An accepted path
// is a lower-case, backslash-only drive-letter path ending ".exe" with no
// share, device name, dot segment or trailing blank in any component, and
// making it canonical again gives it back. A document that validates, written
// and read again, validates the same; one that fails raises only the
// workflow's own refusal.
#include <string>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "process/memory_workflow.h"

namespace mw = tavrin::process::memory_workflow;
using tavrin::fuzz::check;
using Json = mw::Json;

namespace {

bool device_name(const std::string& component) {
  const std::string stem = component.substr(0, component.find('.'));
  if (stem == "aux" || stem == "con" || stem == "nul" || stem == "prn") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

void check_path(const std::string& p, std::string_view text) {
  check(p.size() >= 7 && p[1] == ':' && p[0] >= 'a' && p[0] <= 'z' && p[2] == '\\' && p[3] != '\\',
        "a drive-letter path", text);
  check(p.ends_with(".exe"), "ends .exe", text);
  check(p.find('/') == std::string::npos && p.find(':', 2) == std::string::npos, "backslashes, one colon",
        text);
  for (char c : p) check(!(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) >= 32, "lower case", text);
  std::size_t at = 3;
  while (at <= p.size()) {
    std::size_t stop = p.find('\\', at);
    if (stop == std::string::npos) stop = p.size();
    const std::string part = p.substr(at, stop - at);
    check(!part.empty() && part != "." && part != ".." && part.back() != ' ' && part.back() != '.',
          "no empty, dot or blank-ended component", text);
    check(!device_name(part), "no device name", text);
    at = stop + 1;
  }
  check(mw::canonical_path(Json(p)) == p, "canonical twice is canonical", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    std::string path;
    try {
      path = mw::canonical_path(Json(std::string(text)));
    } catch (const mw::WorkflowError& e) {
      check(e.fault() == mw::Fault::invalid_application_path, "a path refuses as a path", text);
      return 0;
    } catch (const nlohmann::json::exception&) {
      return 0;  // not UTF-8: the route's reader refuses it before
    }
    check_path(path, text);
    return 0;
  }
  Json raw;
  if (!tavrin::core::parse_json(text, raw, {.max_bytes = 131072}).ok) return 0;
  Json doc;
  try {
    doc = mw::document(raw);
  } catch (const mw::WorkflowError& e) {
    check(e.fault() != mw::Fault::invalid_application_path, "a document refuses as a document", text);
    return 0;
  }
  for (const Json& p : doc["approved"]) check_path(p.get<std::string>(), text);
  Json again;
  check(tavrin::core::parse_json(doc.dump(), again).ok, "a valid document writes as JSON", text);
  check(mw::document(again) == doc, "written and read again it validates the same", text);
  return 0;
}

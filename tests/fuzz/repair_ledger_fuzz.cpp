// The repair ledger's two readers of outside bytes (first byte picks): the
// bytes as the ledger document, read by the record snapshot and the history
// page; and the bytes as a repair body's finding, judged by record_repair's
// validation. Nothing raises; a ledger that reads as broken is left byte for
// byte; a finding that is accepted carries every contract key.
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "diag/diagnostic_checks.h"
#include "diag/repair_ledger.h"
#include "fuzz_support.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace pf = tavrin::platform;
namespace rem = tavrin::diag::remediation;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

void ledger_document(const std::string& path, std::string_view text) {
  tavrin::fuzz::rewrite(path, text);
  rem::LedgerRecords snapshot;
  Json page;
  try {
    snapshot = rem::records();
    page = rem::history(std::nullopt, 500);
  } catch (...) {
    check(false, "the ledger's readers never raise", text);
  }
  check(page.is_object() && page["records"].is_array(), "the history page is a page", text);
  if (!snapshot.reason.empty()) {
    check(snapshot.records.empty(), "a broken ledger gives no records", text);
    const std::string back =
        tavrin::core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt, 1 << 20);
    check(back == text, "a broken ledger is left byte for byte", text);
  }
}

void finding_body(std::string_view text) {
  Json finding;
  tavrin::core::JsonReadOptions options;
  options.allow_nan = true;
  if (!tavrin::core::parse_json(text, finding, options).ok) return;
  std::string reason;
  try {
    reason = rem::validate_finding(finding);
  } catch (...) {
    check(false, "the finding's validation never raises", text);
  }
  if (reason.empty())
    for (std::string_view key : tavrin::diag::REQUIRED_FINDING_KEYS)
      check(finding.contains(std::string(key)), "an accepted finding has every contract key", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  tavrin::fuzz::install_sim();
  static const std::string path = [] {
    const std::string d = tavrin::core::paths::data_dir();
    (void)pf::files().create_directory(d, nullptr);
    return pf::winpath::join(d, rem::LEDGER_FILE);
  }();
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    ledger_document(path, text);
  else
    finding_body(text);
  return 0;
}

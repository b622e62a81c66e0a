// The ownership receipt store's documents, as a crash or another version may
// leave them: the first byte picks a phase file (even) or the legacy list
// (odd), the rest are the file's bytes. Only the store's own fixed errors are
// raised; nothing above the size cap is accepted; a document accepted, written
// as the protected writer writes it and read again, validates to the same
// receipts, the same receipt keys and the same legacy ids.
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "process/process_ownership.h"
#include "process/suspend_store.h"

namespace ss = tavrin::process::suspend_store;
namespace po = tavrin::process::process_ownership;
namespace core = tavrin::core;
using tavrin::fuzz::check;

namespace {

bool fixed_phase_error(const std::string& what) {
  return what == ss::text::too_large || what == ss::text::bad_schema;
}

bool fixed_legacy_error(const std::string& what) {
  return what == ss::text::legacy_too_large || what == ss::text::legacy_bad_shape;
}

std::vector<std::string> keys_of(const core::Json& entries) {
  std::vector<std::string> out;
  for (const core::Json& e : entries) out.push_back(po::receipt_key(e));
  return out;
}

void phase(const std::string& bytes) {
  core::Json doc;
  try {
    doc = ss::phase_document(bytes);
  } catch (const ss::StoreError& e) {
    check(fixed_phase_error(e.what()), "a phase document raised another text", e.what());
    return;
  }
  check(bytes.size() <= ss::MAX_BYTES, "a phase document above the cap was accepted");
  std::string stored;
  try {
    stored = ss::stored_text(doc);
  } catch (const std::invalid_argument&) {
    return;  // a number the writer refuses: the store answers "not persisted"
  }
  const core::Json again = ss::phase_document(stored);
  check(core::as_read_back(again["entries"], true) == core::as_read_back(doc["entries"], true),
        "the receipts changed on a rewrite", stored);
  check(again["legacy_consumed"] == doc["legacy_consumed"], "the consumed ids changed on a rewrite", stored);
  check(again.value("retired_count", core::Json(0)) == doc.value("retired_count", core::Json(0)),
        "the retired count changed on a rewrite", stored);
  check(keys_of(again["entries"]) == keys_of(doc["entries"]), "a receipt key changed on a rewrite", stored);
  for (const core::Json& e : doc["entries"]) {
    (void)po::ProcessOwnership::valid_receipt("suspension", e);
    (void)po::ProcessOwnership::valid_receipt("setting", e);
  }
}

void legacy(const std::string& bytes) {
  core::Json doc;
  std::vector<core::Json> rows;
  try {
    doc = ss::legacy_document(bytes);
    rows = ss::legacy_rows(doc);
  } catch (const std::invalid_argument& e) {
    check(fixed_legacy_error(e.what()), "a legacy document raised another text", e.what());
    return;
  }
  check(bytes.size() <= ss::MAX_BYTES, "a legacy document above the cap was accepted");
  const std::string stored = ss::stored_text(doc);
  const std::vector<core::Json> again = ss::legacy_rows(ss::legacy_document(stored));
  check(again.size() == rows.size(), "legacy entries changed on a rewrite", stored);
  for (std::size_t i = 0; i < rows.size(); ++i)
    check(again[i]["legacy_receipt_id"] == rows[i]["legacy_receipt_id"], "a legacy id changed on a rewrite",
          stored);
  // Removing one entry leaves the ids of the others as they were.
  if (!rows.empty()) {
    core::Json shorter = doc;
    shorter["entries"].erase(0);
    const std::vector<core::Json> rest = ss::legacy_rows(shorter);
    for (std::size_t i = 0; i < rest.size(); ++i)
      check(rest[i]["legacy_receipt_id"] == rows[i + 1]["legacy_receipt_id"],
            "removing an entry moved an id");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The ids are SHA-256 digests, made through the platform's hashing.
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0)
    phase(bytes);
  else
    legacy(bytes);
  return 0;
}

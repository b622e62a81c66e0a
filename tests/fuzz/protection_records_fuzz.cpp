// The two records of the data folder the protection side reads, which any
// program the user runs can change: the first byte picks the legacy priority
// records `ifeo_managed.json` (even) or the protection seed marker
// `protection_seeded.json` (odd), the rest are the file's bytes, fed to the
// validation that follows the file read. Besides the sanitizers: only the
// documented errors are raised; an IFEO record is accepted for an undo only
// under a valid bare executable name with an applied value the system sets
// and a prior value from the fixed five, and every other record is kept for
// review; a marker's handled names are lower-case; an accepted document
// written back reads the same.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/json_text.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "process/ifeo_priority.h"
#include "process/protection_panel.h"

namespace ifeo = tavrin::process::ifeo_priority;
namespace panel = tavrin::process::protection_panel;
namespace core = tavrin::core;
using tavrin::fuzz::check;

namespace {

bool one_of(const core::Json& state, const auto& values) {
  if (!state.value("exists", false)) return true;
  const core::Json v = state.value("value", core::Json());
  return v.is_number_integer() &&
         std::find(values.begin(), values.end(), v.get<std::int64_t>()) != values.end();
}

void ifeo_records(const std::string& bytes) {
  core::Json records;
  try {
    records = ifeo::records_from_text(bytes);
  } catch (const std::runtime_error&) {
    return;  // no records: nothing is acted on
  }
  check(bytes.size() <= ifeo::MAX_MANAGED_BYTES, "records above the cap were accepted");
  check(records.is_object(), "the records are no object");
  for (auto it = records.begin(); it != records.end(); ++it) {
    check(ifeo::valid_exe(it.key()), "a record under an invalid name was accepted", it.key());
    ifeo::IfeoOutcome verdict;
    try {
      verdict = ifeo::check_record(it.key(), it.value());
    } catch (const std::runtime_error& e) {
      check(std::string(e.what()) == "Invalid restoration record", "a record check raised another text",
            e.what());
      continue;
    }
    if (verdict != ifeo::IfeoOutcome::cleared) continue;  // kept for review
    const core::Json& r = it.value();
    check(r["version"] == core::Json(ifeo::RECORD_VERSION), "a record without its prior value is acted on");
    check(r["applied"]["exists"] == true, "an undo of nothing was accepted");
    check(one_of(r["applied"], ifeo::LEVEL_VALUES), "an applied value the system never sets was accepted");
    check(one_of(r["original"], ifeo::PRIOR_VALUES), "a prior value outside the five was accepted",
          r["original"].dump());
  }
  std::string stored;
  try {
    stored = ifeo::managed_text(records);
  } catch (const std::invalid_argument&) {
    return;
  }
  check(core::as_read_back(ifeo::records_from_text(stored), false) == core::as_read_back(records, false),
        "the records changed on a rewrite", stored);
}

void marker(const std::string& bytes) {
  const std::optional<core::Json> doc = panel::marker_from_text(bytes);
  if (!doc) return;
  check(doc->is_object(), "a marker that is no object was accepted");
  const std::set<std::string> handled = panel::handled_names(*doc);
  for (const std::string& n : handled)
    check(n == core::text::lower(core::text::trim(n)) && !n.empty(), "a handled name is not lower-case", n);
  const core::Json next = panel::next_marker(*doc, {}, {}, 1800000000);
  const core::JsonWriteResult w = core::dump_json(next);
  check(w.ok, "the next marker cannot be written", w.message);
  const std::optional<core::Json> again = panel::marker_from_text(w.text);
  check(again && core::as_read_back(*again, false) == core::as_read_back(next, false),
        "the marker changed on a rewrite", w.text);
  check(panel::handled_names(*again) == handled, "the handled names changed on a rewrite", w.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0)
    ifeo_records(bytes);
  else
    marker(bytes);
  return 0;
}

// The exclusion rule file and its name rules on the simulated PC. Half the
// inputs are the whole file; the other half is one rule's name in an
// otherwise valid file. What is listed holds only valid, trimmed, uniquely
// keyed names in sorted order with known values and no intervention the
// denylist forbids; a name is listed exactly when validate_name accepts it;
// the listing, written back, lists the same.
#include <set>
#include <string>

#include "core/safe_write.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "process/exclusions.h"

namespace ex = tavrin::process::exclusions;
namespace text = tavrin::core::text;
using tavrin::fuzz::check;

namespace {

const std::set<std::string> kReasons = {
    "",          "not_a_string",           "empty_name",         "name_too_long",
    "traversal", "path_or_bad_characters", "control_characters", "not_exe",
    "empty_stem"};

// The text as a file on disk, read by list_rules, or as given.
ex::RuleListing listing_of(std::string_view file, bool on_disk) {
  if (!on_disk) return ex::rules_from_text(file);
  tavrin::core::safe_write::write_bytes(ex::store_path(), file, tavrin::core::safe_write::Fsync::off, true);
  return ex::list_rules();
}

ex::Json file_of(const ex::RuleListing& l) {
  ex::Json rules = ex::Json::object();
  for (const auto& r : l.rules) rules[ex::rule_key(r.name)] = r;
  return ex::Json{{"schema", ex::SCHEMA}, {"rules", rules}};
}

void check_listing(const ex::RuleListing& l, const std::string& d) {
  check(l.ok, "a listing is ok", d);
  std::set<std::string> keys;
  std::string last;
  for (const auto& r : l.rules) {
    check(ex::validate_name(std::string_view(r.name)).ok && r.name == text::trim(r.name),
          "a listed name is valid and trimmed", d);
    check(keys.insert(ex::rule_key(r.name)).second, "one rule per key", d);
    const std::string low = text::lower(r.name);
    check(last <= low, "rules are sorted", d);
    last = low;
    check(r.intervention == "none" || !ex::intervention_denied(r.name).denied, "no denied intervention", d);
    check(r.created.is_number() && r.updated.is_number(), "timestamps are numbers", d);
  }
  if (!l.rules.empty())
    check(!l.store_problem || *l.store_problem == ex::DROPPED_ENTRIES, "rules come from a file that read", d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  // The first byte: bit 0 the whole file or one name in a valid file, bit 1 an
  // intervention offered, high nibble 0xF the file read from disk (slow).
  const bool on_disk = (data[0] >> 4) == 0xF;
  std::string_view input = tavrin::fuzz::as_text(data + 1, size - 1);
  const std::string d(input);

  const ex::NameCheck name = ex::validate_name(input);
  check(kReasons.count(name.reason) && name.ok == name.reason.empty(), "a known reason", d);
  check(ex::validate_name(ex::Json(d)).reason == name.reason, "the same check of a JSON string", d);
  check(ex::validate_name(ex::Json(d.size())).reason == "not_a_string", "a number is no name", d);
  if (name.ok) {
    const std::string_view t = text::trim_view(input);
    check(t.size() > 4 && text::lower(t.substr(t.size() - 4)) == ".exe", "a valid name ends in .exe", d);
    check(t.find_first_of(ex::BAD_NAME_CHARS) == std::string_view::npos &&
              t.find("..") == std::string_view::npos,
          "a valid name is no path", d);
  }

  ex::RuleListing l;
  if (data[0] & 1) {
    l = listing_of(input, on_disk);
  } else {
    ex::Json doc = {{"schema", ex::SCHEMA},
                    {"rules",
                     {{ex::rule_key(input),
                       {{"name", d},
                        {"report_behavior", "warn"},
                        {"resource_behavior", "include"},
                        {"intervention", (data[0] & 2) ? "offer_pause" : "none"},
                        {"protect_from_optimization", true},
                        {"provenance", "user"},
                        {"created", 1700000000},
                        {"updated", 1700000001.5}}}}}};
    std::string file;
    try {
      file = doc.dump();
    } catch (const ex::Json::type_error&) {
      return 0;  // not UTF-8: no JSON file holds it
    }
    l = listing_of(file, on_disk);
    check(l.rules.size() == (name.ok ? 1u : 0u), "a name is listed exactly when it is valid", d);
    check(l.store_problem == (name.ok ? std::nullopt : std::optional<std::string>(ex::DROPPED_ENTRIES)),
          "an invalid name is a dropped entry", d);
  }
  check_listing(l, d);
  if (!l.store_problem) {
    const ex::RuleListing again = listing_of(file_of(l).dump(), on_disk);
    check(ex::Json(again) == ex::Json(l), "a listing written back lists the same", d);
  }
  return 0;
}

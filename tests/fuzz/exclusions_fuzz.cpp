// The exclusion rule file, its name rules, its writer and the rule route on
// the simulated PC. Half the inputs are the whole file; the other half is one
// rule's name in an otherwise valid file; some are a request body for the
// rule route. What is listed holds only valid, trimmed, uniquely keyed names
// in sorted order with known values and no intervention the denylist forbids;
// a name is listed exactly when validate_name accepts it; the listing, written
// by the store's serialiser, reads back as the same; an upsert of a name
// refuses with the name's own reason or stores exactly its key; the route
// answers a refusal for every body it cannot store, and the stored rule
// otherwise.
#include <set>
#include <string>

#include "app/routes/exclusions_api.h"
#include "app/server/http.h"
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
  tavrin::fuzz::rewrite(ex::store_path(), file);
  return ex::list_rules();
}

void clean_store() { tavrin::fuzz::rewrite(ex::store_path(), R"({"schema": 1, "rules": {}})"); }

// The keys of the rule file on disk.
std::set<std::string> stored_keys() {
  std::set<std::string> keys;
  for (const auto& r : ex::list_rules().rules) keys.insert(ex::rule_key(r.name));
  return keys;
}

// An upsert of the name alone refuses with the name's reason or stores its key.
void check_upsert(const std::string& d, const ex::NameCheck& name) {
  clean_store();
  ex::RuleFields fields;
  fields.name = d;
  const ex::EditResult r = ex::upsert_rule(fields);
  if (!name.ok) {
    check(!r.ok && r.outcome == ex::EditOutcome::bad_name && r.reason() == name.reason,
          "an invalid name is refused with its reason", d);
    check(stored_keys().empty(), "a refused upsert stores nothing", d);
    return;
  }
  check(r.ok && r.reason() == "created", "a valid name is stored", d);
  check(stored_keys() == std::set<std::string>{ex::rule_key(d)}, "the stored key is the name's key", d);
  const auto stored = ex::get_rule(ex::Json(d));
  check(stored && stored->name == text::trim(d), "the stored name is the trimmed name", d);
}

// The input as the rule route's body.
void check_route(std::string_view body, const std::string& d) {
  static tavrin::app::Application* app = [] {
    auto* a = new tavrin::app::Application();
    tavrin::app::exclusions_api::install_routes(*a);
    return a;
  }();
  clean_store();
  tavrin::app::Request request;
  request.method = "POST";
  request.path = request.target = "/api/exclusions/rule";
  request.headers.add("Content-Type", "application/json");
  request.body = std::string(body);
  const tavrin::app::Response response = app->handle(request);
  check(response.status == 200 || response.status == 400, "the route answers 200 or 400", d);
  ex::Json answer;
  check(tavrin::core::parse_json(response.body, answer).ok && answer.is_object(), "the answer is an object",
        d);
  check(answer["ok"] == ex::Json(response.status == 200), "ok says the status", d);
  ex::Json sent;
  const bool object = tavrin::core::parse_json(body, sent).ok && sent.is_object();
  if (response.status != 200) {
    check(stored_keys().empty(), "a refused body stores nothing", d);
    check(answer["reason"].is_string(), "a refusal has a reason", d);
    if (!object) check(answer["reason"] == "JSON object required", "a body that is no object is refused", d);
    return;
  }
  check(object && sent["name"].is_string(), "a stored body had a name", d);
  const std::string key = ex::rule_key(sent["name"].get<std::string>());
  check(stored_keys() == std::set<std::string>{key}, "the body's rule is the one stored", d);
  check(answer["rule"]["name"] == text::trim(sent["name"].get<std::string>()),
        "the answer is the stored rule", d);
  for (const auto& [k, v] : sent.items())
    if (k != "name") check(answer["rule"][k] == v, "every given value is stored as given", d);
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
  // intervention offered, bit 2 the name also upserted; high nibble 0xF the
  // file read from disk, 0xE the input posted to the rule route (both slow).
  const bool on_disk = (data[0] >> 4) == 0xF;
  std::string_view input = tavrin::fuzz::as_text(data + 1, size - 1);
  const std::string d(input);
  if ((data[0] >> 4) == 0xE) {
    check_route(input, d);
    return 0;
  }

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
    if (data[0] & 4) check_upsert(d, name);
    check(l.store_problem == (name.ok ? std::nullopt : std::optional<std::string>(ex::DROPPED_ENTRIES)),
          "an invalid name is a dropped entry", d);
  }
  check_listing(l, d);
  if (!l.store_problem) {
    const std::string written = ex::file_text(l.rules);
    check(ex::Json(ex::rules_from_text(written)) == ex::Json(l), "a listing written back lists the same", d);
    if (on_disk)
      check(ex::Json(listing_of(written, true)) == ex::Json(l), "and reads from disk as the same", d);
  }
  return 0;
}

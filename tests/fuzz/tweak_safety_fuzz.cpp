// The safety gate's outside input: a competitor-tweak declaration as another
// product published it, read as one JSON document (its `system` member, when
// there is one, is the system descriptor too). Checks: nothing raises; the
// gate never answers "allow" for a declaration holding a flag it cannot
// interpret, nor for one whose `reversible` or `actions_known` is not exactly
// true; every blocking rule gives a reason; a tweak that does not apply is
// never testable; the partition keeps the tweak; a dry run of the pipeline
// stops at the first mutating step at the latest and writes nothing.
#include <cstdint>
#include <string>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "learn/tweak_pipeline.h"
#include "learn/tweak_safety.h"

namespace ts = tavrin::learn::tweak_safety;
namespace tp = tavrin::learn::tweak_pipeline;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

const Json& flag_of(const Json& tweak, std::string_view flag) {
  static const Json none = nullptr;
  if (!tweak.is_object()) return none;
  if (tweak.contains(flag)) return tweak.at(std::string(flag));
  auto safety = tweak.find("safety");
  if (safety == tweak.end() || !safety->is_object() || !safety->contains(flag)) return none;
  return safety->at(std::string(flag));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::fuzz::install_sim();  // the pipeline times its run on the platform clock
  Json tweak;
  tavrin::core::JsonReadOptions options;
  options.allow_duplicate_keys = true;
  if (!tavrin::core::parse_json(tavrin::fuzz::as_text(data, size), tweak, options).ok) return 0;
  const Json system = tweak.is_object() && tweak.contains("system") ? tweak["system"] : Json(nullptr);

  for (const Json& sys : {Json(nullptr), system}) {
    const ts::SafetyResult r = ts::evaluate(tweak, sys);
    bool unreadable = false;
    for (const auto& rule : ts::HARD_RULES)
      unreadable |= ts::read_flag(flag_of(tweak, rule.flag)) != ts::FlagReading::clear;
    for (const auto& rule : ts::REVIEW_RULES)
      unreadable |= ts::read_flag(flag_of(tweak, rule.flag)) == ts::FlagReading::uninterpretable;
    if (unreadable) check(r.verdict != ts::Verdict::allow, "a flag it cannot interpret is never allowed");
    for (const auto& rule : ts::REQUIRED_POSITIVE) {
      // Top level only: a nested answer never counts.
      const Json v =
          tweak.is_object() && tweak.contains(rule.flag) ? tweak.at(std::string(rule.flag)) : Json();
      if (!(v.is_boolean() && v.get<bool>()))
        check(r.verdict == ts::Verdict::block, "an undeclared answer blocks");
    }
    std::size_t blocked = 0;
    for (const auto& reason : r.reasons) blocked += reason.kind == ts::ReasonKind::blocked;
    check(blocked == r.blocking_rules.size(), "a reason for every blocking rule");
    check(r.applicable == !r.not_applicable.has_value(), "applicable exactly without a reason");
    check(!r.testable || (r.applicable && r.verdict != ts::Verdict::block),
          "testable only when it may be tested");
    const Json j = r;
    check(j["reasons"].size() == r.reasons.size(), "every reason served");
  }

  const Json inventory = ts::partition(Json::array({tweak}), system);
  check(inventory["allow"].size() + inventory["manual_review"].size() + inventory["block"].size() == 1,
        "the partition keeps the tweak");

  tp::RunOptions dry;
  dry.system = system;
  const tp::RunReport report = tp::run(tweak, dry);
  check(report.steps.size() <= 11, "a dry run stops at the first mutating step");
  check(!report.evidence_path || report.evidence_path->empty(), "a dry run stores nothing");
  const Json served = report;
  check(served["steps"].size() == report.steps.size(), "every step served");
  return 0;
}

// The fidelity contract's inputs as stored rows and catalogs carry them: a
// JSON object's members as the builder's arguments, the object as a stored
// block for `allows`, and the text or its `grade` member as a grade. The
// builder raises only its own refusal, and what it builds keeps the contract
// (a downgrade carries its limit, a measurement its sources, sources distinct
// and at most 32) and builds again from its own fields into the same block;
// `allows` and the grades never raise, every refusal has a reason, and a
// grade is valid only in its exact written form.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "learn/evidence_tier.h"

namespace et = tavrin::learn::evidence_tier;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

const Json& member(const Json& doc, const char* key) {
  static const Json NONE;
  if (!doc.is_object()) return NONE;
  const auto it = doc.find(key);
  return it == doc.end() ? NONE : *it;
}

et::FidelityOptions options_of(const Json& doc) {
  et::FidelityOptions o;
  if (doc.is_object() && doc.contains("attested")) o.attested = doc["attested"];
  o.capture_mode = member(doc, "capture_mode");
  o.capture_reason = member(doc, "capture_reason");
  o.policy_verified = member(doc, "policy_verified");
  o.limit_code = member(doc, "limit_code");
  o.degraded_from = member(doc, "degraded_from");
  return o;
}

void check_block(const Json& block, std::string_view text) {
  check(block.is_object() && block.size() == 11 && block["schema"] == 1, "a block has its eleven fields",
        text);
  const int rank = *et::rank_of(block["tier"].get<std::string>());
  const int frames = *et::rank_of(et::TIER_FRAMES_ETW);
  check((rank < frames) == !block["limit_code"].is_null(), "a limit code exactly below the frames tier",
        text);
  const Json& sources = block["sources"];
  check(sources.size() <= et::MAX_SOURCES, "at most 32 sources", text);
  check((rank == 0) == sources.empty(), "sources exactly when something was measured", text);
  std::set<std::string> distinct;
  for (const Json& s : sources) distinct.insert(s.get<std::string>());
  check(distinct.size() == sources.size(), "sources are distinct", text);
  if (block["policy_verified"] == false) check(rank < frames, "an unverified policy only below frames", text);

  et::FidelityOptions again;
  again.attested = block["attested"];
  again.capture_mode = block["capture_mode"];
  again.capture_reason = block["capture_reason"];
  again.policy_verified = block["policy_verified"];
  again.limit_code = block["limit_code"];
  again.degraded_from = block["degraded_from"];
  const Json rebuilt =
      et::fidelity(block["tier"], sources, block["effect_signal"], block["attribution"], again);
  check(rebuilt == block, "a block builds again into itself", text);

  for (const et::ConclusionRow& row : et::CONCLUSIONS) {
    const et::Allowed a = et::allows(block, std::string(row.conclusion));
    check(!a.reason.empty(), "every answer has a reason", text);
    if (a.ok) check(row.by_rank[static_cast<std::size_t>(rank)].allowed, "only what the tier permits", text);
  }
}

void check_grade(const Json& grade, std::string_view text) {
  const et::GradeRecord g = et::grade_info(grade);
  check(et::grade_actionable(grade) == g.actionable && et::grade_label(grade) == g.ui_label,
        "the two accessors answer the record's fields", text);
  if (!g.valid) {
    check(!g.actionable && g.ui_label == "E5: unverified (grade not stated)",
          "an invalid grade claims nothing", text);
    return;
  }
  const std::string written = *g.grade + (g.qualifier ? "-" + *g.qualifier : "");
  check(grade.is_string() && grade.get<std::string>() == written, "a valid grade is its exact written form",
        text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  Json doc;
  if (!tavrin::core::parse_json(text, doc, {.max_bytes = 65536}).ok) doc = Json(std::string(text));

  Json block;
  bool built = false;
  try {
    if (doc.is_object())
      block = et::fidelity(member(doc, "tier"), member(doc, "sources"), member(doc, "effect_signal"),
                           member(doc, "attribution"), options_of(doc));
    else
      block = et::fidelity(doc, Json::array({"fuzz"}), nullptr, "process", {.limit_code = "unknown"});
    built = true;
  } catch (const et::InvalidFidelity& e) {
    check(*e.what() != '\0', "a refusal says why", text);
  }
  if (built) check_block(block, text);

  const et::Allowed stored = et::allows(doc, member(doc, "conclusion"));
  check(!stored.reason.empty(), "every answer has a reason", text);
  check_grade(doc.is_object() ? member(doc, "grade") : doc, text);
  return 0;
}

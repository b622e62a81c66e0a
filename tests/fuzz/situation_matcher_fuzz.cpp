// Stored situation fingerprints and episode lists of any shape: a JSON array
// whose first two members are compared (the third as the invalidation rules),
// clustered and assigned, and which is read whole as the recurrence gate's
// episodes. Nothing raises; a match is automatic only with the gate passed,
// at least 65 % coverage over three groups and a confidence of 0.75, and it
// never is on one side's word alone (the gate, coverage and the groups read
// the same both ways round); every number lies in 0..1; a medoid is a member;
// a recurrent answer has three episodes over two sessions, none above half.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "learn/situation_matcher.h"

namespace sm = tavrin::learn::situation_matcher;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

bool unit(const Json& v) { return v.is_number() && v.get<double>() >= 0.0 && v.get<double>() <= 1.0; }

void check_match(const Json& a, const Json& b, const Json& rules, std::string_view text) {
  const Json m = sm::match(a, b, rules);
  const Json back = sm::match(b, a, rules);
  check(m["compatible"] == back["compatible"], "the gate reads the same both ways", text);
  check(unit(m["confidence"]) && unit(m["coverage"]), "confidence and coverage in 0..1", text);
  if (!m["compatible"].get<bool>()) {
    check(!m["automatic"].get<bool>() && m["confidence"] == 0.0 && m["distance"].is_null(),
          "a refused pair has no score", text);
    return;
  }
  check(m["coverage"] == back["coverage"] && m["groups_covered"] == back["groups_covered"],
        "coverage reads the same both ways", text);
  check(std::fabs(m["confidence"].get<double>() - back["confidence"].get<double>()) < 1e-3,
        "confidence reads the same both ways", text);
  check(m["distance"].is_null() || (unit(m["distance"]) && unit(m["similarity"])), "a distance in 0..1",
        text);
  for (const auto& group : m["groups"].items())
    check(group.value()["distance"].is_null() || unit(group.value()["distance"]), "a group distance in 0..1",
          text);
  check(m["groups"]["preceding"]["covered"] == true, "preceding changes are always covered", text);
  if (m["automatic"].get<bool>())
    check(m["coverage"].get<double>() >= sm::MIN_COVERAGE &&
              m["groups_covered"].get<int>() >= sm::MIN_GROUPS &&
              m["confidence"].get<double>() >= sm::MIN_CONFIDENCE && m["reasons"].empty() &&
              m["conflicts"].empty(),
          "an automatic match meets every minimum", text);
  else
    check(!m["reasons"].empty(), "a refusal has its reasons", text);
}

void check_clusters(const Json& members, std::string_view text) {
  sm::SituationCluster cluster("cluster-1", members[0], "s0");
  for (std::size_t i = 1; i < members.size() && i < 24; ++i)
    cluster.add(members[i], i % 3 ? std::optional<std::string>("s" + std::to_string(i % 3)) : std::nullopt);
  const Json closed = cluster.close_session();
  check(cluster.medoid_index() < cluster.members().size(), "the medoid is a member", text);
  check(closed["members"] == cluster.members().size() && !cluster.dirty(), "a closed session is clean", text);

  std::vector<sm::SituationCluster> clusters;
  for (std::size_t i = 0; i < members.size() && i < 8; ++i) {
    const std::size_t before = clusters.size();
    const sm::Assignment a = sm::assign(clusters, members[i]);
    check(a.cluster < clusters.size() && clusters.size() == before + (a.created ? 1 : 0),
          "one cluster took it", text);
    check(a.created ? a.confidence == 1.0 : a.confidence >= sm::MIN_CONFIDENCE, "an assignment's confidence",
          text);
  }
}

void check_recurrence(const Json& episodes, bool targets_loading, std::string_view text) {
  const Json r = sm::recurrence_gate(episodes, targets_loading);
  check(r["schema"] == 1 && r["targets_loading"] == targets_loading, "a recurrence record", text);
  check(unit(r["largest_session_share"]), "a share in 0..1", text);
  check(r["sessions"].get<int>() <= r["episodes"].get<int>(), "no more sessions than episodes", text);
  if (r["recurrent"].get<bool>())
    check(r["episodes"].get<int>() >= sm::MIN_EPISODES && r["sessions"].get<int>() >= sm::MIN_SESSIONS &&
              r["largest_session_share"].get<double>() <= sm::MAX_SESSION_SHARE,
          "a recurrent answer meets the gate", text);
  if (targets_loading) check(r["excluded_types"].empty(), "a loading target excludes nothing", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  Json doc;
  if (!tavrin::core::parse_json(text, doc, {.max_bytes = 65536}).ok) return 0;
  if (doc.is_array() && doc.size() >= 2) {
    check_match(doc[0], doc[1], doc.size() > 2 ? doc[2] : Json(), text);
    check_clusters(doc, text);
  } else {
    check_match(doc, doc, Json(), text);
  }
  check_recurrence(doc, false, text);
  check_recurrence(doc, true, text);
  return 0;
}

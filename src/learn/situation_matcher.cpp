/*
 * Compares two JSON fingerprints of a play situation, groups similar ones into clusters, and
 * decides whether episodes recur often enough. A match first passes the refusal checks in
 * compatible; only then does distance average the per-group distances by weight, and conflicts
 * between the two sides cut the resulting confidence. Field lookups go through field and reading,
 * so a marked value that is not ok and an absent one look the same to the group functions. assign
 * runs match against each cluster's medoid, and add leaves that medoid stale until close_session
 * picks a new one with distance alone. Both recurrence gates only count and leave the verdict to
 * rg_answer.
 */
#include "learn/situation_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/json_values.h"
#include "core/number_format.h"
#include "core/text.h"
#include "learn/situation_fingerprint.h"

namespace tavrin::learn::situation_matcher {
namespace {

namespace nf = core::number_format;
namespace sf = situation_fingerprint;

constexpr std::array<const char*, 6> IDENTITY_KEYS = {"resolution",     "refresh_hz", "sync_interval",
                                                      "allows_tearing", "frame_cap",  "display_mode"};
constexpr std::array<const char*, 6> RESOURCE_KEYS = {"cpu",     "gpu",     "memory",
                                                      "storage", "thermal", "network"};
constexpr std::array<const char*, 4> ENVIRONMENT_KEYS = {"background_apps", "overlays", "capture_utilities",
                                                         "launchers"};
// Upper bound on the accepted vector length; a longer one makes the frame group uncovered instead
// of being cut short.
constexpr std::size_t MAX_QUANTILES = 64;

// A signal whose disagreement is reported as a conflict. It adds nothing to the distance, but
// match lowers the confidence for it and refuses an automatic match.
struct CohortSignal {
  const char* signal;
  const char* label;
};
constexpr std::array<CohortSignal, 3> COHORT_SIGNALS = {
    {{"gpu_driver", "GPU driver"}, {"windows_build", "Windows build"}, {"power_scheme", "power scheme"}}};

double round4(double v) { return nf::round_half_even(v, 4); }
std::string two_decimals(double v) { return nf::fixed(v, 2); }
std::string percent(double fraction) { return nf::fixed(fraction * 100.0, 0) + "%"; }

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  // The separator depends on the text built so far, not on the position, so leading empty parts
  // leave no separator behind: {"", "a"} gives "a".
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// A record of exactly the marked value's fields.
bool is_marked(const Json& v) {
  if (!v.is_object() || !v.contains("status") || !v.contains("value")) return false;
  // One extra key is enough to make the record ordinary data, which reading then passes on whole
  // instead of unwrapping.
  return std::all_of(v.items().begin(), v.items().end(), [](const auto& item) {
    return item.key() == "value" || item.key() == "status" || item.key() == "reason";
  });
}

// A field's reading: a marked value counts as its value when its status is
// "ok" and as missing otherwise; any other value stands as it is. Null and
// absent are missing.
const Json* reading(const Json* v) {
  if (!v) return nullptr;
  if (is_marked(*v)) {
    const Json& status = (*v)["status"];
    if (!status.is_string() || status.get_ref<const std::string&>() != sf::OK) return nullptr;
    // Only one layer is unwrapped: a marked value inside a marked value comes back as a record.
    v = &(*v)["value"];
  }
  return v->is_null() ? nullptr : v;
}

// The reading at `path`, each step read as above.
const Json* field(const Json& fp, std::initializer_list<const char*> path) {
  // The result points into fp, so it is valid only while fp lives and stays unchanged.
  const Json* node = &fp;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    node = reading(it == node->end() ? nullptr : &*it);
    if (!node) return nullptr;
  }
  return node;
}

// A value as the texts show it: text as it is, anything else as JSON.
std::string shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // The replace handler substitutes invalid UTF-8; the default handler would throw from dump, and
  // these texts go into explanations and set keys.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The name is normalized so that " Game.EXE " and "game.exe" count as the same game. A blank name
// is unknown, which compatible treats as a refusal.
std::optional<std::string> executable(const Json& fp) {
  const Json* exe = field(fp, {"game", "exe"});
  if (!exe || !exe->is_string()) return std::nullopt;
  std::string name = core::text::lower(core::text::trim(exe->get_ref<const std::string&>()));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string presentation_family(const Json& mode) {
  const std::string lowered = core::text::lower(shown(mode));
  // This test must come before the one for "composed": "Hardware Composed: Independent Flip" holds
  // both words and belongs to "flip", while "Composed: Flip" falls through to "composed". A mode
  // that fits neither is its own family and agrees only with the same text, ignoring case.
  if (lowered.find("independent flip") != std::string::npos ||
      lowered.find("legacy flip") != std::string::npos)
    return "flip";
  if (lowered.find("composed") != std::string::npos) return "composed";
  return lowered;
}

// A distance, not a similarity: the share of the union that is not common. {a, b} against {b, c}
// has 1 shared of 3, so about 0.667. Two empty sets give 0.0, which also avoids dividing by zero.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t shared = 0;
  for (const std::string& x : a) shared += b.count(x);
  const std::size_t all = a.size() + b.size() - shared;
  return all == 0 ? 0.0 : 1.0 - static_cast<double>(shared) / static_cast<double>(all);
}

// A collection as a set of its members' texts (a record's keys); nullopt for
// anything that is no collection.
std::optional<std::set<std::string>> as_set(const Json& v) {
  std::set<std::string> out;
  if (v.is_array()) {
    // Members are compared by text, so duplicates collapse and the number 1 equals the string "1".
    // Members are not unwrapped as marked values.
    for (const Json& item : v) out.insert(shown(item));
  } else if (v.is_object()) {
    for (const auto& item : v.items()) out.insert(item.key());
  } else {
    return std::nullopt;
  }
  return out;
}

// One group's answer: a distance in 0..1 when covered, and its details.
struct Group {
  std::optional<double> distance;
  Json details = Json::object();
};

// Needs at least one value, since an empty list would divide zero by zero. Callers return early on
// an empty list, and frame_shape relies on quantiles rejecting an empty array.
double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Each signal known on both sides scores 0 when equal and 1 when not, and the group's distance is
// their mean. With four signals compared and one different it is 0.25; signals missing on a side
// are listed and do not dilute the mean.
Group identity(const Json& a, const Json& b) {
  std::vector<double> diffs;
  Json missing = Json::array();
  const auto compare = [&](const Json* x, const Json* y, const char* key) {
    if (x && y)
      diffs.push_back(*x == *y ? 0.0 : 1.0);
    else
      missing.push_back(key);
  };
  for (const char* key : IDENTITY_KEYS)
    compare(field(a, {"presentation", key}), field(b, {"presentation", key}), key);
  compare(field(a, {"game", "path_hash"}), field(b, {"game", "path_hash"}), "path_hash");
  if (diffs.empty())
    return {std::nullopt, Json{{"missing", missing}, {"reason", "no identity signal on both sides"}}};
  return {mean(diffs), Json{{"compared", diffs.size()}, {"missing", missing}}};
}

// The quantiles when they form a usable feature vector.
std::optional<std::vector<double>> quantiles(const Json& frames) {
  const auto it = frames.find("normalized_quantiles");
  if (it == frames.end() || !it->is_array() || it->empty() || it->size() > MAX_QUANTILES) return std::nullopt;
  std::vector<double> out;
  for (const Json& q : *it) {
    // One unusable entry rejects the whole vector. Dropping just that entry would shift the later
    // ones, and frame_shape compares the two vectors position by position.
    if (!core::finite_number(q) || !(q.get<double>() > 0)) return std::nullopt;
    out.push_back(q.get<double>());
  }
  return out;
}

Group frame_shape(const Json& a, const Json& b) {
  const Json* fa = field(a, {"frames"});
  const Json* fb = field(b, {"frames"});
  if (!fa || !fb || !fa->is_object() || !fb->is_object())
    return {std::nullopt, Json{{"reason", "frame feature vector missing on at least one side"}}};
  const auto qa = quantiles(*fa);
  const auto qb = quantiles(*fb);
  // Vectors of different lengths have no matching positions, so the group counts as uncovered
  // rather than as distant.
  if (!qa || !qb || qa->size() != qb->size())
    return {std::nullopt, Json{{"reason", "incomparable frame feature vectors"}}};
  std::vector<double> diffs;
  for (std::size_t i = 0; i < qa->size(); ++i) diffs.push_back(std::fabs((*qa)[i] - (*qb)[i]));
  const double mad = mean(diffs);
  // Half the mean absolute difference, capped at 1: a mean difference of 0.5 gives 0.25, and 2 or
  // more gives 1.0.
  return {std::min(1.0, mad / 2.0), Json{{"mean_abs_diff", round4(mad)}, {"buckets", qa->size()}}};
}

Group resource(const Json& a, const Json& b) {
  std::vector<double> diffs;
  Json missing = Json::array();
  for (const char* key : RESOURCE_KEYS) {
    const Json* ra = field(a, {"resources", key});
    const Json* rb = field(b, {"resources", key});
    bool contributed = false;
    if (ra && rb && ra->is_object() && rb->is_object()) {
      // Walking one side's keys is enough: a reading present on only one side is skipped whichever
      // side holds it, so swapping a and b gives the same pairs.
      for (const auto& item : ra->items()) {
        const auto other = rb->find(item.key());
        if (other == rb->end() || !core::finite_number(item.value()) || !core::finite_number(*other))
          continue;
        const double x = item.value().get<double>();
        const double y = other->get<double>();
        // The difference relative to the larger magnitude: 50 against 100 gives 0.5. The floor of
        // 1.0 prevents division by zero and keeps tiny readings from looking far apart, so 0.2
        // against 0.4 gives 0.2 rather than 0.5. The cap matters for opposite signs, where -50
        // against 100 would give 1.5.
        diffs.push_back(std::min(1.0, std::fabs(x - y) / std::max({std::fabs(x), std::fabs(y), 1.0})));
        contributed = true;
      }
    }
    // Missing is tracked per resource, while the mean below runs over single readings, so a
    // resource with more shared readings has more influence.
    if (!contributed) missing.push_back(key);
  }
  if (diffs.empty())
    return {std::nullopt, Json{{"missing", missing}, {"reason", "no comparable resource readings"}}};
  return {mean(diffs), Json{{"compared", diffs.size()}, {"missing", missing}, {"conflicts", Json::array()}}};
}

Group environment(const Json& a, const Json& b) {
  std::vector<double> diffs;
  Json missing = Json::array();
  for (const char* key : ENVIRONMENT_KEYS) {
    const Json* ea = field(a, {"environment", key});
    const Json* eb = field(b, {"environment", key});
    const auto sa = ea ? as_set(*ea) : std::nullopt;
    const auto sb = eb ? as_set(*eb) : std::nullopt;
    // An empty collection is a known answer: two empty ones compare as 0.0. Only an absent value
    // or one that is no collection is missing.
    if (sa && sb)
      diffs.push_back(jaccard(*sa, *sb));
    else
      missing.push_back(key);
  }
  if (diffs.empty())
    return {std::nullopt, Json{{"missing", missing}, {"reason", "no environment signal on both sides"}}};
  return {mean(diffs), Json{{"compared", diffs.size()}, {"missing", missing}}};
}

std::set<std::string> preceding_names(const Json& fp) {
  std::set<std::string> names;
  const Json* changes = field(fp, {"preceding_changes"});
  // An absent or malformed list gives the same empty set as a list without changes.
  if (!changes || !changes->is_array()) return names;
  for (const Json& change : *changes) {
    if (!change.is_object()) continue;
    const auto what = change.find("what");
    if (what != change.end() && !what->is_null()) names.insert(shown(*what));
  }
  return names;
}

// Gives a distance in every case, so distance always counts this group as covered. No names on
// either side is 0.0; names on one side only is 1.0, as nothing is shared.
Group preceding(const Json& a, const Json& b) {
  const std::set<std::string> na = preceding_names(a);
  const std::set<std::string> nb = preceding_names(b);
  if (na.empty() && nb.empty())
    return {0.0, Json{{"compared", 0}, {"note", "no preceding changes on either side"}}};
  return {jaccard(na, nb), Json{{"a", na}, {"b", nb}}};
}

Group group(std::string_view name, const Json& a, const Json& b) {
  if (name == "identity") return identity(a, b);
  if (name == "frame_shape") return frame_shape(a, b);
  if (name == "resource") return resource(a, b);
  if (name == "environment") return environment(a, b);
  // Every other name ends up here, so a new entry in WEIGHTS needs its own branch above or it
  // would be scored as preceding changes.
  return preceding(a, b);
}

// Collects disagreements that do not enter the distance. A signal unknown on either side is no
// conflict.
Json conflicts_of(const Json& a, const Json& b) {
  Json out = Json::array();
  for (const CohortSignal& s : COHORT_SIGNALS) {
    const Json* x = field(a, {"cohort", s.signal});
    const Json* y = field(b, {"cohort", s.signal});
    if (x && y && *x != *y)
      out.push_back(Json{{"signal", s.signal},
                         {"label", s.label},
                         {"a", *x},
                         {"b", *y},
                         {"note", std::string(s.label) + " changed between the two events"}});
  }
  // Only an explicit false counts as unaligned; an unknown alignment raises no conflict. Both
  // sides unaligned still yield a single entry.
  const auto unaligned = [](const Json& fp) {
    const Json* q = field(fp, {"telemetry", "qpc_aligned"});
    return q && q->is_boolean() && !q->get<bool>();
  };
  if (unaligned(a) || unaligned(b))
    out.push_back(Json{{"signal", "qpc_aligned"},
                       {"label", "clock alignment"},
                       {"note", "at least one side was not on an aligned clock"}});
  return out;
}

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(shown(v));
  return out;
}

}  // namespace

// Runs every check even after one has failed, so the refusal lists all its reasons. An unknown
// executable refuses, while an unknown runtime or presentation mode passes its check.
Json compatible(const Json& a, const Json& b, const Json& invalidations) {
  Json reasons = Json::array();
  const auto ea = executable(a);
  const auto eb = executable(b);
  if (!ea || !eb)
    reasons.push_back("game executable unknown on at least one side");
  else if (*ea != *eb)
    reasons.push_back("different game executable (" + *ea + " vs " + *eb + ")");

  const Json* ra = field(a, {"presentation", "present_runtime"});
  const Json* rb = field(b, {"presentation", "present_runtime"});
  if (ra && rb && *ra != *rb)
    reasons.push_back("different graphics API (" + shown(*ra) + " vs " + shown(*rb) + ")");

  const Json* ma = field(a, {"presentation", "present_mode"});
  const Json* mb = field(b, {"presentation", "present_mode"});
  if (ma && mb && presentation_family(*ma) != presentation_family(*mb))
    reasons.push_back("incompatible presentation mode (" + shown(*ma) + " vs " + shown(*mb) + ")");

  const auto blocked = [&](const Json& rule) {
    std::string why = "unnamed rule";
    // A rule that is no record skips this block and goes straight to the refusal as "unnamed
    // rule". A record refuses only when its blocks value is truthy.
    if (rule.is_object()) {
      const auto blocks = rule.find("blocks");
      if (blocks == rule.end() || !core::truthy(*blocks)) return;
      const auto reason = rule.find("reason");
      if (reason != rule.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty())
        why = reason->get<std::string>();
    }
    reasons.push_back("invalidated by rule: " + why);
  };
  // Null means that no rules were given. Any other value that is not a list is passed on as one
  // rule that is no record, which refuses.
  if (invalidations.is_array())
    for (const Json& rule : invalidations) blocked(rule);
  else if (!invalidations.is_null())
    blocked(Json());

  return Json{{"compatible", reasons.empty()},
              {"reasons", reasons},
              {"game", ea && eb && *ea == *eb ? Json(*ea) : Json()}};
}

Json distance(const Json& a, const Json& b) {
  Json groups = Json::object();
  Json weights = Json::object();
  Json contributing = Json::array();
  Json missing = Json::array();
  double covered_weight = 0.0, total_weight = 0.0, sum = 0.0;
  int covered = 0;
  for (const GroupWeight& w : WEIGHTS) {
    const std::string name(w.group);
    Group g = group(w.group, a, b);
    Json record = {{"distance", g.distance ? Json(round4(*g.distance)) : Json()},
                   {"weight", w.weight},
                   {"covered", g.distance.has_value()}};
    // The details share one record with distance, weight and covered, so a group function must not
    // use those keys or it would overwrite them.
    for (auto& item : g.details.items()) record[item.key()] = std::move(item.value());
    groups[name] = std::move(record);
    weights[name] = w.weight;
    total_weight += w.weight;
    if (g.distance) {
      covered_weight += w.weight;
      // The sum takes the unrounded distance; rounding applies only to the reported numbers.
      sum += w.weight * *g.distance;
      ++covered;
      contributing.push_back(name);
    } else {
      missing.push_back(name);
    }
  }
  // Plain numbers rather than an optional<double>: GCC's flow analysis reads
  // the optional's value as maybe uninitialized once this is inlined.
  const bool scored = covered_weight > 0;
  // Dividing by the covered weight keeps missing groups from pulling the result toward 0. With
  // identity 0.2, resource 0.4, preceding 0.0 and the others missing, the sum is 0.05 + 0.1 + 0 =
  // 0.15 over a weight of 0.6: distance 0.25, coverage 0.6.
  const double d = scored ? sum / covered_weight : 0.0;
  // match compares the rounded coverage with MIN_COVERAGE, so a tiny floating-point error in the
  // summed weights cannot tip a value that lies on the limit.
  return Json{{"schema", MATCHER_SCHEMA},
              {"distance", scored ? Json(round4(d)) : Json()},
              {"similarity", scored ? Json(round4(1.0 - d)) : Json()},
              {"coverage", round4(covered_weight / total_weight)},
              {"groups_covered", covered},
              {"contributing_signals", contributing},
              {"missing_signals", missing},
              {"groups", groups},
              {"weights", weights}};
}

Json match(const Json& a, const Json& b, const Json& invalidations, double min_confidence) {
  const Json gate = compatible(a, b, invalidations);
  // A refusal returns a shorter record, without similarity, groups or game, so a reader must check
  // compatible before using those fields.
  if (!gate["compatible"].get<bool>())
    return Json{
        {"schema", MATCHER_SCHEMA}, {"automatic", false},
        {"compatible", false},      {"reasons", gate["reasons"]},
        {"confidence", 0.0},        {"distance", nullptr},
        {"coverage", 0.0},          {"explanation", "refused: " + joined(texts(gate["reasons"]), "; ")}};

  Json d = distance(a, b);
  const Json conflicts = conflicts_of(a, b);
  const double coverage = d["coverage"].get<double>();
  const int groups_covered = d["groups_covered"].get<int>();
  // Each entry is a reason against an automatic match; the match is automatic exactly when this
  // list stays empty.
  std::vector<std::string> reasons;
  if (d["distance"].is_null()) reasons.push_back("no comparable signal");
  if (coverage < MIN_COVERAGE)
    reasons.push_back("signal coverage " + percent(coverage) + " below the " + percent(MIN_COVERAGE) +
                      " minimum");
  if (groups_covered < MIN_GROUPS)
    reasons.push_back("only " + std::to_string(groups_covered) + " independent signal group(s); " +
                      std::to_string(MIN_GROUPS) + " required");
  // Coverage scales the similarity, so strong agreement on little data still scores low: 0.9 at
  // coverage 0.85 gives 0.765 and clears the default minimum, but at coverage 0.75 it gives 0.675
  // and does not.
  double confidence = d["distance"].is_null() ? 0.0 : std::max(0.0, d["similarity"].get<double>() * coverage);
  // Confidence is halved once, however many conflicts there are. The added reason alone rules out
  // an automatic match, even under a low min_confidence.
  if (!conflicts.empty()) {
    confidence /= 2.0;
    reasons.push_back(std::to_string(conflicts.size()) + " conflicting signal(s)");
  }
  // Rounded before the comparison so that the confidence tested is the one reported: 0.74996
  // becomes 0.75 and meets a minimum of 0.75.
  confidence = round4(confidence);
  if (confidence < min_confidence)
    reasons.push_back("confidence " + two_decimals(confidence) + " below the " +
                      two_decimals(min_confidence) + " minimum");

  std::vector<std::string> parts;
  if (!d["distance"].is_null())
    parts.push_back("similarity " + two_decimals(d["similarity"].get<double>()) + " over " +
                    std::to_string(groups_covered) + " signal group(s) (" + percent(coverage) + " coverage)");
  if (!d["contributing_signals"].empty())
    parts.push_back("contributing: " + joined(texts(d["contributing_signals"]), ", "));
  if (!d["missing_signals"].empty()) parts.push_back("missing: " + joined(texts(d["missing_signals"]), ", "));
  if (!conflicts.empty()) {
    std::vector<std::string> signals;
    for (const Json& c : conflicts) signals.push_back(c["signal"].get<std::string>());
    parts.push_back("conflicts: " + joined(signals, ", "));
  }
  parts.push_back("confidence " + two_decimals(confidence));
  parts.push_back(reasons.empty() ? "AUTOMATIC MATCH"
                                  : "not an automatic match (" + joined(reasons, "; ") + ")");

  // The lists and groups are moved out of d only here, because the explanation above still reads
  // them.
  return Json{{"schema", MATCHER_SCHEMA},
              {"automatic", reasons.empty()},
              {"compatible", true},
              {"game", gate["game"]},
              {"distance", d["distance"]},
              {"similarity", d["similarity"]},
              {"coverage", coverage},
              {"confidence", confidence},
              {"groups_covered", groups_covered},
              {"contributing_signals", std::move(d["contributing_signals"])},
              {"missing_signals", std::move(d["missing_signals"])},
              {"conflicts", conflicts},
              {"groups", std::move(d["groups"])},
              {"weights", std::move(d["weights"])},
              {"reasons", reasons},
              {"explanation", joined(parts, "; ")}};
}

// The seed is member 0 and the first medoid, so members_ is never empty and medoid() always has a
// valid index. members_ and sessions_ are parallel: entry i of each belongs to the same
// fingerprint.
SituationCluster::SituationCluster(std::string cluster_id, Json seed, std::optional<std::string> session_id)
    : id_(std::move(cluster_id)) {
  members_.push_back(std::move(seed));
  sessions_.push_back(std::move(session_id));
}

void SituationCluster::add(Json fp, std::optional<std::string> session_id) {
  if (members_.size() >= CLUSTER_CAPACITY) {
    // The oldest member sits at index 0, unless that is the medoid, in which case index 1 leaves.
    // This needs a capacity of at least 2.
    const std::size_t leaving = medoid_ == 0 ? 1 : 0;
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(leaving));
    sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(leaving));
    // Erasing an earlier entry shifts the medoid down by one: with the medoid at 5 and index 0
    // leaving, it is now at 4. Without this step medoid() would return a different member.
    if (medoid_ > leaving) --medoid_;
  }
  members_.push_back(std::move(fp));
  sessions_.push_back(std::move(session_id));
  // Only marks the medoid as stale; it keeps representing the cluster until close_session runs.
  dirty_ = true;
}

// Picks the candidate with the smallest summed distance to all other members. It calls distance
// directly, so neither the compatibility gate nor conflicts play a part.
Json SituationCluster::close_session() {
  const std::size_t n = members_.size();
  if (!dirty_ || n < 2) {
    dirty_ = false;
    return Json{{"recomputed", false}, {"members", n}};
  }
  // The set drops repeated indices and yields them in ascending order, so on equal sums the lowest
  // index wins; the current medoid gets no preference.
  std::set<std::size_t> candidates;
  if (n <= MEDOID_CANDIDATES) {
    for (std::size_t i = 0; i < n; ++i) candidates.insert(i);
  } else {
    // Limiting the candidates keeps the work linear in n: at 256 members at most 17 candidates are
    // compared with 255 others, 4335 distances instead of 65280. The current medoid is included so
    // that sampling cannot overlook it.
    candidates.insert(medoid_);
    const double span = static_cast<double>(MEDOID_CANDIDATES - 1);
    // Spreads the indices evenly from the first member to the last. For n = 100 the step is 99 /
    // 15 = 6.6, giving 0, 7, 13, 20 and so on up to 99.
    for (std::size_t i = 0; i < MEDOID_CANDIDATES; ++i)
      // nearbyint rounds to the nearest, half to even, in the default mode.
      candidates.insert(static_cast<std::size_t>(std::nearbyint(static_cast<double>(i * (n - 1)) / span)));
  }
  std::size_t best = medoid_;
  double best_sum = 0.0;
  bool first = true;
  for (const std::size_t c : candidates) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == c) continue;
      const Json d = distance(members_[c], members_[j])["distance"];
      // A pair without a distance counts as fully distant, so a member that cannot be compared
      // does not become the medoid by having a small sum.
      sum += d.is_null() ? 1.0 : d.get<double>();
    }
    if (first || sum < best_sum) {
      best = c;
      best_sum = sum;
      first = false;
    }
  }
  medoid_ = best;
  dirty_ = false;
  return Json{{"recomputed", true}, {"medoid_index", medoid_}, {"members", n}};
}

Json SituationCluster::stats() const {
  Json by_session = Json::object();
  std::set<std::string> distinct;
  for (const auto& s : sessions_) {
    // Members without a session share the "null" key but do not count as a session: two members
    // from "a" and one without give sessions 1 and by_session {"a": 2, "null": 1}.
    const std::string key = s ? *s : "null";
    if (s) distinct.insert(*s);
    by_session[key] = by_session.value(key, 0) + 1;
  }
  return Json{{"id", id_},
              {"members", members_.size()},
              {"sessions", distinct.size()},
              {"by_session", by_session},
              {"medoid_stale", dirty_}};
}

Assignment assign(std::vector<SituationCluster>& clusters, const Json& fp,
                  const std::optional<std::string>& session_id, double min_confidence) {
  std::optional<std::size_t> best;
  double best_confidence = 0.0;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    // Compares with the medoid only, and passes no invalidation rules.
    const Json m = match(fp, clusters[i].medoid(), Json(), min_confidence);
    if (!m["automatic"].get<bool>()) continue;
    const double confidence = m["confidence"].get<double>();
    if (!best || confidence > best_confidence) {
      best = i;
      best_confidence = confidence;
    }
  }
  if (best) {
    // The medoid is not recomputed here; the caller has to call close_session on the cluster for
    // that.
    clusters[*best].add(fp, session_id);
    return {*best, false, best_confidence};
  }
  // The id comes from the current list size, so it stays unique only if the caller removes no
  // clusters. Growing the vector can invalidate references the caller holds to its elements.
  clusters.emplace_back("cluster-" + std::to_string(clusters.size() + 1), fp, session_id);
  return {clusters.size() - 1, true, 1.0};
}

namespace {

// Tests before adding, because signed overflow is undefined behavior. b must not be negative, or
// the subtraction itself could overflow; the callers add only positive counts.
std::int64_t rg_saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// The gate's answer from what it counted: the episodes, the distinct
// sessions, the most episodes one session (or the episodes without one)
// supplied, and the excluded types.
Json rg_answer(std::int64_t counted, std::int64_t sessions, std::int64_t largest,
               const std::set<std::string>& excluded, bool targets_loading) {
  // Without episodes the share is 0.0 rather than a division by zero, and the missing episodes are
  // reported by the check below.
  const double share = counted ? static_cast<double>(largest) / static_cast<double>(counted) : 0.0;
  Json reasons = Json::array();
  if (counted < MIN_EPISODES)
    reasons.push_back(std::to_string(counted) + " episode(s); " + std::to_string(MIN_EPISODES) + " required");
  if (sessions < MIN_SESSIONS)
    reasons.push_back(std::to_string(sessions) + " session(s); " + std::to_string(MIN_SESSIONS) +
                      " required");
  // Exactly half is allowed: sessions of 2 and 2 pass, 3 and 2 give 0.6 and fail. Three episodes
  // therefore need three sessions, since a 2 and 1 split gives about 0.67.
  if (counted > 0 && share > MAX_SESSION_SHARE)
    reasons.push_back("one session supplies " + percent(share) + " of the evidence; the cap is " +
                      percent(MAX_SESSION_SHARE));
  // Built member by member: the game library asks once per game of a listing.
  Json answer = Json::object();
  answer["schema"] = MATCHER_SCHEMA;
  answer["recurrent"] = reasons.empty();
  answer["episodes"] = counted;
  answer["sessions"] = sessions;
  answer["largest_session_share"] = round4(share);
  answer["excluded_types"] = excluded;
  answer["targets_loading"] = targets_loading;
  answer["reasons"] = std::move(reasons);
  return answer;
}

}  // namespace

Json recurrence_gate(const Json& episodes, bool targets_loading) {
  std::set<std::string> excluded;
  std::map<std::string, std::int64_t> by_session;
  std::int64_t without_session = 0;
  std::int64_t counted = 0;
  if (episodes.is_array()) {
    for (const Json& episode : episodes) {
      if (!episode.is_object()) continue;
      const auto eligible = episode.find("eligible_for_profile");
      // Only an explicit false excludes an episode, and only when loading is not the target; an
      // absent or non-boolean flag counts as eligible. An excluded episode without a type is left
      // out without a trace in excluded_types.
      if (!targets_loading && eligible != episode.end() && eligible->is_boolean() && !eligible->get<bool>()) {
        const auto type = episode.find("type");
        if (type != episode.end() && type->is_string() && !type->get_ref<const std::string&>().empty())
          excluded.insert(type->get<std::string>());
        continue;
      }
      ++counted;
      const auto session = episode.find("session_id");
      // Sessions are keyed by their JSON text, so the number 1 and the string "1" remain different
      // sessions.
      if (session == episode.end() || session->is_null())
        ++without_session;
      else
        ++by_session[session->dump(-1, ' ', false, Json::error_handler_t::replace)];
    }
  }
  // Episodes without a session are held to the share cap as if they came from one session, yet
  // they add nothing to the session count. Three of them beside one episode from a named session
  // give a share of 0.75, over the cap.
  std::int64_t largest = without_session;
  for (const auto& [id, count] : by_session) largest = std::max(largest, count);
  return rg_answer(counted, static_cast<std::int64_t>(by_session.size()), largest, excluded, targets_loading);
}

Json recurrence_gate_counts(const std::vector<std::pair<std::string_view, std::int64_t>>& per_session,
                            bool targets_loading) {
  // A session may be named more than once: its counts add up.
  std::vector<std::pair<std::string_view, std::int64_t>> sessions;
  sessions.reserve(per_session.size());
  // Dropping counts of 0 or less keeps empty sessions out of the distinct count and meets the
  // precondition of rg_saturating_add.
  for (const auto& [session, count] : per_session)
    if (count > 0) sessions.emplace_back(session, count);
  // Sorting by id brings repeated sessions together, which the loop below needs to add them up.
  // The pairs hold views, so the caller's id texts must outlive this call.
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::int64_t counted = 0, largest = 0, distinct = 0;
  // The inner loop advances i, by at least one step since the first entry equals its own id. For
  // a:2, b:1, a:1 the sorted runs give a = 3 and b = 1: 4 episodes, 2 sessions, a share of 0.75,
  // so not recurrent.
  for (std::size_t i = 0; i < sessions.size();) {
    std::int64_t of_session = 0;
    const std::string_view id = sessions[i].first;
    for (; i < sessions.size() && sessions[i].first == id; ++i)
      of_session = rg_saturating_add(of_session, sessions[i].second);
    counted = rg_saturating_add(counted, of_session);
    largest = std::max(largest, of_session);
    ++distinct;
  }
  return rg_answer(counted, distinct, largest, {}, targets_loading);
}

}  // namespace tavrin::learn::situation_matcher

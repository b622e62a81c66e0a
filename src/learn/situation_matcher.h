// Whether two situation fingerprints describe the same circumstance, clusters
// of fingerprints represented by a real member, and whether a circumstance
// recurred often enough to justify a profile. Every answer carries its
// explanation. Three rules shape the comparison:
// - a hard gate comes first: fingerprints of different games or of
//   incompatible presentation are never compared, and the refusal is no score;
// - missing is explicit, not zero: a signal group absent on either side adds
//   no weight and is named, so less data never looks more similar;
// - nothing matches on one signal: an automatic match needs weighted coverage
//   over several independent groups and a minimum confidence.
// The recurrence gate's constants are the one definition the game library's
// learning state is built from. No state beyond the caller's clusters and no
// locks: every function may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::learn::situation_matcher {

using core::Json;

inline constexpr int MATCHER_SCHEMA = 1;

struct GroupWeight {
  std::string_view group;
  double weight;
};
// The signal groups and their weights, in this order (sum 1.0).
inline constexpr std::array<GroupWeight, 5> WEIGHTS = {{{"identity", 0.25},
                                                        {"frame_shape", 0.25},
                                                        {"resource", 0.25},
                                                        {"environment", 0.15},
                                                        {"preceding", 0.1}}};

inline constexpr double MIN_COVERAGE = 0.65;      // least covered weight share for an automatic match
inline constexpr int MIN_GROUPS = 3;              // least covered groups for an automatic match
inline constexpr double MIN_CONFIDENCE = 0.75;    // default least confidence for an automatic match
inline constexpr int MIN_EPISODES = 3;            // least episodes for recurrence
inline constexpr int MIN_SESSIONS = 2;            // least distinct sessions for recurrence
inline constexpr double MAX_SESSION_SHARE = 0.5;  // largest share of the episodes one session may supply
inline constexpr std::size_t CLUSTER_CAPACITY = 256;
inline constexpr std::size_t MEDOID_CANDIDATES = 16;

// The hard gate: `compatible`, `reasons` and `game` (the common executable
// name, or null). `invalidations` is a list of rules, each a record whose
// `blocks` set forbids the comparison, with an optional `reason`; a rule that
// is no record, or a list that is no list, forbids it too, since it cannot be
// read as allowing anything.
Json compatible(const Json& a, const Json& b, const Json& invalidations = Json());

// The weighted distance over the covered signal groups: `schema`, `distance`,
// `similarity`, `coverage`, `groups_covered`, `contributing_signals`,
// `missing_signals`, `groups`, `weights`.
Json distance(const Json& a, const Json& b);

// The match record. Its `automatic` field is the only one a caller may act on
// without review; every other field is explanation.
Json match(const Json& a, const Json& b, const Json& invalidations = Json(),
           double min_confidence = MIN_CONFIDENCE);

// Fingerprints grouped around a medoid, always a real member. The medoid is
// recomputed only when a play session closes, so arrival order does not
// decide the cluster's identity.
class SituationCluster {
 public:
  SituationCluster(std::string cluster_id, Json seed, std::optional<std::string> session_id = std::nullopt);

  const std::string& id() const { return id_; }
  const std::vector<Json>& members() const { return members_; }
  const std::vector<std::optional<std::string>>& sessions() const { return sessions_; }
  std::size_t medoid_index() const { return medoid_; }
  bool dirty() const { return dirty_; }
  const Json& medoid() const { return members_[medoid_]; }

  // Appends a member; at capacity the oldest member that is not the medoid
  // leaves first.
  void add(Json fp, std::optional<std::string> session_id = std::nullopt);
  // `recomputed`, then `medoid_index` when recomputed, and `members`.
  Json close_session();
  // `id`, `members`, `sessions` (distinct ids), `by_session` (id -> members;
  // members without a session under "null", as JSON writes a null key) and
  // `medoid_stale`.
  Json stats() const;

 private:
  std::string id_;
  std::vector<Json> members_;
  std::vector<std::optional<std::string>> sessions_;
  std::size_t medoid_ = 0;
  bool dirty_ = false;
};

struct Assignment {
  std::size_t cluster = 0;  // index into the caller's list
  bool created = false;
  double confidence = 0.0;
};

// Adds `fp` to the cluster whose medoid it matches automatically with the
// highest confidence (the earlier on a tie), or appends a new cluster
// "cluster-<count + 1>" seeded with it (confidence 1.0).
Assignment assign(std::vector<SituationCluster>& clusters, const Json& fp,
                  const std::optional<std::string>& session_id = std::nullopt,
                  double min_confidence = MIN_CONFIDENCE);

// Whether the episodes recurred often enough for a profile: `schema`,
// `recurrent`, `episodes`, `sessions`, `largest_session_share`,
// `excluded_types`, `targets_loading`, `reasons`. Episodes are records with
// `session_id` and optionally `eligible_for_profile` and `type`; an entry that
// is no record is no evidence.
Json recurrence_gate(const Json& episodes, bool targets_loading = false);

// The same answer for episodes counted per play session, none excluded:
// pairs of (session id, episodes), a count of 0 or less adding nothing and a
// session named twice adding up. A store of counts asks this instead of
// writing out one record per episode; counts too large to add up stop at the
// largest 64-bit number.
Json recurrence_gate_counts(const std::vector<std::pair<std::string_view, std::int64_t>>& per_session,
                            bool targets_loading = false);

}  // namespace tavrin::learn::situation_matcher

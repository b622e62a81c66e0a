/*
 * Maps an optimization group to the instrument that can show its effect, using fixed tables plus
 * facts installed at run time. Readers take a shared pointer to the facts through current() and
 * work on it unlocked, so set_action_catalog can replace them meanwhile.
 */
#include "core/measurement_scope.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace tavrin::core::measurement_scope {
namespace {

struct Catalog {
  std::mutex mutex;  // a leaf guarding only the installed facts
  // Starts as an empty object, not null, so readers need no null check.
  std::shared_ptr<const ActionCatalogFacts> facts = std::make_shared<const ActionCatalogFacts>();
};

Catalog& catalog() {
  static Catalog c;
  return c;
}

std::shared_ptr<const ActionCatalogFacts> current() {
  std::lock_guard lock(catalog().mutex);
  return catalog().facts;
}

bool contains(const std::vector<std::string>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

}  // namespace

void set_action_catalog(ActionCatalogFacts facts) {
  auto next = std::make_shared<const ActionCatalogFacts>(std::move(facts));
  std::lock_guard lock(catalog().mutex);
  catalog().facts = std::move(next);
}

std::vector<std::string> in_game_only() {
  auto facts = current();
  std::vector<std::string> out = facts->idle_unseen;
  if (!contains(out, kInGameOnlyExtra)) out.emplace_back(kInGameOnlyExtra);
  return out;
}

std::string in_game_only_label() { return current()->idle_unseen_label; }

ScopeInfo describe(std::string_view key) {
  const auto colon = key.find(':');
  // Without a colon the whole key is the group, because substr accepts npos as a length.
  const std::string_view group = key.substr(0, colon);
  const std::string_view metric =
      colon == std::string_view::npos ? std::string_view{} : key.substr(colon + 1);

  // A metric decides alone, whatever the group: "x:fps" is in-game. A trailing colon, as in "x:",
  // leaves the metric empty and is judged by group.
  if (!metric.empty()) {
    if (metric == "fps") return {"in_game", "in-game frames", ""};
    return {};
  }
  // Tested first, so a group that is also in a fixed table counts as in-game only.
  if (contains(in_game_only(), group)) return {"in_game_only", "idle check", in_game_only_label()};
  if (contains(NETWORK_MEASURED, group)) return {"network", "network ping", ""};
  if (contains(IDLE_VISIBLE, group)) return {"idle", "idle check", ""};
  // An unknown key makes no claim.
  return {};
}

std::vector<std::string> in_game_only_groups(std::string_view metric) {
  if (metric != "responsiveness") return {};
  auto facts = current();
  std::vector<std::string> out;
  for (const auto& group : facts->ab_job_groups) {
    // Several jobs may share a group; each is listed once.
    if (contains(facts->idle_unseen, group) && !contains(out, group)) out.push_back(group);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrin::core::measurement_scope

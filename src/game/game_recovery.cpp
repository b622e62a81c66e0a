#include "game/game_recovery.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/elevation.h"
#include "core/log_hook.h"
#include "core/requirement.h"

namespace tavrin::game::game_recovery {

namespace reg = platform::reg;
namespace rq = core::requirement;
using core::Outcome;

const cj::RegistryCatalog CATALOG = {
    {"mmcss_responsiveness", {reg::hklm, std::string(rq::MMCSS_BASE), "SystemResponsiveness"}},
    {"mmcss_lazy", {reg::hklm, std::string(rq::MMCSS_BASE), "NoLazyMode"}},
    {"mmcss_gpu_priority", {reg::hklm, std::string(rq::MMCSS_GAMES), "GPU Priority"}},
    {"mmcss_priority", {reg::hklm, std::string(rq::MMCSS_GAMES), "Priority"}},
    {"mmcss_category", {reg::hklm, std::string(rq::MMCSS_GAMES), "Scheduling Category"}},
    {"mmcss_sfio", {reg::hklm, std::string(rq::MMCSS_GAMES), "SFIO Priority"}},
    {kTimerGlobal, {reg::hklm, kSessionManager, kGlobalTimerValue}},
};

const std::vector<std::pair<std::string, core::RegistryValue>> MMCSS_TARGETS = {
    {"mmcss_responsiveness", 10}, {"mmcss_lazy", 1},          {"mmcss_gpu_priority", 8},
    {"mmcss_priority", 6},        {"mmcss_category", "High"}, {"mmcss_sfio", "High"},
};

namespace {
ResourceHook& resource_hook() {
  static ResourceHook hook;
  return hook;
}
}  // namespace

cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      OWNER,
      [] {
        cj::ResourceMap m = cj::registry_resources(CATALOG);
        if (resource_hook()) resource_hook()(m);
        return m;
      },
      // The processor module owns the same system-wide timer flag; one owner at a time.
      cj::OwnerOptions()
          .with_catalog(CATALOG)
          .select_only(cj::only_keys)
          .shares(kTimerGlobal, "cpu", "global_timer"));
  return o;
}

void set_resource_hook(ResourceHook hook) {
  resource_hook() = std::move(hook);
  owner().rebuild_resources();
}

namespace {

constexpr const char* kLogger = "game_recovery";

// Serialises every apply, restore and status; the journal's lock is taken inside it.
core::RankedRecursiveMutex<core::LockRank::game_recovery> LOCK("game_recovery._LOCK");
std::string g_problem;              // the pending problem, empty when none
bool g_owned_this_session = false;  // this process wrote or found a journaled value

bool blocking_now() { return g_owned_this_session || core::is_admin(); }

Result answer(bool ok, std::string message, Outcome outcome) {
  Result r;
  r.ok = ok;
  r.outcome = outcome;
  r.message = std::move(message);
  if (!ok) r.blocking = blocking_now();
  return r;
}

bool in_catalog(const std::string& id) {
  return std::any_of(CATALOG.begin(), CATALOG.end(), [&](const auto& e) { return e.first == id; });
}

std::uint32_t kind_of(const core::RegistryValue& value) {
  return value.is_text() ? reg::type_sz : reg::type_dword;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

void to_json(Json& j, const Result& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["state"] = r.ok ? rq::CAN_RUN : rq::UNAVAILABLE;
  j["reason"] = r.message;
  j["message"] = r.message;
  j["attempted"] = r.attempted;
  j["applied"] = r.applied;
  j["recovery_pending"] = r.recovery_pending();
  j["blocking"] = r.blocking;
  j["needs_admin"] = false;
  j["writes"] = Json::array();
}

// A pending problem lasts until the journal is empty, whoever emptied it:
// restore everything replays this owner's records through its own journal.
// The caller holds LOCK.
void settle_problem() {
  if (g_problem.empty()) return;
  try {
    if (owner().journal(false).document().entries.empty()) {
      g_problem.clear();
      g_owned_this_session = false;
    }
  } catch (...) {
    // An unreadable journal keeps the problem.
  }
}

Result apply(const std::vector<std::pair<std::string, core::RegistryValue>>& targets) {
  std::lock_guard guard(LOCK);
  settle_problem();
  if (!g_problem.empty())
    return answer(false, "Previous game settings recovery needs attention: " + g_problem, Outcome::refused);
  for (const auto& [id, value] : targets)
    if (!in_catalog(id)) throw std::invalid_argument("Unknown game scheduling resource");
  try {
    (void)owner().journal(true);  // the store made, or its refusal raised before any change
    std::vector<std::string> lines;
    int done = 0;
    int skipped = 0;
    for (const auto& [id, value] : targets) {
      g_owned_this_session = true;
      cj::ChangeResult c = owner().change(id, cj::registry_target(value, kind_of(value)));
      lines.push_back(c.message);
      // Another owner holds this value (the processor module's timer flag): it is
      // left to that owner, which is no failure of this apply.
      if (c.outcome == Outcome::skipped) {
        ++skipped;
        continue;
      }
      if (!c.ok) {
        g_problem = c.message;
        Result r = answer(false, joined(lines), c.outcome);
        r.attempted = done + skipped + 1;
        r.applied = done;
        return r;
      }
      ++done;
    }
    Result r = answer(true, joined(lines), done == 0 && skipped > 0 ? Outcome::skipped : Outcome::applied);
    r.attempted = static_cast<int>(targets.size());
    r.applied = done;
    return r;
  } catch (const std::exception& e) {
    g_problem = e.what();
    return answer(false, std::string("Game settings were not applied: ") + e.what(), Outcome::failed);
  }
}

Result restore(const std::optional<std::set<std::string>>& keys) {
  std::lock_guard guard(LOCK);
  try {
    (void)owner().path(false);
  } catch (const std::exception& e) {
    // The store's folder itself is refused (one that cannot be trusted): no
    // record can be read, and trying again cannot change that. Only a value
    // this run wrote makes the quit wait; otherwise an elevated process could
    // never quit on such a PC.
    g_problem = e.what();
    Result r = answer(false, std::string("Game settings recovery is pending: ") + e.what(), Outcome::failed);
    r.blocking = g_owned_this_session;
    return r;
  }
  try {
    cj::Journal j = owner().journal(false);
    if (!j.document().entries.empty()) g_owned_this_session = true;
    cj::RestoreReport report = j.restore(keys);
    if (report.ok) {
      if (j.document().entries.empty()) {
        g_problem.clear();
        g_owned_this_session = false;
      }
      return answer(true, report.message, report.outcome);
    }
    g_problem = report.message;
    return answer(false, report.message, report.outcome);
  } catch (const std::exception& e) {
    g_problem = e.what();
    return answer(false, std::string("Game settings recovery is pending: ") + e.what(), Outcome::failed);
  }
}

Result apply_mmcss() { return apply(MMCSS_TARGETS); }

Result restore_mmcss() {
  std::set<std::string> ids;
  for (const auto& [id, value] : MMCSS_TARGETS) ids.insert(id);
  return restore(ids);
}

Result timer_global(bool restore_original) {
  if (restore_original) return restore(std::set<std::string>{kTimerGlobal});
  return apply({{kTimerGlobal, kGlobalTimerTarget}});
}

Result recover_pending() {
  Result r = restore();
  if (!r.ok) core::log_hook::emit(core::log_hook::Level::warning, kLogger, r.message);
  return r;
}

Json status() {
  std::lock_guard guard(LOCK);
  settle_problem();
  Json out = Json::object();
  try {
    const cj::JournalDocument doc = owner().journal(false).document();
    std::vector<std::string> ids;
    for (const cj::JournalEntry& e : doc.entries) ids.push_back(e.key);
    std::sort(ids.begin(), ids.end());
    out["pending"] = !ids.empty();
    out["resources"] = ids;
    out["problem"] = g_problem.empty() ? Json(nullptr) : Json(g_problem);
    out["blocking"] = !ids.empty() && g_owned_this_session;
  } catch (const std::exception& e) {
    out["pending"] = true;
    out["resources"] = Json::array();
    out["problem"] = e.what();
    out["blocking"] = blocking_now();
  }
  return out;
}

void reset_for_testing() {
  std::lock_guard guard(LOCK);
  g_problem.clear();
  g_owned_this_session = false;
}

}  // namespace tavrin::game::game_recovery

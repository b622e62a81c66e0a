// The sentinel's write hold and adoption: the change journal runs each write
// of a watched setting inside tavrin_write, which holds the settings behind
// the write (the drift check skips them, the auto-restorer is refused them)
// and, once the write landed, takes what it reads into the baseline; a keep
// of a value changed since Tavrin's change first saves that value as the
// baseline (keep_current).
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/log_hook.h"
#include "core/text.h"
#include "optimize/tweak_scan.h"
#include "protect/sentinel.h"
#include "protect/sentinel_internal.h"

namespace tavrin::protect::sentinel {

namespace ts = tavrin::optimize::tweak_scan;
namespace cj = tavrin::core::change_journal;
using core::log_hook::Level;
using namespace detail;

namespace {

// Falls back to plain lower case when the text cannot be case-folded, so that there is still a
// form to compare.
std::string fold(std::string_view s) {
  std::optional<std::string> f = core::text::casefold(s);
  return f ? *f : core::text::lower(s);
}

// A key path as compared: no backslashes at either end, case-folded.
std::string normalised(std::string_view path) {
  // For example, "\Software\Foo\" gives "software\foo", and a path of backslashes alone gives the
  // empty string.
  std::size_t b = path.find_first_not_of('\\');
  if (b == std::string_view::npos) return "";
  std::size_t e = path.find_last_not_of('\\');
  return fold(path.substr(b, e - b + 1));
}

void add(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

Json id_list(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const std::string& id : ids) out.push_back(id);
  return out;
}

// A reason is given when nothing was adopted or dropped; ok can be true beside it.
Json adoption(bool ok, const std::vector<std::string>& adopted, const std::vector<std::string>& dropped,
              const char* reason = nullptr) {
  Json r{{"ok", ok}, {"adopted", id_list(adopted)}, {"dropped", id_list(dropped)}};
  if (reason) r["reason"] = reason;
  return r;
}

// The scope tavrin_write hands the journal: on leaving, adopts what landed
// and releases the holds.
class WriteScope final : public cj::SentinelScope {
 public:
  WriteScope(SentinelEngine& engine, std::vector<std::string> ids) : engine_(engine), ids_(std::move(ids)) {}
  ~WriteScope() override {
    if (ids_.empty()) return;
    // An exception must not leave a destructor, as that would end the process. The holds are given
    // back by release_tavrin_write even when the adoption throws.
    try {
      engine_.release_tavrin_write(ids_, landed);
    } catch (...) {
      log(Level::warning, "sentinel: Tavrin's own change was not adopted into the baseline: " +
                              core::text::error_text(std::current_exception()));
    }
  }

 private:
  // The scope refers to the engine and does not own it, so the engine has to outlive it.
  SentinelEngine& engine_;
  std::vector<std::string> ids_;
};

// The scope of a keep: the kept value is already saved; leaving releases.
class KeepScope final : public cj::SentinelScope {
 public:
  KeepScope(SentinelEngine& engine, std::vector<std::string> ids) : engine_(engine), ids_(std::move(ids)) {}
  ~KeepScope() override {
    try {
      // Passing false releases without adopting, because keep_current has done that already.
      engine_.release_tavrin_write(ids_, false);
    } catch (...) {
    }
  }

 private:
  SentinelEngine& engine_;
  std::vector<std::string> ids_;
};

}  // namespace

std::vector<std::string> ids_for_targets(const std::vector<WatchTarget>& targets) {
  // The closing backslash makes a prefix match end at a whole path part, so a key whose name
  // merely begins like the base does not match.
  const std::string tcp_base = normalised(ts::TCP_IFACE_BASE) + "\\";
  const std::string services = normalised(ts::SERVICES_KEY) + "\\";
  std::vector<std::string> ids;
  for (const WatchTarget& t : targets) {
    if (t.kind == ts::REG) {
      const std::string path = normalised(t.path);
      const std::string name = fold(t.name);
      for (const ts::TweakSurfaceEntry& row : ts::TWEAK_SURFACE) {
        if (row.kind == ts::REG) {
          if (row.hive == t.hive && normalised(row.path) == path && fold(row.name) == name) add(ids, row.id);
        } else if (row.kind == ts::SVC) {
          // A service is also matched through the registry: a write of Start under HKLM, in the
          // service's own key below the services key, concerns that service's row.
          if (t.hive == ts::HKLM && name == "start" && path == services + fold(row.service)) add(ids, row.id);
        }
      }
      // Counts direct children of the interface base: base\x matches, while base itself and
      // base\x\y do not.
      if (t.hive == ts::HKLM && (name == "tcpackfrequency" || name == "tcpnodelay") &&
          path.size() > tcp_base.size() && path.compare(0, tcp_base.size(), tcp_base) == 0 &&
          path.find('\\', tcp_base.size()) == std::string::npos)
        add(ids, ts::TCP_ROW_ID);
    } else if (t.kind == ts::SVC) {
      const std::string service = fold(t.name);
      for (const ts::TweakSurfaceEntry& row : ts::TWEAK_SURFACE)
        if (row.kind == ts::SVC && fold(row.service) == service) add(ids, row.id);
    }
  }
  return ids;
}

// A key in holds_ means at least one hold, since the release erases it when the count reaches
// zero.
bool SentinelEngine::held_locked(const std::string& id) const { return holds_.count(id) != 0; }

std::vector<std::string> SentinelEngine::hold_tavrin_write(const std::vector<WatchTarget>& targets) {
  std::vector<std::string> ids = ids_for_targets(targets);
  if (ids.empty()) return ids;
  std::lock_guard guard(lock_);
  // Holds are counted, so two overlapping writes of one setting bring it to 2; the first release
  // leaves 1, and the setting stays held until the second.
  for (const std::string& id : ids) ++holds_[id];
  return ids;
}

Json SentinelEngine::release_tavrin_write(const std::vector<std::string>& ids, bool adopt) {
  // The holds go on every path out, after the adoption: it runs while they stand.
  struct Release {
    SentinelEngine& engine;
    const std::vector<std::string>& ids;
    ~Release() {
      std::lock_guard guard(engine.lock_);
      for (const std::string& id : ids) {
        auto it = engine.holds_.find(id);
        if (it != engine.holds_.end() && --it->second <= 0) engine.holds_.erase(it);
      }
    }
  } release{*this, ids};
  // The adoption has let go of lock_ by the time the destructor above takes it.
  return adopt ? adopt_tavrin_change(ids) : adoption(true, {}, {}, "not_landed");
}

// Works in three steps: pick the watched ids under lock_, scan without it, then update and save
// under it again. With require_saved, which a keep uses, ok is also false if an unchanged baseline
// cannot be saved.
Json SentinelEngine::adopt_tavrin_change(const std::vector<std::string>& ids, bool require_saved) {
  std::vector<std::string> watched;
  {
    std::lock_guard guard(lock_);
    if (baseline_)
      for (const std::string& id : ids)
        if (baseline_->settings.contains(id)) add(watched, id);
    // With a baseline problem and none of the ids found, it cannot be told whether the setting was
    // missing from the baseline or lost with it, so a keep is refused.
    if (require_saved && !baseline_problem_.empty() && watched.empty())
      return adoption(false, {}, {}, "baseline_unreadable");
  }
  if (watched.empty()) return adoption(true, {}, {}, "not_in_baseline");

  std::vector<Json> rows;
  // A failed scan leaves rows empty, so each watched id lands in the branch that drops it: an
  // entry that can no longer be confirmed does not stay as the reference.
  try {
    rows = scan();
  } catch (...) {
    log(Level::warning, "sentinel: read-only scan failed while adopting Tavrin's own change: " +
                            core::text::error_text(std::current_exception()));
  }
  std::map<std::string, const Json*> live;
  for (const Json& row : rows)
    if (row.is_object() && row.contains("id") && row["id"].is_string())
      live[row["id"].get<std::string>()] = &row;

  std::vector<std::string> adopted, dropped;
  bool ok = true;
  {
    std::lock_guard guard(lock_);
    // lock_ was free during the scan, so the baseline and its entries are looked up afresh.
    if (!baseline_) return adoption(true, {}, {}, "no_baseline");
    for (const std::string& id : watched) {
      auto at = baseline_->settings.find(id);
      if (at == baseline_->settings.end()) continue;
      auto row = live.find(id);
      if (row == live.end() ||
          (row->second->contains("read_state") && (*row->second)["read_state"] == "unreadable")) {
        baseline_->settings.erase(id);
        dropped.push_back(id);
        continue;
      }
      Json entry = baseline_entry_of(*row->second);
      if (canon(entry) != canon(*at)) {
        *at = std::move(entry);
        adopted.push_back(id);
      }
    }
    if (adopted.empty() && dropped.empty()) {
      // A keep saves even without a change, because an earlier save may have failed and left the
      // disk behind the memory.
      ok = require_saved ? persist_baseline_locked() : true;
      return adoption(ok, {}, {}, "unchanged");
    }
    std::vector<std::string> changed = adopted;
    changed.insert(changed.end(), dropped.begin(), dropped.end());
    // The drift memory was made against the old value; if its keys stayed, a later drift to a
    // value alerted before could pass without a new alert.
    forget_setting_dedup_locked(changed);
    ok = persist_baseline_locked();
  }
  log(Level::info, "sentinel: baseline follows Tavrin's own change for " +
                       (adopted.empty() ? std::string("-") : joined(adopted)) +
                       (dropped.empty() ? std::string()
                                        : " (no longer watched until a refresh: " + joined(dropped) + ")"));
  if (!ok)
    warn_once(
        "baseline-adopt-write",
        "sentinel: the baseline could not be saved after Tavrin's own change; auto-restore is paused until "
        "it can be");
  return adoption(ok, adopted, dropped);
}

std::unique_ptr<cj::SentinelScope> SentinelEngine::tavrin_write(const std::vector<WatchTarget>& targets) {
  std::vector<std::string> ids;
  try {
    ids = hold_tavrin_write(targets);
  } catch (...) {
    log(Level::warning, "sentinel: could not hold settings for Tavrin's own change: " +
                            core::text::error_text(std::current_exception()));
    // A failed hold does not stop the write: the scope is then empty and does nothing on leaving.
    ids.clear();
  }
  return std::make_unique<WriteScope>(*this, std::move(ids));
}

std::unique_ptr<cj::SentinelScope> SentinelEngine::keep_current(const std::vector<WatchTarget>& targets) {
  std::vector<std::string> ids = hold_tavrin_write(targets);
  auto scope = std::make_unique<KeepScope>(*this, ids);  // releases on every path out
  Json adopted = adopt_tavrin_change(ids, true);
  // Unlike tavrin_write, a keep that cannot be saved fails here, and the scope's destructor then
  // releases the holds.
  if (!adopted.value("ok", false)) throw std::runtime_error(kKeepNotSaved);
  return scope;
}

// The caller holds lock_. False means the store is unreadable or the save failed; true also covers
// having nothing to forget.
bool SentinelEngine::forget_setting_dedup_locked(const std::vector<std::string>& ids) {
  if (alerts_problem_ == "io_error") return false;
  bool changed = false;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (std::find(ids.begin(), ids.end(), it->first) != ids.end()) {
      it = seen_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (Json& row : alerts_) {
    auto d = row.find("dedup");
    // Rows with a null or oddly shaped key are skipped before the setting id is read from it.
    if (d == row.end() || !d->is_array() || d->size() != 2 || !(*d)[0].is_string()) continue;
    if (std::find(ids.begin(), ids.end(), (*d)[0].get<std::string>()) != ids.end()) {
      *d = nullptr;
      changed = true;
    }
  }
  if (!changed) return true;
  if (!save_feed_locked()) {
    warn_once("alerts-write", "sentinel: could not persist the alert feed; alerts may not survive a restart");
    return false;
  }
  return true;
}

}  // namespace tavrin::protect::sentinel

/*
 * Undoes the changes one run kept and reports a row per setting. undo_run validates the list, asks
 * the busy check, takes the optimization lock and hands over to undo_changes, which works from the
 * last change to the first. For each change operation_rows compares the journals with the live
 * values; if something can be put back, the module's restore runs and operation_rows reads the
 * journals again for the outcome. Restart notes must be saved before that restore. Both passes
 * must keep the order of the settings, because their rows are merged by position.
 */
#include "protect/restore_undo.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/module.h"
#include "core/recovery_store.h"
#include "optimize/power_module.h"
#include "optimize/timer_resolution.h"
#include "protect/journal_replay.h"
#include "protect/restore_wording.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restore_everything {
// Its own namespace: a batch of the unity build holds the replay's helpers too.
namespace undo_steps {
namespace {

namespace cj = tavrin::core::change_journal;
namespace wp = tavrin::platform::winpath;

constexpr const char* kChangedAgain =
    "Tavrin changed this setting again after this run. Undo that change first, or use Restore everything on "
    "the Restore page.";
constexpr const char* kUnavailable = "This part of Tavrin is not available, so nothing was changed.";
constexpr const char* kBackBefore = "Already back to the value it had before this run.";

bool text_member(const Json& value, const char* name) {
  const auto it = value.find(name);
  return it != value.end() && it->is_string();
}

using Setting = std::pair<std::string, std::string>;  // (owner, key)

// Only the first 12 characters of the operation go into the id: operation "0123456789abcdef",
// owner "gpu" and key "hags" give "undo:0123456789ab:gpu:hags".
RestoreItem undo_row(const std::string& operation, const Setting& s, ItemState state, std::string detail) {
  const auto [group, label] = describe_setting(s.first, s.second);
  RestoreItem row = item("undo:" + operation.substr(0, 12) + ":" + s.first + ":" + s.second, "undo", group,
                         label, state, std::move(detail));
  row.owner = s.first;
  row.key = s.second;
  return row;
}

// Whether the power plan record lists `guid`; raises when it cannot be read.
bool plan_listed(const std::string& guid) {
  const Json record = optimize::power_module::load_record();
  // A record without a list of created schemes counts as listing none, so the plan copy is
  // reported as deleted and not as a failure.
  if (!record.is_object() || !record.contains("created_schemes") || !record["created_schemes"].is_array())
    return false;
  for (const Json& g : record["created_schemes"])
    if (g.is_string() && core::change_journal::values_equal(g, Json(guid))) return true;
  return false;
}

// The owner documents one call reads, each once.
class Documents {
 public:
  explicit Documents(std::string root) : root_(std::move(root)) {}
  // The owner's entries; raises when the document cannot be read.
  const Json& entries(const std::string& owner) {
    // The first call for an owner loads its journal and later ones use the copy, so one pass
    // judges all settings of an owner on the same document. A failed load stores nothing, and the
    // next setting tries again. The reference stays valid while more owners are added, because
    // std::map does not move its elements.
    auto it = docs_.find(owner);
    if (it == docs_.end()) {
      cj::Journal journal(owner, {}, wp::join(root_, owner + kJournalSuffix));
      journal.is_protected = true;
      const Json doc = journal.load();
      Json entries = doc.is_object() && doc.contains("entries") && doc["entries"].is_object()
                         ? doc["entries"]
                         : Json::object();
      it = docs_.emplace(owner, std::move(entries)).first;
    }
    return it->second;
  }

 private:
  std::string root_;
  std::map<std::string, Json> docs_;
};

// The intents of `operation` in a record: whether any, whether they are its
// last ones, and the value before the first of them.
struct OperationIntents {
  bool any = false;
  bool last = true;
  Json target;
};
// Walks the intents in recorded order. For A, A, B and operation A, the target is the value before
// the first A, and the B makes "last" false. A, B, A also ends with "last" false, because another
// intent splits them; B, A keeps it true.
OperationIntents intents_of(const Json& row, const std::string& operation) {
  OperationIntents out;
  if (!row.is_object() || !row.contains("intents") || !row["intents"].is_array()) return out;
  bool after = false;
  for (const Json& intent : row["intents"]) {
    const bool mine = intent.is_object() && intent.value("operation", Json()) == operation;
    if (mine) {
      if (!out.any) out.target = intent.value("before", Json());
      out.any = true;
      if (after) out.last = false;
    } else if (out.any) {
      after = true;
    }
  }
  if (after) out.last = false;
  return out;
}

// Turns each way of not getting a value into nullopt: no resources for the owner, no such key, no
// reader, or a reader that raises. The check then reports an unreadable row and the undo goes on.
std::optional<Json> read_current(const std::string& owner, const std::string& key, const Json& entries) {
  try {
    std::optional<cj::ResourceMap> resources = owner_resources(owner, entries);
    if (!resources) return std::nullopt;
    auto it = resources->find(key);
    if (it == resources->end() || !it->second.read) return std::nullopt;
    return it->second.read();
  } catch (...) {
    return std::nullopt;
  }
}

// One row per setting of one change: the check (no message) or the outcome
// after the module's restore.
std::vector<RestoreItem> operation_rows(Documents& docs, const std::string& operation,
                                        const std::vector<Setting>& settings,
                                        const std::optional<std::string>& message,
                                        const std::map<Setting, ItemState>& before,
                                        const IdentitySet& scoped) {
  // Each path through the loop adds exactly one row, so row i belongs to settings[i]. undo_changes
  // indexes both lists with the same i and would mix up settings otherwise.
  std::vector<RestoreItem> rows;
  for (const Setting& s : settings) {
    const auto& [owner, key] = s;
    auto row = [&](ItemState state, std::string detail) {
      return undo_row(operation, s, state, std::move(detail));
    };
    // Answered without a journal: the check asks whether the request is held now, and the outcome
    // rests on the module's success line, so that text must match the module's wording.
    if (key == "process_timer") {
      if (!message)
        rows.push_back(optimize::timer_resolution::timer_requested()
                           ? row(WOULD_RESTORE, "Tavrin will release its timer request.")
                           : row(ALREADY, "Already released."));
      else
        rows.push_back(
            message->find("[OK] Released Tavrin timer request") != std::string::npos
                ? row(RESTORED, "Released the timer request.")
                : row(FAILED, "The timer request could not be released. Quitting Tavrin releases it."));
      continue;
    }
    if (key.starts_with("created_scheme:")) {
      const std::string guid = key.substr(15);
      bool listed = false;
      try {
        listed = plan_listed(guid);
      } catch (...) {
        rows.push_back(row(FAILED, "The record of power plans Tavrin created could not be read."));
        continue;
      }
      // The message only tells check from outcome here. Success is judged by the power plan
      // record: an id still listed after the restore is a failure, whatever the module said.
      if (!message)
        rows.push_back(listed ? row(WOULD_RESTORE, "Tavrin will delete the power plan copy this run created.")
                              : row(ALREADY, "Already deleted."));
      else
        rows.push_back(listed ? row(FAILED, "Tavrin could not delete the power plan copy this run created.")
                              : row(RESTORED, "Deleted the power plan copy this run created."));
      continue;
    }
    const Json* entries = nullptr;
    try {
      entries = &docs.entries(owner);
    } catch (const std::exception& e) {
      rows.push_back(row(FAILED, "The saved record could not be read (" + short_text(e) + ")."));
      continue;
    }
    const Json record = entries->contains(key) ? (*entries)[key] : Json(nullptr);
    const OperationIntents mine = intents_of(record, operation);
    const bool restart = restart_scoped(owner, key, scoped);
    // The order of the tests decides the row. A later operation is ruled out before the live value
    // is read, and a value equal to the target counts as already back before ownership is asked.
    // For a journaled setting, only a value that owned() accepts gives WOULD_RESTORE, the state
    // that lets undo_changes call the module.
    if (!message) {
      if (!mine.any) {
        rows.push_back(row(ALREADY, "Already undone."));
        continue;
      }
      if (!mine.last) {
        rows.push_back(row(FAILED, kChangedAgain));
        continue;
      }
      const std::optional<Json> current = read_current(owner, key, *entries);
      if (!current) {
        rows.push_back(row(FAILED, UNREADABLE));
      } else if (cj::values_equal(*current, mine.target)) {
        rows.push_back(row(ALREADY, kBackBefore));
      } else if (cj::owned(record, *current)) {
        RestoreItem r = row(WOULD_RESTORE, restore_words(owner, key, mine.target).first +
                                               (restart ? " Takes effect after a restart." : ""));
        r.reboot = restart;
        rows.push_back(std::move(r));
      } else {
        RestoreItem r = row(CHANGED, CHANGED_TEXT);
        r.now = describe(*current);
        rows.push_back(std::move(r));
      }
      continue;
    }
    // After the restore, an entry with no intents of this operation counts as success, without a
    // look at the message. A setting the check found already back stays ALREADY, so the report
    // claims no work that was not done.
    if (!mine.any) {
      const auto was = before.find(s);
      if (was != before.end() && was->second == ALREADY) {
        rows.push_back(row(ALREADY, kBackBefore));
      } else if (restart) {
        RestoreItem r = row(PENDING_REBOOT, "Restored. Takes effect after you restart the PC.");
        r.reboot = true;
        rows.push_back(std::move(r));
      } else {
        rows.push_back(row(RESTORED, "Restored."));
      }
      continue;
    }
    // Intents are still recorded, so the undo did not finish here. The module's reason is
    // lowercased and searched for known phrases; other wording ends in the general sentence with
    // the reason in brackets.
    const std::string reason = failure_text(*message, key);
    std::string folded = reason;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (folded.find("changed outside") != std::string::npos)
      rows.push_back(row(CHANGED, CHANGED_TEXT));
    else if (folded.find("later operation") != std::string::npos)
      rows.push_back(row(FAILED, kChangedAgain));
    else if (folded.find("unreadable") != std::string::npos)
      rows.push_back(row(FAILED, UNREADABLE));
    else
      rows.push_back(row(FAILED, "Tavrin could not restore it (" + reason + ")."));
  }
  return rows;
}

// Needs a change that passed valid_changes, since the members are read without a check.
std::vector<Setting> settings_of(const Json& change) {
  std::vector<Setting> out;
  for (const Json& s : change["settings"])
    out.emplace_back(s["owner"].get<std::string>(), s["key"].get<std::string>());
  return out;
}

// Runs while undo_run holds OPTIMIZE_LOCK. A change that stops early still adds its rows and lets
// the next one run.
std::vector<RestoreItem> undo_changes(const Json& changes, const optimize::ModuleTable& modules,
                                      bool dry_run) {
  std::string root;
  try {
    root = core::recovery_store::directory(false);
  } catch (...) {
    RestoreItem row = store_problem(std::current_exception());
    row.id = "undo:store";
    row.source = "undo";
    return {row};
  }
  const IdentitySet scoped = boot_scoped_identities();
  RestartIntent intent(root);
  std::vector<RestoreItem> rows;
  // A change can be undone only while its intents are the last in the record. If the first change
  // took a value from 1 to 2 and the second from 2 to 3, undoing the second leaves 2 and makes the
  // first one's intents the last again.
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    const std::string operation = (*change)["operation"].get<std::string>();
    const std::string module_key = (*change)["module"].get<std::string>();
    const std::vector<Setting> settings = settings_of(*change);
    // New for each change, since the restore before it may have rewritten the same owner's
    // journal.
    Documents docs(root);
    std::vector<RestoreItem> check = operation_rows(docs, operation, settings, std::nullopt, {}, scoped);
    auto add = [&rows](std::vector<RestoreItem> more) {
      for (RestoreItem& r : more) rows.push_back(std::move(r));
    };
    if (dry_run) {
      add(std::move(check));
      continue;
    }
    const std::shared_ptr<core::Module> module = modules.find(module_key);
    if (!module) {
      for (RestoreItem& r : check) {
        r.state = FAILED;
        r.detail = kUnavailable;
        r.reboot = false;
        r.now.reset();
      }
      add(std::move(check));
      continue;
    }
    if (std::none_of(check.begin(), check.end(),
                     [](const RestoreItem& r) { return r.state == WOULD_RESTORE; })) {
      add(std::move(check));
      continue;
    }
    std::string noted;
    // Only settings that will be restored and need a restart are noted. The first failure ends the
    // loop; an empty text can stand for success because short_text falls back to the error's type
    // name.
    for (std::size_t i = 0; i < check.size() && noted.empty(); ++i) {
      if (check[i].state != WOULD_RESTORE || !restart_scoped(settings[i].first, settings[i].second, scoped))
        continue;
      try {
        intent.note(settings[i].first, settings[i].second, check[i].label);
      } catch (const std::exception& e) {
        noted = short_text(e);
      }
    }
    // One failed note holds back the whole change, also its settings that need no restart, because
    // the module is asked to restore the operation in one call.
    if (!noted.empty()) {
      for (RestoreItem& r : check)
        if (r.state == WOULD_RESTORE) {
          r.state = FAILED;
          r.reboot = false;
          r.detail = "Tavrin could not save that this takes effect only after a restart (" + noted +
                     "), so nothing was changed.";
        }
      add(std::move(check));
      continue;
    }
    std::string message;
    try {
      // An exception becomes a message with the modules' failure marker, so failure_text can take
      // the reason out of it below.
      message = module->restore(Json{{"_operation", operation}}).message;
    } catch (const std::exception& e) {
      message = "[FAILED] " + short_text(e);
    }
    std::map<Setting, ItemState> before;
    for (std::size_t i = 0; i < check.size(); ++i) before[settings[i]] = check[i].state;
    // The first set of documents still holds the entries from before the restore, so the outcome
    // needs a new one.
    Documents again(root);
    std::vector<RestoreItem> after = operation_rows(again, operation, settings, message, before, scoped);
    for (std::size_t i = 0; i < check.size(); ++i) {
      const ItemState was = check[i].state;
      const ItemState now = after[i].state;
      // A setting that was not due to be restored keeps its check row unless the outcome says it
      // was put back. So a changed_since row keeps its current value, and "Already undone." is not
      // replaced by a less exact sentence. A WOULD_RESTORE row always gives way to the outcome.
      const bool keep_check =
          (was == CHANGED || was == FAILED || was == ALREADY) && now != RESTORED && now != PENDING_REBOOT;
      rows.push_back(keep_check ? std::move(check[i]) : std::move(after[i]));
    }
  }
  return rows;
}

}  // namespace
}  // namespace undo_steps

// Types are tested before values are read, so undo_changes can use the members directly. An empty
// list is valid, and so is a change without settings.
bool valid_changes(const Json& changes) {
  if (!changes.is_array() || changes.size() > MAX_UNDO_CHANGES) return false;
  for (const Json& change : changes) {
    if (!change.is_object() || !undo_steps::text_member(change, "module") ||
        !undo_steps::text_member(change, "operation") ||
        change["operation"].get_ref<const std::string&>().empty())
      return false;
    const auto settings = change.find("settings");
    if (settings == change.end() || !settings->is_array()) return false;
    for (const Json& s : *settings)
      if (!s.is_object() || !undo_steps::text_member(s, "owner") || !undo_steps::text_member(s, "key"))
        return false;
  }
  return true;
}

// An invalid list gives one failed row; a busy application or a held lock gives a refusal without
// rows. No module has been called in these cases.
RestoreResult undo_run(const Json& changes, const optimize::ModuleTable& modules, bool dry_run,
                       const std::optional<ApplicationAdapter>& application) {
  static const char* kReason = "smart_optimize_undo";
  if (!valid_changes(changes))
    return result({item("undo:record", "undo", "Smart Optimize", "Changes this run kept", FAILED,
                        "The record of this run's changes is not valid, so nothing was changed.")},
                  dry_run, "", kReason);
  if (std::string busy = busy_reason(application); !busy.empty()) return result({}, dry_run, busy, kReason);
  std::vector<RestoreItem> rows;
  {
    core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
    if (!optimize.owns_lock()) return result({}, dry_run, OPTIMIZE_BUSY, kReason);
    rows = undo_steps::undo_changes(changes, modules, dry_run);
  }
  return result(rows, dry_run, "", kReason);
}

}  // namespace tavrin::protect::restore_everything

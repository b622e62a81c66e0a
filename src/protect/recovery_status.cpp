/*
 * Builds a read-only inventory of recovery records that are still stored, so a caller can tell
 * whether earlier changes await a restore or a review. The snapshot finds the protected store's
 * root, then runs one reader per owner journal, one for created power plans and two for process
 * receipts. A reader returns null for nothing to report, a row for what it found, or throws, and a
 * throw becomes an "unreadable" row. The readers share only that root path and the process
 * coordinator.
 */
#include "protect/recovery_status.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/feature_journal.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "process/process_ownership.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_wording.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::recovery_status {
namespace {

namespace wp = tavrin::platform::winpath;
namespace cj = tavrin::core::change_journal;

// Bounds both the file read and the JSON parse of the power record: 4 * 1024 * 1024 bytes.
constexpr std::size_t kMaxRecordBytes = 4194304;

Json unreadable(const std::string& section, const std::string& label, const std::string& reason) {
  return Json{{"section", section}, {"label", label}, {"state", "unreadable"}, {"reason", reason}};
}

// The saved-changes row of one owner's journal, or null when it holds none.
Json owner_section(const std::string& root, const std::string& owner) {
  const std::string path = wp::join(root, owner + "_owned_changes.json");
  // Null means no row: an absent journal and one without entries look the same to the caller.
  if (!recovery_catalog::exists(path)) return nullptr;
  // Comes before the load, so an exception here keeps the journal from being parsed and its text
  // becomes the row's reason.
  core::recovery_store::validate_file(path);
  cj::Journal journal(owner, {}, path);
  journal.is_protected = true;
  const Json doc = journal.load();
  const Json& entries = doc["entries"];
  if (entries.empty()) return nullptr;
  std::size_t unverified = 0;
  for (const auto& [key, row] : entries.items()) {
    (void)key;
    // The type is tested before get<bool>(), which throws on a non-boolean and would make the
    // whole section unreadable. Three entries, one with "pending" true and one with "pending" 1,
    // give 3 owned and 1 unverified.
    if (row.is_object() && row.contains("pending") && row["pending"].is_boolean() &&
        row["pending"].get<bool>())
      ++unverified;
  }
  return Json{{"section", owner},
              {"label", restore_everything::section_heading(owner)},
              {"owned_changes", entries.size()},
              {"unverified_changes", unverified},
              {"state", "saved_changes"}};
}

// The power plan copies the power section created: each is an intent until a
// restore deletes it.
Json power_section(const std::string& root) {
  const std::string path = wp::join(root, kPowerRecord);
  if (!recovery_catalog::exists(path)) return nullptr;
  core::recovery_store::validate_file(path);
  std::string text;
  try {
    text = core::safe_delete::read_file_within(path, root, std::nullopt, kMaxRecordBytes);
  } catch (const std::invalid_argument&) {
    // Only invalid_argument is reworded; other exceptions keep their own text as the reason.
    throw std::runtime_error("Power recovery record exceeds its size limit");
  }
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = kMaxRecordBytes;
  const core::JsonReadResult read = core::parse_json(text, doc, options);
  if (!read.ok) throw std::runtime_error("Power recovery record is not valid JSON (" + read.reason + ")");
  // A missing or wrongly typed list is an error, so a damaged record is never taken for one with
  // no plan copies. Only a real empty array yields no row.
  if (!doc.is_object() || !doc.contains("created_schemes") || !doc["created_schemes"].is_array())
    throw std::runtime_error("Invalid created-scheme inventory");
  const std::size_t plans = doc["created_schemes"].size();
  if (plans == 0) return nullptr;
  return Json{{"section", "power"},
              {"label", restore_everything::PLAN_COPY_LABEL},
              {"owned_changes", plans},
              {"unverified_changes", plans},
              {"state", "creation_intents"}};
}

// The receipts of owned process changes (pauses, or temporary priorities and
// affinities) still stored: those a confirmation must settle wait for review.
Json process_section(const char* section, const char* label,
                     const process::process_ownership::PendingAnswer& a) {
  // Must precede the empty test: a failed read with no receipts would otherwise pass as nothing
  // pending.
  if (!a.ok) throw std::runtime_error(a.reason.empty() ? "Process receipts could not be read" : a.reason);
  if (a.pending.empty()) return nullptr;
  std::size_t review = 0;
  // A missing flag counts as false, but value() throws if the row is not an object or the flag is
  // not a boolean, which makes the section unreadable.
  for (const Json& row : a.pending)
    if (row.value("confirmation_required", false)) ++review;
  return Json{{"section", section},
              {"label", label},
              {"owned_changes", a.pending.size()},
              {"unverified_changes", review},
              {"state", "process_receipts"}};
}

}  // namespace

const std::vector<std::string>& OWNERS() {
  // Built once, on the first call, and returned by reference. The order here is the order of the
  // rows in the inventory.
  static const std::vector<std::string> owners = [] {
    std::vector<std::string> out = {"cpu",          "cpu_bcd",  "gpu",      "os",           "power",
                                    "network",      "storage",  "input",    "audio",        "advanced",
                                    "game_runtime", "sentinel", "pristine", "restore_point"};
    out.insert(out.end(), core::feature_journal::OWNERS.begin(), core::feature_journal::OWNERS.end());
    out.push_back("device_apps");
    return out;
  }();
  return owners;
}

Json to_json(const RecoveryInventory& inventory) {
  Json out = Json::object();
  out["ok"] = inventory.ok;
  // Set to an array first so that an inventory without sections gives [] and not null.
  out["sections"] = Json::array();
  for (const Json& s : inventory.sections) out["sections"].push_back(s);
  out["needs_review"] = inventory.needs_review;
  out["message"] = inventory.message;
  return out;
}

// Without a root nothing can be read, so the result keeps no sections and asks for review, since
// pending changes cannot be ruled out.
RecoveryInventory snapshot() {
  RecoveryInventory inventory;
  std::string root;
  try {
    root = core::recovery_store::directory(false);
  } catch (const std::exception& e) {
    inventory.needs_review = true;
    inventory.message = std::string(kUnreadablePrefix) + e.what();
    return inventory;
  } catch (...) {
    inventory.needs_review = true;
    inventory.message = std::string(kUnreadablePrefix) + "unknown error";
    return inventory;
  }
  // Each reader has its own catch, so one damaged record costs one row and the rest are still
  // listed.
  auto add = [&](const std::string& section, const std::string& label, const auto& read) {
    try {
      Json row = read();
      if (!row.is_null()) inventory.sections.push_back(std::move(row));
    } catch (const std::exception& e) {
      inventory.sections.push_back(unreadable(section, label, e.what()));
    } catch (...) {
      inventory.sections.push_back(unreadable(section, label, "unknown error"));
    }
  };
  for (const std::string& owner : OWNERS())
    add(owner, restore_everything::section_heading(owner), [&] { return owner_section(root, owner); });
  // "power" can appear twice, once for its journal and once for plan copies; label and state tell
  // them apart.
  add("power", restore_everything::PLAN_COPY_LABEL, [&] { return power_section(root); });
  namespace po = process::process_ownership;
  // The coordinator is asked inside the lambda so that an exception from it is caught by add.
  add(kSuspensionsSection, kSuspensionsLabel,
      [&] { return process_section(kSuspensionsSection, kSuspensionsLabel, po::COORDINATOR.pending()); });
  add(kSettingsSection, kSettingsLabel,
      [&] { return process_section(kSettingsSection, kSettingsLabel, po::COORDINATOR.settings_pending()); });
  // True means the store was located, even if some rows are unreadable; those rows also count
  // towards needs_review.
  inventory.ok = true;
  inventory.needs_review = !inventory.sections.empty();
  inventory.message = kMessage;
  return inventory;
}

}  // namespace tavrin::protect::recovery_status

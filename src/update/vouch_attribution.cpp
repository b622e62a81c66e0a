#include "update/vouch_attribution.h"

#include <exception>
#include <map>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "core/feature_journal.h"
#include "core/recovery_store.h"
#include "protect/journal_replay.h"
#include "protect/restore_wording.h"

namespace tavrin::update::vouch_attribution {

namespace {

// The longest error text a fingerprint's reason quotes.
constexpr std::size_t kReasonDetailMax = 160;

Json failed_fingerprint(std::string reason) { return Json{{"ok", false}, {"reason", std::move(reason)}}; }

std::string change_label(const std::string& owner, const std::string& key) {
  auto [group, label] = protect::restore_everything::describe_setting(owner, key);
  if (group.empty() || group == label) return label;
  return group + ": " + label;
}

bool entry_verified(const Json& row) {
  const auto it = row.find("pending");
  return !(it != row.end() && it->is_boolean() && it->get<bool>());
}

// Cut to at most `n` bytes without splitting a UTF-8 sequence.
std::string cut_text(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string canonical_digest(const Json& value) {
  core::JsonWriteOptions options = core::JsonWriteOptions::compact_form();
  options.sort_keys = true;
  options.ensure_ascii = true;
  options.allow_nan = true;
  core::JsonWriteResult written = core::dump_json(value, options);
  // Every value a document can hold is written; anything else digests by its
  // plain text form, as the stored digests were made.
  const std::string text =
      written.ok ? written.text : value.dump(-1, ' ', true, Json::error_handler_t::replace);
  return core::feature_journal::sha256_hex(text);
}

Json current_changes() noexcept {
  try {
    const std::string root = core::recovery_store::directory(false);
    protect::restore_everything::JournalDocuments documents =
        protect::restore_everything::journal_documents(root);
    if (!documents.problems.empty()) return failed_fingerprint(kPartUnreadable);
    std::map<std::string, Json> changes;
    for (const auto& [owner, document] : documents.documents) {
      if (owner == kRestorePointOwner) continue;
      const Json* entries = nullptr;
      if (document.is_object()) {
        const auto it = document.find("entries");
        if (it != document.end()) entries = &*it;
      }
      if (!entries || entries->is_null()) continue;
      if (!entries->is_object()) return failed_fingerprint(kEntryUnreadable);
      for (const auto& [key, row] : entries->items()) {
        if (!row.is_object()) return failed_fingerprint(kEntryUnreadable);
        const auto expected = row.find("expected");
        changes[owner + "/" + key] =
            Json{{"label", change_label(owner, key)},
                 {"value", canonical_digest(expected == row.end() ? Json() : *expected)},
                 {"verified", entry_verified(row)}};
      }
    }
    Json by_id = Json::object();
    Json digested = Json::object();
    for (auto& [id, entry] : changes) {
      std::string value = entry["value"].get<std::string>();
      if (!entry["verified"].get<bool>()) value += "?";
      digested[id] = std::move(value);
      by_id[id] = std::move(entry);
    }
    return Json{{"ok", true}, {"digest", canonical_digest(digested)}, {"changes", std::move(by_id)}};
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.empty()) text = typeid(e).name();
    return failed_fingerprint("Tavrin's change record could not be read (" +
                              cut_text(text, kReasonDetailMax) + ")");
  } catch (...) {
    return failed_fingerprint("Tavrin's change record could not be read (unknown error)");
  }
}

std::vector<CreditedChange> credited(const Json& before, const Json& after) noexcept {
  std::vector<CreditedChange> out;
  try {
    if (!after.is_object()) return out;
    std::map<std::string, const Json*> ordered;
    for (const auto& [id, entry] : after.items()) ordered[id] = &entry;
    for (const auto& [id, entry_ptr] : ordered) {
      const Json& entry = *entry_ptr;
      if (!entry.is_object()) continue;
      const auto verified = entry.find("verified");
      if (verified == entry.end() || !verified->is_boolean() || !verified->get<bool>()) continue;
      const auto value = entry.find("value");
      const Json after_value = value == entry.end() ? Json() : *value;
      if (before.is_object()) {
        const auto prior = before.find(id);
        if (prior != before.end() && prior->is_object()) {
          const auto prior_value = prior->find("value");
          if ((prior_value == prior->end() ? Json() : *prior_value) == after_value) continue;
        }
      }
      const auto label = entry.find("label");
      std::string label_text;
      if (label != entry.end() && label->is_string()) label_text = label->get<std::string>();
      if (label_text.empty()) label_text = id;
      out.push_back(
          {id, after_value.is_string() ? after_value.get<std::string>() : after_value.dump(), label_text});
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

std::optional<std::string> credit_id(const std::vector<CreditedChange>& items) {
  if (items.empty()) return std::nullopt;
  Json pairs = Json::array();
  for (const CreditedChange& c : items) pairs.push_back(Json::array({c.id, c.value}));
  return canonical_digest(pairs);
}

}  // namespace tavrin::update::vouch_attribution

/*
 * Offers and carries out the user's choice for a setting that changed after Tavrin changed it:
 * keep it and forget the record, or put the original back. listing() gathers the rows that carry
 * choices, each with a target and a token, a hash of the state the user saw. keep() and put_back()
 * both run choose(), which checks the shape of the target and token, enters the exclusive section
 * and dispatches by record type. A journal row is found and judged again, and its token is
 * compared before the journal is opened and again in the test given to it. The older launch
 * smoothness and hosts records hand the token to their own modules.
 */
#include "protect/recovery_choices.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/changegate.h"
#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/module.h"
#include "core/recovery_store.h"
#include "game/config_tuner.h"
#include "game/launch_smoothness.h"
#include "net/hosts_file.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_wording.h"
#include "protect/store_replays.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::recovery_choices {
namespace {

namespace re = tavrin::protect::restore_everything;
namespace rc = tavrin::protect::recovery_catalog;
namespace cj = tavrin::core::change_journal;
namespace fj = tavrin::core::feature_journal;
namespace ct = tavrin::game::config_tuner;
namespace ls = tavrin::game::launch_smoothness;
namespace net = tavrin::net::network;
namespace wp = tavrin::platform::winpath;

constexpr const char* kNotUnderstood =
    "Tavrin did not understand which setting you chose, so nothing was changed.";
constexpr const char* kNoRecord = "Tavrin has no record of this setting any more, so nothing was changed.";
constexpr const char* kNotChangedSince =
    "This setting is not one you changed after Tavrin changed it now, so nothing was changed.";
constexpr const char* kChangedSinceLooked =
    "This setting changed since you looked, so nothing was changed. Check it again.";
constexpr const char* kNoProof = "Tavrin cannot prove the original value, so nothing was changed.";
constexpr const char* kHostsProof =
    "Tavrin cannot prove its saved copy of the original hosts file (it is missing or changed), so it will "
    "not "
    "put it back.";
constexpr const char* kGameProof =
    "Tavrin cannot prove this setting's original value from its verified backup of the game's settings "
    "file, so it will not put it back.";
constexpr const char* kDamagedSmoothness =
    "Tavrin's older record is damaged, so there is no original to put back.";
constexpr const char* kSmoothnessKeep =
    "Tavrin will keep this setting as it is now and forget its older original for this setting. Other "
    "unresolved originals stay in Recovery. Launch smoothness can be used again after every field is "
    "resolved.";
constexpr const char* kHostsKeep =
    "Tavrin will keep your hosts file as it is now and move its copy of your original hosts file "
    "(hosts.tavrin-backup) to a Tavrin folder in your Documents, so you still have it. The ad and malware "
    "block list can then be used again.";
constexpr const char* kHostsPutBack =
    "Tavrin will replace your current hosts file with the one you had before an earlier version of Tavrin "
    "added its block list. It first saves a copy of your current hosts file in its protected recovery "
    "folder, so nothing you have now is lost.";

// The sorted ranges of printable code points, generated from UnicodeData.txt.
struct Range {
  // Both ends belong to the range.
  std::uint32_t first, last;
};
// The ranges must be in ascending order and must not overlap, because printable() looks at just
// one of them.
constexpr Range kPrintable[] = {
#include "printable_table.inc"
};

bool printable(std::uint32_t cp) {
  const Range* end = std::end(kPrintable);
  // Finds the first range that starts after cp, so the one before it is the only range that can
  // hold cp. With ranges 10-20 and 30-40, the value 25 lands on the second, steps back to 10-20
  // and fails the test against 20.
  const Range* at = std::upper_bound(std::begin(kPrintable), end, cp,
                                     [](std::uint32_t v, const Range& r) { return v < r.first; });
  // The value lies below the first range; stepping back from here would leave the array.
  if (at == std::begin(kPrintable)) return false;
  --at;
  return cp <= at->last;
}

// Decodes one UTF-8 sequence at `i`; false for anything that is not strict UTF-8.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller guarantees that i is below s.size(), since the lead byte is read without a check.
  // On false, i has not moved, but cp may hold a partial value.
  const unsigned char c = b(i);
  std::size_t n = 0;
  if (c < 0x80) {
    cp = c;
    n = 1;
  } else if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    n = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    n = 3;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07;
    n = 4;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text is refused before its continuation bytes are read.
  if (i + n > s.size()) return false;
  // Each continuation byte adds six bits. For E2 82 AC the lead byte leaves 2, the next makes 0x82
  // and the last makes 0x20AC.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The smallest value allowed for each length, indexed by n, refuses overlong forms: C0 80
  // decodes to 0 with n = 2, which is below 0x80. Surrogates and values above 0x10FFFF are refused
  // as well.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += n;
  return true;
}

// Object keys are unique, so an equal count together with every name being present leaves no room
// for an unexpected member. The names passed in must be distinct.
bool exact_members(const Json& value, std::initializer_list<const char*> names) {
  if (value.size() != names.size()) return false;
  for (const char* n : names)
    if (!value.contains(n)) return false;
  return true;
}

bool string_member(const Json& value, const char* name) {
  const auto it = value.find(name);
  return it != value.end() && it->is_string();
}

// ---- The exclusive section ---------------------------------------------------------------------

// Runs `body` in the exclusive section; the busy or lock sentence when it cannot be entered.
std::string exclusive(const std::optional<ApplicationAdapter>& application,
                      const std::function<void()>& body) {
  if (std::string busy = re::busy_reason(application); !busy.empty()) return busy;
  // OPTIMIZE_LOCK is taken before the recovery lock, and the guards release in the reverse order,
  // also when `body` throws. Both are only tried, so a busy section returns a sentence instead of
  // waiting.
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) return re::OPTIMIZE_BUSY;
  core::TryLockGuard recovery(rc::LOCK);
  if (!recovery.owns_lock()) return re::RECOVERY_BUSY;
  body();
  // An empty string means that `body` ran, not that it succeeded; its outcome travels through the
  // variables it captures.
  return "";
}

ChoiceResult refused(std::string message) { return {false, "refused", std::move(message), std::nullopt}; }
// Used when the exclusive section could not be entered, so the choice itself was never judged;
// `refused` is the answer to a choice that was looked at.
ChoiceResult waiting(std::string message) { return {false, "waiting", std::move(message), std::nullopt}; }

// ---- Proof of a prior ----------------------------------------------------------------------------

// The reason a prior cannot be proven, or nullopt when it can.
std::optional<std::string> unproven(const std::string& owner, const std::string& key, const Json& prior) {
  // The state is compared as JSON, so a missing state or one that is not a string is simply
  // unequal and does not throw.
  if (owner == net::HOSTS_RECORD_OWNER && prior.is_object() && prior.value("state", Json()) == "file") {
    try {
      if (!string_member(prior, "sha256")) return kHostsProof;
      (void)fj::load_backup(prior["sha256"].get<std::string>());
      // Loading the backup by its recorded hash is the whole proof here, so its content is
      // dropped. Any exception counts as no proof.
      return std::nullopt;
    } catch (...) {
      return kHostsProof;
    }
  }
  // For other owners this function raises no objection; put_back_journal still requires the row's
  // own put_back flag.
  if (owner != "game_config") return std::nullopt;
  try {
    const std::optional<ct::RecordKey> parts = ct::parse_record_key(key);
    if (!parts) return kGameProof;
    const ct::TitleSpec* spec = ct::title_spec(parts->title);
    if (!spec) return kGameProof;
    // The journal's prior is checked against a second source: the file record names the backup by
    // hash, and the setting is read again from that backup's text.
    const Json record = ct::file_record(parts->file_key);
    if (!record.is_object() || !string_member(record, "before_sha256")) return kGameProof;
    const std::string raw = fj::load_backup(record["before_sha256"].get<std::string>());
    const auto values = ct::read_settings(raw, *spec, {parts->setting});
    const auto found = values.find(parts->setting);
    const std::optional<std::string> there = found == values.end() ? std::nullopt : found->second;
    if (!prior.is_object()) return kGameProof;
    const Json state = prior.value("state", Json());
    // An "absent" prior is proven only if the backup lacks the setting, and a "value" prior only
    // if the texts are equal as strings, so a recorded "1" is not proven by a backup that reads
    // "1.0".
    if (state == "absent") return there ? std::optional<std::string>(kGameProof) : std::nullopt;
    if (state == "value" && string_member(prior, "value") && there == prior["value"].get<std::string>())
      return std::nullopt;
    return kGameProof;
  } catch (...) {
    return kGameProof;
  }
}

bool hosts_file_prior(const std::string& owner, const Json& prior) {
  return owner == net::HOSTS_RECORD_OWNER && prior.is_object() && prior.value("state", Json()) == "file";
}

// ---- Finding a journal row ---------------------------------------------------------------------

struct Found {
  // Holds copies, because the documents and rows that find_row looks through are local to it.
  std::string root;
  Json entries;  // the owner's recorded entries
  RestoreItem row;
};

// The judged row of (owner, key), or the refusal.
std::variant<Found, ChoiceResult> find_row(const std::string& owner, const std::string& key) {
  std::string root;
  re::JournalDocuments documents;
  // A store that cannot be opened or read becomes a refusal with the store's own explanation, so
  // the caller sees no exception from this step.
  try {
    root = core::recovery_store::directory(false);
    documents = re::journal_documents(root);
  } catch (...) {
    return refused(re::store_problem(std::current_exception()).detail);
  }
  const auto doc = std::find_if(documents.documents.begin(), documents.documents.end(),
                                [&](const auto& d) { return d.first == owner; });
  if (doc == documents.documents.end()) return refused(kNoRecord);
  const Json& document = doc->second;
  if (!document.is_object() || !document.contains("entries") || !document["entries"].is_object() ||
      !document["entries"].contains(key))
    return refused(kNoRecord);
  // The context below keeps a pointer to this object, so it must live until the replay has
  // returned.
  re::RestartIntent intent(root);
  re::RestartContext restart{re::boot_scoped_identities(), &intent};
  re::Simulated simulated;
  // The documents of all owners are replayed, not just this one, so the row is judged by the same
  // call that listing() makes.
  const std::vector<RestoreItem> rows =
      re::replay_journals(root, documents.documents, true, restart, {}, &simulated);
  const std::string id = "journal:" + owner + ":" + key;
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const RestoreItem& r) { return r.id == id; });
  if (row == rows.end()) return refused(kNotChangedSince);
  // Only a row that is still in the changed state and still carries choices goes on. keep_journal
  // and put_back_journal rely on this when they dereference `choices` without a test.
  if (row->state != re::CHANGED || !row->choices) {
    return refused(row->detail.empty() ? std::string(kNotChangedSince)
                                       : std::string(kNotChangedSince) + " " + row->detail);
  }
  return Found{root, document["entries"], *row};
}

cj::Journal open_journal(const Found& found, const std::string& owner) {
  // Where the owner has no resource map, the journal is opened on an empty one.
  std::optional<cj::ResourceMap> resources = re::owner_resources(owner, found.entries);
  cj::Journal journal(owner, resources ? *resources : cj::ResourceMap{},
                      wp::join(found.root, owner + re::kJournalSuffix));
  journal.is_protected = true;
  return journal;
}

// The confirmation test run under the journal's lock: the token of the live
// value and the prior the journal holds now.
cj::Precondition confirmation(cj::Journal& journal, const std::string& key, const std::string& given) {
  // The test refers to the journal, so it must not outlive it; the key and the token are copied.
  return [&journal, key, given](const Json& current) {
    // The document is read again when the test runs, so a prior replaced since find_row no longer
    // matches. A record that is gone fails the test.
    const cj::JournalDocument doc = journal.document();
    const cj::JournalEntry* entry = doc.find(key);
    if (!entry || !entry->row) return false;
    // The object must have the same two members as the one journal_choices hashes, or no token
    // would ever match.
    return token(Json{{"current", current}, {"prior", entry->row->prior}}) == given;
  };
}

// The after-change cleanup: never fails.
void cleanup(const std::string& owner, const std::string& key, const ConfigRestored& on_config_restored) {
  try {
    // Only the feature journal's owners have backups and config records to tidy, so a choice for
    // another owner ends here.
    if (std::find(fj::OWNERS.begin(), fj::OWNERS.end(), owner) == fj::OWNERS.end()) return;
    if (owner == "game_config") {
      if (const std::optional<ct::RecordKey> parts = ct::parse_record_key(key)) {
        std::vector<std::string> left;
        try {
          const Json entries = fj::entries("game_config");
          if (entries.is_object())
            for (const auto& [k, v] : entries.items()) {
              (void)v;
              left.push_back(k);
            }
        } catch (...) {
          left.clear();
        }
        // One settings file can hold several recorded settings, so it is marked restored only when
        // no remaining key names it.
        const bool file_named = std::any_of(left.begin(), left.end(), [&](const std::string& k) {
          const std::optional<ct::RecordKey> p = ct::parse_record_key(k);
          return p && p->file_key == parts->file_key;
        });
        if (!file_named) {
          try {
            const Json record = ct::file_record(parts->file_key);
            if (record.is_object() && !record.empty()) ct::mark_restored(parts->file_key, record);
          } catch (...) {
          }
        }
        // The separator is part of the prefix, so a remaining key of title "abc" does not count
        // for title "ab". The callback concerns the whole title and waits until none of its
        // records is left.
        const std::string prefix = parts->title + "|";
        const bool title_left = std::any_of(left.begin(), left.end(),
                                            [&](const std::string& k) { return k.starts_with(prefix); });
        if (on_config_restored && !title_left) {
          try {
            on_config_restored(parts->title, Json{{"ok", true}});
          } catch (...) {
          }
        }
      }
    }
    (void)fj::prune_backups();
  } catch (...) {
    // the cleanup never fails the choice
  }
}

// ---- The journal choices -----------------------------------------------------------------------

ChoiceResult keep_journal(const std::string& owner, const std::string& key, const std::string& given) {
  auto located = find_row(owner, key);
  if (auto* r = std::get_if<ChoiceResult>(&located)) return *r;
  const Found& found = std::get<Found>(located);
  // This first comparison uses the row just judged and gives the user the plain sentence. The test
  // passed to forget() covers a change that happens after it.
  if (found.row.choices->value("current", Json()) != given) return refused(kChangedSinceLooked);
  cj::Journal journal = open_journal(found, owner);
  std::optional<std::string> exported;
  // Saves the original hosts file for the user, since forgetting the record gives up the claim on
  // the stored backup. It does nothing for other priors, so `exported` then stays empty; a failure
  // is reported by throwing.
  const auto preserve = [&] {
    const cj::JournalDocument doc = journal.document();
    const cj::JournalEntry* entry = doc.find(key);
    if (!entry || !entry->row || !hosts_file_prior(owner, entry->row->prior)) return;
    const Json& prior = entry->row->prior;
    if (!string_member(prior, "sha256")) throw std::runtime_error(kHostsProof);
    const std::string original = fj::load_backup(prior["sha256"].get<std::string>());
    const auto [ok, text] = net::preserve_hosts_original(original);
    if (!ok) throw std::runtime_error(text);
    exported = text;
  };
  const core::StepReport report = journal.forget(key, confirmation(journal, key, given), preserve);
  if (!report.ok)
    return refused("Tavrin did not drop its record (" + re::failure_text(report.message, key) + ").");
  // Keeping restores no settings file, so an empty callback is passed and on_config_restored is
  // not called.
  cleanup(owner, key, {});
  // The setting itself was not touched, so the row's current value is still the right one to show.
  // The choices are removed because the record they refer to is gone.
  RestoreItem item = found.row;
  item.state = re::KEPT;
  item.choices.reset();
  item.detail = "Tavrin forgot its record of this setting. It stays as it is now (" +
                item.now.value_or("unknown") + ") and will not be restored later.";
  if (exported) item.detail += " Your original hosts file is saved at " + *exported + ".";
  return {true, "done", item.detail, item};
}

ChoiceResult put_back_journal(const std::string& owner, const std::string& key, const std::string& given,
                              const ConfigRestored& on_config_restored) {
  auto located = find_row(owner, key);
  if (auto* r = std::get_if<ChoiceResult>(&located)) return *r;
  const Found& found = std::get<Found>(located);
  if (found.row.choices->value("current", Json()) != given) return refused(kChangedSinceLooked);
  const Json& recorded = found.entries[key];
  // A row without a prior is carried on as null, so the checks below still get a value to judge.
  const Json prior = recorded.is_object() && recorded.contains("prior") ? recorded["prior"] : Json(nullptr);
  // The proof is made again at the moment of the choice, because the backup may have disappeared
  // since the listing was shown.
  if (std::optional<std::string> why = unproven(owner, key, prior)) return refused(*why);
  // A missing flag counts as false, so a row that does not offer putting back is refused even if
  // the target was built by hand.
  if (found.row.choices->value("put_back", false) != true) return refused(kNoProof);
  cj::Journal journal = open_journal(found, owner);
  const std::string label = re::describe_setting(owner, key).second;
  const bool scoped = re::restart_scoped(owner, key, re::boot_scoped_identities());
  // The note about the restart is saved before the write. The other way round, a failure could
  // leave the setting changed with nothing on record to say that it still waits for a restart.
  if (scoped) {
    try {
      re::RestartIntent(found.root).note(owner, key, label);
    } catch (const std::exception& e) {
      return refused("Tavrin could not save that this takes effect only after a restart (" +
                     re::short_text(e) + "), so nothing was changed.");
    }
  }
  // The copy of the current hosts file must exist before the journal overwrites it; without one
  // the choice is refused.
  if (owner == net::HOSTS_RECORD_OWNER)
    if (std::string why = save_current_hosts(); !why.empty()) return refused(why);
  core::changegate::invalidate();
  const core::StepReport report = journal.put_back(key, confirmation(journal, key, given));
  if (!report.ok)
    return refused("Tavrin could not put it back (" + re::failure_text(report.message, key) +
                   "). Its record was kept.");
  cleanup(owner, key, on_config_restored);
  RestoreItem item = found.row;
  item.state = scoped ? re::PENDING_REBOOT : re::RESTORED;
  item.detail = re::restore_words(owner, key, prior).second;
  if (scoped) item.detail += " Takes effect after you restart the PC.";
  if (const std::optional<std::string> warning = re::off_warning(owner, key, prior)) {
    item.warning = *warning;
    item.detail += " " + *warning;
  }
  item.reboot = scoped;
  item.choices.reset();
  // The value in the row was read before the change and no longer describes the setting.
  item.now.reset();
  return {true, "done", item.detail, item};
}

// ---- The older records ---------------------------------------------------------------------------

ChoiceResult older(bool ok, const std::string& message, bool keeping, const std::string& id,
                   const char* source, const char* group, const char* label) {
  // A refusal carries no item. On success the item is built by hand, because these records are not
  // rows of the journal replay.
  if (!ok) return refused(message);
  RestoreItem item = re::item(id, source, group, label, keeping ? re::KEPT : re::RESTORED, message);
  return {true, "done", message, item};
}

ChoiceResult choose(bool keeping, const Json& target_in, const Json& current, const ChoiceOptions& options) {
  const Json target = target_in;  // a deep copy: nothing the caller holds is read again
  // Both are checked before a lock is tried, so malformed input never enters the exclusive
  // section.
  if (!valid_target(target) || !valid_token(current)) return refused(kNotUnderstood);
  const std::string given = current.get<std::string>();
  std::optional<ChoiceResult> out;
  const auto body = [&] {
    // valid_target has already fixed the types and members, so the reads below cannot fail on
    // shape, and the last branch can only mean older_hosts.
    const std::string record = target["record"].get<std::string>();
    if (record == "journal") {
      const std::string owner = target["owner"].get<std::string>();
      const std::string key = target["key"].get<std::string>();
      out = keeping ? keep_journal(owner, key, given)
                    : put_back_journal(owner, key, given, options.on_config_restored);
    } else if (record == "older_launch_smoothness") {
      const std::string field = target["field"].get<std::string>();
      // The field "record" stands for a damaged record as a whole. It holds no original, so it can
      // be kept but not put back.
      if (!keeping && field == "record") {
        out = refused(kDamagedSmoothness);
        return;
      }
      const auto [ok, message] = keeping ? ls::legacy_keep(given, field) : ls::legacy_put_back(field, given);
      out = older(ok, message, keeping, "smoothness:" + field, "older_launch_smoothness", "Game launch",
                  "Launch smoothness");
    } else {
      const core::StepReport r = keeping ? net::legacy_hosts_keep(given) : net::legacy_hosts_put_back(given);
      out = older(r.ok, r.message, keeping, "hosts_file", "older_hosts", "Network",
                  "Hosts file (ad and malware block list)");
    }
  };
  // The hold on the game presets is taken inside both locks and released before them; code that
  // takes these together must keep that order.
  const std::string held = exclusive(options.application, [&] {
    if (options.hold_game_presets)
      options.hold_game_presets(body);
    else
      body();
  });
  if (!held.empty()) return waiting(held);
  // `out` is empty only if hold_game_presets returned without running the body; nothing was
  // changed then.
  return out ? *out : refused(kNotUnderstood);
}

}  // namespace

// The first four name single settings. The last stands for the whole older record and is offered
// only when that record is damaged.
const std::vector<std::string>& SMOOTHNESS_FIELDS() {
  static const std::vector<std::string> fields = {"game_mode", "allow_game_mode", "transparency", "directx",
                                                  "record"};
  return fields;
}

// The canonical form makes equal values give equal text, and so equal tokens, whatever order their
// members were built in.
std::string token(const Json& value) { return fj::sha256_hex(core::canonical_json(value)); }

std::string save_current_hosts() {
  const net::FileRead hosts = net::read_capped(net::HOSTS_FILE);
  // An empty result means the caller may go on. A missing hosts file counts as success, since
  // there is nothing to save.
  if (hosts.missing()) return "";
  if (hosts.too_large) return "Your current hosts file is unexpectedly large, so nothing was changed.";
  if (!hosts.ok())
    return "Tavrin could not read your current hosts file (" +
           re::cut(core::OsError(hosts.error, net::HOSTS_FILE).what(), 160) + "), so nothing was changed.";
  try {
    (void)net::save_replaced_hosts(hosts.bytes);
  } catch (const std::exception& e) {
    return "Tavrin could not save a copy of your current hosts file first (" +
           re::cut(re::short_text(e), 160) + "), so nothing was changed.";
  }
  return "";
}

bool valid_token(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool printable_key(std::string_view key) {
  std::size_t chars = 0;
  // The loop has no step of its own because next_code_point moves i past each sequence it accepts.
  for (std::size_t i = 0; i < key.size();) {
    std::uint32_t cp = 0;
    if (!next_code_point(key, i, cp) || !printable(cp)) return false;
    // The limit counts code points, not bytes: a three-byte character adds one. An empty key is
    // refused by the last line.
    if (++chars > MAX_KEY_CHARS) return false;
  }
  return chars >= 1;
}

bool valid_choice_body(const Json& body) {
  // Presence is tested first because operator[] on a const object requires the key to exist.
  if (!body.is_object() || !body.contains("target") || !body.contains("current")) return false;
  for (const auto& [name, value] : body.items())
    if (name != "target" && name != "current" && !(name == "confirm" && value.is_boolean())) return false;
  return valid_target(body["target"]) && valid_token(body["current"]);
}

bool valid_target(const Json& value) {
  if (!value.is_object() || !string_member(value, "record")) return false;
  const std::string& record = value["record"].get_ref<const std::string&>();
  if (record == "journal") {
    if (!exact_members(value, {"record", "owner", "key"}) || !string_member(value, "owner") ||
        !string_member(value, "key"))
      return false;
    const std::string& owner = value["owner"].get_ref<const std::string&>();
    const auto& owners = rc::OWNERS();
    // The owner must pass the name check and also be in the recovery order; find_row uses the same
    // name to pick the journal document.
    return re::valid_owner_name(owner) && std::find(owners.begin(), owners.end(), owner) != owners.end() &&
           printable_key(value["key"].get_ref<const std::string&>());
  }
  if (record == "older_launch_smoothness") {
    if (!exact_members(value, {"record", "field"}) || !string_member(value, "field")) return false;
    const auto& fields = SMOOTHNESS_FIELDS();
    return std::find(fields.begin(), fields.end(), value["field"].get<std::string>()) != fields.end();
  }
  // A size of 1 means that "record" is the only member.
  return record == "older_hosts" && value.size() == 1;
}

std::optional<Json> journal_choices(const std::string& owner, const std::string& key, const Json& row,
                                    const Json& current, bool reboot) {
  try {
    const Json prior = row.is_object() && row.contains("prior") ? row["prior"] : Json(nullptr);
    const std::string label = re::describe_setting(owner, key).second;
    const std::string now = re::describe(current);
    const std::string before = re::describe(prior);
    // Without proof the row still offers keeping; putting back is then switched off, its text is
    // null and the reason goes into "note".
    const std::optional<std::string> why = unproven(owner, key, prior);
    std::string put_back_text =
        re::absent(prior)
            ? label + " was not set before Tavrin changed it, so Tavrin will remove the value it has now (" +
                  now + "). You chose this; a restore never removes it on its own."
            : "Tavrin will replace the current value of " + label + " (" + now +
                  ") with the value it had before Tavrin changed it (" + before + ").";
    if (owner == net::HOSTS_RECORD_OWNER)
      put_back_text +=
          " Tavrin first saves a copy of your current hosts file in its protected recovery folder, so "
          "nothing "
          "you have now is lost.";
    if (reboot) put_back_text += " Takes effect after a restart.";
    if (const std::optional<std::string> warning = re::off_warning(owner, key, prior))
      put_back_text += " " + *warning;
    const std::string keep_text =
        hosts_file_prior(owner, prior)
            ? "Tavrin will leave your hosts file as it is and move its verified original to a new "
              "hosts-original "
              "file in Documents\\Tavrin before forgetting this record. You will still have your original "
              "file."
            : "Tavrin will forget that " + label + " was " + before +
                  " before Tavrin changed it, and leave it as it is now (" + now +
                  "). Nothing on this PC changes. It will no longer appear in Recovery or be restored later.";
    Json out = Json::object();
    out["target"] = Json{{"record", "journal"}, {"owner", owner}, {"key", key}};
    // The token covers the live value and the recorded prior, so a change to either makes the
    // choice stale. confirmation() and find_row's callers compare against it.
    out["current"] = token(Json{{"current", current}, {"prior", prior}});
    out["keep"] = true;
    out["keep_title"] = KEEP_TITLE;
    out["keep_confirm"] = keep_text;
    out["put_back"] = !why;
    out["put_back_title"] = PUT_BACK_TITLE;
    out["put_back_confirm"] = why ? Json(nullptr) : Json(put_back_text);
    if (why) out["note"] = *why;
    return out;
  } catch (...) {
    // If a text or a proof cannot be built, the caller gets no choices at all rather than a
    // partial set.
    return std::nullopt;
  }
}

std::map<std::string, Json> older_smoothness_choices(const std::optional<ls::LegacyChoices>& state) {
  std::map<std::string, Json> out;
  // Without a token there is nothing to tie a choice to the state the user saw, so none is
  // offered.
  if (!state || !state->token) return out;
  const auto record = [&](const std::string& field, const std::optional<std::string>& put_back_text) {
    Json c = Json::object();
    c["target"] = Json{{"record", "older_launch_smoothness"}, {"field", field}};
    c["current"] = *state->token;
    // Unlike a journal row, an older record can forbid keeping as well; its note then says why.
    c["keep"] = state->keep;
    c["keep_title"] = KEEP_TITLE;
    c["keep_confirm"] = kSmoothnessKeep;
    c["put_back"] = put_back_text.has_value();
    c["put_back_title"] = PUT_BACK_TITLE;
    c["put_back_confirm"] = put_back_text ? Json(*put_back_text) : Json(nullptr);
    if (!state->keep && state->keep_note) c["note"] = *state->keep_note;
    return c;
  };
  // A damaged record gives one entry for the whole, with no text for putting back, so only keeping
  // can be offered. Its rows are not looked at.
  if (state->damaged) {
    out.emplace("record", record("record", std::nullopt));
    return out;
  }
  for (const ls::LegacyRow& row : state->rows) {
    // Rows in other states need no decision from the user.
    if (row.state != "changed" && row.state != "review") continue;
    std::optional<std::string> text;
    // A flag that is not set counts as false. The row can still be listed, but with keeping as its
    // only possible choice.
    if (row.put_back.value_or(false)) {
      // A null prior reads as "not set"; text is shown as it is and other JSON in its dumped form,
      // both cut to 120 so that a long value does not swamp the sentence.
      const std::string prior = row.prior.is_null()     ? std::string("not set")
                                : row.prior.is_string() ? re::cut(row.prior.get<std::string>(), 120)
                                                        : re::cut(row.prior.dump(), 120);
      text = "Tavrin will replace the current value of " + row.label + " (" + row.now +
             ") with the value it had before an earlier version of Tavrin changed it (" + prior + ").";
    }
    out.emplace(row.field, record(row.field, text));
  }
  return out;
}

Json older_hosts_choices(std::string_view saved, const std::optional<std::string>& hosts) {
  Json c = Json::object();
  c["target"] = Json{{"record", "older_hosts"}};
  // The token is made from the saved copy and the current hosts file together, and the same token
  // comes back to the net module when the user chooses.
  c["current"] = net::hosts_choice_token(saved, hosts);
  c["keep"] = true;
  c["keep_title"] = KEEP_TITLE;
  c["keep_confirm"] = kHostsKeep;
  c["put_back"] = true;
  c["put_back_title"] = PUT_BACK_TITLE;
  c["put_back_confirm"] = kHostsPutBack;
  return c;
}

Json to_json(const ChoiceResult& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["state"] = r.state;
  out["message"] = r.message;
  out["item"] = r.item ? re::to_json(*r.item) : Json(nullptr);
  return out;
}

Json to_json(const Listing& l) {
  Json out = Json::object();
  out["ok"] = l.ok;
  out["state"] = l.state;
  out["items"] = Json::array();
  for (const RestoreItem& i : l.items) out["items"].push_back(re::to_json(i));
  out["message"] = l.message;
  return out;
}

ChoiceResult keep(const Json& target, const Json& current, const ChoiceOptions& options) {
  return choose(true, target, current, options);
}

ChoiceResult put_back(const Json& target, const Json& current, const ChoiceOptions& options) {
  return choose(false, target, current, options);
}

Listing listing(const std::optional<ApplicationAdapter>& application) {
  Listing out;
  std::vector<RestoreItem> rows;
  std::string problem;
  std::string held;
  try {
    held = exclusive(application, [&] {
      // A store failure is caught inside the section and ends the body, so the older records are
      // not listed alone as if they were the full result.
      try {
        const std::string root = core::recovery_store::directory(false);
        const re::JournalDocuments documents = re::journal_documents(root);
        re::RestartIntent intent(root);
        re::RestartContext restart{re::boot_scoped_identities(), &intent};
        re::Simulated simulated;
        // This must stay the same call as in find_row, or a row shown here could be judged
        // differently when the user chooses.
        rows = re::replay_journals(root, documents.documents, true, restart, {}, &simulated);
      } catch (...) {
        problem = re::store_problem(std::current_exception()).detail;
        return;
      }
      const re::ReplayContext ctx;
      // Two passes put the launch smoothness rows before the hosts row whatever the table's order.
      // The match is by name, so a replay renamed in the table would drop out of the list without
      // an error.
      for (const re::StoreReplay& r : re::STORE_REPLAYS()) {
        if (std::string_view(r.name) != "replay_launch_smoothness_snapshot") continue;
        for (RestoreItem& i : re::guarded("Older records", r.name, r.replay, true, ctx))
          rows.push_back(std::move(i));
      }
      for (const re::StoreReplay& r : re::STORE_REPLAYS()) {
        if (std::string_view(r.name) != "replay_hosts_backup") continue;
        for (RestoreItem& i : re::guarded("Older records", r.name, r.replay, true, ctx))
          rows.push_back(std::move(i));
      }
    });
  } catch (...) {
    held.clear();
    problem = re::store_problem(std::current_exception()).detail;
  }
  // A section that could not be entered is reported as waiting; a failure of the store is reported
  // as unavailable. Both return no items, so a partial list is never shown as ready.
  if (!held.empty()) return {false, "waiting", {}, held};
  if (!problem.empty()) return {false, "unavailable", {}, problem};
  for (RestoreItem& r : rows)
    if (r.choices) out.items.push_back(std::move(r));
  const std::size_t n = out.items.size();
  if (n == 0) {
    out.message = "No settings are waiting for your choice.";
  } else {
    char buf[160];
    // One row gives "1 setting changed after Tavrin changed it." and three give "3 settings
    // changed after Tavrin changed them." The buffer holds the sentence with the longest possible
    // count.
    std::snprintf(buf, sizeof buf, "%zu setting%s changed after Tavrin changed %s. Choose for each one.", n,
                  n == 1 ? "" : "s", n == 1 ? "it" : "them");
    out.message = buf;
  }
  out.ok = true;
  out.state = "ready";
  return out;
}

}  // namespace tavrin::protect::recovery_choices

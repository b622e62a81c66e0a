#include "core/change_journal.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/file_commit.h"
#include "core/file_identity.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::change_journal {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

JournalLock LOCK("change_journal.LOCK");

namespace {

constexpr const char* kLogger = "change_journal";

thread_local ChangeOperation* t_operation = nullptr;
std::atomic<SentinelScopes*> g_sentinel{nullptr};

bool is_runtime_key(const std::string& key) {
  static constexpr std::string_view head = "service:";
  static constexpr std::string_view tail = ":runtime";
  return key.size() >= head.size() + tail.size() && key.compare(0, head.size(), head) == 0 &&
         key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
}

// The reader's answer; a reader that raises counts as unreadable.
std::optional<Json> read_of(const OwnedResource& r) {
  if (!r.read) return std::nullopt;
  try {
    return r.read();
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::warning, kLogger, std::string("Reader failed: ") + e.what());
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// The writer's answer; a writer that still raises failed with the exception's
// text. The recorded detail goes with a write of the row's own prior.
// With the row's own prior already in place, what its first change made and
// left empty goes (the recorded detail says what that was).
void tidy_of(const OwnedResource& r, const Json& target, const OwnedChangeRow& row) {
  if (!r.tidy || !r.takes_detail || !row.detail || !values_equal(target, row.prior)) return;
  try {
    r.tidy(*row.detail);
  } catch (...) {
  }
}

WriteResult write_of(const OwnedResource& r, const Json& target, const OwnedChangeRow& row) {
  if (!r.write) return WriteResult::failed("This setting has no writer");
  std::optional<Json> detail;
  if (r.takes_detail && row.detail && values_equal(target, row.prior)) detail = row.detail;
  try {
    return r.write(target, detail);
  } catch (const std::exception& e) {
    return WriteResult::failed(e.what());
  } catch (...) {
    return WriteResult::failed("The write failed");
  }
}

std::unique_ptr<SentinelScope> write_scope(const OwnedResource& r) {
  SentinelScopes* s = g_sentinel.load();
  if (r.watch_targets.empty() || s == nullptr) return std::make_unique<SentinelScope>();
  try {
    auto scope = s->tavrin_write(r.watch_targets);
    if (scope) return scope;
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::warning, kLogger,
                   std::string("Sentinel write scope failed: ") + e.what());
  }
  return std::make_unique<SentinelScope>();
}

std::unique_ptr<SentinelScope> keep_scope(const OwnedResource& r) {
  SentinelScopes* s = g_sentinel.load();
  if (r.watch_targets.empty() || s == nullptr) return std::make_unique<SentinelScope>();
  auto scope = s->keep_current(r.watch_targets);  // raises when the kept baseline was not saved
  if (!scope) return std::make_unique<SentinelScope>();
  return scope;
}

bool same_fields(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it)
    if (!b.contains(it.key())) return false;
  return true;
}

std::string quoted(const std::string& key) { return "'" + key + "'"; }

// The line of a key that was not changed back: "<tag> <key>: <reason>".
StepReport key_line(Outcome outcome, const std::string& key, const std::string& reason) {
  return StepReport::line(outcome, key + ": " + reason, false);
}

StepReport failed_line(const std::string& key, const std::string& error) {
  return key_line(Outcome::failed, key, error);
}

// The journal's own sentences for the outcomes that have one.
constexpr const char* kChangeVerified = "Change verified";
constexpr const char* kNotAdmitted = "No longer admitted when its turn came; nothing was written";
constexpr const char* kNotVerified = "Change did not verify; recovery information was retained";
constexpr const char* kPriorUnreadable = "Original state could not be read";
constexpr const char* kNoLongerOwned = "Setting changed outside this operation; restore or review it first";
constexpr const char* kChangedSince = "Setting changed outside Tavrin; left unchanged";
constexpr const char* kCurrentUnreadable = "Current state unreadable";
constexpr const char* kNothingToRestore = "No owned changes to restore";
constexpr const char* kNotARecord = "Recovery entry is not a record";

// The report's lines, flag and outcome from its keys.
void finish_restore(RestoreReport& report) {
  if (report.keys.empty()) {
    report = nothing_to_restore();
    return;
  }
  report.ok = true;
  report.outcome = Outcome::applied;
  report.message.clear();
  for (const RestoredKey& k : report.keys) {
    if (!report.message.empty()) report.message += "\n";
    if (k.outcome == Outcome::applied) {
      report.message += tagged(Outcome::applied, "Restored " + k.key);
      continue;
    }
    report.message += tagged(k.outcome, k.key + ": " + k.reason);
    if (report.ok) report.outcome = k.outcome;
    report.ok = false;
  }
}

}  // namespace

// ---- Receipts and operations ----------------------------------------------------------

void to_json(Json& j, const ChangeReceipt& r) {
  j = Json::object();
  j["owner"] = r.owner;
  j["key"] = r.key;
  j["before"] = r.before;
  j["after"] = r.after;
  j["verified"] = r.verified;
}

ChangeResult ChangeResult::of(Outcome outcome, std::string reason, std::optional<ChangeReceipt> receipt) {
  ChangeResult r;
  r.ok = succeeded(outcome);
  r.message = tagged(outcome, reason);
  r.receipt = std::move(receipt);
  r.outcome = outcome;
  r.reason = std::move(reason);
  return r;
}

RestoreReport nothing_to_restore() {
  RestoreReport r;
  static_cast<StepReport&>(r) = StepReport::line(Outcome::skipped, kNothingToRestore, true);
  return r;
}

const RestoredKey* RestoreReport::find(const std::string& key) const {
  for (const RestoredKey& k : keys)
    if (k.key == key) return &k;
  return nullptr;
}

bool RestoreReport::ended(Outcome wanted) const {
  if (outcome == wanted) return true;
  for (const RestoredKey& k : keys)
    if (k.outcome == wanted) return true;
  return false;
}

ChangeOperation ChangeOperation::fresh() {
  std::vector<std::uint8_t> b = pf::random().bytes(16);
  if (b.size() != 16) throw JournalError("The random source failed");
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  ChangeOperation op;
  for (std::uint8_t c : b) {
    op.id += digits[c >> 4];
    op.id += digits[c & 15];
  }
  return op;
}

ChangeOperation* current_operation() { return t_operation; }

OperationScope::OperationScope(ChangeOperation* op) : previous_(t_operation) { t_operation = op; }
OperationScope::~OperationScope() { t_operation = previous_; }

void append_receipt(const ChangeReceipt& receipt) {
  if (t_operation != nullptr) t_operation->receipts.push_back(receipt);
}

SentinelScopes* install_sentinel_scopes(SentinelScopes* scopes) { return g_sentinel.exchange(scopes); }
SentinelScopes* installed_sentinel_scopes() { return g_sentinel.load(); }

// ---- Values and ownership ---------------------------------------------------------------

bool values_equal(const Json& a, const Json& b) {
  const bool an = a.is_number(), bn = b.is_number();
  if (an || bn) {
    if (!(an && bn)) return false;
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_integer() && !a.is_number_unsigned() && b.is_number_integer() && !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One signed, one unsigned: equal only when the signed one is not negative.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    const std::int64_t sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!values_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool between(const Json& value, const Json& a, const Json& b) {
  if (!same_fields(value, a) || !same_fields(value, b)) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!values_equal(it.value(), a[it.key()]) && !values_equal(it.value(), b[it.key()])) return false;
  }
  return true;
}

bool owned(const OwnedChangeRow& row, const Json& current) {
  if (values_equal(current, row.expected)) return true;
  if (row.restoring && between(current, row.expected, *row.restoring)) return true;
  // A change whose write has not settled (the process may have died between
  // saving the intent and writing) may have left the value it replaced, or a
  // part-way state towards its target: that value is still the system's own,
  // else a crash at that moment would leave the setting unrestorable.
  if (row.pending && !row.intents.empty()) {
    const ChangeIntent& last = row.intents.back();
    if (values_equal(current, last.before)) return true;
    if (between(current, last.before, last.after)) return true;
  }
  return false;
}

bool owned(const Json& row, const Json& current) {
  if (!row.is_object()) return false;
  auto expected = row.find("expected");
  if (expected == row.end()) return false;
  OwnedChangeRow r;
  r.expected = *expected;
  if (auto stage = row.find("restoring"); stage != row.end()) r.restoring = *stage;
  auto pending = row.find("pending");
  auto intents = row.find("intents");
  if (pending != row.end() && pending->is_boolean() && pending->get<bool>() && intents != row.end() &&
      intents->is_array() && !intents->empty()) {
    const Json& last = intents->back();
    if (last.is_object() && last.contains("before")) {
      r.pending = true;
      r.intents.push_back({std::nullopt, last["before"], last.contains("after") ? last["after"] : Json()});
    }
  }
  return owned(r, current);
}

bool valid_owner(const std::string& owner) {
  bool alnum = false;
  for (char c : owner) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit)
      alnum = true;
    else if (c != '_')
      return false;
  }
  return alnum;
}

// ---- Storage ------------------------------------------------------------------------------

void atomic_json(const std::string& path, const Json& data) {
  JsonWriteOptions o = JsonWriteOptions::compact_form();
  o.allow_nan = false;
  JsonWriteResult text = dump_json(data, o);
  if (!text.ok) throw JournalError("Change record cannot be encoded: " + text.message);
  if (text.text.size() > kMaxDocumentBytes) throw JournalError("Change record exceeds its storage limit");
  safe_write::write_text(path, text.text, "utf-8", true, safe_write::Fsync::strict);
}

namespace {

// The document each protected journal last read or wrote, with the stamp of
// the file it came from or went to. A load answers it again only while that
// very file stands unchanged at the path; another process's write, a
// replaced or damaged file, or a failed save means reading it afresh. It is
// kept in the form reading the file back gives (sorted keys), so an answer
// from memory is exactly what the file says.
struct KeptDocument {
  std::uint64_t installation = 0;
  file_identity::Stamp stamp;
  JournalDocument doc;
  RowTexts rows;  // what the last save knew of the rows' text
};
std::mutex g_documents_mu;
std::map<std::string, KeptDocument> g_documents;  // by folded path

// The kept document of `path` while the file there is still the one it
// came from: copied, or taken out of the keeping (a change gives it back
// once it has saved, so it is not copied at every change).
std::optional<JournalDocument> kept_document(const std::string& path, bool take, file_identity::Stamp* stamp,
                                             RowTexts* rows) {
  const std::string key = wp::fold(path);
  file_identity::Stamp kept;
  {
    std::lock_guard lock(g_documents_mu);
    auto it = g_documents.find(key);
    if (it == g_documents.end() || it->second.installation != pf::installation()) return std::nullopt;
    kept = it->second.stamp;
  }
  file_identity::Look now = file_identity::look_at(path);
  if (!now.known || now.stamp != kept) return std::nullopt;
  std::lock_guard lock(g_documents_mu);
  auto it = g_documents.find(key);
  // Another thread's save or keep in between: the kept one is not the one looked at.
  if (it == g_documents.end() || it->second.stamp != kept || it->second.installation != pf::installation())
    return std::nullopt;
  if (stamp) *stamp = kept;
  if (!take) return it->second.doc;
  JournalDocument doc = std::move(it->second.doc);
  if (rows) *rows = std::move(it->second.rows);
  g_documents.erase(it);
  return doc;
}

void keep_document(const std::string& path, const file_identity::Stamp& from, JournalDocument doc,
                   RowTexts rows = {}) {
  std::lock_guard lock(g_documents_mu);
  g_documents[wp::fold(path)] = KeptDocument{pf::installation(), from, std::move(doc), std::move(rows)};
}

void forget_document(const std::string& path) {
  std::lock_guard lock(g_documents_mu);
  g_documents.erase(wp::fold(path));
}

// A value as reading back its sorted text gives it.
void read_back(Json& v) { v = as_read_back(std::move(v), true); }

// The row as reading back its protected text gives it, but for its first
// `kept_intents` intents (which came with the kept document in that form).
void read_back(OwnedChangeRow& row, std::size_t kept_intents) {
  read_back(row.prior);
  read_back(row.expected);
  if (row.restoring) read_back(*row.restoring);
  if (row.detail) read_back(*row.detail);
  for (std::size_t i = kept_intents; i < row.intents.size(); ++i) {
    read_back(row.intents[i].before);
    read_back(row.intents[i].after);
  }
}

// The document as reading back its protected text gives it, when only the
// entry `changed.key` can differ from that form, and in that row not its first
// `changed.kept_intents` intents: everything else came with the kept document,
// which has that form already.
void read_back(JournalDocument& doc, const std::optional<ChangedRow>& changed) {
  for (JournalEntry& e : doc.entries) {
    if (changed && e.key != changed->key) continue;
    if (e.row)
      read_back(*e.row, changed ? changed->kept_intents : 0);
    else
      read_back(e.unusable);
  }
  if (!changed) read_back(doc.others);
  // Entries in key order; a kept document has every one but the changed one there already.
  std::stable_sort(doc.entries.begin(), doc.entries.end(),
                   [](const JournalEntry& a, const JournalEntry& b) { return a.key < b.key; });
  doc.key_order = true;
}

JournalDocument empty_document() { return JournalDocument{}; }

}  // namespace

Journal::Journal(std::string owner, ResourceMap res, std::optional<std::string> given_path)
    : Journal(std::move(owner), std::make_shared<const ResourceMap>(std::move(res)), std::move(given_path),
              true) {}

Journal Journal::sharing(std::string owner, std::shared_ptr<const ResourceMap> res,
                         std::optional<std::string> given_path) {
  return Journal(std::move(owner), std::move(res), std::move(given_path), true);
}

Journal::Journal(std::string owner, std::shared_ptr<const ResourceMap> res,
                 std::optional<std::string> given_path, bool)
    : resources_(res ? std::move(res) : std::make_shared<const ResourceMap>()), owner_(std::move(owner)) {
  if (!valid_owner(owner_)) throw JournalError("Invalid journal owner");
  if (given_path) {
    path = *given_path;
    is_protected = false;
  } else {
    path = wp::join(recovery_store::directory(true), owner_ + "_owned_changes.json");
    is_protected = true;
  }
}

void Journal::set_resources(ResourceMap res) {
  resources_ = std::make_shared<const ResourceMap>(std::move(res));
}

JournalDocument Journal::document() const { return read(false, nullptr); }

Json Journal::load() const {
  Json j;
  to_json(j, read(false, nullptr));
  return j;
}

JournalDocument Journal::read(bool take, std::optional<file_identity::Stamp>* from, RowTexts* rows) const {
  if (rows) rows->clear();
  if (is_protected) {
    recovery_store::validate_file(path);
    file_identity::Stamp stamp;
    if (std::optional<JournalDocument> kept = kept_document(path, take, &stamp, rows)) {
      if (from) *from = stamp;
      return std::move(*kept);
    }
  }
  auto attrs = pf::files().get_file_attributes(path);
  if (!attrs.ok()) {
    if (pf::err::not_found(attrs.error)) return empty_document();
    throw OsError(attrs.error, path);
  }
  std::string text;
  pf::FileInformation through;
  try {
    text = safe_delete::read_file_within(path, wp::parent(path), std::nullopt, kMaxDocumentBytes, &through);
  } catch (const std::invalid_argument&) {
    throw JournalError("Recovery file exceeds its size limit");
  } catch (const PermissionDenied& e) {
    // Gone between the two looks: still no document.
    auto again = pf::files().get_file_attributes(path);
    if (!again.ok() && pf::err::not_found(again.error)) return empty_document();
    throw;
  }
  Json parsed;
  JsonReadOptions ro;
  ro.max_bytes = kMaxDocumentBytes;
  ro.allow_nan = false;
  JsonReadResult r = parse_json(text, parsed, ro);
  if (!r.ok) throw JournalError("Recovery file is not valid JSON (" + r.reason + ")");
  // A protected file is written with sorted keys, so its document reads in key order.
  JournalDocument doc = document_from_json(parsed, is_protected);
  if (is_protected) {
    if (from) *from = file_identity::of(through);
    // A change keeps what it saves; another reader keeps what it read.
    if (!take) keep_document(path, file_identity::of(through), doc);
  }
  return doc;
}

void Journal::save(const JournalDocument& doc) const {
  RowTexts none;
  save_row(doc, std::string(), none);
}

void Journal::save_row(const JournalDocument& doc, const std::string& key, RowTexts& rows) const {
  if (!is_protected) {
    Json j;
    to_json(j, doc);
    atomic_json(path, j);
    return;
  }
  // Until the caller keeps what it saved, the next load reads the file.
  forget_document(path);
  recovery_store::atomic_protected_text(path, protected_text(doc, rows, key), &last_written_);
}

void Journal::keep_saved(JournalDocument&& doc, RowTexts&& rows,
                         const std::optional<ChangedRow>& only) const {
  if (!is_protected) return;
  read_back(doc, only);
  keep_document(path, file_identity::of(last_written_), std::move(doc), std::move(rows));
}

void Journal::keep_unchanged(JournalDocument&& doc, const std::optional<file_identity::Stamp>& from,
                             RowTexts&& rows) const {
  if (is_protected && from) keep_document(path, *from, std::move(doc), std::move(rows));
}

// ---- change -----------------------------------------------------------------------------------

ChangeResult Journal::change(const std::string& key, const Json& target, bool supersede_stale,
                             const Precondition& precondition) {
  std::lock_guard<JournalLock> guard(LOCK);
  // One check of the protected folder chain for the whole operation.
  protected_files::ChainCheckScope chain_check;
  auto fail = [](std::string error) { return ChangeResult::of(Outcome::failed, std::move(error)); };
  try {
    auto res_it = resources().find(key);
    if (res_it == resources().end()) return fail(quoted(key));
    const OwnedResource& res = res_it->second;
    std::optional<file_identity::Stamp> loaded_from;
    RowTexts rows;
    JournalDocument doc = read(true, &loaded_from, &rows);
    // Rows with a known text come with the kept document, every one of them
    // in its read-back form (a document read afresh comes with none).
    const bool others_read_back = !rows.empty();
    std::size_t kept_intents = 0;
    if (auto known = rows.find(key); known != rows.end()) kept_intents = known->second.intents;
    // A change that ends before it saves gives back the document it took, as
    // long as it left it as the file has it.
    auto give_back = [&] { keep_unchanged(std::move(doc), loaded_from, std::move(rows)); };
    std::optional<Json> current = read_of(res);
    if (!current) {
      give_back();
      return ChangeResult::of(Outcome::unreadable, kPriorUnreadable);
    }
    if (precondition && !precondition(*current)) {
      give_back();
      return ChangeResult::of(Outcome::refused, kNotAdmitted);
    }
    JournalEntry* entry = doc.find(key);
    bool stale_erased = false;
    if (entry && !(entry->row && owned(*entry->row, *current))) {
      if (!supersede_stale) {
        give_back();
        return ChangeResult::of(Outcome::changed_outside, kNoLongerOwned);
      }
      // The stale row can never restore anything again; a new row starts from
      // the present value (on disk with the save below).
      doc.erase(key);
      entry = nullptr;
      rows.erase(key);
      kept_intents = 0;
      stale_erased = true;
    }
    if (values_equal(*current, target)) {
      if (!stale_erased) give_back();
      return ChangeResult::of(Outcome::already, kAlreadyThere);
    }

    ChangeReceipt receipt{owner_, key, *current, target, false};
    if (!entry) {
      OwnedChangeRow fresh;
      fresh.prior = *current;
      fresh.expected = *current;
      if (res.detail) fresh.detail = res.detail();
      entry = &doc.add(key, std::move(fresh));
    } else if (entry->row->intents.size() >= kMaxIntents) {
      return fail("Recovery history is full; restore this setting before another change");
    }
    OwnedChangeRow& row = *entry->row;
    row.sequence = doc.next_sequence();
    row.intents.push_back(
        {t_operation != nullptr ? std::optional<std::string>(t_operation->id) : std::nullopt, *current,
         target});
    row.expected = target;
    row.pending = true;
    row.restoring.reset();
    save_row(doc, key, rows);  // a failing save fails the change before anything is written

    ChangeOperation* op = t_operation;
    std::size_t receipt_index = 0;
    if (op != nullptr) {
      op->receipts.push_back(receipt);
      receipt_index = op->receipts.size() - 1;
    }

    WriteResult written;
    {
      std::unique_ptr<SentinelScope> scope = write_scope(res);
      written = write_of(res, target, row);
      std::optional<Json> back = read_of(res);
      if (!back || !values_equal(*back, *current)) scope->landed = true;
      receipt.verified = back && values_equal(*back, target);
      if (op != nullptr && receipt_index < op->receipts.size())
        op->receipts[receipt_index].verified = receipt.verified;
      if (receipt.verified) {
        row.pending = false;
      } else if (back && values_equal(*back, *current)) {
        row.expected = *current;
        row.pending = false;
      } else if (back && between(*back, *current, target)) {
        row.expected = *back;  // a part-way multi-field write is the system's own
        row.pending = true;
      }
      save_row(doc, key, rows);
    }
    // The next change of this journal starts from what was just saved.
    keep_saved(std::move(doc), std::move(rows),
               others_read_back ? std::optional<ChangedRow>({key, kept_intents}) : std::nullopt);
    if (!written.made) return fail(written.reason.empty() ? "The write failed" : written.reason);
    if (!receipt.verified) return ChangeResult::of(Outcome::unverified, kNotVerified, receipt);
    return ChangeResult::of(Outcome::applied, kChangeVerified, receipt);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("Unknown error");
  }
}

// ---- restore ------------------------------------------------------------------------------------

namespace {

// After a failed restore write: follow what really landed, so the next restore
// resumes. A failing save is ignored (the stage saved before the write covers it).
template <class Save>
void keep_stage(OwnedChangeRow& row, const OwnedResource& res, const Json& target, const Save& save) {
  std::optional<Json> now = read_of(res);
  if (!now) return;
  try {
    if (values_equal(*now, row.expected)) {
      row.restoring.reset();
      save();
    } else if (between(*now, row.expected, target)) {
      row.expected = *now;
      save();
    }
  } catch (...) {
  }
}

// Why a key was not restored; none when it was.
using RestoreFailure = std::optional<std::pair<Outcome, std::string>>;

RestoreFailure restore_failure(Outcome o, std::string reason) {
  return RestoreFailure(std::in_place, o, std::move(reason));
}

// The intents of `operation` in `row`: where they begin and how many there are.
std::pair<std::size_t, std::size_t> selected_intents(const OwnedChangeRow& row,
                                                     const std::string& operation) {
  std::size_t first = row.intents.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < row.intents.size(); ++i) {
    if (row.intents[i].operation != operation) continue;
    if (first == row.intents.size()) first = i;
    ++count;
  }
  return {first, count};
}

}  // namespace

RestoreReport Journal::restore(const std::optional<std::set<std::string>>& keys,
                               const std::optional<std::string>& operation) {
  std::lock_guard<JournalLock> guard(LOCK);
  // One check of the protected folder chain for the whole operation.
  protected_files::ChainCheckScope chain_check;
  RestoreReport report;
  JournalDocument doc;
  try {
    doc = read(false, nullptr);
  } catch (const std::exception& e) {
    report.reason = e.what();
    static_cast<StepReport&>(report) =
        StepReport::line(Outcome::unreadable, "Recovery record unreadable: " + report.reason, false);
    return report;
  }
  // Newest first by the rows' own sequence (never by the document's key
  // order), every running state last.
  std::vector<std::string> order = doc.newest_first();
  std::stable_partition(order.begin(), order.end(), [](const std::string& k) { return !is_runtime_key(k); });

  for (const std::string& key : order) {
    if (keys && !keys->count(key)) continue;
    JournalEntry* entry = doc.find(key);
    if (!entry) continue;
    if (!entry->row) {
      // Nothing can be known about a damaged row: report it, never write.
      report.keys.push_back({key, Outcome::failed, kNotARecord});
      continue;
    }
    const OwnedChangeRow saved_row = *entry->row;
    std::size_t first_selected = saved_row.intents.size();
    std::size_t selected = 0;
    if (operation) {
      std::tie(first_selected, selected) = selected_intents(saved_row, *operation);
      if (selected == 0) continue;
    }
    bool stage_saved = false;
    RestoreFailure failed;
    try {
      failed = [&]() -> RestoreFailure {
        auto res_it = resources().find(key);
        if (res_it == resources().end()) return restore_failure(Outcome::failed, quoted(key));
        const OwnedResource& res = res_it->second;
        if (operation && first_selected + selected != saved_row.intents.size())
          return restore_failure(Outcome::failed, "A later operation owns this setting; restore it first");
        const Json target = operation ? saved_row.intents[first_selected].before : saved_row.prior;
        std::optional<Json> current = read_of(res);
        if (!current) return restore_failure(Outcome::unreadable, kCurrentUnreadable);
        if (!values_equal(*current, target) && !owned(saved_row, *current))
          return restore_failure(Outcome::changed_outside, kChangedSince);
        OwnedChangeRow& row = *entry->row;
        {
          std::unique_ptr<SentinelScope> scope = write_scope(res);
          if (values_equal(*current, target)) {
            tidy_of(res, target, row);
          } else {
            row.restoring = target;
            save(doc);
            stage_saved = true;
            auto save_doc = [&] { save(doc); };
            const WriteResult written = write_of(res, target, row);
            if (!written.made) {
              keep_stage(row, res, target, save_doc);
              return restore_failure(Outcome::failed, written.reason);
            }
            std::optional<Json> back = read_of(res);
            if (!back || !values_equal(*back, target)) {
              keep_stage(row, res, target, save_doc);
              return restore_failure(Outcome::failed, "Restoration did not verify");
            }
          }
          scope->landed = true;
        }
        if (operation && first_selected > 0) {
          row.intents.resize(first_selected);
          row.expected = target;
          row.pending = false;
          row.restoring.reset();
        } else {
          doc.erase(key);
        }
        save(doc);
        return std::nullopt;
      }();
    } catch (const std::exception& e) {
      failed = restore_failure(Outcome::failed, e.what());
    }
    if (!failed) {
      report.keys.push_back({key, Outcome::applied, ""});
      continue;
    }
    // Leave the row as the last successful save left it.
    if (!stage_saved) {
      std::optional<JournalEntry> on_disk;
      try {
        JournalDocument disk = read(false, nullptr);
        if (const JournalEntry* there = disk.find(key)) on_disk = *there;
      } catch (...) {
        on_disk = JournalEntry{key, saved_row, Json()};
      }
      JournalEntry* here = doc.find(key);
      if (!on_disk)
        doc.erase(key);
      else if (here)
        *here = std::move(*on_disk);
      else
        doc.entries.push_back(std::move(*on_disk));
    }
    report.keys.push_back({key, failed->first, std::move(failed->second)});
  }
  finish_restore(report);
  return report;
}

// ---- forget and put_back ------------------------------------------------------------------------

// The row of `key` when it is a usable record this build can read back; the
// refusal to answer otherwise.
const OwnedResource* Journal::usable_record(const JournalDocument& doc, const std::string& key,
                                            std::optional<StepReport>& refused) const {
  const JournalEntry* entry = doc.find(key);
  if (!entry || !entry->row) {
    refused = failed_line(key, "Tavrin has no usable record of this setting");
    return nullptr;
  }
  auto res_it = resources().find(key);
  if (res_it == resources().end()) {
    refused = failed_line(key, "This version of Tavrin has no way to read this setting");
    return nullptr;
  }
  return &res_it->second;
}

StepReport Journal::forget(const std::string& key, const Precondition& confirmed,
                           const std::function<void()>& before_forget) {
  std::lock_guard<JournalLock> guard(LOCK);
  // One check of the protected folder chain for the whole operation.
  protected_files::ChainCheckScope chain_check;
  try {
    JournalDocument doc = read(false, nullptr);
    std::optional<StepReport> refused;
    const OwnedResource* found = usable_record(doc, key, refused);
    if (!found) return *refused;
    const OwnedResource& res = *found;
    const OwnedChangeRow& row = *doc.find(key)->row;
    std::optional<Json> current = read_of(res);
    if (!current) return key_line(Outcome::unreadable, key, kCurrentUnreadable);
    if (values_equal(*current, row.prior) || owned(row, *current))
      return failed_line(key, "Not changed since Tavrin changed it; nothing was changed");
    if (confirmed && !confirmed(*current))
      return failed_line(key, "It changed again since you chose; nothing was changed");
    if (before_forget) before_forget();
    {
      std::unique_ptr<SentinelScope> scope = keep_scope(res);
      doc.erase(key);
      save(doc);
    }
    return StepReport::line(Outcome::applied, "Record dropped " + key, true);
  } catch (const std::exception& e) {
    return failed_line(key, e.what());
  } catch (...) {
    return failed_line(key, "Unknown error");
  }
}

StepReport Journal::put_back(const std::string& key, const Precondition& confirmed) {
  std::lock_guard<JournalLock> guard(LOCK);
  // One check of the protected folder chain for the whole operation.
  protected_files::ChainCheckScope chain_check;
  try {
    JournalDocument doc = read(false, nullptr);
    std::optional<StepReport> refused;
    const OwnedResource* found = usable_record(doc, key, refused);
    if (!found) return *refused;
    const OwnedResource& res = *found;
    const OwnedChangeRow& row = *doc.find(key)->row;
    const Json prior = row.prior;
    std::optional<Json> current = read_of(res);
    if (!current) return key_line(Outcome::unreadable, key, kCurrentUnreadable);
    if (confirmed && !confirmed(*current))
      return failed_line(key, "It changed since you confirmed; nothing was changed");
    if (!values_equal(*current, prior)) {
      WriteResult written;
      std::optional<Json> back;
      {
        std::unique_ptr<SentinelScope> scope = write_scope(res);
        written = write_of(res, prior, row);
        back = read_of(res);
        if (back && !values_equal(*back, *current)) scope->landed = true;
      }
      if (!written.made) return failed_line(key, written.reason);
      if (!back || !values_equal(*back, prior))
        return failed_line(key, "Restoration did not verify; the record was kept");
    } else {
      tidy_of(res, prior, row);
    }
    doc.erase(key);
    save(doc);
    return StepReport::line(Outcome::applied, "Restored " + key, true);
  } catch (const std::exception& e) {
    return failed_line(key, e.what());
  } catch (...) {
    return failed_line(key, "Unknown error");
  }
}

}  // namespace tavrin::core::change_journal

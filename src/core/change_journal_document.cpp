// The change journal's document at the file's edge: the typed rows read from
// and written to JSON, and the recovery store's text of a document written row
// by row, so that a change writes again only the row it changed. Both keep
// exactly the form the file has always had.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"

namespace tavrin::core::change_journal {

namespace {

// Turns a journal document into JSON and back, and assembles the store's text from separately kept
// row texts. document_from_json checks the outer shape and keeps a row it can't parse as raw JSON,
// so that to_json writes it back unaltered. protected_text sorts the entries by key and asks
// entry_text only for rows that are changed or not yet known. What entry_text puts together by
// hand must match what dump_json gives for the same row, so a new row member has to be added to
// row_json, parse_row and entry_text together.
constexpr const char* kRowNotARecord = "Recovery entry is not a record";
constexpr const char* kDocumentShape = "Recovery file has an unsupported shape";

// Used for both the single values and the whole document, so text pieced together from rows and
// text dumped at once come out in one form.
JsonWriteOptions store_form() {
  JsonWriteOptions o;
  o.sort_keys = true;
  o.allow_nan = false;
  return o;
}

// An unset operation is written as null, not left out, because parse_intent accepts only objects
// with all three members.
Json intent_json(const ChangeIntent& in, bool key_order) {
  Json j = Json::object();
  const Json operation = in.operation ? Json(*in.operation) : Json(nullptr);
  if (key_order) {
    j["after"] = in.after;
    j["before"] = in.before;
    j["operation"] = operation;
  } else {
    j["operation"] = operation;
    j["before"] = in.before;
    j["after"] = in.after;
  }
  return j;
}

// The two branches write the same members and differ only in insertion order. Unset optional
// members are left out entirely; parse_row tells such a missing member from one that holds null.
Json row_json(const OwnedChangeRow& row, bool key_order) {
  Json intents = Json::array();
  for (const ChangeIntent& in : row.intents) intents.push_back(intent_json(in, key_order));
  Json j = Json::object();
  if (key_order) {
    if (row.detail) j["detail"] = *row.detail;
    j["expected"] = row.expected;
    j["intents"] = std::move(intents);
    j["pending"] = row.pending;
    j["prior"] = row.prior;
    if (row.restoring) j["restoring"] = *row.restoring;
    if (row.sequence) j["sequence"] = *row.sequence;
  } else {
    j["prior"] = row.prior;
    j["expected"] = row.expected;
    j["intents"] = std::move(intents);
    if (row.detail) j["detail"] = *row.detail;
    j["pending"] = row.pending;
    if (row.restoring) j["restoring"] = *row.restoring;
    if (row.sequence) j["sequence"] = *row.sequence;
  }
  return j;
}

bool parse_intent(const Json& j, ChangeIntent& in) {
  // Three members in total and all three names found below means that there is no unknown member.
  if (!j.is_object() || j.size() != 3) return false;
  auto op = j.find("operation"), before = j.find("before"), after = j.find("after");
  if (op == j.end() || before == j.end() || after == j.end()) return false;
  if (op->is_string())
    in.operation = op->get<std::string>();
  else if (op->is_null())
    in.operation.reset();
  else
    return false;
  in.before = *before;
  in.after = *after;
  return true;
}

// The row `j` holds, when it is exactly the object the journal writes.
bool parse_row(const Json& j, OwnedChangeRow& row) {
  if (!j.is_object()) return false;
  auto prior = j.find("prior"), expected = j.find("expected"), intents = j.find("intents"),
       pending = j.find("pending"), restoring = j.find("restoring"), detail = j.find("detail"),
       sequence = j.find("sequence");
  if (prior == j.end() || expected == j.end() || intents == j.end() || pending == j.end()) return false;
  // Counting the known members present exposes unknown ones: the four required plus a sequence
  // gives 5, so an object of size 6 with those is refused.
  const std::size_t members =
      4 + (restoring != j.end() ? 1 : 0) + (detail != j.end() ? 1 : 0) + (sequence != j.end() ? 1 : 0);
  if (j.size() != members || !intents->is_array() || !pending->is_boolean()) return false;
  // An integer can be held as signed or unsigned. Only a signed one needs the test for a negative
  // value: a signed 5 passes, -1 is refused.
  if (sequence != j.end() && (!sequence->is_number_integer() ||
                              (!sequence->is_number_unsigned() && sequence->get<std::int64_t>() < 0)))
    return false;
  // Filled apart and moved out at the end, so a refused row leaves the caller's `row` untouched.
  OwnedChangeRow r;
  r.intents.resize(intents->size());
  for (std::size_t i = 0; i < intents->size(); ++i)
    if (!parse_intent((*intents)[i], r.intents[i])) return false;
  r.prior = *prior;
  r.expected = *expected;
  r.pending = pending->get<bool>();
  if (restoring != j.end()) r.restoring = *restoring;
  if (detail != j.end()) r.detail = *detail;
  if (sequence != j.end()) r.sequence = sequence->get<std::uint64_t>();
  row = std::move(r);
  return true;
}

// Appends `v`'s text in the store's form to `text` and its compact size to
// `compact`; false, with the failure, when it has none.
bool append_value(const Json& v, std::string& text, std::size_t& compact, JsonWriteResult& failed) {
  JsonWriteResult r = dump_json(v, store_form());
  if (!r.ok) {
    failed = std::move(r);
    return false;
  }
  text += r.text;
  compact += r.compact_size;
  return true;
}

// A member name the journal writes ("name": ) with its compact size.
void append_name(std::string_view quoted, std::string& text, std::size_t& compact) {
  text += quoted;
  text += ": ";
  // The compact size counts the colon but not the space after it: "prior" with its quotes adds 9
  // characters to the text and 8 to the size.
  compact += quoted.size() + 1;
}

// The member text of entry `e` ("key": row) as dump_json writes it in the
// store's form. With `before`, what the last text of this very row kept: the
// intents it counted are still the row's first ones, their text is taken over
// from it, and only those after them are written. False, with the failure,
// when the row has no JSON text.
bool entry_text(const JournalEntry& e, RowText* before, RowText& t, JsonWriteResult& failed) {
  t = RowText{};
  if (!append_value(Json(e.key), t.text, t.compact, failed)) return false;
  t.text += ": ";
  t.compact += 1;
  if (!e.row) return append_value(e.unusable, t.text, t.compact, failed);
  const OwnedChangeRow& row = *e.row;
  // The members in key order: detail, expected, intents, pending, prior, restoring, sequence.
  t.text += '{';
  // Both braces are counted here, although the closing one is appended only at the end.
  t.compact += 2;  // the braces
  auto separator = [&] {
    t.text += ", ";
    t.compact += 1;
  };
  if (row.detail) {
    append_name("\"detail\"", t.text, t.compact);
    if (!append_value(*row.detail, t.text, t.compact, failed)) return false;
    separator();
  }
  append_name("\"expected\"", t.text, t.compact);
  if (!append_value(row.expected, t.text, t.compact, failed)) return false;
  separator();
  append_name("\"intents\"", t.text, t.compact);
  // Only the number of intents is compared, not their content, so an intent already written must
  // not be edited in place. With 2 kept and 3 in the row, only the one at index 2 is written; if
  // the row now has fewer than were kept, all are written again.
  const bool reuse = before && before->intents > 0 && before->intents <= row.intents.size();
  std::size_t from = 0;
  if (reuse) {
    t.intents_head = std::move(before->intents_head);  // the row's text is made anew
    t.intents_head_compact = before->intents_head_compact;
    from = before->intents;
  } else {
    // The head holds the opening bracket and the intents but not the closing bracket, so that a
    // later call can append to it.
    t.intents_head = "[";
    t.intents_head_compact = 1;
  }
  for (std::size_t i = from; i < row.intents.size(); ++i) {
    // Goes by the index in the whole row, so the first intent added after a reused head gets its
    // separator too.
    if (i > 0) {
      t.intents_head += ", ";
      t.intents_head_compact += 1;
    }
    if (!append_value(intent_json(row.intents[i], true), t.intents_head, t.intents_head_compact, failed))
      return false;
  }
  t.intents = row.intents.size();
  t.text += t.intents_head;
  t.text += ']';
  // The extra 1 is the closing bracket, which goes into the row's text only. A row without intents
  // counts 1 + 1 for "[]".
  t.compact += t.intents_head_compact + 1;
  separator();
  append_name("\"pending\"", t.text, t.compact);
  t.text += row.pending ? "true" : "false";
  t.compact += row.pending ? 4 : 5;
  separator();
  append_name("\"prior\"", t.text, t.compact);
  if (!append_value(row.prior, t.text, t.compact, failed)) return false;
  if (row.restoring) {
    separator();
    append_name("\"restoring\"", t.text, t.compact);
    if (!append_value(*row.restoring, t.text, t.compact, failed)) return false;
  }
  if (row.sequence) {
    separator();
    append_name("\"sequence\"", t.text, t.compact);
    if (!append_value(Json(*row.sequence), t.text, t.compact, failed)) return false;
  }
  t.text += '}';
  return true;
}

}  // namespace

void to_json(Json& j, const OwnedChangeRow& row) { j = row_json(row, false); }

// Stricter than document_from_json, which keeps a malformed row instead of throwing.
void from_json(const Json& j, OwnedChangeRow& row) {
  if (!parse_row(j, row)) throw JournalError(kRowNotARecord);
}

// The pointer leads into `entries`; add and erase can move the elements, so it must not be kept
// across them.
JournalEntry* JournalDocument::find(const std::string& key) {
  for (JournalEntry& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

const JournalEntry* JournalDocument::find(const std::string& key) const {
  for (const JournalEntry& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

// Doesn't look for an existing entry with this key; a caller that needs one entry per key has to
// call find first. The reference holds until `entries` next changes.
JournalEntry& JournalDocument::add(const std::string& key, OwnedChangeRow row) {
  entries.push_back(JournalEntry{key, std::move(row), Json()});
  return entries.back();
}

// One above the highest sequence present, and 1 when no row has any. With 3 and 7 the next is 8;
// once the row with 7 is erased it is 4.
std::uint64_t JournalDocument::next_sequence() const {
  std::uint64_t top = 0;
  for (const JournalEntry& e : entries)
    if (e.row && e.row->sequence) top = std::max(top, *e.row->sequence);
  return top + 1;
}

// Rows without a sequence, and unusable ones, count as 0 and come last. Reversing first and
// sorting stably puts the later entry first among equals: a (none), b (2), c (none), d (1) gives
// b, d, c, a.
std::vector<std::string> JournalDocument::newest_first() const {
  std::vector<const JournalEntry*> order;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) order.push_back(&*it);
  const auto sequence_of = [](const JournalEntry* e) -> std::uint64_t {
    return e->row && e->row->sequence ? *e->row->sequence : 0;
  };
  std::stable_sort(order.begin(), order.end(), [&](const JournalEntry* a, const JournalEntry* b) {
    return sequence_of(a) > sequence_of(b);
  });
  std::vector<std::string> keys;
  keys.reserve(order.size());
  for (const JournalEntry* e : order) keys.push_back(e->key);
  return keys;
}

void JournalDocument::erase(const std::string& key) {
  entries.erase(
      std::remove_if(entries.begin(), entries.end(), [&](const JournalEntry& e) { return e.key == key; }),
      entries.end());
}

void to_json(Json& j, const JournalDocument& doc) {
  Json entries = Json::object();
  for (const JournalEntry& e : doc.entries)
    entries[e.key] = e.row ? row_json(*e.row, doc.key_order) : e.unusable;
  j = Json::object();
  if (doc.key_order) {
    // "entries" and "schema" among the others, every member in key order.
    bool placed_entries = false, placed_schema = false;
    // Puts each of the two fixed members in front of the first other name that sorts after it:
    // alpha, notes, zeta become alpha, entries, notes, schema, zeta. The others are visited as
    // they stand, so they must already be in key order.
    auto place = [&](const std::string& before) {
      if (!placed_entries && std::string("entries") < before) {
        j["entries"] = entries;
        placed_entries = true;
      }
      if (!placed_schema && std::string("schema") < before) {
        j["schema"] = 1;
        placed_schema = true;
      }
    };
    for (auto it = doc.others.begin(); it != doc.others.end(); ++it) {
      place(it.key());
      j[it.key()] = it.value();
    }
    // This name sorts after both fixed ones, so whichever is still missing is placed now, also
    // when there are no others.
    place("\x7f");
    if (!placed_entries) j["entries"] = entries;
    if (!placed_schema) j["schema"] = 1;
    return;
  }
  j["schema"] = 1;
  j["entries"] = std::move(entries);
  for (auto it = doc.others.begin(); it != doc.others.end(); ++it) j[it.key()] = it.value();
}

// The schema must be the integer 1; 1.0 or true is refused with JournalError. `key_order` is only
// recorded for to_json and sorts nothing here: entries keep the order in which `j` yields them,
// which newest_first uses to break ties.
JournalDocument document_from_json(const Json& j, bool key_order) {
  if (!j.is_object() || !j.contains("schema") || !j["schema"].is_number_integer() ||
      j["schema"].get<std::int64_t>() != 1 || !j.contains("entries") || !j["entries"].is_object())
    throw JournalError(kDocumentShape);
  JournalDocument doc;
  doc.key_order = key_order;
  const Json& entries = j["entries"];
  doc.entries.reserve(entries.size());
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    JournalEntry e;
    e.key = it.key();
    OwnedChangeRow row;
    if (parse_row(it.value(), row))
      e.row = std::move(row);
    else
      e.unusable = it.value();
    doc.entries.push_back(std::move(e));
  }
  // Unknown top-level members are kept for writing back; having any makes protected_text dump the
  // whole document.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "schema" && it.key() != "entries") doc.others[it.key()] = it.value();
  return doc;
}

// `rows` holds the texts of the previous call, and `changed` names the one row whose text is out
// of date. Any other known row is taken over without comparing it to the document, so a row
// altered but not named would keep its old text.
JsonWriteResult protected_text(const JournalDocument& doc, RowTexts& rows, const std::string& changed) {
  if (!doc.others.empty()) {
    // This path makes no row texts, so the old ones are dropped and a later row by row call builds
    // each anew.
    rows.clear();
    Json whole;
    to_json(whole, doc);
    return dump_json(whole, store_form());
  }
  static constexpr std::string_view open = "{\"entries\": {";
  static constexpr std::string_view close = "}, \"schema\": 1}";
  // Pointers are sorted instead of the entries, whose own order newest_first depends on.
  std::vector<const JournalEntry*> sorted;
  sorted.reserve(doc.entries.size());
  for (const JournalEntry& e : doc.entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  RowTexts next;
  JsonWriteResult out;
  out.text.reserve(open.size() + close.size() + 64 * sorted.size());
  out.text += open;
  // {"entries":{},"schema":1}
  out.compact_size = 25;
  // The compact size starts with the whole frame, closing part included: rows of 40 and 50 give 25
  // + 40 + 1 + 50 = 116.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const JournalEntry& e = *sorted[i];
    RowText t;
    auto known = rows.find(e.key);
    if (e.key != changed && known != rows.end()) {
      t = std::move(known->second);
    } else {
      JsonWriteResult failed;
      // A row not yet known is written in full; the changed one hands over its old text so that
      // its intents can be reused.
      if (!entry_text(e, known == rows.end() ? nullptr : &known->second, t, failed)) return failed;
    }
    if (i > 0) {
      out.text += ", ";
      out.compact_size += 1;
    }
    out.text += t.text;
    out.compact_size += t.compact;
    next.emplace(e.key, std::move(t));
  }
  out.text += close;
  out.ok = true;
  // The new map was filled from the document's entries alone, so texts of erased rows go away with
  // the old one.
  rows = std::move(next);
  return out;
}

}  // namespace tavrin::core::change_journal

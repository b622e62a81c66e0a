/*
 * Reads the saved Terraria settings from the user's Documents folder, checks them strictly and
 * answers with a context record, not an error. read_snapshot lets a supported game name through to
 * read_default_file, which checks each folder, looks at the file before, during and after reading
 * it, and passes the bytes to parse_snapshot. That parser can also be called directly on bytes,
 * and it alone fills in the digest and the settings. Every outcome is a Reason, which to_json
 * turns into a code and a sentence.
 */
#include "game/terraria_config.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::terraria_config {

// The order counts: parse_snapshot copies the values into the answer in this sequence. The lookup
// is exact, so a file holding only "fullscreen" lacks "Fullscreen".
const std::array<std::string_view, 10> REQUIRED_KEYS = {
    "DisplayWidth",    "DisplayHeight",     "Fullscreen",    "WindowMaximized", "WindowBorderless",
    "GraphicsQuality", "BackgroundEnabled", "FrameSkipMode", "LightingMode",    "LastLaunchedVersion"};

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

constexpr std::string_view kAdapter = "terraria_saved_settings";
constexpr std::string_view kScope = "default-location saved settings only";
constexpr std::string_view kLimitation =
    "Active save directory, current-version compatibility, unsaved settings and scene identity are "
    "unverified.";

// Leaves digest and settings empty, so status() reads "partial"; parse_snapshot fills both in
// afterwards when a file passes.
SavedSettingsContext answer(Reason r) { return SavedSettingsContext{r, std::nullopt, std::nullopt}; }

// The whole number a JSON value holds, or none for a boolean, a real number
// (1920.0 is not one) or anything else.
std::optional<std::int64_t> whole_number(const core::Json& v) {
  // is_number_integer is also true for unsigned values, so those are left to the next branch,
  // where the upper limit is checked before the cast.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    // A plain cast would turn 18446744073709551615 into -1. Clamping keeps it a huge positive
    // number, which whole_in refuses because its largest upper bound is 2147483647.
    return INT64_MAX;  // beyond every range checked here
  }
  return std::nullopt;
}

// Both ends are included, and a value that is no whole number counts as out of range: with 1 to
// 32768, 32768 passes while 0, 1920.0 and true fail.
bool whole_in(const core::Json& v, std::int64_t lo, std::int64_t hi) {
  const auto n = whole_number(v);
  return n && *n >= lo && *n <= hi;
}

// Walks the document without recursion: within the budget of values and
// depth, and no object holds two keys that are one when case-folded.
bool within_budget_and_unambiguous(const core::Json& root) {
  // Holds pointers into `root`, so the document must stay unchanged during the walk. The explicit
  // stack keeps nesting depth off the call stack.
  std::vector<std::pair<const core::Json*, std::size_t>> todo = {{&root, 0}};
  std::size_t count = 0;
  while (!todo.empty()) {
    // Taken by value, because pop_back destroys the entry and later emplace_back calls may move
    // the vector's storage.
    const auto [v, depth] = todo.back();
    todo.pop_back();
    // Containers count as values too, the root included: the 4096th value passes and the 4097th
    // fails; depth 16 passes and depth 17 fails.
    if (++count > MAX_NODES || depth > MAX_DEPTH) return false;
    if (v->is_object()) {
      // A fresh set for each object, so the same key may appear in two different objects.
      // "Fullscreen" beside "fullscreen" in one object is refused, as is a key that cannot be
      // folded.
      std::set<std::string> folded;
      for (auto it = v->begin(); it != v->end(); ++it) {
        const auto key = core::text::casefold(it.key());
        if (!key || !folded.insert(*key).second) return false;
        todo.emplace_back(&it.value(), depth + 1);
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
    }
  }
  return true;
}

// What one look at a file or folder saw: its identity (volume, file index),
// size, times and attributes.
struct Look {
  // Used by plain_folder and plain_file only; same_file does not compare it.
  std::uint32_t attributes = 0;
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t change_time = 0;
};

// Volume and index show whether it is the same file; size and times show whether it was altered.
// Change time is included because a program can set the write time back to its old value.
bool same_file(const Look& a, const Look& b) {
  return a.volume == b.volume && a.index == b.index && a.size == b.size && a.write_time == b.write_time &&
         a.creation_time == b.creation_time && a.change_time == b.change_time;
}

// A junction or symbolic link to a folder carries both flags and fails here. This works only on a
// look taken through a handle opened with open_reparse_point; otherwise the attributes would be
// those of the target.
bool plain_folder(const Look& l) {
  return (l.attributes & pf::file_attr::directory) && !(l.attributes & pf::file_attr::reparse_point);
}
bool plain_file(const Look& l) {
  return !(l.attributes & (pf::file_attr::directory | pf::file_attr::reparse_point));
}

// Two queries are needed because the change time comes from the second one. If either fails there
// is no look at all, so same_file never compares half-filled records.
std::optional<Look> look_at(const pf::FileHandle& h) {
  auto info = pf::files().get_file_information(h);
  if (!info.ok()) return std::nullopt;
  auto basic = pf::files().get_file_basic_info(h);
  if (!basic.ok()) return std::nullopt;
  Look l;
  l.attributes = info.value.attributes;
  l.volume = info.value.volume_serial;
  l.index = info.value.file_index;
  l.size = info.value.size;
  l.write_time = info.value.last_write_time;
  l.creation_time = info.value.creation_time;
  l.change_time = basic.value.change_time;
  return l;
}

// The entry at `path` itself (a link is looked at, never followed): the
// reason it cannot be looked at, or what it is.
struct Examined {
  std::optional<Reason> failure;
  Look look;
};
Examined examine(const std::string& path) {
  // backup_semantics is what lets Windows open a folder this way. Asking for attributes only, with
  // full sharing, keeps the look from getting in the way of a program that is using the file.
  auto h = pf::files().create_file(path, pf::file_access::read_attributes, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing,
                                   pf::file_flag::backup_semantics | pf::file_flag::open_reparse_point);
  if (!h.ok()) return {pf::err::not_found(h.error) ? Reason::missing_config : Reason::unreadable_config, {}};
  auto l = look_at(h.value);
  if (!l) return {Reason::unreadable_config, {}};
  return {std::nullopt, *l};
}

// The prefix tests come on top of is_absolute so that a share such as \\server\Documents is
// refused even though it is a full path. An empty path, meaning no folder was found, is refused
// too.
bool network_or_relative(const std::string& p) {
  return p.empty() || p.rfind("\\\\", 0) == 0 || p.rfind("//", 0) == 0 || !wp::is_absolute(p);
}

SavedSettingsContext read_default_file() {
  const std::string documents = core::winexec::known_folder(DOCUMENTS_GUID);
  if (network_or_relative(documents)) return answer(Reason::documents_unavailable);
  std::string folder = documents;
  // The empty first level examines Documents itself before anything is joined. Each level needs
  // its own look because open_reparse_point covers only the last part of a path; a link higher up
  // would be followed silently.
  for (const char* level : {"", "My Games", "Terraria"}) {
    if (*level) folder = wp::join(folder, level);
    const Examined e = examine(folder);
    if (e.failure) return answer(*e.failure);
    if (!plain_folder(e.look)) return answer(Reason::unsupported_location);
  }
  const std::string path = wp::join(folder, "config.json");
  const Examined before = examine(path);
  if (before.failure) return answer(*before.failure);
  if (!plain_file(before.look)) return answer(Reason::unreadable_config);
  // Checked before the file is opened for reading, so an oversized file costs no read.
  if (before.look.size < 1 || before.look.size > MAX_BYTES) return answer(Reason::read_budget);

  std::string bytes;
  // Declared outside the block because `read` is compared after the handle's scope has ended and
  // the path has been looked at anew.
  Look opened, read;
  {
    // Sharing omits delete, so others cannot delete or rename the file while this handle is open.
    // They may still write to it, which is why the looks are compared afterwards.
    auto h = pf::files().create_file(path, pf::file_access::generic_read | pf::file_access::read_attributes,
                                     pf::file_share::read | pf::file_share::write, nullptr,
                                     pf::disposition::open_existing, pf::file_flag::open_reparse_point);
    if (!h.ok())
      return answer(pf::err::not_found(h.error) ? Reason::missing_config : Reason::unreadable_config);
    const auto first = look_at(h.value);
    if (!first) return answer(Reason::unreadable_config);
    opened = *first;
    // Catches a file swapped between the first look and the open, before any byte is read.
    if (!same_file(before.look, opened)) return answer(Reason::changed_during_read);
    char buffer[16384];
    // Reads at most one byte past the limit, so a file that grows cannot fill memory. For 65536
    // bytes, four full buffers are followed by a request for 1 byte; it returns 0 at the end of
    // the file, or 1 if the file has grown, which ends the loop at 65537.
    while (bytes.size() <= MAX_BYTES) {
      const auto want =
          static_cast<std::uint32_t>(std::min<std::size_t>(sizeof buffer, MAX_BYTES + 1 - bytes.size()));
      auto n = pf::files().read_file(h.value, buffer, want);
      if (!n.ok()) return answer(Reason::unreadable_config);
      if (n.value == 0) break;
      bytes.append(buffer, n.value);
    }
    // Taken through the handle that was read, so it describes that very file even if the path has
    // come to name another.
    const auto second = look_at(h.value);
    if (!second) return answer(Reason::unreadable_config);
    read = *second;
  }
  const Examined after = examine(path);
  if (after.failure) return answer(*after.failure);
  if (!plain_file(after.look)) return answer(Reason::unreadable_config);
  // The first test finds a change to the file during the read, the second a path that now leads to
  // another or altered file, and the third a read that ended short or long of the recorded size.
  if (!same_file(before.look, read) || !same_file(before.look, after.look) || bytes.size() != after.look.size)
    return answer(Reason::changed_during_read);
  return parse_snapshot(bytes);
}

}  // namespace

std::string_view reason_code(Reason reason) {
  switch (reason) {
    case Reason::adapter_prepared:
      return "adapter_prepared";
    case Reason::admission_unverified:
      return "admission_unverified";
    case Reason::unsupported_game:
      return "unsupported_game";
    case Reason::documents_unavailable:
      return "documents_unavailable";
    case Reason::unsupported_location:
      return "unsupported_location";
    case Reason::missing_config:
      return "missing_config";
    case Reason::read_budget:
      return "read_budget";
    case Reason::changed_during_read:
      return "changed_during_read";
    case Reason::unreadable_config:
      return "unreadable_config";
    case Reason::invalid_json:
      return "invalid_json";
    case Reason::missing_fields:
      return "missing_fields";
    // These three share one code; only reason_sentence tells them apart. Listing them without a
    // default lets the compiler warn when a new Reason is not handled.
    case Reason::unsupported_presentation:
    case Reason::unsupported_dimensions:
    case Reason::unsupported_version:
      break;
  }
  return "unsupported_values";
}

std::string_view reason_sentence(Reason reason) {
  switch (reason) {
    case Reason::adapter_prepared:
      return "Terraria saved-settings reader is prepared; active configuration and learning admission remain "
             "unverified";
    case Reason::admission_unverified:
      return "Saved Terraria settings are readable; active configuration and learning admission remain "
             "unverified";
    case Reason::unsupported_game:
      return "No Terraria saved-settings adapter for this identity";
    case Reason::documents_unavailable:
      return "A local Windows Documents location is unavailable";
    case Reason::unsupported_location:
      return "The saved configuration location is indirect or unsupported";
    case Reason::missing_config:
      return "The default saved Terraria configuration is unavailable";
    case Reason::read_budget:
      return "Saved configuration is empty or exceeds the read budget";
    case Reason::changed_during_read:
      return "Saved configuration changed while being read";
    case Reason::unreadable_config:
      return "The saved Terraria configuration could not be read safely";
    case Reason::invalid_json:
      return "Saved configuration is malformed, ambiguous or outside the parser budget";
    case Reason::missing_fields:
      return "Required saved presentation settings are missing";
    case Reason::unsupported_presentation:
      return "Saved presentation settings have unsupported values";
    case Reason::unsupported_dimensions:
      return "Saved display dimensions are unsupported";
    // Leaves the switch for the final return, so a new Reason without its own case would get the
    // version sentence.
    case Reason::unsupported_version:
      break;
  }
  return "Saved version marker is unsupported";
}

core::Json to_json(const SavedSettingsContext& c) {
  core::Json out = core::Json::object();
  out["adapter"] = kAdapter;
  out["adapter_version"] = ADAPTER_VERSION;
  out["ready"] = c.ready();
  out["status"] = c.status();
  out["reason_code"] = reason_code(c.reason);
  out["reason"] = reason_sentence(c.reason);
  out["scope"] = kScope;
  out["limitation"] = kLimitation;
  // The two optional keys are left out when empty, not written as null, so a reader must test for
  // their presence.
  if (c.configuration_digest) out["configuration_digest"] = *c.configuration_digest;
  if (c.saved_settings) out["saved_settings"] = *c.saved_settings;
  return out;
}

// Compares the whole name, so anything before or after it fails; a name that cannot be case-folded
// is unsupported.
bool supports(std::string_view game) {
  const auto folded = core::text::casefold(game);
  return folded && (*folded == "terraria" || *folded == "terraria.exe");
}

SavedSettingsContext prepared_context() { return answer(Reason::adapter_prepared); }

// The first failed check decides the reason: a file that lacks one key and has a zero width
// answers missing_fields, not unsupported_dimensions.
SavedSettingsContext parse_snapshot(std::string_view data) {
  if (data.empty() || data.size() > MAX_BYTES) return answer(Reason::read_budget);
  // Runs after the size check, so the mark counts towards MAX_BYTES. Data holding nothing but the
  // mark passes that check and ends as invalid_json.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  core::Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_BYTES;
  // Deeper than the budget fails either way; the walk below decides.
  options.max_depth = 4 * MAX_DEPTH;
  if (!core::parse_json(data, doc, options).ok || !doc.is_object() || !within_budget_and_unambiguous(doc))
    return answer(Reason::invalid_json);

  // Must come before the value checks, since at() throws on an absent key.
  for (std::string_view key : REQUIRED_KEYS)
    if (!doc.contains(std::string(key))) return answer(Reason::missing_fields);
  for (const char* key : {"Fullscreen", "WindowMaximized", "WindowBorderless", "BackgroundEnabled"})
    if (!doc.at(key).is_boolean()) return answer(Reason::unsupported_presentation);
  if (!whole_in(doc.at("GraphicsQuality"), 0, 3) || !whole_in(doc.at("FrameSkipMode"), 0, 2) ||
      !whole_in(doc.at("LightingMode"), 0, 3))
    return answer(Reason::unsupported_presentation);
  if (!whole_in(doc.at("DisplayWidth"), 1, 32768) || !whole_in(doc.at("DisplayHeight"), 1, 32768))
    return answer(Reason::unsupported_dimensions);
  if (!whole_in(doc.at("LastLaunchedVersion"), 1, 2147483647)) return answer(Reason::unsupported_version);

  // The whole document, so a change anywhere in the file changes the digest:
  // keys sorted, no blanks, non-ASCII escaped, shortest round-trip numbers.
  core::JsonWriteOptions canonical;
  // These options define the digest: changing one can give the same file a different digest.
  // Because keys are sorted and blanks dropped, two files that differ only in key order or spacing
  // get equal digests.
  canonical.sort_keys = true;
  canonical.compact = true;
  canonical.ensure_ascii = true;
  canonical.allow_nan = false;
  const core::JsonWriteResult text = core::dump_json(doc, canonical);
  if (!text.ok) return answer(Reason::invalid_json);
  SavedSettingsContext out = answer(Reason::admission_unverified);
  // Setting the digest is also what switches status() to "saved_snapshot".
  out.configuration_digest = core::feature_journal::sha256_hex(text.text);
  core::Json saved = core::Json::object();
  for (std::string_view key : REQUIRED_KEYS) saved[std::string(key)] = doc.at(std::string(key));
  out.saved_settings = std::move(saved);
  return out;
}

SavedSettingsContext read_snapshot(std::string_view game) {
  if (!supports(game)) return answer(Reason::unsupported_game);
  // Turns anything thrown while locating, reading or parsing, such as a failed allocation, into an
  // ordinary answer. An unsupported game has already returned by then, without touching a file.
  try {
    return read_default_file();
  } catch (...) {
    return answer(Reason::unreadable_config);
  }
}

}  // namespace tavrin::game::terraria_config

// The startup half of the cleaning module.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "core/action_results.h"
#include "core/base64.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "core/winexec.h"
#include "optimize/cleaning.h"
#include "optimize/exe_tokens.h"
#include "process/exclusions.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::cleaning {

namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace wp = tavrin::platform::winpath;
namespace cj = tavrin::core::change_journal;
namespace fj = tavrin::core::feature_journal;
using core::log_hook::Level;
using pf::RootKey;

void log(Level level, std::string message) { core::log_hook::emit(level, "cleaning", std::move(message)); }

const std::string kCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
// Built from kCurrentVersion, so it must stay below it: objects in one source file are initialised
// from top to bottom.
const std::string kApproved = kCurrentVersion + "\\Explorer\\StartupApproved";

struct RegPlace {
  RootKey hive;
  std::string path;
};

// The registry scopes of record keys.
const std::map<std::string, RegPlace>& registry_scopes() {
  // The names on the left form the first half of record keys such as "approved_run_hkcu:Tool" and
  // are looked up again when a stored record is replayed. Renaming one would leave existing
  // records without a resource.
  static const std::map<std::string, RegPlace> scopes = {
      {"run_hkcu", {preg::hkcu, kCurrentVersion + "\\Run"}},
      {"run_hklm", {preg::hklm, kCurrentVersion + "\\Run"}},
      {"runonce_hkcu", {preg::hkcu, kCurrentVersion + "\\RunOnce"}},
      {"disabled_hkcu", {preg::hkcu, kCurrentVersion + "\\RunDisabled"}},
      {"disabled_hklm", {preg::hklm, kCurrentVersion + "\\RunDisabled"}},
      {"oncedisabled_hkcu", {preg::hkcu, kCurrentVersion + "\\RunOnceDisabled"}},
      {"approved_run_hkcu", {preg::hkcu, kApproved + "\\Run"}},
      {"approved_run_hklm", {preg::hklm, kApproved + "\\Run"}},
      {"approved_run32_hklm", {preg::hklm, kApproved + "\\Run32"}},
      {"approved_folder_user", {preg::hkcu, kApproved + "\\StartupFolder"}},
      {"approved_folder_common", {preg::hklm, kApproved + "\\StartupFolder"}},
  };
  return scopes;
}

// The copies older versions made, with the scope of the entry each copies.
const std::map<std::string, std::string> kCopyTwins = {
    {"disabled_hkcu", "run_hkcu"}, {"disabled_hklm", "run_hklm"}, {"oncedisabled_hkcu", "runonce_hkcu"}};
// For these scopes the record covers the startup value itself, not its on/off switch.
const std::set<std::string> kRunScopes = {"run_hkcu", "run_hklm", "runonce_hkcu"};
// These scopes have no registry place. They are resolved to a path by startup_folders() at the
// time of use.
const std::set<std::string> kFolderScopes = {"folder_user", "folder_common"};

// With a start position of 0, rfind can match nowhere but at the beginning, so this is a prefix
// test.
bool is_switch_scope(const std::string& scope) { return scope.rfind("approved_", 0) == 0; }

// The sources of startup entries, in search order.
struct Source {
  // Shown to the user and also compared exactly when a caller narrows a search to one place, so
  // the text works as an identifier. A source has either `place` or `folder` set, not both.
  std::string location;
  std::optional<RegPlace> place;      // registry sources
  std::optional<std::string> folder;  // folder sources: the folder scope
  // Empty for the RunOnce keys. The listing reports such entries as one-time and
  // switch_startup_item() refuses to change them.
  std::optional<std::string> switch_scope;
};

// The order decides which entry is switched when several share a name: switch_startup_item() takes
// the first one found, so HKCU\Run comes before HKLM\Run. ListedItem keeps pointers to these
// elements, which is why the vector is static and constant.
const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      {"HKCU\\Run", RegPlace{preg::hkcu, kCurrentVersion + "\\Run"}, std::nullopt, "approved_run_hkcu"},
      {"HKLM\\Run", RegPlace{preg::hklm, kCurrentVersion + "\\Run"}, std::nullopt, "approved_run_hklm"},
      {"HKLM\\Run (32-bit)",
       RegPlace{preg::hklm, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"}, std::nullopt,
       "approved_run32_hklm"},
      {"Startup (user)", std::nullopt, "folder_user", "approved_folder_user"},
      {"Startup (all users)", std::nullopt, "folder_common", "approved_folder_common"},
      {"HKCU\\RunOnce", RegPlace{preg::hkcu, kCurrentVersion + "\\RunOnce"}, std::nullopt, std::nullopt},
      {"HKLM\\RunOnce", RegPlace{preg::hklm, kCurrentVersion + "\\RunOnce"}, std::nullopt, std::nullopt},
  };
  return all;
}

// Listing order: the registry sources 1, 2, 3, 6, 7, then the folders 4, 5.
const std::vector<std::size_t> kListingOrder = {0, 1, 2, 5, 6, 3, 4};

std::string place_text(const RegPlace& p) {
  return std::string(preg::root_short_name(p.hive)) + "\\" + p.path;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap round for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && wp::iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool launcher_name(std::string_view s) {
  return iends_with(s, ".lnk") || iends_with(s, ".bat") || iends_with(s, ".cmd");
}

// The name without its extension: a leading dot does not start one.
std::string stem(const std::string& file) {
  // "tool.v2.lnk" gives "tool.v2", while ".lnk" is returned whole because only dots stand before
  // its last dot.
  std::size_t dot = file.rfind('.');
  if (dot == std::string::npos || file.find_first_not_of('.') >= dot) return file;
  return file.substr(0, dot);
}

bool skipped_file(const std::string& file) {
  // The ".disabled" suffix is the one startup_file_resource() gives a switched-off item, so such a
  // file must not be listed as a live entry.
  return wp::iequals(file, "desktop.ini") || iends_with(file, ".disabled");
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // The upper four bits come first: 0x3F becomes "3f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

// Turns a registry value of whatever type into text for display, since a startup value need not
// hold a string. A number whose bytes do not decode leaves the switch and is shown as hexadecimal,
// as other types are: the bytes 0A FF read "0aff".
std::string command_text(const pf::RegValue& v) {
  switch (v.type) {
    case preg::type_sz:
    case preg::type_expand_sz:
      return preg::decode_sz(v.data);
    case preg::type_multi_sz: {
      std::string out;
      for (const auto& s : preg::decode_multi_sz(v.data)) out += (out.empty() ? "" : " ") + s;
      return out;
    }
    case preg::type_dword:
      if (auto d = preg::decode_dword(v.data)) return std::to_string(*d);
      break;
    case preg::type_qword:
      if (auto q = preg::decode_qword(v.data)) return std::to_string(*q);
      break;
    default:
      break;
  }
  return hex(v.data);
}

namespace {

bool folder_exists(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  // A plain file at that path does not count as a Startup folder.
  return a.ok() && (a.value.attributes & pf::file_attr::directory) != 0;
}

// The plain files of a folder, sorted by name; raises when it cannot be listed.
std::vector<std::string> folder_files(const std::string& folder) {
  auto listed = pf::files().list_directory(folder);
  if (!listed.ok())
    throw std::runtime_error("could not list " + folder + " (error " + std::to_string(listed.error) + ")");
  std::vector<std::string> names;
  for (const auto& f : listed.value)
    if ((f.attributes & pf::file_attr::directory) == 0 && !skipped_file(f.name)) names.push_back(f.name);
  // A fixed order keeps the listing steady and settles which file comes first when two share a
  // stem.
  std::sort(names.begin(), names.end());
  return names;
}

// Every value of a registry key, in index order until enumeration fails;
// nothing when the key cannot be opened.
std::vector<pf::RegEnumValueEntry> key_values(const RegPlace& place) {
  std::vector<pf::RegEnumValueEntry> out;
  auto key = pf::registry().open_key(place.hive, place.path, preg::key_query_value);
  if (!key.ok()) return out;
  for (std::uint32_t i = 0;; ++i) {
    auto v = pf::registry().enum_value(key.value, i);
    if (!v.ok()) break;
    out.push_back(std::move(v.value));
  }
  return out;
}

// Ties a listed item to the source it came from, so the listing can look up its switch. For a
// folder item the displayed name is "Tool" but the switch is stored under "Tool.lnk", hence the
// separate switch_value.
struct ListedItem {
  StartupItem item;
  const Source* source = nullptr;
  std::string switch_value;  // the value name, or the folder file's full name
};

// Collects the live entries of the sources in kListingOrder. A place that cannot be read is passed
// over in silence, unlike in startup_entries(), which reports it, so a caller that must tell
// "absent" from "not checked" cannot rely on this list.
std::vector<ListedItem> list_items() {
  std::vector<ListedItem> out;
  const auto folders = startup_folders();
  for (std::size_t index : kListingOrder) {
    const Source& s = sources()[index];
    if (s.place) {
      for (auto& v : key_values(*s.place))
        out.push_back({{v.name, s.location, command_text(v.value)}, &s, v.name});
      continue;
    }
    auto folder = folders.find(*s.folder);
    if (folder == folders.end() || !folder_exists(folder->second)) continue;
    std::vector<std::string> files;
    try {
      files = folder_files(folder->second);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& f : files) out.push_back({{stem(f), s.location, wp::join(folder->second, f)}, &s, f});
  }
  return out;
}

// The scope must be in registry_scopes(), because at() throws otherwise. Callers take it from
// sources() or check it first.
OwnedResource switch_resource(const std::string& scope, const std::string& value) {
  const RegPlace& p = registry_scopes().at(scope);
  return cj::registry_resource(p.hive, p.path, value);
}

// Turns an exception into an empty result, which switch_state() passes on as "could not be read".
std::optional<Json> read_captured(const OwnedResource& r) {
  try {
    return r.read();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> name_text(const Json& name) {
  // An empty name is refused because in the registry it would address the key's unnamed default
  // value.
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return std::nullopt;
  return name.get<std::string>();
}

const Answer kNameMissing{false, core::tagged(core::Outcome::failed, "Startup item name is missing")};

// The first `limit` bytes of a file, read by handle; raises on failure.
std::string read_head(const std::string& path, std::size_t limit) {
  // Sharing is left fully open, so a file that another program has in use can still be read.
  auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing, 0);
  if (!h.ok())
    throw std::runtime_error("could not open " + path + " (error " + std::to_string(h.error) + ")");
  std::string data;
  std::vector<char> buffer(65536);
  while (data.size() < limit) {
    // Asks for no more than the buffer holds or the limit still allows. With a limit of 100,000
    // the first request is for 65,536 bytes and, if that is filled, the second for 34,464.
    const auto want = static_cast<std::uint32_t>(std::min(buffer.size(), limit - data.size()));
    auto n = pf::files().read_file(h.value, buffer.data(), want);
    if (!n.ok())
      throw std::runtime_error("could not read " + path + " (error " + std::to_string(n.error) + ")");
    // Zero bytes mark the end of the file, so the result may be shorter than the limit.
    if (n.value == 0) break;
    data.append(buffer.data(), n.value);
  }
  return data;
}

// The digest of one side of a file pair: null when the file does not exist,
// nullopt when it cannot be trusted or read.
std::optional<Json> side_digest(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  if (!a.ok()) {
    // A file that is not there is a valid state and becomes JSON null. Other errors give an empty
    // optional, which makes the whole pair unreadable.
    if (pf::err::not_found(a.error)) return Json(nullptr);
    return std::nullopt;
  }
  // The content read through a link belongs to its target, while rename_entry() moves the link
  // itself, so a digest would describe the wrong thing.
  if ((a.value.attributes & pf::file_attr::reparse_point) != 0 || is_reparse_point(path)) return std::nullopt;
  try {
    // The digest covers at most the first kFileDigestBytes bytes, which bounds the reading for a
    // large file.
    return Json(fj::sha256_hex(read_head(path, kFileDigestBytes)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

cj::WriteResult rename_entry(const std::string& from, const std::string& to_name) {
  // Delete access is what Windows demands for a rename. The reparse flag opens the item itself, so
  // if it is a link the link is renamed and not its target.
  auto h = pf::files().create_file(
      from, pf::file_access::delete_ | pf::file_access::read_attributes | pf::file_access::synchronize,
      pf::file_share::all, nullptr, pf::disposition::open_existing, pf::file_flag::open_reparse_point);
  if (!h.ok())
    return cj::WriteResult::failed("the Startup folder item could not be opened (error " +
                                   std::to_string(h.error) + ")");
  // The rename acts on the open handle, so it applies to the item that was opened even if the path
  // has since come to mean another one.
  if (auto e = pf::files().set_rename_information(h.value, false, nullptr, to_name); e != pf::err::success)
    return cj::WriteResult::failed("the Startup folder item could not be renamed (error " +
                                   std::to_string(e) + ")");
  return cj::WriteResult::done();
}

namespace {

// A folder record's name: one plain file name that a Startup folder launches.
bool valid_folder_name(const std::string& name) {
  // The name comes from a stored record key and is joined to a folder path, so forms that would
  // lead elsewhere are refused.
  if (name.empty() || name == "." || name == "..") return false;
  // These are the characters Windows does not allow in a file name. The separators would also lead
  // out of the folder, and the colon would name a stream inside a file.
  if (name.find_first_of("\\/:<>\"|?*") != std::string::npos) return false;
  // The cast is needed where char is signed: bytes from 0x80 up would be negative there, count as
  // below 32 and reject names with non-English letters.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
    return false;
  return launcher_name(name);
}

// Falls back to plain lower-casing when the text cannot be case-folded, so there is a comparable
// form in either case.
std::string fold(const std::string& s) { return core::text::casefold(s).value_or(core::text::lower(s)); }

std::string location_of_switch(const std::string& scope) {
  // Finds the source that uses the given switch scope. A scope that no source uses gives "", which
  // equals none of the listed locations.
  for (const auto& s : sources())
    if (s.switch_scope == scope) return s.location;
  return "";
}

ItemState item_state(bool enabled) { return enabled ? ItemState::on : ItemState::off; }

}  // namespace

// ---- Records ---------------------------------------------------------------------

void to_json(Json& j, const StartupItem& item) {
  j = Json{{"name", item.name}, {"location", item.location}, {"command", item.command}};
}

void to_json(Json& j, const StartupListingRow& row) {
  to_json(j, row.item);
  j["state"] = row.state;
  // Null means the startup record could not be read, which is not the same as an item Tavrin did
  // not change.
  j["by_tavrin"] = row.by_tavrin ? Json(*row.by_tavrin) : Json(nullptr);
  // The key is written for legacy rows and left out of the others.
  if (row.legacy) j["legacy"] = true;
}

// ---- Module functions --------------------------------------------------------------

std::vector<std::uint8_t> switch_bytes(bool enabled) {
  // Builds the 12 bytes of a switch: a 4-byte flag, low byte first, and an 8-byte time. On is 02
  // 00 00 00 with eight zero bytes, off is 03 00 00 00 with the current system time.
  const std::uint32_t flag = enabled ? 2 : 3;
  const std::uint64_t when = enabled ? 0 : pf::clock().get_system_time_as_file_time();
  std::vector<std::uint8_t> out = preg::dword_bytes(flag);
  auto time = preg::qword_bytes(when);
  out.insert(out.end(), time.begin(), time.end());
  return out;
}

std::string_view to_string(ItemState state) {
  switch (state) {
    case ItemState::on:
      return "on";
    case ItemState::off:
      return "off";
    case ItemState::one_time:
      return "one_time";
    case ItemState::unknown:
      return "unknown";
    case ItemState::unreadable:
      return "unreadable";
  }
  // Reached if the value lies outside the enumeration, since the switch has no default branch.
  return "unreadable";
}

void to_json(Json& j, const ItemState& state) { j = to_string(state); }

// Interprets a captured switch value. An empty result means the switch could not be read, while
// ItemState::unknown means it was read but not understood. switch_startup_item() refuses in both
// cases, with different messages.
std::optional<ItemState> switch_state(const std::optional<Json>& captured) {
  if (!captured || !captured->is_object()) return std::nullopt;
  const Json& c = *captured;
  const std::string state = c.value("state", "");
  if (state == to_string(core::READ_ABSENT)) return ItemState::on;  // Windows runs an entry without a switch
  if (state != to_string(core::READ_VALUE)) return std::nullopt;
  // A value of another type was read without trouble but is no switch this code can interpret, so
  // it is unknown and not unreadable.
  if (!c.contains("type") || !c["type"].is_number_integer() ||
      c["type"].get<std::int64_t>() != preg::type_binary)
    return ItemState::unknown;
  const Json& value = c.contains("value") ? c["value"] : Json(nullptr);
  if (!value.is_object() || !value.contains("bytes") || !value["bytes"].is_string())
    return ItemState::unknown;
  auto bytes = core::base64_decode(value["bytes"].get<std::string>());
  // Four bytes are enough, because the state is taken from the flag alone and the time after it is
  // ignored.
  if (!bytes || bytes->size() < 4) return ItemState::unknown;
  // The dereference relies on the size test above: exactly four bytes are passed, which is what a
  // DWORD needs.
  const std::uint32_t flag =
      *preg::decode_dword(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 4));
  // The flags 2 and 6 mean on, and odd numbers such as 3 or 7 mean off. The even numbers that are
  // left, such as 0 and 4, are not guessed at.
  if (flag == 2 || flag == 6) return ItemState::on;
  if (flag % 2 == 1) return ItemState::off;
  return ItemState::unknown;
}

std::map<std::string, std::string> startup_folders() {
  std::map<std::string, std::string> out;
  // From the known folders, never the environment.
  std::string user = core::winexec::user_folder(
      pf::folder_id::startup,
      {"AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Startup"});
  std::string common = core::winexec::known_folder(pf::folder_id::common_startup);
  // A folder Windows did not report is left out of the map, so callers must use find() and be
  // ready for a missing entry.
  if (!user.empty()) out["folder_user"] = user;
  if (!common.empty()) out["folder_common"] = common;
  return out;
}

LauncherTargets launcher_exe_targets(const std::string& path) {
  LauncherTargets out;
  std::string bytes;
  try {
    bytes = read_head(path, kLauncherScanBytes);
  } catch (...) {
    // `readable` is still false here, and startup_exe_candidates() turns that into an unresolved
    // launcher.
    return out;
  }
  // Set as soon as the bytes are in hand. A launcher that was read but names no program is
  // readable with an empty set.
  out.readable = true;
  // A shortcut keeps its target as ANSI or UTF-16 text; a batch file is text.
  for (const std::string& text : {exe_tokens::latin1_text(bytes), exe_tokens::utf16_text(bytes, false),
                                  exe_tokens::utf16_text(bytes, true)}) {
    // Collects generously, whole tokens as well as the words inside them. The names feed a
    // protection check, where a surplus name can at worst cause a refusal but a missed one could
    // let a protected program be switched off.
    for (const auto& token : exe_tokens::tokens(text)) {
      out.names.insert(token);
      for (const auto& word : exe_tokens::words_of(token)) out.names.insert(word);
    }
  }
  return out;
}

// Turns a record key into the name the user sees. "approved_folder_user:Tool.lnk" gives "Tool",
// but "approved_run_hkcu:Tool.v2" gives "Tool.v2", because a registry value name has no extension
// to remove.
std::string startup_item_name(const std::string& key) {
  // The first colon ends the scope, so a name may contain colons itself: "run_hkcu:a:b" has the
  // name "a:b".
  const std::size_t colon = key.find(':');
  if (colon == std::string::npos) return key;
  const std::string scope = key.substr(0, colon);
  const std::string name = key.substr(colon + 1);
  if (kFolderScopes.count(scope) || scope == "approved_folder_user" || scope == "approved_folder_common")
    return stem(name);
  return name;
}

// Wraps the plain registry resource of a disabled copy with one extra condition on its removal.
// The scope must be a key of kCopyTwins, which startup_resource() checks before calling.
OwnedResource startup_copy_resource(const std::string& scope, const std::string& name) {
  const RegPlace& copy = registry_scopes().at(scope);
  const RegPlace& run = registry_scopes().at(kCopyTwins.at(scope));
  OwnedResource base = cj::registry_resource(copy.hive, copy.path, name);
  OwnedResource twin = cj::registry_resource(run.hive, run.path, name);
  OwnedResource r = base;
  // Both resources are captured by value, because the returned resource is used after this
  // function has ended.
  r.write = [base, twin](const Json& target, const std::optional<Json>& detail) {
    if (target.is_object() && target.value("state", "") == to_string(core::READ_ABSENT)) {
      // Whatever order records are replayed in, the copy goes only once its
      // entry is back in the Run key.
      std::optional<Json> held = base.read();
      // The condition applies while the copy is there. A copy that is already gone has nothing to
      // lose, and the write goes straight through.
      if (held && held->value("state", "") == to_string(core::READ_VALUE)) {
        std::optional<Json> back = twin.read();
        // The Run entry must equal the copy, not just exist: another command under the same name
        // would not preserve what the copy holds.
        if (!back || !cj::values_equal(*back, *held))
          return cj::WriteResult::failed(
              "the startup entry is not back in its Run key yet, so its disabled copy was kept");
      }
    }
    return base.write(target, detail);
  };
  return r;
}

// Treats "Tool.lnk" and "Tool.lnk.disabled" as one resource with two sides, each described by a
// digest or null. An enabled item has a digest under "enabled" and null under "disabled", and
// switching it moves the file from one name to the other.
OwnedResource startup_file_resource(const std::string& folder, const std::string& filename) {
  const std::string enabled = wp::join(folder, filename);
  const std::string disabled = enabled + ".disabled";
  const std::string disabled_name = filename + ".disabled";
  auto read = [enabled, disabled]() -> std::optional<Json> {
    std::optional<Json> on = side_digest(enabled);
    std::optional<Json> off = side_digest(disabled);
    // One unreadable side makes the pair unreadable. Taking it for absent could suggest that the
    // other name is free.
    if (!on || !off) return std::nullopt;
    return Json{{"state", "value"}, {"enabled", *on}, {"disabled", *off}};
  };
  OwnedResource r;
  r.read = read;
  r.write = [read, enabled, disabled, filename, disabled_name](const Json& target,
                                                               const std::optional<Json>&) {
    // The state is read afresh just before the move, so the decision rests on the files as they
    // are and not on an earlier capture.
    std::optional<Json> current = read();
    if (!current) return cj::WriteResult::failed("the Startup folder item could not be read");
    // Already at the target, so a repeated restore succeeds without touching the files.
    if (cj::values_equal(*current, target)) return cj::WriteResult::done();
    // A target that lacks a side is treated as having null there, the same as a file that does not
    // exist.
    const Json t_on = target.is_object() ? target.value("enabled", Json()) : Json();
    const Json t_off = target.is_object() ? target.value("disabled", Json()) : Json();
    const Json& c_on = (*current)["enabled"];
    const Json& c_off = (*current)["disabled"];
    // Only the two moves the system makes, as renames: bytes and metadata stay.
    if (t_on.is_null() && c_on.is_string() && c_off.is_null() && t_off == c_on)
      return rename_entry(enabled, disabled_name);
    if (t_off.is_null() && c_off.is_string() && c_on.is_null() && t_on == c_off)
      return rename_entry(disabled, filename);
    return cj::WriteResult::failed("the Startup folder item is not in a state Tavrin can move");
  };
  return r;
}

// Rebuilds the resource behind a stored key by splitting it at the first colon and choosing by
// scope. An unknown scope, an empty name or a folder name that fails the check gives nothing, so a
// malformed key does not lead to a write.
std::optional<OwnedResource> startup_resource(const std::string& key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string scope = key.substr(0, colon);
  const std::string name = key.substr(colon + 1);
  if (name.empty()) return std::nullopt;
  if (kCopyTwins.count(scope)) return startup_copy_resource(scope, name);
  // The prefix alone is not enough: the scope must also be in the table, because switch_resource()
  // throws for one that is not.
  if (is_switch_scope(scope) && registry_scopes().count(scope)) return switch_resource(scope, name);
  if (kRunScopes.count(scope)) {
    const RegPlace& p = registry_scopes().at(scope);
    return cj::registry_resource(p.hive, p.path, name);
  }
  if (kFolderScopes.count(scope)) {
    // The folder is asked for anew and is not stored in the record, so the item is looked for
    // where Windows keeps the folder now.
    auto folders = startup_folders();
    auto folder = folders.find(scope);
    if (folder == folders.end() || !valid_folder_name(name)) return std::nullopt;
    return startup_file_resource(folder->second, name);
  }
  return std::nullopt;
}

// Which resources exist depends on the items that were switched, so the map is derived from the
// record's own keys. Keys that startup_resource() cannot resolve are left out.
ResourceMap startup_owned_resources(const Json& entries) {
  ResourceMap out;
  if (!entries.is_object()) return out;
  for (const auto& [key, row] : entries.items()) {
    if (auto r = startup_resource(key)) out.emplace(key, std::move(*r));
  }
  return out;
}

std::optional<std::vector<std::string>> owned_identity(const std::string& owner, const std::string& key) {
  (void)owner;
  // Describes the registry value a key stands for, so that keys can be compared by the place they
  // touch. Scopes without a registry place, such as the folder ones, have no such identity.
  const std::size_t colon = key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string scope = key.substr(0, colon);
  const std::string name = key.substr(colon + 1);
  auto place = registry_scopes().find(scope);
  if (name.empty() || place == registry_scopes().end()) return std::nullopt;
  // The path and the name are folded because the registry ignores case: "Tool" and "TOOL" are the
  // same value and must give the same identity.
  return std::vector<std::string>{"registry",
                                  std::to_string(preg::predefined_handle_value(place->second.hive)),
                                  fold(place->second.path), fold(name)};
}

// Gives the feature journal the functions that turn this owner's stored keys back into resources
// and identities. Both work from the key text, so records from an earlier run can be handled too.
void register_startup_owner() {
  fj::OwnerHooks hooks;
  hooks.resources = startup_owned_resources;
  hooks.identity = [](const std::string& key) { return owned_identity(STARTUP_RECORD_OWNER, key); };
  fj::register_owner(STARTUP_RECORD_OWNER, std::move(hooks));
}

// ---- Listing -------------------------------------------------------------------------

std::vector<StartupItem> CleaningModule::get_startup_items() {
  std::vector<StartupItem> out;
  for (auto& l : list_items()) out.push_back(std::move(l.item));
  return out;
}

// Lists the live entries with the state of their switch, then adds rows for items known just from
// old records or RunDisabled copies. If the record cannot be read the listing still works, and
// by_tavrin is left empty for the items with a switch.
std::vector<StartupListingRow> CleaningModule::startup_listing() {
  std::optional<Json> recorded;
  try {
    recorded = fj::entries(STARTUP_RECORD_OWNER);
  } catch (const std::exception& e) {
    log(Level::warning, std::string("startup record unreadable: ") + e.what());
  }
  // Answers in three ways: yes, no, or empty when the record was unreadable.
  auto is_recorded = [&](const std::string& key) -> std::optional<bool> {
    if (!recorded) return std::nullopt;
    return recorded->is_object() && recorded->contains(key);
  };
  std::vector<StartupListingRow> rows;
  for (auto& l : list_items()) {
    // Moves the item out of `l`. The source pointer and the switch name stay usable below because
    // they are separate members.
    StartupListingRow row{std::move(l.item), ItemState::unreadable, false, false};
    if (!l.source->switch_scope) {
      row.state = ItemState::one_time;
    } else if (l.switch_value.empty()) {
      row.state = ItemState::unreadable;  // the unnamed default value has no switch of its own
    } else {
      // Must have the same form as the key switch_startup_item() records, or by_tavrin would stay
      // false for items Tavrin did switch.
      const std::string key = *l.source->switch_scope + ":" + l.switch_value;
      row.state = switch_state(read_captured(switch_resource(*l.source->switch_scope, l.switch_value)))
                      .value_or(ItemState::unreadable);
      row.by_tavrin = is_recorded(key);
    }
    rows.push_back(std::move(row));
  }
  // Legacy rows: each name once.
  std::set<std::string> seen;
  // The same item can appear in the record and in a RunDisabled key, or in both hives, and the set
  // lets the first occurrence through.
  auto legacy = [&](const std::string& name) {
    if (!seen.insert(name).second) return;
    rows.push_back({{name, LEGACY_LOCATION, ""}, ItemState::off, true, true});
  };
  if (recorded && recorded->is_object()) {
    for (const auto& [key, row] : recorded->items()) {
      const std::string scope = key.substr(0, key.find(':'));
      // Records of switch scopes are passed over here, because those items still have a live entry
      // and are listed above. The old ways of disabling moved the entry away, so the record may be
      // the only trace.
      if (kCopyTwins.count(scope) || kFolderScopes.count(scope)) legacy(startup_item_name(key));
    }
  }
  // These two keys are read directly, so copies without a record show up as well. RunOnceDisabled
  // is not scanned, and its items appear through the record.
  for (const char* scope : {"disabled_hkcu", "disabled_hklm"})
    for (const auto& v : key_values(registry_scopes().at(scope))) legacy(v.name);
  return rows;
}

// ---- Finding and checking one item ----------------------------------------------------------

FoundEntries CleaningModule::startup_entries(const std::string& name,
                                             const std::optional<std::string>& location) {
  // Searches the sources in their fixed order and collects matches and unreadable places
  // separately. The caller needs both to tell "does not exist" from "could not be checked".
  FoundEntries out;
  const auto folders = startup_folders();
  for (const Source& s : sources()) {
    if (location && s.location != *location) continue;
    if (s.place) {
      core::RegistryRead read = core::read_registry_tristate(s.place->hive, s.place->path, name);
      if (read.state == core::READ_UNREADABLE) {
        out.unreadable.push_back(place_text(*s.place));
      } else if (read.state == core::READ_VALUE) {
        out.entries.push_back({s.location, s.switch_scope, name});
      }
      continue;
    }
    auto folder = folders.find(*s.folder);
    // A Startup folder that is missing holds no items, so it is not counted among the unreadable
    // places.
    if (folder == folders.end() || !folder_exists(folder->second)) continue;
    try {
      // The user gives the name without its extension, so two files can match. With "Tool.bat" and
      // "Tool.lnk" both are added, the .bat first because the files are sorted.
      for (const auto& f : folder_files(folder->second))
        if (stem(f) == name) out.entries.push_back({s.location, s.switch_scope, f});
    } catch (const std::exception&) {
      out.unreadable.push_back(folder->second);
    }
  }
  return out;
}

// Gathers the program names a startup item might launch: its own name as an .exe, the names in its
// command, and those inside a shortcut or batch file. Items are matched by name without regard to
// case or location, so same-named entries elsewhere add their programs too. What could not be read
// goes to `unresolved`, which the caller must not ignore.
ExeCandidates CleaningModule::startup_exe_candidates(const std::string& name) {
  ExeCandidates out;
  std::vector<std::string> found;
  const std::string trimmed = core::text::trim(name);
  // "Tool" becomes "Tool.exe", while "tool.EXE" is kept as it is.
  if (!trimmed.empty()) found.push_back(iends_with(trimmed, ".exe") ? trimmed : trimmed + ".exe");
  try {
    for (const auto& item : get_startup_items()) {
      if (!wp::iequals(core::text::trim(item.name), trimmed)) continue;
      for (const auto& token : exe_tokens::tokens(item.command)) {
        found.push_back(token);
        for (const auto& word : exe_tokens::words_of(token)) found.push_back(word);
      }
      // Quotes are trimmed together with blanks, because a quoted path would not end in ".bat" or
      // ".lnk" and could not be opened either.
      const std::string target = core::text::trim(item.command, std::string(core::text::kWhitespace) + "\"");
      if (!launcher_name(target)) continue;
      auto attrs = pf::files().get_file_attributes(target);
      if (!attrs.ok() || (attrs.value.attributes & pf::file_attr::directory) != 0) continue;
      LauncherTargets targets = launcher_exe_targets(target);
      if (!targets.readable) {
        out.unresolved.push_back(target);
        continue;
      }
      found.insert(found.end(), targets.names.begin(), targets.names.end());
    }
  } catch (const std::exception& e) {
    // A scan that breaks off is recorded as unresolved. The names found so far may be incomplete,
    // and this keeps them from passing as the full list.
    out.unresolved.push_back(std::string("startup item scan failed: ") + e.what());
  }
  std::set<std::string> folded;
  // Duplicates are dropped without regard to case, and the spelling found first is the one shown.
  for (const auto& f : found)
    if (folded.insert(core::text::lower(f)).second) out.names.push_back(f);
  // Sorting gives a fixed order, so with several protected programs the refusal names the same one
  // each time.
  std::stable_sort(out.names.begin(), out.names.end(), [](const std::string& a, const std::string& b) {
    return core::text::lower(a) < core::text::lower(b);
  });
  return out;
}

// Here ok == true means the item must not be disabled, with the reason in the message, and {false,
// ""} means no objection. Doubt counts as a refusal: rules that cannot be listed, a store with a
// problem or a launcher that could not be read all block the change.
Answer CleaningModule::startup_protection_refusal(const std::string& name) {
  process::exclusions::RuleListing rules;
  try {
    rules = process::exclusions::list_rules();
  } catch (const std::exception& e) {
    return {true, core::tagged(core::Outcome::blocked,
                               "Protection check unavailable (" + std::string(e.what()) +
                                   ") \u2014 refusing to disable '" + name + "' (fail closed).")};
  }
  // The listing can return without an exception and still report a problem with the store. The
  // rules it returned might then be incomplete.
  if (rules.store_problem && !rules.store_problem->empty())
    return {true, core::tagged(core::Outcome::blocked,
                               "The exclusion rule store is unreadable (" + *rules.store_problem +
                                   ") \u2014 refusing to disable '" + name +
                                   "' until your protection rules can be checked (fail closed).")};
  std::set<std::string> protected_names;
  // Only rules that protect from optimization count. Names are trimmed and lower-cased to match
  // the lower-cased candidates below.
  for (const auto& r : rules.rules)
    if (r.protect_from_optimization) protected_names.insert(core::text::lower(core::text::trim(r.name)));
  ExeCandidates candidates = startup_exe_candidates(name);
  if (!candidates.unresolved.empty()) {
    // The message quotes at most two of the unresolved launchers to keep it short.
    std::string first_two = candidates.unresolved[0];
    if (candidates.unresolved.size() > 1) first_two += "; " + candidates.unresolved[1];
    return {true, core::tagged(core::Outcome::blocked,
                               "Could not read what startup item '" + name + "' launches (" + first_two +
                                   ") \u2014 refusing to disable it while its protection status cannot be "
                                   "checked (fail closed).")};
  }
  for (const auto& exe : candidates.names) {
    if (!protected_names.count(core::text::lower(exe))) continue;
    return {
        true,
        core::tagged(
            core::Outcome::blocked,
            "Startup item '" + name + "' launches '" + exe +
                "', which is protected from optimization by your exclusion rule (user_protected) \u2014 it "
                "will not be disabled. Remove the exclusion rule for '" +
                exe + "' to change this.")};
  }
  return {false, ""};
}

// ---- Switching ---------------------------------------------------------------------------

Answer CleaningModule::switch_startup_item(const std::string& name,
                                           const std::optional<std::string>& location, bool enabled) {
  // Changes the Windows switch and leaves the startup entry itself in place. The item is found,
  // its switch is read and the journal is opened before the first write, so the refusals up to
  // that point leave nothing to undo.
  FoundEntries found = startup_entries(name, location);
  if (found.entries.empty()) {
    // With unreadable places the item may well exist, so the answer names them and does not claim
    // that it was not found.
    if (!found.unreadable.empty()) {
      std::string places;
      for (const auto& p : found.unreadable) places += (places.empty() ? "" : ", ") + p;
      return {false, core::tagged(core::Outcome::failed, "Startup item '" + name + "' was not changed: " +
                                                             places + " could not be read")};
    }
    return {false, core::tagged(core::Outcome::failed,
                                "Startup item '" + name + "' not found in registry or startup folders")};
  }
  // Further matches are left alone. To reach one of them the caller has to give its location.
  const StartupEntry& entry = found.entries.front();
  if (!entry.switch_scope)
    return {false, core::tagged(core::Outcome::failed, "'" + name +
                                                           "' is a one-time entry: Windows runs it once at "
                                                           "the next sign-in and then removes it, and has "
                                                           "no on/off switch for it. Nothing was changed.")};
  const std::string key = *entry.switch_scope + ":" + entry.value;
  OwnedResource resource = switch_resource(*entry.switch_scope, entry.value);
  std::optional<ItemState> state = switch_state(read_captured(resource));
  if (!state)
    return {false, core::tagged(core::Outcome::failed,
                                "Startup item '" + name +
                                    "' was not changed: Windows' on/off switch for it could not be read.")};
  // Overwriting a value that is not understood could destroy a setting, so it is refused even
  // though the journal could record it.
  if (*state == ItemState::unknown)
    return {
        false,
        core::tagged(
            core::Outcome::failed,
            "Startup item '" + name +
                "' was not changed: its Windows on/off switch holds a value Tavrin does not recognise, so "
                "Tavrin left it alone.")};
  const std::string word(to_string(item_state(enabled)));
  // Counts as success and writes no record: the state was not Tavrin's doing, so there must be
  // nothing to undo later.
  if (*state == item_state(enabled))
    return {true, core::tagged(core::Outcome::applied,
                               "Startup item '" + name + "' is already " + word + ". Nothing was changed.")};

  // Optional because the journal is created inside the try block but used after it.
  std::optional<cj::Journal> journal;
  try {
    // Opened with the one resource this change touches. A failure here comes before the write, so
    // the item stays as it was.
    journal.emplace(fj::journal(STARTUP_RECORD_OWNER, true, ResourceMap{{key, resource}}));
  } catch (const std::exception& e) {
    return {false, core::tagged(core::Outcome::failed,
                                "Startup item '" + name + "' left " + std::string(to_string(*state)) +
                                    ": Tavrin could not save the record it needs to undo this (" + e.what() +
                                    "). Nothing was changed.")};
  }
  const Json target = cj::registry_target(core::RegistryBytes(switch_bytes(enabled)), preg::type_binary);
  cj::ChangeResult result = journal->change(key, target, /*supersede_stale=*/true);
  if (!result.ok) {
    // Put back whatever landed; the record keeps what a later put-back needs.
    core::StepReport undo = journal->restore(std::set<std::string>{key});
    if (!undo.ok) log(Level::warning, "startup switch " + key + " could not be put back: " + undo.message);
    // Say how the item really is now: a value the journal could not take for
    // its own write stays where it landed.
    std::optional<ItemState> now = switch_state(read_captured(resource));
    // The fresh reading is used if it is a clear on or off, and otherwise the state from before
    // the change. If the item was off and the switch now reads unknown, the message says "left
    // off".
    const std::string left(
        to_string(now && (*now == ItemState::on || *now == ItemState::off) ? *now : *state));
    return {false, core::tagged(core::Outcome::failed,
                                "Startup item '" + name + "' left " + left + " (" + result.message + ")")};
  }
  return {true, core::tagged(core::Outcome::applied,
                             "Startup item '" + name + "' turned " + word +
                                 " with Windows' own switch. Task Manager's Startup tab now shows it as " +
                                 (enabled ? "Enabled" : "Disabled") + ".")};
}

// The protection check runs before the item is even looked up, so a protected program is refused
// without touching its switch.
Answer CleaningModule::disable_startup_item(const Json& name, const std::optional<std::string>& location) {
  auto n = name_text(name);
  if (!n) return kNameMissing;
  Answer refusal = startup_protection_refusal(*n);
  // A refusal arrives with ok set to true, so it is turned into a failed answer for the caller.
  if (refusal.ok) {
    log(Level::info, "Startup disable refused by exclusion policy: " + refusal.message);
    return {false, refusal.message};
  }
  return switch_startup_item(*n, location, false);
}

std::vector<std::string> CleaningModule::recorded_startup_keys(const std::string& name,
                                                               const std::optional<std::string>& location) {
  Json recorded;
  try {
    recorded = fj::entries(STARTUP_RECORD_OWNER);
  } catch (const fj::RecordUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    throw fj::RecordUnavailable(e.what());
  }
  std::vector<std::string> keys;
  if (!recorded.is_object()) return keys;
  for (const auto& [key, row] : recorded.items()) {
    // Compares displayed names, so the key "approved_folder_user:Tool.lnk" is found under "Tool".
    if (startup_item_name(key) != name) continue;
    const std::string scope = key.substr(0, key.find(':'));
    // The location narrows switch records and no others. Copies and renamed files are listed under
    // the legacy location, which is not that of a source, so filtering them would make them
    // impossible to restore.
    if (location && is_switch_scope(scope) && location_of_switch(scope) != *location) continue;
    keys.push_back(key);
  }
  return keys;
}

// Undoes what Tavrin recorded for the item, which returns it to its earlier state. Without a
// record it looks for an old RunDisabled copy and does not write a switch, which is the difference
// from turn_on_startup_item().
Answer CleaningModule::enable_startup_item(const Json& name, const std::optional<std::string>& location) {
  auto n = name_text(name);
  if (!n) return kNameMissing;
  std::vector<std::string> keys;
  try {
    keys = recorded_startup_keys(*n, location);
  } catch (const std::exception& e) {
    return {false, core::tagged(
                       core::Outcome::failed,
                       "'" + *n + "' was not changed: Tavrin could not read its protected startup record (" +
                           e.what() + ")")};
  }
  if (keys.empty()) return enable_legacy_startup_item(*n);
  fj::FeatureRestoreReport report =
      fj::restore(STARTUP_RECORD_OWNER, std::set<std::string>(keys.begin(), keys.end()));
  // Both flags are needed: a restore that went without error but did not cover everything must not
  // be reported as done.
  if (report.ok && report.complete)
    return {true, core::tagged(core::Outcome::applied, "Startup item '" + *n + "' re-enabled")};
  return {false, core::tagged(core::Outcome::failed, "'" + *n + "' was not fully re-enabled: " +
                                                         fj::summary(report, "", "Nothing to restore."))};
}

Answer CleaningModule::turn_on_startup_item(const Json& name, const std::optional<std::string>& location) {
  auto n = name_text(name);
  if (!n) return kNameMissing;
  std::vector<std::string> keys;
  try {
    keys = recorded_startup_keys(*n, location);
  } catch (const std::exception&) {
    return enable_startup_item(name, location);  // answers the record's failure line
  }
  // A record takes precedence over writing the switch, because replaying it brings back the
  // original value and settles the record. A plain write would leave the record behind.
  if (!keys.empty()) return enable_startup_item(name, location);
  return switch_startup_item(*n, location, true);
}

// Moves a RunDisabled copy back to the Run key, trying the user's hive before the machine's. The
// first hive that holds a readable copy decides the outcome, success or failure, and the other one
// is then not tried.
Answer CleaningModule::enable_legacy_startup_item(const std::string& name) {
  for (RootKey hive : {preg::hkcu, preg::hklm}) {
    const std::string copy_path = kCurrentVersion + "\\RunDisabled";
    const std::string run_path = kCurrentVersion + "\\Run";
    // Declared outside the try block because the value is written and the key used for the delete
    // after it ends.
    pf::RegKey copy_key;
    pf::RegValue copy;
    try {
      // Write access is asked for at the start because deleting the copy needs it. Where it is
      // denied the hive is passed over before anything has changed.
      auto key = pf::registry().open_key(hive, copy_path, preg::key_query_value | preg::key_set_value);
      if (!key.ok()) continue;
      auto value = pf::registry().query_value(key.value, name);
      if (!value.ok()) continue;  // absent here, or unreadable: the next pair
      copy_key = std::move(key.value);
      copy = std::move(value.value);
    } catch (...) {
      continue;
    }
    core::RegistryRead run = core::read_registry_tristate(hive, run_path, name);
    const core::RegistryValue decoded = core::decode_registry_value(copy);
    // An absent Run entry is the normal case, and one equal to the copy is accepted, as left by an
    // earlier attempt that could not delete the copy. A different command is kept, since
    // overwriting it would lose it.
    if (run.state == core::READ_UNREADABLE ||
        (run.state == core::READ_VALUE &&
         (run.type != copy.type || !core::registry_values_equal(decoded, run.value)))) {
      return {false, core::tagged(core::Outcome::failed,
                                  "'" + name + "' was not re-enabled: its Run entry " +
                                      (run.state == core::READ_UNREADABLE ? "could not be read"
                                                                          : "now holds a different command") +
                                      ". Both entries were left as they are.")};
    }
    // The write comes before the delete and must succeed first. In the reverse order a failed
    // write would lose the command altogether.
    core::WriteOutcome written = core::set_registry_verified(hive, run_path, name, decoded, copy.type);
    if (!written.applied())
      return {false, core::tagged(core::Outcome::failed,
                                  "'" + name + "' could not be re-enabled (" + written.reason +
                                      "). The RunDisabled backup was kept, so nothing was lost.")};
    // A copy that cannot be deleted does not undo the success, because the item is back in the Run
    // key. The leftover is logged, and a later attempt finds both entries equal and can try the
    // delete again.
    if (auto e = pf::registry().delete_value(copy_key, name); e != pf::err::success)
      log(Level::warning,
          "the RunDisabled copy of a re-enabled startup item stays (error " + std::to_string(e) + ")");
    return {true, core::tagged(core::Outcome::applied, "Startup item '" + name + "' re-enabled")};
  }
  return {false, core::tagged(core::Outcome::failed, "'" + name + "' not found in RunDisabled")};
}

}  // namespace tavrin::optimize::cleaning

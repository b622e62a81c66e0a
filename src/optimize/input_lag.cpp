/*
 * Turns a fixed table of mouse, keyboard, scheduling and pointer settings on, reports their state
 * and reverts them. A run of apply loads the capture store, then takes one row at a time: it reads
 * the live value, skips the row if it already matches, saves the prior value to the store, and
 * only then writes through the shared ChangeOwner. Each step adds a tagged line to the report, and
 * a failed row does not stop the rows after it. The live mouse parameters are not a registry
 * value, so they travel as a separate resource with their own read and write callbacks. Status
 * reads everything afresh and asks the owner's journal which rows were changed, while restore is
 * left wholly to the owner.
 */
#include "optimize/input_lag.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/action_results.h"
#include "core/base64.h"
#include "core/elevation.h"
#include "core/json_text.h"
#include "core/json_values.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "optimize/all_modules.h"
#include "optimize/os_tweaks.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::input_lag {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace vr = value_read;
using core::RegistryValue;
using pf::RootKey;
constexpr RootKey HKLM = RootKey::local_machine;
constexpr RootKey HKCU = RootKey::current_user;

namespace {

// Upper bound, 4194304 bytes, handed to the reader of the capture store in load_captures.
constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;
const char* const kMouseKey = "Control Panel\\Mouse";
const char* const kMouseLabel = "Mouse acceleration (live, SPI)";

// Puts the newline before every line but the first, so the text has no trailing newline and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

std::string triple_text(const MouseParameters& t) {
  return "(" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " + std::to_string(t[2]) + ")";
}

std::string list_text(const MouseParameters& t) {
  return "[" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " + std::to_string(t[2]) + "]";
}

Json triple_json(const MouseParameters& t) { return Json::array({t[0], t[1], t[2]}); }

// The two hives used by the table get their short names because these become part of the capture
// keys; any other hive falls back to core::hive_name.
std::string short_hive(RootKey hive) {
  return hive == HKLM ? "HKLM" : hive == HKCU ? "HKCU" : core::hive_name(hive);
}

// Gives keys such as HKCU\Control Panel\Mouse\MouseSpeed. They are stored on disk and looked up
// again on later runs, so a change of format would hide earlier captures and let a later value be
// recorded as the original.
std::string capture_key(const RegTarget& t) { return short_hive(t.hive) + "\\" + t.path + "\\" + t.name; }

double now_seconds() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// Registry equality: present, the same type and exactly the target of the
// same kind (a text "0" never equals the number 0).
bool reg_equal(const vr::ValueRead& v, const RegistryValue& target, std::uint32_t type) {
  // The type must match as well as the value: a MouseSpeed of "0" stored as anything but REG_SZ
  // counts as different, and so does a value that was read without a type.
  if (v.state != vr::PRESENT || v.type != type) return false;
  if (target.is_text() != v.value.is_text() || target.is_integer() != v.value.is_integer() ||
      target.is_bytes() != v.value.is_bytes())
    return false;
  return core::registry_values_equal(target, v.value);
}

// The display form: bytes as "0x" and lower-case hex, else as read.
Json display(const RegistryValue& v) {
  // Bytes are tested first and shown as one hex string, so the mask 90 12 03 80 10 00 00 00
  // appears as "0x9012038010000000".
  if (v.is_bytes()) {
    const auto& b = v.bytes();
    return "0x" + pf::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  if (v.is_text()) return v.text();
  if (v.is_integer()) {
    // An integer may be held as signed or unsigned. Asking for the unsigned form by pointer first
    // keeps large values positive and leaves std::get to handle the signed one, where it cannot
    // throw.
    if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return *u;
    return std::get<std::int64_t>(v.storage());
  }
  if (v.is_list()) {
    Json arr = Json::array();
    // Items go through display again, so each element follows the same rules as a single value.
    for (const RegistryValue& item : v.list()) arr.push_back(display(item));
    return arr;
  }
  return nullptr;
}

// Strings are returned bare because dump() would put quotes around them; a number such as 2048
// becomes the text 2048.
std::string display_text(const RegistryValue& v) {
  Json d = display(v);
  return d.is_string() ? d.get<std::string>() : d.dump();
}

// One registry capture entry, or its reason for "unreadable".
Json capture_entry(const vr::ValueRead& v) {
  Json e = Json::object();
  e["state"] = v.state;
  e["captured_at"] = now_seconds();
  if (v.state == vr::PRESENT) {
    // JSON has no raw byte type, so bytes are stored as base64 and marked by __kind__, which tells
    // them apart from a plain text or number.
    if (v.value.is_bytes()) {
      e["value"] = Json{{"__kind__", "bytes"}, {"b64", core::base64_encode(v.value.bytes())}};
    } else if (v.value.is_text() || v.value.is_integer()) {
      e["value"] = Json{{"__kind__", "plain"}, {"v", display(v.value)}};
    } else {
      // Builds a fresh object instead of extending e, so the entry says unreadable although the
      // read itself succeeded. A list value ends up here, since only bytes, text and integers have
      // a stored form. The capture time is carried over.
      return Json{{"state", vr::UNREADABLE},
                  {"captured_at", e["captured_at"]},
                  {"reason", "current value has type " + core::reg_type_name(v.type) +
                                 ", which the revert store cannot hold faithfully"}};
    }
    e["type"] = *v.type;
  } else if (v.state == vr::UNREADABLE) {
    e["reason"] = v.reason;
  }
  return e;
}

// Writes the whole set of rows each time, not just the new ones, so the caller must pass the
// complete mapping that was loaded plus its additions.
void save_captures(const Json& rows) {
  core::JsonWriteOptions options;
  options.indent = 1;
  core::safe_write::write_json(capture_path(), Json{{"version", 1}, {"rows", rows}}, true,
                               core::safe_write::Fsync::strict, options);
}

// Saves the store; the refusal's reason when it cannot be saved.
std::optional<std::string> try_save(const Json& rows) {
  // The sense is the reverse of a success flag: nullopt means saved, and a value means refused.
  // That is why callers enter their failure branch with "if (auto why = try_save(rows))". Every
  // exception ends here, so a storage problem becomes a report line and does not abort the run.
  try {
    save_captures(rows);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("could not save the revert capture store: ") + e.what();
  } catch (...) {
    return std::string("could not save the revert capture store: unknown error");
  }
}

// The triple of a journal value: exactly three whole numbers, no booleans.
std::optional<MouseParameters> as_triple(const Json& values) {
  if (!values.is_array() || values.size() != MOUSE_PARAM_COUNT) return std::nullopt;
  MouseParameters t{};
  for (int i = 0; i < MOUSE_PARAM_COUNT; ++i) {
    const Json& v = values[i];
    // JSON booleans and fractional numbers are types of their own in nlohmann::json, so true and
    // 1.0 are both turned away here.
    if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
    const std::int64_t n = v.get<std::int64_t>();
    // The unsigned value is tested in its own type because the signed copy may have wrapped:
    // 18446744073709551615 becomes -1 as an int64 and would pass the range check below. 3000000000
    // is refused here too, being above 2147483647.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX))
      return std::nullopt;
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    t[i] = static_cast<int>(n);
  }
  return t;
}

// Lets the journal treat the live mouse parameters like any other owned value. An unreadable state
// is answered as nullopt, never as a made-up triple, so the owner can tell that there is no
// original to go back to.
cj::OwnedResource mouse_resource() {
  cj::OwnedResource r;
  r.read = []() -> std::optional<Json> {
    MouseRead m = get_mouse_parameters();
    if (!m.triple) return std::nullopt;
    return triple_json(*m.triple);
  };
  // The session's values only: after signing out Windows takes them from the
  // registry values of the raw_mouse row again.
  r.write = [](const Json& target, const std::optional<Json>&) {
    // Checked here as well as in set_mouse_parameters so that a bad recorded original gets a
    // message about the original settings, not about the form of the API argument.
    if (!as_triple(target)) return cj::WriteResult::failed("Invalid original mouse settings");
    // The result is ok only after a matching read-back, so "done" reported to the journal means
    // the session really holds the values.
    MouseSet s = set_mouse_parameters(target, false);
    if (!s.ok) return cj::WriteResult::failed(s.reason);
    return cj::WriteResult::done();
  };
  // These are the same three registry values that the raw_mouse row writes.
  for (const char* name : {"MouseSpeed", "MouseThreshold1", "MouseThreshold2"})
    r.watch_targets.push_back(cj::WatchTarget::reg(HKCU, kMouseKey, name));
  return r;
}

// The journal read without creating the store: its entries, or the error.
struct JournalView {
  // Either entries is set and error is empty, or entries is nullopt and error says why. An empty
  // journal is therefore distinct from an unreadable one.
  std::optional<Json> entries;
  std::string error;
};
JournalView journal_view() {
  try {
    return {owner().journal(false).load()["entries"], ""};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

bool recorded(const JournalView& view, const std::string& row) {
  // An unreadable journal answers false for every row; status shows the reason separately, so that
  // false is not the only sign.
  if (!view.entries) return false;
  // A registry row is recorded per target as "raw_mouse:0", "raw_mouse:1" and so on, while the
  // mouse parameters use the bare row id. Requiring the colon after the id keeps one row from
  // matching another whose name merely starts the same way.
  for (auto it = view.entries->begin(); it != view.entries->end(); ++it)
    if (it.key() == row || it.key().rfind(row + ":", 0) == 0) return true;
  return false;
}

}  // namespace

// ---- Data ------------------------------------------------------------------------------------------

const std::vector<RegRow>& reg_rows() {
  // Built once on first use and not changed afterwards, so references to rows stay valid for as
  // long as the program runs.
  static const std::vector<RegRow> rows = [] {
    const std::uint32_t SZ = pf::reg::type_sz;
    const std::uint32_t DW = pf::reg::type_dword;
    const char* games =
        "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
    std::vector<RegRow> r;
    // These are text values in the registry, so the targets are the string "0" with REG_SZ; the
    // number 0 would never compare equal and the row would be written again on each apply.
    r.push_back({"raw_mouse",
                 "Mouse acceleration off (registry)",
                 "Raw mouse input (no pointer accel)",
                 "raw_mouse",
                 true,
                 {{HKCU, kMouseKey, "MouseSpeed", "0", SZ, "1"},
                  {HKCU, kMouseKey, "MouseThreshold1", "0", SZ, "6"},
                  {HKCU, kMouseKey, "MouseThreshold2", "0", SZ, "10"}},
                 false});
    r.push_back({"keyboard_latency",
                 "Keyboard repeat delay minimized",
                 "Keyboard repeat delay minimized",
                 "keyboard_latency",
                 true,
                 {{HKCU, "Control Panel\\Keyboard", "KeyboardDelay", "0", SZ, "1"},
                  {HKCU, "Control Panel\\Keyboard", "KeyboardSpeed", "31", SZ, "31"}},
                 false});
    r.push_back({"mmcss",
                 "Games scheduled high-priority (MMCSS)",
                 "MMCSS Games priority set to High",
                 "mmcss",
                 true,
                 {{HKLM, games, "GPU Priority", 8, DW, 8},
                  {HKLM, games, "Priority", 6, DW, 2},
                  {HKLM, games, "Scheduling Category", "High", SZ, "Medium"}},
                 false});
    // The mask is handled as one value of eight bytes: it is compared as a whole, and apply passes
    // the whole target to the write. A mask that differs in a single byte counts as not applied.
    r.push_back({"pointer_shadow",
                 "Pointer shadow off",
                 "Pointer shadow disabled",
                 "no_pointer_shadow",
                 true,
                 {{HKCU, "Control Panel\\Desktop", "UserPreferencesMask",
                   core::RegistryBytes{0x90, 0x12, 0x03, 0x80, 0x10, 0x00, 0x00, 0x00}, pf::reg::type_binary,
                   core::RegistryBytes{0x9e, 0x1e, 0x07, 0x80, 0x12, 0x00, 0x00, 0x00}}},
                 false});
    // The target holds the default size. queue_row writes the size asked for in the settings
    // instead, while status compares with this table value. Queue rows need exactly one target
    // because queue_row uses only the first.
    r.push_back({"kbd_queue",
                 "Keyboard input buffer sized",
                 "Keyboard input buffer",
                 "kbd_queue",
                 false,
                 {{HKLM, "SYSTEM\\CurrentControlSet\\Services\\kbdclass\\Parameters", "KeyboardDataQueueSize",
                   QUEUE_TARGET_DEFAULT, DW, core::MISSING}},
                 true});
    r.push_back({"mouse_queue",
                 "Mouse input buffer sized",
                 "Mouse input buffer",
                 "mouse_queue",
                 false,
                 {{HKLM, "SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters", "MouseDataQueueSize",
                   QUEUE_TARGET_DEFAULT, DW, core::MISSING}},
                 true});
    return r;
  }();
  return rows;
}

// Sets the order of rows in status. Apart from MOUSE_ROW, which status handles on its own, each id
// must also exist in reg_rows, because status relies on finding its row there.
const std::vector<std::string>& row_ids() {
  static const std::vector<std::string> ids = {"raw_mouse",  "mouse_accel_spi", "keyboard_latency",
                                               "mmcss",      "pointer_shadow",  "kbd_queue",
                                               "mouse_queue"};
  return ids;
}

std::string capture_path() { return pf::winpath::join(core::paths::data_dir(), CAPTURE_FILE); }

// A target's id is its row id, a colon and its position, so "raw_mouse:1" is MouseThreshold1.
// Journal entries are kept under these ids, which means that reordering or inserting targets in a
// row would point existing records at a different value. New targets belong at the end of their
// row.
const cj::RegistryCatalog& owned_catalog() {
  static const cj::RegistryCatalog catalog = [] {
    cj::RegistryCatalog c;
    for (const RegRow& row : reg_rows())
      for (std::size_t i = 0; i < row.targets.size(); ++i)
        c.emplace_back(row.id + ":" + std::to_string(i),
                       cj::RegistryTarget{row.targets[i].hive, row.targets[i].path, row.targets[i].name});
    return c;
  }();
  return catalog;
}

// Adds the one resource that has no registry target of its own to those generated from the
// catalog.
cj::ResourceMap owned_resources() {
  cj::ResourceMap m = cj::registry_resources(owned_catalog());
  m.emplace(MOUSE_ROW, mouse_resource());
  return m;
}

// One owner serves apply, status and restore, so all three look at the same journal. The shares
// option pairs the pointer shadow mask entry with the key under which the os_tweaks owner holds
// its visual effects mask.
cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      kOwner, owned_resources,
      cj::OwnerOptions()
          .with_catalog(owned_catalog())
          .answer_no_record()
          .select_only(cj::only_rows)
          .shares(kPointerShadowMaskKey, os_tweaks::kOwner, os_tweaks::visual_effects_mask_key()));
  return o;
}

// ---- Mouse parameters ---------------------------------------------------------------------------------

MouseRead get_mouse_parameters() {
  // Both ways to fail, an error code and a std::exception, end as a missing triple with a reason,
  // so callers need only test triple.
  try {
    auto r = pf::desktop().get_mouse_parameters();
    if (!r.ok()) return {std::nullopt, "SPI_GETMOUSE failed (GetLastError=" + std::to_string(r.error) + ")"};
    return {r.value, ""};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("SPI_GETMOUSE failed: ") + e.what()};
  }
}

MouseSet set_mouse_parameters(const Json& values, bool persist) {
  std::optional<MouseParameters> t = as_triple(values);
  if (!t)
    return {false,
            "SPI_SETMOUSE needs exactly " + std::to_string(MOUSE_PARAM_COUNT) +
                " ints [xThreshold, yThreshold, acceleration], got " + values.dump(),
            std::nullopt};
  // With persist the call also updates the user's profile and broadcasts the change; with no flags
  // it affects the current session only, which is how the journal's write callback uses it.
  const std::uint32_t flags = persist ? (pf::spi::update_ini_file | pf::spi::send_change) : 0;
  pf::WinError rc = pf::desktop().set_mouse_parameters(*t, flags);
  if (rc != pf::err::success)
    return {false, "SPI_SETMOUSE failed (GetLastError=" + std::to_string(rc) + ")", std::nullopt};
  // A success code alone is not accepted. If [0, 0, 0] was requested and the read-back gives [6,
  // 10, 1], the result is a failure that carries the values actually read, and an unreadable state
  // after the call is a failure too.
  MouseRead back = get_mouse_parameters();
  if (!back.triple) return {false, "SPI_SETMOUSE returned success but " + back.reason, std::nullopt};
  if (*back.triple != *t)
    return {false,
            "SPI_SETMOUSE returned success but SPI_GETMOUSE reads " + list_text(*back.triple) + ", not " +
                list_text(*t),
            back.triple};
  return {true, "", back.triple};
}

// ---- Capture store -------------------------------------------------------------------------------------

Captures load_captures() {
  const std::string path = capture_path();
  auto attrs = pf::files().get_file_attributes(path);
  // Only a file that does not exist counts as an empty store. Any other attribute error goes on to
  // the read below, which then supplies the reason.
  if (!attrs.ok() && pf::err::not_found(attrs.error)) return {Json::object(), ""};
  Json doc;
  try {
    std::string text =
        core::safe_delete::read_file_within(path, core::paths::data_dir(), std::nullopt, kCaptureLimit);
    core::JsonReadResult r = core::parse_json(text, doc);
    if (!r.ok)
      return {std::nullopt, "capture store could not be read: " + (r.message.empty() ? r.reason : r.message)};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("capture store could not be read: ") + e.what()};
  }
  // A damaged store must not pass for an empty one: apply would then capture values it had already
  // changed as if they were the originals. Returning no rows makes apply refuse instead.
  if (!doc.is_object() || !doc.contains("rows") || !doc["rows"].is_object())
    return {std::nullopt, "capture store exists but has no 'rows' mapping"};
  return {doc["rows"], ""};
}

// ---- The module
// --------------------------------------------------------------------------------------------

std::string InputLagModule::name() const { return "Input Response"; }
std::string InputLagModule::description() const {
  return "Verified, reversible input-device optimizations \u2014 every claim is a registry or Windows API "
         "read-back, never an invented latency number";
}
std::string InputLagModule::icon() const { return ""; }

// Elevation and a readable capture store are required before any row is looked at. After that the
// rows are independent: a failure clears good and adds its line, and the remaining rows still run.
core::StepReport InputLagModule::apply(const Json& settings) {
  core::AdminCheck admin = core::require_admin("Applying input optimizations");
  if (!admin.ok) return {false, admin.message};
  Captures loaded = load_captures();
  if (!loaded.rows)
    return {false, core::tagged(core::Outcome::failed,
                                "Input optimizations refused: the revert capture store could not be read (" +
                                    loaded.reason +
                                    "). Tavrin does not change settings it cannot promise to revert.")};
  // This is the one working copy of the captures. The lambdas below add to it by reference, and
  // every save writes all of it.
  Json rows = std::move(*loaded.rows);
  std::vector<std::string> lines;
  bool good = true;

  auto row_of = [](const std::string& id) -> const RegRow& {
    for (const RegRow& r : reg_rows())
      if (r.id == id) return r;
    // Reached only if a call below names an id that the table lacks, which is a programming error
    // and not a user's mistake.
    throw std::logic_error("no row " + id);
  };
  // Captures the row's priors first-wins; false (with its line) when the
  // store could not be saved, so nothing of the row is written.
  auto capture_or_refuse = [&](const RegRow& row, const std::string& label) {
    // Replaces a missing or malformed row entry so that the key lookups below work on an object.
    if (!rows.contains(row.id) || !rows[row.id].is_object()) rows[row.id] = Json::object();
    bool added = false;
    for (const RegTarget& t : row.targets) {
      const std::string key = capture_key(t);
      // An existing capture is kept whatever it holds. If the first run stored MouseSpeed as "1"
      // and the registry now reads "0", the entry still says "1"; overwriting it would lose the
      // user's own value.
      if (rows[row.id].contains(key)) continue;
      vr::ValueRead v = read_registry_state(t.hive, t.path, t.name);
      rows[row.id][key] = capture_entry(v);
      added = true;
      if (v.state == vr::UNREADABLE)
        lines.push_back(core::tagged(core::Outcome::warn,
                                     label + ": " + t.name + ": the current value could not be read (" +
                                         v.reason +
                                         ") \u2014 Revert will leave this value in place rather than guess"));
    }
    // With nothing new there is nothing to save, so the file is left alone and the row may go
    // ahead.
    if (!added) return true;
    // The save must succeed before the caller writes to the registry, or a changed value could be
    // left without its capture on disk.
    if (auto why = try_save(rows)) {
      lines.push_back(
          core::tagged(core::Outcome::failed, label + ": refused \u2014 " + *why + "; nothing was written"));
      good = false;
      return false;
    }
    return true;
  };
  // The value is a separate argument because queue rows write a requested size, not the target in
  // the table; path, name and type still come from the table.
  auto owned_write = [&](const RegTarget& t, const RegistryValue& value) {
    return owner().registry_write(t.hive, t.path, t.name, value, t.type);
  };
  auto registry_row = [&](const std::string& id) {
    const RegRow& row = row_of(id);
    if (!core::setting_on(settings, row.settings_key, row.on_by_default)) return;
    const std::string& label = row.apply_label;
    bool all_equal = true;
    for (const RegTarget& t : row.targets)
      all_equal = all_equal && reg_equal(read_registry_state(t.hive, t.path, t.name), t.target, t.type);
    if (all_equal) {
      lines.push_back(core::tagged(
          core::Outcome::skipped,
          label + ": already at the requested values \u2014 verified read-back, no change needed"));
      return;
    }
    // A value another owner holds is left to it, before anything is captured.
    for (std::size_t i = 0; i < row.targets.size(); ++i) {
      // A holder on any one target skips the entire row, so a row is not half applied around a
      // value that belongs to someone else.
      std::optional<std::string> holder;
      try {
        holder = owner().holder_of(row.id + ":" + std::to_string(i));
      } catch (const std::exception&) {
        // The write below meets the same store and answers for it.
      }
      if (holder) {
        lines.push_back(core::tagged(core::Outcome::skipped, label + ": " + cj::held_by(*holder)));
        return;
      }
    }
    if (!capture_or_refuse(row, label)) return;
    std::vector<core::WriteOutcome> outcomes;
    // Every target is attempted even when an earlier one fails, and the outcomes are judged
    // together afterwards.
    for (const RegTarget& t : row.targets) outcomes.push_back(owned_write(t, t.target));
    core::WriteSummary summary = core::summarize_writes(outcomes, label);
    if (summary.ok) {
      lines.push_back(core::tagged(core::Outcome::applied, label));
      return;
    }
    good = false;
    const core::WriteOutcome* first = nullptr;
    for (const auto& o : outcomes)
      if (!first && o.rejected()) first = &o;
    // Must be evaluated between the two loops, while first can only be a rejected write. A
    // rejection outranks an unverifiable write: for outcomes unverifiable then rejected, the line
    // gives the rejection's reason and is tagged failed. With no rejection the tag is unverified,
    // and the summary message is used if neither kind is found.
    const bool rejected = first != nullptr;
    for (const auto& o : outcomes)
      if (!first && o.unverifiable()) first = &o;
    const std::string detail = first ? first->reason : summary.message;
    lines.push_back(
        core::tagged(rejected ? core::Outcome::failed : core::Outcome::unverified, label + ": " + detail));
  };
  auto mouse_row = [&] {
    if (!core::setting_on(settings, "mouse_accel_off", true)) return;
    MouseRead prior = get_mouse_parameters();
    // All three numbers must match, not just the acceleration field, before the row is skipped.
    if (prior.triple && *prior.triple == MOUSE_ACCEL_OFF) {
      lines.push_back(
          core::tagged(core::Outcome::skipped, "Mouse acceleration already off (SPI_GETMOUSE reads " +
                                                   triple_text(*prior.triple) + ") \u2014 no change needed"));
      return;
    }
    if (!rows.contains(MOUSE_ROW) || !rows[MOUSE_ROW].is_object()) rows[MOUSE_ROW] = Json::object();
    // First capture wins here too, including one that was stored as unreadable, so the warning
    // below appears only when that entry is first made.
    if (!rows[MOUSE_ROW].contains(SPI_CAPTURE_KEY)) {
      if (prior.triple) {
        rows[MOUSE_ROW][SPI_CAPTURE_KEY] =
            Json{{"state", vr::PRESENT}, {"spi", triple_json(*prior.triple)}, {"captured_at", now_seconds()}};
      } else {
        const std::string reason = prior.reason.empty() ? "SPI_GETMOUSE failed" : prior.reason;
        rows[MOUSE_ROW][SPI_CAPTURE_KEY] =
            Json{{"state", vr::UNREADABLE}, {"reason", reason}, {"captured_at", now_seconds()}};
        lines.push_back(core::tagged(
            core::Outcome::warn, "Mouse acceleration (SPI): the current values could not be read (" + reason +
                                     "); no change will be made. A readable original state is required"));
      }
    }
    // Unlike capture_or_refuse this saves even when nothing was added, so the live change is never
    // attempted while the store cannot be written.
    if (auto why = try_save(rows)) {
      lines.push_back(core::tagged(core::Outcome::failed, "Mouse acceleration (SPI): refused \u2014 " + *why +
                                                              "; nothing was written"));
      good = false;
      return;
    }
    // The journal refuses an unreadable prior ("Original state could not be read").
    const cj::ChangeResult r = owner().change(MOUSE_ROW, triple_json(MOUSE_ACCEL_OFF));
    // Read again only for the wording of the line; r.ok alone decides between applied and failed.
    MouseRead after = get_mouse_parameters();
    if (r.ok) {
      lines.push_back(core::tagged(
          core::Outcome::applied,
          "Mouse acceleration disabled via SPI (SPI_GETMOUSE reads " +
              (after.triple ? triple_text(*after.triple) : std::string("nothing: ") + after.reason) + ")"));
    } else {
      lines.push_back(
          core::tagged(core::Outcome::failed, "Mouse acceleration disable via SPI: " + r.message));
      good = false;
    }
  };
  auto queue_row = [&](const std::string& id, const char* size_key) {
    const RegRow& row = row_of(id);
    if (!core::setting_on(settings, row.settings_key, row.on_by_default)) return;
    const std::string& noun = row.apply_label;
    // A missing key, or settings that are not an object, selects the default size. A key that is
    // present with an unsuitable value is refused below, not replaced by the default.
    const Json requested =
        settings.is_object() && settings.contains(size_key) ? settings[size_key] : Json(QUEUE_TARGET_DEFAULT);
    const bool whole = requested.is_number_integer() || requested.is_number_unsigned();
    // An unsigned number above 1073741824 becomes -1 and skips the signed conversion, so
    // 5000000000 ends up outside the allowed range. The refusal message prints the original
    // request, not the -1.
    const std::int64_t size =
        whole && !(requested.is_number_unsigned() && requested.get<std::uint64_t>() > 1u << 30)
            ? requested.get<std::int64_t>()
            : -1;
    if (!whole || size < QUEUE_SIZE_MIN || size > QUEUE_SIZE_MAX) {
      lines.push_back(core::tagged(core::Outcome::failed,
                                   noun + ": refused \u2014 queue size must be a whole number between " +
                                       std::to_string(QUEUE_SIZE_MIN) + " and " +
                                       std::to_string(QUEUE_SIZE_MAX) + ", got " +
                                       core::message_literal(requested) + "; nothing was written"));
      good = false;
      return;
    }
    const RegTarget& t = row.targets.front();
    vr::ValueRead now = read_registry_state(t.hive, t.path, t.name);
    // Worded before the write, because the applied line reports the old value next to the new one.
    const std::string was = now.state == vr::ABSENT
                                ? "not set (driver default " + std::to_string(QUEUE_WINDOWS_DEFAULT) + ")"
                            : now.state == vr::PRESENT ? display_text(now.value)
                                                       : "unreadable";
    // Compares with the requested size, so asking for a different size than last time leads to a
    // new write even though the row was applied before.
    if (reg_equal(now, RegistryValue(size), t.type)) {
      lines.push_back(core::tagged(
          core::Outcome::skipped,
          noun + ": already " + std::to_string(size) + " \u2014 verified read-back, no change needed"));
      return;
    }
    if (!capture_or_refuse(row, noun)) return;
    core::WriteOutcome out = owned_write(t, RegistryValue(size));
    // Anything short of a verified write is reported as failed here; there is no separate
    // unverified line as in registry_row.
    if (out.applied()) {
      lines.push_back(
          core::tagged(core::Outcome::applied, noun + ": was " + was + " \u2192 now " + std::to_string(size) +
                                                   " \u2014 write verified by read-back; takes effect after "
                                                   "reboot; no latency number is claimed"));
    } else {
      lines.push_back(core::tagged(core::Outcome::failed, noun + ": " + out.reason));
      good = false;
    }
  };

  // The call order is the order of the lines in the report. raw_mouse sets the stored registry
  // values and mouse_row the running session, so each has its own setting and its own line.
  registry_row("raw_mouse");
  mouse_row();
  registry_row("mmcss");
  registry_row("keyboard_latency");
  registry_row("pointer_shadow");
  queue_row("kbd_queue", "keyboard_queue_size");
  queue_row("mouse_queue", "mouse_queue_size");
  // Every selected row adds at least one line on each of its paths, so an empty list means that
  // all rows were switched off.
  if (lines.empty())
    return core::StepReport::line(
        core::Outcome::skipped,
        "Nothing selected \u2014 no input optimization was requested, nothing was changed", true);
  return {good, join(lines)};
}

std::optional<std::vector<std::string>> InputLagModule::option_keys() const {
  std::vector<std::string> keys = {"mouse_accel_off", "keyboard_queue_size", "mouse_queue_size"};
  // The keys above are read by apply but belong to no table row, so they are listed by hand; the
  // rows supply the rest, and the search keeps a key from appearing twice.
  for (const RegRow& row : reg_rows())
    if (std::find(keys.begin(), keys.end(), row.settings_key) == keys.end()) keys.push_back(row.settings_key);
  return keys;
}

core::StepReport InputLagModule::restore(const Json& settings) { return owner().restore(settings); }

// Reads only. Values that cannot be determined are reported as null with a reason, so a caller can
// tell "not applied" from "unknown".
Json InputLagModule::status() {
  MouseRead mouse = get_mouse_parameters();
  Captures captures = load_captures();
  JournalView view = journal_view();

  Json rows = Json::array();
  for (const std::string& id : row_ids()) {
    const bool changed = recorded(view, id);
    // Depends on the journal alone; the loaded captures serve here only to report whether that
    // store could be read.
    const Json capture_display =
        changed ? Json("Original state saved in protected recovery storage") : Json(nullptr);
    if (id == MOUSE_ROW) {
      Json target = Json{{"name", "SPI mouse parameters"},
                         {"state", mouse.triple ? vr::PRESENT : vr::UNREADABLE},
                         {"value", mouse.triple ? triple_json(*mouse.triple) : Json(nullptr)},
                         {"type", "SPI_GETMOUSE"},
                         {"reason", mouse.triple ? Json(nullptr) : Json(mouse.reason)},
                         {"target_value", triple_json(MOUSE_ACCEL_OFF)},
                         {"capture_display", capture_display}};
      rows.push_back(Json{{"id", id},
                          {"label", kMouseLabel},
                          {"reboot_required", false},
                          {"applied", mouse.triple ? Json(*mouse.triple == MOUSE_ACCEL_OFF) : Json(nullptr)},
                          {"changed_by_tavrin", changed},
                          {"capture_display", capture_display},
                          {"targets", Json::array({target})}});
      continue;
    }
    const RegRow* row = nullptr;
    for (const RegRow& r : reg_rows())
      if (r.id == id) row = &r;
    Json targets = Json::array();
    bool any_unreadable = false;
    bool all_equal = true;
    for (const RegTarget& t : row->targets) {
      // Reads every target, with no early exit as in apply, because each one is listed with its
      // own state. One unreadable target makes the row's applied null, even if the others match.
      vr::ValueRead v = read_registry_state(t.hive, t.path, t.name);
      any_unreadable = any_unreadable || v.state == vr::UNREADABLE;
      all_equal = all_equal && reg_equal(v, t.target, t.type);
      targets.push_back(Json{{"name", t.name},
                             {"state", v.state},
                             {"value", v.state == vr::PRESENT ? display(v.value) : Json(nullptr)},
                             {"type", v.type ? Json(core::reg_type_name(v.type)) : Json(nullptr)},
                             {"reason", v.state == vr::UNREADABLE ? Json(v.reason) : Json(nullptr)},
                             {"target_value", display(t.target)},
                             {"capture_display", capture_display}});
    }
    rows.push_back(Json{{"id", id},
                        {"label", row->table_label},
                        {"reboot_required", row->reboot},
                        {"applied", any_unreadable ? Json(nullptr) : Json(all_equal)},
                        {"changed_by_tavrin", changed},
                        {"capture_display", capture_display},
                        {"targets", targets}});
  }
  vr::ValueRead delay = read_registry_state(HKCU, "Control Panel\\Keyboard", "KeyboardDelay");
  // Holds one reason at most: a capture store problem is shown ahead of a journal problem, and
  // null means that both could be read.
  Json unreadable = nullptr;
  if (!captures.rows)
    unreadable = captures.reason;
  else if (!view.entries)
    unreadable = "Protected recovery state unavailable: " + view.error;
  // mouse_accel looks only at the third number, so [6, 10, 1] gives true. The applied field of the
  // mouse row compares all three numbers and can therefore be false while mouse_accel is false as
  // well.
  return Json{
      {"mouse_accel", mouse.triple ? Json((*mouse.triple)[2] != 0) : Json(nullptr)},
      {"mouse_accel_source", mouse.triple ? "SPI_GETMOUSE" : "unavailable"},
      {"mouse_accel_unavailable_reason", mouse.triple ? Json(nullptr) : Json(mouse.reason)},
      {"mouse_spi", mouse.triple ? triple_json(*mouse.triple) : Json(nullptr)},
      {"kb_delay", delay.state == vr::PRESENT ? display(delay.value) : Json(nullptr)},
      {"rows", rows},
      {"queue",
       Json{{"windows_default", QUEUE_WINDOWS_DEFAULT},
            {"target_default", QUEUE_TARGET_DEFAULT},
            {"min", QUEUE_SIZE_MIN},
            {"max", QUEUE_SIZE_MAX},
            {"note",
             "Buffer sizing \u2014 the registry write is verified by read-back; the driver reads it at boot, "
             "so it takes effect after reboot. No measured latency number is claimed."}}},
      {"timer_resolution", Json{{"offered", TIMER_RESOLUTION_OFFERED}, {"note", TIMER_RESOLUTION_NOTE}}},
      {"captures_unreadable", unreadable}};
}

// The module is listed in ALL_MODULES only once this has been called; nothing in the class
// registers itself.
void build_module() { ALL_MODULES.add(kModuleKey, std::make_shared<InputLagModule>()); }

}  // namespace tavrin::optimize::input_lag

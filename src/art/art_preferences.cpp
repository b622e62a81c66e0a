/*
 * Holds one boolean choice in a small JSON file, with a copy in a process-wide slot guarded by a
 * lock. The two directions fail differently: read_file returns its failures as a disabled Status,
 * while write_file throws and set_enabled turns the exception into an answer. Callers ask through
 * status or enabled, which fill the slot when it is empty, and set_enabled replaces it after
 * writing.
 */
#include "art/art_preferences.h"

#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "art/game_art_publish.h"
#include "core/file_commit.h"
#include "core/lock_order.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::art_preferences {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;

constexpr const char* kNotBoolean = "enabled must be true or false";

struct Slot {
  core::RankedRecursiveMutex<core::LockRank::art_preferences> lock{"ART_PREFERENCES_LOCK"};
  std::optional<Status> cached;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::string file_path() { return wp::join(core::paths::data_dir(), FILE_NAME); }

// The stored choice as the first read finds it.
Status read_file() {
  const std::string path = file_path();
  auto h = pf::files().create_file(path, pf::file_access::generic_read,
                                   pf::file_share::read | pf::file_share::write, nullptr,
                                   pf::disposition::open_existing, pf::file_attr::normal);
  if (!h.ok()) {
    // A file that is not there is the one failure that means enabled. Others, such as denied
    // access, read as disabled, because a stored refusal may be behind them.
    if (pf::err::not_found(h.error)) return Status{true, std::nullopt};
    return Status{false, core::error_text(h.error)};
  }
  auto info = pf::files().get_file_information(h.value);
  if (!info.ok()) return Status{false, core::error_text(info.error)};
  if (info.value.size > MAX_FILE_BYTES) return Status{false, "Invalid download preference size"};
  std::string text;
  // One byte over the limit, so a file that is too long can be told from one that just fits. At
  // exactly 4096 bytes the loop reads once more, gets 0 and accepts; at 4097 it stops and the test
  // below refuses.
  char buf[MAX_FILE_BYTES + 1];
  while (text.size() <= MAX_FILE_BYTES) {
    auto r = pf::files().read_file(h.value, buf, sizeof buf);
    if (!r.ok()) return Status{false, core::error_text(r.error)};
    if (r.value == 0) break;
    text.append(buf, r.value);
  }
  // The file grew between the size test and the read.
  if (text.size() > MAX_FILE_BYTES) return Status{false, "Invalid download preference size"};
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_FILE_BYTES;
  options.allow_duplicate_keys = true;
  const core::JsonReadResult parsed = core::parse_json(text, doc, options);
  if (!parsed.ok) return Status{false, parsed.message.empty() ? parsed.reason : parsed.message};
  const auto it = doc.is_object() ? doc.find("enabled") : doc.end();
  if (!doc.is_object() || it == doc.end() || !it->is_boolean())
    return Status{false, "invalid download preference"};
  return Status{it->get<bool>(), std::nullopt};
}

// Writes {"enabled": value} over the file through ".art-choice-<random>.json";
// throws what failed, leaving no temporary file.
void write_file(bool value) {
  const std::string dir = core::paths::data_dir();
  // Reading works without the data folder, so the first save may be the call that has to create
  // it.
  if (!pf::files().get_file_attributes(dir).ok()) core::safe_write::make_directory(dir);
  auto [handle, temp] = game_art::exclusive_file(dir, ".art-choice-", ".json");
  game_art::commit_file(std::move(handle), temp, file_path(),
                        value ? "{\"enabled\": true}" : "{\"enabled\": false}");
}

}  // namespace

Json to_json(const Status& s) {
  return Json{{"enabled", s.enabled}, {"error", s.error ? Json(*s.error) : Json()}};
}

Status status() {
  Slot& s = slot();
  std::lock_guard g(s.lock);
  if (!s.cached) {
    try {
      s.cached = read_file();
    } catch (const std::exception& e) {
      // A failed read is cached too, so later calls return the same error without trying the file
      // again.
      s.cached = Status{false, std::string(e.what())};
    }
  }
  return *s.cached;
}

bool enabled() { return status().enabled; }

Json set_enabled(const Json& value) {
  if (!value.is_boolean()) return Json{{"ok", false}, {"message", kNotBoolean}};
  const bool want = value.get<bool>();
  Slot& s = slot();
  std::lock_guard g(s.lock);
  try {
    write_file(want);
  } catch (const std::exception& e) {
    // status takes the lock this thread already holds, which works only because the lock is
    // re-entrant. With nothing cached yet, it reads the file here.
    const Status now = status();
    Json out{{"ok", false}, {"message", std::string(e.what())}};
    out["enabled"] = now.enabled;
    out["error"] = now.error ? Json(*now.error) : Json();
    return out;
  }
  // Must follow the write: set earlier, a failed save would leave this process using a choice the
  // file does not hold. It also clears an error left by an earlier read.
  s.cached = Status{want, std::nullopt};
  Json out{{"ok", true}};
  out["enabled"] = want;
  out["error"] = nullptr;
  return out;
}

void reset_for_testing() {
  Slot& s = slot();
  std::lock_guard g(s.lock);
  s.cached.reset();
}

}  // namespace tavrin::art::art_preferences

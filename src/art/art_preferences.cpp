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
#include "tavrin/platform/random.h"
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
    if (pf::err::not_found(h.error)) return Status{true, std::nullopt};
    return Status{false, core::error_text(h.error)};
  }
  auto info = pf::files().get_file_information(h.value);
  if (!info.ok()) return Status{false, core::error_text(info.error)};
  if (info.value.size > MAX_FILE_BYTES) return Status{false, "Invalid download preference size"};
  std::string text;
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

// Writes {"enabled": value} over the file; throws what failed.
void write_file(bool value) {
  const std::string dir = core::paths::data_dir();
  if (!pf::files().get_file_attributes(dir).ok()) core::safe_write::make_directory(dir);
  auto [handle, temp] = std::pair<pf::FileHandle, std::string>{};
  for (int attempt = 0; attempt < 8 && !handle; ++attempt) {
    std::uint8_t random[6];
    if (const pf::WinError e = pf::random().gen_random(random, sizeof random); e != pf::err::success)
      throw core::OsError(e, dir);
    temp =
        wp::join(dir, ".art-choice-" +
                          pf::to_hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random)) +
                          ".json");
    auto h = pf::files().create_file(temp, pf::file_access::generic_write | pf::file_access::delete_,
                                     pf::file_share::none, nullptr, pf::disposition::create_new,
                                     pf::file_attr::normal);
    if (h.ok()) {
      handle = std::move(h.value);
    } else if (h.error != pf::err::file_exists && h.error != pf::err::already_exists) {
      throw core::OsError(h.error, temp);
    }
  }
  if (!handle) throw core::OsError(pf::err::file_exists, dir, "could not create a temporary file in " + dir);
  try {
    const std::string text = value ? "{\"enabled\": true}" : "{\"enabled\": false}";
    auto w = pf::files().write_file(handle, text.data(), static_cast<std::uint32_t>(text.size()));
    if (!w.ok()) throw core::OsError(w.error, temp);
    if (w.value != text.size()) throw core::OsError(pf::err::invalid_data, temp);
    if (const pf::WinError e = pf::files().flush_file_buffers(handle); e != pf::err::success)
      throw core::OsError(e, temp);
    handle.close();
    core::file_commit::rename(temp, file_path());
  } catch (...) {
    handle.close();
    (void)pf::files().delete_file(temp);
    throw;
  }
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
    const Status now = status();
    Json out{{"ok", false}, {"message", std::string(e.what())}};
    out["enabled"] = now.enabled;
    out["error"] = now.error ? Json(*now.error) : Json();
    return out;
  }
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

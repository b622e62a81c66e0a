/*
 * Works out whether a recent display driver install explains a shader cache that is being rebuilt,
 * and words a note about it. note() leads: it takes the adapters, maps each adapter name to a
 * vendor and its cache folders, has scan_cache() walk those folders, and picks the newest install
 * whose folders support the claim. Failed reads travel as data, as an empty optional or a state
 * such as "unreadable" or "partial", and they hold the note back instead of raising an error. The
 * to_json functions turn the result, evidence included, into JSON for display.
 */
#include "optimize/shader_cache.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/devices.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::shader_cache {

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

// FILETIME ticks at the Unix epoch.
constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
constexpr double kDaySeconds = 86400.0;

// A missing value becomes JSON null and its key stays, so a reader finds the same set of keys
// whether or not the value was known.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A FILETIME as Unix seconds; nullopt for one not after the epoch.
std::optional<double> unix_seconds(std::uint64_t ticks) {
  // The ticks are unsigned, so without this test an earlier time would wrap round to a huge number
  // in the subtraction below.
  if (ticks <= kEpochTicks) return std::nullopt;
  // One tick is 100 nanoseconds, so 864,000,000,000 ticks past the epoch give 86,400 seconds, one
  // day.
  return static_cast<double>(ticks - kEpochTicks) / 1e7;
}

// At most one member is set, depending on the property's type. Both stay empty when the read fails
// or the type is neither text nor a time.
struct PropertyValue {
  std::optional<std::string> text;
  std::optional<double> seconds;
};

PropertyValue read_property(const pf::DeviceInfoList& list, const pf::DeviceInfoData& device,
                            const pf::DevPropKey& key) {
  PropertyValue out;
  auto p = pf::devices().setup_di_get_device_property(list, device, key, kPropertyBufferBytes);
  if (!p.ok()) return out;
  if (p.value.type == pf::setupapi::devprop_type_string) {
    std::string s = pf::utf16::from_le_bytes(p.value.data, true);
    if (!s.empty()) out.text = std::move(s);
  } else if (p.value.type == pf::setupapi::devprop_type_filetime && p.value.data.size() >= 8) {
    std::uint64_t ticks = 0;
    // The bytes are stored lowest first, so the loop starts from the highest. Bytes 01 02 followed
    // by six zeros give 0x0201.
    for (int i = 7; i >= 0; --i) ticks = (ticks << 8) | p.value.data[static_cast<std::size_t>(i)];
    out.seconds = unix_seconds(ticks);
  }
  return out;
}

bool is_folder(std::uint32_t attributes) { return (attributes & pf::file_attr::directory) != 0; }
bool is_reparse(std::uint32_t attributes) { return (attributes & pf::file_attr::reparse_point) != 0; }

// Negative day counts do not arrive here, because note() drops installs dated in the future.
std::string age_text(long long days) {
  if (days == 0) return "today";
  if (days == 1) return "1 day ago";
  return std::to_string(days) + " days ago";
}

std::string date_text(double installed) {
  // local_time takes nanoseconds, hence the factor 1e9. The date shown is the one in the user's
  // time zone.
  const auto when = core::logging::local_time(static_cast<std::int64_t>(installed * 1e9));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", when.year, when.month, when.day);
  return buf;
}

}  // namespace

void to_json(Json& j, const DisplayAdapterInfo& a) {
  j = Json{{"name", opt(a.name)}, {"driver_version", opt(a.driver_version)}, {"installed", opt(a.installed)}};
}

void to_json(Json& j, const CacheFolderScan& s) {
  j = Json{{"path", s.path}, {"state", s.state}, {"files", s.files}, {"oldest", opt(s.oldest)}};
}

void to_json(Json& j, const ShaderCacheNote& n) {
  // Stays null when there is no note, so the "note" key is present either way.
  Json note = nullptr;
  if (n.note)
    note = Json{
        {"title", n.note->title}, {"found", n.note->found}, {"why", n.note->why}, {"action", n.note->action}};
  Json adapters = Json::array();
  for (const auto& a : n.adapters) adapters.push_back(a);
  Json caches = Json::array();
  for (const auto& c : n.caches) caches.push_back(c);
  j = Json{{"ok", n.ok},           {"show", n.show},   {"note", std::move(note)},
           {"adapters", adapters}, {"caches", caches}, {"message", n.message}};
}

// Compares whole names and not parts: "DXCache" matches after folding, "DXCache2" does not. A name
// that cannot be folded counts as no match.
bool is_shader_cache_name(std::string_view name) {
  auto folded = core::text::casefold(name);
  if (!folded) return false;
  for (const char* n : SHADER_CACHE_DIR_NAMES)
    if (*folded == n) return true;
  return false;
}

// The tests run in order and the first hit wins, so a name that contains two vendor words gets the
// vendor tested first.
std::optional<std::string> vendor_of(std::string_view name) {
  const std::string n = core::text::lower(name);
  if (n.find("nvidia") != std::string::npos) return "nvidia";
  if (n.find("amd") != std::string::npos || n.find("radeon") != std::string::npos) return "amd";
  if (n.find("intel") != std::string::npos) return "intel";
  return std::nullopt;
}

std::vector<std::string> vendor_cache_dirs(std::string_view vendor) {
  const std::string& local = core::winexec::local_appdata_dir();
  // Without the base folder, joining would give relative paths, which would point into whatever
  // the current folder is.
  if (local.empty()) return {};
  if (vendor == "nvidia") return {wp::join(local, "NVIDIA\\DXCache")};
  if (vendor == "amd") return {wp::join(local, "AMD\\DxCache"), wp::join(local, "AMD\\DxcCache")};
  if (vendor == "intel") return {wp::join(local, "Intel\\ShaderCache")};
  return {};
}

std::optional<std::vector<DisplayAdapterInfo>> display_adapters() noexcept {
  try {
    if (!pf::current().devices) return std::nullopt;
    auto list =
        pf::devices().setup_di_get_class_devs(pf::setupapi::display_class, pf::setupapi::digcf_present);
    if (!list.ok() || !list.value.valid()) return std::nullopt;
    std::vector<DisplayAdapterInfo> out;
    for (std::uint32_t i = 0; i < kMaxAdapters; ++i) {
      auto dev = pf::devices().setup_di_enum_device_info(list.value, i);
      // The first failed index is taken as the end of the device list. The adapters read so far
      // are still returned.
      if (!dev.ok()) break;
      DisplayAdapterInfo a;
      // A property that cannot be read leaves its field empty and the adapter stays in the list.
      // note() later passes over those without a name or an install date.
      a.name = read_property(list.value, dev.value, pf::devpkey::device_desc).text;
      a.installed = read_property(list.value, dev.value, pf::devpkey::install_date).seconds;
      a.driver_version = read_property(list.value, dev.value, pf::devpkey::driver_version).text;
      out.push_back(std::move(a));
    }
    return out;  // the list is destroyed with its handle
  } catch (...) {
    return std::nullopt;
  }
}

// Walks the tree with a stack of pending folders and keeps the oldest file time. The count and the
// time are copied into the row when the walk finishes or runs out of budget, so an "unreadable"
// row carries neither.
CacheFolderScan scan_cache(const std::string& path) noexcept {
  CacheFolderScan row;
  row.path = path;
  try {
    auto attrs = pf::files().get_file_attributes(path);
    if (!attrs.ok()) {
      // A path that does not exist keeps the default state "missing", and so does a plain file at
      // that path. Other errors mean the folder may exist but cannot be judged.
      if (!pf::err::not_found(attrs.error)) row.state = "unreadable";
      return row;
    }
    if (!is_folder(attrs.value.attributes)) return row;
    // The monotonic clock keeps the budget intact when the system time is changed during the walk.
    const std::int64_t deadline = pf::clock().monotonic_ns() + kScanMaxNs;
    std::uint64_t files = 0;
    std::optional<double> oldest;
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
      // The name is moved out before the pop, because the element is destroyed there and later
      // pushes may move the rest.
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      auto listing = pf::files().list_directory(folder);
      if (!listing.ok()) {
        // One folder that cannot be listed spoils the whole answer, since the oldest file might
        // lie in it.
        row.state = "unreadable";
        return row;
      }
      for (const auto& entry : listing.value) {
        if (is_folder(entry.attributes)) {
          if (!is_reparse(entry.attributes)) pending.push_back(wp::join(folder, entry.name));
          continue;  // a linked folder is never followed
        }
        ++files;
        // The entry's own time, as the listing reports it without following a link.
        const std::optional<double> written = unix_seconds(entry.last_write_time);
        if (!written) {
          row.state = "unreadable";
          return row;
        }
        if (!oldest || *written < *oldest) oldest = written;
        // The test comes after the file is counted, so a tree with exactly 20,000 files ends as
        // "partial" even if nothing was left to visit.
        if (files >= kScanMaxFiles || pf::clock().monotonic_ns() >= deadline) {
          row.state = "partial";
          row.files = files;
          row.oldest = oldest;
          return row;
        }
      }
    }
    // Folders are not counted, so a tree that holds nothing but subfolders is "empty".
    row.state = files > 0 ? "files" : "empty";
    row.files = files;
    row.oldest = oldest;
  } catch (...) {
    row = CacheFolderScan{path, "unreadable", 0, std::nullopt};
  }
  return row;
}

// A note needs a named adapter of a known vendor, an install within the window and cache folders
// that prove a rebuild. Adapters given in the inputs take precedence over the reader, which takes
// precedence over the system's device list.
ShaderCacheNote note(const NoteInputs& inputs) {
  ShaderCacheNote out;
  const double now = inputs.now ? *inputs.now : static_cast<double>(pf::clock().wall_ns()) / 1e9;
  std::optional<std::vector<DisplayAdapterInfo>> adapters = inputs.adapters;
  if (!adapters) adapters = inputs.reader ? inputs.reader() : display_adapters();
  if (!adapters) {
    out.message = kAdaptersUnreadable;
    return out;
  }
  out.adapters = *adapters;

  struct Winner {
    // Points into out.adapters, which must not grow or be reassigned while a winner is held.
    const DisplayAdapterInfo* adapter;
    bool all_empty;
  };
  std::optional<Winner> winner;
  for (const auto& a : out.adapters) {
    if (!a.name || !a.installed) continue;
    const auto vendor = vendor_of(*a.name);
    if (!vendor) continue;
    const double age = now - *a.installed;
    // The window is 14 x 86,400 = 1,209,600 seconds, and an install exactly that old still
    // qualifies.
    if (age < 0 || age > RECENT_DAYS * kDaySeconds) continue;
    const std::vector<std::string> dirs =
        inputs.cache_dirs ? inputs.cache_dirs(*vendor) : vendor_cache_dirs(*vendor);
    std::vector<CacheFolderScan> present;
    for (const auto& d : dirs) {
      CacheFolderScan s = scan_cache(d);
      // The scan is recorded before it is judged, so missing folders also appear in the evidence.
      out.caches.push_back(s);
      if (s.state != "missing") present.push_back(std::move(s));
    }
    if (present.empty()) continue;
    // A folder that was not fully read makes the case unprovable, and a file older than the
    // install shows the cache was kept. With an install at 1000, an empty folder beside one whose
    // oldest file is from 1500 passes, while an oldest file from 900 rejects the adapter.
    bool provable = true, rebuilt = true, all_empty = true;
    for (const auto& s : present) {
      if (s.state == "unreadable" || s.state == "partial") provable = false;
      if (s.state != "empty") {
        all_empty = false;
        if (!s.oldest || *s.oldest < *a.installed) rebuilt = false;
      }
    }
    if (!provable || !rebuilt) continue;
    // The latest install wins. On a tie the adapter listed first stays, because the comparison is
    // strict.
    if (!winner || *a.installed > *winner->adapter->installed) winner = Winner{&a, all_empty};
  }

  out.ok = true;
  // Having nothing to say is a success: ok is true, show stays false and the evidence is still
  // returned.
  if (!winner) return out;
  const DisplayAdapterInfo& a = *winner->adapter;
  // Counts completed days, so 2.9 days since the install reads as "2 days ago".
  const long long days = static_cast<long long>(std::floor((now - *a.installed) / kDaySeconds));
  const std::string date = date_text(*a.installed) + " (" + age_text(days) + ")";
  const std::string observation =
      winner->all_empty
          ? "Its shader cache folder is empty."
          : "Every file in its shader cache folder was written after that install, so it has been "
            "filling up again since the update.";
  out.show = true;
  out.note = NoteText{
      "Shader cache rebuilding after a driver update",
      "The driver for " + (a.name ? *a.name : std::string("your graphics card")) + " was installed on " +
          date + ". " + observation,
      "Games store compiled shaders in this cache. A driver update makes the old ones invalid, so each game "
      "compiles its shaders again the first time you play it after the update. Until that is done you may "
      "see "
      "stutter or longer loading.",
      "Nothing needs fixing: play normally and each game settles once its cache has been rebuilt. If a game "
      "offers a shader compilation step at start-up, let it finish. Tavrin never deletes shader caches."};
  return out;
}

}  // namespace tavrin::optimize::shader_cache

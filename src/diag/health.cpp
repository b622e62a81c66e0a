/*
 * Reads how full the system drive is and whether the PC's disks are hard disks, as two independent
 * halves that each give a value or a reason. Free space is asked for on each call. The media type
 * goes through a cache shared by all threads under one lock: a fresh entry is answered directly,
 * otherwise `query_media` runs without the lock and its outcome, good or bad, replaces the entry.
 */
#include "diag/health.h"

#include <algorithm>
#include <mutex>

#include "core/com_thread.h"
#include "core/number_format.h"
#include "diag/diagnostic_checks.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::diag::health {

namespace pf = platform;

namespace {

constexpr const char* kSystemDrive = "C:\\";
constexpr const char* kStorageNamespace = "ROOT\\Microsoft\\Windows\\Storage";

struct MediaReading {
  std::optional<bool> has_hdd;
  std::optional<std::string> reason;
  // Monotonic time, so setting the PC's clock does not change a reading's age.
  std::int64_t taken_ns = 0;
};

// _MEDIA_LOCK: a leaf guarding the cache alone, never held across the query.
std::mutex g_media_lock;
std::optional<MediaReading> g_media;

// A missing or non-integer value still yields an entry, so the disk counts as present but as
// neither kind.
std::int64_t media_type(const pf::WmiRow& row) {
  const pf::WmiValue* v = row.get("MediaType");
  if (v == nullptr) return MEDIA_UNSPECIFIED;
  if (const auto* n = std::get_if<std::int64_t>(v)) return *n;
  return MEDIA_UNSPECIFIED;
}

MediaReading query_media() {
  MediaReading r;
  auto rows = pf::wmi().query(kStorageNamespace, "SELECT MediaType FROM MSFT_PhysicalDisk");
  if (!rows.ok()) {
    r.reason = "media-type read failed: com_error: HRESULT " + hresult_hex(rows.error);
    return r;
  }
  std::vector<std::int64_t> types;
  for (const pf::WmiRow& row : rows.value) types.push_back(media_type(row));
  r.has_hdd = has_hdd(types);
  if (!r.has_hdd) r.reason = "MSFT_PhysicalDisk returned no rows";
  return r;
}

}  // namespace

void to_json(Json& j, const StorageReading& r) {
  j = Json{{"free_pct", r.free_pct ? Json(*r.free_pct) : Json()},
           {"free_reason", r.free_reason ? Json(*r.free_reason) : Json()},
           {"has_hdd", r.has_hdd ? Json(*r.has_hdd) : Json()},
           {"hdd_reason", r.hdd_reason ? Json(*r.hdd_reason) : Json()}};
}

std::optional<bool> has_hdd(const std::vector<std::int64_t>& types) {
  if (types.empty()) return std::nullopt;
  const bool hdd = std::find(types.begin(), types.end(), MEDIA_HDD) != types.end();
  const bool ssd = std::find(types.begin(), types.end(), MEDIA_SSD) != types.end();
  // A mix gives false because the query does not tell which disk holds C:. So {3, 3} is true, {3,
  // 4} and {0} are false, and an empty list is null.
  return hdd && !ssd;
}

StorageReading detect_storage() {
  StorageReading out;
  try {
    auto space = pf::system().get_disk_free_space_ex(kSystemDrive);
    if (!space.ok()) {
      out.free_reason = "free-space read failed: OSError: " + win_error_text(space.error);
    } else if (space.value.total_bytes == 0) {
      out.free_reason = "free-space read failed: OSError: the volume reports no size";
    } else {
      const auto& s = space.value;
      // The minimum keeps the unsigned subtraction from wrapping if more free than total bytes are
      // reported. With 333 of 1000 bytes free, 66.7 is used and 33.3 is stored.
      const double used = static_cast<double>(s.total_bytes - std::min(s.total_free_bytes, s.total_bytes)) *
                          100.0 / static_cast<double>(s.total_bytes);
      out.free_pct = 100.0 - core::number_format::round_half_even(used, 1);
    }
  } catch (...) {
    out.free_reason = "free-space read failed: " + error_of(std::current_exception());
  }

  try {
    // A failure is acted on only after the cache, since a fresh cached answer needs no COM.
    const bool com = core::com_thread::ensure_com();
    const std::int64_t now = pf::clock().monotonic_ns();
    {
      std::lock_guard lock(g_media_lock);
      if (g_media) {
        const double age = static_cast<double>(now - g_media->taken_ns) / 1e9;
        const double limit = g_media->has_hdd ? MEDIA_TTL_S : MEDIA_RETRY_S;
        if (age >= 0.0 && age < limit) {
          out.has_hdd = g_media->has_hdd;
          out.hdd_reason = g_media->reason;
          return out;
        }
      }
    }
    if (!com) {
      out.hdd_reason = "COM could not be initialized on this thread";
      return out;
    }
    // Threads that both find the cache stale may both query; the last one to finish sets the
    // entry.
    MediaReading reading = query_media();
    reading.taken_ns = now;
    out.has_hdd = reading.has_hdd;
    out.hdd_reason = reading.reason;
    std::lock_guard lock(g_media_lock);
    g_media = std::move(reading);
  } catch (...) {
    // The value may already be set when something throws, so it is cleared to keep a failure
    // reason from standing beside an answer.
    out.has_hdd.reset();
    out.hdd_reason = "media-type read failed: " + error_of(std::current_exception());
  }
  return out;
}

void reset_media_cache() {
  std::lock_guard lock(g_media_lock);
  g_media.reset();
}

}  // namespace tavrin::diag::health

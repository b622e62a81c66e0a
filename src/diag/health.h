// The health report's readers. So far the system drive's storage: how full
// the volume "C:\" is and whether the PC's storage is a hard disk, each left
// null with its reason when it could not be read, never a healthy default.
// The media type comes from one WMI query whose answer is cached (30 minutes
// while it is known, 10 while it is not); the free space is read every time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tavrin::diag::health {

using core::Json;

// The age limits of a cached media reading, in seconds: one that answered, and one that did not.
inline constexpr double MEDIA_TTL_S = 1800.0;
inline constexpr double MEDIA_RETRY_S = 600.0;

// MSFT_PhysicalDisk.MediaType.
inline constexpr std::int64_t MEDIA_UNSPECIFIED = 0;
inline constexpr std::int64_t MEDIA_HDD = 3;
inline constexpr std::int64_t MEDIA_SSD = 4;

// Exactly free_pct, free_reason, has_hdd, hdd_reason.
struct StorageReading {
  std::optional<double> free_pct;  // 100 minus the one-decimal used share, not rounded further
  std::optional<std::string> free_reason;
  std::optional<bool> has_hdd;
  std::optional<std::string> hdd_reason;
};
void to_json(Json& j, const StorageReading& r);

// With at least one disk: true exactly when one is a hard disk and none an SSD.
std::optional<bool> has_hdd(const std::vector<std::int64_t>& media_types);

// The system drive's reading. Never throws.
StorageReading detect_storage();

// Forgets the cached media reading (a new process's start, and tests).
void reset_media_cache();

}  // namespace tavrin::diag::health

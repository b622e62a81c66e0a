// The health report's readers. So far the system drive's storage: how full
// the volume "C:\" is and whether the PC's storage is a hard disk, each left
// null with its reason when it could not be read, never a healthy default.
// The media type comes from one WMI query whose answer is cached (30 minutes
// while it is known, 10 while it is not); the free space is read every time.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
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

// ---- the health report ---------------------------------------------------------------
// The dashboard's health ring: the readiness model's score, grade, coverage,
// weakest factor, factors and weights (so the ring and the checkup never
// disagree), beside plain state metrics and a few recommendation lines, each
// naming the metric it rests on. Nothing here scores on its own.

inline constexpr const char* SCORED_BY = "modules/readiness readiness_report (research 5.3, one model)";

// The compatibility report (its `support_level` is read). The application
// shell, above this library, installs it at start-up; none: not available.
using CompatReader = std::function<Json()>;
// Installs `reader` (empty: none) and answers the one it replaces.
CompatReader set_compat_reader(CompatReader reader);

// What the state readers answered; a reader that failed leaves its value
// empty and adds its sentence to `not_read`.
struct HealthReadings {
  std::optional<double> ram_gb;        // GB (10^9 bytes), one decimal
  std::optional<double> ram_used_pct;  // one decimal
  std::optional<double> cpu_pct;
  StorageReading storage;
  std::optional<double> cpu_temp;
  Json support_level = nullptr;
  long long processes = 0;
  long long startups = 0;
  std::vector<std::string> not_read;
};
// Reads every state metric (the CPU load over 0.3 s). Never throws.
HealthReadings read_health();

// The score part from `report` (empty: readiness_report()); a model that
// raises reads as nothing measured, with the failure as every reason.
Json score_block(const std::function<Json()>& report = {});
// The report from a score block and the readings.
Json health_report_from(const Json& score, const HealthReadings& readings);
// The HealthReport. Never throws in practice.
Json health_report();

}  // namespace tavrin::diag::health

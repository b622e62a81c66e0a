// Laptop and power-source facts, read strictly read-only through documented
// Windows interfaces: AC or battery, whether there is a system battery at all,
// battery saver, the power mode Windows actually applies (the outcome of the
// slider, battery saver and game mode together) and the PC maker's name (to
// name the maker's control app). `assess` turns the readings into finding
// specifications and a detail record; the laptop_power check makes the
// findings. Nothing here sets the power slider or reads the maker's own
// performance mode, which lives in its firmware and app.
//
// The effective-mode reader registers for Windows' notification for one
// reading and undoes the registration before it answers; readers are
// serialised by the module's lock, and a callback that comes after its reader
// gave up is never taken for a later reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/finding_request.h"
#include "core/json_text.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::diag::laptop_power {

using core::FindingRequest;
using core::Json;

// Windows' EFFECTIVE_POWER_MODE values.
inline constexpr std::uint32_t MODE_BATTERY_SAVER = 0;
inline constexpr std::uint32_t MODE_BETTER_BATTERY = 1;
inline constexpr std::uint32_t MODE_BALANCED = 2;
inline constexpr std::uint32_t MODE_HIGH_PERFORMANCE = 3;
inline constexpr std::uint32_t MODE_MAX_PERFORMANCE = 4;
inline constexpr std::uint32_t MODE_GAME_MODE = 5;
inline constexpr std::uint32_t MODE_MIXED_REALITY = 6;
extern const std::array<std::string_view, 7> MODE_NAMES;
extern const std::array<std::string_view, 7> MODE_LABELS;

// The longest a reading waits for Windows' callback, in seconds.
inline constexpr double EFFECTIVE_MODE_TIMEOUT_S = 1.5;

extern const char* const POWER_MODE_STEP;
extern const char* const BATTERY_SAVER_STEP;
extern const char* const CHARGER_STEP;
inline constexpr const char* OEM_MODE_REASON =
    "not readable: the maker's own performance mode lives in its firmware and control app, which Windows "
    "does "
    "not report";

// The power status record: what GetSystemPowerStatus said, each reading
// absent where Windows does not know it.
struct PowerStatus {
  std::optional<bool> ac_online;        // ACLineStatus 0 false, 1 true
  std::optional<bool> battery_present;  // BatteryFlag 255 unknown; else no bit 128
  std::optional<bool> battery_saver;    // SystemStatusFlag 0 false, 1 true
  std::optional<int> battery_percent;   // BatteryLifePercent at most 100
};
void to_json(Json& j, const PowerStatus& s);

// The record of SYSTEM_POWER_STATUS's bytes.
PowerStatus power_status_from(const platform::SystemPowerStatus& raw);
// GetSystemPowerStatus; throws std::runtime_error "GetSystemPowerStatus
// failed (<error>)" when the call fails.
PowerStatus read_power_status();

// A reading of the effective power mode: the mode (0-6), or nothing and why.
struct ModeReading {
  std::optional<std::uint32_t> mode;
  std::string reason;
};
// Registers for the notification (version 2, then 1), waits at most
// `timeout_s` for the callback, always unregisters. Never throws.
ModeReading read_effective_mode(double timeout_s = EFFECTIVE_MODE_TIMEOUT_S);

// The first non-empty, trimmed Manufacturer of Win32_ComputerSystem, or
// nothing (COM unusable, a failing query: logged at debug). Never throws.
std::optional<std::string> read_manufacturer();

// The maker's control app, or nothing.
std::optional<std::string> oem_app(const std::optional<std::string>& manufacturer);

// The finding specifications (FindingRequest without a check id) and the
// detail record.
struct Assessment {
  std::vector<FindingRequest> specs;
  Json detail = Json::object();
};
Assessment assess(const PowerStatus& status, std::optional<std::uint32_t> mode,
                  const std::optional<std::string>& manufacturer);

// A compact state to record beside a measurement: power_source,
// battery_present, battery_saver, power_mode and power_mode_reason.
Json snapshot();

}  // namespace tavrin::diag::laptop_power

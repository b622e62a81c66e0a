// The audio module ("audio" in ALL_MODULES): the multimedia class
// scheduler's audio task category and priority, and the audio service's
// switch that unloads its library when it stops. The scheduler targets are
// the Windows defaults, so on a stock PC it finds nothing to do and says so.
// Every change is an owned change of the journal owner "audio", verified by
// read-back and restored exactly from the journal. Before the first change to
// a value its prior is also kept, first-wins, in "audio_restore_capture.json"
// in the data folder, which nothing replays (the recovery review lists it);
// while that file is unusable no apply changes anything. The status lists
// the live values, the audio output devices the registry knows, the
// journal's recorded priors and five manual guidance items. No state in
// memory; no lock of its own (the journal's lock serialises each write).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/module.h"
#include "core/registry_value.h"
#include "optimize/value_read.h"

namespace tavrin::optimize::audio {

using core::Json;

inline constexpr const char* kOwner = "audio";
inline constexpr const char* kModuleKey = "audio";
inline constexpr const char* CAPTURE_FILE = "audio_restore_capture.json";
inline constexpr int CAPTURE_SCHEMA_VERSION = 1;
inline constexpr const char* RENDER_PATH =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";

struct Target {
  std::string id;       // the journal key
  std::string setting;  // the option key
  std::string path;     // under HKEY_LOCAL_MACHINE
  std::string name;
  core::RegistryValue target;
  std::uint32_t type = 0;
  std::string label;
  bool target_is_windows_default = false;
};

// TARGETS, in order: mmcss_scheduling_category, mmcss_priority, service_unload.
const std::vector<Target>& targets();

struct Guidance {
  std::string id;
  std::string title;
  std::string detail;
};
// GUIDANCE, in order: wasapi_exclusive, disable_enhancements, rnnoise_info,
// autoeq_info, real_info.
const std::vector<Guidance>& guidance();

// The journal catalogue of owner "audio": every target under its id, built once.
const core::change_journal::RegistryCatalog& owned_catalog();
// The owner of the module's journaled changes, over registry_resources(owned_catalog()).
core::change_journal::ChangeOwner& owner();

// The capture file's path in the data folder.
std::string capture_path();

// Already at target: present, the same type, and the value equal in the same
// family (a text target needs text, a whole-number target a whole number).
bool values_match_target(const value_read::ValueRead& state, const Target& target);

// 'Medium' for text, 6 for a number; cut to 57 characters and "..." past 60;
// with a type followed by " (REG_DWORD)".
std::string fmt_value(const core::RegistryValue& value, std::optional<std::uint32_t> type = std::nullopt);
// fmt_value with the type when present, "not set" when absent, "not read" when unreadable.
std::string fmt_prior(const value_read::ValueRead& state);

// The JSON form of a registry value: bytes as {"__bytes_hex__": hex}, a list
// as a list, anything else as it is.
Json to_jsonable(const core::RegistryValue& value);

struct Devices {
  Json list = Json::array();  // {"name", "status"}
  bool read = false;
  std::optional<std::string> reason;
};
// The render endpoints the registry knows, without those measured not present.
Devices read_devices();

class AudioModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  Json status() override;
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  core::StepReport restore(const Json& settings) override;
};

// Puts the one instance into ALL_MODULES under "audio". Reads nothing.
void build_module();

}  // namespace tavrin::optimize::audio

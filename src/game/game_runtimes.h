// The game runtime check: whether Microsoft's shared runtimes that games load
// by name are present, the Visual C++ v14 runtime (MSVCP140.dll,
// VCRUNTIME140.dll) and the legacy files of the DirectX End-User Runtime
// (d3dx9_43.dll, xinput1_3.dll, XAudio2_7.dll and their siblings, which
// Windows 10 and 11 do not ship), turned into PC-checkup findings that point
// the player to Microsoft's own download pages.
//
// Read-only: it installs, downloads, starts and writes nothing. A reading
// that fails is "unreadable" and is listed as not measured; it is never taken
// for missing (which would invent a problem) nor for installed. The system
// folders come from the trusted-tool layer's answer (the system's own), never
// from the environment. The PC checkup's `game_runtimes` check is its caller;
// it holds no state, no thread and no lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/finding_request.h"
#include "core/json_text.h"
#include "core/registry_value.h"

namespace tavrin::game::game_runtimes {

using core::Json;

// The Visual C++ runtimes' key under HKEY_LOCAL_MACHINE, one subkey per architecture.
inline constexpr std::string_view VC_KEY = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes";
// The runtime of the Visual Studio 2022 17.10 tool set: a program built with
// 17.10 or newer can fail on an older runtime.
inline constexpr int MIN_VERSION_MAJOR = 14;
inline constexpr int MIN_VERSION_MINOR = 40;
// The newest file of each legacy DirectX family, in this order everywhere.
inline constexpr std::array<std::string_view, 6> DX_FILES = {
    "d3dx9_43.dll", "d3dx10_43.dll", "d3dx11_43.dll", "D3DCompiler_43.dll", "xinput1_3.dll", "XAudio2_7.dll"};
inline constexpr std::array<std::string_view, 2> ARCHES = {"x64", "x86"};

// The check id of every finding.
inline constexpr std::string_view CHECK_ID = "game_runtimes";

// A link the checkup shows beside a finding.
struct Link {
  std::string_view label;
  std::string_view url;
};
void to_json(Json& j, const Link& link);

// The two Microsoft pages (settings: the addresses may move).
inline constexpr Link VC_LINK = {"Microsoft: Visual C++ Redistributable downloads",
                                 "https://learn.microsoft.com/en-us/cpp/windows/latest-supported-vc-redist"};
inline constexpr Link DX_LINK = {"Microsoft: DirectX End-User Runtime",
                                 "https://www.microsoft.com/en-us/download/details.aspx?id=35"};

enum class VcState : std::uint8_t { installed, missing, unreadable };
enum class DxState : std::uint8_t { present, partial, missing, unreadable };
std::string_view to_string(VcState state);
std::string_view to_string(DxState state);

// The Visual C++ runtime of one architecture.
struct VcReading {
  std::string arch;
  VcState state = VcState::unreadable;
  std::optional<std::string> version;  // "<major>.<minor>.<build>"
  std::optional<bool> outdated;        // none: version unknown or not installed
};
void to_json(Json& j, const VcReading& reading);

// The legacy DirectX files of one architecture's system folder, in DX_FILES
// order; both lists are empty when the folder could not be read.
struct DxReading {
  std::string arch;
  DxState state = DxState::unreadable;
  std::vector<std::string> missing;
  std::vector<std::string> present;
};
void to_json(Json& j, const DxReading& reading);

// Not available ({available, reason, machine}), or both runtimes of both
// architectures ({available, machine, vc, directx}, maps keyed by arch).
struct RuntimeScan {
  bool available = false;
  std::string reason;
  std::string machine;
  std::vector<VcReading> vc;       // ARCHES order
  std::vector<DxReading> directx;  // ARCHES order
};
void to_json(Json& j, const RuntimeScan& scan);

// What the checkup's finding maker is given, and the maker itself.
using core::FindingFactory;
using core::FindingRequest;

struct RuntimeFindings {
  std::vector<Json> findings;
  Json links = Json::object();  // "game_runtimes.<slug>" -> [link]
  std::vector<std::string> not_measured;
};

// The architecture's system folder: x64 System32, x86 SysWOW64 (this is a
// 64-bit program, so neither is redirected).
std::string system_dir(std::string_view arch);

// "<major>.<minor>.<build>" from the three version DWORDs when all three are
// whole numbers, else from a `Version` text of optional blanks, an optional
// "v", three dot-separated decimal numbers, an optional fourth ".number" and
// optional blanks; none otherwise (MISSING stands for a value not read). Numbers are written without leading
// zeros.
struct RuntimeVersion {
  std::string text;
  bool outdated = false;  // (major, minor) below the minimum
};
std::optional<RuntimeVersion> parse_version(const core::RegistryValue& major,
                                            const core::RegistryValue& minor,
                                            const core::RegistryValue& build,
                                            const core::RegistryValue& version_text);

// One architecture's readings. Never throw: a registry or folder failure is
// an "unreadable" reading.
VcReading read_vc(std::string_view arch);
DxReading read_directx(std::string_view arch);

// Both runtimes of both architectures on a 64-bit x86 PC; elsewhere
// unavailable with the reason. Never throws for an unreadable part.
RuntimeScan scan();

// The findings, their links and the not-measured texts of an available scan,
// each finding made through `make`.
RuntimeFindings findings(const RuntimeScan& result, const FindingFactory& make);

}  // namespace tavrin::game::game_runtimes

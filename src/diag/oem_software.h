// PC makers' enhancement software: recognises the preinstalled programs known
// to cause trouble (audio effects, network prioritisation, a maker's control
// suite) from three sources (running processes, the service list, the
// installed-program lists) against a fixed catalog, and advises in plain
// words. Nothing it detects is removed, stopped or switched off: the decision
// and the action stay with the player, and no entry claims an effect that was
// not measured on the PC.
//
// Display names and versions come from any installer: a name or version that
// is not text is skipped, and a version is read only in the strict form of
// three or four dot-separated numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/finding_request.h"
#include "core/json_text.h"

namespace tavrin::diag::oem_software {

using core::Json;

inline constexpr std::string_view CHECK_ID = "oem_software";

struct Link {
  std::string label;
  std::string url;
};
void to_json(Json& j, const Link& link);

struct CatalogEntry {
  std::string id;
  std::string name;
  std::vector<std::string> processes;         // lower case
  std::vector<std::string> service_prefixes;  // compared in lower case
  std::vector<std::string> patterns;          // lower case: the display name, or it and a blank
  std::string why;
  std::vector<std::string> steps;
  std::vector<Link> links;
};
// Nahimic, Killer, Armoury Crate, SmartByte, in this order.
const std::vector<CatalogEntry>& CATALOG();

using Version = std::array<std::uint64_t, 4>;
inline constexpr Version ARMOURY_AFFECTED_FROM = {5, 9, 9, 0};
inline constexpr Version ARMOURY_AFFECTED_TO = {6, 1, 18, 0};

inline constexpr const char* NOT_UNINSTALLED =
    "Tavrin does not uninstall, stop or turn off this software for you.";
inline constexpr const char* ARMOURY_VERSION_STEP =
    "Check its version in Armoury Crate's settings: versions 5.9.9.0 to 6.1.18.0 need ASUS's security "
    "update.";

// Optional blanks around, an optional lower-case "v", then three or four
// dot-separated decimal numbers (a missing fourth is 0); nothing otherwise.
// A number too long for 64 bits reads as the largest one.
std::optional<Version> version_tuple(std::string_view text);
// Whether the version lies from 5.9.9.0 to 6.1.18.0 inclusive; nothing when
// it cannot be read.
std::optional<bool> armoury_crate_affected(std::string_view version);

// Whether a lower-cased display name equals `pattern` or begins with it and a blank.
bool program_matches(std::string_view lowered_name, std::string_view pattern);

struct InstalledProgram {
  std::string name;
  std::optional<std::string> version;
};
// The entries of the three uninstall roots (HKLM, HKLM WOW6432Node, HKCU) in
// that order; a missing root counts as read. Throws std::runtime_error "no
// installed-program list could be opened" when no root opened.
std::vector<InstalledProgram> installed_programs();
// Whether HKLM "SYSTEM\CurrentControlSet\Services" opens for reading.
bool services_readable();

struct DetectedRow {
  std::string id;
  std::string name;
  bool running = false;
  std::vector<std::string> signals;
  std::optional<std::string> version;
};
void to_json(Json& j, const DetectedRow& row);

struct ScanResult {
  std::vector<DetectedRow> detected;  // catalog order
  std::vector<std::string> not_measured;
  int readable = 0;  // sources read, 0 to 3
};
void to_json(Json& j, const ScanResult& result);

// The detections of one catalog entry from what the sources gave (nothing for
// a source that was not read); a row without signals when none matched.
DetectedRow detect_entry(const CatalogEntry& entry, const std::set<std::string>& running,
                         const std::optional<std::string>& service,
                         const std::vector<InstalledProgram>& programs);

// Reads the three sources and matches the catalog. Never throws.
ScanResult scan();

struct Findings {
  std::vector<Json> findings;
  Json links = Json::object();  // finding id -> [link]
};
// The findings of the detected rows, made with `make`, and their links.
Findings findings(const ScanResult& result, const core::FindingFactory& make);

}  // namespace tavrin::diag::oem_software

/*
 * Looks up the Visual C++ runtimes in the registry and the older DirectX files in the system
 * folders, and turns what is absent or too old into findings with a link. scan() first settles
 * that the machine is 64-bit x86, then reads both kinds once per architecture. findings() works
 * from that result alone and builds each finding through the caller's factory. Unreadable is kept
 * apart from missing all the way through: it ends in not_measured and yields no finding. The code
 * only reads; installing is left to the user.
 */
#include "game/game_runtimes.h"

#include <algorithm>
#include <cctype>

#include "core/registry_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::game_runtimes {

namespace {

namespace pf = platform;
namespace reg = platform::reg;
using core::RegistryValue;

// The registry views of each architecture: x64 lives in the 64-bit view, and
// some installers write it to the 32-bit one; x86 only in the 32-bit view.
std::vector<std::uint32_t> views_of(std::string_view arch) {
  // The order matters: read_vc stops at the first view that says installed, so the 64-bit view
  // wins when both do.
  if (arch == "x64") return {reg::key_wow64_64key, reg::key_wow64_32key};
  return {reg::key_wow64_32key};
}

std::string bits_of(std::string_view arch) { return arch == "x64" ? "64-bit" : "32-bit"; }

// The separator goes in only once some text is there, so an empty first part leaves no leading
// separator: "" and "a" give "a".
std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A decimal number without its leading zeros ("0" stays).
std::string no_leading_zeros(std::string_view digits) {
  // "007" gives "7"; "000" and an empty text both give "0".
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Whether the decimal `digits` (no leading zeros) is below `limit`.
bool below(const std::string& digits, int limit) {
  // Compared as text, so a number of any length cannot overflow. Against 40, "8" is below because
  // it is shorter, "100" is not because it is longer, and "38" is below by its digits. A leading
  // zero would break the length test.
  const std::string l = std::to_string(limit);
  if (digits.size() != l.size()) return digits.size() < l.size();
  return digits < l;
}

// Takes either signedness. A registry text gives none even when it reads "14", which is what sends
// parse_version to its text fallback.
std::optional<std::string> whole_number(const RegistryValue& v) {
  if (const auto* s = std::get_if<std::int64_t>(&v.storage())) return std::to_string(*s);
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return std::to_string(*u);
  return std::nullopt;
}

// Python's str.isspace for the ASCII blanks a registry text carries.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The three numbers of "v14.40.33810.00" and its kin, or none.
std::optional<std::array<std::string, 3>> version_numbers(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  std::size_t end = text.size();
  while (end > i && blank(text[end - 1])) --end;
  text = text.substr(i, end - i);
  // Only one lower-case v is dropped; with "V14.40.1" the first part is not all digits and the
  // whole text is refused.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // Each round pushes the part up to the next dot, and the last part is pushed before the loop
  // ends. A text without dots gives one part, and "14..3" gives an empty middle part that the
  // check below refuses.
  while (true) {
    const auto dot = text.find('.', at);
    parts.push_back(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // A fourth part is allowed and must be digits too, but it is not returned: "v14.40.33810.00"
  // gives 14, 40 and 33810.
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  for (auto p : parts) {
    // The empty test is needed because all_of is true for an empty part.
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  // Zeros are stripped because below() compares lengths first: a minor of "08" must become "8".
  return std::array<std::string, 3>{no_leading_zeros(parts[0]), no_leading_zeros(parts[1]),
                                    no_leading_zeros(parts[2])};
}

// A value of `name` under the key in `view`, or MISSING when it has none or
// it cannot be read.
RegistryValue value_in(const std::string& key, const char* name, std::uint32_t view) {
  // Unreadable and absent may fall together here, since read_vc has settled the state from
  // Installed before it asks for version values.
  auto read = core::read_registry_tristate(pf::RootKey::local_machine, key, name, view);
  return read.state == core::READ_VALUE ? read.value : RegistryValue();
}

// The attributes of `path`: a value, not there (2 or 3), or not readable.
enum class Entry { file, folder, absent, unreadable };
// Only a not-found error counts as absent. Any other error, or a throw, is unreadable, so a failed
// look does not pass for a missing file.
Entry entry_of(const std::string& path) {
  try {
    auto a = pf::files().get_file_attributes(path);
    if (a.ok()) return (a.value.attributes & pf::file_attr::directory) ? Entry::folder : Entry::file;
    return pf::err::not_found(a.error) ? Entry::absent : Entry::unreadable;
  } catch (...) {
    return Entry::unreadable;
  }
}

const char* kVcFirstStep =
    "You only need this if a game will not start and names a file such as MSVCP140.dll, VCRUNTIME140.dll or "
    "VCRUNTIME140_1.dll.";

// The architecture is part of the slug, which keeps the x64 and x86 findings and their link
// entries apart.
FindingRequest vc_missing(std::string_view arch) {
  const std::string bits = bits_of(arch);
  const std::string exe = "vc_redist." + std::string(arch) + ".exe";
  FindingRequest f;
  f.check_id = std::string(CHECK_ID);
  f.slug = "vc_missing_" + std::string(arch);
  f.problem = "The Microsoft Visual C++ runtime for " + bits +
              " programs (version 14, used by Visual Studio 2015 to 2022 and later) is not installed.";
  f.evidence = {"HKLM\\" + std::string(VC_KEY) + "\\" + std::string(arch) +
                ": not present or Installed is not 1"};
  f.probable_cause =
      "Most game installers add this runtime, but some expect it to be there already, and it can be removed "
      "with "
      "other software. A game that needs it will not start.";
  // A missing x64 runtime is a warning and a missing x86 one only information; the x86 text also
  // gains a sentence on 32-bit launchers.
  f.severity = arch == "x64" ? "warning" : "info";
  f.confidence = 0.9;
  std::string first = kVcFirstStep;
  if (arch == "x86") first += " Some games and many game launchers are 32-bit programs.";
  f.repair_steps = {first,
                    "Open Microsoft's official page with the button below (Latest supported Visual C++ "
                    "Redistributable downloads).",
                    "Download " + exe +
                        " from that page and run it yourself. Tavrin installs nothing and downloads nothing.",
                    "Start the game again."};
  f.admin_required = true;
  f.verification = "Run the checkup again: the runtime should read as installed, with its version.";
  f.disruption_warning = "Microsoft's installer may ask you to restart Windows.";
  f.recovery_instructions = "It can be removed like any other program in Settings, Apps, Installed apps.";
  return f;
}

// The 14.40 in these texts is written out, while parse_version tests against MIN_VERSION_MAJOR and
// MIN_VERSION_MINOR. Change them together, or the text will disagree with the test.
FindingRequest vc_outdated(std::string_view arch, const std::string& version) {
  const std::string bits = bits_of(arch);
  const std::string exe = "vc_redist." + std::string(arch) + ".exe";
  FindingRequest f;
  f.check_id = std::string(CHECK_ID);
  f.slug = "vc_outdated_" + std::string(arch);
  f.problem = "The Microsoft Visual C++ runtime for " + bits + " programs is version " + version +
              ", older than 14.40.";
  f.evidence = {"HKLM\\" + std::string(VC_KEY) + "\\" + std::string(arch) + ": version " + version};
  f.probable_cause =
      "Programs built with Visual Studio 2022 version 17.10 or newer need runtime 14.40 or newer. Microsoft "
      "says "
      "the runtime must be at least as new as the tools a program was built with; with an older one such a "
      "program can crash as it starts.";
  f.severity = "info";
  f.confidence = 0.8;
  f.repair_steps = {"You only need this if a game crashes as it starts or names MSVCP140.dll.",
                    "Open Microsoft's official page with the button below and run " + exe +
                        " from it yourself: it updates the runtime in place. Tavrin installs nothing.",
                    "Start the game again."};
  f.admin_required = true;
  f.verification = "Run the checkup again: the version should read 14.40 or newer.";
  f.disruption_warning = "Microsoft's installer may ask you to restart Windows.";
  f.recovery_instructions =
      "The runtime stays backward compatible, so programs that worked before keep working.";
  return f;
}

// Makes one finding for all architectures in the list, which must not be empty. With both
// collected, the problem names "64-bit programs and 32-bit programs", and each folder gets its own
// evidence line.
FindingRequest directx_missing(const std::vector<const DxReading*>& collected) {
  std::vector<std::string> which;
  std::vector<std::string> evidence;
  for (const DxReading* r : collected) {
    which.push_back(bits_of(r->arch) + " programs");
    evidence.push_back(system_dir(r->arch) + " (" + bits_of(r->arch) + "): missing " +
                       join_texts(r->missing, ", "));
  }
  FindingRequest f;
  f.check_id = std::string(CHECK_ID);
  f.slug = "directx_legacy_missing";
  f.problem = "Some of the older DirectX files that older games load are not installed for " +
              join_texts(which, " and ") + ".";
  f.evidence = std::move(evidence);
  f.probable_cause =
      "Windows 10 and 11 include DirectX 12 but not these older extra files (D3DX9, D3DX10, D3DX11, XInput "
      "1.3, "
      "XAudio 2.7). Games that use them usually install them; a game that did not will not start.";
  f.severity = "info";
  f.confidence = 0.7;
  f.repair_steps = {
      "You only need this if a game will not start and names a file such as d3dx9_43.dll, xinput1_3.dll or "
      "XAudio2_7.dll.",
      "Open Microsoft's official DirectX End-User Runtime page with the button below.",
      "Run Microsoft's installer yourself. It adds only the older files that are missing and does not change "
      "your "
      "DirectX version. Tavrin installs nothing.",
      "Start the game again."};
  f.admin_required = true;
  f.verification = "Run the checkup again: the missing files should be gone from this list.";
  f.recovery_instructions = "The files sit beside Windows' own and are used only by games that ask for them.";
  return f;
}

}  // namespace

void to_json(Json& j, const Link& link) {
  j = Json::object();
  j["label"] = std::string(link.label);
  j["url"] = std::string(link.url);
}

// There is no default label, so a compiler can warn when a state is added without a text. The last
// return serves unreadable and any value outside the enum.
std::string_view to_string(VcState state) {
  switch (state) {
    case VcState::installed:
      return "installed";
    case VcState::missing:
      return "missing";
    case VcState::unreadable:
      break;
  }
  return "unreadable";
}

std::string_view to_string(DxState state) {
  switch (state) {
    case DxState::present:
      return "present";
    case DxState::partial:
      return "partial";
    case DxState::missing:
      return "missing";
    case DxState::unreadable:
      break;
  }
  return "unreadable";
}

// Unknown values are written as null, not left out. An installed runtime can have both null when
// its version could not be parsed.
void to_json(Json& j, const VcReading& r) {
  j = Json::object();
  j["arch"] = r.arch;
  j["state"] = std::string(to_string(r.state));
  j["version"] = r.version ? Json(*r.version) : Json(nullptr);
  j["outdated"] = r.outdated ? Json(*r.outdated) : Json(nullptr);
}

void to_json(Json& j, const DxReading& r) {
  j = Json::object();
  j["arch"] = r.arch;
  j["state"] = std::string(to_string(r.state));
  j["missing"] = r.missing;
  j["present"] = r.present;
}

// The shape depends on available: an unsupported machine gives only the reason and the machine
// name, without vc or directx, so a reader must test available first.
void to_json(Json& j, const RuntimeScan& scan) {
  j = Json::object();
  j["available"] = scan.available;
  if (!scan.available) {
    j["reason"] = scan.reason;
    j["machine"] = scan.machine;
    return;
  }
  j["machine"] = scan.machine;
  Json vc = Json::object();
  for (const auto& r : scan.vc) vc[r.arch] = r;
  Json dx = Json::object();
  for (const auto& r : scan.directx) dx[r.arch] = r;
  j["vc"] = std::move(vc);
  j["directx"] = std::move(dx);
}

// On 64-bit Windows the 32-bit system files live in SysWOW64, and System32 holds the 64-bit ones.
// Any architecture other than "x86" gets System32.
std::string system_dir(std::string_view arch) {
  if (arch == "x86") return pf::winpath::join(core::winexec::windir(), "SysWOW64");
  return core::winexec::system32_dir();
}

std::optional<RuntimeVersion> parse_version(const RegistryValue& major, const RegistryValue& minor,
                                            const RegistryValue& build, const RegistryValue& version_text) {
  std::optional<std::array<std::string, 3>> numbers;
  auto a = whole_number(major), b = whole_number(minor), c = whole_number(build);
  // The three numbers are used only together. If one is absent or not a number, the version text
  // replaces all of them, so the two sources are not mixed.
  if (a && b && c) {
    numbers = std::array<std::string, 3>{*a, *b, *c};
  } else if (version_text.is_text()) {
    numbers = version_numbers(version_text.text());
  }
  if (!numbers) return std::nullopt;
  const auto& [maj, min, bld] = *numbers;
  RuntimeVersion v;
  v.text = maj + "." + min + "." + bld;
  // The minor number counts only when the major equals the minimum. With a minimum of 14.40,
  // 14.38.33130 is outdated, while 14.40.0 and 15.0.0 are not; the build number plays no part.
  v.outdated = below(maj, MIN_VERSION_MAJOR) ||
               (maj == std::to_string(MIN_VERSION_MAJOR) && below(min, MIN_VERSION_MINOR));
  return v;
}

// Asks the views in order and answers from the first one whose Installed is 1. The version is read
// from that same view, so it belongs to the entry that was found.
VcReading read_vc(std::string_view arch) {
  VcReading reading;
  reading.arch = std::string(arch);
  const std::string key = std::string(VC_KEY) + "\\" + std::string(arch);
  bool any_unreadable = false;
  for (std::uint32_t view : views_of(arch)) {
    const core::RegistryRead installed =
        core::read_registry_tristate(pf::RootKey::local_machine, key, "Installed", view);
    // Remembered, but not final: the next view may still show the runtime as installed.
    if (installed.state == core::READ_UNREADABLE) {
      any_unreadable = true;
      continue;
    }
    const auto one = whole_number(installed.value);
    // Only a numeric 1 counts; 0, a text "1" or no value moves on to the next view.
    if (installed.state != core::READ_VALUE || !one || *one != "1") continue;
    reading.state = VcState::installed;
    // The state stays installed even if no version can be parsed; version and outdated are then
    // left as they were.
    if (auto v = parse_version(value_in(key, "Major", view), value_in(key, "Minor", view),
                               value_in(key, "Bld", view), value_in(key, "Version", view))) {
      reading.version = v->text;
      reading.outdated = v->outdated;
    }
    return reading;
  }
  // Missing is claimed only when every view could be read. For x64, no entry in one view and an
  // unreadable other view gives unreadable.
  reading.state = any_unreadable ? VcState::unreadable : VcState::missing;
  return reading;
}

DxReading read_directx(std::string_view arch) {
  DxReading reading;
  reading.arch = std::string(arch);
  const std::string folder = system_dir(arch);
  if (folder.empty() || entry_of(folder) != Entry::folder) return reading;
  // Collected in locals, so leaving early at an unreadable file hands back a reading without
  // half-filled lists.
  std::vector<std::string> missing, present;
  for (std::string_view name : DX_FILES) {
    switch (entry_of(pf::winpath::join(folder, name))) {
      case Entry::file:
        present.emplace_back(name);
        break;
      // A folder that bears the file's name cannot be loaded as a library, so it counts as
      // missing.
      case Entry::folder:
      case Entry::absent:
        missing.emplace_back(name);
        break;
      case Entry::unreadable:
        // A file that cannot be looked at is not known to be missing.
        return reading;
    }
  }
  // Nothing missing gives present, nothing found gives missing, and a mix gives partial: one
  // absent file among several found is enough for partial.
  reading.state = missing.empty() ? DxState::present : present.empty() ? DxState::missing : DxState::partial;
  reading.missing = std::move(missing);
  reading.present = std::move(present);
  return reading;
}

RuntimeScan scan() {
  RuntimeScan result;
  std::uint16_t arch = pf::processor_architecture::unknown;
  // A failed query leaves the architecture unknown, and the check below then refuses the scan
  // instead of letting the exception out.
  try {
    arch = pf::system().get_native_system_info().processor_architecture;
  } catch (...) {
  }
  result.machine = std::string(pf::processor_architecture::name(arch));
  // Lower-cased first, so "AMD64" and "amd64" both pass.
  const std::string folded = core::text::lower(result.machine);
  if (folded != "amd64" && folded != "x86_64") {
    result.reason = "Tavrin checks game runtimes on 64-bit x86 Windows only; this PC reports '" +
                    (result.machine.empty() ? std::string("unknown") : result.machine) + "'.";
    return result;
  }
  result.available = true;
  for (std::string_view a : ARCHES) result.vc.push_back(read_vc(a));
  for (std::string_view a : ARCHES) result.directx.push_back(read_directx(a));
  return result;
}

// Visual C++ readings come first, each with its own finding, and DirectX follows with at most one
// finding for all architectures.
RuntimeFindings findings(const RuntimeScan& result, const FindingFactory& make) {
  RuntimeFindings out;
  auto add = [&](const FindingRequest& request, const Link& link) {
    out.findings.push_back(make(request));
    // Links are keyed by check id and slug, so two requests with the same slug would share one
    // entry and the later link would replace the earlier.
    out.links[std::string(CHECK_ID) + "." + request.slug] = Json::array({Json(link)});
  };
  for (const VcReading& r : result.vc) {
    switch (r.state) {
      case VcState::unreadable:
        out.not_measured.push_back("Visual C++ runtime (" + r.arch +
                                   "): its registry entry could not be read");
        break;
      case VcState::missing:
        add(vc_missing(r.arch), VC_LINK);
        break;
      case VcState::installed:
        // An installed runtime of unknown version yields nothing: without a parsed version it
        // cannot be called outdated.
        if (r.outdated.value_or(false) && r.version) add(vc_outdated(r.arch, *r.version), VC_LINK);
        break;
    }
  }
  // These pointers reach into result.directx, so they hold only while result lives and must not be
  // kept beyond this call.
  std::vector<const DxReading*> collected;
  for (const DxReading& r : result.directx) {
    // One unreadable folder does not silence the other: x86 can go to not_measured while x64 still
    // yields a finding.
    if (r.state == DxState::unreadable) {
      out.not_measured.push_back("legacy DirectX files (" + r.arch +
                                 "): the system folder could not be read");
    } else if (r.state == DxState::missing || r.state == DxState::partial) {
      collected.push_back(&r);
    }
  }
  if (!collected.empty()) add(directx_missing(collected), DX_LINK);
  return out;
}

}  // namespace tavrin::game::game_runtimes

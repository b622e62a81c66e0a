// fsutil.exe, its "behavior query" and "behavior set" commands for the NTFS
// options Windows keeps under HKLM\SYSTEM\CurrentControlSet\Control\FileSystem:
// disabledeletenotify (DisableDeleteNotify for NTFS, RefsDisableDeleteNotify
// for ReFS), disable8dot3 (NtfsDisable8dot3NameCreation), disablelastaccess
// (NtfsDisableLastAccessUpdate, whose high bit marks a system-managed value)
// and memoryusage (NtfsMemoryUsage). Like the real tool it needs an elevated
// caller; a value that is missing reads as Windows' default, except ReFS's
// delete notification, which answers "is not currently set". disable8dot3
// answers as current Windows does ("The registry state is: 2 (...)"), or, on
// a machine whose profile says "fsutil_output": "equals" (the older-fsutil
// variant), as older Windows did ("Disable8dot3 = 2").
#include <cstdint>
#include <optional>
#include <string>

#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

constexpr const char* kFileSystem = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
constexpr std::uint32_t kSystemManaged = 0x80000000u;

struct Behaviour {
  const char* option;  // lower case
  const char* value;   // the registry value
  const char* shown;   // the name fsutil prints
  std::uint32_t fallback;
  std::uint32_t maximum;
};
constexpr Behaviour kBehaviours[] = {
    {"disabledeletenotify", "DisableDeleteNotify", "DisableDeleteNotify", 0, 1},
    {"disable8dot3", "NtfsDisable8dot3NameCreation", "Disable8dot3", 2, 3},
    {"disablelastaccess", "NtfsDisableLastAccessUpdate", "DisableLastAccess", kSystemManaged | 2, 3},
    {"memoryusage", "NtfsMemoryUsage", "MemoryUsage", 0, 2},
};

const Behaviour* find(const std::string& option) {
  for (const Behaviour& b : kBehaviours)
    if (lower(option) == b.option) return &b;
  return nullptr;
}

std::optional<std::uint32_t> read(const RegistryControl& reg, const char* value) {
  auto v = reg.peek(RootKey::local_machine, kFileSystem, value);
  if (!v || v->type != reg::type_dword) return std::nullopt;
  return reg::decode_dword(v->data);
}

const char* notify_note(std::uint32_t v) {
  return v ? "(Disallows TRIM operations to be sent to the storage device)"
           : "(Allows TRIM operations to be sent to the storage device)";
}

const char* dot3_note(std::uint32_t v) {
  switch (v) {
    case 0:
      return "(Enable 8dot3 name creation on all volumes)";
    case 1:
      return "(Disable 8dot3 name creation on all volumes)";
    case 2:
      return "(Per volume setting - the default)";
    default:
      return "(Disable 8dot3 name creation on all volumes except the system volume)";
  }
}

bool equals_form(const SimContext& ctx) {
  return ctx.section("machine").value("fsutil_output", std::string()) == "equals";
}

// `set`: the line that follows a change.
std::string line(const SimContext& ctx, const Behaviour& b, std::uint32_t stored, bool set = false) {
  const std::uint32_t v = stored & ~kSystemManaged;
  if (std::string(b.option) == "disable8dot3" && !equals_form(ctx))
    return std::string(set ? "Successfully set 8dot3name behavior.\r\nRegistry state is now: "
                           : "The registry state is: ") +
           std::to_string(v) + " " + dot3_note(v) + ".\r\n";
  std::string out = std::string(b.shown) + " = " + std::to_string(v);
  if (std::string(b.option) == "disablelastaccess")
    out += std::string("  (") + ((stored & kSystemManaged) ? "System Managed" : "User Managed") +
           ", Last Access Time Updates " + (v & 1 ? "DISABLED" : "ENABLED") + ")";
  return out + "\r\n";
}

std::string query(const SimContext& ctx, const RegistryControl& reg, const Behaviour& b) {
  if (std::string(b.option) != "disabledeletenotify")
    return line(ctx, b, read(reg, b.value).value_or(b.fallback));
  const std::uint32_t ntfs = read(reg, "DisableDeleteNotify").value_or(0);
  std::string out = "NTFS DisableDeleteNotify = " + std::to_string(ntfs) + "  " + notify_note(ntfs) + "\r\n";
  if (auto refs = read(reg, "RefsDisableDeleteNotify"))
    out += "ReFS DisableDeleteNotify = " + std::to_string(*refs) + "  " + notify_note(*refs) + "\r\n";
  else
    out += "ReFS DisableDeleteNotify is not currently set\r\n";
  return out;
}

std::optional<std::uint32_t> number(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

}  // namespace

int fsutil(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() < 3 || lower(a[0]) != "behavior" || (lower(a[1]) != "query" && lower(a[1]) != "set"))
    return unknown_command(inv);
  if (!caller_elevated(inv.ctx)) {
    inv.out = "The FSUTIL utility requires that you have administrative privileges.\r\n";
    return 1;
  }
  const Behaviour* b = find(a[2]);
  if (!b) {
    inv.out = "Error:  The parameter is incorrect.\r\n";
    return 1;
  }
  RegistryControl reg(inv.ctx.root);
  if (lower(a[1]) == "query") {
    if (a.size() != 3) {
      inv.out = "Error:  The parameter is incorrect.\r\n";
      return 1;
    }
    inv.out = query(inv.ctx, reg, *b);
    return 0;
  }
  // set <option> [NTFS|ReFS] <value>: without a file system the NTFS value.
  std::string value_name = b->value;
  std::size_t at = 3;
  if (std::string(b->option) == "disabledeletenotify" && a.size() == 5) {
    if (lower(a[3]) == "refs")
      value_name = "RefsDisableDeleteNotify";
    else if (lower(a[3]) != "ntfs")
      at = a.size();
    ++at;
  }
  auto v = at + 1 == a.size() ? number(a[at]) : std::nullopt;
  if (!v || *v > b->maximum) {
    inv.out = "Error:  The parameter is incorrect.\r\n";
    return 1;
  }
  std::uint32_t stored = *v;
  if (std::string(b->option) == "disablelastaccess" && stored >= 2) stored |= kSystemManaged;
  reg.poke(RootKey::local_machine, kFileSystem, value_name, reg::dword_value(stored));
  inv.out = std::string(b->option) == "disabledeletenotify" ? query(inv.ctx, reg, *b)
                                                            : line(inv.ctx, *b, stored, true);
  return 0;
}

}  // namespace tavrin::platform::sim::tools

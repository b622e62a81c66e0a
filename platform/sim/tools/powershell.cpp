// powershell.exe: the command-line switches of Windows PowerShell 5.1 and the
// scripts the system runs. Get-AuthenticodeSignature reports the sim's signature
// records; Write-Output echoes a value handed to the script; a script the
// stand-in does not know fails as an unknown command does.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>

#include "drive_map.h"
#include "sim_tools.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = value(c);
    if (v < 0 || pad) return std::nullopt;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// The text between `open` and the next `close` after it.
std::optional<std::string> between(const std::string& s, const std::string& open, char close) {
  size_t at = s.find(open);
  if (at == std::string::npos) return std::nullopt;
  at += open.size();
  size_t end = s.find(close, at);
  if (end == std::string::npos) return std::nullopt;
  return s.substr(at, end - at);
}

std::string json_text(const std::string& s) {
  nlohmann::json j = s;
  return j.dump();
}

int authenticode(Invocation& inv, const std::string& script) {
  std::optional<std::string> path;
  if (auto b64 = between(script, "FromBase64String('", '\'')) {
    path = base64_decode(*b64);
  } else if (auto lit = between(script, "-LiteralPath '", '\'')) {
    path = lit;
  }
  if (!path) {
    inv.err = "Get-AuthenticodeSignature : Cannot validate argument on parameter 'LiteralPath'.\r\n";
    return 1;
  }
  std::string host = winpath::is_drive_absolute(*path) ? host_path(inv.ctx, *path) : "";
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    inv.err = "Get-AuthenticodeSignature : Cannot find path '" + *path + "' because it does not exist.\r\n";
    return 1;
  }
  auto records = inv.ctx.state("signatures").read();
  std::string key = winpath::fold(winpath::normalize(*path));
  std::string status = "NotSigned", thumbprint;
  if (records.contains(key)) {
    const auto& r = records[key];
    status = r.value("status", "NotSigned");
    thumbprint = r.value("thumbprint", "");
    if (status == "Valid" && r.value("fingerprint", "") != content_fingerprint(host)) status = "HashMismatch";
    if (status == "NotSigned") thumbprint.clear();
  }
  inv.out = "{\"status\":" + json_text(status) + ",\"thumbprint\":" + json_text(thumbprint) + "}\r\n";
  return 0;
}

// Values a caller hands to a script come first, one decoding assignment each:
// $name=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('...'));
// They are taken off the script into `vars`; false when one is malformed.
bool take_assignments(std::string& script, std::map<std::string, std::string>& vars) {
  static const std::string kOpen = "=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  static const std::string kClose = "'));";
  while (!script.empty() && script[0] == '$') {
    size_t open = script.find(kOpen);
    size_t name_end =
        script.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_", 1);
    if (open == std::string::npos || open != name_end) return true;  // some other statement
    size_t close = script.find(kClose, open + kOpen.size());
    if (close == std::string::npos) return false;
    auto value = base64_decode(script.substr(open + kOpen.size(), close - open - kOpen.size()));
    if (!value) return false;
    vars[script.substr(1, open - 1)] = *value;
    size_t next = close + kClose.size();
    while (next < script.size() && script[next] == ' ') ++next;
    script = script.substr(next);
  }
  return true;
}

int run_script(Invocation& inv, std::string script) {
  std::map<std::string, std::string> vars;
  if (!take_assignments(script, vars)) {
    inv.err =
        "Exception calling \"FromBase64String\" with \"1\" argument(s): \"The input is not a valid Base-64 "
        "string.\"\r\n";
    return 1;
  }
  // Write-Output $name: the value as the script received it.
  if (script.rfind("Write-Output $", 0) == 0) {
    std::string name = script.substr(14);
    while (!name.empty() && (name.back() == ' ' || name.back() == ';')) name.pop_back();
    inv.out = (vars.count(name) ? vars[name] : std::string{}) + "\r\n";
    return 0;
  }
  if (script.find("Get-AuthenticodeSignature") != std::string::npos) return authenticode(inv, script);
  std::string first;
  for (char c : script) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '(' || c == '|') {
      if (!first.empty()) break;
      continue;
    }
    first += c;
  }
  inv.err = first + " : The term '" + first +
            "' is not recognized as the name of a cmdlet, function, script file, or operable program.\r\n";
  return 1;
}

}  // namespace

int powershell(Invocation& inv) {
  const auto& a = inv.args;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (is_option(s, "NoProfile") || is_option(s, "NonInteractive") || is_option(s, "NoLogo") ||
        is_option(s, "Sta") || is_option(s, "Mta")) {
      continue;
    }
    if (is_option(s, "ExecutionPolicy") || is_option(s, "ep") || is_option(s, "WindowStyle") ||
        is_option(s, "InputFormat") || is_option(s, "OutputFormat")) {
      ++i;
      continue;
    }
    if (is_option(s, "EncodedCommand") || is_option(s, "enc") || is_option(s, "e") || is_option(s, "ec")) {
      auto bytes = i + 1 < a.size() ? base64_decode(a[i + 1]) : std::nullopt;
      if (!bytes) {
        inv.err =
            "Cannot process the command because the value specified with -EncodedCommand is not properly "
            "encoded. The value must be Base64 encoded.\r\n";
        return 1;
      }
      return run_script(inv, utf16::from_le_bytes(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                  bytes->size(), false));
    }
    if (is_option(s, "Command") || is_option(s, "c")) {
      if (i + 1 < a.size() && a[i + 1] == "-") {  // the commands come on standard input
        std::string script;
        char buf[4096];
        for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) script.append(buf, static_cast<size_t>(n));
        return run_script(inv, script);
      }
      std::string script;
      for (size_t j = i + 1; j < a.size(); ++j) script += (j > i + 1 ? " " : "") + a[j];
      return run_script(inv, script);
    }
    // A bare word starts a command, as -Command would.
    if (s.empty() || (s[0] != '-' && s[0] != '/')) {
      std::string script;
      for (size_t j = i; j < a.size(); ++j) script += (j > i ? " " : "") + a[j];
      return run_script(inv, script);
    }
    inv.err = "The argument '" + s + "' is not recognized as the name of a script file.\r\n";
    return 64;
  }
  return 0;  // an interactive shell with no console input ends at once
}

}  // namespace tavrin::platform::sim::tools

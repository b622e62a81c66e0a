/*
 * Decides whether a string may be opened as a web link and passes accepted links on to Windows.
 * open_link runs its argument through safe_public_url first, so both launch paths receive only
 * text that passed the filter, which checks characters, then URL structure, port, scheme and host
 * name. The filter returns the input unchanged; the lower-cased, dot-trimmed host exists only for
 * the checks. The rights of the process then choose the path: the desktop shell when elevated, a
 * direct shell execute otherwise. Exceptions become a refusal in both public functions.
 */
#include "app/external_link.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "core/desktop_shell.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::app::external_link {
namespace {

namespace log_hook = core::log_hook;

constexpr std::string_view kLogger = "external_link";

// Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and
// counts as 1.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Applies to the whole link, path and query included. With no spaces or quotes in it, the link
// stays one argument on a command line. Percent-encoded forms such as %20 pass, because '%' is not
// listed.
bool forbidden_char(unsigned char c) {
  if (c < 32 || c == 127) return true;
  switch (c) {
    case ' ':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '^':
    case '`':
    case '{':
    case '}':
    case '|':
    case '\\':
    case ',':
      return true;
    default:
      return false;
  }
}

// The cast matters: the <cctype> functions are undefined for negative values, which a plain char
// can hold. An empty string answers true, so "0x" with no digits still counts as a number in
// numeric_host.
bool all_of(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

using core::text::lower;

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty string gives one empty part.
// The parts are views into `s` and must not outlive its buffer.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// A strictly written IPv4 address (four decimal parts of 0..255).
bool dotted_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    // These checks come before stoi so that it sees one to three digits and can neither throw nor
    // overflow; "256" then fails on its value.
    if (p.empty() || p.size() > 3 || !all_of(p, std::isdigit)) return false;
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

// A host that names an address in any notation: dotted, short ("127.1"),
// hexadecimal ("0x7f000001"), octal ("0177.0.0.1") or one decimal number. Every
// non-empty part being a decimal or "0x" number is enough; a name made only of
// such parts is never a public DNS name either.
bool numeric_host(std::string_view host) {
  if (dotted_ipv4(host)) return true;
  // The caller has already cut the port off at the last colon, so "fe80::1:443" arrives here as
  // "fe80::1".
  if (host.find(':') != std::string_view::npos) return true;  // an IPv6 form
  bool any = false;
  for (auto part : split(host, '.')) {
    // Skipping empty parts keeps "127..1" numeric, while a host of dots alone leaves `any` false.
    if (part.empty()) continue;
    any = true;
    if (all_of(part, std::isdigit)) continue;
    // "0x7f.1" passes in both parts and is an address; "0x7f.example" stops at "example" and is a
    // name.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X') &&
        all_of(part.substr(2), std::isxdigit))
      continue;
    return false;
  }
  return any;
}

// Expects a lower-cased label of at most 63 characters, the DNS limit. Non-ASCII letters fail, but
// their "xn--" encoded form passes.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Both members are views into the string given to split_url and are valid only as long as it is.
struct Authority {
  std::string_view netloc;
  std::string_view scheme;
};

// Splits "scheme://netloc/rest" as a URL parser does; nothing when the value has
// no scheme or no authority part.
std::optional<Authority> split_url(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = v.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = v.substr(colon + 1);
  // This is what rejects "example.com:443/x": "example.com" has the form of a scheme, but "443/x"
  // does not begin with "//".
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the first of the three, so "a.example?x" gives "a.example"; with none
  // present, npos makes substr take all that is left.
  auto end = rest.find_first_of("/?#");
  return Authority{rest.substr(0, end), scheme};
}

// A wrong "elevated" costs a detour through the shell or a refusal; a wrong "not elevated" would
// start the browser with administrator rights.
bool process_elevated() noexcept {
  try {
    return platform::tokens().is_user_an_admin();
  } catch (...) {
    return true;  // what cannot be ruled out counts as elevated
  }
}

// Only `started` answers true. No outcome falls back to open_unelevated, since that would pass
// this process's rights to the browser.
bool open_elevated(const std::string& url) {
  using core::desktop_shell::Handoff;
  const core::desktop_shell::HandoffResult r = core::desktop_shell::hand_to_shell(url);
  switch (r.outcome) {
    case Handoff::started:
      return true;
    case Handoff::no_shell_program:
      log_hook::emit(log_hook::Level::warning, kLogger,
                     "external link refused: running elevated and the desktop shell is unavailable, so the "
                     "browser would start as administrator");
      return false;
    case Handoff::no_shell_running:
      log_hook::emit(
          log_hook::Level::warning, kLogger,
          "external link refused: running elevated and no desktop shell is running for the player, "
          "so the browser would start as administrator");
      return false;
    case Handoff::start_failed:
      break;
  }
  log_hook::emit(
      log_hook::Level::warning, kLogger,
      "external link could not be handed to the shell: [WinError " + std::to_string(r.error) + "]");
  return false;
}

// The mask asks for no process handle, so there is nothing to close afterwards. True means the
// shell accepted the request, not that a page was loaded.
bool open_unelevated(const std::string& url) {
  platform::ShellExecuteInfo info;
  info.mask = 0;
  info.verb = "open";
  info.file = url;
  info.show = platform::sw_shownormal;
  return platform::processes().shell_execute_ex(info).ok();
}

}  // namespace

std::optional<std::string> safe_public_url(std::string_view value) noexcept {
  try {
    if (value.empty() || utf8_chars(value) > kMaxUrlChars) return std::nullopt;
    for (unsigned char c : value)
      if (forbidden_char(c)) return std::nullopt;

    auto parts = split_url(value);
    if (!parts) return std::nullopt;
    std::string_view netloc = parts->netloc;
    // The authority: no user information, no bracketed (IPv6) host.
    if (netloc.find('@') != std::string_view::npos || netloc.find('[') != std::string_view::npos)
      return std::nullopt;
    std::string_view host = netloc;
    // "a.example:443" splits into host and port; an empty port, as in "a.example:", counts as
    // absent.
    if (auto c = netloc.rfind(':'); c != std::string_view::npos) {
      host = netloc.substr(0, c);
      std::string_view port = netloc.substr(c + 1);
      if (!port.empty()) {
        if (port.size() > 5 || !all_of(port, std::isdigit)) return std::nullopt;
        int number = std::stoi(std::string(port));
        if (number > 65535 || number != 443) return std::nullopt;
      }
    }
    if (lower(parts->scheme) != "https") return std::nullopt;

    // A trailing dot only marks a name as fully qualified, so "example.com." is checked as
    // "example.com". Left in place, it would give an empty last label and valid_label would refuse
    // the link.
    std::string name = lower(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || numeric_host(name)) return std::nullopt;

    // The labels are views into `name`, which must not change from here on.
    auto labels = split(name, '.');
    if (labels.size() < 2) return std::nullopt;
    for (auto label : labels)
      if (!valid_label(label)) return std::nullopt;

    // Only the last label is compared: "printer.local" is refused, "local.example.com" is not.
    static constexpr std::array<std::string_view, 6> kLocalSuffixes{"localhost", "local", "internal",
                                                                    "lan",       "home",  "arpa"};
    std::string_view last = labels.back();
    if (std::find(kLocalSuffixes.begin(), kLocalSuffixes.end(), last) != kLocalSuffixes.end())
      return std::nullopt;
    // numeric_host lets "host.123" through because "host" is no number, yet URL parsers treat a
    // host whose last label is a number as an IPv4 address.
    if (name == "localhost" || all_of(last, std::isdigit)) return std::nullopt;
    return std::string(value);
  } catch (...) {
    return std::nullopt;
  }
}

bool open_link(std::string_view url) noexcept {
  try {
    // A link the filter refuses answers false without a log line here.
    auto safe = safe_public_url(url);
    if (!safe) return false;
    return process_elevated() ? open_elevated(*safe) : open_unelevated(*safe);
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::warning, kLogger,
                   std::string("external link could not be handed to the shell: ") + e.what());
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace tavrin::app::external_link

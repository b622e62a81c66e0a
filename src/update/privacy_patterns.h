// The regular expressions of the privacy passes, in ICU's syntax, each with
// the flags it is opened with. A run "of n or more" is written as n counted
// characters and a possessive star: ICU keeps a backtracking state for every
// repeat of a counted loop, so "{n,}" over a 512 KiB run would overflow its
// stack, while a star over a set keeps one. The passes (update/privacy) and the platform
// conformance table, which runs every rule on both backends, share them.
#pragma once

#include <cstdint>
#include <string_view>

#include "tavrin/platform/regex.h"

namespace tavrin::update::privacy::patterns {

struct Pattern {
  std::string_view text;
  std::uint32_t flags = 0;
  int group = 0;  // the capture group that is replaced (0 the whole match)
};

inline constexpr std::uint32_t kCaseless = platform::regex_flag::case_insensitive;

// Profile paths. Rooted: a drive ("C:" and its separators, then "Users" at
// once) or a network root (a run of two or more of one separator, a host, as
// few further segments as reach "Users"), then the user segment.
inline constexpr Pattern kRootedProfile{
    R"(((?:[A-Za-z]:[\\/]+|(?:\\\\\\*+|///*+)[^\\/\s]+(?:[\\/]+[^\\/\s]+)*?[\\/]+)users[\\/]+)([^\\/]+))",
    kCaseless, 2};
// Rootless: separators, "Users", separators and the segment, where the
// character before the first separator is no word character, dot or hyphen.
inline constexpr Pattern kRootlessProfile{R"((?<![\w.\-])([\\/]+users[\\/]+)([^\\/]+))", kCaseless, 2};

// Token redaction, in the order the steps run.
// 1. Vendor-prefixed secrets, letter case as published: GitHub fine-grained
// and classic tokens, GitLab personal access tokens, "sk-" API keys, Slack
// tokens, AWS access key ids and compact JSON Web Tokens.
inline constexpr Pattern kVendorTokens{
    R"(\b(?:github_pat_[A-Za-z0-9_]{20}[A-Za-z0-9_]*+|gh[pousr]_[A-Za-z0-9]{20}[A-Za-z0-9]*+|glpat-[A-Za-z0-9_\-]{16}[A-Za-z0-9_\-]*+|sk-[A-Za-z0-9_\-]{16}[A-Za-z0-9_\-]*+)"
    R"(|xox[abposr]-[A-Za-z0-9\-]{10}[A-Za-z0-9\-]*+|AKIA[A-Z0-9]{12}[A-Z0-9]*+|eyJ[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*+(?:\.[A-Za-z0-9_\-]++){0,2}))",
    0, 0};
// 2. "Bearer", white space, then a run of 8 or more credential characters.
inline constexpr Pattern kBearer{R"(\b(bearer\s+)([A-Za-z0-9._+/=\-]{8}[A-Za-z0-9._+/=\-]*+))", kCaseless, 2};
// 3. A Digest authorization header: the rest of its line.
inline constexpr Pattern kDigestHeader{R"(((?:proxy-)?authorization:\s*digest\s+)(.*))", kCaseless, 2};
// 4. A Basic authorization header: its credentials.
inline constexpr Pattern kBasicHeader{R"(((?:proxy-)?authorization:\s*basic\s+)(\S+))", kCaseless, 2};
// 5. The password of a URL's user information.
inline constexpr Pattern kUrlPassword{R"((://[^\s/:@]+:)([^\s/@]+)(?=@))", 0, 2};
// 6. 32 or more hexadecimal digits, judged as a whole run.
inline constexpr Pattern kHexRun{R"((?<![0-9A-Fa-f])[0-9A-Fa-f]{32}[0-9A-Fa-f]*+(?![0-9A-Fa-f]))", 0, 0};
// 7. 40 or more letters, digits, "_" and "-" holding a digit and a letter.
inline constexpr Pattern kLongMixedRun{
    R"((?<![A-Za-z0-9_\-])(?=[A-Za-z_\-]*+[0-9])(?=[0-9_\-]*+[A-Za-z])[A-Za-z0-9_\-]{40}[A-Za-z0-9_\-]*+(?![A-Za-z0-9_\-]))",
    0, 0};
// 8. A base64 run of 24 or more holding a digit and a letter, with up to two "=".
inline constexpr Pattern kBase64Run{
    R"((?<![A-Za-z0-9+/])(?=[A-Za-z+/]*+[0-9])(?=[0-9+/]*+[A-Za-z])[A-Za-z0-9+/]{24}[A-Za-z0-9+/]*+(?:==?)?+(?![A-Za-z0-9+/=]))",
    0, 0};
// 9. A run of 32 or more letters, digits, "_" and "-", redacted when one of
// the look-alike tests holds.
inline constexpr Pattern kLookalikeRun{
    R"((?<![A-Za-z0-9_\-])[A-Za-z0-9_\-]{32}[A-Za-z0-9_\-]*+(?![A-Za-z0-9_\-]))", 0, 0};

}  // namespace tavrin::update::privacy::patterns

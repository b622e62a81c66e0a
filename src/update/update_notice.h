// The dashboard's update banner asks one read-only question here: is a
// version newer than the running one published? It compares the running
// version with the remote configuration's latest version. It fetches, writes
// and starts nothing, and every ambiguous case answers that no update is
// available: a false banner sends players looking for a build that does not
// exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::update::update_notice {

// A version in the strict grammar: major.minor[.patch] without leading zeros,
// an optional "-" pre-release of dot-separated identifiers and an optional
// "+" build metadata (accepted and ignored). Numbers are kept as their digits,
// so no size overflows.
struct Version {
  std::string major, minor, patch;  // patch "0" when absent
  std::vector<std::string> prerelease;
};

// `text` stripped of white space and parsed; nothing when it is longer than
// 32 characters or does not follow the grammar (a numeric pre-release
// identifier with a leading zero included).
std::optional<Version> parse(std::string_view text);
// The same grammar on `text` as it stands: a blank anywhere refuses it.
std::optional<Version> parse_exact(std::string_view text);

// True when `latest` is strictly newer than `current` (Semantic Versioning
// precedence, build metadata ignored).
bool newer(const Version& current, const Version& latest);

// True when `latest` is strictly newer than `current` (Semantic Versioning
// precedence, build metadata ignored); false in every other case, either
// unparsable included.
bool compare(std::string_view current, std::string_view latest);

struct UpdateNotice {
  bool update_available = false;
  std::string latest;   // the remote configuration's latest version as read; "" when none
  std::string current;  // the running version
  bool operator==(const UpdateNotice&) const = default;
};

// {update_available, latest, current}
void to_json(core::Json& j, const UpdateNotice& n);

// The notice now: no network, no file beyond the remote configuration's own
// read, never throws.
UpdateNotice status() noexcept;

}  // namespace tavrin::update::update_notice

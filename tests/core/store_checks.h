// Checks the protected-file and recovery-store tests share: what a refusal
// says, and a file's presence and bytes as the platform layer sees them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/safe_delete.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::testing {

// The message of the PermissionDenied `f` raises, or "" when it raises none.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const core::PermissionDenied& e) {
    return e.what();
  }
  return "";
}

inline bool exists(const std::string& path) { return platform::files().get_file_attributes(path).ok(); }

// The whole file, read through the platform layer; nothing when it cannot be
// opened.
inline std::optional<std::string> read_if_present(const std::string& path) {
  namespace pf = platform;
  auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::read, nullptr,
                                   pf::disposition::open_existing, 0);
  if (!h.ok()) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    auto n = pf::files().read_file(h.value, buf, sizeof buf);
    if (!n.ok() || n.value == 0) break;
    out.append(buf, n.value);
  }
  return out;
}

// The same, where the file must be there (a test failure when it cannot be
// opened).
inline std::string read_all(const std::string& path) {
  auto text = read_if_present(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

}  // namespace tavrin::testing

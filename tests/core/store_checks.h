// Checks the protected-file, recovery-store and change-journal tests share:
// what a refusal says, and a file's bytes as the platform layer sees them (a
// file's presence is the shared support's `exists`).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/safe_delete.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"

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

// The whole file, read through the platform layer (sharing only reading);
// nothing when it cannot be opened.
inline std::optional<std::string> read_if_present(const std::string& path) {
  return text_of(path, platform::file_share::read);
}

// The same, where the file must be there (a test failure when it cannot be
// opened).
inline std::string read_all(const std::string& path) {
  auto text = read_if_present(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

}  // namespace tavrin::testing

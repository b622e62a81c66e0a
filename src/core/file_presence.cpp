/*
 * Asks the platform for a path's attributes and turns the answer into present, absent or a thrown
 * OsError.
 */
#include "core/file_presence.h"

#include <string>

#include "core/file_commit.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::core {

bool file_present(std::string_view path) {
  auto a = platform::files().get_file_attributes(path);
  if (a.ok()) return true;
  if (platform::err::not_found(a.error)) return false;
  throw OsError(a.error, std::string(path));
}

}  // namespace tavrin::core

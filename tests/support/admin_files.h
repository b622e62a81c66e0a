// The administrator-only state folder's fixed-name files for a test's
// set-up: laid down as the elevated program leaves them. Header only, for the
// test programs that link the core library.
#pragma once

#include <string>
#include <string_view>

#include "core/admin_state.h"
#include "core/protected_files.h"

namespace tavrin::testing {

// Puts `text`, byte for byte, as the fixed-name file `name` (whatever stood
// there goes first): a protected file of the administrator-only folder.
inline void put_admin(std::string_view name, std::string_view text) {
  core::admin_state::remove(name);
  core::protected_files::ProtectedFile f =
      core::protected_files::new_protected_file(core::admin_state::file_path(name));
  f.write(text);
  f.close();
}

}  // namespace tavrin::testing

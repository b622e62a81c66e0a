/*
 * Tests whether a path's own entry is a reparse point and sets up the shared CleaningModule, whose
 * construction registers the journal hooks for startup items.
 */
#include "optimize/cleaning.h"

#include "optimize/all_modules.h"

#include <nlohmann/json.hpp>

#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::optimize::cleaning {

namespace pf = tavrin::platform;

bool is_reparse_point(const std::string& path) {
  try {
    auto attrs = pf::files().get_file_attributes(path);  // the entry itself, never its target
    return attrs.ok() && (attrs.value.attributes & pf::file_attr::reparse_point) != 0;
  } catch (...) {
    // An exception and a failed read both end as false, so callers cannot take false as proof that
    // the entry was read.
    return false;
  }
}

CleaningModule::CleaningModule() { register_startup_owner(); }

std::string CleaningModule::name() const { return "System Cleaning"; }

std::string CleaningModule::description() const {
  return "Deletes temporary files and caches for good (never shader caches), and switches the programs "
         "Windows "
         "starts at sign-in";
}

std::string CleaningModule::icon() const { return ""; }

void build_module() { ALL_MODULES.add("cleaning", std::make_shared<CleaningModule>()); }

}  // namespace tavrin::optimize::cleaning

// Internal to the sim backend: a state-file transaction that keeps the parsed
// document between calls while the file is unchanged. The registry and the
// service manager run one per call, so parsing the whole hive each time would
// dominate. Uses the same lock file and atomic replace as StateFile, so both
// can be used on one file.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::platform::sim {

// Runs `fn` on the document at `host_path` under the exclusive lock. `fn` works
// on the cached document in place and must answer true whenever it changed it;
// the document is then written back (temporary file, rename). Answers what `fn`
// answered. A document that does not exist is an empty object.
bool cached_update(const std::string& host_path, const std::function<bool(nlohmann::json&)>& fn);

}  // namespace tavrin::platform::sim

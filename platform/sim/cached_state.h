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

// The text a change writes for the document, instead of compact_json's (the
// same text): `fresh` when the document was read from its file, or written
// without this writer, since the writer last wrote it, so that nothing the
// writer kept of an earlier document may be used.
using TextWriter = std::function<std::string(const nlohmann::json& doc, bool fresh)>;

// Runs `fn` on the document at `host_path` under the exclusive lock. `fn` works
// on the cached document in place and must answer true whenever it changed it;
// the document is then written back (into the slot the lock file does not
// name, then named). Answers what `fn` answered. A document that does not
// exist is an empty object.
bool cached_update(const std::string& host_path, const std::function<bool(nlohmann::json&)>& fn,
                   const TextWriter& writer = {});

// Runs `fn` on the document at `host_path` for a transaction that only
// reads it; answers what `fn` answered (a caller's `fn` answers false when
// the call would change the document after all, and then runs it through
// cached_update). When the change count in the lock file, read through a
// shared mapping, is the one the document this process keeps was read or
// written at, `fn` runs on that document without the lock; otherwise as
// cached_update does.
bool cached_read(const std::string& host_path, const std::function<bool(const nlohmann::json&)>& fn);

// Lets go of the lock files held for documents whose lock file is no longer
// there (a root removed and made again at the same path): a platform made
// on a root calls it first.
void forget_gone_state_locks();

// Whether the file at `host_path` holds exactly compact_json's text of the
// document this process keeps for it (false when none is kept).
bool kept_matches_file_for_testing(const std::string& host_path);

}  // namespace tavrin::platform::sim

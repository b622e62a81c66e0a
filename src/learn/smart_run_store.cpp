/*
 * Reads and writes one JSON record and adjusts it for display. A load checks the file's
 * protection, reads a bounded number of bytes, passes them through the strict parse and then
 * through the step that clears live-run state and ends a restart that has already happened. That
 * last step compares the stored boot identity with the current one, which comes from a
 * process-wide source guarded by its own mutex. A save wraps the result with the schema number
 * that the parse demands.
 */
#include "learn/smart_run_store.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/file_commit.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::smart_run_store {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;

std::mutex source_mutex;
BootIdentitySource source_slot;

std::string file_path(bool create) { return wp::join(core::recovery_store::directory(create), NAME); }

// Only a not-found error means absent; another error is raised, so an unreachable file is not
// mistaken for "no run yet".
bool file_exists(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  if (a.ok()) return true;
  if (pf::err::not_found(a.error)) return false;
  throw core::OsError(a.error, path);
}

}  // namespace

BootIdentitySource set_boot_identity_source(BootIdentitySource source) {
  std::lock_guard lock(source_mutex);
  // After the swap the parameter holds the previous source, which is what the caller gets back.
  std::swap(source_slot, source);
  return source;
}

std::optional<std::string> boot_identity(bool create) {
  BootIdentitySource source;
  {
    // The source is copied under the lock and called outside it, so a slow source blocks nobody
    // and one that replaces itself cannot deadlock.
    std::lock_guard lock(source_mutex);
    source = source_slot;
  }
  if (!source) throw std::runtime_error(kNoBootSource);
  return source(create);
}

Json parse(std::string_view text) {
  if (text.size() > MAX_BYTES) throw std::runtime_error(kTooLarge);
  Json doc;
  if (!core::parse_json(text, doc, {.max_bytes = MAX_BYTES}).ok) throw std::runtime_error(kInvalid);
  if (!doc.is_object()) throw std::runtime_error(kInvalid);
  const auto schema = doc.find("schema");
  // Compared as a double, so a stored 1.0 passes as well as 1.
  if (schema == doc.end() || !schema->is_number() || schema->is_boolean() || schema->get<double>() != SCHEMA)
    throw std::runtime_error(kInvalid);
  const auto result = doc.find("result");
  if (result == doc.end() || !result->is_object()) throw std::runtime_error(kInvalid);
  // The run's switches are read as true or false wherever the record is
  // shown or a start is judged; a stored one of another kind would fail
  // every later status read, so such a file is no result at all.
  for (const char* flag : {"running", "restart_required", "restart_completed_unmeasured", "partial"}) {
    const auto it = result->find(flag);
    if (it != result->end() && !it->is_boolean()) throw std::runtime_error(kInvalid);
  }
  return *result;
}

Json presented(Json result) {
  result["running"] = false;
  result.erase("current");
  const auto boot = result.find("restart_boot");
  // `value` throws on a flag that is not a boolean; the check in `parse` is what keeps a loaded
  // record from failing here.
  if (result.value("restart_required", false) == true && boot != result.end() && boot->is_string()) {
    try {
      const std::optional<std::string> now = boot_identity(true);
      // With no identity, or an equal one, the restart stays pending.
      if (now && *now != boot->get<std::string>()) {
        result["restart_required"] = false;
        result["restart_completed_unmeasured"] = true;
      }
    } catch (const std::exception&) {
      // The restart need stands as stored; the next status tries again.
    }
  }
  return result;
}

std::optional<Json> load() {
  const std::string path = file_path(false);
  core::recovery_store::validate_file(path);
  if (!file_exists(path)) return std::nullopt;
  std::string bytes;
  try {
    bytes = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_BYTES);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error(kTooLarge);
  }
  return presented(parse(bytes));
}

void save(const Json& result) {
  const std::string path = file_path(true);
  // Checked before the write, so a file that fails validation raises and is not replaced.
  core::recovery_store::validate_file(path);
  Json doc = Json::object();
  doc["schema"] = SCHEMA;
  doc["result"] = result;
  core::recovery_store::atomic_protected_json(path, doc);
}

}  // namespace tavrin::learn::smart_run_store

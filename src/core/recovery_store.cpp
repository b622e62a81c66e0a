/*
 * Builds and checks the per-user folder for protected records and writes JSON records as protected
 * files. The folder path grows downwards from Program Files, and each level that exists is checked
 * as it is reached; validate_file makes the same kind of check for one record's path. The writers
 * here test only the encoding and its size, then hand the text to protected_files, so a caller
 * validates the path first.
 */
#include "core/recovery_store.h"

#include <stdexcept>

#include "core/file_commit.h"
#include "core/protected_files.h"
#include "core/safe_delete.h"
#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::recovery_store {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

namespace {

// Any failed attribute query counts as absent, whatever the error was.
bool exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }

}  // namespace

std::string directory(bool create) {
  protected_files::ChainCheckScope chain_check;
  // Resolved afresh through the known-folder API, never from the environment.
  std::string program_files = winexec::known_folder(protected_files::PROGRAM_FILES_ID);
  if (program_files.empty() || !wp::is_absolute(program_files))
    throw PermissionDenied(protected_files::message::not_absolute);
  if (exists(program_files)) protected_files::assert_protected(program_files);
  const std::string sid = protected_files::current_sid();

  auto sd = pf::sddl_to_security_descriptor(kStoreSddl);
  if (!sd.ok()) throw OsError(sd.error, "", "the store descriptor could not be built");
  pf::SecurityAttributes sa;
  sa.descriptor = sd.value;

  std::string path = program_files;
  // Parent before child: a level is made and checked before the next is joined on. With the SID
  // S-1-5-21-7 the second pass ends in "Tavrin Recovery\S-1-5-21-7".
  for (const std::string& level : {std::string(kStoreFolder), sid}) {
    path = wp::join(path, level);
    if (create) {
      // The descriptor shapes only a folder this call makes. One that was already there keeps its
      // own, which is why the check below runs in both cases.
      pf::WinError rc = pf::files().create_directory(path, &sa);
      if (rc != pf::err::success && rc != pf::err::already_exists) throw OsError(rc, path);
    }
    if (exists(path)) protected_files::assert_protected(path);
  }
  return path;
}

void validate_file(std::string_view path) {
  protected_files::ChainCheckScope chain_check;
  if (!wp::is_absolute(path)) throw PermissionDenied(protected_files::message::not_absolute);
  const std::string file(path);
  const std::string folder = wp::parent(file);
  if (!folder.empty()) protected_files::assert_protected_if_present(folder);
  protected_files::assert_protected_if_present(file);
}

void atomic_protected_json(std::string_view path, const Json& value, pf::FileInformation* written) {
  // One text, in the protected write's form; the limit is on its compact size.
  JsonWriteOptions options;
  options.sort_keys = true;
  options.allow_nan = false;
  atomic_protected_text(path, dump_json(value, options), written);
}

void atomic_protected_text(std::string_view path, const JsonWriteResult& encoded,
                           pf::FileInformation* written) {
  if (!encoded.ok)
    throw std::invalid_argument(encoded.message.empty() ? "the record cannot be written as JSON"
                                                        : encoded.message);
  // The compact size is tested, not the length of encoded.text, so indentation does not count
  // towards the limit.
  if (encoded.compact_size > MAX_RECORD_BYTES) throw std::invalid_argument(kRecordTooLarge);
  protected_files::atomic_protected_text(path, encoded.text, written);
}

}  // namespace tavrin::core::recovery_store

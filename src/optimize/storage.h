// The storage module ("storage" in ALL_MODULES): four NTFS behaviour options
// changed through fsutil, one fixed page file on one drive, the prefetcher
// off, and a one-off TRIM pass of drive C:. Every change but the TRIM pass is
// an owned change of the journal owner "storage": recorded before it is made,
// read back afterwards and put back exactly from the journal.
//
// It also reports the mounted partitions, the TRIM state per file system and
// the health of the physical drives, and runs the native disk benchmark.
//
// Page-file texts read from the registry reach PowerShell only as data (a
// script argument), never as script text: the scripts are fixed. The module
// keeps no state and takes no lock; the journal's lock serialises each change
// and each restore.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/module.h"
#include "core/registry_write.h"
#include "optimize/disk_benchmark.h"
#include "optimize/storage_output.h"

namespace tavrin::optimize::storage {

using core::Json;

inline constexpr const char* kOwner = "storage";
inline constexpr const char* kModuleKey = "storage";

inline constexpr const char* PREFETCH_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";
inline constexpr const char* PREFETCH_VALUE = "EnablePrefetcher";
inline constexpr std::uint32_t PREFETCH_DISABLED = 0;

inline constexpr const char* kNotAnObject = "Storage settings must be an object.";
inline constexpr const char* kNothingSelected = "[INFO] No storage settings selected.";
inline constexpr const char* kPagefileChoice =
    "Choose a pagefile drive and an explicit size of 1024 to 1048576 MB. Tavrin does not infer a fixed size "
    "from RAM alone.";
inline constexpr const char* kPagefileNoRoom =
    "The selected drive does not have enough free space for that pagefile size.";
inline constexpr const char* kTrimUnreadable = "TRIM status could not be read";
inline constexpr std::int64_t MIN_PAGEFILE_MB = 1024;
inline constexpr std::int64_t MAX_PAGEFILE_MB = 1048576;
inline constexpr std::size_t MAX_PAGEFILE_TEXTS = 26;
inline constexpr std::size_t MAX_PAGEFILE_TEXT_CHARS = 512;  // each text is shorter

// The fsutil behaviour options the module owns, with the highest value each
// takes: disabledeletenotify 1, disable8dot3 3, disablelastaccess 3,
// memoryusage 2. fsutil shows a missing value as its default, so whether the
// value exists is read from the registry value behind the option: the journal
// records a missing one as null, and putting null back removes the value.
struct FsOption {
  std::string key;  // the fsutil option name and the journal key
  int maximum = 0;
  std::string value_name;  // the value under HKLM\SYSTEM\CurrentControlSet\Control\FileSystem
};
const std::vector<FsOption>& FS_OPTIONS();

// The page-file state {"automatic": bool, "files": [text...]}: nothing when the
// read failed or answered something else.
std::optional<Json> read_pagefile();
// Writes a page-file state; raises "Invalid pagefile capture" for a state of
// the wrong shape (more than 26 texts, one of 512 characters or more, or one
// holding a NUL), and the command's output when the write fails.
void write_pagefile(const Json& state);

// The owned resources of "storage": "prefetch", the four fsutil options and
// "pagefile" (a fresh map; the owner builds it once).
core::change_journal::ResourceMap storage_resources();
// The owner of the module's journaled changes ("storage").
core::change_journal::ChangeOwner& owner();

// A command step's line: "[OK] <label>", or "[FAILED] <label>" followed by
// ": <detail>" (trimmed, line breaks as blanks, cut to 240 characters) when
// the detail is not empty.
std::string action_result(bool ok, const std::string& label, const std::string& detail);
// A registry step's line: "<tag> <label>", and ": <reason>" when not applied.
std::string write_result(const core::WriteOutcome& outcome, const std::string& label);

class StorageModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  // {partitions, trim_enabled?, trim_by_filesystem, trim_error?, drives}.
  Json status() override;
  // An option record (null counts as empty); see the option table in the
  // source for the order.
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  // Every owned change, or only those of {"_operation": "<id>"}.
  core::StepReport restore(const Json& settings) override;

  // The physical drives with their health; never fails.
  virtual Json disk_health();
  // The native disk benchmark of `drive` with `size_mb` and the default block.
  virtual DiskBenchmarkResult run_benchmark(const Json& drive = "C",
                                            const Json& size_mb = DEFAULT_BENCHMARK_SIZE_MB);
  core::WriteOutcome set_prefetcher(std::uint32_t value);

  // One journaled change of the owner "storage".
  core::change_journal::ChangeResult storage_change(const std::string& key, const Json& target);
  // The fixed page file of `pagefile_drive` and `pagefile_size_mb`: done or
  // not, and the text of its step line after the tag.
  std::pair<bool, std::string> fixed_pagefile(const Json& settings);
};

// Puts the one instance into ALL_MODULES under "storage". Reads nothing.
void build_module();

}  // namespace tavrin::optimize::storage

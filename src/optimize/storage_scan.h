// The storage scan `storage_scan`: the measuring half of the storage panel.
// It reports how full each fixed drive is, with the health of the physical
// disk behind it, and walks one chosen drive or folder in the background to
// show where the bytes are: the largest folders, the largest files and totals
// by category. It deletes nothing, and its reveal in Explorer accepts only
// paths of the current results.
//
// Every size is measured from the file system. Links, junctions and other
// reparse points are never followed and never counted, only counted as
// skipped. A scan that met unreadable folders or was cancelled is partial,
// with its reasons. One scan runs at a time; its counters are written by the
// scan's worker alone and only ever grow, so a reader never sees one go
// backwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"

namespace tavrin::optimize::storage_scan {

using core::Json;

// The number of largest folders and of largest files kept.
inline constexpr std::size_t TOP_N = 15;
// Folder totals are kept for this many levels below the scan root.
inline constexpr std::size_t kTrackedDepth = 8;
// Inside one folder, cancellation is checked at every this many entries.
inline constexpr std::size_t kCancelEvery = 256;

inline constexpr const char* kThreadName = "tavrin-storage-scan";

// The categories in the order of the results, with their labels.
inline constexpr std::array<std::pair<const char*, const char*>, 7> CATEGORY_LABELS = {{
    {"video", "Video"},
    {"audio", "Audio"},
    {"images", "Images"},
    {"archives", "Archives"},
    {"installers", "Installers"},
    {"temp_cache", "Temp & cache"},
    {"games", "Game files"},
}};

struct Answer {
  bool ok = false;
  std::string message;
};

// ---- The panel's operations ---------------------------------------------------

// {ok, drives, physical}: every fixed drive with a file system, its measured
// usage (or null) and the health of its physical disk ("not read" when
// unknown). On failure ok false, no drives and `reason`.
Json overview();

// Starts a scan of a drive ("d", "D:", "D:\") or folder: (true, "started"),
// (false, "busy") while one runs, or (false, the refusal sentence).
Answer start(const Json& path_or_drive);

// (true, "cancel_requested") for a running scan, else (false, "no_scan_running").
Answer cancel();

// The live counters of the current scan, or {ok, status "none", message}.
Json progress();

// The current scan's results, the running notice, or the empty state.
Json results();

// Reveals a folder or file of the current results (or its root) in Explorer,
// through the desktop shell's hand-off, so Explorer never runs elevated.
Answer open_in_explorer(const Json& path);

// Stops a running scan (as a cancel does) and waits for its worker to end; at
// once when no worker is left. For the quit, so no scan outlives the
// platform. Never throws.
void stop_and_join() noexcept;

// ---- Inner operations, named for the tests -----------------------------------------

// (path, nullopt) or (nullopt, refusal sentence).
std::pair<std::optional<std::string>, std::optional<std::string>> normalise_scan_path(const Json& raw);

// The category key of a file path, or nullopt.
std::optional<std::string> category_for(std::string_view path);

// Adds `size` (a folder's own sum) to the totals of its tracked ancestors,
// the folder itself included when it lies within the tracked levels.
void roll_up(std::map<std::string, std::uint64_t>& totals, std::string_view folder, std::string_view root,
             std::uint64_t size);

// {drive letter: physical disk index} from WMI's disk, partition and logical
// disk associations; empty when they cannot be read.
std::map<char, std::int64_t> letter_to_disk_index();

// ---- For tests and the bench -------------------------------------------------------

// Waits until the current scan's worker has ended (true), or the timeout
// passed (false). True when there is no scan.
bool wait_until_finished(std::chrono::milliseconds timeout);

// Called on the worker thread just before it lists each folder; none by default.
void set_folder_hook_for_testing(std::function<void(const std::string& folder)> hook);

// Waits for a running scan, then forgets the current one (the state before any scan).
void reset_for_testing();

}  // namespace tavrin::optimize::storage_scan

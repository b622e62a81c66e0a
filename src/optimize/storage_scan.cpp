/*
 * Measures where the bytes of a drive or folder are, and how full the fixed drives are. A start
 * checks the path, makes a Scan and hands it to one worker thread, which walks the tree, gathers
 * totals privately and publishes them together with the final status. Callers poll through a
 * shared pointer to the current scan: its counters are atomics, its other changing state is under
 * its own mutex. The module's mutex guards which scan is current and is taken before a scan's
 * mutex, never after it. The worker takes the module's mutex in its last step, so a join must
 * happen with that mutex let go.
 */
#include "optimize/storage_scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/com_thread.h"
#include "core/desktop_shell.h"
#include "core/log_hook.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "optimize/cleaning.h"
#include "optimize/storage.h"
#include "optimize/storage_output.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::optimize::storage_scan {

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

constexpr const char* kLogger = "storage_scan";
constexpr const char* kChoosePath = "Choose a drive or folder to scan.";
constexpr const char* kOnlyResults = "Only folders and files from the current scan results can be opened.";

// Whole folder names, compared with one lower-cased path component at a time: "\cache\" matches,
// "\mycache\" does not. A new entry must be lower case to match.
constexpr std::array<const char*, 10> kTempFolderNames = {
    "tmp",      "temp",      "cache",      "cache2",      "caches",
    "gpucache", "inetcache", "crashdumps", "shadercache", "code cache",
};
// The backslashes on both sides tie a marker to a whole folder name: "d:\steamapps\x" contains
// "\steamapps\", "d:\my steamapps\x" does not.
constexpr std::array<const char*, 10> kGameMarkers = {
    "\\steamapps\\",    "\\epic games\\", "\\riot games\\",
    "\\gog galaxy\\",   "\\gog games\\",  "\\battle.net\\",
    "\\origin games\\", "\\ea games\\",   "\\ubisoft game launcher\\",
    "\\xboxgames\\",
};

// The views point at string literals, which live as long as the process. An extension must be
// lower case and start with its dot, since it is compared with the tail of a lower-cased path, and
// `category` must be a key of CATEGORY_LABELS or its files go uncounted there.
struct ExtensionSet {
  const char* category;
  std::vector<std::string_view> extensions;
};
const std::vector<ExtensionSet>& extension_sets() {
  static const std::vector<ExtensionSet> sets = {
      {"video", {".ts", ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mpg", ".wmv", ".mpeg", ".webm"}},
      {"audio", {".aac", ".m4a", ".mid", ".mp3", ".ogg", ".wav", ".wma", ".aiff", ".flac", ".opus"}},
      {"images",
       {".bmp", ".cr2", ".gif", ".jpg", ".nef", ".png", ".psd", ".raw", ".svg", ".tif", ".heic", ".jpeg",
        ".tiff", ".webp"}},
      {"archives", {".7z", ".gz", ".xz", ".bz2", ".cab", ".iso", ".rar", ".tar", ".zip", ".zst"}},
      {"installers", {".msi", ".msp", ".msu", ".appx", ".msix", ".appxbundle"}},
  };
  return sets;
}

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }
// Scales, rounds to a whole number and scales back: 42.26 at one digit goes through 422.6 and 423
// to 42.3.
double round_to(double v, int digits) {
  const double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

// The tables above are lower case with backslashes, so a path must take this form before the plain
// comparisons with them can match.
std::string lower_backslashed(std::string_view path) {
  std::string p = core::text::lower(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// The temp-and-cache roots: the cleaning module's temp folders, normalised
// and lower-cased.
std::vector<std::string> temp_roots() {
  std::vector<std::string> out;
  for (const std::string& p : cleaning::TEMP_PATHS()) {
    // A temp path that cannot be made absolute is dropped, so one bad entry does not fail the
    // scan.
    try {
      out.push_back(core::text::lower(core::safe_write::absolute_path(p)));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The rules are tried in order and the first match wins: under a temp root, inside a temp-named
// folder, inside a game folder, then by extension. So "d:\steamapps\x\cache\a.mp4" is temp_cache,
// neither games nor video, and a file counts in one category at most.
std::optional<std::string> category_with(std::string_view path, const std::vector<std::string>& roots) {
  const std::string p = lower_backslashed(path);
  for (const std::string& r : roots) {
    // The closing backslash keeps the root "c:\temp" from claiming "c:\temp2\a.txt".
    const std::string prefix = r.ends_with('\\') ? r : r + "\\";
    if (p.starts_with(prefix)) return "temp_cache";
  }
  const std::size_t last = p.rfind('\\');
  if (last != std::string::npos) {
    std::size_t begin = 0;
    // Looks at the components before the last backslash, so the file's own name is not tested. For
    // "c:\temp\a.mp4" `last` is 7 and the parts are "c:" and "temp"; the second one matches.
    while (begin < last) {
      std::size_t end = p.find('\\', begin);
      if (end == std::string::npos || end > last) end = last;
      const std::string_view part(p.data() + begin, end - begin);
      for (const char* name : kTempFolderNames)
        if (part == name) return "temp_cache";
      begin = end + 1;
    }
  }
  for (const char* marker : kGameMarkers)
    if (p.find(marker) != std::string::npos) return "games";
  const std::string_view name =
      last == std::string::npos ? std::string_view(p) : std::string_view(p).substr(last + 1);
  const std::size_t dot = name.rfind('.');
  // A name that merely starts with a dot has no extension: ".zip" gets no category here, while
  // "a.tar.gz" is judged by ".gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot);
  for (const ExtensionSet& set : extension_sets())
    if (std::find(set.extensions.begin(), set.extensions.end(), ext) != set.extensions.end())
      return set.category;
  return std::nullopt;
}

// Turns "C:\" into "C:", so roll_up can treat a drive root and a plain folder alike and put one
// backslash after either.
std::string without_trailing_separators(std::string_view p) {
  std::string s(p);
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// ---- The scan state ----------------------------------------------------------------

struct PathBytes {
  std::string path;
  std::uint64_t bytes = 0;
};

// A fixed copy of the counters and totals, made once the walk is over. Plain integers are enough,
// since it is handed over and read under the scan's mutex.
struct Results {
  std::string root;
  std::vector<PathBytes> top_folders;
  std::vector<PathBytes> top_files;
  std::array<std::pair<std::uint64_t, std::uint64_t>, CATEGORY_LABELS.size()> categories{};  // bytes, files
  std::vector<std::string> partial_reasons;
  std::uint64_t dirs_visited = 0, files_seen = 0, bytes_seen = 0, unreadable_dirs = 0, reparse_skipped = 0,
                errors = 0;
  std::optional<std::string> error;
};

// Shared by the worker and the readers, so a scan stays valid for whoever holds it after another
// one becomes current. The root, start time and size hint are set before the worker starts and not
// changed afterwards, which is why they are read without the lock.
struct Scan {
  std::string root;
  double started_at = 0;
  std::optional<std::uint64_t> total_hint_bytes;

  // Written by the worker alone, only ever increased.
  std::atomic<std::uint64_t> dirs_visited{0}, files_seen{0}, bytes_seen{0}, errors{0}, unreadable_dirs{0},
      reparse_skipped{0};
  // Set by cancel() or by the worker's stop callback and not cleared again; a new scan gets a new
  // object.
  std::atomic<bool> cancel_requested{false};

  mutable std::mutex mu;  // guards what follows
  // Leaves "running" once, for "done", "cancelled" or "failed". That change is what lets the next
  // start through and what wait_until_finished looks for.
  std::string status = "running";
  std::optional<double> finished_at;
  std::string current_path;
  std::optional<Results> results;
  std::optional<std::string> error_reason;
};

// The module's state. It lives for the whole process and is never destroyed,
// so nothing of it goes away under a worker; the quit stops and joins the
// worker (stop_and_join) before the platform goes.
struct Module {
  std::mutex mu;  // which scan is current
  std::shared_ptr<Scan> current;
  std::jthread worker;               // the current scan's worker, until joined
  std::condition_variable finished;  // with `mu`: a worker ended
  // A worker copies the hook as it begins, so a later change does not affect a scan already past
  // that point.
  std::function<void(const std::string&)> folder_hook;
};
Module& module() {
  static Module* m = new Module;
  return *m;
}

// The returned copy of the pointer keeps the scan alive after the lock is let go, even if a new
// start replaces it meanwhile.
std::shared_ptr<Scan> current_scan() {
  std::lock_guard lock(module().mu);
  return module().current;
}

// Locks the scan's mutex, which is not recursive: a caller may hold the module's mutex here, but
// not this scan's.
std::string status_of(const Scan& s) {
  std::lock_guard lock(s.mu);
  return s.status;
}

// ---- The walk ------------------------------------------------------------------------

struct Gathered {
  // Keyed by full folder path, down to kTrackedDepth levels; the scan root has no entry. The whole
  // struct belongs to the worker, so it needs no lock.
  std::map<std::string, std::uint64_t> folder_totals;
  std::vector<PathBytes> heap;  // a min-heap on bytes of the largest files
  std::array<std::pair<std::uint64_t, std::uint64_t>, CATEGORY_LABELS.size()> categories{};
};

// Largest first, with equal sizes ordered by path so that ties come out the same way whatever
// order they were found in.
bool heap_greater(const PathBytes& a, const PathBytes& b) {
  return a.bytes != b.bytes ? a.bytes > b.bytes : a.path < b.path;
}

// Keeps the TOP_N largest files without storing the rest. The front of the heap is the smallest
// one held, so with 15 held and the smallest at 40 MB, a 30 MB file is dropped after one
// comparison. A file equal to the smallest does not replace it.
void hold_file(Gathered& g, const std::string& path, std::uint64_t size) {
  auto min_first = [](const PathBytes& a, const PathBytes& b) { return a.bytes > b.bytes; };
  if (g.heap.size() < TOP_N) {
    g.heap.push_back({path, size});
    std::push_heap(g.heap.begin(), g.heap.end(), min_first);
  } else if (size > g.heap.front().bytes) {
    // pop_heap moves the smallest to the back, where it is overwritten, and push_heap puts the new
    // entry in its place. Overwriting the front directly could leave a larger file there and break
    // the heap.
    std::pop_heap(g.heap.begin(), g.heap.end(), min_first);
    g.heap.back() = {path, size};
    std::push_heap(g.heap.begin(), g.heap.end(), min_first);
  }
}

// An unknown key gives the size of the table, which the caller must test for before indexing.
std::size_t category_index(const std::string& key) {
  for (std::size_t i = 0; i < CATEGORY_LABELS.size(); ++i)
    if (key == CATEGORY_LABELS[i].first) return i;
  return CATEGORY_LABELS.size();
}

// Called by the worker after its walk has ended in whatever way, so the counters stand still while
// they are copied. A cancelled or failed walk still yields what it had gathered.
Results build_results(const Scan& s, Gathered& g, bool cancelled) {
  Results r;
  r.root = s.root;
  std::vector<PathBytes> folders;
  folders.reserve(g.folder_totals.size());
  for (const auto& [path, bytes] : g.folder_totals) folders.push_back({path, bytes});
  // With fewer than TOP_N folders, n is their number: the sort's middle stays within the vector
  // and the resize never adds empty rows.
  const std::size_t n = std::min(TOP_N, folders.size());
  std::partial_sort(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(n), folders.end(),
                    heap_greater);
  folders.resize(n);
  r.top_folders = std::move(folders);
  r.top_files = g.heap;
  std::sort(r.top_files.begin(), r.top_files.end(), heap_greater);
  r.categories = g.categories;
  r.dirs_visited = s.dirs_visited.load();
  r.files_seen = s.files_seen.load();
  r.bytes_seen = s.bytes_seen.load();
  r.unreadable_dirs = s.unreadable_dirs.load();
  r.reparse_skipped = s.reparse_skipped.load();
  r.errors = s.errors.load();
  // These reasons decide the "partial" flag in results_json. One unreadable folder reads "1 folder
  // unreadable", three read "3 folders unreadable".
  if (cancelled) r.partial_reasons.push_back("scan cancelled before it finished");
  if (r.unreadable_dirs > 0)
    r.partial_reasons.push_back(std::to_string(r.unreadable_dirs) +
                                (r.unreadable_dirs == 1 ? " folder unreadable" : " folders unreadable"));
  return r;
}

// The body of the worker thread. An exception leaving it would end the process, so the walk and
// the building of the results each have their own catch, and either one ends the scan as failed.
void run(const std::shared_ptr<Scan>& scan, const std::stop_token& stop) noexcept {
  Scan& s = *scan;
  // A stop (the quit's) ends the walk as a cancel does.
  std::stop_callback on_stop(stop, [&s] { s.cancel_requested.store(true); });
  Gathered g;
  bool cancelled = false;
  std::optional<std::string> error;
  try {
    (void)pf::processes().set_current_thread_description(kThreadName);
    // Read once for the whole walk instead of once per file.
    const std::vector<std::string> roots = temp_roots();
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(module().mu);
      hook = module().folder_hook;
    }
    // Folders still to be listed, last in, first out. Keeping them here rather than recursing
    // means a very deep tree cannot exhaust the thread's stack.
    std::vector<std::string> stack{s.root};
    while (!stack.empty()) {
      // Checked between folders, and again inside long ones. A cancel that arrives while the last
      // folder is being finished can still end as "done", since nothing was left out.
      if (s.cancel_requested.load()) {
        cancelled = true;
        break;
      }
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      {
        std::lock_guard lock(s.mu);
        s.current_path = folder;
      }
      // Counted before the link check and the listing, so folders that turn out to be links or
      // unreadable are included.
      s.dirs_visited.fetch_add(1);
      // No lock is held here, so a hook may itself call cancel() or progress(). If it throws, the
      // scan ends as failed.
      if (hook) hook(folder);
      // A folder that turned into a link since its parent was listed is not
      // followed either.
      if (folder != s.root && cleaning::is_reparse_point(folder)) {
        s.reparse_skipped.fetch_add(1);
        continue;
      }
      auto listing = pf::files().list_directory(folder);
      // An unreadable folder does not end the scan. It counts as an error and as unreadable, and
      // the second count is what makes the results partial.
      if (!listing.ok()) {
        s.errors.fetch_add(1);
        s.unreadable_dirs.fetch_add(1);
        continue;
      }
      std::uint64_t own = 0;
      std::size_t count = 0;
      for (const pf::FindData& e : listing.value) {
        // The first check falls on entry 256, the next on 512; a folder of 100 entries is read
        // through without one.
        if (++count % kCancelEvery == 0 && s.cancel_requested.load()) {
          cancelled = true;
          break;
        }
        // Joining an empty or compound name could lead to a path other than a direct child of this
        // folder, so the entry counts as an error instead.
        if (e.name.empty() || !wp::is_single_component(e.name)) {
          s.errors.fetch_add(1);
          continue;
        }
        // Must come before the directory test: a junction carries both attributes and would
        // otherwise be pushed and walked, with the risk of loops and of bytes counted twice.
        if ((e.attributes & pf::file_attr::reparse_point) != 0) {
          s.reparse_skipped.fetch_add(1);
          continue;
        }
        const std::string path = wp::join(folder, e.name);
        if ((e.attributes & pf::file_attr::directory) != 0) {
          stack.push_back(path);
          continue;
        }
        s.files_seen.fetch_add(1);
        s.bytes_seen.fetch_add(e.size);
        // Holds the files directly in this folder; subfolders add their own sums when their turn
        // comes.
        own += e.size;
        hold_file(g, path, e.size);
        if (auto cat = category_with(path, roots)) {
          const std::size_t i = category_index(*cat);
          if (i < g.categories.size()) {
            g.categories[i].first += e.size;
            g.categories[i].second += 1;
          }
        }
      }
      // Also reached after a cancel in the middle of the listing, so bytes already in bytes_seen
      // are in the folder totals too.
      roll_up(g.folder_totals, folder, s.root, own);
      if (cancelled) break;
    }
  } catch (...) {
    error = core::text::error_text(std::current_exception());
    log(Level::error, "storage scan failed: " + *error);
  }
  try {
    // An error outweighs a cancel: a failed scan does not also list the cancel among its partial
    // reasons.
    Results r = build_results(s, g, cancelled && !error);
    r.error = error;
    // Results, end time and status change under one lock, so a reader that sees "done" finds the
    // results there as well.
    std::lock_guard lock(s.mu);
    s.results = std::move(r);
    s.error_reason = error;
    s.finished_at = now_s();
    s.status = error ? "failed" : cancelled ? "cancelled" : "done";
  } catch (...) {
    // The try block's lock was released as the exception left it, so locking again here cannot
    // deadlock.
    std::lock_guard lock(s.mu);
    s.error_reason = error.value_or("the results could not be built");
    s.finished_at = now_s();
    s.status = "failed";
  }
  { std::lock_guard lock(module().mu); }
  // The empty lock just above closes a gap: a waiter holds that mutex from testing the status
  // until it sleeps. Once the worker has had the mutex, the waiter has either seen the new status
  // or is asleep and gets this notice. Without it the wake-up could be lost.
  module().finished.notify_all();
}

Json path_rows(const std::vector<PathBytes>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(Json{{"path", r.path}, {"bytes", r.bytes}});
  return out;
}

// Categories without files are written too, with zeros, so a reader finds the full set of keys.
Json results_json(const Results& r) {
  Json categories = Json::object();
  for (std::size_t i = 0; i < CATEGORY_LABELS.size(); ++i)
    categories[CATEGORY_LABELS[i].first] = Json{{"label", CATEGORY_LABELS[i].second},
                                                {"bytes", r.categories[i].first},
                                                {"files", r.categories[i].second}};
  return Json{{"root", r.root},
              {"top_folders", path_rows(r.top_folders)},
              {"top_files", path_rows(r.top_files)},
              {"categories", std::move(categories)},
              {"partial", !r.partial_reasons.empty()},
              {"partial_reasons", r.partial_reasons},
              {"dirs_visited", r.dirs_visited},
              {"files_seen", r.files_seen},
              {"bytes_seen", r.bytes_seen},
              {"unreadable_dirs", r.unreadable_dirs},
              {"reparse_skipped", r.reparse_skipped},
              {"errors", r.errors},
              {"error", r.error ? Json(*r.error) : Json(nullptr)}};
}

// The folder and the file paths of the results and their root, normalised and
// case-folded, each with its path as the results hold it.
std::map<std::string, std::string> reveal_targets(const Results& r) {
  std::map<std::string, std::string> out;
  auto add = [&](const std::string& p) {
    try {
      // emplace keeps the first entry for a folded path, so the root, added first, wins over a
      // later duplicate.
      out.emplace(wp::fold(core::safe_write::absolute_path(p)), p);
    } catch (const std::exception&) {
    }
  };
  add(r.root);
  for (const auto& f : r.top_folders) add(f.path);
  for (const auto& f : r.top_files) add(f.path);
  return out;
}

// A failed reading and an empty name both give nullopt, and overview() then leaves the drive out.
std::optional<std::string> file_system_of(const std::string& root) {
  auto info = pf::files().get_volume_information(root);
  if (!info.ok() || info.value.file_system_name.empty()) return std::nullopt;
  return info.value.file_system_name;
}

}  // namespace

// ---- Inner operations ----------------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<std::string>> normalise_scan_path(const Json& raw) {
  if (!raw.is_string()) return {std::nullopt, kChoosePath};
  std::string value = core::text::trim(raw.get<std::string>());
  // Takes off the quotes of a pasted path, then the blanks that were inside them.
  value = core::text::trim(core::text::trim_view(value, "\""));
  if (value.empty()) return {std::nullopt, kChoosePath};
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto upper = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
  // To Windows "D:" alone means the current folder on that drive, so the root is spelled out: "d"
  // and "d:" both become "D:\".
  if (value.size() == 1 && is_letter(value[0])) value = std::string(1, upper(value[0])) + ":\\";
  if (value.size() == 2 && is_letter(value[0]) && value[1] == ':')
    value = std::string(1, upper(value[0])) + ":\\";
  // Built after the drive letter is expanded, so a refused "q" is named as 'Q:\' in the sentence.
  const std::string refusal = "'" + value + "' is not a folder that can be read on this PC.";
  std::string path;
  try {
    path = core::safe_write::absolute_path(value);
  } catch (const std::exception&) {
    return {std::nullopt, refusal};
  }
  // Gives a bare drive its backslash back. start() recognises a drive root by its three-character
  // form.
  if (path.size() == 2 && path[1] == ':') path += "\\";
  if (path.size() >= 2 && path[1] == ':') path[0] = upper(path[0]);
  auto attrs = pf::files().get_file_attributes(path);
  if (!attrs.ok() || (attrs.value.attributes & pf::file_attr::directory) == 0) return {std::nullopt, refusal};
  // A trial listing, so that a folder that cannot be read is refused at once instead of starting a
  // scan that finds nothing.
  if (!pf::files().list_directory(path).ok()) return {std::nullopt, refusal};
  return {path, std::nullopt};
}

// Works out the temp roots again on each call, which suits single questions; the walk uses
// category_with and its own list.
std::optional<std::string> category_for(std::string_view path) { return category_with(path, temp_roots()); }

void roll_up(std::map<std::string, std::uint64_t>& totals, std::string_view folder, std::string_view root,
             std::uint64_t size) {
  // A folder with no bytes in or below it therefore gets no entry in the totals.
  if (size == 0) return;
  // With root "C:\" and folder "C:\Users\me", base is "C:", and the size is added to "C:\Users"
  // and then to "C:\Users\me". The caller must pass the folder's own bytes, not its subtree's, or
  // the ancestors would count them repeatedly.
  const std::string base = without_trailing_separators(root);
  const std::string f = without_trailing_separators(folder);
  // Leaves out the root itself and whatever is not below it. The separator test keeps "C:\Data2\x"
  // from passing as a child of "C:\Data".
  if (wp::iequals(f, base) || f.size() <= base.size() + 1 || !wp::iequals(f.substr(0, base.size()), base) ||
      (f[base.size()] != '\\' && f[base.size()] != '/'))
    return;
  std::string ancestor = base;
  std::size_t depth = 0;
  std::size_t begin = base.size() + 1;
  while (begin <= f.size() && depth < kTrackedDepth) {
    std::size_t end = f.find_first_of("\\/", begin);
    if (end == std::string::npos) end = f.size();
    // A doubled separator gives an empty piece, which is skipped without using up a level.
    if (end > begin) {
      ancestor += '\\';
      ancestor.append(f, begin, end - begin);
      totals[ancestor] += size;
      ++depth;
    }
    begin = end + 1;
  }
}

// Joins three WMI answers: partition to logical disks first, then each disk through its partitions
// to those letters. If a letter is reached through two disks, the later one in the disk list
// stays.
std::map<char, std::int64_t> letter_to_disk_index() {
  std::map<char, std::int64_t> out;
  try {
    // WMI is reached through COM, which has to be ready on the calling thread before the first
    // query.
    if (!core::com_thread::ensure_com()) return out;
    auto& wmi = pf::wmi();
    auto disks = wmi.query("ROOT\\CIMV2", "SELECT DeviceID, Index FROM Win32_DiskDrive");
    if (!disks.ok()) {
      log(Level::debug, "disk list could not be read from WMI: " + std::to_string(disks.error));
      return out;
    }
    auto drive_parts =
        wmi.query("ROOT\\CIMV2", "SELECT Antecedent, Dependent FROM Win32_DiskDriveToDiskPartition");
    auto part_disks =
        wmi.query("ROOT\\CIMV2", "SELECT Antecedent, Dependent FROM Win32_LogicalDiskToPartition");
    if (!drive_parts.ok() || !part_disks.ok()) {
      log(Level::debug, "disk partitions could not be read from WMI");
      return out;
    }
    // partition id -> logical disk ids
    std::multimap<std::string, std::string> logical_of;
    for (const auto& row : part_disks.value) {
      auto partition = storage::reference_device_id(row.text("Antecedent"));
      auto logical = storage::reference_device_id(row.text("Dependent"));
      // Folded here and again at the lookup, so a difference in case between the two associations
      // does not break the match.
      if (partition && logical) logical_of.emplace(wp::fold(*partition), *logical);
    }
    for (const auto& disk : disks.value) {
      const std::string device = disk.text("DeviceID");
      if (device.empty()) continue;  // its associations cannot be told
      std::int64_t index = 0;
      if (const auto* v = disk.get("Index"); v && std::holds_alternative<std::int64_t>(*v))
        index = std::get<std::int64_t>(*v);
      for (const auto& row : drive_parts.value) {
        auto owner = storage::reference_device_id(row.text("Antecedent"));
        auto partition = storage::reference_device_id(row.text("Dependent"));
        if (!owner || !partition || !wp::iequals(*owner, device)) continue;
        // One partition can carry several logical disks, hence a range and not a single entry.
        auto [lo, hi] = logical_of.equal_range(wp::fold(*partition));
        for (auto it = lo; it != hi; ++it) {
          std::string id = wp::fold(it->second);
          id.erase(std::remove(id.begin(), id.end(), ':'), id.end());
          // "C:" has lost its colon by now and passes as "C"; an id that is not a single letter is
          // ignored.
          if (id.size() == 1 && id[0] >= 'A' && id[0] <= 'Z') out[id[0]] = index;
        }
      }
    }
  } catch (const std::exception& e) {
    log(Level::debug, std::string("drive letters could not be mapped to disks: ") + e.what());
    // An exception midway must not leave a map with some of the letters, so the caller gets an
    // empty one.
    out.clear();
  }
  return out;
}

// ---- The panel's operations ---------------------------------------------------

Answer start(const Json& path_or_drive) {
  auto [path, refusal] = normalise_scan_path(path_or_drive);
  if (!path) return {false, *refusal};
  auto scan = std::make_shared<Scan>();
  scan->root = *path;
  std::jthread previous;  // joined after the lock below is let go
  {
    // Held from the busy check until the new scan is current, so two starts at the same time
    // cannot both get through.
    std::lock_guard lock(module().mu);
    if (module().current && status_of(*module().current) == "running") return {false, "busy"};
    const std::string& r = scan->root;
    // A size to compare progress with is known for a whole drive alone: 500 GB in total with 200
    // GB free gives 300 GB. A folder gets none. The comparison below keeps the unsigned
    // subtraction from wrapping.
    if (r.size() == 3 && r[1] == ':' && (r[2] == '\\' || r[2] == '/')) {
      auto space = pf::system().get_disk_free_space_ex(r);
      if (space.ok() && space.value.total_bytes >= space.value.total_free_bytes)
        scan->total_hint_bytes = space.value.total_bytes - space.value.total_free_bytes;
    }
    scan->started_at = now_s();
    // The previous scan's worker has ended (its status is no longer
    // running) or is just returning: joined once the lock is let go, since
    // its last step takes the lock.
    previous = std::move(module().worker);
    // If the thread cannot be created, the earlier scan stays current and its results can still be
    // read.
    try {
      // A scan of a whole drive can take minutes; the cancel event (or the
      // quit's stop) ends it within 256 entries.
      module().worker = std::jthread([scan](std::stop_token stop) { run(scan, stop); });
    } catch (const std::exception& e) {
      return {false, std::string("The scan could not be started: ") + e.what()};
    }
    // A very quick worker cannot announce its end before this line, because its last step waits
    // for the mutex held here.
    module().current = scan;
  }
  return {true, "started"};
}

Answer cancel() {
  auto scan = current_scan();
  if (!scan || status_of(*scan) != "running") return {false, "no_scan_running"};
  // The scan may end between the check and this store; the flag then has no effect.
  scan->cancel_requested.store(true);
  return {true, "cancel_requested"};
}

Json progress() {
  auto scan = current_scan();
  if (!scan) return Json{{"ok", true}, {"status", "none"}, {"message", "Nothing scanned yet."}};
  const Scan& s = *scan;
  std::string status, current;
  std::optional<double> finished;
  {
    // Copies the strings and lets go before the JSON is built. The counters are loaded one by one
    // later, so they need not belong to the same instant.
    std::lock_guard lock(s.mu);
    status = s.status;
    current = s.current_path;
    finished = s.finished_at;
  }
  // Once the scan has ended, the time stands still at its end. The wall clock can be set back
  // during a scan, hence the floor of zero.
  const double elapsed = std::max(0.0, finished.value_or(now_s()) - s.started_at);
  return Json{{"ok", true},
              {"status", status},
              {"root", s.root},
              {"dirs_visited", s.dirs_visited.load()},
              {"files_seen", s.files_seen.load()},
              {"bytes_seen", s.bytes_seen.load()},
              {"current_path", current},
              {"errors", s.errors.load()},
              {"unreadable_dirs", s.unreadable_dirs.load()},
              {"reparse_skipped", s.reparse_skipped.load()},
              {"cancel_requested", s.cancel_requested.load()},
              {"total_hint_bytes", s.total_hint_bytes ? Json(*s.total_hint_bytes) : Json(nullptr)},
              {"elapsed_s", round_to(elapsed, 2)}};
}

Json results() {
  auto scan = current_scan();
  if (!scan)
    return Json{{"ok", true},
                {"status", "none"},
                {"message", "Nothing scanned yet."},
                {"top_folders", Json::array()},
                {"top_files", Json::array()},
                {"categories", Json::object()}};
  std::lock_guard lock(scan->mu);
  if (scan->status == "running" || !scan->results)
    return Json{{"ok", true},
                {"status", "running"},
                {"message", "Scan still running \u2014 results appear when it finishes or is cancelled."}};
  // A failed scan answers ok false but still carries what was gathered, with its error text.
  Json out = Json{{"ok", scan->status != "failed"}, {"status", scan->status}};
  out.update(results_json(*scan->results));
  return out;
}

Answer open_in_explorer(const Json& path) {
  if (!path.is_string() || core::text::trim(path.get<std::string>()).empty())
    return {false, "No path given."};
  std::string wanted;
  try {
    wanted = core::safe_write::absolute_path(core::text::trim(path.get<std::string>()));
  } catch (const std::exception&) {
    return {false, kOnlyResults};
  }
  std::map<std::string, std::string> targets;
  // The targets are copied under the lock and the disk is asked afterwards, so a slow drive does
  // not hold up the worker. While a scan runs there are no results yet, and even its root is
  // refused.
  if (auto scan = current_scan()) {
    std::lock_guard lock(scan->mu);
    if (scan->results) targets = reveal_targets(*scan->results);
  }
  auto it = targets.find(wp::fold(wanted));
  if (it == targets.end()) return {false, kOnlyResults};
  // Explorer is aimed at the path as the results hold it, never at the
  // request's own text.
  const std::string target = it->second;
  // The item may have been deleted since the scan, and its present attributes tell whether it is a
  // folder or a file.
  auto attrs = pf::files().get_file_attributes(target);
  if (!attrs.ok()) return {false, "'" + target + "' no longer exists."};
  const bool folder = (attrs.value.attributes & pf::file_attr::directory) != 0;
  using core::desktop_shell::Handoff;
  const auto r = core::desktop_shell::reveal_in_shell(target, !folder);
  switch (r.outcome) {
    case Handoff::started:
      return {true, "Opened in Explorer: " + target};
    case Handoff::no_shell_program:
      return {false, "Explorer could not be launched: explorer.exe was not found in the Windows folder"};
    case Handoff::no_shell_running:
      return {false, "Explorer could not be launched: no desktop shell is running for this user"};
    case Handoff::start_failed:
      break;
  }
  return {false, "Explorer could not be launched: error " + std::to_string(r.error)};
}

Json overview() {
  Json drives = Json::array();
  std::uint32_t mask = 0;
  try {
    // One bit per letter from A upwards: a mask of 0x0C means C and D.
    mask = pf::system().get_logical_drives();
  } catch (const std::exception& e) {
    return Json{{"ok", false},
                {"drives", Json::array()},
                {"physical", Json::array()},
                {"reason", std::string("Drive list could not be read: ") + e.what()}};
  }
  // The physical disks and their health, from a module instance of this
  // call's own; without them every drive's health is "not read".
  Json physical = Json::array();
  std::map<std::int64_t, std::string> health_of;
  try {
    storage::StorageModule disks;
    Json read = disks.disk_health();
    if (read.is_array()) physical = std::move(read);
    for (const Json& d : physical) {
      if (!d.is_object()) continue;
      const auto index = d.find("drive_index");
      // A missing index becomes 0, the same default letter_to_disk_index uses, so the two sides
      // still meet.
      const std::int64_t i = index != d.end() && index->is_number_integer() ? index->get<std::int64_t>() : 0;
      const auto health = d.find("health");
      std::string text = health != d.end() && health->is_string() ? health->get<std::string>() : "";
      health_of[i] = text.empty() ? "Unknown" : text;
    }
  } catch (const std::exception& e) {
    log(Level::debug, std::string("physical disks could not be read: ") + e.what());
    // A failure partway drops the rows already read, so the answer does not show half a list.
    physical = Json::array();
    health_of.clear();
  }
  const std::map<char, std::int64_t> disk_of = letter_to_disk_index();
  for (int i = 0; i < 26; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const char letter = static_cast<char>('A' + i);
    const std::string root = std::string(1, letter) + ":\\";
    if (pf::system().get_drive_type(root) != pf::drive_type::fixed) continue;
    const auto fstype = file_system_of(root);
    if (!fstype) continue;
    Json usage = nullptr;
    auto space = pf::system().get_disk_free_space_ex(root);
    // A total of zero would make the percentage divide by zero; the usage then stays null.
    if (space.ok() && space.value.total_bytes > 0) {
      const std::uint64_t total = space.value.total_bytes;
      // Capping free at the total keeps `used` from wrapping. A total of 500 with 125 free gives
      // 375 used and 75.0 percent.
      const std::uint64_t free = std::min(total, space.value.total_free_bytes);
      const std::uint64_t used = total - free;
      usage = Json{{"total", total},
                   {"used", used},
                   {"free", free},
                   {"percent", round_to(static_cast<double>(used) / static_cast<double>(total) * 100.0, 1)}};
    }
    std::string health = "not read";
    // The letter's own disk is asked first. If that finds nothing and exactly one disk has a
    // health reading, that one is used for the drive; with several the answer stays "not read".
    if (auto d = disk_of.find(letter); d != disk_of.end() && health_of.count(d->second)) {
      health = health_of[d->second];
    } else if (health_of.size() == 1) {
      health = health_of.begin()->second;
    }
    drives.push_back(Json{{"letter", std::string(1, letter)},
                          {"mountpoint", root},
                          {"fstype", *fstype},
                          {"usage", std::move(usage)},
                          {"health", health}});
  }
  return Json{{"ok", true}, {"drives", std::move(drives)}, {"physical", physical}};
}

// ---- For tests and the bench -------------------------------------------------------

bool wait_until_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(module().mu);
  // The test takes the scan's mutex while holding the module's, the order used elsewhere. True
  // means the status has changed; the thread itself may still be returning, and only a join
  // settles that.
  return module().finished.wait_for(lock, timeout, [] {
    if (!module().current) return true;
    std::lock_guard scan_lock(module().current->mu);
    return module().current->status != "running";
  });
}

void stop_and_join() noexcept {
  std::jthread worker;
  {
    std::lock_guard lock(module().mu);
    // Taken out under the lock but joined after it, since the worker needs the same mutex to
    // finish. The current scan stays, so its results remain readable.
    worker = std::move(module().worker);
  }
  if (!worker.joinable()) return;
  // Runs the worker's stop callback, which sets the cancel flag; joining without it would wait for
  // the whole walk.
  worker.request_stop();
  worker.join();
}

void set_folder_hook_for_testing(std::function<void(const std::string& folder)> hook) {
  // Set the hook before start(): a running worker keeps the copy it already has.
  std::lock_guard lock(module().mu);
  module().folder_hook = std::move(hook);
}

void reset_for_testing() {
  (void)wait_until_finished(std::chrono::minutes(2));
  // Also ends a scan that outlasted the wait, so no worker is left when the current scan is
  // forgotten. The folder hook is kept.
  stop_and_join();
  std::lock_guard lock(module().mu);
  module().current.reset();
}

}  // namespace tavrin::optimize::storage_scan

// The cleaning half of the cleaning module: one guarded deletion routine and
// the options built on it. Every deletion acts on an entry opened by its name
// inside a folder this code holds open (no delete sharing, so neither it nor a
// folder above it can be swapped for a junction meanwhile), checks where that
// open entry really is, and deletes through the same handle; a link or junction
// is only ever removed as an entry, never followed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/action_results.h"
#include "core/base_commands.h"
#include "core/json_values.h"
#include "core/log_hook.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "core/winexec.h"
#include "optimize/cleaning.h"
#include "optimize/shader_cache.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::cleaning {

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

// Gives every message of this module the same "cleaning" source name, so they can be found
// together in the log.
void log_cleaning(Level level, std::string message) {
  core::log_hook::emit(level, "cleaning", std::move(message));
}

// Renders a path through the same literal form the refusal message uses for the list of allowed
// roots.
std::string quoted(const std::string& s) { return core::message_literal(Json(s)); }

// Access and options of an entry opened for deletion: its own entry (a link is
// never followed), shared for reading and writing but not for deletion, so
// nobody renames it between the check and the delete.
constexpr std::uint32_t kEntryAccess = pf::file_access::delete_ | pf::file_access::read_attributes |
                                       pf::file_access::list_directory | pf::file_access::synchronize;
constexpr std::uint32_t kEntryShare = pf::file_share::read | pf::file_share::write;
constexpr std::uint32_t kEntryOptions = pf::nt_option::folder_open;

bool is_dir(std::uint32_t a) { return (a & pf::file_attr::directory) != 0; }
bool is_reparse(std::uint32_t a) { return (a & pf::file_attr::reparse_point) != 0; }

std::string windows_folder() { return core::winexec::windir(); }
std::string local_appdata() { return core::winexec::local_appdata_dir(); }

// `base` joined with `tail`, or "" when the base folder is unknown.
std::string under(const std::string& base, const char* tail) {
  // An unknown base stays empty instead of yielding a path made of the tail alone; add_known then
  // leaves it out of the list.
  return base.empty() ? "" : wp::join(base, tail);
}

void add_known(std::vector<std::string>& out, const std::string& p) {
  if (!p.empty()) out.push_back(p);
}

// Real forms of the allowed roots, for comparing real paths of open entries.
std::vector<std::string> real_roots() {
  std::vector<std::string> out;
  for (const auto& r : CLEAN_ROOTS()) {
    // A root without a canonical form is dropped. If none is left, real_inside answers false for
    // everything and nothing gets deleted.
    std::string c = core::winexec::canonical(r);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Fails closed: an empty real path, meaning one that could not be determined, counts as outside.
bool real_inside(const std::string& real, const std::vector<std::string>& roots) {
  if (real.empty()) return false;
  for (const auto& r : roots)
    if (wp::is_within(real, r)) return true;
  return false;
}

// The early test, made on the path before anything is opened. clean_directory repeats it on the
// real path of the open folder, because a path can come to lead elsewhere in between.
bool path_inside_roots(const std::string& path) {
  for (const auto& r : CLEAN_ROOTS())
    if (core::winexec::is_within(path, r)) return true;
  return false;
}

// Asks the handle, not the path, so the answer describes the entry actually held. Callers treat
// nullopt as outside the roots.
std::optional<std::string> real_path_of(const pf::FileHandle& h) {
  auto r = pf::files().get_final_path_name(h, pf::final_path::normalized);
  if (!r.ok()) return std::nullopt;
  return core::safe_delete::real_form(r.value);
}

// Deletes everything below the open folder `folder` (at `path`), then nothing
// else: the folder itself is the caller's. The bytes of the regular files
// deleted, or nullopt at the first error (what was deleted stays deleted).
std::optional<std::uint64_t> delete_children(const pf::FileHandle& folder, const std::string& path,
                                             int depth) {
  // clean_directory starts at depth 0, so levels 0 to 512 are walked and a deeper one gives up,
  // which fails the whole child being deleted.
  if (depth > 512) return std::nullopt;
  // The names are read by path while the entries are opened relative to the handle. Both mean the
  // same folder only because the caller keeps it open without delete sharing.
  auto listing = pf::files().list_directory(path);
  if (!listing.ok()) return std::nullopt;
  std::uint64_t bytes = 0;
  for (const auto& entry : listing.value) {
    auto h = pf::files().nt_create_file(folder, entry.name, kEntryAccess, 0, kEntryShare,
                                        pf::nt_disposition::open, kEntryOptions);
    if (!h.ok()) return std::nullopt;
    // The attributes come from the open handle, not from the listing, so an entry replaced after
    // it was listed is judged by what it is now.
    auto tag = pf::files().get_attribute_tag(h.value);
    if (!tag.ok()) return std::nullopt;
    const std::uint32_t a = tag.value.first;
    std::uint64_t size = 0;
    if (is_reparse(a)) {
      // A link or junction inside goes as an entry; its target is never touched.
    } else if (is_dir(a)) {
      // Contents go before their folder, since Windows will not mark a folder for deletion while
      // it still has entries. The handle stays open during the recursion, which keeps the path
      // stable for the listing below.
      auto below = delete_children(h.value, wp::join(path, entry.name), depth + 1);
      if (!below) return std::nullopt;
      size = *below;
    } else {
      auto info = pf::files().get_file_information(h.value);
      if (!info.ok()) return std::nullopt;
      size = info.value.size;
    }
    if (pf::files().set_disposition_information(h.value, true) != pf::err::success) return std::nullopt;
    h.value.close();  // the entry goes when its last handle closes
    // Counted only once the entry has been marked. For a folder, size is already the sum of what
    // lay below it: a subfolder with files of 3 and 5 bytes adds 8.
    if (!is_reparse(a)) bytes += size;
  }
  return bytes;
}

// Uses decimal megabytes with one digit: 12,340,000 bytes read "12.3" and 40,000 bytes read "0.0".
std::string mb(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e6);
  return buf;
}

// A single failure makes the step partial, even when nothing was freed: a refused folder reads
// "0.0 MB freed; 1 item(s) could not be removed".
std::string step_line(const std::string& label, const CleanResult& r) {
  if (r.failures > 0)
    return core::tagged(core::Outcome::partial, label + ": " + mb(r.bytes) + " MB freed; " +
                                                    std::to_string(r.failures) +
                                                    " item(s) could not be removed");
  return core::tagged(core::Outcome::applied, label + ": " + mb(r.bytes) + " MB freed");
}

std::string with_output(std::string line, const core::CommandResult& r) {
  if (!r.output.empty()) line += ": " + r.output;
  return line;
}

// The command's own output is added only on failure; on success the fixed text stands alone.
std::string tagged(const char* what, const core::CommandResult& r) {
  return r.ok ? core::tagged(core::Outcome::applied, what)
              : with_output(core::tagged(core::Outcome::failed, what), r);
}

bool option(const Json& settings, const char* key, bool by_default) {
  return core::setting_on(settings, key, by_default);
}

// Used only to compare paths, not to open them: spelling with other letter case or surrounding
// blanks still matches the listed folder.
std::string match_form(std::string_view p) { return core::text::lower(wp::normalize(core::text::trim(p))); }

// Disk Cleanup keeps its saved choice for the DirectX Shader Cache under this key;
// disk_cleanup_shader_refusal reads it before the tool is launched.
constexpr const char* kDiskCleanupKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\D3D Shader Cache";

// Clears every classic event log that has entries except the kept ones,
// stopping at the first error.
constexpr core::PsScript kClearEventLogs =
    "$kept = @('System', 'Security', 'HardwareEvents'); "
    "Get-EventLog -List | Where-Object { $_.Entries.Count -gt 0 -and $kept -notcontains $_.Log } | "
    "ForEach-Object { Clear-EventLog -LogName $_.Log -ErrorAction Stop }";

}  // namespace

// ---- Folders ---------------------------------------------------------------------

const std::vector<std::string>& CLEAN_ROOTS() {
  // Each thread keeps its own list, so no lock is needed, and rebuilds it when pf::installation()
  // differs from the number it was built for. The returned reference is to that list, so its
  // contents can change on a later call.
  thread_local std::uint64_t built_for = 0;
  thread_local std::vector<std::string> roots;
  if (built_for != pf::installation()) {
    roots.clear();
    const std::string win = windows_folder();
    const std::string data = core::winexec::program_data_dir();
    add_known(roots, under(win, "Temp"));
    add_known(roots, under(win, "SoftwareDistribution"));
    // The whole local application data folder is a root. That is what admits the user's Temp,
    // INetCache and the browser caches; the narrower tests in clean_directory decide what inside
    // it may go.
    add_known(roots, local_appdata());
    add_known(roots, core::winexec::roaming_appdata_dir());
    add_known(roots, under(data, "Microsoft\\Windows\\WER"));
    // Set last: if building the list throws, the old number stays and the next call builds it
    // again from the start.
    built_for = pf::installation();
  }
  return roots;
}

// Cached like CLEAN_ROOTS. Each folder here must also lie inside one of those roots, or
// clean_directory refuses it.
const std::vector<std::string>& TEMP_PATHS() {
  thread_local std::uint64_t built_for = 0;
  thread_local std::vector<std::string> paths;
  if (built_for != pf::installation()) {
    paths.clear();
    add_known(paths, under(local_appdata(), "Temp"));
    add_known(paths, under(local_appdata(), "Microsoft\\Windows\\INetCache"));
    add_known(paths, under(windows_folder(), "Temp"));
    built_for = pf::installation();
  }
  return paths;
}

// This is the allowlist clean_temp_cache matches requests against, handed out as a copy.
std::vector<std::string> temp_cache_clean_targets() { return TEMP_PATHS(); }

// ---- Tests on paths ---------------------------------------------------------------

bool is_shader_cache_path(const Json& path) {
  if (!path.is_string()) return false;
  const std::string& p = path.get_ref<const std::string&>();
  if (p.empty()) return false;
  std::string n = wp::normalize(p);
  // Both kinds of separator are made one, so the split below cannot miss a component written with
  // a forward slash.
  std::replace(n.begin(), n.end(), '/', '\\');
  std::size_t start = 0;
  // Tests every component, not just the last, so a folder inside a shader cache is recognised too.
  // For "C:\a\b", of size 6, the parts start at 0, 3 and 5; the last ends at 6, start becomes 7
  // and the loop stops.
  while (start <= n.size()) {
    const std::size_t end = std::min(n.find('\\', start), n.size());
    if (shader_cache::is_shader_cache_name(std::string_view(n).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::optional<bool> holds_shader_cache(const std::string& path) {
  // Answers true at the first match, false after a full walk, and nullopt when a folder could not
  // be listed, because a cache might be hidden there. The name of the starting folder itself is
  // not tested; clean_directory does that separately. An explicit stack replaces recursion, so a
  // deep tree does not use up the call stack.
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    auto listing = pf::files().list_directory(folder);
    if (!listing.ok()) return std::nullopt;
    for (const auto& e : listing.value) {
      if (!is_dir(e.attributes)) continue;
      // The name is tested before the link check, so a junction named like a shader cache counts,
      // although its target is not walked.
      if (shader_cache::is_shader_cache_name(e.name)) return true;
      if (!is_reparse(e.attributes)) pending.push_back(wp::join(folder, e.name));
    }
  }
  return false;
}

// ---- The one deletion routine -------------------------------------------------------

CleanResult clean_directory(const std::string& path) {
  // A refusal returns {0, 1}, no bytes and one failure, so the caller reports the step as partial.
  // An empty or nonexistent path returns the untouched result: there was nothing to clean, which
  // is no failure.
  CleanResult out;
  try {
    if (path.empty()) return out;
    auto attrs = pf::files().get_file_attributes(path);
    // Only "not found" ends here quietly. Any other error, such as denied access, goes on to the
    // checks and the open below, where it can count as a failure.
    if (!attrs.ok() && pf::err::not_found(attrs.error)) return out;
    // Comes before the root test, since a shader cache can well lie inside an allowed root.
    if (is_shader_cache_path(Json(path))) {
      log_cleaning(Level::warning,
                   "cleaning: REFUSED to clean " + quoted(path) + " \u2014 it is a shader cache");
      return {0, 1};
    }
    if (!path_inside_roots(path)) {
      Json roots = Json::array();
      for (const auto& r : CLEAN_ROOTS()) roots.push_back(r);
      log_cleaning(Level::warning, "cleaning: REFUSED to clean " + quoted(path) +
                                       " \u2014 outside every allowed root " + core::message_literal(roots));
      return {0, 1};
    }
    // An early look by path that can name the exact reason. It does not replace the test on the
    // open handle below, as the folder is not held yet.
    if (is_reparse_point(path)) {
      log_cleaning(Level::warning,
                   "cleaning: REFUSED to clean " + quoted(path) +
                       " \u2014 the directory itself is a reparse point, so its children resolve elsewhere");
      return {0, 1};
    }
    // Held on its own entry without delete sharing: from here on the path
    // names this folder, and the children below are opened relative to it.
    auto folder = pf::files().create_file(
        path, pf::file_access::folder_hold, kEntryShare, nullptr, pf::disposition::open_existing,
        pf::file_flag::backup_semantics | pf::file_flag::open_reparse_point);
    if (!folder.ok()) return {0, 1};
    // Resolved once for this call and used for the folder as well as for each child.
    const std::vector<std::string> roots = real_roots();
    auto tag = pf::files().get_attribute_tag(folder.value);
    auto folder_real = real_path_of(folder.value);
    // The earlier tests looked at a path that was still free to change; these look at the folder
    // now held. It must have readable attributes, be a real directory and not a link, and have a
    // real path inside an allowed root. If one of these does not hold, nothing is deleted.
    if (!tag.ok() || is_reparse(tag.value.first) || !is_dir(tag.value.first) || !folder_real ||
        !real_inside(*folder_real, roots)) {
      log_cleaning(Level::warning,
                   "cleaning: REFUSED to clean " + quoted(path) + " \u2014 it changed while it was checked");
      return {0, 1};
    }
    auto listing = pf::files().list_directory(path);
    if (!listing.ok()) return {0, 1};

    // The folder itself stays; only its children go. Each child is handled on its own, so one that
    // fails is counted and the loop moves on, whereas delete_children gives up at its first error.
    for (const auto& entry : listing.value) {
      const std::string child = wp::join(path, entry.name);
      auto h = pf::files().nt_create_file(folder.value, entry.name, kEntryAccess, 0, kEntryShare,
                                          pf::nt_disposition::open, kEntryOptions);
      if (!h.ok()) {
        ++out.failures;  // locked, in use, denied or vanished
        continue;
      }
      auto child_tag = pf::files().get_attribute_tag(h.value);
      if (!child_tag.ok()) {
        ++out.failures;
        continue;
      }
      const std::uint32_t a = child_tag.value.first;
      const bool reparse = is_reparse(a);
      // Where the child really leads: a link's target, else the open entry itself.
      const std::string real = reparse ? core::winexec::canonical(child) : real_path_of(h.value).value_or("");
      // An empty path counts as outside. A link whose target lies outside the roots is therefore
      // left in place and counted as a failure, even though removing it would only take the entry.
      if (!real_inside(real, roots)) {
        log_cleaning(Level::warning, "cleaning: skipped " + quoted(child) +
                                         " \u2014 no longer resolves inside an allowed root");
        ++out.failures;
        continue;
      }
      // Stays false for plain files and links, which are not searched. Only a folder that could
      // not be read completely turns it into nullopt.
      std::optional<bool> holds = false;
      if (is_dir(a) && !reparse) holds = holds_shader_cache(child);
      // Comparing the optional with true is false for nullopt, so an unreadable tree falls through
      // to the next test. A match keeps the whole child: if a cache lies three levels down, the
      // ordinary files beside it stay as well. Keeping it is intended and adds no failure.
      if (shader_cache::is_shader_cache_name(entry.name) || holds == true) {
        log_cleaning(Level::info,
                     "cleaning: kept " + quoted(child) + " \u2014 shader caches are never deleted");
        continue;
      }
      // What could not be searched may contain a shader cache, so it is left alone and counted as
      // not removed.
      if (!holds) {
        ++out.failures;
        continue;
      }
      // Zero serves for links; nullopt means the contents or the size could not be dealt with, and
      // stops the deletion below.
      std::optional<std::uint64_t> size = 0;
      if (!reparse && is_dir(a)) {
        // The child's handle stays open while its contents go, and the child itself is marked
        // afterwards through that same handle. After an error inside, files already deleted are
        // gone but not added to the total, which covers only children removed whole.
        size = delete_children(h.value, child, 0);
      } else if (!reparse) {
        auto info = pf::files().get_file_information(h.value);
        size = info.ok() ? std::optional<std::uint64_t>(info.value.size) : std::nullopt;
      }
      // The size is tested first, so a child whose contents were not fully removed is never marked
      // for deletion.
      if (!size || pf::files().set_disposition_information(h.value, true) != pf::err::success) {
        ++out.failures;
        continue;
      }
      // Closing the handle is what makes the marked entry disappear, as long as nobody else has it
      // open.
      h.value.close();
      if (!reparse) out.bytes += *size;  // a link or junction frees nothing
    }
  } catch (const std::exception& e) {
    log_cleaning(Level::warning, "cleaning: " + quoted(path) + " could not be cleaned: " + e.what());
    // Children already finished keep their bytes in the result; the exception adds one failure for
    // the rest.
    out.failures += 1;
  }
  return out;
}

// Repeats the keep test of clean_directory on the direct children, so after a cleaning it tells
// how many were left for that reason. It counts children, not caches: one folder holding two
// caches counts once. A subtree that cannot be read is not counted, and any other trouble gives 0,
// as the number only feeds a message.
int kept_shader_caches(const std::string& path) {
  try {
    if (path.empty() || is_reparse_point(path)) return 0;
    auto listing = pf::files().list_directory(path);
    if (!listing.ok()) return 0;
    int n = 0;
    for (const auto& e : listing.value) {
      if (shader_cache::is_shader_cache_name(e.name)) {
        ++n;
      } else if (is_dir(e.attributes) && !is_reparse(e.attributes) &&
                 holds_shader_cache(wp::join(path, e.name)) == true) {
        ++n;
      }
    }
    return n;
  } catch (...) {
    return 0;
  }
}

// ---- Selected folders ------------------------------------------------------------------

TempCacheResult clean_temp_cache(const std::optional<Json>& paths) {
  TempCacheResult out;
  out.ok = true;
  const std::vector<std::string> targets = temp_cache_clean_targets();
  std::vector<std::string> selected, refused;
  // No list at all means every allowed folder, while an empty list means none. A JSON null is a
  // value that is not an array, so it is refused in the next branch before anything is deleted.
  if (!paths) {
    selected = targets;
  } else if (!paths->is_array()) {
    return {false,
            {core::tagged(core::Outcome::failed, "Temp & cache clean: paths must be a list of folders.")},
            0};
  } else {
    for (const auto& entry : *paths) {
      if (!entry.is_string() || core::text::trim(entry.get_ref<const std::string&>()).empty()) {
        // A blank string is shown quoted so it stays visible in the message; a value of another
        // type is shown as its JSON text.
        refused.push_back(entry.is_string() ? core::message_literal(entry) : entry.dump());
        continue;
      }
      const std::string given = core::text::trim(entry.get_ref<const std::string&>());
      // The request only picks an entry from the allowlist. What gets cleaned is the allowlist's
      // own path, not the caller's text, and two spellings of one folder select it once.
      auto it = std::find_if(targets.begin(), targets.end(),
                             [&](const std::string& t) { return match_form(t) == match_form(given); });
      if (it == targets.end()) {
        refused.push_back(given);
      } else if (std::find(selected.begin(), selected.end(), *it) == selected.end()) {
        selected.push_back(*it);
      }
    }
  }
  // Refused entries turn the result to not ok, but the accepted folders are still cleaned.
  for (const auto& r : refused) {
    out.lines.push_back(core::tagged(core::Outcome::skipped,
                                     r + ": not one of the temp/cache folders Tavrin is allowed to clean"));
    out.ok = false;
  }
  for (const auto& folder : selected) {
    CleanResult r = clean_directory(folder);
    out.bytes += r.bytes;
    if (r.failures > 0) out.ok = false;
    out.lines.push_back(step_line(folder, r));
  }
  // Reached with an empty list, or without a list when none of the temp folders is known.
  if (selected.empty() && refused.empty())
    out.lines.push_back(
        core::tagged(core::Outcome::info, "No temp/cache folders selected \u2014 nothing was deleted."));
  out.lines.push_back("Total freed: " + mb(out.bytes) + " MB (measured)");
  return out;
}

std::vector<std::string> browser_cache_paths() {
  std::vector<std::string> out;
  const std::string local = local_appdata();
  if (local.empty()) return out;
  // Compares without regard to letter case, so no folder is cleaned or previewed twice under two
  // spellings.
  auto add = [&out](const std::string& p) {
    if (std::find_if(out.begin(), out.end(), [&](const std::string& q) { return wp::iequals(p, q); }) ==
        out.end())
      out.push_back(p);
  };
  for (const char* user_data : {"Google\\Chrome\\User Data", "Microsoft\\Edge\\User Data"}) {
    const std::string base = wp::join(local, user_data);
    // Added without checking that it exists, as clean_directory treats a missing folder as nothing
    // to do.
    add(wp::join(base, "Default\\Cache"));
    auto listing = pf::files().list_directory(base);
    if (!listing.ok()) continue;
    int n = 0;
    for (const auto& e : listing.value) {
      // The limit is counted per browser and leaves out the Default profile added above.
      if (n >= 64) break;
      // "Profile " has 8 characters and something must follow: "Profile 1" has 9 and passes, the
      // bare prefix does not.
      if (e.name.size() > 8 && wp::iequals(e.name.substr(0, 8), "Profile ")) {
        add(wp::join(wp::join(base, e.name), "Cache"));
        ++n;
      }
    }
  }
  const std::string profiles = wp::join(local, "Mozilla\\Firefox\\Profiles");
  auto listing = pf::files().list_directory(profiles);
  if (listing.ok()) {
    int n = 0;
    for (const auto& e : listing.value) {
      if (n >= 64) break;
      // Every entry is tried because Firefox profile names follow no fixed prefix. Entries without
      // a cache2 fail the attribute check and do not use up the limit.
      const std::string cache = wp::join(wp::join(profiles, e.name), "cache2");
      if (!pf::files().get_file_attributes(cache).ok()) continue;  // only profiles that have one
      add(cache);
      ++n;
    }
  }
  return out;
}

// Covers just the options that destroy records a user may still need. Their defaults must stay
// equal to those in apply, or a deletion could run without its warning.
std::vector<std::string> permanent_warnings(const Json& settings) {
  std::vector<std::string> out;
  if (option(settings, "error_reports", false))
    out.push_back(
        "Error Reports: this permanently deletes Windows' saved crash reports (the report queue and "
        "archive). "
        "Neither Tavrin nor Windows can bring them back, and they are what you or a support team would use "
        "to "
        "find out why a game or the PC crashed.");
  if (option(settings, "event_logs", false))
    out.push_back(
        "Event Logs: this permanently clears Windows event logs such as Application, which records app and "
        "game "
        "crashes. It cannot be undone. The System and Security logs are always kept.");
  return out;
}

// Only reads and lists. The option names, defaults and folders repeat those of
// CleaningModule::apply, so a change in one has to be made in the other for the preview to stay
// true.
Json preview(const Json& settings) {
  std::vector<std::string> paths;
  if (option(settings, "temp_files", true))
    for (const auto& p : TEMP_PATHS()) paths.push_back(p);
  if (option(settings, "browser_cache", false))
    for (const auto& p : browser_cache_paths()) paths.push_back(p);
  const std::string win = windows_folder();
  if (option(settings, "windows_update_cache", true) && !win.empty())
    paths.push_back(wp::join(win, "SoftwareDistribution\\Download"));
  const std::string data = core::winexec::program_data_dir();
  if (option(settings, "error_reports", false) && !data.empty()) {
    paths.push_back(wp::join(data, "Microsoft\\Windows\\WER\\ReportQueue"));
    paths.push_back(wp::join(data, "Microsoft\\Windows\\WER\\ReportArchive"));
  }
  // Shortens only the displayed list, cutting from the end; apply still cleans every folder.
  if (paths.size() > kPreviewPaths) paths.resize(kPreviewPaths);
  Json listed = Json::array();
  for (const auto& p : paths) listed.push_back(p);
  Json warnings = Json::array();
  for (const auto& w : permanent_warnings(settings)) warnings.push_back(w);
  return Json{{"ok", true},
              {"paths", std::move(listed)},
              {"recycle_bin", option(settings, "recycle_bin", true)},
              {"event_logs", option(settings, "event_logs", false)},
              {"disk_cleanup", option(settings, "disk_cleanup", false)},
              {"deletes_files", true},
              {"warnings", std::move(warnings)},
              {"message",
               "Selected cleanup locations. Locked files may be skipped; deleted files cannot be restored by "
               "Tavrin."}};
}

// Returns nullopt when Disk Cleanup may run, otherwise the line to report. The tool deletes by its
// own saved choices, outside clean_directory, so this test is what protects shader caches from it.
std::optional<std::string> disk_cleanup_shader_refusal() {
  const core::RegistryRead r = core::read_registry_tristate(pf::reg::hklm, kDiskCleanupKey, "StateFlags0001");
  if (r.state == core::READ_ABSENT) return std::nullopt;
  // Only an absent value or the integer 0 lets the tool run. Any other number, a value of another
  // type or a failed read leads to the refusal below.
  if (r.state == core::READ_VALUE && r.value.is_integer() &&
      core::registry_values_equal(core::RegistryValue(0), r.value))
    return std::nullopt;
  const char* reason = r.state == core::READ_UNREADABLE
                           ? "its saved choices could not be read"
                           : "its saved choices include the DirectX Shader Cache";
  return core::tagged(
      core::Outcome::skipped,
      std::string("Windows Disk Cleanup was not run: ") + reason +
          ". Tavrin never deletes shader caches, because games would have to rebuild them. To use it, run "
          "\"cleanmgr /sageset:1\", untick DirectX Shader Cache, and try again.");
}

// ---- The module's cleaning operations -------------------------------------------------

core::StepReport CleaningModule::apply(const Json& settings) {
  // Null and the empty values (false, 0, "", []) mean all defaults, as an empty record does.
  if (!settings.is_object() && core::truthy(settings)) return {false, "Cleaning settings must be an object."};
  const Json opts = settings.is_object() ? settings : Json::object();
  // The steps run in a fixed order and share ok, total and lines. A failing step clears ok and
  // adds its line, but the later steps still run.
  bool ok = true;
  std::uint64_t total = 0;
  std::vector<std::string> lines;
  // Adds up several folders into a single report line. Temp Files has its own loop because it also
  // counts the kept shader caches.
  auto folder_step = [&](const std::string& label, const std::vector<std::string>& folders) {
    CleanResult sum;
    for (const auto& f : folders) {
      CleanResult r = clean_directory(f);
      sum.bytes += r.bytes;
      sum.failures += r.failures;
    }
    if (sum.failures > 0) ok = false;
    total += sum.bytes;
    lines.push_back(step_line(label, sum));
  };

  if (option(opts, "temp_files", true)) {
    CleanResult sum;
    int kept = 0;
    for (const auto& f : TEMP_PATHS()) {
      CleanResult r = clean_directory(f);
      sum.bytes += r.bytes;
      sum.failures += r.failures;
      // Counted after the cleaning of the same folder, so it describes what is still there.
      kept += kept_shader_caches(f);
    }
    if (sum.failures > 0) ok = false;
    total += sum.bytes;
    lines.push_back(step_line("Temp Files", sum));
    if (kept > 0)
      lines.push_back(core::tagged(
          core::Outcome::kept,
          std::to_string(kept) +
              " shader cache folder(s) found in the temp folders were left in place: Tavrin never deletes "
              "shader caches."));
  }

  if (option(opts, "windows_update_cache", true)) {
    // The update service works with files in the download folder, so it is stopped first. If
    // stopping fails, both the deletion and the restart are skipped.
    core::CommandResult stop = core::run_cmd("net stop wuauserv");
    if (!stop.ok) {
      ok = false;
      lines.push_back(with_output(
          core::tagged(core::Outcome::failed, "Windows Update Cache: could not stop Windows Update"), stop));
    } else {
      CleanResult r;
      std::string failed;
      // Whatever is thrown while the path is built or cleaned must not get past the restart below,
      // or the service would stay stopped.
      try {
        const std::string win = windows_folder();
        // With the Windows folder unknown the result is empty: no bytes, no failures.
        r = win.empty() ? CleanResult{} : clean_directory(wp::join(win, "SoftwareDistribution\\Download"));
      } catch (const std::exception& e) {
        r = {0, 1};
        failed = e.what();
      }
      core::CommandResult start = core::run_cmd("net start wuauserv");
      if (r.failures > 0) ok = false;
      total += r.bytes;
      lines.push_back(step_line("Windows Update Cache", r));
      if (!failed.empty())
        lines.push_back(core::tagged(core::Outcome::failed, "Windows Update cache cleanup: " + failed));
      // A failed restart gets its own line; the bytes freed before it still count.
      if (!start.ok) {
        ok = false;
        lines.push_back(
            with_output(core::tagged(core::Outcome::failed, "Windows Update service restart"), start));
      }
    }
  }

  if (option(opts, "recycle_bin", true)) {
    // With -ErrorAction Stop an error ends the command instead of just being printed, so it can
    // show as a failure. The space won back is not measured and is missing from the total.
    core::CommandResult r = core::run_ps("Clear-RecycleBin -Force -ErrorAction Stop");
    if (!r.ok) ok = false;
    lines.push_back(tagged("Recycle Bin emptied", r));
  }

  if (option(opts, "browser_cache", false)) folder_step("Browser Cache", browser_cache_paths());

  if (option(opts, "error_reports", false)) {
    const std::string data = core::winexec::program_data_dir();
    std::vector<std::string> folders;
    if (!data.empty())
      folders = {wp::join(data, "Microsoft\\Windows\\WER\\ReportQueue"),
                 wp::join(data, "Microsoft\\Windows\\WER\\ReportArchive")};
    // With the program data folder unknown the list is empty and the step reports 0.0 MB freed.
    folder_step("Error Reports", folders);
  }

  if (option(opts, "event_logs", false)) {
    core::CommandResult r = core::run_ps(kClearEventLogs);
    if (!r.ok) ok = false;
    std::string kept;
    // These names are for the message only. The script kClearEventLogs carries its own list of
    // logs to keep, so the two must be changed together.
    for (const char* name : KEPT_EVENT_LOGS) kept += (kept.empty() ? "" : ", ") + std::string(name);
    // The temporary string lives until the end of the whole statement, so the pointer is valid
    // while tagged reads it.
    lines.push_back(tagged(("Event Logs cleared (kept: " + kept + ")").c_str(), r));
  }

  if (option(opts, "disk_cleanup", false)) {
    if (auto refusal = disk_cleanup_shader_refusal()) {
      // The line is tagged as skipped, but the run as a whole still counts as not ok, since a
      // requested step did not happen.
      ok = false;
      lines.push_back(*refusal);
    } else {
      core::CommandResult r = core::run_cmd("cleanmgr /sagerun:1");
      if (!r.ok) ok = false;
      lines.push_back(tagged("Windows Disk Cleanup launched", r));
    }
  }

  lines.push_back("");
  // Holds only what clean_directory measured; the Recycle Bin, the event logs and Disk Cleanup add
  // nothing to it.
  lines.push_back("Total freed: " + mb(total) + " MB");
  std::string message;
  // The break goes before every line but the first, so the empty entry above shows as a blank line
  // before the total.
  for (std::size_t i = 0; i < lines.size(); ++i) message += (i ? "\n" : "") + lines[i];
  return {ok, message};
}

// Must name the same keys that apply and preview look up.
std::optional<std::vector<std::string>> CleaningModule::option_keys() const {
  return std::vector<std::string>{"temp_files",    "windows_update_cache", "recycle_bin", "browser_cache",
                                  "error_reports", "event_logs",           "disk_cleanup"};
}

// Deleted files have no backup here, so this changes nothing and still reports success.
core::StepReport CleaningModule::restore(const Json&) {
  return core::StepReport::line(core::Outcome::info,
                                "Nothing was restored: cleaning operations permanently delete files.", true);
}

TempScan measure_temp() {
  TempScan scan;
  // The deadline and the file count are shared by all temp folders, so a large first one can use
  // up the budget of the others.
  const std::int64_t deadline = pf::clock().monotonic_ns() + kStatusScanNs;
  std::uint64_t files = 0;
  for (const auto& top : TEMP_PATHS()) {
    if (is_reparse_point(top)) continue;
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      // Out of time, or the file budget is spent with this folder still to walk.
      if (pf::clock().monotonic_ns() >= deadline || files >= kStatusScanFiles) {
        scan.complete = false;
        return scan;
      }
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      // Skipping an unreadable folder leaves complete untouched, which is why status words it as a
      // "Complete readable scan".
      auto listing = pf::files().list_directory(folder);
      if (!listing.ok()) continue;  // an unreadable folder is passed over
      for (const auto& e : listing.value) {
        // Checked for each entry too, because a single huge folder could otherwise run far past
        // both limits.
        if (files >= kStatusScanFiles || pf::clock().monotonic_ns() >= deadline) {
          scan.complete = false;
          return scan;
        }
        if (is_dir(e.attributes)) {
          if (!is_reparse(e.attributes)) pending.push_back(wp::join(folder, e.name));
          continue;
        }
        // Links to files use up the budget as well, since it limits the work done, not the bytes
        // found.
        ++files;
        if (!is_reparse(e.attributes)) scan.bytes += e.size;  // a file link adds nothing
      }
    }
  }
  return scan;
}

Json CleaningModule::status() {
  const TempScan scan = measure_temp();
  Json rows = Json::array();
  for (const auto& row : startup_listing()) rows.push_back(row);
  // Dividing by 1e5 gives tenths of a megabyte, which are rounded and divided by ten: 12,340,000
  // bytes become 123.4, then 123, then 12.3.
  return Json{
      {"temp_size_mb", std::round(static_cast<double>(scan.bytes) / 1e5) / 10.0},
      {"temp_scan_complete", scan.complete},
      {"temp_size_scope", scan.complete ? "Complete readable scan" : "Partial estimate; scan budget reached"},
      {"startup_items", std::move(rows)}};
}

}  // namespace tavrin::optimize::cleaning

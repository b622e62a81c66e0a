/*
 * Turns the folder under Program Files into either a verified helper path or a reason for refusal.
 * The walk runs from the root to the pointer, the bundle's manifest, the listed files and the
 * extraction tree, and each step uses only names that an earlier step has checked. Failures travel
 * as exceptions, InstallRefused for a broken rule and OsError for a failed system call;
 * resolve_helper turns both into text, while helper_extraction_dir turns them into InstallRefused.
 * No state is shared between calls, so a caller must resolve again to learn of a change on disk.
 */
#include "observe/cpu_sensor_install.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/file_commit.h"
#include "core/json_text.h"
#include "core/protected_files.h"
#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::observe::cpu_sensor_install {

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::Json;

// On a folder this same bit means "add subfolder", which is why security_problem counts it for
// some objects and not for others.
constexpr std::uint32_t kAppendData = pf::rights::file_append_data;
// An OWNER RIGHTS entry must not grant these either.
constexpr std::uint32_t kOwnerExtra = pf::rights::file_write_ea | pf::rights::file_write_attributes;
constexpr const char* kPointer = "current.json";
constexpr const char* kManifest = "manifest.json";
constexpr const char* kExtract = "runtime-extract";

// Being noreturn, it lets the checks below use a value right after the test that refuses a bad
// one.
[[noreturn]] void refuse(const std::string& reason) { throw InstallRefused(reason); }

// The pointer's value becomes a folder name, so 64 characters from 0-9 and a-f also rule out
// separators, dots and drive letters. Upper case is refused because hashes are later compared as
// plain strings.
bool lower_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool whole_number(const Json& v) { return v.is_number_integer(); }  // booleans are not numbers here

// A float such as 1.0 is refused as well as a missing key; the value must be the integer 1.
bool schema_one(const Json& doc) {
  auto it = doc.find("schema");
  return it != doc.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

bool text_equals(const Json& doc, const char* key, const char* want) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// What one object of the path is, looked at without following a link.
struct Entry {
  // Stays open so that the owner and access list are read from the very object whose attributes
  // were checked, not from whatever the path names later.
  pf::FileHandle handle;
  bool directory = false;
};

Entry stat_no_reparse(const std::string& path) {
  auto& files = pf::files();
  // backup_semantics is needed to open a folder at all, and open_reparse_point opens a link itself
  // instead of its target. Only attributes and security are requested, no file data.
  auto h = files.create_file(path, pf::file_access::read_attributes | pf::file_access::read_control,
                             pf::file_share::all, nullptr, pf::disposition::open_existing,
                             pf::file_flag::backup_semantics | pf::file_flag::open_reparse_point);
  if (!h.ok()) throw core::OsError(h.error, path);
  auto tag = files.get_attribute_tag(h.value);
  if (!tag.ok()) throw core::OsError(tag.error, path);
  const std::uint32_t attributes = tag.value.first;
  if ((attributes & pf::file_attr::reparse_point) || tag.value.second != 0)
    refuse("reparse points are not allowed in the CPU helper path");
  Entry e;
  e.directory = (attributes & pf::file_attr::directory) != 0;
  if (!e.directory) {
    auto info = files.get_file_information(h.value);
    if (!info.ok()) throw core::OsError(info.error, path);
    // A second hard link is another name for the same file, possibly in a folder that the walk up
    // this path does not visit. Folders skip this test.
    if (info.value.number_of_links > 1) refuse("CPU helper files must not have additional hard links");
  }
  e.handle = std::move(h.value);
  return e;
}

// The owner and access list of one object: the problem found, or nothing.
std::optional<std::string> security_problem(const Entry& entry, bool inside) {
  // Goes through the entry's open handle and returns text instead of throwing, so that
  // assert_secure_path can put one common prefix before each problem.
  auto sd = pf::files().get_security_info(entry.handle, pf::security_info::owner | pf::security_info::dacl);
  if (!sd.ok()) return "permissions could not be verified";
  const pf::SecurityDescriptor& d = sd.value;
  // An absent or null access list grants everyone full access, unlike an empty one, which grants
  // nothing.
  if (!d.dacl_present || d.dacl_null) return "NULL DACL";
  // A folder above the installation may let ordinary users add subfolders, as a drive root often
  // does, because that cannot change an existing subfolder. Inside the installation, and on files,
  // the right counts as a change.
  const std::uint32_t counting = WRITE_RIGHTS | ((inside || !entry.directory) ? kAppendData : 0);
  bool owner_restricted = false;
  bool children_restricted = false;
  for (const pf::Ace& ace : d.dacl) {
    // An inherit-only entry applies to children and not to this object.
    if (ace.flags & pf::ace_flag::inherit_only) continue;
    // A deny entry can only take rights away. Skipping it errs on the strict side: an allow entry
    // still counts even when a deny entry would cancel it.
    if (ace.type == pf::ace_type::access_denied) continue;
    if (ace.type != pf::ace_type::access_allowed) return "unsupported access-control entry";
    // An OWNER RIGHTS entry replaces the owner's implicit right to rewrite the access list. If it
    // grants no change right, the owner need not be an administrator, so the owner test after the
    // loop is skipped.
    if (pf::sid_equal(ace.sid, pf::sid::owner_rights)) {
      if (ace.mask & (counting | kOwnerExtra)) return "owner can modify this object";
      owner_restricted = true;
      const bool both =
          (ace.flags & pf::ace_flag::object_inherit) && (ace.flags & pf::ace_flag::container_inherit);
      // Files and subfolders at every depth receive the entry only when both inherit flags are set
      // and propagation is not stopped after one level.
      if (both && !(ace.flags & pf::ace_flag::no_propagate_inherit)) children_restricted = true;
      continue;
    }
    if ((ace.mask & counting) && !core::winexec::trusted_principal(ace.sid))
      return "non-administrator can modify this object";
  }
  // Without an OWNER RIGHTS entry an owner can grant itself any right, whatever the list says now.
  if (!owner_restricted && !core::winexec::trusted_principal(d.owner))
    return "non-administrator owner can change permissions";
  // New objects belong to whoever creates them, so a folder inside the installation must hand its
  // OWNER RIGHTS entry down to what is created there later.
  if (inside && entry.directory && !children_restricted)
    return "runtime child ownership would not be protected";
  return std::nullopt;
}

bool inside_root(const std::string& path, const std::string& root) { return wp::is_within(path, root); }

// Checks the path and every folder above it up to its drive's root; answers
// whether the path itself is a folder.
bool assert_secure_path(const std::string& path, const std::string& root) {
  bool directory = false;
  bool first = true;
  // Each level counts because whoever can rename or replace a parent folder can swap everything
  // below it. The walk ends at a level that is its own parent or has none.
  for (std::string level = path; !level.empty(); level = wp::parent(level)) {
    Entry e = stat_no_reparse(level);
    if (first) directory = e.directory;
    first = false;
    if (auto problem = security_problem(e, inside_root(level, root)))
      refuse("unsafe CPU helper installation: " + *problem);
    if (wp::parent(level) == level) break;
  }
  // A further check through winexec, on the whole path, after each level has passed the rules
  // here.
  if (!core::winexec::is_admin_controlled(path))
    refuse("CPU helper installation is not administrator-controlled");
  return directory;
}

// A pointer or manifest document, read with its byte limit.
Json read_metadata(const std::string& path, std::size_t limit) {
  auto& files = pf::files();
  // Sharing is read-only, so the open fails while someone has the file open for writing, and no
  // writer can open it until the handle closes.
  auto h = files.create_file(path, pf::file_access::generic_read, pf::file_share::read, nullptr,
                             pf::disposition::open_existing, pf::file_flag::open_reparse_point);
  if (!h.ok()) throw core::OsError(h.error, path);
  std::string text;
  std::vector<char> block(4096);
  // Collects at most limit + 1 bytes, enough to tell "full" from "too large". With a limit of
  // 1024, a file of 1024 bytes needs one more read that returns 0 and passes; a longer one stops
  // at 1025 and is refused.
  while (text.size() <= limit) {
    auto n = files.read_file(h.value, block.data(), static_cast<std::uint32_t>(block.size()));
    if (!n.ok()) throw core::OsError(n.error, path);
    if (n.value == 0) break;
    text.append(block.data(), std::min<std::size_t>(n.value, limit + 1 - text.size()));
  }
  if (text.size() > limit) refuse("CPU helper metadata is too large");
  std::string_view body = text;
  // A UTF-8 byte order mark is dropped before parsing, but its three bytes have already counted
  // towards the limit.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  core::JsonReadOptions options;
  options.max_bytes = limit;
  Json doc;
  auto r = core::parse_json(body, doc, options);
  if (!r.ok) {
    // With a repeated key two readers could each pick a different value, so the document is
    // refused and not resolved to one of them.
    if (r.reason == core::json_reason::duplicate_key) refuse("CPU helper metadata contains duplicate keys");
    refuse(r.message.empty() ? r.reason : r.message);
  }
  return doc;
}

// Windows reserves these names in every folder and in any letter case. The parameter is a copy, so
// it can be upper-cased in place.
bool device_name(std::string stem) {
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "AUX" || stem == "CON" || stem == "NUL" || stem == "PRN") return true;
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// Accepts a single plain file name. No separator, colon or space gets through, so joining it to
// the bundle folder cannot lead elsewhere.
bool safe_entry_name(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(s[0])) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  // Windows drops trailing dots when it opens a path, so "a.dll." would reach "a.dll" under a
  // second name.
  if (s.back() == '.') return false;
  // The name is cut at its first dot because a reserved name stays reserved with an extension:
  // "nul.tar.gz" is tested as "nul".
  if (device_name(s.substr(0, s.find('.')))) return false;
  for (const char* reserved : {kManifest, kExtract, kPointer})
    if (wp::iequals(s, reserved)) return false;
  return true;
}

struct FileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

// Returns the list only when the whole manifest holds together. resolve_or_throw depends on this:
// it reads the top-level "sha256" as a string without testing it again.
std::vector<FileEntry> file_entries(const Json& manifest) {
  if (!manifest.is_object() || !schema_one(manifest) || !text_equals(manifest, "helper", HELPER_NAME) ||
      !text_equals(manifest, "runtime", "win-x64") || !text_equals(manifest, "framework", "net8.0-windows") ||
      !text_equals(manifest, "librehardwaremonitor", "0.9.6"))
    refuse("CPU helper manifest has an unsupported identity");
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array() || files->empty() || files->size() > MAX_FILES)
    refuse("CPU helper manifest file count is invalid");
  for (const Json& item : *files)
    if (!item.is_object()) refuse("CPU helper manifest file entry is invalid");
  std::vector<FileEntry> out;
  std::set<std::string> seen;
  for (const Json& item : *files) {
    auto path = item.find("path");
    auto sha = item.find("sha256");
    auto size = item.find("size");
    // The order matters: the name is known to be a string before it is folded, and the size is
    // known to be an integer before it is read as one. The folded name catches "A.dll" beside
    // "a.dll", which are one file on Windows.
    if (path == item.end() || sha == item.end() || size == item.end() || !safe_entry_name(*path) ||
        !lower_hex64(*sha) || !whole_number(*size) || size->get<std::int64_t>() < 0 ||
        size->get<std::uint64_t>() > MAX_FILE_BYTES ||
        !seen.insert(wp::fold(path->get_ref<const std::string&>())).second)
      refuse("CPU helper manifest contains an unsafe file entry");
    out.push_back({path->get<std::string>(), sha->get<std::string>(), size->get<std::uint64_t>()});
  }
  // The sum cannot overflow: 64 files of 536870912 bytes make 2^35. Two files of that size just
  // reach the bundle limit.
  std::uint64_t total = 0;
  const FileEntry* helper = nullptr;
  for (const auto& e : out) {
    total += e.size;
    // The pointer into `out` stays valid because nothing is added after this loop begins. The
    // helper's name must match in exact letter case.
    if (e.path == HELPER_NAME) helper = &e;
  }
  if (total > MAX_BUNDLE_BYTES || !helper || helper->size < 1)
    refuse("CPU helper bundle size or executable is invalid");
  // The manifest's own hash and size must repeat those of the helper's entry, which ties the
  // bundle's folder name to a file that is hashed later.
  auto m_sha = manifest.find("sha256");
  auto m_size = manifest.find("size");
  if (m_sha == manifest.end() || !m_sha->is_string() ||
      m_sha->get_ref<const std::string&>() != helper->sha256 || m_size == manifest.end() ||
      !m_size->is_number_integer() || m_size->get<std::int64_t>() < 0 ||
      m_size->get<std::uint64_t>() != helper->size)
    refuse("CPU helper executable identity does not match its manifest");
  return out;
}

// Walks the whole extraction tree. No manifest lists its contents, so entries are judged by their
// links and access rights, not by hash.
void verify_extraction(const std::string& path, const std::string& root) {
  bool directory = false;
  try {
    directory = assert_secure_path(path, root);
  } catch (const core::OsError& e) {
    // A missing folder leaves `directory` false and gets the same refusal as a plain file of that
    // name; other system errors pass through.
    if (!e.not_found()) throw;
  }
  if (!directory) refuse("CPU helper runtime extraction directory is missing");
  std::size_t count = 0;
  // An explicit stack replaces recursion, so deep nesting cannot exhaust the call stack. The entry
  // limit covers the whole tree and is tested before a folder's entries are examined.
  std::vector<std::string> folders{path};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    auto listing = pf::files().list_directory(folder);
    if (!listing.ok()) throw core::OsError(listing.error, folder);
    count += listing.value.size();
    if (count > MAX_EXTRACTION_ENTRIES) refuse("CPU helper runtime extraction tree exceeds its limit");
    for (const auto& entry : listing.value) {
      std::string child = wp::join(folder, entry.name);
      // The check looks at the entry itself: a link or junction is refused, never followed.
      if (assert_secure_path(child, root)) folders.push_back(child);
    }
  }
}

// Each document's path is checked before the document is read, and its contents are checked before
// they name the next path. Reordering these steps would act on unverified data.
std::string resolve_or_throw() {
  const std::string root = installation_root();
  if (root.empty()) refuse("Windows Program Files location is unavailable");
  auto present = pf::files().get_file_attributes(root);  // the entry itself: a dangling link counts
  if (!present.ok()) {
    if (pf::err::not_found(present.error)) refuse(NOT_INSTALLED);
    throw core::OsError(present.error, root);
  }
  assert_secure_path(root, root);

  const std::string pointer_path = wp::join(root, kPointer);
  assert_secure_path(pointer_path, root);
  Json pointer = read_metadata(pointer_path, MAX_POINTER_BYTES);
  if (!pointer.is_object() || !schema_one(pointer) || !pointer.contains("bundle") ||
      !lower_hex64(pointer["bundle"]))
    refuse("CPU helper installation pointer is invalid");
  const std::string bundle_name = pointer["bundle"].get<std::string>();
  const std::string bundle = wp::join(root, bundle_name);

  const std::string manifest_path = wp::join(bundle, kManifest);
  // This walk goes through the bundle folder too, as the manifest's parent, so the bundle needs no
  // separate call.
  assert_secure_path(manifest_path, root);
  Json manifest = read_metadata(manifest_path, MAX_MANIFEST_BYTES);
  std::vector<FileEntry> entries = file_entries(manifest);
  // Closes a chain of equal hashes: folder name, manifest "sha256", the helper's entry and,
  // further down, the hash of the file itself.
  if (manifest["sha256"].get<std::string>() != bundle_name)
    refuse("CPU helper installation directory does not match its identity");

  auto listing = pf::files().list_directory(bundle);
  if (!listing.ok()) throw core::OsError(listing.error, bundle);
  // The listing must equal the manifest's files plus the manifest and the extraction folder,
  // letter case included. An extra file matters as much as a missing one, since a program can load
  // libraries from its own folder.
  std::multiset<std::string> present_names, expected{kManifest, kExtract};
  for (const auto& e : listing.value) present_names.insert(e.name);
  for (const auto& e : entries) expected.insert(e.path);
  if (present_names != expected) refuse("CPU helper bundle contains missing or unreviewed files");

  for (const auto& e : entries) {
    const std::string file = wp::join(bundle, e.path);
    if (assert_secure_path(file, root)) refuse("CPU helper bundle member is not a regular file");
    auto attrs = pf::files().get_file_attributes(file);
    if (!attrs.ok()) throw core::OsError(attrs.error, file);
    // The size comparison is cheap and spares hashing a file that already cannot match.
    if (attrs.value.size != e.size) refuse("CPU helper file size does not match its manifest");
    if (core::protected_files::file_hash(file) != e.sha256)
      refuse("CPU helper file hash does not match its manifest");
  }
  verify_extraction(wp::join(bundle, kExtract), root);
  return wp::join(bundle, HELPER_NAME);
}

}  // namespace

std::string installation_root() {
  std::string pf_dir = core::winexec::known_folder(core::winexec::FOLDERID_ProgramFiles);
  if (pf_dir.empty() || !wp::is_drive_absolute(pf_dir)) return {};
  return wp::join(pf_dir, INSTALL_FOLDER);
}

HelperResolution resolve_helper() {
  HelperResolution out;
  try {
    out.path = resolve_or_throw();
    out.reason = VERIFIED;
  } catch (const std::exception& e) {
    out.path.reset();
    out.reason = e.what();
  } catch (...) {
    // Leaves the reason empty so that the general text below fills it in; an exception with empty
    // text ends there as well.
    out.path.reset();
    out.reason.clear();
  }
  if (!out.path && out.reason.empty()) out.reason = "CPU helper installation could not be verified";
  return out;
}

std::string helper_extraction_dir(std::string_view helper_path) {
  const std::string root = installation_root();
  if (root.empty()) refuse("CPU helper extraction path is unavailable");
  const std::string path(helper_path);
  const std::string folder = wp::parent(path);
  // Tests the shape of the path: exact helper name, a 64-digit hex folder, and that folder
  // directly under the root. It does not hash the helper again, so the path should come fresh from
  // resolve_helper.
  if (!wp::is_drive_absolute(path) || wp::filename(path) != HELPER_NAME || folder.empty() ||
      !wp::iequals(wp::normalize(wp::parent(folder)), wp::normalize(root)) ||
      !lower_hex64(Json(wp::filename(folder))))
    refuse("CPU helper executable is outside its protected installation");
  const std::string extract = wp::join(folder, kExtract);
  try {
    verify_extraction(extract, root);
  } catch (const InstallRefused&) {
    // Refusals keep their own text; other exceptions become InstallRefused below, so a caller has
    // one type to expect.
    throw;
  } catch (const std::exception& e) {
    refuse(*e.what() ? e.what() : "CPU helper installation could not be verified");
  }
  return extract;
}

}  // namespace tavrin::observe::cpu_sensor_install

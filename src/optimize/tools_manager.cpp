/*
 * Keeps a fixed table of external tools, reports which are present, starts them, and installs
 * those whose row has a pinned ZIP address and a SHA-256. An install downloads into a randomly
 * named staging folder beside the target, checks the digest, unpacks there, and renames the
 * unpacked tree into place as its last step, so a failure leaves no half-filled tool folder.
 * Folders are held open by handle during this work and entries are created by single name relative
 * to those handles. The module methods turn the outcome into reports; inner helpers throw, and
 * install_tool and launch convert that into messages.
 */
#include "optimize/tools_manager.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "core/action_results.h"
#include "core/desktop_shell.h"
#include "core/elevation.h"
#include "core/hmac.h"
#include "core/log_hook.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "core/zip_archive.h"
#include "optimize/all_modules.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/locale.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::tools_manager {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;
using core::log_hook::emit;
using core::log_hook::Level;

constexpr const char* kLogger = "tools_manager";

// Folder handles of an install, held without delete sharing so nobody can
// rename or swap them meanwhile; an entry to be renamed or removed is opened
// with DELETE on its own.
constexpr std::uint32_t kFolderAccess = pf::file_access::folder_hold;
constexpr std::uint32_t kFolderShare = pf::file_share::read | pf::file_share::write;
// DELETE is part of the access so that a failed download can be removed through the very handle
// that wrote it, with no second lookup by path.
constexpr std::uint32_t kFileAccess = 0x130116;  // FILE_GENERIC_WRITE | DELETE | SYNCHRONIZE
// Synchronous mode lets the file position advance with each write, which write_all relies on
// because it passes no offset. It also needs the SYNCHRONIZE right in kFileAccess.
constexpr std::uint32_t kFileOptions = pf::nt_option::non_directory_file |
                                       pf::nt_option::synchronous_io_nonalert |
                                       pf::nt_option::open_reparse_point;

std::string tools(std::string_view tail) { return std::string(TOOLS_DIR) + "\\" + std::string(tail); }

// Rows are filled by position, so the order of the values must match the struct. No row carries a
// digest here: the zip rows therefore stop at install_tool's digest check, the rows with a note
// answer with that note, and the wireguard row is turned away because its archive kind is
// "installer".
std::vector<ExternalTool> make_table() {
  std::vector<ExternalTool> t;
  // The address this builds contains "/latest/", which download_verified_archive refuses. Giving
  // such a row a digest is not enough to enable its install; the address must be replaced by one
  // for a fixed release too.
  auto gh = [](const char* project, const char* asset) {
    return std::string("https://github.com/") + project + "/releases/latest/download/" + asset;
  };
  t.push_back({"librehardwaremonitor", "LibreHardwareMonitor",
               "Hardware sensor monitoring \u2014 NATIVE: use /api/sensors instead", true, "/api/sensors",
               gh("LibreHardwareMonitor/LibreHardwareMonitor", "LibreHardwareMonitor.zip"), "zip",
               std::nullopt, tools("LibreHardwareMonitor"),
               tools("LibreHardwareMonitor\\LibreHardwareMonitor.exe"), std::nullopt});
  t.push_back(
      {"crystaldiskinfo", "CrystalDiskInfo",
       "Disk SMART health \u2014 NATIVE: use /api/sensors/drives instead", true, "/api/sensors/drives",
       "https://crystalmark.info/redirect.php?product=CrystalDiskInfoInstaller", std::nullopt, std::nullopt,
       tools("CrystalDiskInfo"), std::nullopt, "Now built-in \u2014 use /api/sensors/drives"});
  t.push_back({"diskspd", "DiskSpd", "Disk benchmarking \u2014 NATIVE: use /api/storage/benchmark instead",
               true, "/api/storage/benchmark", gh("microsoft/diskspd", "DiskSpd.zip"), "zip", std::nullopt,
               tools("diskspd"), tools("diskspd\\amd64\\diskspd.exe"), std::nullopt});
  t.push_back({"ethr", "Ethr", "Network latency testing \u2014 NATIVE: use /api/network/latency instead",
               true, "/api/network/latency", gh("microsoft/ethr", "ethr_windows.zip"), "zip", std::nullopt,
               tools("ethr"), tools("ethr\\ethr.exe"), std::nullopt});
  t.push_back({"ryzenadj", "RyzenAdj", "AMD Ryzen power management tuning", false, std::nullopt,
               gh("FlyGoat/RyzenAdj", "ryzenadj-win64.zip"), "zip", std::nullopt, tools("RyzenAdj"),
               tools("RyzenAdj\\ryzenadj.exe"), std::nullopt});
  t.push_back({"vigembus", "ViGEmBus", "Virtual game controller driver for input remapping", false,
               std::nullopt, "https://github.com/nefarius/ViGEmBus/releases/latest", std::nullopt,
               std::nullopt, std::nullopt, std::nullopt,
               "Download installer from https://github.com/nefarius/ViGEmBus/releases"});
  t.push_back({"hidhide", "HidHide", "Hide physical controllers from games", false, std::nullopt,
               "https://github.com/nefarius/HidHide/releases/latest", std::nullopt, std::nullopt,
               std::nullopt, std::nullopt,
               "Download installer from https://github.com/nefarius/HidHide/releases"});
  t.push_back({"ddu", "Display Driver Uninstaller (DDU)", "Clean GPU driver uninstallation", false,
               std::nullopt, "https://www.guru3d.com/download/display-driver-uninstaller-download/",
               std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               "Download from https://www.guru3d.com/download/display-driver-uninstaller-download/"});
  t.push_back({"gointerruptpolicy", "GoInterruptPolicy", "Set interrupt affinity for USB/PCIe devices", false,
               std::nullopt, "https://github.com/spddl/GoInterruptPolicy/releases/latest", std::nullopt,
               std::nullopt, tools("GoInterruptPolicy"), tools("GoInterruptPolicy\\GoInterruptPolicy.exe"),
               "Download from https://github.com/spddl/GoInterruptPolicy/releases"});
  t.push_back({"wireguard", "WireGuard", "Modern VPN for low-latency network tunneling", false, std::nullopt,
               "https://download.wireguard.com/windows-client/wireguard-installer.exe", "installer",
               std::nullopt, "C:\\Program Files\\WireGuard", "C:\\Program Files\\WireGuard\\wireguard.exe",
               std::nullopt});
  return t;
}

// Any failed attribute query reads as absent, whatever the error was. A folder counts as existing
// just as a file does.
bool exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }

bool is_file(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  return a.ok() && !(a.value.attributes & pf::file_attr::directory);
}

// Falls back to plain lowercasing when the platform cannot fold. Compare only strings that both
// went through here, as is_within and the duplicate check in safe_extract_zip do.
std::string fold(std::string_view s) {
  auto folded = pf::locale().fold_case(s);
  return folded.ok() ? folded.value : core::text::lower(s);
}

// ---- Handle-relative file work ---------------------------------------------------

pf::FileHandle open_entry(const pf::FileHandle& parent, std::string_view name, const std::string& path) {
  // Asking for DELETE fails with a sharing violation while another handle to the same entry is
  // open without delete sharing. Callers must close their own hold from create_folder or folder_in
  // before they come here to rename or remove that entry.
  auto r = pf::files().nt_create_file(parent, name, kFolderAccess | pf::file_access::delete_, 0,
                                      pf::file_share::read | pf::file_share::write | pf::file_share::delete_,
                                      pf::nt_disposition::open, pf::nt_option::folder_open);
  if (!r.ok()) throw core::OsError(r.error, path);
  return std::move(r.value);
}

bool real_folder(const pf::FileHandle& h) {
  // Judges the object already opened rather than its path, so the answer cannot change with a
  // later swap of the name. When the attributes cannot be read the answer is false, which makes
  // remove_tree not descend and folder_in refuse.
  auto tag = pf::files().get_attribute_tag(h);
  return tag.ok() && (tag.value.first & pf::file_attr::directory) &&
         !(tag.value.first & pf::file_attr::reparse_point);
}

// Creates the new folder `name` in the held `parent`; it must not exist yet.
pf::FileHandle create_folder(const pf::FileHandle& parent, std::string_view name, const std::string& path) {
  auto r = pf::files().nt_create_file(parent, name, kFolderAccess, pf::file_attr::directory, kFolderShare,
                                      pf::nt_disposition::create,
                                      pf::nt_option::folder_open | pf::nt_option::directory_file);
  if (!r.ok()) throw core::OsError(r.error, path);
  return std::move(r.value);
}

// Opens the folder `name` in the held `parent`, creating it when missing;
// anything but a real folder (a link, a junction, a file) is refused.
pf::FileHandle folder_in(const pf::FileHandle& parent, std::string_view name, const std::string& path) {
  // With open_if the call succeeds for an existing folder as well as a new one, so the check below
  // on the returned handle is what separates a real folder from a junction that was already there.
  auto r = pf::files().nt_create_file(parent, name, kFolderAccess, pf::file_attr::directory, kFolderShare,
                                      pf::nt_disposition::open_if,
                                      pf::nt_option::folder_open | pf::nt_option::directory_file);
  if (!r.ok()) throw core::OsError(r.error, path);
  if (!real_folder(r.value)) throw core::LinkedFolder(path);
  return std::move(r.value);
}

// Creates the new file `name` in the held `parent`; it must not exist yet.
pf::FileHandle create_file_in(const pf::FileHandle& parent, std::string_view name, const std::string& path) {
  auto r = pf::files().nt_create_file(parent, name, kFileAccess, pf::file_attr::normal, pf::file_share::read,
                                      pf::nt_disposition::create, kFileOptions);
  if (!r.ok()) throw core::OsError(r.error, path);
  return std::move(r.value);
}

void write_all(const pf::FileHandle& h, std::string_view data, const std::string& path) {
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so the loop advances by what was really written. A
  // successful write of zero bytes is raised as an error, since the loop would otherwise never
  // end.
  while (done < data.size()) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, kChunkBytes));
    auto n = pf::files().write_file(h, data.data() + done, chunk);
    if (!n.ok()) throw core::OsError(n.error, path);
    if (n.value == 0) throw core::OsError(pf::err::invalid_function, path, "The write wrote nothing.");
    done += n.value;
  }
}

// Removes the entry `name` of the held `parent` and, for a real folder,
// everything in it; a link is removed itself, never followed. Never throws.
void remove_tree(const pf::FileHandle& parent, const std::string& name, const std::string& path) noexcept {
  try {
    // Everything that can throw sits in this try, because the function is noexcept and runs inside
    // catch blocks where the first error must survive. An entry that cannot be opened is simply
    // left in place.
    pf::FileHandle h = open_entry(parent, name, path);
    // Children go first, since Windows deletes a folder only when it is empty. Each recursive call
    // closes its handle on return, which completes that child's deletion before this folder is
    // marked.
    if (real_folder(h)) {
      // The names are listed by path, but each child is opened relative to the held handle, so
      // removal stays inside the folder that was opened even if the path now leads elsewhere.
      auto listing = pf::files().list_directory(path);
      if (listing.ok())
        for (const auto& entry : listing.value) remove_tree(h, entry.name, wp::join(path, entry.name));
    }
    (void)pf::files().set_disposition_information(h, true);
  } catch (...) {
  }
}

// "https://host/..." with a host; the path and what follows it.
struct Address {
  bool https = false;
  std::string host;
  std::string path;
};

// Splits an address just far enough for the HTTPS and "/latest/" checks. Text without "://" comes
// back with https false and an empty host, which both callers refuse.
Address parse_address(std::string_view url) {
  Address a;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return a;
  a.https = core::text::lower(url.substr(0, scheme_end)) == "https";
  std::string_view rest = url.substr(scheme_end + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view netloc = rest.substr(0, end);
  // User information ends at the last "@", so for "u@h:443" the "u@" is dropped here and the port
  // below, leaving "h" as the host.
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  std::string_view host = netloc;
  // A bracketed IPv6 host contains colons itself, so it is cut after "]" instead of at the first
  // colon: "[::1]:443" gives "[::1]".
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  a.host = std::string(host);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    // The query and fragment are cut off, so a "/latest/" that appears only after "?" or "#" does
    // not count as part of the path.
    a.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  return a;
}

// ---- ZIP reading ------------------------------------------------------------------

struct Member {
  // Position in the archive's entry list, kept so the write pass can read the same entry that the
  // checking pass accepted.
  std::uint64_t index = 0;
  std::vector<std::string> parts;  // below the root
  bool directory = false;
  std::uint64_t size = 0;
};

// The member's components below the root: separators of either kind, "."
// dropped and ".." taken back; nothing when a ".." climbs above the root.
std::optional<std::vector<std::string>> components(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes name.size() so that the piece after the last separator is handled too;
  // start then becomes size + 1 and the loop ends. "a/./b\..\c" gives a, c, while "a/../../x"
  // fails at the second "..". A name such as "./" gives an empty list, meaning the root itself.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

// ---- Table and checks ----------------------------------------------------------------

const std::vector<ExternalTool>& TOOLS() {
  // Built once on first use, which C++ makes safe across threads, and constant afterwards. The
  // pointers find_tool hands out therefore stay valid for the life of the program.
  static const std::vector<ExternalTool> table = make_table();
  return table;
}

const ExternalTool* find_tool(std::string_view key) {
  for (const ExternalTool& t : TOOLS())
    if (t.key == key) return &t;
  return nullptr;
}

// The executable decides when the row names one, so a leftover folder without it counts as not
// installed. A row with only a folder is judged by that folder, and one with neither, or an
// unknown key, gives no answer, which status shows as null.
std::optional<bool> tool_installed(std::string_view key) {
  const ExternalTool* t = find_tool(key);
  if (!t) return std::nullopt;
  if (t->exe) return exists(*t->exe);
  if (t->install_path) return exists(*t->install_path);
  return std::nullopt;
}

// Checks the form only: 64 hex digits in either case. Upper case is fine because
// download_verified_archive lowercases the expected value before comparing.
bool is_sha256(std::string_view value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// True for the root itself and for anything below it, ignoring case. A path that cannot be made
// absolute gives false, so callers refuse it.
bool is_within(std::string_view path, std::string_view root) {
  try {
    const std::string p = fold(core::safe_write::absolute_path(path));
    // Trailing backslashes are dropped so that both spellings of a root compare equal, but a drive
    // root such as "c:\" has three characters and keeps its own.
    std::string r = fold(core::safe_write::absolute_path(root));
    while (r.size() > 3 && r.back() == '\\') r.pop_back();
    if (p == r) return true;
    // The separator belongs to the prefix so that only whole components match: with root
    // "c:\tools", "c:\tools\x" is inside and "c:\tools2\x" is not.
    const std::string prefix = r.back() == '\\' ? r : r + "\\";
    return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The sentence of a download that the Http facility ended with an error.
std::string download_failure(const pf::HttpResult& r) {
  // The too_large case can come from the declared length or from the bytes received, as the
  // request sets both limits. Outcomes without a sentence of their own are reported by name.
  switch (r.outcome) {
    case pf::HttpOutcome::scheme_not_allowed:
      return "tool download redirected away from HTTPS";
    case pf::HttpOutcome::too_large:
      return "tool download exceeds the safe size limit";
    case pf::HttpOutcome::too_many_redirects:
      return "tool download failed: too many redirects";
    case pf::HttpOutcome::transport:
      return "tool download failed: WinHTTP error " + std::to_string(r.error);
    default:
      return std::string("tool download failed: ") + pf::outcome_name(r.outcome);
  }
}

}  // namespace

// Streams the address into a new file at destination while hashing it, and returns normally only
// if the digest matched and the data was flushed. On failure after the file was created, the file
// is deleted and the error rethrown. The destination must not exist yet and its folder must.
void download_verified_archive(const std::string& url, const std::string& destination,
                               const std::string& expected_sha256) {
  const Address first = parse_address(url);
  if (!first.https || first.host.empty()) throw std::runtime_error("tool download URL must use HTTPS");
  // Content behind a "/latest/" address changes with each release, so a fixed digest could not
  // keep matching it. Only the starting address is tested here; redirects are checked for HTTPS in
  // on_head.
  if (core::text::lower(first.path).find("/latest/") != std::string::npos)
    throw std::runtime_error("tool download URL must be version-pinned, not /latest/");

  const std::string folder = wp::parent(destination);
  // Holding the folder for the whole download ties the file to the folder that was opened, since
  // the file is created relative to this handle.
  core::safe_write::HeldDirectory held = core::safe_write::held_directory(folder);
  const std::string name = wp::filename(destination);
  pf::FileHandle file = create_file_in(held.handle(), name, destination);
  bool keep = false;
  try {
    auto hash = pf::crypto().create_hash(false, {});
    if (!hash.ok()) throw std::runtime_error("SHA-256 is unavailable");
    // A refusal inside a callback ends the exchange; it is raised here after.
    std::exception_ptr refusal;
    pf::HttpRequest request;
    request.url = url;
    request.user_agent = kUserAgent;
    request.follow_redirects = true;
    request.connect_timeout_ms = 10000;
    request.send_timeout_ms = 60000;
    request.receive_timeout_ms = 60000;
    request.max_bytes = MAX_DOWNLOAD_BYTES;
    // A reply that announces too large a body is refused before any of it is read; max_bytes
    // covers bodies whose length was not announced.
    request.refuse_large_content_length = true;
    request.read_size = kChunkBytes;
    request.on_head = [&](const pf::HttpHead& head) {
      // The status is looked at before any body arrives, so an error page is never written to the
      // file or hashed.
      if (head.status >= 400) {
        refusal = std::make_exception_ptr(
            std::runtime_error("tool download failed: HTTP " + std::to_string(head.status)));
        return false;
      }
      // The address that finally answered is parsed again, because redirects are followed and the
      // check on the starting address says nothing about where they led.
      const Address final_address = parse_address(head.final_url);
      if (!final_address.https || final_address.host.empty()) {
        refusal = std::make_exception_ptr(std::runtime_error("tool download redirected away from HTTPS"));
        return false;
      }
      return true;
    };
    request.on_body = [&](std::string_view chunk) {
      try {
        // Hashing and writing the same chunk in one pass means the digest covers exactly the bytes
        // sent to the file, without reading it back.
        if (hash.value->hash_data(chunk.data(), chunk.size()) != pf::err::success)
          throw std::runtime_error("SHA-256 failed");
        write_all(file, chunk, destination);
        return true;
      } catch (...) {
        refusal = std::current_exception();
        return false;
      }
    };
    const pf::HttpResult result = pf::http().send(request);
    // Must come before the test of the result: a callback that returned false also ends the
    // exchange without success, and the general sentence would hide the specific reason.
    if (refusal) std::rethrow_exception(refusal);
    if (!result.ok()) throw std::runtime_error(download_failure(result));
    if (result.bytes == 0) throw std::runtime_error("tool download was empty");
    pf::Sha256Digest digest{};
    if (hash.value->finish_hash(digest) != pf::err::success) throw std::runtime_error("SHA-256 failed");
    // Both sides are lowercase hex at this point, so a digest written in capitals in the table
    // still matches.
    if (!core::constant_time_equals(pf::to_hex(digest), core::text::lower(expected_sha256)))
      throw std::runtime_error("tool SHA-256 did not match the reviewed release");
    // A write error that surfaces only when buffers reach the disk still fails the download here,
    // before keep is set.
    if (pf::files().flush_file_buffers(file) != pf::err::success)
      throw std::runtime_error("tool download could not be saved");
    keep = true;
  } catch (...) {
    // Marks the open file for deletion; it disappears when the handle closes as the exception
    // leaves the function.
    if (!keep) (void)pf::files().set_disposition_information(file, true);
    throw;
  }
}

// Works in two passes: the first checks the whole entry list and writes nothing, the second
// creates the tree and unpacks. The destination must not exist, while its parent must. If the
// second pass fails, the new tree is removed and the error rethrown.
void safe_extract_zip(const std::string& archive_path, const std::string& destination) {
  namespace zip = core::zip_archive;
  const std::string bytes = core::safe_delete::read_file_within(archive_path, wp::parent(archive_path),
                                                                std::nullopt, MAX_DOWNLOAD_BYTES);
  const std::optional<zip::Archive> archive = zip::Archive::open(bytes);
  if (!archive) throw std::runtime_error("archive could not be read");
  const std::vector<zip::Entry>& entries = archive->entries();
  if (entries.empty()) throw std::runtime_error("archive is empty");
  if (entries.size() > MAX_ARCHIVE_MEMBERS) throw std::runtime_error("archive contains too many files");

  std::vector<Member> members;
  // Folded target paths seen so far. "A/x" and "a\x" both become "\a\x" and clash, as they would
  // name one file on a file system that ignores case.
  std::set<std::string> targets;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& st = entries[i];
    const std::string& name = st.name;
    // Tested on the raw name because components() skips empty pieces: "/x" would otherwise quietly
    // become "x".
    if (name.empty() || name.find('\0') != std::string::npos || name.front() == '/' || name.front() == '\\')
      throw std::runtime_error("archive contains an unsafe path");
    // A colon marks a drive ("C:x") or an NTFS alternate stream ("file:stream"), and neither is a
    // plain name below the destination.
    if (name.find(':') != std::string::npos)
      throw std::runtime_error("archive contains an absolute or alternate-stream path");
    if (st.encrypted()) throw std::runtime_error("encrypted archives are not supported");
    if (st.symbolic_link()) throw std::runtime_error("archive contains a symbolic link");

    Member m;
    m.index = i;
    m.directory = st.directory();
    m.size = st.uncompressed_size;
    const std::uint64_t compressed = st.compressed_size;
    if (!m.directory) {
      // Adds up the declared sizes, so an archive that admits to being too large is refused before
      // anything is created. Members that hold more than they declare are caught while reading.
      total += m.size;
      if (total > MAX_ARCHIVE_UNCOMPRESSED_BYTES)
        throw std::runtime_error("archive expands beyond the safe size limit");
      if (compressed != 0 && m.size > compressed * MAX_COMPRESSION_RATIO)
        throw std::runtime_error("archive has an unsafe compression ratio");
    }
    auto parts = components(name);
    if (!parts) throw std::runtime_error("archive member escapes the install directory");
    // An empty list means the destination itself. A folder entry may say that, but a file needs a
    // last component, and the write pass relies on this when it takes parts.size() - 1 and
    // parts.back().
    if (parts->empty() && !m.directory) throw std::runtime_error("archive contains an invalid path");
    std::string key;
    for (const std::string& p : *parts) key += "\\" + fold(p);
    if (!key.empty() && !targets.insert(key).second)
      throw std::runtime_error("archive contains duplicate output paths");
    m.parts = std::move(*parts);
    members.push_back(std::move(m));
  }

  // Every member passed: write, each entry created by its single name in a
  // held folder of the new tree.
  core::safe_write::HeldDirectory parent = core::safe_write::held_directory(wp::parent(destination));
  // Holds each folder below the root open until the function ends, so none can be renamed or
  // swapped between two members. It also saves reopening a folder shared by several files.
  std::map<std::string, pf::FileHandle> folders;  // folded relative path -> held folder
  pf::FileHandle root = create_folder(parent.handle(), wp::filename(destination), destination);
  // Walks down the first depth components, opening or creating each in the one above. For parts a,
  // b, c.txt and depth 2 it visits "\a" and then "\a\b" and returns the latter. Keeping a pointer
  // and returning a reference is sound because std::map does not move its elements when others are
  // added.
  auto folder_of = [&](const std::vector<std::string>& parts, std::size_t depth) -> const pf::FileHandle& {
    const pf::FileHandle* at = &root;
    std::string key;
    std::string path = destination;
    for (std::size_t i = 0; i < depth; ++i) {
      key += "\\" + fold(parts[i]);
      path = wp::join(path, parts[i]);
      auto it = folders.find(key);
      if (it == folders.end()) it = folders.emplace(key, folder_in(*at, parts[i], path)).first;
      at = &it->second;
    }
    return *at;
  };
  // A member whose data turns out unreadable takes the new tree with it.
  try {
    for (const Member& m : members) {
      if (m.directory) {
        // Called only for its effect of creating the folder and any missing parents, so empty
        // folders in the archive also appear. An entry for the root itself has depth 0 and creates
        // nothing.
        folder_of(m.parts, m.parts.size());
        continue;
      }
      const pf::FileHandle& dir = folder_of(m.parts, m.parts.size() - 1);
      std::string path = destination;
      for (const std::string& p : m.parts) path = wp::join(path, p);
      pf::FileHandle out = create_file_in(dir, m.parts.back(), path);
      // Carries a write error out of the read callback, so it is reported as itself and not as an
      // unreadable member.
      std::exception_ptr failed;
      const zip::ReadOutcome r = archive->read(entries[m.index], kChunkBytes, [&](std::string_view block) {
        try {
          write_all(out, block, path);
          return true;
        } catch (...) {
          failed = std::current_exception();
          return false;
        }
      });
      if (failed) std::rethrow_exception(failed);
      // A member that holds more than it declares is not trusted.
      if (r == zip::ReadOutcome::too_large)
        throw std::runtime_error("archive expands beyond the safe size limit");
      if (r != zip::ReadOutcome::ok) throw std::runtime_error("archive member could not be read");
    }
  } catch (...) {
    // The held folders do not share delete access, so they must be closed before remove_tree can
    // open them for deletion. The output file was already closed when the exception left the try
    // block.
    folders.clear();
    root = pf::FileHandle();
    remove_tree(parent.handle(), wp::filename(destination), destination);
    throw;
  }
}

core::StepReport download_tool(const std::string& key) {
  const ExternalTool* t = find_tool(key);
  if (!t) return {false, "Unknown tool: " + key};
  return install_tool(*t);
}

// Refusals that need no download come first and return a plain message; work that touches the disk
// follows inside the try. Success means the verified tree now stands at the install path, or that
// the tool was there already.
core::StepReport install_tool(const ExternalTool& row) {
  const ExternalTool* t = &row;
  const std::string& key = row.key;
  if (t->note) return {false, "Manual download: " + *t->note};
  if (!t->install_path) return {false, "No install path defined"};
  if (t->archive != "zip")
    return {false, "Automatic installation only supports reviewed ZIP releases; use the vendor's installer."};
  if (!t->sha256 || !is_sha256(*t->sha256))
    return {false,
            "Automatic download is disabled until Tavrin ships a version-pinned URL and reviewed SHA-256 for "
            "this tool."};
  if (t->url.empty()) return {false, "No verified download URL is configured"};
  const std::string& install = *t->install_path;
  // Keeps a row from installing outside TOOLS_DIR, which matters because the install path decides
  // where folders are created and renamed.
  if (!is_within(install, TOOLS_DIR))
    return {false, "Tool install path is outside Tavrin's trusted tools directory"};
  // With an executable in the row, only that file proves the tool is installed. A folder without
  // it falls through to the refusal below, so files of unknown origin are not overwritten.
  if (t->exe ? exists(*t->exe) : exists(install)) return {true, t->name + " is already installed"};
  if (exists(install))
    return {false, "Refusing to overwrite existing files at " + install +
                       ". Remove the incomplete tool folder manually, then retry."};

  const std::string parent_path = wp::parent(install);
  std::string staging_name;
  // Declared outside the try so that the catch block can still remove the staging folder through
  // the same held parent.
  std::optional<core::safe_write::HeldDirectory> parent;
  try {
    core::safe_write::make_directory(parent_path);
    parent = core::safe_write::held_directory(parent_path);
    std::uint8_t random[8];
    if (pf::random().gen_random(random, sizeof random) != pf::err::success)
      throw std::runtime_error("no random name for the staging folder");
    // Eight random bytes give 16 hex digits, so two installs at once do not meet in one folder;
    // create_folder would refuse a name that is already taken.
    staging_name = std::string(kStagingPrefix) +
                   pf::to_hex(std::string_view(reinterpret_cast<char*>(random), sizeof random));
    const std::string staging = wp::join(parent_path, staging_name);
    {
      // The inner scope matters: this handle does not share delete access, so it must close before
      // remove_tree can delete the staging folder. An exception closes it as well, before the
      // catch block runs.
      pf::FileHandle staging_handle = create_folder(parent->handle(), staging_name, staging);
      download_verified_archive(t->url, wp::join(staging, "release.zip"), *t->sha256);
      const std::string extracted = wp::join(staging, "extracted");
      safe_extract_zip(wp::join(staging, "release.zip"), extracted);
      if (!t->exe) throw std::runtime_error("tool manifest has no expected executable");
      if (!is_within(*t->exe, install))
        throw std::runtime_error("tool manifest executable is outside its install directory");
      // Takes the part of the executable's path below the install folder. With install
      // "C:\T\diskspd" (12 characters) the first 13 are dropped, leaving "amd64\diskspd.exe". The
      // min keeps substr from throwing when the two paths are equal.
      const std::string relative = t->exe->substr(std::min(t->exe->size(), install.size() + 1));
      if (!is_file(wp::join(extracted, relative)))
        throw std::runtime_error("verified archive did not contain the expected executable");
      if (exists(install))
        throw std::runtime_error("tool destination appeared while the release was being verified");
      // Opened with DELETE access, which a rename needs on Windows. The type is checked on this
      // same handle, so what gets renamed is the folder that was checked.
      pf::FileHandle tree = open_entry(staging_handle, "extracted", extracted);
      if (!real_folder(tree)) throw core::LinkedFolder(extracted);
      // Staging and target share one parent, so this is a rename within one folder and not a copy.
      // Replacement is off: a target created after the check above makes the call fail, and the
      // two codes below report it as such.
      const pf::WinError rc =
          pf::files().set_rename_information(tree, false, &parent->handle(), wp::filename(install));
      if (rc == pf::err::already_exists || rc == pf::err::file_exists)
        throw std::runtime_error("tool destination appeared while the release was being verified");
      if (rc != pf::err::success) throw core::OsError(rc, install);
    }
    // The tree has moved out by now, so what remains in staging is the downloaded archive. Cleanup
    // errors are ignored and do not turn a finished install into a failure.
    remove_tree(parent->handle(), staging_name, wp::join(parent_path, staging_name));
    return {true, t->name + " installed to " + install};
  } catch (const std::exception& e) {
    if (parent && !staging_name.empty())
      remove_tree(parent->handle(), staging_name, wp::join(parent_path, staging_name));
    emit(Level::error, kLogger, "Download failed for " + key + ": " + e.what());
    return {false, e.what()};
  }
}

// ---- The module ---------------------------------------------------------------------

std::string ToolsManagerModule::name() const { return "Tools Manager"; }
std::string ToolsManagerModule::description() const {
  return "Download and manage external optimization tools";
}
std::string ToolsManagerModule::icon() const { return ""; }

// A tool for which presence cannot be told gets null, while a check that throws gives false, so
// one bad row does not spoil the whole answer.
Json ToolsManagerModule::status() {
  Json rows = Json::object();
  for (const ExternalTool& t : TOOLS()) {
    std::optional<bool> installed;
    try {
      installed = tool_installed(t.key);
    } catch (const std::exception&) {
      installed = false;
    }
    rows[t.key] = Json{{"name", t.name},
                       {"desc", t.desc},
                       {"installed", installed ? Json(*installed) : Json(nullptr)},
                       {"note", t.note ? Json(*t.note) : Json(nullptr)},
                       {"exe", t.exe ? Json(*t.exe) : Json(nullptr)},
                       {"auto_install_available", t.archive == "zip" && t.sha256 && is_sha256(*t.sha256)}};
  }
  return Json{{"tools", rows}};
}

core::StepReport ToolsManagerModule::apply(const Json& raw) {
  // Null, false, 0, an empty string, an empty list and an empty object all count as no settings
  // and lead to "No tools selected". Other values that are not objects, such as true or a filled
  // list, are refused below.
  const bool empty = raw.is_null() || ((raw.is_object() || raw.is_array()) && raw.empty()) ||
                     (raw.is_boolean() && !raw.get<bool>()) ||
                     (raw.is_string() && raw.get_ref<const std::string&>().empty()) ||
                     (raw.is_number() && raw == Json(0));
  const Json settings = empty ? Json::object() : raw;
  if (!settings.is_object()) return {false, "Tool settings must be an object."};
  // The contains test is required: indexing a constant JSON object with a missing key is undefined
  // in nlohmann::json. A key that is present but null is not a list and gets the error below.
  const Json install = settings.contains("install") ? settings["install"] : Json::array();
  if (!install.is_array()) return {false, "Tools to install must be a list."};
  if (install.empty()) return {true, "No tools selected"};
  std::vector<std::string> lines;
  bool ok = true;
  // A failure does not stop the loop. Each entry gets its own line, and ok stays false once any
  // entry failed, so the overall result can be a failure although some tools were installed.
  for (const Json& entry : install) {
    if (!entry.is_string()) {
      lines.push_back(core::tagged(core::Outcome::failed, "Unknown tool: " + entry.dump()));
      ok = false;
      continue;
    }
    const std::string key = entry.get<std::string>();
    core::StepReport r = download_tool(key);
    const ExternalTool* t = find_tool(key);
    // An unknown key has no display name and stands for itself, as in "foo: Unknown tool: foo".
    lines.push_back(core::tagged(r.ok ? core::Outcome::applied : core::Outcome::failed,
                                 (t ? t->name : key) + ": " + r.message));
    ok = ok && r.ok;
  }
  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) message += (i ? "\n" : "") + lines[i];
  return {ok, message};
}

// Starts the tool without waiting for it: success says that the start was accepted, not that the
// tool kept running. Which of two ways is used depends on whether this process is elevated.
core::StepReport ToolsManagerModule::launch(const std::string& key) {
  const ExternalTool* t = find_tool(key);
  if (!t || !t->exe) return {false, "Cannot launch this tool from here"};
  const std::string& exe = *t->exe;
  if (!exists(exe)) return {false, "Not installed: " + exe};
  try {
    if (core::is_admin()) {
      // The tool must not inherit administrator rights: the desktop shell
      // starts it as the signed-in user.
      using core::desktop_shell::Handoff;
      const core::desktop_shell::HandoffResult r = core::desktop_shell::hand_to_shell(exe);
      // With no desktop shell to hand over to, the launch is refused instead of falling through to
      // create_process below, which would pass on the administrator token. Other handoff errors
      // are thrown and become the general failure message.
      if (r.outcome == Handoff::no_shell_program || r.outcome == Handoff::no_shell_running) {
        emit(Level::warning, kLogger,
             "tools_manager: REFUSED to launch '" + key +
                 "' \u2014 running elevated and explorer.exe is unavailable, so the tool cannot be "
                 "de-elevated");
        return {false,
                "Refused to launch " + t->name +
                    ": Tavrin is running as administrator and cannot hand the launch to the desktop shell, "
                    "so the tool would inherit administrator rights. Start it yourself from " +
                    exe + "."};
      }
      if (r.outcome != Handoff::started) throw core::OsError(r.error, exe);
      emit(Level::info, kLogger, "tools_manager: launched '" + key + "' de-elevated via the shell");
      return {true, "Launched " + t->name + " (as your normal user, not as administrator)"};
    }
    // Reached only when this process is not elevated, so a child that inherits its token gains no
    // administrator rights.
    pf::ProcessStartInfo info;
    info.application_name = exe;
    info.command_line = pf::build_command_line({exe});
    info.environment = core::winexec::pinned_child_env();
    info.creation_flags = core::winexec::CREATE_NO_WINDOW;
    auto started = pf::processes().create_process(info);
    if (!started.ok()) throw core::OsError(started.error, exe);
    return {true, "Launched " + t->name};
  } catch (const std::exception& e) {
    emit(Level::warning, kLogger, "tools_manager: launch of '" + key + "' failed: " + e.what());
    return {false, "Could not launch " + t->name + ": " + e.what()};
  }
}

std::optional<std::vector<std::string>> ToolsManagerModule::option_keys() const {
  // Must stay in step with apply, which reads this one key and ignores others.
  return std::vector<std::string>{"install"};
}

void build_module() { ALL_MODULES.add(kModuleKey, std::make_shared<ToolsManagerModule>()); }

}  // namespace tavrin::optimize::tools_manager

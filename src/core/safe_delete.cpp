/*
 * Removes or reads one file only after open handles have shown where it really lies. Both calls
 * resolve the folder and its root as text, open and keep them, then open the file and compare the
 * parent of its real path with the folder's. The folder handles must stay open until the file work
 * ends, because they stop the checked folders from being swapped. Removal answers failures as a
 * reason text; reading throws them.
 */
#include "core/safe_delete.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/file_commit.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::safe_delete {

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

// Listing access matters here: Windows leaves a handle with attribute access alone out of its
// sharing checks, so withholding delete sharing would then hold nobody back.
constexpr std::uint32_t kFolderAccess = pf::file_access::list_directory | pf::file_access::read_attributes;
constexpr std::uint32_t kShareNoDelete = pf::file_share::read | pf::file_share::write;
constexpr std::size_t kChunk = 1048576;  // the most one read asks for
constexpr std::size_t kFirstGrowth = 4096;

using text::lower;

std::string code_text(std::string_view what, pf::WinError code) {
  return std::string(what) + " (" + std::to_string(code) + ")";
}

// Components of `p` below its root.
std::vector<std::string> parts_of(const std::string& p) { return wp::components(p); }

// `directory` relative to `root`, as the two absolute forms give it; nullopt
// when there is no such path (another drive or share).
std::optional<std::string> relative(const std::string& directory, const std::string& root) {
  // With root C:\Data, the folder C:\data\a\b gives a\b, the root itself gives ".", and C:\Other
  // gives ..\Other, which place_of refuses.
  if (lower(wp::root(directory)) != lower(wp::root(root))) return std::nullopt;
  std::vector<std::string> d = parts_of(directory), r = parts_of(root);
  std::size_t common = 0;
  while (common < d.size() && common < r.size() && lower(d[common]) == lower(r[common])) ++common;
  std::string rel;
  auto add = [&rel](const std::string& c) { rel = rel.empty() ? c : rel + "\\" + c; };
  for (std::size_t i = common; i < r.size(); ++i) add("..");
  for (std::size_t i = common; i < d.size(); ++i) add(d[i]);
  return rel.empty() ? std::string(".") : rel;
}

// Thrown by the folder open and the real-path query with the Win32 code.
struct OsFailure {
  pf::WinError code;
};

// The path comes from the open handle, so links followed on the way to the object are already
// resolved in it.
std::string real_path_of(const pf::FileHandle& h) {
  auto r = pf::files().get_final_path_name(h, pf::final_path::normalized);
  if (!r.ok()) throw OsFailure{r.error};
  return real_form(r.value);
}

std::uint32_t attributes_of(const pf::FileHandle& h) {
  auto r = pf::files().get_file_information(h);
  if (!r.ok()) throw OsFailure{r.error};
  return r.value.attributes;
}

// Opens a folder on its own entry, without delete sharing; refuses a link.
pf::FileHandle open_folder(const std::string& path) {
  // Backup semantics is what lets CreateFile open a folder. The reparse flag covers just the last
  // name of the path; links higher up are still followed, and verified_folders finds those between
  // root and folder by comparing real paths.
  auto r =
      pf::files().create_file(path, kFolderAccess, kShareNoDelete, nullptr, pf::disposition::open_existing,
                              pf::file_flag::backup_semantics | pf::file_flag::open_reparse_point);
  if (!r.ok()) throw OsFailure{r.error};
  const std::uint32_t a = attributes_of(r.value);
  if ((a & pf::file_attr::reparse_point) || !(a & pf::file_attr::directory))
    throw PermissionDenied("the folder is a link or junction");
  return std::move(r.value);
}

bool plain_file(std::uint32_t a) { return !(a & (pf::file_attr::directory | pf::file_attr::reparse_point)); }

// Opens root (and directory) into `held` and answers the folder's real form.
std::string verified_folders(const std::string& directory, const std::string& root, const std::string& rel,
                             std::vector<pf::FileHandle>& held) {
  held.push_back(open_folder(root));
  const std::string root_real = real_path_of(held.back());
  if (rel == ".") return root_real;
  held.push_back(open_folder(directory));
  const std::string folder_real = real_path_of(held.back());
  // With root c:\data and rel a\b, a junction at a leading to d:\x gives d:\x\b instead of
  // c:\data\a\b. The root's own real path is the base, so a link above the root causes no
  // mismatch.
  if (folder_real != lower(wp::normalize(wp::join(root_real, rel))))
    throw PermissionDenied("a folder on the way is a link or junction");
  return folder_real;
}

struct Place {
  std::string directory, root, rel;
};

// Absolute forms and the relative path; PermissionDenied when the folder is not under its root.
Place place_of(std::string_view directory, std::optional<std::string_view> root) {
  Place p;
  try {
    p.directory = safe_write::absolute_path(directory);
    // Without a root the folder is its own root, so rel becomes "." and one folder handle is
    // enough.
    p.root = root ? safe_write::absolute_path(*root) : p.directory;
  } catch (const std::invalid_argument&) {
    throw PermissionDenied("the folder is not under its root");
  }
  auto rel = relative(p.directory, p.root);
  if (!rel || rel->starts_with("..") || wp::is_absolute(*rel))
    throw PermissionDenied("the folder is not under its root");
  p.rel = *rel;
  return p;
}

// The file closes before its folders, and the folders deepest first, so the file is not left open
// without their hold.
void close_all(pf::FileHandle& file, std::vector<pf::FileHandle>& held) noexcept {
  file.close();
  while (!held.empty()) {
    held.back().close();
    held.pop_back();
  }
}

}  // namespace

std::string real_form(std::string_view final_path) { return lower(wp::strip_long_prefix(final_path)); }

RemoveResult remove_file_within(std::string_view path, std::string_view directory,
                                std::optional<std::string_view> root) noexcept {
  pf::FileHandle file;
  std::vector<pf::FileHandle> held;
  RemoveResult out;
  try {
    Place place;
    try {
      place = place_of(directory, root);
    } catch (const PermissionDenied& e) {
      return RemoveResult{false, e.what()};
    }
    std::string folder_real;
    try {
      folder_real = verified_folders(place.directory, place.root, place.rel, held);
    } catch (const PermissionDenied& e) {
      close_all(file, held);
      return RemoveResult{false, e.what()};
    } catch (const OsFailure& e) {
      close_all(file, held);
      return RemoveResult{false, code_text("the folder could not be opened", e.code)};
    }
    const std::string target = safe_write::absolute_path(path);
    // Delete access is what the disposition call below needs. Full sharing lets the open succeed
    // beside other programs' handles if those share deletion too. The reparse flag opens a link
    // itself, not its target, so the attribute test can refuse it.
    auto r = pf::files().create_file(target, pf::file_access::delete_ | pf::file_access::read_attributes,
                                     pf::file_share::all, nullptr, pf::disposition::open_existing,
                                     pf::file_flag::open_reparse_point);
    if (!r.ok()) {
      close_all(file, held);
      // This reason carries no code, so a caller can tell a file already gone from a failed
      // removal.
      if (pf::err::not_found(r.error)) return RemoveResult{false, "missing"};
      return RemoveResult{false, code_text("the file could not be opened", r.error)};
    }
    file = std::move(r.value);
    try {
      if (!plain_file(attributes_of(file))) {
        out = RemoveResult{false, "not a plain file"};
      } else if (lower(wp::parent(real_path_of(file))) != folder_real) {
        out = RemoveResult{false, "the file is not directly inside its folder"};
      } else {
        // The mark is set on the verified handle, not on a path, so it hits the very object that
        // was checked. The file goes once its handles are closed.
        pf::WinError rc = pf::files().set_disposition_information(file, true);
        out = rc == pf::err::success ? RemoveResult{true, ""}
                                     : RemoveResult{false, code_text("the file could not be removed", rc)};
      }
    } catch (const OsFailure& e) {
      out = RemoveResult{false, code_text("the file could not be removed", e.code)};
    }
  } catch (const std::exception& e) {
    out = RemoveResult{false, std::string("deletion could not be verified: ") + e.what()};
  } catch (...) {
    out = RemoveResult{false, "deletion could not be verified: unknown error"};
  }
  close_all(file, held);
  return out;
}

std::string read_file_within(std::string_view path, std::string_view directory,
                             std::optional<std::string_view> root, std::size_t limit,
                             pf::FileInformation* read_through) {
  pf::FileHandle file;
  std::vector<pf::FileHandle> held;
  // Closes everything on return and on each throw below. It is declared after both variables, so
  // it runs while they still exist.
  struct Closer {
    pf::FileHandle& f;
    std::vector<pf::FileHandle>& h;
    ~Closer() { close_all(f, h); }
  } closer{file, held};

  const Place place = place_of(directory, root);
  std::string folder_real;
  try {
    folder_real = verified_folders(place.directory, place.root, place.rel, held);
  } catch (const OsFailure& e) {
    throw PermissionDenied(code_text("the file could not be opened", e.code));
  }
  const std::string target = safe_write::absolute_path(path);
  // Sharing reads alone makes the open fail while another program has the file open for writing.
  auto r = pf::files().create_file(target, pf::file_access::generic_read | pf::file_access::read_attributes,
                                   pf::file_share::read, nullptr, pf::disposition::open_existing,
                                   pf::file_flag::open_reparse_point);
  if (!r.ok()) throw PermissionDenied(code_text("the file could not be opened", r.error));
  file = std::move(r.value);
  std::uint64_t size_seen = 0;
  try {
    auto info = pf::files().get_file_information(file);
    if (!info.ok()) throw OsFailure{info.error};
    if (!plain_file(info.value.attributes)) throw PermissionDenied("not a plain file");
    // Filled before the location check, so it has meaning only when the call returns.
    if (read_through) *read_through = info.value;
    size_seen = info.value.size;
    if (lower(wp::parent(real_path_of(file))) != folder_real)
      throw PermissionDenied("the file is not directly inside its folder");
  } catch (const OsFailure& e) {
    throw OsError(e.code, target);
  }
  // Read straight into the answer, sized for the file as it was opened and one
  // byte more, so a file of that size ends in the first read; a file that grows
  // while it is read is read on in larger steps. Never more than one byte past
  // `limit` is read: that byte tells a file larger than expected.
  const std::size_t most = limit < SIZE_MAX ? limit + 1 : limit;
  // For a size of 10000 the buffer holds 10001 bytes: once 10000 are read, the next read asks for
  // one byte, gets 0 and ends the loop.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(size_seen, limit)) + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == out.size()) {
      if (out.size() >= most) break;
      // The buffer doubles, in steps of 4096 to 1048576 bytes: a file seen as empty starts with 1
      // byte, then grows to 4097 and 8194.
      out.resize(std::min(most, out.size() + std::clamp(out.size(), kFirstGrowth, kChunk)));
    }
    const std::size_t room = std::min(out.size() - filled, kChunk);
    auto n = pf::files().read_file(file, out.data() + filled, static_cast<std::uint32_t>(room));
    if (!n.ok()) throw OsError(n.error, target);
    if (n.value == 0) break;
    filled += n.value;
    // With a limit of 10 and a file of 20 bytes, the buffer has 11 bytes and the call throws once
    // 11 are filled; shortened content is not returned.
    if (filled > limit) throw std::invalid_argument("the file is larger than expected");
  }
  out.resize(filled);
  return out;
}

HeldFolder held_folder(std::string_view path) {
  std::string p;
  try {
    p = safe_write::absolute_path(path);
  } catch (const std::invalid_argument&) {
    throw PermissionDenied(code_text("the folder could not be opened", pf::err::invalid_name));
  }
  // Without the reparse flag, unlike open_folder, links are followed, and both the handle and the
  // real path belong to the folder they lead to.
  auto r = pf::files().create_file(p, kFolderAccess, kShareNoDelete, nullptr, pf::disposition::open_existing,
                                   pf::file_flag::backup_semantics);
  if (!r.ok()) throw PermissionDenied(code_text("the folder could not be opened", r.error));
  try {
    if (!(attributes_of(r.value) & pf::file_attr::directory)) throw PermissionDenied("not a folder");
    std::string real = real_path_of(r.value);
    return HeldFolder(std::move(r.value), std::move(real));
  } catch (const OsFailure& e) {
    throw PermissionDenied(code_text("the folder could not be opened", e.code));
  }
}

}  // namespace tavrin::core::safe_delete

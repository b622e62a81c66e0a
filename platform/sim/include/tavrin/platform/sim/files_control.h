// Test control of the simulated file system: plants entries Windows programs
// make (links, junctions, mount points, other reparse points, hard links),
// sets owners and descriptors, and injects faults. Acts on the installed sim
// platform's machine; every process on the same sim root sees what it plants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/security.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform::sim::files_control {

// A symbolic link at `path` (which must not exist) pointing at `target`, a
// Windows path, or a path relative to the link's folder when `relative`. A
// folder link when `directory`. The target need not exist (a dangling link).
WinError plant_symlink(std::string_view path, std::string_view target, bool directory, bool relative = false);

// A junction at `path` (a new folder entry) pointing at the folder `target`.
WinError plant_junction(std::string_view path, std::string_view target);

// A volume mount point at `path` (a new folder entry) for the drive `root` ("D:\").
WinError plant_mount_point(std::string_view path, std::string_view root);

// A reparse point of another kind (`tag`, e.g. 0x9000001A for a cloud file)
// at `path`: a new folder or file entry that is opened as itself.
WinError plant_reparse_point(std::string_view path, std::uint32_t tag, bool directory);

// Turns the existing empty folder `path` into a junction to `target` in place,
// as another program would with FSCTL_SET_REPARSE_POINT: it must open the
// folder for writing, so this answers 32 while a handle there does not share
// write, 145 when the folder has entries, 267 when it is no folder.
WinError make_junction_in_place(std::string_view path, std::string_view target);

// A hard link `path` to the existing file `existing` (CreateHardLinkW).
WinError plant_hard_link(std::string_view path, std::string_view existing);

// Replaces the stored descriptor of the entry itself (owner, group, DACL).
WinError set_descriptor(std::string_view path, const SecurityDescriptor& sd);
WinError set_owner(std::string_view path, std::string_view owner_sid);

// The owner given to entries this process creates without an explicit owner
// (Administrators for an elevated process, the user for an unelevated one).
void set_creator_owner(std::string_view sid);

// The next `count` flushes (FlushFileBuffers) fail with `code`.
void fail_flushes(int count, WinError code = 1117);

// The next `count` opens, renames and deletes of the entry at `path` (the
// entry itself, whatever name it is reached by) fail with a sharing violation.
WinError inject_sharing_violation(std::string_view path, int count);

// Opens of the entry (any access) fail with 5 while `denied`; reading its
// descriptor fails with 5 while `descriptor_unreadable`.
WinError set_access_denied(std::string_view path, bool denied);
WinError set_descriptor_unreadable(std::string_view path, bool unreadable);

// The host path behind a Windows path of the simulated PC ("" when unmapped),
// for tests that check content byte for byte.
std::string host_path(std::string_view path);

// Writes an executable image at `path` (replacing any file there) that carries
// a version resource of `version` ("1.2.3.4", the file and product version),
// or none when `version` is absent. 87 for a version that is not four numbers
// of 0..65535.
WinError plant_executable(std::string_view path, const std::optional<std::string>& version);

// The icon an executable carries, for the simulated user32 and gdi32: the
// sizes asked of PrivateExtractIconsW that yield an icon (Windows hands back
// the closest image it has, scaled; none: the file has no icon resource), the
// one image every such answer gives (32-bit BGRA rows from the top, with or
// without real alpha), its AND mask (1 bit per pixel, rows from the top, each
// padded to 32 bits; none: the icon has no mask bitmap) and a fault.
struct IconFixture {
  enum class Fault { none, icon_info, color_bits, mask_bits };
  std::vector<std::uint32_t> sizes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string bgra;
  std::optional<std::string> mask;
  Fault fault = Fault::none;
};
// Writes an executable image at `path` (as plant_executable, with no version)
// whose icon is `icon`, for this process's platform.
WinError plant_executable_icon(std::string_view path, const IconFixture& icon);
// The sizes PrivateExtractIconsW was asked for in this process since the
// platform was installed, in order.
std::vector<int> icon_requests();
// The icon, bitmap and device-context handles of the simulated GDI that are
// still open.
int open_gdi_handles();

}  // namespace tavrin::platform::sim::files_control

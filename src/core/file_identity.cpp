/*
 * Opens a path without following a link, reads the file's volume, index, size and write time from
 * that one handle, and returns them as a stamp to compare later.
 */
#include "core/file_identity.h"

#include "tavrin/platform/platform.h"

namespace tavrin::core::file_identity {

namespace pf = tavrin::platform;

Stamp of(const pf::FileInformation& info) {
  return {info.volume_serial, info.file_index, info.size, info.last_write_time};
}

Look look_at(std::string_view path) {
  auto& files = pf::files();
  // Attributes only and every sharing mode: the look never stands in a
  // writer's way.
  auto h = files.create_file(path, pf::file_access::read_attributes, pf::file_share::all, nullptr,
                             pf::disposition::open_existing, pf::file_flag::open_reparse_point);
  if (!h.ok()) return Look{pf::err::not_found(h.error), std::nullopt};
  auto info = files.get_file_information(h.value);
  // A link was opened as itself, so its own reparse attribute shows up here.
  if (!info.ok() || (info.value.attributes & (pf::file_attr::reparse_point | pf::file_attr::directory)))
    return Look{};
  return Look{true, of(info.value)};
}

}  // namespace tavrin::core::file_identity

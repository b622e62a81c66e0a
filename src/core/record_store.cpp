#include "core/record_store.h"

#include <stdexcept>

#include "core/admin_state.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/safe_delete.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::record_store {

namespace wp = platform::winpath;

Place place(const Store& store) {
  if (admin_state::active()) return Place{admin_state::file_path(store.name), true};
  return Place{wp::join(paths::data_dir(), store.name), false};
}

std::optional<Record> read(const Store& store) {
  protected_files::ChainCheckScope chain_check;
  if (admin_state::active()) {
    std::optional<std::string> text = admin_state::read_text(store.name, store.limit);
    if (!text) return std::nullopt;
    return Record{std::move(*text), admin_state::file_path(store.name)};
  }
  const std::string folder = paths::data_dir();
  std::string file = wp::join(folder, store.name);
  auto look = platform::files().get_file_attributes(file);
  if (!look.ok() && platform::err::not_found(look.error)) return std::nullopt;
  std::string text = safe_delete::read_file_within(file, folder, std::nullopt,
                                                   store.data_folder_limit.value_or(store.limit));
  if (!platform::utf16::valid_utf8(text)) throw std::invalid_argument("the store is not valid UTF-8");
  return Record{std::move(text), std::move(file)};
}

void write(const Store& store, const Json& record) { write_at(store, place(store), record); }

void write_at(const Store& store, const Place& place, const Json& record) {
  protected_files::ChainCheckScope chain_check;
  if (place.elevated) {
    protected_files::atomic_protected_json(place.path, record);
    return;
  }
  safe_write::write_json(place.path, record, true, store.fsync, store.json);
}

}  // namespace tavrin::core::record_store

#include "core/record_store.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "core/admin_state.h"
#include "core/file_identity.h"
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

namespace {

using file_identity::Stamp;

// The last answer each store's read gave, with the file it was read through
// (or that there was none). It is answered again only while that very file
// still stands at the same path, unchanged, or the path still names nothing;
// anything else is read afresh with every check.
struct Kept {
  std::uint64_t installation = 0;  // of the platform it was read on
  std::string path;
  std::optional<Stamp> stamp;  // nothing: there was no file
  std::string text;
};
std::mutex g_kept_mu;
std::map<std::string, Kept, std::less<>> g_kept;

std::string slot_of(const Store& store, bool elevated) {
  return std::string(elevated ? "admin:" : "data:") + std::string(store.name);
}

std::optional<Kept> kept(const std::string& slot) {
  std::lock_guard lock(g_kept_mu);
  auto it = g_kept.find(slot);
  if (it == g_kept.end()) return std::nullopt;
  return it->second;
}

void keep(const std::string& slot, Kept k) {
  std::lock_guard lock(g_kept_mu);
  g_kept[slot] = std::move(k);
}

void forget(const Store& store) {
  std::lock_guard lock(g_kept_mu);
  g_kept.erase(slot_of(store, true));
  g_kept.erase(slot_of(store, false));
}

}  // namespace

std::optional<Record> read(const Store& store) {
  protected_files::ChainCheckScope chain_check;
  const bool elevated = admin_state::active();
  const std::string folder = elevated ? std::string() : paths::data_dir();
  std::string file = elevated ? admin_state::unchecked_file_path(store.name) : wp::join(folder, store.name);
  const std::string slot = slot_of(store, elevated);
  const std::uint64_t installation = platform::installation();
  if (std::optional<Kept> k = kept(slot); k && k->installation == installation && k->path == file) {
    file_identity::Look now = file_identity::look_at(file);
    if (now.known && now.stamp == k->stamp) {
      if (!k->stamp) return std::nullopt;
      return Record{std::move(k->text), std::move(file)};
    }
  }
  platform::FileInformation through;
  std::string text;
  if (elevated) {
    std::optional<std::string> found = admin_state::read_text(store.name, store.limit, &through);
    if (!found) {
      keep(slot, Kept{installation, file, std::nullopt, {}});
      return std::nullopt;
    }
    text = std::move(*found);
  } else {
    auto look = platform::files().get_file_attributes(file);
    if (!look.ok() && platform::err::not_found(look.error)) {
      keep(slot, Kept{installation, file, std::nullopt, {}});
      return std::nullopt;
    }
    text = safe_delete::read_file_within(file, folder, std::nullopt,
                                         store.data_folder_limit.value_or(store.limit), &through);
    if (!platform::utf16::valid_utf8(text)) throw std::invalid_argument("the store is not valid UTF-8");
  }
  keep(slot, Kept{installation, file, file_identity::of(through), text});
  return Record{std::move(text), std::move(file)};
}

void write(const Store& store, const Json& record) { write_at(store, place(store), record); }

void write_at(const Store& store, const Place& place, const Json& record) {
  protected_files::ChainCheckScope chain_check;
  // The file is replaced, so a kept record could only miss from now on; it
  // goes at once rather than at the next read.
  forget(store);
  if (place.elevated) {
    protected_files::atomic_protected_json(place.path, record);
    return;
  }
  safe_write::write_json(place.path, record, true, store.fsync, store.json);
}

}  // namespace tavrin::core::record_store

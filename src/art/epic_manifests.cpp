#include "art/epic_manifests.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "art/game_art_publish.h"
#include "core/log_hook.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::epic_manifests {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;

constexpr std::uint64_t kMaxManifestBytes = 16u * 1024u * 1024u;

void log_info(std::string message) {
  core::log_hook::emit(core::log_hook::Level::info, "epic_manifests", std::move(message));
}

// A text member trimmed, or nullopt when missing, null, empty or not text.
std::optional<std::string> text_member(const Json& doc, std::string_view key) {
  const auto it = doc.find(std::string(key));
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string v = core::text::trim(it->get<std::string>());
  if (v.empty()) return std::nullopt;
  return v;
}

bool ends_with_item(const std::string& name) {
  const std::string lowered = core::text::lower(name);
  return lowered.size() >= 5 && lowered.compare(lowered.size() - 5, 5, ".item") == 0;
}

std::string fold(std::string_view s) { return core::text::casefold(s).value_or(core::text::lower(s)); }

}  // namespace

std::string manifests_dir() {
  static const std::string tail = "Epic\\EpicGamesLauncher\\Data\\Manifests";
  auto folder = pf::known_folders().get_known_folder_path(pf::folder_id::program_data, 0, nullptr);
  const std::string base =
      folder.ok() && !folder.value.empty() ? folder.value : std::string("C:\\ProgramData");
  return wp::join(base, tail);
}

void to_json(Json& j, const EpicManifest& m) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  j = Json::object();
  j["display_name"] = m.display_name;
  j["namespace"] = m.namespace_;
  j["catalog_item_id"] = opt(m.catalog_item_id);
  j["install_location"] = opt(m.install_location);
  j["install_norm"] = opt(m.install_norm);
  j["launch_executable"] = opt(m.launch_executable);
}

std::optional<std::string> comparable_path(std::string_view path) {
  const std::string trimmed = core::text::trim(path);
  if (trimmed.empty()) return std::nullopt;
  try {
    return fold(core::safe_write::absolute_path(trimmed));
  } catch (const std::exception&) {
    // A relative location names no folder this process could vouch for.
    return std::nullopt;
  }
}

std::optional<EpicManifest> record_of(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto cats = doc.find("AppCategories");
  bool game = false;
  if (cats != doc.end() && cats->is_array())
    for (const Json& c : *cats)
      if (c.is_string() && c.get<std::string>() == GAME_CATEGORY) game = true;
  if (!game) return std::nullopt;
  EpicManifest m;
  const std::optional<std::string> name = text_member(doc, "DisplayName");
  const std::optional<std::string> ns = text_member(doc, "CatalogNamespace");
  if (!name || !ns) return std::nullopt;
  m.display_name = *name;
  m.namespace_ = *ns;
  m.catalog_item_id = text_member(doc, "CatalogItemId");
  m.install_location = text_member(doc, "InstallLocation");
  if (m.install_location) m.install_norm = comparable_path(*m.install_location);
  m.launch_executable = text_member(doc, "LaunchExecutable");
  return m;
}

std::optional<Json> parse_manifest(std::string_view bytes, std::string& why) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.remove_prefix(3);
  Json doc;
  core::JsonReadOptions opts;
  opts.max_bytes = kMaxManifestBytes;
  opts.allow_duplicate_keys = true;
  const core::JsonReadResult r = core::parse_json(bytes, doc, opts);
  if (!r.ok) {
    why = r.message.empty() ? r.reason : r.message;
    return std::nullopt;
  }
  return doc;
}

std::vector<EpicManifest> installed_games(const std::optional<std::string>& dir) {
  std::vector<EpicManifest> out;
  const std::string folder = dir ? *dir : manifests_dir();
  auto listing = pf::files().list_directory(folder);
  if (!listing.ok()) return out;
  std::vector<std::string> names;
  for (const pf::FindData& e : listing.value)
    if ((e.attributes & pf::file_attr::directory) == 0 && ends_with_item(e.name)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& name : names) {
    std::optional<Json> doc;
    std::string why;
    try {
      doc = parse_manifest(game_art::read_at_most(wp::join(folder, name), kMaxManifestBytes + 1), why);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!doc) {
      log_info("epic manifest unreadable, skipping " + name + ": " + why);
      continue;
    }
    if (!doc->is_object()) {
      log_info("epic manifest is not an object, skipping " + name);
      continue;
    }
    std::optional<EpicManifest> m = record_of(*doc);
    if (!m) continue;
    if (!seen.emplace(m->namespace_, fold(m->display_name)).second) continue;
    out.push_back(std::move(*m));
  }
  return out;
}

std::optional<EpicManifest> for_exe_path(std::string_view exe_path, const std::optional<std::string>& dir) {
  const std::optional<std::string> exe = comparable_path(exe_path);
  if (!exe) return std::nullopt;
  std::optional<EpicManifest> best;
  for (EpicManifest& m : installed_games(dir)) {
    if (!m.install_norm) continue;
    const std::string& base = *m.install_norm;
    const bool owns = *exe == base || (exe->size() > base.size() && exe->compare(0, base.size(), base) == 0 &&
                                       ((*exe)[base.size()] == '\\' || base.back() == '\\'));
    if (owns && (!best || base.size() > best->install_norm->size())) best = std::move(m);
  }
  return best;
}

}  // namespace tavrin::art::epic_manifests

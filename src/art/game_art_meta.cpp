#include "art/game_art_meta.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "art/game_art_publish.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/safe_delete.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::game_art {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;
using core::log_hook::Level;

// A sidecar is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kSidecarReadLimit = 65536;

// The fields of a version-1 record carried into version 2, in the order the
// migrated record is written (between `fallback_image` and `migrated_from_schema`).
constexpr std::string_view kCarried[] = {"source",     "shape",  "reason",      "appid",       "match_rule",
                                         "confidence", "origin", "source_path", "source_mtime"};

double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> text_field(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The migrated record of a version-1 sidecar, or nullopt when its `path` does
// not end in a name the cache may serve.
std::optional<Json> migrate(std::string_view key, const Json& old) {
  const std::optional<std::string> path = text_field(old, "path");
  if (!path || path->empty()) return std::nullopt;
  const std::size_t cut = path->find_last_of("\\/");
  const std::string base = cut == std::string::npos ? *path : path->substr(cut + 1);
  if (!safe_cache_path(base)) return std::nullopt;
  Json record = Json::object();
  record["schema"] = META_SCHEMA;
  record["key"] = std::string(key);
  record["image"] = base;
  record["fallback_image"] = nullptr;
  for (std::string_view field : kCarried) {
    const std::string f(field);
    Json value = old.contains(f) ? old[f] : Json();
    if (field == "confidence" && (value.is_null() || value == Json(""))) value = "none";
    record[f] = std::move(value);
  }
  record["migrated_from_schema"] = 1;
  (void)write_meta(key, record);
  return record;
}

// The real path of a record's image field when the cache may serve it and it
// is an existing file of non-zero size.
std::optional<std::string> served_image(const std::string& root, const Json& record, const char* field) {
  const std::optional<std::string> name = text_field(record, field);
  if (!name) return std::nullopt;
  return served_file_in(root, *name);
}

bool is_schema(const Json& v, int schema) {
  return v.is_number() && !v.is_boolean() && v.get<double>() == static_cast<double>(schema);
}

void log_info(std::string message) { core::log_hook::emit(Level::info, "game_art", std::move(message)); }

}  // namespace

double epoch_seconds(std::uint64_t filetime) {
  return (static_cast<double>(filetime) - 116444736000000000.0) / 1e7;
}

std::optional<double> modification_time(std::string_view path) {
  const auto a = pf::files().get_file_attributes(path);
  if (!a.ok()) return std::nullopt;
  return epoch_seconds(a.value.last_write_time);
}

std::optional<std::string> sidecar_path(std::string_view key) { return sidecar_path_in(cache_root(), key); }

std::optional<std::string> sidecar_path_in(const std::string& root, std::string_view key) {
  if (!is_cache_key(key) || root.empty()) return std::nullopt;
  const std::string target = real_path(wp::join(root, std::string(key) + ".json"));
  if (target.empty() || !same_folder(target, root)) return std::nullopt;
  return target;
}

std::optional<Json> read_meta(std::string_view key) {
  if (!is_cache_key(key)) return std::nullopt;
  const std::string root = cache_root();
  // The sidecar is read through the handle whose real path was checked. Only
  // base names are ever taken from it, each through the cache's policy.
  const std::optional<CacheEntry> sidecar = open_in_root(
      root, std::string(key) + ".json", pf::file_access::generic_read,
      pf::file_share::read | pf::file_share::write | pf::file_share::delete_, pf::file_attr::normal);
  if (!sidecar) return std::nullopt;
  Json record;
  try {
    const std::string text = read_at_most(sidecar->handle, kSidecarReadLimit + 1, sidecar->real);
    if (text.size() > kSidecarReadLimit) return std::nullopt;
    core::JsonReadOptions options;
    options.max_bytes = kSidecarReadLimit;
    options.allow_duplicate_keys = true;
    if (!core::parse_json(text, record, options).ok) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  const auto schema = record.find("schema");
  if (schema == record.end() || !is_schema(*schema, META_SCHEMA)) {
    if (schema != record.end() && !schema->is_null()) return std::nullopt;
    std::optional<Json> migrated = migrate(key, record);
    if (!migrated) return std::nullopt;
    record = std::move(*migrated);
  }
  const std::optional<std::string> image = served_image(root, record, "image");
  if (!image) return std::nullopt;
  record["path"] = *image;
  const std::optional<std::string> fallback = served_image(root, record, "fallback_image");
  record["fallback_path"] = fallback ? Json(*fallback) : Json();
  return record;
}

std::pair<bool, std::string> write_meta(std::string_view key, const Json& record) {
  const std::optional<std::string> path = sidecar_path(key);
  if (!path) return {false, "that is not a cache key, so no sidecar was written"};
  Json copy = record.is_object() ? record : Json::object();
  copy["schema"] = META_SCHEMA;
  copy["key"] = std::string(key);
  if (!copy.contains("updated_at")) copy["updated_at"] = now_s();
  copy.erase("path");
  copy.erase("fallback_path");
  core::JsonWriteOptions options;
  options.indent = 1;
  options.ensure_ascii = true;
  options.allow_nan = false;
  const core::JsonWriteResult text = core::dump_json(copy, options);
  if (!text.ok) return {false, "metadata is not serializable: " + text.message};
  try {
    write_bytes_atomic(*path, text.text);
  } catch (const std::exception& e) {
    log_info("game_art sidecar write failed for " + std::string(key) + ": " + e.what());
    return {false, std::string("could not write the metadata sidecar: ") + e.what()};
  }
  return {true, "metadata written"};
}

ArtResult publish_result(const PublishRequest& q) {
  std::string reason = q.reason;
  if (!q.notes.empty()) {
    reason += " (also: ";
    for (std::size_t i = 0; i < q.notes.size(); ++i) reason += (i ? "; " : "") + q.notes[i];
    reason += ")";
  }
  ArtResult fields;
  fields.source = q.source;
  fields.path = safe_cache_path(q.image_name);
  fields.reason = reason;
  fields.appid = q.appid;
  fields.match_rule = q.rule;
  fields.confidence = q.confidence;
  fields.origin = q.origin;
  fields.cache_key = q.key;
  if (q.fallback_image) fields.fallback_path = safe_cache_path(*q.fallback_image);
  ArtResult r = make_result(std::move(fields));
  if (r.none()) return r;
  Json meta = Json::object();
  meta["image"] = q.image_name;
  meta["fallback_image"] = q.fallback_image ? Json(*q.fallback_image) : Json();
  meta["source"] = r.source;
  meta["shape"] = r.shape ? Json(*r.shape) : Json();
  meta["reason"] = reason;
  meta["appid"] = q.appid ? Json(*q.appid) : Json();
  meta["match_rule"] = q.rule ? Json(*q.rule) : Json();
  meta["confidence"] = q.confidence;
  meta["origin"] = q.origin;
  meta["source_path"] = q.source_path ? Json(*q.source_path) : Json();
  if (q.source_path)
    meta["source_mtime"] = modification_time(*q.source_path).value_or(0.0);
  else
    meta["source_mtime"] = nullptr;
  const auto [ok, why] = write_meta(q.key, meta);
  if (!ok) log_info("game_art metadata not written for " + q.key + ": " + why);
  return r;
}

std::optional<ArtResult> cached(std::string_view key) {
  const std::optional<Json> record = read_meta(key);
  if (!record) return std::nullopt;
  const std::optional<std::string> source_path = text_field(*record, "source_path");
  const Json mtime = record->value("source_mtime", Json());
  if (source_path && mtime.is_number() && !mtime.is_boolean()) {
    if (const std::optional<double> now = modification_time(*source_path))
      if (std::fabs(*now - mtime.get<double>()) > 1.0) return std::nullopt;
  }
  ArtResult fields;
  fields.source = text_field(*record, "source").value_or(std::string(SRC_NONE));
  fields.path = text_field(*record, "path");
  fields.reason = text_field(*record, "reason").value_or("cached artwork");
  if (fields.reason.empty()) fields.reason = "cached artwork";
  const Json appid = record->value("appid", Json());
  if (appid.is_number_integer()) fields.appid = appid.get<std::int64_t>();
  fields.match_rule = text_field(*record, "match_rule");
  fields.confidence = text_field(*record, "confidence").value_or("none");
  if (fields.confidence.empty()) fields.confidence = "none";
  fields.origin = text_field(*record, "origin");
  fields.cache_key = std::string(key);
  fields.cache_hit = true;
  fields.fallback_path = text_field(*record, "fallback_path");
  // read_meta() found the path an existing non-empty file in the cache.
  const bool present = fields.path.has_value();
  ArtResult r = make_checked_result(std::move(fields), present);
  if (r.none()) return std::nullopt;
  return r;
}

void to_json(Json& j, const Maintenance& m) {
  j = Json{{"temp_removed", m.temp_removed}, {"meta_dropped", m.meta_dropped}, {"problems", m.problems}};
}

Maintenance maintain_cache() {
  Maintenance m;
  const std::string dir = cache_dir();
  const auto listing = pf::files().list_directory(dir);
  if (!listing.ok()) {
    m.problems.push_back("could not list the cache folder: " + core::error_text(listing.error));
    return m;
  }
  const double now = now_s();
  const auto remove = [&](const std::string& name) {
    const core::safe_delete::RemoveResult r = core::safe_delete::remove_file_within(wp::join(dir, name), dir);
    if (!r.done) m.problems.push_back(name + ": " + r.reason);
    return r.done;
  };
  for (const pf::FindData& e : listing.value) {
    if (ends_with(e.name, TEMP_SUFFIX)) {
      // The listing carries each entry's modification time.
      if (now - epoch_seconds(e.last_write_time) > STALE_TEMP_S && remove(e.name)) ++m.temp_removed;
    } else if (ends_with(e.name, ".json")) {
      const std::string key = e.name.substr(0, e.name.size() - 5);
      if (!read_meta(key) && remove(e.name)) ++m.meta_dropped;
    }
  }
  return m;
}

std::uint64_t clear_cache() {
  const std::string dir = cache_dir();
  const auto listing = pf::files().list_directory(dir);
  if (!listing.ok()) return 0;
  std::uint64_t removed = 0;
  for (const pf::FindData& e : listing.value)
    if (core::safe_delete::remove_file_within(wp::join(dir, e.name), dir).done) ++removed;
  return removed;
}

}  // namespace tavrin::art::game_art

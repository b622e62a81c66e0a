/*
 * Turns image bytes into a cache file named after their content, and records downloaded covers in
 * a sidecar. The two cover entry points check their arguments and share publish_download, which
 * calls publish_image and then publish_result; store_local reads a local file and stops after
 * publish_image. publish_image validates, re-encodes if asked, hashes, checks the budget and
 * writes through a temporary file that is renamed into place. The file helpers throw on failure,
 * and publish_image and store_local turn those exceptions into refusals with a state and a reason.
 */
#include "art/game_art_publish.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "art/game_art_meta.h"
#include "core/file_commit.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::game_art {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The decoder's failure in words: WIC's name for the code, and the code.
std::string image_error_text(pf::HResult h) {
  // Stays null for a code not listed below, and the text then falls back to "error " and the hex
  // code.
  const char* name = nullptr;
  switch (h) {
    case pf::wic_hr::component_not_found:
      name = "no decoder for this data (WINCODEC_ERR_COMPONENTNOTFOUND)";
      break;
    case pf::wic_hr::bad_image:
      name = "the image data is damaged (WINCODEC_ERR_BADIMAGE)";
      break;
    case pf::wic_hr::bad_header:
      name = "the image header is unrecognized (WINCODEC_ERR_BADHEADER)";
      break;
    case pf::wic_hr::frame_missing:
      name = "the image has no frame (WINCODEC_ERR_FRAMEMISSING)";
      break;
    case pf::wic_hr::stream_read:
      name = "the image data ends early (WINCODEC_ERR_STREAMREAD)";
      break;
    case pf::wic_hr::value_out_of_range:
      name = "a value is out of range (WINCODEC_ERR_VALUEOUTOFRANGE)";
      break;
    default:
      break;
  }
  // "0x", eight digits and the terminator take 11 bytes, so the code fits.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(h));
  return name ? std::string(name) + ", " + code : std::string("error ") + code;
}

std::string dims(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The size limits of a stated or decoded size; empty when within them.
std::string size_refusal(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return "implausible image dimensions " + dims(w, h);
  // The side limit comes before the product, so w * h is at most 4096 * 4096 and cannot overflow.
  // Both limits are inclusive: 4000x2000 is exactly 8000000 pixels and passes, while 4096x2000 is
  // 8192000 and is refused.
  if (w > MAX_IMAGE_SIDE || h > MAX_IMAGE_SIDE)
    return dims(w, h) + " exceeds the " + std::to_string(MAX_IMAGE_SIDE) + " pixel side limit";
  if (w * h > MAX_IMAGE_PIXELS)
    return dims(w, h) + " exceeds the " + std::to_string(MAX_IMAGE_PIXELS) + " total pixel limit";
  return {};
}

const char* format_name(pf::ImageFormat f) {
  return f == pf::ImageFormat::png ? "PNG" : f == pf::ImageFormat::jpeg ? "JPEG" : "unknown";
}

// substr shortens the range when `s` is shorter than `p`, so short input compares unequal instead
// of reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string sha256_hex(std::string_view data) {
  auto d = pf::crypto().sha256(data);
  // Throws instead of returning an empty digest, because the file name is built from it;
  // publish_image catches this.
  if (!d.ok()) throw core::OsError(d.error, "", "SHA-256 is unavailable");
  return pf::to_hex(d.value);
}

std::string single_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

CoverPublication cover_refusal(std::string state, std::string reason) {
  return CoverPublication{std::nullopt, std::move(state), std::move(reason)};
}

// Steps 3 to 5 of both download entry points.
CoverPublication publish_download(std::string_view key, std::string_view data, const std::string& stem,
                                  PublishRequest request) {
  // The image goes first because the sidecar names it, and the name is known only once the final
  // bytes are hashed. Downloads are always charged to the cover budget and have JPEGs re-encoded.
  Publication p = publish_image(data, stem, KIND_COVER, true);
  if (!p.name) return cover_refusal(p.state.empty() ? "storage_error" : p.state, p.reason);
  request.key = std::string(key);
  request.image_name = *p.name;
  ArtResult r = publish_result(request);
  // make_checked_result's rule applies to the published file too: a result that came back as
  // "none" means there is no picture to serve, so the publication is reported as failed although
  // publish_image succeeded.
  if (r.none()) return cover_refusal("storage_error", r.reason);
  return CoverPublication{std::move(r), "complete", p.reason};
}

}  // namespace

std::string read_at_most(std::string_view path, std::uint64_t limit) {
  // Sharing read, write and delete lets the file open while another program holds it for writing,
  // and does not stop that program from renaming or deleting it.
  auto h = pf::files().create_file(path, pf::file_access::generic_read,
                                   pf::file_share::read | pf::file_share::write | pf::file_share::delete_,
                                   nullptr, pf::disposition::open_existing, pf::file_attr::normal);
  if (!h.ok()) throw core::OsError(h.error, std::string(path));
  return read_at_most(h.value, limit, path);
}

std::string read_at_most(const pf::FileHandle& h, std::uint64_t limit, std::string_view path) {
  std::string out;
  char buf[65536];
  // The limit cuts the text short without an error. A caller that must notice a longer file passes
  // its limit plus one, as store_local does.
  while (out.size() < limit) {
    // The buffer size caps the request at 65536, so the cast to 32 bits loses nothing.
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    auto r = pf::files().read_file(h, buf, want);
    if (!r.ok()) throw core::OsError(r.error, std::string(path));
    // A successful read of zero bytes is the end of the file; a shorter read than requested just
    // goes round again.
    if (r.value == 0) break;
    out.append(buf, r.value);
  }
  return out;
}

void to_json(Json& j, const ImageInfo& info) {
  j = Json::object();
  // A refused image has an empty format, so its object carries the state without made-up zero
  // dimensions.
  if (!info.format.empty()) {
    j["format"] = info.format;
    j["ext"] = info.ext;
    j["width"] = info.width;
    j["height"] = info.height;
    j["bytes"] = info.bytes;
  }
  if (info.sha256) j["sha256"] = *info.sha256;
  if (info.name) j["name"] = *info.name;
  if (info.state) j["state"] = *info.state;
}

// The checks run from cheap to costly: length, signature, stated size, then the full decode. `ok`
// and `info` are set only after the last one, so a failed validation has a reason and an empty
// info.
Validation validate_image(std::string_view data) {
  Validation v;
  if (data.empty()) {
    v.reason = "no image data";
    return v;
  }
  if (data.size() > MAX_IMAGE_BYTES) {
    v.reason = "image is " + std::to_string(data.size()) + " bytes, over the " +
               std::to_string(MAX_IMAGE_BYTES) + "-byte limit";
    return v;
  }
  // The signature is settled before the decoder sees the data, so other formats the decoder may
  // know, such as GIF, never reach it.
  pf::ImageFormat signature = pf::ImageFormat::unknown;
  if (starts_with(data, "\xff\xd8\xff"))
    signature = pf::ImageFormat::jpeg;
  else if (starts_with(data, kPngSignature))
    signature = pf::ImageFormat::png;
  if (signature == pf::ImageFormat::unknown) {
    v.reason = "the bytes are not a JPEG or a PNG";
    return v;
  }
  // Checked before pf::images() is used below, so a setup without a decoder gives a plain refusal.
  if (!pf::installed() || !pf::current().images) {
    v.reason = "image decoding is unavailable: no image decoder is installed";
    return v;
  }
  const auto header = pf::images().read_header(data);
  if (!header.ok()) {
    v.reason = "the image did not decode: " + image_error_text(header.error);
    return v;
  }
  // The header's size is checked before decoding, because a small file can state huge dimensions
  // and the pixel buffer would be sized by them.
  if (std::string refusal = size_refusal(header.value.width, header.value.height); !refusal.empty()) {
    v.reason = std::move(refusal);
    return v;
  }
  const auto decoded = pf::images().decode(data, signature == pf::ImageFormat::png ? 4 : 3);
  if (!decoded.ok()) {
    v.reason = "the image did not decode: " + image_error_text(decoded.error);
    return v;
  }
  // The extension is chosen from the signature, so the decoder must agree or the file would be
  // served under the wrong content type.
  if (decoded.value.format != signature) {
    v.reason = std::string("the signature says ") + format_name(signature) + " but the decoder read " +
               format_name(decoded.value.format);
    return v;
  }
  // The decoded size is what gets recorded, so it has to meet the limits as well as the one stated
  // in the header.
  if (std::string refusal = size_refusal(decoded.value.width, decoded.value.height); !refusal.empty()) {
    v.reason = std::move(refusal);
    return v;
  }
  v.ok = true;
  v.info.format = format_name(signature);
  // A JPEG gets ".jpg" and never ".jpeg", so the same content and stem cannot end up under two
  // names.
  v.info.ext = signature == pf::ImageFormat::png ? ".png" : ".jpg";
  v.info.width = decoded.value.width;
  v.info.height = decoded.value.height;
  v.info.bytes = data.size();
  v.reason = "decoded a " + dims(v.info.width, v.info.height) + " " + v.info.format;
  return v;
}

std::pair<std::optional<std::string>, std::string> reencode_jpeg(std::string_view data) {
  const std::string prefix = "could not re-encode the image: ";
  // Reads and limits the header again, so the decode stays bounded without relying on the caller.
  // Whether a decoder is installed is not tested here; publish_image calls this only after
  // validate_image has passed, which covers that.
  const auto header = pf::images().read_header(data);
  if (!header.ok()) return {std::nullopt, prefix + image_error_text(header.error)};
  const std::uint64_t w = header.value.width;
  const std::uint64_t h = header.value.height;
  if (!size_refusal(w, h).empty())
    return {std::nullopt, prefix + dims(w, h) + " is outside the accepted size limits"};
  const auto decoded = pf::images().decode(data, 3);
  if (!decoded.ok()) return {std::nullopt, prefix + image_error_text(decoded.error)};
  // A fresh buffer of nothing but the pixels: no segment of the download can ride along.
  const auto encoded =
      pf::images().encode_jpeg(decoded.value.width, decoded.value.height, decoded.value.pixels, 0.9f);
  if (!encoded.ok()) return {std::nullopt, prefix + image_error_text(encoded.error)};
  return {encoded.value, "re-encoded without metadata"};
}

CacheUsage cache_usage() {
  CacheUsage u;
  const auto listing = pf::files().list_directory(cache_dir());
  // A folder that cannot be listed is reported as zero usage.
  if (!listing.ok()) return u;
  for (const pf::FindData& e : listing.value) {
    if ((e.attributes & pf::file_attr::directory) != 0) continue;
    ++u.files;
    // Unservable names are sorted out before the prefixes are looked at, so a temporary file such
    // as "icon_a.png.0f.tmp" or a sidecar counts as other bytes and not against the icon or cover
    // budget.
    if (!is_servable_name(e.name))
      u.other_bytes += e.size;
    else if (starts_with(e.name, ICON_PREFIX))
      u.icon_bytes += e.size;
    else if (starts_with(e.name, COVER_PREFIX) || starts_with(e.name, EPIC_COVER_PREFIX))
      u.cover_bytes += e.size;
    else
      u.other_bytes += e.size;
  }
  return u;
}

// Measures the folder afresh on each call, so no running total can drift from what is on disk. A
// kind other than the icon kind is held to the cover budget.
std::pair<bool, std::string> admit(std::uint64_t nbytes, std::string_view kind) {
  const bool icon = kind == KIND_ICON;
  const std::uint64_t budget = icon ? ICON_RESERVE_BYTES : COVER_BUDGET_BYTES;
  const CacheUsage u = cache_usage();
  const std::uint64_t used = icon ? u.icon_bytes : u.cover_bytes;
  const std::string k(kind);
  // Filling the budget exactly is allowed: with 268435000 cover bytes in use, 456 more are
  // admitted and 457 are refused.
  if (used + nbytes > budget)
    return {false, "the " + k + " cache is full: " + std::to_string(used) + " of " + std::to_string(budget) +
                       " bytes are in use and nothing is deleted to make room"};
  return {true, std::to_string(used) + " of " + std::to_string(budget) + " " + k + " bytes in use"};
}

Publication publish_image(std::string_view data, std::string_view stem, std::string_view kind,
                          bool reencode) {
  Publication p;
  // Clears the info before setting the state, so a refusal carries no name, digest or size from an
  // image that was not stored.
  const auto refuse = [&p](std::string state, std::string reason) {
    p.state = std::move(state);
    p.info = ImageInfo{};
    p.info.state = p.state;
    p.reason = std::move(reason);
    return p;
  };
  Validation v = validate_image(data);
  if (!v.ok) return refuse("invalid_image", v.reason);
  std::string bytes(data);
  // Only JPEGs are re-encoded; a PNG is stored with the bytes it arrived with.
  if (reencode && v.info.format == "JPEG") {
    auto [re, why] = reencode_jpeg(data);
    if (!re) return refuse("invalid_image", why);
    bytes = std::move(*re);
    // Validated again so that the format and dimensions reported are those of the new bytes. The
    // digest below must also be taken from these, since they are what lands on disk.
    v = validate_image(bytes);
    if (!v.ok) return refuse("invalid_image", "after re-encoding: " + v.reason);
  }
  std::string digest;
  try {
    digest = sha256_hex(bytes);
  } catch (const std::exception& e) {
    return refuse("storage_error", std::string("could not write the cache file: ") + e.what());
  }
  // Equal content under the same stem gives the same name, for example "steam_620_capsule_" with
  // 16 hex digits and ".jpg". The underscore and digits take 17 of the 64 characters a servable
  // name allows, so a stem may have at most 47.
  const std::string name = std::string(stem) + "_" + digest.substr(0, 16) + v.info.ext;
  const std::optional<std::string> target = safe_cache_path(name);
  if (!target) return refuse("storage_error", "refusing an unsafe cache name " + single_quoted(name));
  // Replaces the size of the validated input with that of the stored bytes, and completes the info
  // before the branch because both successful exits return it.
  v.info.bytes = bytes.size();
  v.info.sha256 = digest;
  v.info.name = name;
  v.info.state = "complete";
  // A file of the same name and size is taken as the same content, as the name holds the hash.
  // This comes before the budget check, so a full cache still answers for an image it already
  // holds. A different size falls through and the file is written again.
  const auto existing = pf::files().get_file_attributes(*target);
  if (existing.ok() && (existing.value.attributes & pf::file_attr::directory) == 0 &&
      existing.value.size == bytes.size()) {
    p.name = name;
    p.info = std::move(v.info);
    p.state = "complete";
    p.reason = "already cached under the same content hash";
    return p;
  }
  auto [admitted, why] = admit(bytes.size(), kind);
  if (!admitted) return refuse("cache_full", why);
  try {
    write_bytes_atomic(*target, bytes);
  } catch (const std::exception& e) {
    return refuse("storage_error", std::string("could not write the cache file: ") + e.what());
  }
  p.name = name;
  p.info = std::move(v.info);
  p.state = "complete";
  p.reason = v.reason;
  return p;
}

std::pair<pf::FileHandle, std::string> exclusive_file(std::string_view directory, std::string_view prefix,
                                                      std::string_view suffix) {
  // Six random bytes give 12 hex digits, so a clash is unlikely and eight tries are ample. Only a
  // name that already exists is retried; another error, such as a denied folder, would just repeat
  // and is thrown at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint8_t random[6];
    if (const pf::WinError e = pf::random().gen_random(random, sizeof random); e != pf::err::success)
      throw core::OsError(e, std::string(directory));
    const std::string path = wp::join(
        directory, std::string(prefix) +
                       pf::to_hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random)) +
                       std::string(suffix));
    // create_new fails on an existing name, so a file that is already there is never opened or
    // overwritten. With no sharing, other processes cannot open the file while it is being
    // written.
    auto h = pf::files().create_file(path, pf::file_access::generic_write | pf::file_access::delete_,
                                     pf::file_share::none, nullptr, pf::disposition::create_new,
                                     pf::file_attr::normal);
    if (h.ok()) return {std::move(h.value), path};
    if (h.error != pf::err::file_exists && h.error != pf::err::already_exists)
      throw core::OsError(h.error, path);
  }
  throw core::OsError(pf::err::file_exists, std::string(directory),
                      "could not create a temporary file in " + std::string(directory));
}

// Takes over the handle and either leaves the complete data under `target` or throws after trying
// to delete the temporary file.
void commit_file(pf::FileHandle handle, const std::string& temp, std::string_view target,
                 std::string_view data) {
  try {
    std::size_t done = 0;
    while (done < data.size()) {
      // A chunk is at most 1 MiB, which keeps the cast within 32 bits. When each write is
      // complete, 2500000 bytes go out as 1048576, 1048576 and 402848; after a partial write the
      // loop continues from what was really written.
      const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, 1u << 20));
      auto w = pf::files().write_file(handle, data.data() + done, chunk);
      if (!w.ok()) throw core::OsError(w.error, temp);
      // A write that succeeds with zero bytes would leave `done` unchanged and loop forever.
      if (w.value == 0) throw core::OsError(pf::err::invalid_data, temp);
      done += w.value;
    }
    // Flushed before the rename, so the final name does not appear while the data is still only in
    // the system's write cache.
    if (const pf::WinError e = pf::files().flush_file_buffers(handle); e != pf::err::success)
      throw core::OsError(e, temp);
    // The handle was opened without sharing, so it must be closed before the file can be renamed
    // by path.
    handle.close();
    core::file_commit::rename(temp, target);
  } catch (...) {
    // Closed first for the same reason, so that the delete can succeed. The delete's own failure
    // is ignored so that the caller gets the original exception; the leftover can be removed later
    // by maintenance.
    handle.close();
    (void)pf::files().delete_file(temp);
    throw;
  }
}

std::pair<pf::FileHandle, std::string> exclusive_temp(std::string_view directory, std::string_view hint) {
  // For "a.png" this gives "a.png.", 12 hex digits and ".tmp". That name is not servable, so a
  // half-written image cannot be served.
  return exclusive_file(directory, std::string(hint) + ".", TEMP_SUFFIX);
}

void write_bytes_atomic(std::string_view path, std::string_view data) {
  // The temporary file is created in the target's own folder, so the rename stays on one volume
  // and need not copy. That folder must already exist.
  auto [handle, temp] = exclusive_temp(wp::parent(path), wp::filename(path));
  commit_file(std::move(handle), temp, path, data);
}

Publication store_local(std::string_view source_path, std::int64_t appid, std::string_view source) {
  Publication p;
  // Storage failure is the starting state; the size check and publish_image replace it where
  // another state applies.
  p.info.state = p.state = "storage_error";
  const auto attrs = pf::files().get_file_attributes(source_path);
  if (!attrs.ok()) {
    p.reason = "could not read the Steam artwork: " + core::error_text(attrs.error);
    return p;
  }
  // Refuses an oversized file by its stated size before any of it is read.
  if (attrs.value.size > MAX_IMAGE_BYTES) {
    p.info.state = p.state = "invalid_image";
    p.reason = "the Steam artwork is " + std::to_string(attrs.value.size) + " bytes, over the " +
               std::to_string(MAX_IMAGE_BYTES) + "-byte limit";
    return p;
  }
  std::string data;
  try {
    // One byte over the limit is requested, so a file that grew after the size check yields
    // 5242881 bytes and validate_image refuses it, instead of being cut to a length that looks
    // acceptable.
    data = read_at_most(source_path, MAX_IMAGE_BYTES + 1);
  } catch (const std::exception& e) {
    p.reason = std::string("could not read the Steam artwork: ") + e.what();
    return p;
  }
  const std::string stem =
      "steam_" + std::to_string(appid) + (source == SRC_CAPSULE ? "_capsule" : "_header");
  // Local artwork is not re-encoded, so the cached copy has the same bytes as the source. No
  // sidecar is written on this path.
  return publish_image(data, stem, KIND_COVER, false);
}

CoverPublication publish_cover(std::string_view key, const Json& appid, std::string_view kind,
                               std::string_view data, std::string_view reason, std::string_view match_rule,
                               std::string_view confidence,
                               const std::optional<std::string>& fallback_image) {
  // The kind becomes part of the file name and selects the source, so only the two known words go
  // further.
  if (kind != "capsule" && kind != "header")
    return cover_refusal("invalid_image", "unknown cover kind " + single_quoted(kind));
  if (!appid.is_number_integer()) return cover_refusal("invalid_image", "the app id is not an integer");
  // The JSON library keeps large positive numbers as unsigned; reading one as signed could turn it
  // negative and refuse a valid id, so each form is tested in its own type.
  if (appid.is_number_unsigned() ? appid.get<std::uint64_t>() == 0 : appid.get<std::int64_t>() <= 0)
    return cover_refusal("invalid_image", "the app id is not a positive integer");
  const std::string id = appid.dump();
  PublishRequest r;
  r.source = std::string(kind == "capsule" ? SRC_CAPSULE : SRC_HEADER);
  r.reason = std::string(reason);
  r.origin = std::string(ORIGIN_CDN);
  // The record's field is signed 64-bit. An id above that range leaves it empty, while the file
  // name still carries the full digits from dump().
  if (!appid.is_number_unsigned() || appid.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    r.appid = appid.get<std::int64_t>();
  r.rule = std::string(match_rule);
  r.confidence = std::string(confidence);
  r.fallback_image = fallback_image;
  return publish_download(key, data, "steam_" + id + "_" + std::string(kind), std::move(r));
}

CoverPublication publish_epic_cover(std::string_view key, std::string_view offer_id, std::string_view source,
                                    std::string_view data, std::string_view reason,
                                    std::string_view match_rule, std::string_view confidence,
                                    const std::optional<std::string>& fallback_image) {
  if (source != SRC_EPIC_TALL && source != SRC_EPIC_WIDE)
    return cover_refusal("invalid_image", "unknown Epic cover source " + single_quoted(source));
  // The offer id goes into the file name, so even "_" and "-" are refused here. At 32 characters
  // the longest name before the extension is 5 + 32 + 5 + 17 = 59, within the 64 allowed.
  const bool plain =
      !offer_id.empty() && offer_id.size() <= 32 && std::all_of(offer_id.begin(), offer_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
  if (!plain) return cover_refusal("invalid_image", "Epic's offer id is not a plain identifier");
  // The app id stays unset, as an Epic offer is identified by its text id, which is kept in the
  // image name.
  PublishRequest r;
  r.source = std::string(source);
  r.reason = std::string(reason);
  r.origin = std::string(ORIGIN_EPIC);
  r.rule = std::string(match_rule);
  r.confidence = std::string(confidence);
  r.fallback_image = fallback_image;
  return publish_download(key, data,
                          "epic_" + std::string(offer_id) + (source == SRC_EPIC_TALL ? "_tall" : "_wide"),
                          std::move(r));
}

}  // namespace tavrin::art::game_art

#include "art/game_art_icons.h"

#include <zlib.h>

#include <exception>
#include <stdexcept>

#include "art/game_art_publish.h"
#include "core/safe_write.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/icons.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::art::game_art {

namespace {

namespace wp = platform::winpath;

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::optional<std::string> safe_exe_path(std::string_view exe_path) {
  if (exe_path.empty() || exe_path.find('\0') != std::string_view::npos) return std::nullopt;
  const auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (exe_path.size() >= 2 && sep(exe_path[0]) && sep(exe_path[1])) return std::nullopt;
  // Absolute on a drive only: a relative or drive-relative path would be
  // resolved against a working folder nobody named.
  if (exe_path.size() < 3 || exe_path[1] != ':' || !sep(exe_path[2])) return std::nullopt;
  std::string normal;
  try {
    normal = core::safe_write::absolute_path(exe_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (normal.size() >= 2 && sep(normal[0]) && sep(normal[1])) return std::nullopt;
  const char d = normal.empty() ? '\0' : normal[0];
  const bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  if (!letter || normal.size() < 3 || normal[1] != ':' || normal[2] != '\\') return std::nullopt;
  return normal;
}

std::string encode_png(std::uint32_t width, std::uint32_t height, std::string_view rgba,
                       std::uint32_t channels) {
  if (channels != 3 && channels != 4) throw std::invalid_argument("the pixels must be RGB or RGBA");
  const std::size_t row = static_cast<std::size_t>(width) * channels;
  if (rgba.size() != row * height) throw std::invalid_argument("the pixel buffer does not match the size");
  std::string raw;
  raw.reserve((row + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(rgba.substr(y * row, row));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6) != Z_OK)
    throw std::runtime_error("zlib could not compress the rows");
  packed.resize(packed_size);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.append(std::string(channels == 4 ? "\x08\x06\x00\x00\x00" : "\x08\x02\x00\x00\x00", 5));
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

void write_png(std::string_view path, std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  write_bytes_atomic(path, encode_png(width, height, rgba));
}

std::pair<bool, std::string> extract_exe_icon(std::string_view exe_path, std::string_view out_path) {
  IconPng icon = extract_exe_icon_png(exe_path);
  if (!icon.png) return {false, icon.reason};
  try {
    write_bytes_atomic(out_path, *icon.png);
  } catch (const std::exception& e) {
    return {false, std::string("icon write failed: ") + e.what()};
  }
  return {true, icon.reason};
}

namespace {

namespace pf = platform;

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> rgba;
  std::string reason;
};

// `_apply_mask_alpha`: the alpha bytes rebuilt from the icon's AND mask (a set
// bit is transparent); without a mask, or one that cannot be read, opaque.
void apply_mask_alpha(const pf::DcHandle& dc, const pf::BitmapHandle& mask, std::uint32_t width,
                      std::uint32_t height, std::string& pixels) {
  const auto opaque = [&] {
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = static_cast<char>(0xFF);
  };
  if (!mask) return opaque();
  pf::BitmapInfo info;
  info.header.width = static_cast<std::int32_t>(width);
  info.header.height = -static_cast<std::int32_t>(height);
  info.header.planes = 1;
  info.header.bit_count = 1;
  info.header.compression = pf::BI_RGB_;
  info.header.clr_used = 2;
  // Each mask row is a whole number of 32-bit words.
  const std::size_t row = (static_cast<std::size_t>(width) + 31) / 32 * 4;
  std::string bits(row * height, '\0');
  if (pf::icons().get_di_bits(dc, mask, 0, height, bits.data(), info, pf::DIB_RGB_COLORS_) == 0)
    return opaque();
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto byte = static_cast<unsigned char>(bits[y * row + x / 8]);
      const bool transparent = (byte >> (7 - x % 8)) & 1;
      pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3] =
          transparent ? '\0' : static_cast<char>(0xFF);
    }
}

// `_icon_pixels`: the icon's colour bitmap as RGBA rows from the top. The
// bitmaps GetIconInfo made and the device context close with their handles.
Pixels icon_pixels(const pf::IconHandle& icon) {
  Pixels out;
  pf::IconInfo info;
  if (!pf::icons().get_icon_info(icon, info)) {
    out.reason = "GetIconInfo failed";
    return out;
  }
  const pf::DcHandle dc = pf::icons().create_compatible_dc();
  pf::Bitmap bm;
  if (!info.color || pf::icons().get_object(info.color, bm) <= 0) {
    out.reason = "GetObject on the colour bitmap failed";
    return out;
  }
  if (bm.width <= 0 || bm.height <= 0) {
    out.reason = "implausible icon dimensions " + std::to_string(bm.width) + "x" + std::to_string(bm.height);
    return out;
  }
  const auto w = static_cast<std::uint32_t>(bm.width);
  const auto h = static_cast<std::uint32_t>(bm.height);
  pf::BitmapInfo bi;
  bi.header.width = bm.width;
  bi.header.height = -bm.height;
  bi.header.planes = 1;
  bi.header.bit_count = 32;
  bi.header.compression = pf::BI_RGB_;
  std::string pixels(static_cast<std::size_t>(w) * h * 4, '\0');
  if (pf::icons().get_di_bits(dc, info.color, 0, h, pixels.data(), bi, pf::DIB_RGB_COLORS_) == 0) {
    out.reason = "GetDIBits on the colour bitmap failed";
    return out;
  }
  bool any_alpha = false;
  for (std::size_t i = 3; i < pixels.size() && !any_alpha; i += 4) any_alpha = pixels[i] != '\0';
  if (!any_alpha) apply_mask_alpha(dc, info.mask, w, h, pixels);
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  out.width = w;
  out.height = h;
  out.rgba = std::move(pixels);
  out.reason = "ok";
  return out;
}

}  // namespace

IconPng extract_exe_icon_png(std::string_view exe_path) {
  IconPng out;
  const std::optional<std::string> safe = safe_exe_path(exe_path);
  if (!safe) {
    out.reason = "executable path refused (not a local drive path): " + std::string(exe_path);
    return out;
  }
  const auto attrs = pf::files().get_file_attributes(*safe);
  if (!attrs.ok() || (attrs.value.attributes & pf::file_attr::directory) != 0) {
    out.reason = "executable not found: " + std::string(exe_path);
    return out;
  }
  pf::IconHandle icon;
  for (std::uint32_t size : ICON_SIZES) {
    pf::IconHandle got;
    const std::uint32_t n =
        pf::icons().private_extract_icons(*safe, 0, static_cast<int>(size), static_cast<int>(size), got);
    if (n != 0xFFFFFFFFu && n >= 1 && got) {
      icon = std::move(got);
      break;
    }
    // A handle handed back without a usable answer is closed here.
  }
  if (!icon) {
    out.reason = wp::filename(*safe) + " contains no icon resource";
    return out;
  }
  try {
    Pixels px = icon_pixels(icon);
    if (!px.rgba) {
      out.reason = px.reason;
      return out;
    }
    out.png = encode_png(px.width, px.height, *px.rgba);
    out.size = {px.width, px.height};
    out.reason = "extracted " + std::to_string(px.width) + "x" + std::to_string(px.height) + " icon from " +
                 wp::filename(*safe);
  } catch (const std::exception& e) {
    out = IconPng{};
    out.reason = std::string("icon conversion failed: ") + e.what();
  }
  return out;
}

}  // namespace tavrin::art::game_art

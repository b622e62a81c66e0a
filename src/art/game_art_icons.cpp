#include "art/game_art_icons.h"

#include <zlib.h>

#include <exception>
#include <stdexcept>

#include "art/game_art_publish.h"
#include "core/safe_write.h"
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

std::string encode_png(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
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
  ihdr.append(std::string("\x08\x06\x00\x00\x00", 5));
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

IconPng extract_exe_icon_png(std::string_view exe_path) {
  IconPng out;
  out.reason = "icon extraction is not available in this build";
  (void)exe_path;
  (void)wp::filename;
  return out;
}

}  // namespace tavrin::art::game_art

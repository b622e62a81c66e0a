// Images and cache files for the artwork tests: real PNGs from the system's
// encoder, JPEGs from the platform's, header-only PNGs that state a size but
// carry no pixels, sparse files that fill a budget, and file times set by hand.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "art/game_art_icons.h"
#include "art/game_art_names.h"
#include "support/sim_files.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::testing::art {

namespace pf = platform;

inline std::string solid_rgba(std::uint32_t w, std::uint32_t h,
                              std::string_view px = std::string_view("\x20\x40\x60\xff", 4)) {
  std::string out;
  out.reserve(static_cast<std::size_t>(w) * h * 4);
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(w) * h; ++i) out.append(px);
  return out;
}

inline std::string png_of(std::uint32_t w, std::uint32_t h,
                          std::string_view px = std::string_view("\x20\x40\x60\xff", 4)) {
  return tavrin::art::game_art::encode_png(w, h, solid_rgba(w, h, px));
}

inline std::string jpeg_of(std::uint32_t w, std::uint32_t h) {
  std::string rgb;
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(w) * h; ++i) rgb.append("\xc8\x28\x28", 3);
  auto r = pf::images().encode_jpeg(w, h, rgb, 0.9f);
  if (!r.ok()) throw std::runtime_error("the JPEG encoder failed");
  return r.value;
}

// A PNG of signature, IHDR and IEND only: a stated size with no pixel data,
// so a refusal by its size shows nothing was decoded.
inline std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  const auto u32 = [](std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  const auto chunk = [&u32](std::string& out, std::string_view type, std::string_view data) {
    u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    out += body;
    u32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string ihdr;
  u32(ihdr, w);
  u32(ihdr, h);
  ihdr.append(std::string("\x08\x06\x00\x00\x00", 5));
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IEND", "");
  return out;
}

inline std::string in_cache(std::string_view name) {
  return pf::winpath::join(tavrin::art::game_art::cache_dir(), name);
}

// A file of `size` bytes that takes no room (a sparse host file).
inline void plant_sized(const std::string& path, std::uint64_t size) {
  auto h = pf::files().create_file(path, pf::file_access::generic_write, pf::file_share::all, nullptr,
                                   pf::disposition::create_always, pf::file_attr::normal);
  if (!h.ok()) throw std::runtime_error("cannot create " + path);
  if (!pf::files().set_file_pointer(h.value, static_cast<std::int64_t>(size), 0).ok() ||
      pf::files().set_end_of_file(h.value) != 0)
    throw std::runtime_error("cannot size " + path);
}

// FILETIME ticks of `seconds_ago` before the platform's wall clock.
inline std::uint64_t filetime_ago(double seconds_ago) {
  const double now_ticks = static_cast<double>(pf::clock().wall_ns()) / 100.0 + 116444736000000000.0;
  return static_cast<std::uint64_t>(now_ticks - seconds_ago * 1e7);
}

inline void set_mtime(const std::string& path, std::uint64_t filetime) {
  auto h = pf::files().create_file(path, pf::file_access::write_attributes, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::backup_semantics);
  if (!h.ok() || pf::files().set_file_time(h.value, nullptr, nullptr, &filetime) != 0)
    throw std::runtime_error("cannot set the time of " + path);
}

}  // namespace tavrin::testing::art

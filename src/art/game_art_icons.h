// Executable icons and the system's own PNG encoder. When neither the cache
// nor the user's Steam install has a picture for a game, its card shows the
// executable's own icon: the path is checked (a local drive path only, since
// extracting an icon loads the executable), Windows is asked for the icon at
// the largest size it hands back, the pixels are read through GDI, the alpha
// channel is rebuilt from the mask when the colour image has none, and the
// pixels are encoded as PNG: the signature, IHDR (8-bit RGBA), one IDAT of
// the unfiltered rows at zlib level 6, IEND, each with its CRC-32, and no
// other chunk. An executable without an icon resource of its own yields a
// plain failure, never Windows' generic application icon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::art::game_art {

// The sizes asked for, largest first.
inline constexpr std::uint32_t ICON_SIZES[] = {256, 128, 64, 48, 32};

// The normalised absolute path ("C:/Games/Run/run.exe" -> "C:\Games\Run\run.exe"),
// or nullopt for a relative, drive-relative, UNC or device path, or any text
// with a NUL.
std::optional<std::string> safe_exe_path(std::string_view exe_path);

// `_encode_png`: `pixels` is width * height * `channels` bytes, rows top to
// bottom: 4 for 8-bit RGBA (colour type 6), 3 for 8-bit RGB (colour type 2).
std::string encode_png(std::uint32_t width, std::uint32_t height, std::string_view pixels,
                       std::uint32_t channels = 4);

struct IconPng {
  std::optional<std::string> png;
  std::string reason;
  std::pair<std::uint32_t, std::uint32_t> size{0, 0};
};
// `extract_exe_icon_png`: the executable's icon as PNG bytes, or the reason why not.
IconPng extract_exe_icon_png(std::string_view exe_path);

// `_write_png` and `extract_exe_icon`: the same conversion written to a file
// through the cache's atomic write. Nothing in the system calls them.
void write_png(std::string_view path, std::uint32_t width, std::uint32_t height, std::string_view rgba);
std::pair<bool, std::string> extract_exe_icon(std::string_view exe_path, std::string_view out_path);

}  // namespace tavrin::art::game_art

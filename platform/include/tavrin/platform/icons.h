// Facility: Icons. An executable's icon and its pixels as user32 and gdi32
// give them: PrivateExtractIconsW, GetIconInfo, CreateCompatibleDC, GetObjectW
// on a bitmap and GetDIBits, with Windows' structures (ICONINFO, BITMAP,
// BITMAPINFO). Handles are move-only and close as Windows closes them: an
// icon with DestroyIcon, a bitmap with DeleteObject, a device context with
// DeleteDC. The Windows backend binds these from user32.dll and gdi32.dll
// loaded once by their System32 path, never by bare name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace tavrin::platform {

// The backend's object behind a handle; destroying it closes the handle.
class GdiObjectBase {
 public:
  virtual ~GdiObjectBase() = default;
};

// A move-only handle: HICON, HBITMAP or HDC by `Kind`.
template <class Kind>
class GdiHandle {
 public:
  GdiHandle() = default;
  explicit GdiHandle(std::unique_ptr<GdiObjectBase> o) : obj_(std::move(o)) {}
  GdiHandle(GdiHandle&&) noexcept = default;
  GdiHandle& operator=(GdiHandle&&) noexcept = default;
  GdiHandle(const GdiHandle&) = delete;
  GdiHandle& operator=(const GdiHandle&) = delete;

  bool valid() const { return static_cast<bool>(obj_); }
  explicit operator bool() const { return valid(); }
  void close() { obj_.reset(); }
  GdiObjectBase* object() const { return obj_.get(); }

 private:
  std::unique_ptr<GdiObjectBase> obj_;
};

struct IconKind {};
struct BitmapKind {};
struct DcKind {};
using IconHandle = GdiHandle<IconKind>;      // HICON; DestroyIcon
using BitmapHandle = GdiHandle<BitmapKind>;  // HBITMAP; DeleteObject
using DcHandle = GdiHandle<DcKind>;          // HDC; DeleteDC

// ICONINFO: the bitmaps GetIconInfo creates, which the caller deletes.
struct IconInfo {
  bool icon = true;
  std::uint32_t x_hotspot = 0;
  std::uint32_t y_hotspot = 0;
  BitmapHandle mask;   // the AND mask (1 bit per pixel); may be null
  BitmapHandle color;  // the colour image; null for a monochrome icon
};

// BITMAP as GetObjectW fills it.
struct Bitmap {
  std::int32_t type = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t width_bytes = 0;
  std::uint16_t planes = 0;
  std::uint16_t bits_pixel = 0;
};

// BITMAPINFOHEADER.
struct BitmapInfoHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows top to bottom
  std::uint16_t planes = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
  std::uint32_t size_image = 0;
  std::int32_t x_pels_per_meter = 0;
  std::int32_t y_pels_per_meter = 0;
  std::uint32_t clr_used = 0;
  std::uint32_t clr_important = 0;
};

// BITMAPINFO with room for the two-entry palette of a 1-bit mask.
struct BitmapInfo {
  BitmapInfoHeader header;
  std::array<std::uint32_t, 4> colors{};
};

inline constexpr std::uint32_t BI_RGB_ = 0;          // BI_RGB
inline constexpr std::uint32_t DIB_RGB_COLORS_ = 0;  // DIB_RGB_COLORS

class Icons {
 public:
  virtual ~Icons() = default;

  // PrivateExtractIconsW(file, index, cx, cy, &icon, &id, 1, 0): the number
  // of icons extracted (0 when the file holds no icon resource, 0xFFFFFFFF
  // when it cannot be read); `icon` receives the handle, which Windows may
  // leave null even with a count.
  virtual std::uint32_t private_extract_icons(std::string_view file, int index, int cx, int cy,
                                              IconHandle& icon) = 0;

  // GetIconInfo: false when it fails.
  virtual bool get_icon_info(const IconHandle& icon, IconInfo& info) = 0;

  // CreateCompatibleDC(NULL): a memory device context compatible with the
  // screen, or a null handle.
  virtual DcHandle create_compatible_dc() = 0;

  // GetObjectW(bitmap, sizeof(BITMAP), &out): the bytes stored, 0 on failure
  // (a null handle among them).
  virtual int get_object(const BitmapHandle& bitmap, Bitmap& out) = 0;

  // GetDIBits(dc, bitmap, start, lines, bits, info, usage): the lines copied
  // into `bits` in the layout `info` asks for (32 or 1 bits per pixel,
  // BI_RGB, a negative height for rows top to bottom, rows padded to 32
  // bits), 0 on failure.
  virtual int get_di_bits(const DcHandle& dc, const BitmapHandle& bitmap, std::uint32_t start,
                          std::uint32_t lines, void* bits, BitmapInfo& info, std::uint32_t usage) = 0;
};

}  // namespace tavrin::platform

// Facility: Canvas. Drawing into an in-memory bitmap as GDI+'s flat API gives
// it: GdipCreateBitmapFromScan0 (PixelFormat24bppRGB) with
// GdipGetImageGraphicsContext, anti-aliased filling (GdipGraphicsClear,
// GdipFillPath over a rounded-rectangle path, GdipFillPolygon) and stroking
// (GdipDrawPath, GdipDrawLine with a flat-capped pen), a private font
// collection of one TrueType file (GdipNewPrivateFontCollection,
// GdipPrivateAddMemoryFont, GdipCreateFont in pixels, GdipGetCellAscent and
// GdipGetEmHeight), anti-aliased text measured and drawn with the generic
// typographic string format (GdipMeasureString, GdipDrawString), an RGBA
// image drawn scaled through its own transparency (GdipDrawImageRectRect)
// and the pixels read back (GdipBitmapLockBits). Failures are GDI+ Status
// values. Coordinates are pixels with pixel (x, y) covering the square from
// (x, y) to (x + 1, y + 1) (PixelOffsetModeHalf). The Windows backend binds
// gdiplus.dll loaded once by its System32 path, never by bare name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

// GDI+'s Status values (gdiplustypes.h), carried in a Result's error field.
namespace gdip {
inline constexpr WinError ok = 0;
inline constexpr WinError generic_error = 1;
inline constexpr WinError invalid_parameter = 2;
inline constexpr WinError out_of_memory = 3;
inline constexpr WinError not_implemented = 6;
inline constexpr WinError win32_error = 7;
inline constexpr WinError file_not_found = 10;
inline constexpr WinError font_family_not_found = 14;
inline constexpr WinError font_style_not_found = 15;
inline constexpr WinError not_true_type_font = 16;
inline constexpr WinError gdiplus_not_initialized = 18;
}  // namespace gdip

// An ARGB colour as GDI+ packs it (0xAARRGGBB).
using Argb = std::uint32_t;
constexpr Argb argb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 0xFF) {
  return static_cast<Argb>(a) << 24 | static_cast<Argb>(r) << 16 | static_cast<Argb>(g) << 8 | b;
}

struct PointF {
  float x = 0;
  float y = 0;
};

// A rectangle by its left, top, right and bottom edges.
struct BoxF {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

// A font of a private collection holding one TrueType file, created in
// pixels (UnitPixel) at `em_px`; the regular style when the family has one,
// else the style the file holds. `ascent_px` is the cell ascent
// (GdipGetCellAscent, the font's Windows ascent) scaled to the em size: text
// drawn with its top at y has its baseline at y + ascent_px.
class CanvasFont {
 public:
  virtual ~CanvasFont() = default;
  virtual const std::string& family() const = 0;
  virtual float em_px() const = 0;
  virtual float ascent_px() const = 0;
};

// A 24-bit RGB bitmap and its graphics context (smoothing and text
// anti-aliasing on). One thread draws into a surface at a time; a font may be
// used by one surface at a time.
class CanvasSurface {
 public:
  virtual ~CanvasSurface() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;

  // GdipGraphicsClear: every pixel `colour`.
  [[nodiscard]] virtual WinError clear(Argb colour) = 0;
  // GdipFillPath over the path of four quarter arcs of `radius` at the
  // box's corners (a plain rectangle for radius 0).
  [[nodiscard]] virtual WinError fill_rounded_rectangle(BoxF box, float radius, Argb colour) = 0;
  // GdipDrawPath of the same path with a pen `width` wide, centred on it.
  [[nodiscard]] virtual WinError draw_rounded_rectangle(BoxF box, float radius, float width, Argb colour) = 0;
  // GdipDrawLine with a pen `width` wide and flat caps.
  [[nodiscard]] virtual WinError draw_line(PointF from, PointF to, float width, Argb colour) = 0;
  // GdipFillPolygon (FillModeAlternate) of the points.
  [[nodiscard]] virtual WinError fill_polygon(const std::vector<PointF>& points, Argb colour) = 0;
  // GdipMeasureString of UTF-8 `text` on one line: its width in pixels.
  virtual Result<float> measure_text(const CanvasFont& font, std::string_view text) = 0;
  // GdipDrawString of UTF-8 `text` on one line with its top-left corner at
  // (x, top) (the baseline at top + the font's ascent).
  [[nodiscard]] virtual WinError draw_text(const CanvasFont& font, std::string_view text, float x, float top,
                                           Argb colour) = 0;
  // GdipDrawImageRectRect of an RGBA image (`rgba` is width * height * 4
  // bytes, rows top to bottom, not premultiplied) scaled into `dest`,
  // blended through its alpha. invalid_parameter for pixels of the wrong
  // length or an empty image.
  [[nodiscard]] virtual WinError draw_image(std::uint32_t width, std::uint32_t height, std::string_view rgba,
                                            BoxF dest) = 0;
  // GdipBitmapLockBits (ImageLockModeRead): the pixels as 8-bit RGB, rows
  // top to bottom with no gap between them.
  virtual Result<std::string> read_pixels() = 0;
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  // GdipCreateBitmapFromScan0(width, height, 0, PixelFormat24bppRGB, NULL)
  // and GdipGetImageGraphicsContext; invalid_parameter for a size of 0.
  virtual Result<std::unique_ptr<CanvasSurface>> create_bitmap(std::uint32_t width, std::uint32_t height) = 0;

  // A private font collection with the TrueType file's bytes
  // (GdipPrivateAddMemoryFont), its first family, and a font of it at
  // `em_px` pixels. file_not_found or not_true_type_font for bytes that are
  // no font, font_family_not_found for a collection without a family.
  virtual Result<std::shared_ptr<CanvasFont>> load_font(std::string_view ttf, float em_px) = 0;
};

}  // namespace tavrin::platform

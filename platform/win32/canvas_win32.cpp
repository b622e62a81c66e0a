// Canvas on Windows: GDI+'s flat API from gdiplus.dll, loaded once from the
// system folder by its absolute path (never by bare name: the search order
// could pick up a library planted where the elevated process looks), started
// once (GdiplusStartup) and kept for the life of the process. The functions
// are bound into a memo behind one lock; the first complete set stored wins.
// GDI+'s own types are declared here as the flat API defines them.
#include <windows.h>

#include <mutex>
#include <string>

#include "tavrin/platform/canvas.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

using GpStatus = int;
struct GpGraphics;
struct GpImage;
struct GpPath;
struct GpBrush;
struct GpPen;
struct GpFont;
struct GpFontFamily;
struct GpFontCollection;
struct GpStringFormat;
struct GpPointFNative {
  float X, Y;
};
struct GpRectFNative {
  float X, Y, Width, Height;
};
struct GpRectNative {
  INT X, Y, Width, Height;
};
struct GpBitmapData {
  UINT Width;
  UINT Height;
  INT Stride;
  INT PixelFormat;
  void* Scan0;
  UINT_PTR Reserved;
};
struct GdiplusStartupInputNative {
  UINT32 GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};

constexpr INT kPixelFormat24bppRGB = 0x00021808;
constexpr INT kPixelFormat32bppARGB = 0x0026200A;
constexpr int kUnitPixel = 2;
constexpr int kFillModeAlternate = 0;
constexpr int kSmoothingModeAntiAlias = 4;
constexpr int kPixelOffsetModeHalf = 4;
constexpr int kTextRenderingHintAntiAlias = 4;
constexpr int kInterpolationModeHighQualityBicubic = 7;
constexpr int kFontStyleRegular = 0;
constexpr int kFontStyleBold = 1;
constexpr UINT kImageLockModeRead = 1;
constexpr int kWrapModeTileFlipXY = 3;

using StartupFn = GpStatus(WINAPI*)(ULONG_PTR*, const GdiplusStartupInputNative*, void*);
using CreateBitmapFromScan0Fn = GpStatus(WINAPI*)(INT, INT, INT, INT, BYTE*, GpImage**);
using GetImageGraphicsContextFn = GpStatus(WINAPI*)(GpImage*, GpGraphics**);
using DeleteGraphicsFn = GpStatus(WINAPI*)(GpGraphics*);
using DisposeImageFn = GpStatus(WINAPI*)(GpImage*);
using SetIntModeFn = GpStatus(WINAPI*)(GpGraphics*, int);
using GraphicsClearFn = GpStatus(WINAPI*)(GpGraphics*, DWORD);
using CreateSolidFillFn = GpStatus(WINAPI*)(DWORD, GpBrush**);
using DeleteBrushFn = GpStatus(WINAPI*)(GpBrush*);
using CreatePen1Fn = GpStatus(WINAPI*)(DWORD, float, int, GpPen**);
using DeletePenFn = GpStatus(WINAPI*)(GpPen*);
using CreatePathFn = GpStatus(WINAPI*)(int, GpPath**);
using DeletePathFn = GpStatus(WINAPI*)(GpPath*);
using AddPathArcFn = GpStatus(WINAPI*)(GpPath*, float, float, float, float, float, float);
using AddPathRectangleFn = GpStatus(WINAPI*)(GpPath*, float, float, float, float);
using ClosePathFigureFn = GpStatus(WINAPI*)(GpPath*);
using FillPathFn = GpStatus(WINAPI*)(GpGraphics*, GpBrush*, GpPath*);
using DrawPathFn = GpStatus(WINAPI*)(GpGraphics*, GpPen*, GpPath*);
using DrawLineFn = GpStatus(WINAPI*)(GpGraphics*, GpPen*, float, float, float, float);
using FillPolygonFn = GpStatus(WINAPI*)(GpGraphics*, GpBrush*, const GpPointFNative*, INT, int);
using NewPrivateFontCollectionFn = GpStatus(WINAPI*)(GpFontCollection**);
using DeletePrivateFontCollectionFn = GpStatus(WINAPI*)(GpFontCollection**);
using PrivateAddMemoryFontFn = GpStatus(WINAPI*)(GpFontCollection*, const void*, INT);
using GetFontCollectionFamilyCountFn = GpStatus(WINAPI*)(GpFontCollection*, INT*);
using GetFontCollectionFamilyListFn = GpStatus(WINAPI*)(GpFontCollection*, INT, GpFontFamily**, INT*);
using GetFamilyNameFn = GpStatus(WINAPI*)(const GpFontFamily*, WCHAR*, LANGID);
using IsStyleAvailableFn = GpStatus(WINAPI*)(const GpFontFamily*, INT, BOOL*);
using GetMetricFn = GpStatus(WINAPI*)(const GpFontFamily*, INT, UINT16*);
using CreateFontFn = GpStatus(WINAPI*)(const GpFontFamily*, float, INT, int, GpFont**);
using DeleteFontFn = GpStatus(WINAPI*)(GpFont*);
using StringFormatGetGenericTypographicFn = GpStatus(WINAPI*)(GpStringFormat**);
using MeasureStringFn = GpStatus(WINAPI*)(GpGraphics*, const WCHAR*, INT, const GpFont*, const GpRectFNative*,
                                          const GpStringFormat*, GpRectFNative*, INT*, INT*);
using DrawStringFn = GpStatus(WINAPI*)(GpGraphics*, const WCHAR*, INT, const GpFont*, const GpRectFNative*,
                                       const GpStringFormat*, const GpBrush*);
using DrawImageRectRectFn = GpStatus(WINAPI*)(GpGraphics*, GpImage*, float, float, float, float, float, float,
                                              float, float, int, void*, void*, void*);
using CreateImageAttributesFn = GpStatus(WINAPI*)(void**);
using DisposeImageAttributesFn = GpStatus(WINAPI*)(void*);
using SetImageAttributesWrapModeFn = GpStatus(WINAPI*)(void*, int, DWORD, BOOL);
using BitmapLockBitsFn = GpStatus(WINAPI*)(GpImage*, const GpRectNative*, UINT, INT, GpBitmapData*);
using BitmapUnlockBitsFn = GpStatus(WINAPI*)(GpImage*, GpBitmapData*);

struct Gdip {
  StartupFn startup = nullptr;
  CreateBitmapFromScan0Fn create_bitmap_from_scan0 = nullptr;
  GetImageGraphicsContextFn get_image_graphics_context = nullptr;
  DeleteGraphicsFn delete_graphics = nullptr;
  DisposeImageFn dispose_image = nullptr;
  SetIntModeFn set_smoothing_mode = nullptr;
  SetIntModeFn set_pixel_offset_mode = nullptr;
  SetIntModeFn set_text_rendering_hint = nullptr;
  SetIntModeFn set_interpolation_mode = nullptr;
  GraphicsClearFn graphics_clear = nullptr;
  CreateSolidFillFn create_solid_fill = nullptr;
  DeleteBrushFn delete_brush = nullptr;
  CreatePen1Fn create_pen1 = nullptr;
  DeletePenFn delete_pen = nullptr;
  CreatePathFn create_path = nullptr;
  DeletePathFn delete_path = nullptr;
  AddPathArcFn add_path_arc = nullptr;
  AddPathRectangleFn add_path_rectangle = nullptr;
  ClosePathFigureFn close_path_figure = nullptr;
  FillPathFn fill_path = nullptr;
  DrawPathFn draw_path = nullptr;
  DrawLineFn draw_line = nullptr;
  FillPolygonFn fill_polygon = nullptr;
  NewPrivateFontCollectionFn new_private_font_collection = nullptr;
  DeletePrivateFontCollectionFn delete_private_font_collection = nullptr;
  PrivateAddMemoryFontFn private_add_memory_font = nullptr;
  GetFontCollectionFamilyCountFn get_font_collection_family_count = nullptr;
  GetFontCollectionFamilyListFn get_font_collection_family_list = nullptr;
  GetFamilyNameFn get_family_name = nullptr;
  IsStyleAvailableFn is_style_available = nullptr;
  GetMetricFn get_cell_ascent = nullptr;
  GetMetricFn get_em_height = nullptr;
  CreateFontFn create_font = nullptr;
  DeleteFontFn delete_font = nullptr;
  StringFormatGetGenericTypographicFn string_format_get_generic_typographic = nullptr;
  MeasureStringFn measure_string = nullptr;
  DrawStringFn draw_string = nullptr;
  DrawImageRectRectFn draw_image_rect_rect = nullptr;
  CreateImageAttributesFn create_image_attributes = nullptr;
  DisposeImageAttributesFn dispose_image_attributes = nullptr;
  SetImageAttributesWrapModeFn set_image_attributes_wrap_mode = nullptr;
  BitmapLockBitsFn bitmap_lock_bits = nullptr;
  BitmapUnlockBitsFn bitmap_unlock_bits = nullptr;
  GpStringFormat* typographic = nullptr;  // GDI+'s own object, never deleted
  bool started = false;

  bool complete() const {
    return started && typographic && create_bitmap_from_scan0 && get_image_graphics_context &&
           delete_graphics && dispose_image && set_smoothing_mode && set_pixel_offset_mode &&
           set_text_rendering_hint && set_interpolation_mode && graphics_clear && create_solid_fill &&
           delete_brush && create_pen1 && delete_pen && create_path && delete_path && add_path_arc &&
           add_path_rectangle && close_path_figure && fill_path && draw_path && draw_line && fill_polygon &&
           new_private_font_collection && delete_private_font_collection && private_add_memory_font &&
           get_font_collection_family_count && get_font_collection_family_list && get_family_name &&
           is_style_available && get_cell_ascent && get_em_height && create_font && delete_font &&
           measure_string && draw_string && draw_image_rect_rect && create_image_attributes &&
           dispose_image_attributes && set_image_attributes_wrap_mode && bitmap_lock_bits &&
           bitmap_unlock_bits;
  }
};

template <class F>
F gdip_proc(HMODULE m, const char* name) {
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

std::mutex& gdip_lock() {
  static std::mutex m;
  return m;
}

// gdiplus.dll in the system folder, by its full path.
HMODULE load_gdiplus() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L"\\gdiplus.dll";
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Bound once: a system folder without gdiplus.dll, or one missing a call,
// stays so, and GdiplusStartup is never repeated.
const Gdip& gdip() {
  static Gdip memo;
  static bool tried = false;
  std::lock_guard g(gdip_lock());
  if (tried) return memo;
  tried = true;
  HMODULE m = load_gdiplus();
  Gdip b;
  b.startup = gdip_proc<StartupFn>(m, "GdiplusStartup");
  b.create_bitmap_from_scan0 = gdip_proc<CreateBitmapFromScan0Fn>(m, "GdipCreateBitmapFromScan0");
  b.get_image_graphics_context = gdip_proc<GetImageGraphicsContextFn>(m, "GdipGetImageGraphicsContext");
  b.delete_graphics = gdip_proc<DeleteGraphicsFn>(m, "GdipDeleteGraphics");
  b.dispose_image = gdip_proc<DisposeImageFn>(m, "GdipDisposeImage");
  b.set_smoothing_mode = gdip_proc<SetIntModeFn>(m, "GdipSetSmoothingMode");
  b.set_pixel_offset_mode = gdip_proc<SetIntModeFn>(m, "GdipSetPixelOffsetMode");
  b.set_text_rendering_hint = gdip_proc<SetIntModeFn>(m, "GdipSetTextRenderingHint");
  b.set_interpolation_mode = gdip_proc<SetIntModeFn>(m, "GdipSetInterpolationMode");
  b.graphics_clear = gdip_proc<GraphicsClearFn>(m, "GdipGraphicsClear");
  b.create_solid_fill = gdip_proc<CreateSolidFillFn>(m, "GdipCreateSolidFill");
  b.delete_brush = gdip_proc<DeleteBrushFn>(m, "GdipDeleteBrush");
  b.create_pen1 = gdip_proc<CreatePen1Fn>(m, "GdipCreatePen1");
  b.delete_pen = gdip_proc<DeletePenFn>(m, "GdipDeletePen");
  b.create_path = gdip_proc<CreatePathFn>(m, "GdipCreatePath");
  b.delete_path = gdip_proc<DeletePathFn>(m, "GdipDeletePath");
  b.add_path_arc = gdip_proc<AddPathArcFn>(m, "GdipAddPathArc");
  b.add_path_rectangle = gdip_proc<AddPathRectangleFn>(m, "GdipAddPathRectangle");
  b.close_path_figure = gdip_proc<ClosePathFigureFn>(m, "GdipClosePathFigure");
  b.fill_path = gdip_proc<FillPathFn>(m, "GdipFillPath");
  b.draw_path = gdip_proc<DrawPathFn>(m, "GdipDrawPath");
  b.draw_line = gdip_proc<DrawLineFn>(m, "GdipDrawLine");
  b.fill_polygon = gdip_proc<FillPolygonFn>(m, "GdipFillPolygon");
  b.new_private_font_collection = gdip_proc<NewPrivateFontCollectionFn>(m, "GdipNewPrivateFontCollection");
  b.delete_private_font_collection =
      gdip_proc<DeletePrivateFontCollectionFn>(m, "GdipDeletePrivateFontCollection");
  b.private_add_memory_font = gdip_proc<PrivateAddMemoryFontFn>(m, "GdipPrivateAddMemoryFont");
  b.get_font_collection_family_count =
      gdip_proc<GetFontCollectionFamilyCountFn>(m, "GdipGetFontCollectionFamilyCount");
  b.get_font_collection_family_list =
      gdip_proc<GetFontCollectionFamilyListFn>(m, "GdipGetFontCollectionFamilyList");
  b.get_family_name = gdip_proc<GetFamilyNameFn>(m, "GdipGetFamilyName");
  b.is_style_available = gdip_proc<IsStyleAvailableFn>(m, "GdipIsStyleAvailable");
  b.get_cell_ascent = gdip_proc<GetMetricFn>(m, "GdipGetCellAscent");
  b.get_em_height = gdip_proc<GetMetricFn>(m, "GdipGetEmHeight");
  b.create_font = gdip_proc<CreateFontFn>(m, "GdipCreateFont");
  b.delete_font = gdip_proc<DeleteFontFn>(m, "GdipDeleteFont");
  b.string_format_get_generic_typographic =
      gdip_proc<StringFormatGetGenericTypographicFn>(m, "GdipStringFormatGetGenericTypographic");
  b.measure_string = gdip_proc<MeasureStringFn>(m, "GdipMeasureString");
  b.draw_string = gdip_proc<DrawStringFn>(m, "GdipDrawString");
  b.draw_image_rect_rect = gdip_proc<DrawImageRectRectFn>(m, "GdipDrawImageRectRect");
  b.create_image_attributes = gdip_proc<CreateImageAttributesFn>(m, "GdipCreateImageAttributes");
  b.dispose_image_attributes = gdip_proc<DisposeImageAttributesFn>(m, "GdipDisposeImageAttributes");
  b.set_image_attributes_wrap_mode =
      gdip_proc<SetImageAttributesWrapModeFn>(m, "GdipSetImageAttributesWrapMode");
  b.bitmap_lock_bits = gdip_proc<BitmapLockBitsFn>(m, "GdipBitmapLockBits");
  b.bitmap_unlock_bits = gdip_proc<BitmapUnlockBitsFn>(m, "GdipBitmapUnlockBits");
  if (b.startup) {
    ULONG_PTR token = 0;
    GdiplusStartupInputNative in;
    b.started = b.startup(&token, &in, nullptr) == 0;
  }
  if (b.started && b.string_format_get_generic_typographic)
    (void)b.string_format_get_generic_typographic(&b.typographic);
  if (b.complete()) memo = b;
  return memo;
}

WinError status(GpStatus s) { return static_cast<WinError>(s); }

class Win32CanvasFont final : public CanvasFont {
 public:
  Win32CanvasFont(GpFontCollection* c, GpFont* f, std::string family, float em, float ascent)
      : collection_(c), font_(f), family_(std::move(family)), em_(em), ascent_(ascent) {}
  ~Win32CanvasFont() override {
    const Gdip& g = gdip();
    if (font_ && g.delete_font) g.delete_font(font_);
    if (collection_ && g.delete_private_font_collection) g.delete_private_font_collection(&collection_);
  }
  Win32CanvasFont(const Win32CanvasFont&) = delete;
  Win32CanvasFont& operator=(const Win32CanvasFont&) = delete;
  const std::string& family() const override { return family_; }
  float em_px() const override { return em_; }
  float ascent_px() const override { return ascent_; }
  GpFont* font() const { return font_; }

 private:
  GpFontCollection* collection_;
  GpFont* font_;
  std::string family_;
  float em_;
  float ascent_;
};

// A solid brush or a pen, deleted on every path.
struct Brush {
  GpBrush* b = nullptr;
  explicit Brush(Argb c) { (void)gdip().create_solid_fill(c, &b); }
  ~Brush() {
    if (b) gdip().delete_brush(b);
  }
  Brush(const Brush&) = delete;
  Brush& operator=(const Brush&) = delete;
};
struct Pen {
  GpPen* p = nullptr;
  Pen(Argb c, float width) { (void)gdip().create_pen1(c, width, kUnitPixel, &p); }
  ~Pen() {
    if (p) gdip().delete_pen(p);
  }
  Pen(const Pen&) = delete;
  Pen& operator=(const Pen&) = delete;
};
struct Path {
  GpPath* p = nullptr;
  GpStatus made = 0;
  Path() { made = gdip().create_path(kFillModeAlternate, &p); }
  ~Path() {
    if (p) gdip().delete_path(p);
  }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
};
struct Image {
  GpImage* i = nullptr;
  ~Image() {
    if (i) gdip().dispose_image(i);
  }
};

// The rounded rectangle's path: four quarter arcs clockwise from the top right.
GpStatus rounded_path(const Path& path, BoxF b, float radius) {
  if (path.made != 0 || !path.p) return path.made ? path.made : 1;
  const Gdip& g = gdip();
  const float w = b.right - b.left, h = b.bottom - b.top;
  float r = radius;
  if (r > w / 2) r = w / 2;
  if (r > h / 2) r = h / 2;
  if (r <= 0) return g.add_path_rectangle(path.p, b.left, b.top, w, h);
  const float d = 2 * r;
  GpStatus s = g.add_path_arc(path.p, b.right - d, b.top, d, d, 270, 90);
  if (s == 0) s = g.add_path_arc(path.p, b.right - d, b.bottom - d, d, d, 0, 90);
  if (s == 0) s = g.add_path_arc(path.p, b.left, b.bottom - d, d, d, 90, 90);
  if (s == 0) s = g.add_path_arc(path.p, b.left, b.top, d, d, 180, 90);
  if (s == 0) s = g.close_path_figure(path.p);
  return s;
}

class Win32CanvasSurface final : public CanvasSurface {
 public:
  Win32CanvasSurface(GpImage* bitmap, GpGraphics* graphics, std::uint32_t w, std::uint32_t h)
      : bitmap_(bitmap), graphics_(graphics), w_(w), h_(h) {}
  ~Win32CanvasSurface() override {
    const Gdip& g = gdip();
    if (graphics_) g.delete_graphics(graphics_);
    if (bitmap_) g.dispose_image(bitmap_);
  }
  Win32CanvasSurface(const Win32CanvasSurface&) = delete;
  Win32CanvasSurface& operator=(const Win32CanvasSurface&) = delete;

  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }

  WinError clear(Argb colour) override { return status(gdip().graphics_clear(graphics_, colour)); }

  WinError fill_rounded_rectangle(BoxF box, float radius, Argb colour) override {
    Path path;
    if (GpStatus s = rounded_path(path, box, radius)) return status(s);
    Brush brush(colour);
    if (!brush.b) return gdip::out_of_memory;
    return status(gdip().fill_path(graphics_, brush.b, path.p));
  }

  WinError draw_rounded_rectangle(BoxF box, float radius, float width, Argb colour) override {
    if (!(width > 0)) return gdip::invalid_parameter;
    Path path;
    if (GpStatus s = rounded_path(path, box, radius)) return status(s);
    Pen pen(colour, width);
    if (!pen.p) return gdip::out_of_memory;
    return status(gdip().draw_path(graphics_, pen.p, path.p));
  }

  WinError draw_line(PointF from, PointF to, float width, Argb colour) override {
    if (!(width > 0)) return gdip::invalid_parameter;
    Pen pen(colour, width);
    if (!pen.p) return gdip::out_of_memory;
    return status(gdip().draw_line(graphics_, pen.p, from.x, from.y, to.x, to.y));
  }

  WinError fill_polygon(const std::vector<PointF>& points, Argb colour) override {
    if (points.size() < 3) return gdip::invalid_parameter;
    std::vector<GpPointFNative> pts;
    for (const PointF& p : points) pts.push_back({p.x, p.y});
    Brush brush(colour);
    if (!brush.b) return gdip::out_of_memory;
    return status(gdip().fill_polygon(graphics_, brush.b, pts.data(), static_cast<INT>(pts.size()),
                                      kFillModeAlternate));
  }

  Result<float> measure_text(const CanvasFont& font, std::string_view text) override {
    const auto* f = dynamic_cast<const Win32CanvasFont*>(&font);
    if (!f) return Result<float>::failure(gdip::invalid_parameter);
    if (text.empty()) return Result<float>::success(0.0f);
    const std::wstring w = wide(std::string(text));
    const GpRectFNative layout{0, 0, 1e6f, 1e6f};
    GpRectFNative box{};
    INT fitted = 0, lines = 0;
    const GpStatus s = gdip().measure_string(graphics_, w.c_str(), static_cast<INT>(w.size()), f->font(),
                                             &layout, gdip().typographic, &box, &fitted, &lines);
    if (s != 0) return Result<float>::failure(status(s));
    return Result<float>::success(box.Width);
  }

  WinError draw_text(const CanvasFont& font, std::string_view text, float x, float top,
                     Argb colour) override {
    const auto* f = dynamic_cast<const Win32CanvasFont*>(&font);
    if (!f) return gdip::invalid_parameter;
    if (text.empty()) return gdip::ok;
    const std::wstring w = wide(std::string(text));
    Brush brush(colour);
    if (!brush.b) return gdip::out_of_memory;
    const GpRectFNative layout{x, top, 1e6f, 1e6f};
    return status(gdip().draw_string(graphics_, w.c_str(), static_cast<INT>(w.size()), f->font(), &layout,
                                     gdip().typographic, brush.b));
  }

  WinError draw_image(std::uint32_t width, std::uint32_t height, std::string_view rgba, BoxF dest) override {
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
      return gdip::invalid_parameter;
    // PixelFormat32bppARGB keeps blue, green, red, alpha in memory order.
    std::string bgra(rgba);
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    Image img;
    const Gdip& g = gdip();
    GpStatus s = g.create_bitmap_from_scan0(static_cast<INT>(width), static_cast<INT>(height),
                                            static_cast<INT>(width * 4), kPixelFormat32bppARGB,
                                            reinterpret_cast<BYTE*>(bgra.data()), &img.i);
    if (s != 0) return status(s);
    // The edge pixels are not blended with what lies outside the image.
    void* attributes = nullptr;
    if (g.create_image_attributes(&attributes) == 0 && attributes)
      (void)g.set_image_attributes_wrap_mode(attributes, kWrapModeTileFlipXY, 0, FALSE);
    s = g.draw_image_rect_rect(graphics_, img.i, dest.left, dest.top, dest.right - dest.left,
                               dest.bottom - dest.top, 0, 0, static_cast<float>(width),
                               static_cast<float>(height), kUnitPixel, attributes, nullptr, nullptr);
    if (attributes) g.dispose_image_attributes(attributes);
    return status(s);
  }

  Result<std::string> read_pixels() override {
    const GpRectNative rect{0, 0, static_cast<INT>(w_), static_cast<INT>(h_)};
    GpBitmapData data{};
    const GpStatus s =
        gdip().bitmap_lock_bits(bitmap_, &rect, kImageLockModeRead, kPixelFormat24bppRGB, &data);
    if (s != 0) return Result<std::string>::failure(status(s));
    std::string out;
    out.reserve(static_cast<std::size_t>(w_) * h_ * 3);
    for (std::uint32_t y = 0; y < h_; ++y) {
      const auto* row =
          static_cast<const unsigned char*>(data.Scan0) + static_cast<std::ptrdiff_t>(y) * data.Stride;
      for (std::uint32_t x = 0; x < w_; ++x) {
        out.push_back(static_cast<char>(row[x * 3 + 2]));
        out.push_back(static_cast<char>(row[x * 3 + 1]));
        out.push_back(static_cast<char>(row[x * 3]));
      }
    }
    gdip().bitmap_unlock_bits(bitmap_, &data);
    return Result<std::string>::success(std::move(out));
  }

 private:
  GpImage* bitmap_;
  GpGraphics* graphics_;
  std::uint32_t w_, h_;
};

class Win32Canvas final : public Canvas {
 public:
  Result<std::unique_ptr<CanvasSurface>> create_bitmap(std::uint32_t width, std::uint32_t height) override {
    using R = Result<std::unique_ptr<CanvasSurface>>;
    const Gdip& g = gdip();
    if (!g.complete()) return R::failure(gdip::gdiplus_not_initialized);
    if (width == 0 || height == 0 || width > 32767 || height > 32767)
      return R::failure(gdip::invalid_parameter);
    GpImage* bitmap = nullptr;
    GpStatus s = g.create_bitmap_from_scan0(static_cast<INT>(width), static_cast<INT>(height), 0,
                                            kPixelFormat24bppRGB, nullptr, &bitmap);
    if (s != 0) return R::failure(status(s));
    GpGraphics* graphics = nullptr;
    s = g.get_image_graphics_context(bitmap, &graphics);
    if (s != 0) {
      g.dispose_image(bitmap);
      return R::failure(status(s));
    }
    (void)g.set_smoothing_mode(graphics, kSmoothingModeAntiAlias);
    (void)g.set_pixel_offset_mode(graphics, kPixelOffsetModeHalf);
    (void)g.set_text_rendering_hint(graphics, kTextRenderingHintAntiAlias);
    (void)g.set_interpolation_mode(graphics, kInterpolationModeHighQualityBicubic);
    return R::success(std::make_unique<Win32CanvasSurface>(bitmap, graphics, width, height));
  }

  Result<std::shared_ptr<CanvasFont>> load_font(std::string_view ttf, float em_px) override {
    using R = Result<std::shared_ptr<CanvasFont>>;
    const Gdip& g = gdip();
    if (!g.complete()) return R::failure(gdip::gdiplus_not_initialized);
    if (!(em_px > 0) || ttf.empty() || ttf.size() > 0x7FFFFFFF) return R::failure(gdip::invalid_parameter);
    GpFontCollection* collection = nullptr;
    GpStatus s = g.new_private_font_collection(&collection);
    if (s != 0) return R::failure(status(s));
    const auto fail = [&](GpStatus code) {
      g.delete_private_font_collection(&collection);
      return R::failure(status(code));
    };
    // GDI+ copies the bytes it is handed.
    s = g.private_add_memory_font(collection, ttf.data(), static_cast<INT>(ttf.size()));
    if (s != 0) return fail(s);
    INT count = 0;
    s = g.get_font_collection_family_count(collection, &count);
    if (s != 0) return fail(s);
    if (count < 1) return fail(gdip::font_family_not_found);
    GpFontFamily* family = nullptr;
    INT found = 0;
    s = g.get_font_collection_family_list(collection, 1, &family, &found);
    if (s != 0) return fail(s);
    if (found < 1 || !family) return fail(gdip::font_family_not_found);
    WCHAR name[32] = {};
    s = g.get_family_name(family, name, 0);
    if (s != 0) return fail(s);
    BOOL regular = FALSE;
    (void)g.is_style_available(family, kFontStyleRegular, &regular);
    const INT style = regular ? kFontStyleRegular : kFontStyleBold;
    UINT16 ascent = 0, em = 0;
    s = g.get_cell_ascent(family, style, &ascent);
    if (s == 0) s = g.get_em_height(family, style, &em);
    if (s != 0) return fail(s);
    if (em == 0) return fail(gdip::not_true_type_font);
    GpFont* font = nullptr;
    s = g.create_font(family, em_px, style, kUnitPixel, &font);
    if (s != 0) return fail(s);
    return R::success(std::make_shared<Win32CanvasFont>(collection, font, narrow(name, wcsnlen(name, 32)),
                                                        em_px, em_px * ascent / em));
  }
};

}  // namespace

std::unique_ptr<Canvas> make_canvas() { return std::make_unique<Win32Canvas>(); }

}  // namespace tavrin::platform::win32

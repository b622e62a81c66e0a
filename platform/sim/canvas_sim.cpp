// Simulated Canvas: cairo image surfaces (CAIRO_FORMAT_RGB24, the unused byte
// standing for GDI+'s 24-bit pixels) and FreeType faces made from the font's
// bytes. Text is laid out with unhinted metrics and grey anti-aliasing, as
// GDI+ measures with the generic typographic format; the ascent is the
// font's Windows ascent (OS/2 usWinAscent), which GdipGetCellAscent answers.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <cstring>
#include <mutex>

#include "sim_context.h"
#include "tavrin/platform/canvas.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::platform::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One FreeType library for the process; faces are made and freed under its lock.
std::mutex& ft_lock() {
  static std::mutex m;
  return m;
}
FT_Library ft_library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) return static_cast<FT_Library>(nullptr);
    return l;
  }();
  return lib;
}

// What a cairo font face keeps alive: the face and the bytes it reads.
struct FaceBytes {
  std::string bytes;
  FT_Face face = nullptr;
};
cairo_user_data_key_t kFaceKey;
void free_face(void* p) {
  auto* fb = static_cast<FaceBytes*>(p);
  {
    std::lock_guard g(ft_lock());
    if (fb->face) FT_Done_Face(fb->face);
  }
  delete fb;
}

class SimCanvasFont final : public CanvasFont {
 public:
  SimCanvasFont(cairo_font_face_t* face, std::string family, float em, float ascent)
      : face_(face), family_(std::move(family)), em_(em), ascent_(ascent) {}
  ~SimCanvasFont() override { cairo_font_face_destroy(face_); }
  SimCanvasFont(const SimCanvasFont&) = delete;
  SimCanvasFont& operator=(const SimCanvasFont&) = delete;
  const std::string& family() const override { return family_; }
  float em_px() const override { return em_; }
  float ascent_px() const override { return ascent_; }
  cairo_font_face_t* face() const { return face_; }

 private:
  cairo_font_face_t* face_;
  std::string family_;
  float em_;
  float ascent_;
};

void set_colour(cairo_t* cr, Argb c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

void rounded_path(cairo_t* cr, BoxF b, float radius) {
  cairo_new_path(cr);
  const double r =
      std::max(0.0, std::min<double>(radius, std::min(b.right - b.left, b.bottom - b.top) / 2.0));
  if (r <= 0) {
    cairo_rectangle(cr, b.left, b.top, b.right - b.left, b.bottom - b.top);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, b.right - r, b.top + r, r, -kPi / 2, 0);
  cairo_arc(cr, b.right - r, b.bottom - r, r, 0, kPi / 2);
  cairo_arc(cr, b.left + r, b.bottom - r, r, kPi / 2, kPi);
  cairo_arc(cr, b.left + r, b.top + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

WinError cairo_status_of(cairo_t* cr) {
  const cairo_status_t s = cairo_status(cr);
  if (s == CAIRO_STATUS_SUCCESS) return gdip::ok;
  return s == CAIRO_STATUS_NO_MEMORY ? gdip::out_of_memory : gdip::generic_error;
}

class SimCanvasSurface final : public CanvasSurface {
 public:
  SimCanvasSurface(cairo_surface_t* s, cairo_t* cr, std::uint32_t w, std::uint32_t h)
      : surface_(s), cr_(cr), w_(w), h_(h) {
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr_, o);
    cairo_font_options_destroy(o);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
  }
  ~SimCanvasSurface() override {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  SimCanvasSurface(const SimCanvasSurface&) = delete;
  SimCanvasSurface& operator=(const SimCanvasSurface&) = delete;

  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }

  WinError clear(Argb colour) override {
    cairo_save(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    set_colour(cr_, colour);
    cairo_paint(cr_);
    cairo_restore(cr_);
    return cairo_status_of(cr_);
  }

  WinError fill_rounded_rectangle(BoxF box, float radius, Argb colour) override {
    rounded_path(cr_, box, radius);
    set_colour(cr_, colour);
    cairo_fill(cr_);
    return cairo_status_of(cr_);
  }

  WinError draw_rounded_rectangle(BoxF box, float radius, float width, Argb colour) override {
    if (!(width > 0)) return gdip::invalid_parameter;
    rounded_path(cr_, box, radius);
    set_colour(cr_, colour);
    cairo_set_line_width(cr_, width);
    cairo_stroke(cr_);
    return cairo_status_of(cr_);
  }

  WinError draw_line(PointF from, PointF to, float width, Argb colour) override {
    if (!(width > 0)) return gdip::invalid_parameter;
    cairo_new_path(cr_);
    cairo_move_to(cr_, from.x, from.y);
    cairo_line_to(cr_, to.x, to.y);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_width(cr_, width);
    set_colour(cr_, colour);
    cairo_stroke(cr_);
    return cairo_status_of(cr_);
  }

  WinError fill_polygon(const std::vector<PointF>& points, Argb colour) override {
    if (points.size() < 3) return gdip::invalid_parameter;
    cairo_new_path(cr_);
    cairo_move_to(cr_, points[0].x, points[0].y);
    for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].x, points[i].y);
    cairo_close_path(cr_);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    set_colour(cr_, colour);
    cairo_fill(cr_);
    return cairo_status_of(cr_);
  }

  Result<float> measure_text(const CanvasFont& font, std::string_view text) override {
    const auto* f = dynamic_cast<const SimCanvasFont*>(&font);
    if (!f || !utf16::valid_utf8(text)) return Result<float>::failure(gdip::invalid_parameter);
    if (text.empty()) return Result<float>::success(0.0f);
    use_font(*f);
    cairo_text_extents_t ext{};
    const std::string s(text);
    cairo_text_extents(cr_, s.c_str(), &ext);
    if (WinError e = cairo_status_of(cr_)) return Result<float>::failure(e);
    return Result<float>::success(static_cast<float>(ext.x_advance));
  }

  WinError draw_text(const CanvasFont& font, std::string_view text, float x, float top,
                     Argb colour) override {
    const auto* f = dynamic_cast<const SimCanvasFont*>(&font);
    if (!f || !utf16::valid_utf8(text)) return gdip::invalid_parameter;
    if (text.empty()) return gdip::ok;
    use_font(*f);
    set_colour(cr_, colour);
    cairo_new_path(cr_);
    cairo_move_to(cr_, x, top + f->ascent_px());
    const std::string s(text);
    cairo_show_text(cr_, s.c_str());
    cairo_new_path(cr_);
    return cairo_status_of(cr_);
  }

  WinError draw_image(std::uint32_t width, std::uint32_t height, std::string_view rgba, BoxF dest) override {
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
      return gdip::invalid_parameter;
    cairo_surface_t* img =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(img);
      return gdip::out_of_memory;
    }
    cairo_surface_flush(img);
    unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    for (std::uint32_t y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto* p = reinterpret_cast<const unsigned char*>(rgba.data()) +
                        (static_cast<std::size_t>(y) * width + x) * 4;
        const unsigned a = p[3];
        const auto pre = [a](unsigned v) { return (v * a + 127) / 255; };
        row[x] = a << 24 | pre(p[0]) << 16 | pre(p[1]) << 8 | pre(p[2]);
      }
    }
    cairo_surface_mark_dirty(img);
    cairo_save(cr_);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, dest.left, dest.top, dest.right - dest.left, dest.bottom - dest.top);
    cairo_clip(cr_);
    cairo_translate(cr_, dest.left, dest.top);
    cairo_scale(cr_, (dest.right - dest.left) / width, (dest.bottom - dest.top) / height);
    cairo_set_source_surface(cr_, img, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_BEST);
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_paint(cr_);
    cairo_restore(cr_);
    cairo_surface_destroy(img);
    return cairo_status_of(cr_);
  }

  Result<std::string> read_pixels() override {
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    if (!data) return Result<std::string>::failure(gdip::generic_error);
    std::string out;
    out.reserve(static_cast<std::size_t>(w_) * h_ * 3);
    for (std::uint32_t y = 0; y < h_; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
      for (std::uint32_t x = 0; x < w_; ++x) {
        out.push_back(static_cast<char>((row[x] >> 16) & 0xFF));
        out.push_back(static_cast<char>((row[x] >> 8) & 0xFF));
        out.push_back(static_cast<char>(row[x] & 0xFF));
      }
    }
    return Result<std::string>::success(std::move(out));
  }

 private:
  void use_font(const SimCanvasFont& f) {
    cairo_set_font_face(cr_, f.face());
    cairo_set_font_size(cr_, f.em_px());
  }

  cairo_surface_t* surface_;
  cairo_t* cr_;
  std::uint32_t w_, h_;
};

class SimCanvas final : public Canvas {
 public:
  Result<std::unique_ptr<CanvasSurface>> create_bitmap(std::uint32_t width, std::uint32_t height) override {
    using R = Result<std::unique_ptr<CanvasSurface>>;
    if (width == 0 || height == 0 || width > 32767 || height > 32767)
      return R::failure(gdip::invalid_parameter);
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      return R::failure(gdip::out_of_memory);
    }
    cairo_t* cr = cairo_create(s);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      cairo_destroy(cr);
      cairo_surface_destroy(s);
      return R::failure(gdip::out_of_memory);
    }
    // A new GDI+ bitmap of this format starts black.
    return R::success(std::make_unique<SimCanvasSurface>(s, cr, width, height));
  }

  Result<std::shared_ptr<CanvasFont>> load_font(std::string_view ttf, float em_px) override {
    using R = Result<std::shared_ptr<CanvasFont>>;
    if (!(em_px > 0) || ttf.empty()) return R::failure(gdip::invalid_parameter);
    auto holder = std::make_unique<FaceBytes>();
    holder->bytes.assign(ttf);
    {
      std::lock_guard g(ft_lock());
      if (!ft_library()) return R::failure(gdip::generic_error);
      if (FT_New_Memory_Face(ft_library(), reinterpret_cast<const FT_Byte*>(holder->bytes.data()),
                             static_cast<FT_Long>(holder->bytes.size()), 0, &holder->face) != 0)
        return R::failure(gdip::file_not_found);
    }
    FT_Face face = holder->face;
    // A private collection takes TrueType outlines only.
    if (!FT_IS_SFNT(face) || !FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
      free_face(holder.release());
      return R::failure(gdip::not_true_type_font);
    }
    if (!face->family_name || !*face->family_name) {
      free_face(holder.release());
      return R::failure(gdip::font_family_not_found);
    }
    const std::string family = face->family_name;
    double ascent_units = face->ascender;
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        os2 && os2->version != 0xFFFF)
      ascent_units = os2->usWinAscent;
    const float ascent = static_cast<float>(em_px * ascent_units / face->units_per_EM);
    cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, 0);
    if (cairo_font_face_status(cf) != CAIRO_STATUS_SUCCESS) {
      cairo_font_face_destroy(cf);
      free_face(holder.release());
      return R::failure(gdip::out_of_memory);
    }
    FaceBytes* raw_holder = holder.release();
    if (cairo_font_face_set_user_data(cf, &kFaceKey, raw_holder, free_face) != CAIRO_STATUS_SUCCESS) {
      cairo_font_face_destroy(cf);
      free_face(raw_holder);
      return R::failure(gdip::out_of_memory);
    }
    return R::success(std::make_shared<SimCanvasFont>(cf, family, em_px, ascent));
  }
};

}  // namespace

std::unique_ptr<platform::Canvas> make_canvas(std::shared_ptr<SimContext>) {
  return std::make_unique<SimCanvas>();
}

}  // namespace tavrin::platform::sim

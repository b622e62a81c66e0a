#include "update/vouch_card.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "art/game_art_icons.h"
#include "capture/benchmark_fps.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/number_format.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/canvas.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::update::vouch_card {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "vouch_card";
constexpr std::size_t kFontLimit = 64u << 20;
constexpr std::size_t kMarkLimit = 8u << 20;
constexpr std::uint32_t kMarkMaxSide = 4096;
constexpr const char* kDefaultFonts = "C:\\Windows\\Fonts";
constexpr const char* kEllipsis = "\xE2\x80\xA6";

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

bool finite_number(const Json& v) {
  return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>());
}

bool lower_hex_id(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string strip(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\n\v\f\r") - b + 1);
}

// A number as the result stores it: a whole number without a point, else the
// shortest text that reads back.
std::string stored_number(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  return core::number_format::shortest(v.get<double>());
}

// The display form: floored to one decimal, one decimal shown; "?" when absent.
std::string floored(const Json& v) {
  if (!finite_number(v)) return "?";
  const std::optional<double> f = capture::benchmark::fps_display_floor(v.get<double>());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", *f);
  return buf;
}

std::string card_date(const Json& created_at) {
  // A time past the year 9999, or before 1970, is no creation time: now stands for it.
  std::int64_t ns = 0;
  const double seconds = finite_number(created_at) ? created_at.get<double>() : 0.0;
  if (seconds > 0 && seconds < 253402300800.0)
    ns = static_cast<std::int64_t>(seconds * 1e9);
  else
    ns = pf::clock().wall_ns();
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const core::logging::LocalTime t = core::logging::local_time(ns);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02d, %04d", kMonths[std::clamp(t.month, 1, 12) - 1], t.day, t.year);
  return buf;
}

// ---- fonts ----------------------------------------------------------------

std::string fonts_folder() {
  std::string folder;
  try {
    folder = core::winexec::known_folder(pf::folder_id::fonts);
  } catch (...) {
    folder.clear();
  }
  return folder.empty() ? std::string(kDefaultFonts) : folder;
}

struct FontKey {
  std::uint64_t installation;
  bool bold;
  int size;
  bool operator<(const FontKey& o) const {
    return std::tie(installation, bold, size) < std::tie(o.installation, o.bold, o.size);
  }
};

std::mutex& font_lock() {
  static std::mutex m;
  return m;
}
std::map<FontKey, std::shared_ptr<pf::CanvasFont>>& font_cache() {
  static std::map<FontKey, std::shared_ptr<pf::CanvasFont>> cache;
  return cache;
}

// The first font of the chain that loads at `size`, or the refusal's text.
std::shared_ptr<pf::CanvasFont> load_font(bool bold, int size, std::string& error) {
  const FontKey key{pf::installation(), bold, size};
  {
    std::lock_guard g(font_lock());
    if (auto it = font_cache().find(key); it != font_cache().end()) return it->second;
  }
  const std::string folder = fonts_folder();
  std::string names;
  auto try_chain = [&](auto& chain) -> std::shared_ptr<pf::CanvasFont> {
    for (const char* name : chain) {
      names += (names.empty() ? "" : ", ") + std::string(name);
      const std::optional<std::string> bytes = read_plain_file(wp::join(folder, name), kFontLimit);
      if (!bytes) continue;
      auto font = pf::canvas().load_font(*bytes, static_cast<float>(size));
      if (font.ok()) return font.value;
    }
    return nullptr;
  };
  std::shared_ptr<pf::CanvasFont> font = bold ? try_chain(BOLD_FONTS) : try_chain(REGULAR_FONTS);
  if (!font) {
    error = "No deterministic card font available (tried " + names + " in " + folder + ")";
    return nullptr;
  }
  std::lock_guard g(font_lock());
  return font_cache().emplace(key, font).first->second;
}

// ---- drawing ----------------------------------------------------------------

pf::Argb colour(std::uint32_t rgb) { return 0xFF000000u | rgb; }
pf::BoxF box_of(Box b) {
  return {static_cast<float>(b.left), static_cast<float>(b.top), static_cast<float>(b.right),
          static_cast<float>(b.bottom)};
}

// The UTF-8 text's code points' byte offsets.
std::vector<std::size_t> char_starts(const std::string& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  return out;
}

class Painter {
 public:
  explicit Painter(pf::CanvasSurface& s) : s_(s) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  std::shared_ptr<pf::CanvasFont> font(bool bold, int size) {
    if (failed()) return nullptr;
    std::string why;
    auto f = load_font(bold, size, why);
    if (!f) error_ = why;
    return f;
  }

  float width(const pf::CanvasFont& f, const std::string& text) {
    auto w = s_.measure_text(f, text);
    if (!w.ok()) {
      step(w.error, "measure text");
      return 0;
    }
    return w.value;
  }

  std::string fit(const pf::CanvasFont& f, const std::string& text, float max_width) {
    return cut_to_width(text, max_width, [&](const std::string& t) { return width(f, t); });
  }

  void text(bool bold, int size, const std::string& t, float x, float top, std::uint32_t rgb,
            std::optional<float> max_width = std::nullopt) {
    auto f = font(bold, size);
    if (!f || t.empty()) return;
    const std::string shown = max_width ? fit(*f, t, *max_width) : t;
    step(s_.draw_text(*f, shown, x, top, colour(rgb)), "draw text");
  }
  void text_right(bool bold, int size, const std::string& t, float right, float top, std::uint32_t rgb) {
    auto f = font(bold, size);
    if (!f) return;
    step(s_.draw_text(*f, t, right - width(*f, t), top, colour(rgb)), "draw text");
  }
  void text_centred(bool bold, int size, const std::string& t, float left, float right, float top,
                    std::uint32_t rgb) {
    auto f = font(bold, size);
    if (!f) return;
    step(s_.draw_text(*f, t, left + (right - left - width(*f, t)) / 2, top, colour(rgb)), "draw text");
  }

  void step(pf::WinError status, const char* what) {
    if (status != pf::gdip::ok && error_.empty())
      error_ = std::string("the card could not be drawn (") + what + ": GDI+ status " +
               std::to_string(status) + ")";
  }

  pf::CanvasSurface& surface() { return s_; }

 private:
  pf::CanvasSurface& s_;
  std::string error_;
};

struct Mark {
  std::uint32_t width = 0, height = 0;
  std::string rgba;
};

// The logo as RGBA, or the reason it is missing.
std::optional<Mark> load_mark(std::string& why) {
  const std::string path = wp::join(core::paths::resource_dir(), std::string(MARK_PATH));
  const std::optional<std::string> bytes = read_plain_file(path, kMarkLimit);
  if (!bytes) {
    why = "cannot read " + path;
    return std::nullopt;
  }
  auto header = pf::images().read_header(*bytes);
  if (!header.ok()) {
    why = "not an image (HRESULT " + std::to_string(header.error) + ")";
    return std::nullopt;
  }
  if (header.value.width == 0 || header.value.height == 0 || header.value.width > kMarkMaxSide ||
      header.value.height > kMarkMaxSide) {
    why = "image size out of range";
    return std::nullopt;
  }
  auto decoded = pf::images().decode(*bytes, 4);
  if (!decoded.ok()) {
    why = "cannot decode (HRESULT " + std::to_string(decoded.error) + ")";
    return std::nullopt;
  }
  return Mark{decoded.value.width, decoded.value.height, std::move(decoded.value.pixels)};
}

// The card drawn from `strings` onto `s`; the warnings of tolerated gaps.
void draw(Painter& p, const Json& strings, std::vector<std::string>& warnings) {
  pf::CanvasSurface& s = p.surface();
  const auto str = [&](const char* key) { return strings.value(key, std::string()); };

  // 1. The canvas.
  p.step(s.clear(colour(CANVAS)), "fill the canvas");

  // 2. The top band: the mark shrunk to fit 60 x 60, then the text column.
  float text_x = static_cast<float>(TOP_BAND.left);
  std::string why;
  if (std::optional<Mark> mark = load_mark(why)) {
    const double scale = std::min({1.0, 60.0 / mark->width, 60.0 / mark->height});
    const float w = std::max(1.0f, static_cast<float>(std::round(mark->width * scale)));
    const float h = std::max(1.0f, static_cast<float>(std::round(mark->height * scale)));
    p.step(s.draw_image(mark->width, mark->height, mark->rgba, {64, 54, 64 + w, 54 + h}), "draw the mark");
    text_x = 64 + w + 18;
  } else {
    const std::string warning = "card mark unavailable: " + why;
    log(Level::warning, warning);
    warnings.push_back(warning);
  }
  p.text(true, 34, str("brand"), text_x, 50, INK);
  p.text(true, 20, str("eyebrow"), text_x, 94, MINT_DEEP);
  p.text_right(false, 20, str("date"), static_cast<float>(TOP_BAND.right), 56, INK_SOFT);

  // 3. The panels.
  for (const auto& [panel, side, label_rgb] :
       {std::tuple{BEFORE_PANEL, "before", INK_FAINT}, std::tuple{AFTER_PANEL, "after", MINT_DEEP}}) {
    p.step(s.fill_rounded_rectangle(box_of(panel), 16, colour(SURFACE)), "fill a panel");
    const float l = static_cast<float>(panel.left), r = static_cast<float>(panel.right);
    const float top = static_cast<float>(panel.top);
    const std::string key(side);
    p.text_centred(true, 18, str((key + "_label").c_str()), l, r, top + 22, label_rgb);
    p.text_centred(true, 64, str((key + "_avg").c_str()), l, r, top + 58, INK);
    p.text_centred(false, 24, str((key + "_p1").c_str()), l, r, top + 156, INK_SOFT);
  }

  // 4. The arrow.
  p.step(s.draw_line({386, 262}, {422, 262}, 6, colour(MINT_DEEP)), "draw the arrow");
  p.step(s.fill_polygon({{420, 250}, {438, 262}, {420, 274}}, colour(MINT_DEEP)), "draw the arrow");

  // 5. The gains strip.
  p.step(s.fill_rounded_rectangle(box_of(GAINS_STRIP), 14, colour(MINT_WASH)), "fill the gains strip");
  p.text(true, 26, str("delta_avg"), 92, 405, MINT_DEEP);
  p.text_right(true, 26, str("delta_p1"), 732, 405, MINT_DEEP);

  // 6. The context column.
  const float cx = static_cast<float>(CONTEXT_BOX.left);
  const float cw = static_cast<float>(CONTEXT_BOX.right - CONTEXT_BOX.left);
  float y = static_cast<float>(CONTEXT_BOX.top);
  p.text(true, 16, "GAME", cx, y, INK_FAINT, cw);
  y += 24;
  p.text(false, 20, str("game"), cx, y, INK, cw);
  y += 40;
  p.text(true, 16, "SYSTEM", cx, y, INK_FAINT, cw);
  y += 24;
  bool first = true;
  for (const char* key : {"cpu", "gpu", "ram"}) {
    const std::string line = str(key);
    if (line.empty()) continue;
    if (!first) y += 30;
    first = false;
    p.text(false, 20, line, cx, y, INK_SOFT, cw);
  }
  y += 30 + 12;
  p.text(true, 16, "MEASUREMENT", cx, y, INK_FAINT, cw);
  y += 24;
  p.text(false, 20, str("windows"), cx, y, INK_SOFT, cw);
  y += 30;
  p.text(false, 20, str("method"), cx, y, INK_SOFT, cw);

  // 7. The footer, up to 24 px before the verification slot.
  const float footer_width = static_cast<float>(VERIFICATION_SLOT.left - 24 - FOOTER_BOX.left);
  p.text(false, 22, str("footer1"), 64, 482, INK, footer_width);
  p.text(false, 18, str("footer2"), 64, 516, MINT_DEEP, footer_width);
  p.text(true, 18, str("disclosure"), 64, 546, INK, footer_width);

  // 8. The verification slot: a 2 px border inside its box.
  const pf::BoxF slot = box_of(VERIFICATION_SLOT);
  p.step(s.draw_rounded_rectangle({slot.left + 1, slot.top + 1, slot.right - 1, slot.bottom - 1}, 10, 2,
                                  colour(INK_FAINT)),
         "draw the verification slot");
  const float middle = (slot.top + slot.bottom) / 2;
  p.text_centred(false, 18, str("verification"), slot.left, slot.right, middle - 18 / 2.0f - 2, INK_SOFT);
}

std::mutex& render_lock() {
  static std::mutex m;  // one card at a time: the fonts are shared
  return m;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

}  // namespace

Validation validate_result(const Json& result) {
  Validation v;
  auto& e = v.errors;
  if (!result.is_object()) {
    e.push_back("result is not an object");
    return v;
  }
  const Json& schema = member(result, "schema_version");
  if (!(schema.is_number_integer() && schema.get<std::int64_t>() == 1))
    e.push_back("unsupported schema_version");
  if (!lower_hex_id(member(result, "result_id"))) e.push_back("missing result_id");
  const Json& eligibility = member(result, "eligibility");
  if (member(eligibility, "shareable") != Json(true)) e.push_back("result is not shareable");
  const Json& measurement = member(result, "measurement");
  if (!measurement.is_object()) {
    e.push_back("missing measurement");
  } else {
    for (const char* side : {"before", "after"}) {
      const Json& rec = member(measurement, side);
      for (const char* k : {"fps_avg", "fps_p1"})
        if (!finite_number(member(rec, k))) e.push_back(std::string("non-finite ") + side + "." + k);
      const Json& n = member(rec, "n");
      if (!(n.is_number_integer() && n.get<std::int64_t>() >= 3))
        e.push_back(std::string(side) + " has under 3 windows");
    }
    const Json& delta = member(measurement, "delta");
    for (const char* k : {"fps_avg", "fps_p1"})
      if (!finite_number(member(delta, k))) e.push_back(std::string("non-finite delta.") + k);
  }
  const Json& verification = member(result, "verification");
  const Json& version = member(verification, "version");
  const bool version_one = version.is_number_integer() && version.get<std::int64_t>() == 1;
  if (!verification.is_object() || !version_one || !verification.contains("url") ||
      !verification["url"].is_null())
    e.push_back("unsupported verification payload");
  if (member(eligibility, "attributed") != Json(true))
    e.push_back("no recorded Tavrin change between the windows");
  const Json& changes = member(member(result, "attribution"), "changes");
  const bool named = changes.is_array() && !changes.empty() &&
                     std::all_of(changes.begin(), changes.end(), [](const Json& c) {
                       return c.is_string() && !blank(c.get_ref<const std::string&>());
                     });
  if (!named) e.push_back("the card must name the change Tavrin made");
  v.valid = e.empty();
  return v;
}

Json display_strings(const Json& result) {
  const Json& m = member(result, "measurement");
  const Json& before = member(m, "before");
  const Json& after = member(m, "after");
  const Json& delta = member(m, "delta");
  const Json& game = member(result, "game");
  const Json& specs = member(result, "specs");
  const auto text_of = [](const Json& v) {
    return v.is_string() ? strip(v.get<std::string>()) : std::string();
  };

  std::string game_line = text_of(member(game, "label"));
  if (game_line.empty()) game_line = text_of(member(game, "process"));
  if (game_line.empty()) game_line = "Unknown game";
  std::string cpu = text_of(member(specs, "cpu"));
  std::string gpu = text_of(member(specs, "gpu"));
  const Json& ram_gb = member(specs, "ram_gb");
  const std::string ram = finite_number(ram_gb) ? stored_number(ram_gb) + " GB RAM" : std::string();

  const auto count = [](const Json& side) {
    const Json& n = member(side, "n");
    return n.is_number() ? stored_number(n) : std::string("?");
  };
  std::string windows = count(before) + " + " + count(after) + " capture windows";
  const Json& seconds = member(m, "window_seconds");
  if (finite_number(seconds)) windows += " \xC2\xB7 " + stored_number(seconds) + "s each";

  std::string footer1;
  const Json& changes = member(member(result, "attribution"), "changes");
  if (changes.is_array() && !changes.empty() && changes[0].is_string()) {
    footer1 = "Tavrin changed: " + changes[0].get<std::string>();
    const std::size_t more = changes.size() - 1;
    if (more > 0) footer1 += " and " + std::to_string(more) + " more setting" + (more == 1 ? "" : "s");
  }

  return Json{{"brand", "TAVRIN"},
              {"eyebrow", "MEASURED ON THIS PC"},
              {"date", card_date(member(result, "created_at"))},
              {"before_label", "BEFORE"},
              {"after_label", "AFTER"},
              {"before_avg", floored(member(before, "fps_avg"))},
              {"after_avg", floored(member(after, "fps_avg"))},
              {"before_p1", "1% low  " + floored(member(before, "fps_p1"))},
              {"after_p1", "1% low  " + floored(member(after, "fps_p1"))},
              {"delta_avg", "+" + floored(member(delta, "fps_avg")) + " average FPS"},
              {"delta_p1", "+" + floored(member(delta, "fps_p1")) + " 1% low"},
              {"game", game_line},
              {"cpu", cpu.empty() ? "Unknown CPU" : cpu},
              {"gpu", gpu.empty() ? "Unknown GPU" : gpu},
              {"ram", ram},
              {"windows", windows},
              {"method", "PresentMon 2.x \xC2\xB7 median of capture windows"},
              {"footer1", footer1},
              {"footer2", "Both gains cleared this run's noise floor. Results vary by game and PC."},
              {"disclosure", "Ad: shared from the Tavrin app. Some people who share got Tavrin free."},
              {"verification", "Local result"}};
}

Rendered render(const Json& result) {
  Rendered out;
  try {
    // No invented link or code: a verification payload with an address is
    // refused before anything is drawn.
    const Json& url = member(member(result, "verification"), "url");
    if (result.is_object() && !url.is_null() && member(result, "verification").contains("url")) {
      out.error = "Unsupported verification payload";
      return out;
    }
    const Validation v = validate_result(result);
    if (!v.valid) {
      out.error = joined(v.errors, "; ");
      return out;
    }
    const Json strings = display_strings(result);
    std::lock_guard g(render_lock());
    auto made = pf::canvas().create_bitmap(WIDTH, HEIGHT);
    if (!made.ok()) {
      out.error = "the card could not be drawn (GDI+ status " + std::to_string(made.error) + ")";
      return out;
    }
    Painter painter(*made.value);
    draw(painter, strings, out.warnings);
    if (painter.failed()) {
      out.error = painter.error();
      out.warnings.clear();
      return out;
    }
    auto pixels = made.value->read_pixels();
    if (!pixels.ok()) {
      out.error = "the card could not be drawn (GDI+ status " + std::to_string(pixels.error) + ")";
      out.warnings.clear();
      return out;
    }
    out.ok = true;
    out.width = WIDTH;
    out.height = HEIGHT;
    out.rgb = std::move(pixels.value);
  } catch (...) {
    out = Rendered{};
    out.error = core::text::error_text(std::current_exception());
  }
  return out;
}

Json save(const Json& result) {
  try {
    const Validation v = validate_result(result);
    if (!v.valid) return Json{{"ok", false}, {"errors", v.errors}};
    const Rendered card = render(result);
    if (!card.ok) return Json{{"ok", false}, {"errors", Json::array({card.error})}};
    const std::string png = art::game_art::encode_png(card.width, card.height, card.rgb, 3);
    const std::string id = result["result_id"].get<std::string>();
    const std::string path =
        wp::join(wp::join(core::paths::data_dir(), std::string(CARD_FOLDER)), id + ".png");
    try {
      core::safe_write::write_bytes(path, png, core::safe_write::Fsync::on, true);
    } catch (...) {
      const std::string error = core::text::error_text(std::current_exception());
      log(Level::warning, "vouch card could not be saved: " + error);
      return Json{{"ok", false}, {"errors", Json::array({"The card could not be saved: " + error})}};
    }
    log(Level::info, "vouch card rendered: " + id + ".png");
    return Json{
        {"ok", true},          {"result_id", id},       {"path", path},
        {"width", card.width}, {"height", card.height}, {"sha256", core::feature_journal::sha256_hex(png)}};
  } catch (...) {
    return Json{{"ok", false}, {"errors", Json::array({core::text::error_text(std::current_exception())})}};
  }
}

std::string cut_to_width(const std::string& text, float max_width,
                         const std::function<float(const std::string&)>& width) {
  if (width(text) <= max_width) return text;
  const std::vector<std::size_t> starts = char_starts(text);
  for (std::size_t n = starts.size(); n-- > 1;) {
    std::string cut = text.substr(0, starts[n]) + kEllipsis;
    if (width(cut) <= max_width) return cut;
  }
  return kEllipsis;
}

std::optional<std::string> read_plain_file(const std::string& path, std::size_t limit) {
  auto h = pf::files().create_file(path, pf::file_access::generic_read | pf::file_access::read_attributes,
                                   pf::file_share::read, nullptr, pf::disposition::open_existing,
                                   pf::file_flag::open_reparse_point);
  if (!h.ok()) return std::nullopt;
  auto tag = pf::files().get_attribute_tag(h.value);
  if (!tag.ok() || (tag.value.first & (pf::file_attr::reparse_point | pf::file_attr::directory)) != 0)
    return std::nullopt;
  auto info = pf::files().get_file_information(h.value);
  if (!info.ok() || info.value.size > limit) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.value.size));
  char buffer[65536];
  while (bytes.size() <= limit) {
    auto n = pf::files().read_file(h.value, buffer, sizeof buffer);
    if (!n.ok()) return std::nullopt;
    if (n.value == 0) break;
    bytes.append(buffer, n.value);
  }
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

void reset_font_cache_for_testing() {
  std::lock_guard g(font_lock());
  font_cache().clear();
}

}  // namespace tavrin::update::vouch_card

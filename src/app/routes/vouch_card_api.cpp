#include "app/routes/vouch_card_api.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "capture/benchmark_fps.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/text.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"
#include "update/vouch_card.h"

namespace tavrin::app::vouch_card_api {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
namespace vc = update::vouch_card;
using core::Json;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "vouch_card_api";
constexpr std::size_t kCardLimit = 16u << 20;
constexpr std::uint32_t kCardMaxSide = 8192;
constexpr const char* kNotShareable =
    "Result is not shareable \xE2\x80\x94 it must be a ready, positive, noise-significant measurement of a "
    "change Tavrin recorded between the windows.";

Response unknown_card() { return Response::json(Json{{"ok", false}, {"error", "unknown card"}}, 404); }

bool exact_id(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

Response generate() {
  const Json result = capture::benchmark::fps_result();
  const Json eligibility =
      result.is_object() && result.contains("eligibility") ? result["eligibility"] : Json();
  const bool shareable = eligibility.is_object() && eligibility.value("shareable", Json(false)) == Json(true);
  if (!shareable)
    return Response::json(
        Json{{"ok", false}, {"blocked", true}, {"eligibility", eligibility}, {"reason", kNotShareable}}, 409);
  Json saved = vc::save(result);
  if (saved.value("ok", false) != true) return Response::json(saved, 500);
  const std::string id = saved["result_id"].get<std::string>();
  return Response::json(Json{{"ok", true},
                             {"result_id", id},
                             {"preview_url", "/api/vouch-card/" + id + ".png"},
                             {"download_url", "/api/vouch-card/" + id + ".png?download=1"},
                             {"width", saved["width"]},
                             {"height", saved["height"]},
                             {"sha256", saved["sha256"]}});
}

Response serve(Request& r) {
  const std::string file = r.param("file");
  if (file.size() < 4 || file.compare(file.size() - 4, 4, ".png") != 0) return unknown_card();
  const std::string id = file.substr(0, file.size() - 4);
  const std::optional<std::string> path = card_path(id);
  if (!path) return unknown_card();
  std::optional<std::string> png = vc::read_plain_file(*path, kCardLimit);
  if (!png) return unknown_card();
  Response out;
  out.body = std::move(*png);
  out.headers.set("Content-Type", "image/png");
  const bool download = r.query_value("download") == std::optional<std::string>("1");
  out.headers.set("Content-Disposition", std::string(download ? "attachment" : "inline") +
                                             "; filename=\"tavrin-result-" + id.substr(0, 8) + ".png\"");
  return out;
}

// The clipboard steps; the clipboard is closed whenever it was opened.
std::string put_on_clipboard(const std::string& dib) {
  pf::Desktop& desk = pf::desktop();
  if (pf::WinError e = desk.open_clipboard()) return "OpenClipboard failed (error " + std::to_string(e) + ")";
  std::string error;
  if (pf::WinError e = desk.empty_clipboard())
    error = "EmptyClipboard failed (error " + std::to_string(e) + ")";
  else if (pf::WinError e2 = desk.set_clipboard_data(pf::CF_DIB_, dib))
    error = "SetClipboardData failed (error " + std::to_string(e2) + ")";
  if (pf::WinError e = desk.close_clipboard(); e && error.empty())
    error = "CloseClipboard failed (error " + std::to_string(e) + ")";
  return error;
}

Response copy(Request& r) {
  const std::optional<std::string> path = card_path(r.param("result_id"));
  if (!path) return unknown_card();
  std::string error;
  try {
    const std::optional<std::string> png = vc::read_plain_file(*path, kCardLimit);
    if (!png) {
      error = "the card cannot be read";
    } else if (auto header = pf::images().read_header(*png); !header.ok()) {
      error = "the card is no image (HRESULT " + std::to_string(header.error) + ")";
    } else if (header.value.width == 0 || header.value.height == 0 || header.value.width > kCardMaxSide ||
               header.value.height > kCardMaxSide) {
      error = "the card's size is out of range";
    } else if (auto decoded = pf::images().decode(*png, 3); !decoded.ok()) {
      error = "the card cannot be decoded (HRESULT " + std::to_string(decoded.error) + ")";
    } else {
      error = put_on_clipboard(dib_of(decoded.value.width, decoded.value.height, decoded.value.pixels));
    }
  } catch (...) {
    error = core::text::error_text(std::current_exception());
  }
  if (!error.empty()) {
    core::log_hook::emit(Level::warning, kLogger, "vouch-card clipboard copy failed: " + error);
    return Response::json(Json{{"ok", false}, {"error", "clipboard copy failed: " + error}}, 500);
  }
  return Response::json(Json{{"ok", true}, {"copied", true}});
}

}  // namespace

std::optional<std::string> card_path(const std::string& result_id) {
  if (!exact_id(result_id)) return std::nullopt;
  const std::string path =
      wp::join(wp::join(core::paths::data_dir(), std::string(vc::CARD_FOLDER)), result_id + ".png");
  auto attrs = pf::files().get_file_attributes(path);
  if (!attrs.ok() || (attrs.value.attributes & pf::file_attr::directory) != 0) return std::nullopt;
  return path;
}

std::string dib_of(std::uint32_t width, std::uint32_t height, const std::string& rgb) {
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  std::string out;
  out.reserve(40 + stride * height);
  put_u32(out, 40);                                           // biSize
  put_u32(out, width);                                        // biWidth
  put_u32(out, height);                                       // biHeight: rows bottom-up
  put_u16(out, 1);                                            // biPlanes
  put_u16(out, 24);                                           // biBitCount
  put_u32(out, 0);                                            // biCompression: BI_RGB
  put_u32(out, static_cast<std::uint32_t>(stride * height));  // biSizeImage
  put_u32(out, 0);                                            // biXPelsPerMeter
  put_u32(out, 0);                                            // biYPelsPerMeter
  put_u32(out, 0);                                            // biClrUsed
  put_u32(out, 0);                                            // biClrImportant
  for (std::uint32_t row = height; row-- > 0;) {
    const std::size_t start = static_cast<std::size_t>(row) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      out.push_back(rgb[start + x * 3 + 2]);
      out.push_back(rgb[start + x * 3 + 1]);
      out.push_back(rgb[start + x * 3]);
    }
    out.append(stride - static_cast<std::size_t>(width) * 3, '\0');
  }
  return out;
}

void install_routes(Application& app) {
  app.post("/api/vouch-card", [](Request&) { return generate(); });
  app.get("/api/vouch-card/<file>", [](Request& r) { return serve(r); });
  app.post("/api/vouch-card/<result_id>/copy", [](Request& r) { return copy(r); });
}

}  // namespace tavrin::app::vouch_card_api

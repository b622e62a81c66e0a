// Simulated Icons: the icons planted with files_control::plant_executable_icon,
// answered as user32 and gdi32 answer them. Every handle counts itself while
// open, so a test can tell that each one was closed.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "sim_context.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/icons.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using files_control::IconFixture;

struct IconRegistry {
  std::mutex mutex;
  std::map<std::string, IconFixture> icons;  // by folded path
  std::vector<int> requests;
};
IconRegistry& icon_registry() {
  static IconRegistry r;
  return r;
}
std::atomic<int>& open_handles() {
  static std::atomic<int> n{0};
  return n;
}

struct Counted : GdiObjectBase {
  Counted() { ++open_handles(); }
  ~Counted() override { --open_handles(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};
struct IconObject : Counted {
  IconFixture icon;
};
struct BitmapObject : Counted {
  bool mask = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string bits;
  bool fails = false;
};
struct DcObject : Counted {};

class SimIcons final : public Icons {
 public:
  SimIcons() {
    IconRegistry& r = icon_registry();
    std::lock_guard g(r.mutex);
    r.icons.clear();
    r.requests.clear();
  }

  std::uint32_t private_extract_icons(std::string_view file, int, int cx, int, IconHandle& icon) override {
    IconRegistry& r = icon_registry();
    std::lock_guard g(r.mutex);
    r.requests.push_back(cx);
    if (!platform::files().get_file_attributes(file).ok()) return 0xFFFFFFFFu;
    const auto it = r.icons.find(winpath::fold(winpath::normalize(file)));
    if (it == r.icons.end()) return 0;
    for (std::uint32_t size : it->second.sizes) {
      if (static_cast<int>(size) != cx) continue;
      auto o = std::make_unique<IconObject>();
      o->icon = it->second;
      icon = IconHandle(std::move(o));
      return 1;
    }
    return 0;
  }

  bool get_icon_info(const IconHandle& icon, IconInfo& info) override {
    const auto* o = dynamic_cast<const IconObject*>(icon.object());
    if (!o || o->icon.fault == IconFixture::Fault::icon_info) return false;
    info = IconInfo{};
    auto color = std::make_unique<BitmapObject>();
    color->width = o->icon.width;
    color->height = o->icon.height;
    color->bits = o->icon.bgra;
    color->fails = o->icon.fault == IconFixture::Fault::color_bits;
    info.color = BitmapHandle(std::move(color));
    if (o->icon.mask) {
      auto mask = std::make_unique<BitmapObject>();
      mask->mask = true;
      mask->width = o->icon.width;
      mask->height = o->icon.height;
      mask->bits = *o->icon.mask;
      mask->fails = o->icon.fault == IconFixture::Fault::mask_bits;
      info.mask = BitmapHandle(std::move(mask));
    }
    return true;
  }

  DcHandle create_compatible_dc() override { return DcHandle(std::make_unique<DcObject>()); }

  int get_object(const BitmapHandle& bitmap, Bitmap& out) override {
    const auto* b = dynamic_cast<const BitmapObject*>(bitmap.object());
    if (!b) return 0;
    out = Bitmap{};
    out.width = static_cast<std::int32_t>(b->width);
    out.height = static_cast<std::int32_t>(b->height);
    out.planes = 1;
    out.bits_pixel = b->mask ? 1 : 32;
    out.width_bytes = b->mask ? static_cast<std::int32_t>((b->width + 15) / 16 * 2)
                              : static_cast<std::int32_t>(b->width * 4);
    return 32;  // sizeof(BITMAP) on 64-bit Windows
  }

  int get_di_bits(const DcHandle& dc, const BitmapHandle& bitmap, std::uint32_t start, std::uint32_t lines,
                  void* bits, BitmapInfo& info, std::uint32_t usage) override {
    const auto* b = dynamic_cast<const BitmapObject*>(bitmap.object());
    if (!dc || !b || b->fails || bits == nullptr || usage != DIB_RGB_COLORS_) return 0;
    const BitmapInfoHeader& h = info.header;
    if (h.compression != BI_RGB_ || h.planes != 1 || h.width != static_cast<std::int32_t>(b->width) ||
        h.height != -static_cast<std::int32_t>(b->height) || start != 0 || lines != b->height)
      return 0;
    // The colour image is read at 32 bits, the mask at 1 bit, as stored.
    if (h.bit_count != (b->mask ? 1 : 32)) return 0;
    const std::size_t stride = b->mask ? (b->width + 31) / 32 * 4 : static_cast<std::size_t>(b->width) * 4;
    if (b->bits.size() != stride * b->height) return 0;
    std::memcpy(bits, b->bits.data(), b->bits.size());
    if (b->mask) {
      info.colors[0] = 0x000000;
      info.colors[1] = 0xFFFFFF;
    }
    return static_cast<int>(lines);
  }
};

}  // namespace

namespace files_control {

WinError plant_executable_icon(std::string_view path, const IconFixture& icon) {
  if (const WinError e = plant_executable(path, std::nullopt); e != err::success) return e;
  IconRegistry& r = icon_registry();
  std::lock_guard g(r.mutex);
  r.icons[winpath::fold(winpath::normalize(path))] = icon;
  return err::success;
}

std::vector<int> icon_requests() {
  IconRegistry& r = icon_registry();
  std::lock_guard g(r.mutex);
  return r.requests;
}

int open_gdi_handles() { return open_handles().load(); }

}  // namespace files_control

std::unique_ptr<platform::Icons> make_icons(std::shared_ptr<SimContext>) {
  return std::make_unique<SimIcons>();
}

}  // namespace tavrin::platform::sim

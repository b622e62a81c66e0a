// Icons on Windows: user32.dll and gdi32.dll loaded once each from the system
// folder (LOAD_LIBRARY_SEARCH_SYSTEM32, never by bare name: the search order
// could pick up a library planted where the elevated process looks) and kept
// in a memo behind one lock; the first library stored wins.
#include <windows.h>

#include <mutex>
#include <string>

#include "tavrin/platform/icons.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

using PrivateExtractIconsFn = UINT(WINAPI*)(LPCWSTR, int, int, int, HICON*, UINT*, UINT, UINT);
using GetIconInfoFn = BOOL(WINAPI*)(HICON, PICONINFO);
using DestroyIconFn = BOOL(WINAPI*)(HICON);
using CreateCompatibleDcFn = HDC(WINAPI*)(HDC);
using DeleteDcFn = BOOL(WINAPI*)(HDC);
using DeleteObjectFn = BOOL(WINAPI*)(HGDIOBJ);
using GetObjectFn = int(WINAPI*)(HANDLE, int, LPVOID);
using GetDiBitsFn = int(WINAPI*)(HDC, HBITMAP, UINT, UINT, LPVOID, LPBITMAPINFO, UINT);

// The memo's unit: eight function pointers that start null and are filled together by bound(). A
// single missing export makes complete() false, and the methods of Win32Icons then return their
// failure value before calling into either library.
struct Bound {
  PrivateExtractIconsFn private_extract_icons = nullptr;
  GetIconInfoFn get_icon_info = nullptr;
  DestroyIconFn destroy_icon = nullptr;
  CreateCompatibleDcFn create_compatible_dc = nullptr;
  DeleteDcFn delete_dc = nullptr;
  DeleteObjectFn delete_object = nullptr;
  GetObjectFn get_object = nullptr;
  GetDiBitsFn get_di_bits = nullptr;
  bool complete() const {
    return private_extract_icons && get_icon_info && destroy_icon && create_compatible_dc && delete_dc &&
           delete_object && get_object && get_di_bits;
  }
};

// A library that failed to load arrives here as a null module and gives a null pointer, the same
// result as a missing export, so bound() needs no separate check for either. The cast goes through
// void* because GetProcAddress returns a generic function pointer type that does not match F.
template <class F>
F proc(HMODULE m, const char* name) {
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// A function-local static is built on first use, and C++ makes that step thread-safe, so the lock
// exists however early bound() is first called.
std::mutex& dll_lock() {
  static std::mutex m;
  return m;
}

// The bound functions; loading happens outside the lock.
const Bound& bound() {
  static Bound memo;
  {
    // The fast path: once the memo is complete it is never written again, so callers can go on
    // reading through the returned reference after the lock is released.
    std::lock_guard g(dll_lock());
    if (memo.complete()) return memo;
  }
  Bound b;
  // Neither module is ever freed, which keeps the stored function pointers valid for the life of
  // the process. Two threads arriving together may both load; that only raises the reference count
  // of the same modules.
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE gdi32 = LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  b.private_extract_icons = proc<PrivateExtractIconsFn>(user32, "PrivateExtractIconsW");
  b.get_icon_info = proc<GetIconInfoFn>(user32, "GetIconInfo");
  b.destroy_icon = proc<DestroyIconFn>(user32, "DestroyIcon");
  b.create_compatible_dc = proc<CreateCompatibleDcFn>(gdi32, "CreateCompatibleDC");
  b.delete_dc = proc<DeleteDcFn>(gdi32, "DeleteDC");
  b.delete_object = proc<DeleteObjectFn>(gdi32, "DeleteObject");
  b.get_object = proc<GetObjectFn>(gdi32, "GetObjectW");
  b.get_di_bits = proc<GetDiBitsFn>(gdi32, "GetDIBits");
  std::lock_guard g(dll_lock());
  // Checked again because another thread may have stored a full set while this one was loading. An
  // incomplete set does not block later attempts: the next call finds complete() false and loads
  // again.
  if (!memo.complete()) memo = b;
  return memo;
}

// Owns one HICON and destroys it with the handle that holds this object. The destructor tests only
// the one pointer it needs, not the whole set.
struct IconObject : GdiObjectBase {
  HICON h = nullptr;
  explicit IconObject(HICON i) : h(i) {}
  ~IconObject() override {
    if (h && bound().destroy_icon) bound().destroy_icon(h);
  }
};
// Owns a bitmap such as the mask or colour bitmap from get_icon_info. GDI does not delete a bitmap
// that is still selected into a device context.
struct BitmapObject : GdiObjectBase {
  HBITMAP h = nullptr;
  explicit BitmapObject(HBITMAP b) : h(b) {}
  ~BitmapObject() override {
    if (h && bound().delete_object) bound().delete_object(h);
  }
};
// Owns a memory device context made by CreateCompatibleDC, which is released with DeleteDC and not
// with ReleaseDC.
struct DcObject : GdiObjectBase {
  HDC h = nullptr;
  explicit DcObject(HDC d) : h(d) {}
  ~DcObject() override {
    if (h && bound().delete_dc) bound().delete_dc(h);
  }
};

// Gets the native handle back out of a portable one. The dynamic_cast yields null for an empty
// handle or one that holds another kind of object, so callers test the result before passing it to
// Windows.
template <class T, class H>
auto raw(const H& handle) -> decltype(T::h) {
  const auto* o = dynamic_cast<const T*>(handle.object());
  return o ? o->h : nullptr;
}

class Win32Icons final : public Icons {
 public:
  std::uint32_t private_extract_icons(std::string_view file, int index, int cx, int cy,
                                      IconHandle& icon) override {
    const Bound& b = bound();
    // The same value PrivateExtractIconsW returns when the file is not found, so callers see one
    // failure code for both cases.
    if (!b.complete()) return 0xFFFFFFFFu;
    const std::wstring path = wide(std::string(file));
    HICON h = nullptr;
    UINT id = 0;
    // Asks for one icon, so a single HICON and a single id are enough room. The id is dropped.
    const UINT n = b.private_extract_icons(path.c_str(), index, cx, cy, &h, &id, 1, 0);
    // The caller's handle is replaced only when an icon came back; otherwise it keeps what it
    // held, so the return value has to be looked at too.
    if (h) icon = IconHandle(std::make_unique<IconObject>(h));
    return n;
  }

  bool get_icon_info(const IconHandle& icon, IconInfo& info) override {
    const Bound& b = bound();
    HICON h = raw<IconObject>(icon);
    if (!b.complete() || !h) return false;
    ICONINFO ii{};
    if (!b.get_icon_info(h, &ii)) return false;
    // Reset only after the call has succeeded, so a failure leaves the caller's info as it was.
    info = IconInfo{};
    info.icon = ii.fIcon != FALSE;
    info.x_hotspot = ii.xHotspot;
    info.y_hotspot = ii.yHotspot;
    // GetIconInfo creates new bitmaps that the caller must delete, so each is wrapped at once. A
    // black-and-white icon has no colour bitmap; its mask is then twice the icon's height, with
    // the AND mask above the XOR mask.
    if (ii.hbmMask) info.mask = BitmapHandle(std::make_unique<BitmapObject>(ii.hbmMask));
    if (ii.hbmColor) info.color = BitmapHandle(std::make_unique<BitmapObject>(ii.hbmColor));
    return true;
  }

  DcHandle create_compatible_dc() override {
    const Bound& b = bound();
    if (!b.complete()) return {};
    // A null argument gives a memory context compatible with the current screen.
    HDC dc = b.create_compatible_dc(nullptr);
    return dc ? DcHandle(std::make_unique<DcObject>(dc)) : DcHandle();
  }

  int get_object(const BitmapHandle& bitmap, Bitmap& out) override {
    const Bound& b = bound();
    HBITMAP h = raw<BitmapObject>(bitmap);
    if (!b.complete() || !h) return 0;
    BITMAP bm{};
    const int n = b.get_object(h, sizeof bm, &bm);
    // Zero means failure and leaves out untouched; a positive result is the number of bytes
    // written to bm.
    if (n <= 0) return n;
    out = Bitmap{};
    out.type = bm.bmType;
    out.width = bm.bmWidth;
    out.height = bm.bmHeight;
    out.width_bytes = bm.bmWidthBytes;
    out.planes = bm.bmPlanes;
    out.bits_pixel = bm.bmBitsPixel;
    return n;
  }

  int get_di_bits(const DcHandle& dc, const BitmapHandle& bitmap, std::uint32_t start, std::uint32_t lines,
                  void* bits, BitmapInfo& info, std::uint32_t usage) override {
    const Bound& b = bound();
    HDC d = raw<DcObject>(dc);
    HBITMAP h = raw<BitmapObject>(bitmap);
    if (!b.complete() || !d || !h) return 0;
    // BITMAPINFO with four colour entries, laid out as Windows reads it.
    struct {
      BITMAPINFOHEADER header;
      RGBQUAD colors[4];
    } bi{};
    // Windows tells the header version by biSize, so it is the size of the header alone, without
    // the colour entries.
    bi.header.biSize = sizeof(BITMAPINFOHEADER);
    bi.header.biWidth = info.header.width;
    bi.header.biHeight = info.header.height;
    bi.header.biPlanes = info.header.planes;
    bi.header.biBitCount = info.header.bit_count;
    bi.header.biCompression = info.header.compression;
    bi.header.biSizeImage = info.header.size_image;
    bi.header.biXPelsPerMeter = info.header.x_pels_per_meter;
    bi.header.biYPelsPerMeter = info.header.y_pels_per_meter;
    bi.header.biClrUsed = info.header.clr_used;
    bi.header.biClrImportant = info.header.clr_important;
    // The return value is the number of scan lines copied, or zero on failure. Header fields that
    // Windows changes stay in bi; only the colours are copied back to info.
    const int n = b.get_di_bits(d, h, start, lines, bits, reinterpret_cast<BITMAPINFO*>(&bi), usage);
    for (int i = 0; i < 4; ++i) {
      const RGBQUAD& q = bi.colors[i];
      // Packs each entry as 0x00RRGGBB: red 0x12, green 0x34 and blue 0x56 give 0x00123456. Since
      // bi starts zeroed, entries Windows does not fill come back as 0.
      info.colors[static_cast<std::size_t>(i)] = (static_cast<std::uint32_t>(q.rgbRed) << 16) |
                                                 (static_cast<std::uint32_t>(q.rgbGreen) << 8) | q.rgbBlue;
    }
    return n;
  }
};

}  // namespace

std::unique_ptr<Icons> make_icons() { return std::make_unique<Win32Icons>(); }

}  // namespace tavrin::platform::win32

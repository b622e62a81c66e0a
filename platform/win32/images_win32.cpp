// Images on Windows: the Windows Imaging Component from windowscodecs.dll in
// the system folder (WICCreateImagingFactory_Proxy), a decoder over an
// in-memory stream, a format converter and the JPEG encoder. Some decoders
// fill a JPEG whose data ends early with grey instead of failing; a JPEG
// whose markers never reach the end-of-image marker is refused as a cut-off
// stream, as the facility promises.
#include <windows.h>
// After windows.h, which they build on.
#include <objidl.h>
#include <ocidl.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <cstring>
#include <string>

#include "com_win32.h"
#include "tavrin/platform/images.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// The GUIDs, spelled out so nothing links against an import library of them.
constexpr GUID kIidFactory = {0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
constexpr GUID kContainerPng = {0x1b7cfaf4, 0x713f, 0x473c, {0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf}};
constexpr GUID kContainerJpeg = {
    0x19e4a5aa, 0x5662, 0x4fc5, {0xa0, 0xc0, 0x17, 0x58, 0x02, 0x8e, 0x10, 0x57}};
constexpr GUID kFormat24bppBgr = {
    0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0c}};
constexpr GUID kFormat32bppBgra = {
    0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0f}};

using CreateFactoryFn = HRESULT(WINAPI*)(UINT, IWICImagingFactory**);

// windowscodecs.dll from the system folder, loaded once and kept.
CreateFactoryFn factory_proc() {
  static const CreateFactoryFn fn = [] {
    HMODULE m = LoadLibraryExW(L"windowscodecs.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return CreateFactoryFn(nullptr);
    return reinterpret_cast<CreateFactoryFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "WICCreateImagingFactory_Proxy")));
  }();
  return fn;
}

// COM on the calling thread for the length of one call; a thread already in
// another apartment model keeps it.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// Whether a JPEG's marker segments and entropy-coded data run on to the
// end-of-image marker: segments are walked by their lengths, scan data up to
// the next marker that is no stuffed byte or restart marker.
bool jpeg_reaches_end(std::string_view d) {
  const auto at = [&d](std::size_t i) { return static_cast<unsigned char>(d[i]); };
  std::size_t i = 2;
  while (i + 1 < d.size()) {
    if (at(i) != 0xFF) return false;
    const unsigned char m = at(i + 1);
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD9) return true;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    if (i + 3 >= d.size()) return false;
    const std::size_t len = (static_cast<std::size_t>(at(i + 2)) << 8) | at(i + 3);
    if (len < 2) return false;
    i += 2 + len;
    if (m != 0xDA) continue;
    // Scan data: stop at FF followed by neither 00 nor a restart marker.
    while (i + 1 < d.size()) {
      if (at(i) == 0xFF && at(i + 1) != 0x00 && !(at(i + 1) >= 0xD0 && at(i + 1) <= 0xD7) &&
          at(i + 1) != 0xFF)
        break;
      ++i;
    }
  }
  return false;
}

struct Decoder {
  ComScope com;
  Com<IWICImagingFactory> factory;
  Com<IStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  ImageFormat format = ImageFormat::unknown;

  HRESULT open(std::string_view data) {
    const CreateFactoryFn create = factory_proc();
    if (!create) return wic_hr::component_not_found;
    if (data.size() > 0x7FFFFFFF) return hr::e_invalidarg;
    HRESULT h = create(WINCODEC_SDK_VERSION, factory.out());
    if (FAILED(h)) return h;
    *stream.out() =
        SHCreateMemStream(reinterpret_cast<const BYTE*>(data.data()), static_cast<UINT>(data.size()));
    if (!stream) return hr::e_outofmemory;
    h = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                         decoder.out());
    if (FAILED(h)) return h;
    GUID container{};
    h = decoder->GetContainerFormat(&container);
    if (FAILED(h)) return h;
    if (IsEqualGUID(container, kContainerPng))
      format = ImageFormat::png;
    else if (IsEqualGUID(container, kContainerJpeg))
      format = ImageFormat::jpeg;
    else
      return wic_hr::component_not_found;
    return decoder->GetFrame(0, frame.out());
  }
};

class Win32Images final : public Images {
 public:
  Result<ImageHeader> read_header(std::string_view data) override {
    using R = Result<ImageHeader>;
    Decoder d;
    const HRESULT h = d.open(data);
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    UINT w = 0;
    UINT ht = 0;
    const HRESULT s = d.frame->GetSize(&w, &ht);
    if (FAILED(s)) return R::failure(static_cast<HResult>(s));
    return R::success({d.format, w, ht});
  }

  Result<DecodedImage> decode(std::string_view data, std::uint32_t channels) override {
    using R = Result<DecodedImage>;
    if (channels != 3 && channels != 4) return R::failure(hr::e_invalidarg);
    Decoder d;
    HRESULT h = d.open(data);
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    if (d.format == ImageFormat::jpeg && !jpeg_reaches_end(data)) return R::failure(wic_hr::stream_read);
    Com<IWICFormatConverter> converter;
    h = d.factory->CreateFormatConverter(converter.out());
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    // 32-bit BGRA is the one target every decoder converts to (a palette
    // image too); the caller's layout is made from it.
    h = converter->Initialize(d.frame.get(), kFormat32bppBgra, WICBitmapDitherTypeNone, nullptr, 0.0,
                              WICBitmapPaletteTypeCustom);
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    UINT w = 0;
    UINT ht = 0;
    h = converter->GetSize(&w, &ht);
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    const unsigned long long stride = static_cast<unsigned long long>(w) * 4;
    if (stride * ht > 0x7FFFFFFF) return R::failure(hr::e_outofmemory);
    std::string bgra(static_cast<std::size_t>(stride * ht), '\0');
    h = converter->CopyPixels(nullptr, static_cast<UINT>(stride), static_cast<UINT>(bgra.size()),
                              reinterpret_cast<BYTE*>(bgra.data()));
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    DecodedImage out;
    out.pixels.resize(static_cast<std::size_t>(w) * ht * channels);
    for (std::size_t i = 0, o = 0; i + 3 < bgra.size(); i += 4, o += channels) {
      out.pixels[o] = bgra[i + 2];
      out.pixels[o + 1] = bgra[i + 1];
      out.pixels[o + 2] = bgra[i];
      if (channels == 4) out.pixels[o + 3] = bgra[i + 3];
    }
    out.format = d.format;
    out.width = w;
    out.height = ht;
    out.channels = channels;
    return R::success(std::move(out));
  }

  Result<std::string> encode_jpeg(std::uint32_t width, std::uint32_t height, std::string_view rgb,
                                  float quality) override {
    using R = Result<std::string>;
    if (width == 0 || height == 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3 ||
        rgb.size() > 0x7FFFFFFF)
      return R::failure(wic_hr::value_out_of_range);
    ComScope com;
    const CreateFactoryFn create = factory_proc();
    if (!create) return R::failure(wic_hr::component_not_found);
    Com<IWICImagingFactory> factory;
    HRESULT h = create(WINCODEC_SDK_VERSION, factory.out());
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    Com<IStream> stream;
    *stream.out() = SHCreateMemStream(nullptr, 0);
    if (!stream) return R::failure(hr::e_outofmemory);
    Com<IWICBitmapEncoder> encoder;
    h = factory->CreateEncoder(kContainerJpeg, nullptr, encoder.out());
    if (SUCCEEDED(h)) h = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
    Com<IWICBitmapFrameEncode> frame;
    Com<IPropertyBag2> options;
    if (SUCCEEDED(h)) h = encoder->CreateNewFrame(frame.out(), options.out());
    if (SUCCEEDED(h) && options.get()) {
      PROPBAG2 option{};
      wchar_t name[] = L"ImageQuality";
      option.pstrName = name;
      VARIANT value;
      VariantInit(&value);
      value.vt = VT_R4;
      value.fltVal = quality;
      h = options->Write(1, &option, &value);
    }
    if (SUCCEEDED(h)) h = frame->Initialize(options.get());
    if (SUCCEEDED(h)) h = frame->SetSize(width, height);
    WICPixelFormatGUID format = kFormat24bppBgr;
    if (SUCCEEDED(h)) h = frame->SetPixelFormat(&format);
    if (SUCCEEDED(h) && !IsEqualGUID(format, kFormat24bppBgr)) h = wic_hr::value_out_of_range;
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    std::string bgr(rgb);
    for (std::size_t i = 0; i + 2 < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
    h = frame->WritePixels(height, width * 3, static_cast<UINT>(bgr.size()),
                           reinterpret_cast<BYTE*>(bgr.data()));
    if (SUCCEEDED(h)) h = frame->Commit();
    if (SUCCEEDED(h)) h = encoder->Commit();
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    STATSTG stat{};
    h = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    std::string out(static_cast<std::size_t>(stat.cbSize.QuadPart), '\0');
    LARGE_INTEGER zero{};
    h = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (SUCCEEDED(h) && !out.empty()) h = stream->Read(out.data(), static_cast<ULONG>(out.size()), &got);
    if (FAILED(h)) return R::failure(static_cast<HResult>(h));
    out.resize(got);
    return R::success(std::move(out));
  }
};

}  // namespace

std::unique_ptr<Images> make_images() { return std::make_unique<Win32Images>(); }

}  // namespace tavrin::platform::win32

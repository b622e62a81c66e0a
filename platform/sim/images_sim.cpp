// Simulated Images: libpng's simplified reader for PNG and libjpeg-turbo for
// JPEG, the decoder chosen by the data's signature as WIC chooses it. A
// premature end of the JPEG data, which libjpeg only warns about (it fills the
// rest grey), fails the decode as a cut-off stream fails WIC's.
#include <cstddef>
#include <cstdio>
// After cstddef and cstdio, whose types it uses.
#include <jpeglib.h>
// After jpeglib.h, whose message codes it names.
#include <jerror.h>
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "sim_context.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/sim/images_control.h"

namespace tavrin::platform::sim {

namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<ImageFormat>& decoded_override() {
  static std::optional<ImageFormat> f;
  return f;
}

ImageFormat sniff_format(std::string_view d) {
  if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
  if (d.size() >= 3 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xD8 &&
      static_cast<unsigned char>(d[2]) == 0xFF)
    return ImageFormat::jpeg;
  return ImageFormat::unknown;
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};

void on_jpeg_error(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(e->jump, 1);
}

// Warnings are ignored, but the one that says the data ended early.
void on_jpeg_message(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) on_jpeg_error(info);
}

struct JpegReader {
  jpeg_decompress_struct info{};
  JpegError error{};
  JpegReader() {
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = on_jpeg_error;
    error.mgr.emit_message = on_jpeg_message;
  }
  ~JpegReader() { jpeg_destroy_decompress(&info); }
};

Result<ImageHeader> read_jpeg_header(std::string_view data) {
  JpegReader r;
  if (setjmp(r.error.jump)) return Result<ImageHeader>::failure(wic_hr::bad_header);
  jpeg_create_decompress(&r.info);
  jpeg_mem_src(&r.info, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&r.info, TRUE) != JPEG_HEADER_OK)
    return Result<ImageHeader>::failure(wic_hr::bad_header);
  return Result<ImageHeader>::success({ImageFormat::jpeg, r.info.image_width, r.info.image_height});
}

Result<DecodedImage> decode_jpeg(std::string_view data, std::uint32_t channels) {
  using R = Result<DecodedImage>;
  JpegReader r;
  DecodedImage out;
  std::string row;
  if (setjmp(r.error.jump)) return R::failure(wic_hr::bad_image);
  jpeg_create_decompress(&r.info);
  jpeg_mem_src(&r.info, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&r.info, TRUE) != JPEG_HEADER_OK) return R::failure(wic_hr::bad_header);
  const bool cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
  r.info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&r.info);
  const std::uint32_t w = r.info.output_width;
  const std::uint32_t h = r.info.output_height;
  const std::uint32_t in_channels = static_cast<std::uint32_t>(r.info.output_components);
  row.assign(static_cast<std::size_t>(w) * in_channels, '\0');
  out.pixels.resize(static_cast<std::size_t>(w) * h * channels);
  auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
  while (r.info.output_scanline < h) {
    JSAMPROW rows[1] = {reinterpret_cast<JSAMPLE*>(row.data())};
    if (jpeg_read_scanlines(&r.info, rows, 1) != 1) return R::failure(wic_hr::stream_read);
    const auto* src = reinterpret_cast<const unsigned char*>(row.data());
    for (std::uint32_t x = 0; x < w; ++x, dst += channels) {
      if (cmyk) {
        // Adobe's CMYK JPEGs store the inks inverted.
        const unsigned k = src[x * 4 + 3];
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<unsigned char>(src[x * 4 + c] * k / 255);
      } else {
        std::memcpy(dst, src + x * 3, 3);
      }
      if (channels == 4) dst[3] = 255;
    }
  }
  jpeg_finish_decompress(&r.info);
  out.format = ImageFormat::jpeg;
  out.width = w;
  out.height = h;
  out.channels = channels;
  return R::success(std::move(out));
}

struct JpegWriter {
  jpeg_compress_struct info{};
  JpegError error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegWriter() {
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = on_jpeg_error;
  }
  ~JpegWriter() {
    jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

// ---- PNG ----

struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

// The IHDR chunk that must follow the signature: its size is read from there,
// as a decoder's first step does, whatever follows it.
Result<ImageHeader> read_png_header(std::string_view data) {
  const auto u32 = [&data](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
  };
  if (data.size() < 33 || u32(8) != 13 || data.substr(12, 4) != "IHDR")
    return Result<ImageHeader>::failure(wic_hr::bad_header);
  const std::uint32_t w = u32(16);
  const std::uint32_t h = u32(20);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
    return Result<ImageHeader>::failure(wic_hr::bad_header);
  return Result<ImageHeader>::success({ImageFormat::png, w, h});
}

Result<DecodedImage> decode_png(std::string_view data, std::uint32_t channels) {
  using R = Result<DecodedImage>;
  PngImage p;
  if (!png_image_begin_read_from_memory(&p.image, data.data(), data.size()))
    return R::failure(wic_hr::bad_header);
  p.image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  DecodedImage out;
  out.pixels.resize(PNG_IMAGE_SIZE(p.image));
  if (!png_image_finish_read(&p.image, nullptr, out.pixels.data(), 0, nullptr))
    return R::failure(wic_hr::bad_image);
  out.format = ImageFormat::png;
  out.width = p.image.width;
  out.height = p.image.height;
  out.channels = channels;
  return R::success(std::move(out));
}

class SimImages final : public Images {
 public:
  Result<ImageHeader> read_header(std::string_view data) override {
    switch (sniff_format(data)) {
      case ImageFormat::png:
        return read_png_header(data);
      case ImageFormat::jpeg:
        return read_jpeg_header(data);
      default:
        return Result<ImageHeader>::failure(wic_hr::component_not_found);
    }
  }

  Result<DecodedImage> decode(std::string_view data, std::uint32_t channels) override {
    if (channels != 3 && channels != 4) return Result<DecodedImage>::failure(hr::e_invalidarg);
    Result<DecodedImage> r = Result<DecodedImage>::failure(wic_hr::component_not_found);
    switch (sniff_format(data)) {
      case ImageFormat::png:
        r = decode_png(data, channels);
        break;
      case ImageFormat::jpeg:
        r = decode_jpeg(data, channels);
        break;
      default:
        break;
    }
    if (r.ok()) {
      std::lock_guard g(override_mutex());
      if (decoded_override()) r.value.format = *decoded_override();
    }
    return r;
  }

  Result<std::string> encode_jpeg(std::uint32_t width, std::uint32_t height, std::string_view rgb,
                                  float quality) override {
    using R = Result<std::string>;
    if (width == 0 || height == 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3)
      return R::failure(wic_hr::value_out_of_range);
    JpegWriter w;
    if (setjmp(w.error.jump)) return R::failure(hr::e_fail);
    jpeg_create_compress(&w.info);
    jpeg_mem_dest(&w.info, &w.buffer, &w.size);
    w.info.image_width = width;
    w.info.image_height = height;
    w.info.input_components = 3;
    w.info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&w.info);
    int q = static_cast<int>(quality * 100.0f + 0.5f);
    if (q < 1) q = 1;
    if (q > 100) q = 100;
    jpeg_set_quality(&w.info, q, TRUE);
    jpeg_start_compress(&w.info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    while (w.info.next_scanline < height) {
      JSAMPROW row[1] = {const_cast<JSAMPLE*>(reinterpret_cast<const JSAMPLE*>(rgb.data()) +
                                              static_cast<std::size_t>(w.info.next_scanline) * stride)};
      jpeg_write_scanlines(&w.info, row, 1);
    }
    jpeg_finish_compress(&w.info);
    return R::success(std::string(reinterpret_cast<const char*>(w.buffer), w.size));
  }
};

}  // namespace

void report_decoded_format(std::optional<ImageFormat> format) {
  std::lock_guard g(override_mutex());
  decoded_override() = format;
}

std::unique_ptr<platform::Images> make_images(std::shared_ptr<SimContext>) {
  return std::make_unique<SimImages>();
}

}  // namespace tavrin::platform::sim

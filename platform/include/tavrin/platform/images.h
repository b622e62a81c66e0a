// Facility: Images. PNG and JPEG decoding and JPEG encoding as the Windows
// Imaging Component gives them: IWICImagingFactory::CreateDecoderFromStream
// over a memory stream (the decoder chosen by the data's own signature, as WIC
// does), the first frame's GetSize, a format converter with CopyPixels, and the JPEG encoder
// (GUID_ContainerFormatJpeg) with its ImageQuality option, writing no metadata of its own. Errors are
// HRESULTs (WINCODEC_ERR_...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/platform/hresult.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

// WIC's failure codes the system tells apart or names.
namespace wic_hr {
inline constexpr HResult component_not_found =
    0x88982F50;                                    // WINCODEC_ERR_COMPONENTNOTFOUND: no decoder for the data
inline constexpr HResult bad_image = 0x88982F60;   // WINCODEC_ERR_BADIMAGE
inline constexpr HResult bad_header = 0x88982F61;  // WINCODEC_ERR_BADHEADER
inline constexpr HResult frame_missing = 0x88982F62;       // WINCODEC_ERR_FRAMEMISSING
inline constexpr HResult stream_read = 0x88982F72;         // WINCODEC_ERR_STREAMREAD: the data ended early
inline constexpr HResult value_out_of_range = 0x88982F05;  // WINCODEC_ERR_VALUEOUTOFRANGE
}  // namespace wic_hr

// The container format of a decoder (GetContainerFormat).
enum class ImageFormat : std::uint8_t { unknown, png, jpeg };

// The first frame's size as the decoder states it, before any pixel is read.
struct ImageHeader {
  ImageFormat format = ImageFormat::unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decoded pixels: rows top to bottom, no gap between rows, each pixel
// `channels` bytes (3: red, green, blue; 4: red, green, blue, alpha).
struct DecodedImage {
  ImageFormat format = ImageFormat::unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::string pixels;
};

class Images {
 public:
  virtual ~Images() = default;

  // CreateDecoderFromStream, GetContainerFormat and GetFrame(0)->GetSize: the
  // format and stated size, no pixel memory reserved. component_not_found for
  // data that is neither PNG nor JPEG, bad_header for a header that does not
  // parse.
  virtual Result<ImageHeader> read_header(std::string_view data) = 0;

  // The whole first frame converted (IWICFormatConverter to
  // GUID_WICPixelFormat32bppBGRA, CopyPixels) and laid out as 8-bit RGB
  // (`channels` 3) or RGBA (4). Data that ends before the
  // image does (a truncated file) fails: stream_read or bad_image. Callers
  // bound the size through read_header first.
  virtual Result<DecodedImage> decode(std::string_view data, std::uint32_t channels) = 0;

  // The JPEG encoder over 8-bit RGB pixels (`width` * `height` * 3 bytes),
  // ImageQuality `quality` (0.0 to 1.0): a baseline JFIF file with no other
  // application, comment or profile segment. value_out_of_range for a size of
  // 0 or pixels of the wrong length.
  virtual Result<std::string> encode_jpeg(std::uint32_t width, std::uint32_t height, std::string_view rgb,
                                          float quality) = 0;
};

}  // namespace tavrin::platform

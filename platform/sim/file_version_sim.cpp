// FileVersion on the simulated PC: version.dll is a stock file of System32,
// and a file's version block is the VS_VERSIONINFO node its image carries
// (the sim writes one into the executables and libraries its profile gives a
// version). The file is read through the sim's own file layer, so a missing
// file, a denied read or a sharing conflict answers as on Windows.
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "drive_map.h"
#include "sim_context.h"
#include "tavrin/platform/file_version.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"
#include "version_block.h"

namespace tavrin::platform::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// More than any image the sim writes; a file past it is read that far.
constexpr std::uint32_t kReadCap = 16u << 20;

// The file's bytes (up to the cap), opened for reading as the loader opens a
// module as data.
Result<Bytes> read_image(std::string_view path) {
  auto h =
      platform::files().create_file(path, file_access::generic_read, file_share::read | file_share::delete_,
                                    nullptr, disposition::open_existing, file_attr::normal);
  if (!h.ok()) return Result<Bytes>::failure(h.error);
  Bytes out;
  std::uint8_t chunk[65536];
  while (out.size() < kReadCap) {
    auto n = platform::files().read_file(h.value, chunk, sizeof chunk);
    if (!n.ok()) return Result<Bytes>::failure(n.error);
    if (n.value == 0) break;
    out.insert(out.end(), chunk, chunk + n.value);
  }
  return Result<Bytes>::success(std::move(out));
}

// The version block inside the file at `path`.
Result<Bytes> version_block_of(std::string_view path) {
  auto image = read_image(path);
  if (!image.ok()) return image;
  const Bytes& b = image.value;
  if (b.size() < 2 || b[0] != 'M' || b[1] != 'Z') return Result<Bytes>::failure(err::bad_exe_format);
  const auto at = version_block::find(b);
  if (!at) return Result<Bytes>::failure(err::resource_type_not_found);
  const auto first = b.begin() + static_cast<std::ptrdiff_t>(at->first);
  return Result<Bytes>::success(Bytes(first, first + static_cast<std::ptrdiff_t>(at->second)));
}

class SimVersionLibrary final : public VersionLibrary {
 public:
  explicit SimVersionLibrary(std::string path) : path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  Result<std::uint32_t> get_file_version_info_size(std::string_view path) override {
    auto block = version_block_of(path);
    if (!block.ok()) return Result<std::uint32_t>::failure(block.error);
    return Result<std::uint32_t>::success(static_cast<std::uint32_t>(block.value.size()));
  }

  Result<Bytes> get_file_version_info(std::string_view path, std::uint32_t size) override {
    if (size == 0) return Result<Bytes>::failure(err::insufficient_buffer);
    auto block = version_block_of(path);
    if (block.ok() && block.value.size() > size) block.value.resize(size);
    return block;
  }

  Result<VersionValue> ver_query_value(const Bytes& block, std::string_view sub_block) override {
    auto v = version_block::query(block, sub_block);
    if (!v) return Result<VersionValue>::failure(err::resource_type_not_found);
    return Result<VersionValue>::success(std::move(*v));
  }

 private:
  std::string path_;
};

class SimFileVersion final : public FileVersion {
 public:
  explicit SimFileVersion(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  Result<std::shared_ptr<VersionLibrary>> load_library(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<VersionLibrary>>;
    if (!winpath::is_drive_absolute(absolute_path)) return R::failure(err::invalid_parameter);
    const std::string normalized = winpath::normalize(absolute_path);
    const std::string host = host_path(*ctx_, normalized);
    struct stat st {};
    if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return R::failure(err::mod_not_found);
    // Only version.dll is modelled; another module at that path lacks its exports.
    if (!winpath::iequals(winpath::filename(normalized), "version.dll"))
      return R::failure(err::proc_not_found);
    return R::success(std::make_shared<SimVersionLibrary>(normalized));
  }

 private:
  std::shared_ptr<SimContext> ctx_;
};

}  // namespace

std::unique_ptr<platform::FileVersion> make_file_version(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimFileVersion>(std::move(ctx));
}

}  // namespace tavrin::platform::sim

// The tools manager ("tools" in ALL_MODULES): a table of outside tools a
// player may want beside the system, which of them are installed, the
// automatic install of a reviewed ZIP release, and the launch of an
// installed tool without administrator rights. It changes no setting and
// journals nothing.
//
// An automatic install takes only a version-pinned HTTPS address whose
// SHA-256 was reviewed into the table, and extracts it under strict rules
// into the tools folder. No row carries a digest yet, so every download is
// refused before any request; the download and extraction rules still hold
// for a row that gets one. Because an ordinary user can create and own the
// tools folder, every step of an install (the staging folder, the download,
// the extraction and the final rename) goes through held folder handles and
// refuses a link or junction anywhere on the install path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.h"

namespace tavrin::optimize::tools_manager {

using core::Json;

inline constexpr const char* kModuleKey = "tools";
inline constexpr const char* TOOLS_DIR = "C:\\tools";
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 536870912;  // 512 MiB
inline constexpr std::uint64_t MAX_ARCHIVE_MEMBERS = 10000;
inline constexpr std::uint64_t MAX_ARCHIVE_UNCOMPRESSED_BYTES = 1073741824;  // 1 GiB
inline constexpr std::uint64_t MAX_COMPRESSION_RATIO = 1000;
inline constexpr std::size_t kChunkBytes = 1048576;
inline constexpr const char* kUserAgent = "Tavrin/1.0 verified-tool-downloader";
inline constexpr const char* kStagingPrefix = ".tavrin-tool-";

// One row of the table.
struct ExternalTool {
  std::string key;
  std::string name;
  std::string desc;
  bool native = false;
  std::optional<std::string> native_endpoint;
  std::string url;
  std::optional<std::string> archive;  // "zip" or "installer"
  std::optional<std::string> sha256;   // the reviewed digest
  std::optional<std::string> install_path;
  std::optional<std::string> exe;
  std::optional<std::string> note;  // a manual-download hint; such a row is never downloaded
};

// The table, in its order.
const std::vector<ExternalTool>& TOOLS();
const ExternalTool* find_tool(std::string_view key);

// Whether the row's exe exists, else whether its install path does; nothing
// when the row has neither or the key is unknown.
std::optional<bool> tool_installed(std::string_view key);

// Installs one tool of the table; every refusal or error is a (false,
// sentence) answer.
core::StepReport download_tool(const std::string& key);
// The same for one row (the table's, or one a caller describes).
core::StepReport install_tool(const ExternalTool& row);

bool is_sha256(std::string_view value);
// True when the absolute `path` lies at or below the absolute `root`
// (compared ignoring case; another drive is outside).
bool is_within(std::string_view path, std::string_view root);

// Downloads `url` through the platform's Http facility (redirects followed,
// every hop HTTPS) into the new file `destination` (which must not exist),
// hashing it as it streams, and checks it against `expected_sha256`. Raises
// std::runtime_error with a plain sentence on any refusal; a refused
// download leaves no file behind.
void download_verified_archive(const std::string& url, const std::string& destination,
                               const std::string& expected_sha256);

// Extracts the ZIP archive at `archive_path` (read with core's ZIP reader)
// into the new folder `destination` after every member passed its checks; raises
// std::runtime_error with a plain sentence on any refusal, before anything
// is written.
void safe_extract_zip(const std::string& archive_path, const std::string& destination);

// ---- The module ------------------------------------------------------------------

class ToolsManagerModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  Json status() override;
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  core::StepReport launch(const std::string& key);
};

// The module's builder: puts the one instance into ALL_MODULES under "tools".
void build_module();

}  // namespace tavrin::optimize::tools_manager

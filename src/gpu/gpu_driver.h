// The graphics driver version check. It tells the player whether a newer
// driver exists and never installs one: it compares the installed version with
// the newest one the vendor publishes (NVIDIA's driver-lookup service, AMD's
// release feed; Intel has no machine-readable source) and opens the vendor's
// official download page in the player's browser on request.
//
// "up_to_date" is claimed only when the vendor's source answered and the
// installed version was read. On an NVIDIA PC where nvidia-smi gives no
// answer, the installed version is Windows' four-number driver version, which
// does not follow NVIDIA's numbering: the answer is then "manual_check", never
// a comparison of the two forms.
//
// Answers are cached for STATUS_CACHE_S. The status lock is a leaf held for a
// whole check (nvidia-smi, the PowerShell query and the one HTTPS request run
// under it), so concurrent callers wait for one check and share its answer,
// each with a copy of its own. Nothing here raises to its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tavrin::gpu::gpu_driver {

using core::Json;

inline constexpr std::size_t FEED_MAX_BYTES = 2000000;
inline constexpr std::size_t METADATA_MAX_BYTES = 524288;
inline constexpr std::size_t READ_PIECE_BYTES = 16384;
inline constexpr double NETWORK_TIMEOUT_S = 10.0;
inline constexpr double BODY_LIMIT_S = 15.0;
inline constexpr double STATUS_CACHE_S = 60.0;

// One video controller as Windows lists it.
struct Adapter {
  std::string name;
  std::string vendor;                         // "nvidia", "amd", "intel" or "other"
  std::optional<std::string> driver_version;  // null when empty
  std::string pnp_id;
  bool operator==(const Adapter&) const = default;
};
void to_json(Json& j, const Adapter& a);

// One Windows driver entry of AMD's feed.
struct AmdEntry {
  std::string label;  // the public release name
  std::string whql;   // lower-cased
  std::string windows_version;
  std::string url;
  bool operator==(const AmdEntry&) const = default;
};

struct AmdResult {
  bool checkable = false;
  std::optional<std::string> latest;
  std::optional<std::string> latest_label;
  std::string download_url;
  std::string source = "AMD GPUOpen amd-vulkan-versions feed";
  std::string release_channel = "WHQL";
  bool applicable = false;
  std::optional<std::string> reason;
};

// The primary adapter: vendor, name and installed version.
struct Detected {
  std::string vendor = "other";
  std::string gpu = "GPU";
  std::optional<std::string> current;
};

struct DriverStatus {
  std::string vendor;
  std::string gpu;
  std::optional<std::string> current;
  std::optional<std::string> latest;
  bool update_available = false;
  bool checkable = false;
  std::optional<std::string> download_url;
  std::vector<Adapter> adapters;
  std::optional<std::string> source;
  std::string state = "manual_check";
  std::string note;
  std::optional<AmdResult> amd_detail;  // AMD only
};
void to_json(Json& j, const DriverStatus& s);

// Every run of decimal digits of `text`, in order (a run past the 64-bit range
// saturates). Tuples compare element by element; a prefix is the smaller.
std::vector<std::uint64_t> ver_tuple(std::string_view text);
std::string vendor_from_pnp(std::string_view pnp_id, std::string_view name);
// One adapter per "Name|DriverVersion|PNPDeviceID" line; lines without "|" are skipped.
std::vector<Adapter> parse_adapters(std::string_view output);
// (version, download address) of the lookup's answer: IDS[0].downloadInfo.
// Raises std::runtime_error for a body that is not the answer's JSON.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_nvidia_lookup(std::string_view body);
// The feed's Windows driver entries; raises for a document the safe XML reader refuses.
std::vector<AmdEntry> parse_amd_feed(std::string_view body);
// The first three numbers of a version of at least four, else nothing.
std::optional<std::vector<std::uint64_t>> amd_branch(std::string_view version);
// The AMD check of one adapter; `read_feed` is asked for the feed's entries
// once the adapter's own checks passed (nothing: the feed could not be had).
using FeedReader = std::function<std::optional<std::vector<AmdEntry>>()>;
AmdResult latest_amd_from(const Adapter& adapter, const FeedReader& read_feed);
// https, and a lower-cased host equal to an official domain or ending with
// "." and one.
bool is_official_url(std::string_view url);

// The bounded download of vendor metadata: one GET, redirects followed (never
// from https to http), a 10 s network time-out, 16384-byte pieces, the cap,
// 15 s for the body from its head, a leading byte-order mark dropped, no retry.
// Raises std::runtime_error with "Driver metadata request failed" or "Driver
// metadata exceeded its size or time limit".
std::string driver_payload(std::string_view address, std::size_t cap = METADATA_MAX_BYTES);

std::vector<Adapter> detect_adapters();
Detected detect();
// One whole check, uncached.
DriverStatus driver_status_uncached();

// The cached status (max_age_s 0: a fresh check, which still waits for one
// under way). Every caller gets its own copy.
DriverStatus driver_status(double max_age_s = STATUS_CACHE_S);
// Forgets the cached answer (tests, and a new process's start).
void reset_cache();

// Hands a public HTTPS link to the player's browser; the program installs the
// application's link opener (which runs the browser as the unelevated user).
using LinkOpener = std::function<bool(std::string_view)>;
void set_link_opener(LinkOpener opener);

// Opens the official download page: (opened, the address handed off), or
// (false, the error's text).
std::pair<bool, std::string> open_download(const std::optional<std::string>& url = std::nullopt);

}  // namespace tavrin::gpu::gpu_driver

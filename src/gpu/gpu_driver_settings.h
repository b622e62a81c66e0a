// The driver version check's addresses: the vendors' public sources of the
// newest driver, their official download pages, and the only web domains a
// download may open.
#pragma once

#include <array>
#include <string_view>

namespace tavrin::gpu::gpu_driver {

// NVIDIA's public driver-lookup service, asked for the newest WHQL, non-beta
// Game Ready driver of one fixed GeForce product (the query is fixed).
inline constexpr std::string_view NVIDIA_LOOKUP =
    "https://gfwsl.geforce.com/services_toolkit/services/com/nvidia/services/AjaxDriverService.php"
    "?func=DriverManualLookup&psid=120&pfid=929&osID=57&languageCode=1033&beta=0&isWHQL=1&dltype=-1"
    "&dch=1&sort1=0&numberOfResults=1";
// AMD's machine-readable release feed (amdversions.xml of the amd-vulkan-versions
// project, fetched as a raw file).
inline constexpr std::string_view AMD_FEED =
    "https://raw.githubusercontent.com/GPUOpen-Drivers/amd-vulkan-versions/master/amdversions.xml";

inline constexpr std::string_view NVIDIA_PAGE = "https://www.nvidia.com/en-us/drivers/";
inline constexpr std::string_view AMD_PAGE = "https://www.amd.com/en/support/download/drivers.html";
inline constexpr std::string_view INTEL_PAGE =
    "https://www.intel.com/content/www/us/en/download-center/home.html";

// The vendors' official web domains: NVIDIA's main and GeForce domains, AMD's
// and Intel's.
inline constexpr std::array<std::string_view, 4> ALLOWED_HOST_SUFFIXES = {"nvidia.com", "geforce.com",
                                                                          "amd.com", "intel.com"};

}  // namespace tavrin::gpu::gpu_driver

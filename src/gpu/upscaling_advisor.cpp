#include "gpu/upscaling_advisor.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace tavrin::gpu::upscaling_advisor {

std::string regime_class(std::optional<double> ratio) {
  if (!ratio || std::isnan(*ratio) || *ratio < 0) return "unmeasured";
  if (*ratio >= GPU_BOUND_RATIO) return "gpu_bound";
  if (*ratio <= CPU_BOUND_RATIO) return "cpu_bound";
  return "balanced";
}

std::string regime_class(const Json& ratio) {
  if (!ratio.is_number()) return "unmeasured";  // booleans are not numbers here
  return regime_class(std::optional<double>(ratio.get<double>()));
}

}  // namespace tavrin::gpu::upscaling_advisor

/*
 * Reads and changes the simulated GPU document, filling it from the profile's section while the
 * state has no "gpus" key.
 */
#include "gpu_state.h"

namespace tavrin::platform::sim {

namespace {

nlohmann::json seeded(const SimContext& ctx, nlohmann::json doc) {
  // Without "gpus" the stored document is dropped whole, other keys included.
  if (doc.is_object() && doc.contains("gpus")) return doc;
  nlohmann::json out = ctx.section("gpu");
  if (!out.is_object()) out = nlohmann::json::object();
  if (!out.contains("gpus")) out["gpus"] = nlohmann::json::array();
  if (!out.contains("driver")) out["driver"] = nlohmann::json::object();
  return out;
}

}  // namespace

nlohmann::json gpu_state(const SimContext& ctx) { return seeded(ctx, ctx.state("gpu").read()); }

void update_gpu_state(const SimContext& ctx, const std::function<void(nlohmann::json&)>& fn) {
  ctx.state("gpu").update([&](nlohmann::json& doc) {
    // Seeding first lets fn edit the profile's values in place.
    doc = seeded(ctx, doc);
    fn(doc);
    return true;
  });
}

}  // namespace tavrin::platform::sim

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "cached_state.h"
#include "sim_context.h"
#include "tavrin/platform/canvas.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/devices.h"
#include "tavrin/platform/display.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/faults.h"
#include "tavrin/platform/file_version.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/gpu_vendor.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/icons.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/locale.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/pdh.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/regex.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/timer.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/tracing.h"
#include "tavrin/platform/wmi.h"
#include "tavrin/platform/xml.h"

namespace tavrin::platform::sim {

namespace {
bool make_dirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}
}  // namespace

std::string default_sim_root() {
  if (const char* r = std::getenv("TAVRIN_SIM_ROOT"); r && *r) return r;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.tavrin-sim";
}

std::vector<std::string> profile_names() {
  std::set<std::string> names{"win11-23h2"};
  for (const auto& [facility, text] : embedded_profiles()) {
    auto doc = nlohmann::json::parse(text);
    // Named, not iterated in place: items() keeps a pointer to the object, and
    // a temporary from value() would be gone before the loop's first step.
    const auto variants = doc.value("variants", nlohmann::json::object());
    for (auto& [k, v] : variants.items()) names.insert(k);
  }
  return {names.begin(), names.end()};
}

std::unique_ptr<Platform> make_platform(const SimOptions& opt, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Platform> {
    if (error) *error = why;
    return nullptr;
  };
  if (opt.root.empty()) return fail("no sim root given");
  if (!make_dirs(opt.root + "/state")) return fail("cannot create sim root " + opt.root);
  forget_gone_state_locks();

  auto ctx = std::make_shared<SimContext>();
  ctx->root = opt.root;

  // The profile a root was seeded from is remembered, so every process on the
  // root models the same machine whatever profile it asks for later.
  StateFile machine = ctx->state("machine");
  std::string profile = opt.profile;
  bool fresh = false;
  machine.update([&](nlohmann::json& doc) {
    if (doc.contains("profile")) {
      profile = doc["profile"].get<std::string>();
      return false;
    }
    doc["profile"] = profile;
    fresh = true;
    return true;
  });
  if (!build_profile(profile, ctx->profile)) {
    if (fresh) ::unlink((opt.root + "/state/machine.json").c_str());
    return fail("unknown machine profile " + profile);
  }
  ctx->profile_name = profile;

  auto p = std::make_unique<Platform>();
  p->backend = "sim";
  p->registry = make_registry(ctx);
  p->services = make_services(ctx);
  p->tokens = make_tokens(ctx);
  p->known_folders = make_known_folders(ctx);
  p->environment = make_environment(ctx);
  p->system = make_system(ctx);
  p->clock = make_clock(ctx);
  p->random = make_random(ctx);
  p->files = make_files(ctx);
  p->processes = make_processes(ctx);
  p->kernel_objects = make_kernel_objects(ctx);
  p->tasks = make_tasks(ctx);
  p->wmi = make_wmi(ctx);
  p->desktop = make_desktop(ctx);
  p->faults = make_faults(ctx);
  p->pdh = make_pdh(ctx);
  p->gpu_vendor = make_gpu_vendor(ctx);
  p->crypto = make_crypto(ctx);
  p->xml = make_xml(ctx);
  p->locale = make_locale(ctx);
  p->images = make_images(ctx);
  p->icons = make_icons(ctx);
  p->canvas = make_canvas(ctx);
  p->regex = make_regex(ctx);
  p->timer = make_timer(ctx);
  p->devices = make_devices(ctx);
  p->display = make_display(ctx);
  p->tracing = make_tracing(ctx);
  p->network = make_network(ctx);
  p->http = make_http(ctx);
  p->file_version = make_file_version(ctx);
  return p;
}

}  // namespace tavrin::platform::sim

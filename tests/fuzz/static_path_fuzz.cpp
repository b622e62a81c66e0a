// The router and the static route: whatever the request target, nothing
// outside the resource folder's static/ is served (not the templates, not a
// file beside them, not through a link or a junction planted inside static/).
#include <memory>
#include <string>

#include "app/runtime_shutdown.h"
#include "app/server/control_plane.h"
#include "app/server/dashboard_pages.h"
#include "app/server/http.h"
#include "fuzz_support.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace app = tavrin::app;
namespace platform = tavrin::platform;
using tavrin::fuzz::check;
using tavrin::testing::put;

namespace {

constexpr const char* kRes = "C:\\Program Files\\Tavrin";

// Installed before any member below is made: the application draws its
// session key from the platform's random source.
struct SimFirst {
  SimFirst() { tavrin::fuzz::install_sim(); }
};

struct Server {
  SimFirst sim;
  app::Application application;
  app::ShutdownGate gate;
  std::unique_ptr<app::LocalControlPlane> plane;
  std::unique_ptr<app::DashboardPages> pages;

  Server() {
    // Served files say "served"; everything else says "private".
    put(platform::winpath::join(kRes, "static\\app\\main.js"), "served main");
    put(platform::winpath::join(kRes, "static\\css\\app.css"), "served css");
    put(platform::winpath::join(kRes, "static\\a b.txt"), "served blank");
    put(platform::winpath::join(kRes, "templates\\index.html"), "private template");
    put(platform::winpath::join(kRes, "secret.txt"), "private secret");
    check(platform::sim::files_control::plant_symlink(std::string(kRes) + "\\static\\leak.txt",
                                                      std::string(kRes) + "\\secret.txt",
                                                      false) == platform::err::success,
          "link");
    check(platform::sim::files_control::plant_junction(std::string(kRes) + "\\static\\up", kRes) ==
              platform::err::success,
          "junction");
    plane = std::make_unique<app::LocalControlPlane>(app::LaunchEnvironment{"7331", "", ""}, gate);
    plane->install(application);
    pages = std::make_unique<app::DashboardPages>(*plane, kRes);
    pages->install(application);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Server* server = new Server;  // kept for the whole run
  std::string target(tavrin::fuzz::as_text(data, size));
  if (target.empty() || target[0] != '/') target = "/static/" + target;
  app::Request r;
  r.method = "GET";
  r.target = target;
  std::size_t q = target.find('?');
  r.path = app::url_decode(std::string_view(target).substr(0, q), false);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers.set("Host", "127.0.0.1:7331");
  r.remote_address = "127.0.0.1";
  (void)server->application.matched_rule(r.method, r.path);
  app::Response res = server->application.handle(r);
  check(res.body.find("private") == std::string::npos, "a file outside static/ was served", target);
  if (res.status == 200 && r.path.rfind("/static/", 0) == 0)
    check(res.body.rfind("served ", 0) == 0, "a static answer is a static file", target);
  return 0;
}

#include "app/routes/report_api.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/compat.h"
#include "app/flows/bench_slot.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "diag/admin_diagnostics.h"
#include "diag/remediation.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "update/diagnostics.h"
#include "update/reporting.h"

namespace tavrin::app::report_api {

namespace {

using core::Json;
namespace lh = core::log_hook;
namespace pf = platform;
constexpr const char* kLog = "report_api";

void warn(std::string message) { lh::emit(lh::Level::warning, kLog, std::move(message)); }

Response diagnostics_export(Request& request, const benchmark_verification::FlowServices& flows) {
  const bool with_benchmark = request.query_value("benchmark").value_or("") != "0";
  std::optional<bench_slot::Claim> claim;
  if (with_benchmark) {
    claim = bench_slot::claim_benchmark_slot_exclusive("diagnostics_export");
    if (!claim->claimed) return bench_slot::benchmark_busy_response(claim->session_id);
  }
  Json report;
  {
    std::optional<bench_slot::ClaimCleanup> cleanup;
    if (claim) cleanup.emplace(*claim);
    update::diagnostics::Sources sources = update::diagnostics::standard_sources();
    sources.system = [] { return Json(compat::system_report()); };
    sources.remediation = [] { return diag::remediation::remediation_state(); };
    sources.benchmark = [&flows] { return flows.run_benchmark(nullptr); };
    report = update::diagnostics::build_report(with_benchmark, sources);
  }
  try {
    report["elevated_diagnostics"] = diag::admin_diagnostics::elevation_requirements();
  } catch (...) {
    report.erase("elevated_diagnostics");
    warn("elevated-diagnostics annotation failed: " + core::text::error_text(std::current_exception()));
  }
  return Response::json(report);
}

// The finished archive while it is sent: the producer owns it, and the
// archive is deleted when the server lets the producer go (sent in full, or
// the client went away).
struct SentArchive {
  std::string path;
  pf::FileHandle handle;
  ~SentArchive() {
    handle = pf::FileHandle();
    update::reporting::delete_archive(path);
  }
};

Response send_failed(const std::string& path, const std::string& error) {
  warn("report export send failed: " + error);
  update::reporting::delete_archive(path);
  return Response::json(Json{{"ok", false}, {"reason", "send_failed: " + error}}, 500);
}

Response export_zip(Request&) {
  const update::reporting::ExportResult built = update::reporting::build_export_archive();
  if (!built.ok) return Response::json(Json{{"ok", false}, {"reason", built.reason}}, 500);
  try {
    auto sent = std::make_shared<SentArchive>();
    sent->path = built.path;
    auto h = pf::files().create_file(built.path, pf::file_access::generic_read,
                                     pf::file_share::read | pf::file_share::delete_, nullptr,
                                     pf::disposition::open_existing, 0);
    if (!h.ok()) {
      sent->path.clear();  // deleted below, with the failure logged
      return send_failed(built.path, "the archive cannot be opened (error " + std::to_string(h.error) + ")");
    }
    sent->handle = std::move(h.value);
    auto info = pf::files().get_file_information(sent->handle);
    if (!info.ok()) {
      sent->handle = pf::FileHandle();
      sent->path.clear();
      return send_failed(built.path, "the archive cannot be read (error " + std::to_string(info.error) + ")");
    }
    Response r = Response::download(
        [sent](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
          auto n = pf::files().read_file(
              sent->handle, buffer, static_cast<std::uint32_t>(std::min<std::size_t>(capacity, 1u << 20)));
          if (!n.ok()) return std::nullopt;
          return static_cast<std::size_t>(n.value);
        },
        info.value.size, "application/zip");
    r.headers.set("Content-Disposition", "attachment; filename=\"tavrin-report.zip\"");
    return r;
  } catch (...) {
    return send_failed(built.path, core::text::error_text(std::current_exception()));
  }
}

}  // namespace

void sweep_startup_report_archives() {
  try {
    update::reporting::sweep_stale_archives();
  } catch (...) {
    warn("startup report-archive sweep failed: " + core::text::error_text(std::current_exception()));
  }
}

void install_routes(Application& app, const benchmark_verification::FlowServices& flows) {
  app.get("/api/diagnostics/export", [flows = benchmark_verification::resolved(flows)](Request& request) {
    return diagnostics_export(request, flows);
  });
  app.get("/api/reports/export.zip", export_zip);
  app.get("/api/reports/summary", [](Request&) {
    return Response::json(Json{{"ok", true}, {"report", update::reporting::build_report_object()}});
  });
}

}  // namespace tavrin::app::report_api

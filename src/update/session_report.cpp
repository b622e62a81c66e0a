#include "update/session_report.h"

#include <mutex>
#include <utility>

namespace tavrin::update::session_report {

namespace {

std::mutex& reports_lock() {
  static std::mutex lock;  // leaf: guards the installed store's pointer only
  return lock;
}

std::shared_ptr<SessionReports>& installed_reports() {
  static std::shared_ptr<SessionReports> reports;
  return reports;
}

std::shared_ptr<SessionReports> current_reports() {
  std::lock_guard g(reports_lock());
  return installed_reports();
}

Json no_report_timeline() { return Json{{"ok", true}, {"rows", Json::array()}, {"store_problem", nullptr}}; }

}  // namespace

void set_session_reports(std::shared_ptr<SessionReports> reports) {
  std::lock_guard g(reports_lock());
  installed_reports() = std::move(reports);
}

Json timeline_rows(int limit) {
  const std::shared_ptr<SessionReports> reports = current_reports();
  if (!reports) return no_report_timeline();
  try {
    return reports->timeline_rows(limit);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"rows", Json::array()}, {"store_problem", e.what()}};
  }
}

Json learning_gates() {
  const std::shared_ptr<SessionReports> reports = current_reports();
  if (!reports) return nullptr;
  try {
    return reports->learning_gates();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tavrin::update::session_report

/*
 * Purges the standby list or empties working sets through one Windows memory-list call each, and
 * turns the answer into a sentence for the user. Both actions first try to enable the profile
 * privilege, then let the status of the call decide. The purge also reads available memory before
 * and after to work out the gain. Failures come back inside ToolResult, whose outcome tells
 * message() which fields to use.
 */
#include "process/memory_tools.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "core/log_hook.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::process::memory_tools {

namespace pf = platform;

namespace {

// Throws when the query fails, so a caller cannot mistake the failure for zero bytes available;
// purge_standby_list turns the throw into a `failed` result.
std::uint64_t available_bytes() {
  const auto m = pf::system().global_memory_status_ex();
  if (!m.ok())
    throw std::runtime_error("available memory could not be read (error " + std::to_string(m.error) + ")");
  return m.value.avail_phys;
}

std::string printf_text(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string ToolResult::message() const {
  switch (outcome) {
    case ToolOutcome::purged:
      return "Standby list purged \u2014 " + printf_text("%.0f", freed_mb) +
             " MB freed (available: " + printf_text("%.1f", available_gb) + " GB).";
    case ToolOutcome::emptied:
      return "Working sets emptied.";
    case ToolOutcome::purge_refused:
      return "Could not purge standby list (status " + std::to_string(status) + "). Run as administrator.";
    case ToolOutcome::empty_refused:
      return "status " + std::to_string(status);
    // Leaves the switch for the stored error text, as this outcome has no fixed sentence.
    case ToolOutcome::failed:
      break;
  }
  return error;
}

bool enable_privilege(const std::string& name) {
  auto& tokens = pf::tokens();
  auto token = tokens.open_process_token(pf::token_access::adjust_privileges | pf::token_access::query);
  if (!token.ok()) return false;
  auto luid = tokens.lookup_privilege_value(name);
  if (!luid.ok()) return false;
  // The answer is the last error after the call: 1300 when the token does
  // not hold the privilege at all. The handle closes with `token`.
  return tokens.adjust_token_privilege(token.value, luid.value, true) == pf::err::success;
}

ToolResult purge_standby_list() noexcept {
  ToolResult r;
  try {
    const std::uint64_t before = available_bytes();
    // The call's status decides, whatever the privilege step answered.
    (void)enable_privilege(SE_PROFILE_SINGLE_PROCESS_NAME);
    r.status = pf::system().set_memory_list_information(pf::memory_list::purge_standby_list);
    if (r.status != 0) {
      r.outcome = ToolOutcome::purge_refused;
      return r;
    }
    const std::uint64_t after = available_bytes();
    r.ok = true;
    r.outcome = ToolOutcome::purged;
    // Converting before subtracting lets the difference go negative: 8.0e9 bytes before and 7.9e9
    // after gives -100, where unsigned arithmetic would wrap.
    r.freed_mb = std::nearbyint((static_cast<double>(after) - static_cast<double>(before)) / 1e6);
    // Rounds to one decimal: 12340000000 bytes is 123.4 steps of 1e8, rounded to 123, so 12.3 GB.
    r.available_gb = std::nearbyint(static_cast<double>(after) / 1e8) / 10.0;
    return r;
  } catch (const std::exception& e) {
    // Starts again from a default result, so no status or figure from a half-finished attempt
    // stays beside the error.
    r = ToolResult{};
    r.error = e.what();
  } catch (...) {
    r = ToolResult{};
    r.error = "unknown error";
  }
  core::log_hook::emit(core::log_hook::Level::error, "memory_tools", "purge_standby_list failed: " + r.error);
  return r;
}

ToolResult empty_working_sets() noexcept {
  ToolResult r;
  try {
    (void)enable_privilege(SE_PROFILE_SINGLE_PROCESS_NAME);
    r.status = pf::system().set_memory_list_information(pf::memory_list::empty_working_sets);
    r.ok = r.status == 0;
    r.outcome = r.ok ? ToolOutcome::emptied : ToolOutcome::empty_refused;
  } catch (const std::exception& e) {
    r = ToolResult{};
    r.error = e.what();
  }
  return r;
}

}  // namespace tavrin::process::memory_tools

#include "core/requirement.h"

#include <exception>
#include <mutex>

#include "tavrin/platform/platform.h"

namespace tavrin::core::requirement {

namespace {

namespace pf = platform;

std::string short_hive(pf::RootKey hive) {
  if (hive == pf::RootKey::local_machine) return "HKLM";
  if (hive == pf::RootKey::current_user) return "HKCU";
  return "hive:" + std::to_string(static_cast<std::uint32_t>(hive));
}

std::string win_error(pf::WinError code) { return "[WinError " + std::to_string(code) + "]"; }

Writability probe(pf::RootKey hive, const std::string& path) {
  const std::string full = short_hive(hive) + "\\" + path;
  auto& registry = pf::registry();
  auto opened = registry.open_key(hive, path, pf::reg::key_set_value);
  if (opened.ok()) return {true, full + " is writable by this process"};
  if (opened.error == pf::err::access_denied)
    return {false, "Windows denied write access to " + full + " (WinError 5)"};
  if (!pf::err::not_found(opened.error))
    return {std::nullopt, "could not probe " + full + ": " + win_error(opened.error)};

  std::string parent = path;
  while (true) {
    auto cut = parent.rfind('\\');
    if (cut == std::string::npos) break;
    parent.resize(cut);
    if (parent.empty()) break;
    auto p = registry.open_key(hive, parent, pf::reg::key_create_sub_key);
    if (p.ok()) return {true, full + " does not exist yet but can be created under " + parent};
    if (p.error == pf::err::access_denied)
      return {false, full + " does not exist and Windows denied permission to create it under " + parent};
    if (!pf::err::not_found(p.error))
      return {std::nullopt,
              full + " does not exist and its parent could not be probed: " + win_error(p.error)};
  }
  return {std::nullopt, full + " does not exist and no existing parent could be probed"};
}

std::mutex trim_lock;
WorkingSetTrim& installed_trim() {
  static WorkingSetTrim trim;
  return trim;
}

}  // namespace

WorkingSetTrim set_working_set_trim(WorkingSetTrim trim) {
  std::lock_guard g(trim_lock);
  std::swap(installed_trim(), trim);
  return trim;
}

int trim_working_sets(std::optional<std::uint32_t> exclude_pid) {
  WorkingSetTrim trim;
  {
    std::lock_guard g(trim_lock);
    trim = installed_trim();
  }
  if (!trim) return 0;
  try {
    return trim(exclude_pid);
  } catch (...) {
    return 0;
  }
}

Writability key_writable(platform::RootKey hive, const std::string& path) {
  try {
    return probe(hive, path);
  } catch (const std::exception& e) {
    return {std::nullopt, "could not probe " + short_hive(hive) + "\\" + path + ": " + e.what()};
  } catch (...) {
    return {std::nullopt, "could not probe " + short_hive(hive) + "\\" + path};
  }
}

}  // namespace tavrin::core::requirement

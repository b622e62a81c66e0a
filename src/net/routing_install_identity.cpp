#include "net/routing_install_identity.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/elevation.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_xml.h"
#include "core/winexec.h"
#include "net/routing_recovery_records.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::net::routing {

namespace {

bool hex_text(const Json& v, std::size_t min_digits, std::size_t max_digits, bool upper_case) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < min_digits || s.size() > max_digits) return false;
  for (char c : s) {
    const bool letter = upper_case ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!(c >= '0' && c <= '9') && !letter) return false;
  }
  return true;
}

template <std::size_t N>
bool exact_keys(const Json& v, const std::array<const char*, N>& keys) {
  if (!v.is_object() || v.size() != N) return false;
  for (const char* k : keys)
    if (!v.contains(k)) return false;
  return true;
}

bool schema_one_any(const Json& v) { return is_integer(v) && v.get<std::uint64_t>() == 1; }

// `count` decimal digits at `at`, as a number.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// `xml` with the one plain "<name>...</name>" element (character data only)
// emptied; nullopt unless it stands exactly once in that spelling.
std::optional<std::string> emptied(std::string xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto at = xml.find(open);
  if (at == std::string::npos || xml.find(open, at + 1) != std::string::npos) return std::nullopt;
  const auto end = xml.find(close, at);
  if (end == std::string::npos || xml.find('<', at + open.size()) != end) return std::nullopt;
  xml.erase(at + open.size(), end - at - open.size());
  return xml;
}

}  // namespace

std::optional<std::string> protected_read_bytes(std::string_view path, std::size_t cap) {
  namespace pf = platform;
  core::protected_files::ChainCheckScope chain_check;
  const std::string name(path);
  auto look = pf::files().get_file_attributes(name);
  if (!look.ok() && pf::err::not_found(look.error)) return std::nullopt;
  core::protected_files::assert_protected(name);
  if (look.ok() && (look.value.attributes & pf::file_attr::directory) != 0)
    fail(RoutingCode::invalid_protected_file);
  auto h = pf::files().create_file(name, pf::file_access::generic_read, pf::file_share::read, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::open_reparse_point);
  if (!h.ok()) throw core::OsError(h.error, name);
  auto info = pf::files().get_file_information(h.value);
  if (!info.ok()) throw core::OsError(info.error, name);
  if ((info.value.attributes & (pf::file_attr::directory | pf::file_attr::reparse_point)) != 0)
    fail(RoutingCode::invalid_protected_file);
  std::string data;
  char buffer[8192];
  while (data.size() <= cap) {
    const std::size_t want = std::min(sizeof buffer, cap + 1 - data.size());
    auto n = pf::files().read_file(h.value, buffer, static_cast<std::uint32_t>(want));
    if (!n.ok()) throw core::OsError(n.error, name);
    if (n.value == 0) break;
    data.append(buffer, n.value);
  }
  if (data.size() > cap) fail(RoutingCode::invalid_protected_file);
  return data;
}

Json protected_read(std::string_view path) {
  const std::optional<std::string> data = protected_read_bytes(path, MAX_PROTECTED_BYTES);
  if (!data) return nullptr;
  Json value;
  const core::JsonReadResult read = core::parse_json(*data, value);
  if (read.reason == core::json_reason::duplicate_key) fail(RoutingCode::invalid_protected_file);
  if (!read.ok) throw std::invalid_argument("Protected routing record is not valid JSON: " + read.message);
  return value;
}

InstallationLock::~InstallationLock() {
  if (!mutex_.valid()) return;
  (void)platform::kernel_objects().release_mutex(mutex_);  // closing lets it go as well
  (void)mutex_.close();
}

TrustedMutex take_trusted_mutex(std::string_view name, std::uint32_t wait_ms, RoutingCode untrusted_code) {
  namespace pf = platform;
  const auto untrusted = [&] { fail(untrusted_code); };
  auto sd = pf::sddl_to_security_descriptor(std::string(SDDL));
  if (!sd.ok()) throw std::logic_error("The routing mutex descriptor is malformed");
  pf::CreatedObject created = pf::kernel_objects().create_mutex(&sd.value, false, std::string(name));
  if (!created.ok()) untrusted();
  pf::KernelHandle handle = std::move(created.handle);
  auto desc =
      pf::kernel_objects().get_security_info(handle, pf::security_info::owner | pf::security_info::dacl);
  if (!desc.ok()) untrusted();
  try {
    core::protected_files::assert_descriptor(desc.value, false);
  } catch (const core::PermissionDenied&) {
    untrusted();
  }
  const auto& trusted = core::protected_files::TRUSTED_OWNERS;
  for (const pf::Ace& ace : desc.value.dacl) {
    if (ace.type == pf::ace_type::access_allowed &&
        std::none_of(trusted.begin(), trusted.end(),
                     [&](const char* t) { return pf::sid_equal(ace.sid, t); }))
      untrusted();
  }
  const pf::KernelWait waited = pf::kernel_objects().wait_for_single_object(handle, wait_ms);
  if (waited.result == pf::kobj::wait_failed) throw core::OsError(waited.error, std::string(name));
  const bool held = waited.result == pf::kobj::wait_object_0 || waited.result == pf::kobj::wait_abandoned;
  return TrustedMutex{std::move(handle), held};
}

InstallationLock installation_lock() {
  TrustedMutex taken = take_trusted_mutex(INSTALLATION_LOCK, INSTALLATION_LOCK_WAIT_MS,
                                          RoutingCode::untrusted_installation_lock);
  if (!taken.held) fail(RoutingCode::installation_busy);
  return InstallationLock(std::move(taken.handle));
}

namespace {

bool same_path(std::string_view a, std::string_view b) {
  return platform::winpath::iequals(platform::winpath::normalize(a), platform::winpath::normalize(b));
}

constexpr std::array<const char*, 4> kImageIdentity{"owner_sid", "exe_sha256", "signature_status",
                                                    "signer_thumbprint"};

}  // namespace

NativePlatform::NativePlatform() {
  namespace wp = platform::winpath;
  if (!core::paths::is_frozen()) fail(RoutingCode::protected_helper_required);
  if (!core::is_admin()) fail(RoutingCode::administrator_required);
  sid_ = core::protected_files::current_sid();
  program_files_ = core::winexec::program_files_dir();
  if (!wp::is_drive_absolute(program_files_)) fail(RoutingCode::invalid_protected_path);
  root_ = wp::join(program_files_, "Tavrin");
  executable_ = wp::join(root_, "tavrin.exe");
  shared_ = wp::join(program_files_, core::recovery_store::kStoreFolder);
  user_ = wp::join(shared_, sid_);
}

Json NativePlatform::current_image() {
  if (!same_path(core::paths::exe_path(), executable_)) fail(RoutingCode::normal_protected_install_required);
  core::protected_files::assert_protected(executable_);
  core::protected_files::AuthenticodeInfo signature;
  try {
    signature = core::protected_files::authenticode_info(executable_);
  } catch (const core::PermissionDenied&) {
    fail(RoutingCode::signed_normal_install_required);
  }
  if (signature.status != "Valid") fail(RoutingCode::signed_normal_install_required);
  return Json{{"owner_sid", sid_},
              {"exe_sha256", core::protected_files::file_hash(executable_)},
              {"signature_status", signature.status},
              {"signer_thumbprint", signature.thumbprint}};
}

Json NativePlatform::read_manifest() {
  Json value = protected_read(platform::winpath::join(user_, MANIFEST));
  return value.is_null() ? value : manifest(value, sid_);
}

Json NativePlatform::read_interlock() {
  Json value = protected_read(platform::winpath::join(shared_, INTERLOCK));
  return value.is_null() ? value : interlock(value);
}

std::string NativePlatform::ensure_directories() {
  core::protected_files::assert_protected(program_files_);
  std::string folder = core::recovery_store::directory(true);
  if (!same_path(folder, user_)) fail(RoutingCode::invalid_protected_path);
  return folder;
}

Json validate_runtime(InstallPlatform& platform) {
  const Json image = platform.current_image();
  const Json found = platform.read_manifest();
  if (!found.is_object()) fail(RoutingCode::normal_installation_requires_preparation);
  for (const char* key : kImageIdentity)
    if (!image.contains(key) || found[key] != image[key])
      fail(RoutingCode::normal_installation_requires_preparation);
  return Json{{"kind", "normal"},
              {"root", platform.root()},
              {"executable", platform.executable()},
              {"manifest", found}};
}

void assert_admission(InstallPlatform& platform) {
  if (!platform.read_interlock().is_null()) fail(RoutingCode::routing_installation_in_maintenance);
}

std::string task_xml(std::string_view root, std::string_view sid, std::string_view start,
                     std::string_view executable) {
  std::string xml = core::protected_files::build_task_xml(root, sid, start);
  const std::string blank = "<Command></Command><Arguments></Arguments>";
  const auto at = xml.find(blank);
  if (at == std::string::npos) throw std::logic_error("The task definition has no Exec action to fill");
  xml.replace(at, blank.size(),
              "<Command>" + core::protected_files::xml_escape(executable) + "</Command><Arguments>" +
                  std::string(RECOVERY_ARGUMENTS) + "</Arguments>");
  return xml;
}

bool task_matches(std::string_view xml, std::string_view root, std::string_view sid, std::string_view start,
                  std::string_view executable) noexcept {
  try {
    if (xml.size() > MAX_TASK_XML) return false;
    const core::safe_xml::Document doc = core::safe_xml::parse_document(xml, MAX_TASK_XML);
    std::vector<core::safe_xml::Element> commands, arguments, pending{doc.root()};
    while (!pending.empty()) {
      const core::safe_xml::Element e = pending.back();
      pending.pop_back();
      const bool exec = local_name(e.name()) == "Exec";
      for (const auto& child : e.children()) {
        if (exec && local_name(child.name()) == "Command") commands.push_back(child);
        if (exec && local_name(child.name()) == "Arguments") arguments.push_back(child);
        pending.push_back(child);
      }
    }
    if (commands.size() != 1 || arguments.size() != 1) return false;
    if (!commands[0].children().empty() || !arguments[0].children().empty()) return false;
    const std::string_view command = trimmed(commands[0].text());
    if (!same_path(command, executable)) return false;
    if (arguments[0].text() != RECOVERY_ARGUMENTS) return false;
    // The rest against the reference, the command and arguments set aside.
    auto rest = emptied(std::string(xml), "Command");
    if (rest) rest = emptied(std::move(*rest), "Arguments");
    return rest && core::protected_files::task_definition_matches(*rest, root, sid, start);
  } catch (...) {
    return false;
  }
}

bool is_offset_date_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS, a fraction of 1 to 6 digits, then Z or +HH:MM / -HH:MM.
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return false;
  static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] ||
      (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 59)
    return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t n = 0;
    while (at + 1 + n < s.size() && s[at + 1 + n] >= '0' && s[at + 1 + n] <= '9') ++n;
    if (n < 1 || n > 6) return false;
    at += 1 + n;
  }
  const std::string_view zone = s.substr(std::min(at, s.size()));
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
  return oh && om && *oh <= 23 && *om <= 59;
}

Json manifest(const Json& value, std::string_view sid) {
  static constexpr std::array<const char*, 8> kKeys{
      "schema",    "kind", "owner_sid", "install_id", "exe_sha256", "signature_status", "signer_thumbprint",
      "task_start"};
  const auto bad = [] { fail(RoutingCode::invalid_routing_installation); };
  if (!exact_keys(value, kKeys) || !schema_one_any(value["schema"]) || value["kind"] != "normal") bad();
  if (!is_account_sid(sid) || !value["owner_sid"].is_string() || value["owner_sid"].get<std::string>() != sid)
    bad();
  if (!hex_text(value["install_id"], 32, 32, false) || !hex_text(value["exe_sha256"], 64, 64, false)) bad();
  if (value["signature_status"] != "Valid" || !hex_text(value["signer_thumbprint"], 40, 64, true)) bad();
  if (!value["task_start"].is_string() ||
      !is_offset_date_time(value["task_start"].get_ref<const std::string&>()))
    bad();
  Json out;
  for (const char* k : kKeys) out[k] = value[k];
  out["schema"] = 1;
  return out;
}

Json interlock(const Json& value) {
  static constexpr std::array<const char*, 6> kKeys{"schema", "owner_sid", "image_sha256",
                                                    "nonce",  "owner_pid", "owner_created"};
  const auto bad = [] { fail(RoutingCode::invalid_routing_maintenance); };
  if (!exact_keys(value, kKeys) || !schema_one_any(value["schema"])) bad();
  if (!value["owner_sid"].is_string() || !is_account_sid(value["owner_sid"].get_ref<const std::string&>()))
    bad();
  if (!hex_text(value["image_sha256"], 64, 64, false) || !hex_text(value["nonce"], 32, 32, false)) bad();
  const Json& pid = value["owner_pid"];
  if (!is_integer(pid) || (!pid.is_number_unsigned() && pid.get<std::int64_t>() < 1) ||
      pid.get<std::uint64_t>() < 1 || pid.get<std::uint64_t>() > 4294967295u)
    bad();
  const Json& created = value["owner_created"];
  if (!created.is_string()) bad();
  const std::string& c = created.get_ref<const std::string&>();
  if (c.size() < 10 || c.size() > 20 || c[0] == '0') bad();
  for (char ch : c)
    if (ch < '0' || ch > '9') bad();
  // Below 2^64: twenty digits compare as text against 18446744073709551616.
  if (c.size() == 20 && c >= "18446744073709551616") bad();
  Json out;
  for (const char* k : kKeys) out[k] = value[k];
  out["schema"] = 1;
  return out;
}

}  // namespace tavrin::net::routing

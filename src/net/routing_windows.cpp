#include "net/routing_windows.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/base64.h"
#include "core/elevation.h"
#include "core/file_commit.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/winexec.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::net::routing {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;

std::string sha256_text(std::string_view data) {
  auto digest = pf::crypto().sha256(data);
  if (!digest.ok()) throw core::OsError(digest.error, "", "SHA-256 failed");
  return pf::to_hex(digest.value);
}

bool bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

}  // namespace

std::string tunnel_prefix(std::string_view owner_sid) {
  return "TR-" + sha256_text(owner_sid).substr(0, 8) + "-";
}

std::string tunnel_name(std::string_view owner_sid, std::string_view session) {
  if (!is_account_sid(owner_sid) || !is_lower_hex(Json(std::string(session)), 32))
    fail(RoutingCode::invalid_owned_identity);
  std::string text(owner_sid);
  text.push_back('\0');
  text.append(session);
  return tunnel_prefix(owner_sid) + sha256_text(text).substr(0, 20);
}

std::string config_text(const Json& grant_value, std::string_view private_key) {
  double issued = 0;
  std::string location;
  if (grant_value.is_object()) {
    if (grant_value.contains("issued_at") && is_integer(grant_value["issued_at"]))
      issued = grant_value["issued_at"].get<double>();
    if (grant_value.contains("location_id") && grant_value["location_id"].is_string())
      location = grant_value["location_id"].get<std::string>();
  }
  const RoutingGrant g = grant(grant_value, issued, location);
  if (g.state != "ready") fail(RoutingCode::relay_not_ready);
  const std::string key = public_key(Json(std::string(private_key)));
  std::string allowed;
  for (std::size_t i = 0; i < g.allowed_ips.size(); ++i) allowed += (i ? ", " : "") + g.allowed_ips[i];
  return "[Interface]\nPrivateKey = " + key + "\nAddress = " + g.address +
         "\n\n[Peer]\nPublicKey = " + g.server_public_key + "\nAllowedIPs = " + allowed +
         "\nEndpoint = " + g.endpoint + ":" + std::to_string(g.port) + "\nPersistentKeepalive = 25\n";
}

Json qualification(const Json& value, std::string_view image_hash, std::string_view wireguard_hash,
                   std::string_view wg_hash, double now) {
  static constexpr std::array<const char*, 9> kKeys{"schema",     "revision",     "approved",
                                                    "expires_at", "image_sha256", "wireguard_sha256",
                                                    "wg_sha256",  "proof_sha256", "checks"};
  const auto bad = [] { fail(RoutingCode::native_recovery_not_qualified); };
  if (!value.is_object() || value.size() != kKeys.size()) bad();
  for (const char* k : kKeys)
    if (!value.contains(k)) bad();
  if (!is_integer(value["schema"]) || value["schema"].get<double>() != 1) bad();
  if (value["revision"] != REVISION || value["approved"] != true || !value["approved"].is_boolean()) bad();
  if (!is_integer(value["expires_at"]) || !(value["expires_at"].get<double>() > now)) bad();
  const auto equals = [&](const char* key, std::string_view want) {
    return is_lower_hex(value[key], 64) && value[key].get_ref<const std::string&>() == want;
  };
  if (!equals("image_sha256", image_hash) || !equals("wireguard_sha256", wireguard_hash) ||
      !equals("wg_sha256", wg_hash) || !is_lower_hex(value["proof_sha256"], 64))
    bad();
  const Json& checks = value["checks"];
  if (!checks.is_object() || checks.size() != QUALIFICATION_CHECKS.size()) bad();
  for (std::string_view name : QUALIFICATION_CHECKS) {
    const std::string key(name);
    if (!checks.contains(key) || !checks[key].is_boolean() || checks[key] != true) bad();
  }
  Json out;
  for (const char* k : kKeys) out[k] = value[k];
  out["schema"] = 1;
  return out;
}

MutexScope::~MutexScope() {
  if (!handle_.valid()) return;
  if (held_) (void)platform::kernel_objects().release_mutex(handle_);
  (void)handle_.close();
}

Json WindowsPlatform::validate_runtime() {
  if (!core::paths::is_frozen()) fail(RoutingCode::protected_helper_required);
  if (!core::is_admin()) fail(RoutingCode::administrator_required);
  NativePlatform native;
  const Json identity = routing::validate_runtime(native);
  const std::string folder = core::recovery_store::directory(false);
  core::protected_files::assert_protected(folder);
  const std::string program_files = core::winexec::program_files_dir();
  sid_ = native.sid();
  root_ = native.root();
  executable_ = native.executable();
  wireguard_ = wp::join(program_files, "WireGuard\\wireguard.exe");
  wg_ = wp::join(program_files, "WireGuard\\wg.exe");
  manifest_ = identity["manifest"];
  folder_ = folder;
  return manifest_;
}

const std::string& WindowsPlatform::folder() const {
  if (!folder_) fail(RoutingCode::invalid_protected_path);
  return *folder_;
}

const Json& WindowsPlatform::manifest() const {
  (void)folder();
  return manifest_;
}

std::string WindowsPlatform::path_of(std::string_view name) const {
  if (!bare_name(name)) fail(RoutingCode::invalid_protected_path);
  return wp::join(folder(), name);
}

Json WindowsPlatform::qualified() {
  validate_runtime();
  assert_admission();
  for (const std::string& program : {wireguard_, wg_}) {
    core::protected_files::assert_protected(program);
    if (core::protected_files::authenticode_info(program).status != "Valid")
      fail(RoutingCode::wireguard_not_verified);
  }
  const Json value = read_json(QUALIFICATION_FILE, false);
  return qualification(value, manifest_["exe_sha256"].get<std::string>(),
                       core::protected_files::file_hash(wireguard_), core::protected_files::file_hash(wg_),
                       clocks().first);
}

std::string WindowsPlatform::read_bytes(std::string_view name, std::size_t cap, bool absence_allowed,
                                        bool* present) {
  const std::string path = path_of(name);
  std::optional<std::string> data = protected_read_bytes(path, cap);
  if (present) *present = data.has_value();
  if (!data && !absence_allowed) throw core::OsError(pf::err::file_not_found, path);
  return data.value_or(std::string());
}

Json WindowsPlatform::read_json(std::string_view name, bool absence_allowed) {
  const std::string path = path_of(name);
  Json value = protected_read(path);
  if (value.is_null() && !absence_allowed) {
    if (name == QUALIFICATION_FILE) fail(RoutingCode::native_recovery_not_qualified);
    throw core::OsError(pf::err::file_not_found, path);
  }
  return value;
}

void WindowsPlatform::write_bytes(std::string_view name, std::string_view data) {
  if (data.size() > MAX_RECORD_BYTES) fail(RoutingCode::invalid_protected_file);
  const std::string target = path_of(name);
  core::protected_files::ChainCheckScope chain_check;
  core::protected_files::assert_protected(folder());
  (void)core::protected_files::assert_protected_if_present(target);
  const std::string suffix = pf::random().hex(8);
  if (suffix.size() != 16) throw core::OsError(31u, target, "no random name could be drawn");
  const std::string tmp = target + "." + suffix + ".tmp";
  auto sd = pf::sddl_to_security_descriptor(std::string(FILE_SDDL));
  if (!sd.ok()) throw std::logic_error("The routing file descriptor is malformed");
  pf::SecurityAttributes sa;
  sa.descriptor = sd.value;
  std::exception_ptr failure;
  bool created = false;
  try {
    auto h = pf::files().create_file(tmp, pf::file_access::generic_read | pf::file_access::generic_write,
                                     pf::file_share::none, &sa, pf::disposition::create_new,
                                     pf::file_flag::open_reparse_point);
    if (!h.ok()) throw core::OsError(h.error, tmp);
    created = true;
    {
      core::protected_files::ProtectedFile file(std::move(h.value), tmp);
      file.write(data);
      file.flush_to_disk();
      file.close();
    }
    core::protected_files::assert_protected(tmp);
    core::file_commit::rename(tmp, target);
    created = false;
  } catch (...) {
    failure = std::current_exception();
  }
  if (created && pf::files().get_file_attributes(tmp).ok()) {
    try {
      core::protected_files::assert_protected(tmp);
      (void)pf::files().delete_file(tmp);
    } catch (...) {
      // The first failure is the one that counts; an entry that is no longer ours stays.
    }
  }
  if (failure) std::rethrow_exception(failure);
}

namespace {

std::string compact_text(const Json& value) {
  core::JsonWriteOptions options = core::JsonWriteOptions::compact_form();
  options.sort_keys = true;
  options.ensure_ascii = true;
  options.allow_nan = false;
  core::JsonWriteResult text = core::dump_json(value, options);
  if (!text.ok) fail(RoutingCode::invalid_protected_file);
  return text.text;
}

}  // namespace

Json WindowsPlatform::read_record() { return read_json(INTENT_FILE, true); }

void WindowsPlatform::write_record(const Json& value) {
  (void)folder();
  write_bytes(INTENT_FILE, compact_text(record(value)));
}

Json WindowsPlatform::read_pulse() { return read_json(PULSE_FILE, true); }

void WindowsPlatform::write_pulse(const Json& intent, bool cleanup_verified) {
  (void)folder();
  const Json pulse{{"cleanup_verified", cleanup_verified},
                   {"revision", intent.at("revision")},
                   {"schema", RECORD_SCHEMA},
                   {"session", intent.at("session")},
                   {"tick_ms", clocks().second}};
  write_bytes(PULSE_FILE, compact_text(pulse));
}

std::pair<double, std::int64_t> WindowsPlatform::clocks() {
  pf::Clock& c = pf::clock();
  const double wall = static_cast<double>(c.wall_ns()) / 1e9;
  return {wall, static_cast<std::int64_t>(c.get_tick_count64())};
}

void WindowsPlatform::sleep(double seconds) {
  if (seconds > 0) pf::clock().sleep_ns(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

MutexScope WindowsPlatform::routing_mutex(std::string_view suffix, std::uint32_t wait_ms, bool required) {
  (void)folder();
  const std::string name =
      "Global\\TavrinRouting-" + std::string(suffix) + "-" + core::protected_files::current_sid();
  TrustedMutex taken = take_trusted_mutex(name, wait_ms, RoutingCode::untrusted_recovery_mutex);
  if (!taken.held && required) fail(RoutingCode::recovery_busy);
  return MutexScope(std::move(taken.handle), taken.held);
}

MutationLock WindowsPlatform::mutation_lock() {
  (void)folder();
  InstallationLock installation = installation_lock();
  return MutationLock{std::move(installation), routing_mutex("Mutation", MUTATION_WAIT_MS, true)};
}

MutexScope WindowsPlatform::worker_lock() { return routing_mutex("Worker", 0, false); }

MutexScope WindowsPlatform::worker_quiescence_lock() {
  return routing_mutex("Worker", QUIESCENCE_WAIT_MS, false);
}

void WindowsPlatform::assert_admission() {
  (void)folder();
  NativePlatform native;
  routing::assert_admission(native);
}

namespace {

constexpr std::uint32_t kParentAccess = pf::process_synchronize | pf::process_query_limited_information;

std::string creation_text(const pf::ProcessHandle& handle) {
  auto times = handle.times();
  if (!times.ok()) fail(RoutingCode::parent_identity_unavailable);
  return std::to_string(times.value.creation);
}

}  // namespace

ParentIdentity WindowsPlatform::parent_identity() {
  const std::uint32_t pid = pf::processes().current_process_id();
  auto own = pf::processes().open_process(kParentAccess, pid);
  if (!own.ok()) fail(RoutingCode::parent_identity_unavailable);
  return ParentIdentity{pid, creation_text(own.value)};
}

pf::ProcessHandle WindowsPlatform::open_parent(const Json& intent) {
  const Json& pid = intent.at("parent_pid");
  const Json& created = intent.at("parent_created");
  if (!is_integer(pid) || !created.is_string()) return {};
  auto opened = pf::processes().open_process(kParentAccess, pid.get<std::uint32_t>());
  if (!opened.ok()) return {};
  pf::ProcessHandle handle = std::move(opened.value);
  if (creation_text(handle) != created.get_ref<const std::string&>()) {
    handle.close();
    return {};
  }
  return handle;
}

bool WindowsPlatform::parent_alive(const pf::ProcessHandle& handle) {
  return handle.valid() && handle.wait(0) == pf::ProcessHandle::wait_timeout;
}

void WindowsPlatform::close_parent(pf::ProcessHandle& handle) { handle.close(); }

OwnedIdentity WindowsPlatform::owned(const Json& intent) {
  const Json& m = manifest();
  if (!intent.is_object() || !intent.contains("owner_sid") || !intent.contains("install_id") ||
      intent["owner_sid"] != sid_ || intent["install_id"] != m.at("install_id"))
    fail(RoutingCode::wrong_recovery_owner);
  OwnedIdentity id;
  id.tunnel = tunnel_name(sid_, intent.at("session").get<std::string>());
  id.service = std::string(SERVICE_PREFIX) + id.tunnel;
  id.config_path = path_of(id.tunnel + ".conf.dpapi");
  return id;
}

std::pair<std::string, std::string> WindowsPlatform::private_key() {
  bool present = false;
  std::string sealed = read_bytes(KEY_FILE, MAX_KEY_BYTES, true, &present);
  if (!present) {
    auto made = pf::crypto().x25519_generate();
    if (!made.ok()) throw core::OsError(made.error, "", "no client key could be made");
    auto protected_key = pf::crypto().protect_data(made.value.private_key, KEY_DESCRIPTION);
    if (!protected_key.ok())
      throw core::OsError(protected_key.error, path_of(KEY_FILE), "CryptProtectData failed");
    write_bytes(KEY_FILE, protected_key.value);
    sealed = std::move(protected_key.value);
  }
  auto key = pf::crypto().unprotect_data(sealed);
  if (!key.ok()) throw core::OsError(key.error, path_of(KEY_FILE), "CryptUnprotectData failed");
  if (key.value.description != KEY_DESCRIPTION || key.value.data.size() != pf::kX25519KeySize)
    fail(RoutingCode::invalid_client_key);
  auto pub = pf::crypto().x25519_public_key(key.value.data);
  if (!pub.ok()) throw core::OsError(pub.error, "", "the client's public key could not be derived");
  return {core::base64_encode(key.value.data), core::base64_encode(pub.value)};
}

std::string WindowsPlatform::prepare_config(const Json& intent, std::string_view private_key) {
  const OwnedIdentity id = owned(intent);
  const std::string text = config_text(intent.at("grant"), private_key);
  auto sealed = pf::crypto().protect_data(text, id.tunnel);
  if (!sealed.ok()) throw core::OsError(sealed.error, id.config_path, "CryptProtectData failed");
  return std::move(sealed.value);
}

void WindowsPlatform::write_config(const Json& intent, std::string_view encrypted) {
  const OwnedIdentity id = owned(intent);
  if (!intent.contains("config_sha256") || intent["config_sha256"] != sha256_text(encrypted))
    fail(RoutingCode::changed_owned_config);
  write_bytes(id.tunnel + ".conf.dpapi", encrypted);
}

}  // namespace tavrin::net::routing

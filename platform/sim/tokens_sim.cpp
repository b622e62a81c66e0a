// Simulated Tokens: the process token of the session's case (see
// session_control.h), the accounts of the machine profile and the well-known
// accounts every Windows PC has.
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "host_processes.h"
#include "identity.h"
#include "sim_context.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

struct WellKnown {
  const char* sid;
  const char* name;
  const char* domain;
  SidNameUse use;
};

constexpr WellKnown kWellKnown[] = {
    {"S-1-1-0", "Everyone", "", SidNameUse::well_known_group},
    {"S-1-3-0", "CREATOR OWNER", "", SidNameUse::well_known_group},
    {"S-1-3-1", "CREATOR GROUP", "", SidNameUse::well_known_group},
    {"S-1-3-4", "OWNER RIGHTS", "", SidNameUse::well_known_group},
    {"S-1-5-4", "INTERACTIVE", "NT AUTHORITY", SidNameUse::well_known_group},
    {"S-1-5-6", "SERVICE", "NT AUTHORITY", SidNameUse::well_known_group},
    {"S-1-5-11", "Authenticated Users", "NT AUTHORITY", SidNameUse::well_known_group},
    {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidNameUse::well_known_group},
    {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidNameUse::well_known_group},
    {"S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", SidNameUse::well_known_group},
    {"S-1-5-32", "BUILTIN", "BUILTIN", SidNameUse::domain},
    {"S-1-5-32-544", "Administrators", "BUILTIN", SidNameUse::alias},
    {"S-1-5-32-545", "Users", "BUILTIN", SidNameUse::alias},
    {"S-1-5-32-546", "Guests", "BUILTIN", SidNameUse::alias},
    {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "TrustedInstaller", "NT SERVICE",
     SidNameUse::well_known_group},
};

// Privilege names in LUID order, starting at 2 (SeCreateTokenPrivilege).
constexpr const char* kPrivileges[] = {
    "SeCreateTokenPrivilege",
    "SeAssignPrimaryTokenPrivilege",
    "SeLockMemoryPrivilege",
    "SeIncreaseQuotaPrivilege",
    "SeMachineAccountPrivilege",
    "SeTcbPrivilege",
    "SeSecurityPrivilege",
    "SeTakeOwnershipPrivilege",
    "SeLoadDriverPrivilege",
    "SeSystemProfilePrivilege",
    "SeSystemtimePrivilege",
    "SeProfileSingleProcessPrivilege",
    "SeIncreaseBasePriorityPrivilege",
    "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege",
    "SeBackupPrivilege",
    "SeRestorePrivilege",
    "SeShutdownPrivilege",
    "SeDebugPrivilege",
    "SeAuditPrivilege",
    "SeSystemEnvironmentPrivilege",
    "SeChangeNotifyPrivilege",
    "SeRemoteShutdownPrivilege",
    "SeUndockPrivilege",
    "SeSyncAgentPrivilege",
    "SeEnableDelegationPrivilege",
    "SeManageVolumePrivilege",
    "SeImpersonatePrivilege",
    "SeCreateGlobalPrivilege",
    "SeTrustedCredManAccessPrivilege",
    "SeRelabelPrivilege",
    "SeIncreaseWorkingSetPrivilege",
    "SeTimeZonePrivilege",
    "SeCreateSymbolicLinkPrivilege",
    "SeDelegateSessionUserImpersonatePrivilege",
};

const std::vector<std::string> kLimitedPrivileges = {"SeShutdownPrivilege", "SeChangeNotifyPrivilege",
                                                     "SeUndockPrivilege", "SeIncreaseWorkingSetPrivilege",
                                                     "SeTimeZonePrivilege"};
const std::vector<std::string> kAdminPrivileges = {"SeIncreaseQuotaPrivilege",
                                                   "SeSecurityPrivilege",
                                                   "SeTakeOwnershipPrivilege",
                                                   "SeLoadDriverPrivilege",
                                                   "SeSystemProfilePrivilege",
                                                   "SeSystemtimePrivilege",
                                                   "SeProfileSingleProcessPrivilege",
                                                   "SeIncreaseBasePriorityPrivilege",
                                                   "SeCreatePagefilePrivilege",
                                                   "SeBackupPrivilege",
                                                   "SeRestorePrivilege",
                                                   "SeShutdownPrivilege",
                                                   "SeDebugPrivilege",
                                                   "SeSystemEnvironmentPrivilege",
                                                   "SeChangeNotifyPrivilege",
                                                   "SeRemoteShutdownPrivilege",
                                                   "SeUndockPrivilege",
                                                   "SeManageVolumePrivilege",
                                                   "SeImpersonatePrivilege",
                                                   "SeCreateGlobalPrivilege",
                                                   "SeIncreaseWorkingSetPrivilege",
                                                   "SeTimeZonePrivilege",
                                                   "SeCreateSymbolicLinkPrivilege",
                                                   "SeDelegateSessionUserImpersonatePrivilege"};

const std::vector<std::string> kCases = {"linked", "separate-admin", "uac-off", "service"};

bool known_case(const std::string& c) {
  for (const auto& k : kCases)
    if (k == c) return true;
  return false;
}

// --- SID text <-> binary -------------------------------------------------

bool parse_u64(const std::string& s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  std::size_t i = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

bool sid_from_text(const std::string& given, BinarySid& out) {
  // Validation and the SDDL aliases are security.h's; only the byte layout is built here.
  auto canonical = sid_from_string(given);
  if (!canonical.ok()) return false;
  const std::string& text = canonical.value;
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  if (parts.size() < 2 || parts.size() > 2 + 15) return false;
  std::uint64_t rev, auth;
  if (!parse_u64(parts[0], 255, rev) || rev != 1) return false;
  if (!parse_u64(parts[1], 0xFFFFFFFFFFFFULL, auth)) return false;
  std::vector<std::uint8_t> b;
  b.push_back(1);
  b.push_back(static_cast<std::uint8_t>(parts.size() - 2));
  for (int i = 5; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(auth >> (8 * i)));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t sub;
    if (!parse_u64(parts[i], 0xFFFFFFFFULL, sub)) return false;
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(sub >> (8 * k)));
  }
  out.bytes = std::move(b);
  return true;
}

bool sid_to_text(const BinarySid& sid, std::string& out) {
  const auto& b = sid.bytes;
  if (b.size() < 8 || b[0] != 1 || b[1] > 15 || b.size() != 8 + 4u * b[1]) return false;
  std::uint64_t auth = 0;
  for (int i = 0; i < 6; ++i) auth = (auth << 8) | b[2 + i];
  std::string s = "S-1-";
  if (auth >= (1ULL << 32)) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(auth));
    s += buf;
  } else {
    s += std::to_string(auth);
  }
  for (int i = 0; i < b[1]; ++i) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | b[8 + 4 * i + k];
    s += "-" + std::to_string(v);
  }
  out = std::move(s);
  return true;
}

BinarySid sid_of(const std::string& text) {
  BinarySid s;
  sid_from_text(text, s);
  return s;
}

// --- accounts --------------------------------------------------------------

const nlohmann::json& tokens_section(const SimContext& ctx) { return ctx.section("tokens"); }

// The member `key` of the object `j` in place, or an empty object; as value()
// would answer it, without copying (every access check reads an account).
const nlohmann::json& member_or_empty(const nlohmann::json& j, const std::string& key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!j.is_object()) (void)j.value(key, empty);  // raises as value() does
  auto it = j.find(key);
  return it == j.end() ? empty : *it;
}

SimAccount profile_account(const SimContext& ctx, const std::string& key) {
  const auto& sec = tokens_section(ctx);
  const auto& accounts = member_or_empty(sec, "accounts");
  const auto& a = member_or_empty(accounts, key);
  SimAccount acc;
  acc.key = key;
  acc.name = a.value("name", key);
  acc.domain = computer_name(ctx);
  acc.sid =
      sec.value("machine_sid", std::string("S-1-5-21-1-2-3")) + "-" + std::to_string(a.value("rid", 1000));
  acc.profile = winpath::join(sec.value("profiles_folder", std::string("C:\\Users")), acc.name);
  acc.admin = a.value("admin", false);
  return acc;
}

SimAccount system_account() {
  return {"system",
          "SYSTEM",
          "NT AUTHORITY",
          well_known_sid::local_system,
          "C:\\Windows\\system32\\config\\systemprofile",
          true,
          true};
}

SimAccount local_service_account() {
  return {"local_service",
          "LOCAL SERVICE",
          "NT AUTHORITY",
          well_known_sid::local_service,
          "C:\\Windows\\ServiceProfiles\\LocalService",
          false,
          true};
}

std::vector<SimAccount> all_accounts(const SimContext& ctx) {
  std::vector<SimAccount> out;
  const auto accounts = tokens_section(ctx).value("accounts", nlohmann::json::object());
  for (auto it = accounts.begin(); it != accounts.end(); ++it) out.push_back(profile_account(ctx, it.key()));
  return out;
}

SimIdentity make_identity(const SimAccount& acc, TokenElevationType type) {
  SimIdentity id;
  id.account = acc;
  id.type = type;
  bool admin_enabled = acc.admin && type != TokenElevationType::type_limited;
  id.elevated = admin_enabled;
  id.groups.push_back({well_known_sid::everyone, true});
  if (acc.service) {
    id.groups.push_back({"S-1-5-6", true});
  } else {
    id.groups.push_back({well_known_sid::users, true});
    id.groups.push_back({well_known_sid::interactive, true});
  }
  id.groups.push_back({well_known_sid::authenticated_users, true});
  if (acc.admin) id.groups.push_back({well_known_sid::administrators, admin_enabled});
  id.privileges = admin_enabled ? kAdminPrivileges : kLimitedPrivileges;
  if (acc.key == "system") {
    id.privileges.push_back("SeTcbPrivilege");
    id.privileges.push_back("SeAssignPrimaryTokenPrivilege");
    id.privileges.push_back("SeLockMemoryPrivilege");
  }
  return id;
}

struct CaseSides {
  SimIdentity process;
  std::optional<SimIdentity> linked;
};

// `want_linked` false: only the process side is built (the linked one stays empty).
CaseSides sides(const SimContext& ctx, const SimSession& s, bool want_linked = true) {
  using T = TokenElevationType;
  const std::string& c = s.token_case;
  if (c == "separate-admin") {
    if (s.elevated) {
      SimAccount admin = profile_account(ctx, "admin");
      if (!want_linked) return {make_identity(admin, T::type_full), std::nullopt};
      return {make_identity(admin, T::type_full), make_identity(admin, T::type_limited)};
    }
    return {make_identity(profile_account(ctx, "standard"), T::type_default), std::nullopt};
  }
  if (c == "uac-off") {
    if (s.elevated)
      return {make_identity(profile_account(ctx, "administrator"), T::type_default), std::nullopt};
    return {make_identity(profile_account(ctx, "standard"), T::type_default), std::nullopt};
  }
  if (c == "service") {
    if (s.elevated) return {make_identity(system_account(), T::type_default), std::nullopt};
    return {make_identity(local_service_account(), T::type_default), std::nullopt};
  }
  // "linked": an administrator with UAC, the stock setup.
  SimAccount user = profile_account(ctx, "user");
  const T own = s.elevated ? T::type_full : T::type_limited;
  if (!want_linked) return {make_identity(user, own), std::nullopt};
  return {make_identity(user, own), make_identity(user, s.elevated ? T::type_limited : T::type_full)};
}

}  // namespace

// The session and the process token's identities last built from one session document.
// The profile a context was made with stays as it is, so both change only
// with the document; the state cache answers one object while it stands.
class IdentityCache {
 public:
  struct Entry {
    std::shared_ptr<const nlohmann::json> doc;
    SimSession session;
    std::shared_ptr<const SimIdentity> process;
    std::shared_ptr<const SimIdentity> linked;  // null: no linked half
  };

  std::shared_ptr<const Entry> current(const SimContext& ctx) {
    std::shared_ptr<const StateFile> file;
    {
      // The "session" state file, made once per root rather than at every call.
      std::lock_guard lock(m_);
      if (!file_ || file_root_ != ctx.root) {
        file_ = std::make_shared<const StateFile>(ctx.state("session"));
        file_root_ = ctx.root;
      }
      file = file_;
    }
    std::shared_ptr<const nlohmann::json> doc = file->read_shared();
    {
      std::lock_guard lock(m_);
      if (last_ && last_->doc == doc) return last_;
    }
    auto e = std::make_shared<Entry>();
    e->session = read_session_doc(ctx, *doc);
    CaseSides both = sides(ctx, e->session);
    e->process = std::make_shared<const SimIdentity>(std::move(both.process));
    if (both.linked) e->linked = std::make_shared<const SimIdentity>(std::move(*both.linked));
    e->doc = std::move(doc);
    std::lock_guard lock(m_);
    last_ = e;
    return e;
  }

 private:
  std::mutex m_;
  std::shared_ptr<const Entry> last_;
  std::shared_ptr<const StateFile> file_;
  std::string file_root_;
};

namespace {

// --- the facility --------------------------------------------------------

// A token's identities are never changed once built, so tokens share them.
class SimToken final : public TokenObject {
 public:
  SimToken(std::shared_ptr<const SimIdentity> id, std::shared_ptr<const SimIdentity> linked,
           std::uint32_t access, bool process_token = false)
      : id_(std::move(id)), linked_(std::move(linked)), access_(access), process_token_(process_token) {}
  const SimIdentity& identity() const { return *id_; }
  const std::shared_ptr<const SimIdentity>& shared_identity() const { return id_; }
  const std::shared_ptr<const SimIdentity>& linked() const { return linked_; }
  std::uint32_t access() const { return access_; }
  // This process's own token (OpenProcessToken), whose privileges are the process's.
  bool process_token() const { return process_token_; }

 private:
  std::shared_ptr<const SimIdentity> id_;
  std::shared_ptr<const SimIdentity> linked_;  // null: no linked half
  std::uint32_t access_;
  bool process_token_;
};

const SimToken* as_sim(const TokenHandle& h) { return dynamic_cast<const SimToken*>(h.get()); }

class SimTokens final : public Tokens {
 public:
  explicit SimTokens(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  Result<TokenHandle> open_process_token(std::uint32_t access) override {
    if (access == 0) return Result<TokenHandle>::failure(err::access_denied);
    std::shared_ptr<const IdentityCache::Entry> e = ctx_->identities->current(*ctx_);
    std::shared_ptr<const SimIdentity> process = e->process, linked = e->linked;
    return Result<TokenHandle>::success(
        TokenHandle(std::make_unique<SimToken>(std::move(process), std::move(linked), access, true)));
  }

  Result<BinarySid> get_token_user(const TokenHandle& h) override {
    const SimToken* t = nullptr;
    if (WinError e = check(h, t)) return Result<BinarySid>::failure(e);
    return Result<BinarySid>::success(sid_of(t->identity().account.sid));
  }

  Result<bool> get_token_elevation(const TokenHandle& h) override {
    const SimToken* t = nullptr;
    if (WinError e = check(h, t)) return Result<bool>::failure(e);
    return Result<bool>::success(t->identity().elevated);
  }

  Result<TokenElevationType> get_token_elevation_type(const TokenHandle& h) override {
    const SimToken* t = nullptr;
    if (WinError e = check(h, t)) return Result<TokenElevationType>::failure(e);
    return Result<TokenElevationType>::success(t->identity().type);
  }

  Result<TokenHandle> get_token_linked_token(const TokenHandle& h) override {
    const SimToken* t = nullptr;
    if (WinError e = check(h, t)) return Result<TokenHandle>::failure(e);
    if (!t->linked()) return Result<TokenHandle>::failure(err::no_such_logon_session);
    // The linked half links back to this one.
    return Result<TokenHandle>::success(
        TokenHandle(std::make_unique<SimToken>(t->linked(), t->shared_identity(), token_access::query)));
  }

  Result<bool> check_token_membership(const TokenHandle* h, const BinarySid& group) override {
    std::string want;
    if (!sid_to_text(group, want)) return Result<bool>::failure(err::invalid_sid);
    std::shared_ptr<const SimIdentity> own;
    const SimIdentity* id = nullptr;
    if (h) {
      const SimToken* t = as_sim(*h);
      if (!t) return Result<bool>::failure(err::invalid_handle);
      id = &t->identity();
    } else {
      own = current_process_identity(*ctx_);
      id = own.get();
    }
    if (winpath::iequals(id->account.sid, want)) return Result<bool>::success(true);
    for (const auto& g : id->groups)
      if (g.enabled && winpath::iequals(g.sid, want)) return Result<bool>::success(true);
    return Result<bool>::success(false);
  }

  bool is_user_an_admin() override {
    auto r = check_token_membership(nullptr, sid_of(well_known_sid::administrators));
    return r.ok() && r.value;
  }

  Result<std::string> get_user_profile_directory(const TokenHandle& h) override {
    const SimToken* t = nullptr;
    if (WinError e = check(h, t)) return Result<std::string>::failure(e);
    return Result<std::string>::success(t->identity().account.profile);
  }

  Result<Luid> lookup_privilege_value(const std::string& name) override {
    for (std::size_t i = 0; i < std::size(kPrivileges); ++i)
      if (winpath::iequals(kPrivileges[i], name))
        return Result<Luid>::success(Luid{static_cast<std::uint32_t>(i + 2), 0});
    return Result<Luid>::failure(err::no_such_privilege);
  }

  WinError adjust_token_privilege(const TokenHandle& h, const Luid& luid, bool enable) override {
    const SimToken* t = as_sim(h);
    if (!t) return err::invalid_handle;
    if (!(t->access() & token_access::adjust_privileges)) return err::access_denied;
    if (luid.high != 0 || luid.low < 2 || luid.low >= 2 + std::size(kPrivileges))
      return err::not_all_assigned;
    const std::string name = kPrivileges[luid.low - 2];
    for (const auto& p : t->identity().privileges) {
      if (p != name) continue;
      if (t->process_token()) set_own_privilege(*ctx_, name, enable);
      return err::success;
    }
    return err::not_all_assigned;
  }

  Result<AccountName> lookup_account_sid(const BinarySid& sid) override {
    std::string text;
    if (!sid_to_text(sid, text)) return Result<AccountName>::failure(err::invalid_sid);
    for (const auto& w : kWellKnown)
      if (text == w.sid) return Result<AccountName>::success({w.name, w.domain, w.use});
    const std::string machine = tokens_section(*ctx_).value("machine_sid", std::string());
    if (text == machine)
      return Result<AccountName>::success({computer_name(*ctx_), computer_name(*ctx_), SidNameUse::domain});
    for (const auto& a : all_accounts(*ctx_))
      if (a.sid == text) return Result<AccountName>::success({a.name, a.domain, SidNameUse::user});
    return Result<AccountName>::failure(err::none_mapped);
  }

  Result<AccountSid> lookup_account_name(const std::string& full) override {
    std::string domain, name = full;
    if (auto pos = full.find('\\'); pos != std::string::npos) {
      domain = full.substr(0, pos);
      name = full.substr(pos + 1);
    }
    if (name.empty()) return Result<AccountSid>::failure(err::none_mapped);
    auto domain_ok = [&](const std::string& d) { return domain.empty() || winpath::iequals(domain, d); };
    for (const auto& w : kWellKnown) {
      if (winpath::iequals(name, w.name) && domain_ok(w.domain))
        return Result<AccountSid>::success({sid_of(w.sid), w.domain, w.use});
    }
    for (const auto& a : all_accounts(*ctx_)) {
      if (winpath::iequals(name, a.name) && domain_ok(a.domain))
        return Result<AccountSid>::success({sid_of(a.sid), a.domain, SidNameUse::user});
    }
    return Result<AccountSid>::failure(err::none_mapped);
  }

  Result<std::string> convert_sid_to_string_sid(const BinarySid& sid) override {
    std::string text;
    if (!sid_to_text(sid, text)) return Result<std::string>::failure(err::invalid_sid);
    return Result<std::string>::success(std::move(text));
  }

  Result<BinarySid> convert_string_sid_to_sid(const std::string& text) override {
    BinarySid sid;
    if (!sid_from_text(text, sid)) return Result<BinarySid>::failure(err::invalid_sid);
    return Result<BinarySid>::success(std::move(sid));
  }

 private:
  static WinError check(const TokenHandle& h, const SimToken*& t) {
    t = as_sim(h);
    if (!t) return err::invalid_handle;
    if (!(t->access() & token_access::query)) return err::access_denied;
    return err::success;
  }

  std::shared_ptr<SimContext> ctx_;
};

SimSession defaults(const SimContext& ctx) {
  const auto s = tokens_section(ctx).value("session", nlohmann::json::object());
  SimSession out;
  out.token_case = s.value("case", std::string("linked"));
  out.elevated = s.value("elevated", true);
  return out;
}

// The sim context of an existing root, for the control functions that are
// given only the root folder.
SimContext context_of(const std::string& root) {
  SimContext ctx;
  ctx.root = root;
  std::string profile = ctx.state("machine").read().value("profile", std::string("win11-23h2"));
  ctx.profile_name = profile;
  build_profile(profile, ctx.profile);
  return ctx;
}

// Writes the session and what the other facilities of the sim read from it:
// the user SID of the process token and whether it is SYSTEM.
void put_session(const SimContext& ctx, const SimSession& s, nlohmann::json& doc) {
  SimIdentity id = sides(ctx, s).process;
  doc["case"] = s.token_case;
  doc["elevated"] = s.elevated;
  doc["user_sid"] = id.account.sid;
  doc["system"] = id.account.sid == well_known_sid::local_system;
}

}  // namespace

std::string computer_name(const SimContext& ctx) {
  return ctx.section("system").value("computer_name", std::string("GAMING-PC"));
}

std::shared_ptr<IdentityCache> make_identity_cache() { return std::make_shared<IdentityCache>(); }

SimSession read_session(const SimContext& ctx) { return ctx.identities->current(ctx)->session; }

std::shared_ptr<const SimIdentity> current_process_identity(const SimContext& ctx) {
  return ctx.identities->current(ctx)->process;
}

SimSession read_session_doc(const SimContext& ctx, const nlohmann::json& doc) {
  SimSession out = defaults(ctx);
  if (!doc.is_object()) return out;
  if (auto it = doc.find("case"); it != doc.end() && it->is_string() && known_case(it->get<std::string>()))
    out.token_case = it->get<std::string>();
  if (auto it = doc.find("elevated"); it != doc.end() && it->is_boolean()) out.elevated = it->get<bool>();
  return out;
}

SimIdentity process_identity(const SimContext& ctx, const SimSession& session) {
  return sides(ctx, session, false).process;
}

std::optional<SimIdentity> linked_identity(const SimContext& ctx, const SimSession& session) {
  return sides(ctx, session).linked;
}

const SimIdentity* token_identity(const TokenHandle& token) {
  const SimToken* t = as_sim(token);
  return t ? &t->identity() : nullptr;
}

std::vector<std::string> token_cases() { return kCases; }

Session session(const std::string& root) {
  SimSession s = read_session(context_of(root));
  return {s.token_case, s.elevated};
}

bool set_session(const std::string& root, const std::string& token_case, bool elevated) {
  if (!known_case(token_case)) return false;
  SimContext ctx = context_of(root);
  ctx.state("session").update([&](nlohmann::json& doc) {
    if (!doc.is_object()) doc = nlohmann::json::object();
    put_session(ctx, {token_case, elevated}, doc);
    return true;
  });
  return true;
}

bool set_elevated(const std::string& root, bool elevated) {
  return set_session(root, session(root).token_case, elevated);
}

std::unique_ptr<platform::Tokens> make_tokens(std::shared_ptr<SimContext> ctx) {
  // A new root starts with the profile's session; later processes keep what is there.
  ctx->state("session").update([&](nlohmann::json& doc) {
    if (doc.is_object() && doc.contains("case") && doc.contains("elevated") && doc.contains("user_sid"))
      return false;
    if (!doc.is_object()) doc = nlohmann::json::object();
    put_session(*ctx, read_session_doc(*ctx, doc), doc);
    return true;
  });
  return std::make_unique<SimTokens>(std::move(ctx));
}

}  // namespace tavrin::platform::sim

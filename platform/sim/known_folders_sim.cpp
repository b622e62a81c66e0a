// Simulated KnownFolders: the machine folders of the profile and the per-user
// folders under each account's profile. The folders exist on the drive map
// from the moment the root is seeded.
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "drive_map.h"
#include "identity.h"
#include "sim_context.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

struct FolderEntry {
  const char* id;
  const char* key;  // key in the profile's "folders" or "user_folders"
  bool per_user;
};

constexpr FolderEntry kFolders[] = {
    {folder_id::program_files, "program_files", false},
    {folder_id::program_files_x86, "program_files_x86", false},
    {folder_id::program_files_common, "program_files_common", false},
    {folder_id::program_data, "program_data", false},
    {folder_id::windows, "windows", false},
    {folder_id::system, "system", false},
    {folder_id::system_x86, "system_x86", false},
    {folder_id::fonts, "fonts", false},
    {folder_id::user_profiles, "user_profiles", false},
    {folder_id::public_folder, "public", false},
    {folder_id::common_startup, "common_startup", false},
    {folder_id::profile, "", true},
    {folder_id::local_app_data, "local_app_data", true},
    {folder_id::roaming_app_data, "roaming_app_data", true},
    {folder_id::documents, "documents", true},
    {folder_id::startup, "startup", true},
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// CLSIDFromString's brace form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
bool is_guid_text(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    bool dash = (i == 9 || i == 14 || i == 19 || i == 24);
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Creates `winpath` and the folders above it on the drive map.
void make_folder(const SimContext& ctx, const std::string& winpath) {
  std::string cur = winpath::root(winpath);
  if (cur.empty()) return;
  std::string host = host_path(ctx, cur);
  if (host.empty()) return;
  std::string drive = drive_host_root(ctx, winpath::drive_letter(winpath));
  // The drive folder itself: <root>/drives/<L>.
  ::mkdir((ctx.root + "/drives").c_str(), 0700);
  ::mkdir(drive.c_str(), 0700);
  for (const std::string& c : winpath::components(winpath)) {
    cur = winpath::join(cur, c);
    std::string h = host_path(ctx, cur);
    if (h.empty()) return;
    if (::mkdir(h.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

class SimKnownFolders final : public KnownFolders {
 public:
  explicit SimKnownFolders(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  Result<std::string> get_known_folder_path(std::string_view id, std::uint32_t flags,
                                            const TokenHandle* token) override {
    if (!is_guid_text(id)) return Result<std::string>::failure(hresult::co_e_classstring);
    const FolderEntry* entry = nullptr;
    for (const auto& f : kFolders)
      if (winpath::iequals(f.id, id)) entry = &f;
    if (!entry) return Result<std::string>::failure(hresult::e_fail);

    std::string path;
    if (!entry->per_user) {
      path = table("folders").value(entry->key, std::string());
    } else {
      std::string profile;
      if (token) {
        const SimIdentity* id_of_token = token_identity(*token);
        if (!id_of_token) return Result<std::string>::failure(hresult::e_invalid_handle);
        profile = id_of_token->account.profile;
      } else {
        profile = process_account_profile();
        // The shell expands the per-user folders from this process's USERPROFILE.
        if (*entry->key) {
          if (auto v = process_variable("USERPROFILE"); !v.empty()) profile = v;
        }
      }
      if (*entry->key) {
        const std::string below = user_folder(entry->key);
        if (below.empty()) return Result<std::string>::failure(hresult::e_fail);  // not on this machine
        path = winpath::join(profile, below);
      } else {
        path = profile;
      }
    }
    if (path.empty()) return Result<std::string>::failure(hresult::e_fail);
    if (flags & known_folder_flag::create) make_folder(*ctx_, path);
    return Result<std::string>::success(winpath::normalize(path));
  }

  // The CSIDLs the shell maps onto the known folders above; another is unknown.
  Result<std::string> get_folder_path(int csidl, const TokenHandle* token) override {
    static constexpr std::pair<int, const char*> kCsidls[] = {
        {0x001A, folder_id::roaming_app_data}, {0x001C, folder_id::local_app_data},
        {0x0023, folder_id::program_data},     {0x0024, folder_id::windows},
        {0x0025, folder_id::system},           {0x0026, folder_id::program_files},
        {0x0028, folder_id::profile},          {0x0029, folder_id::system_x86},
        {0x002A, folder_id::program_files_x86}};
    for (const auto& [number, id] : kCsidls) {
      if (number != csidl) continue;
      auto path = get_known_folder_path(id, 0, token);
      // SHGetFolderPathW fills a MAX_PATH buffer.
      if (path.ok() && path.value.size() >= 260) return Result<std::string>::failure(hresult::e_fail);
      return path;
    }
    return Result<std::string>::failure(hresult::e_invalidarg);
  }

  Result<std::string> get_system_directory() override { return machine_folder("system"); }
  Result<std::string> get_windows_directory() override { return machine_folder("windows"); }
  Result<std::string> get_system_wow64_directory() override { return machine_folder("system_x86"); }

  Result<std::string> get_temp_path() override {
    std::string p;
    for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
      p = process_variable(name);
      if (!p.empty()) break;
    }
    if (p.empty()) p = machine_folder("windows").value;
    if (p.empty() || p.back() != '\\') p += '\\';
    return Result<std::string>::success(p);
  }

 private:
  const nlohmann::json& section() const { return ctx_->section("known_folders"); }

  // The section's table `name` (an empty object when absent), read in place:
  // a copy of the whole table per lookup would cost more than the lookup.
  const nlohmann::json& table(const char* name) const {
    static const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& sec = section();
    if (!sec.is_object()) (void)sec.value(name, none);  // raises as value() does
    auto it = sec.find(name);
    return it == sec.end() ? none : *it;
  }

  std::string user_folder(const std::string& key) const {
    return table("user_folders").value(key, std::string());
  }

  Result<std::string> machine_folder(const std::string& key) const {
    std::string p = table("folders").value(key, std::string());
    if (p.empty()) return Result<std::string>::failure(err::file_not_found);
    return Result<std::string>::success(p);
  }

  std::string process_account_profile() const { return current_process_identity(*ctx_)->account.profile; }

  // A variable of this process's environment: the environment of the
  // platform this facility belongs to, when that platform is installed.
  std::string process_variable(const char* name) const {
    if (!platform::installed()) return {};
    Platform& p = platform::current();
    if (p.known_folders.get() != this || !p.environment) return {};
    auto r = p.environment->get_environment_variable(name);
    return r.ok() ? r.value : std::string();
  }

  std::shared_ptr<SimContext> ctx_;
};

void seed_folders(const SimContext& ctx) {
  const auto& sec = ctx.section("known_folders");
  const auto folders = sec.value("folders", nlohmann::json::object());
  const auto user_folders = sec.value("user_folders", nlohmann::json::object());
  const auto drives = ctx.section("system").value("drives", nlohmann::json::object());
  for (const auto& [key, v] : folders.items())
    if (v.is_string()) make_folder(ctx, v.get<std::string>());
  std::vector<std::string> profiles;
  for (const auto& c : {"linked", "separate-admin", "uac-off", "service"}) {
    for (bool elevated : {true, false}) {
      SimSession s{c, elevated};
      profiles.push_back(process_identity(ctx, s).account.profile);
    }
  }
  for (const auto& profile : profiles) {
    make_folder(ctx, profile);
    for (const auto& [key, v] : user_folders.items())
      if (v.is_string()) make_folder(ctx, winpath::join(profile, v.get<std::string>()));
    make_folder(ctx, winpath::join(profile, "AppData\\Local\\Temp"));
  }
  // Every fixed drive of the machine has its root.
  for (const auto& [letter, type] : drives.items())
    if (letter.size() == 1 && type == "fixed") make_folder(ctx, letter + ":\\");
}

}  // namespace

std::unique_ptr<platform::KnownFolders> make_known_folders(std::shared_ptr<SimContext> ctx) {
  // Seeded under the state file's lock, so a second process on a new root
  // never sees the folders half made.
  ctx->state("known_folders").update([&](nlohmann::json& doc) {
    if (doc.is_object() && doc.value("seeded", false)) return false;
    seed_folders(*ctx);
    doc = {{"seeded", true}};
    return true;
  });
  return std::make_unique<SimKnownFolders>(std::move(ctx));
}

}  // namespace tavrin::platform::sim

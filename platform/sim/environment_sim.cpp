// Simulated Environment: the environment block of the simulated process, in
// memory, seeded from the profile for the account the process runs as (as
// Windows builds it at logon). The host process's environment is never read,
// except through the explicit import of session_control.h.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "identity.h"
#include "sim_context.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

// Continues after the inserted text, so a replacement that itself contains `from` is not expanded
// again and the loop ends. `from` must not be empty, because an empty string matches at every
// position.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// The public methods take m_ once each, and the private helpers expect it to be held already. The
// mutex is not recursive, so a helper that locked it again would deadlock.
class SimEnvironment final : public Environment {
 public:
  explicit SimEnvironment(const SimContext& ctx) {
    SimIdentity id = process_identity(ctx, read_session(ctx));
    const auto& sys = ctx.section("system");
    const std::uint32_t logical = logical_processors(ctx);
    const std::string& profile = id.account.profile;
    // Splits the profile folder into drive and path: "D:\Users\test" gives "D:" and "\Users\test".
    // Without a drive prefix the result is "C:" and "\", and a bare "D:" gives "D:" and "\".
    const std::string drive = profile.size() >= 2 && profile[1] == ':' ? profile.substr(0, 2) : "C:";
    const std::string rest = profile.size() > 2 && profile[1] == ':' ? profile.substr(2) : "\\";
    // Applied in this order to each value, so text inserted by one pair is still searched for the
    // later ones. The closing brace keeps "{profile}" from matching inside "{profile_drive}". A
    // service account's user name is the computer name followed by "$".
    const std::pair<std::string, std::string> subst[] = {
        {"{profile_drive}", drive},
        {"{profile_path}", rest},
        {"{profile}", profile},
        {"{computer}", computer_name(ctx)},
        {"{domain}", id.account.domain},
        {"{user}", id.account.service ? computer_name(ctx) + "$" : id.account.name},
        {"{processors}", std::to_string(logical)},
        {"{architecture}", sys.value("architecture", std::string("AMD64"))},
    };
    const auto env = ctx.section("known_folders").value("environment", nlohmann::json::object());
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (!it.value().is_string()) continue;
      std::string v = it.value().get<std::string>();
      for (const auto& [from, to] : subst) v = replace_all(v, from, to);
      // Needs no lock, as no other thread can reach the object during construction.
      put(it.key(), v);
    }
  }

  Result<std::string> get_environment_variable(std::string_view name) override {
    std::lock_guard lk(m_);
    auto it = find(name);
    if (it == vars_.end()) return Result<std::string>::failure(err::env_var_not_found);
    // A variable set to empty text is found and succeeds with ""; only an absent one gives the
    // error.
    return Result<std::string>::success(it->second);
  }

  WinError set_environment_variable(std::string_view name, std::optional<std::string_view> value) override {
    // "=C:" style names (per-drive current folders) are the one place "=" may appear: first.
    if (name.empty() || name.find('=', 1) != std::string_view::npos) return err::invalid_parameter;
    std::lock_guard lk(m_);
    // No value means delete, and deleting an unset variable is an error. An empty value is stored
    // as such.
    if (!value) {
      auto it = find(name);
      if (it == vars_.end()) return err::env_var_not_found;
      vars_.erase(it);
      return err::success;
    }
    put(std::string(name), std::string(*value));
    return err::success;
  }

  std::vector<std::string> get_environment_strings() override {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
    return out;
  }

  // Makes a single pass, so a "%" inside an inserted value is not expanded. With A unset and B set
  // to "x", "%A%B%" becomes "%Ax": "%A" is copied and its closing "%" then opens "%B%". An empty
  // pair "%%" and a lone "%" are copied unchanged.
  std::string expand_environment_strings(std::string_view text) override {
    std::lock_guard lk(m_);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '%') {
        std::size_t end = text.find('%', i + 1);
        if (end != std::string_view::npos && end > i + 1) {
          auto it = find(text.substr(i + 1, end - i - 1));
          if (it != vars_.end()) {
            out += it->second;
            i = end + 1;
            continue;
          }
          // An unset name stays, and its closing "%" may open the next reference.
          out.append(text.substr(i, end - i));
          i = end;
          continue;
        }
      }
      out += text[i++];
    }
    return out;
  }

 private:
  using Vars = std::vector<std::pair<std::string, std::string>>;

  // Compares every name, ignoring case, and returns end() when none matches. The iterator is valid
  // only until the next insert or erase, so callers use it under the same lock.
  Vars::iterator find(std::string_view name) {
    return std::find_if(vars_.begin(), vars_.end(),
                        [&](const auto& kv) { return winpath::iequals(kv.first, name); });
  }

  // Sets a variable, keeping the block sorted case-insensitively; an existing
  // variable keeps its spelling.
  void put(const std::string& name, const std::string& value) {
    if (auto it = find(name); it != vars_.end()) {
      it->second = value;
      return;
    }
    const std::string key = winpath::fold(name);
    // Inserts before the first name that folds to something greater, so "Path" lands between "OS"
    // and "TEMP". Existing entries are already in this order, as every insertion goes through
    // here.
    auto pos = std::find_if(vars_.begin(), vars_.end(),
                            [&](const auto& kv) { return winpath::fold(kv.first) > key; });
    vars_.insert(pos, {name, value});
  }

  std::mutex m_;
  Vars vars_;
};

}  // namespace

// A name the host does not have is skipped, which leaves any value the simulated block already
// holds for it.
void import_host_environment(Environment& env, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (const char* v = std::getenv(n.c_str()))
      (void)env.set_environment_variable(
          n, std::string_view(v));  // a host variable the sim cannot hold is left out
  }
}

void import_host_environment(const std::vector<std::string>& names) {
  import_host_environment(platform::environment(), names);
}

std::unique_ptr<platform::Environment> make_environment(std::shared_ptr<SimContext> ctx) {
  // The context is read only during construction, so later changes to the profile or session do
  // not reach this block.
  return std::make_unique<SimEnvironment>(*ctx);
}

}  // namespace tavrin::platform::sim

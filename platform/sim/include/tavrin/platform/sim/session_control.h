// Test control of who the simulated process is and of its environment. The
// session (token case and elevation) is machine state under the sim root, so
// every process started on the root afterwards (an elevated relaunch, a
// headless worker) sees it; tokens already open keep what they were.
#pragma once

#include <string>
#include <vector>

namespace tavrin::platform {
class Environment;
}

namespace tavrin::platform::sim {

// The token cases of the simulated PC:
//  "linked"          admin user with UAC: elevated = Full token with a Limited linked token of the
//                    same account; unelevated = Limited token with a Full linked token.
//  "separate-admin"  the signed-in user is a standard user; elevated = Full token of a separate
//                    administrator account (its linked token is that account's Limited half);
//                    unelevated = the standard user's Default token.
//  "uac-off"         elevated = the built-in Administrator, Default type, no linked token;
//                    unelevated = the standard user.
//  "service"         elevated = SYSTEM (S-1-5-18), Default type; unelevated = LOCAL SERVICE.
std::vector<std::string> token_cases();

struct Session {
  std::string token_case;
  bool elevated = true;
};

// The session of the sim root at `root` (host folder).
Session session(const std::string& root);

// Sets the session; false (nothing changed) for an unknown case.
bool set_session(const std::string& root, const std::string& token_case, bool elevated);
bool set_elevated(const std::string& root, bool elevated);

// Copies the named variables of the host process's environment into the
// simulated process environment (of `env`, or of the installed platform);
// names absent on the host are left as they are. The sim never reads the host
// environment otherwise.
void import_host_environment(const std::vector<std::string>& names);
void import_host_environment(Environment& env, const std::vector<std::string>& names);

}  // namespace tavrin::platform::sim

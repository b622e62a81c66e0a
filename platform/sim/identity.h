// Internal to the sim backend: who the simulated process is. The session
// state file ("session": {"case", "elevated"}) and the tokens profile decide
// the account and elevation of the process token; known folders and the
// environment derive their per-user answers from it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/platform/tokens.h"

namespace tavrin::platform::sim {

struct SimContext;

struct SimGroup {
  std::string sid;
  bool enabled = true;  // false: deny-only (the Administrators group of a filtered token)
};

struct SimAccount {
  std::string key;      // profile key ("user", "admin", ...) or the well-known name
  std::string name;     // "Alex", "SYSTEM"
  std::string domain;   // the computer name or "NT AUTHORITY"
  std::string sid;      // string form
  std::string profile;  // profile folder (Windows path)
  bool admin = false;   // member of Administrators
  bool service = false;
};

// One half of the process token.
struct SimIdentity {
  SimAccount account;
  TokenElevationType type = TokenElevationType::type_default;
  bool elevated = false;
  std::vector<SimGroup> groups;
  std::vector<std::string> privileges;  // names held (enabled or not)
};

struct SimSession {
  std::string token_case;
  bool elevated = true;
};

// The session as the state file has it, with the profile's defaults filled in.
SimSession read_session(const SimContext& ctx);
SimSession read_session_doc(const SimContext& ctx, const nlohmann::json& doc);

// The process token's identity for the session as it stands now (read_session
// then process_identity), kept while the session document is the one the
// state cache answers, so a change any process writes shows at the next call.
std::shared_ptr<const SimIdentity> current_process_identity(const SimContext& ctx);

// The process token for `session` and, for a split admin token, its linked half.
SimIdentity process_identity(const SimContext& ctx, const SimSession& session);
std::optional<SimIdentity> linked_identity(const SimContext& ctx, const SimSession& session);

// The identity a token handle of the sim's Tokens facility stands for; null
// for an empty or foreign handle.
const SimIdentity* token_identity(const TokenHandle& token);

// The computer name of the profile ("GAMING-PC").
std::string computer_name(const SimContext& ctx);

}  // namespace tavrin::platform::sim

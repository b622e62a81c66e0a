// Whether the process runs with administrator rights, and the sentence that
// tells the user how to give them. Every change of a machine-wide setting asks
// first, so an unelevated process answers with the remedy instead of a refusal
// from Windows.
#pragma once

#include <string>

namespace tavrin::core {

// Whether the process runs with administrator rights (IsUserAnAdmin); false when
// the question cannot be answered.
bool is_admin();

struct AdminCheck {
  bool ok = false;
  std::string message;  // empty when ok
};
// (true, "") when elevated, else the sentence that tells the user how to elevate.
AdminCheck require_admin(const std::string& action = "This change");

}  // namespace tavrin::core

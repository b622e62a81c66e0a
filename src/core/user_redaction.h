// The one user-name redaction of the texts the system shows or exports about
// the PC (checkup findings, the diagnostic report): the account name of this
// process's token user and the name of that user's profile folder become
// "<user>" wherever either stands as a whole word or a whole path segment,
// compared without regard to case (the characters on either side, if any, are
// neither letters, digits nor "_"; a non-ASCII character counts as a letter),
// so that a short name ("an") never garbles the words that hold it; then the
// folder after "X:\Users\" of any profile becomes "<user>" too. The names come
// from the token and its registered profile (never from the environment) and
// are read once per process; with none readable only the path rule applies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

class UserRedaction {
 public:
  // The names to replace (empty ones are ignored).
  explicit UserRedaction(std::vector<std::string> names);

  std::string redact(std::string_view text) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> folded_;  // each name's caseless form
};

// The process-wide redaction, its names read on first use.
std::shared_ptr<const UserRedaction> user_redaction();

// user_redaction()->redact(text).
std::string redact_user(std::string_view text);

// The names of this process's token user (account name, profile folder
// name), as user_redaction() reads them; empty names for any not readable.
std::vector<std::string> token_user_names();

// Forgets the names read, so the next use reads them again (tests that
// change the simulated account).
void reset_user_redaction_for_testing();

}  // namespace tavrin::core

// The table of release public keys: the public halves of the keys whose
// private halves sign the release manifests, kept outside the program. The
// one entry comes from the build (the TAVRIN_RELEASE_PUBLIC_KEY setting,
// checked when the build is configured); a build without it has an empty
// table, and release verification is then not configured. Nothing at run
// time (environment, file, option) changes it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::update::update_release_keys {

// Key id (16 lower-case hexadecimal digits) to the key's 32 raw bytes in
// unpadded base64url (43 characters).
using KeyTable = std::map<std::string, std::string, std::less<>>;

class ReleaseKeys {
 public:
  explicit constexpr ReleaseKeys(std::string_view compiled) : compiled_(compiled) {}
  // The table: empty when the build carries no key (or, never with a checked
  // build setting, when its id cannot be computed). Built once.
  const KeyTable& table() const;

 private:
  std::string_view compiled_;
};

extern const ReleaseKeys UPDATE_PUBLIC_KEYS;

// The table verification uses: UPDATE_PUBLIC_KEYS's, unless a test put its
// own in place.
const KeyTable& public_keys();

// Tests only: the table public_keys() answers until reset (nullopt).
void set_public_keys_for_testing(std::optional<KeyTable> table);

}  // namespace tavrin::update::update_release_keys

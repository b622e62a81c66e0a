// Release manifests as the update host serves them, fed to the one entry
// point with the tests' key table and a fixed clock. Nothing escapes but the
// module's own refusal; every refusal's text is one of the fixed messages;
// and nothing is accepted that the tests' key did not sign.
#include <set>
#include <string>

#include "core/base64.h"
#include "fuzz_support.h"
#include "support/release_signing.h"
#include "update/release_channel.h"
#include "update/update_manifest.h"
#include "update/update_release_keys.h"

namespace um = tavrin::update::update_manifest;
namespace rk = tavrin::update::update_release_keys;
namespace rc = tavrin::update::release_channel;
using tavrin::fuzz::check;

namespace {

constexpr double kNow = 1767000000;

const std::set<std::string>& fixed_messages() {
  static const std::set<std::string> all = [] {
    std::set<std::string> s;
    for (int r = 0; r <= static_cast<int>(um::Refusal::not_newer); ++r)
      s.insert(um::message(static_cast<um::Refusal>(r)));
    return s;
  }();
  return all;
}

void setup() {
  static const bool done = [] {
    tavrin::fuzz::install_sim();
    const auto raw = tavrin::core::base64url_decode(tavrin::testing::RELEASE_TEST_PUBLIC_KEY);
    rk::set_public_keys_for_testing(
        rk::KeyTable{{um::key_id(*raw), std::string(tavrin::testing::RELEASE_TEST_PUBLIC_KEY)}});
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setup();
  const std::string_view bytes = tavrin::fuzz::as_text(data, size);
  try {
    um::verify_manifest_file(bytes, "1.4.2", rc::current(), kNow);
  } catch (const um::UpdateError& e) {
    check(fixed_messages().count(e.what()) == 1, "a refusal carries one of the fixed messages", e.what());
    return 0;
  }
  // Accepted: the token's signature is the tests' key's own over its
  // signing input (Ed25519 signs deterministically).
  const std::string token = um::parse_manifest_file(bytes);
  const auto dot = token.rfind('.');
  const auto signature = tavrin::core::base64url_decode(std::string_view(token).substr(dot + 1));
  check(signature && *signature == tavrin::testing::release_signing::sign(token.substr(0, dot)),
        "an accepted manifest is signed by the tests' key", token);
  return 0;
}

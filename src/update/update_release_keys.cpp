#include "update/update_release_keys.h"

#include <mutex>

#include "core/base64.h"
#include "update/update_manifest.h"

#ifndef TAVRIN_RELEASE_PUBLIC_KEY
#define TAVRIN_RELEASE_PUBLIC_KEY ""
#endif

namespace tavrin::update::update_release_keys {

namespace {

std::mutex& testing_lock() {
  static std::mutex m;
  return m;
}
std::optional<KeyTable>& testing_table() {
  static std::optional<KeyTable> t;
  return t;
}

}  // namespace

const ReleaseKeys UPDATE_PUBLIC_KEYS{TAVRIN_RELEASE_PUBLIC_KEY};

const KeyTable& ReleaseKeys::table() const {
  static KeyTable built;
  static std::once_flag once;
  std::call_once(once, [this] {
    if (compiled_.empty()) return;
    try {
      const auto raw = core::base64url_decode(compiled_);
      if (!raw) return;
      built.emplace(update_manifest::key_id(*raw), std::string(compiled_));
    } catch (const update_manifest::UpdateError&) {
      built.clear();
    }
  });
  return built;
}

const KeyTable& public_keys() {
  std::lock_guard lock(testing_lock());
  if (testing_table()) return *testing_table();
  return UPDATE_PUBLIC_KEYS.table();
}

void set_public_keys_for_testing(std::optional<KeyTable> table) {
  std::lock_guard lock(testing_lock());
  testing_table() = std::move(table);
}

}  // namespace tavrin::update::update_release_keys

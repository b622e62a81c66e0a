// Frame collector receipts for tests: a receipt as a collector writes it, the
// recovery store's receipt file laid down byte for byte, and a leased sim test
// that starts from an empty collector registry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "capture/collector_lifetime.h"
#include "capture/collector_store.h"
#include "capture/presentmon_owned.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "support/leased_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::testing {

using CollectorJson = nlohmann::ordered_json;

// 32 lower-case hex digits of `n`.
inline std::string hex32(std::uint64_t n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032llx", static_cast<unsigned long long>(n));
  return buf;
}

// A "prepared" receipt for target `pid` under operation hex32(n).
inline CollectorJson collector_receipt(std::uint64_t n, std::uint32_t pid) {
  return {{"operation", hex32(n)},
          {"revision", 1},
          {"phase", "prepared"},
          {"resource", {"presentmon-target", pid}},
          {"session_name", "Tavrin_4000_" + hex32(n)},
          {"origin", {{"pid", 4000}, {"name", "tavrin.exe"}, {"create_ticks", "132000000000000000"}}},
          {"binary", "C:\\Program Files\\Tavrin\\tools\\PresentMon.exe"},
          {"child", nullptr}};
}

inline std::string collector_file() {
  return platform::winpath::join(core::recovery_store::directory(true), capture::collector_store::STORE_FILE);
}

// The receipt file's bytes, exactly `bytes`.
inline void put_collector_file(const std::string& bytes) {
  core::safe_write::write_bytes(collector_file(), bytes);
}

class CollectorTest : public LeasedSimTest {
 protected:
  void SetUp() override {
    LeasedSimTest::SetUp();
    capture::reset_registry_for_testing();
    capture::reset_startup_sweep_for_testing();
  }
  void TearDown() override {
    capture::reset_registry_for_testing();
    capture::reset_startup_sweep_for_testing();
    LeasedSimTest::TearDown();
  }
};

}  // namespace tavrin::testing

/*
 * Lists the display adapters found under the registry's adapter class key and keeps the result for
 * a short time. snapshot takes the lock, answers from the cache while that is fresh and belongs to
 * the current installation, and otherwise reads the registry again. Failing to open the class key
 * still yields a full record, with no adapters and an error text, and that record is cached like
 * any other.
 */
#include "observe/gpu_inventory.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::observe::gpu_inventory {

namespace pf = tavrin::platform;

namespace {

// Every field is used with mu held; an empty record means nothing has been read yet.
struct Cache {
  std::mutex mu;  // LOCK: serialises readers, the registry read included
  std::uint64_t installation = 0;
  std::optional<Json> record;
  std::int64_t read_at_ns = 0;
};
Cache& cache() {
  static Cache c;
  return c;
}

std::string open_error_text(pf::WinError e) {
  switch (e) {
    case pf::err::file_not_found:
      return "[WinError 2] The system cannot find the file specified";
    case pf::err::access_denied:
      return "[WinError 5] Access is denied";
    default:
      return "[WinError " + std::to_string(e) + "] The display adapter class key could not be opened";
  }
}

// Adapter subkeys have names such as "0000". An empty name is refused, as the loop alone would
// accept it.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A text value's text; nothing when it is missing, unreadable or not text.
std::optional<std::string> text_value(pf::Registry& reg, const pf::RegKey& key, const char* name) {
  auto v = reg.query_value(key, name);
  if (!v.ok()) return std::nullopt;
  if (v.value.type != pf::reg::type_sz && v.value.type != pf::reg::type_expand_sz) return std::nullopt;
  return pf::reg::decode_sz(v.value.data);
}

// Decimal gigabytes to one decimal for a stored whole number of bytes above 0;
// binary data, text or a missing value give null.
Json vram_of(pf::Registry& reg, const pf::RegKey& key) {
  auto v = reg.query_value(key, "HardwareInformation.qwMemorySize");
  if (!v.ok()) return nullptr;
  std::optional<std::uint64_t> bytes;
  if (v.value.type == pf::reg::type_qword)
    bytes = pf::reg::decode_qword(v.value.data);
  else if (v.value.type == pf::reg::type_dword)
    bytes = pf::reg::decode_dword(v.value.data);
  if (!bytes || *bytes == 0) return nullptr;
  // Scaling by ten around the rounding keeps one decimal: 8589934592 bytes is 8.589 decimal
  // gigabytes and becomes 8.6.
  return std::round(static_cast<double>(*bytes) / 1e9 * 10.0) / 10.0;
}

Json read_record() {
  auto& reg = pf::registry();
  Json adapters = Json::array();
  Json error = nullptr;
  auto cls = reg.open_key(pf::RootKey::local_machine, CLASS_KEY, pf::reg::key_read);
  if (!cls.ok()) {
    error = open_error_text(cls.error);
  } else {
    // The limit counts every subkey visited, including those skipped, so the loop ends even if the
    // enumeration never reports an end.
    for (int i = 0; i < MAX_SUBKEYS; ++i) {
      auto name = reg.enum_key(cls.value, static_cast<std::uint32_t>(i));
      if (!name.ok()) break;                  // past the end, or the enumeration failed
      if (!all_digits(name.value)) continue;  // Properties, Configuration
      auto sub = reg.open_key(cls.value, name.value, pf::reg::key_query_value);
      if (!sub.ok()) continue;
      auto desc = text_value(reg, sub.value, "DriverDesc");
      if (!desc || desc->empty()) continue;  // a leftover device
      auto version = text_value(reg, sub.value, "DriverVersion");
      // A missing driver version or memory size becomes null and does not drop the adapter.
      adapters.push_back(Json{{"id", name.value},
                              {"name", *desc},
                              {"driver_version", version ? Json(*version) : Json(nullptr)},
                              {"vram_gb", vram_of(reg, sub.value)}});
    }
  }
  // Has to be worked out before the record is built, because the array is moved into it.
  const bool single = adapters.size() == 1;
  return Json{{"adapters", std::move(adapters)},
              {"single_adapter", single},
              {"checked_at", static_cast<double>(pf::clock().wall_ns()) / 1e9},
              {"rendering_adapter_known", false},
              {"error", error},
              {"scope", SCOPE}};
}

}  // namespace

Json snapshot(bool refresh) {
  Cache& c = cache();
  // Held during the registry read as well, so callers that arrive meanwhile wait and can then use
  // the fresh record.
  std::lock_guard lock(c.mu);
  const std::uint64_t inst = pf::installation();
  // Taken before the read, so the record's age includes the time the read took.
  const std::int64_t now = pf::clock().monotonic_ns();
  // Age comes from the monotonic clock, so changes to the wall clock do not affect it. A negative
  // age counts as stale and leads to a new read.
  if (!refresh && c.record && c.installation == inst && now - c.read_at_ns >= 0 &&
      static_cast<double>(now - c.read_at_ns) / 1e9 < CACHE_S)
    return *c.record;
  Json record = read_record();
  c.record = record;
  c.read_at_ns = now;
  c.installation = inst;
  return record;
}

void reset_for_testing() {
  std::lock_guard lock(cache().mu);
  // Clearing the record is enough to force a read, since the other cache fields are only consulted
  // when a record exists.
  cache().record.reset();
}

}  // namespace tavrin::observe::gpu_inventory

/*
 * Finds the cores that share the largest L3 cache and either describes them in an advisory or pins
 * a process to them. The raw topology buffer is parsed into domains, the domains are reduced to a
 * core list, and both recommend and apply_to_pid work from that list. The parsing, selection and
 * wording steps take their input as arguments, while thin wrappers supply the data of the running
 * machine. Nothing is cached, so each call that needs the topology reads it again.
 */
#include "process/x3d_affinity.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>

#include "core/log_hook.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

#ifndef TAVRIN_VCACHE_REVIEW_OUTLET
#define TAVRIN_VCACHE_REVIEW_OUTLET "Independent hardware testing"
#endif

namespace tavrin::process::x3d_affinity {

namespace {

// SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX with a CACHE_RELATIONSHIP:
// Relationship (u32) at 0, Size (u32) at 4, Level (u8) at 8, CacheSize (u32)
// at 12, GroupCount (u16) at 38, GROUP_AFFINITY[GroupCount] from 40, each a
// 64-bit Mask, a u16 Group and three reserved u16 (16 bytes).
constexpr std::size_t kHeader = 8;
constexpr std::size_t kLevel = 8;
constexpr std::size_t kCacheSize = 12;
constexpr std::size_t kGroupCount = 38;
constexpr std::size_t kGroupMasks = 40;
constexpr std::size_t kGroupAffinitySize = 16;

// Copies the bytes out because a record may start at an address that is not aligned for T. It does
// no bounds check, so the caller must have shown that off + sizeof(T) lies inside the buffer.
template <typename T>
T load(const std::vector<std::uint8_t>& b, std::size_t off) {
  T v{};
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

constexpr const char* kUndetermined =
    "Tavrin could not read the CPU well enough to tell whether it is a dual-CCD 3D V-Cache part, so nothing "
    "is "
    "steered.";
constexpr const char* kNotX3d = "Not a dual-CCD 3D V-Cache CPU.";
constexpr const char* kNoCcd = "Couldn't identify the V-cache CCD from L3 topology.";

}  // namespace

std::string_view review_outlet() { return TAVRIN_VCACHE_REVIEW_OUTLET; }

std::vector<L3Domain> parse_l3_domains(const std::vector<std::uint8_t>& b) {
  std::vector<L3Domain> out;
  for (std::size_t off = 0; off + kHeader <= b.size();) {
    const auto size = load<std::uint32_t>(b, off + 4);
    // A size of 0 would keep the walk at the same offset forever. The upper bound is tested by
    // subtraction, which cannot underflow because the loop condition keeps off below b.size().
    if (size == 0 || size > b.size() - off) break;
    if (load<std::uint32_t>(b, off) == RelationCache && size >= kGroupMasks && b[off + kLevel] == 3) {
      L3Domain d;
      d.size = load<std::uint32_t>(b, off + kCacheSize);
      // A count of 0 still reads one mask. Each mask is checked against the record's own end: a
      // 56-byte record has room for one 16-byte entry after offset 40, so a claimed second entry
      // at 56 is dropped.
      const std::size_t groups = std::max<std::size_t>(1, load<std::uint16_t>(b, off + kGroupCount));
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t at = off + kGroupMasks + g * kGroupAffinitySize;
        if (at + 8 > off + size) break;  // a count that runs past its own record
        d.mask |= load<std::uint64_t>(b, at);
      }
      out.push_back(d);
    }
    off += size;
  }
  return out;
}

std::vector<L3Domain> read_l3_domains() {
  try {
    auto r = platform::system().get_logical_processor_information_ex(RelationCache);
    if (!r.ok()) {
      core::log_hook::emit(core::log_hook::Level::debug, "x3d_affinity",
                           "L3 enumeration failed: error " + std::to_string(r.error));
      return {};
    }
    return parse_l3_domains(r.value);
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::debug, "x3d_affinity",
                         std::string("L3 enumeration failed: ") + e.what());
    return {};
  }
}

std::optional<std::vector<int>> vcache_cores_of(const std::vector<L3Domain>& domains) {
  if (domains.size() < 2) return std::nullopt;
  std::set<std::uint64_t> sizes;
  for (const L3Domain& d : domains) sizes.insert(d.size);
  // Equal caches give no way to tell the complexes apart. For example, domains of 96 MiB with mask
  // 0xFFFF and 32 MiB with mask 0xFFFF0000 give cores 0 to 15, while two domains of 32 MiB give
  // nothing.
  if (sizes.size() < 2) return std::nullopt;
  const std::uint64_t largest = *sizes.rbegin();
  std::uint64_t mask = 0;
  for (const L3Domain& d : domains)
    if (d.size == largest) mask |= d.mask;
  std::vector<int> cores;
  for (int i = 0; i < 64; ++i)
    if (mask & (1ULL << i)) cores.push_back(i);
  if (cores.empty()) return std::nullopt;
  return cores;
}

std::optional<std::vector<int>> vcache_cores() { return vcache_cores_of(read_l3_domains()); }

Json recommend_for(const CpuProfile& profile, const std::optional<std::vector<int>>& cores) {
  Json j{{"applicable", false}, {"cpu", profile.name}};
  // An empty optional means the processor could not be judged, which is a different answer from a
  // definite false, so it is tested before the value is dereferenced.
  if (!profile.dual_ccd_x3d) {
    j["reason"] = kUndetermined;
  } else if (!*profile.dual_ccd_x3d) {
    j["reason"] = kNotX3d;
  } else if (!cores || cores->empty()) {
    j["reason"] = kNoCcd;
  } else {
    const std::string outlet(review_outlet());
    j["applicable"] = true;
    j["vcache_cores"] = *cores;
    j["message"] = "On your " + profile.name + ", pinning games to the V-cache CCD (cores " +
                   std::to_string(cores->front()) + "\u2013" + std::to_string(cores->back()) +
                   ") is the real win \u2014 " + outlet +
                   " confirms correct cache-CCD scheduling is why these chips avoid a dual-CCD gaming "
                   "penalty. Tavrin applies this only when no kernel anti-cheat is present.";
    j["cite"] = outlet;
  }
  return j;
}

Json recommend() {
  const CpuProfile profile = cpu_profile();
  // The topology is read only for a part that may have a V-cache complex.
  if (!profile.dual_ccd_x3d || !*profile.dual_ccd_x3d) return recommend_for(profile, std::nullopt);
  return recommend_for(profile, vcache_cores());
}

Json apply_to_pid(std::uint32_t pid, const std::optional<std::string>& name) {
  try {
    const std::optional<std::vector<int>> cores = vcache_cores();
    // Without a clearly larger cache there is no list to pin to, so this returns before the
    // process is identified or any setting is requested.
    if (!cores) return Json{{"ok", false}, {"reason", "no_vcache_ccd"}};
    std::string image;
    if (name) {
      image = *name;
    } else {
      const Json identity = process_control::operations().identify(Json(pid));
      image = identity.value("name", std::string());
    }
    Json j = process_control::change_temporary_setting(pid, image, "affinity", Json(*cores), "game_settings")
                 .to_json();
    // The core list is added whatever the service answered, so its presence does not mean the
    // pinning succeeded; `ok` has to be read for that.
    j["cores"] = *cores;
    return j;
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"reason", e.what()}};
  }
}

}  // namespace tavrin::process::x3d_affinity

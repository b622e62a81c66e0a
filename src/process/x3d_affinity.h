// Steering a game onto the V-cache core complex of a dual-CCD 3D V-Cache
// processor. One core complex carries the stacked L3 cache, the other is the
// plain, higher-clocked one; which is which is read from the L3 cache topology
// (the domain with the largest cache covers the V-cache cores), never from
// core numbering. The advisory is read only; applying it is an owned,
// temporary affinity through the process-control service, which admits the
// exact target on its held handle, keeps the durable prior value and puts it
// back when game mode's temporary settings are restored.
//
// Indices run from 0 to 63: the group masks of an L3 record are folded into
// one 64-bit mask, and a machine with more than one processor group is
// refused by the process-control service before any write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "observe/cpu_topology.h"

namespace tavrin::process::x3d_affinity {

using core::Json;

// The processor profile, as game mode reaches it through this module.
using observe::cpu_topology::cpu_profile;
using observe::cpu_topology::CpuProfile;

// The processor relationship asked for; level 3 is the only cache level used.
inline constexpr std::uint32_t RelationCache = 2;

// The cited hardware review outlet (a build setting), in the advisory's
// message and its `cite`.
std::string_view review_outlet();

// One L3 cache domain: its size in bytes and the processors it covers.
struct L3Domain {
  std::uint64_t size = 0;
  std::uint64_t mask = 0;
  bool operator==(const L3Domain&) const = default;
};

// The level-3 records of a GetLogicalProcessorInformationEx(RelationCache)
// buffer, walked by each record's Size from offset 0 while inside the buffer;
// a Size of 0, or one running past the end, ends the walk. The masks of the
// first max(1, GroupCount) group affinities are OR-ed together.
std::vector<L3Domain> parse_l3_domains(const std::vector<std::uint8_t>& buffer);

// The L3 domains of this machine; none when the call fails (logged at debug).
std::vector<L3Domain> read_l3_domains();

// The V-cache processors of these domains, ascending: the OR of the masks of
// every domain at the largest size, provided there are at least two domains
// and at least two distinct sizes; nothing otherwise (or for an empty mask).
std::optional<std::vector<int>> vcache_cores_of(const std::vector<L3Domain>& domains);

// The logical processors of the V-cache complex of this machine, or nothing.
std::optional<std::vector<int>> vcache_cores();

// The advisory: {"applicable", "cpu", then "reason"} when not applicable, or
// {"applicable": true, "cpu", "vcache_cores", "message", "cite"}.
Json recommend();
// The same for a given profile and cores (no machine access).
Json recommend_for(const CpuProfile& profile, const std::optional<std::vector<int>>& cores);

// Pins one process to the V-cache cores as game mode's temporary setting
// "affinity" (owner "game_settings"): the service's answer with "cores"
// added, or {"ok": false, "reason"} ("no_vcache_ccd", or the error's text).
// `name` absent: the image name read from the pid. Never throws.
Json apply_to_pid(std::uint32_t pid, const std::optional<std::string>& name = std::nullopt);

}  // namespace tavrin::process::x3d_affinity

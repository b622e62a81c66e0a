// Internal to the sim's kernel objects: how an object's descriptor is assigned,
// kept in the object table, and checked when a handle is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kernel_objects_caller.h"
#include "tavrin/platform/security.h"

namespace tavrin::platform::sim::kobj_access {

// Generic rights of events (the mutant mapping is in security.h).
inline constexpr GenericMapping event_generic_mapping{0x00020001, 0x00020002, 0x00120000,
                                                      rights::event_all_access};

using Caller = KernelCaller;

// The descriptor a new object gets from the creator's `given` one (nullptr: none)
// and its token: a missing owner or DACL comes from the token (full access for
// the owner and SYSTEM), generic rights are mapped to the type's specific ones
// in every ACE that is not inherit-only, and the SACL is not kept. Answers 1338
// for a malformed descriptor and 1307 for an owner the token may not assign.
WinError assign(const SecurityDescriptor* given, const Caller& who, const GenericMapping& mapping,
                SecurityDescriptor& out);

// AccessCheck of `desired` (already mapped) against `sd` for `who`.
bool access_check(const SecurityDescriptor& sd, const Caller& who, std::uint32_t desired);

// The descriptor as the object table keeps it, and back.
nlohmann::json to_json(const SecurityDescriptor& sd);
std::optional<SecurityDescriptor> from_json(const nlohmann::json& j);

// GetSecurityInfo: only the parts selected by `info`.
SecurityDescriptor select(const SecurityDescriptor& sd, std::uint32_t info);

}  // namespace tavrin::platform::sim::kobj_access

// Internal to the sim's kernel objects: the security descriptor of an object in
// the SDDL forms the system uses, the generic-right mapping of mutexes and events
// and the access check the object manager makes when a handle is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::sim::kobj_sd {

struct Ace {
  std::uint8_t type = 0;   // 0 allow, 1 deny, 5/6 object allow/deny, others unsupported
  std::uint8_t flags = 0;  // OI 0x1, CI 0x2, NP 0x4, IO 0x8, ID 0x10
  std::uint32_t mask = 0;
  std::string sid;  // string form, "S-1-5-18"
};

struct Descriptor {
  std::string owner;  // empty when absent
  std::string group;
  bool has_dacl = false;  // false: a NULL DACL, which grants everyone everything
  bool dacl_protected = false;
  bool dacl_auto_inherited = false;
  std::vector<Ace> dacl;
};

// Generic rights mapping of an object type (GENERIC_MAPPING).
struct GenericMapping {
  std::uint32_t read, write, execute, all;
};
extern const GenericMapping mutex_mapping;
extern const GenericMapping event_mapping;

// ConvertStringSecurityDescriptorToSecurityDescriptor (revision 1); nullopt when
// the text is not a valid descriptor.
std::optional<Descriptor> parse(std::string_view sddl);

// ConvertSecurityDescriptorToStringSecurityDescriptor of the parts in `info`
// (1 owner, 2 group, 4 DACL); well-known SIDs come out as their aliases.
std::string format(const Descriptor& sd, std::uint32_t info);

// Replaces generic rights with the type's specific rights in every ACE that is
// not inherit-only, as the kernel does when it assigns a new object's descriptor.
void map_generic(Descriptor& sd, const GenericMapping& m);
std::uint32_t map_access(std::uint32_t access, const GenericMapping& m);

// The caller's token as far as an access check needs it.
struct Caller {
  std::string user_sid;
  bool elevated = false;
};

// AccessCheck of `desired` (already mapped) against `sd` for `who`: true when
// every requested right is granted.
bool access_check(const Descriptor& sd, const Caller& who, std::uint32_t desired);

}  // namespace tavrin::platform::sim::kobj_sd

// Security descriptors as values: SIDs, ACEs, DACLs, owner and group, and the
// SDDL text form. The same on every backend: the win32 backend converts these
// to and from the self-relative binary form at its boundary; files, kernel
// objects, registry keys and services take and answer them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

// SIDs are kept in their canonical string form, "S-1-5-18" (compare with
// sid_equal); tokens.h holds the binary form and the conversions between them.

namespace sid {
inline constexpr const char* everyone = "S-1-1-0";                     // WD
inline constexpr const char* creator_owner = "S-1-3-0";                // CO
inline constexpr const char* creator_group = "S-1-3-1";                // CG
inline constexpr const char* owner_rights = "S-1-3-4";                 // OW
inline constexpr const char* interactive = "S-1-5-4";                  // IU
inline constexpr const char* authenticated_users = "S-1-5-11";         // AU
inline constexpr const char* local_system = "S-1-5-18";                // SY
inline constexpr const char* local_service = "S-1-5-19";               // LS
inline constexpr const char* network_service = "S-1-5-20";             // NS
inline constexpr const char* builtin_administrators = "S-1-5-32-544";  // BA
inline constexpr const char* builtin_users = "S-1-5-32-545";           // BU
inline constexpr const char* trusted_installer =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";  // no SDDL alias
}  // namespace sid

// ConvertStringSidToSidW and back: accepts "S-1-..." (any case; the identifier
// authority in decimal or 0x hex) and the two-letter SDDL aliases ("SY", "BA",
// ...). Answers the canonical string, or 1337 (invalid SID).
Result<std::string> sid_from_string(std::string_view text);
// True when `s` is a well-formed canonical SID (IsValidSid).
bool sid_valid(std::string_view s);
// EqualSid on the string forms (the leading "S" compared ignoring case).
bool sid_equal(std::string_view a, std::string_view b);
// Whether `s` equals one of `canonical`, SIDs each in the form sid_from_string
// answers: sid_equal against each, with `s` read once.
bool sid_in(std::string_view s, std::span<const std::string> canonical);
// The SDDL alias of a well-known SID ("SY" for S-1-5-18), "" when it has none.
std::string sid_alias(std::string_view s);

// ACE types (ACE_HEADER.AceType).
namespace ace_type {
inline constexpr std::uint8_t access_allowed = 0;             // "A"
inline constexpr std::uint8_t access_denied = 1;              // "D"
inline constexpr std::uint8_t system_audit = 2;               // "AU"
inline constexpr std::uint8_t system_alarm = 3;               // "AL"
inline constexpr std::uint8_t access_allowed_object = 5;      // "OA"
inline constexpr std::uint8_t access_denied_object = 6;       // "OD"
inline constexpr std::uint8_t access_allowed_callback = 9;    // "XA" (no SDDL parse here)
inline constexpr std::uint8_t access_denied_callback = 10;    // "XD" (no SDDL parse here)
inline constexpr std::uint8_t system_mandatory_label = 0x11;  // "ML"
}  // namespace ace_type

// ACE flags (ACE_HEADER.AceFlags).
namespace ace_flag {
inline constexpr std::uint8_t object_inherit = 0x01;        // "OI"
inline constexpr std::uint8_t container_inherit = 0x02;     // "CI"
inline constexpr std::uint8_t no_propagate_inherit = 0x04;  // "NP"
inline constexpr std::uint8_t inherit_only = 0x08;          // "IO"
inline constexpr std::uint8_t inherited = 0x10;             // "ID"
inline constexpr std::uint8_t successful_access = 0x40;     // "SA"
inline constexpr std::uint8_t failed_access = 0x80;         // "FA"
}  // namespace ace_flag

// Access rights, with the SDDL tokens that name them.
namespace rights {
inline constexpr std::uint32_t generic_read = 0x80000000;     // "GR"
inline constexpr std::uint32_t generic_write = 0x40000000;    // "GW"
inline constexpr std::uint32_t generic_execute = 0x20000000;  // "GX"
inline constexpr std::uint32_t generic_all = 0x10000000;      // "GA"
inline constexpr std::uint32_t maximum_allowed = 0x02000000;
inline constexpr std::uint32_t access_system_security = 0x01000000;
inline constexpr std::uint32_t synchronize = 0x00100000;
inline constexpr std::uint32_t write_owner = 0x00080000;   // "WO"
inline constexpr std::uint32_t write_dac = 0x00040000;     // "WD"
inline constexpr std::uint32_t read_control = 0x00020000;  // "RC"
inline constexpr std::uint32_t delete_ = 0x00010000;       // "SD"
inline constexpr std::uint32_t standard_rights_required = 0x000F0000;

inline constexpr std::uint32_t file_read_data = 0x0001;    // also FILE_LIST_DIRECTORY
inline constexpr std::uint32_t file_write_data = 0x0002;   // also FILE_ADD_FILE
inline constexpr std::uint32_t file_append_data = 0x0004;  // also FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t file_read_ea = 0x0008;
inline constexpr std::uint32_t file_write_ea = 0x0010;
inline constexpr std::uint32_t file_execute = 0x0020;  // also FILE_TRAVERSE
inline constexpr std::uint32_t file_delete_child = 0x0040;
inline constexpr std::uint32_t file_read_attributes = 0x0080;
inline constexpr std::uint32_t file_write_attributes = 0x0100;

inline constexpr std::uint32_t file_all_access = 0x001F01FF;       // "FA"
inline constexpr std::uint32_t file_generic_read = 0x00120089;     // "FR"
inline constexpr std::uint32_t file_generic_write = 0x00120116;    // "FW"
inline constexpr std::uint32_t file_generic_execute = 0x001200A0;  // "FX"

inline constexpr std::uint32_t key_all_access = 0x000F003F;  // "KA"
inline constexpr std::uint32_t key_read = 0x00020019;        // "KR"
inline constexpr std::uint32_t key_write = 0x00020006;       // "KW"
inline constexpr std::uint32_t key_execute = 0x00020019;     // "KX" (same bits as KR)

inline constexpr std::uint32_t mutant_all_access = 0x001F0001;
inline constexpr std::uint32_t event_all_access = 0x001F0003;
}  // namespace rights

// GENERIC_MAPPING: what each generic right stands for on one object type.
struct GenericMapping {
  std::uint32_t read = 0;
  std::uint32_t write = 0;
  std::uint32_t execute = 0;
  std::uint32_t all = 0;
};
inline constexpr GenericMapping file_generic_mapping{rights::file_generic_read, rights::file_generic_write,
                                                     rights::file_generic_execute, rights::file_all_access};
inline constexpr GenericMapping mutant_generic_mapping{0x00020001, 0x00020000, 0x00120000,
                                                       rights::mutant_all_access};

// MapGenericMask: replaces the generic bits of `mask` by the rights they stand for.
std::uint32_t map_generic_mask(std::uint32_t mask, const GenericMapping& mapping);

// One ACE. Object ACEs (types 5, 6) carry their GUIDs as text ("" = absent).
struct Ace {
  std::uint8_t type = ace_type::access_allowed;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
  std::string object_type;
  std::string inherited_object_type;

  friend bool operator==(const Ace&, const Ace&) = default;
};

// SECURITY_DESCRIPTOR_CONTROL bits that matter here.
namespace sd_control {
inline constexpr std::uint16_t dacl_present = 0x0004;
inline constexpr std::uint16_t sacl_present = 0x0010;
inline constexpr std::uint16_t dacl_auto_inherit_req = 0x0100;
inline constexpr std::uint16_t sacl_auto_inherit_req = 0x0200;
inline constexpr std::uint16_t dacl_auto_inherited = 0x0400;
inline constexpr std::uint16_t sacl_auto_inherited = 0x0800;
inline constexpr std::uint16_t dacl_protected = 0x1000;
inline constexpr std::uint16_t sacl_protected = 0x2000;
inline constexpr std::uint16_t self_relative = 0x8000;
}  // namespace sd_control

// A security descriptor. The DACL has three states, as in Windows: absent
// (`dacl_present` false), NULL (present with `dacl_null`: no access checks at
// all, everyone may do anything) and a list of ACEs (an empty list grants
// nothing). The SACL follows the same shape.
struct SecurityDescriptor {
  std::string owner;  // "" = no owner
  std::string group;  // "" = no group
  bool dacl_present = false;
  bool dacl_null = false;
  std::vector<Ace> dacl;
  bool sacl_present = false;
  bool sacl_null = false;
  std::vector<Ace> sacl;
  std::uint16_t control = 0;  // protected / auto-inherit bits; present bits follow the fields

  // GetSecurityDescriptorControl: `control` with the present bits filled in.
  std::uint16_t control_bits() const;
  bool dacl_protected() const { return (control & sd_control::dacl_protected) != 0; }

  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// ConvertStringSecurityDescriptorToSecurityDescriptorW with SDDL_REVISION_1.
// Understands "O:", "G:", "D:" and "S:" with the flags "P", "AI", "AR" and
// "NO_ACCESS_CONTROL", ACE types A, D, OA, OD, AU, AL, ML, flag and right tokens
// or hex/decimal masks, SIDs as aliases or "S-1-...". Errors: 87 for an empty
// string, 1305 for a revision other than 1, 1337 for a SID that is neither,
// 1336 for a malformed ACE, 1338 for any other malformed text.
Result<SecurityDescriptor> sddl_to_security_descriptor(std::string_view sddl, std::uint32_t revision = 1);

// What a formatted descriptor includes (SECURITY_INFORMATION bits).
namespace security_info {
inline constexpr std::uint32_t owner = 0x1;
inline constexpr std::uint32_t group = 0x2;
inline constexpr std::uint32_t dacl = 0x4;
inline constexpr std::uint32_t sacl = 0x8;
inline constexpr std::uint32_t all = 0xF;
}  // namespace security_info

// ConvertSecurityDescriptorToStringSecurityDescriptorW: SIDs with an alias are
// written as the alias, masks as one composite token (FA, FR, FW, FX, KA, KR,
// KW) when they equal one, else as the single-right tokens when they cover
// every bit, else as "0x" lower-case hex. Sections not selected by `info`, and
// absent ones, are left out. Types without an SDDL form here are written as hex
// numbers, so the text is for reading, not always for parsing back.
std::string security_descriptor_to_sddl(const SecurityDescriptor& sd,
                                        std::uint32_t info = security_info::all);

// The SDDL text of one access mask ("FA", "GRGX", "0x1200a9").
std::string mask_to_sddl(std::uint32_t mask);

}  // namespace tavrin::platform

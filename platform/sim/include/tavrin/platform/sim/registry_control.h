// Control of the simulated registry for tests and other sim code: fault
// injection, a simulated restart, and reads and writes that bypass access
// rules (what another program or the machine itself does). Everything is kept
// in the sim root's state, so it holds across processes on that root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/registry.h"

namespace tavrin::platform::sim {

enum class RegFaultOp {
  open_read,   // opening/creating the key with any read right fails with `code`
  open_write,  // opening/creating the key with any write right (or deleting it) fails with `code`
  query,       // RegQueryValueExW of the value fails with `code`
  set,         // RegSetValueExW / RegDeleteValueW of the value fails with `code`
  enumerate,   // RegEnumKeyExW / RegEnumValueW at index >= `from_index` fail with `code`
  substitute,  // a write succeeds but `type` and/or `data` land instead of what was written
  vanish,      // a write succeeds but the value is gone afterwards
  remove_key,  // the key (and its subtree) is removed right after a call that touched it
};

struct RegFault {
  RegFaultOp op = RegFaultOp::query;
  RootKey root = RootKey::local_machine;
  std::string path;                  // key below `root`
  std::optional<std::string> value;  // value name; nullopt = every value of the key
  std::uint32_t view = 0;            // reg::key_wow64_32key to aim at the 32-bit view
  WinError code = err::access_denied;
  std::optional<std::uint32_t> type;              // substitute
  std::optional<std::vector<std::uint8_t>> data;  // substitute
  std::uint32_t from_index = 0;                   // enumerate
  // Dormant until a write to the target succeeds: "the read-back is denied",
  // "the key vanished after the write".
  bool after_set = false;
  int times = -1;  // strikes before it is spent; -1 = every time
};

class RegistryControl {
 public:
  explicit RegistryControl(std::string sim_root);

  void inject(const RegFault& f);
  void clear_faults();

  // A restart of the machine as the registry sees it: volatile keys vanish.
  // Answers the new boot number (the first boot is 1).
  std::uint64_t restart();
  std::uint64_t boot_count() const;

  // Reads and writes as the machine itself would: no access rules, no faults.
  std::optional<RegValue> peek(RootKey root, const std::string& path, const std::string& name,
                               std::uint32_t view = 0) const;
  bool key_exists(RootKey root, const std::string& path, std::uint32_t view = 0) const;
  bool key_is_volatile(RootKey root, const std::string& path) const;
  void poke(RootKey root, const std::string& path, const std::string& name, const RegValue& v,
            std::uint32_t view = 0);
  void erase_value(RootKey root, const std::string& path, const std::string& name, std::uint32_t view = 0);
  void remove_key(RootKey root, const std::string& path, std::uint32_t view = 0);
  // Gives the key a descriptor of its own (SDDL); nullopt makes it inherit again.
  void set_key_security(RootKey root, const std::string& path, const std::optional<std::string>& sddl);

  // The elevation of the processes on this root: the Tokens facility's session
  // (the same as sim::set_elevated of session_control.h).
  void set_elevated(bool elevated);

  // Whether the registry's state file holds exactly the text of the document
  // this process keeps for it (the registry writes only the keys a change
  // touched again, and copies every other key's text).
  bool file_matches_kept_for_testing() const;

 private:
  std::string root_;
};

}  // namespace tavrin::platform::sim

// The input latency module ("input" in ALL_MODULES): mouse, keyboard and
// multimedia-scheduler settings in the registry, and the session's live mouse
// acceleration through SystemParametersInfoW. Each change is an owned change
// of the journal owner "input", made only after its prior was saved and
// proven by reading it back; the journal is the only source of restores. No
// latency figure is ever claimed.
//
// Besides the journal, apply keeps a first-wins capture of every prior value
// in "input_lag_captures.json" in the data folder and refuses to run while
// that file is damaged; nothing replays it (the recovery review lists it).
// No state in memory and no lock of its own: the journal's lock serialises
// each record-and-write and each restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/module.h"
#include "core/registry_value.h"
#include "optimize/value_read.h"
#include "tavrin/platform/desktop.h"

namespace tavrin::optimize::input_lag {

using core::Json;
using platform::MouseParameters;

inline constexpr const char* kOwner = "input";
inline constexpr const char* kModuleKey = "input";
inline constexpr const char* CAPTURE_FILE = "input_lag_captures.json";
inline constexpr const char* SPI_CAPTURE_KEY = "SPI\\mouse_parameters";
inline constexpr const char* MOUSE_ROW = "mouse_accel_spi";
// The journal key of the pointer shadow row's UserPreferencesMask, a value the
// OS tweaks' visual effects write too: one of the two owners holds it at a time.
inline constexpr const char* kPointerShadowMaskKey = "pointer_shadow:0";

inline constexpr int QUEUE_WINDOWS_DEFAULT = 100;
inline constexpr int QUEUE_TARGET_DEFAULT = 50;
inline constexpr int QUEUE_SIZE_MIN = 16;
inline constexpr int QUEUE_SIZE_MAX = 512;
inline constexpr int MOUSE_PARAM_COUNT = 3;
inline constexpr MouseParameters MOUSE_ACCEL_OFF = {0, 0, 0};
inline constexpr MouseParameters MOUSE_ACCEL_WINDOWS_DEFAULT = {6, 10, 1};  // for reference only

inline constexpr bool TIMER_RESOLUTION_OFFERED = false;
inline constexpr const char* TIMER_RESOLUTION_NOTE =
    "Timer resolution is not offered here: Windows now scopes timer resolution per-process, so a global "
    "setting "
    "cannot be verified to help. Games that need a fast timer already request one for themselves.";

struct RegTarget {
  platform::RootKey hive = platform::RootKey::current_user;
  std::string path;
  std::string name;
  core::RegistryValue target;  // the queue rows' is the default size; apply writes the requested one
  std::uint32_t type = 0;
  core::RegistryValue windows_default;  // for reference only; nothing writes it
};

struct RegRow {
  std::string id;
  std::string table_label;
  std::string apply_label;
  std::string settings_key;
  bool on_by_default = true;
  std::vector<RegTarget> targets;
  bool reboot = false;
};

// _REG_ROWS, in order: raw_mouse, keyboard_latency, mmcss, pointer_shadow,
// kbd_queue, mouse_queue.
const std::vector<RegRow>& reg_rows();
// ROW_IDS, the restorable rows in display order.
const std::vector<std::string>& row_ids();

struct MouseRead {
  std::optional<MouseParameters> triple;
  std::string reason;  // when unreadable
};
// SPI_GETMOUSE.
MouseRead get_mouse_parameters();

struct MouseSet {
  bool ok = false;
  std::string reason;
  std::optional<MouseParameters> observed;
};
// SPI_SETMOUSE with `values` (exactly three whole numbers), persisting (flags
// SPIF_UPDATEINIFILE | SPIF_SENDCHANGE) or for this session only (flags 0),
// then reads back: only an equal triple is a success.
MouseSet set_mouse_parameters(const Json& values, bool persist = true);

// A registry value's three states; the key is opened for query only.
inline value_read::ValueRead read_registry_state(platform::RootKey hive, const std::string& path,
                                                 const std::string& name) {
  return value_read::read(hive, path, name);
}

struct Captures {
  std::optional<Json> rows;  // row id -> capture entries; nullopt when the store is damaged
  std::string reason;
};
// A missing file is an empty store.
Captures load_captures();
std::string capture_path();

// Journal key ("raw_mouse:0" ...) -> target, for every registry target; built once.
const core::change_journal::RegistryCatalog& owned_catalog();
// The registry resources plus "mouse_accel_spi", as the owner builds them.
core::change_journal::ResourceMap owned_resources();
// The owner of the module's journaled changes ("input"), over owned_resources();
// a restore's {"only": [row ids]} selects rows.
core::change_journal::ChangeOwner& owner();

class InputLagModule : public core::Module {
 public:
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;

  Json status() override;
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  // {"only": [row ids]} restores those rows; {"_operation": id} one operation's changes.
  core::StepReport restore(const Json& settings) override;
};

// Puts the one instance into ALL_MODULES under "input". Reads nothing.
void build_module();

}  // namespace tavrin::optimize::input_lag

// Facility: Wmi, COM apartments and WMI queries (CoInitializeEx,
// IWbemLocator::ConnectServer + IWbemServices::ExecQuery in WQL). Results carry
// HRESULTs. COM objects never leave the call that made them: a query answers
// plain rows, so nothing is released on another thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/platform/hresult.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

// COINIT values.
enum class Apartment : std::uint32_t {
  multithreaded = 0x0,    // COINIT_MULTITHREADED
  single_threaded = 0x2,  // COINIT_APARTMENTTHREADED (what CoInitialize asks for)
};

namespace hr {
inline constexpr HResult wbem_e_failed = 0x80041001;
inline constexpr HResult wbem_e_not_found = 0x80041002;
inline constexpr HResult wbem_e_invalid_namespace = 0x8004100E;
inline constexpr HResult wbem_e_invalid_class = 0x80041010;
inline constexpr HResult wbem_e_invalid_query = 0x80041017;
inline constexpr HResult wbem_e_timed_out = 0x80043001;
}  // namespace hr

// A property value as a VARIANT holds it: VT_NULL, VT_BOOL, integers, VT_R8, VT_BSTR
// (WMI hands 64-bit integers and dates over as strings), and a one-dimensional
// SAFEARRAY of integers (VT_ARRAY | VT_I4 ..., as WMI hands over uint8[] to
// uint32[] properties) as a list in the array's order. Arrays of other element
// types read as VT_NULL.
using WmiIntegers = std::vector<std::int64_t>;
using WmiValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, WmiIntegers>;

// One instance: its selected properties in the order of the SELECT list.
struct WmiRow {
  std::vector<std::pair<std::string, WmiValue>> properties;

  // The property named `name` (case-insensitive), or nullptr.
  const WmiValue* get(std::string_view name) const;
  // The text of a string property, or "" when absent or not text.
  std::string text(std::string_view name) const;
  // The entries of an integer-array property; empty when absent, null or not an
  // integer array.
  WmiIntegers integers(std::string_view name) const;
};

class Wmi {
 public:
  virtual ~Wmi() = default;

  // CoInitializeEx(nullptr, model) for the calling thread: s_ok the first time,
  // s_false when it already was in that model, rpc_e_changed_mode when it already
  // was in the other model (COM is usable then too), another failure when COM
  // cannot be used. CoUninitialize is never offered: an apartment stays for the
  // thread's life.
  [[nodiscard]] virtual HResult co_initialize_ex(Apartment model) = 0;

  // ConnectServer(wmi_namespace) + ExecQuery("WQL", wql) with a forward-only
  // enumerator, read to the end: co_e_notinitialized without COM on the thread,
  // wbem_e_invalid_namespace, wbem_e_invalid_class, wbem_e_invalid_query, or the
  // failure of the call. `wmi_namespace` is e.g. "ROOT\CIMV2".
  virtual Result<std::vector<WmiRow>> query(std::string_view wmi_namespace, std::string_view wql) = 0;
};

}  // namespace tavrin::platform

// Facility: Pdh, the Performance Data Helper library (pdh.dll) loaded by its
// absolute path (LoadLibraryExW of the full path, never a bare name through the
// DLL search order), and the five calls the counter layer binds from it:
// PdhOpenQueryW, PdhAddEnglishCounterW, PdhCollectQueryData,
// PdhGetFormattedCounterArrayW and PdhCloseQuery, plus kernel32's FormatMessageW
// with the loaded module as the message source. Every PDH call answers its
// PDH_STATUS as an unsigned 32-bit value (0 = success).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

using PdhStatus = std::uint32_t;

// The statuses and flags of the PDH headers that the backends answer with.
namespace pdh_codes {
inline constexpr PdhStatus cstatus_valid_data = 0x00000000;
inline constexpr PdhStatus cstatus_new_data = 0x00000001;
inline constexpr PdhStatus more_data = 0x800007D2;
inline constexpr PdhStatus cstatus_item_not_validated = 0x800007D3;
inline constexpr PdhStatus no_data = 0x800007D5;
inline constexpr PdhStatus cstatus_no_object = 0xC0000BB8;
inline constexpr PdhStatus cstatus_no_counter = 0xC0000BB9;
inline constexpr PdhStatus cstatus_invalid_data = 0xC0000BBA;
inline constexpr PdhStatus memory_allocation_failure = 0xC0000BBB;
inline constexpr PdhStatus invalid_handle = 0xC0000BBC;
inline constexpr PdhStatus invalid_argument = 0xC0000BBD;
inline constexpr PdhStatus cstatus_no_instance = 0x800007D1;
inline constexpr PdhStatus cstatus_no_countername = 0xC0000BBF;
inline constexpr PdhStatus cstatus_bad_countername = 0xC0000BC0;
inline constexpr PdhStatus invalid_path = 0xC0000BC4;
inline constexpr PdhStatus invalid_data = 0xC0000BC6;
inline constexpr PdhStatus access_denied = 0xC0000BDB;
inline constexpr PdhStatus not_implemented = 0xC0000BD3;

// PDH_FMT_* format flags.
inline constexpr std::uint32_t fmt_long = 0x00000100;
inline constexpr std::uint32_t fmt_double = 0x00000200;
inline constexpr std::uint32_t fmt_large = 0x00000400;
inline constexpr std::uint32_t fmt_nocap100 = 0x00008000;
}  // namespace pdh_codes

// PDH_FMT_COUNTERVALUE_ITEM_W as a 64-bit process receives it: PDH writes an
// array of these at the start of the caller's buffer, with the instance names
// (NUL-terminated UTF-16) after the array, each `name` pointing into the same
// buffer. The value member that counts is the one of the requested format.
struct PdhFmtCounterValueItem {
  const char16_t* name;
  std::uint32_t cstatus;
  union {
    std::int32_t long_value;
    double double_value;
    std::int64_t large_value;
  };
};
static_assert(sizeof(PdhFmtCounterValueItem) == 24, "PDH_FMT_COUNTERVALUE_ITEM_W layout");

// PDH_HQUERY / PDH_HCOUNTER: opaque values, 0 for none. A counter handle is
// owned by its query and becomes invalid when the query is closed.
using PdhHandle = std::uintptr_t;

// A loaded pdh.dll. Shared by whoever uses it; the module is unloaded
// (FreeLibrary) when the last holder lets go.
class PdhLibrary {
 public:
  virtual ~PdhLibrary() = default;

  // The absolute path the module was loaded from.
  virtual const std::string& path() const = 0;

  // PdhOpenQueryW(NULL, 0, &query): a query on the real-time data source.
  [[nodiscard]] virtual PdhStatus open_query(PdhHandle& query) = 0;

  // PdhAddEnglishCounterW(query, path, user_data, &counter): adds a counter by
  // its English path ("\Memory\Available MBytes", "\GPU Engine(*)\Utilization
  // Percentage"), whatever the display language. Missing pieces answer
  // PDH_CSTATUS_NO_OBJECT, _NO_COUNTER or _NO_INSTANCE; a malformed path
  // PDH_CSTATUS_BAD_COUNTERNAME. PDH_CSTATUS_ITEM_NOT_VALIDATED counts as added.
  [[nodiscard]] virtual PdhStatus add_english_counter(PdhHandle query, std::string_view path,
                                                      std::uintptr_t user_data, PdhHandle& counter) = 0;

  // PdhCollectQueryData(query): one sample of every counter of the query. Rate
  // counters need two collects before they have a value.
  [[nodiscard]] virtual PdhStatus collect_query_data(PdhHandle query) = 0;

  // PdhGetFormattedCounterArrayW(counter, format, &buffer_size, &item_count,
  // buffer): the counter's instances of the last collect, formatted as
  // `format` (PDH_FMT_DOUBLE, PDH_FMT_LARGE, PDH_FMT_LONG, optionally with
  // PDH_FMT_NOCAP100), written into `buffer` (PdhFmtCounterValueItem array,
  // names after it). When `buffer_size` is too small (0 with no buffer asks
  // for the size) it answers PDH_MORE_DATA with the size needed in
  // `buffer_size`. `buffer` must be 8-byte aligned.
  [[nodiscard]] virtual PdhStatus get_formatted_counter_array(PdhHandle counter, std::uint32_t format,
                                                              std::uint32_t& buffer_size,
                                                              std::uint32_t& item_count, void* buffer) = 0;

  // PdhCloseQuery(query): closes the query and every counter in it.
  virtual PdhStatus close_query(PdhHandle query) = 0;

  // FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
  // this module, message_id, language 0, a 512-character buffer): the module's
  // text for a status, as written (line ends kept). Fails with the error of
  // FormatMessageW (317 when the module has no such message).
  [[nodiscard]] virtual Result<std::string> format_message(std::uint32_t message_id) = 0;
};

class Pdh {
 public:
  virtual ~Pdh() = default;

  // LoadLibraryExW(path) of an absolute path ("C:\Windows\System32\pdh.dll")
  // with its dependencies from its own folder and System32, then GetProcAddress
  // of the five calls. 87 for a path that is not absolute, 126 when no module
  // is there, 193 when the file is not a loadable module, 127 when an export is
  // missing.
  [[nodiscard]] virtual Result<std::shared_ptr<PdhLibrary>> load_library(std::string_view absolute_path) = 0;
};

}  // namespace tavrin::platform

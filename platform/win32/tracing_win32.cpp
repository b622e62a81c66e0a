// Event tracing on Windows: advapi32's QueryAllTracesW and ControlTraceW,
// passed the caller's blocks as they are (the layout of tracing.h is checked
// against the SDK's structure below).
#include <windows.h>
// after windows.h, which they need
#include <evntrace.h>
#include <wmistr.h>

#include <cstddef>
#include <vector>

#include "tavrin/platform/tracing.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// Lists and controls event tracing sessions by handing the caller's byte blocks straight to
// Windows. Since the bytes are reinterpreted and not converted, these assertions stop the build if
// the offsets or control codes of tracing.h differ from the SDK's. The caller fills in the blocks
// and reads the results from them.
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == etw::properties_size);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, Wnode.BufferSize) == etw::wnode_buffer_size);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, Wnode.Flags) == etw::wnode_flags);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, BufferSize) == etw::buffer_size_kb);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileMode) == etw::log_file_mode);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileNameOffset) == etw::log_file_name_offset);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LoggerNameOffset) == etw::logger_name_offset);
static_assert(EVENT_TRACE_CONTROL_QUERY == etw::control_query &&
              EVENT_TRACE_CONTROL_STOP == etw::control_stop);

class Win32Tracing final : public EventTracing {
 public:
  WinError query_all_traces(std::span<std::uint8_t*> blocks, std::uint32_t& count) override {
    count = 0;
    ULONG n = 0;
    const ULONG status = QueryAllTracesW(reinterpret_cast<PEVENT_TRACE_PROPERTIES*>(blocks.data()),
                                         static_cast<ULONG>(blocks.size()), &n);
    // Set on failure as well: with more sessions than blocks, Windows reports an error and the
    // number of sessions.
    count = n;
    return status;
  }

  WinError control_trace(std::string_view session_name, std::span<std::uint8_t> properties,
                         std::uint32_t code) override {
    // Covers the fixed structure only; room for names behind it is up to the caller.
    if (properties.size() < etw::properties_size) return err::invalid_parameter;
    // A string_view need not be null-terminated, so the name is copied. With handle 0, the session
    // is found by this name.
    const std::wstring name = wide(std::string(session_name));
    return ControlTraceW(0, name.c_str(), reinterpret_cast<PEVENT_TRACE_PROPERTIES>(properties.data()), code);
  }
};

}  // namespace

std::unique_ptr<EventTracing> make_tracing() { return std::make_unique<Win32Tracing>(); }

}  // namespace tavrin::platform::win32

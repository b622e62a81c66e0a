// Facility: EventTracing, the ETW session controls of advapi32 the program
// uses on trace sessions by name: QueryAllTracesW (every running session) and
// ControlTraceW with a zero handle (query or stop one session). Property
// blocks are raw bytes in the Windows layout (EVENT_TRACE_PROPERTIES with its
// WNODE_HEADER first, the names as UTF-16LE at the offsets the block names),
// so whoever reads what a call wrote checks the bounds of a real buffer on
// every backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

namespace etw {

// EVENT_TRACE_PROPERTIES of a 64-bit process: its size and the offsets of the
// fields the program and the backends touch (each a little-endian ULONG).
inline constexpr std::size_t properties_size = 120;
inline constexpr std::size_t wnode_buffer_size = 0;       // Wnode.BufferSize: bytes of the whole block
inline constexpr std::size_t wnode_flags = 44;            // Wnode.Flags
inline constexpr std::size_t buffer_size_kb = 48;         // BufferSize: of each trace buffer, in KB
inline constexpr std::size_t log_file_mode = 64;          // LogFileMode
inline constexpr std::size_t log_file_name_offset = 112;  // LogFileNameOffset
inline constexpr std::size_t logger_name_offset = 116;    // LoggerNameOffset

inline constexpr std::uint32_t wnode_flag_traced_guid = 0x00020000;  // WNODE_FLAG_TRACED_GUID
inline constexpr std::uint32_t real_time_mode = 0x00000100;          // EVENT_TRACE_REAL_TIME_MODE

// ControlTraceW's control codes.
inline constexpr std::uint32_t control_query = 0;
inline constexpr std::uint32_t control_stop = 1;
inline constexpr std::uint32_t control_update = 2;
inline constexpr std::uint32_t control_flush = 3;

// ERROR_WMI_INSTANCE_NOT_FOUND: no session of that name runs.
inline constexpr WinError instance_not_found = 4201;

inline std::uint32_t get_u32(const std::uint8_t* block, std::size_t at) {
  return static_cast<std::uint32_t>(block[at]) | static_cast<std::uint32_t>(block[at + 1]) << 8 |
         static_cast<std::uint32_t>(block[at + 2]) << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
}
inline void put_u32(std::uint8_t* block, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A zeroed block of properties_size bytes followed by room for two names of
// `name_chars` WCHARs each (the logger name first, then the log file name),
// its size and both offsets filled in, as a caller prepares one.
inline std::vector<std::uint8_t> properties_block(std::uint32_t name_chars) {
  std::vector<std::uint8_t> b(properties_size + 4 * static_cast<std::size_t>(name_chars), 0);
  put_u32(b.data(), wnode_buffer_size, static_cast<std::uint32_t>(b.size()));
  put_u32(b.data(), logger_name_offset, static_cast<std::uint32_t>(properties_size));
  put_u32(b.data(), log_file_name_offset, static_cast<std::uint32_t>(properties_size + 2 * name_chars));
  return b;
}

}  // namespace etw

class EventTracing {
 public:
  virtual ~EventTracing() = default;

  // QueryAllTracesW(blocks.data(), blocks.size(), &count). The caller sets
  // each block's Wnode.BufferSize and both name offsets; the call fills the
  // block each pointer names with one running session, its name at
  // LoggerNameOffset, and answers in `count` how many sessions run, which may
  // exceed blocks.size(): then 234 (ERROR_MORE_DATA) with the first
  // blocks.size() filled. 5 when the caller may not list sessions. The call
  // may leave a pointer of the array changed; what it wrote is to be read only
  // within the block the caller supplied.
  virtual WinError query_all_traces(std::span<std::uint8_t*> blocks, std::uint32_t& count) = 0;

  // ControlTraceW(0, session_name, properties, code): etw::control_query
  // fills `properties` (prepared as above) with the running session of that
  // name; etw::control_stop stops it and fills its last figures. 4201 when no
  // session of that name runs, 5 when the caller may not control it.
  virtual WinError control_trace(std::string_view session_name, std::span<std::uint8_t> properties,
                                 std::uint32_t code) = 0;
};

}  // namespace tavrin::platform

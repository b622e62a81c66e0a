// Simulated EventTracing over the root's ETW session table (trace_store.h):
// every process on the root lists and stops the same sessions. Entries are
// written into the caller's blocks as Windows writes them, and the faults of
// the table's control bend an entry or a call the way a test asks.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim_context.h"
#include "tavrin/platform/tracing.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "trace_store.h"

namespace tavrin::platform::sim {

namespace {

using tracing_control::Malformation;

constexpr WinError kBadLength = 24;  // ERROR_BAD_LENGTH: a block smaller than the properties

// Where a foreign_pointer entry points: a block of the sim's own, never one
// the caller supplied.
alignas(8) std::uint8_t g_foreign_block[etw::properties_size + 256];

// Writes `text` as UTF-16LE with its terminator at `at`, cut to fit before
// `end` (the terminator always written when there is room for it).
void put_name(std::uint8_t* block, std::size_t at, std::size_t end, const std::string& text) {
  if (at + 2 > end || at % 2) return;
  std::vector<std::uint8_t> bytes = utf16::to_le_bytes(text, false);
  const std::size_t room = (end - at - 2) & ~std::size_t{1};
  if (bytes.size() > room) bytes.resize(room);
  if (!bytes.empty()) std::memcpy(block + at, bytes.data(), bytes.size());
  block[at + bytes.size()] = 0;
  block[at + bytes.size() + 1] = 0;
}

// The figures of one session, as the properties Windows answers for it. The
// block's size and its two offsets are the caller's and stay as they were.
WinError fill(std::uint8_t* block, const tracing_control::Session& s) {
  const std::uint32_t size = etw::get_u32(block, etw::wnode_buffer_size);
  if (size < etw::properties_size) return kBadLength;
  const std::uint32_t name_at = etw::get_u32(block, etw::logger_name_offset);
  const std::uint32_t file_at = etw::get_u32(block, etw::log_file_name_offset);
  std::memset(block + 4, 0, etw::properties_size - 4);
  etw::put_u32(block, etw::logger_name_offset, name_at);
  etw::put_u32(block, etw::log_file_name_offset, file_at);
  etw::put_u32(block, etw::wnode_flags, etw::wnode_flag_traced_guid);
  etw::put_u32(block, etw::buffer_size_kb, 64);
  etw::put_u32(block, etw::log_file_mode, s.log_file.empty() ? etw::real_time_mode : 0);
  // The two names end where the other begins, or at the end of the block.
  auto end_of = [&](std::uint32_t at, std::uint32_t other) {
    return other > at && other <= size ? other : size;
  };
  if (name_at >= etw::properties_size) put_name(block, name_at, end_of(name_at, file_at), s.name);
  if (file_at >= etw::properties_size) put_name(block, file_at, end_of(file_at, name_at), s.log_file);
  return err::success;
}

// Bends the entry just written into `block` as `m` asks.
void malform(std::uint8_t* block, Malformation m) {
  const std::uint32_t size = etw::get_u32(block, etw::wnode_buffer_size);
  const std::uint32_t name_at = etw::get_u32(block, etw::logger_name_offset);
  switch (m) {
    case Malformation::foreign_pointer:
      break;
    case Malformation::oversized:
      etw::put_u32(block, etw::wnode_buffer_size, size + 64);
      break;
    case Malformation::odd_name_offset:
      etw::put_u32(block, etw::logger_name_offset, name_at + 1);
      break;
    case Malformation::name_offset_past_end:
      etw::put_u32(block, etw::logger_name_offset, size);
      break;
    case Malformation::unterminated_name:
      for (std::size_t at = name_at; at + 1 < size; at += 2) {
        block[at] = 'A';
        block[at + 1] = 0;
      }
      break;
    case Malformation::empty_name:
      if (name_at + 2 <= size) block[name_at] = block[name_at + 1] = 0;
      break;
  }
}

class SimTracing final : public platform::EventTracing {
 public:
  explicit SimTracing(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  WinError query_all_traces(std::span<std::uint8_t*> blocks, std::uint32_t& count) override {
    count = 0;
    if (blocks.empty()) return err::invalid_parameter;
    for (std::uint8_t* b : blocks)
      if (!b) return err::invalid_parameter;
    const tracing_control::Faults faults = load_trace_faults(*ctx_);
    if (faults.deny_listing) return err::access_denied;
    std::vector<tracing_control::Session> all = load_trace_sessions(*ctx_);
    for (std::uint32_t i = 1; i <= faults.extra_sessions; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "SimTrace_%04u", i);
      all.push_back({name, "", 0});
    }
    count = static_cast<std::uint32_t>(all.size());
    const std::size_t filled = std::min(all.size(), blocks.size());
    for (std::size_t i = 0; i < filled; ++i) {
      auto bent = faults.malformed.find(static_cast<std::uint32_t>(i));
      std::uint8_t* block = blocks[i];
      if (bent != faults.malformed.end() && bent->second == Malformation::foreign_pointer) {
        block = g_foreign_block;
        etw::put_u32(block, etw::wnode_buffer_size, static_cast<std::uint32_t>(sizeof g_foreign_block));
        etw::put_u32(block, etw::logger_name_offset, static_cast<std::uint32_t>(etw::properties_size));
        etw::put_u32(block, etw::log_file_name_offset, 0);
        blocks[i] = block;
      }
      if (WinError e = fill(block, all[i])) {
        count = 0;
        return e;
      }
      if (bent != faults.malformed.end()) malform(block, bent->second);
    }
    return all.size() > blocks.size() ? err::more_data : err::success;
  }

  WinError control_trace(std::string_view session_name, std::span<std::uint8_t> properties,
                         std::uint32_t code) override {
    if (properties.size() < etw::properties_size ||
        etw::get_u32(properties.data(), etw::wnode_buffer_size) > properties.size())
      return err::invalid_parameter;
    if (code > etw::control_flush) return err::invalid_parameter;
    const std::vector<tracing_control::Session> all = load_trace_sessions(*ctx_);
    const auto found = std::find_if(all.begin(), all.end(), [&](const tracing_control::Session& s) {
      return winpath::iequals(s.name, session_name);
    });
    if (found == all.end()) return etw::instance_not_found;
    if (code == etw::control_stop) {
      const tracing_control::Faults faults = load_trace_faults(*ctx_);
      if (faults.deny_stop) return err::access_denied;
      if (faults.stop_status) return faults.stop_status;
    }
    if (WinError e = fill(properties.data(), *found)) return e;
    if (code == etw::control_stop) return stop_trace_session(*ctx_, found->name);
    return err::success;
  }

 private:
  std::shared_ptr<SimContext> ctx_;
};

}  // namespace

std::unique_ptr<platform::EventTracing> make_tracing(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimTracing>(std::move(ctx));
}

}  // namespace tavrin::platform::sim

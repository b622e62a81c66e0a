// The general process list: every process of the Toolhelp walk with its
// attributes read on a handle of its own (GetProcessTimes, the memory and I/O
// counters), each attribute on its own so that one denial does not lose the
// others. What could not be read is absent, with a sentence in `missing`
// (keys "name", "cpu_s", "rss", "io") saying why; nothing is filled with 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::observe::process_list {

struct Entry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::optional<std::string> name;    // absent when the walk gave none
  std::optional<double> create_time;  // Unix seconds
  std::optional<std::uint32_t> threads;
  std::optional<double> user_s, kernel_s;
  std::optional<std::uint64_t> rss, vms;
  std::optional<std::int64_t> read_bytes, write_bytes, read_count, write_count;
  std::map<std::string, std::string> missing;
};

struct Listing {
  bool ok = false;
  platform::WinError error = 0;  // why the enumeration could not start
  std::vector<Entry> entries;
};

// The whole list with every attribute.
Listing enumerate();

// The attributes of one process read on its own handle (its name, parent and
// thread count belong to the walk and stay absent here); a process that
// cannot be opened has every attribute missing.
Entry read_process(std::uint32_t pid);

// How many processes the Toolhelp walk lists; absent when it fails.
std::optional<std::size_t> count();

}  // namespace tavrin::observe::process_list

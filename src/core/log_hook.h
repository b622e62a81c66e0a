// A minimal logging hook for the core modules until the log file is set up:
// modules emit records here, and whatever sink is installed receives them (the
// logging start-up installs the real one; tests install a collector). With no
// sink installed a record goes nowhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavrin::core::log_hook {

enum class Level { debug, info, warning, error, critical };

struct Record {
  Level level = Level::info;
  std::string logger;   // the emitting module, e.g. "cadence_governor"
  std::string message;  // the finished text
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` (empty = none) and returns the one it replaces.
Sink set_sink(Sink sink);

// Hands one record to the installed sink. Never throws: a failing sink loses the record.
void emit(Level level, std::string_view logger, std::string message) noexcept;

}  // namespace tavrin::core::log_hook

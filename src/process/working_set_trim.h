// The working-set trim behind the processor module's background-memory trim:
// every admitted background process has its working set emptied through a
// held handle. It is process control's work, installed into core's trim slot
// (core::requirement::set_working_set_trim) when the engines are built, so its
// caller never links process control.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrin::process::working_set_trim {

// Trims every running process but `exclude_pid` (by default the game mode
// engine's active game; nothing is excluded while no game is active) that
// admission lets the "working_set" action reach, and answers how many were
// trimmed. Nothing is trimmed while the rule store is not trusted. Never
// throws: a process that cannot be admitted, opened or trimmed is skipped.
int trim_working_sets(std::optional<std::uint32_t> exclude_pid = std::nullopt) noexcept;

}  // namespace tavrin::process::working_set_trim

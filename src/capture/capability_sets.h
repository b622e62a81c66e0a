// What frame capture buys and what survives without it: two fixed, ordered
// lists of capability names. Data only, depending on nothing, so every
// consumer at any depth (the telemetry coordinator's modes, the learning
// subsystem's evidence tiers, the game library's "cannot be learned" labels)
// holds these same two instances, in this order, and all give one answer.
//
// A capability belongs to exactly one list. A new one goes into one list only,
// and the game library's label table then needs a user-facing label for it,
// so that no capability silently disappears from the screens that list them.
#pragma once

#include <array>
#include <string_view>

namespace tavrin::capture {

// What cannot be measured, learned or validated without the game's frames.
inline constexpr std::array<std::string_view, 6> FRAME_DEPENDENT_CAPABILITIES = {
    "frame_events.single_hitch",           // individual stutters and when they happen
    "frame_events.sustained_degradation",  // sustained slowdowns during play
    "frame_events.loading_transition",     // loading transitions
    "frame_shape_features",                // the shape of a game's frame pacing
    "frame_metrics",                       // frame-time baselines, averages and 1 % lows
    "improvement_validation",              // whether a change measurably improved anything
};

// What the system's own readings still support.
inline constexpr std::array<std::string_view, 8> SYSTEM_ONLY_CAPABILITIES = {
    "system_events.resource_spike",
    "system_events.thermal_power",
    "memory_pressure_detection",
    "storage_stall_detection",
    "background_interference_detection",
    "bottleneck_classification.system_classes",
    "user_marker",
    "profile_transition",
};

}  // namespace tavrin::capture

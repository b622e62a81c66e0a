// The remote configuration as the rest of the program asks it: its service
// switch. The switch lets the service be paused from outside; while it is off
// no new change is admitted, automatic or clicked.
//
// The configuration in force is this run's last fetched copy, else the cached
// copy, else the defaults, in which the service is on. This build fetches
// nothing and keeps no cache, so the defaults are in force; the fetch, its
// cache and the refresh thread replace what stands behind service_active()
// when they join the build, and its callers do not change.
#pragma once

namespace tavrin::update::remote_config {

// True unless the configuration in force says the service is paused. Reads
// memory only, makes no network request and never throws.
bool service_active() noexcept;

// Registers service_active as the change admission library's service answer,
// which new_mutations_allowed (and so every admission) asks.
void register_answer();

}  // namespace tavrin::update::remote_config

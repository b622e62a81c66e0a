// Sim control of COM and WMI: injected failures (acting on the sim root `root`,
// so every process on it is affected) and a thread's existing apartment.
#pragma once

#include <string>
#include <vector>

#include "tavrin/platform/hresult.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::platform::sim {

// Every CoInitializeEx answers `failure` (COM unusable); s_ok clears it.
void set_com_failure(const std::string& root, HResult failure);

// Queries of `wmi_class` answer `failure` for the next `times` calls (-1: until
// cleared with s_ok). Failures are never remembered by the facility.
void fail_wmi_query(const std::string& root, const std::string& wmi_class, HResult failure, int times = -1);

// Queries of `wmi_class` answer only after `seconds` of real time, for the next
// `times` calls (-1: until cleared with 0 seconds): a provider that hangs.
void hang_wmi_query(const std::string& root, const std::string& wmi_class, double seconds, int times = -1);
// The GPU engine class (Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine)
// answers, besides the profile's rows, one 3D engine row per process that
// presents frames ("pid_<pid>_..._engtype_3D", its GPU busy share in percent).
// Queries of `wmi_class` in `wmi_namespace` answer `rows` in place of the
// profile's instances from now on (an empty list: the class has no instances).
void set_wmi_rows(const std::string& root, const std::string& wmi_namespace, const std::string& wmi_class,
                  const std::vector<WmiRow>& rows);

// Marks the calling thread as having had COM initialised elsewhere in `model`
// (another library did it first), for the sim platform `wmi` belongs to.
void mark_thread_apartment(Wmi& wmi, Apartment model);

}  // namespace tavrin::platform::sim

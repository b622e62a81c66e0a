// Internal to the win32 backend: facility constructors and small helpers.
#pragma once

#include <memory>
#include <string>

#include "tavrin/platform/status.h"

namespace tavrin::platform {
class Clock;
class Random;
class KernelObjects;
class Registry;
class Environment;
class ServiceManager;
class Tokens;
class TokenHandle;
class KnownFolders;
class SystemInfo;
}  // namespace tavrin::platform

namespace tavrin::platform::win32 {

std::unique_ptr<Clock> make_clock();
std::unique_ptr<Random> make_random();
std::unique_ptr<KernelObjects> make_kernel_objects();
std::unique_ptr<Registry> make_registry();
std::unique_ptr<Environment> make_environment();
std::unique_ptr<ServiceManager> make_services();
std::unique_ptr<Tokens> make_tokens();
std::unique_ptr<KnownFolders> make_known_folders();
std::unique_ptr<SystemInfo> make_system_info();

// The HANDLE behind a token of this backend, or null (an empty or foreign token).
void* token_handle(const TokenHandle& token);

// RtlNtStatusToDosError.
WinError nt_to_win32(long status);

// UTF-8 <-> UTF-16 for the wide API.
std::wstring wide(const std::string& s);
std::string narrow(const wchar_t* s, size_t n);
inline std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

}  // namespace tavrin::platform::win32

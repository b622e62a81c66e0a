// Internal to the win32 backend: facility constructors and small helpers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tavrin/platform/status.h"

#include <cstdint>

namespace tavrin::platform {
class Clock;
class Random;
class KernelObjects;
class Registry;
class Environment;
class ServiceManager;
class Tokens;
class TokenHandle;
class FileHandle;
class KnownFolders;
class SystemInfo;
class Files;
class Processes;
class Wmi;
class TaskScheduler;
class Desktop;
class Faults;
class Pdh;
class FileVersion;
class GpuVendor;
class Crypto;
class Xml;
class Locale;
class Timer;
class Devices;
class Display;
class EventTracing;
class Network;
class Http;
class Images;
class Icons;
class Canvas;
class Regex;
struct SecurityDescriptor;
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
std::unique_ptr<Files> make_files();
std::unique_ptr<Processes> make_processes();
std::unique_ptr<Wmi> make_wmi();
std::unique_ptr<TaskScheduler> make_task_scheduler();
std::unique_ptr<Desktop> make_desktop();
std::unique_ptr<Faults> make_faults();
std::unique_ptr<Pdh> make_pdh();
std::unique_ptr<GpuVendor> make_gpu_vendor();
std::unique_ptr<Crypto> make_crypto();
std::unique_ptr<Xml> make_xml();
std::unique_ptr<Locale> make_locale();
std::unique_ptr<Images> make_images();
std::unique_ptr<Icons> make_icons();
std::unique_ptr<Canvas> make_canvas();
std::unique_ptr<Regex> make_regex();
std::unique_ptr<Timer> make_timer();
std::unique_ptr<Devices> make_devices();
std::unique_ptr<Display> make_display();
std::unique_ptr<EventTracing> make_tracing();
std::unique_ptr<Network> make_network();
std::unique_ptr<Http> make_http();
std::unique_ptr<FileVersion> make_file_version();

// The HANDLE behind a file handle of this backend, or INVALID_HANDLE_VALUE.
void* file_handle(const FileHandle& file);

// Thread names as this process set them, kept in a fixed table that the
// fault handler reads without locking or allocating (GetThreadDescription
// allocates from the heap, which a fault may have left locked).
void note_thread_name(std::uint32_t tid, std::string_view name) noexcept;
// Copies the noted name of `tid` into `out` (NUL-terminated, cut to `size`);
// false when the thread has none.
bool noted_thread_name(std::uint32_t tid, char* out, std::size_t size) noexcept;

// The HANDLE behind a token of this backend, or null (an empty or foreign token).
void* token_handle(const TokenHandle& token);

// True when the Windows API of this process is Wine's.
bool running_under_wine();

// RtlNtStatusToDosError.
WinError nt_to_win32(long status);

// UTF-8 <-> UTF-16 for the wide API.
std::wstring wide(const std::string& s);
std::string narrow(const wchar_t* s, size_t n);
inline std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

// A self-relative SECURITY_DESCRIPTOR made from the parts `info` selects of a
// descriptor value (LocalFree on destruction). get() is null when the value
// sets none of them (the object then gets its default descriptor) or when it
// does not convert (error() says 1338).
class NativeDescriptor {
 public:
  NativeDescriptor(const SecurityDescriptor& descriptor, std::uint32_t info);
  ~NativeDescriptor();
  NativeDescriptor(const NativeDescriptor&) = delete;
  NativeDescriptor& operator=(const NativeDescriptor&) = delete;
  void* get() const { return sd_; }
  WinError error() const { return error_; }

 private:
  void* sd_ = nullptr;
  WinError error_ = err::success;
};

// The value form of a binary descriptor, restricted to the parts `info` selects.
Result<SecurityDescriptor> descriptor_from_native(void* sd, std::uint32_t info);

}  // namespace tavrin::platform::win32

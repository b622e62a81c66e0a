// Facility: Devices. Device paths and their control codes: CreateFileW on a
// device path ("\\.\PhysicalDrive0") and DeviceIoControl on its handle, with
// the storage property query and the disk performance counters; the
// network interfaces' counters since boot (GetIfTable2); and the present
// devices of a device class with their properties (SetupAPI:
// SetupDiGetClassDevsW, SetupDiEnumDeviceInfo, SetupDiGetDevicePropertyW).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

// Control codes.
namespace ioctl {
// IOCTL_STORAGE_QUERY_PROPERTY: input STORAGE_PROPERTY_QUERY (PropertyId u32,
// QueryType u32, AdditionalParameters 4 bytes), output the property's descriptor.
inline constexpr std::uint32_t storage_query_property = 0x2D1400;
// IOCTL_DISK_PERFORMANCE: output DISK_PERFORMANCE (BytesRead i64 at 0,
// BytesWritten i64 at 8, ReadTime, WriteTime, IdleTime, ReadCount u32 at 40,
// WriteCount u32 at 44, QueueDepth, SplitCount, QueryTime at 56,
// StorageDeviceNumber u32 at 64, StorageManagerName WCHAR[8]; 88 bytes).
inline constexpr std::uint32_t disk_performance = 0x70020;
}  // namespace ioctl

// STORAGE_PROPERTY_ID values the system asks for.
namespace storage_property {
inline constexpr std::uint32_t device = 0;          // StorageDeviceProperty: STORAGE_DEVICE_DESCRIPTOR
inline constexpr std::uint32_t temperature = 8;     // StorageDeviceTemperatureProperty
inline constexpr std::uint32_t standard_query = 0;  // PropertyStandardQuery
}  // namespace storage_property

inline constexpr std::uint32_t disk_performance_size = 88;

// CreateFileW access and share flags for devices.
namespace device_access {
inline constexpr std::uint32_t none = 0;  // enough for the property queries, without elevation
inline constexpr std::uint32_t generic_read = 0x80000000u;
inline constexpr std::uint32_t share_read = 0x1;
inline constexpr std::uint32_t share_write = 0x2;
}  // namespace device_access

// The backend's open device object; destroying it closes the handle.
class DeviceObject {
 public:
  virtual ~DeviceObject() = default;
};

// A device handle (HANDLE from CreateFileW). Move-only; CloseHandle on
// destruction or close().
class DeviceHandle {
 public:
  DeviceHandle() = default;
  explicit DeviceHandle(std::unique_ptr<DeviceObject> o) : obj_(std::move(o)) {}
  DeviceHandle(DeviceHandle&&) noexcept = default;
  DeviceHandle& operator=(DeviceHandle&&) noexcept = default;
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  bool valid() const { return static_cast<bool>(obj_); }
  explicit operator bool() const { return valid(); }
  void close() { obj_.reset(); }
  DeviceObject* object() const { return obj_.get(); }

 private:
  std::unique_ptr<DeviceObject> obj_;
};

// One MIB_IF_ROW2, the parts the system reads: counters since boot.
struct InterfaceCounters {
  std::uint64_t luid = 0;
  std::uint32_t if_index = 0;
  std::uint32_t type = 0;         // IfType: 6 ethernet, 24 software loopback, 71 wireless
  std::string alias;              // "Ethernet"
  bool filter_interface = false;  // InterfaceAndOperStatusFlags.FilterInterface: a layer over another row
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
  std::uint64_t in_ucast_pkts = 0;
  std::uint64_t out_ucast_pkts = 0;
};

// SetupAPI values of the Windows SDK.
namespace setupapi {
inline constexpr const char* display_class =
    "{4d36e968-e325-11ce-bfc1-08002be10318}";        // GUID_DEVCLASS_DISPLAY
inline constexpr std::uint32_t digcf_present = 0x2;  // DIGCF_PRESENT
// DEVPROPTYPE values.
inline constexpr std::uint32_t devprop_type_filetime = 0x10;  // DEVPROP_TYPE_FILETIME
inline constexpr std::uint32_t devprop_type_string = 0x12;    // DEVPROP_TYPE_STRING
}  // namespace setupapi

// A DEVPROPKEY: the property set's GUID ("{...}", any case) and its identifier.
struct DevPropKey {
  std::string fmtid;
  std::uint32_t pid = 0;
};
// DEVPKEY_Device_DeviceDesc, DEVPKEY_Device_DriverVersion, DEVPKEY_Device_InstallDate.
namespace devpkey {
inline const DevPropKey device_desc{"{a45c254e-df1c-4efd-8020-67d146a850e0}", 2};
inline const DevPropKey driver_version{"{a8b865dd-2e3d-4094-ad97-e593a70c75d6}", 3};
inline const DevPropKey install_date{"{83da6326-97a6-4088-9453-a1923f573b29}", 100};
}  // namespace devpkey

// The backend's device information list; destroying it destroys the list.
class DeviceInfoListObject {
 public:
  virtual ~DeviceInfoListObject() = default;
};

// An HDEVINFO. Move-only; SetupDiDestroyDeviceInfoList on destruction or close().
class DeviceInfoList {
 public:
  DeviceInfoList() = default;
  explicit DeviceInfoList(std::unique_ptr<DeviceInfoListObject> o) : obj_(std::move(o)) {}
  DeviceInfoList(DeviceInfoList&&) noexcept = default;
  DeviceInfoList& operator=(DeviceInfoList&&) noexcept = default;
  DeviceInfoList(const DeviceInfoList&) = delete;
  DeviceInfoList& operator=(const DeviceInfoList&) = delete;

  bool valid() const { return static_cast<bool>(obj_); }
  void close() { obj_.reset(); }
  DeviceInfoListObject* object() const { return obj_.get(); }

 private:
  std::unique_ptr<DeviceInfoListObject> obj_;
};

// SP_DEVINFO_DATA, the part that names the device: its index in the list
// (DevInst is the backend's own).
struct DeviceInfoData {
  std::uint32_t index = 0;
  std::uint32_t dev_inst = 0;
};

// A property as SetupDiGetDevicePropertyW fills it: its DEVPROPTYPE and the
// bytes written (a string is UTF-16LE with its terminator, a FILETIME 8 bytes).
struct DeviceProperty {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

class Devices {
 public:
  virtual ~Devices() = default;

  // CreateFileW(path, access, share, no security attributes, OPEN_EXISTING,
  // no flags) on a device path such as "\\.\PhysicalDrive0". 2 when no such
  // device exists, 5 when the access is refused.
  virtual Result<DeviceHandle> create_file(std::string_view path, std::uint32_t access,
                                           std::uint32_t share) = 0;

  // DeviceIoControl(handle, code, input, output buffer of `out_size` bytes):
  // the bytes returned (at most out_size). 1 or 50 for a code or property the
  // device does not support, 87 for a malformed input, 122 for an output
  // buffer too small for even the answer's header.
  virtual Result<std::vector<std::uint8_t>> device_io_control(const DeviceHandle& handle, std::uint32_t code,
                                                              const std::vector<std::uint8_t>& input,
                                                              std::uint32_t out_size) = 0;

  // GetIfTable2: every interface with its counters since boot.
  virtual Result<std::vector<InterfaceCounters>> get_if_table2() = 0;

  // SetupDiGetClassDevsW(&class_guid, no enumerator, no window, flags): the
  // class's devices (only the present ones with DIGCF_PRESENT). 87 for a
  // class that is not a GUID; otherwise the error of INVALID_HANDLE_VALUE.
  virtual Result<DeviceInfoList> setup_di_get_class_devs(std::string_view class_guid,
                                                         std::uint32_t flags) = 0;

  // SetupDiEnumDeviceInfo(list, index, &data with cbSize set): 259
  // (ERROR_NO_MORE_ITEMS) past the last device, 6 for a closed list.
  virtual Result<DeviceInfoData> setup_di_enum_device_info(const DeviceInfoList& list,
                                                           std::uint32_t index) = 0;

  // SetupDiGetDevicePropertyW(list, &data, &key, &type, buffer of
  // `buffer_size` bytes, &required, flags 0): 1168 (ERROR_NOT_FOUND) when
  // the device has no such property, 122 when it does not fit the buffer.
  virtual Result<DeviceProperty> setup_di_get_device_property(const DeviceInfoList& list,
                                                              const DeviceInfoData& device,
                                                              const DevPropKey& key,
                                                              std::uint32_t buffer_size) = 0;
};

}  // namespace tavrin::platform

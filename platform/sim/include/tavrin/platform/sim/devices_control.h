// Test control of the simulated PC's physical drives and network interfaces:
// what each drive answers to the storage property query and the disk
// performance counters, and the interfaces' counters. Machine state under the
// sim root, so every process on it sees the change at its next call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::sim {

enum class DriveTemperature {
  sensors,   // a full temperature descriptor with `sensors` as its entries
  stub,      // a 12-byte answer (drives without sensors commonly give one)
  rejected,  // the temperature query fails (ERROR_NOT_SUPPORTED)
};

enum class DriveOpen {
  any,        // opens with access 0 and with GENERIC_READ
  read_only,  // access 0 is refused (5); GENERIC_READ opens
  never,      // every open is refused (5)
};

struct SimPhysicalDrive {
  int index = 0;  // \\.\PhysicalDrive{index}
  std::string vendor, product, revision, serial;
  std::uint8_t bus_type = 17;  // STORAGE_BUS_TYPE: 17 NVMe, 11 SATA, 7 USB
  bool removable = false;
  DriveOpen open = DriveOpen::any;
  DriveTemperature temperature = DriveTemperature::sensors;
  std::vector<std::int16_t> sensors{41};     // entries' Temperature, degrees Celsius
  std::int16_t warning = 75, critical = 85;  // the header's thresholds, never readings
  std::uint64_t bytes_read = 0, bytes_written = 0;
};

// Replaces the machine's physical drives with `drives`.
void set_physical_drives(const std::string& root, const std::vector<SimPhysicalDrive>& drives);

struct SimInterface {
  std::string alias;
  std::uint32_t type = 6;
  bool filter_interface = false;
  std::uint64_t in_octets = 0, out_octets = 0, in_ucast_pkts = 0, out_ucast_pkts = 0;
};

// Replaces the machine's interfaces with `interfaces`.
void set_interfaces(const std::string& root, const std::vector<SimInterface>& interfaces);

// GetIfTable2 answers `error` from now on (0 clears it).
void fail_interface_table(const std::string& root, std::uint32_t error);

// One present device of the display class, as SetupAPI reports it. A property
// left empty (nullopt) answers ERROR_NOT_FOUND.
struct SimDisplayDevice {
  std::optional<std::string> description;     // DEVPKEY_Device_DeviceDesc
  std::optional<std::string> driver_version;  // DEVPKEY_Device_DriverVersion
  std::optional<std::uint64_t> install_date;  // DEVPKEY_Device_InstallDate, FILETIME ticks
};

// Replaces the present display devices with `devices`.
void set_display_devices(const std::string& root, const std::vector<SimDisplayDevice>& devices);

// SetupDiGetClassDevsW answers `error` from now on (0 clears it).
void fail_device_classes(const std::string& root, std::uint32_t error);

}  // namespace tavrin::platform::sim

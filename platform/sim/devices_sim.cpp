// Simulated Devices: the profile's physical drives (section "devices",
// "physical_drives") answer CreateFileW on "\\.\PhysicalDriveN", the storage
// property query (device descriptor with its strings, temperature descriptor
// or the 12-byte stub) and the disk performance counters; its "interfaces"
// answer GetIfTable2; its "display_devices" are the present devices of the
// display class SetupAPI lists (the adapters of the display class key). The
// "devices" state file, written by the test controls, replaces any list.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "le_bytes.h"
#include "sim_context.h"
#include "tavrin/platform/devices.h"
#include "tavrin/platform/sim/devices_control.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

// Once the escapes are resolved this is \\.\PhysicalDrive, 17 characters. create_file matches it
// without regard to case and reads what follows as the drive number.
constexpr const char* kDrivePrefix = "\\\\.\\PhysicalDrive";

// The object behind a drive handle. device_io_control recognises it by dynamic_cast, so a handle
// holding any other kind of object is refused there.
class SimDevice final : public DeviceObject {
 public:
  explicit SimDevice(json drive) : drive_(std::move(drive)) {}
  const json& drive() const { return drive_; }

 private:
  // A copy of the profile or state entry, so a list replaced later does not change the answers of
  // a handle that is already open.
  json drive_;  // what the drive answers, fixed when it was opened
};

// STORAGE_DEVICE_DESCRIPTOR (40 bytes) followed by its zero-terminated texts.
std::vector<std::uint8_t> device_descriptor(const json& d) {
  // Starting from zeroed bytes matters: an absent text keeps offset 0, and fields not written
  // below read as zero.
  std::vector<std::uint8_t> b(40, 0);
  put32(b, 0, 40);  // Version: sizeof the descriptor, as Windows fills it
  b[8] = 0;         // DeviceType: direct access
  b[10] = d.value("removable", false) ? 1 : 0;
  b[11] = 1;  // CommandQueueing
  // Appends one text and stores its start, counted from the beginning of the descriptor, in the
  // 4-byte field given. With vendor "ACME" the offset is 40 and the text takes 5 bytes, so a
  // product that follows starts at 45.
  auto text = [&](const char* key, std::size_t field) {
    const std::string s = d.value(key, std::string());
    if (s.empty()) return;  // offset 0: none
    // The offset has to be taken before the insert, while the size of b is still the position
    // where the text will begin.
    put32(b, field, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  text("vendor", 12);
  text("product", 16);
  text("revision", 20);
  text("serial", 24);
  b[28] = d.value("bus_type", std::uint8_t{17});
  // Written last because each text lengthens b. It stays the full length even when
  // device_io_control cuts the answer, so a caller can learn how large a buffer to bring.
  put32(b, 4, static_cast<std::uint32_t>(b.size()));  // Size: the whole answer
  return b;
}

// Builds a 24-byte header followed by one 16-byte record per sensor, so two sensors give 56 bytes.
// Each record carries its position, its reading and the drive's warning limit; the rest of the
// record stays zero.
std::vector<std::uint8_t> temperature_descriptor(const json& d) {
  const json sensors = d.value("sensors", json::array());
  std::vector<std::uint8_t> b(24 + 16 * sensors.size(), 0);
  put32(b, 0, 24);
  put32(b, 4, static_cast<std::uint32_t>(b.size()));
  put16(b, 8, static_cast<std::uint16_t>(d.value("critical", 85)));
  put16(b, 10, static_cast<std::uint16_t>(d.value("warning", 75)));
  put16(b, 12, static_cast<std::uint16_t>(sensors.size()));
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const std::size_t off = 24 + 16 * i;
    put16(b, off, static_cast<std::uint16_t>(i));
    // Readings may be negative: the cast keeps the low 16 bits, so -5 is stored as 0xFFFB, which
    // reads back as -5 in a signed 16-bit field.
    put16(b, off + 2, static_cast<std::uint16_t>(sensors[i].get<int>()));
    put16(b, off + 4, static_cast<std::uint16_t>(d.value("warning", 75)));
  }
  return b;
}

// A device information list: the class's devices as they stood when it was made.
class SimDeviceInfoList final : public DeviceInfoListObject {
 public:
  explicit SimDeviceInfoList(json devices) : devices_(std::move(devices)) {}
  const json& devices() const { return devices_; }

 private:
  json devices_;
};

// Compares the text form, so only letter case may differ; braces and hyphens must be the same on
// both sides.
bool same_guid(std::string_view a, std::string_view b) { return winpath::iequals(a, b); }

// Accepts only the braced 8-4-4-4-12 form: 38 characters, hyphens at positions 9, 14, 19 and 24,
// hex digits of either case elsewhere between the braces.
bool guid_form(std::string_view g) {
  if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = g[i];
    // For the digit test the character goes through unsigned char, since isxdigit is undefined for
    // negative values and plain char may be signed.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Answers from the lists that list() picks on every call. Drive handles and device information
// lists take copies, so later calls on them see the data as it was when they were made.
class SimDevices final : public Devices {
 public:
  explicit SimDevices(std::shared_ptr<SimContext> ctx)
      : ctx_(std::move(ctx)), state_(ctx_->state("devices")) {}

  Result<DeviceHandle> create_file(std::string_view path, std::uint32_t access, std::uint32_t) override {
    using R = Result<DeviceHandle>;
    const std::string p(path);
    const std::string prefix(kDrivePrefix);
    // The <= also turns away the bare prefix, so at least one character is left for the number and
    // std::stoi is never given an empty string.
    if (p.size() <= prefix.size() || !winpath::iequals(p.substr(0, prefix.size()), prefix))
      return R::failure(err::file_not_found);
    const std::string digits = p.substr(prefix.size());
    // Signs and spaces are refused, and three digits at most keep std::stoi within range. Leading
    // zeros are accepted: "007" opens drive 7.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        digits.size() > 3)
      return R::failure(err::file_not_found);
    const int index = std::stoi(digits);
    // The range-for keeps the returned view alive for the whole loop, and with it the document the
    // entries live in. With duplicate indexes the first entry decides, even if it denies the open.
    for (const auto& d : list("physical_drives")) {
      // The parsed number is never negative, so an entry without an index, read as -1, cannot
      // match.
      if (d.value("index", -1) != index) continue;
      const std::string open = d.value("open", std::string("any"));
      // A "read_only" drive refuses an open that asks for no access at all and accepts any nonzero
      // mask; "never" refuses both.
      if (open == "never" || (open == "read_only" && access == 0)) return R::failure(err::access_denied);
      return R::success(DeviceHandle(std::make_unique<SimDevice>(d)));
    }
    return R::failure(err::file_not_found);
  }

  Result<std::vector<std::uint8_t>> device_io_control(const DeviceHandle& handle, std::uint32_t code,
                                                      const std::vector<std::uint8_t>& in,
                                                      std::uint32_t out_size) override {
    using R = Result<std::vector<std::uint8_t>>;
    auto* dev = dynamic_cast<SimDevice*>(handle.object());
    if (!dev) return R::failure(err::invalid_handle);
    const json& d = dev->drive();
    std::vector<std::uint8_t> answer;
    if (code == ioctl::disk_performance) {
      // Unlike the descriptors below, the counters are given whole or not at all.
      if (out_size < disk_performance_size) return R::failure(err::insufficient_buffer);
      // Only the two byte totals and the drive number at offset 64 are filled; the other counters
      // read as zero.
      answer.assign(disk_performance_size, 0);
      put64(answer, 0, d.value("bytes_read", std::uint64_t{0}));
      put64(answer, 8, d.value("bytes_written", std::uint64_t{0}));
      put32(answer, 64, static_cast<std::uint32_t>(d.value("index", 0)));
      return R::success(std::move(answer));
    }
    if (code != ioctl::storage_query_property) return R::failure(err::invalid_function);
    // The property and the query type are the first two 4-byte fields of the input; 12 bytes is
    // the size of STORAGE_PROPERTY_QUERY with its padded trailing byte.
    if (in.size() < 12) return R::failure(err::invalid_parameter);
    std::uint32_t property = 0, query = 0;
    std::memcpy(&property, in.data(), 4);
    std::memcpy(&query, in.data() + 4, 4);
    if (query != storage_property::standard_query) return R::failure(err::invalid_parameter);
    if (property == storage_property::device) {
      // Eight bytes hold Version and Size, enough for a caller that first asks for the length and
      // then repeats the query with a larger buffer.
      if (out_size < 8) return R::failure(err::insufficient_buffer);
      answer = device_descriptor(d);
    } else if (property == storage_property::temperature) {
      // Any mode other than "rejected" and "stub" is answered with the sensor list.
      const std::string mode = d.value("temperature", std::string("sensors"));
      if (mode == "rejected") return R::failure(err::not_supported);
      if (mode == "stub") {
        answer.assign(12, 0);
        put32(answer, 0, 12);
        put32(answer, 4, 12);
      } else {
        // The header must fit, but the records may be cut: two sensors and a 40-byte buffer return
        // the header, still saying 56 bytes and 2 sensors, plus the first record.
        if (out_size < 24) return R::failure(err::insufficient_buffer);
        answer = temperature_descriptor(d);
      }
    } else {
      return R::failure(err::not_supported);
    }
    if (answer.size() > out_size) answer.resize(out_size);  // what fits, as the driver fills it
    return R::success(std::move(answer));
  }

  Result<std::vector<InterfaceCounters>> get_if_table2() override {
    using R = Result<std::vector<InterfaceCounters>>;
    auto over = state_.read_shared();
    if (over->is_object()) {
      // Zero means no forced error, so storing 0 through fail_interface_table brings the table
      // back.
      const std::uint32_t e = over->value("interface_table_error", 0u);
      if (e != 0) return R::failure(e);
    }
    std::vector<InterfaceCounters> out;
    std::uint32_t n = 0;
    for (const auto& i : list("interfaces")) {
      InterfaceCounters c;
      // Indexes are 1-based positions in the list, so reordering or removing an entry renumbers
      // those after it.
      c.if_index = ++n;
      // The type goes in the top 16 bits and the index in the low ones: type 6 in second place
      // gives 0x0006000000000002. Widening before the shift is required, as shifting a 32-bit
      // value by 48 is undefined.
      c.luid = (static_cast<std::uint64_t>(i.value("type", 6u)) << 48) | n;
      c.type = i.value("type", 6u);
      c.alias = i.value("alias", std::string());
      c.filter_interface = i.value("filter_interface", false);
      c.in_octets = i.value("in_octets", std::uint64_t{0});
      c.out_octets = i.value("out_octets", std::uint64_t{0});
      c.in_ucast_pkts = i.value("in_ucast_pkts", std::uint64_t{0});
      c.out_ucast_pkts = i.value("out_ucast_pkts", std::uint64_t{0});
      out.push_back(std::move(c));
    }
    return R::success(std::move(out));
  }

  Result<DeviceInfoList> setup_di_get_class_devs(std::string_view class_guid, std::uint32_t) override {
    using R = Result<DeviceInfoList>;
    // The form is checked before the forced error, so a malformed GUID gives invalid_parameter
    // even while device_class_error is set.
    if (!guid_form(class_guid)) return R::failure(err::invalid_parameter);
    auto over = state_.read_shared();
    if (over->is_object()) {
      const std::uint32_t e = over->value("device_class_error", 0u);
      if (e != 0) return R::failure(e);
    }
    // Only the display class has devices on this machine; any other class is an empty list.
    json devices =
        same_guid(class_guid, setupapi::display_class) ? *list("display_devices").items : json::array();
    return R::success(DeviceInfoList(std::make_unique<SimDeviceInfoList>(std::move(devices))));
  }

  Result<DeviceInfoData> setup_di_enum_device_info(const DeviceInfoList& list, std::uint32_t index) override {
    using R = Result<DeviceInfoData>;
    auto* l = dynamic_cast<SimDeviceInfoList*>(list.object());
    if (!l) return R::failure(err::invalid_handle);
    // Ends a caller's counting loop; an empty list reports it at index 0 already.
    if (index >= l->devices().size()) return R::failure(err::no_more_items);
    // The instance number is the index plus one, so the first device has 1.
    // setup_di_get_device_property checks this pairing and rejects data that breaks it.
    return R::success(DeviceInfoData{index, index + 1});
  }

  Result<DeviceProperty> setup_di_get_device_property(const DeviceInfoList& list,
                                                      const DeviceInfoData& device, const DevPropKey& key,
                                                      std::uint32_t buffer_size) override {
    using R = Result<DeviceProperty>;
    auto* l = dynamic_cast<SimDeviceInfoList*>(list.object());
    if (!l) return R::failure(err::invalid_handle);
    if (device.index >= l->devices().size() || device.dev_inst != device.index + 1)
      return R::failure(err::invalid_parameter);
    const json& d = l->devices()[device.index];
    DeviceProperty p;
    // Fills p and returns true only when the field holds a string. The contains test must come
    // first, because operator[] on a const json with a missing key is undefined.
    auto text = [&](const char* field) -> bool {
      if (!d.contains(field) || !d[field].is_string()) return false;
      p.type = setupapi::devprop_type_string;
      p.data = utf16::to_le_bytes(d[field].get<std::string>(), true);
      return true;
    };
    bool found = false;
    if (same_guid(key.fmtid, devpkey::device_desc.fmtid) && key.pid == devpkey::device_desc.pid) {
      found = text("description");
    } else if (same_guid(key.fmtid, devpkey::driver_version.fmtid) &&
               key.pid == devpkey::driver_version.pid) {
      found = text("driver_version");
    } else if (same_guid(key.fmtid, devpkey::install_date.fmtid) && key.pid == devpkey::install_date.pid) {
      // A date stored as text or as a negative number counts as absent and ends in
      // element_not_found.
      if (d.contains("install_date") && d["install_date"].is_number_unsigned()) {
        p.type = setupapi::devprop_type_filetime;
        p.data.assign(8, 0);
        put64(p.data, 0, d["install_date"].get<std::uint64_t>());
        found = true;
      }
    }
    // A missing property is reported before the buffer is looked at, so a probe with size 0 tells
    // "absent" from "too small".
    if (!found) return R::failure(err::element_not_found);
    if (p.data.size() > buffer_size) return R::failure(err::insufficient_buffer);
    return R::success(std::move(p));
  }

 private:
  // The state file's list `key` when a control set one, else the profile's;
  // read in place (a monitor tick opens every drive), never copied.
  struct ListView {
    // items may point inside this document, so dropping it early could leave the pointer dangling
    // once a control replaces the state.
    std::shared_ptr<const json> held;  // keeps the state document alive
    const json* items = nullptr;
    json::const_iterator begin() const { return items->begin(); }
    json::const_iterator end() const { return items->end(); }
  };
  ListView list(const char* key) const {
    // Static, so a view pointing at it remains valid after list() returns.
    static const json empty = json::array();
    ListView v;
    v.held = state_.read_shared();
    // The choice is made per key: a state file holding only "interfaces" leaves the drives to the
    // profile. An empty array counts as set and hides the profile's entries.
    if (v.held->is_object())
      if (auto it = v.held->find(key); it != v.held->end()) {
        v.items = &*it;
        return v;
      }
    const json& section = ctx_->section("devices");
    // Without this call a malformed section would pass for an empty list, since find() on a value
    // that is not an object returns end().
    if (!section.is_object()) (void)section.value(key, json::array());  // raises as value() does
    if (auto it = section.find(key); it != section.end()) {
      v.items = &*it;
      return v;
    }
    v.items = &empty;
    return v;
  }

  // Must stay declared before state_, whose initializer reads ctx_ after the constructor argument
  // has been moved from.
  std::shared_ptr<SimContext> ctx_;
  StateFile state_;  // "devices", made once: every drive open reads it
};

// Edits the existing document instead of replacing it, so setting one list or error keeps the
// others. A document that is not an object is reset first, because assigning by key into an array
// or a number would throw.
void update(const std::string& root, const std::function<void(json&)>& fn) {
  StateFile(root + "/state/devices.json").update([&](json& doc) {
    if (!doc.is_object()) doc = json::object();
    fn(doc);
    return true;
  });
}

// These words are what create_file compares with; a change here has to be made there too.
const char* open_name(DriveOpen o) {
  return o == DriveOpen::never ? "never" : o == DriveOpen::read_only ? "read_only" : "any";
}
// device_io_control tests for "stub" and "rejected" by these spellings.
const char* temperature_name(DriveTemperature t) {
  return t == DriveTemperature::stub ? "stub" : t == DriveTemperature::rejected ? "rejected" : "sensors";
}

}  // namespace

// Replaces the whole list. An empty vector leaves the machine without drives; it does not bring
// back the profile's.
void set_physical_drives(const std::string& root, const std::vector<SimPhysicalDrive>& drives) {
  json list = json::array();
  for (const auto& d : drives)
    list.push_back({{"index", d.index},
                    {"vendor", d.vendor},
                    {"product", d.product},
                    {"revision", d.revision},
                    {"serial", d.serial},
                    {"bus_type", d.bus_type},
                    {"removable", d.removable},
                    {"open", open_name(d.open)},
                    {"temperature", temperature_name(d.temperature)},
                    {"sensors", d.sensors},
                    {"warning", d.warning},
                    {"critical", d.critical},
                    {"bytes_read", d.bytes_read},
                    {"bytes_written", d.bytes_written}});
  update(root, [&](json& doc) { doc["physical_drives"] = list; });
}

// The order given fixes the numbering: the third entry is reported with if_index 3.
void set_interfaces(const std::string& root, const std::vector<SimInterface>& interfaces) {
  json list = json::array();
  for (const auto& i : interfaces)
    list.push_back({{"alias", i.alias},
                    {"type", i.type},
                    {"filter_interface", i.filter_interface},
                    {"in_octets", i.in_octets},
                    {"out_octets", i.out_octets},
                    {"in_ucast_pkts", i.in_ucast_pkts},
                    {"out_ucast_pkts", i.out_ucast_pkts}});
  update(root, [&](json& doc) { doc["interfaces"] = list; });
}

// The stored interfaces are left alone, so they are reported again once the error is set to 0.
void fail_interface_table(const std::string& root, std::uint32_t error) {
  update(root, [&](json& doc) { doc["interface_table_error"] = error; });
}

void set_display_devices(const std::string& root, const std::vector<SimDisplayDevice>& devices) {
  json list = json::array();
  for (const auto& d : devices) {
    // Created as an object so that a device with no fields set is still listed, as {}. A field
    // left unset is omitted, which makes its property element_not_found, unlike an empty string,
    // which is found.
    json row = json::object();
    if (d.description) row["description"] = *d.description;
    if (d.driver_version) row["driver_version"] = *d.driver_version;
    if (d.install_date) row["install_date"] = *d.install_date;
    list.push_back(std::move(row));
  }
  update(root, [&](json& doc) { doc["display_devices"] = list; });
}

// Applies to every well-formed class GUID, including classes that would give an empty list; 0
// lifts it.
void fail_device_classes(const std::string& root, std::uint32_t error) {
  update(root, [&](json& doc) { doc["device_class_error"] = error; });
}

std::unique_ptr<platform::Devices> make_devices(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimDevices>(std::move(ctx));
}

}  // namespace tavrin::platform::sim

// Lays down a CPU sensor helper installation on the simulated PC, as the
// separate installer would: "<Program Files>\Tavrin Sensors" owned by
// Administrators with only trusted principals able to write, an OWNER RIGHTS
// entry without write rights inherited by every file and folder below, the
// pointer, the manifest, the bundle named by the helper's SHA-256 and its
// runtime-extract folder.
#pragma once

#include <string>
#include <vector>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/protected_files.h"
#include "core/winexec.h"
#include "observe/cpu_sensor_install.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::testing {

// The descriptor of the installation root; everything below inherits it.
inline constexpr const char* kHelperRootSddl =
    "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;OW)";

struct HelperFile {
  std::string name;
  std::string content;
};

struct HelperInstall {
  std::string root;         // C:\Program Files\Tavrin Sensors
  std::string bundle_name;  // the helper's SHA-256
  std::string bundle;       // root\bundle_name
  std::string exe;          // bundle\Tavrin.CpuSensors.exe
  std::string extract;      // bundle\runtime-extract
  core::Json manifest;      // as written
};

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

inline void check_win(pf::WinError e, const std::string& what) {
  if (e != pf::err::success) throw std::runtime_error(what + ": Windows error " + std::to_string(e));
}

inline std::string dump_text(const core::Json& j) { return core::dump_json(j).text; }

inline void write_manifest(const HelperInstall& install, const std::string& text) {
  put(wp::join(install.bundle, "manifest.json"), text);
}

inline void write_pointer(const HelperInstall& install, const std::string& text) {
  put(wp::join(install.root, "current.json"), text);
}

inline HelperInstall install_cpu_helper(bool program = false,
                                        const std::vector<HelperFile>& extra = {
                                            {"LibreHardwareMonitorLib.dll", "library bytes"}}) {
  namespace csi = observe::cpu_sensor_install;
  auto& files = pf::files();
  HelperInstall in;
  in.root = csi::installation_root();
  if (in.root.empty()) throw std::runtime_error("no Program Files folder");
  auto sd = pf::sddl_to_security_descriptor(kHelperRootSddl);
  check_win(sd.error, "descriptor");
  pf::SecurityAttributes sa;
  sa.descriptor = sd.value;
  check_win(files.create_directory(in.root, &sa), "create root");

  // The helper is laid down first in a staging folder of the root, then the
  // bundle folder is named after its hash.
  const std::string staging = wp::join(in.root, "staging");
  check_win(files.create_directory(staging, nullptr), "create staging");
  const std::string staged_exe = wp::join(staging, csi::HELPER_NAME);
  if (program) {
    check_win(files.copy_file(wp::join(core::winexec::system32_dir(), "cmd.exe"), staged_exe, true),
              "copy helper");
  } else {
    put(staged_exe, "MZ stand-in helper bytes");
  }
  in.bundle_name = core::protected_files::file_hash(staged_exe);
  in.bundle = wp::join(in.root, in.bundle_name);
  check_win(files.move_file_ex(staging, in.bundle, 0), "name the bundle");
  in.exe = wp::join(in.bundle, csi::HELPER_NAME);
  in.extract = wp::join(in.bundle, "runtime-extract");
  check_win(files.create_directory(in.extract, nullptr), "create runtime-extract");

  auto size_of = [&](const std::string& path) {
    auto a = files.get_file_attributes(path);
    check_win(a.error, "size of " + path);
    return a.value.size;
  };
  core::Json entries = core::Json::array();
  entries.push_back({{"path", csi::HELPER_NAME}, {"sha256", in.bundle_name}, {"size", size_of(in.exe)}});
  for (const auto& f : extra) {
    const std::string path = wp::join(in.bundle, f.name);
    put(path, f.content);
    entries.push_back(
        {{"path", f.name}, {"sha256", core::protected_files::file_hash(path)}, {"size", f.content.size()}});
  }
  in.manifest = {{"schema", 1},
                 {"helper", csi::HELPER_NAME},
                 {"runtime", "win-x64"},
                 {"framework", "net8.0-windows"},
                 {"librehardwaremonitor", "0.9.6"},
                 {"sha256", in.bundle_name},
                 {"size", size_of(in.exe)},
                 {"files", entries}};
  write_manifest(in, dump_text(in.manifest));
  write_pointer(in, dump_text(core::Json{{"schema", 1}, {"bundle", in.bundle_name}}));
  return in;
}

}  // namespace tavrin::testing

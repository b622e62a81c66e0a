// The program installed as the updater expects it on the simulated PC:
// `C:\Program Files\Tavrin\tavrin.exe`, every folder of the chain
// administrator-only, and the module file name of every process set there.
#pragma once

#include <string>

#include "core/protected_files.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::testing {

inline constexpr const char* kInstalledProgram = "C:\\Program Files\\Tavrin\\tavrin.exe";

inline void install_program(const std::string& sim_root) {
  namespace pf = core::protected_files;
  pf::create_protected_directory("C:\\Program Files\\Tavrin", pf::current_sid());
  if (!pf::assert_protected_if_present(kInstalledProgram)) {
    pf::ProtectedFile exe = pf::new_protected_file(kInstalledProgram);
    exe.write("MZ program");
    exe.close();
  }
  platform::sim::set_module_file_name(sim_root, kInstalledProgram);
}

}  // namespace tavrin::testing

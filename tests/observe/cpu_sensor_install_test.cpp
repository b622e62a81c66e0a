// The helper installation check: one refusal per way an installation can be
// unsafe or incomplete, and the verified answer for a good one.
#include "observe/cpu_sensor_install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cpu_helper_fixture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::observe {
namespace {

namespace csi = cpu_sensor_install;
namespace fc = platform::sim::files_control;
using testing::HelperInstall;
using testing::install_cpu_helper;
using testing::put;
using testing::write_manifest;
using testing::write_pointer;

// Edits a copy of the manifest the fixture wrote and returns its text. Nothing reaches the disk
// until the caller hands the text to write_manifest, and in.manifest keeps the valid values.
std::string manifest_with(HelperInstall& in, const std::function<void(core::Json&)>& edit) {
  core::Json m = in.manifest;
  edit(m);
  return testing::dump_text(m);
}

// Parses the SDDL text and replaces the descriptor of one existing object. A failed assertion
// leaves just this helper, so the calling case still goes on to its own checks.
void set_sddl(const std::string& path, const std::string& sddl) {
  auto sd = platform::sddl_to_security_descriptor(sddl);
  ASSERT_TRUE(sd.ok()) << sddl;
  ASSERT_EQ(fc::set_descriptor(path, sd.value), platform::err::success) << path;
}

TEST(CpuSensorInstall, NothingInstalledIsTheOptionalHelperMissingAndNothingIsMade) {
  testing::ScopedSim sim;
  auto r = csi::resolve_helper();
  EXPECT_FALSE(r.path);
  EXPECT_EQ(r.reason, "optional CPU sensor helper is not installed");
  // The root must still be absent after the lookup, so resolve_helper may not create folders while
  // it searches.
  EXPECT_FALSE(platform::files().get_file_attributes(csi::installation_root()).ok());
}

TEST(CpuSensorInstall, AGoodBundleIsVerifiedAndItsExtractionFolderFollows) {
  testing::ScopedSim sim;
  HelperInstall in = install_cpu_helper();
  auto r = csi::resolve_helper();
  ASSERT_TRUE(r.path) << r.reason;
  EXPECT_EQ(*r.path, in.exe);
  EXPECT_EQ(r.reason, "verified protected CPU sensor helper");
  EXPECT_EQ(csi::helper_extraction_dir(*r.path), in.extract);
  // A few entries inside runtime-extract, as the helper's runtime leaves them, pass too.
  ASSERT_EQ(platform::files().create_directory(platform::winpath::join(in.extract, "x64"), nullptr), 0u);
  put(platform::winpath::join(in.extract, "x64\\native.dll"), "native");
  EXPECT_TRUE(csi::resolve_helper().path);

  // Each path breaks one part of the expected shape: a folder outside the installation, another
  // file name inside the bundle, and the right file name directly in the root, without a bundle
  // folder.
  for (const std::string& outside : {std::string("C:\\Windows\\System32\\Tavrin.CpuSensors.exe"),
                                     platform::winpath::join(in.bundle, "Other.exe"),
                                     platform::winpath::join(in.root, "Tavrin.CpuSensors.exe")}) {
    // The call has to throw, because the extraction folder is derived from the path. A normal
    // return reaches ADD_FAILURE, and an exception of another type escapes the loop and fails the
    // test.
    try {
      csi::helper_extraction_dir(outside);
      ADD_FAILURE() << outside;
    } catch (const csi::InstallRefused& e) {
      EXPECT_STREQ(e.what(), "CPU helper executable is outside its protected installation") << outside;
    }
  }
}

// Each case takes a good installation, spoils one thing and names the exact reason expected. Since
// the texts are compared in full, a spoil step must not also trip a check that runs earlier with
// another reason.
TEST(CpuSensorInstall, EveryRefusalHasItsReason) {
  struct Case {
    const char* name;
    std::function<void(HelperInstall&)> spoil;
    std::string reason;
  };
  const std::string unsafe_entry = "CPU helper manifest contains an unsafe file entry";
  // Entry 0 is the helper and entry 1 the library the fixture adds by default. The listed name
  // alone changes while the file on disk keeps its own, so the name must be refused before listed
  // and present files are compared. The names used cover device names with and without an
  // extension, a trailing dot, a step out of the folder, and the manifest's own name in other
  // letter case.
  auto rename_entry = [&](const std::string& to) {
    // The name is captured by value because the returned function runs long after this call has
    // ended.
    return [to](HelperInstall& in) {
      write_manifest(in, manifest_with(in, [&](core::Json& m) { m["files"][1]["path"] = to; }));
    };
  };
  const std::vector<Case> cases = {
      {"pointer of 1025 bytes",
       [](HelperInstall& in) {
         // The text stays valid JSON when padded with trailing blanks, so its length is the one
         // thing left to refuse.
         std::string text = "{\"schema\": 1, \"bundle\": \"" + in.bundle_name + "\"}";
         text.resize(1025, ' ');
         write_pointer(in, text);
       },
       "CPU helper metadata is too large"},
      {"pointer that is a list", [](HelperInstall& in) { write_pointer(in, "[1]"); },
       "CPU helper installation pointer is invalid"},
      {"bundle in upper-case hex",
       [](HelperInstall& in) {
         // The digits still spell the same hash, and a case-insensitive file system would still
         // find the folder. The refusal therefore rests on the spelling in the pointer.
         std::string upper = in.bundle_name;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_pointer(in, "{\"schema\": 1, \"bundle\": \"" + upper + "\"}");
       },
       "CPU helper installation pointer is invalid"},
      {"a key repeated inside a file entry",
       [](HelperInstall& in) {
         // The key is inserted as text because a Json object cannot hold the same key twice.
         // Searching from "files" onward puts the extra "size" inside the first file entry, not
         // beside the size of the manifest itself.
         std::string text = testing::dump_text(in.manifest);
         auto at = text.find("\"size\"", text.find("\"files\""));
         write_manifest(in, text.insert(at, "\"size\": 1, "));
       },
       "CPU helper metadata contains duplicate keys"},
      {"size true",
       [](HelperInstall& in) {
         // A lenient conversion would turn true into 1, so the type of the value has to be checked
         // as well as the value.
         write_manifest(in, manifest_with(in, [](core::Json& m) { m["files"][1]["size"] = true; }));
       },
       unsafe_entry},
      {"con.dll", rename_entry("con.dll"), unsafe_entry},
      {"CON", rename_entry("CON"), unsafe_entry},
      {"a.", rename_entry("a."), unsafe_entry},
      {"..\\x", rename_entry("..\\x"), unsafe_entry},
      {"Manifest.json", rename_entry("Manifest.json"), unsafe_entry},
      {"Lib.dll and lib.dll",
       [](HelperInstall& in) {
         // Names that differ just in letter case mean one file on Windows, so the second entry
         // counts as a duplicate. The twin is a separate copy, made before the array grows.
         write_manifest(in, manifest_with(in, [](core::Json& m) {
                          m["files"][1]["path"] = "Lib.dll";
                          core::Json twin = m["files"][1];
                          twin["path"] = "lib.dll";
                          m["files"].push_back(twin);
                        }));
       },
       unsafe_entry},
      {"a file the manifest does not list",
       [](HelperInstall& in) { put(platform::winpath::join(in.bundle, "extra.dll"), "x"); },
       "CPU helper bundle contains missing or unreviewed files"},
      {"no runtime-extract",
       [](HelperInstall& in) { ASSERT_EQ(platform::files().remove_directory(in.extract), 0u); },
       "CPU helper bundle contains missing or unreviewed files"},
      {"a second hard link",
       [](HelperInstall& in) {
         // The second name lies in the root, outside the bundle, so the bundle's listing and
         // hashes stay as they were and the link count is what gives it away.
         ASSERT_EQ(fc::plant_hard_link(platform::winpath::join(in.root, "stray.dll"),
                                       platform::winpath::join(in.bundle, "LibreHardwareMonitorLib.dll")),
                   0u);
       },
       "CPU helper files must not have additional hard links"},
      {"a bundle reached through a junction",
       [](HelperInstall& in) {
         // The move frees the old name for the junction. Every file can still be reached under the
         // expected path with unchanged content, which leaves the reparse point as the reason.
         const std::string real = "C:\\ProgramData\\moved-bundle";
         ASSERT_EQ(platform::files().move_file_ex(in.bundle, real, 0), 0u);
         ASSERT_EQ(fc::plant_junction(in.bundle, real), 0u);
       },
       "reparse points are not allowed in the CPU helper path"},
      {"Users may create files in the bundle",
       [](HelperInstall& in) {
         // The mask for Users is read and execute, 0x1200a9, plus 0x2, which on a folder is the
         // right to add files.
         set_sddl(in.bundle,
                  "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;OW)(A;;0x1200ab;;;BU)");
       },
       "unsafe CPU helper installation: non-administrator can modify this object"},
      {"a folder without an inheritable OWNER RIGHTS entry",
       [](HelperInstall& in) {
         // Without OICI the OWNER RIGHTS entry covers the folder alone. Files created below would
         // not inherit it, and their owner would keep the implicit right to change their
         // permissions.
         set_sddl(in.bundle,
                  "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;;0x1200a9;;;OW)");
       },
       "unsafe CPU helper installation: runtime child ownership would not be protected"},
      {"an OWNER RIGHTS entry that lets the owner write attributes",
       [](HelperInstall& in) {
         // 0x1201a9 is 0x1200a9 plus 0x100, the right to write attributes.
         set_sddl(in.bundle, "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1201a9;;;OW)");
       },
       "unsafe CPU helper installation: owner can modify this object"},
      {"one changed byte",
       [](HelperInstall& in) {
         // The new content has the same length as the old, so the size still matches and the hash
         // has to catch the change.
         put(platform::winpath::join(in.bundle, "LibreHardwareMonitorLib.dll"), "library byteS");
       },
       "CPU helper file hash does not match its manifest"},
      {"a manifest of another helper",
       [](HelperInstall& in) {
         write_manifest(in, manifest_with(in, [](core::Json& m) { m["librehardwaremonitor"] = "0.9.5"; }));
       },
       "CPU helper manifest has an unsupported identity"},
      {"a manifest whose helper size differs from its entry",
       [](HelperInstall& in) {
         // Both sizes were written from the same file. Raising the top-level one by 1 leaves the
         // entry in "files" correct, so the two disagree.
         write_manifest(
             in, manifest_with(in, [](core::Json& m) { m["size"] = m["size"].get<std::uint64_t>() + 1; }));
       },
       "CPU helper executable identity does not match its manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own simulated PC, so damage done by one cannot reach the next.
    testing::ScopedSim sim;
    HelperInstall in = install_cpu_helper();
    // Resolving once before the damage shows that the later refusal comes from the spoil step. It
    // also means a remembered success would be noticed.
    ASSERT_TRUE(csi::resolve_helper().path) << "the installation before it was spoiled";
    c.spoil(in);
    auto r = csi::resolve_helper();
    EXPECT_FALSE(r.path);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(CpuSensorInstall, AnExtractionTreeAboveItsLimitIsRefused) {
  testing::ScopedSim sim;
  HelperInstall in = install_cpu_helper();
  // Laid down on the host side: thousands of files through the simulated
  // file system would take most of the test's time, and every entry counts.
  const std::string host = fc::host_path(in.extract);
  // With an empty host path the names below would start at "/f0", in the root of the host's own
  // file system.
  ASSERT_FALSE(host.empty());
  // The loop includes the limit itself and so makes one file more than is allowed.
  for (std::size_t i = 0; i <= csi::MAX_EXTRACTION_ENTRIES; ++i)
    std::ofstream(host + "/f" + std::to_string(i));
  auto r = csi::resolve_helper();
  EXPECT_FALSE(r.path);
  EXPECT_EQ(r.reason, "CPU helper runtime extraction tree exceeds its limit");
}

}  // namespace
}  // namespace tavrin::observe

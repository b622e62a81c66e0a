// The game runtime check: the Visual C++ runtime's registry readings in both
// views, the legacy DirectX files of both system folders, the findings the
// checkup's factory is asked for, and that the check changes nothing.
#include "game/game_runtimes.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sim_fixture.h"

namespace tavrin::game::game_runtimes {
namespace {

// The checkup's factory as far as this check relies on it: the request kept,
// a finding with its id made.
struct RecordingFactory {
  // Requests are kept in the order they were made, so a test can check both what was asked for and
  // in which sequence.
  std::vector<FindingRequest> requests;
  // The returned callable holds a pointer to this object, so the factory has to outlive it and
  // stay at the same address. A request with check_id "game_runtimes" and slug "vc_missing_x64"
  // yields finding_id "game_runtimes.vc_missing_x64", the form of key the tests look up in the
  // links.
  FindingFactory make() {
    return [this](const FindingRequest& r) {
      requests.push_back(r);
      Json f = Json::object();
      f["finding_id"] = r.check_id + "." + r.slug;
      return f;
    };
  }
};

// Reduces the kept requests to their slugs without sorting, so comparing against a list also pins
// the order of the findings.
std::vector<std::string> slugs(const RecordingFactory& factory) {
  std::vector<std::string> out;
  for (const auto& r : factory.requests) out.push_back(r.slug);
  return out;
}

// Picks a reading by position: x64 first, x86 second, and anything other than "x64" falls to the
// second. An unavailable scan has an empty list and at() would throw on it, so availability has to
// be settled before this is called.
const VcReading& vc(const RuntimeScan& s, const std::string& arch) {
  return arch == "x64" ? s.vc.at(0) : s.vc.at(1);
}
// Follows the same positional convention as vc(): index 0 is the 64-bit system folder, index 1 the
// 32-bit one.
const DxReading& dx(const RuntimeScan& s, const std::string& arch) {
  return arch == "x64" ? s.directx.at(0) : s.directx.at(1);
}

TEST(GameRuntimes, VisualCppReadingsFollowBothRegistryViews) {
  // One simulated profile per row, with what the scan and the findings must give for it. A nullopt
  // version or outdated flag means the reading must leave it unset, which is different from false.
  // There is no x86 state column because the x86 runtime is expected to be installed in all rows.
  struct Case {
    const char* profile;
    const char* x64_state;
    std::optional<std::string> x64_version;
    std::optional<bool> x64_outdated;
    std::optional<std::string> x86_version;
    std::vector<std::string> vc_slugs;
    std::vector<std::string> not_measured;
  };
  // The reason text expected when the 64-bit entry is unreadable and the 32-bit view has nothing
  // to fall back on.
  const std::string unreadable_x64 = "Visual C++ runtime (x64): its registry entry could not be read";
  const Case cases[] = {
      // The stock machine: both runtimes 14.40 from their Version texts.
      {"win11-23h2", "installed", "14.40.33810", false, "14.40.33810", {}, {}},
      // Unreadable in the 64-bit view, installed in the 32-bit one: that view's version.
      {"vc-x64-32bit-view-only", "installed", "14.42.34433", false, "14.40.33810", {}, {}},
      // Unreadable in the 64-bit view and absent from the 32-bit one: never "missing".
      {"vc-x64-unreadable", "unreadable", std::nullopt, std::nullopt, "14.40.33810", {}, {unreadable_x64}},
      // `Installed` as the text 1 is not the number 1.
      {"vc-installed-text", "missing", std::nullopt, std::nullopt, "14.40.33810", {"vc_missing_x64"}, {}},
      {"vc-outdated-dwords",
       "installed",
       "14.38.33135",
       true,
       "14.38.33135",
       {"vc_outdated_x64", "vc_outdated_x86"},
       {}},
      // 14.40.0 and 15.0.0 are new enough; the DWORDs win over the Version text.
      {"vc-current-dwords", "installed", "14.40.0", false, "15.0.0", {}, {}},
      {"vc-outdated-version-text", "installed", "14.36.32532", true, "14.40.33810", {"vc_outdated_x64"}, {}},
      // "14.36" is no version: installed, version unknown, no finding.
      {"vc-short-version-text", "installed", std::nullopt, std::nullopt, "14.40.33810", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // The simulated machine lives for one turn of the loop, so a profile's registry cannot leak
    // into the next row.
    testing::ScopedSim sim(c.profile);
    const RuntimeScan s = scan();
    // This has to stop the test on failure, because the accessors below index into lists that are
    // empty when the check is unavailable.
    ASSERT_TRUE(s.available);
    EXPECT_EQ(s.machine, "AMD64");
    EXPECT_EQ(to_string(vc(s, "x64").state), c.x64_state);
    EXPECT_EQ(vc(s, "x64").version, c.x64_version);
    EXPECT_EQ(vc(s, "x64").outdated, c.x64_outdated);
    EXPECT_EQ(vc(s, "x86").state, VcState::installed);
    EXPECT_EQ(vc(s, "x86").version, c.x86_version);

    // The same scan is now turned into findings, which shows that the slugs follow from the
    // readings just checked.
    RecordingFactory factory;
    const RuntimeFindings f = findings(s, factory.make());
    std::vector<std::string> vc_slugs;
    // The profiles may also produce DirectX findings (win11-23h2 gives directx_legacy_missing), so
    // slugs are filtered by their "vc_" prefix before comparing. rfind with position 0 matches at
    // the start of the text alone.
    for (const auto& slug : slugs(factory))
      if (slug.rfind("vc_", 0) == 0) vc_slugs.push_back(slug);
    EXPECT_EQ(vc_slugs, c.vc_slugs);
    std::vector<std::string> vc_not_measured;
    // Filtered by prefix for the same reason: an unreadable DirectX folder would add its own line
    // here.
    for (const auto& t : f.not_measured)
      if (t.rfind("Visual C++", 0) == 0) vc_not_measured.push_back(t);
    EXPECT_EQ(vc_not_measured, c.not_measured);
    // Links are keyed by the finding id, the check id and slug joined with a dot. All the Visual
    // C++ slugs, missing or outdated, lead to the same download page.
    for (const auto& slug : c.vc_slugs)
      EXPECT_EQ(f.links.at("game_runtimes." + slug),
                Json::parse(R"([{"label": "Microsoft: Visual C++ Redistributable downloads",
          "url": "https://learn.microsoft.com/en-us/cpp/windows/latest-supported-vc-redist"}])"));
  }
}

TEST(GameRuntimes, LegacyDirectXFilesAreReadPerSystemFolder) {
  {
    // A fresh Windows has none of them: one finding for both architectures.
    testing::ScopedSim sim("win11-23h2");
    const RuntimeScan s = scan();
    EXPECT_EQ(dx(s, "x64").state, DxState::missing);
    // A missing state lists the complete set of files, so its size equals that of DX_FILES and the
    // present list stays empty.
    EXPECT_EQ(dx(s, "x64").missing.size(), DX_FILES.size());
    EXPECT_TRUE(dx(s, "x64").present.empty());
    RecordingFactory factory;
    const RuntimeFindings f = findings(s, factory.make());
    // An assertion that stops here, since requests[0] is read right after it.
    ASSERT_EQ(slugs(factory), std::vector<std::string>{"directx_legacy_missing"});
    EXPECT_EQ(
        factory.requests[0].problem,
        "Some of the older DirectX files that older games load are not installed for 64-bit programs and "
        "32-bit programs.");
    // The two folders share one finding but keep separate evidence lines, one for x64 and one for
    // x86.
    EXPECT_EQ(factory.requests[0].evidence.size(), 2u);
    EXPECT_EQ(f.links.at("game_runtimes.directx_legacy_missing")[0]["label"],
              "Microsoft: DirectX End-User Runtime");
    // An absent file in a readable folder counts as a measurement, so nothing is reported as not
    // measured.
    EXPECT_TRUE(f.not_measured.empty());
  }
  {
    testing::ScopedSim sim("directx-legacy-installed");
    const RuntimeScan s = scan();
    EXPECT_EQ(dx(s, "x64").state, DxState::present);
    EXPECT_EQ(dx(s, "x86").state, DxState::present);
    // The comparison covers order too: present files are listed in the sequence of DX_FILES.
    EXPECT_EQ(dx(s, "x86").present, std::vector<std::string>(DX_FILES.begin(), DX_FILES.end()));
    RecordingFactory factory;
    // The returned findings are dropped because the recorded requests already tell whether
    // anything was raised.
    findings(s, factory.make());
    EXPECT_TRUE(factory.requests.empty());
  }
  {
    // One file missing only in SysWOW64: one finding naming 32-bit programs.
    testing::ScopedSim sim("directx-legacy-x86-partial");
    const RuntimeScan s = scan();
    EXPECT_EQ(dx(s, "x64").state, DxState::present);
    EXPECT_EQ(dx(s, "x86").state, DxState::partial);
    EXPECT_EQ(dx(s, "x86").missing, std::vector<std::string>{"XAudio2_7.dll"});
    RecordingFactory factory;
    findings(s, factory.make());
    ASSERT_EQ(factory.requests.size(), 1u);
    EXPECT_EQ(factory.requests[0].problem,
              "Some of the older DirectX files that older games load are not installed for 32-bit programs.");
    // system_dir() is asked while the simulated machine is alive, so the expected evidence names
    // the same folder the scan read. The x64 folder is complete and gets no line.
    EXPECT_EQ(factory.requests[0].evidence,
              std::vector<std::string>{system_dir("x86") + " (32-bit): missing XAudio2_7.dll"});
  }
  {
    // No SysWOW64 at all: not measured, never "missing".
    testing::ScopedSim sim("no-syswow64");
    const RuntimeScan s = scan();
    EXPECT_EQ(dx(s, "x64").state, DxState::present);
    EXPECT_EQ(dx(s, "x86").state, DxState::unreadable);
    // An unreadable folder leaves both lists empty; filling the missing list with the whole set
    // would turn a failed reading into a finding.
    EXPECT_TRUE(dx(s, "x86").missing.empty());
    EXPECT_TRUE(dx(s, "x86").present.empty());
    RecordingFactory factory;
    const RuntimeFindings f = findings(s, factory.make());
    EXPECT_TRUE(factory.requests.empty());
    // The reading that could not be taken surfaces here instead, as a reason in words, and x64
    // adds nothing because its folder was read.
    EXPECT_EQ(f.not_measured,
              std::vector<std::string>{"legacy DirectX files (x86): the system folder could not be read"});
  }
}

// On an unsupported machine the scan stops at the architecture: it carries a reason and the
// machine name, and no readings.
TEST(GameRuntimes, AnArm64MachineIsNotChecked) {
  testing::ScopedSim sim("arm64-pc");
  const RuntimeScan s = scan();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.machine, "ARM64");
  EXPECT_EQ(s.reason, "Tavrin checks game runtimes on 64-bit x86 Windows only; this PC reports 'ARM64'.");
  EXPECT_TRUE(s.vc.empty());
  // The JSON of an unavailable scan has three keys. The vc and directx keys are left out
  // altogether, not served as null or as empty objects.
  EXPECT_EQ(Json(s),
            Json::parse(R"({"available": false, "reason": "Tavrin checks game runtimes on 64-bit x86 )"
                        R"(Windows only; this PC reports 'ARM64'.", "machine": "ARM64"})"));
}

TEST(GameRuntimes, TheRawReadingsAreServedInTheirFieldOrder) {
  testing::ScopedSim sim("vc-short-version-text");
  // The scan converts straight to JSON. In this profile the x64 runtime is installed with an
  // unusable version text, so version and outdated must appear as null while their keys stay in
  // place.
  const Json j = scan();
  // The expected text is parsed and dumped again, so the line breaks and indentation of the
  // literal do not matter to the comparison.
  EXPECT_EQ(j.dump(), Json::parse(R"({"available": true, "machine": "AMD64",
      "vc": {"x64": {"arch": "x64", "state": "installed", "version": null, "outdated": null},
             "x86": {"arch": "x86", "state": "installed", "version": "14.40.33810", "outdated": false}},
      "directx": {"x64": {"arch": "x64", "state": "missing", "missing": ["d3dx9_43.dll", "d3dx10_43.dll",
                    "d3dx11_43.dll", "D3DCompiler_43.dll", "xinput1_3.dll", "XAudio2_7.dll"], "present": []},
                  "x86": {"arch": "x86", "state": "missing", "missing": ["d3dx9_43.dll", "d3dx10_43.dll",
                    "d3dx11_43.dll", "D3DCompiler_43.dll", "xinput1_3.dll", "XAudio2_7.dll"], "present": []}}})")
                          .dump());
}

TEST(GameRuntimes, EachFindingCarriesItsWholeAdvice) {
  testing::ScopedSim sim;  // the system folders' names
  // The scan is filled in by hand so that one call yields an outdated runtime, a missing runtime
  // and a partial DirectX folder together.
  RuntimeScan s;
  s.available = true;
  s.machine = "AMD64";
  s.vc = {{"x64", VcState::installed, "14.38.33135", true},
          {"x86", VcState::missing, std::nullopt, std::nullopt}};
  // The findings go by the state, not by the lists: the x86 folder is marked present with both
  // lists empty and must add no evidence.
  s.directx = {{"x64", DxState::partial, {"d3dx9_43.dll", "xinput1_3.dll"}, {"d3dx10_43.dll"}},
               {"x86", DxState::present, {}, {}}};
  RecordingFactory factory;
  const RuntimeFindings f = findings(s, factory.make());
  // Visual C++ findings come before DirectX, and x64 before x86. The indexes 0 to 2 used below
  // depend on this order.
  ASSERT_EQ(slugs(factory),
            (std::vector<std::string>{"vc_outdated_x64", "vc_missing_x86", "directx_legacy_missing"}));
  EXPECT_EQ(f.links.size(), 3u);

  const FindingRequest& outdated = factory.requests[0];
  EXPECT_EQ(outdated.check_id, "game_runtimes");
  EXPECT_EQ(outdated.problem,
            "The Microsoft Visual C++ runtime for 64-bit programs is version 14.38.33135, older than 14.40.");
  EXPECT_EQ(
      outdated.evidence,
      std::vector<std::string>{"HKLM\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64: version "
                               "14.38.33135"});
  EXPECT_EQ(outdated.severity, "info");
  EXPECT_DOUBLE_EQ(outdated.confidence, 0.8);
  // An outdated runtime gets three steps and a missing one four, so the count is settled before a
  // step is read by index.
  ASSERT_EQ(outdated.repair_steps.size(), 3u);
  EXPECT_EQ(
      outdated.repair_steps[1],
      "Open Microsoft's official page with the button below and run vc_redist.x64.exe from it yourself: it "
      "updates the runtime in place. Tavrin installs nothing.");
  EXPECT_TRUE(outdated.admin_required);
  EXPECT_EQ(outdated.verification, "Run the checkup again: the version should read 14.40 or newer.");
  EXPECT_EQ(outdated.disruption_warning, "Microsoft's installer may ask you to restart Windows.");
  EXPECT_EQ(outdated.recovery_instructions,
            "The runtime stays backward compatible, so programs that worked before keep working.");

  const FindingRequest& missing = factory.requests[1];
  EXPECT_EQ(
      missing.problem,
      "The Microsoft Visual C++ runtime for 32-bit programs (version 14, used by Visual Studio 2015 to 2022 "
      "and later) is not installed.");
  EXPECT_EQ(missing.evidence,
            std::vector<std::string>{"HKLM\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x86: "
                                     "not present or Installed is not 1"});
  EXPECT_EQ(missing.severity, "info");  // "warning" only for x64
  EXPECT_DOUBLE_EQ(missing.confidence, 0.9);
  ASSERT_EQ(missing.repair_steps.size(), 4u);
  EXPECT_EQ(missing.repair_steps[0],
            "You only need this if a game will not start and names a file such as MSVCP140.dll, "
            "VCRUNTIME140.dll or "
            "VCRUNTIME140_1.dll. Some games and many game launchers are 32-bit programs.");
  EXPECT_EQ(
      missing.repair_steps[2],
      "Download vc_redist.x86.exe from that page and run it yourself. Tavrin installs nothing and downloads "
      "nothing.");
  EXPECT_EQ(missing.recovery_instructions,
            "It can be removed like any other program in Settings, Apps, Installed apps.");

  const FindingRequest& directx = factory.requests[2];
  EXPECT_EQ(directx.evidence,
            std::vector<std::string>{system_dir("x64") + " (64-bit): missing d3dx9_43.dll, xinput1_3.dll"});
  EXPECT_DOUBLE_EQ(directx.confidence, 0.7);
  EXPECT_EQ(directx.repair_steps.size(), 4u);
  // The DirectX advice leaves this optional field unset, whereas the outdated runtime above warns
  // of a possible restart.
  EXPECT_FALSE(directx.disruption_warning.has_value());
  EXPECT_EQ(directx.verification, "Run the checkup again: the missing files should be gone from this list.");

  // The x64 runtime missing is a warning.
  s.vc = {{"x64", VcState::missing, std::nullopt, std::nullopt},
          {"x86", VcState::installed, "14.40.1", false}};
  s.directx = {{"x64", DxState::present, {}, {}}, {"x86", DxState::present, {}, {}}};
  // A new recorder starts with no requests, so the three from the first scan cannot be counted
  // again.
  RecordingFactory again;
  findings(s, again.make());
  ASSERT_EQ(again.requests.size(), 1u);
  EXPECT_EQ(again.requests[0].severity, "warning");
  // The x64 wording ends after the file names; the sentence about 32-bit programs belongs to the
  // x86 finding.
  EXPECT_EQ(again.requests[0].repair_steps[0],
            "You only need this if a game will not start and names a file such as MSVCP140.dll, "
            "VCRUNTIME140.dll or "
            "VCRUNTIME140_1.dll.");
}

TEST(GameRuntimes, VersionsComeFromTheDwordsElseFromAStrictVersionText) {
  using core::RegistryValue;
  // A default-constructed value stands for a registry value that is not there.
  const RegistryValue none;
  // Inputs in the order parse_version takes them, then the expected result. Where version is
  // nullopt, the outdated column is a filler that the loop does not compare.
  struct Case {
    RegistryValue major, minor, build, text;
    std::optional<std::string> version;
    bool outdated;
  };
  // The major number decides before the minor: 13.99.1 is outdated although 99 exceeds 40, and
  // 15.0.0 is not. A text may have outer blanks, one lower-case v and three or four numbers; the
  // fourth is dropped and leading zeros go, so "014.040.0001" becomes "14.40.1". Two or five
  // numbers, an empty part, a capital V, a blank after the v or a byte order mark give no version.
  // The 23-digit major keeps its digits and must not overflow.
  const Case cases[] = {
      {14, 38, 33135, none, "14.38.33135", true},
      {14, 40, 0, "v14.36.1.0", "14.40.0", false},
      {15, 0, 0, none, "15.0.0", false},
      {13, 99, 1, none, "13.99.1", true},
      // One DWORD stored as text: the Version text decides.
      {14, "40", 0, "v14.36.32532.00", "14.36.32532", true},
      {none, none, none, "  v14.40.33810.00 \t", "14.40.33810", false},
      {none, none, none, "014.040.0001", "14.40.1", false},
      {none, none, none, "14.36", std::nullopt, false},
      {none, none, none, "V14.40.1", std::nullopt, false},
      {none, none, none, "v14.40.1.2.3", std::nullopt, false},
      {none, none, none, "v14..1", std::nullopt, false},
      {none, none, none, "v 14.40.1", std::nullopt, false},
      {none, none, none, "\xEF\xBB\xBFv14.40.1", std::nullopt, false},
      {none, none, none, "99999999999999999999999.0.0", "99999999999999999999999.0.0", false},
      {none, none, none, none, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto v = parse_version(c.major, c.minor, c.build, c.text);
    SCOPED_TRACE(c.version.value_or("<none>"));
    // Stops on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(v.has_value(), c.version.has_value());
    if (!v) continue;
    EXPECT_EQ(v->text, *c.version);
    EXPECT_EQ(v->outdated, c.outdated);
  }
}

// Every file below `dir` with its content.
void collect(const std::string& dir, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened adds nothing to the map and does not end the walk of its
  // siblings.
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Following these two entries would send the recursion back into the same folder or its parent
    // without end.
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is not entered and cannot lead the walk
    // into a loop.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect(path, out);
    } else {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      // An empty file inserts no characters and ends up in the map as an empty string, so its
      // presence is still recorded.
      text << in.rdbuf();
      // With the full path as key and the content as value, a file that is added, removed or
      // rewritten between two calls makes the maps differ.
      out[path] = text.str();
    }
  }
  ::closedir(d);
}

TEST(GameRuntimes, TheCheckChangesNothingOnThePc) {
  testing::ScopedSim sim("directx-legacy-x86-partial");
  scan();  // a first look settles what the machine seeds on first use
  std::map<std::string, std::string> before, after;
  // Taken after the first look and before the second, so just the work of the second scan and its
  // findings lies between the snapshots.
  collect(sim.root(), before);
  RecordingFactory factory;
  // The profile has one file missing, so the run covers building a finding as well as reading the
  // machine.
  findings(scan(), factory.make());
  collect(sim.root(), after);
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace tavrin::game::game_runtimes

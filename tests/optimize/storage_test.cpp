// The storage module against the simulated PC, its fsutil and its PowerShell:
// the fsutil answers it reads, the four NTFS options, the fixed page file
// (refusals, the write, the exact restore), the prefetcher, the TRIM pass, the
// status and the drive health with its WMI fallback.
#include "optimize/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base_commands.h"
#include "core/elevation.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/devices_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wmi_control.h"

namespace tavrin::optimize::storage {
namespace {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
constexpr const char* kFileSystem = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
constexpr const char* kMemory = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
// Binary gigabyte, used to leave a volume short of room. The status test counts in units of
// 1000000000 bytes instead, because the sizes it expects in the report are decimal.
constexpr std::uint64_t kGiB = 1ull << 30;

// Only the given options on.
Json only(std::initializer_list<const char*> on) {
  // The four NTFS options must be switched off by name, since an empty settings object turns them
  // all on. The page file, prefetch and TRIM pass need no entry here: they stay off unless a test
  // asks for them.
  Json s{{"trim", false}, {"disable_8dot3", false}, {"disable_last_access", false}, {"ntfs_memory", false}};
  for (const char* k : on) s[k] = true;
  return s;
}

// Each row gives an answer, the highest value the option accepts and the expected number. A digit
// counts only after a separator, so the 8 in "8dot3" is ignored. Repeats of one number agree (0
// and 0 give 0), while 0 beside 1 gives no value. A number above the maximum, such as 3 where 2 is
// the limit, or one too large for an int, also gives no value instead of being clamped or wrapped.
TEST(StorageParse, FsutilValueIsOneDistinctNumberAfterASeparator) {
  struct Case {
    const char* output;
    int maximum;
    std::optional<int> value;
  } cases[] = {
      {"NTFS DisableDeleteNotify = 0  (Allows TRIM)\r\nReFS DisableDeleteNotify = 0  (Allows TRIM)\r\n", 1,
       0},
      {"NTFS DisableDeleteNotify = 1\r\nReFS DisableDeleteNotify is not currently set\r\n", 1, 1},
      {"NTFS DisableDeleteNotify = 0\r\nReFS DisableDeleteNotify = 1\r\n", 1, std::nullopt},
      {"DisableLastAccess = 2  (System Managed, Last Access Time Updates DISABLED)", 3, 2},
      {"MemoryUsage =\t2", 2, 2},
      {"MemoryUsage = 3", 2, std::nullopt},
      // Current Windows: "is:" and no "=", whatever the language.
      {"The registry state is: 2 (Per volume setting - the default).\r\n", 3, 2},
      {"Der Registrierungsstatus lautet: 1 (8dot3-Namenserstellung auf allen Volumes deaktivieren).\r\n", 3,
       1},
      {"L'\xC3\xA9tat du Registre est\xE2\x80\xAF:\xC2\xA0"
       "3 (D\xC3\xA9sactiv\xC3\xA9)",
       3, 3},
      {"\xE6\xB3\xA8\xE5\x86\x8C\xE8\xA1\xA8\xE7\x8A\xB6\xE6\x80\x81\xEF\xBC\x9A"
       "0",
       3, 0},
      {"The registry state is: 4 (unknown)", 3, std::nullopt},
      // A volume's state beside the registry's: two different numbers.
      {"The volume state is: 0 (8dot3 name creation is enabled).\r\nThe registry state is: 2 (Per volume "
       "setting - the default).\r\n\r\nBased on the above settings, 8dot3 name creation is enabled on C:\r\n",
       3, std::nullopt},
      {"Disable8dot3 = 99999999999999999999", 3, std::nullopt},
      {"", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fsutil_value(c.output, c.maximum), c.value) << c.output;
}

// The setting is a "disable" flag, so 0 maps to true (TRIM allowed) and 1 to false. File system
// names come back in upper case, whatever the case of the answer. A file system that is "not
// currently set" is left out of the map, not reported as off. The third row holds near misses that
// must not match: a two-digit 01, no space after the name, and leading blanks.
TEST(StorageParse, TrimStatusReadsEachFileSystemLine) {
  using M = std::map<std::string, bool>;
  struct Case {
    const char* output;
    M want;
  } cases[] = {
      {"NTFS DisableDeleteNotify = 0  (Allows TRIM)\r\nReFS DisableDeleteNotify = 1  (Disallows)\r\n",
       M{{"NTFS", true}, {"REFS", false}}},
      {"ntfs   disabledeletenotify=0\nReFS DisableDeleteNotify is not currently set\n", M{{"NTFS", true}}},
      {"NTFS DisableDeleteNotify = 01\nNTFSDisableDeleteNotify = 0\n  NTFS DisableDeleteNotify = 0\n", M{}},
      {"The FSUTIL utility requires that you have administrative privileges.", M{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_trim_status(c.output), c.want) << c.output;
}

TEST(StorageParse, StepLines) {
  // On success the command's output is dropped, even when there is some.
  EXPECT_EQ(action_result(true, "TRIM enabled", "ignored"), "[OK] TRIM enabled");
  // Output made only of blanks counts as no detail, so no colon is added.
  EXPECT_EQ(action_result(false, "TRIM enabled", "  "), "[FAILED] TRIM enabled");
  // Both ends are trimmed first, then each line-break character becomes one space. The two
  // characters of "\r\n" therefore leave two spaces between the lines.
  EXPECT_EQ(action_result(false, "x", " line one\r\nline two \n"), "[FAILED] x: line one  line two");
  const std::string cut = action_result(false, "x", std::string(300, 'a'));
  // The detail is capped at 240 characters: 237 kept plus three dots. The "[FAILED] x: " prefix is
  // not part of that count.
  EXPECT_EQ(cut, "[FAILED] x: " + std::string(237, 'a') + "...");
}

// The helpers look at the simulated registry, tool calls and journal directly, so a test checks
// what really happened on the machine and not just the message the module returned.
class StorageTest : public tavrin::testing::SimTest {
 protected:
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  // A missing value comes back as nullopt and not as 0. The restore tests rely on that difference.
  std::optional<std::uint32_t> dword(const char* path, const char* name) {
    auto v = reg().peek(kHklm, path, name);
    if (!v) return std::nullopt;
    return preg::decode_dword(v->data);
  }
  std::vector<std::string> paging_files() {
    auto v = reg().peek(kHklm, kMemory, "PagingFiles");
    return v ? preg::decode_multi_sz(v->data) : std::vector<std::string>{"<none>"};
  }
  // An unreadable state turns into a plain string, so a comparison with an expected object fails
  // with a visible text instead of throwing.
  Json pagefile_state() { return read_pagefile().value_or(Json("<unreadable>")); }
  // Counts PowerShell runs that carry an encoded script. Reading the page file does not add to it:
  // the refusal test below reads the state twice and still expects 0.
  int powershell_writes() {
    int n = 0;
    for (const auto& c : sim::tool_calls(sim().root()))
      if (c.tool == "powershell" &&
          std::find(c.args.begin(), c.args.end(), "-EncodedCommand") != c.args.end())
        ++n;
    return n;
  }
  // Loads the journal anew on each call, so it shows what was stored, keyed by option. An option
  // that needed no change has no entry, and a complete restore leaves none.
  Json entries() { return cj::Journal(kOwner, storage_resources()).load()["entries"]; }

  StorageModule storage;
};

TEST_F(StorageTest, TheFourNtfsOptionsApplyAndRestoreExactly) {
  const auto before_8dot3 = dword(kFileSystem, "NtfsDisable8dot3NameCreation");
  const auto before_access = dword(kFileSystem, "NtfsDisableLastAccessUpdate");
  // An empty object means the defaults: the four NTFS options run in this fixed order, and the
  // message has one line for each.
  core::StepReport r = storage.apply(Json::object());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message,
            "[OK] TRIM enabled\n[OK] 8.3 filenames disabled\n[OK] last-access updates disabled\n"
            "[OK] NTFS memory usage set to 2");
  EXPECT_EQ(dword(kFileSystem, "NtfsDisable8dot3NameCreation"), 1u);
  EXPECT_EQ(dword(kFileSystem, "NtfsDisableLastAccessUpdate"), 1u);
  EXPECT_EQ(dword(kFileSystem, "NtfsMemoryUsage"), 2u);
  // TRIM was allowed already: nothing recorded for it.
  EXPECT_FALSE(entries().contains("disabledeletenotify"));

  // Called with nullptr, the restore puts back every change the journal still holds for this
  // module.
  core::StepReport back = storage.restore(nullptr);
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_EQ(dword(kFileSystem, "NtfsDisable8dot3NameCreation"), before_8dot3);
  EXPECT_EQ(dword(kFileSystem, "NtfsDisableLastAccessUpdate"), before_access);
  EXPECT_FALSE(dword(kFileSystem, "NtfsMemoryUsage").has_value());  // missing before, missing again
}

// fsutil prints the 8.3 state as "The registry state is: N (...)" on current
// Windows and as "Disable8dot3 = N" on older Windows: the option reads its
// prior, changes and restores in both.
TEST(StorageFsutilForms, EightDotThreeReadsInEitherForm) {
  for (const char* variant : {"win11-23h2", "older-fsutil"}) {
    tavrin::testing::ScopedSim machine(variant);
    const bool older = std::string(variant) == "older-fsutil";
    // Checks first that this variant really prints the form under test. Otherwise both passes
    // could exercise the same parser path and still succeed.
    const core::CommandResult shown = core::run_cmd("fsutil behavior query disable8dot3");
    ASSERT_TRUE(shown.ok) << variant;
    EXPECT_EQ(shown.output,
              older ? "Disable8dot3 = 2" : "The registry state is: 2 (Per volume setting - the default).")
        << variant;
    StorageModule storage;
    core::StepReport r = storage.apply(only({"disable_8dot3"}));
    EXPECT_TRUE(r.ok) << variant << ": " << r.message;
    EXPECT_EQ(r.message, "[OK] 8.3 filenames disabled") << variant;
    sim::RegistryControl reg(machine.root());
    // Reads the registry again on each call, so the same lambda serves after the apply (1) and
    // after the restore (2).
    auto value = [&] {
      auto v = reg.peek(kHklm, kFileSystem, "NtfsDisable8dot3NameCreation");
      return v ? std::optional(preg::decode_dword(v->data)) : std::nullopt;
    };
    EXPECT_EQ(value(), 1u) << variant;
    core::StepReport back = storage.restore(nullptr);
    EXPECT_TRUE(back.ok) << variant << ": " << back.message;
    EXPECT_EQ(value(), 2u) << variant;
  }
}

// fsutil shows a missing value as 0: the restore puts back "missing" where
// there was no value and 0 where there was a 0; a missing value whose default
// is what the step asks is left missing.
TEST_F(StorageTest, AMissingOptionValueStaysMissing) {
  // The first pass starts with both values missing, the second with both stored as 0. The second
  // pass runs on the same machine, so it needs the empty journal that the first one checks at its
  // end.
  for (const std::optional<std::uint32_t> stock : {std::optional<std::uint32_t>(), std::optional(0u)}) {
    for (const char* name : {"NtfsMemoryUsage", "DisableDeleteNotify"}) {
      if (stock)
        reg().poke(kHklm, kFileSystem, name, preg::dword_value(*stock));
      else
        reg().erase_value(kHklm, kFileSystem, name);
    }
    core::StepReport r = storage.apply(only({"ntfs_memory", "trim"}));
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "[OK] TRIM enabled\n[OK] NTFS memory usage set to 2");
    EXPECT_EQ(dword(kFileSystem, "NtfsMemoryUsage"), 2u);
    // TRIM is allowed both with no value and with 0, so the step reports OK without writing.
    // Writing 0 anyway would turn "missing" into a stored 0 and fail the first pass.
    EXPECT_EQ(dword(kFileSystem, "DisableDeleteNotify"), stock);
    EXPECT_FALSE(entries().contains("disabledeletenotify"));
    core::StepReport back = storage.restore(nullptr);
    EXPECT_TRUE(back.ok) << back.message;
    // The memory option does change, to 2, so its prior has to be kept as "missing" or 0. The
    // number fsutil prints cannot tell the two apart.
    EXPECT_EQ(dword(kFileSystem, "NtfsMemoryUsage"), stock) << (stock ? "a value of 0" : "no value");
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(StorageTest, NothingSelectedRefusalsAndElevation) {
  // Selecting nothing is a success with its own message, unlike settings that are not an object,
  // which are refused.
  EXPECT_EQ(storage.apply(only({})).message, kNothingSelected);
  EXPECT_TRUE(storage.apply(only({})).ok);
  core::StepReport bad = storage.apply(Json::array({"trim"}));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.message, kNotAnObject);
  core::StepReport none = storage.restore(nullptr);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.message, "[SKIPPED] No owned changes to restore");

  // The elevation is changed in the simulation's store and the simulation is reopened before the
  // module is called again.
  sim::RegistryControl(sim().root()).set_elevated(false);
  sim().reopen();
  core::StepReport denied = storage.apply(Json::object());
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.message, core::require_admin("Applying storage optimizations").message);
  // This value is missing on the stock machine and the default request would set it to 2. Its
  // absence shows that the refusal came before the write.
  EXPECT_FALSE(dword(kFileSystem, "NtfsMemoryUsage").has_value());
}

TEST_F(StorageTest, AnOptionWithTwoDifferentValuesIsNotChanged) {
  // The two file systems now disagree, 1 against 0, so fsutil's answer holds two different numbers
  // and parses to no value. Without a known prior there is nothing to restore later, so the step
  // must fail before it writes.
  reg().poke(kHklm, kFileSystem, "DisableDeleteNotify", preg::dword_value(1));
  reg().poke(kHklm, kFileSystem, "RefsDisableDeleteNotify", preg::dword_value(0));
  core::StepReport r = storage.apply(only({"trim"}));
  EXPECT_FALSE(r.ok);
  // The tag appears twice because the inner failure text, with its own tag, becomes the detail of
  // the outer step line.
  EXPECT_EQ(r.message, "[FAILED] TRIM enabled: [FAILED] Original state could not be read");
  EXPECT_EQ(dword(kFileSystem, "DisableDeleteNotify"), 1u);
}

TEST_F(StorageTest, AFixedPagefileNeedsAnExplicitDriveAndSize) {
  const Json before = pagefile_state();
  // The drive is valid here, so the size alone causes each refusal: too small, a string, a
  // boolean, a fraction, too large, and null. A number in text form is not converted.
  for (const Json& size : {Json(512), Json("4096"), Json(true), Json(4096.5), Json(2000000), Json(nullptr)}) {
    Json s = only({"fixed_pagefile"});
    s["pagefile_drive"] = "D:";
    s["pagefile_size_mb"] = size;
    core::StepReport r = storage.apply(s);
    EXPECT_FALSE(r.ok) << size;
    EXPECT_EQ(r.message, std::string("[FAILED] ") + kPagefileChoice) << size;
  }
  // Now the size is valid and the drive is wrong. Only a single letter with an optional colon will
  // do: "C" and "d:" are accepted in other tests, but "D:\\" with its backslash is not.
  for (const Json& drive : {Json("CD"), Json("1"), Json("D:\\")}) {
    Json s = only({"fixed_pagefile"});
    s["pagefile_drive"] = drive;
    s["pagefile_size_mb"] = 8192;
    EXPECT_EQ(storage.apply(s).message, std::string("[FAILED] ") + kPagefileChoice) << drive;
  }
  // Total space comes first, then free space. With 4 GiB free there are 4096 MB for a file of 8192
  // MB, so a well-formed request still fails, with the message about room.
  sim::set_volume_space(sim().root(), 'D', 100 * kGiB, 4 * kGiB);
  Json s = only({"fixed_pagefile"});
  s["pagefile_drive"] = "d:";
  s["pagefile_size_mb"] = 8192;
  EXPECT_EQ(storage.apply(s).message, std::string("[FAILED] ") + kPagefileNoRoom);
  // Checked after all the refusals together: none of them may change the state or even start a
  // write.
  EXPECT_EQ(pagefile_state(), before);
  EXPECT_EQ(powershell_writes(), 0);
}

TEST_F(StorageTest, AFixedPagefileIsWrittenVerifiedAndRestored) {
  const Json before = pagefile_state();
  // Confirms the starting point, a page file managed by Windows, because the restore at the end
  // has to bring back the automatic flag as well as the file list.
  ASSERT_EQ(before, (Json{{"automatic", true}, {"files", {"?:\\pagefile.sys"}}}));
  Json s = only({"fixed_pagefile"});
  s["pagefile_drive"] = "d:";
  // A floating-point number is accepted when it is whole, in contrast to the refused 4096.5. The
  // lower-case drive letter is written as "D:".
  s["pagefile_size_mb"] = 8192.0;
  core::StepReport r = storage.apply(s);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "[OK] Change verified (pagefile configuration; restart required)");
  // The initial and maximum sizes are the same number, which is what makes the page file fixed.
  EXPECT_EQ(paging_files(), std::vector<std::string>{"D:\\pagefile.sys 8192 8192"});
  EXPECT_EQ(pagefile_state()["automatic"], false);

  // Without a drive the page file goes to the system drive.
  Json c = only({"fixed_pagefile"});
  c["pagefile_size_mb"] = 2048;
  EXPECT_TRUE(storage.apply(c).ok);
  EXPECT_EQ(paging_files(), std::vector<std::string>{"C:\\pagefile.sys 2048 2048"});

  // One restore after two applies goes back to the automatic state, not to the D: file in between.
  // The second apply must therefore keep the first recorded prior and not replace it.
  EXPECT_TRUE(storage.restore(nullptr).ok);
  EXPECT_EQ(pagefile_state(), before);
}

TEST_F(StorageTest, CapturedPagefileTextsComeBackExactly) {
  // Texts a script would choke on if they became script code.
  const std::vector<std::string> odd = {"E:\\it's here\\pagefile.sys 1024 2048", "F:\\$(evil)\\\"x\" 0 0"};
  // Planted straight in the registry, so the module first meets these texts when it captures the
  // prior. The restored list must match in order and in every character, including the quotes and
  // the dollar sign.
  reg().poke(kHklm, kMemory, "PagingFiles", preg::multi_sz_value(odd));
  Json s = only({"fixed_pagefile"});
  s["pagefile_drive"] = "C";
  s["pagefile_size_mb"] = 4096;
  ASSERT_TRUE(storage.apply(s).ok);
  EXPECT_EQ(paging_files(), std::vector<std::string>{"C:\\pagefile.sys 4096 4096"});
  EXPECT_TRUE(storage.restore(nullptr).ok);
  EXPECT_EQ(paging_files(), odd);
}

TEST_F(StorageTest, APagefileStateOfTheWrongShapeIsNeverWritten) {
  Json many = Json::array();
  // 27 entries is one more than there are drive letters.
  for (int i = 0; i < 27; ++i) many.push_back("C:\\pagefile.sys 1024 1024");
  // Each state has one defect: a flag that is not a boolean, too many files, a text of 512
  // characters, an embedded NUL, an entry that is not a string, and no file list. The explicit
  // length of 6 is needed to keep the NUL and the "b" after it, since a plain literal would stop
  // at the NUL.
  const Json bad[] = {
      Json{{"automatic", "yes"}, {"files", Json::array()}},
      Json{{"automatic", false}, {"files", many}},
      Json{{"automatic", false}, {"files", {std::string(512, 'a')}}},
      Json{{"automatic", false}, {"files", {std::string("C:\\a\0b", 6)}}},
      Json{{"automatic", false}, {"files", {1}}},
      Json{{"automatic", false}},
  };
  for (const Json& state : bad) {
    try {
      write_pagefile(state);
      // Reached only when nothing was thrown. It records the failure and lets the remaining states
      // run.
      ADD_FAILURE() << "written: " << state;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid pagefile capture");
    }
  }
  // Must come before the valid write below, which would no longer leave the count at 0.
  EXPECT_EQ(powershell_writes(), 0);
  // 511 characters is the longest accepted text, one below the refused 512. Only shape and length
  // matter here, as the text is no path at all.
  EXPECT_NO_THROW(write_pagefile(Json{{"automatic", false}, {"files", {std::string(511, 'a')}}}));
  EXPECT_EQ(paging_files(), std::vector<std::string>{std::string(511, 'a')});
}

TEST_F(StorageTest, PrefetcherOffAndBack) {
  constexpr const char* kPrefetch = PREFETCH_KEY;
  // The stock value is 3. The test relies on it differing from 0, so that the apply has something
  // to change and the restore something to put back.
  ASSERT_EQ(dword(kPrefetch, PREFETCH_VALUE), 3u);
  EXPECT_EQ(storage.apply(only({"disable_prefetch"})).message, "[OK] Prefetch disabled (SSDs only)");
  EXPECT_EQ(dword(kPrefetch, PREFETCH_VALUE), 0u);
  EXPECT_TRUE(storage.restore(nullptr).ok);
  EXPECT_EQ(dword(kPrefetch, PREFETCH_VALUE), 3u);

  // Already off: the same line, and no new intent.
  reg().poke(kHklm, kPrefetch, PREFETCH_VALUE, preg::dword_value(0));
  core::StepReport r = storage.apply(only({"disable_prefetch"}));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "[OK] Prefetch disabled (SSDs only)");
  EXPECT_FALSE(entries().contains("prefetch"));
}

TEST_F(StorageTest, TheTrimPassReportsTheCommand) {
  core::StepReport r = storage.apply(only({"run_trim"}));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "[OK] manual TRIM on C:");
  // The scripted answer makes the next PowerShell run fail with this output, which the step then
  // uses as its detail without the trailing line break.
  sim::script_tool(sim().root(), "powershell",
                   {"Optimize-Volume : The volume is busy.\r\n", "", 1, 0, false, 1});
  core::StepReport failed = storage.apply(only({"run_trim"}));
  EXPECT_FALSE(failed.ok);
  // The double colon is expected: one belongs to the label "manual TRIM on C:", the other
  // separates label and detail.
  EXPECT_EQ(failed.message, "[FAILED] manual TRIM on C:: Optimize-Volume : The volume is busy.");
  // A TRIM pass changes no setting, so neither the successful nor the failed run leaves anything
  // to restore.
  EXPECT_TRUE(entries().empty());
}

TEST_F(StorageTest, StatusReportsPartitionsTrimAndDrives) {
  sim::set_volume_space(sim().root(), 'D', 2000 * 1000000000ull, 500 * 1000000000ull);
  // Gives ReFS an explicit 0 so that it appears in the report; a file system without a set value
  // is left out.
  reg().poke(kHklm, kFileSystem, "RefsDisableDeleteNotify", preg::dword_value(0));
  Json s = storage.status();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // The order of the keys is part of the check. Json keeps the order of insertion, so moving a
  // field in the report fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"partitions", "trim_enabled", "trim_by_filesystem", "drives"}));
  EXPECT_EQ(s["trim_enabled"], true);
  EXPECT_EQ(s["trim_by_filesystem"], (Json{{"NTFS", true}, {"REFS", true}}));
  ASSERT_EQ(s["partitions"].size(), 2u);
  const Json& d = s["partitions"][1];
  EXPECT_EQ(d["mountpoint"], "D:\\");
  EXPECT_EQ(d["fstype"], "NTFS");
  EXPECT_EQ(d["total_gb"], 2000.0);
  // Used space is total minus free: 2000 - 500 = 1500 GB, and 1500 / 2000 gives the 75 percent
  // below.
  EXPECT_EQ(d["used_gb"], 1500.0);
  EXPECT_EQ(d["free_gb"], 500.0);
  EXPECT_EQ(d["percent"], 75.0);
  EXPECT_TRUE(s["drives"].is_array());

  reg().poke(kHklm, kFileSystem, "RefsDisableDeleteNotify", preg::dword_value(1));
  Json one_off = storage.status();
  // One file system with TRIM off is enough to make the overall answer false, even though NTFS
  // still allows it.
  EXPECT_EQ(one_off["trim_enabled"], false);
  EXPECT_EQ(one_off["trim_by_filesystem"], (Json{{"NTFS", true}, {"REFS", false}}));

  sim::script_tool(sim().root(), "fsutil", {"Error:  Access is denied.\r\n", "", 1, 0, false, -1});
  Json failed = storage.status();
  // When fsutil fails, the overall key is absent instead of false, so "unknown" cannot be taken
  // for "off". The map stays present but empty, and the error has a key of its own.
  EXPECT_FALSE(failed.contains("trim_enabled"));
  EXPECT_EQ(failed["trim_by_filesystem"], Json::object());
  EXPECT_EQ(failed["trim_error"], kTrimUnreadable);
}

TEST_F(StorageTest, DriveHealthComesFromTheStorageClass) {
  sim::set_physical_drives(sim().root(), {});
  // The two rows name their drives in different forms, a bare number and a device path, and both
  // must be matched to the right drive index. Health status 0 reads as "Healthy" and 1 as
  // "Warning".
  sim::set_wmi_rows(
      sim().root(), "ROOT\\Microsoft\\Windows\\Storage", "MSFT_PhysicalDisk",
      {pf::WmiRow{{{"DeviceId", std::string("0")}, {"HealthStatus", std::int64_t{0}}}},
       pf::WmiRow{{{"DeviceId", std::string("\\\\.\\PHYSICALDRIVE1")}, {"HealthStatus", std::int64_t{1}}}}});
  Json drives = storage.disk_health();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0]["health"], "Healthy");
  EXPECT_EQ(drives[1]["health"], "Warning");

  // A class that cannot be read leaves every drive "Unknown".
  sim::fail_wmi_query(sim().root(), "MSFT_PhysicalDisk", pf::hr::wbem_e_failed);
  for (const Json& d : storage.disk_health()) EXPECT_EQ(d["health"], "Unknown");
}

TEST_F(StorageTest, WithoutAnyDriveReadTheDiskDriveClassIsTheFallback) {
  sim::set_physical_drives(sim().root(), {});
  // The drive reader's own WMI read fails once; the fallback's read answers.
  sim::fail_wmi_query(sim().root(), "Win32_DiskDrive", pf::hr::wbem_e_failed, 1);
  Json drives = storage.disk_health();
  ASSERT_EQ(drives.size(), 2u);
  // Compares the whole object, so an additional or missing field fails too. The size is in decimal
  // gigabytes, rounded to one place.
  EXPECT_EQ(drives[0], (Json{{"drive_index", 0},
                             {"model", "Samsung SSD 980 PRO 1TB"},
                             {"serial", "0025_3852_21A1_2345."},
                             {"bus_type", "SCSI"},
                             {"health", "Healthy"},
                             {"size_gb", 1000.2}}));
  EXPECT_EQ(drives[1]["serial"], "ZFL1ABCD");
  // A drive without a temperature reading has no such key, instead of a null or zero.
  EXPECT_FALSE(drives[1].contains("temp_c"));
}

}  // namespace
}  // namespace tavrin::optimize::storage

// The tools manager against the simulated PC: the table's refusals, its
// status, the launch hand-off, the download against a simulated release host
// (its address checks; no table row reaches a request), the ZIP member rules
// on crafted archives, and a whole install of a row that carries a digest.
#include "optimize/tools_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log_capture.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::optimize::tools_manager {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;

// ---- Crafted archives -------------------------------------------------------------

struct ZipEntry {
  // Tests build entries from braced lists, so argument order matters: name, data, declared size,
  // flags, external attributes. {"secret.txt", "xx", std::nullopt, 1} keeps the true size and sets
  // flag bit 0, which marks a ZIP member as encrypted.
  ZipEntry(std::string n, std::string d, std::optional<std::uint32_t> declared = std::nullopt,
           std::uint16_t f = 0, std::uint32_t ext = 0)
      : name(std::move(n)), data(std::move(d)), size(declared), flags(f), external(ext) {}
  std::string name;
  std::string data;                   // stored as it is
  std::optional<std::uint32_t> size;  // declared uncompressed size (default: the data's)
  std::uint16_t flags = 0;
  // The upper 16 bits carry a Unix mode, so 0120777u << 16 describes a symbolic link with
  // permissions 777. The value goes into the central directory alone, as local headers have no
  // such field.
  std::uint32_t external = 0;
};

// Bitwise form of the CRC-32 that ZIP uses: it starts from all ones and inverts the result, so
// empty data gives 0. The value must be right, or the reader would refuse members that are meant
// to be good.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in just for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// ZIP fields are little-endian, so the low byte goes first. Bits above the sixteenth are dropped,
// which means names and entry counts must stay below 65536.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, to keep the whole field little-endian: 0x04034b50 comes out as the bytes 50 4B
// 03 04, the "PK" mark of a local header.
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A ZIP of stored members whose headers say what the entries say.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  // The central directory is collected beside the local records and appended after the last one,
  // because its entries point back at offsets that are known only once the records are laid out.
  std::string out, central;
  for (const ZipEntry& e : entries) {
    // Taken before the signature is written, since the directory must point at the start of the
    // local header. With "a.txt" holding "alpha" first, the second member starts at 30 + 5 + 5 =
    // 40.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.data);
    const std::uint32_t csize = static_cast<std::uint32_t>(e.data.size());
    // Only the uncompressed size can be made to lie; the compressed size stays the real byte
    // count, so the next header is still found where it should be. A 1024-byte member declaring
    // 2097152 claims a ratio of 2048 to 1.
    const std::uint32_t usize = e.size.value_or(csize);
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, 0);  // stored
    put16(out, 0);
    // A DOS date of 1 January 1980: year offset 0, month 1 shifted left by 5, day 1. A zero here
    // would name month 0 and day 0.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, csize);
    put32(out, usize);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;
    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 20u);  // made on Unix, so the high attribute bits are a mode
    put16(central, 20);
    put16(central, e.flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, csize);
    put32(central, usize);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    // These four zeros are the extra-field length, comment length, starting disk and internal
    // attributes. They have to be present, since the external attributes and the offset are found
    // by position.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external);
    put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, because the end record tells the reader where
  // the directory begins.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // The end record is 22 bytes long when it has no comment. ABrokenContainerOrMemberIsRefused cuts
  // exactly that many bytes off, so a change to this tail must be matched there.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, once for this disk and once for the whole archive; in a single-disk
  // archive the two must agree.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// Gives the digest in the text form that the table rows and download_verified_archive take. A
// failed hash becomes an empty string instead of an exception.
std::string sha256(std::string_view data) {
  auto d = pf::crypto().sha256(std::string(data));
  return d.ok() ? pf::to_hex(d.value) : std::string();
}

// Shared ground for the tools manager tests: a simulated PC chosen by profile(), a scripted
// release host, and file helpers that work through the same platform layer as the code under test.
// Helpers that wrap a throwing call turn the exception into text, so acceptance and refusal can be
// compared in one expectation.
class ToolsTest : public testing::SimTest {
 protected:
  std::string profile() const override { return "tools-admin-only"; }
  // The release host example.com answers every GET with `body`, after the
  // routes given before it.
  void serve(const std::string& body, std::vector<sim::SimHttpRoute> first = {}) {
    sim::SimHttpRoute all;
    all.path = "/";
    all.prefix = true;
    all.body = body;
    // The prefix "/" matches any path, so it goes last; ahead of the others it would answer for a
    // route such as /missing/a.zip.
    first.push_back(all);
    sim::set_http_host(sim().root(), {"example.com", sim::SimHttpFault::none, first});
  }
  // The host's record of what was asked. An empty list is how the tests show that a refusal came
  // before any network use.
  std::vector<sim::SimHttpRequest> requests() { return sim::http_requests(sim().root()); }
  // The refusal of downloading `url`, "" when it was accepted.
  std::string download(const std::string& url, const std::string& path, const std::string& digest) {
    try {
      download_verified_archive(url, path, digest);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Asks for attributes and doesn't open anything, so it answers for folders as well as files; the
  // tests use it for both.
  bool exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }
  void write_file(const std::string& path, std::string_view data) {
    // create_always replaces an earlier file, which lets one test write a new archive to the same
    // path for each of its cases.
    auto h = pf::files().create_file(path, pf::file_access::generic_write, 0, nullptr,
                                     pf::disposition::create_always, pf::file_attr::normal);
    // ASSERT_ leaves this helper alone and not the calling test, which goes on after a failed
    // write.
    ASSERT_TRUE(h.ok()) << path;
    ASSERT_TRUE(pf::files().write_file(h.value, data.data(), static_cast<std::uint32_t>(data.size())).ok());
  }
  std::string read_file(const std::string& path) {
    auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::read, nullptr,
                                     pf::disposition::open_existing, 0);
    if (!h.ok()) return "<missing>";
    // One read of at most 4096 bytes: a longer file comes back cut, and a failed read gives an
    // empty string. A file that can't be opened gives "<missing>", so it can't be confused with an
    // empty one.
    std::string out(4096, '\0');
    auto n = pf::files().read_file(h.value, out.data(), static_cast<std::uint32_t>(out.size()));
    out.resize(n.ok() ? n.value : 0);
    return out;
  }
  std::vector<sim::ToolCall> explorer_calls(std::size_t want) {
    return tavrin::testing::wait_for_tool_calls(sim().root(), "explorer", want);
  }

  ToolsManagerModule tools;
};

TEST_F(ToolsTest, EveryRowOfTheTableIsRefusedBeforeAnyRequest) {
  struct Case {
    Json install;
    bool ok;
    const char* message;
  };
  // Each way a row can be turned down has its own message: no pinned digest, a release that isn't
  // a ZIP, a manual download, and an unknown key. The number 5 is reported as its own text instead
  // of raising a type error, and an empty list counts as success.
  const Case cases[] = {
      {Json::array({"ryzenadj"}), false,
       "[FAILED] RyzenAdj: Automatic download is disabled until Tavrin ships a version-pinned URL and "
       "reviewed "
       "SHA-256 for this tool."},
      {Json::array({"wireguard"}), false,
       "[FAILED] WireGuard: Automatic installation only supports reviewed ZIP releases; use the vendor's "
       "installer."},
      {Json::array({"hidhide"}), false,
       "[FAILED] HidHide: Manual download: Download installer from "
       "https://github.com/nefarius/HidHide/releases"},
      {Json::array({5}), false, "[FAILED] Unknown tool: 5"},
      {Json::array({"nope"}), false, "[FAILED] nope: Unknown tool: nope"},
      {Json::array(), true, "No tools selected"},
  };
  for (const Case& c : cases) {
    core::StepReport r = tools.apply(Json{{"install", c.install}});
    EXPECT_EQ(r.ok, c.ok) << c.install.dump();
    EXPECT_EQ(r.message, c.message);
  }
  // Null settings mean nothing was chosen, while a bare array and a string in place of the list
  // are shape errors with separate messages.
  EXPECT_EQ(tools.apply(nullptr).message, "No tools selected");
  EXPECT_EQ(tools.apply(Json::array({"ryzenadj"})).message, "Tool settings must be an object.");
  EXPECT_EQ(tools.apply(Json{{"install", "ryzenadj"}}).message, "Tools to install must be a list.");

  // Selecting the whole table at once must not succeed either. The empty request list and the
  // absent RyzenAdj folder show that the refusals came before both network and disk were touched.
  Json all = Json::array();
  for (const ExternalTool& t : TOOLS()) all.push_back(t.key);
  EXPECT_FALSE(tools.apply(Json{{"install", all}}).ok);
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(exists("C:\\tools\\RyzenAdj"));
}

TEST_F(ToolsTest, StatusListsEveryRowWithoutAutomaticInstalls) {
  Json rows = tools.status()["tools"];
  ASSERT_EQ(rows.size(), TOOLS().size());
  // Null is a third answer beside true and false. Indexing a missing key would quietly insert a
  // null here, but such a row would then fail the six-field check in the loop below.
  for (const char* key : {"vigembus", "hidhide", "ddu"}) EXPECT_TRUE(rows[key]["installed"].is_null()) << key;
  for (const auto& [key, row] : rows.items()) {
    EXPECT_EQ(row["auto_install_available"], false) << key;
    EXPECT_EQ(row.size(), 6u) << key;
  }
  EXPECT_EQ(rows["ryzenadj"]["installed"], false);
  EXPECT_EQ(rows["ryzenadj"]["exe"], "C:\\tools\\RyzenAdj\\ryzenadj.exe");
  // "ddu" sorts before this key, so the object keeps its insertion order and isn't sorted by name.
  // Anything that shows the rows in order depends on that.
  EXPECT_EQ(rows.begin().key(), "librehardwaremonitor");
  for (const ExternalTool& t : TOOLS()) {
    // rfind(TOOLS_DIR, 0) == 0 is a starts-with test. Rows without an executable or install path,
    // or with a path elsewhere, are skipped; for the others the executable must lie inside its own
    // install folder.
    if (t.exe && t.install_path && t.install_path->rfind(TOOLS_DIR, 0) == 0) {
      EXPECT_TRUE(is_within(*t.exe, *t.install_path)) << t.key;
    }
  }
}

class ToolsChecks : public testing::SimTest {};

TEST_F(ToolsChecks, DigestsAndContainment) {
  // A digest is 64 hex digits in either case. One digit short fails, and so does the right length
  // with a "g" in it.
  EXPECT_TRUE(is_sha256(std::string(64, 'a')));
  EXPECT_TRUE(is_sha256("0123456789ABCDEFabcdef0123456789abcdef0123456789abcdef0123456789"));
  EXPECT_FALSE(is_sha256(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256(std::string(63, 'a') + "g"));
  EXPECT_TRUE(is_within("C:\\tools\\x\\y.exe", "C:\\tools"));
  // The root counts as being within itself, and neither letter case nor a trailing backslash
  // changes the answer.
  EXPECT_TRUE(is_within("c:\\TOOLS", "C:\\tools\\"));
  // A plain text prefix would accept C:\toolsx, so the comparison has to stop at a path separator.
  // The next case needs ".." resolved first, since C:\tools\..\Windows is really C:\Windows.
  EXPECT_FALSE(is_within("C:\\toolsx\\y.exe", "C:\\tools"));
  EXPECT_FALSE(is_within("C:\\tools\\..\\Windows", "C:\\tools"));
  EXPECT_FALSE(is_within("D:\\tools\\x", "C:\\tools"));
}

TEST_F(ToolsTest, LaunchAnswersForToolsThatCannotStart) {
  // A row that can't be started from here and an unknown key get the same answer. Only a
  // launchable row whose file is absent, such as ryzenadj below, names the path it looked for.
  EXPECT_EQ(tools.launch("crystaldiskinfo").message, "Cannot launch this tool from here");
  EXPECT_EQ(tools.launch("nope").message, "Cannot launch this tool from here");
  core::StepReport r = tools.launch("ryzenadj");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Not installed: C:\\tools\\RyzenAdj\\ryzenadj.exe");
}

TEST_F(ToolsTest, ElevatedTheLaunchGoesThroughTheDesktopShellOrIsRefused) {
  ASSERT_EQ(pf::files().create_directory("C:\\tools\\RyzenAdj", nullptr), 0u);
  write_file("C:\\tools\\RyzenAdj\\ryzenadj.exe", "MZ");
  core::StepReport r = tools.launch("ryzenadj");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Launched RyzenAdj (as your normal user, not as administrator)");
  // The hand-off shows up as one explorer call with the executable's path as its sole argument;
  // running through the shell is what gives the tool the normal user's rights.
  auto calls = explorer_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"C:\\tools\\RyzenAdj\\ryzenadj.exe"});

  const std::string refusal =
      "Refused to launch RyzenAdj: Tavrin is running as administrator and cannot hand the launch to the "
      "desktop "
      "shell, so the tool would inherit administrator rights. Start it yourself from "
      "C:\\tools\\RyzenAdj\\ryzenadj.exe.";
  // Capture starts after the successful launch, so the two messages counted below belong to the
  // two refusals.
  testing::LogCapture log;
  ASSERT_TRUE(sim::end_process(sim().root(), 4520));  // the player's desktop shell
  EXPECT_EQ(tools.launch("ryzenadj").message, refusal);
  // The second refusal has a further cause: the shell process is already gone, and now
  // explorer.exe is missing from disk too. Both must end in a refusal and not in a direct elevated
  // start.
  ASSERT_EQ(pf::files().delete_file(core::winexec::explorer_exe()), 0u);
  EXPECT_EQ(tools.launch("ryzenadj").message, refusal);
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(
      messages[1],
      "tools_manager: REFUSED to launch 'ryzenadj' \u2014 running elevated and explorer.exe is unavailable, "
      "so the tool cannot be de-elevated");
  // Still the single call from the first launch, so neither refused attempt reached the shell.
  EXPECT_EQ(explorer_calls(1).size(), 1u);
}

TEST_F(ToolsTest, TheDownloadChecksItsAddressBeforeAnyRequest) {
  ASSERT_EQ(pf::files().create_directory("C:\\tools\\stage", nullptr), 0u);
  struct Case {
    const char* url;
    const char* error;
  };
  // The /latest/ check ignores letter case and finds the segment anywhere in the path. An https
  // address with an empty host is refused with the same message as plain http.
  for (const Case& c :
       {Case{"https://example.com/r/LaTeSt/a.zip", "tool download URL must be version-pinned, not /latest/"},
        Case{"https://example.com/releases/latest/download/a.zip",
             "tool download URL must be version-pinned, not /latest/"},
        Case{"http://example.com/v1/a.zip", "tool download URL must use HTTPS"},
        Case{"https:///v1/a.zip", "tool download URL must use HTTPS"}}) {
    try {
      download_verified_archive(c.url, "C:\\tools\\stage\\release.zip", std::string(64, 'a'));
      // Reached only when nothing was thrown. An exception that isn't a runtime_error leaves the
      // loop and fails the test as well.
      ADD_FAILURE() << c.url;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.url;
    }
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(exists("C:\\tools\\stage\\release.zip"));
}

TEST_F(ToolsTest, TheDownloadIsHashedAndARefusedOneLeavesNoFile) {
  ASSERT_EQ(pf::files().create_directory("C:\\tools\\stage", nullptr), 0u);
  const std::string body(20000, 'z');
  sim::SimHttpRoute plain;
  plain.path = "/plain/a.zip";
  plain.redirect = "http://mirror.example.com/a.zip";
  sim::SimHttpRoute away;
  away.path = "/away/a.zip";
  away.redirect = "https://cdn.example.net/v1.2/a.zip";
  sim::SimHttpRoute missing;
  missing.path = "/missing/a.zip";
  missing.status = 404;
  sim::SimHttpRoute declared;
  declared.path = "/declared/a.zip";
  // One byte over 512 MiB (536870912), while the real body is a single byte, so the refusal can
  // come only from the declared length.
  declared.headers = {{"Content-Length", "536870913"}};
  declared.body = "z";
  // Its digest in the table below is that of empty data, so the hash would match. Emptiness
  // therefore has to be checked separately.
  sim::SimHttpRoute empty;
  empty.path = "/empty/a.zip";
  serve(body, {plain, away, missing, declared, empty});
  sim::SimHttpRoute cdn;
  cdn.path = "/v1.2/a.zip";
  cdn.body = body;
  sim::set_http_host(sim().root(), {"cdn.example.net", sim::SimHttpFault::none, {cdn}});

  const std::string path = "C:\\tools\\stage\\release.zip";
  struct Case {
    std::string url;
    std::string digest;
    const char* error;  // "": accepted
  };
  // The first digest is of 20000 "y" where the host sends 20000 "z": the length is right and the
  // hash alone tells them apart. unknown.example.org was never set up, which gives 12007,
  // WinHTTP's code for a name that can't be resolved.
  const Case cases[] = {
      {"https://example.com/v1.2/a.zip", sha256(std::string(20000, 'y')),
       "tool SHA-256 did not match the reviewed release"},
      {"https://example.com/plain/a.zip", sha256(body), "tool download redirected away from HTTPS"},
      {"https://example.com/missing/a.zip", sha256(body), "tool download failed: HTTP 404"},
      {"https://example.com/declared/a.zip", sha256(body), "tool download exceeds the safe size limit"},
      {"https://example.com/empty/a.zip", sha256(""), "tool download was empty"},
      {"https://unknown.example.org/v1/a.zip", sha256(body), "tool download failed: WinHTTP error 12007"},
      {"https://example.com/away/a.zip", sha256(body), ""},
      {"https://example.com/v1.2/a.zip", sha256(body), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download(c.url, path, c.digest), c.error) << c.url;
    EXPECT_EQ(exists(path), std::string(c.error).empty()) << c.url;
    if (exists(path)) {
      // An accepted file must go before the next case, or a later refusal would seem to have left
      // it behind.
      ASSERT_EQ(pf::files().delete_file(path), 0u);
    }
  }
  const auto seen = requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers[0], (pf::HttpHeader{"User-Agent", "Tavrin/1.0 verified-tool-downloader"}));
  }
  // The redirect to a second HTTPS host was followed; the plain one never was.
  bool cdn_asked = false;
  for (const auto& r : seen) {
    cdn_asked = cdn_asked || r.url == "https://cdn.example.net/v1.2/a.zip";
    EXPECT_NE(r.url, "http://mirror.example.com/a.zip");
  }
  EXPECT_TRUE(cdn_asked);
  // Downloaded once more because the loop deleted its file. The body has 20000 bytes, yet
  // read_file stops at 4096, hence the size expected below.
  ASSERT_EQ(download("https://example.com/v1.2/a.zip", path, sha256(body)), "");
  EXPECT_EQ(read_file(path).size(), 4096u);  // the start of what was served
}

TEST_F(ToolsTest, ABodyPassingTheSizeLimitIsRefusedAndLeavesNoFile) {
  ASSERT_EQ(pf::files().create_directory("C:\\tools\\stage", nullptr), 0u);
  sim::SimHttpRoute huge;
  huge.path = "/v1/huge.zip";
  // The host makes up the body from a size, one byte past the limit. With no declared length, the
  // download has to count bytes as they arrive, and the message shows that the size stopped it
  // before the digest was compared.
  huge.generated_size = MAX_DOWNLOAD_BYTES + 1;
  huge.headers = {{"Transfer-Encoding", "chunked"}};  // no length is declared up front
  serve("", {huge});
  EXPECT_EQ(download("https://example.com/v1/huge.zip", "C:\\tools\\stage\\huge.zip", std::string(64, 'a')),
            "tool download exceeds the safe size limit");
  EXPECT_FALSE(exists("C:\\tools\\stage\\huge.zip"));
}

class ZipRules : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    ASSERT_EQ(pf::files().create_directory("C:\\tools\\stage", nullptr), 0u);
  }
  // The refusal of extracting `entries`, "" when the archive was extracted.
  std::string extract(const std::vector<ZipEntry>& entries) {
    // Archive and target paths are the same on each call. A successful extraction leaves its
    // folder in place, so a test can expect just one success, while a refused one must leave no
    // folder for the next case.
    write_file("C:\\tools\\stage\\release.zip", make_zip(entries));
    try {
      safe_extract_zip("C:\\tools\\stage\\release.zip", "C:\\tools\\stage\\extracted");
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(ZipRules, AnUnsafeMemberRefusesTheArchiveBeforeAnythingIsWritten) {
  // Placed first in the bad archives: if members were written while still being checked, this one
  // would already have created the extracted folder.
  const ZipEntry ok{"bin/tool.exe", "MZ"};
  struct Case {
    std::vector<ZipEntry> entries;
    const char* error;
  };
  std::vector<ZipEntry> many(10001, ZipEntry{"", "x"});
  // Distinct names f0 to f10000, so that the count is what refuses the archive and not the rule on
  // duplicate paths.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
  // Each case breaks one rule. "bin/../../evil.exe" starts inside the folder and still climbs out,
  // and "BIN/Tool.EXE" collides with "bin/tool.exe" because Windows paths ignore case. The empty
  // list yields an archive made of an end record alone.
  const std::vector<Case> cases = {
      {{ok, {"../evil.exe", "MZ"}}, "archive member escapes the install directory"},
      {{ok, {"bin/../../evil.exe", "MZ"}}, "archive member escapes the install directory"},
      {{ok, {"C:/Windows/evil.exe", "MZ"}}, "archive contains an absolute or alternate-stream path"},
      {{ok, {"bin/tool.exe:stream", "MZ"}}, "archive contains an absolute or alternate-stream path"},
      {{ok, {"/etc/evil", "MZ"}}, "archive contains an unsafe path"},
      {{ok, {"\\evil", "MZ"}}, "archive contains an unsafe path"},
      {{ok, {"link", "target", std::nullopt, 0, 0120777u << 16}}, "archive contains a symbolic link"},
      {{ok, {"secret.txt", "xx", std::nullopt, 1}}, "encrypted archives are not supported"},
      {{ok, {"bomb.bin", std::string(1024, '\0'), 2097152}}, "archive has an unsafe compression ratio"},
      {{ok, {"BIN/Tool.EXE", "MZ"}}, "archive contains duplicate output paths"},
      {many, "archive contains too many files"},
      {{}, "archive is empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract(c.entries), c.error) << c.error;
    EXPECT_FALSE(exists("C:\\tools\\stage\\extracted")) << c.error;
  }
}

TEST_F(ZipRules, ASafeArchiveIsExtractedAsItsMembersSay) {
  // "bin/" is a folder entry, while "docs" has none and must be created for its file. The leading
  // "./" is dropped and doesn't count as leaving the folder.
  ASSERT_EQ(extract({{"bin/", ""}, {"bin/tool.exe", "MZ-tool"}, {"./docs/readme.txt", "hello"}}), "");
  EXPECT_EQ(read_file("C:\\tools\\stage\\extracted\\bin\\tool.exe"), "MZ-tool");
  EXPECT_EQ(read_file("C:\\tools\\stage\\extracted\\docs\\readme.txt"), "hello");
  // A second extraction never writes into an existing folder.
  EXPECT_NE(extract({{"a.txt", "a"}}), "");
}

TEST_F(ZipRules, AMemberThatHoldsMoreThanItDeclaresIsNotWrittenOnward) {
  // The headers declare 10 bytes and the member holds 5000, so checks on the declared sizes can't
  // catch it. The limit has to be applied to the bytes actually produced, and the tree made so far
  // has to be removed.
  EXPECT_EQ(extract({{"big.bin", std::string(5000, 'b'), 10}}), "archive expands beyond the safe size limit");
  EXPECT_FALSE(exists("C:\\tools\\stage\\extracted"));
}

TEST_F(ZipRules, ABrokenContainerOrMemberIsRefused) {
  const std::string good = make_zip({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  std::string bad_crc = good;
  // The first record takes 40 bytes, then come 30 bytes of header and 5 of name, and 1 more lands
  // on the "r" of "bravo". Flipping its low bit makes it "s": the container still reads, but the
  // CRC no longer fits.
  bad_crc[40 + 30 + 5 + 1] ^= 1;  // a byte of the second member's data
  const std::pair<std::string, const char*> cases[] = {
      {good.substr(0, good.size() - 22), "archive could not be read"},
      {"not a zip at all", "archive could not be read"},
      {bad_crc, "archive member could not be read"},
      {make_zip({{"short.bin", "abc", 10}}), "archive member could not be read"},
  };
  // Without its end record the directory can't be found, so the first archive fails as a
  // container. "short.bin" fails as a member, since it declares 10 bytes and holds 3.
  for (const auto& [bytes, error] : cases) {
    write_file("C:\\tools\\stage\\release.zip", bytes);
    try {
      safe_extract_zip("C:\\tools\\stage\\release.zip", "C:\\tools\\stage\\extracted");
      ADD_FAILURE() << error;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
    // A member found unreadable while writing takes the new tree with it.
    EXPECT_FALSE(exists("C:\\tools\\stage\\extracted")) << error;
  }
}

TEST_F(ToolsTest, AReviewedReleaseIsInstalledByOneRenameAndTheStagingFolderGoes) {
  const std::string zip = make_zip({{"amd64/", ""}, {"amd64/diskspd.exe", "MZ-diskspd"}});
  serve(zip);
  // The digest is computed from the very bytes being served, so this row passes the check that
  // stops the rows of the real table.
  ExternalTool row{"pinned",
                   "Pinned",
                   "",
                   false,
                   std::nullopt,
                   "https://example.com/v2.1/DiskSpd.zip",
                   "zip",
                   sha256(zip),
                   "C:\\tools\\pinned",
                   "C:\\tools\\pinned\\amd64\\diskspd.exe",
                   std::nullopt};
  core::StepReport r = install_tool(row);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Pinned installed to C:\\tools\\pinned");
  EXPECT_EQ(read_file("C:\\tools\\pinned\\amd64\\diskspd.exe"), "MZ-diskspd");
  auto listing = pf::files().list_directory("C:\\tools");
  ASSERT_TRUE(listing.ok());
  // Staging folders are made beside the install folder, so the listing of C:\tools would show one
  // that was left behind.
  for (const auto& e : listing.value) EXPECT_EQ(e.name.rfind(kStagingPrefix, 0), std::string::npos) << e.name;
  EXPECT_EQ(install_tool(row).message, "Pinned is already installed");

  // An archive without the expected executable installs nothing.
  ExternalTool other = row;
  other.install_path = "C:\\tools\\other";
  other.exe = "C:\\tools\\other\\other.exe";
  r = install_tool(other);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "verified archive did not contain the expected executable");
  EXPECT_FALSE(exists("C:\\tools\\other"));

  other.install_path = "C:\\Program Files\\Other";
  EXPECT_EQ(install_tool(other).message, "Tool install path is outside Tavrin's trusted tools directory");
}

TEST_F(ToolsTest, AJunctionOnTheInstallPathRefusesTheInstall) {
  const std::string zip = make_zip({{"x.exe", "MZ"}});
  serve(zip);
  ASSERT_EQ(pf::files().create_directory("C:\\elsewhere", nullptr), 0u);
  // By its text, C:\tools\vendor\x lies inside the tools folder, but the junction would send the
  // files to C:\elsewhere. Comparing path strings can't reveal that; the folders on the way have
  // to be examined.
  ASSERT_EQ(sim::files_control::plant_junction("C:\\tools\\vendor", "C:\\elsewhere"), 0u);
  ExternalTool row{"linked",
                   "Linked",
                   "",
                   false,
                   std::nullopt,
                   "https://example.com/v1/x.zip",
                   "zip",
                   sha256(zip),
                   "C:\\tools\\vendor\\x",
                   "C:\\tools\\vendor\\x\\x.exe",
                   std::nullopt};
  core::StepReport r = install_tool(row);
  EXPECT_FALSE(r.ok);
  auto listing = pf::files().list_directory("C:\\elsewhere");
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing.value.empty());
  // The refusal comes before the download, so a linked path costs no network traffic.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tavrin::optimize::tools_manager

// The hosts-file block list against the simulated PC: the downloaded list's
// check and line filter, applying it as a recorded feature change (the
// download's refusals, the record, the verified backup, Controlled Folder
// Access), its exact restore, and the older hosts backups with their
// review choices and the Documents export.
#include "net/hosts_file.h"

#include <gtest/gtest.h>

#include "core/feature_journal.h"
#include "core/logging.h"
#include "core/recovery_store.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::net::network {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace fc = tavrin::platform::sim::files_control;
namespace fj = tavrin::core::feature_journal;
namespace wp = tavrin::platform::winpath;
using core::Outcome;

// The path each route made below answers on. The mirror in the redirect case is the exception and
// sets its own.
const std::string kPath = "/pinlist/hosts/4c1d0a5e8f2b7d93a6e1c0b5f4a3d2e1c9b8a7f6/hosts";

// The pinned address's answer: `status` with `body`, or a redirect to `location`.
sim::SimHttpRoute route(int status, const std::string& body, std::optional<std::string> location = {}) {
  // Leaving out `location` leaves the redirect empty, and the route then answers with its body.
  sim::SimHttpRoute r;
  r.path = kPath;
  r.status = status;
  r.body = body;
  r.redirect = std::move(location);
  return r;
}

// The pinned address failing as `fault` does.
sim::SimHttpRoute failing(sim::SimHttpFault fault) {
  // Starts from an ordinary 200 answer, so the fault is the only thing wrong with the connection.
  sim::SimHttpRoute r = route(200, "");
  r.fault = fault;
  return r;
}

// A list of `entries` block lines (and a comment), padded with comments to `size` bytes.
std::string list_of(std::size_t entries, std::size_t size = 0, const std::string& eol = "\n") {
  // The heading and each entry take 10 bytes with "\n", so 100 entries make 1010 bytes. Padding
  // adds 2-byte comment lines: seven of them reach exactly 1024. For 1023 the loop also runs to
  // 1024 and the resize then cuts the last line end. A size of 0 means no padding.
  std::string out = "# Pinlist" + eol;
  // The same name is repeated on purpose; the tests expect duplicates to count one by one, so 100
  // such lines are 100 entries.
  for (std::size_t i = 0; i < entries; ++i) out += "0.0.0.0 x" + eol;
  while (out.size() < size) out += "#" + eol;
  if (size && out.size() > size) out.resize(size);
  return out;
}

// Checks both limits from either side: 1023 bytes is refused and 1024 accepted, 99 entries are
// refused and 100 accepted.
TEST(HostsList, SizeEncodingAndEntryCount) {
  EXPECT_EQ(check_block_list(list_of(100, 1023)).refusal, ListRefusal::size);
  const std::string exact = list_of(100, 1024);
  // Guards the helper's arithmetic; were the list a byte off, the accepted case would no longer
  // sit on the limit.
  ASSERT_EQ(exact.size(), 1024u);
  const BlockList ok = check_block_list(exact);
  EXPECT_EQ(ok.refusal, ListRefusal::none);
  EXPECT_EQ(ok.entries, 100u);
  EXPECT_EQ(ok.bytes, exact);
  // Padded to 2048 bytes so that the size check passes and the entry count is what refuses the
  // list.
  EXPECT_EQ(check_block_list(list_of(99, 2048)).refusal, ListRefusal::too_few);
  std::string nul = list_of(120);
  // Entries start at byte 10 and take 10 bytes each, so index 40 is the first character of the
  // fourth. A NUL is valid UTF-8, which is why it needs a refusal of its own.
  nul[40] = '\0';
  EXPECT_EQ(check_block_list(nul).refusal, ListRefusal::binary);
  // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and no continuation byte.
  EXPECT_EQ(check_block_list(list_of(120) + "# \xC3\x28\n").refusal, ListRefusal::undecodable);
  // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow although the
  // byte pattern looks regular.
  EXPECT_EQ(check_block_list(list_of(120) + "# \xED\xA0\x80\n").refusal, ListRefusal::undecodable);
}

TEST(HostsList, KeepsBlockCommentAndBlankLinesByteForByte) {
  // CRLF, a byte-order mark, localized comments, the IPv6 forms and inline comments stay as they came.
  const std::string list =
      "\xEF\xBB\xBF# Liste f\xC3\xBCr Werbung\r\n\r\n  \t\r\n# \xE5\xB9\xBF\xE5\x91\x8A\r\n" +
      list_of(100, 0, "\r\n") + ":: ipv6ads.example\r\n::1\tlocalhost # loopback\r\n";
  const BlockList kept = check_block_list(list);
  EXPECT_EQ(kept.refusal, ListRefusal::none);
  // The 100 generated lines plus the `::` and `::1` lines. The comments, the empty line and the
  // line of blanks are kept but not counted.
  EXPECT_EQ(kept.entries, 102u);
  EXPECT_EQ(kept.dropped, 0u);
  EXPECT_EQ(kept.bytes, list);

  // Mappings to any other address, and text that is no mapping, are left out with their line ends.
  const std::string hostile =
      "\xEF\xBB\xBF" + list_of(100, 0, "\r\n") +
      "203.0.113.9 bank.example\r\n0.0.0.0\r\n127.0.0.2 x.example\nnot a line\r# end\n";
  const BlockList filtered = check_block_list(hostile);
  EXPECT_EQ(filtered.refusal, ListRefusal::none);
  EXPECT_EQ(filtered.dropped, 4u);
  EXPECT_EQ(filtered.bytes, "\xEF\xBB\xBF" + list_of(100, 0, "\r\n") + "# end\n");
  // A dropped line does not count towards the minimum: 99 block lines and one foreign mapping are
  // still too few. The 2000 line feeds keep the size check out of the way.
  EXPECT_EQ(check_block_list(list_of(99) + std::string(2000, '\n') + "10.0.0.1 a.example\n").refusal,
            ListRefusal::too_few);
}

class HostsFile : public testing::SimTest {
 protected:
  // The base fixture comes up first, then the hosts owner is registered, before a test records or
  // restores a change.
  void SetUp() override {
    SimTest::SetUp();
    register_hosts_owner();
  }
  std::string root() { return sim().root(); }
  // Empty when the file does not exist, which is a different state from an empty file; the tests
  // for an absent hosts file rely on it.
  std::optional<std::string> hosts() { return testing::text_of(HOSTS_FILE); }
  // Sets what the pinned host answers. Tests that do not call this or serve_list get the list that
  // comes with the simulated profile.
  void serve(std::vector<sim::SimHttpRoute> routes) {
    sim::set_http_host(root(), {PINLIST_HOST, sim::SimHttpFault::none, std::move(routes)});
  }
  void serve_list(const std::string& body) { serve({route(200, body)}); }
  // The mask keeps the read-only (1), hidden (2) and system (4) bits. The archive bit (32) falls
  // outside it, so a file set to hidden and archive reads as 2.
  std::uint32_t attributes() { return pf::files().get_file_attributes(HOSTS_FILE).value.attributes & 7u; }
  // The recorded prior state (the store keeps its keys sorted).
  nlohmann::json recorded_prior() {
    // Returns null when nothing is recorded. The copy into nlohmann::json makes the comparison
    // independent of the order of the keys.
    const Json entries = fj::entries(HOSTS_RECORD_OWNER);
    return entries.contains(HOSTS_RECORD_KEY) ? nlohmann::json(entries[HOSTS_RECORD_KEY]["prior"]) : nullptr;
  }
  // Asks for the folder of the user behind the process token, so the tests look in that user's
  // Documents for an exported copy.
  std::string documents() {
    auto token = pf::tokens().open_process_token(pf::token_access::query);
    return pf::known_folders().get_known_folder_path(pf::folder_id::documents, 0, &token.value).value;
  }
  // Builds the date part of an export's file name from the local clock. The result is ten
  // characters, so it fits the buffer with its terminator.
  static std::string date() {
    const core::logging::LocalTime t = core::logging::local_now();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
  }
};

TEST_F(HostsFile, RefusalsBeforeAnythingIsDownloadedOrWritten) {
  const std::string stock = *hosts();
  sim::RegistryControl(root()).set_elevated(false);
  const core::StepReport unelevated = update_hosts_file();
  EXPECT_FALSE(unelevated.ok);
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // message is left open.
  EXPECT_EQ(unelevated.message.rfind(
                "Blocking ad/malware domains (hosts file) needs Tavrin to run as administrator", 0),
            0u);
  sim::RegistryControl(root()).set_elevated(true);
  EXPECT_EQ(update_hosts_file("https://example.com/hosts").message,
            "only Tavrin's pinned Pinlist source is allowed");
  // The mere presence of an older backup stops the change. Its content plays no part, as it is no
  // hosts file at all here.
  testing::put(HOSTS_BACKUP_FILE, "old");
  EXPECT_EQ(
      update_hosts_file().message,
      "an earlier Tavrin hosts change is still on record. Restore the Network section first to put your "
      "original hosts file back, then apply the block list again");
  // Without this the cases below would all meet the older-backup refusal and never reach the
  // download.
  ASSERT_EQ(pf::files().delete_file(HOSTS_BACKUP_FILE), 0u);

  // One list per check, each good except in one point. The last case ends in 0xFF, a byte that
  // UTF-8 never uses, and is reported as a failed download, whereas a NUL has its own message.
  // std::string(1, '\0') is needed because a plain "\0" literal would convert to an empty string.
  struct Case {
    std::vector<sim::SimHttpRoute> routes;
    std::string message;
  } cases[] = {
      {{route(302, "", "https://mirror.example/hosts")},
       "block-list download redirected to an untrusted location"},
      {{route(302, "", "http://raw.githubusercontent.com/other")},
       "block-list download redirected to an untrusted location"},
      {{route(200, list_of(100, 1023))}, "downloaded block list has an unexpected size"},
      {{route(200, list_of(99, 4096))}, "downloaded block list does not contain enough valid hosts entries"},
      {{route(200, list_of(120) + std::string(1, '\0'))},
       "downloaded block list contains invalid binary data"},
      {{route(404, "Not Found")}, "Couldn't download the block list: HTTP 404"},
      {{failing(sim::SimHttpFault::timeout)}, "Couldn't download the block list: the download timed out"},
      {{route(200, list_of(120) + "\xFF\n")}, "Couldn't download the block list: the list is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    serve(c.routes);
    // The mirror serves 200 good entries, so the download would succeed if the redirect were
    // followed. The refusal can then come only from the redirect's target.
    if (c.routes[0].redirect && c.routes[0].redirect->rfind("https://mirror", 0) == 0) {
      sim::SimHttpRoute mirror = route(200, list_of(200));
      mirror.path = "/hosts";
      sim::set_http_host(root(), {"mirror.example", sim::SimHttpFault::none, {mirror}});
    }
    const core::StepReport r = update_hosts_file();
    EXPECT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
  // Checked once after the loop: one case that wrote to the file or left a record behind would
  // show here.
  EXPECT_EQ(*hosts(), stock);
  EXPECT_FALSE(hosts_record_present());
}

TEST_F(HostsFile, TheListIsAppliedAsARecordedChangeAndRestoredExactly) {
  const std::string stock = *hosts();
  // Gives the original an attribute worth restoring. The archive bit is set as well to show that
  // it is not part of the recorded state.
  ASSERT_EQ(pf::files().set_file_attributes(HOSTS_FILE, pf::file_attr::hidden | pf::file_attr::archive), 0u);
  const core::StepReport applied = update_hosts_file(std::string(PINLIST_URL));  // the profile's fixture list
  ASSERT_TRUE(applied.ok) << applied.message;
  EXPECT_EQ(
      applied.message,
      "Applied 124 blocked domains (the previous hosts file is saved in Tavrin's protected recovery folder)");
  // The record describes the original by digest, size and attributes, here 2 for hidden. The
  // content itself is kept as a backup that is looked up by the same digest.
  EXPECT_EQ(
      recorded_prior(),
      (Json{
          {"state", "file"}, {"sha256", fj::sha256_hex(stock)}, {"size", stock.size()}, {"attributes", 2}}));
  EXPECT_EQ(fj::load_backup(fj::sha256_hex(stock)), stock);
  EXPECT_EQ(hosts()->rfind("# Pinlist", 0), 0u);
  // The new file does not inherit the hidden bit; the record alone carries it until the restore.
  EXPECT_EQ(attributes(), 0u);

  // A second run with an unchanged list is recognised as done. The existing record does not lead
  // to a refusal, unlike an older backup file.
  EXPECT_EQ(update_hosts_file().message,
            "The block list is already in place (124 domains); nothing was changed");

  const core::StepReport back = restore_hosts_file();
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_EQ(back.message, "original hosts file restored from Tavrin's protected backup");
  EXPECT_EQ(*hosts(), stock);
  EXPECT_EQ(attributes(), pf::file_attr::hidden);
  // A complete restore also removes the record, so the next restore finds nothing to do.
  EXPECT_FALSE(hosts_record_present());
  EXPECT_EQ(restore_hosts_file().message, "no Tavrin hosts backup exists");
}

TEST_F(HostsFile, AReadOnlyCopyOfTheListIsRewrittenWithoutTheBit) {
  serve_list(list_of(100, 2048));
  // The bytes already equal the list, so the read-only bit is the only difference left. Equal
  // content alone must not count as "already in place".
  testing::put(HOSTS_FILE, list_of(100, 2048));
  ASSERT_EQ(pf::files().set_file_attributes(HOSTS_FILE, pf::file_attr::readonly), 0u);
  EXPECT_EQ(
      update_hosts_file().message,
      "Applied 100 blocked domains (the previous hosts file is saved in Tavrin's protected recovery folder)");
  EXPECT_EQ(attributes(), 0u);
  // With the bit gone, content and attributes both match, and the next run changes nothing.
  EXPECT_EQ(update_hosts_file().message,
            "The block list is already in place (100 domains); nothing was changed");
}

TEST_F(HostsFile, ListLinesMappingOtherAddressesAreLeftOut) {
  const std::string body = list_of(100, 2048) + "203.0.113.9 bank.example\n";
  serve_list(body);
  const core::StepReport r = update_hosts_file();
  EXPECT_EQ(r.message,
            "Applied 100 blocked domains (the previous hosts file is saved in Tavrin's protected recovery "
            "folder) 1 "
            "line(s) of the list that pointed names at other addresses were left out.");
  // The written file equals the list without the foreign mapping, byte for byte, padding comments
  // included.
  EXPECT_EQ(*hosts(), list_of(100, 2048));
}

// Absence is a prior state in its own right: the record says "absent" and holds no digest, and
// restoring means deleting the file that was created.
TEST_F(HostsFile, NoHostsFileIsRecordedAbsentAndDeletedAgain) {
  ASSERT_EQ(pf::files().delete_file(HOSTS_FILE), 0u);
  ASSERT_TRUE(update_hosts_file().ok);
  EXPECT_EQ(recorded_prior(), (nlohmann::json{{"state", "absent"}}));
  EXPECT_TRUE(restore_hosts_file().ok);
  EXPECT_FALSE(hosts());
}

TEST_F(HostsFile, AHostsFileEditedAfterTheChangeIsLeftAndTheRecordKept) {
  ASSERT_TRUE(update_hosts_file().ok);
  // From here on the file matches neither the list nor the original, so putting the original back
  // would destroy the user's own edit.
  testing::put(HOSTS_FILE, "127.0.0.1 my.dev.box\r\n");
  const core::StepReport r = restore_hosts_file();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.message,
      "The hosts file was changed after Tavrin replaced it, so Tavrin left it as it is now. Tavrin's copy of "
      "the original is kept in its protected recovery folder.");
  EXPECT_EQ(*hosts(), "127.0.0.1 my.dev.box\r\n");
  // The record has to stay, because it leads to the one remaining copy of the original.
  EXPECT_TRUE(hosts_record_present());
}

TEST_F(HostsFile, AWriteWindowsBlocksLeavesTheHostsFileAsItWas) {
  const std::string stock = *hosts();
  // Controlled Folder Access: the hosts file and its folder can be read, never written.
  auto readable = pf::sddl_to_security_descriptor("O:SYG:SYD:P(A;;FR;;;BA)(A;;FR;;;SY)(A;;FR;;;BU)");
  // The descriptor grants file read and nothing else, to administrators and SYSTEM too, and its P
  // flag shuts out inherited entries. Being elevated therefore does not help the write.
  ASSERT_TRUE(readable.ok());
  ASSERT_EQ(fc::set_descriptor(HOSTS_FILE, readable.value), 0u);
  // The folder gets the same descriptor, so a new file cannot be created beside the old one and
  // moved over it either.
  ASSERT_EQ(fc::set_descriptor(wp::parent(HOSTS_FILE), readable.value), 0u);
  const core::StepReport r = update_hosts_file();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.message,
      "Couldn't write the hosts file: Windows blocked writing the hosts file. This is usually Microsoft "
      "Defender's Controlled Folder Access / Tamper Protection — allow Tavrin through it (or temporarily "
      "disable it) and try again. Your hosts file is as it was.");
  EXPECT_EQ(*hosts(), stock);
}

TEST_F(HostsFile, AProtectedStoreThatCannotBeUsedChangesNothing) {
  const std::string stock = *hosts();
  const std::string store = core::recovery_store::directory(true);
  auto weak = pf::sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)");
  // This descriptor gives the built-in Users group full access, inherited by files and folders. An
  // ordinary user could then alter the saved originals, so the store must be refused.
  ASSERT_TRUE(weak.ok());
  ASSERT_EQ(fc::set_descriptor(store, weak.value), 0u);
  const core::StepReport r = update_hosts_file();
  EXPECT_FALSE(r.ok);
  // A prefix is compared, as the cause in the brackets is not fixed by this test.
  EXPECT_EQ(
      r.message.rfind("Nothing was changed: Tavrin could not save the record it needs to restore your hosts "
                      "file (",
                      0),
      0u)
      << r.message;
  // The record comes before the change: if it cannot be saved, the hosts file is not touched.
  EXPECT_EQ(*hosts(), stock);
  const core::StepReport back = restore_hosts_file();
  // Restoring reports that the record could not be read. Answering that no backup exists would
  // hide a change that may still be in place.
  EXPECT_EQ(back.message.rfind("Tavrin could not read its protected hosts record (", 0), 0u) << back.message;
}

TEST_F(HostsFile, OlderBackupVerdictsAndRestores) {
  // The verdict compares the saved copy with the current file. An empty copy and a missing file
  // count as the same, while a non-empty copy and a missing file are a conflict.
  EXPECT_EQ(legacy_hosts_verdict("a", std::string("a")), Verdict::already);
  EXPECT_EQ(legacy_hosts_verdict("", std::nullopt), Verdict::already);
  EXPECT_EQ(legacy_hosts_verdict("a", std::nullopt), Verdict::conflict);
  EXPECT_EQ(legacy_hosts_verdict("a", std::string("b")), Verdict::conflict);
  // The token is the SHA-256 of a JSON array's text, holding the digest of the saved copy and that
  // of the current file, or null if there is none. The space after the comma is part of the hashed
  // text. A change to either file gives another token.
  EXPECT_EQ(hosts_choice_token("x", std::nullopt), fj::sha256_hex("[\"" + fj::sha256_hex("x") + "\", null]"));

  const std::string stock = *hosts();
  testing::put(HOSTS_BACKUP_FILE, stock);
  EXPECT_EQ(restore_hosts_file().message,
            "the hosts file already matches the original Tavrin saved; nothing was changed");
  // Once both are equal the old backup has served its purpose and is removed.
  EXPECT_FALSE(testing::exists(HOSTS_BACKUP_FILE));

  testing::put(HOSTS_BACKUP_FILE, "# mine\r\n");
  ASSERT_EQ(pf::files().delete_file(HOSTS_FILE), 0u);
  const core::StepReport conflict = restore_hosts_file(true);
  EXPECT_FALSE(conflict.ok);
  // In a conflict neither side is touched: the backup stays and the missing hosts file is not
  // created. The choice is left to the user, identified by the token below.
  EXPECT_EQ(conflict.message, LEGACY_HOSTS_CONFLICT);
  EXPECT_TRUE(testing::exists(HOSTS_BACKUP_FILE));
  EXPECT_FALSE(hosts());
  EXPECT_EQ(legacy_hosts_choice_token(), hosts_choice_token("# mine\r\n", std::nullopt));

  // One byte over the limit is enough. Keeping the copy is refused for its size as well, even
  // though "x" is no valid token.
  testing::put(HOSTS_BACKUP_FILE, std::string(MAX_HOSTS_BYTES + 1, '#'));
  EXPECT_EQ(restore_hosts_file().message, "hosts backup is unexpectedly large; restore was refused");
  EXPECT_EQ(legacy_hosts_keep("x").message, "the saved copy is unexpectedly large");
}

TEST_F(HostsFile, PutBackSavesTheCurrentFileFirst) {
  const std::string current = *hosts();
  testing::put(HOSTS_BACKUP_FILE, "# original\r\n");
  // Taken while the hosts file still has its first content; it stands for what the user saw when
  // choosing.
  const std::string token = *legacy_hosts_choice_token();
  testing::put(HOSTS_FILE, current + "# edited\r\n");
  EXPECT_EQ(legacy_hosts_put_back(token).message,
            "Your hosts file changed since you looked, so nothing was changed. Check it again.");
  // Putting the same bytes back makes the old token valid again, because it depends on content and
  // not on time or on the number of writes.
  testing::put(HOSTS_FILE, current);

  const core::StepReport r = legacy_hosts_put_back(token);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message,
            "Put back the hosts file you had before an earlier version of Tavrin added its block list. "
            "Tavrin kept a "
            "copy of the hosts file it replaced in its protected recovery folder.");
  EXPECT_EQ(*hosts(), "# original\r\n");
  EXPECT_FALSE(testing::exists(HOSTS_BACKUP_FILE));
  const std::string digest = fj::sha256_hex(current);
  // The replaced file is recorded under its own digest, so it can be found again and files with
  // different content do not overwrite each other's record.
  const Json record = fj::file_records()["hosts_replaced|" + digest];
  EXPECT_EQ(record["kind"], "hosts_replaced");
  EXPECT_EQ(record["path"], HOSTS_FILE);
  EXPECT_EQ(record["saved_sha256"], digest);
  EXPECT_EQ(record["size"], current.size());
  EXPECT_EQ(fj::load_backup(digest), current);

  // The first call used up the backup, so repeating the choice does nothing, even with the token
  // that worked before.
  EXPECT_EQ(legacy_hosts_put_back(token).message,
            "There is no older hosts backup any more, so nothing was changed.");
  testing::put(HOSTS_BACKUP_FILE, "# original\r\n");
  // The saved copy now equals the hosts file, so there is no conflict left to decide. This answer
  // comes before any complaint about the outdated token.
  EXPECT_EQ(legacy_hosts_keep(token).message,
            "This older hosts backup no longer needs your review. Run Restore everything again.");
}

TEST_F(HostsFile, KeepExportsTheOriginalToDocuments) {
  testing::put(HOSTS_BACKUP_FILE, "# original\r\n");
  const std::string folder = wp::join(documents(), "Tavrin");
  testing::mkdirs(folder);
  // Occupies the first name, so that the export has to move on to the "-2" name instead of
  // overwriting a file of the user's.
  testing::put(wp::join(folder, "hosts-original-" + date() + ".txt"), "taken");
  const core::StepReport r = legacy_hosts_keep(*legacy_hosts_choice_token());
  const std::string second = wp::join(folder, "hosts-original-" + date() + "-2.txt");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(
      r.message,
      "Your hosts file stays as it is. Tavrin moved its copy of your original hosts file to " + second + ".");
  EXPECT_EQ(testing::text_of(second), "# original\r\n");
  // The older backup goes only together with a finished export, so the original still exists in
  // one place.
  EXPECT_FALSE(testing::exists(HOSTS_BACKUP_FILE));
}

TEST_F(HostsFile, KeepRefusesADocumentsJunctionAndUndoesAFailedDelete) {
  testing::put(HOSTS_BACKUP_FILE, "# original\r\n");
  const std::string docs = documents();
  const std::string elsewhere = wp::join(wp::parent(docs), "Elsewhere");
  testing::mkdirs(elsewhere);
  ASSERT_EQ(pf::files().move_file_ex(docs, docs + ".real", 0), 0u);
  // The true folder is moved aside and a junction to another one takes its name. Writing through
  // it would put the copy somewhere other than Documents, so the export refuses.
  ASSERT_EQ(fc::plant_junction(docs, elsewhere), 0u);
  EXPECT_EQ(
      legacy_hosts_keep(*legacy_hosts_choice_token()).message,
      "Tavrin could not find your Documents folder, so it changed nothing and kept its copy of your original "
      "hosts file.");
  EXPECT_TRUE(testing::exists(HOSTS_BACKUP_FILE));

  // Removing a junction as a directory takes away the link and not its target. The true folder can
  // then have its name back for the second half.
  ASSERT_EQ(pf::files().remove_directory(docs), 0u);
  ASSERT_EQ(pf::files().move_file_ex(docs + ".real", docs, 0), 0u);
  // Windows does not delete a read-only file, so the export goes through and the removal of the
  // backup after it fails.
  ASSERT_EQ(pf::files().set_file_attributes(HOSTS_BACKUP_FILE, pf::file_attr::readonly), 0u);
  const core::StepReport r = legacy_hosts_keep(*legacy_hosts_choice_token());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("Tavrin could not remove its older backup (", 0), 0u) << r.message;
  // The exported copy is taken back when the backup cannot be removed. The failed attempt thus
  // leaves the state it started from, and a second try does not find the name taken.
  EXPECT_FALSE(testing::exists(wp::join(wp::join(docs, "Tavrin"), "hosts-original-" + date() + ".txt")));
  EXPECT_TRUE(testing::exists(HOSTS_BACKUP_FILE));
}

}  // namespace
}  // namespace tavrin::net::network

/*
 * Replaces the system hosts file with a downloaded block list and puts the earlier content back on
 * request. Applying downloads and checks the list, then passes a target state to a change journal,
 * which reaches the file through the read and write callbacks of one hosts resource; restoring
 * uses the same callbacks, with bytes loaded from the backup store by digest. A backup file left
 * by earlier versions takes a separate path: its content and the present hosts file are compared,
 * and in a conflict the user chooses, with a token tied to both contents. File replacement goes
 * through a temporary file and a rename. Failures come back as step reports, while the low-level
 * helpers throw.
 */
#include "net/hosts_file.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <vector>

#include "core/elevation.h"
#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/safe_write.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::net::network {

namespace {

namespace pf = platform;
namespace wp = platform::winpath;
namespace fj = core::feature_journal;
namespace cj = core::change_journal;
using core::Outcome;
using core::StepReport;

constexpr const char* kLogger = "network";
// Counted in characters by cut(), not in bytes, so a reason in a non-Latin script keeps as much
// text as an English one.
constexpr std::size_t kReasonChars = 160;
// 15 seconds in nanoseconds. It bounds the whole download on the monotonic clock, whereas the
// millisecond timeouts in download() bound single phases.
constexpr std::int64_t kDownloadNs = 15'000'000'000;

// Shown when a write failed with access denied. It ends without a full stop because
// update_hosts_file puts it in the middle of a sentence and adds the stop itself.
constexpr const char* kCfaWrite =
    "Windows blocked writing the hosts file. This is usually Microsoft Defender's Controlled Folder Access / "
    "Tamper Protection — allow Tavrin through it (or temporarily disable it) and try again";
constexpr const char* kCfaRestore =
    "Windows blocked restoring the hosts file. This is usually Microsoft Defender's Controlled Folder Access "
    "/ "
    "Tamper Protection.";
constexpr const char* kCfaPutBack =
    "Windows blocked restoring the hosts file. This is usually Microsoft Defender's Controlled Folder Access "
    "or "
    "Tamper Protection.";
constexpr const char* kNoDocuments =
    "Tavrin could not find your Documents folder, so it changed nothing and kept its copy of your original "
    "hosts file.";
constexpr const char* kChanged =
    "Your hosts file changed since you looked, so nothing was changed. Check it again.";
constexpr const char* kNoReview =
    "This older hosts backup no longer needs your review. Run Restore everything again.";
constexpr const char* kPutBackDone =
    "Put back the hosts file you had before an earlier version of Tavrin added its block list.";

StepReport answer(bool ok, std::string message, Outcome outcome) { return {ok, std::move(message), outcome}; }
StepReport refuse(std::string message) { return answer(false, std::move(message), Outcome::refused); }
StepReport fail(std::string message) { return answer(false, std::move(message), Outcome::failed); }

// The first 160 characters of a reason (never a broken UTF-8 sequence).
std::string cut(std::string_view text) {
  // Steps over whole sequences by their lead byte: below 0x80 one byte, from 0xC0 two, from 0xE0
  // three, from 0xF0 four. A stray continuation byte counts as one character, so the loop moves on
  // even in malformed text. For "é" followed by "a", at goes 0, 2, 3 while chars reaches 2.
  std::size_t chars = 0, at = 0;
  while (at < text.size() && chars < kReasonChars) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++chars;
  }
  // A lead byte near the end can promise more bytes than the text has, which would leave at past
  // the end; the min brings it back to the text's length.
  return std::string(text.substr(0, std::min(at, text.size())));
}

// ---- Files --------------------------------------------------------------------------------

std::string read_reason(const FileRead& r, const std::string& path) {
  // Tested before the error code, because read_capped sets too_large without setting an error; the
  // code alone would not explain the refusal.
  if (r.too_large) return "the file is larger than " + std::to_string(MAX_HOSTS_BYTES) + " bytes";
  return core::OsError(r.error, path).what();
}

// Only a definite "not found" counts as absent. With another error, such as access denied, the
// file is taken to exist, so callers go on to read it and report the real failure instead of
// claiming there is no backup.
bool exists(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  return a.ok() || !pf::err::not_found(a.error);
}

// Writes in pieces of at most 1 MiB and goes on after a short write from where it stopped: 2.5 MiB
// takes three calls when each is written in full. It returns only after the flush succeeded;
// failures throw, and the caller must remove the partial file.
void write_all(const pf::FileHandle& h, std::string_view data, const std::string& path) {
  std::size_t at = 0;
  while (at < data.size()) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - at, 1u << 20));
    auto w = pf::files().write_file(h, data.data() + at, piece);
    if (!w.ok()) throw core::OsError(w.error, path);
    // A successful write of zero bytes would make this loop run forever. It is thrown as access
    // denied, so denied() treats it like a blocked write.
    if (w.value == 0) throw core::OsError(pf::err::access_denied, path, "The write made no progress");
    at += w.value;
  }
  if (pf::WinError e = pf::files().flush_file_buffers(h); e != pf::err::success) throw core::OsError(e, path);
}

// Eight random bytes as 16 lower-case hex digits, two per byte with leading zeros kept: 0x0A gives
// "0a". A failing random source throws, so no temporary file is created under a predictable name.
std::string random_part() {
  std::uint8_t bytes[8];
  if (pf::WinError e = pf::random().gen_random(bytes, sizeof bytes); e != pf::err::success)
    throw core::OsError(e, "", "The random source failed");
  std::string out;
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// Tells a blocked write from other failures, so that callers can show the Controlled Folder Access
// advice. Exceptions of other types than OsError give false.
bool denied(const std::exception& e) {
  const auto* os = dynamic_cast<const core::OsError*>(&e);
  return os && os->code() == pf::err::access_denied;
}

// Replaces `path` with `data` and reads it back: false when it differs.
bool replace_verified(const std::string& path, const std::string& data) {
  // Windows refuses to replace a read-only file by renaming over it, so the attribute has to go
  // first. Write failures throw; false means the write went through but the content read back is
  // not the data. Callers delete the older backup only after true.
  core::clear_readonly(path);
  atomic_write_bytes(path, data);
  const FileRead back = read_capped(path);
  return back.ok() && back.bytes == data;
}

// ---- The hosts resource ---------------------------------------------------------------------

// What one hosts resource keeps between its calls.
struct HostsCall {
  // While set, the next read_state that finds a file stores its bytes in the backup store.
  // update_hosts_file sets it so that the original is saved by the same read that records its
  // digest, leaving no gap in which the file could change between the two.
  bool capture_pending = false;
  // The bytes about to be applied. They are not in the backup store, so write_state needs them
  // here; a resource made for restoring leaves this empty.
  std::optional<std::string> new_content;
  bool write_denied = false;  // the last write failed with access denied
};

// Answers the journal's question of what the file is now. A missing file is a state of its own,
// "absent", while a file that cannot be read gives no value, so the two are not confused.
std::optional<Json> read_state(HostsCall& call) {
  const FileRead r = read_capped(HOSTS_FILE);
  if (r.missing()) return Json{{"state", "absent"}};
  if (!r.ok()) return std::nullopt;
  auto attributes = pf::files().get_file_attributes(HOSTS_FILE);
  if (!attributes.ok()) return std::nullopt;
  const std::string digest = fj::sha256_hex(r.bytes);
  // The flag is cleared before the store, so the backup is attempted once per call object. A
  // missing file returns earlier and leaves the flag set. A digest that differs from the one just
  // computed throws, which keeps an unverified backup from being recorded as the original.
  if (call.capture_pending) {
    call.capture_pending = false;
    if (fj::store_backup(r.bytes) != digest) throw std::runtime_error("The hosts backup did not verify");
  }
  // Bytes are represented by their digest, which is also the key for loading the backup later. The
  // mask 7 keeps read-only (1), hidden (2) and system (4): an archived read-only file with
  // attributes 0x21 is recorded as 1.
  return Json{{"state", "file"},
              {"sha256", digest},
              {"size", r.bytes.size()},
              {"attributes", attributes.value.attributes & 7u}};
}

// Brings the file to a recorded state, both when applying and when restoring. Exceptions stop here
// and become a failed result, since the journal expects an answer; write_denied carries the
// access-denied case to update_hosts_file, which words its message by it.
cj::WriteResult write_state(HostsCall& call, const Json& target) {
  call.write_denied = false;
  try {
    // The recorded state was "no hosts file", so restoring it means deleting. A file that is
    // already gone counts as success.
    if (target.is_object() && target.value("state", Json()) == "absent") {
      core::clear_readonly(HOSTS_FILE);
      const pf::WinError e = pf::files().delete_file(HOSTS_FILE);
      if (e != pf::err::success && !pf::err::not_found(e)) throw core::OsError(e, HOSTS_FILE);
      return cj::WriteResult::done();
    }
    if (!target.is_object() || target.value("state", Json()) != "file" || !target.contains("attributes") ||
        !target["attributes"].is_number_integer() || !target.contains("sha256") ||
        !target["sha256"].is_string())
      return cj::WriteResult::failed("Invalid recorded hosts file state");
    // The digest selects the source. If it matches new_content, this is the apply and the
    // downloaded bytes are used; otherwise it is a restore and the bytes come from the backup
    // store. Comparing digests keeps the new list from being written when the journal asks for the
    // old content.
    const std::string digest = target["sha256"].get<std::string>();
    const std::string bytes = call.new_content && fj::sha256_hex(*call.new_content) == digest
                                  ? *call.new_content
                                  : fj::load_backup(digest);
    core::clear_readonly(HOSTS_FILE);
    atomic_write_bytes(HOSTS_FILE, bytes);
    // The replacement file was created with normal attributes, so recorded read-only, hidden or
    // system bits must be set again after the rename. Setting them earlier would be lost, and
    // read-only would block the replace.
    const auto bits = static_cast<std::uint32_t>(target["attributes"].get<std::int64_t>()) & 7u;
    if (bits != 0) {
      auto now = pf::files().get_file_attributes(HOSTS_FILE);
      if (!now.ok()) throw core::OsError(now.error, HOSTS_FILE);
      // Bits outside the mask stay as they are now, except directory and reparse point, which are
      // not attributes that can be set on a file this way. With 0x20 present and 1 recorded, the
      // result is 0x21.
      std::uint32_t kept =
          (now.value.attributes & ~7u) & ~(pf::file_attr::directory | pf::file_attr::reparse_point);
      std::uint32_t attributes = kept | bits;
      if (attributes == 0) attributes = pf::file_attr::normal;
      if (pf::WinError e = pf::files().set_file_attributes(HOSTS_FILE, attributes); e != pf::err::success)
        throw core::OsError(e, HOSTS_FILE);
    }
    return cj::WriteResult::done();
  } catch (const std::exception& e) {
    call.write_denied = denied(e);
    return cj::WriteResult::failed(e.what());
  }
}

// Both callbacks share ownership of the call object, so it lives as long as the resource does, and
// the caller that keeps a pointer can read write_denied afterwards. The write callback ignores its
// second argument.
cj::OwnedResource hosts_resource(const std::shared_ptr<HostsCall>& call) {
  cj::OwnedResource r;
  r.read = [call] { return read_state(*call); };
  r.write = [call](const Json& target, const std::optional<Json>&) { return write_state(*call, target); };
  return r;
}

// ---- The download -----------------------------------------------------------------------------

struct Download {
  // When true, the transfer, the status and the final address have passed; the content has not
  // been looked at yet. That is the task of check_block_list.
  bool ok = false;
  std::string body;
  std::string message;  // the answer when not ok
};

std::string untrusted() { return "block-list download redirected to an untrusted location"; }
std::string download_failed(const std::string& why) { return "Couldn't download the block list: " + why; }

// Fetches the list into memory and turns each way of failing into a message instead of throwing.
// Redirects are followed, so the address that finally answered is checked at the end, and a caller
// must not use the body unless ok is set.
Download download(const std::string& url) {
  Download out;
  pf::HttpRequest req;
  req.url = url;
  req.user_agent = "Tavrin";
  req.follow_redirects = true;
  req.allow_http = false;
  req.connect_timeout_ms = 15000;
  req.send_timeout_ms = 15000;
  req.receive_timeout_ms = 15000;
  req.deadline_ns = pf::clock().monotonic_ns() + kDownloadNs;
  // One byte over the limit is let through, so a body that is too long can be told from one of
  // exactly MAX_HOSTS_BYTES.
  req.max_bytes = MAX_HOSTS_BYTES + 1;
  req.refuse_large_content_length = true;
  req.on_body = [&out](std::string_view piece) {
    out.body.append(piece);
    return true;
  };
  const pf::HttpResult res = pf::http().send(req);
  switch (res.outcome) {
    case pf::HttpOutcome::completed:
    case pf::HttpOutcome::stopped:
      break;
    case pf::HttpOutcome::scheme_not_allowed:
    case pf::HttpOutcome::host_not_allowed:
      out.message = untrusted();
      return out;
    case pf::HttpOutcome::too_large:
      out.message = "downloaded block list has an unexpected size";
      return out;
    case pf::HttpOutcome::deadline:
      out.message = download_failed("the download timed out");
      return out;
    case pf::HttpOutcome::transport:
      out.message =
          download_failed(res.error == pf::http_err::timeout ? "the download timed out"
                                                             : "network error " + std::to_string(res.error));
      return out;
    default:
      out.message = download_failed(pf::outcome_name(res.outcome));
      return out;
  }
  if (res.head.status < 200 || res.head.status >= 300) {
    out.message = download_failed("HTTP " + std::to_string(res.head.status));
    return out;
  }
  // A redirect may stay within the pinned host, but the last address must parse, use https and
  // have exactly that host. Otherwise the body already received is discarded with the result,
  // since ok stays false.
  const pf::ParsedHttpAddress final = pf::parse_http_address(res.head.final_url);
  if (final.error != pf::HttpAddressError::none || final.address.scheme != "https" ||
      final.address.host != PINLIST_HOST) {
    out.message = untrusted();
    return out;
  }
  out.ok = true;
  return out;
}

// Starts with a space so it can be appended to a finished sentence, and is empty when nothing was
// dropped, so callers append it without a test.
std::string dropped_note(const BlockList& list) {
  if (list.dropped == 0) return "";
  return " " + std::to_string(list.dropped) +
         " line(s) of the list that pointed names at other addresses were left out.";
}

// ---- Older backups -------------------------------------------------------------------------------

struct Review {
  // When set, nothing may be changed and the text is the answer. The other two fields are meant
  // for use only when it is empty; a current without a value then means that there is no hosts
  // file.
  std::optional<std::string> refusal;
  std::string original;
  std::optional<std::string> current;
};

// Shared first step of legacy_hosts_put_back and legacy_hosts_keep. It reads both files again and
// lets the choice through only if they still conflict and the token matches these contents, so a
// decision made on an earlier view is refused once either file has changed.
Review review(const std::string& token) {
  Review out;
  auto read_failure = [](const std::string& why) {
    return "Tavrin could not read the hosts file or its saved copy (" + cut(why) + ").";
  };
  if (!exists(HOSTS_BACKUP_FILE)) {
    out.refusal = "There is no older hosts backup any more, so nothing was changed.";
    return out;
  }
  const FileRead backup = read_capped(HOSTS_BACKUP_FILE);
  if (backup.too_large) {
    out.refusal = "the saved copy is unexpectedly large";
    return out;
  }
  if (!backup.ok()) {
    out.refusal = backup.missing() ? "There is no older hosts backup any more, so nothing was changed."
                                   : read_failure(read_reason(backup, HOSTS_BACKUP_FILE));
    return out;
  }
  const FileRead hosts = read_capped(HOSTS_FILE);
  if (hosts.too_large) {
    out.refusal = "the hosts file is unexpectedly large";
    return out;
  }
  if (!hosts.ok() && !hosts.missing()) {
    out.refusal = read_failure(read_reason(hosts, HOSTS_FILE));
    return out;
  }
  out.original = backup.bytes;
  if (hosts.ok()) out.current = hosts.bytes;
  // Checked before the token: if the files no longer conflict there is nothing to choose, and the
  // user is told that instead of being asked to look again.
  if (legacy_hosts_verdict(out.original, out.current) != Verdict::conflict) {
    out.refusal = kNoReview;
  } else if (token.empty() || token != hosts_choice_token(out.original, out.current)) {
    out.refusal = kChanged;
  }
  return out;
}

// Handles the older backup without asking the user. It acts only where the verdict leaves no
// doubt; in a conflict both files stay untouched and the outcome is kept, which leaves the
// decision to the put-back and keep calls.
StepReport legacy_restore() {
  try {
    if (!exists(HOSTS_BACKUP_FILE)) return answer(false, "no Tavrin hosts backup exists", Outcome::skipped);
    const FileRead backup = read_capped(HOSTS_BACKUP_FILE);
    if (backup.too_large) return refuse("hosts backup is unexpectedly large; restore was refused");
    if (!backup.ok()) throw core::OsError(backup.error, HOSTS_BACKUP_FILE);
    const FileRead hosts = read_capped(HOSTS_FILE);
    if (!hosts.ok() && !hosts.missing()) {
      if (hosts.too_large) throw std::runtime_error("the hosts file is unexpectedly large");
      throw core::OsError(hosts.error, HOSTS_FILE);
    }
    const std::optional<std::string> current =
        hosts.ok() ? std::optional<std::string>(hosts.bytes) : std::nullopt;
    switch (legacy_hosts_verdict(backup.bytes, current)) {
      case Verdict::conflict:
        return answer(false, LEGACY_HOSTS_CONFLICT, Outcome::kept);
      case Verdict::already:
        // The backup has no further use once the hosts file equals it. Failing to delete it does
        // not turn the answer into a failure, because the hosts file is already right.
        if (pf::files().delete_file(HOSTS_BACKUP_FILE) != pf::err::success)
          return answer(
              true,
              "the hosts file already matches the original Tavrin saved (the older backup file could "
              "not be removed)",
              Outcome::already);
        return answer(true, "the hosts file already matches the original Tavrin saved; nothing was changed",
                      Outcome::already);
      case Verdict::tavrin:
        break;
    }
    // The backup is deleted only after the restored file has been read back and matched; in the
    // other order a failed write could lose the only copy of the original.
    if (!replace_verified(HOSTS_FILE, backup.bytes))
      return fail("the restored hosts file did not verify; the backup was kept");
    if (pf::files().delete_file(HOSTS_BACKUP_FILE) != pf::err::success)
      return answer(
          true,
          "original hosts file restored from Tavrin's protected backup (the older backup file could not "
          "be removed)",
          Outcome::applied);
    return answer(true, "original hosts file restored from Tavrin's protected backup", Outcome::applied);
  } catch (const std::exception& e) {
    if (denied(e)) return fail(kCfaRestore);
    return fail(std::string("couldn't restore the hosts file: ") + e.what());
  }
}

// A real directory: the entry itself (no link followed) is a folder whose
// reparse tag, if any, lacks the name-surrogate bit.
bool real_directory(const std::string& path) {
  // Backup semantics is needed to open a folder at all, and open_reparse_point opens a link itself
  // instead of its target. Without the latter, a junction would look like the ordinary folder it
  // leads to.
  auto h = pf::files().create_file(path, pf::file_access::read_attributes, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing,
                                   pf::file_flag::backup_semantics | pf::file_flag::open_reparse_point);
  if (!h.ok()) return false;
  auto tag = pf::files().get_attribute_tag(h.value);
  if (!tag.ok()) return false;
  const auto [attributes, reparse] = tag.value;
  if ((attributes & pf::file_attr::directory) == 0) return false;
  // Symbolic links and junctions carry the name-surrogate bit and are refused, as they lead to
  // another place. Other reparse tags, such as those of cloud-sync folders, still mark a real
  // folder and pass.
  if ((attributes & pf::file_attr::reparse_point) && (reparse & pf::reparse_tag::name_surrogate_bit))
    return false;
  return true;
}

// Finds or creates the Tavrin folder in Documents, and gives no value when a step fails. Network
// paths are turned down, and both levels must be real directories, so the copy does not end up
// behind a link.
std::optional<std::string> documents_folder() {
  auto token = pf::tokens().open_process_token(pf::token_access::query);
  if (!token.ok()) return std::nullopt;
  auto docs = pf::known_folders().get_known_folder_path(pf::folder_id::documents, 0, &token.value);
  if (!docs.ok() || docs.value.empty()) return std::nullopt;
  const std::string& path = docs.value;
  if (path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0 || !wp::is_drive_absolute(path))
    return std::nullopt;
  if (!real_directory(path)) return std::nullopt;
  const std::string folder = wp::join(path, "Tavrin");
  auto there = pf::files().get_file_attributes(folder);
  if (!there.ok()) {
    if (!pf::err::not_found(there.error)) return std::nullopt;
    const pf::WinError e = pf::files().create_directory(folder, nullptr);
    // Another process may create the folder between the lookup and this call, so already_exists is
    // accepted. The check below then decides whether what is there is a real directory.
    if (e != pf::err::success && e != pf::err::already_exists) return std::nullopt;
  }
  if (!real_directory(folder)) return std::nullopt;
  return folder;
}

std::string today() {
  const core::logging::LocalTime t = core::logging::local_now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

}  // namespace

// ---- The capped read ---------------------------------------------------------------------

FileRead read_capped(const std::string& path, std::size_t cap) {
  // Reads 64 KiB at a time and stops soon after passing the cap, so a huge file does not fill
  // memory. With a cap of 100000 and a 200000-byte file, the second read reaches 131072 and the
  // loop ends; a file of exactly the cap gets one more read, which returns zero, and is accepted.
  FileRead out;
  auto h = pf::files().create_file(path, pf::file_access::generic_read,
                                   pf::file_share::read | pf::file_share::write, nullptr,
                                   pf::disposition::open_existing, 0);
  if (!h.ok()) {
    out.error = h.error;
    return out;
  }
  std::vector<char> buf(65536);
  while (out.bytes.size() <= cap) {
    auto r = pf::files().read_file(h.value, buf.data(), static_cast<std::uint32_t>(buf.size()));
    if (!r.ok()) {
      out.error = r.error;
      // A failure midway drops what was read, so a caller cannot take half a file for its content.
      out.bytes.clear();
      return out;
    }
    if (r.value == 0) break;
    out.bytes.append(buf.data(), r.value);
  }
  if (out.bytes.size() > cap) {
    out.too_large = true;
    // Cut to one byte more than the cap, so the size alone still shows that the file was over the
    // limit.
    out.bytes.resize(cap + 1);
  }
  return out;
}

// ---- Atomic replace -----------------------------------------------------------------------------

std::optional<std::string> read_hosts_text(std::size_t max_bytes) {
  FileRead r = read_capped(HOSTS_FILE, max_bytes);
  if (!r.ok()) return std::nullopt;
  return std::move(r.bytes);
}

// Readers of the path see the old content or the new, not a half-written file. On failure the
// target is left alone, the temporary file is removed and the exception goes on to the caller.
void atomic_write_bytes(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target, since a rename replaces a file in one step only
  // within a volume. For a file named hosts it is .hosts.tavrin-, 16 hex digits, then .tmp.
  const std::string temp =
      wp::join(wp::parent(path), "." + wp::filename(path) + ".tavrin-" + random_part() + ".tmp");
  // create_new fails if the name is taken, so an existing file is not overwritten, and no sharing
  // keeps others out while the data is written.
  auto h = pf::files().create_file(temp, pf::file_access::generic_write, pf::file_share::none, nullptr,
                                   pf::disposition::create_new, pf::file_attr::normal);
  if (!h.ok()) throw core::OsError(h.error, temp);
  try {
    write_all(h.value, data, temp);
    // The handle was opened without sharing, so it must be closed before the rename can move the
    // file. The flush in write_all comes first, so the data is on disk before it takes the
    // target's name.
    h.value.close();
    core::file_commit::rename(temp, path);
  } catch (...) {
    h.value.close();
    (void)pf::files().delete_file(temp);
    throw;
  }
}

// ---- The record's resources ----------------------------------------------------------------------

cj::ResourceMap hosts_owned_resources(const Json&) {
  // A fresh call object has neither a pending capture nor new content, so this resource takes no
  // backup when read and writes only bytes loaded from the backup store.
  cj::ResourceMap map;
  map.emplace(HOSTS_RECORD_KEY, hosts_resource(std::make_shared<HostsCall>()));
  return map;
}

void register_hosts_owner() {
  fj::OwnerHooks hooks;
  hooks.resources = [](const Json& entries) { return hosts_owned_resources(entries); };
  fj::register_owner(HOSTS_RECORD_OWNER, std::move(hooks));
}

// An answer without a value reads as false here. restore_hosts_file does not rely on this: it
// reads the entries itself and reports a record it cannot read.
bool hosts_record_present() { return fj::has_record(HOSTS_RECORD_OWNER).value_or(false); }

// ---- Applying the block list ---------------------------------------------------------------------

core::StepReport update_hosts_file(const std::optional<std::string>& url) {
  const core::AdminCheck admin = core::require_admin("Blocking ad/malware domains (hosts file)");
  if (!admin.ok) return answer(false, admin.message, Outcome::needs_admin);
  if (url && *url != PINLIST_URL) return refuse("only Tavrin's pinned Pinlist source is allowed");
  // The hosts file may still hold what an earlier version wrote. Applying now would record that as
  // the original, while the real original sits in the older backup, so the older change has to be
  // settled first.
  if (exists(HOSTS_BACKUP_FILE))
    return refuse(
        "an earlier Tavrin hosts change is still on record. Restore the Network section first to put your "
        "original hosts file back, then apply the block list again");

  const Download got = download(PINLIST_URL);
  if (!got.ok) return fail(got.message);
  const BlockList list = check_block_list(got.body);
  switch (list.refusal) {
    case ListRefusal::none:
      break;
    case ListRefusal::size:
      return fail("downloaded block list has an unexpected size");
    case ListRefusal::undecodable:
      return fail(download_failed("the list is not UTF-8 text"));
    case ListRefusal::binary:
      return fail("downloaded block list contains invalid binary data");
    case ListRefusal::too_few:
      return fail("downloaded block list does not contain enough valid hosts entries");
  }
  if (list.dropped > 0)
    core::log_hook::emit(core::log_hook::Level::warning, kLogger,
                         "hosts: the block list held " + std::to_string(list.dropped) +
                             " line(s) mapping names to other addresses; they were left out");

  // Kept in a local pointer as well as in the resource, because write_denied is read after the
  // change to pick the message.
  auto call = std::make_shared<HostsCall>();
  call->capture_pending = true;
  call->new_content = list.bytes;
  std::optional<cj::Journal> record;
  try {
    cj::ResourceMap extra;
    extra.emplace(HOSTS_RECORD_KEY, hosts_resource(call));
    // The journal has to open before anything is written. If it throws, the hosts file is
    // untouched and the user hears that nothing was changed.
    record.emplace(fj::journal(HOSTS_RECORD_OWNER, true, extra));
  } catch (const std::exception& e) {
    return answer(
        false,
        std::string("Nothing was changed: Tavrin could not save the record it needs to restore your "
                    "hosts file (") +
            e.what() + ")",
        Outcome::record_unavailable);
  }
  // Has the same shape as a file state from read_state. Attributes 0 asks for none of read-only,
  // hidden and system, so write_state leaves the attributes of the new file alone.
  const Json target = {{"state", "file"},
                       {"sha256", fj::sha256_hex(list.bytes)},
                       {"size", list.bytes.size()},
                       {"attributes", 0}};
  const cj::ChangeResult r = record->change(HOSTS_RECORD_KEY, target);
  const std::string n = std::to_string(list.entries);
  if (r.outcome == Outcome::already)
    return answer(
        true,
        "The block list is already in place (" + n + " domains); nothing was changed" + dropped_note(list),
        Outcome::already);
  if (r.outcome == Outcome::applied)
    return answer(
        true,
        "Applied " + n +
            " blocked domains (the previous hosts file is saved in Tavrin's protected recovery folder)" +
            dropped_note(list),
        Outcome::applied);
  // Copied before the rollback, because the restore below may call write_state again, and that
  // resets the flag at its start.
  const bool was_denied = call->write_denied;
  std::string detail = was_denied ? std::string(kCfaWrite) : r.reason;
  const cj::RestoreReport back = record->restore(std::set<std::string>{HOSTS_RECORD_KEY});
  // The user is told that the file is as it was only if the report is good and none of these
  // outcomes occurred. In doubt the message says that the record was kept.
  const bool restored = back.ok && !back.ended(Outcome::failed) && !back.ended(Outcome::changed_outside) &&
                        !back.ended(Outcome::unreadable) && !back.ended(Outcome::unverified);
  return fail("Couldn't write the hosts file: " + detail + ". " +
              (restored ? "Your hosts file is as it was."
                        : "Tavrin kept its record so your hosts file can be restored."));
}

// ---- Restoring ----------------------------------------------------------------------------------------

core::StepReport restore_hosts_file(bool legacy_only) {
  // A recorded change is handled entirely in this block, and each path with a record returns. The
  // older backup is tried only when no record exists or the caller asked for it alone.
  if (!legacy_only) {
    bool recorded = false;
    try {
      const Json entries = fj::entries(HOSTS_RECORD_OWNER);
      recorded = entries.is_object() && entries.contains(HOSTS_RECORD_KEY);
    } catch (const std::exception& e) {
      // A record that cannot be read ends the call. Going on to the older backup could overwrite
      // the file although a newer change may be on record.
      return answer(false,
                    std::string("Tavrin could not read its protected hosts record (") + e.what() +
                        "); nothing was changed",
                    Outcome::unreadable);
    }
    if (recorded) {
      const fj::FeatureRestoreReport report =
          fj::restore(HOSTS_RECORD_OWNER, std::set<std::string>{HOSTS_RECORD_KEY}, nullptr,
                      {{HOSTS_RECORD_KEY, "Hosts file"}});
      // Stored backups are pruned only after a complete restore; until then the saved original may
      // still be needed for another try.
      if (report.ok && report.complete) {
        (void)fj::prune_backups();
        return answer(true, "original hosts file restored from Tavrin's protected backup", Outcome::applied);
      }
      // A skipped row means that the file no longer held what Tavrin wrote. It gets its own
      // answer, since the user's later edits were kept on purpose and nothing failed.
      for (const fj::FeatureRestoreRow& row : report.rows)
        if (row.state == fj::RowState::skipped)
          return answer(
              false,
              "The hosts file was changed after Tavrin replaced it, so Tavrin left it as it is now. "
              "Tavrin's copy of the original is kept in its protected recovery folder.",
              Outcome::changed_outside);
      return fail(fj::summary(report, "original hosts file restored from Tavrin's protected backup",
                              "Nothing to restore."));
    }
  }
  return legacy_restore();
}

// ---- Older backups ----------------------------------------------------------------------------------

std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::already:
      return "already";
    case Verdict::tavrin:
      return "tavrin";
    case Verdict::conflict:
      break;
  }
  return "conflict";
}

// A missing hosts file compares as empty text, so with an empty original it counts as already
// restored. Content that is neither the original nor a known list is a conflict, because it may
// hold the user's own edits.
Verdict legacy_hosts_verdict(std::string_view original, const std::optional<std::string>& current) {
  if (std::string_view(current ? *current : std::string()) == original) return Verdict::already;
  // The digests of the lists older versions wrote: none is known.
  static const std::set<std::string> legacy_blocklist_sha256;
  if (current && legacy_blocklist_sha256.count(fj::sha256_hex(*current))) return Verdict::tavrin;
  return Verdict::conflict;
}

// Hashes a small JSON list of both digests, with null for a missing file, so a missing hosts file
// and an empty one give different tokens. The token is compared as text in review(), so changing
// this format makes tokens already handed out stale.
std::string hosts_choice_token(std::string_view original, const std::optional<std::string>& current) {
  const std::string text = "[\"" + fj::sha256_hex(std::string(original)) + "\", " +
                           (current ? "\"" + fj::sha256_hex(*current) + "\"" : std::string("null")) + "]";
  return fj::sha256_hex(text);
}

// Gives a token only when there is a conflict to decide. It reads the files under the same rules
// as review(), so the token is accepted there as long as neither content changes.
std::optional<std::string> legacy_hosts_choice_token() {
  if (!exists(HOSTS_BACKUP_FILE)) return std::nullopt;
  const FileRead backup = read_capped(HOSTS_BACKUP_FILE);
  const FileRead hosts = read_capped(HOSTS_FILE);
  if (!backup.ok() || (!hosts.ok() && !hosts.missing())) return std::nullopt;
  const std::optional<std::string> current =
      hosts.ok() ? std::optional<std::string>(hosts.bytes) : std::nullopt;
  if (legacy_hosts_verdict(backup.bytes, current) != Verdict::conflict) return std::nullopt;
  return hosts_choice_token(backup.bytes, current);
}

// Stores the bytes first and the record that names them second, so the record does not point to a
// missing backup. The key contains the digest, so saving the same content again uses the same key.
// The time is in seconds: 1500000000 ns becomes 1.5.
std::string save_replaced_hosts(const std::string& data) {
  const std::string digest = fj::store_backup(data);
  const double saved_at = static_cast<double>(pf::clock().wall_ns()) / 1e9;
  fj::put_file_record(std::string(HOSTS_REPLACED_KIND) + "|" + digest, Json{{"kind", HOSTS_REPLACED_KIND},
                                                                            {"path", HOSTS_FILE},
                                                                            {"saved_sha256", digest},
                                                                            {"size", data.size()},
                                                                            {"saved_at", saved_at}});
  return digest;
}

core::StepReport legacy_hosts_put_back(const std::string& token) {
  const Review seen = review(token);
  if (seen.refusal) return refuse(*seen.refusal);
  // The file about to be replaced may hold the user's own edits, so a copy must be saved first,
  // and failing to save it stops the whole step. With no hosts file there is nothing to save.
  if (seen.current) {
    try {
      (void)save_replaced_hosts(*seen.current);
    } catch (const std::exception& e) {
      return fail("Tavrin could not save a copy of your current hosts file first (" + cut(e.what()) +
                  "), so nothing was changed.");
    }
  }
  try {
    if (!replace_verified(HOSTS_FILE, seen.original))
      return fail("The restored hosts file did not verify. Tavrin kept its older backup.");
  } catch (const std::exception& e) {
    if (denied(e)) return fail(kCfaPutBack);
    return fail("Tavrin could not restore the hosts file (" + cut(e.what()) + ").");
  }
  // The original is in place and verified by now, so a backup that cannot be deleted only changes
  // the message, not the success.
  if (pf::files().delete_file(HOSTS_BACKUP_FILE) != pf::err::success)
    return answer(true,
                  std::string(kPutBackDone) +
                      " The older backup file could not be removed; Restore everything clears it next time.",
                  Outcome::applied);
  core::log_hook::emit(core::log_hook::Level::info, kLogger,
                       "hosts: original put back from the older backup at the player's choice");
  return answer(true,
                std::string(kPutBackDone) +
                    " Tavrin kept a copy of the hosts file it replaced in its protected recovery folder.",
                Outcome::applied);
}

// Leaves the hosts file alone and moves the older backup to Documents. The copy is written and
// verified before the backup is deleted, so the original exists in at least one place throughout.
core::StepReport legacy_hosts_keep(const std::string& token) {
  const Review seen = review(token);
  if (seen.refusal) return refuse(*seen.refusal);
  // The second value is the path of the copy on success and the message for the user on failure.
  const auto [exported, where] = preserve_hosts_original(seen.original);
  if (!exported) return fail(where);
  // If the backup cannot be removed, the new copy is deleted again, so the step ends as it began
  // and a retry does not pile up copies.
  if (pf::WinError e = pf::files().delete_file(HOSTS_BACKUP_FILE); e != pf::err::success) {
    (void)pf::files().delete_file(where);
    return fail("Tavrin could not remove its older backup (" +
                cut(core::OsError(e, HOSTS_BACKUP_FILE).what()) + "), so it changed nothing.");
  }
  core::log_hook::emit(core::log_hook::Level::info, kLogger,
                       "hosts: older backup moved to the player's Documents at their choice");
  return answer(
      true,
      "Your hosts file stays as it is. Tavrin moved its copy of your original hosts file to " + where + ".",
      Outcome::applied);
}

std::pair<bool, std::string> preserve_hosts_original(const std::string& original) {
  std::optional<std::string> folder;
  try {
    folder = documents_folder();
  } catch (const std::exception&) {
    folder.reset();
  }
  if (!folder) return {false, kNoDocuments};
  const std::string date = today();
  // Tries the plain name first, then -2 up to -99, so earlier copies from the same day are kept.
  // Only a name that is taken leads to the next number; another error ends the search, as a new
  // name would not cure it.
  for (int n = 1; n <= 99; ++n) {
    const std::string name =
        "hosts-original-" + date + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".txt";
    const std::string path = wp::join(*folder, name);
    auto h = pf::files().create_file(path, pf::file_access::generic_write, pf::file_share::none, nullptr,
                                     pf::disposition::create_new, pf::file_attr::normal);
    if (!h.ok()) {
      if (h.error == pf::err::file_exists || h.error == pf::err::already_exists) continue;
      return {false, "Tavrin could not copy your original hosts file to " + *folder + " (" +
                         cut(core::OsError(h.error, path).what()) + "), so it changed nothing."};
    }
    try {
      write_all(h.value, original, path);
    } catch (const std::exception& e) {
      h.value.close();
      (void)pf::files().delete_file(path);
      return {false, "Tavrin could not copy your original hosts file to " + *folder + " (" + cut(e.what()) +
                         "), so it changed nothing."};
    }
    // Closed before the read-back, because the handle shares nothing and read_capped could not
    // open the file. A copy that differs is deleted, and the caller then keeps its backup.
    h.value.close();
    const FileRead back = read_capped(path);
    if (!back.ok() || back.bytes != original) {
      (void)pf::files().delete_file(path);
      return {false, "The copy in " + *folder + " did not verify, so Tavrin changed nothing."};
    }
    return {true, path};
  }
  return {false, "Tavrin could not pick a new file name in " + *folder + ", so it changed nothing."};
}

}  // namespace tavrin::net::network

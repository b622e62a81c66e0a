// The hosts-file block list and the older hosts backups.
//
// Applying the block list is a recorded feature change: the feature journal
// keeps the previous hosts file under the owner "hosts_file" and the key
// "hosts", with a verified, content-addressed copy of its exact bytes, before
// the file is written; a restore puts those bytes and the attribute bits back
// and leaves alone a hosts file edited since. The downloaded list is outside
// input: only its block lines (a blocking address and a host name), comment
// lines and blank lines are written, each byte for byte, so a list can never
// point a name at another address.
//
// Older versions replaced the hosts file without a record and kept the
// original beside it as hosts.tavrin-backup. Such a backup is put back only
// where that provably loses nothing of the user's; otherwise the user chooses
// (put back or keep), each choice bound by a token to the bytes they saw.
//
// Every operation runs on its caller's thread; nothing here starts a thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/action_results.h"
#include "core/change_journal.h"
#include "core/json_text.h"
#include "tavrin/platform/status.h"

namespace tavrin::net::network {

using core::Json;

inline constexpr const char* HOSTS_FILE = "C:\\Windows\\System32\\drivers\\etc\\hosts";
inline constexpr const char* HOSTS_BACKUP_FILE = "C:\\Windows\\System32\\drivers\\etc\\hosts.tavrin-backup";
inline constexpr std::size_t MAX_HOSTS_BYTES = 52428800;
inline constexpr std::size_t MIN_LIST_BYTES = 1024;
inline constexpr std::size_t MIN_BLOCK_ENTRIES = 100;

// The one block list source: a reviewed revision of the list's repository.
inline constexpr const char* PINLIST_COMMIT = "4c1d0a5e8f2b7d93a6e1c0b5f4a3d2e1c9b8a7f6";
inline constexpr const char* PINLIST_HOST = "raw.githubusercontent.com";
inline constexpr const char* PINLIST_URL =
    "https://raw.githubusercontent.com/pinlist/hosts/4c1d0a5e8f2b7d93a6e1c0b5f4a3d2e1c9b8a7f6/hosts";

inline constexpr const char* HOSTS_RECORD_OWNER = "hosts_file";
inline constexpr const char* HOSTS_RECORD_KEY = "hosts";
inline constexpr const char* HOSTS_REPLACED_KIND = "hosts_replaced";

inline constexpr const char* LEGACY_HOSTS_CONFLICT =
    "Tavrin changed nothing. An earlier version replaced your hosts file with its block list and kept your "
    "original beside it as hosts.tavrin-backup, but Tavrin cannot confirm the hosts file is still exactly "
    "that list, so it may hold changes you made since. Compare the two files in "
    "C:\\Windows\\System32\\drivers\\etc and keep the one you want.";

// ---- Reading the hosts file and its copies ----------------------------------------------

// One file read through one handle, at most `cap` + 1 bytes (MAX_HOSTS_BYTES unless told).
struct FileRead {
  platform::WinError error = platform::err::success;
  bool too_large = false;
  std::string bytes;  // empty unless the read succeeded
  bool missing() const { return platform::err::not_found(error); }
  bool ok() const { return error == platform::err::success && !too_large; }
};
FileRead read_capped(const std::string& path, std::size_t cap = MAX_HOSTS_BYTES);

// ---- The downloaded list ------------------------------------------------------------------

// Why a downloaded list is not used.
enum class ListRefusal : std::uint8_t { none, size, undecodable, binary, too_few };

struct BlockList {
  ListRefusal refusal = ListRefusal::none;
  std::string bytes;        // what is written: the kept lines, or the list itself when none was dropped
  std::size_t entries = 0;  // block lines kept
  std::size_t dropped = 0;  // lines that were neither block, comment nor blank
};

// Checks the body (size, UTF-8 after a leading byte-order mark, no NUL) and
// keeps its block, comment and blank lines with their own line ends.
BlockList check_block_list(std::string_view body);

// Whether `line` (without its line end) is a block line: after optional
// blanks, 0.0.0.0, 127.0.0.1, :: or ::1, blanks, and a host name.
bool block_line(std::string_view line);

// ---- Operations ------------------------------------------------------------------------------

// Applies the block list (`url`, when given, must be PINLIST_URL).
core::StepReport update_hosts_file(const std::optional<std::string>& url = std::nullopt);

// The protected record first, else the older backup; with `legacy_only` the
// older backup alone.
core::StepReport restore_hosts_file(bool legacy_only = false);

// The resources of the record: "hosts", the whole hosts file.
core::change_journal::ResourceMap hosts_owned_resources(const Json& entries = nullptr);
// Registers them with the feature journal for the owner "hosts_file"
// (idempotent). Every start path calls it before a record may be replayed.
void register_hosts_owner();

// True when the protected store holds any record of the owner; false when it
// holds none or cannot be read.
bool hosts_record_present();

enum class Verdict : std::uint8_t { already, tavrin, conflict };
std::string_view to_string(Verdict verdict);

// "already" when the hosts bytes (empty when none) equal the original,
// "tavrin" when they are a list an older version wrote, else "conflict".
Verdict legacy_hosts_verdict(std::string_view original, const std::optional<std::string>& current);

// SHA-256 hex of the text ["<sha256 of original>", "<sha256 of current>"|null].
std::string hosts_choice_token(std::string_view original, const std::optional<std::string>& current);

// The token of the older backup under review, or nullopt when there is none
// or it needs no review.
std::optional<std::string> legacy_hosts_choice_token();

// Stores a verified copy of a hosts file about to be replaced, with its
// "hosts_replaced|<digest>" file record; the digest. Raises when either fails.
std::string save_replaced_hosts(const std::string& data);

// The two choices for an older backup under review.
core::StepReport legacy_hosts_put_back(const std::string& token);
core::StepReport legacy_hosts_keep(const std::string& token);

// The verified export of `original` into Documents\Tavrin: (true, the new
// file's path) or (false, why nothing was changed).
std::pair<bool, std::string> preserve_hosts_original(const std::string& original);

// The bytes of HOSTS_FILE when it holds at most `max_bytes`; nullopt when it
// is larger or cannot be read.
std::optional<std::string> read_hosts_text(std::size_t max_bytes);

// Replaces `path` atomically ("." + name + ".tavrin-<random>.tmp" in its
// folder, flushed and forced to disk, then renamed over it). Raises
// core::OsError; the temporary file is gone on every failure.
void atomic_write_bytes(const std::string& path, std::string_view data);

}  // namespace tavrin::net::network

/*
 * Creates, checks, reads and replaces files and folders that principals outside the accepted set
 * cannot write to, and builds and compares the XML of a scheduled task. Path checks go through
 * check_protected, which walks from the entry up to the volume root and then tests administrator
 * control. A ChainCheckScope lets the checks of one operation on one thread share what they
 * learned. Writes check the target, fill a new file beside it, flush, close, check again and
 * rename. Task definitions are parsed and normalised before comparison, so differences in layout
 * and order do not count.
 */
#include "core/protected_files.h"
#include "core/base64.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/file_commit.h"
#include "core/safe_write.h"
#include "core/safe_xml.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::protected_files {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

namespace {

constexpr std::size_t kHashBlock = 1048576;
constexpr std::size_t kTaskXmlLimit = 65536;
constexpr const char* kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";
// Stands both as the Principal's id and as the Actions' Context.
constexpr const char* kPrincipalId = "TavrinRecoveryPrincipal";

// An empty string is refused, which is how the SID parsers below catch a doubled or trailing dash.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "S-1-5-21-" followed by exactly four groups of digits.
bool user_account_sid(std::string_view sid) {
  // For example, S-1-5-21-1-2-3-1001 has four groups and passes, while S-1-5-18, the local system
  // account, fails on the prefix.
  constexpr std::string_view prefix = "S-1-5-21-";
  if (!sid.starts_with(prefix)) return false;
  sid.remove_prefix(prefix.size());
  int groups = 0;
  while (true) {
    std::size_t dash = sid.find('-');
    std::string_view part = sid.substr(0, dash);
    if (!is_digits(part)) return false;
    ++groups;
    if (dash == std::string_view::npos) break;
    sid.remove_prefix(dash + 1);
  }
  return groups == 4;
}

// "S-" followed by numbers joined by "-".
bool sid_text(std::string_view s) {
  // Tests the shape only: "S-1-5-18" passes and "S-1-5-" fails on its empty last group.
  // task_account_sid uses the answer to choose between SID conversion and an account lookup.
  if (!s.starts_with("S-") && !s.starts_with("s-")) return false;
  s.remove_prefix(2);
  if (s.empty()) return false;
  while (true) {
    std::size_t dash = s.find('-');
    if (!is_digits(s.substr(0, dash))) return false;
    if (dash == std::string_view::npos) return true;
    s.remove_prefix(dash + 1);
  }
}

bool trusted(std::string_view sid) { return winexec::trusted_principal(sid); }

pf::SecurityDescriptor descriptor_from(const std::string& sddl) {
  // Every protected file of one user gets the same descriptor.
  thread_local std::string last_sddl;
  thread_local pf::SecurityDescriptor last;
  if (sddl == last_sddl) return last;
  auto sd = pf::sddl_to_security_descriptor(sddl);
  if (!sd.ok()) throw OsError(sd.error, "", "the protected descriptor could not be built");
  // Stored only after a successful build, so after a failure the remembered text and descriptor
  // still belong together.
  last_sddl = sddl;
  last = sd.value;
  return sd.value;
}

// Whether anything (a link included) has the name, looked at without following it.
bool entry_exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }

// ---- ISO 8601 moments -------------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year, so January and
  // February belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Parses "YYYY-MM-DDTHH:MM[:SS[.ffffff]]" with "Z" or "+HH:MM" / "-HH:MM" and
// answers the moment in microseconds since 1970 UTC. Throws without an offset
// or for anything malformed.
std::int64_t parse_moment(std::string_view s) {
  auto fail = [&]() -> std::int64_t { throw std::invalid_argument("Invalid date-time: " + std::string(s)); };
  auto number = [&](std::size_t at, std::size_t n) -> int {
    // Checked before substr, which would throw a different exception for a start beyond the end.
    // Signs and spaces are refused too, since each character must be a digit.
    if (at + n > s.size()) fail();
    std::string_view part = s.substr(at, n);
    if (!is_digits(part)) fail();
    return std::stoi(std::string(part));
  };
  // "YYYY-MM-DDTHH:MM" is 16 characters long, so the fixed indexes up to 15 below are in range.
  if (s.size() < 16) fail();
  int year = number(0, 4);
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't')) fail();
  int month = number(5, 2), day = number(8, 2);
  int hour = number(11, 2);
  if (s[13] != ':') fail();
  int minute = number(14, 2), second = 0;
  std::int64_t micros = 0;
  std::size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    second = number(at + 1, 2);
    at += 3;
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
      std::size_t start = ++at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      std::size_t n = at - start;
      if (n == 0) fail();
      // The fraction is cut or padded to six digits: ".5" becomes 500000 and ".1234567" becomes
      // 123456. Cutting also keeps a long fraction within range for stoll.
      std::string frac(s.substr(start, std::min<std::size_t>(n, 6)));
      while (frac.size() < 6) frac += '0';
      micros = std::stoll(frac);
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) fail();
  if (at >= s.size()) fail();  // no offset: the moment is unknown
  std::int64_t offset_s = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    // Text after the Z is refused, just as text after a numeric offset is below.
    if (at + 1 != s.size()) fail();
  } else if (s[at] == '+' || s[at] == '-') {
    int sign = s[at] == '-' ? -1 : 1;
    int oh = number(at + 1, 2);
    if (at + 3 >= s.size() || s[at + 3] != ':') fail();
    int om = number(at + 4, 2);
    if (at + 6 != s.size() || oh > 23 || om > 59) fail();
    offset_s = sign * (oh * 3600 + om * 60);
  } else {
    fail();
  }
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00+02:00 gives 43200 - 7200 = 36000 seconds into the
  // day, which is 10:00.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  return secs * 1000000 + micros;
}

// ---- Normalised task trees ----------------------------------------------------

std::string local_name(std::string_view qname) {
  // "t:Exec" gives "Exec"; a name without a colon is returned whole.
  std::size_t colon = qname.find(':');
  return std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
}

bool namespace_declaration(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Sorting makes the order of attributes irrelevant, and namespace declarations are left out of the
// comparison. Each attribute becomes a two-element array of name and value.
nlohmann::json sorted_attributes(const safe_xml::Element& node) {
  std::vector<std::pair<std::string, std::string>> attrs;
  for (const auto& [name, value] : node.attributes())
    if (!namespace_declaration(name)) attrs.emplace_back(name, value);
  std::sort(attrs.begin(), attrs.end());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [k, v] : attrs) out.push_back({k, v});
  return out;
}

// The normalised tree of `node` at `path`: its qualified name, sorted
// attributes, trimmed text and sorted children, as nested JSON arrays. The
// children stay trees (never their text embedded as strings, whose escaping
// would double at every level), so the tree is as large as the element and
// two trees compare element by element.
nlohmann::json normalised(const safe_xml::Element& node, const std::string& path) {
  std::string text = trimmed(node.text());
  // An account may be written as a name or as a SID, so both become SID text before they are
  // compared. A lookup that fails throws, and compare_task_definition turns that into "failed".
  if (path == "Principals/Principal/UserId" || path == "Triggers/LogonTrigger/UserId") {
    text = task_account_sid(text);
  } else if (path == "Triggers/TimeTrigger/StartBoundary") {
    // The moment is compared, not its spelling: 12:00:00+02:00 and 10:00:00Z on the same day give
    // the same number.
    text = std::to_string(parse_moment(text));
  }
  nlohmann::json children = nlohmann::json::array();
  std::vector<std::string> names;
  for (const auto& c : node.children()) {
    std::string name = local_name(c.name());
    names.push_back(name);
    // Paths are built from local names, so the rules above apply whatever prefix the document
    // uses. The qualified name is still kept in the node and compared.
    children.push_back(normalised(c, path + "/" + name));
  }
  std::string qname = node.name();
  std::size_t colon = qname.find(':');
  std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon + 1);
  // A child that is absent but has a default is added as if it had been written out, so a
  // definition that omits it equals one that states it. The parent's prefix is used so that the
  // added name matches its siblings.
  for (const platform::TaskXmlDefault& d : platform::task_xml_defaults) {
    if (path != d.parent || std::find(names.begin(), names.end(), d.child) != names.end()) continue;
    children.push_back({prefix + d.child, nlohmann::json::array(), d.value, nlohmann::json::array()});
  }
  // Must follow the filling in of defaults, so that added children land in the same place as
  // written ones. The children are already normalised by then, so their order in the document has
  // no effect.
  std::sort(children.begin(), children.end());
  return nlohmann::json::array({qname, sorted_attributes(node), text, std::move(children)});
}

// Whether elements nest more than `limit` levels below `top`, found without
// recursion so that no document can exhaust the stack.
bool nests_deeper_than(const safe_xml::Element& top, int limit) {
  // Depth below `top` of each element still to look at.
  std::vector<std::pair<safe_xml::Element, int>> pending;
  // Children of the top element start at depth 0. With a limit of 1 they are accepted, and a
  // grandchild, at depth 1, is too deep.
  for (const auto& c : top.children()) pending.emplace_back(c, 0);
  while (!pending.empty()) {
    // Copies the entry out first, because pop_back destroys it and the later emplace_back calls
    // may move the storage.
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth >= limit) return true;
    for (const auto& c : node.children()) pending.emplace_back(c, depth + 1);
  }
  return false;
}

// What one operation learned: the folders it found protected (each with every
// folder above it), those it found administrator controlled, by folded path,
// and the token user's SID.
struct ChainMemo {
  std::set<std::string> protected_folders;
  std::set<std::string> controlled_folders;
  std::string sid;  // the token user's, once read
};
// Null outside a ChainCheckScope, in which case each check walks the full chain and remembers
// nothing. Being per thread, it needs no lock.
thread_local ChainMemo* t_memo = nullptr;

std::vector<safe_xml::Element> children_named(const safe_xml::Element& root, std::string_view name) {
  std::vector<safe_xml::Element> out;
  for (const auto& c : root.children())
    if (local_name(c.name()) == name) out.push_back(c);
  return out;
}

}  // namespace

// Works one character at a time, so the ampersands it adds are not escaped again. Quotation marks
// pass through unchanged, so the result suits element text and not attribute values.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// ---- Descriptors ----------------------------------------------------------------

std::string protected_directory_sddl(std::string_view sid) {
  // Administrators own the folder, and P blocks entries inherited from the parent. SYSTEM and
  // administrators get full access, the user read and execute. OICI passes these entries on to
  // files and subfolders created inside.
  return "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;" + std::string(sid) + ")";
}

std::string protected_file_sddl(std::string_view sid) {
  // The same rights as for a directory, without the inheritance flags, since a file has no
  // children.
  return "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + std::string(sid) + ")";
}

std::string current_sid() {
  // A process's token user does not change, so one operation reads it once.
  if (t_memo && !t_memo->sid.empty()) return t_memo->sid;
  auto& tokens = pf::tokens();
  auto token = tokens.open_process_token(pf::token_access::query);
  if (!token.ok()) throw OsError(token.error, "", "the process token could not be opened");
  auto user = tokens.get_token_user(token.value);
  // Closed before the result is looked at, so the handle is released on the failure path too.
  token.value.close();
  if (!user.ok()) throw OsError(user.error, "", "the token user could not be read");
  auto text = tokens.convert_sid_to_string_sid(user.value);
  if (!text.ok()) throw OsError(text.error, "", "the token user could not be converted");
  // Accounts such as SYSTEM are refused here, because the descriptors grant read access to one
  // particular user.
  if (!user_account_sid(text.value)) throw PermissionDenied(message::not_a_user);
  if (t_memo) t_memo->sid = text.value;
  return text.value;
}

// Tests one object on its own; the walk up the folders is check_protected's work. The owner counts
// because an owner can rewrite the access list whatever the list says.
void assert_descriptor(const pf::SecurityDescriptor& descriptor, bool file_object) {
  if (descriptor.owner.empty() || !trusted(descriptor.owner))
    throw PermissionDenied(message::untrusted_owner);
  // A missing list grants everyone everything, as a NULL one does.
  if (!descriptor.dacl_present || descriptor.dacl_null) throw PermissionDenied(message::no_acl);
  // The append bit counts only for files. On a folder the same bit means the right to add
  // subfolders, and it is not added to the mask here.
  const std::uint32_t write_mask = WRITE_RIGHTS | (file_object ? FILE_APPEND_DATA : 0u);
  for (const pf::Ace& ace : descriptor.dacl) {
    // Such an entry applies to future children only and grants nothing on this object.
    if (ace.flags & pf::ace_flag::inherit_only) continue;
    // Deny entries can only take rights away, so skipping them never makes the answer more
    // lenient.
    if (ace.type == pf::ace_type::access_denied || ace.type == pf::ace_type::access_denied_object) continue;
    // Every other kind of entry is refused instead of interpreted, since its effect on access is
    // not worked out here.
    if (ace.type != pf::ace_type::access_allowed) throw PermissionDenied(message::unsupported_ace);
    if (!trusted(ace.sid) && (ace.mask & write_mask)) throw PermissionDenied(message::foreign_writer);
  }
}

// The chain test's descriptor test refuses every writer the administrator-
// control test names: check_protected relies on it.
static_assert((winexec::kReplaceRights & ~WRITE_RIGHTS) == 0);

namespace {

// `folder` and every folder above it.
void insert_with_parents(std::set<std::string>& into, std::string folder) {
  while (!folder.empty()) {
    // A folder goes in only together with everything above it, so finding it there proves that its
    // parents are there as well. Both memo sets have to be filled through this function for that
    // to hold.
    if (!into.insert(wp::fold(folder)).second) return;  // its parents are in already
    std::string up = wp::parent(folder);
    if (up.empty() || wp::iequals(up, folder)) return;
    folder = std::move(up);
  }
}

}  // namespace

ChainCheckScope::ChainCheckScope() {
  // A nested scope uses the memo of the outer one and leaves outermost_ unset, so its destructor
  // does not delete what the outer scope still needs.
  if (t_memo) return;
  t_memo = new ChainMemo;
  outermost_ = true;
}

ChainCheckScope::~ChainCheckScope() {
  if (!outermost_) return;
  delete t_memo;
  t_memo = nullptr;
}

namespace {

// assert_protected; with `only_if_present`, a `path` that cannot be looked at
// (missing, or its folder missing) is left untested and answers false.
bool check_protected(std::string_view path, bool only_if_present) {
  // A relative path is refused before it is resolved, so the answer cannot depend on the current
  // directory.
  if (!wp::is_absolute(path)) throw PermissionDenied(message::not_absolute);
  const std::string full = safe_write::absolute_path(path);
  ChainMemo* memo = t_memo;
  auto& files = pf::files();
  std::vector<std::string> passed;  // folders of this walk, lowest first
  bool full_is_folder = false;
  std::optional<pf::SecurityDescriptor> own_descriptor;  // of `full`, when its level was read
  for (std::string level = full; !level.empty();) {
    // The set holds folders only, so a hit on the path itself also tells that it is a folder. The
    // walk can stop at any hit, because the parents were recorded with it.
    if (memo && memo->protected_folders.count(wp::fold(level))) {
      if (level == full) full_is_folder = true;
      break;  // it and everything above it passed in this operation
    }
    auto attrs = files.get_file_attributes(level);
    if (!attrs.ok()) {
      if (only_if_present && level == full) return false;
      // A missing folder and a missing file are reported with the same code, so callers have one
      // error to test for.
      if (attrs.error == pf::err::path_not_found) throw OsError(pf::err::file_not_found, level);
      throw OsError(attrs.error, level);
    }
    // Comes before the descriptor is read, as a link would lead to a different place than the
    // levels being walked.
    if (attrs.value.attributes & pf::file_attr::reparse_point) throw PermissionDenied(message::reparse_point);
    auto sd = files.get_file_security(level, pf::security_info::owner | pf::security_info::dacl);
    if (!sd.ok()) throw OsError(sd.error, level);
    const bool folder = attrs.value.attributes & pf::file_attr::directory;
    assert_descriptor(sd.value, !folder);
    // Collected locally and copied to the memo only at the end, so a walk that fails higher up
    // records nothing.
    if (folder) passed.push_back(level);
    if (level == full) {
      full_is_folder = folder;
      // Kept so that the control test below can judge this level without reading the descriptor a
      // second time.
      own_descriptor = std::move(sd.value);
    }
    std::string up = wp::parent(level);
    if (up.empty() || wp::iequals(up, level)) break;
    level = std::move(up);
  }
  bool controlled = false;
  // The shortest route comes first: a folder already found controlled in this operation needs no
  // further test.
  if (memo && full_is_folder && memo->controlled_folders.count(wp::fold(full))) {
    controlled = true;
  } else if (memo && own_descriptor && memo->controlled_folders.count(wp::fold(wp::parent(full)))) {
    // No level is a link, so the real path of this file or folder is its
    // folder's, which passed, and its own name: its own level is all that is
    // left to test.
    controlled = winexec::level_admin_controlled(*own_descriptor);
  } else {
    // Every level up to the root passed the descriptor test, or did so
    // earlier in this operation, and that test refuses every writer the
    // administrator-control test would name (the same write rights on the
    // same owner and entries); no level is a link. What the control test adds
    // is the real path: when `full` opens as itself, it would read these very
    // levels again.
    controlled = winexec::resolves_to_itself(full) || winexec::is_admin_controlled(full);
  }
  if (!controlled) throw PermissionDenied(message::not_admin_controlled);
  // Reached only when both tests have passed. For a file the folder is recorded and the file is
  // not, so the file itself is tested again next time while its folders are not.
  if (memo) {
    for (const std::string& f : passed) insert_with_parents(memo->protected_folders, f);
    insert_with_parents(memo->controlled_folders, full_is_folder ? full : wp::parent(full));
  }
  return true;
}

}  // namespace

void assert_protected(std::string_view path) { check_protected(path, false); }

bool assert_protected_if_present(std::string_view path) { return check_protected(path, true); }

void create_protected_directory(std::string_view path, std::string_view sid) {
  pf::SecurityAttributes sa;
  sa.descriptor = descriptor_from(protected_directory_sddl(sid));
  pf::WinError rc = pf::files().create_directory(path, &sa);
  // An existing folder is no error here, because the check that follows judges whatever has the
  // name. One with a foreign writer therefore throws and is not adopted.
  if (rc != pf::err::success && rc != pf::err::already_exists) throw OsError(rc, std::string(path));
  assert_protected(path);
}

// ---- Protected files ---------------------------------------------------------------

void ProtectedFile::write(std::string_view data) {
  auto& files = pf::files();
  while (!data.empty()) {
    // The length passed to the system is 32 bits wide, so larger data goes out in pieces of at
    // most 1 GiB. A short write continues from where it stopped.
    auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 1u << 30));
    auto n = files.write_file(handle_, data.data(), chunk);
    if (!n.ok()) throw OsError(n.error, path_);
    // Without this test, a write that succeeds without taking any bytes would repeat forever.
    if (n.value == 0) throw OsError(29u /* ERROR_WRITE_FAULT */, path_);
    data.remove_prefix(n.value);
  }
}

std::string ProtectedFile::read(std::size_t size) {
  // Makes a single read call, so the result may be shorter than asked for and is empty at the end
  // of the file. Callers that need everything have to loop.
  std::string out(size, '\0');
  auto n = pf::files().read_file(handle_, out.data(),
                                 static_cast<std::uint32_t>(std::min<std::size_t>(size, 1u << 30)));
  if (!n.ok()) throw OsError(n.error, path_);
  out.resize(n.value);
  return out;
}

void ProtectedFile::flush_to_disk() {
  // Forces buffered data to the disk. write_checked relies on this before it gives the file its
  // final name.
  pf::WinError rc = pf::files().flush_file_buffers(handle_);
  if (rc != pf::err::success) throw OsError(rc, path_);
}

pf::FileInformation ProtectedFile::information() const {
  auto info = pf::files().get_file_information(handle_);
  if (!info.ok()) throw OsError(info.error, path_);
  return info.value;
}

ProtectedFile new_protected_file(std::string_view path) {
  if (!wp::is_absolute(path)) throw PermissionDenied(message::not_absolute);
  const std::string full = safe_write::absolute_path(path);
  // The folder is checked before anything is created in it, so a failed check leaves no file
  // behind.
  assert_protected(wp::parent(full));
  pf::SecurityAttributes sa;
  // The descriptor is handed over at creation, so the file never exists with rights inherited from
  // its folder, not even briefly.
  sa.descriptor = descriptor_from(protected_file_sddl(current_sid()));
  // create_new fails if the name is taken, and the reparse flag keeps a link of that name from
  // being followed. With no sharing, the file cannot be opened for reading or writing elsewhere
  // until the handle is closed.
  auto h = pf::files().create_file(full, pf::file_access::generic_read | pf::file_access::generic_write,
                                   pf::file_share::none, &sa, pf::disposition::create_new,
                                   pf::file_flag::open_reparse_point);
  if (!h.ok()) throw OsError(h.error, full);
  return ProtectedFile(std::move(h.value), full);
}

std::string file_hash(std::string_view path) {
  auto& files = pf::files();
  // Sharing for reading only keeps others from opening the file to write or delete while it is
  // hashed. The open fails if someone already has it open for writing.
  auto h = files.create_file(path, pf::file_access::generic_read, pf::file_share::read, nullptr,
                             pf::disposition::open_existing, 0);
  if (!h.ok()) throw OsError(h.error, std::string(path));
  auto hash = pf::crypto().create_hash(false, {});
  if (!hash.ok() || !hash.value) throw std::runtime_error("SHA-256 is unavailable");
  std::vector<char> block(kHashBlock);
  while (true) {
    auto n = files.read_file(h.value, block.data(), static_cast<std::uint32_t>(block.size()));
    if (!n.ok()) throw OsError(n.error, std::string(path));
    // A successful read of zero bytes marks the end of the file. An empty file thus gives the hash
    // of no data.
    if (n.value == 0) break;
    if (pf::WinError rc = hash.value->hash_data(block.data(), n.value); rc != pf::err::success)
      throw OsError(rc, std::string(path), "SHA-256 failed");
  }
  pf::Sha256Digest digest{};
  if (pf::WinError rc = hash.value->finish_hash(digest); rc != pf::err::success)
    throw OsError(rc, std::string(path), "SHA-256 failed");
  return pf::to_hex(digest);
}

std::string encoded_command(std::string_view script) {
  // PowerShell's -EncodedCommand expects Base64 over UTF-16 little-endian text, not over UTF-8.
  auto bytes = pf::utf16::to_le_bytes(script, false);
  return base64_encode(bytes.data(), bytes.size());
}

AuthenticodeInfo authenticode_info(std::string_view path) {
  // The Base64 alphabet has no quotation mark or dollar sign, so no character of the path can end
  // the quoted string in the script or be read as code.
  std::string path64 = base64_encode(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
  // Automatic module loading is off and both modules are loaded by full path from PowerShell's own
  // folder, so a module of the same name elsewhere is not picked up. The casts to string give the
  // status as its name instead of a number, and an empty thumbprint when there is no certificate.
  std::string script =
      "$ErrorActionPreference='Stop'; $PSModuleAutoLoadingPreference='None'; Import-Module -Name "
      "([IO.Path]::Combine($PSHOME,'Modules','Microsoft.PowerShell.Security','Microsoft.PowerShell.Security."
      "psd1')); Import-Module -Name "
      "([IO.Path]::Combine($PSHOME,'Modules','Microsoft.PowerShell.Utility','Microsoft.PowerShell.Utility."
      "psd1')); $p=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
      path64 +
      "')); $s=Get-AuthenticodeSignature -LiteralPath $p; "
      "@{status=[string]$s.Status;thumbprint=[string]$s.SignerCertificate.Thumbprint}|ConvertTo-Json "
      "-Compress";
  winexec::RunOptions options;
  options.timeout_s = 30.0;
  options.capture = true;
  auto done = winexec::run({winexec::powershell_exe(), "-NoProfile", "-NonInteractive", "-EncodedCommand",
                            encoded_command(script)},
                           options);
  if (done.returncode != 0) throw PermissionDenied(message::signature_unchecked);
  Json answer;
  // PowerShell ends its output with a line break, which is trimmed before parsing. Missing output
  // becomes an empty text and fails as invalid JSON.
  auto parsed = parse_json(trimmed(done.stdout_text.value_or("")), answer);
  if (!parsed.ok) throw std::invalid_argument("Invalid JSON in the signature status: " + parsed.message);
  if (!answer.is_object()) throw PermissionDenied(message::signature_invalid_answer);
  // A missing key and a value that is not a string both give nullopt, which leads to the refusal
  // at the end.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto status = text_of("status");
  auto thumbprint = text_of("thumbprint");
  if (status && thumbprint) {
    // Only two answers are accepted: unsigned with no thumbprint, and valid with a well-formed
    // one. Any other status, such as HashMismatch, throws, and so does a status that does not fit
    // its thumbprint.
    if (*status == "NotSigned" && thumbprint->empty()) return {"NotSigned", ""};
    // A SHA-1 thumbprint has 40 hex digits and a SHA-256 one has 64.
    bool hex = thumbprint->size() >= 40 && thumbprint->size() <= 64 &&
               std::all_of(thumbprint->begin(), thumbprint->end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
    if (*status == "Valid" && hex) {
      // Put in upper case so that callers can compare thumbprints as plain text.
      std::string upper = *thumbprint;
      for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      return {"Valid", upper};
    }
  }
  throw PermissionDenied(message::signature_refused);
}

// ---- The protected JSON write --------------------------------------------------------

namespace {

// The target's checked path, its folder and anything already there checked.
std::string checked_target(std::string_view path) {
  if (!wp::is_absolute(path)) throw PermissionDenied(message::not_absolute);
  std::string target = safe_write::absolute_path(path);
  const std::string folder = wp::parent(target);
  if (folder.empty() || wp::filename(target).empty())
    throw std::invalid_argument("not a file path: " + target);
  assert_protected(folder);
  // A target that does not exist yet is fine, but an existing one has to pass the same test before
  // it is replaced.
  assert_protected_if_present(target);
  return target;
}

void write_checked(const std::string& target, std::string_view text, pf::FileInformation* written);

}  // namespace

void atomic_protected_json(std::string_view path, const Json& value) {
  // Lets the checks of the folder, the target and the temporary file share one walk up the tree.
  ChainCheckScope scope;
  const std::string target = checked_target(path);
  JsonWriteOptions options;
  // Sorted keys make equal values give the same text, whatever order they were built in.
  options.sort_keys = true;
  JsonWriteResult text = dump_json(value, options);
  // Thrown before the temporary file is created, so a value that cannot be written leaves the
  // folder as it was.
  if (!text.ok) throw std::invalid_argument(text.message.empty() ? text.reason : text.message);
  write_checked(target, text.text, nullptr);
}

void atomic_protected_text(std::string_view path, std::string_view text, pf::FileInformation* written) {
  ChainCheckScope scope;
  write_checked(checked_target(path), text, written);
}

namespace {

void write_checked(const std::string& target, std::string_view text, pf::FileInformation* written) {
  // Eight random bytes give 16 hex digits. Any other length means that the random source failed,
  // and a name that could be guessed or repeated is not used.
  std::string suffix = pf::random().hex(8);
  if (suffix.size() != 16)
    throw OsError(31u /* ERROR_GEN_FAILURE */, target, "no random name could be drawn");
  // The temporary file sits beside the target, so the rename stays on one volume and the folder
  // already checked covers both names.
  const std::string tmp = target + "." + suffix + ".tmp";

  std::exception_ptr failure;
  try {
    pf::FileInformation info;
    {
      ProtectedFile file = new_protected_file(tmp);
      file.write(text);
      // Comes before the rename, so the final name does not point to data that is still only in
      // memory.
      file.flush_to_disk();
      // The rename moves this very file: its identity, size and last write
      // are the target's from then on.
      if (written) info = file.information();
      // The file was opened without sharing, so the rename would be refused while this handle is
      // open.
      file.close();
    }
    assert_protected(tmp);
    file_commit::rename(tmp, target);
    // Set only after the rename has landed; on failure the caller's structure keeps its old
    // contents.
    if (written) *written = info;
  } catch (...) {
    failure = std::current_exception();
  }
  // A rename that landed took the temporary name with it.
  if (failure && entry_exists(tmp)) {
    // An error during this cleanup is dropped, so the caller receives the failure that stopped the
    // write.
    try {
      // Only a file that is still ours is removed; anything else is left alone.
      assert_protected(tmp);
      pf::WinError rc = pf::files().delete_file(tmp);
      if (rc != pf::err::success && !failure) throw OsError(rc, tmp);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---- Task definitions ----------------------------------------------------------------

std::string build_task_xml(std::string_view root, std::string_view sid, std::string_view start) {
  // compare_task_definition measures registered tasks against this very text. A change to a
  // trigger, principal, setting or action here therefore makes tasks registered earlier stop
  // matching.
  const std::string s = xml_escape(sid);
  std::string xml;
  xml += "<Task version=\"1.2\" xmlns=\"" + std::string(kTaskNamespace) + "\">\n";
  xml += "  <RegistrationInfo><Description>Recovers the Tavrin network routing of the user " + s +
         " after a restart or sign-in.</Description></RegistrationInfo>\n";
  // The task starts each minute from the start boundary, as well as at boot and when this user
  // signs in. The repetition has no duration, so it goes on indefinitely.
  xml +=
      "  <Triggers><TimeTrigger><Repetition><Interval>PT1M</Interval><StopAtDurationEnd>false</"
      "StopAtDurationEnd></Repetition><StartBoundary>" +
      xml_escape(start) +
      "</StartBoundary><Enabled>true</Enabled></TimeTrigger><BootTrigger><Enabled>true</Enabled></"
      "BootTrigger><LogonTrigger><Enabled>true</Enabled><UserId>" +
      s + "</UserId></LogonTrigger></Triggers>\n";
  // S4U runs the task as the user without a stored password and without anyone signed in.
  // HighestAvailable gives it the user's elevated token where there is one.
  xml +=
      "  <Principals><Principal id=\"" + std::string(kPrincipalId) + "\"><UserId>" + s +
      "</UserId><LogonType>S4U</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n";
  // IgnoreNew drops a start while an earlier run is still active, which matters with a start each
  // minute. A time limit of PT0S means none, and StartWhenAvailable makes up for a start that was
  // missed.
  xml +=
      "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><DisallowStartIfOnBatteries>"
      "false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
      "<AllowHardTerminate>false</AllowHardTerminate><StartWhenAvailable>true</StartWhenAvailable>"
      "<RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable><IdleSettings><StopOnIdleEnd>true</"
      "StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings><AllowStartOnDemand>true</"
      "AllowStartOnDemand><Enabled>true</Enabled><Hidden>true</Hidden><RunOnlyIfIdle>false</RunOnlyIfIdle>"
      "<WakeToRun>false</WakeToRun><ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Priority>7</Priority></"
      "Settings>\n";
  xml += "  <Actions Context=\"" + std::string(kPrincipalId) +
         "\"><Exec><Command></Command><Arguments></Arguments><WorkingDirectory>" + xml_escape(root) +
         "</WorkingDirectory></Exec></Actions></Task>";
  return xml;
}

TaskDefinitionMatch compare_task_definition(std::string_view xml, std::string_view root, std::string_view sid,
                                            std::string_view start) noexcept {
  // Every way out gives a short reason and none throws, as the function is noexcept. A definition
  // that cannot be read or judged counts as different.
  auto differs = [](const char* reason) { return TaskDefinitionMatch{false, reason}; };
  try {
    std::optional<safe_xml::Document> registered;
    try {
      registered.emplace(safe_xml::parse_document(xml, kTaskXmlLimit));
    } catch (const std::exception&) {
      return differs("unreadable");
    }
    safe_xml::Element got = registered->root();
    if (!got) return differs("unreadable");
    // Has to come before normalised, which recurses once per level and depends on this bound.
    if (nests_deeper_than(got, kMaxTaskDepth)) return differs("too_deep");
    // The expected side is built and parsed like the registered one, so both go through the same
    // steps and only real differences remain.
    safe_xml::Document expected = safe_xml::parse_document(build_task_xml(root, sid, start));
    safe_xml::Element want = expected.root();
    if (!want) return differs("failed");
    if (std::string_view(got.name()) != want.name()) return differs("root_differs");
    if (sorted_attributes(got) != sorted_attributes(want)) return differs("root_differs");
    // Only these four sections are compared. The description and other registration details may
    // differ without affecting the answer, and so may the order of the sections.
    for (const char* section : {"Actions", "Principals", "Triggers", "Settings"}) {
      auto mine = children_named(got, section);
      auto theirs = children_named(want, section);
      // A repeated section is refused, since only the first of each is compared and a second would
      // go unnoticed.
      if (mine.size() != 1 || theirs.size() != 1) return differs("section_count");
      if (normalised(mine[0], section) != normalised(theirs[0], section)) return differs("section_differs");
    }
    return {true, ""};
  } catch (...) {
    return differs("failed");
  }
}

bool task_definition_matches(std::string_view xml, std::string_view root, std::string_view sid,
                             std::string_view start) noexcept {
  return compare_task_definition(xml, root, sid, start).ok;
}

std::string task_account_sid(std::string_view value) {
  auto& tokens = pf::tokens();
  const std::string text(value);
  if (sid_text(text)) {
    // Converting to binary and back gives one spelling: "s-1-5-18" comes out as "S-1-5-18". Text
    // that has the shape of a SID but is not a valid one throws here.
    auto binary = tokens.convert_string_sid_to_sid(text);
    if (!binary.ok()) throw OsError(binary.error, text);
    auto back = tokens.convert_sid_to_string_sid(binary.value);
    if (!back.ok()) throw OsError(back.error, text);
    return back.value;
  }
  // Text without the shape of a SID is taken as an account name. A name that cannot be resolved
  // throws and is not compared as plain text.
  auto account = tokens.lookup_account_name(text);
  if (!account.ok()) throw OsError(account.error, text);
  auto back = tokens.convert_sid_to_string_sid(account.value.sid);
  if (!back.ok()) throw OsError(back.error, text);
  return back.value;
}

std::unique_ptr<pf::TaskFolder> scheduler() {
  auto hex = [](std::uint32_t hr) {
    // "0x" and eight hex digits with the closing zero take 11 characters, so 16 are enough.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", hr);
    return std::string(buf);
  };
  auto service = pf::tasks().connect();
  // A success without an object is treated as a failure too, so the pointer can be used below
  // without another test.
  if (!service.ok() || !service.value)
    throw std::runtime_error("The Task Scheduler could not be reached (" + hex(service.error) + ")");
  auto folder = service.value->get_folder("\\");
  if (!folder.ok() || !folder.value)
    throw std::runtime_error("The Task Scheduler root folder could not be opened (" + hex(folder.error) +
                             ")");
  return std::move(folder.value);
}

}  // namespace tavrin::core::protected_files

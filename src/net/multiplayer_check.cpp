/*
 * Builds the rows of the multiplayer check and carries out the repairs that those rows offer.
 * local_findings reads the change journal once, then runs the checks in a fixed order, and a
 * failing check becomes an "unknown" row instead of ending the run. Each row that finds a setting
 * turned off compares it with the journal, which decides whether a RepairOffer is attached. check
 * adds the router row and turns everything into JSON. repair accepts only identifiers, runs the
 * local checks again and applies the offers it finds then, so the values written come from fresh
 * findings and not from the caller.
 */
#include "net/multiplayer_check.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "core/action_results.h"
#include "core/change_journal.h"
#include "core/elevation.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "net/hosts_file.h"
#include "net/network_recovery.h"
#include "tavrin/platform/registry.h"

namespace tavrin::net::multiplayer_check {

namespace {

namespace nr = network_recovery;
namespace cj = core::change_journal;
namespace pf = tavrin::platform;
using core::Outcome;
using core::tagged;

// Added to a row's text only when the journal was read and does not account for the change; with
// an unreadable journal the claim is left out.
constexpr const char* NOT_TAVRIN =
    "Tavrin did not make this change; another program or a script did (tweak tools commonly turn this off).";
constexpr const char* AGAIN =
    "Tavrin put this back before and something changed it again, so it offers no repair now. Use Restore "
    "previous settings in this panel first, then run the check again.";
constexpr const char* NO_RECORD =
    "Tavrin could not read its own change record, so it offers no repair now. Try again after restarting "
    "Tavrin.";
constexpr const char* ASKS =
    "It asks first and records the current value, so Restore previous settings in this panel (or Restore "
    "everything) puts it back.";
constexpr const char* COULD_NOT_CHECK = "Tavrin could not check this.";
constexpr const char* NOTHING_CHANGED = "Nothing was changed.";
// The leading space is needed because this is appended straight after ASKS, which ends in a full
// stop.
constexpr const char* RESTART_NEEDED = " A restart is needed before it takes effect.";

constexpr const char* SWITCH_TITLE = "IPv6 and Teredo switch (registry)";
constexpr const char* TEREDO_TITLE = "Teredo";
constexpr const char* POLICY_TITLE = "Teredo policy";
constexpr const char* IP_HELPER_TITLE = "IP Helper service";
constexpr const char* BINDINGS_TITLE = "IPv6 on your network adapters";
constexpr const char* HOSTS_TITLE = "Hosts file";

constexpr const char* SWITCH_DEFAULT = "At Windows' default: IPv6 and its tunnels are allowed.";
constexpr const char* SWITCH_WHY =
    "Microsoft does not recommend turning off IPv6 or its parts: some Windows components may stop working, "
    "and Microsoft recommends 'prefer IPv4 over IPv6' instead. Xbox network games on PC use Teredo for "
    "multiplayer and party chat when there is no native IPv6.";
constexpr const char* TEREDO_WHY =
    "Teredo lets some Xbox network games on PC (for example Forza Horizon 4) reach other players and party "
    "chat through your router when your connection has no native IPv6. Microsoft lists Teredo as deprecated "
    "and prefers native IPv6, so it matters only for those games.";
constexpr const char* IP_HELPER_WHY =
    "Teredo runs inside the IP Helper service; while the service is disabled Teredo cannot start.";
constexpr const char* BINDING_WHY =
    "Microsoft does not recommend unbinding IPv6 from a network adapter: Windows is tested with IPv6 bound, "
    "and games and voice chat that use IPv6 cannot use it on this adapter.";

constexpr const char* REPAIR_ACTION = "Repairing multiplayer connection settings";

// origin_of looks this text up in the journal as it stands. It has to match the journal's own
// spelling of the key, or a recorded change would be taken for another program's and a repair
// offered. It also has to name the same value that components_row reads and apply_offer writes.
std::string switch_key() { return std::string("registry|") + TCPIP6_PARAMS + "|DisabledComponents"; }
std::string ip_helper_key() { return std::string("registry|") + IPHLPSVC_KEY + "|Start"; }

Finding unknown_row(std::string id, std::string title, std::string found, std::string action) {
  Finding f;
  f.id = std::move(id);
  f.title = std::move(title);
  f.status = Status::unknown;
  f.found = std::move(found);
  f.action = std::move(action);
  return f;
}

// The journal's document, read once per run; nullopt when it cannot be read.
using JournalView = std::optional<cj::JournalDocument>;

// A journal that throws becomes nullopt instead of ending the check. The rows are still built, but
// those that depend on the journal then explain the problem and offer no repair.
JournalView read_journal() {
  try {
    return nr::journal_document();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing journal is kept apart from a missing key: the first means nobody can tell who made the
// change, the second that it was not recorded here.
Origin origin_of(const JournalView& journal, const std::string& key) {
  if (!journal) return Origin::unreadable;
  return journal->find(key) ? Origin::recorded : Origin::other;
}

// Three answers are needed: nullopt means "cannot tell", and to_json passes it on as null instead
// of false.
std::optional<bool> by_tavrin_of(Origin origin) {
  if (origin == Origin::unreadable) return std::nullopt;
  return origin == Origin::recorded;
}

// The origin's action when it blocks a repair, else nullptr.
const char* blocked_action(Origin origin) {
  // Only Origin::other lets a repair through. A recorded key blocks it because a setting already
  // put back once and changed again should first be restored from the journal.
  if (origin == Origin::unreadable) return NO_RECORD;
  if (origin == Origin::recorded) return AGAIN;
  return nullptr;
}

std::string hex_upper(std::uint64_t v) {
  // Sixteen hexadecimal digits and the terminating zero are the longest possible result, so 32
  // bytes always suffice.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// The registry value may hold a signed or an unsigned integer. Unsigned values above INT64_MAX
// give nullopt instead of wrapping to a negative number, and so does every other kind of value,
// such as text.
std::optional<std::int64_t> integer_of(const core::RegistryValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage()))
    return *u > static_cast<std::uint64_t>(INT64_MAX) ? std::nullopt : std::optional<std::int64_t>(*u);
  return std::nullopt;
}

// Removes trailing spaces only; components_finding uses it to drop the separator left over when no
// sentence follows.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The first `n` characters of UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t n) {
  // Counts characters by their first byte and skips continuation bytes (10xxxxxx), so the cut
  // never splits a character. For "aéb" with n = 2, 'a' and the first byte of 'é' are counted, the
  // second byte of 'é' is skipped, and the loop stops at 'b', which returns three bytes.
  std::size_t chars = 0, at = 0;
  for (; at < s.size(); ++at) {
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
    if (chars == n) break;
    ++chars;
  }
  return std::string(s.substr(0, at));
}

// ---- The rows -----------------------------------------------------------------------

Finding components_row(const JournalView& journal) {
  return components_finding(
      core::read_registry_tristate(pf::RootKey::local_machine, TCPIP6_PARAMS, "DisabledComponents"),
      origin_of(journal, switch_key()));
}

// The policy's result has two uses: the row to show, empty when no policy exists, and `off`, which
// tells teredo_row that a repair of the Teredo type would have no effect.
struct PolicyRead {
  std::optional<Finding> row;
  bool off = false;
};

PolicyRead policy_row() {
  const core::RegistryRead read =
      core::read_registry_tristate(pf::RootKey::local_machine, TEREDO_POLICY_KEY, "Teredo_State");
  PolicyRead out;
  // No policy value is the normal case, so it gives no row at all, unlike a value that exists but
  // cannot be read.
  if (read.state == core::READ_ABSENT) return out;
  Finding f;
  f.id = "teredo_policy";
  f.title = POLICY_TITLE;
  // Anything but a readable text value is reported as unknown, and `off` stays false, so an
  // unreadable policy does not stop teredo_row from offering its repair.
  if (read.state != core::READ_VALUE || !read.value.is_text() ||
      (read.type != pf::reg::type_sz && read.type != pf::reg::type_expand_sz)) {
    f.status = Status::unknown;
    f.found = "A Teredo policy exists but could not be read.";
    out.row = std::move(f);
    return out;
  }
  // The policy text is shown to the user below, so it is trimmed and limited to 40 characters
  // first.
  const std::string text = cut_chars(core::text::trim(read.value.text()), 40);
  // Only the start of the text is compared, ignoring case, so "Disabled" and a longer text
  // beginning with that word both count as off.
  if (core::text::lower(text).rfind("disabled", 0) == 0) {
    f.status = Status::attention;
    f.found = "A Windows policy turns Teredo off.";
    f.why = "While this policy is set, Windows keeps Teredo off whatever else is changed.";
    f.action =
        "Tavrin does not change policies. If you did not set it, the program that set it may have an undo "
        "option; otherwise set 'Set Teredo State' back to 'Not Configured' in Group Policy (Computer "
        "Configuration, Administrative Templates, Network, TCPIP Settings, IPv6 Transition Technologies).";
    out.off = true;
  } else {
    f.status = Status::info;
    f.found = "A Windows policy sets Teredo to '" + text + "'.";
    f.why = "Windows follows the policy for Teredo.";
    f.action = "Nothing to do unless games report a Teredo problem.";
  }
  out.row = std::move(f);
  return out;
}

// Turns a Teredo type into words for the user. The lookup is exact, including case, and a type not
// in the table gives nullptr, which teredo_row reports as a setting it could not read.
const char* type_words(const std::string& type) {
  static const std::map<std::string, const char*> words = {
      {"Default", "Windows' default"},
      {"Relay", "relay"},
      {"Client", "client"},
      {"Server", "server"},
      {"Disabled", "disabled"},
      {"Automatic", "automatic"},
      {"Enterpriseclient", "enterprise client"},
      {"Natawareclient", "NAT-aware client"},
  };
  auto it = words.find(type);
  return it == words.end() ? nullptr : it->second;
}

Finding teredo_row(const JournalView& journal, bool policy_off) {
  Finding f;
  f.id = "teredo";
  f.title = TEREDO_TITLE;
  f.why = TEREDO_WHY;
  const std::optional<Json> type = nr::teredo_resource().read();
  // `words` is non-null only when the read succeeded and gave a known string, so the code after
  // the early return can use `type` without checking it again.
  const char* words = type && type->is_string() ? type_words(type->get<std::string>()) : nullptr;
  if (!words) {
    f.status = Status::unknown;
    f.found = "Tavrin could not read the Teredo setting.";
    f.action = NOTHING_CHANGED;
    return f;
  }
  const std::optional<std::string> state = nr::teredo_state();
  const std::string state_words = state ? " Status now: " + *state + "." : "";
  if (type->get<std::string>() != "Disabled") {
    f.status = Status::ok;
    f.found = std::string("Teredo is set to ") + words + "." + state_words;
    f.action =
        "If an Xbox network game says 'Teredo is unable to qualify', use the network check in the Xbox app "
        "and "
        "its Fix it button.";
    return f;
  }
  const Origin origin = origin_of(journal, nr::TEREDO_KEY);
  f.status = Status::attention;
  f.by_tavrin = by_tavrin_of(origin);
  f.found = "Teredo is turned off." + state_words;
  // Comparing the optional with false is deliberate: nullopt does not equal false, so an
  // unreadable journal does not lead to blaming another program. Writing !f.by_tavrin would mix
  // the two cases up.
  if (f.by_tavrin == false) f.found += std::string(" ") + NOT_TAVRIN;
  // The policy is tested before the journal because it overrides the Teredo type: while it is set,
  // writing the type would not turn Teredo on.
  if (policy_off) {
    f.action =
        "A Windows policy turns Teredo off (see the Teredo policy row), so Tavrin offers no repair here.";
  } else if (const char* blocked = blocked_action(origin)) {
    f.action = blocked;
  } else {
    f.action = std::string("Tavrin can set Teredo back to Windows' default. ") + ASKS;
    f.repair = RepairOffer{"teredo", "Set Teredo back to Windows' default", "Default", false};
  }
  return f;
}

// Relies on a new Finding starting as Status::unknown: the "not found" and "could not read"
// returns below leave the status untouched.
Finding ip_helper_row(const JournalView& journal) {
  Finding f;
  f.id = "ip_helper";
  f.title = IP_HELPER_TITLE;
  f.why = IP_HELPER_WHY;
  const core::RegistryRead read =
      core::read_registry_tristate(pf::RootKey::local_machine, IPHLPSVC_KEY, "Start");
  // A Start value that is not a DWORD counts as unreadable, so no repair would overwrite a value
  // of an unexpected type.
  const std::optional<std::int64_t> start = read.state == core::READ_VALUE && read.type == pf::reg::type_dword
                                                ? integer_of(read.value)
                                                : std::nullopt;
  if (read.state == core::READ_ABSENT) {
    f.found = "The IP Helper service was not found.";
    f.action = NOTHING_CHANGED;
    return f;
  }
  if (!start) {
    f.found = "Tavrin could not read how IP Helper starts.";
    f.action = NOTHING_CHANGED;
    return f;
  }
  // Service start types: 2 is automatic, 3 manual and 4 disabled. Only 3 and 4 go on to the repair
  // below; other numbers are reported but left alone.
  if (*start == 2) {
    f.status = Status::ok;
    f.found = "IP Helper starts automatically (Windows' default).";
    return f;
  }
  if (*start != 3 && *start != 4) {
    f.status = Status::info;
    f.found = "IP Helper has an unusual start type (" + std::to_string(*start) + ").";
    f.action = NOTHING_CHANGED;
    return f;
  }
  const Origin origin = origin_of(journal, ip_helper_key());
  // A manual start does not keep the service from running, so it is only information and is not
  // counted in the summary, although the same repair is offered for it.
  f.status = *start == 3 ? Status::info : Status::attention;
  f.by_tavrin = by_tavrin_of(origin);
  f.found = std::string("IP Helper is ") + (*start == 3 ? "set to start manually" : "disabled") + ".";
  if (f.by_tavrin == false) f.found += std::string(" ") + NOT_TAVRIN;
  if (const char* blocked = blocked_action(origin)) {
    f.action = blocked;
  } else {
    f.action = std::string("Tavrin can set IP Helper back to start automatically (Windows' default). ") +
               ASKS + RESTART_NEEDED;
    f.repair = RepairOffer{"ip_helper", "Start IP Helper automatically again", 2, true};
  }
  return f;
}

// The journal's row of an adapter's binding, its key compared ignoring case.
const cj::JournalEntry* binding_record(const cj::JournalDocument& doc, const std::string& guid) {
  // The pointer returned points into `doc`, so it is valid only as long as the caller's journal
  // view is.
  const std::string want = core::text::lower("adapter|" + guid + "|ipv6");
  for (const cj::JournalEntry& e : doc.entries)
    if (core::text::lower(e.key) == want) return &e;
  return nullptr;
}

std::vector<Finding> binding_rows(const JournalView& journal) {
  // An empty list does not prove that IPv6 is fine, so it gives an "unknown" row instead of the
  // "ok" row at the end.
  const std::vector<nr::AdapterRow> adapters = nr::adapters();
  if (adapters.empty())
    return {unknown_row("ipv6_binding", BINDINGS_TITLE,
                        "No active network adapter was found, or Windows did not list them.",
                        NOTHING_CHANGED)};
  std::vector<Finding> rows;
  for (const nr::AdapterRow& a : adapters) {
    const std::string name = a.name.empty() ? "network adapter" : cut_chars(a.name, 80);
    Finding f;
    // The adapter's identifier follows the colon, which gives each adapter its own row identifier;
    // apply_offer splits it off again at the first colon.
    f.id = "ipv6_binding:" + a.guid;
    f.title = "IPv6 on " + name;
    const std::optional<Json> bound = nr::adapter_resource(a.guid, "ipv6").read();
    // Adapters with IPv6 bound add no row, so if `rows` is still empty after the loop, every
    // adapter listed was fine.
    if (bound && bound->is_boolean() && bound->get<bool>()) continue;
    if (!bound || !bound->is_boolean()) {
      f.found = "Tavrin could not read whether IPv6 is on for this adapter.";
      f.action = NOTHING_CHANGED;
      rows.push_back(std::move(f));
      continue;
    }
    f.status = Status::attention;
    f.why = BINDING_WHY;
    const cj::JournalEntry* record = journal ? binding_record(*journal, a.guid) : nullptr;
    // Only a record with a boolean expected value can show who turned the binding off. False means
    // this program did it.
    const bool record_bool = record && record->row && record->row->expected.is_boolean();
    if (record_bool && !record->row->expected.get<bool>()) {
      f.found = "IPv6 is off on this adapter. Tavrin's own 'Disable IPv6' setting did this.";
      f.action = "Restore previous settings in this panel puts it back.";
      f.by_tavrin = true;
    } else if (!journal || (record && !record_bool)) {
      f.found = "IPv6 is off on this adapter.";
      f.action = NO_RECORD;
      f.by_tavrin = std::nullopt;
    } else {
      f.found = std::string("IPv6 is off on this adapter. ") + NOT_TAVRIN;
      f.action = std::string("Tavrin can turn IPv6 back on for this adapter. ") + ASKS +
                 " The connection may drop for a moment.";
      f.repair = RepairOffer{f.id, "Turn IPv6 back on for " + name, true, false};
    }
    rows.push_back(std::move(f));
  }
  if (rows.empty()) {
    Finding f;
    f.id = "ipv6_binding";
    f.title = BINDINGS_TITLE;
    f.status = Status::ok;
    f.found = "IPv6 is on for your active network adapters.";
    rows.push_back(std::move(f));
  }
  return rows;
}

// Gives no row both when the file cannot be read within the limit and when it names no Teredo
// server, so a missing row does not prove that the file was read.
std::optional<Finding> hosts_row() {
  const std::optional<std::string> text = network::read_hosts_text(MAX_HOSTS_CHECK_BYTES);
  if (!text) return std::nullopt;
  // The text is repaired to valid UTF-8 first because cut_chars counts characters by their leading
  // bytes and the names end up in JSON.
  const std::vector<std::string> names = hosts_teredo_names(core::text::repair_utf8(*text));
  if (names.empty()) return std::nullopt;
  std::string joined;
  // Names at most three hosts so that a long block list does not flood the row.
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) joined += (i ? ", " : "") + names[i];
  Finding f;
  f.id = "hosts_teredo";
  f.title = HOSTS_TITLE;
  f.status = Status::attention;
  f.found = "Your hosts file redirects " + joined + ", Microsoft's Teredo server name.";
  f.why = "Teredo cannot reach its server while this line is there.";
  f.action =
      "Delete that line in the hosts file, or undo it in the program that added it. Tavrin does not edit "
      "these "
      "lines.";
  return f;
}

// Runs one guarded check: a failure is its "unknown" row.
template <class Run>
void guarded(std::vector<Finding>& rows, const char* id, const char* title, Run&& run) {
  // Each check builds its row completely before adding it, so a check that throws leaves nothing
  // behind and the "unknown" row takes its place.
  try {
    run();
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::warning, "multiplayer_check",
                         std::string(id) + " check failed: " + e.what());
    rows.push_back(unknown_row(id, title, COULD_NOT_CHECK, NOTHING_CHANGED));
  }
}

// ---- The repair ---------------------------------------------------------------------

struct Step {
  bool ok = false;
  std::string detail;
};

// Writes through the network recovery functions, not straight to the registry. The offer's target
// must have the type read here: an integer for the two registry values, a string for Teredo. A
// different type makes the JSON library throw, which repair reports as a failed item.
Step apply_offer(const RepairOffer& offer) {
  if (offer.id == "ipv6_components" || offer.id == "ip_helper") {
    const bool components = offer.id == "ipv6_components";
    const core::WriteOutcome w =
        nr::owned_write(pf::RootKey::local_machine, components ? TCPIP6_PARAMS : IPHLPSVC_KEY,
                        components ? "DisabledComponents" : "Start",
                        core::RegistryValue(offer.target.get<std::int64_t>()), pf::reg::type_dword);
    return {w.applied(), w.reason};
  }
  cj::ChangeResult r;
  if (offer.id == "teredo") {
    r = nr::change_teredo(offer.target.get<std::string>());
  } else {
    // Takes what follows the first colon, so "ipv6_binding:{1234}" gives "{1234}". This last
    // branch expects an adapter row's identifier, the only other kind of offer the rows make.
    const std::string guid = offer.id.substr(offer.id.find(':') + 1);
    r = nr::change_adapter("ipv6", true, Json{{"adapter_guid", guid}});
  }
  // The reason of a refused or failed change is preferred; the general message is used only when
  // no reason was given.
  return {r.ok, r.reason.empty() ? r.message : r.reason};
}

}  // namespace

const char* status_name(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::info:
      return "info";
    case Status::attention:
      return "attention";
    // Leaves the switch for the shared return below, so a value outside the enumeration also reads
    // as "unknown".
    case Status::unknown:
      break;
  }
  return "unknown";
}

Json to_json(const Finding& f) {
  Json out = Json::object();
  out["id"] = f.id;
  out["title"] = f.title;
  out["status"] = status_name(f.status);
  out["found"] = f.found;
  out["why"] = f.why;
  out["action"] = f.action;
  if (f.repair) {
    out["repair"] = Json{{"id", f.repair->id},
                         {"label", f.repair->label},
                         {"target", f.repair->target},
                         {"restart", f.repair->restart}};
  } else {
    // The key is always present, with null for "no repair", so readers of the JSON need not test
    // whether it exists.
    out["repair"] = nullptr;
  }
  out["by_tavrin"] = f.by_tavrin ? Json(*f.by_tavrin) : Json(nullptr);
  return out;
}

bool is_teredo_server_name(std::string_view raw) {
  const std::string name = core::text::lower(raw);
  const std::string def = TEREDO_DEFAULT_SERVER;
  if (name == def) return true;
  // The strict size comparison makes the index of the character before the suffix valid. That
  // character must be a dot, so a name that merely ends in the same letters is not matched.
  if (name.size() > def.size() && name.compare(name.size() - def.size(), def.size(), def) == 0 &&
      name[name.size() - def.size() - 1] == '.')
    return true;
  auto tail_ok = [&](std::size_t from) {
    // An empty tail is refused, so "teredo." alone does not match.
    if (from >= name.size()) return false;
    for (std::size_t i = from; i < name.size(); ++i) {
      const char c = name[i];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    }
    return true;
  };
  // Every occurrence is tried, because an early one may sit inside a longer label. In
  // "myteredo.teredo.net" the match at 2 follows 'y' and fails; the one at 9 follows a dot, and
  // its tail "net" starts at 9 + 7 = 16.
  for (std::size_t at = name.find("teredo."); at != std::string::npos; at = name.find("teredo.", at + 1))
    if ((at == 0 || name[at - 1] == '.') && tail_ok(at + 7)) return true;
  return false;
}

std::vector<std::string> hosts_teredo_names(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The comment is cut off before the line is split, so a name that is only mentioned after '#'
    // is not reported.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && core::text::kWhitespace.find(line[at]) != std::string_view::npos) ++at;
      const std::size_t w = at;
      while (at < line.size() && core::text::kWhitespace.find(line[at]) == std::string_view::npos) ++at;
      if (at > w) words.push_back(line.substr(w, at - w));
    }
    // Starts at 1 because the first word of a hosts line is the address; a line with one word or
    // none therefore gives nothing.
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (!is_teredo_server_name(words[i])) continue;
      std::string name = cut_chars(core::text::lower(words[i]), 100);
      // Names are compared after lower-casing and cutting, so spellings that differ only in case
      // count once. The order of first appearance is kept.
      if (seen.insert(name).second) out.push_back(std::move(name));
    }
    if (end == text.size()) break;
  }
  return out;
}

// Decides from its arguments alone and reads neither the registry nor the journal, so any value
// and origin can be tried without touching the system.
Finding components_finding(const core::RegistryRead& read, Origin origin) {
  Finding f;
  f.id = "ipv6_components";
  f.title = SWITCH_TITLE;
  if (read.state == core::READ_ABSENT) {
    f.status = Status::ok;
    f.found = SWITCH_DEFAULT;
    return f;
  }
  // Both the type and the sign are checked before the bits are tested: a value that is not a
  // DWORD, or is negative, is unknown and gets no offer.
  const std::optional<std::int64_t> value = read.state == core::READ_VALUE && read.type == pf::reg::type_dword
                                                ? integer_of(read.value)
                                                : std::nullopt;
  if (!value || *value < 0) {
    f.status = Status::unknown;
    f.found = "Tavrin could not read this setting, so it changes nothing here.";
    return f;
  }
  const auto v = static_cast<std::uint64_t>(*value);
  // Bits outside BLOCKING_BITS (1 + 8 + 16 = 25) do not turn off Teredo or native IPv6. For 0x22,
  // 34 & 25 is 0, so the row is "ok"; it is not exactly 32, so the last text is used and shows
  // 0x22.
  if ((v & BLOCKING_BITS) == 0) {
    f.status = Status::ok;
    if (v == 0)
      f.found = SWITCH_DEFAULT;
    else if (v == PREFER_IPV4)
      f.found =
          "Set to prefer IPv4 over IPv6. IPv6 and Teredo stay available; this is the setting Microsoft "
          "recommends instead of turning IPv6 off.";
    else
      f.found = "Some IPv6 transition interfaces Windows no longer uses by default are off (value 0x" +
                hex_upper(v) + "). Teredo and IPv6 on your adapters are not affected.";
    return f;
  }
  f.status = Status::attention;
  f.by_tavrin = by_tavrin_of(origin);
  // Both parts can apply at once: 0x11 sets the native and the tunnel bit, and the two texts are
  // joined with "; ".
  std::vector<std::string> parts;
  if (v & NATIVE_OFF) parts.emplace_back("IPv6 is off on your network adapters");
  if (v & (TUNNELS_OFF | TEREDO_OFF)) parts.emplace_back("Teredo and the other IPv6 tunnels are off");
  std::string found;
  for (std::size_t i = 0; i < parts.size(); ++i) found += (i ? "; " : "") + parts[i];
  found += " (DisabledComponents = 0x" + hex_upper(v) + "). ";
  if (f.by_tavrin == false) found += NOT_TAVRIN;
  f.found = rtrim(found);
  f.why = SWITCH_WHY;
  if (v > 255) f.why += " This exact value also delays Windows startup by about five seconds (Microsoft).";
  // Windows' default again, keeping 'prefer IPv4' when it was chosen; all
  // eight low bits together (0xFF, 0xFFFFFFFF) are Microsoft's "disable IPv6"
  // value, which chooses nothing about preference, so it goes back to 0.
  const bool disable_all = (v & 0xFF) == 0xFF;
  // Keeps only the preference bit. For 0x28, 40 & 32 gives 32, so Teredo comes back and "prefer
  // IPv4" stays; for 0x01 the target is 0.
  const std::int64_t target = disable_all ? 0 : static_cast<std::int64_t>(v & PREFER_IPV4);
  if (const char* blocked = blocked_action(origin)) {
    f.action = blocked;
    return f;
  }
  f.action = std::string("Tavrin can put this back to Windows' default") +
             (target == PREFER_IPV4 ? " and keeps 'prefer IPv4', which was set" : "") + ". " + ASKS +
             RESTART_NEEDED;
  f.repair = RepairOffer{"ipv6_components", "Turn IPv6 and Teredo back on (registry)", target, true};
  return f;
}

std::vector<Finding> local_findings() {
  // One journal view serves all rows, so they agree with one another on what was recorded.
  const JournalView journal = read_journal();
  std::vector<Finding> rows;
  guarded(rows, "ipv6_components", SWITCH_TITLE, [&] { rows.push_back(components_row(journal)); });
  PolicyRead policy;
  // The policy is read before the Teredo row, which needs `off`, but its row is added after it.
  // guarded would add a failure row at once and so in the wrong place, hence the separate handling
  // here.
  try {
    policy = policy_row();
  } catch (const std::exception&) {
    policy.row = unknown_row("teredo_policy", POLICY_TITLE, COULD_NOT_CHECK, "");
    policy.off = false;
  }
  guarded(rows, "teredo", TEREDO_TITLE, [&] { rows.push_back(teredo_row(journal, policy.off)); });
  if (policy.row) rows.push_back(std::move(*policy.row));
  guarded(rows, "ip_helper", IP_HELPER_TITLE, [&] { rows.push_back(ip_helper_row(journal)); });
  try {
    // binding_rows returns its complete list before the first row is added, so a failure inside it
    // gives one "unknown" row and no partial list.
    for (Finding& f : binding_rows(journal)) rows.push_back(std::move(f));
  } catch (const std::exception&) {
    rows.push_back(unknown_row("ipv6_binding", BINDINGS_TITLE, COULD_NOT_CHECK, ""));
  }
  guarded(rows, "hosts_teredo", HOSTS_TITLE, [&] {
    if (std::optional<Finding> f = hosts_row()) rows.push_back(std::move(*f));
  });
  return rows;
}

Json check(bool include_upnp) {
  std::vector<Finding> rows = local_findings();
  if (include_upnp) {
    try {
      const Gateway gateway = discover_gateway();
      std::optional<std::string> kind;
      // The router's address goes straight into the classification and is not kept; only the
      // resulting kind reaches the row. If the search gave no location or responder, `kind` stays
      // empty.
      if (gateway.found && gateway.location && gateway.responder)
        kind = classify_gateway_address(gateway_external_address(*gateway.location, *gateway.responder));
      rows.push_back(upnp_finding(gateway, kind));
    } catch (const std::exception&) {
      rows.push_back(unknown_row("upnp", "Router (UPnP)", "Tavrin could not check the router.", ""));
    }
  }
  Json findings = Json::array();
  Json repairable = Json::array();
  int attention = 0;
  for (const Finding& f : rows) {
    findings.push_back(to_json(f));
    if (f.repair) repairable.push_back(f.repair->id);
    // Only "attention" rows count. Rows that could not be checked do not change the summary, so
    // the "nothing found" text can appear next to "unknown" rows.
    if (f.status == Status::attention) ++attention;
  }
  std::string summary = "Nothing found that blocks multiplayer connections.";
  if (attention == 1)
    summary = "1 thing may affect multiplayer connections.";
  else if (attention > 1)
    summary = std::to_string(attention) + " things may affect multiplayer connections.";
  Json out = Json::object();
  // Says that the check ran, not that the settings are fine; problems and failed checks show in
  // the findings.
  out["ok"] = true;
  out["findings"] = std::move(findings);
  out["repairable"] = std::move(repairable);
  out["summary"] = summary;
  return out;
}

Json to_json(const RepairResult& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["message"] = r.message;
  out["restart"] = r.restart;
  return out;
}

RepairResult repair(const Json& items) {
  RepairResult out;
  if (!items.is_array() || items.empty()) {
    out.message = tagged(Outcome::refused, "Choose what to repair first.");
    return out;
  }
  // Checked before the findings are read again, so without administrator rights nothing is
  // examined or changed.
  const core::AdminCheck admin = core::require_admin(REPAIR_ACTION);
  if (!admin.ok) {
    out.message = tagged(Outcome::failed, admin.message);
    return out;
  }
  std::map<std::string, Finding> by_id;
  // The checks run again so that an offer shown earlier is not applied to a setting that has
  // changed since. An identifier without a current offer is refused below.
  for (Finding& f : local_findings()) by_id.emplace(f.id, std::move(f));
  // Starts as true and is cleared by any refused or failed item. The other items are still
  // applied, so false can mean a partial success, and the message has a line for each outcome.
  out.ok = true;
  std::vector<std::string> lines;
  bool changed = false;
  std::set<std::string> seen;
  for (const Json& item : items) {
    if (!item.is_string()) {
      lines.push_back(tagged(Outcome::refused, "An item that is not a name was ignored."));
      out.ok = false;
      continue;
    }
    const std::string id = item.get<std::string>();
    // A repeated identifier is skipped without a line, so no repair is applied twice in one call.
    if (!seen.insert(id).second) continue;
    auto it = by_id.find(id);
    if (it == by_id.end() || !it->second.repair) {
      // An identifier that matches no row comes from the caller, so it is cut to 60 characters
      // before it is repeated in the message.
      const std::string name = it == by_id.end() ? cut_chars(id, 60) : it->second.title;
      lines.push_back(tagged(
          Outcome::refused, name +
                                ": nothing to repair here (already at the default, changed by Tavrin, or not "
                                "something Tavrin changes)."));
      out.ok = false;
      continue;
    }
    const RepairOffer& offer = *it->second.repair;
    Step step;
    try {
      step = apply_offer(offer);
    } catch (const std::exception& e) {
      // An exception becomes a failed step for this item, so the remaining items still get their
      // turn.
      step = {false, e.what()};
    }
    // Set for every offer that was tried, even one that failed. The closing "nothing was changed"
    // line therefore appears only when no offer was attempted.
    changed = true;
    if (step.ok) {
      lines.push_back(
          tagged(Outcome::applied, offer.label + (offer.restart ? " (takes effect after a restart)" : "")));
      // Only a repair that succeeded can ask for a restart; a failed one leaves the flag as it
      // was.
      if (offer.restart) out.restart = true;
    } else {
      lines.push_back(tagged(Outcome::failed, offer.label + ": " + step.detail));
      out.ok = false;
    }
  }
  if (!changed) lines.emplace_back("Nothing to repair was changed.");
  for (std::size_t i = 0; i < lines.size(); ++i) out.message += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace tavrin::net::multiplayer_check

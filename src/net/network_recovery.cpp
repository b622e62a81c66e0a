/*
 * Reads and changes settings of one network adapter and of the network stack so that each change
 * can be undone through a journal. A change names its setting by a text key of fields joined with
 * '|' and hands key and target to the shared owner, which turns the key back into a read and write
 * pair through resource_for_key. Restore takes the same road from the other end and rebuilds the
 * pairs from the recorded keys. The readers here answer null for output they can't fully
 * understand, while writers throw or answer a failure, so an unknown state is not taken for a
 * captured one. adapter_scope pins the chosen adapter for its thread, so the steps inside it share
 * one lookup.
 */
#include "net/network_recovery.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "core/base_commands.h"
#include "core/text.h"
#include "net/ip_text.h"

namespace tavrin::net::network_recovery {

namespace {

using core::Outcome;
namespace pf = platform;

// ---- The commands ---------------------------------------------------------------------
//
// Every adapter command finds its adapter afresh by identity and names it by
// its wildcard-escaped name; the identity, names and values reach the script
// as data ($guid, $kw, $vals, ...), never as script text.
#define TAVRIN_ADAPTER_PREFIX                                                           \
  "$id=[guid]$guid;$a=@(Get-NetAdapter -IncludeHidden -ErrorAction "                    \
  "Stop|Where-Object{[guid]$_.InterfaceGuid "                                           \
  "-eq $id});if($a.Count -ne 1){throw 'The selected adapter is unavailable'};$a=$a[0];" \
  "$n=[Management.Automation.WildcardPattern]::Escape($a.Name);"
// Uses $n, so it has to follow the adapter prefix. Exactly one match is required because the
// scripts go on to use $p[0].
#define TAVRIN_ADVANCED_PROPERTY                                                                \
  "$p=@(Get-NetAdapterAdvancedProperty -Name $n -AllProperties -ErrorAction Stop|Where-Object{" \
  "$_.RegistryKeyword -eq $kw});if($p.Count -ne 1){throw 'Adapter property unsupported'};"

// Piped into ConvertTo-Json, one adapter comes out as a bare object and several as an array;
// parse_adapters evens that out.
constexpr core::PsScript kListAdapters =
    "Get-NetAdapter -Physical -ErrorAction Stop|Where-Object{$_.Status -eq 'Up'}|"
    "Select-Object Name,InterfaceIndex,InterfaceGuid|ConvertTo-Json -Compress";
// Passing @(...) by -InputObject instead of the pipe keeps a single value inside a JSON array.
constexpr core::PsScript kReadAdvanced = TAVRIN_ADAPTER_PREFIX TAVRIN_ADVANCED_PROPERTY
    "ConvertTo-Json -Compress -InputObject @($p[0].RegistryValue)";
// When the driver lists its valid values, every requested one is checked before Set runs, so a
// list with one bad value changes nothing.
constexpr core::PsScript kWriteAdvanced = TAVRIN_ADAPTER_PREFIX TAVRIN_ADVANCED_PROPERTY
    "$v=[string[]]($vals -split ',');$ok=@($p[0].ValidRegistryValues);if($ok.Count -gt 0){foreach($x in $v)"
    "{if($ok -notcontains $x){throw 'Property value unsupported'}}};"
    "Set-NetAdapterAdvancedProperty -Name $n -RegistryKeyword $kw -RegistryValue $v -ErrorAction Stop";
constexpr core::PsScript kReadRsc = TAVRIN_ADAPTER_PREFIX
    "Get-NetAdapterRsc -Name $n -ErrorAction Stop|Select-Object IPv4Enabled,IPv6Enabled|ConvertTo-Json "
    "-Compress";
// The flags arrive as the texts "1" and "0"; comparing with '1' makes real booleans of them, as
// the text '0' would count as true in PowerShell.
constexpr core::PsScript kWriteRsc = TAVRIN_ADAPTER_PREFIX
    "Set-NetAdapterRsc -Name $n -IPv4Enabled ($v4 -eq '1') -IPv6Enabled ($v6 -eq '1') -ErrorAction Stop";
constexpr core::PsScript kReadLso = TAVRIN_ADAPTER_PREFIX
    "Get-NetAdapterLso -Name $n -ErrorAction Stop|Select-Object IPv4Enabled,IPv6Enabled,V1IPv4Enabled|"
    "ConvertTo-Json -Compress";
constexpr core::PsScript kWriteLso = TAVRIN_ADAPTER_PREFIX
    "Set-NetAdapterLso -Name $n -IPv4Enabled ($v4 -eq '1') -IPv6Enabled ($v6 -eq '1') "
    "-V1IPv4Enabled ($v1 -eq '1') -ErrorAction Stop";
constexpr core::PsScript kReadBinding = TAVRIN_ADAPTER_PREFIX
    "ConvertTo-Json -Compress -InputObject "
    "(Get-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -ErrorAction Stop).Enabled";
constexpr core::PsScript kEnableBinding =
    TAVRIN_ADAPTER_PREFIX "Enable-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -ErrorAction Stop";
constexpr core::PsScript kDisableBinding =
    TAVRIN_ADAPTER_PREFIX "Disable-NetAdapterBinding -Name $n -ComponentID ms_tcpip6 -ErrorAction Stop";
// Dropping the static list makes the adapter use the servers DHCP hands out, which is the
// "dynamic" state read_dns reports.
constexpr core::PsScript kResetDns = TAVRIN_ADAPTER_PREFIX
    "Get-DnsClientServerAddress -InterfaceIndex $a.InterfaceIndex -AddressFamily IPv4 -ErrorAction Stop|"
    "Set-DnsClientServerAddress -ResetServerAddresses -ErrorAction Stop";
constexpr core::PsScript kSetDns = TAVRIN_ADAPTER_PREFIX
    "Get-DnsClientServerAddress -InterfaceIndex $a.InterfaceIndex -AddressFamily IPv4 -ErrorAction Stop|"
    "Set-DnsClientServerAddress -ServerAddresses ([string[]]($servers -split ',')) -ErrorAction Stop";
// The cast to string yields the type's name even where the property is an enum, which
// ConvertTo-Json would write as a number and parse_teredo_type would refuse.
constexpr core::PsScript kReadTeredo =
    "ConvertTo-Json -Compress -InputObject ([string](Get-NetTeredoConfiguration -ErrorAction Stop).Type)";
constexpr core::PsScript kWriteTeredo = "Set-NetTeredoConfiguration -Type $type -ErrorAction Stop";
constexpr core::PsScript kTeredoState =
    "ConvertTo-Json -Compress -InputObject ([string](Get-NetTeredoState -ErrorAction Stop).State)";

#undef TAVRIN_ADAPTER_PREFIX
#undef TAVRIN_ADVANCED_PROPERTY

// Both prefixes end right where the interface's GUID begins; registry_allowed relies on that when
// it checks the rest of a path with is_guid.
constexpr const char* kInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const char* kNetbtInterfaces =
    "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_";

// `ps(script)`: the trimmed standard output, or the failure's text.
std::string ps(core::PsScript script, const std::vector<core::PsArg>& args) {
  const core::CommandResult r = core::run_ps(script, args);
  // Because failure throws, a writer that gets past this call knows its command succeeded. The
  // fallback text keeps the error message from being empty.
  if (!r.ok) throw NetworkError(r.output.empty() ? kCommandFailed : r.output);
  return r.output;
}

// A reader's answer: any failure of the command or of its output is null.
template <typename F>
std::optional<Json> read_or_null(F&& f) {
  // Covers what ps, the parsers and the JSON access throw, so a read lambda wrapped in it lets no
  // standard exception escape.
  try {
    return f();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parse(std::string_view output) {
  Json j;
  // Empty output counts as unreadable: a command that succeeds but prints nothing gives null, not
  // a JSON value.
  if (output.empty() || !core::parse_json(output, j).ok) return std::nullopt;
  return j;
}

// Takes off at most one brace at each end, so "{AB}" and "AB" both give "AB". The scripts' $guid,
// the DNS registry path and the comparison in selected work with this bare form.
std::string strip_braces(std::string_view guid) {
  if (!guid.empty() && guid.front() == '{') guid.remove_prefix(1);
  if (!guid.empty() && guid.back() == '}') guid.remove_suffix(1);
  return std::string(guid);
}

// The cast is needed because std::isalnum is undefined for a negative char, which a non-ASCII byte
// can be.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The value becomes part of a netsh argument, hence the narrow alphabet and the limit of 1 to 40
// characters. The same rule holds when a value is read from the dump and when it is written, so a
// captured value can be written back.
bool netsh_value(std::string_view v) {
  return !v.empty() && v.size() <= 40 && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Empty text, a sign and hexadecimal all fail: "2048" passes, "-1" and "0x800" do not.
bool digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of spaces yields no empty word, so the fixed word positions change_netsh uses don't shift
// with the spacing.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it must be cleared before the next word
      // is gathered.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Unlike split_words this keeps empty fields: "a||b" gives three, the middle one empty.
// resource_for_key can therefore judge a key by its exact field count.
std::vector<std::string> split_fields(const std::string& key) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = key.find('|', start);
    out.push_back(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

// ---- Adapter resources ------------------------------------------------------------------

const char* const kOffloadFields[] = {"IPv4Enabled", "IPv6Enabled", "V1IPv4Enabled"};

// Accepts just the shape parse_offload produces: two booleans for RSC, three for LSO. The exact
// size keeps a capture of one kind from being written as the other.
cj::WriteResult write_offload(const std::string& guid, bool lso, const Json& target) {
  const std::size_t n = lso ? 3 : 2;
  if (!target.is_object() || target.size() != n) throw NetworkError("Invalid offload capture");
  std::vector<core::PsArg> args = {{"guid", guid}};
  // In the order of kOffloadFields, since one index picks both the JSON field and the script
  // variable: IPv4Enabled becomes $v4. The third pair is reached for LSO alone.
  const char* names[] = {"v4", "v6", "v1"};
  for (std::size_t i = 0; i < n; ++i) {
    auto it = target.find(kOffloadFields[i]);
    if (it == target.end() || !it->is_boolean()) throw NetworkError("Invalid offload capture");
    args.push_back({names[i], it->get<bool>() ? "1" : "0"});
  }
  ps(lso ? kWriteLso : kWriteRsc, args);
  return cj::WriteResult::done();
}

std::optional<Json> read_dns(const std::string& guid) {
  // NameServer holds the servers set by hand, while those from DHCP are stored elsewhere, so this
  // value can tell a fixed list from an automatic one.
  const core::RegistryRead r = core::read_registry_tristate(pf::RootKey::local_machine,
                                                            kInterfaces + ("{" + guid + "}"), "NameServer");
  if (r.state == core::READ_ABSENT) return Json{{"dynamic", true}, {"servers", Json::array()}};
  // A failed read or a value that isn't text is unknown. Only a value that is really absent,
  // handled above, may count as dynamic.
  if (r.state != core::READ_VALUE || !r.value.is_text()) return std::nullopt;
  return parse_name_server(r.value.text());
}

cj::WriteResult write_dns(const std::string& guid, const Json& target) {
  if (!target.is_object() || !target.contains("dynamic") || !target["dynamic"].is_boolean() ||
      !target.contains("servers") || !target["servers"].is_array())
    throw NetworkError("Invalid DNS capture");
  std::string servers;
  for (const Json& s : target["servers"]) {
    std::optional<std::string> address = s.is_string() ? canonical_ip(s.get<std::string>()) : std::nullopt;
    if (!address) throw NetworkError("Invalid DNS capture");
    servers += (servers.empty() ? "" : ",") + *address;
  }
  // For a dynamic target the server list must still be valid, but it is not used.
  if (target["dynamic"].get<bool>()) {
    ps(kResetDns, {{"guid", guid}});
  } else {
    ps(kSetDns, {{"guid", guid}, {"servers", servers}});
  }
  return cj::WriteResult::done();
}

// ---- The owner ----------------------------------------------------------------------------

std::optional<cj::OwnedResource> resource_or_none(const std::string& key) {
  // resource_for_key throws for some keys, such as an unknown netsh option; for the owner's lookup
  // that is the same as a key with no resource.
  try {
    return resource_for_key(key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Built on first use, which C++ makes thread-safe for a local static. Its fixed map is empty
// because adapter keys contain GUIDs known only at run time, so resources are resolved from the
// key on demand.
cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      OWNER, [] { return cj::ResourceMap{}; }, cj::OwnerOptions().resources_for(resource_or_none));
  return o;
}

// The adapter pinned for this thread by adapter_scope and returned first by selected; empty
// outside a scope. Work moved to another thread doesn't see it.
thread_local std::optional<AdapterRow> SELECTED;  // tavrin_network_adapter

cj::ChangeResult failure(const std::exception& e) { return cj::ChangeResult::of(Outcome::failed, e.what()); }

}  // namespace

// ---- Tables ----------------------------------------------------------------------------------

const std::array<AdvancedProperty, 5>& ADVANCED() {
  // The first column is the name used in journal keys, the second the registry keyword the driver
  // knows. Values are text because the scripts pass RegistryValue as strings.
  static const std::array<AdvancedProperty, 5> table = {{
      {"interrupt_moderation_off", "*InterruptModeration", "0"},
      {"flow_control_off", "*FlowControl", "0"},
      {"eee_off", "*EEE", "0"},
      {"receive_buffers", "*ReceiveBuffers", "2048"},
      {"transmit_buffers", "*TransmitBuffers", "2048"},
  }};
  return table;
}

// Null means the kind is no driver property, which the callers use to choose another branch. The
// pointer leads into a static table and stays valid.
const AdvancedProperty* advanced(std::string_view kind) {
  for (const AdvancedProperty& p : ADVANCED())
    if (kind == p.kind) return &p;
  return nullptr;
}

// Serves both directions: parse_teredo_type won't report a name outside this list and
// teredo_resource won't write one. The comparison is case-sensitive.
const std::array<const char*, 8>& TEREDO_TYPES() {
  static const std::array<const char*, 8> types = {
      "Default", "Relay", "Client", "Server", "Disabled", "Automatic", "Enterpriseclient", "Natawareclient"};
  return types;
}

// netsh_resource refuses any other option. "heuristics" has a netsh command and a dump format of
// its own; the rest are handled as option=value of "set global".
const std::array<const char*, 7>& NETSH_OPTIONS() {
  static const std::array<const char*, 7> options = {"autotuninglevel", "rss",       "uro", "chimney", "dca",
                                                     "netdma",          "heuristics"};
  return options;
}

// Checks the shape alone: hexadecimal groups of 8, 4, 4, 4 and 12 digits joined by '-', 36
// characters without the braces. Whether such an adapter exists is not looked at.
bool is_guid(std::string_view text) {
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  static const std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < groups[g]; ++i, ++at)
      if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at]))) return false;
  }
  // Text after the last group is refused, so a registry path that goes on below an interface's key
  // doesn't pass in registry_allowed.
  return at == text.size();
}

// ---- Readers of the tools' output ------------------------------------------------------------

std::vector<AdapterRow> parse_adapters(std::string_view output) {
  std::optional<Json> j = parse(output);
  if (!j) return {};
  // A single adapter arrives as a bare object; wrapping it lets one loop handle both forms.
  if (j->is_object()) *j = Json::array({*j});
  if (!j->is_array()) return {};
  std::vector<AdapterRow> out;
  for (const Json& row : *j) {
    if (!row.is_object()) continue;
    auto guid = row.find("InterfaceGuid");
    auto index = row.find("InterfaceIndex");
    auto name = row.find("Name");
    // A row without a proper GUID or an integer index is dropped while the others are kept. A
    // missing name is tolerated, since adapters are found by GUID.
    if (guid == row.end() || !guid->is_string() || !is_guid(guid->get<std::string>())) continue;
    if (index == row.end() || !index->is_number_integer()) continue;
    AdapterRow r;
    r.guid = guid->get<std::string>();
    // The JSON library stores non-negative integers as unsigned, so both kinds have to be brought
    // to the signed index.
    r.index = index->is_number_unsigned() ? static_cast<std::int64_t>(index->get<std::uint64_t>())
                                          : index->get<std::int64_t>();
    if (name != row.end() && name->is_string()) r.name = name->get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<Json> parse_registry_values(std::string_view output) {
  std::optional<Json> j = parse(output);
  if (!j) return std::nullopt;
  // A lone value may come as a plain string; it is wrapped so that a capture is an array, the form
  // the property writer requires.
  if (j->is_string()) return Json::array({*j});
  if (!j->is_array()) return std::nullopt;
  for (const Json& v : *j)
    if (!v.is_string()) return std::nullopt;
  return j;
}

// Copies the known fields alone, so the result has exactly the size write_offload demands. One
// missing or non-boolean field makes the whole answer null, as half a capture could not be written
// back.
std::optional<Json> parse_offload(std::string_view output, bool lso) {
  std::optional<Json> j = parse(output);
  if (!j || !j->is_object()) return std::nullopt;
  Json out = Json::object();
  for (std::size_t i = 0; i < (lso ? 3u : 2u); ++i) {
    auto it = j->find(kOffloadFields[i]);
    if (it == j->end() || !it->is_boolean()) return std::nullopt;
    out[kOffloadFields[i]] = *it;
  }
  return out;
}

std::optional<Json> parse_binding(std::string_view output) {
  std::optional<Json> j = parse(output);
  if (!j || !j->is_boolean()) return std::nullopt;
  return j;
}

std::optional<Json> parse_teredo_type(std::string_view output) {
  std::optional<Json> j = parse(output);
  if (!j || !j->is_string()) return std::nullopt;
  for (const char* t : TEREDO_TYPES())
    if (j->get<std::string>() == t) return j;
  return std::nullopt;
}

// Takes 1 to 24 ASCII letters and lowers them, so "Qualified" gives "qualified". Text with spaces
// or digits, such as an error message, is refused.
std::optional<std::string> parse_teredo_state(std::string_view output) {
  std::optional<Json> j = parse(output);
  if (!j || !j->is_string()) return std::nullopt;
  const std::string s = j->get<std::string>();
  if (s.empty() || s.size() > 24 || !std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      }))
    return std::nullopt;
  return core::text::lower(s);
}

// Looks for a "set heuristics <word>" line for that option and for option=value anywhere in the
// text for the others. The first usable hit wins and comes back in lower case. The option must not
// be empty, or the second search would not move forward.
std::optional<std::string> parse_netsh_dump(std::string_view dump, std::string_view option) {
  if (option == "heuristics") {
    std::size_t start = 0;
    // With the last line ending at dump.size(), start becomes size + 1 and ends the loop, so a
    // final line without a line break is still examined.
    while (start <= dump.size()) {
      std::size_t end = dump.find('\n', start);
      if (end == std::string_view::npos) end = dump.size();
      const std::string line = core::text::lower(core::text::trim_view(dump.substr(start, end - start)));
      static const std::string kSet = "set heuristics";
      // White space has to follow the phrase, so a longer word that merely begins with
      // "heuristics" doesn't match.
      if (line.rfind(kSet, 0) == 0 && line.size() > kSet.size() &&
          std::isspace(static_cast<unsigned char>(line[kSet.size()]))) {
        const std::string rest = core::text::trim(line.substr(kSet.size()));
        for (const char* word : {"enabled", "disabled", "default"}) {
          const std::size_t n = std::strlen(word);
          // The word must end here too: "disabled" and "disabled x" match, "disabledx" does not.
          if (rest.rfind(word, 0) == 0 && (rest.size() == n || !word_char(rest[n]))) return std::string(word);
        }
      }
      start = end + 1;
    }
    return std::nullopt;
  }
  std::size_t at = 0;
  while ((at = dump.find(option, at)) != std::string_view::npos) {
    const std::size_t after = at + option.size();
    // The character before must not belong to a word, or the option would also match the tail of a
    // longer name. With "rss" and "set global rss=enabled" the boundary is the space and the value
    // is "enabled".
    const bool boundary = at == 0 || !word_char(dump[at - 1]);
    if (boundary && after < dump.size() && dump[after] == '=') {
      std::size_t end = after + 1;
      while (end < dump.size() && (word_char(dump[end]) || dump[end] == '-')) ++end;
      const std::string_view value = dump.substr(after + 1, end - after - 1);
      if (netsh_value(value)) return core::text::lower(value);
    }
    // A hit that isn't a whole name, has no '=' or has an unusable value is skipped, and the
    // search goes on behind it.
    at = after;
  }
  return std::nullopt;
}

std::optional<Json> parse_name_server(std::string_view value) {
  Json servers = Json::array();
  std::string entry;
  auto flush = [&]() -> bool {
    if (entry.empty()) return true;
    std::optional<std::string> address = canonical_ip(entry);
    entry.clear();
    // One unreadable entry makes the whole answer null; a shortened list would otherwise be
    // captured as the full setting.
    if (!address) return false;
    servers.push_back(*address);
    return true;
  };
  for (char c : value) {
    if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
      if (!flush()) return std::nullopt;
    } else {
      entry += c;
    }
  }
  // The last address has no separator behind it, so it needs this extra flush.
  if (!flush()) return std::nullopt;
  // An empty value or one of separators alone gives an empty list and counts as dynamic, just as
  // read_dns treats an absent value.
  return Json{{"dynamic", servers.empty()}, {"servers", servers}};
}

// ---- Adapters and the selection ------------------------------------------------------------

std::vector<AdapterRow> adapters() {
  // A failed query looks the same as no adapter; selected then answers with its selection message
  // instead of the command's error.
  try {
    const core::CommandResult r = core::run_ps(kListAdapters);
    if (!r.ok) return {};
    return parse_adapters(r.output);
  } catch (const std::exception&) {
    return {};
  }
}

AdapterRow selected(const Json& settings) {
  // Inside an adapter_scope the pinned adapter wins and the settings are not looked at, so a
  // nested step can't switch to another one.
  if (SELECTED) return *SELECTED;
  std::vector<AdapterRow> rows = adapters();
  // Without a wanted GUID all rows stay, so the selection succeeds by itself when exactly one
  // adapter is up.
  if (settings.is_object() && settings.contains("adapter_guid") && !settings["adapter_guid"].is_null()) {
    const Json& wanted = settings["adapter_guid"];
    // A GUID that is empty or not text matches no row. It ends in an error and doesn't fall back
    // to the only adapter present.
    const std::string want =
        wanted.is_string() ? core::text::lower(strip_braces(wanted.get<std::string>())) : "";
    std::erase_if(rows, [&](const AdapterRow& r) {
      return want.empty() || core::text::lower(strip_braces(r.guid)) != want;
    });
  }
  if (rows.size() != 1) throw NetworkError(kSelectMessage);
  return rows.front();
}

core::StepReport adapter_scope(const Json& settings, const std::function<core::StepReport()>& operation) {
  AdapterRow row;
  try {
    // The lookup comes before the pin, so a failed selection leaves SELECTED as it was and the
    // operation never runs.
    row = selected(settings.is_null() ? Json::object() : settings);
  } catch (const std::exception& e) {
    return core::StepReport::line(Outcome::failed, e.what(), false);
  }
  // Keeps the value from before the assignment below and puts it back on every way out, also when
  // the operation throws, so nested scopes unwind correctly.
  struct Reset {
    std::optional<AdapterRow> earlier;
    ~Reset() { SELECTED = std::move(earlier); }
  } reset{SELECTED};
  SELECTED = row;
  return operation();
}

// ---- Resources ---------------------------------------------------------------------------------

cj::OwnedResource adapter_resource(const std::string& guid, const std::string& kind) {
  // The lambdas below capture by value because the resource outlives this call and is used later
  // by the owner or by restore.
  if (!is_guid(guid)) throw NetworkError("Invalid adapter identity");
  const std::string id = strip_braces(guid);
  cj::OwnedResource r;
  if (const AdvancedProperty* p = advanced(kind)) {
    const std::string keyword = p->keyword;
    r.read = [id, keyword] {
      return read_or_null([&] {
        return parse_registry_values(ps(kReadAdvanced, {{"guid", id}, {"kw", keyword}}));
      });
    };
    r.write = [id, keyword](const Json& target, const std::optional<Json>&) {
      if (!target.is_array() || target.empty()) throw NetworkError("Invalid adapter property value");
      std::string vals;
      for (const Json& v : target) {
        // Digits alone are allowed, so no value can contain the comma that separates the values in
        // $vals.
        if (!v.is_string() || !digits(v.get<std::string>()))
          throw NetworkError("Invalid adapter property value");
        vals += (vals.empty() ? "" : ",") + v.get<std::string>();
      }
      ps(kWriteAdvanced, {{"guid", id}, {"kw", keyword}, {"vals", vals}});
      return cj::WriteResult::done();
    };
  } else if (kind == "rsc" || kind == "lso") {
    const bool lso = kind == "lso";
    r.read = [id, lso] {
      return read_or_null([&] { return parse_offload(ps(lso ? kReadLso : kReadRsc, {{"guid", id}}), lso); });
    };
    r.write = [id, lso](const Json& target, const std::optional<Json>&) {
      return write_offload(id, lso, target);
    };
  } else if (kind == "ipv6") {
    r.read = [id] { return read_or_null([&] { return parse_binding(ps(kReadBinding, {{"guid", id}})); }); };
    r.write = [id](const Json& target, const std::optional<Json>&) {
      if (!target.is_boolean()) throw NetworkError("Invalid binding state");
      ps(target.get<bool>() ? kEnableBinding : kDisableBinding, {{"guid", id}});
      return cj::WriteResult::done();
    };
  } else if (kind == "dns") {
    r.read = [id] { return read_or_null([&] { return read_dns(id); }); };
    r.write = [id](const Json& target, const std::optional<Json>&) { return write_dns(id, target); };
  } else {
    // An unknown kind still gives a complete resource, one that reads as null and refuses each
    // write. resource_for_key filters such kinds out beforehand.
    r.read = [] { return std::optional<Json>(); };
    r.write = [](const Json&, const std::optional<Json>&) -> cj::WriteResult {
      throw NetworkError("Unknown adapter property");
    };
  }
  return r;
}

// The protocol and option are checked while the resource is built, so change_netsh can use this
// call as a test before it records a change.
cj::OwnedResource netsh_resource(const std::string& protocol, const std::string& option) {
  const auto& options = NETSH_OPTIONS();
  if ((protocol != "tcp" && protocol != "udp") ||
      std::find_if(options.begin(), options.end(), [&](const char* o) { return option == o; }) ==
          options.end())
    throw NetworkError("Unknown network option");
  cj::OwnedResource r;
  r.read = [protocol, option]() -> std::optional<Json> {
    return read_or_null([&]() -> std::optional<Json> {
      // The dump prints the settings as netsh commands, which is the form parse_netsh_dump
      // searches.
      const core::CommandResult out =
          core::run_cmd(std::vector<std::string>{"netsh", "int", protocol, "dump"});
      if (!out.ok) return std::nullopt;
      std::optional<std::string> v = parse_netsh_dump(out.output, option);
      return v ? std::optional<Json>(*v) : std::nullopt;
    });
  };
  r.write = [protocol, option](const Json& target, const std::optional<Json>&) {
    // Checked again here because the target may be an earlier value from the journal and not one
    // just read.
    if (!target.is_string() || !netsh_value(target.get<std::string>()))
      throw NetworkError("Invalid captured TCP option");
    const std::string value = target.get<std::string>();
    std::vector<std::string> argv = {"netsh", "int", protocol, "set"};
    // Gives "netsh int tcp set heuristics disabled" for this option and "netsh int tcp set global
    // rss=enabled" for the usual form. Each element is passed as its own argument.
    if (option == "heuristics") {
      argv.insert(argv.end(), {"heuristics", value});
    } else {
      argv.insert(argv.end(), {"global", option + "=" + value});
    }
    const core::CommandResult out = core::run_cmd(argv);
    // Answers a failed result with netsh's own text, where the PowerShell writers throw through
    // ps.
    if (!out.ok) return cj::WriteResult::failed(out.output.empty() ? kCommandFailed : out.output);
    return cj::WriteResult::done();
  };
  return r;
}

cj::OwnedResource teredo_resource() {
  cj::OwnedResource r;
  r.read = [] { return read_or_null([] { return parse_teredo_type(ps(kReadTeredo, {})); }); };
  r.write = [](const Json& target, const std::optional<Json>&) {
    const auto& types = TEREDO_TYPES();
    if (!target.is_string() || std::find_if(types.begin(), types.end(), [&](const char* t) {
                                 return target.get<std::string>() == t;
                               }) == types.end())
      throw NetworkError("Invalid Teredo type");
    ps(kWriteTeredo, {{"type", target.get<std::string>()}});
    return cj::WriteResult::done();
  };
  return r;
}

// Reads the running state, not the configured type that teredo_resource captures and writes. Null
// stands for a failed command as well as for an unusable answer.
std::optional<std::string> teredo_state() {
  try {
    const core::CommandResult r = core::run_ps(kTeredoState);
    if (!r.ok) return std::nullopt;
    return parse_teredo_state(r.output);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<cj::OwnedResource> multiplayer_resource(const std::string& kind, const std::string& first,
                                                      const std::string& second) {
  // The only key accepted here is "teredo|config|type".
  if (kind == "teredo" && first == "config" && second == "type") return teredo_resource();
  return std::nullopt;
}

// The closed list of registry values that may be changed. It is asked before a new change in
// owned_write and again when a key is resolved, so a journal entry can't lead to a value outside
// it. Paths and names compare case-sensitively.
bool registry_allowed(const std::string& path, const std::string& name) {
  struct Row {
    const char* path;
    std::vector<const char*> names;
  };
  static const std::vector<Row> fixed = {
      {"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters", {"DisabledComponents"}},
      {"SYSTEM\\CurrentControlSet\\Services\\iphlpsvc", {"Start"}},
      {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
       {"NetworkThrottlingIndex", "SystemResponsiveness"}},
      {"SOFTWARE\\Policies\\Microsoft\\Windows\\Psched", {"NonBestEffortLimit"}},
      {"SYSTEM\\CurrentControlSet\\Services\\Ndu", {"Start"}},
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DeliveryOptimization\\Config", {"DODownloadMode"}},
      {"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", {"MaxUserPort", "TcpTimedWaitDelay"}},
  };
  auto named = [&](const std::vector<const char*>& names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
  };
  // Path and name must come from the same row: "Start" is allowed below Ndu and iphlpsvc but not
  // below Tcpip\Parameters.
  for (const Row& row : fixed)
    if (path == row.path && named(row.names)) return true;
  auto under = [&](const std::string& prefix) {
    // The whole rest of the path has to be a GUID, so neither the Interfaces key itself nor a
    // subkey of an interface passes.
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           is_guid(std::string_view(path).substr(prefix.size()));
  };
  if (under(kInterfaces) && named({"TcpAckFrequency", "TCPNoDelay", "TcpDelAckTicks"})) return true;
  return under(kNetbtInterfaces) && name == "NetbiosOptions";
}

std::optional<cj::OwnedResource> resource_for_key(const std::string& key) {
  const std::vector<std::string> parts = split_fields(key);
  if (parts.size() != 3) return std::nullopt;
  const std::string& kind = parts[0];
  if (kind == "registry") {
    if (!registry_allowed(parts[1], parts[2])) return std::nullopt;
    return cj::registry_resource(pf::RootKey::local_machine, parts[1], parts[2]);
  }
  if (kind == "adapter") {
    static const std::set<std::string> others = {"rsc", "lso", "dns", "ipv6"};
    // Without this check an unknown kind would yield adapter_resource's refusing placeholder, and
    // a bad GUID would throw; here both are simply no resource.
    if (!is_guid(parts[1]) || (!advanced(parts[2]) && !others.count(parts[2]))) return std::nullopt;
    return adapter_resource(parts[1], parts[2]);
  }
  // Throws for an unknown protocol or option instead of answering null. resource_or_none absorbs
  // that, while restore reports it as a refusal.
  if (kind == "netsh") return netsh_resource(parts[1], parts[2]);
  return multiplayer_resource(kind, parts[1], parts[2]);
}

// ---- Changes ---------------------------------------------------------------------------------

cj::ChangeResult change_adapter(const std::string& kind, const Json& target, const Json& settings) {
  AdapterRow row;
  try {
    row = selected(settings);
  } catch (const std::exception& e) {
    return failure(e);
  }
  // The key holds the GUID and not the name or index, so the entry still finds its adapter after a
  // rename.
  return owner().change("adapter|" + row.guid + "|" + kind, target);
}

// "netsh int tcp set global rss=enabled" gives protocol "tcp" from words[2], then splits the last
// word at '=': the key is "netsh|tcp|rss" and the target "enabled". For "heuristics" in words[4]
// the last word is the value itself.
cj::ChangeResult change_netsh(const std::string& command) {
  try {
    const std::vector<std::string> words = split_words(command);
    if (words.size() < 5) throw NetworkError("Unknown network option");
    const std::string& protocol = words[2];
    std::string option, value;
    if (words[4] == "heuristics") {
      option = "heuristics";
      value = words.back();
    } else {
      const std::string& last = words.back();
      const std::size_t eq = last.find('=');
      if (eq == std::string::npos) throw NetworkError("Unknown network option");
      option = last.substr(0, eq);
      value = last.substr(eq + 1);
    }
    (void)netsh_resource(protocol, option);  // refuses an unknown pair before anything is recorded
    return owner().change("netsh|" + protocol + "|" + option, Json(value));
  } catch (const std::exception& e) {
    return failure(e);
  }
}

cj::ChangeResult change_teredo(const std::string& target) { return owner().change(TEREDO_KEY, Json(target)); }

core::WriteOutcome owned_write(platform::RootKey hive, const std::string& path, const std::string& name,
                               const core::RegistryValue& value, std::uint32_t kind) {
  // A value outside the list is refused before the owner sees it, so nothing is recorded or
  // written. The caller still gets a full write outcome, marked as a bad request.
  if (hive != pf::RootKey::local_machine || !registry_allowed(path, name)) {
    core::WriteOutcome out = cj::registry_outcome(std::nullopt, hive, path, name, value, kind);
    out.code = core::WriteCode::bad_request;
    out.reason = kNoTarget;
    return out;
  }
  const cj::ChangeResult r =
      owner().change("registry|" + path + "|" + name, cj::registry_target(value, kind));
  return cj::registry_outcome(r, hive, path, name, value, kind);
}

cj::JournalDocument journal_document() { return owner().journal().document(); }

cj::RestoreReport restore(const std::optional<std::string>& operation) {
  try {
    cj::Journal journal = owner().journal();
    const cj::JournalDocument doc = journal.document();
    // All resources are built before the first value is put back. A key that throws here therefore
    // refuses the whole restore with nothing changed, while a key that answers null just gets no
    // entry in the map.
    cj::ResourceMap map;
    for (const cj::JournalEntry& e : doc.entries)
      if (std::optional<cj::OwnedResource> r = resource_for_key(e.key)) map.emplace(e.key, std::move(*r));
    cj::show_owner_resources(OWNER, map);
    journal.set_resources(std::move(map));
    // A given operation limits the restore to the changes of that id; null covers the whole
    // journal.
    return journal.restore(std::nullopt, operation);
  } catch (const std::exception& e) {
    cj::RestoreReport report;
    // The line report fills only the StepReport base of the restore report, so the reason has to
    // be set separately.
    static_cast<core::StepReport&>(report) =
        core::StepReport::line(Outcome::failed, std::string(kRefused) + e.what(), false);
    report.reason = e.what();
    return report;
  }
}

}  // namespace tavrin::net::network_recovery

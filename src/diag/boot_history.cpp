/*
 * Reads recent boots from the Windows event log and the registry and turns them into one JSON
 * summary and a diagnostic result. Control runs from check_boot to read_boot_summary, which runs
 * wevtutil through query_events, reads the power values and hands everything to summarise_boot.
 * The event text becomes WevtEvent records first; summarise_boot then joins, groups and takes
 * medians, and check_boot only words findings from the finished summary. A source that cannot be
 * read travels along as an unset value with a reason text, so one failed source does not stop the
 * others. The steps share no mutable state, but they rely on wevtutil listing the newest event
 * first.
 */
#include "diag/boot_history.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/number_format.h"
#include "core/safe_xml.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::diag {

namespace pf = platform;
namespace xml = core::safe_xml;

namespace {

// --- XML with namespaces ------------------------------------------------------

// The namespace declarations in force at an element (prefix -> URI; "" is the
// default namespace).
using Scope = std::map<std::string, std::string>;

// An element without declarations of its own shares its parent's map, so a long event list does
// not copy one per element. `parent` must not be null, because it is dereferenced as soon as a
// declaration is found.
std::shared_ptr<const Scope> scope_of(const xml::Element& e, const std::shared_ptr<const Scope>& parent) {
  std::shared_ptr<Scope> own;
  for (const auto& [name, value] : e.attributes()) {
    std::string prefix;
    if (name == "xmlns") {
      prefix = "";
    } else if (name.rfind("xmlns:", 0) == 0) {
      // Drops the six characters of "xmlns:", so "xmlns:e" declares the prefix "e".
      prefix = name.substr(6);
    } else {
      continue;
    }
    // The copy is made at the first declaration, so inherited prefixes stay visible here while the
    // parent and the siblings keep their own view.
    if (!own) own = std::make_shared<Scope>(*parent);
    (*own)[prefix] = value;
  }
  return own ? own : parent;
}

struct Name {
  std::string ns;
  std::string local;
};

// Splits at the first colon and looks the prefix up in `scope`; a name without a colon takes the
// default namespace. An undeclared prefix leaves `ns` empty, so the element then counts as one
// without a namespace.
Name name_of(const xml::Element& e, const Scope& scope) {
  const std::string q = e.name();
  const auto colon = q.find(':');
  const std::string prefix = colon == std::string::npos ? "" : q.substr(0, colon);
  Name n;
  n.local = colon == std::string::npos ? q : q.substr(colon + 1);
  if (auto it = scope.find(prefix); it != scope.end()) n.ns = it->second;
  return n;
}

// An element's name holds just the raw prefix, so it is kept together with the declarations needed
// to resolve it. `scope` must be the result of scope_of for this same element, not its parent's
// map.
struct Scoped {
  xml::Element e;
  std::shared_ptr<const Scope> scope;
};

// The first child named `local` in the event namespace, else in none.
std::optional<Scoped> child(const Scoped& parent, std::string_view local) {
  std::optional<Scoped> plain;
  for (const xml::Element& c : parent.e.children()) {
    auto scope = scope_of(c, parent.scope);
    const Name n = name_of(c, *scope);
    if (n.local != local) continue;
    // A match in the event namespace ends the search even when a plain one came before it; the
    // plain one is held back as the fallback for when the loop finds nothing better.
    if (n.ns == EVENT_NAMESPACE) return Scoped{c, scope};
    if (n.ns.empty() && !plain) plain = Scoped{c, scope};
  }
  return plain;
}

// Compares the name as written, prefix included. An absent attribute gives nothing, which stays
// distinct from one that is present but empty.
std::optional<std::string> attribute(const xml::Element& e, std::string_view name) {
  for (const auto& [k, v] : e.attributes())
    if (k == name) return v;
  return std::nullopt;
}

// Missing parts leave their fields unset instead of rejecting the event. The time stays as text
// here; summarise_boot converts it with evt_ts, so a malformed time still reaches the summary as
// it was written.
WevtEvent read_event(const Scoped& event) {
  WevtEvent out;
  if (auto system = child(event, "System")) {
    if (auto id = child(*system, "EventID")) out.event_id = evt_int(id->e.text());
    if (auto provider = child(*system, "Provider")) out.provider = attribute(provider->e, "Name");
    if (auto created = child(*system, "TimeCreated")) out.time = attribute(created->e, "SystemTime");
  }
  // Every Data element under the event, in document order: namespaced ones
  // first, then plain ones, a later one of a name replacing an earlier one.
  std::vector<Scoped> namespaced;
  std::vector<Scoped> plain;
  // A depth-first walk with its own stack in place of recursion, so deeply nested input does not
  // use up the thread's call stack.
  std::vector<Scoped> stack = {event};
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the vector and would leave
    // a reference into it dangling.
    Scoped at = std::move(stack.back());
    stack.pop_back();
    const Name n = name_of(at.e, *at.scope);
    if (n.local == "Data") {
      if (n.ns == EVENT_NAMESPACE) namespaced.push_back(at);
      if (n.ns.empty()) plain.push_back(at);
    }
    const std::vector<xml::Element> kids = at.e.children();
    // Pushed in reverse so that they are popped in document order: for children A and B, B goes in
    // first and A comes out first, with its whole subtree ahead of B.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, scope_of(*it, at.scope)});
  }
  for (const auto* list : {&namespaced, &plain}) {
    for (const Scoped& d : *list) {
      // A Data element without a Name attribute has no key and is left out. The values are stored
      // as trimmed text, which is why item_int and evt_bool start from strings.
      if (auto name = attribute(d.e, "Name")) out.data[*name] = core::text::trim(d.e.text());
    }
  }
  return out;
}

// --- numbers and times ----------------------------------------------------------

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  // The length test comes before any character is read, so evt_ts may ask about positions beyond
  // the end of a short text and simply gets false.
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking of its own: call digits() on the same range first. The ranges used here are at
// most four digits long, which an int holds easily.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

std::string seconds_text(std::int64_t ms) {
  return core::number_format::fixed(static_cast<double>(ms) / 1000.0, 1);
}

// Also used for the startup app count, not just for milliseconds; a null becomes the word
// "unknown" in the evidence line.
std::string ms_text(const Json& v) {
  return v.is_number_integer() ? std::to_string(v.get<std::int64_t>()) : "unknown";
}

// Rethrows the stored exception to find its type, so `e` must not be null. The first matching
// handler wins, so the specific types have to stay above std::exception.
std::string error_kind(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::winexec::StartError&) {
    return "StartError";
  } catch (const core::winexec::TimeoutExpired&) {
    return "TimeoutExpired";
  } catch (const std::invalid_argument&) {
    return "invalid_argument";
  } catch (const std::exception&) {
    return "exception";
  } catch (...) {
    return "unknown";
  }
}

std::string os_error_kind(pf::WinError code) {
  if (code == pf::err::file_not_found || code == pf::err::path_not_found) return "FileNotFoundError";
  if (code == pf::err::access_denied) return "PermissionError";
  return "OSError";
}

// An absent value becomes JSON null rather than a missing key, so the rows built from these keep
// the same set of keys whatever was readable.
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// `key` must exist in `row`, since indexing a const Json does not add it. The boot rows meet this
// because summarise_boot writes every key, with null where nothing was read.
std::optional<std::int64_t> int_of(const Json& row, const char* key) {
  const Json& v = row[key];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

Json data_item(const WevtEvent& e, const char* name) {
  auto it = e.data.find(name);
  return it == e.data.end() ? Json(nullptr) : *it;
}

// A data item as a whole number (null when absent or not one).
std::optional<std::int64_t> item_int(const Json& value) {
  if (value.is_string()) return evt_int(std::string_view(value.get_ref<const std::string&>()));
  return std::nullopt;
}

// Rows whose value is null are skipped, so the median may rest on fewer rows than the count shown
// beside it: five boots with one unread time give the median of four.
Json median_of(const std::vector<const Json*>& rows, const char* key) {
  std::vector<std::int64_t> values;
  for (const Json* r : rows)
    if (auto v = int_of(*r, key)) values.push_back(*v);
  return opt(median(std::move(values)));
}

// `reason` is dropped when the source is available, so a caller may pass its explanation
// unconditionally, as the registry source does.
Json source(bool available, const std::string& reason) {
  return {{"available", available}, {"reason", available ? Json(nullptr) : Json(reason)}};
}

}  // namespace

std::string boot_type_label(std::int64_t type) {
  switch (type) {
    case 0:
      return "cold boot (full shutdown)";
    case 1:
      return "fast startup (hybrid boot)";
    case 2:
      return "resume from hibernation";
    default:
      return "unknown boot type " + std::to_string(type);
  }
}

// wevtutil prints the events one after another with no common root, which is not a well-formed XML
// document; wrapping them in one Events element makes the text parseable. Blank text gives an
// empty list.
std::vector<WevtEvent> parse_wevtutil_xml(std::string_view text) {
  std::vector<WevtEvent> out;
  try {
    const std::string_view trimmed = core::text::trim_view(text);
    if (trimmed.empty()) return out;
    std::string wrapped;
    // 17 is the length of the two wrapper tags, 8 for the opening and 9 for the closing one. It is
    // a size hint; repaired text may still grow past it.
    wrapped.reserve(trimmed.size() + 17);
    // Text from a console code page is valid UTF-8 already; anything else
    // is repaired, so that no event carries bytes a JSON writer refuses.
    wrapped.append("<Events>").append(core::text::repair_utf8(trimmed)).append("</Events>");
    const xml::Document doc = xml::parse_document(wrapped);
    // The wrapper declares no namespace, so each event starts from an empty scope and brings its
    // own declarations.
    const auto empty = std::make_shared<const Scope>();
    for (const xml::Element& c : doc.root().children()) {
      auto scope = scope_of(c, empty);
      const Name n = name_of(c, *scope);
      if (n.local != "Event" || (n.ns != EVENT_NAMESPACE && !n.ns.empty())) continue;
      out.push_back(read_event({c, scope}));
    }
  } catch (...) {
    // Events already read are discarded as well: the answer is the whole list or an empty one, so
    // a caller sees unparseable text as no events.
    return {};
  }
  return out;
}

// Microseconds since 1970 in UTC, or nothing when the text departs from the form anywhere. A time
// without a zone is taken as UTC. "1970-01-02T00:00:01.5Z" is 86401 seconds and 500000
// microseconds, giving 86401500000.
std::optional<std::int64_t> evt_ts(std::string_view s) {
  // The length test must stay first: the fixed positions up to 16 are indexed directly after it.
  if (s.size() < 19 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
      s[16] != ':' || !digits(s, 17, 2))
    return std::nullopt;
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  const int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates that do not exist, such as 30 February; it has to pass before the date is
  // converted to days below.
  if (year < 1 || !date.ok()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t i = 19;
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    // Takes exactly six fraction digits, filling with zeros and cutting the rest without rounding:
    // ".5" gives 500000 and ".1234567" gives 123456.
    for (std::size_t k = 0; k < 6; ++k) micros = micros * 10 + (start + k < i ? s[start + k] - '0' : 0);
  }
  std::int64_t offset_s = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The sign is at `i`, the hours at i + 1, the colon at i + 3 and the minutes at i + 4, six
    // characters in all. The size test guards the direct read of the colon.
    if (!digits(s, i + 1, 2) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2))
      return std::nullopt;
    const int oh = number(s, i + 1, 2), om = number(s, i + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted below, because local time runs ahead of UTC for a plus sign: 12:00
    // at "+02:00" is 7200 seconds less, 10:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  }
  // Trailing characters make the whole time invalid instead of being ignored.
  if (i != s.size()) return std::nullopt;
  const std::int64_t seconds =
      static_cast<std::int64_t>(std::chrono::sys_days(date).time_since_epoch().count()) * 86400 +
      hour * 3600 + minute * 60 + second - offset_s;
  return seconds * 1000000 + micros;
}

// Accepts surrounding blanks and one sign, then digits alone. "+5" gives 5, while a lone "-", "5
// ms" and an empty text give nothing.
std::optional<std::int64_t> evt_int(std::string_view text) {
  std::string_view t = core::text::trim_view(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Eighteen digits always fit in 64 bits, so the loop below cannot overflow. Leading zeros count
  // towards the limit.
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Anything that is not a string, including the null of an absent item, is false; a missing flag
// therefore reads the same as one that says no.
bool evt_bool(const Json& value) {
  if (!value.is_string()) return false;
  const std::string t = core::text::lower(core::text::trim(value.get<std::string>()));
  return t == "true" || t == "1";
}

// Takes the list by value because it sorts it; the caller's order is untouched. An empty list has
// no median.
std::optional<std::int64_t> median(std::vector<std::int64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  // Two large 64-bit values could overflow when added, so the sum is taken in 128 bits. For 1000
  // and 1001 the sum 2001 halves to 1000.
  const __int128 sum = static_cast<__int128>(values[n / 2 - 1]) + values[n / 2];
  return static_cast<std::int64_t>(sum / 2);  // toward zero
}

// "/rd:true" lists the newest event first. That order makes the "/c:" limit keep the most recent
// events, and summarise_boot relies on it when it takes the first boot row as the latest.
std::vector<std::string> wevtutil_argv(std::string_view channel, std::string_view xpath, int count) {
  return {core::winexec::wevtutil_exe(), "qe",       std::string(channel),
          "/c:" + std::to_string(count), "/rd:true", "/f:xml",
          "/q:" + std::string(xpath)};
}

// A failure leaves `events` unset and fills `reason`; a query that ran and matched nothing gives
// an empty list instead. Callers test `events` to tell the two apart, so both must be kept in
// step.
EventQuery query_events(std::string_view channel, std::string_view xpath, int count) {
  EventQuery q;
  core::winexec::CompletedProcess done;
  try {
    core::winexec::RunOptions options;
    options.timeout_s = BOOT_QUERY_TIMEOUT_S;
    done = core::winexec::run(wevtutil_argv(channel, xpath, count), options);
  } catch (...) {
    const auto e = std::current_exception();
    q.reason = "wevtutil could not run: " + error_kind(e) + ": " + core::text::error_text(e);
    return q;
  }
  try {
    if (done.returncode != 0) {
      // Standard error goes first, so the last non-empty line comes from standard output when that
      // has one, and from standard error otherwise.
      const std::string both = done.stderr_text.value_or("") + "\n" + done.stdout_text.value_or("");
      std::string last;
      std::size_t i = 0;
      // Each line break character ends a piece, so "\r\n" yields an extra empty piece, which the
      // test below skips. The step past `end` carries `i` beyond the size and ends the loop.
      while (i <= both.size()) {
        std::size_t end = both.find_first_of("\r\n", i);
        if (end == std::string::npos) end = both.size();
        const std::string line = core::text::trim(std::string_view(both).substr(i, end - i));
        if (!line.empty()) last = line;
        i = end + 1;
      }
      q.reason =
          first_chars(last.empty() ? "wevtutil exit code " + std::to_string(done.returncode) : last, 200)
              .first;
      return q;
    }
    q.events = parse_wevtutil_xml(done.stdout_text.value_or(""));
  } catch (...) {
    // Cleared so that a reason is not returned together with a list of events.
    q.events.reset();
    q.reason = "wevtutil output unreadable: " + core::text::error_text(std::current_exception());
  }
  return q;
}

// `value` is set only together with the state "present"; in the other cases `state` says why there
// is none, and summarise_boot copies that text into the summary.
PowerValue read_power_value(const std::string& name) {
  PowerValue out;
  try {
    auto key = pf::registry().open_key(pf::RootKey::local_machine, std::string(POWER_KEY), pf::reg::key_read);
    if (!key.ok()) {
      out.state = key.error == pf::err::file_not_found
                      ? "not present (the Session Manager\\Power key is missing)"
                      : "not readable: " + os_error_kind(key.error) + ": " + win_error_text(key.error);
      return out;
    }
    auto value = pf::registry().query_value(key.value, name);
    if (!value.ok()) {
      out.state = value.error == pf::err::file_not_found
                      ? "not present"
                      : "not readable: " + os_error_kind(value.error) + ": " + win_error_text(value.error);
      return out;
    }
    // Both integer widths end up in one unsigned 64-bit number. A value of another type, or one
    // whose bytes do not decode, leaves it empty and is reported with its registry type.
    std::optional<std::uint64_t> number;
    if (value.value.type == pf::reg::type_dword) {
      if (auto d = pf::reg::decode_dword(value.value.data)) number = *d;
    } else if (value.value.type == pf::reg::type_qword) {
      number = pf::reg::decode_qword(value.value.data);
    }
    if (!number) {
      out.state = "present but not an integer (" + pf::reg::type_name(value.value.type) + ")";
      return out;
    }
    out.value = number;
    out.state = "present";
  } catch (...) {
    // Keeps the pairing of `value` and `state` if something throws after the value was stored.
    out.value.reset();
    out.state = "not readable: exception: " + core::text::error_text(std::current_exception());
  }
  return out;
}

// The degradation query is passed as a function rather than run here: it reads the same channel as
// the performance query, so summarise_boot can skip a further wevtutil run when that channel has
// already failed.
Json read_boot_summary() {
  const EventQuery kb = query_events(BOOT_SYSTEM_CHANNEL, KERNEL_BOOT_XPATH, BOOT_QUERY_COUNT);
  const EventQuery perf = query_events(BOOT_PERF_CHANNEL, BOOT_PERF_XPATH, BOOT_QUERY_COUNT);
  const PowerValue fw = read_power_value("FwPOSTTime");
  const PowerValue post = read_power_value("POSTTime");
  const PowerValue hiberboot = read_power_value("HiberbootEnabled");
  return summarise_boot(
      kb, perf, [] { return query_events(BOOT_PERF_CHANNEL, DEGRADATION_XPATH, BOOT_DEGRADATION_COUNT); }, fw,
      post, hiberboot);
}

// Works on data already read, and its one outside action is calling `degradations`. The same
// top-level keys are written whatever failed; what is missing shows as null or as an unavailable
// source, with a line in `not_measured`.
Json summarise_boot(const EventQuery& kb, const EventQuery& perf,
                    const std::function<EventQuery()>& degradations, const PowerValue& fw,
                    const PowerValue& post, const PowerValue& hiberboot) {
  std::vector<std::string> not_measured;
  Json sources = Json::object();

  // 1. The boot types.
  std::vector<std::pair<Json, std::optional<std::int64_t>>> kernel;  // row, time
  if (!kb.events) {
    sources["kernel_boot"] = source(false, kb.reason);
    not_measured.push_back("boot type (Kernel-Boot Event 27): " + kb.reason);
  } else {
    for (const WevtEvent& e : *kb.events) {
      if (e.event_id != 27) continue;
      const std::optional<std::int64_t> type = item_int(data_item(e, "BootType"));
      Json row = {{"time", opt(e.time)},
                  {"boot_type", opt(type)},
                  {"boot_type_label", type ? Json(boot_type_label(*type)) : Json(nullptr)}};
      // The parsed time is kept beside the row for the join below. A row without a valid time is
      // still listed but cannot be joined to a boot.
      kernel.emplace_back(std::move(row), e.time ? evt_ts(*e.time) : std::nullopt);
    }
    sources["kernel_boot"] = source(true, "");
    sources["kernel_boot"]["events"] = kernel.size();
  }

  // 2. The boot performance events, each joined to the latest boot type
  // recorded at most the window before it.
  Json boots = Json::array();
  if (!perf.events) {
    sources["diagnostics_performance"] = source(false, perf.reason);
    not_measured.push_back("boot time (Diagnostics-Performance Event 100): " + perf.reason);
  } else {
    sources["diagnostics_performance"] = source(true, "");
    sources["diagnostics_performance"]["events"] = perf.events->size();
    for (const WevtEvent& e : *perf.events) {
      if (e.event_id != 100) continue;
      const std::optional<std::int64_t> at = e.time ? evt_ts(*e.time) : std::nullopt;
      // Points into `kernel`, which must not grow while the boots are being joined.
      const Json* joined = nullptr;
      std::int64_t joined_at = 0;
      if (at) {
        for (const auto& [row, kt] : kernel) {
          // A boot type must be recorded at or before the performance event and within the window;
          // the window is in seconds and the times in microseconds, hence the factor. If 09:00 and
          // 09:02 both qualify for an event at 09:03, the later one is taken.
          if (!kt || *kt > *at || *at - *kt > BOOT_JOIN_WINDOW_S * 1000000) continue;
          if (joined == nullptr || *kt > joined_at) {
            joined = &row;
            joined_at = *kt;
          }
        }
      }
      boots.push_back({{"time", opt(e.time)},
                       {"boot_ms", opt(item_int(data_item(e, "BootTime")))},
                       {"main_path_ms", opt(item_int(data_item(e, "MainPathBootTime")))},
                       {"post_boot_ms", opt(item_int(data_item(e, "BootPostBootTime")))},
                       {"startup_apps", opt(item_int(data_item(e, "BootNumStartupApps")))},
                       {"degraded", evt_bool(data_item(e, "BootIsDegradation"))},
                       {"boot_type", joined ? (*joined)["boot_type"] : Json(nullptr)},
                       {"boot_type_label", joined ? (*joined)["boot_type_label"] : Json(nullptr)}});
    }
    // 3.
    if (!perf.events->empty() && kernel.empty())
      not_measured.insert(
          not_measured.begin(),
          "boot type unknown (Kernel-Boot Event 27 not readable), so like-boot comparison is withheld");
  }

  // 4. The latest boot against the like boots before it.
  const Json latest = boots.empty() ? Json(nullptr) : boots[0];
  // Stays null when the latest boot has no known type, because a cold boot and a fast startup are
  // not comparable and a mixed median would mislead.
  Json like_boots = nullptr;
  if (!latest.is_null() && latest["boot_type"].is_number_integer()) {
    std::vector<const Json*> like;
    // Walks from the newest boot, so the limit keeps the most recent ones of the type. The latest
    // boot matches itself and comes first in `like`.
    for (const Json& b : boots) {
      if (static_cast<int>(like.size()) == BOOT_LIKE_N) break;
      if (b["boot_type"] == latest["boot_type"]) like.push_back(&b);
    }
    // Leaves the latest boot out of its own baseline. With types 1, 0, 1, 1 and post-boot times
    // 40000, 90000, 30000 and 20000, `like` holds the three of type 1 with median 30000, and
    // `previous` the last two with median 25000.
    const std::vector<const Json*> previous(like.begin() + 1, like.end());
    like_boots = {{"boot_type", latest["boot_type"]},
                  {"boot_type_label", latest["boot_type_label"]},
                  {"count", like.size()},
                  {"post_boot_median_ms", median_of(like, "post_boot_ms")},
                  {"main_path_median_ms", median_of(like, "main_path_ms")},
                  {"boot_median_ms", median_of(like, "boot_ms")},
                  {"previous_count", previous.size()},
                  {"previous_median_ms", median_of(previous, "post_boot_ms")}};
  }

  // 5. Windows' own degradation verdicts.
  Json degradation;
  // The channel's failure is already in `not_measured` from the boot time step, so it is not added
  // a second time.
  if (!perf.events) {
    degradation = {{"available", false}, {"reason", perf.reason}, {"count", 0}, {"items", Json::array()}};
  } else {
    const EventQuery deg = degradations();
    if (!deg.events) {
      degradation = {{"available", false}, {"reason", deg.reason}, {"count", 0}, {"items", Json::array()}};
      not_measured.push_back("boot degradation events 101-110: " + deg.reason);
    } else {
      Json items = Json::array();
      for (const WevtEvent& e : *deg.events) {
        // Both ends of the range 101 to 110 are included; an event whose id could not be read is
        // skipped.
        if (!e.event_id || *e.event_id < 101 || *e.event_id > 110) continue;
        std::string name;
        // FriendlyName is preferred and Name is the fallback; an empty text counts as absent. With
        // neither, the name stays "" and check_boot prints "(unnamed)".
        for (const char* key : {"FriendlyName", "Name"}) {
          const Json v = data_item(e, key);
          if (v.is_string() && !v.get<std::string>().empty()) {
            name = v.get<std::string>();
            break;
          }
        }
        const Json path = data_item(e, "Path");
        items.push_back(
            {{"event_id", *e.event_id},
             {"time", opt(e.time)},
             {"name", name},
             {"path", path.is_string() && !path.get<std::string>().empty() ? path : Json(nullptr)},
             {"total_ms", opt(item_int(data_item(e, "TotalTime")))},
             {"degradation_ms", opt(item_int(data_item(e, "DegradationTime")))}});
      }
      // The entries are evaluated in order, so "count" has to stay ahead of the entry that moves
      // `items` away.
      degradation = {{"available", true},
                     {"reason", nullptr},
                     {"count", items.size()},
                     {"items", std::move(items)},
                     {"days", BOOT_DEGRADATION_DAYS}};
    }
  }

  // 6. The firmware POST time.
  const bool registry_read = fw.value.has_value() || post.value.has_value();
  // One readable POST value is enough for the registry source to count as available.
  // HiberbootEnabled has no say in that, though its state is recorded below.
  const std::string registry_reason =
      "FwPOSTTime " + fw.state + ", POSTTime " + post.state + " under Session Manager\\Power";
  sources["registry"] = source(registry_read, registry_reason);
  sources["registry"]["states"] = {
      {"FwPOSTTime", fw.state}, {"POSTTime", post.state}, {"HiberbootEnabled", hiberboot.state}};
  if (!registry_read)
    not_measured.push_back("firmware POST time (registry FwPOSTTime " + fw.state + ", POSTTime " +
                           post.state + ")");
  // Keeps the number unsigned in the JSON; check_boot tests for exactly that kind before it uses
  // the POST times.
  auto as_json = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };

  Json summary = Json::object();
  summary["sources"] = {{"kernel_boot", sources["kernel_boot"]},
                        {"diagnostics_performance", sources["diagnostics_performance"]},
                        {"registry", sources["registry"]}};
  Json kernel_rows = Json::array();
  for (const auto& [row, t] : kernel) kernel_rows.push_back(row);
  summary["kernel_boots"] = std::move(kernel_rows);
  summary["boots"] = boots;
  summary["latest"] = latest;
  summary["like_boots"] = like_boots;
  summary["degradation"] = std::move(degradation);
  // A POST time that was not read is null, not 0. In the same way hiberboot_enabled is null when
  // unread, so false means that the value was read and is zero.
  summary["post"] = {{"fw_post_ms", as_json(fw.value)},
                     {"post_ms", as_json(post.value)},
                     {"hiberboot_enabled", hiberboot.value ? Json(*hiberboot.value != 0) : Json(nullptr)}};
  summary["not_measured"] = not_measured;
  summary["metric"] =
      "BootPostBootTime / MainPathBootTime (ms) across the last 5 like-type boots; FwPOSTTime (ms)";
  return summary;
}

// Unavailable when the reader throws, when no source was readable, or when boot times are missing
// and nothing else gave a finding. Otherwise the result is ok with up to three findings. Except
// after a throw, the summary goes along as the detail.
DiagnosticCheckResult check_boot() {
  constexpr std::string_view id = "boot";
  Json s;
  try {
    s = read_boot_summary();
  } catch (...) {
    const auto e = std::current_exception();
    return unavailable(id, "boot reader failed: " + error_kind(e) + ": " + core::text::error_text(e));
  }
  // This and the later references point into `s`, so `s` may be moved only in the final return.
  const Json& src = s["sources"];
  auto reason_of = [&](const char* key) {
    const Json& r = src[key]["reason"];
    return r.is_string() ? r.get<std::string>() : std::string();
  };
  const bool perf_ok = src["diagnostics_performance"]["available"].get<bool>();
  // Gives up only when the three sources all failed; one readable source may still support a
  // finding.
  if (!perf_ok && !src["kernel_boot"]["available"].get<bool>() && !src["registry"]["available"].get<bool>())
    return unavailable(id,
                       "no boot source readable: Event 100: " + reason_of("diagnostics_performance") +
                           "; Kernel-Boot 27: " + reason_of("kernel_boot") +
                           "; registry FwPOSTTime / POSTTime: " + reason_of("registry"),
                       s);
  std::vector<Json> findings;

  const Json& deg = s["degradation"];
  if (deg["available"].get<bool>() && !deg["items"].empty()) {
    // The set removes repeats and sorts by name, so the names quoted below are the first four in
    // sort order, not the four slowest. Events for B, A and B read "A, B", while the count still
    // says 3.
    std::set<std::string> names;
    for (const Json& item : deg["items"])
      if (!item["name"].get<std::string>().empty()) names.insert(item["name"].get<std::string>());
    // The 30 days are fixed text, whereas the summary carries BOOT_DEGRADATION_DAYS; change both
    // together.
    std::string problem =
        "Windows recorded " + std::to_string(deg["count"].get<std::size_t>()) +
        " boot-degradation event(s) in the last 30 days (Diagnostics-Performance events 101-110)";
    if (!names.empty()) {
      problem += ": ";
      int n = 0;
      for (const std::string& name : names) {
        if (n == 4) break;
        problem += (n++ ? ", " : "") + name;
      }
    }
    problem +=
        ". Each names a startup app, driver or service that slowed a boot; this is Windows' own verdict on "
        "measured "
        "boot time, not an estimate.";
    FindingRequest f;
    f.check_id = "boot";
    f.slug = "degradation";
    f.problem = std::move(problem);
    // Follows the order of the events, newest first, so the limit drops the oldest. The count in
    // the problem text still covers them.
    for (const Json& item : deg["items"]) {
      if (f.evidence.size() == EVIDENCE_MAX_ITEMS) break;
      const std::string name = item["name"].get<std::string>();
      std::string line =
          "Event " + std::to_string(item["event_id"].get<std::int64_t>()) + " " +
          (item["time"].is_string() ? item["time"].get<std::string>() : std::string("(no time)")) + ": " +
          (name.empty() ? std::string("(unnamed)") : name);
      if (item["degradation_ms"].is_number_integer())
        line +=
            ", degraded the boot by " + std::to_string(item["degradation_ms"].get<std::int64_t>()) + " ms";
      f.evidence.push_back(std::move(line));
    }
    f.probable_cause = "A startup app, driver or service is taking longer than Windows' boot budget.";
    f.severity = "warning";
    f.confidence = 0.8;
    f.repair_steps = {
        "Open Task Manager > Startup apps and disable the named app(s) you do not need at sign-in.",
        "For a named driver or service, update it from the vendor before disabling anything."};
    f.verification =
        "Reboot the same way (cold or fast startup) and compare BootPostBootTime in this check's detail with "
        "the "
        "like-boot median: the next like-type boot should post-boot faster and log no new 101-110 event.";
    findings.push_back(finding(f));
  }

  const Json& latest = s["latest"];
  // `latest` is null when no boot event was read, so the object test must come before the flag is
  // looked up.
  if (latest.is_object() && latest["degraded"].get<bool>()) {
    std::string problem = "Windows marked the last boot as degraded (BootIsDegradation)";
    if (latest["post_boot_ms"].is_number_integer()) {
      problem += ": post-boot took " + seconds_text(latest["post_boot_ms"].get<std::int64_t>()) + " s";
      // Compares with the median of the previous boots, since one that included the latest boot
      // would be pulled towards it. When `like_boots` is an object its type was known, so its
      // label is a string. Values of 41200 and 25000 give 41.2 s against 25.0 s.
      const Json& like = s["like_boots"];
      if (like.is_object() && like["previous_median_ms"].is_number_integer())
        problem += " against a " + seconds_text(like["previous_median_ms"].get<std::int64_t>()) +
                   " s median over the previous " +
                   std::to_string(like["previous_count"].get<std::size_t>()) + " " +
                   like["boot_type_label"].get<std::string>() + " boot(s)";
    }
    problem += ".";
    FindingRequest f;
    f.check_id = "boot";
    f.slug = "latest_degraded";
    f.problem = std::move(problem);
    f.evidence = {"BootPostBootTime = " + ms_text(latest["post_boot_ms"]) +
                  " ms, MainPathBootTime = " + ms_text(latest["main_path_ms"]) +
                  " ms, BootNumStartupApps = " + ms_text(latest["startup_apps"]) + ", boot type: " +
                  (latest["boot_type_label"].is_string() ? latest["boot_type_label"].get<std::string>()
                                                         : std::string("unknown"))};
    f.probable_cause =
        "A new or updated startup app, driver or service, or a Windows update finishing its post-boot work.";
    f.severity = "warning";
    f.confidence = 0.7;
    f.repair_steps = {"Check Task Manager > Startup apps for anything added recently.",
                      "Reboot once more the same way; a single degraded boot after an update is normal."};
    f.verification =
        "The next like-type boot's BootPostBootTime returns to the previous median and BootIsDegradation "
        "is false.";
    findings.push_back(finding(f));
  }

  const Json& fw = s["post"]["fw_post_ms"];
  const Json& post = s["post"]["post_ms"];
  // The type test screens out the null of an unread value before the number is fetched. A time
  // exactly at the limit raises no finding.
  if (fw.is_number_unsigned() && fw.get<std::uint64_t>() > static_cast<std::uint64_t>(FW_POST_INFO_MS)) {
    const auto ms = fw.get<std::uint64_t>();
    FindingRequest f;
    f.check_id = "boot";
    f.slug = "fw_post_slow";
    f.problem = "Firmware POST took " + seconds_text(static_cast<std::int64_t>(ms)) +
                " s before Windows started (FwPOSTTime, the figure Task Manager shows as 'Last BIOS time'). "
                "Informational: this is time spent in the BIOS, not in Windows.";
    std::string evidence = "FwPOSTTime = " + std::to_string(ms) + " ms";
    if (post.is_number_unsigned())
      evidence += ", POSTTime = " + std::to_string(post.get<std::uint64_t>()) + " ms";
    f.evidence = {std::move(evidence)};
    f.probable_cause =
        "Memory training on large or fast memory kits, a long device enumeration (many drives, USB devices "
        "or "
        "add-in cards), or the firmware's Fast Boot switched off. Board makers' published POST measurements "
        "put a "
        "full memory training at tens of seconds and a Fast Boot POST at a few seconds; Windows records the "
        "firmware's "
        "share as FwPOSTTime.";
    f.severity = "info";
    f.confidence = 0.6;
    f.repair_steps = {
        "In the BIOS, enable Fast Boot and memory context restore (MRC fast boot) where the board offers "
        "them.",
        "Check the board vendor for a BIOS update."};
    f.verification =
        "Reboot and compare 'Last BIOS time' in Task Manager > Startup apps (FwPOSTTime here) with the "
        "previous value.";
    findings.push_back(finding(f));
  }

  // An ok result without findings would read as a healthy boot although its duration was not
  // measured. A slow firmware POST is the one finding possible without the performance channel,
  // and it keeps the result ok.
  if (!perf_ok && findings.empty()) {
    // Holds at most two entries, which is what the three wordings below cover; a further source
    // would need its own wording. With both present the tail reads, for example, "firmware POST
    // 9000 ms and the boot type were read".
    std::vector<std::string> read;
    if (fw.is_number_unsigned())
      read.push_back("firmware POST " + std::to_string(fw.get<std::uint64_t>()) + " ms");
    if (!s["kernel_boots"].empty()) read.push_back("the boot type");
    std::string tail;
    if (read.empty()) {
      tail = "nothing else was read";
    } else if (read.size() == 1) {
      tail = read[0] + " was read";
    } else {
      tail = read[0] + " and " + read[1] + " were read";
    }
    return unavailable(id,
                       "boot time not measured: Diagnostics-Performance Event 100 not readable (" +
                           reason_of("diagnostics_performance") +
                           "); on an unelevated run this needs the elevated pass; " + tail,
                       s);
  }
  return ok(id, std::move(findings), std::move(s));
}

}  // namespace tavrin::diag

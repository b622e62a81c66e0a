// The stand-in wevtutil.exe: "qe <channel> /c:<n> /rd:true /f:xml|/f:text
// /q:<xpath>" against the machine's event store (the profile's "events"
// section, a log replaced by the "events" state file). It answers the XPath
// shapes the program asks (a provider alone or with one event id, one event
// id or several joined by "or", an id range within a time difference, or no
// query: the whole channel), newest first, each event printed as Windows
// prints it: one namespaced Event element per event with no root, or the
// text form's "Event[<n>]:" block with the event's data as its description. An unelevated caller is
// refused the logs the profile marks restricted ("Access is denied.", exit
// 5); an unknown channel or query gets the tool's own error and exit code.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

using nlohmann::json;

constexpr int kChannelNotFound = 15007;  // ERROR_EVT_CHANNEL_NOT_FOUND
constexpr int kInvalidQuery = 15001;     // ERROR_EVT_INVALID_QUERY
constexpr int kInvalidParameter = 87;

int fail(Invocation& inv, int code, const std::string& why) {
  inv.err = "Failed to read events. " + why + "\r\n";
  return code;
}

// What a query selects.
struct Query {
  std::optional<std::string> provider;
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::vector<std::int64_t> any_of;  // further ids besides low..high ("or")
  std::optional<std::int64_t> within_ms;
};

bool take(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::optional<std::int64_t> take_number(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || n > 15) return std::nullopt;
  const std::int64_t v = std::stoll(std::string(s.substr(0, n)));
  s.remove_prefix(n);
  return v;
}

std::optional<Query> parse_query(std::string_view s) {
  Query q;
  if (!take(s, "*[System[")) return std::nullopt;
  if (take(s, "Provider[@Name='")) {
    const auto end = s.find('\'');
    if (end == std::string_view::npos) return std::nullopt;
    q.provider = std::string(s.substr(0, end));
    s.remove_prefix(end + 1);
    if (take(s, "]]]")) {  // the provider alone
      q.high = INT64_MAX;
      return s.empty() ? std::optional<Query>(q) : std::nullopt;
    }
    if (!take(s, "] and ")) return std::nullopt;
  }
  if (take(s, "(EventID=")) {
    auto id = take_number(s);
    if (!id) return std::nullopt;
    q.low = q.high = *id;
    while (take(s, " or EventID=")) {
      auto more = take_number(s);
      if (!more) return std::nullopt;
      q.any_of.push_back(*more);
    }
    if (!take(s, ")]]")) return std::nullopt;
  } else if (take(s, "(EventID>=")) {
    auto low = take_number(s);
    if (!low || !take(s, ") and (EventID<=")) return std::nullopt;
    auto high = take_number(s);
    if (!high || !take(s, ") and TimeCreated[timediff(@SystemTime) <= ")) return std::nullopt;
    auto ms = take_number(s);
    if (!ms || !take(s, "]]]")) return std::nullopt;
    q.low = *low;
    q.high = *high;
    q.within_ms = *ms;
  } else {
    return std::nullopt;
  }
  return s.empty() ? std::optional<Query>(q) : std::nullopt;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "YYYY-MM-DDTHH:MM:SS.fffffffZ" of UNIX nanoseconds.
std::string system_time(std::int64_t ns) {
  std::time_t s = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>((ns % 1000000000) / 100));
  return buf;
}

// UNIX nanoseconds of a "YYYY-MM-DDTHH:MM:SS[.f]Z" text (the form the store keeps).
std::optional<std::int64_t> parse_time(const std::string& t) {
  std::tm tm{};
  int fraction_at = 0;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &fraction_at) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::int64_t ns = static_cast<std::int64_t>(timegm(&tm)) * 1000000000;
  std::int64_t scale = 100000000;
  for (std::size_t i = static_cast<std::size_t>(fraction_at) + 1;
       fraction_at > 0 && t[static_cast<std::size_t>(fraction_at)] == '.' && i < t.size() && t[i] >= '0' &&
       t[i] <= '9';
       ++i, scale /= 10)
    ns += (t[i] - '0') * scale;
  return ns;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render(const json& e, const std::string& channel, const std::string& time, std::size_t record) {
  const std::string provider = e.value("provider", std::string());
  std::string x =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" +
      escaped(provider) + "' Guid='" +
      e.value("guid", std::string("{00000000-0000-0000-0000-000000000000}")) + "'/><EventID>" +
      std::to_string(e.value("id", 0)) +
      "</EventID><Version>0</Version><Level>4</Level><Task>0</Task><Opcode>0</Opcode>"
      "<Keywords>0x8000000000000000</Keywords><TimeCreated SystemTime='" +
      time + "'/><EventRecordID>" + std::to_string(record) +
      "</EventRecordID><Correlation/><Execution ProcessID='4' ThreadID='8'/><Channel>" + escaped(channel) +
      "</Channel><Computer>DESKTOP-SIM</Computer><Security/></System><EventData>";
  const json data = e.value("data", json::object());
  for (auto it = data.begin(); it != data.end(); ++it)
    x += "<Data Name='" + escaped(it.key()) + "'>" +
         escaped(it.value().is_string() ? it.value().get<std::string>() : it.value().dump()) + "</Data>";
  return x + "</EventData></Event>";
}

// The text form: the event's header lines, then its data items as the
// description, one a line.
std::string render_text(const json& e, const std::string& channel, const std::string& time,
                        std::size_t index) {
  std::string t = "Event[" + std::to_string(index) + "]:\r\n  Log Name: " + channel +
                  "\r\n  Source: " + e.value("provider", std::string()) +
                  "\r\n  Date: " + time.substr(0, 23) +
                  "\r\n  Event ID: " + std::to_string(e.value("id", 0)) +
                  "\r\n  Task: N/A\r\n  Level: Error\r\n  Opcode: Info\r\n  Keyword: Classic\r\n  User: N/A"
                  "\r\n  User Name: N/A\r\n  Computer: DESKTOP-SIM\r\n  Description: \r\n";
  const json data = e.value("data", json::object());
  for (auto it = data.begin(); it != data.end(); ++it)
    t += (it.value().is_string() ? it.value().get<std::string>() : it.value().dump()) + "\r\n";
  return t + "\r\n";
}

json logs_of(const SimContext& ctx) {
  json logs = json::object();
  const json& section = ctx.section("events");
  if (section.is_object() && section.contains("logs") && section["logs"].is_object()) logs = section["logs"];
  const json state = ctx.state("events").read();
  if (state.is_object() && state.contains("logs") && state["logs"].is_object())
    for (auto it = state["logs"].begin(); it != state["logs"].end(); ++it) logs[it.key()] = it.value();
  return logs;
}

bool restricted(const SimContext& ctx, const std::string& channel) {
  const json& section = ctx.section("events");
  if (!section.is_object() || !section.contains("restricted")) return false;
  for (const json& c : section["restricted"])
    if (c.is_string() && lower(c.get<std::string>()) == lower(channel)) return true;
  return false;
}

}  // namespace

int wevtutil(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() < 2 || lower(a[0]) != "qe") return unknown_command(inv);
  const std::string channel = a[1];
  std::size_t count = SIZE_MAX;
  bool newest_first = false;
  std::optional<std::string> xpath;
  bool text = false;
  for (std::size_t i = 2; i < a.size(); ++i) {
    const std::string arg = a[i];
    const std::string l = lower(arg);
    if (l.rfind("/c:", 0) == 0) {
      try {
        count = std::stoul(arg.substr(3));
      } catch (...) {
        return fail(inv, kInvalidParameter, "The parameter is incorrect.");
      }
    } else if (l == "/rd:true") {
      newest_first = true;
    } else if (l == "/f:xml") {
      text = false;
    } else if (l == "/f:text") {
      text = true;
    } else if (l.rfind("/q:", 0) == 0) {
      xpath = arg.substr(3);
    } else {
      return fail(inv, kInvalidParameter, "The parameter is incorrect.");
    }
  }
  const json logs = logs_of(inv.ctx);
  const json* log = nullptr;
  for (auto it = logs.begin(); it != logs.end(); ++it)
    if (lower(it.key()) == lower(channel)) log = &it.value();
  if (log == nullptr) return fail(inv, kChannelNotFound, "The specified channel could not be found.");
  if (restricted(inv.ctx, channel) && !caller_elevated(inv.ctx)) return fail(inv, 5, "Access is denied.");
  std::optional<Query> query = xpath ? parse_query(*xpath) : std::optional<Query>(Query{});
  if (!query) return fail(inv, kInvalidQuery, "The specified query is invalid.");
  if (!xpath) {
    query->low = 0;
    query->high = INT64_MAX;
  }

  const std::int64_t now = now_ns();
  struct Row {
    std::int64_t at;
    std::string time;
    const json* event;
  };
  std::vector<Row> rows;
  for (const json& e : *log) {
    if (!e.is_object()) continue;
    const std::int64_t id = e.value("id", 0);
    if ((id < query->low || id > query->high) &&
        std::find(query->any_of.begin(), query->any_of.end(), id) == query->any_of.end())
      continue;
    if (query->provider && e.value("provider", std::string()) != *query->provider) continue;
    std::int64_t at = now - static_cast<std::int64_t>(e.value("age_s", 0.0) * 1e9);
    std::string time = system_time(at);
    if (e.contains("time") && e["time"].is_string()) {
      time = e["time"].get<std::string>();
      at = parse_time(time).value_or(0);
    }
    if (query->within_ms && now - at > *query->within_ms * 1000000) continue;
    rows.push_back({at, std::move(time), &e});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& x, const Row& y) { return newest_first ? x.at > y.at : x.at < y.at; });
  std::size_t record = rows.size();
  for (std::size_t i = 0; i < rows.size() && i < count; ++i) {
    if (text) {
      inv.out += render_text(*rows[i].event, channel, rows[i].time, i);
    } else {
      inv.out += render(*rows[i].event, channel, rows[i].time, record--) + "\r\n";
    }
  }
  return 0;
}

}  // namespace tavrin::platform::sim::tools

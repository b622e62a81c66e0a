/*
 * Finds a game on the Steam store by its exact title, confirms an app id against that title and
 * downloads a cover image. Requests pass through a Transport function; classify turns the Response
 * into an Outcome with a Reason, and get_json and download_first build on that. The two answer
 * readers work on parsed JSON alone and compare titles in the form normalize_store_name gives.
 * Deadlines are absolute monotonic_s() readings handed down the calls, so several requests can
 * share one time budget. Failures of a request come back as outcomes, since the built-in transport
 * turns standard exceptions into an error Response.
 */
#include "art/game_art_remote.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "art/game_art_publish.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/locale.h"
#include "tavrin/platform/platform.h"

namespace tavrin::art::game_art_remote {

namespace {

namespace pf = platform;
using core::log_hook::Level;

void log_info(std::string message) {
  core::log_hook::emit(Level::info, "game_art_remote", std::move(message));
}

std::string single_quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// Joins ids for a message: 10 and 20 give "10, 20", and an empty list gives an empty string.
std::string join_ids(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out;
}

// The scheme as written and the host lower-cased, split as a URL library
// splits them: the part before "://", and the authority without user
// information and port.
std::pair<std::string, std::string> scheme_and_host(std::string_view url) {
  const auto sep = url.find("://");
  // Without "://" both parts are empty, and the https test in send_once then refuses the URL.
  if (sep == std::string_view::npos) return {"", ""};
  const std::string scheme(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  // The authority must be cut off before the search for '@', or an '@' in a path or query would be
  // taken for the end of user information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // The colons inside a bracketed IPv6 address are not port separators, so the host ends at the
  // bracket: "[::1]:443" gives "[::1]".
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return {scheme, core::text::lower(host)};
}

// The short name of a failure's kind.
std::string failure_name(pf::WinError e) {
  switch (e) {
    case pf::http_err::timeout:
      return "timeout";
    case pf::http_err::name_not_resolved:
      return "name_not_resolved";
    case pf::http_err::cannot_connect:
      return "connection_refused";
    case pf::http_err::connection_error:
      return "connection_reset";
    case pf::http_err::secure_failure:
      return "tls_failure";
    case pf::http_err::invalid_server_response:
      return "invalid_response";
    case pf::http_err::invalid_url:
      return "invalid_url";
    default:
      // An unlisted code keeps its number in the name, so the log line still tells which failure
      // it was.
      return "winhttp_error_" + std::to_string(e);
  }
}

// Sets both the stop tag and the error text. classify looks at the tag before the plain error, so
// the tag decides the outcome.
Response stopped(std::string_view tag, std::string error) {
  Response r;
  r.local_stop = std::string(tag);
  r.error = std::move(error);
  return r;
}

// Sends one GET and reports how it ended. `allowed` must already be lower-case, because the host
// is lower-cased before the comparison; make_transport sees to that. `deadline` is a monotonic_s()
// reading, not a duration, and reaching it exactly counts as passed.
Response send_once(const std::vector<std::string>& allowed, const std::string& agent, const std::string& url,
                   std::uint64_t max_bytes, double deadline) {
  if (monotonic_s() >= deadline)
    return stopped(STOP_DEADLINE_BEFORE_SEND, "the attempt deadline passed before the request");
  const auto [scheme, host] = scheme_and_host(url);
  const bool host_ok = std::find(allowed.begin(), allowed.end(), host) != allowed.end();
  // The host is taken from the URL by two parsers, and both must agree. Otherwise the name checked
  // against the list could differ from the one the platform reads.
  const pf::ParsedHttpAddress parsed = pf::parse_http_address(url);
  if (scheme != "https" || !host_ok || parsed.error != pf::HttpAddressError::none ||
      parsed.address.host != host)
    return stopped(STOP_HOST_NOT_ALLOWED, "refusing a request to " + scheme + "://" + host);

  Response out;
  // The body callback can only answer whether to go on, so these flags keep the cause of a stop
  // until send has returned.
  bool success_status = false;
  bool deadline_hit = false;
  bool limit_hit = false;
  pf::HttpRequest q;
  q.method = "GET";
  q.url = url;
  q.user_agent = agent;
  // Asks for an uncompressed body, so the bytes counted against max_bytes are those of the content
  // itself.
  q.headers = {{"Accept-Encoding", "identity"}};
  // A redirect is not followed; its 3xx status reaches classify, which answers refused.
  q.follow_redirects = false;
  q.allow_http = false;
  q.allowed_hosts = allowed;
  q.use_system_proxy = true;
  const auto socket_ms = static_cast<std::int32_t>(SOCKET_TIMEOUT_S * 1000);
  q.resolve_timeout_ms = 0;
  q.connect_timeout_ms = socket_ms;
  q.send_timeout_ms = socket_ms;
  q.receive_timeout_ms = socket_ms;
  q.read_size = READ_PIECE_BYTES;
  // The body callback relies on success_status being set here from the head.
  q.on_head = [&](const pf::HttpHead& head) {
    out.status = head.status;
    out.headers = head.headers;
    success_status = head.status >= 200 && head.status <= 299;
    return true;
  };
  q.on_body = [&](std::string_view piece) {
    if (!success_status) {
      // An error status: its body up to the ceiling, no more.
      const std::uint64_t room = max_bytes > out.body.size() ? max_bytes - out.body.size() : 0;
      // With a ceiling of 100, 90 bytes held and a piece of 30, room is 10: ten bytes are kept and
      // the false result ends the reading. A piece that exactly fills the room is kept whole and
      // reading goes on. Neither flag is set on this path.
      out.body.append(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()))));
      return piece.size() <= room;
    }
    // The clock is read once for each arriving piece, so a slow but steady answer cannot outlast
    // the deadline by more than the wait for its next piece. That wait is bounded by the receive
    // timeout instead.
    if (monotonic_s() >= deadline) {
      deadline_hit = true;
      return false;
    }
    // The piece is added before the test, so the body may exceed the ceiling by up to one piece
    // for a moment. A body of exactly max_bytes passes; one byte more sets the flag.
    out.body.append(piece);
    if (out.body.size() > max_bytes) {
      limit_hit = true;
      return false;
    }
    return true;
  };
  const pf::HttpResult res = pf::http().send(q);

  // The platform applies the host list and the https rule as well, and its refusal gets the same
  // stop tag as the check made before sending.
  if (res.outcome == pf::HttpOutcome::host_not_allowed || res.outcome == pf::HttpOutcome::scheme_not_allowed)
    return stopped(STOP_HOST_NOT_ALLOWED, "refusing a request to " + scheme + "://" + host);
  if (!res.ok()) {
    const std::string why = res.outcome == pf::HttpOutcome::transport
                                ? failure_name(res.error)
                                : std::string(pf::outcome_name(res.outcome));
    log_info("game art fetch failed for " + host + ": " + why);
    // A fresh Response drops any status, headers or partial body gathered before the failure.
    Response failed;
    failed.error = why;
    return failed;
  }
  if (deadline_hit) {
    // A cut-off body is dropped so that no caller can mistake it for a complete one; status and
    // headers stay.
    out.body.clear();
    out.local_stop = std::string(STOP_DEADLINE_WHILE_READING);
    out.error = "the deadline passed while reading";
    return out;
  }
  if (limit_hit) {
    out.body.clear();
    // The size ceiling is marked by local_limit, not by a stop tag, and classify turns it into
    // refused, where a deadline becomes local_stop.
    out.local_limit = true;
    out.error = "the response exceeded " + std::to_string(max_bytes) + " bytes";
    return out;
  }
  // The final URL is filled for a 2xx answer only, with the requested URL standing in when the
  // platform reports none.
  if (success_status) out.final_url = res.head.final_url.empty() ? url : res.head.final_url;
  return out;
}

// An integer JSON value that fits a signed 64-bit number.
std::optional<std::int64_t> int_of(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // The JSON library reads non-negative integers as unsigned, so the range must be tested before
  // the cast: 9223372036854775807 passes and one more gives nullopt. A float such as 5.0 was
  // already turned away above.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// The code point at `i` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the string counts as one replacement character of length 1,
  // so nothing is read past the end and the caller still moves forward.
  if (i + n > s.size()) return {0xFFFD, 1};
  char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  // Each continuation byte adds six bits: E2 84 A2 starts as 0x2, becomes 0x84 and ends as 0x2122,
  // the trademark sign.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// The code points treated as white space in titles. The zero-width space U+200B lies just outside
// the 0x2000 to 0x200A range and so remains part of a title.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The media type without parameters, trimmed and lower-cased: "Application/JSON; charset=utf-8"
// gives "application/json". An absent header and an empty one both give an empty string, so a
// caller that must tell them apart asks header_opt.
std::string content_type_of(const Response& r) {
  const std::optional<std::string> ct = r.header_opt("Content-Type");
  if (!ct) return {};
  return core::text::lower(core::text::trim(ct->substr(0, ct->find(';'))));
}

}  // namespace

std::pair<std::string, std::string> url_scheme_and_host(std::string_view url) { return scheme_and_host(url); }
std::optional<std::int64_t> json_integer(const Json& v) { return int_of(v); }

std::string search_url_base() { return "https://" + std::string(STORE_HOST) + "/api/storesearch/"; }
std::string details_url_base() { return "https://" + std::string(STORE_HOST) + "/api/appdetails"; }
std::vector<std::string> allowed_hosts() { return {std::string(STORE_HOST), std::string(IMAGE_HOST)}; }

std::string_view outcome_tag(Outcome o) {
  switch (o) {
    case Outcome::ok:
      return "ok";
    case Outcome::no_match:
      return "no_match";
    case Outcome::missing:
      return "missing";
    case Outcome::rate_limited:
      return "rate_limited";
    case Outcome::unavailable:
      return "unavailable";
    case Outcome::server_error:
      return "server_error";
    case Outcome::refused:
      return "refused";
    case Outcome::cancelled:
      return "cancelled";
    case Outcome::local_stop:
      return "local_stop";
  }
  // Reached only by a value that is none of the enumerators above.
  return "refused";
}

bool is_stop_tag(std::string_view t) {
  return t == STOP_DEADLINE_BEFORE_SEND || t == STOP_DEADLINE_WHILE_READING || t == STOP_HOST_NOT_ALLOWED ||
         t == STOP_BYTES_WHILE_READING;
}
// The stops made before a request leaves. The two tags for stops while reading are left out
// because their request did go out; request_was_sent depends on this split.
bool is_nothing_sent_stop(std::string_view t) {
  return t == STOP_DEADLINE_BEFORE_SEND || t == STOP_HOST_NOT_ALLOWED;
}

// Header names are compared without regard to case, and the first match wins when a header is
// repeated.
std::optional<std::string> Response::header_opt(std::string_view name) const {
  for (const pf::HttpHeader& h : headers)
    if (core::text::lower(h.name) == core::text::lower(name)) return h.value;
  return std::nullopt;
}
std::string Response::header(std::string_view name, std::string_view fallback) const {
  return header_opt(name).value_or(std::string(fallback));
}

// Seconds on the platform's monotonic clock. The value has meaning only against other readings of
// it, so a deadline must be built as monotonic_s() plus a budget, not from the time of day.
double monotonic_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

Transport make_transport(std::vector<std::string> allowed, std::string user_agent) {
  // Hosts are lower-cased once here because send_once compares them with a lower-cased host;
  // "Example.COM" in the list would otherwise match nothing.
  for (std::string& h : allowed) h = core::text::lower(h);
  return [allowed = std::move(allowed), agent = std::move(user_agent)](
             const std::string& url, std::uint64_t max_bytes, double deadline) -> Response {
    // A standard exception becomes an error Response, which classify reports as unavailable, so
    // callers need no handler of their own for it.
    try {
      return send_once(allowed, agent, url, max_bytes, deadline);
    } catch (const std::exception& e) {
      Response r;
      r.error = std::string("client_error: ") + e.what();
      return r;
    }
  };
}

const Transport& default_transport() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold it.
  static const Transport t = make_transport();
  return t;
}

// Answers false only for a cancellation or a stop known to come before sending. A transport error
// counts as sent, even a failed connection, because the Response does not show how far it got.
bool request_was_sent(const Response& r) {
  if (r.cancelled) return false;
  if (r.local_stop && is_nothing_sent_stop(*r.local_stop)) return false;
  return true;
}

std::string stop_reason(std::string_view tag, Storefront store) {
  const std::string name(store.name);
  if (tag == STOP_DEADLINE_BEFORE_SEND)
    return "Tavrin's own attempt deadline passed before this request was sent";
  if (tag == STOP_DEADLINE_WHILE_READING)
    return "Tavrin's own attempt deadline passed while " + name + "'s answer was still arriving";
  if (tag == STOP_HOST_NOT_ALLOWED)
    return "Tavrin refused to send a request that was not addressed to " + name;
  if (tag == STOP_BYTES_WHILE_READING)
    return "Tavrin's own size ceiling was reached while " + name + "'s answer was still arriving";
  return "Tavrin stopped this request itself";
}

// Local causes are tested before the server's status, and the order matters. A stopped or
// oversized response also carries an error, so testing the plain error first would report
// unavailable and lose the tag.
Classified classify(const Response& r, Storefront store) {
  const std::string name(store.name);
  const std::string status = std::to_string(r.status);
  if (r.cancelled) return {Outcome::cancelled, Reason("the request was cancelled before it was sent")};
  if (r.error && r.local_limit)
    return {Outcome::refused, Reason(STOP_BYTES_WHILE_READING, stop_reason(STOP_BYTES_WHILE_READING, store))};
  if (r.local_stop && !r.local_stop->empty())
    return {Outcome::local_stop, Reason(*r.local_stop, stop_reason(*r.local_stop, store))};
  if (r.error) return {Outcome::unavailable, Reason("no complete answer arrived from " + name)};
  // Only 200 is a success here. Other 2xx answers such as 204 fall through to refused, although
  // send_once reads their bodies as successes.
  if (r.status == 200) return {Outcome::ok, Reason("ok")};
  if (r.status == 404) return {Outcome::missing, Reason(name + " has no such image")};
  if (r.status == 429) return {Outcome::rate_limited, Reason(name + " asked Tavrin to slow down")};
  if (r.status >= 500 && r.status <= 599)
    return {Outcome::server_error,
            Reason(name + " answered with status " + status + " and could not serve the request")};
  return {Outcome::refused, Reason(name + " answered with status " + status)};
}

// Reads Retry-After as whole seconds from 0 to 86400. The HTTP date form is not read and gives
// nullopt, as does a value above the limit, which is not clamped: 86400 is returned, 86401 is not.
std::optional<std::int64_t> retry_after_seconds(const Response& r) {
  const std::optional<std::string> v = r.header_opt("Retry-After");
  if (!v) return std::nullopt;
  std::string_view t = core::text::trim_view(*v);
  bool negative = false;
  // The sign is taken off so that only digits remain to be checked: "+5" gives 5, "-0" gives 0 and
  // "-5" gives nullopt.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // At most 18 digits are let through, and the largest such number fits in 64 signed bits, so the
  // conversion below cannot throw for range.
  if (t.empty() || t.size() > 18 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::int64_t n = std::stoll(std::string(t));
  if (negative && n != 0) return std::nullopt;
  if (n > 86400) return std::nullopt;
  return n;
}

// A value that is not a string becomes an empty title. That cannot match, as search_app and
// validate_candidate give up on an empty wanted name before they send anything.
std::string normalize_store_value(const Json& name) {
  return name.is_string() ? normalize_store_name(std::string_view(name.get<std::string>())) : std::string();
}

std::string normalize_store_name(std::string_view name) {
  // Repair comes first because code_point expects valid UTF-8.
  const std::string text = core::text::repair_utf8(name);
  auto nfc = pf::locale().normalize_nfc(text);
  // If composing fails, the repaired text is used as it is, so the title can still be compared.
  const std::string composed = nfc.ok() ? nfc.value : text;
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t i = 0; i < composed.size();) {
    const auto [cp, n] = code_point(composed, i);
    if (cp == 0x2122 || cp == 0xAE || cp == 0xA9) {
      i += n;
      continue;
    }
    if (unicode_space(cp)) {
      // The space is only noted here and written before the next kept character. Leading space
      // finds `collapsed` empty and is not noted, and trailing space has no character after it, so
      // neither reaches the result.
      pending_space = !collapsed.empty();
      i += n;
      continue;
    }
    if (pending_space) collapsed.push_back(' ');
    pending_space = false;
    collapsed.append(composed, i, n);
    i += n;
  }
  return core::text::casefold(collapsed).value_or(core::text::lower(collapsed));
}

// Encodes a query value byte by byte: "A&B é" becomes "A%26B+%C3%A9". A literal plus sign becomes
// "%2B", so it stays distinct from an encoded space.
std::string form_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    // The cast keeps bytes above 0x7F positive; where char is signed, the shift below would
    // otherwise give a negative index into `hex`.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// Fetches and parses one JSON answer. `doc` is set exactly when the outcome is ok, which is why
// callers test the outcome before they dereference it.
JsonAnswer get_json(const std::string& url, const Transport& transport, double deadline, Storefront store) {
  const std::string name(store.name);
  const Response resp = transport(url, MAX_JSON_BYTES, deadline);
  const Classified c = classify(resp, store);
  // A 404 is changed to refused here, because missing is the outcome that tells callers an image
  // does not exist.
  if (c.outcome == Outcome::missing)
    return {std::nullopt, Outcome::refused,
            Reason("this request was answered with 404, which says nothing about any cover image")};
  if (c.outcome != Outcome::ok) return {std::nullopt, c.outcome, c.reason};
  const std::string type = content_type_of(resp);
  // An absent Content-Type is accepted and left to the parser; a header that is present must name
  // JSON, and an empty one is refused.
  if (resp.header_opt("Content-Type") && type != "application/json")
    return {std::nullopt, Outcome::refused, Reason(name + " sent " + type + " where JSON was expected")};
  // Checked again because a transport passed in by a caller need not have kept to the ceiling it
  // was given.
  if (resp.body.size() > MAX_JSON_BYTES)
    return {std::nullopt, Outcome::refused,
            Reason(STOP_BYTES_WHILE_READING, stop_reason(STOP_BYTES_WHILE_READING, store))};
  Json doc;
  core::JsonReadOptions opts;
  opts.max_bytes = MAX_JSON_BYTES;
  opts.allow_duplicate_keys = true;
  if (!core::parse_json(resp.body, doc, opts).ok)
    return {std::nullopt, Outcome::refused, Reason(name + " sent something that is not valid JSON")};
  return {std::move(doc), Outcome::ok, Reason("ok")};
}

// Picks the single result whose normalized title equals `want`, which must itself come from
// normalize_store_name. Refused means the answer was malformed; no_match means it was readable but
// settled nothing. The whole list is checked even after a match, so one malformed item refuses the
// entire answer.
SearchAnswer read_search_answer(const Json& doc, const std::string& want) {
  const auto refuse = [](std::string why) {
    return SearchAnswer{std::nullopt, Outcome::refused, Reason(why)};
  };
  if (!doc.is_object()) return refuse("the search answer was not an object");
  const auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return refuse("the search answer carried no result list");
  const auto total_it = doc.find("total");
  const std::optional<std::int64_t> total = total_it == doc.end() ? std::nullopt : int_of(*total_it);
  if (!total || *total < 0) return refuse("the search answer did not state how many results exist");
  // With a total of 12 and 10 items sent, a second game of the same name could be among the two
  // unseen, so even an exact match would prove nothing. A total below the item count is let
  // through.
  if (static_cast<std::uint64_t>(*total) > items->size())
    return {std::nullopt, Outcome::no_match,
            Reason(FINDING_PARTIAL_RESULTS,
                   "Steam reported more matches than it sent, so no single title could be confirmed")};
  std::vector<std::int64_t> exact;
  std::string exact_title;
  for (const Json& item : *items) {
    if (!item.is_object()) return refuse("one search result was not an object");
    const auto id_it = item.find("id");
    const std::optional<std::int64_t> id = id_it == item.end() ? std::nullopt : int_of(*id_it);
    if (!id || *id <= 0) return refuse("one search result carried no usable app id");
    const auto name_it = item.find("name");
    if (name_it == item.end() || !name_it->is_string() ||
        core::text::trim(name_it->get<std::string>()).empty())
      return refuse("one search result carried no title");
    if (normalize_store_value(*name_it) == want) {
      exact.push_back(*id);
      // Holds the title of the latest match; it is used only when there is exactly one.
      exact_title = name_it->get<std::string>();
    }
  }
  if (exact.empty())
    return {std::nullopt, Outcome::no_match,
            Reason(FINDING_NO_EXACT_TITLE, "no Steam title matches this name exactly")};
  // Entries are counted, not distinct ids, so the same id listed twice is also ambiguous.
  if (exact.size() > 1)
    return {std::nullopt, Outcome::no_match,
            Reason(FINDING_AMBIGUOUS_TITLE, std::to_string(exact.size()) +
                                                " Steam titles share this exact name (" + join_ids(exact) +
                                                "), so Tavrin will not guess")};
  return {exact[0], Outcome::ok, Reason("exactly one Steam title is named " + single_quote(exact_title))};
}

SearchAnswer search_app(std::string_view name, const Transport* transport, std::optional<double> deadline) {
  const Transport& t = transport ? *transport : default_transport();
  // Without a deadline from the caller, this request gets a full budget of its own, counted from
  // now.
  const double until = deadline.value_or(monotonic_s() + REQUEST_DEADLINE_S);
  const std::string want = normalize_store_name(name);
  // A name made only of spaces or trademark signs normalizes to nothing, and no request is sent
  // for it.
  if (want.empty())
    return {std::nullopt, Outcome::no_match, Reason(FINDING_NO_NAME, "no usable game name to search for")};
  // The store is asked for the name as given, with only its UTF-8 repaired; the normalized form
  // serves for comparison alone.
  const std::string url =
      search_url_base() + "?term=" + form_encode(core::text::repair_utf8(name)) + "&l=english&cc=US";
  const JsonAnswer a = get_json(url, t, until);
  if (a.outcome != Outcome::ok) return {std::nullopt, a.outcome, a.reason};
  return read_search_answer(*a.doc, want);
}

// Confirms that the answer describes `appid`, that it is a game and that its title equals the
// normalized `want`. As in the search, a malformed answer is refused, while a readable one that
// does not confirm the game is no_match.
Confirmation read_details_answer(const Json& doc, std::int64_t appid, const std::string& want) {
  const auto refuse = [](std::string why) { return Confirmation{false, Outcome::refused, Reason(why)}; };
  if (!doc.is_object()) return refuse("the app details answer was not an object");
  // The answer is an object keyed by the id in decimal, so id 10 is looked up under "10".
  const auto entry = doc.find(std::to_string(appid));
  if (entry == doc.end() || !entry->is_object())
    return {false, Outcome::no_match,
            Reason(FINDING_NO_DETAILS, "Steam returned no details for that app id")};
  const auto success = entry->find("success");
  if (success == entry->end() || !success->is_boolean() || !success->get<bool>())
    return {false, Outcome::no_match,
            Reason(FINDING_NO_DETAILS, "Steam reported no usable details for that app id")};
  const auto data = entry->find("data");
  if (data == entry->end() || !data->is_object()) return refuse("the app details answer carried no data");
  const auto sid = data->find("steam_appid");
  // An id that is absent, a string or a float has no integer value and so differs from `appid`,
  // which refuses the answer.
  if (sid == data->end() || int_of(*sid) != appid)
    return refuse("Steam described a different app id than the one asked for");
  const auto type = data->find("type");
  if (type == data->end() || !type->is_string() || type->get<std::string>() != "game") {
    // The text shown for the type is "None" when the field is absent, the string itself when it is
    // one, and otherwise the value as JSON.
    const std::string shown = type == data->end() ? "None"
                              : type->is_string() ? type->get<std::string>()
                                                  : core::dump_json(*type).text;
    return {false, Outcome::no_match,
            Reason(FINDING_NOT_A_GAME, "Steam lists that app id as " + single_quote(shown) + ", not a game")};
  }
  const auto title = data->find("name");
  if (title == data->end() || !title->is_string() || normalize_store_value(*title) != want)
    return {false, Outcome::no_match,
            Reason(FINDING_TITLE_MISMATCH, "the confirmed title does not match this game exactly")};
  return {true, Outcome::ok,
          Reason("Steam confirms app id " + std::to_string(appid) + " is the game " +
                 single_quote(title->get<std::string>()))};
}

// Checks a proposed app id against the store. The id and the name are both tested before any
// request, so unusable input costs no network traffic.
Confirmation validate_candidate(const Json& appid, std::string_view name, const Transport* transport,
                                std::optional<double> deadline) {
  const Transport& t = transport ? *transport : default_transport();
  const double until = deadline.value_or(monotonic_s() + REQUEST_DEADLINE_S);
  const std::optional<std::int64_t> id = int_of(appid);
  if (!id) return {false, Outcome::refused, Reason("the candidate app id is not an integer")};
  if (*id <= 0) return {false, Outcome::refused, Reason("the candidate app id is not a positive integer")};
  const std::string want = normalize_store_name(name);
  if (want.empty())
    return {false, Outcome::no_match,
            Reason(FINDING_NO_NAME_TO_CONFIRM, "no usable game name to confirm against")};
  const std::string url = details_url_base() + "?appids=" + std::to_string(*id) + "&l=english&cc=US";
  const JsonAnswer a = get_json(url, t, until);
  if (a.outcome != Outcome::ok) return {false, a.outcome, a.reason};
  return read_details_answer(*a.doc, *id, want);
}

// Gives the image addresses for a positive id, or nullopt. For id 10 the paths are
// "/steam/apps/10/library_600x900.jpg" and then "/steam/apps/10/header.jpg". The order is a
// preference, since download_first returns the first image that passes.
std::optional<std::vector<std::pair<std::string, std::string>>> cover_urls(const Json& appid) {
  const std::optional<std::int64_t> id = int_of(appid);
  if (!id || *id <= 0) return std::nullopt;
  const std::string base = "https://" + std::string(IMAGE_HOST) + "/steam/apps/" + std::to_string(*id) + "/";
  return std::vector<std::pair<std::string, std::string>>{{base + "library_600x900.jpg", "capsule"},
                                                          {base + "header.jpg", "header"}};
}

// Tries the candidates in order and returns the first acceptable image. `check` answers an empty
// string to accept a body and a reason to refuse it. `cancelled` and `check` may be empty
// functions, but `done` must be callable, as it is called without a test on success.
CoverDownload download_first(const std::vector<CoverCandidate>& urls, const Transport& transport,
                             double deadline, const std::function<bool()>& cancelled, Storefront store,
                             const std::function<std::string(std::string_view)>& check,
                             const std::function<std::string(const CoverCandidate&)>& done) {
  const std::string name(store.name);
  CoverDownload out;
  // This is also the answer when the list of candidates is empty.
  out.outcome = Outcome::missing;
  out.reason = Reason("no cover image was available");
  for (const CoverCandidate& c : urls) {
    // Cancellation is asked about between candidates only; a transfer under way runs to its own
    // end.
    if (cancelled && cancelled())
      return {std::nullopt, std::nullopt, Outcome::cancelled, "the download was cancelled"};
    if (monotonic_s() >= deadline)
      return {std::nullopt, std::nullopt, Outcome::local_stop,
              Reason(STOP_DEADLINE_BEFORE_SEND, stop_reason(STOP_DEADLINE_BEFORE_SEND, store))};
    const Response resp = transport(c.url, MAX_IMAGE_BYTES, deadline);
    const Classified k = classify(resp, store);
    if (k.outcome == Outcome::ok) {
      const std::optional<std::string> type = resp.header_opt("Content-Type");
      Reason refusal;
      if (type && core::text::lower(core::text::trim(*type)).rfind("image/", 0) != 0)
        refusal = Reason(name + " sent something that is not an image");
      else if (resp.body.empty())
        refusal = Reason(name + " sent an empty image");
      else if (resp.body.size() > MAX_IMAGE_BYTES)
        refusal = Reason(STOP_BYTES_WHILE_READING, stop_reason(STOP_BYTES_WHILE_READING, store));
      else if (check)
        refusal = Reason(check(resp.body));
      // An empty refusal text means that every test passed, so each refusal must carry some text.
      if (refusal.text.empty()) return {resp.body, c.label, Outcome::ok, Reason(done(c))};
      out.outcome = Outcome::refused;
      out.reason = refusal;
      continue;
    }
    // These outcomes concern the store or the attempt and not this one image, so the next
    // candidate is not tried.
    if (k.outcome == Outcome::rate_limited || k.outcome == Outcome::unavailable ||
        k.outcome == Outcome::server_error || k.outcome == Outcome::cancelled ||
        k.outcome == Outcome::local_stop)
      return {std::nullopt, std::nullopt, k.outcome, k.reason};
    // A refusal outlasts a later 404: if the first image is refused and the second is missing, the
    // outcome stays refused while the reason is that of the second.
    if (k.outcome != Outcome::missing) out.outcome = Outcome::refused;
    out.reason = k.reason;
  }
  return out;
}

CoverDownload fetch_cover(const Json& appid, const Transport* transport, std::optional<double> deadline,
                          const std::function<bool()>& cancelled) {
  const Transport& t = transport ? *transport : default_transport();
  // Both candidates share this one deadline, so time spent on the first is lost to the second.
  const double until = deadline.value_or(monotonic_s() + ATTEMPT_DEADLINE_S);
  const auto urls = cover_urls(appid);
  if (!urls)
    return {std::nullopt, std::nullopt, Outcome::refused, Reason("app id must be a positive integer")};
  std::vector<CoverCandidate> candidates;
  for (const auto& [url, kind] : *urls) candidates.push_back({url, kind});
  return download_first(
      candidates, t, until, cancelled, STEAM,
      [](std::string_view body) {
        const game_art::Validation v = game_art::validate_image(body);
        // A failure without a reason gets a text here, because download_first would take an empty
        // string as acceptance.
        return v.ok ? std::string() : (v.reason.empty() ? std::string("the image is not valid") : v.reason);
      },
      [](const CoverCandidate& c) { return "downloaded the " + c.label + " image from Steam"; });
}

}  // namespace tavrin::art::game_art_remote

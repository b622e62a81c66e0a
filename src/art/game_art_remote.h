// The Steam store client and the storefront transport. The only component
// that talks to Steam: a game name to the store search, an integer app id to
// the app details and to the image host, nothing else. What leaves the PC is
// an HTTPS GET built here from validated pieces, addressed to one of two fixed
// hosts, with exactly two headers of the system's own (the user agent and
// "Accept-Encoding: identity"), no cookie, no credentials, no redirect
// followed. Matching accepts exactly one search result whose folded title
// equals the folded name, confirmed by the app details; everything uncertain
// is refused with a reason and a machine tag.
//
// The transport mechanism (make_transport, Response, Reason, the classifier,
// the outcome, stop and finding tags, retry_after_seconds) is shared with the
// Epic client, which only replaces the sentences. Nothing here runs on its
// own: the artwork worker schedules every call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "tavrin/platform/http.h"

namespace tavrin::art::game_art_remote {

using core::Json;

// The Steam hosts: settings of the build.
inline constexpr std::string_view STORE_HOST = "store.steampowered.com";
inline constexpr std::string_view IMAGE_HOST = "shared.akamai.steamstatic.com";

inline constexpr std::uint64_t MAX_JSON_BYTES = 524288;
inline constexpr std::uint64_t MAX_IMAGE_BYTES = 5242880;
inline constexpr double SOCKET_TIMEOUT_S = 2.0;
inline constexpr double REQUEST_DEADLINE_S = 10.0;
inline constexpr double ATTEMPT_DEADLINE_S = 25.0;
inline constexpr std::size_t READ_PIECE_BYTES = 65536;
inline constexpr std::string_view USER_AGENT = "Tavrin/1.0 (+local game library cover art)";

std::string search_url_base();   // SEARCH_URL
std::string details_url_base();  // DETAILS_URL
std::vector<std::string> allowed_hosts();

enum class Outcome {
  ok,
  no_match,
  missing,
  rate_limited,
  unavailable,
  server_error,
  refused,
  cancelled,
  local_stop
};
// "ok", "no_match", "missing", "rate_limited", "unavailable", "server_error",
// "refused", "cancelled", "local_stop".
std::string_view outcome_tag(Outcome o);

// Stop tags.
inline constexpr std::string_view STOP_DEADLINE_BEFORE_SEND = "deadline_before_send";
inline constexpr std::string_view STOP_DEADLINE_WHILE_READING = "deadline_while_reading";
inline constexpr std::string_view STOP_HOST_NOT_ALLOWED = "host_not_allowed";
inline constexpr std::string_view STOP_BYTES_WHILE_READING = "bytes_while_reading";
bool is_stop_tag(std::string_view tag);
bool is_nothing_sent_stop(std::string_view tag);

// Findings.
inline constexpr std::string_view FINDING_NO_NAME = "no_name";
inline constexpr std::string_view FINDING_NO_NAME_TO_CONFIRM = "no_name_to_confirm";
inline constexpr std::string_view FINDING_PARTIAL_RESULTS = "partial_results";
inline constexpr std::string_view FINDING_NO_EXACT_TITLE = "no_exact_title";
inline constexpr std::string_view FINDING_AMBIGUOUS_TITLE = "ambiguous_title";
inline constexpr std::string_view FINDING_NO_DETAILS = "no_details";
inline constexpr std::string_view FINDING_NOT_A_GAME = "not_a_game";
inline constexpr std::string_view FINDING_TITLE_MISMATCH = "title_mismatch";

// A reason text with its machine tag (a finding or a stop tag); readers key
// their wording and policy on the tag, never on the sentence.
struct Reason {
  std::string text;
  std::optional<std::string> finding;

  Reason() = default;
  Reason(std::string t) : text(std::move(t)) {}  // NOLINT: a plain text is a reason
  Reason(const char* t) : text(t) {}             // NOLINT
  Reason(std::string_view tag, std::string t) : text(std::move(t)), finding(std::string(tag)) {}
  bool operator==(const Reason&) const = default;
};

// One transport result: a plain value, never an open connection.
struct Response {
  int status = 0;
  std::string body;
  std::vector<platform::HttpHeader> headers;
  std::optional<std::string> error;
  std::optional<std::string> final_url;
  bool local_limit = false;
  bool cancelled = false;
  std::optional<std::string> local_stop;  // an empty tag counts as none

  // The first header named `name`, compared ignoring ASCII case.
  std::string header(std::string_view name, std::string_view fallback = "") const;
  std::optional<std::string> header_opt(std::string_view name) const;
};

// (url, max_bytes, deadline) -> Response; never throws. `deadline` is an
// absolute reading of the monotonic clock in seconds.
using Transport = std::function<Response(const std::string& url, std::uint64_t max_bytes, double deadline)>;

// The monotonic clock in seconds, the reading deadlines are compared with.
double monotonic_s();

// The host list and agent are copied in; nothing can widen the transport later.
Transport make_transport(std::vector<std::string> allowed = allowed_hosts(),
                         std::string user_agent = std::string(USER_AGENT));
// Built once, for the two Steam hosts and the Steam user agent.
const Transport& default_transport();

bool request_was_sent(const Response& r);

// The storefront a sentence names: the outcomes and tags are the same for
// every store, only the sentences say "Steam" or "Epic".
struct Storefront {
  std::string_view name;
};
inline constexpr Storefront STEAM{"Steam"};

// `_STOP_REASON`: the sentence beside a stop tag.
std::string stop_reason(std::string_view tag, Storefront store = STEAM);

struct Classified {
  Outcome outcome = Outcome::refused;
  Reason reason;
};
// `_classify`: the local branches first, never reading the body.
Classified classify(const Response& r, Storefront store = STEAM);

// Whole seconds of Retry-After in 0..86400, or nullopt (an HTTP date included).
std::optional<std::int64_t> retry_after_seconds(const Response& r);

// The scheme as written and the host lower-cased, as a URL library splits
// them; ("", "") when the text has no "://".
std::pair<std::string, std::string> url_scheme_and_host(std::string_view url);

// A JSON integer (never a boolean or a float) that fits 64 bits.
std::optional<std::int64_t> json_integer(const Json& v);

// NFC, without "™", "®" and "©", blanks collapsed and trimmed, case folded.
std::string normalize_store_name(std::string_view name);
// The same for a JSON value: anything but text folds to "".
std::string normalize_store_value(const Json& name);

// "application/x-www-form-urlencoded" of one value: UTF-8, spaces as "+".
std::string form_encode(std::string_view value);

struct JsonAnswer {
  std::optional<Json> doc;
  Outcome outcome = Outcome::refused;
  Reason reason;
};
JsonAnswer get_json(const std::string& url, const Transport& transport, double deadline,
                    Storefront store = STEAM);

struct SearchAnswer {
  std::optional<std::int64_t> appid;
  Outcome outcome = Outcome::refused;
  Reason reason;
};
SearchAnswer search_app(std::string_view name, const Transport* transport = nullptr,
                        std::optional<double> deadline = std::nullopt);
// The search answer's document read alone (steps after the exchange).
SearchAnswer read_search_answer(const Json& doc, const std::string& folded_name);

struct Confirmation {
  bool ok = false;
  Outcome outcome = Outcome::refused;
  Reason reason;
};
// `appid` is a JSON value, since callers may hold anything.
Confirmation validate_candidate(const Json& appid, std::string_view name,
                                const Transport* transport = nullptr,
                                std::optional<double> deadline = std::nullopt);
Confirmation read_details_answer(const Json& doc, std::int64_t appid, const std::string& folded_name);

// (capsule URL, "capsule"), (header URL, "header"); nullopt for an app id that
// is not a positive integer.
std::optional<std::vector<std::pair<std::string, std::string>>> cover_urls(const Json& appid);

struct CoverDownload {
  std::optional<std::string> bytes;
  std::optional<std::string> kind;  // "capsule" or "header"
  Outcome outcome = Outcome::missing;
  Reason reason;
};
// One image URL of a cover download with what it becomes ("capsule", or an
// Epic source).
struct CoverCandidate {
  std::string url;
  std::string label;
};
// The shared download loop: each URL in order, the cancellation and the
// deadline tested before each, the first usable image answered; a 429, an
// unreachable host, a 5xx, a cancellation or a local stop ends it at once.
// `check` may refuse an image (an empty reason accepts it); `done` words the
// success.
CoverDownload download_first(const std::vector<CoverCandidate>& urls, const Transport& transport,
                             double deadline, const std::function<bool()>& cancelled, Storefront store,
                             const std::function<std::string(std::string_view)>& check,
                             const std::function<std::string(const CoverCandidate&)>& done);

CoverDownload fetch_cover(const Json& appid, const Transport* transport = nullptr,
                          std::optional<double> deadline = std::nullopt,
                          const std::function<bool()>& cancelled = nullptr);

}  // namespace tavrin::art::game_art_remote

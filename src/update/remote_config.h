// The remote configuration: a small JSON document, app-config.json at the root
// of the product's web site, that steers every running copy. It carries a
// service switch that can pause every new change, a notice text and the
// newest published version. It is fetched when the runtime starts and every
// refresh interval after that, coerced into a fixed record, kept in memory for
// this run and cached in the data folder as the last good copy.
//
// The document is not signed, so nothing it says can widen what the system
// does: its defaults are the most permissive state (switch on, no notice, no
// known version), and a missing, blocked or damaged document leaves them.
// Both the document and the cache file are outside input: only the
// sanitiser's record ever leaves this module.
//
// The configuration in force is this run's last fetched record, else the
// cache file's, else the defaults. The change admission library asks
// service_active() at the final admission of every change; a fetched record
// that differs from the one in force advances the admission generation under
// the admission lock, so work admitted under the old one is refused at its
// write. No reader touches the network; no request or file write happens
// under the admission lock or this module's leaf lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::update::remote_config {

inline constexpr double DEFAULT_REFRESH_S = 600.0;
inline constexpr double MIN_REFRESH_S = 5.0;
inline constexpr double CEILING_REFRESH_S = 1800.0;  // the governor may stretch the refresh up to this
inline constexpr double FETCH_TIMEOUT_S = 10.0;
inline constexpr std::size_t MAX_BYTES = 1048576;  // the document and the cache file
inline constexpr std::size_t MAX_NOTICE_CHARS = 500;
inline constexpr const char* CACHE_FILE = "app_config_cache.json";
inline constexpr const char* LOOP_NAME = "remote_config";
inline constexpr const char* THREAD_NAME = "remote-config-refresh";
inline constexpr const char* URL_ENV = "TAVRIN_CONFIG_URL";
inline constexpr const char* REFRESH_ENV = "TAVRIN_CONFIG_REFRESH_S";
inline constexpr const char* TOO_LARGE = "Remote configuration exceeds the supported size";

// The configuration record: exactly these three keys, in this order.
struct Record {
  bool service_active = true;
  std::string notice;          // at most 500 characters
  std::string latest_version;  // "" or a loose version of at most 32 characters
  bool operator==(const Record&) const = default;
};

// {"service_active", "notice", "latest_version"}
void to_json(core::Json& j, const Record& r);

// Any parsed JSON value as a record: a non-object gives the defaults; the
// switch is the value's truth (absent: on; false, null, 0, "", [] and {}
// off); a string notice cut to 500 characters; a string version stripped and
// kept only when it matches the loose pattern within 32 characters; every
// other key dropped.
Record sanitize(const core::Json& value) noexcept;

// A document's or the cache file's bytes as a record: one leading byte-order
// mark dropped, UTF-8 and JSON required, then sanitised. Nothing, with the
// reason in `error`, when the bytes are over the cap, not UTF-8 or not JSON.
std::optional<Record> decode(std::string_view bytes, std::string* error = nullptr) noexcept;

// The address to fetch, fixed the first time it is asked: the product site's
// app-config.json. From source only, a non-empty TAVRIN_CONFIG_URL replaces it.
std::string config_url();
// The same, worked out now (config_url keeps the first answer).
std::string resolve_config_url();

// The seconds between fetches: 600; from source only, a non-empty
// TAVRIN_CONFIG_REFRESH_S that is a whole number, raised to at least 5 (any
// other value is ignored with an info line).
double refresh_interval();

// The address a fetch asks: `url` with t=<Unix seconds> appended ("&" when
// it already holds "?", else "?"); an address of another scheme as it is.
std::string cache_busted(std::string_view url, long long unix_seconds);

// One fetch: true when a document was fetched, sanitised and applied (the
// cache written after, a refused write only logged); false, with a warning
// and nothing changed, otherwise. Never throws.
bool fetch_now() noexcept;

// A copy of the record in force; never touches the network, never throws.
Record get_config() noexcept;
bool service_active() noexcept;
std::string latest_version() noexcept;
// Stored, never shown: nothing calls it.
std::string notice() noexcept;

// The cache file's path in the data folder.
std::string cache_path();

// Starts the refresh thread once per process; later calls do nothing. The
// thread fetches at once, then after each interval the cadence governor
// gives ("remote_config", a poll), or a fixed interval without the governor.
void start_refresh();

// Asks the refresh thread to end: its sleep and any fetch in flight end at
// once. Waits at most `wait_s` for it to have ended; true when it has (or
// never ran).
bool stop_refresh(double wait_s = 1.0) noexcept;

// Registers service_active as the change admission library's service answer,
// which new_mutations_allowed (and so every admission) asks.
void register_answer();

// Test seam: stops the refresh thread and forgets this run's record and that
// the thread was started.
void reset_for_testing();

}  // namespace tavrin::update::remote_config

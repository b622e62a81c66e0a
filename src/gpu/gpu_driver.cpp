/*
 * Finds the installed graphics driver, looks up the newest one its vendor publishes and builds an
 * answer with a note. driver_status_uncached reads nvidia-smi's identity and the Windows adapter
 * list, picks the vendor, then asks NVIDIA's lookup or AMD's feed, both through driver_payload,
 * which bounds time and size; other vendors get a page to check by hand. driver_status keeps one
 * answer behind a lock. open_download falls back on that answer when it was given no acceptable
 * address, and needs an opener from set_link_opener. Versions are compared as lists of numbers,
 * not as text.
 */
#include "gpu/gpu_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/base_commands.h"
#include "core/com_thread.h"
#include "core/log_hook.h"
#include "core/safe_xml.h"
#include "core/text.h"
#include "gpu/frame_cap_gate.h"
#include "gpu/gpu_driver_settings.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"

namespace tavrin::gpu::gpu_driver {

namespace {

namespace pf = tavrin::platform;
using core::log_hook::Level;

constexpr const char* kLogger = "gpu_driver";

void log(Level level, const std::string& text) { core::log_hook::emit(level, kLogger, text); }

constexpr const char* kNvidiaSource = "NVIDIA driver-lookup service";
constexpr const char* kIntelSource = "none (no public Intel source)";
constexpr const char* kPayloadFailed = "Driver metadata request failed";
constexpr const char* kPayloadLimit = "Driver metadata exceeded its size or time limit";

// driver_status_uncached fills in {latest} through replace_all, so the placeholder must match the
// key used there exactly.
constexpr const char* kUpdateNote =
    "A newer driver ({latest}) is available. A driver update: not Tavrin: sometimes adds FPS, mostly in "
    "brand-new titles, and can occasionally regress. Tavrin flags when yours is behind; you install it (one "
    "click opens the official download).";
constexpr const char* kAmdUpToDate =
    "Your AMD driver is up to date with the newest applicable release in AMD's official feed for this driver "
    "branch.";
constexpr const char* kUpToDate = "Your NVIDIA driver is up to date.";
constexpr const char* kIntelManual =
    "Intel publishes no reliable machine-readable latest-driver source, so Tavrin can't check: here's the "
    "official page to check manually.";
constexpr const char* kOtherManual =
    "Tavrin can't reliably look up the latest version for this GPU: here's the official download page to "
    "check "
    "manually.";

// Win32_VideoController, one "Name|DriverVersion|PNPDeviceID" line per controller.
constexpr core::PsScript kAdapterScript =
    "Get-CimInstance -ClassName Win32_VideoController | ForEach-Object { \"$($_.Name)|$($_.DriverVersion)|"
    "$($_.PNPDeviceID)\" }";

// Changes ASCII a to z only, whatever the locale, which is enough for the hardware ids it is used
// on.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Compares number by number from the left: 566.14 beats 560.94 at the first number, 560.94 beats
// 560.81 at the second. When one list is the start of the other, the longer one is newer.
bool newer(std::string_view latest, std::string_view installed) {
  return ver_tuple(latest) > ver_tuple(installed);
}

// Continues after the inserted value, so a value that contains the key is not expanded again. The
// key must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

struct Cache {
  // Held through a whole lookup, so callers that arrive together wait and can share one answer
  // instead of each asking the network.
  std::mutex lock;
  std::optional<std::pair<std::int64_t, DriverStatus>> entry;  // (monotonic ns, answer)
  // Separate from `lock`, so setting or copying the opener does not wait behind a running lookup.
  std::mutex opener_lock;
  LinkOpener opener;
};

Cache& cache() {
  static Cache c;
  return c;
}

// A feed without entries counts as a failed one: it becomes nullopt, which latest_amd_from reports
// as an unavailable feed, not as a missing branch.
std::optional<std::vector<AmdEntry>> fetch_amd_feed_entries() {
  try {
    std::vector<AmdEntry> entries = parse_amd_feed(driver_payload(AMD_FEED, FEED_MAX_BYTES));
    if (entries.empty()) return std::nullopt;
    return entries;
  } catch (const std::exception& e) {
    log(Level::warning, std::string("AMD feed fetch/parse failed: ") + e.what());
    return std::nullopt;
  }
}

// A failure and an answer that lists no driver look the same to the caller, two empty values; only
// the failure leaves a log line.
std::pair<std::optional<std::string>, std::optional<std::string>> latest_nvidia() {
  try {
    return parse_nvidia_lookup(driver_payload(NVIDIA_LOOKUP));
  } catch (const std::exception& e) {
    log(Level::warning, std::string("NVIDIA driver lookup failed: ") + e.what());
    return {};
  }
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const Adapter& a) {
  j = Json{{"name", a.name},
           {"vendor", a.vendor},
           {"driver_version", opt(a.driver_version)},
           {"pnp_id", a.pnp_id}};
}

void to_json(Json& j, const DriverStatus& s) {
  Json adapters = Json::array();
  for (const Adapter& a : s.adapters) adapters.push_back(a);
  j = Json{{"vendor", s.vendor},
           {"gpu", s.gpu},
           {"current", opt(s.current)},
           {"latest", opt(s.latest)},
           {"update_available", s.update_available},
           {"checkable", s.checkable},
           {"download_url", opt(s.download_url)},
           {"adapters", adapters},
           {"source", opt(s.source)},
           {"state", s.state},
           {"note", s.note}};
  // For answers without AMD detail the key is absent, not null.
  if (s.amd_detail)
    j["amd_detail"] = Json{{"applicable", s.amd_detail->applicable},
                           {"release_channel", s.amd_detail->release_channel},
                           {"reason", opt(s.amd_detail->reason)},
                           {"latest_label", opt(s.amd_detail->latest_label)}};
}

// Collects each run of digits and drops everything else: "32.0.15.6094" gives {32, 0, 15, 6094},
// and text without digits gives an empty list.
std::vector<std::uint64_t> ver_tuple(std::string_view text) {
  std::vector<std::uint64_t> out;
  // The number being read, and whether a digit has been seen (a plain pair:
  // GCC 12 takes an optional's value for uninitialized here).
  std::uint64_t run = 0;
  bool in_run = false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Sticks at the largest value instead of wrapping, so an absurdly long number cannot compare
      // as a small one. The test runs before the multiplication: `run * 10 + d` fits exactly when
      // `run` is at most (kMax - d) / 10, and a run already at kMax stays there.
      run = run > (kMax - d) / 10 ? kMax : run * 10 + d;
      in_run = true;
    } else if (in_run) {
      out.push_back(run);
      run = 0;
      in_run = false;
    }
  }
  // Text that ends in a digit has no separator to close its last number.
  if (in_run) out.push_back(run);
  return out;
}

// The hardware id decides before the name, which is consulted only when the id holds none of these
// vendor codes. VEN_1022 counts as amd here, while latest_amd_from accepts only ids with VEN_1002,
// or an empty one.
std::string vendor_from_pnp(std::string_view pnp_id, std::string_view name) {
  const std::string pnp = upper(pnp_id);
  if (pnp.find("VEN_10DE") != std::string::npos) return "nvidia";
  if (pnp.find("VEN_1002") != std::string::npos || pnp.find("VEN_1022") != std::string::npos) return "amd";
  if (pnp.find("VEN_8086") != std::string::npos) return "intel";
  const std::string n = core::text::lower(name);
  if (n.find("nvidia") != std::string::npos || n.find("geforce") != std::string::npos) return "nvidia";
  if (n.find("amd") != std::string::npos || n.find("radeon") != std::string::npos) return "amd";
  if (n.find("intel") != std::string::npos) return "intel";
  return "other";
}

std::vector<Adapter> parse_adapters(std::string_view output) {
  std::vector<Adapter> out;
  std::size_t at = 0;
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then lands one past the
    // size, which ends the loop.
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    at = end + 1;
    // Blank lines and stray output have no bar and are not taken for adapters.
    if (line.find('|') == std::string_view::npos) continue;
    std::string_view fields[3];
    std::string_view rest = line;
    for (int i = 0; i < 3; ++i) {
      // Only the first two bars split, and the third field takes whatever remains. A line such as
      // "Card|1.2" is accepted and leaves the id empty, so the vendor then comes from the name.
      const std::size_t bar = i < 2 ? rest.find('|') : std::string_view::npos;
      fields[i] = rest.substr(0, bar);
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      if (bar == std::string_view::npos) break;
    }
    Adapter a;
    a.name = core::text::trim(fields[0]);
    const std::string version = core::text::trim(fields[1]);
    if (!version.empty()) a.driver_version = version;
    a.pnp_id = core::text::trim(fields[2]);
    a.vendor = vendor_from_pnp(a.pnp_id, a.name);
    out.push_back(std::move(a));
  }
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> parse_nvidia_lookup(std::string_view body) {
  // The last argument turns parse exceptions off, so bad JSON comes back as a discarded value and
  // gets the plain message below.
  const Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("the lookup's answer is not JSON");
  if (!doc.is_object()) throw std::runtime_error("the lookup's answer is not an object");
  const auto ids = doc.find("IDS");
  // No IDS, or an empty list, is a valid answer that names no driver, so it returns two empty
  // values. Other unexpected shapes raise, and latest_nvidia logs them.
  if (ids == doc.end() || (ids->is_array() && ids->empty())) return {};
  if (!ids->is_array() || !ids->front().is_object()) throw std::runtime_error("IDS is not a list of objects");
  const auto info = ids->front().find("downloadInfo");
  if (info == ids->front().end() || !info->is_object()) throw std::runtime_error("no downloadInfo");
  // Version and address are read independently, so one can be present without the other; a blank
  // or non-string value counts as absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = info->find(key);
    if (it == info->end() || !it->is_string()) return std::nullopt;
    const std::string v = core::text::trim(it->get<std::string>());
    if (v.empty()) return std::nullopt;
    return v;
  };
  return {text("Version"), text("DownloadURL")};
}

std::vector<AmdEntry> parse_amd_feed(std::string_view body) {
  const core::safe_xml::Document doc = core::safe_xml::parse_document(body, FEED_MAX_BYTES);
  std::vector<AmdEntry> out;
  std::vector<core::safe_xml::Element> stack;
  if (doc.root()) stack.push_back(doc.root());
  // Depth first in document order, without recursion.
  while (!stack.empty()) {
    const core::safe_xml::Element e = stack.back();
    stack.pop_back();
    if (std::string_view(e.name()) == "driver" &&
        core::text::lower(e.attribute("operating-system")) == "windows") {
      AmdEntry entry;
      entry.label = core::text::trim(e.attribute("version"));
      entry.whql = core::text::lower(core::text::trim(e.child("whql").text()));
      entry.windows_version = core::text::trim(e.child("windows-version").text());
      entry.url = core::text::trim(e.child("download-url").text());
      out.push_back(std::move(entry));
    }
    const std::vector<core::safe_xml::Element> children = e.children();
    // Pushed in reverse so that the first child is popped first. The order matters later, because
    // latest_amd_from keeps the earlier of two entries with equal versions.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// The first three numbers name the branch and the fourth is left out: "32.0.12019.1028" gives {32,
// 0, 12019}. Fewer than four numbers give nullopt, so a marketing version such as "24.8.1" has no
// branch.
std::optional<std::vector<std::uint64_t>> amd_branch(std::string_view version) {
  std::vector<std::uint64_t> v = ver_tuple(version);
  if (v.size() < 4) return std::nullopt;
  v.resize(3);
  return v;
}

AmdResult latest_amd_from(const Adapter& adapter, const FeedReader& read_feed) {
  AmdResult r;
  r.download_url = std::string(AMD_PAGE);
  const std::string installed = adapter.driver_version.value_or("");
  const std::optional<std::vector<std::uint64_t>> branch = amd_branch(installed);
  if (!branch) {
    r.reason = "installed driver version unreadable: check manually";
    return r;
  }
  // An empty id is let through, as it does not contradict the vendor. This check and the one above
  // run before read_feed, so an adapter that fails them costs no network request.
  if (!adapter.pnp_id.empty() && upper(adapter.pnp_id).find("VEN_1002") == std::string::npos) {
    r.reason = "adapter is not an AMD GPU";
    return r;
  }
  const std::optional<std::vector<AmdEntry>> feed = read_feed();
  if (!feed) {
    r.reason = "AMD feed unavailable: official page instead";
    return r;
  }
  auto restricted_label = [](const AmdEntry& e) {
    return core::text::lower(e.label).find(" for ") != std::string::npos;
  };
  std::vector<const AmdEntry*> candidates;
  // Requiring a branch also guarantees four numbers in the entry's Windows version, the form the
  // installed version has passed too, so the two can be compared.
  for (const AmdEntry& e : *feed)
    if (e.whql == "whql" && amd_branch(e.windows_version)) candidates.push_back(&e);
  std::vector<const AmdEntry*> same;
  for (const AmdEntry* e : candidates)
    if (amd_branch(e->windows_version) == branch) same.push_back(e);
  // The installed branch must appear in the feed even though the release finally picked may come
  // from another branch; without it nothing shows that the feed covers this card.
  if (same.empty()) {
    r.reason = "installed driver branch not present in AMD's feed (legacy or OEM branch): check manually";
    return r;
  }
  // A label containing " for " is treated as limited to certain cards. If the installed branch has
  // such a release, the search stays within that branch; otherwise unrestricted releases of all
  // branches compete. So 32.0.12019.1028 can be offered 32.0.13031.3015, unless an entry of branch
  // 32.0.12019 carries a " for " label.
  const bool restricted =
      std::any_of(same.begin(), same.end(), [&](const AmdEntry* e) { return restricted_label(*e); });
  std::vector<const AmdEntry*> pool;
  if (restricted) {
    pool = same;
  } else {
    for (const AmdEntry* e : candidates)
      if (!restricted_label(*e)) pool.push_back(e);
  }
  const AmdEntry* best = nullptr;
  // Strictly greater, so the first of equal versions stays. The winner can still be older than the
  // installed driver; driver_status_uncached makes that comparison.
  for (const AmdEntry* e : pool)
    if (!best || ver_tuple(e->windows_version) > ver_tuple(best->windows_version)) best = e;
  if (!best) {
    r.reason = "no applicable WHQL release found in AMD's feed";
    return r;
  }
  r.checkable = true;
  r.applicable = true;
  r.latest = best->windows_version;
  r.latest_label = best->label;
  r.download_url = best->url.empty() ? std::string(AMD_PAGE) : best->url;
  r.reason.reset();
  return r;
}

bool is_official_url(std::string_view url) {
  const pf::ParsedHttpAddress parsed = pf::parse_http_address(url);
  if (parsed.error != pf::HttpAddressError::none || parsed.address.scheme != "https") return false;
  const std::string host = core::text::lower(parsed.address.host);
  for (std::string_view domain : ALLOWED_HOST_SUFFIXES) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

// Returns a whole body or raises, never a partial one. The message separates a size or time limit
// from every other failure.
std::string driver_payload(std::string_view address, std::size_t cap) {
  pf::HttpRequest req;
  req.url = std::string(address);
  req.user_agent = "Tavrin";
  req.follow_redirects = true;  // the lookup service answers through a redirect
  const auto timeout_ms = static_cast<std::int32_t>(NETWORK_TIMEOUT_S * 1000);
  // Each phase gets the full timeout for itself, so a slow request can last longer than
  // NETWORK_TIMEOUT_S in total; the body has its own deadline.
  req.resolve_timeout_ms = req.connect_timeout_ms = req.send_timeout_ms = req.receive_timeout_ms = timeout_ms;
  req.body_deadline_ns = static_cast<std::int64_t>(BODY_LIMIT_S * 1e9);
  req.max_bytes = cap;
  req.read_size = READ_PIECE_BYTES;
  std::string body;
  req.on_body = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  const pf::HttpResult r = pf::http().send(req);
  if (r.outcome == pf::HttpOutcome::too_large || r.outcome == pf::HttpOutcome::deadline)
    throw std::runtime_error(kPayloadLimit);
  // Only a finished request with status 200 counts, so the text of an error page does not reach
  // the parsers.
  if (r.outcome != pf::HttpOutcome::completed || r.head.status != 200)
    throw std::runtime_error(kPayloadFailed);
  if (body.size() > cap) throw std::runtime_error(kPayloadLimit);
  // Drops a UTF-8 byte-order mark, so the JSON or XML starts at the first character. Its three
  // bytes have already counted towards the cap.
  if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
  return body;
}

std::vector<Adapter> detect_adapters() {
  try {
    const core::CommandResult r = core::run_ps(kAdapterScript);
    // A failed query and a PC that lists no controller give the same empty list, which detect_from
    // turns into the vendor "other".
    if (!r.ok) return {};
    return parse_adapters(r.output);
  } catch (const std::exception& e) {
    log(Level::debug, std::string("video controller query failed: ") + e.what());
    return {};
  }
}

namespace {

// nvidia-smi's name and version (in NVIDIA's numbering), else the first adapter.
Detected detect_from(const frame_cap::GpuIdentity& smi,
                     const std::function<std::vector<Adapter>()>& adapters) {
  // nvidia-smi wins over the Windows list, so a laptop that lists integrated Intel graphics first
  // still reports its NVIDIA card. The list comes in as a function so that detect runs the adapter
  // query only when nvidia-smi names no card.
  if (smi.gpu) return {"nvidia", *smi.gpu, smi.driver.value_or("")};
  const std::vector<Adapter> listed = adapters();
  if (listed.empty()) return {"other", "GPU", std::nullopt};
  const Adapter& a = listed.front();
  return {a.vendor, a.name.empty() ? std::string("GPU") : a.name, a.driver_version};
}

}  // namespace

Detected detect() { return detect_from(frame_cap::gpu_identity(), detect_adapters); }

DriverStatus driver_status_uncached() {
  const frame_cap::GpuIdentity smi = frame_cap::gpu_identity();
  DriverStatus s;
  // Must be filled before detect_from runs, because the lambda below reads it; this way one
  // adapter query serves both the detection and the answer.
  s.adapters = detect_adapters();
  const Detected d = detect_from(smi, [&] { return s.adapters; });
  s.vendor = d.vendor;
  s.gpu = d.gpu;
  s.current = d.current;
  const std::string installed = d.current.value_or("");
  std::optional<std::string> why;
  if (d.vendor == "nvidia") {
    auto [latest, url] = latest_nvidia();
    s.latest = latest;
    s.download_url = url ? *url : std::string(NVIDIA_PAGE);
    s.source = kNvidiaSource;
    s.checkable = latest.has_value() && !ver_tuple(installed).empty();
    // A worked case: Windows' 32.0.15.6094 against a latest of 560.94 would lose at the first
    // number, 32 to 560, so such a card would look out of date whatever it had installed.
    if (!smi.gpu) {
      // Windows' driver version is not in NVIDIA's numbering: no comparison.
      s.checkable = false;
      s.download_url = std::string(NVIDIA_PAGE);
    } else if (latest && d.current) {
      s.update_available = newer(*latest, installed);
    }
  } else if (d.vendor == "amd") {
    Adapter primary{d.gpu, "amd", d.current, "VEN_1002"};
    const auto it = std::find_if(s.adapters.begin(), s.adapters.end(),
                                 [](const Adapter& a) { return a.vendor == "amd"; });
    if (it != s.adapters.end()) primary = *it;
    const AmdResult r = latest_amd_from(primary, fetch_amd_feed_entries);
    s.latest = r.latest;
    s.download_url = r.download_url;
    s.checkable = r.checkable;
    s.source = r.source;
    s.amd_detail = r;
    why = r.reason;
    // Both sides are Windows driver versions here, so they compare directly; the release's own
    // label is carried separately in latest_label.
    if (s.checkable && d.current && r.latest) s.update_available = newer(*r.latest, installed);
  } else if (d.vendor == "intel") {
    // Sets no latest version, so there is nothing to compare and the note sends the player to the
    // page.
    s.download_url = std::string(INTEL_PAGE);
    s.source = kIntelSource;
  } else {
    s.download_url = std::string(NVIDIA_PAGE);
  }
  if (s.update_available) {
    s.state = "update_available";
    s.note = replace_all(kUpdateNote, "{latest}", s.latest.value_or(""));
  } else if (s.checkable) {
    // Also covers an installed driver that is ahead of the newest one found, since `newer` is
    // false then as well.
    s.state = "up_to_date";
    s.note = d.vendor == "amd" ? kAmdUpToDate : kUpToDate;
  } else {
    s.state = "manual_check";
    if (d.vendor == "intel") {
      s.note = kIntelManual;
    } else if (d.vendor == "amd") {
      s.note = "Tavrin couldn't verify the latest AMD driver for this card (" +
               why.value_or("couldn't verify") + "): here's the official page to check manually.";
    } else {
      s.note = kOtherManual;
    }
  }
  return s;
}

DriverStatus driver_status(double max_age_s) {
  Cache& c = cache();
  std::lock_guard hold(c.lock);
  // Read under the lock, so a caller that waited out another's lookup sees the new entry with an
  // age of zero or more. Read before the lock, the time could lie ahead of the entry's, and the
  // age check would refuse it.
  const std::int64_t now = pf::clock().monotonic_ns();
  if (c.entry) {
    const double age = static_cast<double>(now - c.entry->first) / 1e9;
    // A max_age_s of 0 always leads to a fresh lookup, as no age is below it.
    if (age >= 0 && age < max_age_s) return c.entry->second;
  }
  // The mutex is not recursive, so nothing called from here may call driver_status or reset_cache.
  // If this raises, the earlier entry stays in place.
  DriverStatus fresh = driver_status_uncached();
  // Stamped after the lookup, so the age counts from when the answer was ready. A manual_check
  // answer is kept as long as any other.
  c.entry.emplace(pf::clock().monotonic_ns(), fresh);
  return fresh;
}

void reset_cache() {
  Cache& c = cache();
  std::lock_guard hold(c.lock);
  c.entry.reset();
}

void set_link_opener(LinkOpener opener) {
  Cache& c = cache();
  std::lock_guard hold(c.opener_lock);
  c.opener = std::move(opener);
}

// The second value is the chosen address on a normal return, but the error text when something
// raised.
std::pair<bool, std::string> open_download(const std::optional<std::string>& url) {
  try {
    std::optional<std::string> target = url;
    if (target && !is_official_url(*target)) {
      log(Level::warning, "Rejected non-official download URL: '" + *target + "'");
      target.reset();
    }
    // Reached without an address or with a rejected one, and may run a full lookup. The address it
    // yields is checked too, with NVIDIA's page as the last resort.
    if (!target) target = driver_status().download_url;
    if (!target || !is_official_url(*target)) target = std::string(NVIDIA_PAGE);
    core::com_thread::ensure_com();
    LinkOpener opener;
    {
      // Copied under the lock and called after its release, so a slow opener, or one that calls
      // set_link_opener, cannot block on it.
      std::lock_guard hold(cache().opener_lock);
      opener = cache().opener;
    }
    // Without an opener nothing is launched, but the caller still gets the address to show.
    if (!opener) return {false, *target};
    return {opener(*target), *target};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace tavrin::gpu::gpu_driver

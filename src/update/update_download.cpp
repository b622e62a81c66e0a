#include "update/update_download.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "update/release_channel.h"

namespace tavrin::update::update_download {

namespace {

namespace pf = platform;
namespace um = update_manifest;

constexpr std::int64_t kSecond = 1'000'000'000;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The deadline guard of one read: the deadline on the monotonic clock, the
// caller's cancellation test and the first reason found (never changed once
// set), all under one small lock, and the watchdog thread that checks every
// WATCHDOG_PERIOD_NS and interrupts the read when a check finds a reason. The
// interrupt is the read's stop source: raising it makes a blocked connect,
// header wait or read return at once and fails every later step of that
// read, one not yet connected included; the read's own connection stays with
// its owner, so the watchdog never races its close.
class Deadline {
 public:
  Deadline(std::int64_t timeout_ns, const Cancelled& cancelled)
      : deadline_ns_(pf::clock().monotonic_ns() + timeout_ns), cancelled_(cancelled) {
    check();
    watchdog_ = std::jthread([this](std::stop_token finished) { watch(finished); });
  }
  ~Deadline() { finish(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The reason when one is set or is found now; nothing otherwise.
  std::optional<Reason> probe() {
    std::lock_guard lock(lock_);
    if (!reason_) {
      if (cancelled_ && cancelled_())
        reason_ = Reason::cancelled;
      else if (pf::clock().monotonic_ns() >= deadline_ns_)
        reason_ = Reason::timeout;
    }
    return reason_;
  }

  // Raises the reason when there is one.
  void check() {
    if (const auto r = probe()) throw DownloadError(*r);
  }

  std::stop_token interrupt_token() const { return interrupt_.get_token(); }

  // Signals finished, waits for the watchdog, and interrupts what is left.
  void finish() {
    if (watchdog_.joinable()) {
      watchdog_.request_stop();
      watchdog_.join();
    }
    interrupt_.request_stop();
  }

 private:
  void watch(const std::stop_token& finished) {
    (void)pf::processes().set_current_thread_description(WATCHDOG_THREAD);
    while (!finished.stop_requested()) {
      if (probe()) {
        interrupt_.request_stop();
        return;
      }
      if (!pf::clock().sleep_ns(WATCHDOG_PERIOD_NS, finished)) return;
    }
  }

  const std::int64_t deadline_ns_;
  const Cancelled& cancelled_;
  std::mutex lock_;
  std::optional<Reason> reason_;
  std::stop_source interrupt_;
  std::jthread watchdog_;
};

// What a read hands each block; a reason ends the read with it.
using BlockSink = std::function<std::optional<Reason>(std::string_view)>;
using HeadSink = std::function<std::optional<Reason>(const pf::HttpHead&)>;

bool allowed_address(std::string_view url) {
  if (url == release_channel::product(release_channel::PRODUCT_KEY).manifest_url) return true;
  try {
    um::check_installer_url(url);
    return true;
  } catch (const um::UpdateError&) {
    return false;
  }
}

// One GET of `url` under `guard`: the request's bounds, the status and
// encoding rules, each block to `on_block`, and the failures mapped to their
// reasons with the guard's reason first.
void fetch(std::string_view url, Deadline& guard, std::size_t read_size, const HeadSink& on_head,
           const BlockSink& on_block) {
  if (!allowed_address(url)) throw DownloadError(Reason::manifest_invalid);
  pf::HttpRequest req;
  req.url = std::string(url);
  req.user_agent = "Tavrin-Updater/1";
  req.headers = {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
  req.follow_redirects = false;
  req.allow_http = false;
  req.allowed_hosts = {std::string(release_channel::UPDATE_HOST)};
  req.use_system_proxy = false;
  req.connect_timeout_ms = SOCKET_TIMEOUT_S * 1000;
  req.send_timeout_ms = SOCKET_TIMEOUT_S * 1000;
  req.receive_timeout_ms = SOCKET_TIMEOUT_S * 1000;
  req.read_size = read_size;
  req.stop = guard.interrupt_token();

  std::optional<Reason> failure;
  bool head_seen = false;
  const auto stop_with = [&](std::optional<Reason> r) {
    failure = r;
    return false;
  };
  req.on_head = [&](const pf::HttpHead& head) {
    head_seen = true;
    if (auto r = guard.probe()) return stop_with(r);
    if (head.status < 200 || head.status > 299)
      return stop_with(head.status >= 300 && head.status <= 399 ? Reason::redirect : Reason::network);
    if (head.status != 200) return stop_with(Reason::network);
    for (const pf::HttpHeader& h : head.headers)
      if (ascii_lower(h.name) == "content-encoding" && ascii_lower(h.value) != "identity")
        return stop_with(Reason::network);
    try {
      if (auto r = on_head(head)) return stop_with(r);
    } catch (...) {
      return stop_with(Reason::network);
    }
    return true;
  };
  req.on_body = [&](std::string_view block) {
    if (auto r = guard.probe()) return stop_with(r);
    try {
      if (auto r = on_block(block)) return stop_with(r);
    } catch (...) {
      return stop_with(Reason::network);
    }
    if (auto r = guard.probe()) return stop_with(r);
    return true;
  };

  guard.check();
  const pf::HttpResult result = pf::http().send(req);
  // Cancellation and the deadline win over the failure they caused.
  guard.check();
  if (failure) throw DownloadError(*failure);
  if (result.outcome == pf::HttpOutcome::completed) {
    const int status = result.head.status;
    if (status >= 300 && status <= 399) throw DownloadError(Reason::redirect);
    if (status != 200) throw DownloadError(Reason::network);
    return;
  }
  // A body read that waited out the socket time-out is a timeout; a connect
  // or a header wait that did is a network failure.
  if (result.outcome == pf::HttpOutcome::transport && result.error == pf::http_err::timeout && head_seen)
    throw DownloadError(Reason::timeout);
  throw DownloadError(Reason::network);
}

}  // namespace

const char* reason_text(Reason reason) {
  switch (reason) {
    case Reason::cancelled:
      return "cancelled";
    case Reason::timeout:
      return "timeout";
    case Reason::redirect:
      return "redirect";
    case Reason::network:
      return "network";
    case Reason::manifest_invalid:
      return "manifest_invalid";
    case Reason::size_mismatch:
      return "size_mismatch";
    case Reason::hash_mismatch:
      return "hash_mismatch";
  }
  return "network";
}

std::string manifest(std::string_view url, const Cancelled& cancelled) {
  std::string bytes;
  Deadline guard(MANIFEST_TIMEOUT_S * kSecond, cancelled);
  fetch(
      url, guard, um::MAX_MANIFEST_BYTES + 1, [](const pf::HttpHead&) { return std::optional<Reason>(); },
      [&](std::string_view block) -> std::optional<Reason> {
        if (block.size() > um::MAX_MANIFEST_BYTES + 1 - bytes.size()) return Reason::manifest_invalid;
        bytes.append(block);
        if (bytes.size() > um::MAX_MANIFEST_BYTES) return Reason::manifest_invalid;
        return std::nullopt;
      });
  return bytes;
}

void installer(const um::Claims& claims, std::ostream& destination, const Cancelled& cancelled,
               const std::function<void(std::uint64_t)>& progress) {
  const auto expected = static_cast<std::uint64_t>(claims.installer_size);
  std::uint64_t total = 0;
  auto hash = pf::crypto().create_hash(false, {});
  if (!hash.ok() || !hash.value) throw DownloadError(Reason::network);
  {
    Deadline guard(INSTALLER_TIMEOUT_S * kSecond, cancelled);
    fetch(
        claims.installer_url, guard, CHUNK_BYTES,
        [&](const pf::HttpHead& head) -> std::optional<Reason> {
          int count = 0;
          std::string value;
          for (const pf::HttpHeader& h : head.headers)
            if (ascii_lower(h.name) == "content-length") {
              ++count;
              value = h.value;
            }
          if (count != 0 && (count != 1 || value != std::to_string(expected))) return Reason::size_mismatch;
          return std::nullopt;
        },
        [&](std::string_view block) -> std::optional<Reason> {
          if (block.size() > expected - total)
            return Reason::size_mismatch;  // the extra byte is never written
          total += block.size();
          destination.write(block.data(), static_cast<std::streamsize>(block.size()));
          if (hash.value->hash_data(block.data(), block.size()) != pf::err::success) return Reason::network;
          if (progress) progress(total);
          return std::nullopt;
        });
  }
  if (total != expected) throw DownloadError(Reason::size_mismatch);
  pf::Sha256Digest digest{};
  if (hash.value->finish_hash(digest) != pf::err::success) throw DownloadError(Reason::network);
  if (pf::to_hex(digest) != claims.installer_sha256) throw DownloadError(Reason::hash_mismatch);
}

}  // namespace tavrin::update::update_download

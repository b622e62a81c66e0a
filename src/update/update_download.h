// The two network reads of an update the user asked for: the signed release
// manifest and the installer it names. Both are bounded every way: only the
// manifest's address and valid installer addresses, HTTPS only, no redirect
// followed, no proxy, no cookies, a 5 s socket time-out, an overall deadline
// kept by a watchdog thread that interrupts the read, a size cap, and for the
// installer the signed size and SHA-256. Nothing is read at load and nothing
// polls; the caller owns cancellation, progress and the output stream.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "update/update_manifest.h"

namespace tavrin::update::update_download {

inline constexpr int SOCKET_TIMEOUT_S = 5;
inline constexpr int MANIFEST_TIMEOUT_S = 20;
inline constexpr int INSTALLER_TIMEOUT_S = 1800;
inline constexpr std::size_t CHUNK_BYTES = 262144;
// How often the watchdog looks at the deadline and the cancellation test.
inline constexpr std::int64_t WATCHDOG_PERIOD_NS = 50'000'000;
inline constexpr std::string_view WATCHDOG_THREAD = "TavrinUpdateDeadline";

enum class Reason { cancelled, timeout, redirect, network, manifest_invalid, size_mismatch, hash_mismatch };

// "cancelled", "timeout", "redirect", "network", "manifest_invalid",
// "size_mismatch", "hash_mismatch".
const char* reason_text(Reason reason);

// The one failure of a read.
class DownloadError : public std::exception {
 public:
  explicit DownloadError(Reason reason) : reason_(reason) {}
  Reason reason() const { return reason_; }
  const char* what() const noexcept override { return reason_text(reason_); }

 private:
  Reason reason_;
};

// The caller's cancellation test: called from the reading thread and the
// watchdog, so it must be cheap and safe on any thread.
using Cancelled = std::function<bool()>;

// The manifest's bytes (at most MAX_MANIFEST_BYTES). `url` must be a manifest
// address of the product table.
std::string manifest(std::string_view url, const Cancelled& cancelled);

// Streams the installer the verified claims name into `destination`, blocks
// of at most CHUNK_BYTES, calling `progress` with the running total after
// each block written. The caller flushes and syncs the stream; on a failure
// whatever was written stays there for the caller to discard.
void installer(const update_manifest::Claims& claims, std::ostream& destination, const Cancelled& cancelled,
               const std::function<void(std::uint64_t)>& progress);

}  // namespace tavrin::update::update_download

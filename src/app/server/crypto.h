// Small cryptographic helpers of the control API: URL-safe Base64 without
// padding (core's), HMAC-SHA256, constant-time comparison and random tokens drawn from
// the platform's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace tavrin::app {

// URL-safe Base64 ("-" and "_") with no trailing "=", and its strict decoder.
using core::base64url_decode;
using core::base64url_encode;

// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Equal contents, compared in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// `n` random bytes from platform::random() as unpadded URL-safe Base64
// (32 bytes -> 43 characters). Empty when the random source failed.
std::string random_token(std::size_t n);

// `n` raw random bytes; empty when the random source failed.
std::string random_bytes(std::size_t n);

}  // namespace tavrin::app

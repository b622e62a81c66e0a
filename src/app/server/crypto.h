// Small cryptographic helpers of the control API: URL-safe Base64 without
// padding, HMAC-SHA256 and the constant-time comparison (core's), and random
// tokens drawn from the platform's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/hmac.h"

namespace tavrin::app {

// URL-safe Base64 ("-" and "_") with no trailing "=", and its strict decoder.
using core::base64url_decode;
using core::base64url_encode;

// HMAC-SHA256 (32 raw bytes) and the constant-time comparison (core's).
using core::constant_time_equals;
using core::hmac_sha256;

// `n` random bytes from platform::random() as unpadded URL-safe Base64
// (32 bytes -> 43 characters). Empty when the random source failed.
std::string random_token(std::size_t n);

// `n` raw random bytes; empty when the random source failed.
std::string random_bytes(std::size_t n);

}  // namespace tavrin::app

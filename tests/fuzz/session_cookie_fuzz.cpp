// The session cookie: the Cookie header split into values, and a value's
// decoding. Half the inputs are signed with the codec's key first, so the
// Base64 and JSON behind the signature are reached too. A value decodes only
// to an object, and what is decoded encodes to a value that decodes the same.
#include <nlohmann/json.hpp>
#include <string>

#include "app/server/crypto.h"
#include "app/server/http.h"
#include "core/base64.h"
#include "fuzz_support.h"

namespace app = tavrin::app;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The signature's HMAC runs on the platform's crypto facility.
  tavrin::fuzz::install_sim();
  static const std::string key(32, '\x5a');
  static const app::SessionCodec codec(key);
  std::string_view text = tavrin::fuzz::as_text(data, size);
  if (text.empty()) return 0;
  const bool sign = (text[0] & 1) != 0;
  text.remove_prefix(1);

  std::optional<std::string> value;
  if (sign) {
    // The input is the payload part; the signature is the real one.
    std::string payload(text.substr(0, text.find('.')));
    value = payload + "." + tavrin::core::base64url_encode(app::hmac_sha256(key, payload));
  } else {
    value = app::cookie_value(text, app::kSessionCookie);
    if (value) check(value->size() <= text.size(), "a cookie value comes from the header");
  }
  if (!value) return 0;
  std::optional<tavrin::core::Json> session = codec.decode(*value);
  if (!session) return 0;
  check(session->is_object(), "a session is an object");
  std::string again = codec.encode(*session);
  // The compact form escapes what the input may have held raw, so it can grow
  // past what decode reads; encode then refuses rather than write a dead cookie.
  if (again.empty()) {
    std::string text = tavrin::core::dump_json(*session, tavrin::core::JsonWriteOptions::compact_form()).text;
    check(tavrin::core::base64url_encode(text).size() + 44 > app::SessionCodec::kMaxValueSize,
          "a decoded session encodes", text);
    return 0;
  }
  auto back = codec.decode(again);
  check(back && *back == *session, "an encoded session decodes to itself", again);
  return 0;
}

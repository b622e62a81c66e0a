// The strict reading of a route's request body: any bytes are absent (blanks
// only), an object, or refused with a sentence; never a guess. An object is
// what the JSON reader makes of the same text, and it writes and reads back
// as itself; the field-set check names exactly the keys outside the set,
// sorted. The lenient reading of the same bytes is the reader's JSON or
// null, never a throw: an object exactly when the strict reading found one.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/server/body_fields.h"
#include "app/server/http.h"
#include "core/json_text.h"
#include "fuzz_support.h"

using tavrin::app::BodyForm;
using tavrin::core::Json;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = tavrin::fuzz::as_text(data, size);
  const std::string d(input);
  const tavrin::app::ObjectBody body = tavrin::app::object_body(input);

  const Json lenient = tavrin::app::lenient_json_body(input);
  Json strict;
  const bool parsed = tavrin::app::parse_json_body(input, strict).empty();
  check(parsed ? lenient == strict : lenient.is_null(), "the lenient read is the reader's JSON or null", d);
  check(lenient.is_object() == (body.form == BodyForm::object), "an object leniently is an object strictly",
        d);
  if (lenient.is_object()) check(lenient == body.value, "both reads see the same object", d);

  const bool blank = input.find_first_not_of(" \t\r\n") == std::string_view::npos;
  check((body.form == BodyForm::absent) == blank, "only a blank body is absent", d);
  check(body.refused() == !body.reason().empty(), "a refusal and only a refusal has a reason", d);
  if (body.refused()) {
    check(body.value.is_null(), "a refused body holds no value", d);
    return 0;
  }
  check(body.value.is_object(), "an accepted body is an object", d);
  if (body.form == BodyForm::absent) {
    check(body.value.empty(), "an absent body is {}", d);
    return 0;
  }
  tavrin::core::JsonReadOptions options;
  options.max_bytes = tavrin::app::kMaxRequestBody;
  Json direct;
  check(tavrin::core::parse_json(input, direct, options).ok && direct == body.value,
        "the object is the reader's own", d);
  const tavrin::core::JsonWriteResult written = tavrin::core::dump_json(body.value);
  check(written.ok, "the object can be written", d);
  tavrin::core::JsonReadOptions back;
  back.allow_nan = true;
  Json again;
  check(tavrin::core::parse_json(written.text, again, back).ok && again == body.value,
        "the object writes and reads back as itself", d);

  const auto unknown = tavrin::app::unknown_fields(body.value, {"name", "location"});
  std::set<std::string> outside;
  for (const auto& [key, value] : body.value.items())
    if (key != "name" && key != "location") outside.insert(key);
  check(unknown.has_value() == !outside.empty(), "unknown fields are named exactly when there are any", d);
  if (unknown) check(unknown->starts_with("unknown fields: ['"), "the unknown-fields text", d);
  return 0;
}

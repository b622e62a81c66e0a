// Smart Optimize's stored last result: the input is the bytes of
// smart_optimize_last_run.json, read as the store reads it and shown as
// status shows it. Checks: only the store's two texts are raised; an accepted
// file is an object with `schema` 1 whose `result` is an object; the shown
// result is never running and has no current step; the accepted document
// written as the store writes it (no non-finite numbers) reads back to the
// same result.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "learn/smart_run_store.h"

namespace core = tavrin::core;
namespace store = tavrin::learn::smart_run_store;
using core::Json;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  Json result;
  try {
    result = store::parse(text);
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    check(what == store::kTooLarge || what == store::kInvalid, "unexpected refusal", what);
    check(what != store::kTooLarge || size > store::MAX_BYTES, "size refusal below the cap", what);
    return 0;
  }
  check(size <= store::MAX_BYTES, "accepted past the size cap");
  check(result.is_object(), "result is not an object");

  const Json shown = store::presented(result);
  check(shown.value("running", true) == false, "shown as running");
  check(!shown.contains("current"), "shown with a current step");

  Json doc = Json::object();
  doc["schema"] = store::SCHEMA;
  doc["result"] = result;
  core::JsonWriteOptions options = core::JsonWriteOptions::compact_form();
  options.allow_nan = false;
  const core::JsonWriteResult written = core::dump_json(doc, options);
  check(written.ok, "an accepted document cannot be written", written.message);
  if (written.text.size() <= store::MAX_BYTES) {
    const Json again = store::parse(written.text);
    check(again == result, "the written document reads back differently", written.text);
  }
  return 0;
}

// The elevated diagnostics' request document from outside: the bytes as the
// request.json of a job folder, read by the worker (the protocol turned on, a
// fixed job key). Checks: nothing raises; the worker answers one of its exit
// codes; it runs the checks (exit 0) only for a request whose MAC verifies
// under the key, and whatever it leaves as result.json is either a refusal
// or a complete result signed under the key.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/protected_files.h"
#include "diag/admin_diagnostics.h"
#include "fuzz_support.h"
#include "support/sim_files.h"
#include "tavrin/platform/winpath.h"

namespace ad = tavrin::diag::admin_diagnostics;
namespace wp = tavrin::platform::winpath;
using tavrin::fuzz::check;

namespace {

const std::string kKey(32, '\x5a');
const std::string kJob = "fuzz-job";
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

const std::string& job_dir() {
  static const std::string dir = [] {
    ad::set_enabled_for_testing(true);
    ad::set_collectors_for_testing({});  // the checks themselves are not under test here
    const std::string d = wp::join(ad::jobs_dir(true), kJob);
    tavrin::core::protected_files::create_protected_directory(d,
                                                              tavrin::core::protected_files::current_sid());
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  const std::string& dir = job_dir();
  const std::string_view bytes = tavrin::fuzz::as_text(data, size);
  const std::string result_path = wp::join(dir, ad::RESULT_NAME);
  tavrin::fuzz::rewrite(result_path, "");
  tavrin::fuzz::rewrite(wp::join(dir, ad::REQUEST_NAME), bytes);
  const int code = ad::run_worker({"tavrin.exe", "--admin-diag-worker", kJob, kNonce}, [] { return kKey; });
  check(code >= 0 && code <= 5 && code != 1, "an exit code of the table");
  tavrin::core::Json request;
  const bool parsed = tavrin::core::parse_json(bytes, request).ok;
  const bool authentic = parsed && request.is_object() && request.contains("mac") &&
                         request["mac"] == tavrin::core::Json(ad::document_mac(request, kKey));
  if (code == ad::kWorkerDone) check(authentic, "checks ran for a request without a valid MAC", bytes);
  const auto left = tavrin::testing::text_of(result_path);
  if (left && !left->empty()) {
    tavrin::core::Json doc;
    check(tavrin::core::parse_json(*left, doc).ok && doc.is_object(), "the result is a document", *left);
    if (doc["state"] == "complete")
      check(authentic && doc["mac"] == tavrin::core::Json(ad::document_mac(doc, kKey)),
            "a complete result is signed under the key and only for an authentic request", *left);
    else
      check(doc["state"] == "refused", "anything else is a refusal", *left);
  }
  return 0;
}

// The elevated diagnostics' job documents from outside. The bytes as the
// request.json of a job folder, read by the worker (the protocol turned on, a
// fixed job key), and as the result.json a started job's worker leaves, read
// by the parent's validated read (an object's "job_id", "nonce" and "mac"
// reading "$job", "$nonce" and "$mac" are given the job's own, so inputs also
// reach past the binding and MAC checks). Checks: nothing raises; the worker
// answers one of its exit codes; it runs the checks (exit 0) only for a
// request whose MAC verifies under the key, and whatever it leaves as
// result.json is either a refusal or a complete result signed under the key;
// the parent accepts a result only when it is complete, of this job and
// nonce, and signed under the job's key.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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
using Json = tavrin::core::Json;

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

// The job's status once its watcher has decided.
Json settled(const std::string& id) {
  for (int i = 0; i < 20000; ++i) {
    Json s = ad::job_status(id);
    if (s["state"] != "running" && s["state"] != "pending") return s;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return ad::job_status(id);
}

// Starts a job whose worker leaves `bytes` as its result, and checks what the
// parent makes of it.
void read_as_result(std::string_view bytes) {
  ad::reset_jobs_for_testing();
  std::string job, nonce, key;
  ad::set_worker_launcher([&](const std::string& id, const std::string& n, const std::string& k) {
    job = id;
    nonce = n;
    key = k;
    std::string text(bytes);
    Json doc;
    if (tavrin::core::parse_json(bytes, doc).ok && doc.is_object()) {
      if (doc.value("job_id", Json()) == Json("$job")) doc["job_id"] = id;
      if (doc.value("nonce", Json()) == Json("$nonce")) doc["nonce"] = n;
      if (doc.value("mac", Json()) == Json("$mac")) doc["mac"] = ad::document_mac(doc, k);
      text = doc.dump(2);
    }
    tavrin::core::protected_files::atomic_protected_text(
        wp::join(wp::join(ad::jobs_dir(false), id), ad::RESULT_NAME), text);
    ad::LaunchedWorker w;
    w.pid = 4242;
    w.wait = [](std::uint32_t) -> std::optional<std::uint32_t> { return 0u; };
    return ad::LaunchOutcome{std::move(w), ""};
  });
  const Json started = ad::start_job(nullptr, 10);
  check(started["ok"] == true, "a job starts", started.dump());
  const Json status = settled(job);
  const Json fetched = ad::fetch_result(job);
  if (fetched["ok"] != true) {
    check(status["state"] != "complete" || fetched["state"] == "failed", "a refused result fails the job",
          fetched.dump());
    return;
  }
  const Json& doc = fetched["result"];
  check(doc.is_object() && doc["state"] == "complete" && doc["schema"] == 1 && doc["job_id"] == job &&
            doc["nonce"] == nonce,
        "an accepted result is this job's complete result", bytes);
  check(doc.contains("mac") && doc["mac"] == Json(ad::document_mac(doc, key)),
        "an accepted result is signed under the job's key", bytes);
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
  read_as_result(bytes);
  return 0;
}

// The results upload's outside inputs. The first byte picks: the rest as the
// receiver's acknowledgement, as the retry state results_retry.json or as the
// sent marker results_sent.json in the data folder of the simulated PC.
// Nothing raises; an answer acknowledges only as the exact object within the
// cap; a retry state reads as whole non-negative numbers of attempts and a
// finite wait, non-zero only for the file of that session read as strict
// JSON; a marker names a session only when it parses as one; reading never
// changes or writes a file.
#include <cmath>
#include <string>

#include "core/json_text.h"
#include "core/paths.h"
#include "fuzz_support.h"
#include "support/sim_files.h"
#include "update/report_upload.h"

namespace core = tavrin::core;
namespace ru = tavrin::update::report_upload;
using tavrin::fuzz::check;

namespace {

const std::string kSession = "compare-1790000000.5";

// The document the bytes are when they read as strict JSON within the cap.
bool strict_object(const std::string& bytes, std::size_t cap, core::Json& doc) {
  core::JsonReadOptions options;
  options.max_bytes = cap;
  return core::parse_json(bytes, doc, options).ok && doc.is_object();
}

void check_acknowledgement(const std::string& bytes) {
  const ru::Acknowledgement a = ru::read_acknowledgement(bytes);
  core::Json doc;
  const bool parsed = strict_object(bytes, ru::ACK_MAX_BYTES, doc);
  check(!a.acknowledged || (parsed && bytes.size() <= ru::ACK_MAX_BYTES),
        "only a strict JSON object within the cap acknowledges", bytes);
  check(!a.acknowledged || (doc["accepted"] == true && doc["stored"] == true &&
                            doc["schema"].is_number_integer() && doc["schema"] == 1),
        "an acknowledgement is accepted, stored and of schema 1", bytes);
  check(!parsed || a.error.empty(), "a strict JSON object is judged, not refused as no JSON", bytes);
}

void check_retry(const std::string& bytes) {
  tavrin::fuzz::rewrite(ru::retry_path(), bytes);
  const auto marker = tavrin::testing::text_of(ru::sent_path());
  const ru::RetryState s = ru::retry_state(kSession);
  check(s.attempts >= 0 && s.next_attempt >= 0 && std::isfinite(s.next_attempt),
        "a retry state is non-negative and finite", bytes);
  core::Json doc;
  const bool parsed = strict_object(bytes, ru::STATE_MAX_BYTES, doc);
  check((s.attempts == 0 && s.next_attempt == 0) || (parsed && doc["session_id"] == kSession),
        "only the strict file of this session has attempts or a wait", bytes);
  check(ru::retry_state("").attempts == 0, "an empty session has no attempts", bytes);
  (void)ru::can_retry_results(kSession, 0.0);
  check(tavrin::testing::text_of(ru::retry_path()) == bytes, "reading never changes the file", bytes);
  check(tavrin::testing::text_of(ru::sent_path()) == marker, "reading never writes the marker", bytes);
}

void check_marker(const std::string& bytes) {
  tavrin::fuzz::rewrite(ru::sent_path(), bytes);
  const auto retry = tavrin::testing::text_of(ru::retry_path());
  core::Json doc;
  const bool parsed = strict_object(bytes, ru::STATE_MAX_BYTES, doc);
  check(ru::already_sent(kSession) == (parsed && doc["session_id"] == kSession),
        "a marker names a session only when it parses as one", bytes);
  check(!ru::already_sent(""), "an empty session is never sent", bytes);
  check(tavrin::testing::text_of(ru::sent_path()) == bytes, "reading never changes the file", bytes);
  check(tavrin::testing::text_of(ru::retry_path()) == retry, "reading never writes the retry state", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  switch (data[0] % 3) {
    case 0:
      check_acknowledgement(bytes);
      break;
    case 1:
      check_retry(bytes);
      break;
    default:
      check_marker(bytes);
      break;
  }
  return 0;
}

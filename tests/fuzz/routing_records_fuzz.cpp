// A routing tunnel's records through their rules: the bytes as an intent
// record with and without the fixture intent as its prior, as a pulse for
// that intent, as an installation manifest, as a maintenance interlock and as a registered recovery task
// document. Checks: nothing escapes but a RoutingError; every accepted record's local deadline is within
// tick_deadline, and reading it back gives the same record; must_stop and pulse_matches never fail on it; a
// task document that matches is within its cap and starts the program for recovery.
#include <nlohmann/json.hpp>
#include <string>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "net/routing_install_identity.h"
#include "net/routing_recovery_records.h"
#include "support/routing_grants.h"

namespace rt = tavrin::net::routing;
using tavrin::fuzz::check;

namespace {

void check_record(const tavrin::core::Json& r, const tavrin::core::Json* prior, std::string_view text) {
  const rt::RoutingGrant g = rt::intent_grant(r);
  const auto accepted = r["accepted_tick_ms"].get<std::int64_t>();
  check(
      r["deadline_tick_ms"].get<std::int64_t>() <= rt::tick_deadline(r["clock_context"], g, accepted, prior),
      "the deadline is within tick_deadline", text);
  check(r["deadline_tick_ms"].get<std::int64_t>() <= accepted + rt::MAX_LEASE_SECONDS * 1000,
        "at most 120 s of tick count", text);
  check(rt::record(r) == r, "a record reads back as itself", text);
  (void)rt::must_stop(r, 0.0, accepted);
  (void)rt::pulse_matches(tavrin::testing_routing::pulse_document(accepted), r, accepted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  if (rt::task_matches(text, "C:\\Program Files\\Tavrin", "S-1-5-21-1-22-333-1001",
                       "2026-12-28T10:00:00+00:00", "C:\\Program Files\\Tavrin\\tavrin.exe"))
    check(size <= rt::MAX_TASK_XML && text.find(">--routing-recovery<") != std::string_view::npos,
          "a matching task starts the program for recovery", text);
  if (size > rt::MAX_RECORD_BYTES) return 0;
  tavrin::core::Json doc;
  if (!tavrin::core::parse_json(text, doc).ok) return 0;
  static const tavrin::core::Json prior = rt::record(tavrin::testing_routing::intent_document());
  try {
    check_record(rt::record(doc), nullptr, text);
  } catch (const rt::RoutingError&) {
  }
  try {
    const tavrin::core::Json r = rt::record(doc, &prior);
    check_record(r, &prior, text);
    check(r["session"] == prior["session"] && r["revision"].get<std::int64_t>() >= 2, "a later revision",
          text);
  } catch (const rt::RoutingError&) {
  }
  try {
    const tavrin::core::Json m = rt::manifest(doc, "S-1-5-21-1-22-333-1001");
    check(m.size() == 8 && rt::manifest(m, "S-1-5-21-1-22-333-1001") == m, "a manifest reads back as itself",
          text);
  } catch (const rt::RoutingError&) {
  }
  try {
    const tavrin::core::Json i = rt::interlock(doc);
    check(i.size() == 6 && rt::interlock(i) == i, "an interlock reads back as itself", text);
  } catch (const rt::RoutingError&) {
  }
  (void)rt::pulse_matches(doc, prior, tavrin::testing_routing::kAcceptedTick + 1000);
  return 0;
}

// The intent and pulse records of a routing tunnel: the validation order and
// its codes, the judgement of a new revision against the one before, the local
// deadline through the one anchor pair, and the decisions must_stop and
// pulse_matches.
#include "net/routing_recovery_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>

#include "support/routing_grants.h"
#include "support/sim_fixture.h"

namespace tavrin::net::routing {
namespace {

using testing_routing::grant_document;
using testing_routing::intent_document;
using testing_routing::kAcceptedTick;
using testing_routing::kNow;
using testing_routing::pulse_document;

using testing_routing::code_of;

class RoutingRecordsTest : public testing::SimTest {};

Json intent_with(const char* key, Json v) {
  Json d = intent_document();
  d[key] = std::move(v);
  return d;
}

TEST_F(RoutingRecordsTest, RecordValidatesInOrder) {
  Json extra = intent_document();
  extra["more"] = 1;
  Json missing = intent_document();
  missing.erase("phase");
  Json pending = intent_document();
  pending["grant"]["state"] = "pending";
  Json other_context = intent_document();
  other_context["clock_context"]["grant_id"] = "g2";
  Json context_key = intent_document();
  context_key["clock_context"]["x"] = 1;
  Json early_tick = intent_document();
  early_tick["accepted_tick_ms"] = kAcceptedTick - 1;
  struct Case {
    const char* name;
    Json doc;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"valid", intent_document(), "ok"},
      {"sixteen keys", extra, "invalid_recovery_record"},
      {"fourteen keys", missing, "invalid_recovery_record"},
      {"schema 2", intent_with("schema", 2), "invalid_recovery_record"},
      {"session upper case", intent_with("session", std::string(32, 'A')), "invalid_recovery_identity"},
      {"install id short", intent_with("install_id", std::string(31, 'b')), "invalid_recovery_identity"},
      {"sid of three groups", intent_with("owner_sid", "S-1-5-21-1-2-3"), "invalid_recovery_identity"},
      {"sid of the system", intent_with("owner_sid", "S-1-5-18"), "invalid_recovery_identity"},
      {"created of 9 digits", intent_with("parent_created", "123456789"), "invalid_parent_identity"},
      {"created of 10 digits", intent_with("parent_created", "1234567890"), "ok"},
      {"created of 21 digits", intent_with("parent_created", std::string(21, '1')),
       "invalid_parent_identity"},
      {"created a number", intent_with("parent_created", 1234567890), "invalid_parent_identity"},
      {"pid 0", intent_with("parent_pid", 0), "invalid_recovery_number"},
      {"revision true", intent_with("revision", true), "invalid_recovery_number"},
      {"revision 2^63", intent_with("revision", 9223372036854775808u), "invalid_recovery_number"},
      {"wall a text", intent_with("accepted_wall", "1"), "invalid_recovery_clock"},
      {"phase other", intent_with("phase", "running"), "invalid_recovery_phase"},
      {"digest upper", intent_with("config_sha256", std::string(64, 'C')), "invalid_recovery_digest"},
      {"client key unpadded", intent_with("client_public_key", std::string(43, 'A')), "invalid_key"},
      {"grant a list", intent_with("grant", Json::array()), "invalid_recovery_grant"},
      {"grant bad", intent_with("grant", Json{{"schema_version", 2}}), "unsupported_grant"},
      {"grant pending", pending, "unacknowledged_recovery_grant"},
      {"context of another grant", other_context, "invalid_local_deadline_context"},
      {"context with a fourth key", context_key, "invalid_local_deadline_context"},
      {"tick before the anchor", early_tick, "extended_local_deadline"},
      {"deadline 1 ms past", intent_with("deadline_tick_ms", kAcceptedTick + 100'001),
       "extended_local_deadline"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { record(c.doc); }), c.want) << c.name;
}

TEST_F(RoutingRecordsTest, AGrantLongExpiredStillValidatesAtItsAcceptance) {
  const Json r = record(intent_document());
  EXPECT_EQ(r["grant"], grant_document());
  // Read back much later: judged at its own accepted_wall, it still passes.
  EXPECT_EQ(record(r), r);
  EXPECT_EQ(intent_grant(r).expires_at, static_cast<std::int64_t>(kNow) + 100);
}

// The renewal of `prior` 60 s later: a new grant and a deadline as allowed.
Json renewal_of(const Json& prior, std::int64_t revision) {
  Json next = prior;
  next["revision"] = revision;
  next["accepted_wall"] = kNow + 60;
  next["accepted_tick_ms"] = kAcceptedTick + 60'000;
  next["grant"]["issued_at"] = static_cast<std::int64_t>(kNow) + 60;
  next["grant"]["expires_at"] = static_cast<std::int64_t>(kNow) + 160;
  next["deadline_tick_ms"] = kAcceptedTick + 160'000;
  return next;
}

TEST_F(RoutingRecordsTest, RevisionsAreJudgedAgainstThePrior) {
  const Json prior = record(intent_document());
  const Json next = renewal_of(prior, 3);
  EXPECT_EQ(code_of([&] { record(next, &prior); }), "ok");
  EXPECT_EQ(code_of([&] { record(prior, &prior); }), "ok");  // the same record again
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"lower revision", [](Json& r) { r["revision"] = 1; }, "recovery_rollback"},
      {"same revision, other content", [](Json& r) { r["revision"] = 2; }, "changed_recovery_revision"},
      {"changed config", [](Json& r) { r["config_sha256"] = std::string(64, 'd'); },
       "changed_recovery_identity"},
      {"changed owner pid", [](Json& r) { r["parent_pid"] = 4243; }, "changed_recovery_identity"},
      {"deadline 1 ms past", [](Json& r) { r["deadline_tick_ms"] = kAcceptedTick + 160'001; },
       "extended_local_deadline"},
      {"relay changed", [](Json& r) { r["grant"]["relay_id"] = "other"; }, "renewal_identity_changed"},
  };
  for (const auto& c : cases) {
    Json r = next;
    c.change(r);
    EXPECT_EQ(code_of([&] { record(r, &prior); }), c.want) << c.name;
  }
  // The clock going back between two revisions.
  const Json third = record(next, &prior);
  Json back = third;
  back["revision"] = 4;
  back["accepted_tick_ms"] = kAcceptedTick + 59'999;
  EXPECT_EQ(code_of([&] { record(back, &third); }), "recovery_clock_rollback");
  back = third;
  back["revision"] = 4;
  back["accepted_wall"] = kNow + 57.9;
  EXPECT_EQ(code_of([&] { record(back, &third); }), "recovery_clock_rollback");
  back["accepted_wall"] = kNow + 58;
  EXPECT_EQ(code_of([&] { record(back, &third); }), "ok");
  // A stopped record never comes back.
  Json stop = third;
  stop["revision"] = 4;
  stop["phase"] = "stop";
  const Json stopped = record(stop, &third);
  Json again = stopped;
  again["revision"] = 5;
  again["phase"] = "active";
  EXPECT_EQ(code_of([&] { record(again, &stopped); }), "recovery_cannot_reactivate");
  again["phase"] = "cleaned";
  EXPECT_EQ(code_of([&] { record(again, &stopped); }), "recovery_cannot_reactivate");
}

TEST_F(RoutingRecordsTest, TheDeadlineGoesThroughTheOneAnchorPair) {
  const Json r = record(intent_document());
  const RoutingGrant g = intent_grant(r);
  const Json& context = r["clock_context"];
  EXPECT_EQ(tick_deadline(context, g, kAcceptedTick), kAcceptedTick + 100'000);
  // A later acceptance tick caps the deadline at 120 s from it only.
  EXPECT_EQ(tick_deadline(context, g, kAcceptedTick - 30'000), kAcceptedTick + 90'000);
  // A fractional anchor maps with floor.
  Json frac = context;
  frac["wall_anchor"] = kNow + 0.0005;
  EXPECT_EQ(tick_deadline(frac, g, kAcceptedTick), kAcceptedTick + 99'999);
  // A renewal adds no more than it added to the grant.
  Json shortened = r;
  shortened["deadline_tick_ms"] = kAcceptedTick + 50'000;
  RoutingGrant renewed = g;
  renewed.expires_at += 60;
  EXPECT_EQ(tick_deadline(context, renewed, kAcceptedTick + 60'000, &shortened), kAcceptedTick + 110'000);
}

TEST_F(RoutingRecordsTest, MustStop) {
  const Json r = record(intent_document());
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double wall;
    std::int64_t tick;
    bool alive;
    std::optional<double> previous;
    bool want;
  };
  const std::int64_t t = kAcceptedTick + 10'000;
  const std::vector<Case> cases = {
      {"running", kNow + 10, t, true, std::nullopt, false},
      {"wall 2 s below the acceptance", kNow - 2, t, true, std::nullopt, false},
      {"wall 3 s below the acceptance", kNow - 3, t, true, std::nullopt, true},
      {"wall 2 s below the previous", kNow + 10, t, true, kNow + 12, false},
      {"wall 3 s below the previous", kNow + 10, t, true, kNow + 13, true},
      {"wall at the expiry", kNow + 100, t, true, std::nullopt, true},
      {"tick at the deadline, wall early", kNow + 1, kAcceptedTick + 100'000, true, std::nullopt, true},
      {"tick one below the deadline", kNow + 1, kAcceptedTick + 99'999, true, std::nullopt, false},
      {"tick below the acceptance (a reboot)", kNow + 1, kAcceptedTick - 1, true, std::nullopt, true},
      {"owner gone", kNow + 1, t, false, std::nullopt, true},
      {"wall not finite", inf, t, true, std::nullopt, true},
      {"wall NaN", std::nan(""), t, true, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(must_stop(r, c.wall, c.tick, c.alive, c.previous), c.want) << c.name;
  for (const char* phase : {"stop", "cleaned"}) {
    Json p = r;
    p["phase"] = phase;
    EXPECT_TRUE(must_stop(p, kNow + 1, t)) << phase;
  }
}

TEST_F(RoutingRecordsTest, PulseMatches) {
  const Json r = record(intent_document());
  const std::int64_t now = kAcceptedTick + 20'000;
  EXPECT_TRUE(pulse_matches(pulse_document(now - 3000), r, now));
  EXPECT_TRUE(pulse_matches(pulse_document(now), r, now));
  EXPECT_FALSE(pulse_matches(pulse_document(now - 3001), r, now));
  EXPECT_FALSE(pulse_matches(pulse_document(now + 1), r, now));
  EXPECT_FALSE(pulse_matches(pulse_document(now, 1), r, now));
  Json verified = pulse_document(now);
  verified["cleanup_verified"] = true;
  EXPECT_FALSE(pulse_matches(verified, r, now));
  Json other = pulse_document(now);
  other["session"] = std::string(32, 'f');
  EXPECT_FALSE(pulse_matches(other, r, now));
  EXPECT_FALSE(pulse_matches(Json::array(), r, now));
  Json texty = pulse_document(now);
  texty["tick_ms"] = "1";
  EXPECT_FALSE(pulse_matches(texty, r, now));
}

}  // namespace
}  // namespace tavrin::net::routing

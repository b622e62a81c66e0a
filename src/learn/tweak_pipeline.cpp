/*
 * Drives one tweak record through a fixed sequence of checks, an optional real change with
 * measurement, a rollback and a classification, and returns a report of what happened. Control
 * stays in walk(), which appends one step result after another and leaves early through finish(),
 * refuse() or precautionary(). The safety result, the captured state and the report live in one
 * Run object, so the state captured before the change is the one later given to the restore
 * operations. Harness operations run under a catch, and their failures become failed steps. The
 * order matters: capture comes before apply, and rollback comes before the verdict and the stored
 * evidence.
 */
#include "learn/tweak_pipeline.h"

#include <algorithm>
#include <exception>

#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "learn/tweak_evidence.h"
#include "learn/tweak_safety.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::learn::tweak_pipeline {

namespace {

namespace te = tweak_evidence;
namespace ts = tweak_safety;

constexpr const char* kLogger = "tweak_pipeline";

void warn(std::string message) {
  core::log_hook::emit(core::log_hook::Level::warning, kLogger, std::move(message));
}

// Must be called from inside a catch block, because std::current_exception() is null anywhere
// else.
std::string current_error() { return core::text::error_text(std::current_exception()); }

// The first `n` characters of a UTF-8 text (never a split character).
std::string cut(const std::string& text, std::size_t n = 200) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so skipping them makes the counter advance
    // once per character, on its lead byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the lead byte of character n+1. With n = 2, "aéb" counts a and é, then
    // stops at byte 3 and returns "aé", which is three bytes.
    if (chars++ == n) return text.substr(0, i);
  }
  return text;
}

const Json& member(const Json& map, std::string_view key) {
  // Static, so the reference handed back for an absent key stays valid after the call. A found
  // value is a reference into the map itself, so the map must outlive its use.
  static const Json null_value = nullptr;
  if (!map.is_object()) return null_value;
  auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

// A value as a reason names it: null as "None", a text quoted, else compact JSON.
std::string repr(const Json& v) {
  // The quotes let a blank name show up in a message: a text of one space reads ' ', while null
  // reads None and the number 5 reads 5.
  if (v.is_null()) return "None";
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return ts::render(v);
}

std::string remaining_steps() {
  std::string out;
  // Taken from STEPS instead of a second list, so the text follows any change to the order. With
  // the present array it yields ten names, from apply to update_learning.
  auto it = std::find(STEPS.begin(), STEPS.end(), "apply");
  for (; it != STEPS.end(); ++it) out += (out.empty() ? "" : ", ") + std::string(*it);
  return out;
}

// Serves a single run: it holds references to the caller's tweak and options, and go() moves the
// report out at the end. Both arguments must therefore outlive the object.
class Run {
 public:
  Run(const Json& tweak, const RunOptions& o) : tweak_(tweak), o_(o) {
    report_.dry_run = o.dry_run;
    report_.authorized = o.authorized;
    // A monotonic clock keeps the duration right even when the wall clock is adjusted during a
    // run.
    start_ns_ = platform::clock().monotonic_ns();
  }

  RunReport go() {
    try {
      walk();
    } catch (...) {
      // Every harness call is guarded; this is the last word for anything else.
      warn("tweak_pipeline: run failed: " + current_error());
      // A non-empty reason means finish() has already described the outcome, which this handler
      // must not overwrite.
      if (report_.reason.empty()) finish("the run failed: " + current_error());
    }
    return std::move(report_);
  }

 private:
  // The id is kept as a string_view without a copy, so callers must pass text that outlives the
  // report, as the string literals here do.
  void step(std::string_view id, bool ok, std::string detail = {}, Json data = Json::object()) {
    report_.steps.push_back({id, ok, std::move(detail), std::move(data)});
  }

  // Closes the report. Without a classification the run counts as not completed; refusals do pass
  // one, so they count as completed even though the tweak was never applied.
  void finish(std::string reason, Json classification = nullptr,
              std::optional<std::string> evidence = std::nullopt) {
    // Read before the classification is moved into the report below.
    report_.completed = !classification.is_null();
    // The last recorded step is the stopping point, so a step has to be recorded before finish()
    // is called for it to be named here.
    report_.stopped_at =
        report_.steps.empty() ? std::nullopt : std::optional<std::string>(report_.steps.back().step);
    report_.reason = std::move(reason);
    report_.classification = std::move(classification);
    report_.evidence_path = std::move(evidence);
    const double s = static_cast<double>(platform::clock().monotonic_ns() - start_ns_) / 1e9;
    // Three decimals: 1,234,600,000 ns is 1.2346 s and is reported as 1.235.
    report_.duration_s = core::number_format::round_half_even(s, 3);
  }

  // Stores the evidence record of an outcome; "" in a dry run or when it
  // could not be stored.
  std::string store(std::string_view classification, const Json& verdict, const Json& effect,
                    const Json& rollback_result) {
    // Returns before a record is even built, so a dry run that ends in a refusal still carries a
    // classification but an empty path.
    if (o_.dry_run) return "";
    try {
      Json fields = Json::object();
      fields["tweak_id"] = tweak_id_;
      fields["tweak_source"] = member(tweak_, "public_source");
      fields["competitor"] = member(tweak_, "competitor");
      fields["documented_date"] = member(tweak_, "source_date");
      fields["change_applied"] = member(tweak_, "exact_action");
      fields["classification"] = std::string(classification);
      fields["confidence"] = member(verdict, "confidence");
      fields["comparison"] = effect;
      fields["rollback_result"] = rollback_result;
      fields["instability"] = nullptr;
      Json evidence = te::build_record(fields);
      // These three are set on the finished record, after build_record() has taken its fields, so
      // they do not pass through that function.
      evidence["safety"] = safety_;
      evidence["authorized_by"] = o_.authorized_by;
      evidence["verdict_reasons"] = member(verdict, "reasons");
      return te::record(evidence);
    } catch (...) {
      warn("tweak_pipeline: could not store evidence: " + current_error());
      // A storage failure does not change the outcome of the run; the caller sees the empty path
      // and reports it.
      return "";
    }
  }

  // A refusal after the gate: stored as `classification`, the run ends.
  void refuse(std::string_view classification, std::string reason) {
    // Verdict, effect and rollback result are null because nothing was applied or measured at this
    // point.
    const std::string path = store(classification, nullptr, nullptr, nullptr);
    finish(std::move(reason), std::string(classification), path);
  }

  // A harness operation answering a truth value; a failure is logged and false.
  bool call(const char* name, const std::function<bool()>& op) {
    try {
      return op();
    } catch (...) {
      warn(std::string("tweak_pipeline: ") + name + " failed: " + current_error());
      // An exception thus reads the same as a reported failure, and for apply and verify_applied
      // both lead to the precautionary rollback.
      return false;
    }
  }

  // Records `restore` and `verify_rollback`; true when the rollback verified.
  bool roll_back(bool precautionary) {
    // Null when no harness was given, so one test covers both a missing harness and a missing
    // operation.
    const Harness* h = o_.harness ? &*o_.harness : nullptr;
    const std::string note = precautionary ? "(precautionary: apply reported failure)" : "";
    if (!h || !h->restore) {
      step("restore", false, "harness has no restore()" + (precautionary ? " " + note : std::string()));
      // Recorded even though nothing ran, so the report shows both rollback steps on this path
      // too.
      step("verify_rollback", false, "not attempted");
      return false;
    }
    // Stays false when restore throws. The verification still runs afterwards, since a failed
    // restore may have put back part or all of the state.
    bool restored = false;
    try {
      restored = h->restore(tweak_, state_);
    } catch (...) {
      warn("tweak_pipeline: restore failed: " + current_error());
    }
    step("restore", restored, note);
    if (!h->verify_restored) {
      step("verify_rollback", false, "harness cannot verify the rollback; treated as unverified");
      return false;
    }
    bool verified = false;
    try {
      verified = h->verify_restored(tweak_, state_);
    } catch (...) {
      warn("tweak_pipeline: verify_restored failed: " + current_error());
    }
    step("verify_rollback", verified,
         verified ? "original state confirmed" : "THE MACHINE MAY STILL BE MODIFIED");
    // The answer is the verification alone: a restore that reported failure but verifies counts as
    // rolled back, and one that reported success but does not verify does not.
    return verified;
  }

  // Each early return follows a recorded step. Endings through finish() alone carry no
  // classification and store nothing; those through refuse() or precautionary() carry one and try
  // to store evidence.
  void walk() {
    // 1. discover
    const bool usable =
        tweak_.is_object() && (ts::declared(tweak_, "tweak_id") || ts::declared(tweak_, "name"));
    if (!usable) {
      step("discover", false, "no usable tweak record");
      return finish("the tweak record is unusable");
    }
    // The id wins over the name. The value keeps its JSON type here and is turned into text only
    // for the step detail.
    tweak_id_ = ts::declared(tweak_, "tweak_id") ? tweak_.at("tweak_id") : tweak_.at("name");
    report_.tweak_id = tweak_id_;
    step("discover", true, "tweak " + ts::render(tweak_id_));
    // 2. record_source
    if (!ts::declared(tweak_, "public_source")) {
      step("record_source", false, "no public source recorded");
      return finish("a tweak with no cited source is a rumour, not a candidate");
    }
    step("record_source", true, cut(ts::render(tweak_.at("public_source"))));
    // 3. normalize, 4. dedupe
    step(
        "normalize", true,
        "affects " + (ts::declared(tweak_, "affected_component") ? ts::render(tweak_.at("affected_component"))
                                                                 : std::string("unknown")));
    // Succeeds either way, since it only reports an equivalence already written in the record; no
    // other tweaks are looked up.
    step("dedupe", true,
         ts::declared(tweak_, "equivalent_to") ? "canonical action " + ts::render(tweak_.at("equivalent_to"))
                                               : std::string("no equivalence recorded"));
    // 5. applicability, 6. risk_analysis: the gate's answers.
    const ts::SafetyResult safety = ts::evaluate(tweak_, o_.system);
    // Converts the gate's result to JSON once. The same value goes into the risk_analysis step and
    // later into the stored evidence.
    safety_ = safety;
    step("applicability", safety.applicable,
         safety.applicable       ? std::string("applicable")
         : safety.not_applicable ? "NOT APPLICABLE: " + *safety.not_applicable
                                 : std::string("not applicable"));
    // Tested before the verdict, so a tweak that is both inapplicable and blocked ends as
    // incompatible, not as unsafe to test.
    if (!safety.applicable) return refuse(te::INCOMPATIBLE, "not applicable to this system");
    step("risk_analysis", safety.verdict != ts::Verdict::block,
         "verdict=" + std::string(ts::to_string(safety.verdict)), Json{{"safety", safety_}});
    if (safety.verdict == ts::Verdict::block) return refuse(te::UNSAFE_TO_TEST, "blocked by a safety gate");
    // Dry runs are held to this as well: a tweak needing review stops here unless authorized is
    // set, and never reaches the later preconditions.
    if (safety.verdict == ts::Verdict::manual_review && !o_.authorized)
      return refuse(te::UNSAFE_TO_TEST, "needs manual review and no authorization was given");
    // 7. inspect_change
    if (!ts::declared(tweak_, "exact_action")) {
      step("inspect_change", false, "the exact action is not documented");
      return refuse(te::UNSAFE_TO_TEST,
                    "the exact action is undocumented, so it cannot be inspected before running");
    }
    step("inspect_change", true, cut(ts::render(tweak_.at("exact_action"))));
    // 8. confirm_state_recordable
    const Harness* h = o_.harness ? &*o_.harness : nullptr;
    // The step passes without touching the harness, and state_ stays null. That is harmless to the
    // rollback because a dry run leaves at the mutation gate below.
    if (o_.dry_run) {
      step("confirm_state_recordable", true, "dry run: not captured");
    } else if (!h || !h->capture_state) {
      step("confirm_state_recordable", false, "harness cannot capture state");
      return finish("original state cannot be recorded, so the change would not be undoable");
    } else {
      try {
        state_ = h->capture_state(tweak_);
      } catch (...) {
        warn("tweak_pipeline: capture_state failed: " + current_error());
        // A throw and a null answer meet in the test below, so both end the run while nothing has
        // been applied yet.
        state_ = nullptr;
      }
      if (state_.is_null()) {
        step("confirm_state_recordable", false, "capture returned nothing");
        return finish("original state could not be recorded");
      }
      step("confirm_state_recordable", true, "captured");
    }
    // 9. backup_and_rollback_plan: the gate has already blocked a reversible
    // tweak without a rollback method.
    if (ts::declared(tweak_, "rollback_method")) {
      step("backup_and_rollback_plan", true, cut(ts::render(tweak_.at("rollback_method"))));
    } else {
      // A failed step, but not a stop: the run goes on to the baseline.
      step("backup_and_rollback_plan", false, "no rollback method recorded");
    }
    // 10. baseline_aa, also in a dry run.
    Json noise = o_.aa_noise;
    Json baseline = nullptr;
    // Optional: without this operation, or when it throws before answering, the noise from the
    // options stays in use and the baseline stays null.
    if (h && h->baseline_aa) {
      try {
        const Json aa = h->baseline_aa();
        if (aa.is_object()) {
          // The key's presence decides, not its value. A harness answering a null noise replaces
          // the one from the options, and the step below then fails.
          if (aa.contains("noise")) noise = aa.at("noise");
          baseline = member(aa, "baseline");
        }
      } catch (...) {
        warn("tweak_pipeline: baseline_aa failed: " + current_error());
      }
    }
    step("baseline_aa", !noise.is_null(),
         !noise.is_null()
             ? "A/A noise " + ts::render(noise)
             : std::string("no A/A interval available — every verdict will cap at inconclusive"));
    // 11. The mutation gate.
    if (o_.dry_run || !o_.authorized) {
      const std::string why = o_.dry_run ? "dry run" : "not authorized";
      step("apply", false,
           "STOPPED before mutating the machine (" + why + "). Remaining steps: " + remaining_steps());
      return finish("walked every precondition and stopped at the first mutating step (" + why +
                    "). Pass dry_run=False, authorized=True and authorized_by=... to proceed.");
    }
    // The type is tested first because get<std::string>() throws on other JSON types. A name made
    // of blanks trims to nothing and is refused like a missing one.
    if (!o_.authorized_by.is_string() || core::text::trim(o_.authorized_by.get<std::string>()).empty()) {
      step("apply", false, "authorized=True but authorized_by is " + repr(o_.authorized_by) + ", not a name");
      return finish("an authorization with no named authorizer is not one");
    }
    // 12. apply, verify_applied
    if (!h || !h->apply) {
      step("apply", false, "harness has no apply()");
      return finish("cannot apply");
    }
    // The captured state must already be in state_ here, as both rollback paths below hand it to
    // the harness.
    const bool applied = call("apply", [&] { return h->apply(tweak_); });
    step("apply", applied);
    if (!applied) return precautionary("apply");
    // Checked after apply has run, so a harness without this operation still needs its change
    // undone.
    if (!h->verify_applied) {
      step("verify_applied", false, "harness has no verify_applied()");
      return precautionary("verify_applied");
    }
    const bool verified_applied = call("verify_applied", [&] { return h->verify_applied(tweak_); });
    step("verify_applied", verified_applied);
    if (!verified_applied) return precautionary("verify_applied");
    // 13. ab_test
    Json effect = nullptr;
    // A missing or failed measurement does not return early, because the change is in place and
    // the rollback further down has to be reached.
    if (!h->ab_test) {
      step("ab_test", false, "harness has no ab_test()");
    } else {
      try {
        effect = h->ab_test(tweak_);
        if (effect.is_null()) {
          step("ab_test", false, "no effect came back");
        } else {
          const Json& pairs = member(effect, "pairs");
          // An effect with "pairs" set to 12 reads "12 pairs"; one without the key reads "0
          // pairs".
          step("ab_test", true, (pairs.is_null() ? std::string("0") : ts::render(pairs)) + " pairs");
        }
      } catch (...) {
        // The assignment may have succeeded before something later in the block threw, so the
        // effect is cleared to agree with the failed step.
        effect = nullptr;
        step("ab_test", false, cut(current_error()));
      }
    }
    // 14. check_health
    Json health = Json::object();
    bool health_collected = true;
    if (!h->health) {
      health_collected = false;
      step("check_health", false, "harness has no health()");
    } else {
      try {
        const Json got = h->health();
        // A null answer counts as collected, with an empty map. Only a missing operation or an
        // exception marks the health data as not collected.
        if (!got.is_null()) health = got;
        step("check_health", true, cut(ts::render(health)));
      } catch (...) {
        health_collected = false;
        step("check_health", false, current_error());
      }
    }
    // 15. The real rollback.
    const bool rolled_back = roll_back(false);
    // 16. analyse
    step("analyse", !effect.is_null(), effect.is_null() ? "no effect measured" : "effect measured");
    // 17. The verdict.
    Json verdict;
    // Without health data the classifier is not asked at all. The verdict is built by hand with
    // the members read further down: classification, confidence and reasons.
    if (!health_collected) {
      verdict = Json::object();
      verdict["classification"] = std::string(te::INCONCLUSIVE);
      verdict["confidence"] = "none";
      verdict["reasons"] =
          Json::array({"stability and guardrail data could not be collected, so a regression could not have "
                       "been detected; "
                       "absent evidence is not a clean result"});
      verdict["gate"] = te::resolve_thresholds(o_.thresholds);
      verdict["effect"] = effect.is_null() ? Json::object() : effect;
    } else {
      te::ClassifyOptions opts;
      opts.guardrails = member(health, "guardrails");
      // The whole health map is passed, while its guardrails member is also passed separately
      // above.
      opts.stability = health;
      opts.applicable = true;
      opts.safe_to_test = true;
      opts.thresholds = o_.thresholds;
      try {
        // A null effect goes in as an empty map, so the classifier still decides when the
        // measurement failed.
        verdict = te::classify(effect.is_null() ? Json::object() : effect, noise, baseline, opts);
      } catch (...) {
        // Stability counts the classifier cannot read: no clean result either.
        verdict = Json::object();
        verdict["classification"] = std::string(te::INCONCLUSIVE);
        verdict["confidence"] = "none";
        verdict["reasons"] = Json::array({"the stability data could not be read: " + current_error()});
        verdict["gate"] = te::resolve_thresholds(o_.thresholds);
        verdict["effect"] = effect.is_null() ? Json::object() : effect;
      }
    }
    // Throws if the verdict has no text classification, which ends in the handler of go(). By now
    // the rollback has already been attempted.
    const std::string classification = member(verdict, "classification").get<std::string>();
    step("classify", true,
         classification + " (" + ts::render(member(verdict, "confidence")) + " confidence)");
    // 18. store_evidence
    const std::string path =
        store(classification, verdict, effect, rolled_back ? "verified" : "NOT VERIFIED");
    step("store_evidence", !path.empty(), path.empty() ? std::string("not stored") : path);
    // 19. update_learning: only the decision; no learning operation is called.
    const bool measured =
        std::find(te::MEASURED.begin(), te::MEASURED.end(), classification) != te::MEASURED.end();
    // Both are needed: a measured result whose rollback was not verified is withheld, and so is a
    // verified rollback with a classification outside MEASURED.
    const bool feed = measured && rolled_back;
    step("update_learning", feed,
         feed ? std::string("fed to the learning system")
              : "withheld: " + classification + (rolled_back ? "" : ", rollback unverified"));
    // 20.
    finish("completed", classification, path);
  }

  // After an apply or a verification that reported failure: a rejected apply
  // may have written part of its change.
  void precautionary(const char* operation) {
    // Uses the state captured before apply. Since roll_back() records its two steps, the report's
    // stopping point is verify_rollback, while the reason names the operation that failed.
    roll_back(true);
    const std::string path = store(te::INCONCLUSIVE, nullptr, nullptr, nullptr);
    finish(std::string(operation) + " failed; precautionary rollback attempted",
           std::string(te::INCONCLUSIVE), path);
  }

  const Json& tweak_;
  const RunOptions& o_;
  RunReport report_;
  std::int64_t start_ns_ = 0;
  Json tweak_id_ = nullptr;
  Json safety_ = nullptr;
  // Written by capture_state and passed unchanged to restore and verify_restored; null until then
  // and throughout a dry run.
  Json state_ = nullptr;
};

}  // namespace

void to_json(Json& j, const StepResult& s) {
  j = Json::object();
  // Copied into an owned string, so the JSON does not depend on the view.
  j["step"] = std::string(s.step);
  j["ok"] = s.ok;
  j["detail"] = s.detail;
  j["data"] = s.data;
}

void to_json(Json& j, const RunReport& r) {
  j = Json::object();
  j["tweak_id"] = r.tweak_id;
  j["completed"] = r.completed;
  j["stopped_at"] = r.stopped_at ? Json(*r.stopped_at) : Json(nullptr);
  j["reason"] = r.reason;
  j["dry_run"] = r.dry_run;
  j["authorized"] = r.authorized;
  j["classification"] = r.classification;
  // Keeps two cases apart: null when the run ended before any storing, an empty text when storing
  // was skipped or failed.
  j["evidence_path"] = r.evidence_path ? Json(*r.evidence_path) : Json(nullptr);
  Json steps = Json::array();
  for (const auto& s : r.steps) steps.push_back(s);
  j["steps"] = std::move(steps);
  j["duration_s"] = r.duration_s;
}

// The temporary Run lives until the end of this expression, so its references to both arguments
// stay valid while go() works.
RunReport run(const Json& tweak, const RunOptions& options) { return Run(tweak, options).go(); }

}  // namespace tavrin::learn::tweak_pipeline

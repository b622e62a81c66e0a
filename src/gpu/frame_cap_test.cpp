/*
 * Measures one game with and without a frame-rate cap and judges whether the cap lowers latency. A
 * request passes the admission checks, claims the single shared record, and then runs on a
 * detached thread or, if asked, in the caller's own. The run alternates setting the cap, capturing
 * and putting it back, and hands the readings to the judging code, which asks for the outcome to
 * be recorded if the cap won. Expected stops travel as Stop exceptions and become result objects
 * at the top of the run. Progress, result and cancellation all go through the record under LOCK,
 * where a run may write just as long as its own session is still held.
 */
#include "gpu/frame_cap_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "core/changegate.h"
#include "core/feature_journal.h"
#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "core/text.h"
#include "gpu/frame_cap.h"
#include "observe/capture_policy.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"

namespace tavrin::gpu::frame_cap_test {

namespace pf = tavrin::platform;
namespace fc = gpu::frame_cap;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "frame_cap_test";

void log(Level level, const std::string& text) { core::log_hook::emit(level, kLogger, text); }

// An empty what() becomes "Error", so a message that joins this text after a colon does not end in
// nothing.
std::string error_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? "Error" : text;
}

// ---- The run record ---------------------------------------------------------------------

enum class State { idle, running, finished };

// Idle leaves the switch by break and shares the last return, so a value outside the enum also
// reads as idle.
const char* state_name(State s) {
  switch (s) {
    case State::running:
      return "running";
    case State::finished:
      return "finished";
    case State::idle:
      break;
  }
  return "idle";
}

// State of the latest test, kept after it ends so that status can still show the result, game and
// cap. The session pointer is also the run's identity: update and is_current compare addresses,
// and holding the shared_ptr here keeps that address from being reused by another session.
struct Record {
  State state = State::idle;
  std::shared_ptr<const Session> session;
  // Number of the capture in progress, counted from 1; it stays 0 through the lead-in.
  int step = 0;
  // Starts as the planned constant; measure overwrites it with the real length of its plan.
  int total = TOTAL_CAPTURES;
  std::string phase;
  Json result;  // null until a test finished
  // Set while a run can be cancelled; finish drops it. Copies of a stop_source share one stop
  // state, so a request made through this one reaches the copy that measure polls.
  std::shared_ptr<std::stop_source> cancel;
};

// Held for short reads and writes of the record; driver calls, sleeps and callbacks happen after
// it is released.
core::RankedMutex<core::LockRank::leaf> LOCK("_LOCK of frame_cap_test");
Record record;  // guarded by LOCK

std::mutex services_mutex;  // a leaf, held only to copy
Services services;

// Copies the callback out under services_mutex and calls it with the mutex released, so a callback
// that itself calls set_services does not deadlock. With no callback installed the answer is
// false.
bool closing() {
  std::function<bool()> ask;
  {
    std::lock_guard g(services_mutex);
    ask = services.is_closing;
  }
  if (!ask) return false;
  try {
    return ask();
  } catch (...) {
    return false;  // a failure to ask counts as not closing
  }
}

// Applies `change` only while the record still holds `session`.
template <class F>
void update(const Session* session, F&& change) {
  std::lock_guard g(LOCK);
  // Compares addresses. A run whose record was replaced in the meantime, for example by
  // hold_for_testing, writes nothing instead of overwriting the newer state.
  if (record.session.get() == session) change(record);
}

// ---- Texts ------------------------------------------------------------------------------

std::optional<std::string> lookup(const Table& table, std::string_view code) {
  // The first matching row wins. No match gives nullopt, which callers turn into the bare code as
  // the text.
  for (const auto& [c, sentence] : table)
    if (c == code) return std::string(sentence);
  return std::nullopt;
}

bool ends_with_period(const std::string& s) { return !s.empty() && s.back() == '.'; }

// Callers add their own period, so "disk full" and "disk full..." both end in exactly one.
std::string without_trailing_periods(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A reason of the gate rule up to its first colon.
std::string code_of(const Json& reason) {
  // A reason that is not a string is kept as its JSON text rather than dropped.
  if (!reason.is_string()) return reason.dump();
  const std::string r = reason.get<std::string>();
  // "some_code: 12 of 20" gives "some_code". Without a colon find returns npos and the whole
  // string is kept.
  return r.substr(0, r.find(':'));
}

// Anything other than an array gives an empty array; judge relies on that when the recording
// answer carries no reasons.
Json cut_codes(const Json& reasons) {
  Json out = Json::array();
  if (reasons.is_array())
    for (const Json& r : reasons) out.push_back(code_of(r));
  return out;
}

// A code with no row in PREFLIGHT becomes its own message.
Json refusal(std::string_view code) {
  return Json{{"ok", false},
              {"reason", std::string(code)},
              {"message", preflight_sentence(code).value_or(std::string(code))}};
}

Json error_form(const std::optional<std::string>& text) {
  // The optional is dereferenced unchecked, so REASONS must keep its "error" row. That sentence
  // has no final period, which lets the detail follow: "disk full." yields "The test stopped
  // because of an error: disk full."
  std::string message = *reason_sentence("error");
  message += text ? ": " + without_trailing_periods(*text) + "." : ".";
  return Json{{"passed", false}, {"reasons", Json::array({"error"})}, {"message", message}};
}

// A stop of the run: the code and its detail.
struct Stop {
  // Looked up in REASONS by stopped; a code without a row is shown as it stands.
  std::string code;
  // Reaches the message just for the codes that stopped lists as carrying a detail.
  std::optional<std::string> detail;
};

// ---- Preflight --------------------------------------------------------------------------

struct Admission {
  Json answer;
  Json target;  // the admitted process when the answer is ok
};

// Strict test: a missing key, null, 1 or "true" all count as false, and only the boolean true
// passes.
bool flag(const Json& status, const char* key) {
  auto it = status.find(key);
  return it != status.end() && *it == Json(true);
}

bool nested_flag(const Json& status, const char* key, const char* inner) {
  auto it = status.find(key);
  return it != status.end() && it->is_object() && flag(*it, inner);
}

// A missing or non-numeric bound reads as 0. For "min" the caller's own lower limit then applies;
// for "max" any positive cap is refused.
double range_bound(const Json& range, const char* key) {
  auto it = range.find(key);
  return it != range.end() && fc::is_num(*it) ? it->get<double>() : 0.0;
}

// Runs the checks in a fixed order and returns the first refusal, so the order decides which
// message the user sees when several apply. With check_fps false, fps is not read at all, which
// allows a preflight before a cap has been chosen.
Admission admit(const Json& game, const Json& fps, bool check_fps) {
  bool running = false;
  {
    // Just a snapshot: the lock is released before the driver is asked, so start checks the state
    // again when it claims the record.
    std::lock_guard g(LOCK);
    running = record.state == State::running;
  }
  if (running) return {refusal("already_running"), nullptr};
  if (check_fps && !fc::valid_cap(fps)) return {refusal("bad_cap"), nullptr};
  const Json st = fc::status();
  if (!flag(st, "available")) {
    // An AMD card without the verified flag gets its own refusal; other unavailable cases share
    // the general one.
    const bool amd = st.value("vendor", Json(nullptr)) == Json("amd");
    return {refusal(amd && !flag(st, "real_radeon_verified") ? "amd_not_verified" : "not_available"),
            nullptr};
  }
  // A value reported by status wins over the built-in constant, which serves only when the key is
  // absent.
  const bool phase0 = st.contains("phase0_verified") ? flag(st, "phase0_verified") : fc::PHASE0_VERIFIED;
  if (!phase0) return {refusal("phase0"), nullptr};
  // Checked ahead of cap_enabled: when both are true, the user is told to press Revert instead of
  // being sent to the driver's control panel.
  if (flag(st, "snapshot_present")) return {refusal("earlier_cap_on_record"), nullptr};
  if (!flag(st, "readable")) return {refusal("unreadable"), nullptr};
  if (flag(st, "cap_enabled")) return {refusal("cap_already_on"), nullptr};
  if (flag(st, "chill_enabled")) return {refusal("radeon_chill"), nullptr};
  if (check_fps) {
    auto range = st.find("fps_range");
    if (range != st.end() && range->is_object()) {
      const double cap = fps.get<double>();
      // The stricter lower limit applies. If MIN_CAP_FPS were 30, a driver range of 20 to 240
      // would admit 30 to 240. Without an fps_range object this check is skipped and valid_cap
      // alone decides.
      const double lo = std::max(range_bound(*range, "min"), static_cast<double>(fc::MIN_CAP_FPS));
      if (cap < lo || cap > range_bound(*range, "max")) return {refusal("bad_cap"), nullptr};
    }
  }
  if (nested_flag(st, "protection", "blocks_apply")) return {refusal("protected_games"), nullptr};
  if (nested_flag(st, "conflicts", "blocks_apply")) return {refusal("other_limiter"), nullptr};
  if (!capture::availability().available) return {refusal("capture_unavailable"), nullptr};
  // A game that is not a string becomes empty and is refused as no_game, as is one made of blanks.
  const std::string name = game.is_string() ? core::text::trim(game.get<std::string>()) : std::string();
  if (name.empty()) return {refusal("no_game"), nullptr};
  const Json policy = observe::capture_policy_for_target(name);
  if (!capture::policy_allowed(policy))
    return {refusal(policy.value("mode", Json(nullptr)) == Json("blocked_kernel_ac") ? "kernel_anticheat"
                                                                                     : "game_not_found"),
            nullptr};
  // The target goes into the session, where arm_refusal later compares its pid and creation time
  // with the process found then.
  return {Json{{"ok", true}}, policy.value("target", Json(nullptr))};
}

// ---- The run ----------------------------------------------------------------------------

// Puts the cap back; a failure stops the run.
void put_back() {
  // Returns normally only when the revert answers ok; every other outcome leaves as a Stop, so a
  // caller that gets past this call knows the revert was reported as done.
  Json back;
  try {
    back = fc::revert();
  } catch (const std::exception& e) {
    throw Stop{"restore_failed", error_text(e)};
  }
  if (back.value("ok", Json(false)) == Json(true)) return;
  // There are two signs that the setting was changed by someone else: the changed_since flag, or a
  // report row in the skipped state. Either is enough.
  bool skipped = back.value("changed_since", Json(false)) == Json(true);
  const Json report = back.value("report", Json(nullptr));
  if (report.is_array())
    for (const Json& row : report)
      if (row.is_object() &&
          row.value("state", Json(nullptr)) ==
              Json(std::string(core::feature_journal::to_string(core::feature_journal::RowState::skipped))))
        skipped = true;
  // Tested before the general failure, so a change by the player is reported as such and not as a
  // failed restore.
  if (skipped) throw Stop{"player_changed_cap", std::nullopt};
  const Json reason = back.value("reason", Json(nullptr));
  throw Stop{"restore_failed",
             reason.is_string() ? std::optional<std::string>(reason.get<std::string>()) : std::nullopt};
}

// Whether a cap may still be on after the refused arm `armed`.
bool may_remain(const Json& armed) {
  // An explicit false means the rollback did not happen. A missing value or true is not taken as
  // proof, and the cap record is asked next.
  if (armed.value("rolled_back", Json(nullptr)) == Json(false)) return true;
  try {
    // Only a definite "no record" counts as clear. An empty optional, meaning unknown, is unequal
    // to false and so counts as a cap that may remain.
    return fc::cap_record_present() != std::optional<bool>(false);
  } catch (...) {
    return true;
  }
}

// Returns once the cap is set and throws a Stop on a refusal. It does its own cleanup there,
// because measure calls it outside the block that leads to put_back.
void arm(const Session& session) {
  const Json armed = fc::apply_test_arm(session.fps, false, session);
  if (armed.value("ok", Json(false)) == Json(true)) return;
  const Json by = armed.value("blocked_by", Json(nullptr));
  if (by == Json("admission") || by == Json("not_a_test")) {
    // Admission refusals are passed on under their own code, so the user reads the actual cause.
    // An empty or non-string code falls back to policy_changed.
    const Json code = by == Json("not_a_test") ? Json("not_a_test") : armed.value("admission", Json(nullptr));
    throw Stop{code.is_string() && !code.get<std::string>().empty() ? code.get<std::string>()
                                                                    : std::string("policy_changed"),
               std::nullopt};
  }
  // put_back may throw too; restore_failed or player_changed_cap then replaces cap_not_set, since
  // the state of the cap matters more than why it was refused.
  if (may_remain(armed)) put_back();
  const Json reason = armed.value("reason", Json(nullptr));
  throw Stop{"cap_not_set",
             reason.is_string() ? std::optional<std::string>(reason.get<std::string>()) : std::nullopt};
}

capture::CaptureResult default_capture(double seconds, const std::string& process, bool verification) {
  capture::CaptureRequest request;
  request.seconds = seconds;
  request.process = process;
  request.verification = verification;
  return capture::capture(request);
}

// Packs eight bytes with the first one highest: six zero bytes followed by 1 and 2 give 258. A
// short read throws, which happens while the plan is made and so before any cap is set.
std::uint64_t platform_random() {
  const std::vector<std::uint8_t> b = pf::random().bytes(8);
  if (b.size() != 8) throw std::runtime_error("the random source failed");
  std::uint64_t v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

// Walks the plan one capture at a time. With the cap on, a step sets the cap, settles, captures
// and puts the cap back before the capture's outcome is looked at, so no step hands a set cap to
// the next one.
Json measure(const std::shared_ptr<const Session>& session, const StartOptions& options,
             const std::stop_source& cancel) {
  const Session* me = session.get();
  // The lambda holds its own copy of the stop source and passes its token to the wait, so a cancel
  // can cut the wait short. The result is ignored because the loop polls stop_requested itself.
  // 1.5 seconds becomes 1,500,000,000 ns.
  const SleepFn sleep = options.sleep_fn ? options.sleep_fn : [cancel](double seconds) {
    (void)pf::clock().sleep_ns(static_cast<std::int64_t>(seconds * 1e9), cancel.get_token());
  };
  // The capture function comes from the options first, then from the installed services, then from
  // default_capture. It is chosen once, so a later set_services does not switch it in mid-run.
  CaptureFn capture_fn = options.capture_fn;
  if (!capture_fn) {
    std::lock_guard g(services_mutex);
    capture_fn = services.capture;
  }
  if (!capture_fn) capture_fn = default_capture;
  const Plan plan = make_plan(options.rng ? options.rng : platform_random);
  update(me, [&](Record& r) { r.total = static_cast<int>(plan.steps.size()); });
  if (options.lead_in_s > 0) sleep(options.lead_in_s);
  std::vector<Reading> readings;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const Step& step = plan.steps[i];
    // Cancel and closing are polled here, between steps, when this run has no cap set; throwing at
    // this point therefore needs no cleanup.
    if (cancel.stop_requested()) throw Stop{"cancelled", std::nullopt};
    if (closing()) throw Stop{"closing", std::nullopt};
    update(me, [&](Record& r) {
      r.step = static_cast<int>(i) + 1;
      r.phase = step.on ? PHASE_ON : PHASE_OFF;
    });
    if (step.on) arm(*session);
    capture::CaptureResult got;
    // Holds an exception from the settle or the capture until the cap has been put back. The
    // settle is inside the try because the cap is already on by then.
    std::exception_ptr failed;
    try {
      sleep(SETTLE_S);
      got = capture_fn(CAPTURE_S, session->game, true);
    } catch (...) {
      failed = std::current_exception();
    }
    if (step.on) put_back();  // a stop here replaces whatever else ended the step
    if (failed) std::rethrow_exception(failed);
    if (!got.captured) {
      // A capture blocked by policy gets its own code, so the user is told about anti-cheat and
      // not about a failed measurement.
      if (got.policy_blocked) throw Stop{"anti_cheat", std::nullopt};
      throw Stop{"capture_failed",
                 got.reason.empty() ? std::nullopt : std::optional<std::string>(got.reason)};
    }
    readings.push_back(Reading{step, got.metrics});
  }
  // Catches a cancel that came during the last capture, after the loop's final poll. Without it a
  // cancelled test could still be judged and recorded as a pass. From here on a cancel no longer
  // changes the result.
  if (cancel.stop_requested()) throw Stop{"cancelled", std::nullopt};
  update(me, [](Record& r) { r.phase = PHASE_JUDGING; });
  return judge(readings, plan, *session);
}

// Clearing the cancel source and leaving the running state makes cancel answer NOT_RUNNING and
// lets a new test start. Session, step and total stay for status to show.
void finish(const std::shared_ptr<const Session>& session, Json result) {
  update(session.get(), [&](Record& r) {
    r.state = State::finished;
    r.phase.clear();
    r.result = std::move(result);
    r.cancel.reset();
  });
}

// Outermost frame of a test: it turns a Stop or any other exception from measure into a result
// object, since an exception leaving the detached thread would end the process.
void run(std::shared_ptr<const Session> session, StartOptions options, std::stop_source cancel) {
  const std::string token = core::measure_state::begin(MEASURING_LABEL);
  Json result;
  try {
    result = measure(session, options, cancel);
  } catch (const Stop& s) {
    result = stopped(s.code, s.detail);
  } catch (const std::exception& e) {
    log(Level::error, "frame-cap test failed: " + error_text(e));
    result = error_form(error_text(e));
  } catch (...) {
    log(Level::error, "frame-cap test failed: unknown error");
    result = error_form(std::nullopt);
  }
  if (!result.is_object()) result = error_form(std::nullopt);
  // The result is published before on_finish is called, so a callback that asks for status sees
  // the finished state.
  finish(session, std::move(result));
  core::measure_state::end(token);
  if (options.on_finish) {
    try {
      options.on_finish();
    } catch (const std::exception& e) {
      log(Level::error, "frame-cap test on_finish failed: " + error_text(e));
    } catch (...) {
      log(Level::error, "frame-cap test on_finish failed: unknown error");
    }
  }
}

// Takes its argument by value because it sorts it. The vector must not be empty, or the even
// branch would index before the start. 90, 58, 61, 60 gives (60 + 61) / 2 = 60.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// A missing key, a non-number and metrics that are not an object all give nullopt, so callers can
// tell "not measured" from a real zero.
std::optional<double> number(const Json& metrics, std::string_view key) {
  if (!metrics.is_object()) return std::nullopt;
  auto it = metrics.find(std::string(key));
  if (it == metrics.end() || !fc::is_num(*it)) return std::nullopt;
  return it->get<double>();
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// Reads keys with [] on a const object, which requires them to exist, so result must carry the
// full set of keys that judge puts in.
std::string judged_message(const Json& result, std::int64_t fps) {
  if (result["passed"] == true) {
    const std::string metric =
        result["win_metric"].is_string() ? result["win_metric"].get<std::string>() : "";
    const Json m = result["metrics"].value(metric, Json::object());
    const Json delta = m.is_object() ? m.value("median_delta", Json(nullptr)) : Json(nullptr);
    const Json floor = result["thresholds"].value(metric, Json(nullptr));
    std::string text = "Measured on this PC: with a " + std::to_string(fps) + " FPS cap, " +
                       (metric == "click_latency_p95_ms" ? "input latency" : "graphics latency") + " was ";
    // The sign is dropped because the wording carries the direction: a median delta of -3.24 reads
    // "3.2 ms lower". Without a numeric delta the sentence just says "lower".
    text += fc::is_num(delta) ? one_decimal(std::fabs(delta.get<double>())) + " ms lower" : "lower";
    if (fc::is_num(floor))
      text += " (this PC's normal variation in that scene: " + one_decimal(floor.get<double>()) + " ms)";
    return text + ". You can turn the cap on now.";
  }
  // Repeated codes are collapsed in order of first appearance, and at most three sentences are
  // shown, so the earliest reasons have priority.
  std::vector<std::string> seen;
  for (const Json& r : result["reasons"]) {
    const std::string code = r.get<std::string>();
    if (std::find(seen.begin(), seen.end(), code) == seen.end()) seen.push_back(code);
  }
  std::string text;
  for (std::size_t i = 0; i < seen.size() && i < 3; ++i) {
    std::string s = reason_sentence(seen[i]).value_or(seen[i]);
    if (!ends_with_period(s)) s += ".";
    text += (text.empty() ? "" : " ") + s;
  }
  // NOTHING_SAVED is joined without a separator, here and in stopped.
  return text + NOTHING_SAVED;
}

}  // namespace

// ---- Tables -----------------------------------------------------------------------------

const Table& PREFLIGHT() {
  // A function-local static is built on the first call, and C++ makes that thread-safe. A code
  // newly returned by admit needs a row here, or the user sees the bare code.
  static const Table table = {
      {"not_available",
       "The frame cap needs an NVIDIA or AMD Radeon graphics card with its driver installed."},
      {"amd_not_verified",
       "On AMD Radeon cards the frame cap stays off until Tavrin has checked it on a real Radeon card, so it "
       "cannot be tested yet."},
      {"radeon_chill",
       "Radeon Chill is on, and it limits the frame rate itself. Turn it off in AMD Software first, so the "
       "test can compare with and without a cap."},
      {"unreadable", "Tavrin could not read the driver's frame-rate setting, so it will not test it."},
      {"phase0", "The frame cap has not been verified for this driver."},
      {"earlier_cap_on_record",
       "A frame cap Tavrin set is still on record (a test may have been interrupted). Press Revert first."},
      {"cap_already_on",
       "Your driver already has a frame-rate cap. Turn it off in the NVIDIA Control Panel (or, on a Radeon, "
       "Frame Rate Target Control in AMD Software) first, so the test can compare with and without a cap."},
      {"protected_games",
       "The cap applies to every game, and some of your games are protected from changes. Remove that "
       "protection to test it."},
      {"other_limiter", "Another frame limiter is running. Close it first."},
      {"capture_unavailable", "Frame capture is not available on this PC right now."},
      {"bad_cap", "Choose a whole-number cap between 30 and the driver's maximum."},
      {"kernel_anticheat",
       "This game uses kernel anti-cheat, so Tavrin does not capture its frames and cannot test the cap in "
       "it. Try a game without kernel anti-cheat."},
      {"game_not_found", "Tavrin could not find exactly one running copy of the game."},
      {"no_game", "Start the game you want to test first."},
      {"already_running", "A frame-cap test is already running."},
  };
  return table;
}

const Table& REASONS() {
  // The final period carries meaning: capture_failed, error and cap_not_set lack one so that a
  // detail can follow after a colon, while restore_failed has one and its detail follows as a
  // separate sentence.
  static const Table table = {
      {"need_more_pairs", "Not enough paired runs were measured."},
      {"gpu_busy_ratio_missing",
       "Tavrin could not read how busy the graphics card was, so it could not tell whether a cap can help "
       "here."},
      {"not_gpu_bound",
       "With the cap off, the graphics card was not working near its limit. A cap lowers latency only when "
       "it is."},
      {"latency_metric_missing",
       "No clicks were seen during the runs, so input latency could not be measured. Keep clicking (for "
       "example, firing) while the test runs."},
      {"threshold_missing",
       "This PC's normal variation could not be measured for every reading, so the result could not be "
       "judged."},
      {"win_inside_noise",
       "The cap did not lower input latency by more than this PC's normal variation in this scene."},
      {"inconsistent_sign", "The cap lowered input latency in too few of the paired runs to count."},
      {"fps_p1_regression", "With the cap on, the slowest frames got noticeably slower."},
      {"fps_p1_missing", "The slowest frames could not be measured in every run."},
      {"gpu_identity_unreadable",
       "Tavrin could not read which graphics card and driver this is, so the result was not saved."},
      {"artifact_not_written", "Tavrin could not save the result."},
      {"cap_unbound", "Tavrin could not tell which cap was tested, so the result was not saved."},
      {"game_below_cap", "The game ran below the cap even without it, so the cap never had anything to do."},
      {"cap_not_in_effect",
       "The game kept running above the cap while it was set, so the cap did not take effect in the running "
       "game."},
      {"cap_effect_unmeasured", "Tavrin could not confirm that the cap took effect."},
      {"capture_failed", "A measurement could not be made"},
      {"anti_cheat", "Frame capture stopped: this game's anti-cheat does not allow it."},
      {"error", "The test stopped because of an error"},
      {"player_changed_cap",
       "The frame cap was changed during the test, so Tavrin stopped and left it as it is now."},
      {"restore_failed", "Tavrin could not put the cap back. Press Revert to restore your setting."},
      {"cap_not_set", "Tavrin could not set the test cap"},
      {"cancelled", "You stopped the test."},
      {"closing", "Tavrin is closing, so the test stopped."},
      {"game_changed", "The game closed or restarted, or Tavrin could not check it, so the test stopped."},
      {"policy_changed", "A Tavrin setting changed during the test, so it stopped."},
      {"not_a_test", "The test is no longer running."},
      {CHANGES_PAUSED, "New changes are paused right now, so the test stopped."},
  };
  return table;
}

std::optional<std::string> preflight_sentence(std::string_view code) { return lookup(PREFLIGHT(), code); }
std::optional<std::string> reason_sentence(std::string_view code) { return lookup(REASONS(), code); }

// Swaps and returns the former services, so a caller can install them again later.
Services set_services(Services next) {
  std::lock_guard g(services_mutex);
  std::swap(services, next);
  return next;
}

// ---- The operations ---------------------------------------------------------------------

Json preflight(const Json& game, const Json& fps, bool check_fps) {
  return admit(game, fps, check_fps).answer;
}

// Claims the record and starts the run. An ok answer means the test was started, or in the
// foreground case that it has ended; whether it passed is found through status.
Json start(const Json& game, const Json& fps, StartOptions options) {
  Admission admitted = admit(game, fps, true);
  if (admitted.answer.value("ok", false) != true) return admitted.answer;
  auto session = std::make_shared<Session>();
  // admit answered ok, so game is known to be a string with something left after trimming, and fps
  // has passed valid_cap.
  session->game = core::text::trim(game.get<std::string>());
  session->fps = fps.get<std::int64_t>();
  session->target = std::move(admitted.target);
  session->started = static_cast<double>(pf::clock().wall_ns()) / 1e9;
  std::stop_source cancel;
  {
    std::lock_guard g(LOCK);
    // Two callers can both pass admit before either claims the record. This second check shares
    // one lock with the claim, so the later caller is refused.
    if (record.state == State::running) return refusal("already_running");
    // Resets the whole record, so the previous result and step number do not show during the new
    // test.
    record = Record{};
    record.state = State::running;
    record.session = session;
    record.phase = PHASE_LEAD_IN;
    record.cancel = std::make_shared<std::stop_source>(cancel);
  }
  // Runs to the end in the caller's thread, on_finish included, before returning.
  if (!options.background) {
    run(session, std::move(options), cancel);
    return Json{{"ok", true}};
  }
  try {
    // Options are copied into the lambda, not moved, because the catch below still needs on_finish
    // when the thread cannot be created.
    std::thread thread([session, options, cancel]() mutable {
      (void)pf::processes().set_current_thread_description(THREAD_NAME);
      run(std::move(session), std::move(options), std::move(cancel));
    });
    // One test at a time, never joined: it must not hold up the process's exit.
    thread.detach();
  } catch (const std::exception& e) {
    const std::string text = error_text(e);
    // The record already says running at this point; without this, later starts would be refused
    // as already_running with no test behind it.
    finish(session, error_form(text));
    if (options.on_finish) {
      try {
        options.on_finish();
      } catch (const std::exception& f) {
        log(Level::error, "frame-cap test on_finish failed: " + error_text(f));
      }
    }
    return Json{{"ok", false}, {"reason", "error"}, {"message", text}};
  }
  return Json{{"ok", true}};
}

Json status() {
  Json out;
  bool running = false;
  {
    // Reads the fields under one lock, so state, step, phase and result belong to the same moment.
    std::lock_guard g(LOCK);
    running = record.state == State::running;
    out = Json{{"state", state_name(record.state)},
               {"step", record.step},
               {"total", record.total},
               {"phase", record.phase},
               {"result", record.result},
               {"game", record.session ? Json(record.session->game) : Json(nullptr)},
               {"fps", record.session ? Json(record.session->fps) : Json(nullptr)}};
  }
  out["capture_seconds"] = static_cast<int>(CAPTURE_S);
  out["captures"] = TOTAL_CAPTURES;
  out["minutes"] = PLANNED_MINUTES;
  bool interrupted = false;
  // A running test puts a cap on record itself, so a recorded cap points to an interrupted test
  // only when none is running.
  if (!running) {
    std::optional<bool> recorded;
    try {
      recorded = fc::cap_record_present();
    } catch (...) {
      recorded.reset();  // an error counts as no record
    }
    // True only for a definite record, not for an empty optional. A recorded cap counts as left
    // over unless the gate reports a pass; if the gate cannot be asked, it is reported as
    // interrupted.
    if (recorded == true) {
      bool passed = false;
      try {
        passed = fc::ab_gate().value("passed", Json(false)) == Json(true);
      } catch (...) {
        passed = false;
      }
      interrupted = !passed;
    }
  }
  out["interrupted"] = interrupted;
  out["interrupted_message"] = interrupted ? INTERRUPTED_MESSAGE : "";
  return out;
}

// Only requests the stop and returns at once. The run ends with "cancelled" when measure next
// polls, so status may go on showing it as running for a while.
Json cancel() {
  std::lock_guard g(LOCK);
  if (record.state != State::running || !record.cancel) return Json{{"ok", false}, {"reason", NOT_RUNNING}};
  record.cancel->request_stop();
  return Json{{"ok", true}};
}

// Identity is the address, so a copy of the session with equal fields is not current. The caller
// must pass on the very object the run holds.
bool is_current(const Session& test) {
  std::lock_guard g(LOCK);
  return record.state == State::running && record.session.get() == &test;
}

// Returns an empty string when the cap may be set, otherwise a code from REASONS. It reads
// conditions afresh on each call, because the game, the policy or the change switch may differ
// from what admit saw at the start.
std::string arm_refusal(const Session& test) {
  if (!is_current(test)) return "not_a_test";
  if (closing()) return "closing";
  try {
    if (!core::changegate::new_mutations_allowed()) return CHANGES_PAUSED;
  } catch (const std::exception&) {
    return CHANGES_PAUSED;  // the switch's answer cannot be had: no new change
  }
  const Json pid = test.target.is_object() ? test.target.value("pid", Json(nullptr)) : Json(nullptr);
  if (!pid.is_number_integer()) return "game_changed";
  Json policy;
  try {
    // Asks about the pinned pid, not just the name, so a second copy of the game does not stand in
    // for the one admitted.
    policy = observe::capture_policy_for_target(test.game, pid);
  } catch (const std::exception&) {
    return "game_changed";
  }
  if (!policy.is_object()) return "game_changed";
  if (!capture::policy_allowed(policy))
    return policy.value("mode", Json(nullptr)) == Json("blocked_kernel_ac") ? "anti_cheat" : "game_changed";
  // The system can reuse a pid after a process ends, so the creation time must match as well. If
  // the game under pid 4120 exits and a new process gets 4120, the times differ and the answer is
  // game_changed.
  const Json target = policy.value("target", Json(nullptr));
  if (!target.is_object() || target.value("pid", Json(nullptr)) != pid ||
      target.value("created", Json(nullptr)) != test.target.value("created", Json(nullptr)))
    return "game_changed";
  return "";
}

// ---- The pure parts ---------------------------------------------------------------------

Plan make_plan(const RandomFn& rng) {
  Plan plan;
  // Half of the entries start as true and the shuffle only moves them, so the cap goes first in a
  // fixed number of pairs: 3 of 6, or 2 of 5.
  for (int i = 0; i < AB_PAIRS; ++i) plan.order.push_back(i < AB_PAIRS / 2);
  // Fisher-Yates shuffle from the end; j may equal i - 1, which leaves the entry in place. With an
  // rng that returns 0 each time, T T F F becomes F T F T, stays so at i = 3, and ends as T F F T.
  for (std::size_t i = plan.order.size(); i > 1; --i) {
    const std::size_t j = static_cast<std::size_t>(rng() % i);
    const bool kept = plan.order[i - 1];
    plan.order[i - 1] = plan.order[j];
    plan.order[j] = kept;
  }
  // Both captures of these pairs run with the cap off, so their difference shows the scene's own
  // variation. They must stay next to each other, because noise_floors pairs readings by position.
  for (int p = 0; p < AA_PAIRS; ++p) {
    plan.steps.push_back(Step{false, p, false});
    plan.steps.push_back(Step{false, p, false});
  }
  for (int p = 0; p < AB_PAIRS; ++p) {
    // Decides which half of the pair has the cap on; the other half gets the opposite, so each
    // pair holds one of both.
    const bool on_first = plan.order[static_cast<std::size_t>(p)];
    plan.steps.push_back(Step{true, p, on_first});
    plan.steps.push_back(Step{true, p, !on_first});
  }
  return plan;
}

// The floor of a metric is the largest difference within a cap-off pair, raised to the metric's
// minimum. Pairs of 20.1/21.4 and 19.8/20.0 differ by 1.3 and 0.2; with a minimum of 0.5 the floor
// is 1.3.
Json noise_floors(const std::vector<Reading>& aa) {
  Json floors = Json::object();
  for (std::string_view metric : FLOOR_METRICS) {
    std::optional<double> widest;
    bool every = aa.size() >= 2;
    // Steps by two over neighbours; a last reading without a partner is ignored.
    for (std::size_t i = 0; every && i + 1 < aa.size(); i += 2) {
      const std::optional<double> a = number(aa[i].metrics, metric);
      const std::optional<double> b = number(aa[i + 1].metrics, metric);
      if (!a || !b) {
        every = false;
        break;
      }
      widest = std::max(widest.value_or(0.0), std::fabs(*b - *a));
    }
    // One missing value drops the metric from the result, so lacking data is not mistaken for zero
    // variation.
    if (!every || !widest) continue;
    floors[std::string(metric)] = round3(std::max(*widest, fc::ab_min_floor(metric).value_or(0.0)));
  }
  return floors;
}

Json judge(const std::vector<Reading>& readings, const Plan& plan, const Session& session,
           const RecordFn& record_fn) {
  std::vector<Reading> aa;
  // Slots start as null, so a pair with no reading stays visible as unmeasured further down.
  std::vector<Json> off(static_cast<std::size_t>(AB_PAIRS), Json(nullptr));
  std::vector<Json> on(static_cast<std::size_t>(AB_PAIRS), Json(nullptr));
  for (const Reading& r : readings) {
    if (!r.step.ab) {
      aa.push_back(r);
      continue;
    }
    const std::size_t p = static_cast<std::size_t>(r.step.pair);
    // Files the reading by pair number and not by time, so the random order of on and off no
    // longer matters. A pair number past the end is ignored.
    if (p < off.size()) (r.step.on ? on : off)[p] = r.metrics;
  }
  const Json floors = noise_floors(aa);
  Json pairs = Json::array();
  for (std::size_t p = 0; p < off.size(); ++p) pairs.push_back(Json{{"off", off[p]}, {"on", on[p]}});
  const Json verdict = fc::evaluate_ab(pairs, floors);
  Json reasons = cut_codes(verdict["reasons"]);

  // Whether the cap engaged, from the average frame rate of every arm.
  std::vector<double> off_fps, on_fps;
  bool unmeasured = false;
  for (std::size_t p = 0; p < off.size(); ++p) {
    const std::optional<double> a = number(off[p], "fps_avg");
    const std::optional<double> b = number(on[p], "fps_avg");
    if (!a || !b) unmeasured = true;
    if (a) off_fps.push_back(*a);
    if (b) on_fps.push_back(*b);
  }
  // Tracks the cap checks apart from the verdict, because a winning verdict must not be recorded
  // when the cap was not seen to work.
  bool added = false;
  if (unmeasured) {
    reasons.push_back("cap_effect_unmeasured");
    added = true;
  } else {
    const double cap = static_cast<double>(session.fps);
    // If the game's median rate without the cap is at or below it, the cap had nothing to limit.
    // With a cap of 60, medians of 55 or 60 both fail here.
    if (median(off_fps) <= cap) {
      reasons.push_back("game_below_cap");
      added = true;
    }
    // Allows some overshoot. If CAP_SLACK were 1.05 and CAP_SLACK_FPS 1, a cap of 60 would give a
    // bound of 64. A single capped run above the bound is enough to fail, while the uncapped runs
    // are judged by their median.
    const double bound = cap * CAP_SLACK + CAP_SLACK_FPS;
    if (std::any_of(on_fps.begin(), on_fps.end(), [bound](double v) { return v > bound; })) {
      reasons.push_back("cap_not_in_effect");
      added = true;
    }
  }
  // Starts out as a failure; only a successful recording below turns it into a pass.
  Json result = {{"passed", false},
                 {"order", plan.order},
                 {"pairs", verdict["pairs"]},
                 {"thresholds", floors},
                 {"win_metric", verdict["win_metric"]},
                 {"reasons", reasons},
                 {"metrics", verdict["metrics"]},
                 {"cancelled", false},
                 {"message", ""}};
  if (verdict["passed"] == true && !added) {
    // A winning verdict still has to be recorded, and the recording's own answer decides whether
    // the test passed. A record_fn given by the caller takes the place of the real recording.
    const Json recorded =
        record_fn ? record_fn(pairs, floors, session.game, session.fps)
                  : fc::record_ab_gate(pairs, floors, session.game, std::nullopt, Json(session.fps));
    if (recorded.value("passed", Json(false)) == Json(true)) {
      result["passed"] = true;
      result["reasons"] = Json::array();
    } else {
      Json codes = cut_codes(recorded.value("reasons", Json(nullptr)));
      // A refused recording without reasons still needs one, or the message would name no cause.
      if (codes.empty()) codes.push_back("artifact_not_written");
      result["reasons"] = std::move(codes);
    }
  }
  // Built last, since the wording depends on the final values of passed and reasons.
  result["message"] = judged_message(result, session.fps);
  return result;
}

Json stopped(std::string_view code_in, const std::optional<std::string>& detail) {
  const std::string code(code_in);
  std::string text = reason_sentence(code).value_or(code);
  // Other codes drop their detail, because their sentences are complete on their own.
  const bool carries =
      code == "capture_failed" || code == "error" || code == "cap_not_set" || code == "restore_failed";
  if (carries && detail) {
    // capture_failed with "timed out." gives "A measurement could not be made: timed out.";
    // restore_failed already ends in a period, so its detail follows after a space.
    text += ends_with_period(text) ? " " : ": ";
    text += without_trailing_periods(*detail) + ".";
  } else if (!ends_with_period(text)) {
    text += ".";
  }
  if (code != "restore_failed" && code != "player_changed_cap") text += NOTHING_SAVED;
  return Json{{"passed", false},
              {"reasons", Json::array({code})},
              {"message", text},
              {"cancelled", code == "cancelled"}};
}

// Makes the record look like a running test without starting one, with a working cancel source; a
// null session resets it to idle. A real run that was in progress can no longer write to the
// record.
void hold_for_testing(std::shared_ptr<const Session> session) {
  std::lock_guard g(LOCK);
  record = Record{};
  if (!session) return;
  record.state = State::running;
  record.session = std::move(session);
  record.cancel = std::make_shared<std::stop_source>();
}

}  // namespace tavrin::gpu::frame_cap_test

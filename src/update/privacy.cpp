/*
 * Replaces personal data and credential-like runs in texts and JSON values with markers. A text is
 * first repaired to valid UTF-8, then sent through replace_all once per rule, and a rule that
 * cannot finish turns the whole text into TOKEN_MARKER instead of letting it through half done.
 * The opened patterns are one shared set behind a mutex; each thread matches with its own clones
 * and takes new ones when the platform's installation number changes. The scrubbing calls catch
 * exceptions and return a marker in place of the text.
 */
#include "update/privacy.h"

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/json_text.h"
#include "core/text.h"
#include "core/user_redaction.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/regex.h"
#include "update/privacy_patterns.h"

namespace tavrin::update::privacy {

namespace {

namespace pf = platform;

// The values index both kRules and a Matchers array, so a new rule needs its entry at the same
// position in kRules. The order of the passes is set by strong_passes and redact_tokens, not here.
enum Rule : std::size_t {
  kRooted,
  kRootless,
  kVendor,
  kBearer,
  kDigest,
  kBasic,
  kUrl,
  kHex,
  kMixed40,
  kBase64,
  kLookalike,
  kRuleCount,
};

constexpr std::array<const patterns::Pattern*, kRuleCount> kRules = {
    &patterns::kRootedProfile, &patterns::kRootlessProfile, &patterns::kVendorTokens, &patterns::kBearer,
    &patterns::kDigestHeader,  &patterns::kBasicHeader,     &patterns::kUrlPassword,  &patterns::kHexRun,
    &patterns::kLongMixedRun,  &patterns::kBase64Run,       &patterns::kLookalikeRun,
};

// The most steps of ICU's match engine (about a millisecond each) one search
// may take on a short text.
constexpr std::int32_t kTimeLimitSteps = 1000;

using Matchers = std::array<std::unique_ptr<pf::RegexMatcher>, kRuleCount>;

// The patterns, opened once per installed platform; each thread matches
// with clones of its own.
struct Opened {
  std::uint64_t installation = 0;
  bool ok = false;
  Matchers matchers;
};

// Held while g_opened is read or replaced and also while a thread clones from it; matching itself
// runs without it.
std::mutex g_mutex;
std::shared_ptr<Opened> g_opened;

// The caller must hold g_mutex. A failed opening is cached like a good one, so it is not tried
// again until the installation number changes.
std::shared_ptr<Opened> opened_locked() {
  const std::uint64_t now = pf::installation();
  if (g_opened && g_opened->installation == now) return g_opened;
  auto o = std::make_shared<Opened>();
  o->installation = now;
  o->ok = pf::installed() && pf::current().regex != nullptr;
  // One pattern that does not open fails the whole set, because running with the rest would let
  // that rule's kind of secret through.
  for (std::size_t i = 0; o->ok && i < kRuleCount; ++i) {
    auto r = pf::regex().open(kRules[i]->text, kRules[i]->flags);
    if (!r.ok()) {
      o->ok = false;
      break;
    }
    o->matchers[i] = std::move(r.value);
  }
  g_opened = o;
  return o;
}

struct ThreadMatchers {
  // Zero means that this thread has not fetched its clones yet, which is why thread_matchers does
  // not accept a zero as a cache hit.
  std::uint64_t installation = 0;
  bool ok = false;
  Matchers matchers;
};

// This thread's matchers, or null when the engine is unavailable.
Matchers* thread_matchers() {
  thread_local ThreadMatchers t;
  // The usual path takes no lock: it looks only at this thread's own copy and the current
  // installation number. A cached failure answers null here too.
  if (pf::installed() && t.installation == pf::installation() && t.installation != 0)
    return t.ok ? &t.matchers : nullptr;
  std::lock_guard lock(g_mutex);
  const std::shared_ptr<Opened> o = opened_locked();
  t.installation = o->installation;
  t.ok = o->ok;
  // After a failure some clones may already be in place, but t.ok hides them from callers.
  for (std::size_t i = 0; t.ok && i < kRuleCount; ++i) {
    auto c = o->matchers[i]->clone();
    if (!c.ok() || c.value->set_time_limit(kTimeLimitSteps) != pf::err::success) {
      t.ok = false;
      break;
    }
    t.matchers[i] = std::move(c.value);
  }
  return t.ok ? &t.matchers : nullptr;
}

// A caller may pass no status at all. Otherwise the first reason stays, even when later texts fail
// for another one.
void fail(ScrubStatus* status, ScrubFailure why) {
  if (status && status->ok()) status->failure = why;
}

// Replaces the rule's group in every match of `text` with its marker, or with
// the run itself where `keep` says so. False (status set) when the engine
// failed; `text` is then left as it was.
bool replace_all(Rule rule, std::string& text, ScrubStatus* status,
                 bool (*keep)(std::string_view) = nullptr) {
  Matchers* set = thread_matchers();
  if (!set) {
    fail(status, ScrubFailure::unavailable);
    return false;
  }
  pf::RegexMatcher& m = *(*set)[rule];
  const std::string_view marker = rule == kRooted || rule == kRootless ? USER_MARKER : TOKEN_MARKER;
  const int group = kRules[rule]->group;
  // One search walks the whole text, so its limit grows with the text: a
  // linear walk stays far inside it, runaway backtracking does not.
  const auto steps =
      static_cast<std::int32_t>(std::min<std::size_t>(kTimeLimitSteps + text.size() / 8, INT32_MAX));
  // The limit is set anew for each text because the thread reuses the matcher: 8,000 bytes give
  // 1000 + 8000 / 8 = 2000 steps.
  if (m.set_time_limit(steps) != pf::err::success || m.set_text(text) != pf::err::success) {
    fail(status, ScrubFailure::unavailable);
    return false;
  }
  std::string out;
  // End of the last replaced group: out covers the text up to here. With kUrl on "://bob:pw@h" the
  // group is bytes 7 to 9, so "://bob:" is copied, the marker added, and "@h" is left for the
  // final append.
  std::size_t last = 0;
  bool changed = false;
  while (true) {
    const auto found = m.find_next();
    if (!found.ok()) {
      m.set_text(std::string_view("", 0));
      fail(status, found.error == pf::err::timeout ? ScrubFailure::timed_out : ScrubFailure::unavailable);
      return false;
    }
    if (!found.value) break;
    const auto s = m.start(group);
    const auto e = m.end(group);
    if (!s.ok() || !e.ok()) {
      m.set_text(std::string_view("", 0));
      fail(status, ScrubFailure::unavailable);
      return false;
    }
    // Guards the unsigned casts and the substr below against a group without a usable range; such
    // a match is passed over.
    if (s.value < 0 || e.value < s.value || static_cast<std::size_t>(e.value) > text.size()) continue;
    const auto from = static_cast<std::size_t>(s.value);
    const auto to = static_cast<std::size_t>(e.value);
    if (from < last) continue;
    const std::string_view run = std::string_view(text).substr(from, to - from);
    // Leaving `last` where it is suffices to keep the run: the next append or the tail copies it
    // along with the text around it.
    if (keep && keep(run)) continue;
    if (!changed) out.reserve(text.size());
    out.append(text, last, from - last);
    out.append(marker);
    last = to;
    changed = true;
  }
  // The matcher outlives this call, so it is detached from the text on each return after the
  // search, and here before the move below replaces the text's contents.
  m.set_text(std::string_view("", 0));
  if (changed) {
    out.append(text, last, std::string::npos);
    text = std::move(out);
  }
  return true;
}

// True tells replace_all to keep the run. "kernel-timer-resolution-benchmark" has 33 characters
// and so matches kLookalike, but it has no uppercase letters and its longest segment is 10
// letters, so it stays.
bool not_lookalike(std::string_view run) { return !entropy_lookalike(run) && !uniform_case_lookalike(run); }

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }

std::string repaired(std::string_view text) {
  return core::text::needs_utf8_repair(text) ? core::text::repair_utf8(text) : std::string(text);
}

// Profile paths then tokens, on a text the user-name pass has seen.
std::string strong_passes(std::string text, ScrubStatus* status) {
  // The rootless rule can match again where the rooted one has just worked, since ":" may stand
  // before its separator; "C:\Users\<user>" then gets the same marker once more and does not
  // change.
  if (!replace_all(kRooted, text, status) || !replace_all(kRootless, text, status))
    return std::string(TOKEN_MARKER);
  // A marker put in by one step cannot set off the later run rules: "redacted-token" is 14
  // characters between angle brackets, and those rules need at least 24.
  for (Rule r : {kVendor, kBearer, kDigest, kBasic, kUrl, kHex, kMixed40, kBase64})
    if (!replace_all(r, text, status)) return std::string(TOKEN_MARKER);
  if (!replace_all(kLookalike, text, status, &not_lookalike)) return std::string(TOKEN_MARKER);
  // A redaction can leave the user's name standing as a word of its own
  // ("Alex" run into a token becomes "Alex<redacted-token>"): it goes too.
  return core::redact_user(text);
}

Json walk_user(const Json& value) {
  // scrub_string handles its own failure, so one bad text becomes USER_MARKER and the rest of the
  // value survives.
  if (value.is_string()) return Json(scrub_string(value.get_ref<const std::string&>()));
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = walk_user(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(walk_user(item));
    return out;
  }
  return value;
}

Json walk_report(const Json& value, ScrubStatus* status) {
  // Text values skip the first user-name pass because scrub_report has already run it over them.
  // Keys have not been touched by it, so they take the full scrub_text below. When the engine is
  // unavailable every key becomes TOKEN_MARKER, and an object with members shrinks to a single
  // one.
  if (value.is_string()) return Json(strong_passes(repaired(value.get_ref<const std::string&>()), status));
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[scrub_text(std::string_view(it.key()), status)] = walk_report(it.value(), status);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(walk_report(item, status));
    return out;
  }
  return value;
}

}  // namespace

std::string failure_text(ScrubFailure failure) {
  switch (failure) {
    case ScrubFailure::none:
      return {};
    case ScrubFailure::unavailable:
      return "privacy scrubbing is unavailable on this version of Windows";
    case ScrubFailure::timed_out:
      return "privacy scrubbing ran out of time on a text";
  }
  return {};
}

std::string scrub_string(std::string_view text) {
  try {
    return core::redact_user(repaired(text));
  } catch (...) {
    return std::string(USER_MARKER);
  }
}

Json scrub(const Json& value) {
  try {
    return walk_user(value);
  } catch (...) {
    return Json(std::string(USER_MARKER));
  }
}

std::string text_form(const Json& value) {
  if (value.is_string()) return repaired(value.get_ref<const std::string&>());
  // A value that cannot be written as JSON gives an empty text.
  core::JsonWriteResult w = core::dump_json(value);
  return w.ok ? std::move(w.text) : std::string();
}

std::string scrub_text(std::string_view text, ScrubStatus* status) {
  try {
    return strong_passes(scrub_string(text), status);
  } catch (...) {
    fail(status, ScrubFailure::unavailable);
    return std::string(TOKEN_MARKER);
  }
}

Json scrub_report(const Json& value, ScrubStatus* status) {
  try {
    return walk_report(scrub(value), status);
  } catch (...) {
    fail(status, ScrubFailure::unavailable);
    return Json(std::string(TOKEN_MARKER));
  }
}

std::string redact_tokens(std::string_view text, ScrubStatus* status) {
  try {
    std::string t = repaired(text);
    for (Rule r : {kVendor, kBearer, kDigest, kBasic, kUrl, kHex, kMixed40, kBase64})
      if (!replace_all(r, t, status)) return std::string(TOKEN_MARKER);
    if (!replace_all(kLookalike, t, status, &not_lookalike)) return std::string(TOKEN_MARKER);
    return t;
  } catch (...) {
    fail(status, ScrubFailure::unavailable);
    return std::string(TOKEN_MARKER);
  }
}

std::string scrub_profile_paths(std::string_view text, ScrubStatus* status) {
  try {
    std::string t = repaired(text);
    if (!replace_all(kRooted, t, status) || !replace_all(kRootless, t, status))
      return std::string(TOKEN_MARKER);
    return t;
  } catch (...) {
    fail(status, ScrubFailure::unavailable);
    return std::string(TOKEN_MARKER);
  }
}

std::string cap_excerpt(std::string_view text, std::int64_t max_chars) {
  try {
    const std::string t = repaired(text);
    const std::size_t cap = max_chars < 1 ? 1 : static_cast<std::size_t>(max_chars);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Continuation bytes are not counted, so the cut always falls before the start of a
      // character. With a cap of 2, "añb" is cut at byte 3, after both bytes of "ñ"; a text of
      // exactly 2 characters never reaches the cut.
      if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
      if (chars == cap) return t.substr(0, i) + std::string(TRUNCATION_MARK);
      ++chars;
    }
    return t;
  } catch (...) {
    return std::string(TRUNCATION_MARK);
  }
}

std::string cap_excerpt(const Json& value, const Json& max_chars) {
  std::int64_t cap = static_cast<std::int64_t>(EXCERPT_MAX_CHARS);
  if (max_chars.is_number_integer()) {
    cap = max_chars.is_number_unsigned()
              ? static_cast<std::int64_t>(std::min<std::uint64_t>(max_chars.get<std::uint64_t>(), INT64_MAX))
              : max_chars.get<std::int64_t>();
  } else if (max_chars.is_number_float()) {
    const double d = max_chars.get<double>();
    // The fraction is dropped, so 12.9 caps at 12. The bounds lie just inside the 64-bit range,
    // about 9.22e18, because casting a double beyond it is undefined. Zero and negative caps are
    // raised to 1 by the text overload.
    cap = std::isfinite(d)
              ? (d >= 9.2e18 ? INT64_MAX : (d <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(d)))
              : static_cast<std::int64_t>(EXCERPT_MAX_CHARS);
  }
  return cap_excerpt(text_form(value), cap);
}

bool entropy_lookalike(std::string_view run) {
  std::size_t upper = 0;
  std::size_t lower = 0;
  std::set<char> distinct;
  for (char c : run) {
    upper += is_upper(c) ? 1 : 0;
    lower += is_lower(c) ? 1 : 0;
    distinct.insert(c);
  }
  // Ordinary names with few capitals or little variety end here, before case changes are counted.
  if (upper < 4 || lower < 4 || distinct.size() < 12) return false;
  std::size_t flips = 0;
  for (std::size_t i = 1; i < run.size(); ++i)
    if (is_letter(run[i - 1]) && is_letter(run[i]) && is_upper(run[i - 1]) != is_upper(run[i])) ++flips;
  // Counts changes of case between neighbouring letters; a digit between two letters breaks the
  // pair. A run of 32 needs 10 changes, one of 60 needs 20. Failing that, ten letters of each case
  // are enough.
  if (flips >= std::max<std::size_t>(10, run.size() / 3)) return true;
  return upper >= 10 && lower >= 10;
}

// Cuts at each non-letter and at each step from lowercase to uppercase, but not from uppercase to
// lowercase. "ABCdef-ghIjkl" gives "ABCdef", "gh" and "Ijkl", and the first wins. The result is a
// view into `run`.
std::string_view longest_case_uniform_segment(std::string_view run) {
  std::string_view best;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    if (end > start && end - start > best.size()) best = run.substr(start, end - start);
  };
  for (std::size_t i = 0; i < run.size(); ++i) {
    const char c = run[i];
    if (!is_letter(c)) {
      close(i);
      start = i + 1;
    } else if (i > start && is_lower(run[i - 1]) && is_upper(c)) {
      close(i);
      start = i;
    }
  }
  // The last segment has nothing after it to close it.
  close(run.size());
  return best;
}

// Sums -p * log2(p) over the distinct bytes: "aabb" gives 1 bit, and 16 different characters give
// 4.
double shannon_bits(std::string_view text) {
  if (text.size() < 2) return 0.0;
  std::map<char, std::size_t> counts;
  for (char c : text) ++counts[c];
  double h = 0.0;
  const double n = static_cast<double>(text.size());
  for (const auto& [c, k] : counts) {
    const double p = static_cast<double>(k) / n;
    h -= p * std::log2(p);
  }
  return h;
}

// The longer the segment, the less variety it needs. A segment of 16 letters with 14 distinct ones
// passes the first test, as 14 / 16 is 0.875 and its entropy is at least about 3.7; with 13
// distinct ones the ratio is 0.81 and it fails all three.
bool uniform_case_lookalike(std::string_view run) {
  const std::string_view seg = longest_case_uniform_segment(run);
  const std::size_t n = seg.size();
  if (n < 16) return false;
  const std::size_t q = std::set<char>(seg.begin(), seg.end()).size();
  const double h = shannon_bits(seg);
  if (static_cast<double>(q) / static_cast<double>(n) >= 0.85 && h >= 3.6) return true;
  if (n >= 24 && q >= 12 && h >= 3.8) return true;
  return n >= 32 && q >= 6 && h >= 2.0;
}

}  // namespace tavrin::update::privacy

// A game's learning state: what its recorded evidence says through the
// recurrence gate, and, with an evidence capability, why evidence can or
// cannot be gathered. A limit never erases evidence already earned, an
// unrecognised limit code is never shown raw, and a reading that could not be
// taken is null, never 0.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_values.h"
#include "core/number_format.h"
#include "core/text.h"
#include "game/game_library.h"
#include "game/game_library_store.h"
#include "learn/evidence_tier.h"
#include "learn/situation_matcher.h"

namespace tavrin::game::game_library {

namespace {

namespace et = learn::evidence_tier;
namespace nf = core::number_format;

// Every frame-dependent capability has a label, in frame capture's order.
constexpr bool labels_follow_capture_list() {
  // The sizes are compared first because the loop indexes both arrays by the same counter. A
  // shorter capture list would otherwise be read past its end, which is an error in constant
  // evaluation.
  if (FRAME_CAPABILITY_LABELS.size() != et::FRAME_DEPENDENT_CAPABILITIES.size()) return false;
  for (std::size_t i = 0; i < FRAME_CAPABILITY_LABELS.size(); ++i)
    if (FRAME_CAPABILITY_LABELS[i].capability != et::FRAME_DEPENDENT_CAPABILITIES[i]) return false;
  return true;
}
// Adding, removing or reordering a capability in the capture list stops the build until the label
// table follows. The labels are shown to the user as what cannot be learned, so a missing one
// would silently shorten that list.
static_assert(labels_follow_capture_list(), "every frame-dependent capability needs its label, in order");

// The headline becomes the label of a limited game, the cause its detail, and the remedy a whole
// sentence that `ls_remedy` joins with others by a blank. A remedy therefore has to read well
// beside its neighbours.
struct LimitCopy {
  std::string_view code;
  std::string_view headline;
  std::string_view cause;
  std::string_view remedy;
};

// The texts of each limit code; a code without a row takes the "unknown" row.
constexpr std::array<LimitCopy, 7> LIMIT_COPY = {{
    {et::LIMIT_USER_OPTED_OUT, "Situational learning is turned off",
     "You have not switched situational learning on for this machine, so Tavrin is not recording what else "
     "was "
     "running while you played. This is your own setting, not a limit Tavrin ran into.",
     "Switch situational learning on in Tavrin's settings."},
    {et::LIMIT_KERNEL_ANTICHEAT, "Frame capture is off on this game",
     "This game runs a kernel-level anti-cheat, and Tavrin has not been verified with it. Tavrin will not "
     "capture frames on a game it has not been cleared for.",
     "An anti-cheat vendor verifying Tavrin. Nothing you can switch on here."},
    {et::LIMIT_NOT_ELEVATED, "Frame capture is off",
     "Reading frame times needs Tavrin to be running as administrator, and it is not.",
     "Start Tavrin as administrator."},
    {et::LIMIT_NO_BINARY, "Frame capture is unavailable",
     "The bundled frame-timing helper is not present in this install, so there is nothing to read frame "
     "times "
     "with.",
     "Reinstall Tavrin so the bundled helper is restored."},
    {et::LIMIT_CAPTURE_OVER_BUDGET, "Frame capture is paused",
     "Continuous capture was costing more of this machine than Tavrin's own budget allows, so it stepped "
     "down "
     "rather than take frames from the game.",
     "Closing other load, or a quieter moment. Tavrin will resume on its own."},
    {et::LIMIT_POLICY_UNVERIFIED, "Frame capture is off",
     "The capture decision could not be verified as Tavrin's own, so capture stayed off. An unverifiable "
     "permission is not a permission.",
     "Restarting Tavrin."},
    {et::LIMIT_UNKNOWN, "Learning is limited on this game",
     "The reason is unavailable. Tavrin could not determine what is limiting this right now, and does not "
     "guess.",
     "Not enough is known to say."},
}};

// `text` is a fragment, not a sentence: `ls_remedy` places it after "Frame capture also needs" and
// adds the final full stop, so a row has neither a leading capital for the sentence nor closing
// punctuation.
struct AlsoNeeds {
  std::string_view code;
  std::string_view text;
};
// What frame capture also needs, by blocker; any other code reads "something else".
constexpr std::array<AlsoNeeds, 6> ALSO_NEEDS = {{
    {et::LIMIT_NOT_ELEVATED, "Tavrin to be running as administrator"},
    {et::LIMIT_NO_BINARY, "the bundled frame-timing helper, which is missing"},
    {et::LIMIT_KERNEL_ANTICHEAT, "this game's anti-cheat vendor to verify Tavrin"},
    {et::LIMIT_CAPTURE_OVER_BUDGET, "capture to come back off its budget step-down"},
    {et::LIMIT_POLICY_UNVERIFIED, "a capture decision that verifies as Tavrin's own"},
    {et::LIMIT_UNKNOWN, "something Tavrin could not identify"},
}};

// The limit nothing named.
constexpr std::string_view UNDETERMINED_HEADLINE = "Nothing has been learned from this game yet";
constexpr std::string_view UNDETERMINED_CAUSE =
    "Tavrin has recorded play sessions for this game, but none of them produced a usable observation, and it "
    "could not determine why. The reason is unavailable, and Tavrin does not guess.";
constexpr std::string_view UNDETERMINED_REMEDY = "Not enough is known to say.";

// The codes that describe one title.
constexpr std::array<std::string_view, 2> GAME_SPECIFIC_LIMITS = {et::LIMIT_KERNEL_ANTICHEAT,
                                                                  et::LIMIT_POLICY_UNVERIFIED};

// Counts the names looked at, not the names accepted: a refused name uses up one of the eight
// places too.
constexpr std::size_t MAX_DETECTED = 8;
constexpr std::size_t MAX_LABEL = 128;  // characters of a name or mode
constexpr std::size_t MAX_TEXT = 512;   // characters of a reason
constexpr double MAX_TIMESTAMP = 4000000000.0;

constexpr std::string_view kNotStartedLabel = "No learning data yet";
constexpr std::string_view kLearnedLabel = "Patterns observed";
// Added to `detail` but not to `progress_basis`, which carries the bare counts.
constexpr std::string_view kNoBenefitClaim =
    "; repeated observations do not establish a measured performance benefit";
constexpr std::string_view kStorageLabel = "Learning data could not be saved";
constexpr std::string_view kStorageDetail =
    "Tavrin could not write this machine's learning store, so what you see here may be incomplete. This is a "
    "storage problem, not a result.";

template <std::size_t N>
bool ls_listed(const std::array<std::string_view, N>& set, std::string_view code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

const LimitCopy& ls_copy(std::string_view code) {
  for (const LimitCopy& row : LIMIT_COPY)
    if (row.code == code) return row;
  // The fallback is found by position, so the "unknown" row has to stay last in LIMIT_COPY. A row
  // added after it would become the text of every unrecognised code.
  return LIMIT_COPY.back();
}

std::string_view ls_also_needs(std::string_view code) {
  for (const AlsoNeeds& row : ALSO_NEEDS)
    if (row.code == code) return row.text;
  return "something else";
}

// A text a capability may carry: not blank, at most `bound` characters, and
// no control character but line feed, carriage return and tab. Anything else
// is refused, never repaired.
std::optional<std::string> ls_bounded_text(const Json& v, std::size_t bound) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // Trimming serves the blank test alone. An accepted text is returned as it came, surrounding
  // blanks included.
  if (core::text::trim_view(s).empty()) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are passed
    // over. The two bytes C3 A9 ("é") thus count as one, so accented or non-Latin names get the
    // same room as ASCII ones.
    if ((b & 0xC0) != 0x80) ++chars;
    if ((b < 0x20 && b != '\n' && b != '\r' && b != '\t') || b == 0x7F) return std::nullopt;
    // U+0080 to U+009F, the second set of control characters.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return std::nullopt;
  }
  // An overlong text is dropped whole rather than cut, so the card never shows half a reason.
  if (chars > bound) return std::nullopt;
  return s;
}

// A limit code as shown: absent stays absent, a known code is kept, any
// other value is "unknown".
std::optional<std::string> ls_limit_code(const Json& cap, const char* name) {
  const auto it = cap.find(name);
  if (it == cap.end() || it->is_null()) return std::nullopt;
  if (it->is_string() && ls_listed(et::LIMITS, it->get_ref<const std::string&>()))
    return it->get<std::string>();
  // A value of the wrong type, such as a number, lands here as well. The limit is still reported,
  // with its reason unavailable, instead of vanishing and making the game look unrestricted.
  return std::string(et::LIMIT_UNKNOWN);
}

// A capability as this game's card may use it.
struct Capability {
  // Limits are either absent or a listed code, so later steps can look up their texts directly.
  // `evaluated_at` and `tier` stay null when the caller's value was refused, and an absent
  // `storage_ok` means that nothing was said about storage, which is not treated as a failure.
  std::optional<std::string> collection_limit;
  std::optional<std::string> frame_limit;
  std::vector<std::string> blockers;
  std::optional<std::string> capture_mode;
  std::optional<std::string> capture_reason;
  std::vector<std::string> detected;
  Json evaluated_at;
  Json tier;
  std::optional<bool> storage_ok;
};

bool ls_belongs_to(const Json& cap, const Json& entry) {
  const auto game_key = cap.find("game_key");
  // A capability without a textual `game_key` is machine-wide and belongs to every entry.
  // `ls_prepare` uses the same test to decide whether one coercion can serve a whole listing, so
  // the two conditions must change together.
  if (game_key == cap.end() || !game_key->is_string()) return true;
  const std::optional<std::string> key = normalize(game_key->get_ref<const std::string&>());
  // A name with nothing left after normalising, such as "---", identifies no game. It is treated
  // as another game's, not as machine-wide.
  if (!key) return false;
  const auto stored = entry.find("key");
  if (stored != entry.end() && stored->is_string() && stored->get_ref<const std::string&>() == *key)
    return true;
  // The normalised key is compared with the aliases as stored, so a capability reported as
  // "CS2.exe" matches an entry whose key or alias is "cs2".
  const auto aliases = entry.find("aliases");
  return aliases != entry.end() && aliases->is_array() &&
         std::find(aliases->begin(), aliases->end(), *key) != aliases->end();
}

Capability ls_coerce_capability(const Json& cap, const Json& entry) {
  Capability c;
  const bool own = ls_belongs_to(cap, entry);
  c.frame_limit = ls_limit_code(cap, "frame_limit");
  c.collection_limit = ls_limit_code(cap, "collection_limit");
  const auto field = [&cap](const char* name) -> const Json& {
    // The lambda returns a reference, so the null for a missing field needs static storage; a
    // local one would be gone before the caller read it.
    static const Json none;
    const auto it = cap.find(name);
    return it == cap.end() ? none : *it;
  };
  // Mode, reason and detected names describe the title the capability was taken for. They are
  // copied only when that title is this entry, so one game's anti-cheat is not named on another
  // game's card.
  if (own) {
    c.capture_mode = ls_bounded_text(field("capture_mode"), MAX_LABEL);
    c.capture_reason = ls_bounded_text(field("capture_reason"), MAX_TEXT);
    if (field("detected").is_array()) {
      std::size_t seen = 0;
      for (const Json& name : field("detected")) {
        if (seen++ == MAX_DETECTED) break;
        if (std::optional<std::string> text = ls_bounded_text(name, MAX_LABEL)) c.detected.push_back(*text);
      }
    }
  } else if (c.frame_limit && ls_listed(GAME_SPECIFIC_LIMITS, *c.frame_limit)) {
    // Another game's anti-cheat or capture decision says nothing about this one.
    c.frame_limit = std::string(et::LIMIT_UNKNOWN);
  }
  // Unlisted blockers are skipped here, while an unlisted `frame_limit` becomes "unknown".
  // Title-specific blockers from another game are dropped too. Duplicates keep their first
  // position, so the caller's order survives.
  if (field("frame_blockers").is_array()) {
    for (const Json& code : field("frame_blockers")) {
      if (!code.is_string()) continue;
      const std::string& text = code.get_ref<const std::string&>();
      if (!ls_listed(et::LIMITS, text) || (!own && ls_listed(GAME_SPECIFIC_LIMITS, text))) continue;
      if (std::find(c.blockers.begin(), c.blockers.end(), text) == c.blockers.end())
        c.blockers.push_back(text);
    }
  }
  // The main limit is put in front when the caller did not list it among the blockers: a limit of
  // LIMIT_NOT_ELEVATED with LIMIT_NO_BINARY as sole blocker gives both, LIMIT_NOT_ELEVATED first.
  // `ls_remedy` skips it again by its code.
  if (c.frame_limit && std::find(c.blockers.begin(), c.blockers.end(), *c.frame_limit) == c.blockers.end())
    c.blockers.insert(c.blockers.begin(), *c.frame_limit);
  const Json& at = field("evaluated_at");
  if (at.is_number()) {
    const double t = at.get<double>();
    // Both ends are excluded, so a zero time counts as no reading. The caller's own number is
    // kept, not the converted double, which leaves an integer an integer in the answer.
    if (std::isfinite(t) && t > 0.0 && t < MAX_TIMESTAMP) c.evaluated_at = at;
  }
  const Json& tier = field("tier");
  if (tier.is_string() && ls_listed(et::TIERS, tier.get_ref<const std::string&>())) c.tier = tier;
  const auto storage = cap.find("storage_ok");
  // Fails closed: a `storage_ok` that is present but not a boolean, null included, counts as a
  // failed store. Leaving the field out is the way to say nothing about storage.
  if (storage != cap.end()) c.storage_ok = storage->is_boolean() ? storage->get<bool>() : false;
  return c;
}

Json ls_gate_block(const std::optional<std::string>& code, const Capability& cap, bool is_frames) {
  if (!code) return nullptr;
  const LimitCopy& copy = ls_copy(*code);
  std::string cause(copy.cause);
  // The live capture reason is more exact than the stock cause, so it replaces it for the frame
  // limit. With an "unknown" code the stock text stays, because a specific reason would contradict
  // a block that says the reason is unavailable.
  if (is_frames && cap.capture_reason && *code != et::LIMIT_UNKNOWN) cause = *cap.capture_reason;
  return Json{{"code", *code}, {"headline", copy.headline}, {"cause", cause}};
}

// One alone, two joined by " and ", more by ", " with " and " before the last.
std::string ls_joined_list(const std::vector<std::string_view>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string ls_remedy(const Capability& cap) {
  std::vector<std::string> parts;
  // Collection comes before frames in the remedy, while in the label and the detail chosen by
  // `ls_answer` frames come first.
  if (cap.collection_limit) parts.emplace_back(ls_copy(*cap.collection_limit).remedy);
  if (cap.frame_limit) parts.emplace_back(ls_copy(*cap.frame_limit).remedy);
  std::vector<std::string_view> needs;
  // The frame limit's own remedy has already been added, so its code is left out here. With
  // LIMIT_NOT_ELEVATED as the limit and LIMIT_NO_BINARY as a further blocker the text reads "Start
  // Tavrin as administrator. Frame capture also needs the bundled frame-timing helper, which is
  // missing."
  for (const std::string& code : cap.blockers)
    if (!cap.frame_limit || code != *cap.frame_limit) needs.push_back(ls_also_needs(code));
  if (!needs.empty()) parts.push_back("Frame capture also needs " + ls_joined_list(needs) + ".");
  if (parts.empty()) return std::string(UNDETERMINED_REMEDY);
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

Json ls_text_list(const std::vector<std::string>& items) {
  // Started as an array so that an empty list is written as [] and not as null.
  Json out = Json::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

Json ls_limit_block(const Capability& cap) {
  // Null tells `ls_answer` that no limit was named, which is what lets it fall back to the
  // undetermined block. Blockers alone do not make a limit.
  if (!cap.collection_limit && !cap.frame_limit) return nullptr;
  Json cannot_learn = Json::array();
  // A collection limit takes nothing away from frame capture, so with that limit alone the list
  // stays empty.
  if (cap.frame_limit)
    for (const CapabilityLabel& row : FRAME_CAPABILITY_LABELS) cannot_learn.push_back(row.label);
  // One unknown limit is enough to mark the reason unavailable, even when the other limit is known
  // and explained.
  const bool unknown = (cap.collection_limit && *cap.collection_limit == et::LIMIT_UNKNOWN) ||
                       (cap.frame_limit && *cap.frame_limit == et::LIMIT_UNKNOWN);
  Json block = Json::object();
  block["collection"] = ls_gate_block(cap.collection_limit, cap, false);
  block["frames"] = ls_gate_block(cap.frame_limit, cap, true);
  block["undetermined"] = nullptr;
  block["blockers"] = ls_text_list(cap.blockers);
  block["still_learning"] = Json::array({STILL_LEARNING_TODAY});
  block["cannot_learn"] = std::move(cannot_learn);
  block["what_would_change_it"] = ls_remedy(cap);
  block["capture_mode"] = cap.capture_mode ? Json(*cap.capture_mode) : Json();
  block["detected"] = ls_text_list(cap.detected);
  block["evaluated_at"] = cap.evaluated_at;
  block["tier"] = cap.tier;
  block["reason_available"] = !unknown;
  return block;
}

// Has the same members in the same order as `ls_limit_block`, so a reader handles one shape; a
// member added to one belongs in the other. The time and tier of the evaluation are carried over,
// while mode and detected names are left empty because no limit is being explained.
Json ls_undetermined_block(const Capability& cap) {
  Json block = Json::object();
  block["collection"] = nullptr;
  block["frames"] = nullptr;
  block["undetermined"] =
      Json{{"code", et::LIMIT_UNKNOWN}, {"headline", UNDETERMINED_HEADLINE}, {"cause", UNDETERMINED_CAUSE}};
  block["blockers"] = Json::array();
  block["still_learning"] = Json::array({STILL_LEARNING_TODAY});
  block["cannot_learn"] = Json::array();
  block["what_would_change_it"] = UNDETERMINED_REMEDY;
  block["capture_mode"] = nullptr;
  block["detected"] = Json::array();
  block["evaluated_at"] = cap.evaluated_at;
  block["tier"] = cap.tier;
  block["reason_available"] = false;
  return block;
}

// The per-session episode counts of an entry's evidence, in its order.
std::vector<std::pair<std::string_view, std::int64_t>> ls_sessions(const Json& entry) {
  // The session ids are views of the entry's own keys, so the result must not outlive the entry or
  // a change to its evidence.
  std::vector<std::pair<std::string_view, std::int64_t>> out;
  const auto evidence = entry.find("evidence");
  if (evidence == entry.end() || !evidence->is_object()) return out;
  for (auto it = evidence->begin(); it != evidence->end(); ++it) {
    const Json& v = it.value();
    std::int64_t n = 0;
    // Unsigned values are tested first because `is_number_integer` is true for them as well. A
    // count above the signed range is held at its maximum instead of wrapping to a negative
    // number. Zero is kept: that session was observed, though it gave no evidence.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      n = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(u);
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      n = v.get<std::int64_t>();
    } else {
      continue;  // no whole number: no session
    }
    out.emplace_back(it.key(), n);
  }
  return out;
}

// An object whose members are appended in order, each key once: built in one
// pass, without looking for a key before adding it (a listing builds one
// state per game).
class LsObject {
 public:
  explicit LsObject(std::size_t members) : json_(Json::object()) {
    // The callers ask for a little more than they add themselves, which leaves room for the
    // `limit` that `ls_answer` appends without moving the members again.
    json_.get_ref<Json::object_t&>().reserve(members);
  }
  LsObject& add(const char* key, Json value) {
    // Appends without checking for the key, so adding one key twice would leave two members with
    // the same name. Members are written in the order of these calls.
    json_.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
    return *this;
  }
  // Moves the object out, so the builder is finished after this call.
  Json take() { return std::move(json_); }

 private:
  Json json_;
};

const Json& ls_needs() {
  // Built once and copied into each state, since the requirements are compile-time constants.
  static const Json needs = gate_requirements_json();
  return needs;
}

// A state with no numbers: every count and the progress null.
Json ls_shell(std::string_view state, std::string_view label, const std::string& detail,
              std::size_t observed) {
  LsObject s(14);
  s.add("state", state).add("label", label).add("detail", detail);
  for (const char* field : {"episodes", "sessions", "largest_session_share", "progress", "progress_basis"})
    s.add(field, nullptr);
  s.add("sessions_observed", observed)
      .add("needs", ls_needs())
      .add("blocking", Json::array())
      .add("gate", nullptr);
  return s.take();
}

std::string ls_percent(double fraction) { return nf::fixed(fraction * 100.0, 0) + "%"; }

// The learning state the evidence alone gives.
Json ls_core(const Json& entry) {
  const std::vector<std::pair<std::string_view, std::int64_t>> sessions = ls_sessions(entry);
  // One session with a positive count is enough to leave "not started". Three sessions with zero
  // episodes each stay there, with a detail that says three sessions were recorded.
  const bool qualifying =
      std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.second > 0; });
  if (!qualifying) {
    const std::string detail = sessions.empty()
                                   ? std::string("no play session has been recorded for this game yet")
                                   : std::to_string(sessions.size()) +
                                         " session(s) recorded, none of which produced a qualifying "
                                         "observation yet";
    return ls_shell(NOT_STARTED, kNotStartedLabel, detail, sessions.size());
  }
  // One episode per recorded episode, each carrying only its session: the
  // gate is asked with the counts.
  Json gate = learn::situation_matcher::recurrence_gate_counts(sessions);
  const auto episodes = gate["episodes"].get<std::int64_t>();
  const auto counted = gate["sessions"].get<std::int64_t>();
  const std::string e = std::to_string(episodes), n = std::to_string(counted);
  const std::string need_e = std::to_string(GATE_REQUIREMENTS.episodes);
  const std::string need_s = std::to_string(GATE_REQUIREMENTS.sessions);
  // Capped at 1 so that a surplus of episodes cannot make up for missing sessions. Five episodes
  // in one session give 1.0 for the episodes and 0.5 for the sessions, and the smaller value, 0.5,
  // becomes the progress.
  const double episode_fraction = std::min(1.0, static_cast<double>(episodes) / GATE_REQUIREMENTS.episodes);
  const double session_fraction = std::min(1.0, static_cast<double>(counted) / GATE_REQUIREMENTS.sessions);

  const bool recurrent = gate["recurrent"].get<bool>();
  std::string basis;
  Json progress;
  if (recurrent) {
    basis = "recurrence gate cleared: " + e + " episode(s) across " + n + " session(s)";
    progress = 1.0;
  } else if (std::min(episode_fraction, session_fraction) < 1.0) {
    basis = e + " of " + need_e + " episode(s) across " + n + " of " + need_s + " session(s)";
    // Two of three episodes over two sessions give the smaller fraction 2/3, stored as 0.6667.
    progress = nf::round_half_even(std::min(episode_fraction, session_fraction), 4);
  } else {
    // Only the share cap failed.
    basis = "the episode and session counts are met, but one session supplies " +
            ls_percent(gate["largest_session_share"].get<double>()) + " of the evidence and the cap is " +
            ls_percent(GATE_REQUIREMENTS.max_session_share);
  }
  LsObject s(15);
  if (recurrent)
    s.add("state", LEARNED).add("label", kLearnedLabel);
  else
    s.add("state", LEARNING)
        .add("label", e + " of " + need_e + " episodes, " + n + " of " + need_s + " sessions");
  s.add("detail", basis + std::string(kNoBenefitClaim));
  s.add("evidence_stage", recurrent ? "observed" : "collecting");
  s.add("episodes", gate["episodes"]).add("sessions", gate["sessions"]);
  s.add("largest_session_share", gate["largest_session_share"]);
  s.add("progress", std::move(progress)).add("progress_basis", basis);
  s.add("sessions_observed", sessions.size()).add("needs", ls_needs());
  // The gate's reasons and numbers are copied out before the next step moves the whole gate into
  // the answer. Moving it earlier would leave these fields reading an emptied value.
  s.add("blocking", recurrent ? Json::array() : gate["reasons"]);
  s.add("gate", std::move(gate));
  return s.take();
}

// A capability made ready for many entries: coerced once, with its blocks,
// unless it names a game (then that is done for each entry).
struct PreparedCapability {
  // A pointer, not a copy: the prepared value must not be used after the caller's capability is
  // gone.
  const Json* source = nullptr;  // the caller's capability, which outlives this
  bool given = false;            // an object
  bool per_entry = false;        // it names a game: coerced for each entry
  Capability cap;                // otherwise, coerced once
  Json limit;                    // its limit block, or null
  Json undetermined;             // the undetermined block under it
};

PreparedCapability ls_prepare(const Json& capability) {
  PreparedCapability p;
  p.source = &capability;
  p.given = capability.is_object();
  if (!p.given) return p;
  const auto game_key = capability.find("game_key");
  p.per_entry = game_key != capability.end() && game_key->is_string();
  if (p.per_entry) return p;
  // An empty entry is enough here. Without a textual `game_key`, `ls_belongs_to` answers true
  // before it looks at the entry, so the result holds for every game.
  p.cap = ls_coerce_capability(capability, Json::object());
  p.limit = ls_limit_block(p.cap);
  p.undetermined = ls_undetermined_block(p.cap);
  return p;
}

// The answer for an entry under a capability made ready.
Json ls_answer(const Json& entry, const PreparedCapability& prepared) {
  // With no capability the answer has no `limit` member at all, which differs from a `limit` of
  // null under failed storage.
  if (!prepared.given) return ls_core(entry);
  Capability own;
  Json own_limit, own_undetermined;
  // The three pointers select either the shared blocks or this entry's own ones without copying.
  // The own values are declared outside the branch below because the pointers are still read after
  // it.
  const Capability* cap = &prepared.cap;
  const Json* limit_block = &prepared.limit;
  const Json* undetermined_block = &prepared.undetermined;
  if (prepared.per_entry) {
    own = ls_coerce_capability(*prepared.source, entry);
    own_limit = ls_limit_block(own);
    own_undetermined = ls_undetermined_block(own);
    cap = &own;
    limit_block = &own_limit;
    undetermined_block = &own_undetermined;
  }
  // Tested before any evidence is read: when the store could not be written, even a learned game
  // answers "storage_degraded" with null numbers, since its counts may be incomplete. Only the
  // number of observed sessions is still given.
  if (cap->storage_ok && !*cap->storage_ok) {
    Json s =
        ls_shell(STORAGE_DEGRADED, kStorageLabel, std::string(kStorageDetail), ls_sessions(entry).size());
    s["limit"] = nullptr;
    return s;
  }
  Json core = ls_core(entry);
  const bool not_started = core["state"] == NOT_STARTED;
  const bool any_session = core["sessions_observed"].get<std::size_t>() > 0;
  const Json* limit = limit_block;
  if (limit->is_null()) {
    // With no limit named, silence needs explaining only when sessions were recorded and none
    // qualified. A game that was never played, or one that is making progress, is returned without
    // a `limit`.
    if (!(not_started && any_session)) return core;
    limit = undetermined_block;
  }
  // A game with evidence keeps its state and numbers and merely carries the limit beside them: one
  // that is "learned" stays so when Tavrin later runs without administrator rights. A game with no
  // recorded session stays "not started", as a limit has not cost it anything yet.
  if (!not_started || !any_session) {
    // A ceiling never erases evidence already earned.
    core["limit"] = *limit;
    return core;
  }
  // The constant subscript requires the member to exist. Both block builders set `frames` and
  // `collection` in every block, null when unused, which is why the tests below ask for an object
  // and not for presence.
  const Json& frames = (*limit)["frames"];
  const Json& collection = (*limit)["collection"];
  std::string label, detail;
  if (frames.is_object() && collection.is_object())
    label = frames["headline"].get<std::string>() + " - " + collection["headline"].get<std::string>();
  else if (frames.is_object())
    label = frames["headline"].get<std::string>();
  else if (collection.is_object())
    label = collection["headline"].get<std::string>();
  else
    label = UNDETERMINED_HEADLINE;
  // The label can name both limits, but the detail holds one cause, and the frame limit's wins.
  // The collection cause is still in the attached block.
  if (frames.is_object())
    detail = frames["cause"].get<std::string>();
  else if (collection.is_object())
    detail = collection["cause"].get<std::string>();
  else
    detail = UNDETERMINED_CAUSE;
  // Reached only when sessions were recorded and none gave a qualifying observation. The existing
  // members are overwritten in place, so their order and `sessions_observed` are kept.
  core["state"] = LIMITED;
  core["label"] = label;
  core["detail"] = detail;
  for (const char* field : {"episodes", "sessions", "largest_session_share", "progress", "progress_basis"})
    core[field] = nullptr;
  core["limit"] = *limit;
  return core;
}

}  // namespace

Json learning_state(const Json& entry, const Json& capability) {
  // Prepares the capability for this single call. Listings go through `store::public_entries`,
  // which prepares it once for many entries.
  return ls_answer(entry, ls_prepare(capability));
}

namespace {

// The learning states of one listing: a state follows from the capability
// and the episode counts of the entry's sessions alone (never from their ids),
// so entries with the same counts under the same capability share one,
// copied. A capability that names a game is answered for each entry.
class LsStates {
 public:
  // For a capability that names a game the reference points at `scratch_`, which the next such
  // call overwrites, so the caller has to copy the state before asking for another.
  const Json& state(const Json& entry, const PreparedCapability& capability) {
    if (capability.per_entry) {
      scratch_ = ls_answer(entry, capability);
      return scratch_;
    }
    std::vector<std::int64_t> counts;
    for (const auto& [session, n] : ls_sessions(entry)) counts.push_back(n);
    // Sorting makes sessions of {3, 1} and {1, 3} episodes share one state. Zero counts stay in
    // the key because they change `sessions_observed`.
    std::sort(counts.begin(), counts.end());
    // The capability is identified by its address, so a prepared capability must neither move nor
    // be destroyed while this cache is in use.
    auto key = std::make_pair(&capability, std::move(counts));
    auto it = states_.find(key);
    if (it == states_.end()) it = states_.emplace(std::move(key), ls_answer(entry, capability)).first;
    return it->second;
  }

 private:
  std::map<std::pair<const PreparedCapability*, std::vector<std::int64_t>>, Json> states_;
  Json scratch_;
};

// The public entry is built field by field instead of copying the row, so a new stored field stays
// private until it is added here. Fields of the wrong type fall back to null, zero or an empty
// list. `states` is null for a single entry, which is then answered without the cache.
Json ls_public_entry(const Json& entry, const PreparedCapability& capability, LsStates* states = nullptr) {
  static const Json none;
  const auto field = [&entry](const char* name) -> const Json& {
    const auto it = entry.find(name);
    return it == entry.end() ? none : *it;
  };
  const auto text_or_null = [&field](const char* name) {
    const Json& v = field(name);
    return v.is_string() ? v : none;
  };
  const auto number_or_null = [&field](const char* name) {
    const Json& v = field(name);
    return v.is_number() ? v : none;
  };
  const Json& count = field("session_count");
  LsObject e(13);
  e.add("key", field("key"));
  e.add("name", store::name_of(entry));
  e.add("name_is_derived", core::truthy(field("name_is_derived")));
  e.add("exe", text_or_null("exe"));
  e.add("exe_path", text_or_null("exe_path"));
  e.add("first_seen", number_or_null("first_seen"));
  e.add("last_played", number_or_null("last_played"));
  // A real number is not accepted as a launch count: 2.0 in the file is shown as 0.
  e.add("session_count", count.is_number_integer() ? count : Json(0));
  e.add("hidden", core::truthy(field("hidden")));
  e.add("aliases", field("aliases").is_array() ? field("aliases") : Json::array());
  e.add("learning", states ? states->state(entry, capability) : ls_answer(entry, capability));
  e.add("config_preset", store::coerce_config_preset(field("config_preset")));
  e.add("target_fps", store::coerce_target(field("target_fps")));
  return e.take();
}

// The per-game capabilities of a listing by the key or alias they are held
// under (null ones left out), and the one of an entry: under its key, else
// the first of its aliases that the map holds; none when neither.
class LsOwnCapabilities {
 public:
  explicit LsOwnCapabilities(const Json& capabilities) {
    if (!capabilities.is_object()) return;
    for (auto it = capabilities.begin(); it != capabilities.end(); ++it)
      if (!it.value().is_null()) by_key_.emplace(it.key(), &it.value());
  }

  const Json* of(const Json& entry) const {
    if (by_key_.empty()) return nullptr;
    // The entry's own key is tried before its aliases, so a capability held under an old label
    // cannot override the one held under the current key.
    if (const auto key = entry.find("key"); key != entry.end())
      if (const Json* c = held(*key)) return c;
    if (const auto aliases = entry.find("aliases"); aliases != entry.end() && aliases->is_array())
      for (const Json& alias : *aliases)
        if (const Json* c = held(alias)) return c;
    return nullptr;
  }

 private:
  const Json* held(const Json& key) const {
    if (!key.is_string()) return nullptr;
    const auto it = by_key_.find(key.get_ref<const std::string&>());
    return it == by_key_.end() ? nullptr : it->second;
  }

  std::unordered_map<std::string_view, const Json*> by_key_;
};

}  // namespace

namespace store {

Json public_entry(const Json& entry, const Json& capability) {
  return ls_public_entry(entry, ls_prepare(capability));
}

std::vector<Json> public_entries(const std::vector<const Json*>& entries, const Json& capability,
                                 const Json& capabilities) {
  // Each capability is made ready once for the whole listing.
  const PreparedCapability machine = ls_prepare(capability);
  const LsOwnCapabilities by_game(capabilities);
  // Keyed by the address of the caller's capability, so entries that reach the same one share its
  // preparation. A std::map keeps its elements in place when it grows, which the addresses used as
  // keys in `states` depend on; a vector would break that.
  std::map<const Json*, PreparedCapability> own;
  LsStates states;
  std::vector<Json> out;
  out.reserve(entries.size());
  for (const Json* entry : entries) {
    const Json* c = by_game.of(*entry);
    if (!c) {
      // A capability found for the game replaces the machine-wide one as a whole; the two are not
      // merged field by field.
      out.push_back(ls_public_entry(*entry, machine, &states));
      continue;
    }
    auto it = own.find(c);
    if (it == own.end()) it = own.emplace(c, ls_prepare(*c)).first;
    out.push_back(ls_public_entry(*entry, it->second, &states));
  }
  // The answers follow the order of `entries`; sorting and the choice of hidden games are left to
  // the caller.
  return out;
}

}  // namespace store
}  // namespace tavrin::game::game_library

/*
 * Turns an anti-cheat assessment into an allow or deny record, signs it with a key held in memory,
 * and later checks that a record still matches its signature and is fresh. An assessment passes
 * through decide(), which yields an unsigned record, and then signed_or_deny(), which calls
 * sign_policy(). capture_policy_for_target() puts process identification in front of that path,
 * while mint_supervised_test_policy() builds its own allowing record and joins at the signing
 * step. verify_capture_policy() recomputes the signature through the same signature_of() and
 * policy_body_blob() as signing, so a change to either affects both sides.
 */
#include "observe/capture_policy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/hmac.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "observe/anticheat.h"
#include "observe/live_process.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"

namespace tavrin::observe {

namespace pf = tavrin::platform;

const ProductSet PRESENTMON_ETW_ALLOWLIST{};

namespace {

constexpr const char* kLogger = "anticheat";
constexpr std::size_t kKeyBytes = 32;

constexpr std::string_view kAssessmentRequired = "A complete, current game assessment is required.";
constexpr std::string_view kTargetUnavailable = "Capture target assessment unavailable: ";

// Reads the monotonic clock, so changes to the wall clock do not shift ages; 2,500,000,000 ns
// gives 2.5. An assessment's assessed_at must come from the same clock, or the age check in
// complete_current() means nothing.
double policy_now_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

// The signing key and the id of the process that drew it; written once under
// the mutex, then only read.
struct SigningKey {
  std::string key;
  std::uint32_t pid = 0;
};
std::mutex g_key_mutex;
// Set with release order after g_key is filled, so a reader that loads true with acquire order
// sees the whole key without taking the mutex.
std::atomic<bool> g_key_ready{false};
SigningKey g_key;

// The key, drawn on first need when `draw`; nullptr while none could be drawn
// (a failed draw is tried again next time).
const SigningKey* signing_key(bool draw) {
  if (g_key_ready.load(std::memory_order_acquire)) return &g_key;
  if (!draw) return nullptr;
  std::lock_guard lock(g_key_mutex);
  // Another thread may have drawn the key while this one waited for the mutex. Drawing again would
  // replace it and stop policies already signed from verifying.
  if (g_key_ready.load(std::memory_order_relaxed)) return &g_key;
  std::vector<std::uint8_t> bytes = pf::random().bytes(kKeyBytes);
  // A short draw leaves the ready flag false, so g_key stays unpublished and signing fails instead
  // of using a weaker key.
  if (bytes.size() != kKeyBytes) return nullptr;
  g_key.key.assign(bytes.begin(), bytes.end());
  std::fill(bytes.begin(), bytes.end(), 0);
  g_key.pid = pf::processes().current_process_id();
  g_key_ready.store(true, std::memory_order_release);
  return &g_key;
}

// The id this process's policies carry: the one recorded with the key.
std::uint32_t this_process_id() {
  const SigningKey* k = signing_key(false);
  return k ? k->pid : pf::processes().current_process_id();
}

// A failure of verification itself, named by its kind.
class CheckError : public std::runtime_error {
 public:
  CheckError(std::string kind, const std::string& text) : std::runtime_error(text), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Uses Python type names, which end up in refusal sentences: an issued_at holding the text "5" is
// reported as "issued_at is str, not a finite number".
std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    default:
      return "unknown";
  }
}

// Escapes backslashes, single quotes and control characters so that the text stays on one line:
// byte 0x1f becomes \x1f, from kHex[1] and kHex[15]. Bytes from 0x80 up pass through unchanged,
// which keeps UTF-8 text readable.
std::string quoted(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test below
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '\'') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// A value in its literal form, as a reader of a refusal sees it: texts in
// single quotes, None / True / False, numbers as written, lists and records
// element by element.
std::string literal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return quoted(v.get<std::string>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ", ";
        first = false;
        out += literal(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": " + literal(e);
      }
      return out + "}";
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no text for NaN or infinity, so both are named here before the JSON writer is
      // tried.
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      auto w = core::dump_json(v);
      return w.ok ? w.text : std::to_string(d);
    }
    default: {
      auto w = core::dump_json(v);
      return w.ok ? w.text : kind_name(v);
    }
  }
}

// A value as "%s" prints it: texts bare, everything else in its literal form.
std::string plain(const Json& v) { return v.is_string() ? v.get<std::string>() : literal(v); }

// is_number_integer() covers unsigned values too. Booleans and numeric texts are refused, as are
// NaN and infinity, so ages computed from an accepted value can be compared meaningfully.
bool numeric(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

// Signs the canonical body, not the record as given, so the provenance block does not influence
// the result. An empty MAC means failure and throws; otherwise signing could produce an empty
// signature.
std::string signature_of(const Json& policy, const SigningKey& key) {
  const std::string mac = core::hmac_sha256(key.key, policy_body_blob(policy));
  if (mac.empty()) throw std::runtime_error("the message authentication code could not be computed");
  return platform::to_hex(mac);
}

// A record that must not be trusted when signing fails: a deny that says so,
// with a provenance block that carries no signature.
Json unsigned_deny(const std::string& why) {
  Json p = Json::object();
  p["allowed"] = false;
  p["mode"] = "assessment_unavailable";
  p["reason"] = "Capture policy could not be signed: " + why;
  p["issued_at"] = policy_now_s();
  // The empty signature makes verify_capture_policy() refuse this record at its signature check,
  // while issuer, version and process still have their usual form.
  p[std::string(PROVENANCE_FIELD)] = Json{{"issuer", POLICY_ISSUER},
                                          {"version", POLICY_PROVENANCE_VERSION},
                                          {"process", this_process_id()},
                                          {"signature", ""}};
  return p;
}

// Falls back in steps: the signed policy, then a logged unsigned deny giving the cause, then a
// bare deny without provenance if logging or building that record throws as well. An allowing
// policy that cannot be signed therefore comes back as a deny.
Json signed_or_deny(Json policy) noexcept {
  try {
    sign_policy(policy);
    return policy;
  } catch (const std::exception& e) {
    try {
      core::log_hook::emit(core::log_hook::Level::error, kLogger,
                           std::string("Capture policy could not be signed: ") + e.what());
      return unsigned_deny(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return Json{{"allowed", false},
              {"mode", "assessment_unavailable"},
              {"reason", "Capture policy could not be signed"}};
}

Json unavailable(std::string reason) {
  Json p = Json::object();
  p["allowed"] = false;
  p["mode"] = "assessment_unavailable";
  p["reason"] = std::move(reason);
  return p;
}

// Gatekeeper for decide(), which reads detected, kernel_anticheat and each product's name and
// kernel flag without further checks. Comparisons are by exact JSON type, so an
// assessment_complete of 1 fails where true passes. A missing scope is accepted, but one other
// than "game" is not.
bool complete_current(const Json& a) {
  if (!a.is_object()) return false;
  if (a.value("assessment_complete", Json()) != Json(true)) return false;
  if (a.contains("scope") && a["scope"] != Json("game")) return false;
  if (!a.value("kernel_anticheat", Json()).is_boolean()) return false;
  const Json detected = a.value("detected", Json());
  if (!detected.is_array()) return false;
  for (const Json& d : detected) {
    if (!d.is_object() || !d.value("kernel", Json()).is_boolean() || !d.value("name", Json()).is_string())
      return false;
  }
  const Json at = a.value("assessed_at", Json());
  if (!numeric(at)) return false;
  const double age = policy_now_s() - at.get<double>();
  // A negative age, meaning an assessment stamped later than now, is refused just like one that is
  // too old.
  return age >= 0 && age <= ASSESSMENT_MAX_AGE;
}

// Built on first use from the ANTICHEAT table and then reused; initialisation of a function-local
// static is thread-safe.
const ProductSet& table_products() {
  static const ProductSet names = [] {
    ProductSet s;
    for (const AnticheatProduct& p : ANTICHEAT) s.emplace(p.name);
    return s;
  }();
  return names;
}

// The set has already sorted the names and dropped duplicates, so a product detected twice is
// listed once in the reason.
std::string joined(const ProductSet& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The unsigned decision record.
Json decide(const Json& assessment, const ProductSet* allowlist) {
  // Must come first: indexing a const record with a missing key is undefined behaviour in
  // nlohmann::json, and the lookups below rely on the fields checked here.
  if (!complete_current(assessment)) return unavailable(std::string(kAssessmentRequired));
  const ProductSet& allowed_names = allowlist ? *allowlist : PRESENTMON_ETW_ALLOWLIST;
  const Json detected = assessment["detected"];
  ProductSet hits;
  // Collects kernel products whose state is anything but "installed"; a product without a state
  // counts as a hit. An entry marked "installed" remains in the record's detected list but does
  // not block by itself.
  for (const Json& d : detected)
    if (d["kernel"] == Json(true) && d.value("state", Json()) != Json("installed"))
      hits.insert(d["name"].get<std::string>());
  const bool kernel = assessment["kernel_anticheat"].get<bool>();

  Json p = Json::object();
  auto fill = [&](bool allowed, std::string_view mode, bool kernel_flag, Json allowlisted,
                  std::string reason) {
    p["allowed"] = allowed;
    p["mode"] = mode;
    p["reason"] = std::move(reason);
    p["kernel_anticheat"] = kernel_flag;
    p["detected"] = detected;
    p["allowlisted"] = std::move(allowlisted);
  };
  if (kernel != !hits.empty()) {
    // The summary flag and the hits must agree. With kernel_anticheat true and a single kernel
    // product in state "installed", hits is empty and the two disagree, so capture is denied. The
    // record then reports kernel_anticheat as true whichever side was wrong.
    fill(false, "blocked_kernel_ac", true, Json::array(),
         "FPS capture is off — the anti-cheat assessment was inconsistent, so capture fails closed.");
  } else if (hits.empty()) {
    fill(true, "no_kernel_ac", false, Json::array(),
         "No applicable kernel anti-cheat signal observed; compatibility is not guaranteed.");
  } else if (std::all_of(hits.begin(), hits.end(), [&](const std::string& n) {
               // A hit needs both the product table and the allowlist, so a name added to a passed
               // allowlist alone is not enough. One unlisted product blocks them all, and with the
               // default empty allowlist any hit leads to the deny below. The empty case is
               // handled earlier because all_of is true for an empty range.
               return table_products().count(n) != 0 && allowed_names.count(n) != 0;
             })) {
    Json names = Json::array();
    for (const std::string& n : hits) names.push_back(n);
    fill(true, "verified_allowlist", true, std::move(names),
         "FPS capture verified under its recorded test conditions for: " + joined(hits) +
             ". Compatibility is not guaranteed.");
  } else {
    fill(false, "blocked_kernel_ac", true, Json::array(),
         "FPS capture is off: " + joined(hits) +
             " detected. Capture compatibility is not verified with this anti-cheat.");
  }
  return p;
}

// Falls back to plain lowercasing when casefold() gives no result, so a name that cannot be folded
// can still be compared.
std::string fold_name(std::string_view s) { return core::text::casefold(s).value_or(core::text::lower(s)); }

// A failure of target resolution whose text ends the deny's reason.
class TargetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one character. The minimum reason length thus does not depend on the script it is
// written in.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string policy_body_blob(const Json& policy) {
  Json body = policy;
  // The signature is stored inside this block, so it has to be left out for signing and verifying
  // to produce the same bytes.
  if (body.is_object()) body.erase(std::string(PROVENANCE_FIELD));
  core::JsonWriteOptions options;
  // The record type keeps insertion order; sorting makes the signed text depend on the contents
  // alone, not on the order in which fields were set.
  options.sort_keys = true;
  options.ensure_ascii = false;
  core::JsonWriteResult w = core::dump_json(body, options);
  if (!w.ok) throw std::runtime_error("the policy has no JSON text: " + w.reason);
  return w.text;
}

Json& sign_policy(Json& policy) {
  if (!policy.is_object()) throw std::invalid_argument("a capture policy is a record");
  const SigningKey* key = signing_key(true);
  if (!key) throw std::runtime_error("no signing key could be drawn from the random source");
  // Stamped before the signature is computed, so the time is covered by it and cannot be moved
  // forward later. A record stamped at 100.0 passes at 105.0 and is refused at 111.0.
  policy["issued_at"] = policy_now_s();
  const std::string signature = signature_of(policy, *key);
  policy[std::string(PROVENANCE_FIELD)] = Json{{"issuer", POLICY_ISSUER},
                                               {"version", POLICY_PROVENANCE_VERSION},
                                               {"process", key->pid},
                                               {"signature", signature}};
  return policy;
}

Json presentmon_capture_policy(const Json& assessment, const ProductSet* allowlist) {
  try {
    return signed_or_deny(decide(assessment, allowlist));
  } catch (...) {
    // Anything thrown while deciding ends in the same deny as an incomplete assessment.
    return signed_or_deny(unavailable(std::string(kAssessmentRequired)));
  }
}

Json capture_policy_for_target(const std::optional<std::string>& process, const Json& pid,
                               const TargetAssessor& assessor) {
  try {
    LiveOperations live(std::make_shared<WindowsAdapter>(),
                        [](const Json&, std::string_view) { return std::make_pair(true, std::string()); });
    Json wanted_pid = pid;
    // A given pid skips the name search, but a process name passed along with it is still compared
    // with the identified process below.
    if (wanted_pid.is_null()) {
      const std::string want = process ? fold_name(*process) : std::string();
      auto snap = pf::processes().snapshot_processes();
      if (!snap.ok())
        throw TargetError("Process list unavailable (error " + std::to_string(snap.error) + ")");
      std::vector<std::uint32_t> matches;
      if (!want.empty())
        for (const pf::ProcessEntry& e : snap.value)
          if (fold_name(e.exe_file) == want) matches.push_back(e.pid);
      // Both none and several matches are refused: with two instances of one executable there is
      // no telling which is meant. An empty or absent name matches nothing and ends here too.
      if (matches.size() != 1) throw TargetError("Exactly one live game target is required");
      wanted_pid = matches.front();
    }
    const Json identity = live.identify(wanted_pid);
    const std::string name = identity["name"].get<std::string>();
    const std::string path = identity["path"].get<std::string>();
    // Folds the requested name alone, so it relies on identify() returning a name that is already
    // folded.
    if (process && fold_name(*process) != name) throw TargetError("Game target changed");

    const Json assessment = assessor ? assessor(name, path) : assess(name, path);

    bool same = false;
    try {
      // Windows can reuse a pid once its process has ended, so the creation ticks are compared as
      // well. This runs after the assessment, which may take time, and a failed second lookup
      // counts as a change.
      const Json again = live.identify(identity["pid"]);
      same = again["create_ticks"] == identity["create_ticks"];
    } catch (const std::exception&) {
      same = false;
    }
    if (!same) throw TargetError("Game target exited or changed");

    Json policy = decide(assessment, nullptr);
    // Added before signing so that the signature ties the decision to this process instance. A
    // deny from decide() gets a target as well.
    policy["target"] =
        Json{{"pid", identity["pid"]}, {"created", identity["create_time"]}, {"name", name}, {"path", path}};
    return signed_or_deny(std::move(policy));
  } catch (const std::exception& e) {
    return signed_or_deny(unavailable(std::string(kTargetUnavailable) + e.what()));
  } catch (...) {
    return signed_or_deny(unavailable(std::string(kTargetUnavailable) + "unknown error"));
  }
}

std::pair<bool, std::optional<std::string>> verify_capture_policy(const Json& policy) noexcept {
  auto refuse = [](std::string why) {
    return std::make_pair(false, std::optional<std::string>(std::move(why)));
  };
  try {
    // The inner handlers turn a failure into a refusal with a sentence; the outer one catches what
    // is thrown while that sentence is being built.
    try {
      if (!policy.is_object()) return refuse("capture policy is " + kind_name(policy) + ", not a dict");
      auto it = policy.find(std::string(PROVENANCE_FIELD));
      if (it == policy.end() || !it->is_object())
        return refuse(
            "capture policy carries no provenance block — it was not minted by "
            "anticheat.presentmon_capture_policy() or anticheat.mint_supervised_test_policy()");
      const Json& prov = *it;
      // A missing field becomes null through the default, so it is refused and shown as None
      // instead of throwing.
      const Json issuer = prov.value("issuer", Json());
      if (issuer != Json(POLICY_ISSUER))
        return refuse("provenance issuer " + literal(issuer) + " is not " + literal(Json(POLICY_ISSUER)));
      const Json version = prov.value("version", Json());
      // The integer test is needed because nlohmann::json treats 1.0 and 1 as equal. The process
      // check below does the same.
      if (!version.is_number_integer() || version != Json(POLICY_PROVENANCE_VERSION))
        return refuse("unknown provenance version " + literal(version));
      const std::uint32_t self = this_process_id();
      const Json process = prov.value("process", Json());
      if (!process.is_number_integer() || process != Json(self))
        return refuse("policy was minted by process " + literal(process) + ", not this one (" +
                      std::to_string(self) +
                      ") — a capture policy does not survive being stored, sent or replayed");
      const Json signature = prov.value("signature", Json());
      if (!signature.is_string() || signature.get_ref<const std::string&>().empty())
        return refuse("provenance block carries no signature");
      // Passes false so that verifying a record does not draw a key.
      const SigningKey* key = signing_key(false);
      // Without a key nothing was minted here, so nothing can match.
      const std::string expected = key ? signature_of(policy, *key) : std::string();
      if (expected.empty() || !core::constant_time_equals(expected, signature.get_ref<const std::string&>()))
        return refuse(
            "provenance signature does not match the policy contents — the policy was hand-built, or edited "
            "after it was minted");
      // A record without issued_at keeps an infinite age and is refused as expired.
      double age = std::numeric_limits<double>::infinity();
      if (policy.contains("issued_at")) {
        const Json& at = policy["issued_at"];
        if (!numeric(at))
          throw CheckError("type_error", "issued_at is " + kind_name(at) + ", not a finite number");
        age = policy_now_s() - at.get<double>();
      }
      // Written as a negated range so that a NaN age would be refused too.
      if (!(age >= 0 && age <= POLICY_LIFETIME_S)) return refuse("Capture policy expired");
      return {true, std::nullopt};
    } catch (const CheckError& e) {
      // CheckError derives from std::runtime_error, so its handler has to stay ahead of the
      // std::exception one or the kind would be lost.
      return refuse("capture policy could not be verified: " + e.kind() + ": " + e.what());
    } catch (const std::bad_alloc& e) {
      return refuse(std::string("capture policy could not be verified: memory_error: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
      return refuse(std::string("capture policy could not be verified: json_error: ") + e.what());
    } catch (const std::exception& e) {
      return refuse(std::string("capture policy could not be verified: runtime_error: ") + e.what());
    }
  } catch (...) {
  }
  // Here the refusal has no sentence, so callers must check the optional before reading it.
  return {false, std::nullopt};
}

bool is_supervised_policy(const Json& policy) noexcept {
  try {
    // Verification comes first and establishes that the policy is a record, which value()
    // requires. The mode and the flag are covered by the signature that was just checked.
    return verify_capture_policy(policy).first &&
           policy.value("mode", Json()) == Json(SUPERVISED_TEST_MODE) &&
           policy.value("supervised", Json()) == Json(true);
  } catch (...) {
    return false;
  }
}

Json mint_supervised_test_policy(std::string_view reason, const Json& production_policy) {
  const std::string trimmed = core::text::trim(reason);
  if (code_points(trimmed) < MIN_SUPERVISED_REASON_CHARS)
    throw std::invalid_argument(
        "mint_supervised_test_policy() requires an explicit, human-written reason of at least " +
        std::to_string(MIN_SUPERVISED_REASON_CHARS) +
        " characters stating who is supervising this capture and why the production anti-cheat gate is being "
        "bypassed. There is no default.");
  // Anything but a record is treated as no production policy, which gives "mode=None allowed=None
  // (detected: none)" in the reason.
  const Json production = production_policy.is_object() ? production_policy : Json();
  const Json mode = production.is_object() ? production.value("mode", Json()) : Json();
  const Json allowed = production.is_object() ? production.value("allowed", Json()) : Json();
  Json detected = Json::array();
  if (production.is_object() && production.contains("detected") && production["detected"].is_array())
    for (const Json& d : production["detected"])
      if (d.is_object()) detected.push_back(d);
  std::string names;
  for (const Json& d : detected) {
    if (!names.empty()) names += ", ";
    const Json n = d.value("name", Json());
    // Entries without a name still show up, as "?", so the text does not hide a detection.
    names += n.is_null() ? std::string("?") : plain(n);
  }
  if (names.empty()) names = "none";

  Json p = Json::object();
  // Set whatever the production policy said; that policy is embedded whole below, so the signature
  // also covers the decision being overridden.
  p["allowed"] = true;
  p["mode"] = SUPERVISED_TEST_MODE;
  p["supervised"] = true;
  p["kernel_anticheat"] =
      production.is_object() && production.value("kernel_anticheat", Json()) == Json(true);
  p["detected"] = detected;
  p["allowlisted"] = Json::array();
  p["supervision_reason"] = trimmed;
  p["production_policy"] = production;
  p["reason"] =
      "ONE-SHOT operator-supervised compatibility test — NOT a production capture decision and NOT a "
      "verification. Supervisor's stated reason: " +
      trimmed + " | The production policy returned mode=" + literal(mode) + " allowed=" + literal(allowed) +
      " (detected: " + names +
      "); this override applies only to the call it is passed to, and leaves PRESENTMON_ETW_ALLOWLIST "
      "untouched and still empty.";
  // Logged before signing, so the warning is emitted even when signing fails and the caller
  // receives a deny.
  core::log_hook::emit(
      core::log_hook::Level::warning, kLogger,
      "SUPERVISED BYPASS: minting an operator-supervised PresentMon capture policy that overrides "
      "the production anti-cheat gate (production mode=" +
          plain(mode) + " allowed=" + plain(allowed) + ", detected: " + names +
          "). Reason given: " + trimmed);
  return signed_or_deny(std::move(p));
}

}  // namespace tavrin::observe

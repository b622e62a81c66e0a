// The checkup's texts from outside: a user name from the first bytes (its
// length from the first, its letters, digits and "_" from the next) and a
// text from the rest, as a log line, a store's content or an evidence item.
// Checks: a redacted text never holds the name as a whole word or path
// segment (in any ASCII case), and every "X:\Users\" folder in it is
// "<user>"; bounded evidence is at most eight items of at most 241
// characters without a carriage return; a store's parse excerpt is quoted
// and holds no raw control character; a log line falls in at most one
// bucket, the one its phrases give in lower case, and a "[critical]" line is
// a crash; the text's scan counts every line (split at CR, LF or CR LF) in its
// bucket and keeps the newest; a finding made of the text has exactly its
// fourteen keys.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/user_redaction.h"
#include "diag/diagnostic_checks.h"
#include "diag/own_state_checks.h"
#include "fuzz_support.h"

namespace diag = tavrin::diag;
using tavrin::fuzz::check;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Whether `name` stands in `text` as a whole word outside a "<user>" placeholder.
bool holds_name(const std::string& text, const std::string& name) {
  const std::string t = lowered(text);
  const std::string n = lowered(name);
  for (std::size_t at = t.find(n); at != std::string::npos; at = t.find(n, at + 1)) {
    const std::size_t end = at + n.size();
    if (at > 0 && word(static_cast<unsigned char>(t[at - 1]))) continue;
    if (end < t.size() && word(static_cast<unsigned char>(t[end]))) continue;
    if (n == "user" && at > 0 && t[at - 1] == '<' && end < t.size() && t[end] == '>') continue;
    return true;
  }
  return false;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::fuzz::install_sim();  // case folding is the platform's
  if (size == 0) return 0;
  const std::size_t want = data[0] % 12;
  std::string name;
  std::size_t i = 1;
  for (; i < size && name.size() < want; ++i) {
    const char c = static_cast<char>(data[i]);
    if (word(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) name += c;
  }
  const std::string text(tavrin::fuzz::as_text(data + i, size - i));

  const tavrin::core::UserRedaction redaction({name});
  const std::string out = redaction.redact(text);
  if (!name.empty()) check(!holds_name(out, name), "the name stands as a whole word", out);
  for (std::size_t at = out.find(":\\Users\\"); at != std::string::npos;
       at = out.find(":\\Users\\", at + 1)) {
    if (at == 0) continue;
    const char drive = out[at - 1];
    if (!((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z'))) continue;
    const std::size_t seg = at + 8;
    const std::size_t end = out.find('\\', seg);
    const std::string segment = out.substr(seg, end == std::string::npos ? std::string::npos : end - seg);
    check(segment.empty() || segment == "<user>", "a profile folder is left", out);
  }

  std::vector<std::string> items;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t cut = text.find('\n', at);
    items.push_back(text.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
    if (cut == std::string::npos) break;
    at = cut + 1;
  }
  const std::vector<std::string> bounded = diag::bound_evidence(items);
  check(bounded.size() <= diag::EVIDENCE_MAX_ITEMS, "at most eight excerpts");
  for (const std::string& e : bounded) {
    // (An item of carriage returns alone is kept, empty: empties are dropped before the CRs go.)
    check(chars(e) <= diag::EVIDENCE_MAX_CHARS + 1, "an excerpt is at most 241 characters", e);
    check(e.find('\r') == std::string::npos, "no carriage return in an excerpt", e);
  }

  const std::string excerpt = diag::store_excerpt(text);
  check(excerpt.size() >= 2 && excerpt.front() == '\'' && excerpt.back() == '\'', "the excerpt is quoted",
        excerpt);
  for (char c : excerpt)
    check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no raw control character", excerpt);

  // The buckets as the log check defines them, from the line in lower case.
  auto bucket_by_definition = [](const std::string& line) -> std::string_view {
    const std::string l = lowered(line);
    auto has = [&](std::string_view p) { return l.find(p) != std::string::npos; };
    if (has("uncaught exception") || has("[critical]") || has("traceback (most recent call last)"))
      return "crash";
    if (has("[error]")) return has("benchmark") ? "benchmark" : "error";
    if (has("benchmark") && (has("failed") || has("error"))) return "benchmark";
    return "";
  };
  for (const std::string& line : items) {
    const std::string_view bucket = diag::log_bucket(line);
    check(bucket.empty() || bucket == "crash" || bucket == "error" || bucket == "benchmark",
          "one known bucket");
    if (lowered(line).find("[critical]") != std::string::npos)
      check(bucket == "crash", "a critical line is a crash");
    check(bucket == bucket_by_definition(line), "a line's bucket is the one its phrases give", line);
  }
  // The whole text's scan counts each line (split at CR, LF or CR LF) in its bucket.
  std::size_t counts[3] = {0, 0, 0};
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string_view b = bucket_by_definition(text.substr(at, end - at));
    if (!b.empty()) ++counts[b == "crash" ? 0 : b == "error" ? 1 : 2];
    at = end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);
  }
  diag::LogScan scan;
  diag::scan_log_text(text, scan);
  check(scan.crash.count == counts[0] && scan.error.count == counts[1] && scan.benchmark.count == counts[2],
        "the scan counts every line of its bucket");
  for (const auto* b : {&scan.crash, &scan.error, &scan.benchmark})
    check(b->last.size() == std::min(b->count, diag::LOG_MAX_MATCHES), "the newest lines are kept");

  diag::FindingRequest r;
  r.check_id = "fuzz";
  r.slug = name;
  r.problem = text;
  r.evidence = items;
  r.repair_steps = items;
  r.confidence = text;
  r.severity = name;
  const tavrin::core::Json f = diag::finding(r);
  check(f.size() == diag::REQUIRED_FINDING_KEYS.size(), "a finding has its fourteen keys");
  std::size_t k = 0;
  for (auto it = f.begin(); it != f.end(); ++it, ++k)
    check(it.key() == diag::REQUIRED_FINDING_KEYS[k], "the keys in their order", it.key());
  check(f["automatic_action"] == false, "never an automatic action");
  const double confidence = f["confidence"].get<double>();
  check(confidence >= 0.0 && confidence <= 1.0, "a confidence within 0..1");
  return 0;
}

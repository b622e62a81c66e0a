/*
 * Reads a graphics card's name by hand-written matching and derives capability flags from the
 * number found in it. The name is first cleaned and lower-cased; then the vendors are tried in the
 * order NVIDIA, AMD, Intel, and the first that fits settles the result. Within a vendor, a
 * recognised model sets family, series and flags, while an unrecognised one leaves the record's
 * defaults. label later turns the family and series back into short text.
 */
#include "observe/gpu_generation.h"

#include <cstddef>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace tavrin::observe::gpu_generation {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes of non-ASCII characters do not count as word characters, so a trademark sign in UTF-8 ends
// a word just as a blank does.
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Collapses every white-space run (a no-break space counts) to one blank and trims.
std::string clean(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool space = is_space(s[i]);
    std::size_t width = 1;
    // In UTF-8 a no-break space is the two bytes C2 A0, and both must be consumed together or a
    // stray A0 would stay in the name.
    if (!space && static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      space = true;
      width = 2;
    }
    if (space) {
      // The blank is only noted here and written before the next visible character, so leading and
      // trailing runs vanish: "  RTX   4070 " becomes "RTX 4070".
      pending = !out.empty();
      i += width - 1;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += s[i];
  }
  return out;
}

using core::text::lower;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool word_start(const std::string& s, std::size_t i) { return i == 0 || !is_word(s[i - 1]); }
bool word_end(const std::string& s, std::size_t i) { return i >= s.size() || !is_word(s[i]); }

// `word` as a whole word somewhere in s.
bool whole_word(const std::string& s, std::string_view word) {
  // A hit inside a longer word is passed over and the search resumes one character later.
  for (std::size_t i = s.find(word); i != std::string::npos; i = s.find(word, i + 1))
    if (word_start(s, i) && word_end(s, i + word.size())) return true;
  return false;
}

std::size_t skip_spaces(const std::string& s, std::size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

// "\b<prefix>\s*(\d{min,max})\b": the number after the first matching prefix.
std::optional<int> number_after(const std::string& s, std::string_view prefix, std::size_t min_digits,
                                std::size_t max_digits) {
  // Both "rtx 4070" and "rtx4070" give 4070, while "rtx a4000" gives nothing because a letter
  // follows the prefix. The digit limit also keeps the conversion within an int; the callers allow
  // at most four digits.
  for (std::size_t i = s.find(prefix); i != std::string::npos; i = s.find(prefix, i + 1)) {
    if (!word_start(s, i)) continue;
    std::size_t d = skip_spaces(s, i + prefix.size());
    std::size_t e = d;
    while (e < s.size() && is_digit(s[e])) ++e;
    const std::size_t n = e - d;
    if (n < min_digits || n > max_digits || !word_end(s, e)) continue;
    return std::stoi(s.substr(d, n));
  }
  return std::nullopt;
}

// "\brx\s*\d": "rx" starting a word, then optional blanks and a digit.
bool rx_then_digit(const std::string& s) {
  // Looser than number_after, since one digit is enough. It serves to recognise the vendor when
  // the name says neither "amd" nor "radeon", as in "rx 580".
  for (std::size_t i = s.find("rx"); i != std::string::npos; i = s.find("rx", i + 1)) {
    if (!word_start(s, i)) continue;
    std::size_t d = skip_spaces(s, i + 2);
    if (d < s.size() && is_digit(s[d])) return true;
  }
  return false;
}

// "\barc(?:\(tm\))?\s*\(?([ab])(\d{3})\b": the series letter and the model of an Arc card.
std::optional<std::pair<char, int>> arc_model(const std::string& s) {
  // In "intel(r) arc(tm) a770 graphics" the "(tm)" and the blank are skipped, then the letter a
  // and the number 770 are taken. "arc(tm) graphics" has no a or b at that place and gives
  // nothing.
  for (std::size_t i = s.find("arc"); i != std::string::npos; i = s.find("arc", i + 1)) {
    if (!word_start(s, i)) continue;
    std::size_t p = i + 3;
    if (s.compare(p, 4, "(tm)") == 0) p += 4;
    p = skip_spaces(s, p);
    if (p < s.size() && s[p] == '(') ++p;
    if (p >= s.size() || (s[p] != 'a' && s[p] != 'b')) continue;
    const char letter = s[p];
    std::size_t d = p + 1;
    // The length test comes first so that the three digit reads stay inside the string.
    if (d + 3 > s.size() || !is_digit(s[d]) || !is_digit(s[d + 1]) || !is_digit(s[d + 2]) ||
        !word_end(s, d + 3))
      continue;
    return std::make_pair(letter, std::stoi(s.substr(d, 3)));
  }
  return std::nullopt;
}

}  // namespace

void to_json(Json& j, const GpuGeneration& g) {
  j = Json::object();
  j["name"] = g.name;
  j["vendor"] = g.vendor;
  j["family"] = g.family;
  // A series that is neither a number nor text is the empty state and becomes null.
  if (const int* n = std::get_if<int>(&g.series))
    j["series"] = *n;
  else if (const std::string* t = std::get_if<std::string>(&g.series))
    j["series"] = *t;
  else
    j["series"] = nullptr;
  j["model"] = g.model ? Json(*g.model) : Json(nullptr);
  j["rebar_capable"] = g.rebar_capable ? Json(*g.rebar_capable) : Json(nullptr);
  j["dlss_sr"] = g.dlss_sr;
  j["dlss_fg"] = g.dlss_fg;
  j["dlss_mfg"] = g.dlss_mfg;
  j["dlss_transformer_fp8"] = g.dlss_transformer_fp8;
  j["fsr"] = g.fsr;
  j["fsr_version"] = g.fsr_version;
  j["fsr_frame_gen"] = g.fsr_frame_gen;
  j["xess"] = g.xess;
  j["xess_xmx"] = g.xess_xmx;
  j["xess_frame_gen"] = g.xess_frame_gen;
}

GpuGeneration parse(std::string_view raw) {
  GpuGeneration g;
  const std::string name = clean(raw);
  if (name.empty()) {
    // Nothing is asserted for a card that has no name.
    g.fsr = g.fsr_frame_gen = g.xess = g.xess_frame_gen = false;
    return g;
  }
  g.name = name;
  const std::string s = lower(name);

  // "rtx" and "gtx" must be whole words because they are short enough to turn up inside others. A
  // name that matches here returns even without a readable model, so it does not reach the AMD and
  // Intel tests.
  if (contains(s, "nvidia") || contains(s, "geforce") || whole_word(s, "rtx") || whole_word(s, "gtx")) {
    g.vendor = "nvidia";
    if (auto model = number_after(s, "rtx", 4, 4)) {
      // Integer division drops the model's last three digits: 4070 gives 4, then series 40, and
      // 2060 gives 20. Series 40 therefore gets frame generation but not dlss_mfg, which starts at
      // 50.
      const int series = *model / 1000 * 10;
      g.family = "rtx";
      g.model = *model;
      g.series = series;
      g.dlss_sr = true;
      g.dlss_fg = g.dlss_transformer_fp8 = series >= 40;
      g.dlss_mfg = series >= 50;
      g.rebar_capable = series >= 30;
    } else if (auto gtx = number_after(s, "gtx", 3, 4)) {
      g.family = "gtx";
      g.model = *gtx;
      // Here the last two digits are dropped, so 1660 gives 16 and 970 gives 9.
      g.series = *gtx / 100;
      g.rebar_capable = false;
    }
    return g;
  }
  if (contains(s, "amd") || contains(s, "radeon") || rx_then_digit(s)) {
    g.vendor = "amd";
    if (auto model = number_after(s, "rx", 3, 4)) {
      // Four-digit models round down to the thousand and three-digit ones to the hundred: 6700
      // gives 6000 and 580 gives 500. The thresholds below compare these rounded values.
      const int series = *model >= 1000 ? *model / 1000 * 1000 : *model / 100 * 100;
      g.family = "rx";
      g.model = *model;
      g.series = series;
      g.rebar_capable = series >= 6000;
      if (series >= 7000) g.fsr_version = "4.1.1";
    }
    return g;
  }
  if (contains(s, "intel") || contains(s, "arc")) {
    g.vendor = "intel";
    // The lettered model is tried first, because a name such as "Arc A770 Graphics" would also
    // pass the looser test for an integrated GPU. That looser branch leaves rebar_capable absent,
    // and an Intel name that fits neither keeps family "other".
    if (auto arc = arc_model(s)) {
      g.family = "arc";
      g.series = std::string(1, static_cast<char>(arc->first - 'a' + 'A'));
      g.model = arc->second;
      g.rebar_capable = true;
      g.xess_xmx = true;
    } else if (contains(s, "arc") && contains(s, "graphics")) {
      g.family = "core_ultra_igpu";
      g.xess_xmx = true;
    }
    return g;
  }
  return g;
}

GpuGeneration parse(const Json& name) {
  if (name.is_null()) return parse(std::string_view());
  if (name.is_string()) return parse(std::string_view(name.get_ref<const std::string&>()));
  // The dumped text lives until the call returns, and parse copies what it keeps. The explicit
  // string_view selects the overload that does the work.
  return parse(std::string_view(name.dump()));
}

std::string label(const GpuGeneration& g) {
  std::string series;
  if (const int* n = std::get_if<int>(&g.series)) {
    // A series of 0 counts as none, so the label falls back to the name.
    if (*n != 0) series = std::to_string(*n);
  } else if (const std::string* t = std::get_if<std::string>(&g.series)) {
    series = *t;
  }
  if (!series.empty()) {
    if (g.family == "rtx") return "RTX " + series + "-series";
    if (g.family == "gtx") return "GTX " + series + "-series";
    if (g.family == "rx") return "RX " + series + "-series";
    if (g.family == "arc") return "Arc " + series + "-series";
  }
  if (g.family == "core_ultra_igpu") return "Core Ultra integrated Arc";
  // Records from parse always have a name, "Unknown GPU" at the least, so "this GPU" appears only
  // for a record filled in some other way.
  return g.name.empty() ? "this GPU" : g.name;
}

}  // namespace tavrin::observe::gpu_generation

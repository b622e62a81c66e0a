// The text side of the game configuration presets: decoding a settings file,
// the line grammar of INI and key-value files, the byte-exact editor, the
// preset editors and the title of an executable name. Pure functions over
// the bytes and texts they are given.
//
// Two kinds of white space: the byte-exact editor's patterns know only ASCII
// white space (TAB, LF, VT, FF, CR, space), while the preset editors'
// patterns and every trimming of a line or key (in both editors) use Unicode
// white space. Decoded text is UTF-8, so every delimiter the grammar knows is
// one ASCII byte and is found by byte; white space is read code point by
// code point.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/config_tuner.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::game::config_tuner {

namespace {

namespace u16 = tavrin::platform::utf16;

// ---- UTF-8, one code point at a time ----------------------------------------------

struct Utf8Unit {
  char32_t cp = 0;
  std::size_t len = 1;
};

// The code point at `i`; a byte that starts no valid sequence stands alone
// as a code point no class below contains.
Utf8Unit utf8_unit_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size() || !u16::valid_utf8(s.substr(i, len)))
    return {static_cast<char32_t>(0xDC00 + b), 1};
  char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool ascii_space(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// What Python's str.isspace() holds: the ASCII blanks, the information
// separators 0x1C to 0x1F, NEL, no-break space and the Unicode spaces.
bool unicode_space(char32_t c) {
  if (c < 0x80) return ascii_space(c) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

enum class Spaces { ascii, unicode };

bool is_space(char32_t c, Spaces kind) { return kind == Spaces::ascii ? ascii_space(c) : unicode_space(c); }

// The index after the run of white space that starts at `i`.
std::size_t skip_spaces(std::string_view s, std::size_t i, Spaces kind) {
  while (i < s.size()) {
    const Utf8Unit u = utf8_unit_at(s, i);
    if (!is_space(u.cp, kind)) break;
    i += u.len;
  }
  return i;
}

// Where the run of white space that ends [begin, end) starts.
std::size_t trailing_spaces_from(std::string_view s, std::size_t begin, std::size_t end, Spaces kind) {
  std::size_t last = begin;
  for (std::size_t i = begin; i < end;) {
    const Utf8Unit u = utf8_unit_at(s, i);
    i += u.len;
    if (!is_space(u.cp, kind)) last = i;
  }
  return last;
}

// Trimmed of Unicode white space, as every line and key is trimmed.
std::string_view unicode_trim(std::string_view s) {
  const std::size_t b = skip_spaces(s, 0, Spaces::unicode);
  return s.substr(b, trailing_spaces_from(s, b, s.size(), Spaces::unicode) - b);
}

// The lower-case form two catalog names (section headers) are compared in:
// ASCII letters, and the two characters whose lower case is ASCII (KELVIN
// SIGN is "k"; CAPITAL I WITH DOT is "i" with a combining dot). The catalog's
// names are ASCII, so nothing else can make a name equal to one of them.
std::string fold_catalog_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Unit u = utf8_unit_at(s, i);
    if (u.cp >= 'A' && u.cp <= 'Z') {
      out += static_cast<char>(u.cp - 'A' + 'a');
    } else if (u.cp == 0x212A) {
      out += 'k';
    } else if (u.cp == 0x130) {
      out += "i\xCC\x87";
    } else {
      out.append(s.substr(i, u.len));
    }
    i += u.len;
  }
  return out;
}

// ---- The line grammar -----------------------------------------------------------------

// An INI setting line, matched from the start of the body: white space (1),
// the key (2: a first character other than "=", ";", "#" and white space, then
// up to the first "="), the white space before "=" (3), "=", white space (4)
// and the value (5: the rest of the body, comments included).
std::optional<LineMatch> match_ini_line(std::string_view body, Spaces kind) {
  LineMatch m;
  const std::size_t key = skip_spaces(body, 0, kind);
  if (key >= body.size() || body[key] == '=' || body[key] == ';' || body[key] == '#') return std::nullopt;
  const std::size_t eq = body.find('=', key);
  if (eq == std::string_view::npos) return std::nullopt;
  const std::size_t key_end = trailing_spaces_from(body, key, eq, kind);
  const std::size_t value = skip_spaces(body, eq + 1, kind);
  m.group[1] = {0, key};
  m.group[2] = {key, key_end};
  m.group[3] = {key_end, eq};
  m.group[4] = {eq + 1, value};
  m.group[5] = {value, body.size()};
  return m;
}

// A key-value line, the whole body: white space (1), the quoted key (2, not
// empty), white space (3, at least one character), the quoted value (4) and
// white space to the end (5).
std::optional<LineMatch> match_kv_line(std::string_view body, Spaces kind) {
  LineMatch m;
  const std::size_t open = skip_spaces(body, 0, kind);
  if (open >= body.size() || body[open] != '"') return std::nullopt;
  const std::size_t key_end = body.find('"', open + 1);
  if (key_end == std::string_view::npos || key_end == open + 1) return std::nullopt;
  const std::size_t value_open = skip_spaces(body, key_end + 1, kind);
  if (value_open == key_end + 1 || value_open >= body.size() || body[value_open] != '"') return std::nullopt;
  const std::size_t value_end = body.find('"', value_open + 1);
  if (value_end == std::string_view::npos) return std::nullopt;
  if (skip_spaces(body, value_end + 1, kind) != body.size()) return std::nullopt;
  m.group[1] = {0, open};
  m.group[2] = {open + 1, key_end};
  m.group[3] = {key_end + 1, value_open};
  m.group[4] = {value_open + 1, value_end};
  m.group[5] = {value_end + 1, body.size()};
  return m;
}

// An INI section header: white space, "[", at least one character, "]", white space.
bool header_line(std::string_view body, Spaces kind) {
  const std::size_t b = skip_spaces(body, 0, kind);
  const std::size_t e = trailing_spaces_from(body, b, body.size(), kind);
  return e >= b + 3 && body[b] == '[' && body[e - 1] == ']';
}

// The section's [header, end) among `bodies`: its header is the first header
// line that, trimmed, is "[" + section + "]" without regard to case; it ends
// before the next header line.
template <typename Bodies>
std::optional<std::pair<std::size_t, std::size_t>> section_span(const Bodies& bodies,
                                                                std::string_view section, Spaces kind) {
  const std::string wanted = fold_catalog_name("[" + std::string(section) + "]");
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string_view body = bodies[i];
    if (!header_line(body, kind) || fold_catalog_name(unicode_trim(body)) != wanted) continue;
    std::size_t end = i + 1;
    while (end < bodies.size() && !header_line(std::string_view(bodies[end]), kind)) ++end;
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

// The bodies of split lines, for the span search.
std::vector<std::string_view> bodies_of(const std::vector<std::string>& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(line_body(l));
  return out;
}

bool has_terminator(std::string_view line) { return !line.empty() && line.back() == '\n'; }

bool ends_with_crlf(std::string_view line) {
  return line.size() >= 2 && line.substr(line.size() - 2) == "\r\n";
}

// ---- Codecs -----------------------------------------------------------------------------

std::string utf16_to_utf8(std::string_view bytes, bool little) {
  if (bytes.size() % 2 != 0) throw EditError(EditFault::undecodable);
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) throw EditError(EditFault::undecodable);
      const char16_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) throw EditError(EditFault::undecodable);
      u16::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw EditError(EditFault::undecodable);
    } else {
      u16::append_utf8(out, u);
    }
  }
  return out;
}

void put_utf16_unit(std::string& out, char32_t u, bool little) {
  const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>((u >> 8) & 0xFF);
  out += little ? lo : hi;
  out += little ? hi : lo;
}

// ---- Python's float() on a trimmed text ----------------------------------------------

// The number the text spells as Python reads one: an optional sign, then
// "inf", "infinity" or "nan" in any case, or decimal digits (single
// underscores between digits) with an optional point and exponent. Out of
// range is infinity or zero, as Python rounds it.
std::optional<double> python_float(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string word;
  for (std::size_t k = i; k < s.size(); ++k)
    word += static_cast<char>((s[k] >= 'A' && s[k] <= 'Z') ? s[k] - 'A' + 'a' : s[k]);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  std::string clean = negative ? "-" : "";
  // Digits with single underscores between them, appended to `clean`.
  auto digit_part = [&](std::string& into) {
    if (!digit(i)) return false;
    while (true) {
      into += s[i++];
      if (digit(i)) continue;
      if (i < s.size() && s[i] == '_' && digit(i + 1)) {
        ++i;
        continue;
      }
      return true;
    }
  };
  std::string int_digits, frac_digits, exp_digits;
  const bool has_int = digit_part(int_digits);
  bool has_frac = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    has_frac = digit_part(frac_digits);
  }
  if (!has_int && !has_frac) return std::nullopt;
  bool exp_negative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (!digit_part(exp_digits)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  clean += int_digits.empty() ? "0" : int_digits;
  if (!frac_digits.empty()) clean += "." + frac_digits;
  if (!exp_digits.empty()) clean += (exp_negative ? "e-" : "e") + exp_digits;
  double d = 0;
  const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow, by where the first significant digit sits.
    long long exponent = 0;
    for (char c : exp_digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 100000000);
    if (exp_negative) exponent = -exponent;
    const std::size_t int_start = int_digits.find_first_not_of('0');
    long long magnitude = exponent;
    if (int_start != std::string::npos) {
      magnitude += static_cast<long long>(int_digits.size() - int_start);
    } else {
      const std::size_t frac_start = frac_digits.find_first_not_of('0');
      if (frac_start == std::string::npos) return negative ? -0.0 : 0.0;
      magnitude -= static_cast<long long>(frac_start);
    }
    if (magnitude > 0)
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return negative ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) return std::nullopt;
  return d;
}

// The changes with one entry per setting: a repeated name keeps its first
// place and takes the later value.
SettingChanges unique_changes(const SettingChanges& changes) {
  SettingChanges out;
  for (const auto& change : changes) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == change.first; });
    if (it == out.end())
      out.push_back(change);
    else
      it->second = change.second;
  }
  return out;
}

// Takes `key` off `remaining`; its wanted value, or none when it is not wanted (any more).
std::optional<std::string> take_wanted(SettingChanges& remaining, std::string_view key) {
  auto it = std::find_if(remaining.begin(), remaining.end(), [&](const auto& e) { return e.first == key; });
  if (it == remaining.end()) return std::nullopt;
  std::string value = std::move(it->second);
  remaining.erase(it);
  return value;
}

// str.splitlines(): split at every line boundary, the terminators dropped.
std::vector<std::string> split_at_line_boundaries(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const Utf8Unit u = utf8_unit_at(text, i);
    const char32_t c = u.cp;
    const bool boundary = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
                          c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) {
      i += u.len;
      continue;
    }
    out.emplace_back(text.substr(start, i - start));
    i += u.len;
    if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

std::string joined_with_lf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  if (lines.empty()) out = "\n";
  return out;
}

std::string kv_line(std::string_view key, std::string_view value) {
  return "\t\"" + std::string(key) + "\"\t\t\"" + std::string(value) + "\"";
}

std::string ini_line(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

// Where a missing key-value setting goes: before the last line that, trimmed,
// is "}", or at the end.
template <typename Bodies>
std::size_t closing_brace_index(const Bodies& bodies) {
  for (std::size_t i = bodies.size(); i-- > 0;)
    if (unicode_trim(bodies[i]) == "}") return i;
  return bodies.size();
}

}  // namespace

std::string_view fault_message(EditFault fault) {
  switch (fault) {
    case EditFault::not_text:
      return "The settings file is not a text file Tavrin can edit safely";
    case EditFault::undecodable:
      return "The settings file is not valid UTF-16 text";
    case EditFault::invalid_value:
      return "Invalid game setting value";
    case EditFault::invalid_state:
      break;
  }
  return "Invalid recorded game setting state";
}

core::Json to_json(const GameSettingState& state) {
  core::Json out = core::Json::object();
  if (state.value) {
    out["state"] = "value";
    out["value"] = *state.value;
  } else {
    out["state"] = "absent";
  }
  return out;
}

// ---- Encoding ------------------------------------------------------------------------------

Decoded decode(std::string_view raw) {
  Decoded d;
  if (raw.size() >= 2 && (raw.substr(0, 2) == "\xFF\xFE" || raw.substr(0, 2) == "\xFE\xFF")) {
    const bool little = raw[0] == '\xFF';
    d.codec = little ? Codec::utf16le : Codec::utf16be;
    d.mark = std::string(raw.substr(0, 2));
    d.text = utf16_to_utf8(raw.substr(2), little);
    return d;
  }
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") {
    d.mark = "\xEF\xBB\xBF";
    raw.remove_prefix(3);
  }
  if (raw.find('\0') != std::string_view::npos) throw EditError(EditFault::not_text);
  d.codec = Codec::latin1;
  d.text.reserve(raw.size());
  for (char c : raw) u16::append_utf8(d.text, static_cast<unsigned char>(c));
  return d;
}

std::string encode(std::string_view text, Codec codec, std::string_view mark) {
  if (!u16::valid_utf8(text)) throw EditError(EditFault::invalid_value);
  std::string out(mark);
  out.reserve(mark.size() + text.size() * (codec == Codec::latin1 ? 1 : 2));
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit u = utf8_unit_at(text, i);
    i += u.len;
    if (codec == Codec::latin1) {
      if (u.cp > 0xFF) throw EditError(EditFault::invalid_value);
      out += static_cast<char>(u.cp);
      continue;
    }
    const bool little = codec == Codec::utf16le;
    if (u.cp >= 0x10000) {
      const char32_t v = u.cp - 0x10000;
      put_utf16_unit(out, 0xD800 + (v >> 10), little);
      put_utf16_unit(out, 0xDC00 + (v & 0x3FF), little);
    } else {
      put_utf16_unit(out, u.cp, little);
    }
  }
  return out;
}

// ---- Line operations -------------------------------------------------------------------------

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  return lines;
}

std::string_view line_body(std::string_view line) {
  if (ends_with_crlf(line)) return line.substr(0, line.size() - 2);
  if (has_terminator(line)) return line.substr(0, line.size() - 1);
  return line;
}

int value_group(const TitleSpec& spec) { return spec.format == INI ? 5 : 4; }

std::optional<std::pair<std::size_t, std::size_t>> ini_span(const std::vector<std::string>& lines,
                                                            std::string_view section) {
  return section_span(bodies_of(lines), section, Spaces::ascii);
}

std::optional<FoundSetting> find_setting(const std::vector<std::string>& lines, const TitleSpec& spec,
                                         std::string_view setting) {
  if (spec.format == INI) {
    if (!spec.section) return std::nullopt;
    const auto span = ini_span(lines, *spec.section);
    if (!span) return std::nullopt;
    for (std::size_t i = span->first + 1; i < span->second; ++i) {
      const std::string_view body = line_body(lines[i]);
      auto m = match_ini_line(body, Spaces::ascii);
      if (m && unicode_trim(m->text(body, 2)) == setting) return FoundSetting{i, *m};
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view body = line_body(lines[i]);
    auto m = match_kv_line(body, Spaces::ascii);
    if (m && m->text(body, 2) == setting) return FoundSetting{i, *m};
  }
  return std::nullopt;
}

void insert_line(std::vector<std::string>& lines, std::size_t pos, std::string_view text,
                 std::string_view newline) {
  pos = std::min(pos, lines.size());
  if (pos == lines.size() && !lines.empty() && !has_terminator(lines.back())) {
    lines.back() += newline;
    lines.emplace_back(text);
    return;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), std::string(text) + std::string(newline));
}

void remove_line(std::vector<std::string>& lines, std::size_t index) {
  if (index >= lines.size()) return;
  const bool was_last = index + 1 == lines.size();
  const bool unterminated = !has_terminator(lines[index]);
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
  if (!was_last || !unterminated || lines.empty()) return;
  // The terminator an insertion at the end gave the line now last is the
  // file's new-line sequence of that moment: CR LF only when another line
  // ended so. A CR that ended this line before (a last line "x\r") stays.
  std::string& last = lines.back();
  const bool crlf_file =
      std::any_of(lines.begin(), lines.end() - 1, [](const std::string& l) { return ends_with_crlf(l); });
  if (crlf_file && ends_with_crlf(last))
    last.resize(last.size() - 2);
  else if (has_terminator(last))
    last.pop_back();
}

// ---- Reading and changing settings --------------------------------------------------------------

std::map<std::string, std::optional<std::string>> read_settings(std::string_view raw, const TitleSpec& spec,
                                                                const std::vector<std::string>& settings) {
  const Decoded d = decode(raw);
  const std::vector<std::string> lines = split_lines(d.text);
  std::map<std::string, std::optional<std::string>> out;
  for (const std::string& s : settings) {
    auto found = find_setting(lines, spec, s);
    out[s] = found ? std::optional<std::string>(
                         std::string(found->match.text(line_body(lines[found->index]), value_group(spec))))
                   : std::nullopt;
  }
  return out;
}

std::string set_setting(std::string_view raw, const TitleSpec& spec, std::string_view setting,
                        const core::Json& target) {
  const Decoded d = decode(raw);
  std::vector<std::string> lines = split_lines(d.text);
  const std::string newline =
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return ends_with_crlf(l); }) ? "\r\n"
                                                                                                      : "\n";
  if (!target.is_object()) throw EditError(EditFault::invalid_state);
  const auto state = target.find("state");
  if (state == target.end() || !state->is_string()) throw EditError(EditFault::invalid_state);
  const bool ini = spec.format == INI;
  if (ini && !spec.section) throw std::logic_error("an INI title without a section");

  if (*state == "value") {
    const auto v = target.find("value");
    if (v == target.end() || !v->is_string()) throw EditError(EditFault::invalid_value);
    const std::string& value = v->get_ref<const std::string&>();
    if (value.find_first_of("\r\n") != std::string::npos || (!ini && value.find('"') != std::string::npos) ||
        !u16::valid_utf8(value))
      throw EditError(EditFault::invalid_value);
    if (auto found = find_setting(lines, spec, setting)) {
      std::string& line = lines[found->index];
      const std::string_view body = line_body(line);
      const auto [begin, end] = found->match.group[value_group(spec)];
      line = std::string(body.substr(0, begin)) + value + std::string(std::string_view(line).substr(end));
    } else if (ini) {
      const auto span = ini_span(lines, *spec.section);
      if (!span) {
        insert_line(lines, lines.size(), "[" + std::string(*spec.section) + "]", newline);
        insert_line(lines, lines.size(), ini_line(setting, value), newline);
      } else {
        // After the section's last line that is not blank, so blank lines
        // that close it stay where they are.
        std::size_t pos = span->first + 1;
        for (std::size_t i = span->first + 1; i < span->second; ++i)
          if (!unicode_trim(lines[i]).empty()) pos = i + 1;
        insert_line(lines, pos, ini_line(setting, value), newline);
      }
    } else {
      insert_line(lines, closing_brace_index(bodies_of(lines)), kv_line(setting, value), newline);
    }
  } else if (*state == "absent") {
    if (auto found = find_setting(lines, spec, setting)) remove_line(lines, found->index);
  } else {
    throw EditError(EditFault::invalid_state);
  }
  std::string text;
  for (const auto& l : lines) text += l;
  return encode(text, d.codec, d.mark);
}

std::string set_setting(std::string_view raw, const TitleSpec& spec, std::string_view setting,
                        const GameSettingState& target) {
  return set_setting(raw, spec, setting, to_json(target));
}

// ---- Preset editors ----------------------------------------------------------------------------------

TextEdit edit_ini_text(std::string_view text, std::string_view section, const SettingChanges& changes) {
  SettingChanges remaining = unique_changes(changes);
  std::vector<std::string> lines = split_at_line_boundaries(text);
  TextEdit out;
  const auto span = section_span(lines, section, Spaces::unicode);
  if (!span) {
    std::string_view kept = text;
    while (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
    out.text = std::string(kept);
    if (!text.empty()) out.text += '\n';
    out.text += "[" + std::string(section) + "]\n";
    for (const auto& [k, v] : remaining) out.text += ini_line(k, v) + "\n";
    out.applied = std::move(remaining);
    return out;
  }
  for (std::size_t i = span->first + 1; i < span->second; ++i) {
    const std::string line = lines[i];
    const auto m = match_ini_line(line, Spaces::unicode);
    if (!m) continue;
    const std::string key(unicode_trim(m->text(line, 2)));
    const auto wanted = take_wanted(remaining, key);
    if (!wanted || same_value(m->text(line, 5), *wanted)) continue;
    lines[i] = ini_line(key, *wanted);
    out.applied.emplace_back(key, *wanted);
  }
  std::size_t at = span->second;
  for (const auto& [k, v] : remaining) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at++), ini_line(k, v));
    out.applied.emplace_back(k, v);
  }
  out.text = joined_with_lf(lines);
  return out;
}

TextEdit edit_keyvalue_text(std::string_view text, const SettingChanges& changes) {
  SettingChanges remaining = unique_changes(changes);
  std::vector<std::string> lines = split_at_line_boundaries(text);
  TextEdit out;
  for (std::string& line : lines) {
    const auto m = match_kv_line(line, Spaces::unicode);
    if (!m) continue;
    const std::string key(m->text(line, 2));
    const auto wanted = take_wanted(remaining, key);
    if (!wanted || same_value(m->text(line, 4), *wanted)) continue;
    const auto [begin, end] = m->group[4];
    line = line.substr(0, begin) + *wanted + line.substr(end);
    out.applied.emplace_back(key, *wanted);
  }
  std::size_t at = closing_brace_index(lines);
  for (const auto& [k, v] : remaining) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at++), kv_line(k, v));
    out.applied.emplace_back(k, v);
  }
  out.text = joined_with_lf(lines);
  return out;
}

// The title of an executable name is text work too: its final component,
// trimmed and lower-cased as the catalog's names are compared.
std::optional<std::string> title_for_exe(std::string_view exe_name) {
  const std::size_t slash = exe_name.find_last_of("\\/");
  const std::string name = fold_catalog_name(
      unicode_trim(slash == std::string_view::npos ? exe_name : exe_name.substr(slash + 1)));
  if (name.empty()) return std::nullopt;
  for (const auto& t : TITLES)
    for (std::string_view exe : t.exes)
      if (exe == name) return std::string(t.id);
  return std::nullopt;
}

bool same_value(std::string_view have, std::string_view wanted) {
  const std::string_view a = unicode_trim(have), b = unicode_trim(wanted);
  if (a == b) return true;
  const auto x = python_float(a), y = python_float(b);
  return x && y && *x == *y;
}

}  // namespace tavrin::game::config_tuner

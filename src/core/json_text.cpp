/*
 * Writes Json values as text and reads text back, following Python's conventions for numbers,
 * spacing and repeated keys. dump_json sends one Writer through the tree; it appends to a TextOut
 * and stops at the first value that has no text. parse_json checks the size and the UTF-8 of the
 * whole text first, because the Reader, a recursive descent parser with one cursor, copies string
 * bytes without looking at them again. Both report failure in their result. as_read_back gives a
 * value the form it would have after being written and read, by copy or in place.
 */
#include "core/json_text.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin::core {

namespace {

// ---------------------------------------------------------------- UTF-8

// Length of the well-formed UTF-8 sequence at s[i] (1..4), or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp) {
  // The caller guarantees i < s.size(). cp is written only on success. Example: E2 82 AC starts
  // with c = 2, becomes 0x82 after the second byte and 0x20AC after the third.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  char32_t c;
  // C0 and C1 could begin only overlong forms, and F5 upward only code points above U+10FFFF, so
  // neither range is a lead byte here.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  // Compares with the bytes that remain, so the loop below cannot read past the end of a sequence
  // that was cut off.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone does not settle these cases: E0 80 80 decodes to 0, below its minimum of
  // 0x800, and ED A0 80 decodes to the surrogate 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// Encodes one code point without checking it, so the caller must already have joined surrogate
// pairs. Example: 0xE9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---------------------------------------------------------------- writing

// The writer's text. A large document is tens of thousands of small pieces
// (quotes, separators, indentation, numbers), so the text grows in large steps
// and each piece is copied in through a pointer, without the per-append checks
// of a string.
class TextOut {
 public:
  // Room for `n` more characters at the end; commit() what was written there.
  char* room(std::size_t n) {
    // buf_.size() is the space at hand and len_ the part in use. The pointer holds only until the
    // next call that may grow the buffer.
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void commit(std::size_t n) { len_ += n; }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* p, std::size_t n) {
    // The source must not lie inside buf_, since room() may move the buffer before the copy is
    // made.
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void fill(std::size_t n, char c) {
    std::memset(room(n), c, n);
    len_ += n;
  }
  std::size_t size() const { return len_; }
  std::string take() {
    // Cuts off the unused space. len_ is not reset, so nothing may be written after the text has
    // been taken.
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  // At least doubles, so the copying stays proportional to the final length. The first piece of 4
  // characters makes a buffer of 4100. Kept out of line because it runs rarely, while room() runs
  // for each piece.
  [[gnu::noinline]] void grow(std::size_t n) { buf_.resize(std::max(buf_.size() * 2, len_ + n + 4096)); }

  // Bytes from len_ onward are spare space with no meaning.
  std::string buf_;
  std::size_t len_ = 0;
};

// Enough for any double's text below (at most 17 digits, a sign, "0.000" or
// an exponent of "e-308", and ".0").
constexpr std::size_t kFloatText = 40;

// The shortest text that reads back as the finite `d`, laid out as Python's
// float repr: positional for decimal exponents -4 <= e < 16 ("0.0001"; "1e+16"
// is the first exponent form), scientific with a signed, at least two-digit
// exponent otherwise, and a whole number keeping ".0". The digits are fmt's
// Dragonbox answer: the shortest that read back as `d`, the nearest of them
// when there is a choice, as Python's repr chooses them. Answers the length
// written to `buf` (kFloatText characters at least).
std::size_t finite_repr(double d, char* buf) {
  // The text is built in place: sign, then digits, then the digits are shifted to fit one of four
  // layouts chosen by decpt. A NaN or an infinity must be sorted out by the caller.
  char* out = buf;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it comes
  // out as "-0.0".
  if (std::signbit(d)) {
    *out++ = '-';
    d = -d;
  }
  // Zero has to leave here: the loop that strips trailing zeros would never end on a significand
  // of 0.
  if (d == 0) {
    std::memcpy(out, "0.0", 3);
    return static_cast<std::size_t>(out + 3 - buf);
  }
  const auto shortest = fmt::detail::dragonbox::to_decimal(d);
  std::uint64_t significand = shortest.significand;
  int exponent = shortest.exponent;
  // Moves trailing zeros into the exponent so that n counts only digits that matter: 1500 with
  // exponent 0 becomes 15 with exponent 2.
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  // The digits go one place to the right of where the text starts, and are
  // moved apart for the point, the leading zeros or the exponent in small
  // loops: a call to copy each piece cost more than the piece.
  char* const digits = out + 1;
  const int n = static_cast<int>(std::to_chars(digits, digits + 20, significand).ptr - digits);
  // Python's decpt: the value is 0.<digits> x 10^decpt.
  const int decpt = exponent + n;
  // The scientific exponent is decpt - 1. For 1e16 the digit count is 1 and decpt 17, so it takes
  // this form; 1e15 has decpt 16 and stays positional. At the small end 0.0001 has decpt -3 and
  // stays positional, 0.00001 has -4 and does not.
  if (decpt <= -4 || decpt > 16) {
    // Only the first digit moves; the point takes its old place and the others already stand
    // right. 1.5e20 has digits 15 and decpt 21, which gives "1.5e+20".
    out[0] = digits[0];
    if (n > 1) {
      out[1] = '.';
      out += n + 1;
    } else {
      out += 1;
    }
    const int exp10 = decpt - 1;
    *out++ = 'e';
    *out++ = exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) *out++ = '0';
    out = std::to_chars(out, out + 4, a).ptr;
  } else if (decpt <= 0) {
    // "0.", 0 to 3 zeros, the digits.
    const int shift = 1 - decpt;
    // Runs from the last digit back, because the digits move right and would otherwise overwrite
    // each other. 0.0012 has digits 12 and decpt -2: they shift by 3, and "0." and two zeros fill
    // the gap, 6 characters in all.
    for (int i = n; i >= 1; --i) out[i + shift] = out[i];
    out[0] = '0';
    out[1] = '.';
    for (int k = 0; k < -decpt; ++k) out[2 + k] = '0';
    out += 2 - decpt + n;
  } else if (decpt >= n) {
    // A whole number: the digits close up to the start, then zeros fill the places up to the
    // point. 1500 has digits 15 and decpt 4, so two zeros and ".0" follow.
    for (int i = 0; i < n; ++i) out[i] = out[i + 1];
    out += n;
    for (int k = n; k < decpt; ++k) *out++ = '0';
    *out++ = '.';
    *out++ = '0';
  } else {
    // The point falls among the digits. For 12.5 (digits 125, decpt 2) the 1 and 2 move left, the
    // point takes the place the 2 left, and the 5 stays where it is.
    for (int i = 0; i < decpt; ++i) out[i] = out[i + 1];
    out[decpt] = '.';
    out += n + 1;
  }
  return static_cast<std::size_t>(out - buf);
}

// Adds the three non-finite spellings to finite_repr. They are the words Reader::value accepts
// under allow_nan, and a NaN's sign is dropped.
std::string float_repr(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[kFloatText];
  return std::string(buf, finite_repr(d, buf));
}

// The bytes a string's text carries as they stand: printable ASCII other than
// the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  // DEL (0x7F) is left out because ensure_ascii escapes it; without that option the slow path of
  // Writer::string copies it unchanged.
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7F; ++b) plain[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
  return plain;
}();

// Makes the text of one document, depth first. It keeps a reference to the options, which must
// outlive it. Once a method has returned false, out_ holds a broken piece of text and only reason_
// and message_ count.
class Writer {
 public:
  explicit Writer(const JsonWriteOptions& o)
      : o_(o),
        // As Python does, a negative indent indents by nothing.
        per_level_(o.indent && *o.indent > 0 ? static_cast<std::size_t>(*o.indent) : 0),
        spaced_items_(!o.compact && !o.indent) {}

  // Appends the text of `v`. `level` is the number of containers around it and serves only the
  // indentation. A false answer must be passed straight up, so that nothing more is written.
  bool write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
        out_.put("null", 4);
        return true;
      case Json::value_t::boolean:
        if (*v.get_ptr<const Json::boolean_t*>()) {
          out_.put("true", 4);
        } else {
          out_.put("false", 5);
        }
        return true;
      case Json::value_t::number_integer:
        integer(*v.get_ptr<const Json::number_integer_t*>());
        return true;
      case Json::value_t::number_unsigned:
        integer(*v.get_ptr<const Json::number_unsigned_t*>());
        return true;
      case Json::value_t::number_float: {
        const double d = *v.get_ptr<const Json::number_float_t*>();
        if (std::isfinite(d)) {
          // The number is laid out directly in the output. The full kFloatText is reserved first,
          // and only the length really used is committed.
          out_.commit(finite_repr(d, out_.room(kFloatText)));
          return true;
        }
        if (!o_.allow_nan) {
          return fail("non_finite_number",
                      "Out of range float values are not JSON compliant: " + float_repr(d));
        }
        out_.put(float_repr(d));
        return true;
      }
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Json::value_t::array:
        return array(v, level);
      case Json::value_t::object:
        return object(v, level);
      // JSON has no form for the remaining kinds, so the whole document is refused, not just this
      // value.
      default:
        return fail("unsupported_value", "a binary or discarded value has no JSON text");
    }
  }

  TextOut out_;
  std::size_t layout_ = 0;  // blanks and line breaks the compact form leaves out
  std::string reason_;
  std::string message_;

 private:
  // Answers false in every case, so a caller can record the error and leave in one statement.
  bool fail(std::string reason, std::string message) {
    reason_ = std::move(reason);
    message_ = std::move(message);
    return false;
  }

  template <class T>
  void integer(T v) {
    // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out of
    // the 24 reserved.
    char* at = out_.room(24);
    const auto r = std::to_chars(at, at + 24, v);
    out_.commit(static_cast<std::size_t>(r.ptr - at));
  }

  void newline(int level) {
    // Counts what it writes in layout_, since the compact form has no line breaks or indentation.
    const std::size_t blanks = per_level_ * static_cast<std::size_t>(level);
    const std::size_t brk = o_.crlf_line_ends ? 2 : 1;
    // A line break and the indentation of most levels are one copy of a
    // fixed size, of which only the part needed is kept.
    static constexpr char kBreak[] = "\r\n                                                              ";
    constexpr std::size_t kBlanks = sizeof kBreak - 3;  // the blanks after the CR LF
    if (blanks <= kBlanks) {
      // With LF alone the copy starts one byte later, past the CR, and takes in the closing NUL,
      // which is still inside the array. What lies beyond the committed part is overwritten by the
      // next piece: at level 2 with an indent of 4 and LF, 9 characters are kept.
      std::memcpy(out_.room(sizeof kBreak), kBreak + (2 - brk), sizeof kBreak - 1);
      out_.commit(brk + blanks);
    } else {
      out_.put(kBreak + (2 - brk), brk);
      out_.fill(blanks, ' ');
    }
    layout_ += brk + blanks;
  }

  // Writes a member's key or a string value with its quotes. The first scan stops at the first
  // byte that needs a closer look; the general path goes on from there, with run still at 0 so
  // that the clean beginning is written too.
  bool string(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) {
      // Most texts (every key of a store) need no escape: one copy, quotes included.
      char* at = out_.room(s.size() + 2);
      at[0] = '"';
      std::memcpy(at + 1, s.data(), s.size());
      at[s.size() + 1] = '"';
      out_.commit(s.size() + 2);
      return true;
    }
    out_.put('"');
    // Printable ASCII other than the quote and the backslash goes out as it
    // stands, in runs; only the rest is decoded and escaped one by one.
    std::size_t run = 0;
    // From run up to i lie plain bytes that have been scanned but not yet written. They must go
    // out before the special character does, or the order of the text would change.
    while (i < s.size()) {
      if (kPlainByte[static_cast<unsigned char>(s[i])]) {
        ++i;
        continue;
      }
      out_.put(s.data() + run, i - run);
      char32_t c;
      const std::size_t len = utf8_sequence(s, i, &c);
      // Part of the string is already in out_ by now; this does no harm, because dump_json takes
      // the text only after a full success.
      if (len == 0) return fail("invalid_utf8", "text is not valid UTF-8 at byte " + std::to_string(i));
      switch (c) {
        case '"':
          out_.put("\\\"", 2);
          break;
        case '\\':
          out_.put("\\\\", 2);
          break;
        case '\n':
          out_.put("\\n", 2);
          break;
        case '\r':
          out_.put("\\r", 2);
          break;
        case '\t':
          out_.put("\\t", 2);
          break;
        case '\b':
          out_.put("\\b", 2);
          break;
        case '\f':
          out_.put("\\f", 2);
          break;
        default:
          // JSON forbids bare control characters, so those without a short form are escaped under
          // every option. DEL and all beyond it are escaped only for ensure_ascii.
          if (c < 0x20 || (o_.ensure_ascii && c >= 0x7F)) {
            if (c >= 0x10000) {
              const char32_t v = c - 0x10000;
              u_escape(0xD800 + static_cast<unsigned>(v >> 10));
              u_escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
            } else {
              u_escape(static_cast<unsigned>(c));
            }
          } else {
            out_.put(s.data() + i, len);
          }
      }
      i += len;
      run = i;
    }
    out_.put(s.data() + run, s.size() - run);
    out_.put('"');
    return true;
  }

  // Writes the low 16 bits only, so the caller splits anything above 0xFFFF first.
  void u_escape(unsigned v) {
    static constexpr char hex[] = "0123456789abcdef";  // lower case, as Python writes them
    char* at = out_.room(6);
    at[0] = '\\';
    at[1] = 'u';
    at[2] = hex[(v >> 12) & 0xF];
    at[3] = hex[(v >> 8) & 0xF];
    at[4] = hex[(v >> 4) & 0xF];
    at[5] = hex[v & 0xF];
    out_.commit(6);
  }

  bool array(const Json& v, int level) {
    // An empty array stays "[]" even with indentation; going on would put a line break between the
    // brackets.
    if (v.empty()) {
      out_.put("[]", 2);
      return true;
    }
    out_.put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) separate();
      first = false;
      if (o_.indent) newline(level + 1);
      if (!write(e, level + 1)) return false;
    }
    // The closing bracket lines up with the line that opened the array, one level less than its
    // elements.
    if (o_.indent) newline(level);
    out_.put(']');
    return true;
  }

  bool object(const Json& v, int level) {
    if (v.empty()) {
      out_.put("{}", 2);
      return true;
    }
    // The members are only pointed to, never copied, so the object must stay unchanged until it
    // has been written.
    const auto& obj = v.get_ref<const Json::object_t&>();
    // Most documents written sorted were read back sorted: their members go
    // out in place, without a sorted copy of the list.
    const bool in_order =
        !o_.sort_keys || std::is_sorted(obj.begin(), obj.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Json::object_t::value_type*> items;
    if (!in_order) {
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      // Strings compare by unsigned bytes, which for UTF-8 is the order of the code points, the
      // same order in which Python sorts text.
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    out_.put('{');
    bool first = true;
    // Shared by both loops below, so that the sorted and the in-place path cannot differ in
    // layout. False ends the loop.
    auto member = [&](const Json::object_t::value_type& kv) {
      if (!first) separate();
      first = false;
      if (o_.indent) newline(level + 1);
      if (!string(kv.first)) return false;
      if (o_.compact) {
        out_.put(':');
      } else {
        out_.put(": ", 2);
        // The blank after the colon is the only layout character in ": "; the colon itself belongs
        // to the compact form as well.
        ++layout_;
      }
      return write(kv.second, level + 1);
    };
    if (in_order) {
      for (const auto& kv : obj)
        if (!member(kv)) return false;
    } else {
      for (const auto* kv : items)
        if (!member(*kv)) return false;
    }
    if (o_.indent) newline(level);
    out_.put('}');
    return true;
  }

  // With indentation a bare comma is enough, since newline() follows it at once and a blank would
  // be left at the end of the line.
  void separate() {
    if (spaced_items_) {
      out_.put(", ", 2);
      ++layout_;
    } else {
      out_.put(',');
    }
  }

  const JsonWriteOptions& o_;
  std::size_t per_level_;  // blanks per level of indentation
  bool spaced_items_;      // ", " between items: one line, not compact
};

// ---------------------------------------------------------------- reading

class Reader {
 public:
  // The text must have passed the UTF-8 check. The text, the options and the result are all held
  // by reference or view and must outlive the reader.
  Reader(std::string_view s, const JsonReadOptions& o, JsonReadResult& r) : s_(s), o_(o), r_(r) {}

  bool document(Json& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    // Blanks may follow the value, but anything else is refused: "1 2" fails at the 2.
    if (i_ != s_.size()) return fail(json_reason::syntax_error, "extra data after the document");
    return true;
  }

 private:
  // Reports the place where i_ stands, so a caller that blames an earlier byte moves i_ back
  // before the call.
  bool fail(std::string_view reason, std::string message) {
    r_.reason = std::string(reason);
    r_.message = std::move(message) + " at byte " + std::to_string(i_);
    r_.offset = i_;
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Moves on only when the whole word matches. What follows the word is left to the caller:
  // "truex" yields true, and then document() refuses the x.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Decides for the spelled-out words and for numbers too large for a double alike. `at` is where
  // the value began, so the error points there and not behind it.
  bool non_finite(Json& out, double d, std::size_t at) {
    if (!o_.allow_nan) {
      i_ = at;
      return fail(json_reason::non_finite_number, "NaN and Infinity are not accepted");
    }
    out = d;
    return true;
  }

  // Expects the blanks before the value to have been skipped. `depth` counts the containers
  // already open, 0 for the document itself.
  bool value(Json& out, std::size_t depth) {
    if (i_ >= s_.size()) return fail(json_reason::syntax_error, "expecting a value");
    const std::size_t at = i_;
    switch (s_[i_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (literal("true")) return out = true, true;
        break;
      case 'f':
        if (literal("false")) return out = false, true;
        break;
      case 'n':
        if (literal("null")) return out = nullptr, true;
        break;
      case 'N':
        if (literal("NaN")) return non_finite(out, std::numeric_limits<double>::quiet_NaN(), at);
        break;
      case 'I':
        if (literal("Infinity")) return non_finite(out, std::numeric_limits<double>::infinity(), at);
        break;
      case '-':
        // Tried before number(), which would refuse a minus sign with no digit after it. A failed
        // match leaves i_ on the sign.
        if (literal("-Infinity")) return non_finite(out, -std::numeric_limits<double>::infinity(), at);
        return number(out);
      default:
        if (s_[i_] >= '0' && s_[i_] <= '9') return number(out);
    }
    return fail(json_reason::syntax_error, "expecting a value");
  }

  bool enter(std::size_t depth) {
    // The outermost container has depth 1, so a max_depth of 1 accepts [1] and refuses [[1]]. The
    // check comes before anything inside is read, which bounds the recursion of value(), array()
    // and object().
    if (depth > o_.max_depth) {
      return fail(json_reason::too_deep, "nesting deeper than " + std::to_string(o_.max_depth));
    }
    ++i_;
    skip_ws();
    return true;
  }

  bool array(Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Json::array();
    // The only place where a bracket may close without a value before it. After a comma the loop
    // goes to value(), which refuses the bracket, so "[1,]" is an error.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Json item;
      if (!value(item, depth)) return false;
      out.push_back(std::move(item));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_ws();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail(json_reason::syntax_error, "expecting ',' or ']'");
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    // Small objects are searched in place; past a handful of keys a set keeps the
    // duplicate check linear.
    constexpr std::size_t kLinear = 16;
    std::unordered_set<std::string> seen;
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      // Also reached after a comma, so a closing brace there is refused just as in arrays.
      if (i_ >= s_.size() || s_[i_] != '"') {
        return fail(json_reason::syntax_error, "expecting a property name enclosed in double quotes");
      }
      const std::size_t key_at = i_;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return fail(json_reason::syntax_error, "expecting ':' delimiter");
      ++i_;
      skip_ws();
      Json item;
      // The value is read before the key is checked for a repeat, so an error inside the value is
      // reported first.
      if (!value(item, depth)) return false;

      bool duplicate;
      if (obj.size() < kLinear) {
        duplicate = std::any_of(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == key; });
      } else {
        // Runs when the 17th key arrives: the 16 already stored go into the set, and from then on
        // one insert both asks and records. The set therefore holds each stored key.
        if (seen.empty()) {
          for (const auto& kv : obj) seen.insert(kv.first);
        }
        duplicate = !seen.insert(key).second;
      }
      if (duplicate) {
        // Depth 1 can only be the document's own object. Each repeated key is noted once, however
        // often it returns, and before the repeat may be refused below.
        if (o_.collect_top_level_repeats && depth == 1 &&
            std::find(r_.repeated_keys.begin(), r_.repeated_keys.end(), key) == r_.repeated_keys.end())
          r_.repeated_keys.push_back(key);
        if (!o_.allow_duplicate_keys) {
          // Moves back to the key's opening quote so that the reported offset names the repeated
          // key and not the end of its value.
          i_ = key_at;
          r_.key = key;
          return fail(json_reason::duplicate_key, "duplicate key \"" + key + "\"");
        }
        // As a Python dict does: the first position, the last value.
        for (auto& kv : obj) {
          if (kv.first == key) kv.second = std::move(item);
        }
      } else {
        // Appends through the underlying list, since the key is already known to be new and the
        // map's own insert would search for it again.
        obj.Container::emplace_back(std::move(key), std::move(item));
      }

      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_ws();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail(json_reason::syntax_error, "expecting ',' or '}'");
    }
  }

  // Reads four hex digits in either case, or answers -1 when there are fewer or one is no hex
  // digit. `at` must not lie beyond the end, or the subtraction would wrap round. "00e9" gives
  // 233.
  int hex4(std::size_t at) const {
    if (s_.size() - at < 4) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  // The text has been checked as UTF-8 as a whole, so bytes above 0x7F are copied as
  // they stand.
  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      // Copies everything up to the next quote, backslash or control character in one step, then
      // deals with that one byte.
      std::size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20) {
        ++run;
      }
      out.append(s_, i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return fail(json_reason::syntax_error, "unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      // The run stops at only three kinds of byte, so what is neither quote nor backslash is a
      // control character, which JSON wants escaped.
      if (c != '\\') return fail(json_reason::syntax_error, "invalid control character in string");
      if (i_ + 1 >= s_.size()) return fail(json_reason::syntax_error, "unterminated string");
      const char e = s_[i_ + 1];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          const int hi = hex4(i_ + 2);
          if (hi < 0) return fail(json_reason::syntax_error, "invalid \\uXXXX escape");
          char32_t cp = static_cast<char32_t>(hi);
          std::size_t used = 6;
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            // The first four digits were read successfully, so i_ + 6 is at most the end and
            // substr cannot throw. A missing second escape becomes -1 and fails the same range
            // test as a wrong one.
            const int lo = (s_.substr(i_ + 6, 2) == "\\u") ? hex4(i_ + 8) : -1;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              return fail(json_reason::syntax_error, "unpaired surrogate in \\u escape");
            }
            cp =
                0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            used = 12;
          } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
            return fail(json_reason::syntax_error, "unpaired surrogate in \\u escape");
          }
          append_utf8(out, cp);
          // Steps over 6 bytes, or 12 for a pair; the continue then skips the 2-byte step that
          // serves the short escapes.
          i_ += used;
          continue;
        }
        default:
          return fail(json_reason::syntax_error, "invalid escape");
      }
      i_ += 2;
    }
  }

  // Finds the extent of the number by JSON's grammar first and converts only that part, so
  // from_chars never decides what belongs to it. An integer stays an integer; a fraction or an
  // exponent makes it a double.
  bool number(Json& out) {
    const std::size_t start = i_;
    std::size_t p = i_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (s_[p] == '-') ++p;
    if (!digit(p)) return fail(json_reason::syntax_error, "expecting a value");
    const std::size_t int_begin = p;
    // A leading zero ends the integer part: "01" reads as 0, and the 1 left behind is refused by
    // the caller.
    if (s_[p] == '0') {
      ++p;
    } else {
      while (digit(p)) ++p;
    }
    const std::size_t int_end = p;
    std::size_t frac_begin = p, frac_end = p;
    bool is_float = false;
    // The point belongs to the number only if a digit follows. "1." reads as 1 and leaves the
    // point to be refused; an exponent letter without digits is treated the same way.
    if (p < s_.size() && s_[p] == '.' && digit(p + 1)) {
      is_float = true;
      frac_begin = ++p;
      while (digit(p)) ++p;
      frac_end = p;
    }
    long long exp10 = 0;
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      std::size_t q = p + 1;
      bool neg = false;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) neg = s_[q++] == '-';
      if (digit(q)) {
        is_float = true;
        while (digit(q)) {
          // Stops adding digits once the value is large, so that a very long exponent cannot
          // overflow. exp10 only helps to tell overflow from underflow later; from_chars reads the
          // exponent from the text itself.
          if (exp10 < 100000000) exp10 = exp10 * 10 + (s_[q] - '0');
          ++q;
        }
        if (neg) exp10 = -exp10;
        p = q;
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + p;
    i_ = p;

    if (!is_float) {
      std::int64_t v;
      // Signed comes first, so unsigned storage is used only for values above the signed maximum,
      // such as 9223372036854775808. read_back() relies on the same split.
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        out = v;
        return true;
      }
      std::uint64_t u;
      if (s_[start] != '-') {
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
          out = u;
          return true;
        }
      }
      // i_ had already passed the number; the error belongs to its first character.
      i_ = start;
      return fail(json_reason::integer_out_of_range, "integer does not fit in 64 bits");
    }

    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow from the position of the first
      // significant digit.
      long long mag = exp10;
      const std::string_view int_part = s_.substr(int_begin, int_end - int_begin);
      // Estimates the decimal position of the first significant digit. "1e400" gives 400 + 1 =
      // 401, an overflow; "0.001e-400" has two zeros after the point and gives -400 - 2 = -402, an
      // underflow.
      if (int_part != "0") {
        mag += static_cast<long long>(int_part.size());
      } else {
        std::size_t k = frac_begin;
        while (k < frac_end && s_[k] == '0') ++k;
        mag -= static_cast<long long>(k - frac_begin);
      }
      const bool neg = s_[start] == '-';
      if (mag > 0) {
        const double inf =
            neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        // This option lets an overflowing number through even where allow_nan is off; the written
        // word Infinity still needs allow_nan.
        if (o_.overflow_as_infinity) {
          out = inf;
          return true;
        }
        return non_finite(out, inf, start);
      }
      // A number too small for a double becomes zero and keeps its sign.
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      i_ = start;
      return fail(json_reason::syntax_error, "invalid number");
    }
    out = d;
    return true;
  }

  std::string_view s_;
  const JsonReadOptions& o_;
  JsonReadResult& r_;
  // The next byte to read, at most s_.size().
  std::size_t i_ = 0;
};

}  // namespace

// Never lets an allocation failure out as an exception: it comes back as a reason like the other
// failures. The text is filled in only when the whole value could be written.
JsonWriteResult dump_json(const Json& value, const JsonWriteOptions& options) {
  JsonWriteResult result;
  try {
    Writer w(options);
    if (w.write(value, 0)) {
      result.ok = true;
      // Gives the compact length without a second pass. {"a": 1} has 8 characters, one of them a
      // layout blank, so the answer is 7.
      result.compact_size = w.out_.size() - w.layout_;
      result.text = w.out_.take();
    } else {
      result.reason = std::move(w.reason_);
      result.message = std::move(w.message_);
    }
  } catch (const std::exception& e) {  // allocation failure
    result = {};
    result.reason = "unsupported_value";
    result.message = e.what();
  }
  return result;
}

// Gives values that differ only in the order of their members the same text: {"b":1,"a":2} becomes
// {"a":2,"b":1}. It answers some JSON text even for a value that has none of its own.
std::string canonical_json(const Json& value) {
  JsonWriteOptions options = JsonWriteOptions::compact_form();
  options.sort_keys = true;
  options.allow_nan = false;
  JsonWriteResult written = dump_json(value, options);
  if (written.ok) return std::move(written.text);
  // No JSON form: the printable representation, itself written as a string.
  std::string shown;
  try {
    // Bad UTF-8 is replaced here instead of raising an error, and nlohmann writes a non-finite
    // number as null, so an array holding one NaN ends up as the string "[null]". Members are not
    // sorted on this path.
    shown = value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    shown = "<unprintable>";
  }
  written = dump_json(Json(shown), options);
  return written.ok ? std::move(written.text) : std::string("\"<unprintable>\"");
}

// Counts bytes by building the whole compact text and dropping it. No answer means the value
// cannot be written at all.
std::optional<std::size_t> compact_json_size(const Json& value) {
  auto r = dump_json(value, JsonWriteOptions::compact_form());
  if (!r.ok) return std::nullopt;
  return r.text.size();
}

namespace {

// as_read_back over a copy of `value`.
Json read_back(const Json& value, bool sorted_keys) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: {
      const std::uint64_t u = value.get<std::uint64_t>();
      // Reader::number tries the signed type first, so an unsigned 5 would come back signed. Only
      // values above the signed maximum stay unsigned.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Json(static_cast<std::int64_t>(u));
      return value;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(value.size());
      for (const auto& e : value) elements.push_back(read_back(e, sorted_keys));
      return out;
    }
    case Json::value_t::object: {
      const auto& obj = value.get_ref<const Json::object_t&>();
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      // Without sorting, the members keep the order in which they stand in the source.
      if (sorted_keys)
        std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      Json out = Json::object();
      // The keys are the source object's, so each is new: they go in as they
      // come, without a search for an existing one.
      auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      members.reserve(items.size());
      for (const auto* kv : items) members.emplace_back(kv->first, read_back(kv->second, sorted_keys));
      return out;
    }
    // The other kinds are copied unchanged. A whole-number double stays a double, because its text
    // keeps the ".0".
    default:
      return value;
  }
}

}  // namespace

// For a value the caller keeps; the overload for temporaries further down reuses the storage
// instead.
Json as_read_back(const Json& value, bool sorted_keys) { return read_back(value, sorted_keys); }

// `value` is called once per member in key order, is given the member's value to move from, and
// its answer goes into the new object. The source is left with moved-from values. Anything but an
// object makes get_ref throw.
Json sorted_members(Json&& object, const std::function<Json(const std::string&, Json&&)>& value) {
  auto& obj = object.get_ref<Json::object_t&>();
  std::vector<Json::object_t::value_type*> items;
  items.reserve(obj.size());
  for (auto& kv : obj) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  // Reserved first: growing the list would copy every member (its key is const).
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  members.reserve(items.size());
  for (auto* kv : items) members.emplace_back(kv->first, value(kv->first, std::move(kv->second)));
  return out;
}

namespace {

// as_read_back in place: an object whose keys are out of order gets its
// members in a new list; every value keeps its storage.
void read_back_in_place(Json& value, bool sorted_keys) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: {
      const std::uint64_t u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        value = static_cast<std::int64_t>(u);
      return;
    }
    case Json::value_t::array:
      for (auto& e : value) read_back_in_place(e, sorted_keys);
      return;
    case Json::value_t::object: {
      auto& obj = value.get_ref<Json::object_t&>();
      // Objects already in order are left as they are, which spares building a new member list for
      // them.
      if (sorted_keys && !std::is_sorted(obj.begin(), obj.end(),
                                         [](const auto& a, const auto& b) { return a.first < b.first; })) {
        // The members move into a new object in key order; their values keep their storage.
        value = sorted_members(std::move(value), [](const std::string&, Json&& v) { return std::move(v); });
      }
      // The object is fetched anew, because the assignment above may have replaced it and left obj
      // dangling. Sorting goes first, so the recursion works on the members in their final place.
      for (auto& kv : value.get_ref<Json::object_t&>()) read_back_in_place(kv.second, sorted_keys);
      return;
    }
    default:
      return;
  }
}

}  // namespace

Json as_read_back(Json&& value, bool sorted_keys) {
  read_back_in_place(value, sorted_keys);
  return std::move(value);
}

// Goes from the cheapest check to the dearest: size, UTF-8, then grammar. `out` is null after
// every failure.
JsonReadResult parse_json(std::string_view text, Json& out, const JsonReadOptions& options) {
  JsonReadResult result;
  out = nullptr;
  if (text.size() > options.max_bytes) {
    result.reason = std::string(json_reason::too_large);
    result.message = "text of " + std::to_string(text.size()) + " bytes is over the cap of " +
                     std::to_string(options.max_bytes);
    return result;
  }
  // Covers the whole text before any parsing, so a bad byte near the end is reported even when a
  // syntax error stands earlier.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = utf8_sequence(text, i, &c);
    if (len == 0) {
      result.reason = std::string(json_reason::invalid_utf8);
      result.message = "text is not valid UTF-8 at byte " + std::to_string(i);
      result.offset = i;
      return result;
    }
    i += len;
  }
  try {
    // The reader fills a separate document, so that a half-read one never reaches the caller.
    Json doc;
    Reader reader(text, options, result);
    if (reader.document(doc)) {
      result.ok = true;
      out = std::move(doc);
    }
  } catch (const std::exception& e) {  // allocation failure
    // Drops whatever the reader had noted before memory ran out, repeated keys included.
    result = {};
    result.reason = std::string(json_reason::too_large);
    result.message = e.what();
  }
  return result;
}

}  // namespace tavrin::core

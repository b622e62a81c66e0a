/*
 * Pins down the JSON writer and reader byte by byte. Write tests compare dumped text with literal
 * expectations, with Python's layout and float format as the model, or with a second formatter
 * kept in this file. Read tests check value types, the reason given for each refusal, and the
 * options that relax or tighten the reader. Both sides report through a result object instead of
 * throwing, and two small helpers turn an unexpected refusal into a test failure. Several tests
 * join the two sides by parsing a text and dumping it again.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace tavrin::core {
namespace {

// EXPECT does not stop the test, so after a refusal the caller goes on with a null value; the
// Refusals test shows that a failed parse leaves null.
Json parse_ok(std::string_view text) {
  Json v;
  const auto r = parse_json(text, v);
  EXPECT_TRUE(r.ok) << text << ": " << r.reason << " " << r.message;
  return v;
}

std::string dump_ok(const Json& v, const JsonWriteOptions& o = {}) {
  const auto r = dump_json(v, o);
  EXPECT_TRUE(r.ok) << r.reason << " " << r.message;
  return r.text;
}

// Fixes the default spacing, ", " and ": " on one line. The keys are alphabetical as well as in
// insertion order, so key order is left to the Layouts test.
TEST(JsonTextWrite, StoreDocumentIsByteExact) {
  Json doc = Json::object();
  doc["mode"] = "sentinel";
  doc["schema"] = 1;
  EXPECT_EQ(dump_ok(doc), R"({"mode": "sentinel", "schema": 1})");
}

TEST(JsonTextWrite, Layouts) {
  // The keys are out of alphabetical order so that sorted and insertion order give different
  // texts, and the empty object and array show that empty containers stay inline.
  const Json doc = parse_ok(R"({"b": [1, 2], "a": {}, "c": {"d": null}, "e": []})");
  JsonWriteOptions sorted;
  sorted.sort_keys = true;
  JsonWriteOptions indent2;
  indent2.indent = 2;
  JsonWriteOptions indent0;
  // Zero is not the same as leaving indent unset: it still breaks the lines but puts no blanks in
  // front of them.
  indent0.indent = 0;
  JsonWriteOptions sorted_compact = JsonWriteOptions::compact_form();
  sorted_compact.sort_keys = true;

  struct Case {
    const char* name;
    JsonWriteOptions options;
    const char* expected;
  } cases[] = {
      {"insertion order", {}, R"({"b": [1, 2], "a": {}, "c": {"d": null}, "e": []})"},
      {"sorted", sorted, R"({"a": {}, "b": [1, 2], "c": {"d": null}, "e": []})"},
      {"compact", JsonWriteOptions::compact_form(), R"({"b":[1,2],"a":{},"c":{"d":null},"e":[]})"},
      {"sorted compact", sorted_compact, R"({"a":{},"b":[1,2],"c":{"d":null},"e":[]})"},
      // Python's indent layout: "," at line ends, ": " after keys, empty containers inline.
      {"indent 2", indent2,
       "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {},\n  \"c\": {\n    \"d\": null\n  },\n  \"e\": []\n}"},
      {"indent 0", indent0, "{\n\"b\": [\n1,\n2\n],\n\"a\": {},\n\"c\": {\n\"d\": null\n},\n\"e\": []\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_ok(doc, c.options), c.expected) << c.name;
    // Whatever the layout, the size of the compact form (strings with blanks,
    // colons and commas inside them included).
    const Json text_doc = parse_ok(R"({"k: v, w": ["a, b", {"c": "d: e"}], "n": -1.5})");
    EXPECT_EQ(dump_json(text_doc, c.options).compact_size, compact_json_size(text_doc)) << c.name;
    EXPECT_EQ(dump_json(doc, c.options).compact_size, compact_json_size(doc)) << c.name;
  }

  EXPECT_EQ(dump_ok(Json::array(), indent2), "[]");
  JsonWriteOptions negative;
  // A negative indent behaves like 0, with line breaks and no blanks.
  negative.indent = -3;
  EXPECT_EQ(dump_ok(Json::array({1, 2}), negative), "[\n1,\n2\n]");
  EXPECT_EQ(compact_json_size(doc), std::string(R"({"b":[1,2],"a":{},"c":{"d":null},"e":[]})").size());
}

// A document kept in memory for a file reads exactly as the file: the same
// text, the same key order and the same number types as parsing it back.
TEST(JsonTextWrite, AsReadBackIsWhatReadingTheTextGives) {
  Json doc = Json::object();
  // Mixes signed, unsigned and floating numbers, because 1, 3.0 and the largest 64-bit value must
  // each come back with the type the reader would give them.
  doc["z"] = Json::array({1u, -2, 3.0, std::numeric_limits<std::uint64_t>::max(), "s", nullptr, true});
  doc["a"] = Json{{"y", Json::object()}, {"b", Json{{"d", 0u}, {"c", 2.5}}}, {"x", Json::array()}};
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would turn it
  // into 9007199254740992.
  doc["m"] = std::uint64_t{9007199254740993u};
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "sorted keys" : "insertion order");
    JsonWriteOptions o;
    o.sort_keys = sorted;
    const Json back = parse_ok(dump_ok(doc, o));
    // One call gets the named document, which the next round of the loop needs intact, and the
    // other a temporary, so both ways of passing it are covered.
    for (const Json& kept : {as_read_back(doc, sorted), as_read_back(Json(doc), sorted)}) {
      EXPECT_EQ(dump_ok(kept), dump_ok(back)) << "the same key order at every level";
      // Equal text does not prove equal types, since a signed and an unsigned 1 are written alike,
      // so the types are compared node by node. A std::function is used because the lambda has to
      // call itself.
      std::function<void(const Json&, const Json&)> same_types = [&](const Json& a, const Json& b) {
        ASSERT_EQ(a.type(), b.type()) << a.dump() << " / " << b.dump();
        if (a.is_structured())
          for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) same_types(*i, *j);
      };
      same_types(kept, back);
    }
  }
}

TEST(JsonTextWrite, SortedKeysFollowCodePoints) {
  Json doc = Json::object();
  doc["\xc3\xa9"] = 1;  // U+00E9
  doc["z"] = 2;
  doc["A"] = 3;
  doc["\xf0\x9f\x98\x80"] = 4;  // U+1F600
  JsonWriteOptions o;
  o.sort_keys = true;
  EXPECT_EQ(dump_ok(doc, o), R"({"A": 3, "z": 2, "\u00e9": 1, "\ud83d\ude00": 4})");
}

// The rows sit on both sides of the switch between plain and exponent form: 0.0001 and 1e15 are
// written out, 1e-05 and 1e16 are not. Whole numbers keep ".0" so that they read back as floats,
// negative zero keeps its sign, and an exponent has at least two digits.
TEST(JsonTextWrite, NumbersAsPythonWritesThem) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {-1.5e300, "-1.5e+300"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_ok(Json(c.value)), c.expected) << c.expected;

  // Integers, floats and booleans stay apart.
  const Json mixed = Json::array({1, 1.0, true, false, nullptr, -7});
  EXPECT_EQ(dump_ok(mixed), "[1, 1.0, true, false, null, -7]");
  EXPECT_EQ(dump_ok(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dump_ok(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

// Python's float repr built from the standard library's shortest digits
// (std::to_chars in scientific form), the writer's way before it took its
// digits from fmt's Dragonbox: the two must agree on every double.
std::string repr_from_to_chars(double d) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // longest result, such as -1.7976931348623157e+308, has 24 characters, so the buffer cannot run
  // out and the error code needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  // The sign is dealt with first, so the digit positions below need not allow for it. This also
  // keeps the minus of -0.0.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  // The digits without their point: 1.23456e+02 gives "123456" and, further down, an exponent of
  // 2.
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  const std::string_view exponent = sci.substr(epos + 1);
  // std::from_chars accepts a leading minus but not a plus, so the plus has to be skipped.
  const std::size_t skip = exponent.front() == '+' ? 1 : 0;
  std::from_chars(exponent.data() + skip, exponent.data() + exponent.size(), exp10);
  // Where the decimal point falls, counted from the start of the digits: 123.456 has exponent 2,
  // so the point comes after three digits.
  const int decpt = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  // The limits of Python's plain form. 0.0001 has decpt -3 and is written out, while 1e-05 has -4
  // and takes an exponent; 1e15 has 16 and is written out, while 1e16 has 17 and is not.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    const int a = std::abs(exp10);
    // Pads the exponent to two digits, so -5 becomes "e-05" and 300 stays "e+300".
    out += std::string(exp10 < 0 ? "e-" : "e+") + (a < 10 ? "0" : "") + std::to_string(a);
  } else if (decpt <= 0) {
    // For 0.0001 the single digit "1" with decpt -3 gives "0." + "000" + "1".
    out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (decpt >= n) {
    // For 100.0 the digit "1" with decpt 3 gets two zeros and then ".0". Zero also comes here,
    // with decpt 1 and one digit, and gives "0.0".
    out += digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
  } else {
    // The point falls inside the digits: "123456" with decpt 3 becomes "123.456".
    out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
           digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

TEST(JsonTextWrite, FloatTextMatchesTheStandardShortestDigits) {
  // Hand-picked edges: both zeros, the smallest and largest magnitudes, values around 2^53, and
  // values around 0.0001 and 1e16, where the text changes form.
  std::vector<double> hard = {0.0,
                              -0.0,
                              5e-324,
                              std::numeric_limits<double>::denorm_min() * 3,
                              std::numeric_limits<double>::min(),
                              std::nextafter(std::numeric_limits<double>::min(), 0.0),
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::epsilon(),
                              9007199254740992.0,
                              9007199254740993.0,
                              9999999999999998.0,
                              1e16,
                              std::nextafter(1e16, 0.0),
                              0.0001,
                              std::nextafter(0.0001, 0.0),
                              0.00009999999999999999,
                              0.1 + 0.2,
                              1.0 / 3.0,
                              2.675,
                              1e23,
                              8.41e21,
                              5e-310,
                              2.2250738585072011e-308,
                              1.7e9,
                              123456.789};
  // Every power of two and of ten, and their neighbours: the places where
  // the rounding interval is lopsided or the digit count changes.
  for (int e = -1074; e <= 1023; ++e) hard.push_back(std::ldexp(1.0, e));
  // Parsed from text because that gives the double nearest to each power of ten, while a computed
  // power could be off by a rounding step.
  for (int e = -323; e <= 308; ++e) hard.push_back(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
  // The loop below appends to the vector it reads, so the bound is fixed first; testing against
  // hard.size() would never end.
  const std::size_t exact = hard.size();
  for (std::size_t i = 0; i < exact; ++i) {
    hard.push_back(std::nextafter(hard[i], 0.0));
    // For the largest double this neighbour is infinity, which the comparison loop skips.
    hard.push_back(std::nextafter(hard[i], std::numeric_limits<double>::infinity()));
  }
  // A fixed seed makes every run draw the same values, so a mismatch can be reproduced.
  std::mt19937_64 rng(20240611);
  // Any bit pattern of a finite double, and short decimals as stores hold them.
  for (int i = 0; i < 100000; ++i) {
    double d;
    // Patterns with all exponent bits set are NaN or infinity and are drawn again. memcpy copies
    // the bits without breaking the aliasing rules.
    do {
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    hard.push_back(d);
  }
  for (int i = 0; i < 20000; ++i) {
    const auto whole = static_cast<double>(rng() % 100000000);
    // A whole number of up to eight digits divided by a power of ten from 10^0 to 10^11.
    hard.push_back(whole / std::pow(10.0, static_cast<double>(rng() % 12)));
  }
  std::size_t mismatches = 0;
  for (const double d : hard) {
    if (!std::isfinite(d)) continue;  // the neighbour above the largest double
    for (const double v : {d, -d}) {
      const std::string want = repr_from_to_chars(v);
      const std::string got = dump_ok(Json(v));
      // The count goes up for every mismatch, but no more than the first ten are printed, so a
      // broad error does not flood the log. The final check uses the full count.
      if (got != want && ++mismatches <= 10) ADD_FAILURE() << want << " written as " << got;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(JsonTextWrite, CrLfLineEndsAreTheTextModeForm) {
  // Deep enough that the indentation outgrows the writer's one-copy break.
  Json deep = Json::array({"a\nb", 1.5});
  for (int i = 0; i < 20; ++i) deep = Json{{"k\r\n" + std::to_string(i), deep}, {"n", Json::array()}};
  for (const int indent : {2, 4, 0, -1}) {
    JsonWriteOptions lf;
    lf.indent = indent;
    JsonWriteOptions crlf = lf;
    crlf.crlf_line_ends = true;
    std::string want = dump_ok(deep, lf);
    // Inserting the carriage return moves the newline to at + 1, so the search goes on at at + 2;
    // starting one earlier would find the same newline again and again.
    for (std::size_t at = want.find('\n'); at != std::string::npos; at = want.find('\n', at + 2))
      want.insert(at, 1, '\r');
    const JsonWriteResult got = dump_json(deep, crlf);
    EXPECT_EQ(got.text, want) << "indent " << indent;
    EXPECT_EQ(got.compact_size, compact_json_size(deep)) << "indent " << indent;
  }
  JsonWriteOptions one_line;
  one_line.crlf_line_ends = true;
  // With no indent there are no line ends to change, and the newline in the string remains an
  // escape.
  EXPECT_EQ(dump_ok(Json::array({1, "x\ny"}), one_line), "[1, \"x\\ny\"]");
}

TEST(JsonTextWrite, RefusingWriterFailsOnNonFinite) {
  JsonWriteOptions strict;
  strict.allow_nan = false;
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The bad number is nested behind a value that can be written, so the empty text checked below
    // shows that no partial output is handed back.
    const auto r = dump_json(Json::array({1, Json::object({{"x", d}})}), strict);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "non_finite_number");
    EXPECT_TRUE(r.text.empty());
  }
  EXPECT_TRUE(dump_json(Json(1.5), strict).ok);
}

TEST(JsonTextWrite, StringEscaping) {
  JsonWriteOptions raw;
  raw.ensure_ascii = false;
  struct Case {
    std::string value;
    const char* ascii;
    const char* unescaped;
  } cases[] = {
      {"plain / text", R"("plain / text")", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")", R"("\u0000")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"caf\xc3\xa9", R"("caf\u00e9")", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac", R"("\u20ac")", "\"\xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_ok(Json(c.value)), c.ascii);
    EXPECT_EQ(dump_ok(Json(c.value), raw), c.unescaped);
  }
  // Keys are escaped like values.
  EXPECT_EQ(dump_ok(Json::object({{"\xc3\xa9", 1}})), R"({"\u00e9": 1})");
}

TEST(JsonTextWrite, InvalidUtf8IsAnError) {
  // In order: a byte that never occurs in UTF-8, a lead byte without its continuation, an overlong
  // slash, the surrogate U+D800, and U+110000, one past the last code point.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    const auto r = dump_json(Json::object({{"k", bad}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "invalid_utf8");
  }
}

TEST(JsonTextRead, ValuesAndTypes) {
  Json v = parse_ok(
      " \t\r\n{\"i\": 1, \"f\": 1.0, \"b\": true, \"n\": null, \"z\": -0, \"e\": 1E2, "
      "\"u\": 18446744073709551615, \"s\": \"\\u00e9\\ud83d\\ude00\\n\\/\\\"\"}\n");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_FALSE(v["i"].is_number_float());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["b"].is_boolean());
  EXPECT_FALSE(v["b"].is_number());
  EXPECT_TRUE(v["n"].is_null());
  // Without a point or exponent the literal counts as an integer, so -0 loses its sign, while 1E2
  // is a float because of its exponent.
  EXPECT_TRUE(v["z"].is_number_integer());
  EXPECT_EQ(v["z"].get<int>(), 0);
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 100.0);
  EXPECT_EQ(v["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n/\"");

  // Key order survives a read and a write.
  EXPECT_EQ(dump_ok(parse_ok(R"({"b":1,"a":[2.50,1e-5]})")), R"({"b": 1, "a": [2.5, 1e-05]})");
  // Underflow is zero, as Python reads it.
  EXPECT_EQ(parse_ok("1e-400").get<double>(), 0.0);
}

TEST(JsonTextRead, Refusals) {
  // Eight bytes is less than the twelve of "[1, 2, 3, 4]", and two levels is less than the three
  // of "[[[1]]]". An empty innermost object counts as a level too.
  JsonReadOptions small;
  small.max_bytes = 8;
  JsonReadOptions shallow;
  shallow.max_depth = 2;

  struct Case {
    std::string text;
    JsonReadOptions options;
    std::string_view reason;
    // Defaults to empty, so every row without a fourth value also checks that no key is reported.
    std::string key = {};
  } cases[] = {
      {R"({"a": 1, "a": 2})", {}, json_reason::duplicate_key, "a"},
      {R"({"x": {"k": 1, "j": 2, "k": 3}})", {}, json_reason::duplicate_key, "k"},
      {R"([{"a": 1}, {"a": 2, "a": 3}])", {}, json_reason::duplicate_key, "a"},
      {"NaN", {}, json_reason::non_finite_number},
      {"[Infinity]", {}, json_reason::non_finite_number},
      {R"({"x": -Infinity})", {}, json_reason::non_finite_number},
      {"1e400", {}, json_reason::non_finite_number},
      {"[1, 2, 3, 4]", small, json_reason::too_large},
      {"[[[1]]]", shallow, json_reason::too_deep},
      {R"({"a": {"b": {}}})", shallow, json_reason::too_deep},
      {"\"\xff\"", {}, json_reason::invalid_utf8},
      {"\"\xc0\xaf\"", {}, json_reason::invalid_utf8},
      {"\"\xed\xa0\x80\"", {}, json_reason::invalid_utf8},
      {"\"\xe2\x82\"", {}, json_reason::invalid_utf8},
      {"18446744073709551616", {}, json_reason::integer_out_of_range},
      {"-9223372036854775809", {}, json_reason::integer_out_of_range},
      {"", {}, json_reason::syntax_error},
      {"   ", {}, json_reason::syntax_error},
      {"{", {}, json_reason::syntax_error},
      {"[1,]", {}, json_reason::syntax_error},
      {"{'a': 1}", {}, json_reason::syntax_error},
      {R"({"a" 1})", {}, json_reason::syntax_error},
      {"01", {}, json_reason::syntax_error},
      {"1 2", {}, json_reason::syntax_error},
      {"1.", {}, json_reason::syntax_error},
      {"+1", {}, json_reason::syntax_error},
      {".5", {}, json_reason::syntax_error},
      {"-", {}, json_reason::syntax_error},
      {"tru", {}, json_reason::syntax_error},
      {"nan", {}, json_reason::syntax_error},
      {"-NaN", {}, json_reason::syntax_error},
      {"\"a\x01\"", {}, json_reason::syntax_error},
      {R"("\x")", {}, json_reason::syntax_error},
      {R"("\ud800")", {}, json_reason::syntax_error},
      {R"("\udc00")", {}, json_reason::syntax_error},
      {R"("\u12")", {}, json_reason::syntax_error},
      {"\"open", {}, json_reason::syntax_error},
      {"\xef\xbb\xbf{}", {}, json_reason::syntax_error},
  };
  for (const auto& c : cases) {
    // Starts as 5 so that the null check below proves that a failed parse clears the output.
    Json out = 5;
    const auto r = parse_json(c.text, out, c.options);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.reason, c.reason) << c.text << ": " << r.message;
    EXPECT_EQ(r.key, c.key) << c.text;
    EXPECT_TRUE(out.is_null()) << c.text;
    EXPECT_FALSE(r.message.empty()) << c.text;
  }
}

TEST(JsonTextRead, DuplicateInLargeObjectIsNamed) {
  std::string text = "{";
  // Every member ends in a comma, so the repeated "k7" can be added directly and is the one fault
  // in the text.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k7\": 0}";
  Json out;
  const auto r = parse_json(text, out);
  EXPECT_EQ(r.reason, json_reason::duplicate_key);
  EXPECT_EQ(r.key, "k7");
  // The offset points at the opening quote of the key, not at its value or the colon.
  EXPECT_EQ(text.substr(r.offset, 4), "\"k7\"");
}

TEST(JsonTextRead, TopLevelRepeatsAreCollected) {
  JsonReadOptions collect;
  collect.allow_duplicate_keys = true;
  collect.collect_top_level_repeats = true;
  Json v;
  // Each repeated key once, in the order of its first repeat; repeats inside
  // nested objects or arrays are not the top level's.
  JsonReadResult r = parse_json(
      R"({"b": 1, "a": {"x": 1, "x": 2}, "b": 2, "c": [{"y": 1, "y": 2}], "a": 3, "b": 4})", v, collect);
  ASSERT_TRUE(r.ok) << r.message;
  // "b" is first because its repeat is met before that of "a"; the third "b" adds no further
  // entry, but its value 4 is the one kept.
  EXPECT_EQ(r.repeated_keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(v["b"], 4);
  r = parse_json(R"({"enabled": true, "other": 1})", v, collect);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.repeated_keys.empty());
  // The top level is an array here, so a repeat in an object inside it is accepted and not
  // collected.
  r = parse_json(R"([{"a": 1, "a": 2}])", v, collect);
  EXPECT_TRUE(r.ok && r.repeated_keys.empty());
  // A strict read still fails at the first repeat, and names it in both places.
  JsonReadOptions strict;
  strict.collect_top_level_repeats = true;
  r = parse_json(R"({"a": 1, "a": 2, "b": 1, "b": 2})", v, strict);
  EXPECT_EQ(r.reason, json_reason::duplicate_key);
  EXPECT_EQ(r.repeated_keys, (std::vector<std::string>{"a"}));
  // Without the option nothing is collected.
  JsonReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  r = parse_json(R"({"a": 1, "a": 2})", v, lenient);
  EXPECT_TRUE(r.ok && r.repeated_keys.empty());
}

TEST(JsonTextRead, Permissions) {
  JsonReadOptions lenient;
  lenient.allow_nan = true;
  lenient.allow_duplicate_keys = true;
  Json v;
  // Under allow_nan the overflowing 1e999 is also accepted and becomes infinity.
  ASSERT_TRUE(parse_json(R"({"a": NaN, "b": Infinity, "c": -Infinity, "d": 1e999, "a": 2})", v, lenient).ok);
  // The first position, the last value.
  EXPECT_EQ(dump_ok(v), R"({"a": 2, "b": Infinity, "c": -Infinity, "d": Infinity})");
  ASSERT_TRUE(parse_json("NaN", v, lenient).ok);
  // NaN is not equal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(v.get<double>()));

  // An overflowing literal told apart from the NaN and Infinity literals,
  // which stay refused.
  JsonReadOptions overflow;
  overflow.overflow_as_infinity = true;
  // The sign survives the overflow, and 1e-999 goes to zero instead of being refused.
  ASSERT_TRUE(parse_json(R"({"a": 1e999, "b": -2.5E+400, "c": 1e-999})", v, overflow).ok);
  EXPECT_TRUE(std::isinf(v["a"].get<double>()) && v["a"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(v["b"].get<double>()) && v["b"].get<double>() < 0);
  EXPECT_EQ(v["c"].get<double>(), 0.0);
  for (const char* literal : {"NaN", "[Infinity]", R"({"x": -Infinity})"}) {
    const JsonReadResult r = parse_json(literal, v, overflow);
    EXPECT_EQ(r.reason, json_reason::non_finite_number) << literal;
  }

  JsonReadOptions shallow;
  shallow.max_depth = 2;
  // Siblings do not add up: both inner containers are at level two, which is still within the
  // limit.
  EXPECT_TRUE(parse_json("[[1], {\"a\": 2}]", v, shallow).ok);
  JsonReadOptions exact;
  // The text is exactly nine bytes long, so the size limit is inclusive.
  exact.max_bytes = 9;
  EXPECT_TRUE(parse_json("[1, 2, 3]", v, exact).ok);
}

}  // namespace
}  // namespace tavrin::core

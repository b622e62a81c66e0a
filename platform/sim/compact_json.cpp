#include "compact_json.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "tavrin/platform/utf16.h"

namespace tavrin::platform::sim {

namespace {

void append_string(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  bool wide = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      wide = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  if (wide && !utf16::valid_utf8(s)) throw std::invalid_argument("sim: a state string is not UTF-8");
  out.append(s, run, std::string::npos);
  out += '"';
}

template <class T>
void append_number(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      append_number(out, v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      append_number(out, v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append(out, value);
      }
      out += '}';
      return;
    }
    default:
      throw std::invalid_argument("sim: a state document holds a binary value");
  }
}

}  // namespace

std::string compact_json(const nlohmann::json& doc) {
  std::string out;
  append(out, doc);
  return out;
}

void append_compact(std::string& out, const nlohmann::json& value) { append(out, value); }

void append_compact_string(std::string& out, const std::string& s) { append_string(out, s); }

}  // namespace tavrin::platform::sim

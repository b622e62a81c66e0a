/*
 * Carries registry values between the program's variant form and the bytes the registry stores. A
 * write runs normalize_registry_value first and encode_registry_value second, because encoding
 * reads the variant by the kind that normalising has settled; a read goes through
 * decode_registry_value. Comparison and range checks both use as_integer, so a boolean, a signed
 * and an unsigned number meet as one sign and magnitude. Nothing here opens a key or keeps state.
 */
#include "core/registry_value.h"

#include <limits>

namespace tavrin::core {

namespace {

constexpr std::uint32_t kRegNone = 0, kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4,
                        kRegDwordBigEndian = 5, kRegLink = 6, kRegMultiSz = 7, kRegResourceList = 8,
                        kRegFullResourceDescriptor = 9, kRegResourceRequirementsList = 10, kRegQword = 11;

// An integer (a boolean counts as 0 or 1) as a sign and a magnitude.
struct IntegerView {
  bool negative;
  std::uint64_t magnitude;
};

// Answers nothing for a value that is not a number, which callers use as their kind test.
std::optional<IntegerView> as_integer(const RegistryValue& v) {
  const auto& s = v.storage();
  if (const bool* b = std::get_if<bool>(&s)) return IntegerView{false, *b ? 1u : 0u};
  if (const std::int64_t* i = std::get_if<std::int64_t>(&s)) {
    // The subtraction is done unsigned so that the lowest int64 does not overflow: -5 becomes 2^64
    // - 5 as unsigned, and 0 minus that wraps to 5. For -2^63 the same step gives 2^63.
    return IntegerView{*i < 0, *i < 0 ? 0u - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i)};
  }
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&s)) return IntegerView{false, *u};
  return std::nullopt;
}

std::string render_integer(IntegerView i) { return (i.negative ? "-" : "") + std::to_string(i.magnitude); }

void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

// Bytes from 0x80 up pass through unchanged, so multi-byte UTF-8 characters stay whole and
// utf8_prefix can still count them. Escaping works on single bytes and only below 0x20, at 0x7F,
// and for the quote and backslash.
std::string render_text(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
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
        if (c < 0x20 || c == 0x7F) {
          append_hex_escape(out, c);
        } else {
          out += ch;
        }
    }
  }
  out += '\'';
  return out;
}

// Unlike texts, bytes outside printable ASCII are all written in hex, so the output is pure ASCII:
// the bytes 41 0A FF give b'A\x0a\xff'.
std::string render_bytes(const RegistryBytes& b) {
  std::string out = "b'";
  for (unsigned char c : b) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      append_hex_escape(out, c);
    }
  }
  out += '\'';
  return out;
}

std::string render_full(const RegistryValue& v) {
  const auto& s = v.storage();
  if (v.is_missing()) return "<no value>";
  if (v.is_none()) return "None";
  // Tested before as_integer, which also accepts booleans and would print 1 or 0 here.
  if (const bool* b = std::get_if<bool>(&s)) return *b ? "True" : "False";
  if (auto i = as_integer(v)) return render_integer(*i);
  if (v.is_text()) return render_text(v.text());
  if (v.is_bytes()) return render_bytes(v.bytes());
  // What is left is a list. Its elements are rendered by the same function in full; only the
  // outermost text is cut, in render_value.
  std::string out = "[";
  bool first = true;
  for (const auto& e : v.list()) {
    if (!first) out += ", ";
    first = false;
    out += render_full(e);
  }
  out += ']';
  return out;
}

// Byte offset after the first `n` UTF-8 characters of `s`, or npos when it has no more.
std::size_t utf8_prefix(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size(); ++count) {
    // Tested only at the start of a further character, so a text of exactly n characters leaves
    // the loop and answers npos.
    if (count == n) return i;
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string::npos;
}

NormalizedValue refuse(std::uint32_t type, const char* needs, const RegistryValue& got) {
  NormalizedValue n;
  n.problem = reg_type_name(type) + " needs " + needs + ", got " + got.kind_name();
  return n;
}

NormalizedValue accept(RegistryValue v) {
  NormalizedValue n;
  n.ok = true;
  n.value = std::move(v);
  return n;
}

}  // namespace

// Each text becomes one list element; an empty vector gives an empty list, not MISSING.
RegistryValue::RegistryValue(const std::vector<std::string>& texts)
    : v_(RegistryList(texts.begin(), texts.end())) {}

const char* RegistryValue::kind_name() const {
  // The case numbers are the positions in Storage, so reordering its alternatives means changing
  // them here too. 3 and 4 are the signed and unsigned integers.
  switch (v_.index()) {
    case 0:
      return "no value at all";
    case 1:
      return "none";
    case 2:
      return "a boolean";
    case 3:
    case 4:
      return "a whole number";
    case 5:
      return "a text";
    case 6:
      return "bytes";
    default:
      return "a list";
  }
}

// Each test settles one kind completely, for either side, before the next is tried, so only
// numbers reach the end. There int64 1, uint64 1 and true are equal. Two lists that both hold a
// MISSING element are unequal, as the rule applies to elements too.
bool registry_values_equal(const RegistryValue& a, const RegistryValue& b) {
  if (a.is_missing() || b.is_missing()) return false;
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  if (a.is_text() || b.is_text()) return a.is_text() && b.is_text() && a.text() == b.text();
  if (a.is_bytes() || b.is_bytes()) return a.is_bytes() && b.is_bytes() && a.bytes() == b.bytes();
  if (a.is_list() || b.is_list()) {
    if (!a.is_list() || !b.is_list() || a.list().size() != b.list().size()) return false;
    for (std::size_t i = 0; i < a.list().size(); ++i) {
      if (!registry_values_equal(a.list()[i], b.list()[i])) return false;
    }
    return true;
  }
  const auto x = as_integer(a);
  const auto y = as_integer(b);
  return x && y && x->negative == y->negative && x->magnitude == y->magnitude;
}

std::string render_value(const RegistryValue& v) {
  std::string full = render_full(v);
  // Two different lengths are used: 120 characters come back whole, while 121 are cut to 117 plus
  // three dots, which makes 120 again. The cut falls between characters, never inside a UTF-8
  // sequence.
  if (utf8_prefix(full, 120) == std::string::npos) return full;
  full.resize(utf8_prefix(full, 117));
  return full + "...";
}

std::string reg_type_name(std::optional<std::uint32_t> type) {
  if (!type) return "none";
  // The platform's name table is asked only for types up to 11; a larger number is printed as it
  // is, for example REG_TYPE(20).
  if (*type <= kRegQword) return platform::reg::type_name(*type);
  return "REG_TYPE(" + std::to_string(*type) + ")";
}

// An accepted integer comes back as uint64, other accepted values unchanged. A refusal leaves ok
// false and puts the reason in problem.
NormalizedValue normalize_registry_value(const RegistryValue& value, std::uint32_t reg_type) {
  if (value.is_missing()) {
    NormalizedValue n;
    n.problem = "there is no value to write";
    return n;
  }
  switch (reg_type) {
    case kRegDword:
    case kRegDwordBigEndian:
    case kRegQword: {
      const auto i = as_integer(value);
      if (!i) return refuse(reg_type, "a whole number", value);
      const std::uint64_t max = reg_type == kRegQword ? std::numeric_limits<std::uint64_t>::max()
                                                      : std::numeric_limits<std::uint32_t>::max();
      // Out of range is refused here rather than truncated by the write.
      if (i->negative || i->magnitude > max) {
        NormalizedValue n;
        n.problem = reg_type_name(reg_type) + " needs a whole number from 0 to " + std::to_string(max) +
                    ", got " + render_integer(*i);
        return n;
      }
      // The magnitude is uint64, so the result holds that alternative even if the caller passed
      // true or an int. integer_of depends on this.
      return accept(RegistryValue(i->magnitude));
    }
    case kRegSz:
    case kRegExpandSz:
    case kRegLink:
      if (!value.is_text()) return refuse(reg_type, "a text", value);
      return accept(value);
    case kRegMultiSz: {
      if (!value.is_list()) return refuse(reg_type, "a sequence of texts", value);
      // One element of another kind refuses the whole list; an empty list is accepted.
      for (const auto& e : value.list()) {
        if (!e.is_text()) {
          NormalizedValue n;
          n.problem =
              reg_type_name(reg_type) + " needs a sequence of texts, got a list holding " + e.kind_name();
          return n;
        }
      }
      return accept(value);
    }
    case kRegBinary:
    case kRegResourceList:
    case kRegFullResourceDescriptor:
    case kRegResourceRequirementsList:
      if (!value.is_bytes()) return refuse(reg_type, "bytes", value);
      return accept(value);
    case kRegNone:
      if (!value.is_none() && !value.is_bytes()) return refuse(reg_type, "bytes or none", value);
      return accept(value);
    // Types above 11 have no kind rule here, so the value passes as it is. Whether it has a data
    // form is decided by encode_registry_value.
    default:
      return accept(value);
  }
}

namespace {

namespace reg = platform::reg;

// Expects a normalised integer: std::get throws if the variant holds another alternative, even
// int64.
std::uint64_t integer_of(const RegistryValue& v) { return std::get<std::uint64_t>(v.storage()); }

// Data shorter than the width counts as padded with zeros and longer data is cut: bytes 01 02 read
// with width 4 give 0x0201, which is 513.
std::uint64_t little_endian(const RegistryBytes& data, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width && i < data.size(); ++i)
    v |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  return v;
}
}  // namespace

// Expects the result of normalize_registry_value for the same type. The typed accessors throw
// std::bad_variant_access on any other kind; only the default branch answers nullopt.
std::optional<RegistryBytes> encode_registry_value(const RegistryValue& v, std::uint32_t type) {
  switch (type) {
    case reg::type_dword:
      return reg::dword_bytes(static_cast<std::uint32_t>(integer_of(v)));
    case reg::type_dword_big_endian:
      return reg::dword_big_endian_bytes(static_cast<std::uint32_t>(integer_of(v)));
    case reg::type_qword:
      return reg::qword_bytes(integer_of(v));
    case reg::type_sz:
    case reg::type_expand_sz:
      return reg::sz_bytes(v.text());
    case reg::type_link: {
      // A link's target is stored as UTF-16 without a terminator.
      auto b = reg::sz_bytes(v.text());
      b.resize(b.size() - 2);
      return b;
    }
    case reg::type_multi_sz: {
      std::vector<std::string> items;
      for (const auto& e : v.list()) items.push_back(e.text());
      return reg::multi_sz_bytes(items);
    }
    default:
      // None is stored as zero bytes. That differs from nullopt, which means there is nothing that
      // could be written.
      if (v.is_none()) return RegistryBytes{};
      if (v.is_bytes()) return v.bytes();
      return std::nullopt;
  }
}

RegistryValue decode_registry_value(const platform::RegValue& stored) {
  switch (stored.type) {
    case reg::type_dword:
      return RegistryValue(little_endian(stored.data, 4));
    case reg::type_qword:
      return RegistryValue(little_endian(stored.data, 8));
    case reg::type_sz:
    case reg::type_expand_sz:
      return RegistryValue(reg::decode_sz(stored.data));
    case reg::type_multi_sz:
      return RegistryValue(reg::decode_multi_sz(stored.data));
    // REG_DWORD_BIG_ENDIAN and REG_LINK land here too and come back as raw bytes, although they
    // are written from a number and a text. A round trip therefore changes their kind.
    default:
      if (stored.data.empty()) return RegistryValue(nullptr);
      return RegistryValue(stored.data);
  }
}

std::string hive_name(RootKey hive) {
  switch (hive) {
    case RootKey::local_machine:
      return "HKLM";
    case RootKey::current_user:
      return "HKCU";
    case RootKey::classes_root:
      return "HKCR";
    case RootKey::users:
      return "HKU";
    case RootKey::current_config:
      return "HKCC";
  }
  return "hive:" + std::to_string(reg::predefined_handle_value(hive));
}

}  // namespace tavrin::core

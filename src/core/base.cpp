/*
 * Supplies the fallback behaviour of optimisation modules, a lock that is tried but never waited
 * for, and the rules for comparing, printing and checking registry values. Values pass through
 * `normalize_registry_value` before a write, which either accepts them in the form the type needs
 * or explains the refusal. Comparison, printing and range checks share `as_integer`, so signed,
 * unsigned and boolean values are treated as one kind of number.
 */
#include "core/base.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace tavrin::core {

Module::~Module() = default;

std::string Module::name() const { return "Base Module"; }
std::string Module::description() const { return "Override this"; }
std::string Module::icon() const { return ""; }

Json Module::status() { return Json::object(); }
// The defaults report failure, so a module that does not override a step cannot pass for one that
// did its work.
StepReport Module::apply(const Json&) { return {false, "Not implemented"}; }
StepReport Module::restore(const Json&) { return {false, "Not implemented"}; }

bool TryOnlyLock::try_lock() noexcept {
  bool expected = false;
  // The strong exchange does not fail spuriously, so false means the lock was really taken. It is
  // not re-entrant: a second try from the same thread fails too. Acquire pairs with the release in
  // `unlock`, making the previous holder's writes visible.
  return held_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
}

// No owner is recorded, so call this only after a successful `try_lock`; a stray call would free
// somebody else's hold.
void TryOnlyLock::unlock() noexcept { held_.store(false, std::memory_order_release); }

// A snapshot only: the answer may be out of date at once, so use `try_lock` to claim the lock.
bool TryOnlyLock::held() const noexcept { return held_.load(std::memory_order_acquire); }

// Never waits. A null `lock_` records that the lock was busy, and the destructor then leaves it
// alone.
TryLockGuard::TryLockGuard(TryOnlyLock& lock) noexcept : lock_(lock.try_lock() ? &lock : nullptr) {}

// The source is cleared so that only one guard unlocks.
TryLockGuard::TryLockGuard(TryLockGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }

TryLockGuard::~TryLockGuard() {
  if (lock_) lock_->unlock();
}

TryOnlyLock OPTIMIZE_LOCK;

// ---- Registry values ---------------------------------------------------------

namespace {

// These numbers are also the positions in the name table of `reg_type_name`, so the two must stay
// in step.
constexpr std::uint32_t kRegNone = 0, kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4,
                        kRegDwordBigEndian = 5, kRegLink = 6, kRegMultiSz = 7, kRegResourceList = 8,
                        kRegFullResourceDescriptor = 9, kRegResourceRequirementsList = 10, kRegQword = 11;

// An integer (a boolean counts as 0 or 1) as a sign and a magnitude.
struct IntegerView {
  bool negative;
  std::uint64_t magnitude;
};

std::optional<IntegerView> as_integer(const RegistryValue& v) {
  const auto& s = v.storage();
  // Booleans count as numbers here, so callers that want to tell them apart must test for them
  // first.
  if (const bool* b = std::get_if<bool>(&s)) return IntegerView{false, *b ? 1u : 0u};
  if (const std::int64_t* i = std::get_if<std::int64_t>(&s)) {
    // Negating in unsigned arithmetic also covers the lowest value: INT64_MIN gives magnitude
    // 9223372036854775808, where a signed negation would overflow.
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
        // Control characters become \x escapes, so the text stays on one line; bytes of 0x80 and
        // above pass unchanged, which keeps UTF-8 characters whole.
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

std::string render_bytes(const RegistryBytes& b) {
  std::string out = "b'";
  for (unsigned char c : b) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      // Only printable ASCII is copied; other bytes are escaped, so the bytes 41 00 FF print as
      // b'A\x00\xff'.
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
  // Must come before `as_integer`, which would turn True into 1.
  if (const bool* b = std::get_if<bool>(&s)) return *b ? "True" : "False";
  if (auto i = as_integer(v)) return render_integer(*i);
  if (v.is_text()) return render_text(v.text());
  if (v.is_bytes()) return render_bytes(v.bytes());
  std::string out = "[";
  bool first = true;
  for (const auto& e : v.list()) {
    if (!first) out += ", ";
    first = false;
    // Lists recurse, so nested lists print in nested brackets. Length is not limited here;
    // `render_value` cuts the finished text.
    out += render_full(e);
  }
  out += ']';
  return out;
}

// Byte offset after the first `n` UTF-8 characters of `s`, or npos when it has no more.
std::size_t utf8_prefix(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size(); ++count) {
    if (count == n) return i;
    // Steps over one lead byte and its continuation bytes (10xxxxxx). For "é1" and n = 1 it moves
    // from 0 to 2 and returns 2, never an offset inside a character.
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

RegistryValue::RegistryValue(const std::vector<std::string>& texts)
    : v_(RegistryList(texts.begin(), texts.end())) {}

// The cases follow the order of the alternatives in the variant, with both integer types sharing
// one name. Reordering the variant without changing this would give wrong words in refusal
// messages.
const char* RegistryValue::kind_name() const {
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

bool _values_equal(const RegistryValue& a, const RegistryValue& b) {
  // A missing value equals nothing, not even another missing one, so absence can never confirm a
  // write.
  if (a.is_missing() || b.is_missing()) return false;
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  // From here on, one side having a kind is enough to decide: text "1" and the number 1 differ.
  // Numbers are left for the end.
  if (a.is_text() || b.is_text()) return a.is_text() && b.is_text() && a.text() == b.text();
  if (a.is_bytes() || b.is_bytes()) return a.is_bytes() && b.is_bytes() && a.bytes() == b.bytes();
  if (a.is_list() || b.is_list()) {
    if (!a.is_list() || !b.is_list() || a.list().size() != b.list().size()) return false;
    // Order matters, and elements follow the same rules, so a missing element makes two lists
    // unequal. Two empty lists are equal.
    for (std::size_t i = 0; i < a.list().size(); ++i) {
      if (!_values_equal(a.list()[i], b.list()[i])) return false;
    }
    return true;
  }
  const auto x = as_integer(a);
  const auto y = as_integer(b);
  // Compared by sign and magnitude, so signed 5 equals unsigned 5 and True equals 1, while -1 does
  // not equal the largest unsigned value.
  return x && y && x->negative == y->negative && x->magnitude == y->magnitude;
}

std::string render_value(const RegistryValue& v) {
  std::string full = render_full(v);
  // Counts characters, not bytes. Exactly 120 are returned whole; 121 are cut to 117 plus three
  // dots, which makes 120 again.
  if (utf8_prefix(full, 120) == std::string::npos) return full;
  full.resize(utf8_prefix(full, 117));
  return full + "...";
}

std::string reg_type_name(std::optional<std::uint32_t> type) {
  static constexpr const char* names[] = {"REG_NONE",
                                          "REG_SZ",
                                          "REG_EXPAND_SZ",
                                          "REG_BINARY",
                                          "REG_DWORD",
                                          "REG_DWORD_BIG_ENDIAN",
                                          "REG_LINK",
                                          "REG_MULTI_SZ",
                                          "REG_RESOURCE_LIST",
                                          "REG_FULL_RESOURCE_DESCRIPTOR",
                                          "REG_RESOURCE_REQUIREMENTS_LIST",
                                          "REG_QWORD"};
  if (!type) return "none";
  // The bound is the last index of the table; larger types print as a number, for example
  // REG_TYPE(12).
  if (*type <= kRegQword) return names[*type];
  return "REG_TYPE(" + std::to_string(*type) + ")";
}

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
      // The limit is 4294967295 for both 32-bit types, so 4294967296 is refused for REG_DWORD but
      // accepted for REG_QWORD.
      const std::uint64_t max = reg_type == kRegQword ? std::numeric_limits<std::uint64_t>::max()
                                                      : std::numeric_limits<std::uint32_t>::max();
      // Out of range is refused here rather than truncated by the write.
      if (i->negative || i->magnitude > max) {
        NormalizedValue n;
        n.problem = reg_type_name(reg_type) + " needs a whole number from 0 to " + std::to_string(max) +
                    ", got " + render_integer(*i);
        return n;
      }
      // Signed and boolean input leaves as an unsigned number, so True becomes 1.
      return accept(RegistryValue(i->magnitude));
    }
    case kRegSz:
    case kRegExpandSz:
    case kRegLink:
      if (!value.is_text()) return refuse(reg_type, "a text", value);
      return accept(value);
    case kRegMultiSz: {
      if (!value.is_list()) return refuse(reg_type, "a sequence of texts", value);
      // One element of another kind refuses the whole list; an empty list passes.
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
      // This type takes raw bytes as well as none, since such a value may still carry data.
      if (!value.is_none() && !value.is_bytes()) return refuse(reg_type, "bytes or none", value);
      return accept(value);
    // Types outside the known range pass unchanged and unchecked; only a missing value is refused
    // for them.
    default:
      return accept(value);
  }
}

}  // namespace tavrin::core

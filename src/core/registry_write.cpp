#include "core/registry_write.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/log_hook.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::core {

Module::~Module() = default;

std::string Module::name() const { return "Base Module"; }
std::string Module::description() const { return "Override this"; }
std::string Module::icon() const { return ""; }

Json Module::status() { return Json::object(); }
StepReport Module::apply(const Json&) { return {false, "Not implemented"}; }
StepReport Module::restore(const Json&) { return {false, "Not implemented"}; }

bool TryOnlyLock::try_lock() noexcept {
  bool expected = false;
  if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
    return false;
  }
  lock_order::acquired(this, rank_, name_);
  return true;
}

void TryOnlyLock::unlock() noexcept {
  lock_order::released(this);
  held_.store(false, std::memory_order_release);
}

bool TryOnlyLock::held() const noexcept { return held_.load(std::memory_order_acquire); }

TryLockGuard::TryLockGuard(TryOnlyLock& lock) noexcept : lock_(lock.try_lock() ? &lock : nullptr) {}

TryLockGuard::TryLockGuard(TryLockGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }

TryLockGuard::~TryLockGuard() {
  if (lock_) lock_->unlock();
}

TryOnlyLock OPTIMIZE_LOCK{"OPTIMIZE_LOCK"};

// ---- Registry values ---------------------------------------------------------

namespace {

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
  if (const bool* b = std::get_if<bool>(&s)) return IntegerView{false, *b ? 1u : 0u};
  if (const std::int64_t* i = std::get_if<std::int64_t>(&s)) {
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
  if (const bool* b = std::get_if<bool>(&s)) return *b ? "True" : "False";
  if (auto i = as_integer(v)) return render_integer(*i);
  if (v.is_text()) return render_text(v.text());
  if (v.is_bytes()) return render_bytes(v.bytes());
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

RegistryValue::RegistryValue(const std::vector<std::string>& texts)
    : v_(RegistryList(texts.begin(), texts.end())) {}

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
  if (utf8_prefix(full, 120) == std::string::npos) return full;
  full.resize(utf8_prefix(full, 117));
  return full + "...";
}

std::string reg_type_name(std::optional<std::uint32_t> type) {
  if (!type) return "none";
  if (*type <= kRegQword) return platform::reg::type_name(*type);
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
      const std::uint64_t max = reg_type == kRegQword ? std::numeric_limits<std::uint64_t>::max()
                                                      : std::numeric_limits<std::uint32_t>::max();
      // Out of range is refused here rather than truncated by the write.
      if (i->negative || i->magnitude > max) {
        NormalizedValue n;
        n.problem = reg_type_name(reg_type) + " needs a whole number from 0 to " + std::to_string(max) +
                    ", got " + render_integer(*i);
        return n;
      }
      return accept(RegistryValue(i->magnitude));
    }
    case kRegSz:
    case kRegExpandSz:
    case kRegLink:
      if (!value.is_text()) return refuse(reg_type, "a text", value);
      return accept(value);
    case kRegMultiSz: {
      if (!value.is_list()) return refuse(reg_type, "a sequence of texts", value);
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
    default:
      return accept(value);
  }
}

// ---- Elevation ---------------------------------------------------------------

bool is_admin() {
  try {
    if (!platform::installed() || !platform::current().tokens) return false;
    return platform::tokens().is_user_an_admin();
  } catch (...) {
    return false;
  }
}

AdminCheck require_admin(const std::string& action) {
  if (is_admin()) return {true, ""};
  return {false, action +
                     " needs Tavrin to run as administrator. Turn on 'Start as administrator on boot' on the "
                     "dashboard and relaunch, or right-click Tavrin and choose 'Run as administrator'."};
}

void clear_readonly(const std::string& path) noexcept {
  try {
    if (!platform::installed() || !platform::current().files) return;
    auto& files = platform::files();
    const auto attrs = files.get_file_attributes(path);
    if (!attrs.ok() || !(attrs.value.attributes & platform::file_attr::readonly)) return;
    if (attrs.value.attributes & platform::file_attr::directory) return;
    std::uint32_t cleared = attrs.value.attributes & ~platform::file_attr::readonly;
    if (cleared == 0) cleared = platform::file_attr::normal;
    (void)files.set_file_attributes(path, cleared);  // best effort: the write that follows reports a refusal
  } catch (...) {
  }
}

// ---- Verified registry writes ---------------------------------------------------

namespace {

namespace reg = platform::reg;
namespace err = platform::err;
using platform::WinError;

// The system's text for an error code, as the write and read-back reasons quote it.
std::string winerror_text(WinError e) {
  const char* text = nullptr;
  switch (e) {
    case err::file_not_found:
      text = "The system cannot find the file specified.";
      break;
    case err::path_not_found:
      text = "The system cannot find the path specified.";
      break;
    case err::access_denied:
      text = "Access is denied.";
      break;
    case err::invalid_handle:
      text = "The handle is invalid.";
      break;
    case err::not_enough_memory:
      text = "Not enough memory resources are available to process this command.";
      break;
    case err::invalid_parameter:
      text = "The parameter is incorrect.";
      break;
    case err::badkey:
      text = "The configuration registry key is invalid.";
      break;
    case err::key_deleted:
      text = "Illegal operation attempted on a registry key that has been marked for deletion.";
      break;
    case err::child_must_be_volatile:
      text = "Cannot create a stable subkey under a volatile parent key.";
      break;
    default:
      break;
  }
  std::string out = "[WinError " + std::to_string(e) + "]";
  if (text) out += std::string(" ") + text;
  return out;
}

// Types whose read-back is raw bytes (or none): verified on the exact data stored.
bool read_as_bytes(std::uint32_t type) {
  return type != reg::type_sz && type != reg::type_expand_sz && type != reg::type_dword &&
         type != reg::type_qword && type != reg::type_multi_sz;
}

std::uint64_t integer_of(const RegistryValue& v) { return std::get<std::uint64_t>(v.storage()); }

// The data Windows is asked to store for a normalised value; nullopt when the value
// has no data form for the type.
std::optional<RegistryBytes> encode(const RegistryValue& v, std::uint32_t type) {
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
      if (v.is_none()) return RegistryBytes{};
      if (v.is_bytes()) return v.bytes();
      return std::nullopt;
  }
}

std::uint64_t little_endian(const RegistryBytes& data, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width && i < data.size(); ++i)
    v |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  return v;
}

WriteOutcome make_outcome(RootKey hive, const std::string& path, const std::string& name,
                          const RegistryValue& value, std::uint32_t reg_type) {
  WriteOutcome o;
  o.hive = hive;
  o.path = path;
  o.name = name;
  o.requested = value;
  o.requested_type = reg_type;
  return o;
}

WriteOutcome& finish(WriteOutcome& o, const char* state, const char* code, std::string reason) {
  o.state = state;
  o.code = code;
  o.reason = std::move(reason);
  return o;
}

WriteRow foreign_row(const RegistryValue& v) {
  WriteRow row;
  row.state = UNVERIFIABLE;
  row.code = CODE_READBACK_FAILED;
  row.target = "?";
  row.reason = std::string("not a WriteOutcome: ") + v.kind_name();
  row.requested = render_value(v);
  return row;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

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

std::string WriteOutcome::target() const { return hive_name(hive) + "\\" + path + "\\" + name; }

std::string WriteOutcome::tag() const {
  if (applied()) return tag::ok;
  if (rejected()) return tag::failed;
  return tag::unverified;
}

std::string WriteOutcome::describe() const {
  if (applied()) return tag() + " " + target();
  return tag() + " " + target() + ": " + reason;
}

WriteRow WriteOutcome::as_dict() const {
  WriteRow row;
  row.state = state;
  row.code = code;
  row.reason = reason;
  row.target = target();
  row.requested = render_value(requested);
  row.requested_type = reg_type_name(requested_type);
  if (observed_present()) row.observed = render_value(observed);
  row.observed_present = observed_present();
  if (observed_type) row.observed_type = reg_type_name(observed_type);
  row.access_denied = access_denied();
  return row;
}

std::string WriteOutcome::repr() const {
  return "<WriteOutcome " + state + " " + code + " " + target() + " requested=" + render_value(requested) +
         " observed=" + render_value(observed) + ">";
}

void to_json(Json& j, const WriteRow& row) {
  j = Json::object();
  j["state"] = row.state;
  j["code"] = row.code;
  j["reason"] = row.reason;
  j["target"] = row.target;
  j["requested"] = row.requested;
  j["requested_type"] = optional_text(row.requested_type);
  j["observed"] = optional_text(row.observed);
  j["observed_present"] = row.observed_present;
  j["observed_type"] = optional_text(row.observed_type);
  j["access_denied"] = row.access_denied;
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
    default:
      if (stored.data.empty()) return RegistryValue(nullptr);
      return RegistryValue(stored.data);
  }
}

namespace {

WriteOutcome verified_write(RootKey hive, const std::string& path, const std::string& name,
                            const RegistryValue& value, std::uint32_t reg_type, std::uint32_t access_flags) {
  WriteOutcome o = make_outcome(hive, path, name, value, reg_type);
  try {
    // 1. Normalise; a value that does not fit the type is never written.
    const NormalizedValue n = normalize_registry_value(value, reg_type);
    if (!n.ok) return finish(o, REJECTED, CODE_BAD_REQUEST, "refused before writing: " + n.problem);
    const auto data = encode(n.value, reg_type);
    if (!data) {
      return finish(o, REJECTED, CODE_WRITE_FAILED,
                    "write failed: " + reg_type_name(reg_type) + " data must be bytes or none, got " +
                        n.value.kind_name());
    }

    auto& registry = platform::registry();
    auto access_denied = [&] {
      std::string reason = "access denied writing " + o.target();
      if (!is_admin()) reason += " (Tavrin is not running elevated)";
      return finish(o, REJECTED, CODE_ACCESS_DENIED, std::move(reason));
    };

    // 2. Create or open the key for writing, set the value, close the key.
    {
      auto created =
          registry.create_key(hive, path, reg::option_non_volatile, reg::key_set_value | access_flags);
      if (!created.ok()) {
        if (created.error == err::access_denied) return access_denied();
        return finish(o, REJECTED, CODE_WRITE_FAILED, "write failed: " + winerror_text(created.error));
      }
      const WinError set = registry.set_value(created.value.key, name, reg_type, *data);
      (void)created.value.key.close();  // done with the key; a failed close leaves nothing to undo
      if (set == err::access_denied) return access_denied();
      if (set != err::success)
        return finish(o, REJECTED, CODE_WRITE_FAILED, "write failed: " + winerror_text(set));
    }

    // 3. Reopen through a fresh handle, in the same view.
    auto opened = registry.open_key(hive, path, reg::key_query_value | access_flags);
    if (!opened.ok()) {
      if (err::not_found(opened.error)) {
        return finish(o, REJECTED, CODE_KEY_ABSENT,
                      "the write reported success but the key does not exist on read-back");
      }
      if (opened.error == err::access_denied) {
        return finish(o, UNVERIFIABLE, CODE_READBACK_DENIED,
                      "written, but the key cannot be opened for reading: " + winerror_text(opened.error));
      }
      return finish(o, UNVERIFIABLE, CODE_READBACK_FAILED,
                    "written, but the key could not be reopened: " + winerror_text(opened.error));
    }

    // 4. Read the value back; the key closes whatever happened.
    auto read = registry.query_value(opened.value, name);
    (void)opened.value.close();  // done with the key; a failed close leaves nothing to undo
    if (!read.ok()) {
      if (err::not_found(read.error)) {
        return finish(o, REJECTED, CODE_VALUE_ABSENT,
                      "the write reported success but the value is absent on read-back");
      }
      if (read.error == err::access_denied) {
        return finish(o, UNVERIFIABLE, CODE_READBACK_DENIED,
                      "written, but the value cannot be read back: " + winerror_text(read.error));
      }
      return finish(o, UNVERIFIABLE, CODE_READBACK_FAILED,
                    "written, but the value could not be read back: " + winerror_text(read.error));
    }
    o.observed = decode_registry_value(read.value);
    o.observed_type = read.value.type;

    // 5. The type must be exactly the one requested.
    if (read.value.type != reg_type) {
      return finish(o, REJECTED, CODE_TYPE_MISMATCH,
                    "wrote " + reg_type_name(reg_type) + " but read back " + reg_type_name(read.value.type) +
                        " " + render_value(o.observed));
    }
    // 6. Then the value. Types that read back as bytes are compared on the exact data,
    // so a REG_LINK text or a REG_DWORD_BIG_ENDIAN number that landed is not taken for
    // a mismatch, and empty bytes are not taken for "none".
    const bool equal =
        read_as_bytes(reg_type) ? (read.value.data == *data) : registry_values_equal(n.value, o.observed);
    if (!equal) {
      return finish(o, REJECTED, CODE_VALUE_MISMATCH,
                    "wrote " + render_value(n.value) + " but read back " + render_value(o.observed));
    }
    // 7.
    return finish(o, APPLIED, CODE_OK, "verified by read-back");
  } catch (const std::exception& e) {
    // Nothing here should throw; if something does, it proves nothing about the write.
    o.observed = MISSING;
    o.observed_type.reset();
    return finish(o, UNVERIFIABLE, CODE_READBACK_FAILED,
                  std::string("written, but the value could not be read back: ") + e.what());
  }
}

}  // namespace

WriteOutcome set_registry_verified(RootKey hive, const std::string& path, const std::string& name,
                                   const RegistryValue& value, std::uint32_t reg_type,
                                   std::uint32_t access_flags) {
  WriteOutcome o = verified_write(hive, path, name, value, reg_type, access_flags);
  if (!o.applied()) {
    log_hook::emit(log_hook::Level::warning, "base",
                   "Registry write " + o.state + " (" + o.code + "): " + o.target());
  }
  return o;
}

bool set_registry(RootKey hive, const std::string& path, const std::string& name, const RegistryValue& value,
                  std::uint32_t reg_type) {
  std::string problem;
  try {
    const NormalizedValue n = normalize_registry_value(value, reg_type);
    const auto data = n.ok ? encode(n.value, reg_type) : std::nullopt;
    if (!n.ok) {
      problem = n.problem;
    } else if (!data) {
      problem = reg_type_name(reg_type) + " data must be bytes or none";
    } else {
      auto& registry = platform::registry();
      auto created = registry.create_key(hive, path, reg::option_non_volatile, reg::key_set_value);
      if (!created.ok()) {
        problem = winerror_text(created.error);
      } else {
        const WinError set = registry.set_value(created.value.key, name, reg_type, *data);
        (void)created.value.key.close();  // done with the key; a failed close leaves nothing to undo
        if (set == err::success) return true;
        problem = winerror_text(set);
      }
    }
  } catch (const std::exception& e) {
    problem = e.what();
  }
  log_hook::emit(log_hook::Level::error, "base",
                 "Registry write failed " + path + "\\" + name + ": " + problem);
  return false;
}

RegistryValue get_registry(RootKey hive, const std::string& path, const std::string& name,
                           const RegistryValue& fallback) {
  try {
    auto& registry = platform::registry();
    auto opened = registry.open_key(hive, path, reg::key_read);
    if (!opened.ok()) return fallback;
    auto read = registry.query_value(opened.value, name);
    if (!read.ok()) return fallback;
    return decode_registry_value(read.value);
  } catch (...) {
    return fallback;
  }
}

RegistryRead read_registry_tristate(RootKey hive, const std::string& path, const std::string& name,
                                    std::uint32_t access_flags) {
  RegistryRead r;
  try {
    auto& registry = platform::registry();
    auto opened = registry.open_key(hive, path, reg::key_query_value | access_flags);
    if (!opened.ok()) {
      r.state = err::not_found(opened.error) ? READ_ABSENT : READ_UNREADABLE;
      return r;
    }
    auto read = registry.query_value(opened.value, name);
    (void)opened.value.close();  // done with the key; a failed close leaves nothing to undo
    if (!read.ok()) {
      r.state = err::not_found(read.error) ? READ_ABSENT : READ_UNREADABLE;
      return r;
    }
    r.state = READ_VALUE;
    r.value = decode_registry_value(read.value);
    r.type = read.value.type;
  } catch (...) {
    r = RegistryRead{};
    r.state = READ_UNREADABLE;
  }
  return r;
}

WriteSummary summarize_writes(const std::vector<WriteItem>& results, const std::string& action) {
  WriteSummary s;
  for (const auto& item : results) {
    if (const auto* o = std::get_if<WriteOutcome>(&item)) {
      if (o->applied()) {
        s.applied_items.push_back(o->as_dict());
      } else if (o->rejected()) {
        s.rejected_items.push_back(o->as_dict());
      } else {
        s.unverifiable_items.push_back(o->as_dict());
      }
    } else {
      s.unverifiable_items.push_back(foreign_row(std::get<RegistryValue>(item)));
    }
  }
  s.applied = static_cast<int>(s.applied_items.size());
  s.rejected = static_cast<int>(s.rejected_items.size());
  s.unverifiable = static_cast<int>(s.unverifiable_items.size());
  s.total = s.applied + s.rejected + s.unverifiable;
  for (const auto& row : s.rejected_items) s.needs_elevation = s.needs_elevation || row.access_denied;

  std::string message;
  if (s.total == 0) {
    message = "nothing was attempted";
  } else {
    message = std::to_string(s.applied) + " applied";
    if (s.rejected) message += ", " + std::to_string(s.rejected) + " rejected";
    if (s.unverifiable) message += ", " + std::to_string(s.unverifiable) + " unverifiable";
  }
  if (!action.empty()) message = action + ": " + message;
  if (s.needs_elevation) {
    message += " \u2014 the OS refused at least one write; this needs Tavrin running as administrator";
  }
  s.message = std::move(message);
  s.ok = s.total > 0 && s.rejected == 0 && s.unverifiable == 0;
  return s;
}

WriteSummary summarize_writes(const std::vector<WriteOutcome>& results, const std::string& action) {
  return summarize_writes(std::vector<WriteItem>(results.begin(), results.end()), action);
}

void to_json(Json& j, const WriteSummary& s) {
  auto rows = [](const std::vector<WriteRow>& v) {
    Json a = Json::array();
    for (const auto& r : v) a.push_back(r);
    return a;
  };
  j = Json::object();
  j["ok"] = s.ok;
  j["total"] = s.total;
  j["applied"] = s.applied;
  j["rejected"] = s.rejected;
  j["unverifiable"] = s.unverifiable;
  j["applied_items"] = rows(s.applied_items);
  j["rejected_items"] = rows(s.rejected_items);
  j["unverifiable_items"] = rows(s.unverifiable_items);
  j["needs_elevation"] = s.needs_elevation;
  j["message"] = s.message;
}

}  // namespace tavrin::core

// The optimization-module contract and the optimize lock.
//
// Every optimization module (os, cpu, gpu, network, power, ...) is a Module: a display
// name, a description and an icon for the dashboard, its current status, and an apply
// and a restore that report a StepReport. OPTIMIZE_LOCK is held while an optimization
// runs; it is only ever try-acquired, so a job that finds it held does not run.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/action_results.h"
#include "core/lock_order.h"
#include "tavrin/platform/registry.h"

namespace tavrin::core {

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module();

  virtual std::string name() const;         // display name
  virtual std::string description() const;  // one line for the dashboard
  virtual std::string icon() const;         // icon reference for the dashboard

  // A JSON record of the module's current state for the dashboard.
  virtual Json status();
  // `settings` is the posted body (as a rule an object of option flags), null when none.
  virtual StepReport apply(const Json& settings);
  // `settings` null undoes all recorded changes; modules that journal their changes
  // accept {"_operation": "<id>"} to undo only that change operation's changes.
  virtual StepReport restore(const Json& settings);
};

// A process-wide lock that can only be tried, never waited for: level 1 of the
// global lock order. Not re-entrant: a second try from the thread that holds it
// fails like any other (a defined "busy", where a std::mutex would be undefined).
// Acquisitions are reported to the lock-order checker.
class TryOnlyLock {
 public:
  explicit constexpr TryOnlyLock(const char* name, LockRank rank = LockRank::optimize)
      : name_(name), rank_(rank) {}
  TryOnlyLock(const TryOnlyLock&) = delete;
  TryOnlyLock& operator=(const TryOnlyLock&) = delete;

  bool try_lock() noexcept;
  void unlock() noexcept;
  bool held() const noexcept;
  const char* name() const noexcept { return name_; }

 private:
  std::atomic<bool> held_{false};
  const char* name_;
  LockRank rank_;
};

// Tries the lock on construction and releases it, when taken, on every path out.
class [[nodiscard]] TryLockGuard {
 public:
  explicit TryLockGuard(TryOnlyLock& lock) noexcept;
  TryLockGuard(TryLockGuard&& other) noexcept;
  TryLockGuard(const TryLockGuard&) = delete;
  TryLockGuard& operator=(const TryLockGuard&) = delete;
  TryLockGuard& operator=(TryLockGuard&&) = delete;
  ~TryLockGuard();

  bool owns_lock() const noexcept { return lock_ != nullptr; }

 private:
  TryOnlyLock* lock_;
};

// Held while an optimization is in progress; level 1, the outermost, of the global order.
extern TryOnlyLock OPTIMIZE_LOCK;

// What a job answers when it finds OPTIMIZE_LOCK held.
inline constexpr const char* kOptimizationBusy =
    "Another optimization is already running. Please wait for it to finish.";

// ---- Registry values ---------------------------------------------------------

// The marker for "no value at all": distinct from a null (a legitimate REG_NONE
// payload) and from 0 or empty text (real values), and never equal to anything under
// the strict comparison, itself included.
struct Missing {};
inline constexpr Missing MISSING{};

class RegistryValue;
using RegistryBytes = std::vector<std::uint8_t>;
using RegistryList = std::vector<RegistryValue>;

// A registry value as the system's code handles it: no value at all, none (null),
// a boolean (counts as the integer 0 or 1), an integer, text, bytes or a list.
// Writes accept the kind each type needs; reads give an integer for REG_DWORD and
// REG_QWORD, text for REG_SZ and REG_EXPAND_SZ, a list of texts for REG_MULTI_SZ and
// bytes (or none when empty) for every other type.
class RegistryValue {
 public:
  using Storage = std::variant<Missing, std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string,
                               RegistryBytes, RegistryList>;

  RegistryValue() = default;  // MISSING
  RegistryValue(Missing) {}
  RegistryValue(std::nullptr_t) : v_(nullptr) {}
  RegistryValue(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) RegistryValue(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  RegistryValue(const char* s) : v_(std::string(s)) {}
  RegistryValue(std::string s) : v_(std::move(s)) {}
  RegistryValue(RegistryBytes b) : v_(std::move(b)) {}
  RegistryValue(RegistryList l) : v_(std::move(l)) {}
  RegistryValue(const std::vector<std::string>& texts);

  bool is_missing() const { return std::holds_alternative<Missing>(v_); }
  bool is_none() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  // An integer proper; booleans are not.
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_);
  }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_bytes() const { return std::holds_alternative<RegistryBytes>(v_); }
  bool is_list() const { return std::holds_alternative<RegistryList>(v_); }

  const Storage& storage() const { return v_; }
  const std::string& text() const { return std::get<std::string>(v_); }
  const RegistryBytes& bytes() const { return std::get<RegistryBytes>(v_); }
  const RegistryList& list() const { return std::get<RegistryList>(v_); }

  // The name of the value's kind in messages: "no value", "none", "a boolean",
  // "a whole number", "a text", "bytes", "a list".
  const char* kind_name() const;

 private:
  Storage v_;
};

// The strict comparison: MISSING equals nothing; none only none; text only equal
// text; bytes only equal bytes; lists pairwise under this rule; integers (a boolean
// counts as 0 or 1) only equal integers. So REG_DWORD 1 never equals REG_SZ "1".
bool registry_values_equal(const RegistryValue& expected, const RegistryValue& observed);

// A printable rendering for reasons and logs (integers in decimal, texts in single
// quotes, MISSING as "<no value>"), cut to 120 characters: a longer rendering keeps
// its first 117 followed by "...".
std::string render_value(const RegistryValue& v);

// "REG_DWORD" ... for types 0-11, "REG_TYPE(<n>)" for any other number, "none" for
// no type.
std::string reg_type_name(std::optional<std::uint32_t> type);

// The value in the form the type stores, or the problem that refuses it before
// anything is written ("REG_DWORD needs a whole number, got a text"). Only the
// registry's own normalisations happen: a boolean becomes 0 or 1 for the integer
// types, a list of texts stays a list; nothing is converted across kinds.
struct NormalizedValue {
  bool ok = false;
  RegistryValue value;
  std::string problem;
};
NormalizedValue normalize_registry_value(const RegistryValue& value, std::uint32_t reg_type);

// ---- Elevation ---------------------------------------------------------------

// Whether the process runs with administrator rights (IsUserAnAdmin); false when
// the question cannot be answered.
bool is_admin();

struct AdminCheck {
  bool ok = false;
  std::string message;  // empty when ok
};
// (true, "") when elevated, else the sentence that tells the user how to elevate.
AdminCheck require_admin(const std::string& action = "This change");

// Clears the read-only attribute of the file at `path` (a Windows path) when it
// exists, so an elevated write can replace it (some tools leave the hosts file and
// other system files read-only). Never fails: every error is ignored.
void clear_readonly(const std::string& path) noexcept;

// ---- Verified registry writes ---------------------------------------------------

using platform::RootKey;

// "HKLM", "HKCU", "HKCR", "HKU", "HKCC"; any other hive "hive:<handle value>".
std::string hive_name(RootKey hive);

inline constexpr const char* APPLIED = "applied";
inline constexpr const char* REJECTED = "rejected";
inline constexpr const char* UNVERIFIABLE = "unverifiable";

inline constexpr const char* CODE_OK = "ok";
inline constexpr const char* CODE_ACCESS_DENIED = "access_denied";
inline constexpr const char* CODE_WRITE_FAILED = "write_failed";
inline constexpr const char* CODE_BAD_REQUEST = "bad_request";
inline constexpr const char* CODE_KEY_ABSENT = "key_absent";
inline constexpr const char* CODE_VALUE_ABSENT = "value_absent";
inline constexpr const char* CODE_VALUE_MISMATCH = "value_mismatch";
inline constexpr const char* CODE_TYPE_MISMATCH = "type_mismatch";
inline constexpr const char* CODE_READBACK_DENIED = "readback_access_denied";
inline constexpr const char* CODE_READBACK_FAILED = "readback_failed";

// One row of a write summary or an API result.
struct WriteRow {
  std::string state;
  std::string code;
  std::string reason;
  std::string target;
  std::string requested;                      // rendering, cut
  std::optional<std::string> requested_type;  // type name
  std::optional<std::string> observed;        // rendering; nullopt when nothing was read
  bool observed_present = false;
  std::optional<std::string> observed_type;
  bool access_denied = false;
};

void to_json(Json& j, const WriteRow& row);

// The result of one verified write: applied, rejected or unverifiable, with the
// code, the reason and what was really read back. It has no truth value: all three
// states would test true, so test applied() or state.
struct WriteOutcome {
  std::string state;
  std::string code;
  std::string reason;
  RootKey hive = RootKey::local_machine;
  std::string path;
  std::string name;
  RegistryValue requested;
  std::uint32_t requested_type = platform::reg::type_dword;
  RegistryValue observed;  // MISSING when nothing was read
  std::optional<std::uint32_t> observed_type;

  explicit operator bool() const = delete;  // test applied() or state

  bool applied() const { return state == APPLIED; }
  bool rejected() const { return state == REJECTED; }
  bool unverifiable() const { return state == UNVERIFIABLE; }
  // Nothing was changed and the remedy is elevation, not another value.
  bool access_denied() const { return code == CODE_ACCESS_DENIED; }
  bool observed_present() const { return !observed.is_missing(); }
  // "<hive name>\<path>\<name>"
  std::string target() const;
  // "[OK]", "[FAILED]" or "[UNVERIFIED]".
  std::string tag() const;
  // The step line: "<tag> <target>", or "<tag> <target>: <reason>" when not applied.
  std::string describe() const;
  WriteRow as_dict() const;
  // "<WriteOutcome <state> <code> <target> requested=<r> observed=<o>>" for logs.
  std::string repr() const;
};

// Writes `value` with `reg_type`, reopens the key through a fresh handle, reads the
// value back and compares type and value strictly. `access_flags` (e.g.
// KEY_WOW64_64KEY) apply to the write and the read-back alike. Never throws.
WriteOutcome set_registry_verified(RootKey hive, const std::string& path, const std::string& name,
                                   const RegistryValue& value,
                                   std::uint32_t reg_type = platform::reg::type_dword,
                                   std::uint32_t access_flags = 0);

// Older, unverified write: creates or opens the key, sets the value and answers
// true; on any failure logs "Registry write failed <path>\\<name>: <error>" and
// answers false. Nothing is read back; use set_registry_verified where proof matters.
bool set_registry(RootKey hive, const std::string& path, const std::string& name, const RegistryValue& value,
                  std::uint32_t reg_type = platform::reg::type_dword);

// Older read: the value, or `fallback` on any failure, so absent and unreadable look
// the same. Callers that must tell them apart use read_registry_tristate.
RegistryValue get_registry(RootKey hive, const std::string& path, const std::string& name,
                           const RegistryValue& fallback = nullptr);

inline constexpr const char* READ_VALUE = "value";
inline constexpr const char* READ_ABSENT = "absent";
inline constexpr const char* READ_UNREADABLE = "unreadable";

// A registry read that never takes "unreadable" for "absent".
struct RegistryRead {
  std::string state;                  // READ_VALUE, READ_ABSENT or READ_UNREADABLE
  RegistryValue value;                // MISSING unless state is READ_VALUE
  std::optional<std::uint32_t> type;  // the stored type when READ_VALUE
};

// Opens the key with KEY_QUERY_VALUE plus `access_flags` and queries the value.
// Not found (key or value) is "absent"; any other failure "unreadable". Never throws.
RegistryRead read_registry_tristate(RootKey hive, const std::string& path, const std::string& name,
                                    std::uint32_t access_flags = 0);

// The stored data as the system's code sees it: REG_DWORD/REG_QWORD their integer
// (0 when empty), REG_SZ/REG_EXPAND_SZ the text up to the first NUL, REG_MULTI_SZ
// the list of texts, any other type its bytes, or none when empty.
RegistryValue decode_registry_value(const platform::RegValue& stored);

struct WriteSummary {
  bool ok = false;  // at least one write and every write applied
  int total = 0;
  int applied = 0;
  int rejected = 0;
  int unverifiable = 0;
  std::vector<WriteRow> applied_items;
  std::vector<WriteRow> rejected_items;
  std::vector<WriteRow> unverifiable_items;
  bool needs_elevation = false;  // some rejected write was refused for want of rights
  std::string message;
};

void to_json(Json& j, const WriteSummary& s);

// An element handed to summarize_writes: an outcome, or something else that a
// caller collected, which is never evidence of success.
using WriteItem = std::variant<WriteOutcome, RegistryValue>;

WriteSummary summarize_writes(const std::vector<WriteItem>& results, const std::string& action = "");
WriteSummary summarize_writes(const std::vector<WriteOutcome>& results, const std::string& action = "");

}  // namespace tavrin::core

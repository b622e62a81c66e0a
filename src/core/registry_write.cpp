/*
 * Writes registry values and reports what can be proved about each write. The verified path
 * normalises and encodes the value, writes it, reopens the key with a new handle, reads the value
 * back and compares first the type, then the data. Its WriteOutcome can become a WriteRow, be
 * counted by summarize_writes and be turned into JSON. set_registry skips the read-back and
 * answers a boolean. On failure get_registry answers the fallback, while read_registry_tristate
 * separates absent from unreadable.
 */
#include "core/registry_write.h"

#include <nlohmann/json.hpp>

#include "core/elevation.h"
#include "core/log_hook.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::core {

// ---- Verified registry writes ---------------------------------------------------

namespace {

namespace reg = platform::reg;
namespace err = platform::err;
using platform::WinError;

// The system's text for an error code, as the write and read-back reasons quote it.
std::string winerror_text(WinError e) {
  // Stays null for a code without a text below, and the result is then the number alone, such as
  // "[WinError 32]".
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

// Fills in the request only. The value is kept as the caller gave it, before normalising, so
// reports show true where the data written was 1.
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

// Changes the outcome in place and returns the same object, so callers can end with one return
// statement. Observed data already stored in it is kept.
WriteOutcome& finish(WriteOutcome& o, WriteState state, WriteCode code, std::string reason) {
  o.state = state;
  o.code = code;
  o.reason = std::move(reason);
  return o;
}

// Gives a list entry that is not a WriteOutcome a row of its own, so that it is counted as
// unverifiable instead of being dropped from the totals.
WriteRow foreign_row(const RegistryValue& v) {
  WriteRow row;
  row.state = WriteState::unverifiable;
  row.code = WriteCode::readback_failed;
  row.target = "?";
  row.reason = std::string("not a WriteOutcome: ") + v.kind_name();
  row.requested = render_value(v);
  return row;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

std::string_view to_string(WriteState state) {
  switch (state) {
    case WriteState::applied:
      return "applied";
    case WriteState::rejected:
      return "rejected";
    case WriteState::unverifiable:
      return "unverifiable";
  }
  // Reached only by a number outside the enum. It reads as unverifiable, the state that claims
  // neither success nor refusal.
  return "unverifiable";
}

std::string_view to_string(WriteCode code) {
  switch (code) {
    case WriteCode::ok:
      return "ok";
    case WriteCode::access_denied:
      return "access_denied";
    case WriteCode::write_failed:
      return "write_failed";
    case WriteCode::bad_request:
      return "bad_request";
    case WriteCode::key_absent:
      return "key_absent";
    case WriteCode::value_absent:
      return "value_absent";
    case WriteCode::value_mismatch:
      return "value_mismatch";
    case WriteCode::type_mismatch:
      return "type_mismatch";
    case WriteCode::readback_access_denied:
      return "readback_access_denied";
    case WriteCode::readback_failed:
      return "readback_failed";
  }
  return "readback_failed";
}

// Maps the write states to the general outcomes behind tags and descriptions. A rejected write
// counts as failed, and an unverifiable one stays separate from both success and failure.
Outcome outcome_of(WriteState state) {
  switch (state) {
    case WriteState::applied:
      return Outcome::applied;
    case WriteState::rejected:
      return Outcome::failed;
    case WriteState::unverifiable:
      return Outcome::unverified;
  }
  return Outcome::unverified;
}

// For example HKCU\Software\Example\Mode. With an empty name, the key's default value, the text
// ends in a backslash.
std::string WriteOutcome::target() const { return hive_name(hive) + "\\" + path + "\\" + name; }

std::string WriteOutcome::tag() const { return std::string(tag_of(outcome_of(state))); }

// The reason is added only when the write was not applied; success needs no explanation.
std::string WriteOutcome::describe() const {
  if (applied()) return tagged(outcome_of(state), target());
  return tagged(outcome_of(state), target() + ": " + reason);
}

WriteRow WriteOutcome::as_dict() const {
  WriteRow row;
  row.state = state;
  row.code = code;
  row.reason = reason;
  row.target = target();
  row.requested = render_value(requested);
  row.requested_type = reg_type_name(requested_type);
  // Set only when something was read back, so the row can tell "nothing observed" from an observed
  // value that renders as None.
  if (observed_present()) row.observed = render_value(observed);
  row.observed_present = observed_present();
  if (observed_type) row.observed_type = reg_type_name(observed_type);
  row.access_denied = access_denied();
  return row;
}

std::string WriteOutcome::repr() const {
  return "<WriteOutcome " + std::string(to_string(state)) + " " + std::string(to_string(code)) + " " +
         target() + " requested=" + render_value(requested) + " observed=" + render_value(observed) + ">";
}

// The optional fields are written as null when unset, so every row has the same keys.
void to_json(Json& j, const WriteRow& row) {
  j = Json::object();
  j["state"] = to_string(row.state);
  j["code"] = to_string(row.code);
  j["reason"] = row.reason;
  j["target"] = row.target;
  j["requested"] = row.requested;
  j["requested_type"] = optional_text(row.requested_type);
  j["observed"] = optional_text(row.observed);
  j["observed_present"] = row.observed_present;
  j["observed_type"] = optional_text(row.observed_type);
  j["access_denied"] = row.access_denied;
}

namespace {

// The state follows from what the evidence shows. Rejected means the request was refused, a write
// call failed, or the read-back contradicts the write. Unverifiable means the calls reported
// success but the read-back failed for a reason that says nothing about the value, or an exception
// broke in.
WriteOutcome verified_write(RootKey hive, const std::string& path, const std::string& name,
                            const RegistryValue& value, std::uint32_t reg_type, std::uint32_t access_flags) {
  WriteOutcome o = make_outcome(hive, path, name, value, reg_type);
  try {
    // 1. Normalise; a value that does not fit the type is never written.
    const NormalizedValue n = normalize_registry_value(value, reg_type);
    // The registry has not been touched yet, so a refusal here does not even create the key.
    if (!n.ok)
      return finish(o, WriteState::rejected, WriteCode::bad_request, "refused before writing: " + n.problem);
    const auto data = encode_registry_value(n.value, reg_type);
    // Reached when normalising has no rule for the type and the value is neither bytes nor none:
    // the text "a" for type 20 is accepted above but has no data form.
    if (!data) {
      return finish(o, WriteState::rejected, WriteCode::write_failed,
                    "write failed: " + reg_type_name(reg_type) + " data must be bytes or none, got " +
                        n.value.kind_name());
    }

    auto& registry = platform::registry();
    // Shared by the create and the set step, since either can be refused. The elevation hint is
    // added only when the process is not elevated, where it can explain the refusal.
    auto access_denied = [&] {
      std::string reason = "access denied writing " + o.target();
      if (!is_admin()) reason += " (Tavrin is not running elevated)";
      return finish(o, WriteState::rejected, WriteCode::access_denied, std::move(reason));
    };

    // 2. Create or open the key for writing, set the value, close the key.
    {
      // Missing keys are created, so a set that fails afterwards can leave a new key without the
      // value. Only the right to set values is requested, plus the caller's flags.
      auto created =
          registry.create_key(hive, path, reg::option_non_volatile, reg::key_set_value | access_flags);
      if (!created.ok()) {
        if (created.error == err::access_denied) return access_denied();
        return finish(o, WriteState::rejected, WriteCode::write_failed,
                      "write failed: " + winerror_text(created.error));
      }
      // The result is held until the key is closed, so the handle is closed on the failing paths
      // as well.
      const WinError set = registry.set_value(created.value.key, name, reg_type, *data);
      (void)created.value.key.close();  // done with the key; a failed close leaves nothing to undo
      if (set == err::access_denied) return access_denied();
      if (set != err::success)
        return finish(o, WriteState::rejected, WriteCode::write_failed,
                      "write failed: " + winerror_text(set));
    }

    // 3. Reopen through a fresh handle, in the same view.
    auto opened = registry.open_key(hive, path, reg::key_query_value | access_flags);
    if (!opened.ok()) {
      // An absent key contradicts the reported success, so the write is rejected. The errors below
      // only say that nobody could look, which leaves it unverifiable.
      if (err::not_found(opened.error)) {
        return finish(o, WriteState::rejected, WriteCode::key_absent,
                      "the write reported success but the key does not exist on read-back");
      }
      if (opened.error == err::access_denied) {
        return finish(o, WriteState::unverifiable, WriteCode::readback_access_denied,
                      "written, but the key cannot be opened for reading: " + winerror_text(opened.error));
      }
      return finish(o, WriteState::unverifiable, WriteCode::readback_failed,
                    "written, but the key could not be reopened: " + winerror_text(opened.error));
    }

    // 4. Read the value back; the key closes whatever happened.
    auto read = registry.query_value(opened.value, name);
    (void)opened.value.close();  // done with the key; a failed close leaves nothing to undo
    if (!read.ok()) {
      // The same split as for the key: absence is evidence against the write, any other error is
      // not evidence at all.
      if (err::not_found(read.error)) {
        return finish(o, WriteState::rejected, WriteCode::value_absent,
                      "the write reported success but the value is absent on read-back");
      }
      if (read.error == err::access_denied) {
        return finish(o, WriteState::unverifiable, WriteCode::readback_access_denied,
                      "written, but the value cannot be read back: " + winerror_text(read.error));
      }
      return finish(o, WriteState::unverifiable, WriteCode::readback_failed,
                    "written, but the value could not be read back: " + winerror_text(read.error));
    }
    // Stored before the comparisons, so a type or value mismatch reports what was really found.
    o.observed = decode_registry_value(read.value);
    o.observed_type = read.value.type;

    // 5. The type must be exactly the one requested.
    if (read.value.type != reg_type) {
      return finish(o, WriteState::rejected, WriteCode::type_mismatch,
                    "wrote " + reg_type_name(reg_type) + " but read back " + reg_type_name(read.value.type) +
                        " " + render_value(o.observed));
    }
    // 6. Then the value. Types that read back as bytes are compared on the exact data,
    // so a REG_LINK text or a REG_DWORD_BIG_ENDIAN number that landed is not taken for
    // a mismatch, and empty bytes are not taken for "none".
    const bool equal =
        read_as_bytes(reg_type) ? (read.value.data == *data) : registry_values_equal(n.value, o.observed);
    // Traced for true as REG_DWORD: it normalises to 1, is stored as 01 00 00 00, decodes to 1 and
    // matches. For a REG_BINARY of zero bytes the observed value decodes to none, yet the two
    // empty data arrays match.
    if (!equal) {
      return finish(o, WriteState::rejected, WriteCode::value_mismatch,
                    "wrote " + render_value(n.value) + " but read back " + render_value(o.observed));
    }
    // 7.
    return finish(o, WriteState::applied, WriteCode::ok, "verified by read-back");
  } catch (const std::exception& e) {
    // Nothing here should throw; if something does, it proves nothing about the write.
    o.observed = MISSING;
    // Cleared together with the value, so the outcome does not report a type without the value it
    // belonged to.
    o.observed_type.reset();
    return finish(o, WriteState::unverifiable, WriteCode::readback_failed,
                  std::string("written, but the value could not be read back: ") + e.what());
  }
}

}  // namespace

// Adds one warning for any outcome other than applied. The log line carries state, code and target
// but not the value or the reason; those are in the returned outcome.
WriteOutcome set_registry_verified(RootKey hive, const std::string& path, const std::string& name,
                                   const RegistryValue& value, std::uint32_t reg_type,
                                   std::uint32_t access_flags) {
  WriteOutcome o = verified_write(hive, path, name, value, reg_type, access_flags);
  if (!o.applied()) {
    log_hook::emit(log_hook::Level::warning, "base",
                   "Registry write " + std::string(to_string(o.state)) + " (" +
                       std::string(to_string(o.code)) + "): " + o.target());
  }
  return o;
}

// True means that the set call reported success; nothing is read back. Every other path,
// exceptions included, ends in one error log line and false. The key is opened without view flags,
// so a caller that needs a certain view uses set_registry_verified.
bool set_registry(RootKey hive, const std::string& path, const std::string& name, const RegistryValue& value,
                  std::uint32_t reg_type) {
  std::string problem;
  try {
    const NormalizedValue n = normalize_registry_value(value, reg_type);
    // Encoding runs only on a normalised value, because it would throw on a kind that does not fit
    // the type.
    const auto data = n.ok ? encode_registry_value(n.value, reg_type) : std::nullopt;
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
        // Returns past the log call at the end, which is reached only with a problem to report.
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

// A missing key, a missing value, a refused read and an exception all give the fallback, so the
// caller cannot tell them apart. Use read_registry_tristate where that difference matters. The
// stored type is not checked either: the result has whatever kind the data decodes to.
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

std::string_view to_string(ReadState state) {
  switch (state) {
    case ReadState::value:
      return "value";
    case ReadState::absent:
      return "absent";
    case ReadState::unreadable:
      return "unreadable";
  }
  return "unreadable";
}

void to_json(Json& j, const ReadState& state) { j = to_string(state); }

// The flags are added to the query right, so a value written with certain view flags has to be
// read with the same ones.
RegistryRead read_registry_tristate(RootKey hive, const std::string& path, const std::string& name,
                                    std::uint32_t access_flags) {
  RegistryRead r;
  try {
    auto& registry = platform::registry();
    auto opened = registry.open_key(hive, path, reg::key_query_value | access_flags);
    if (!opened.ok()) {
      // Only a not-found error proves absence. Access denied and the rest are unreadable, so a
      // caller does not take a value it may not see for one that is unset.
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
    // Starts from an empty result, because the exception may have come after state or value had
    // been filled in.
    r = RegistryRead{};
    r.state = READ_UNREADABLE;
  }
  return r;
}

// Sorts the results into three lists, keeping their order within each, and derives the counts, the
// flags and the message from those lists.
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
  // The counts come from the list sizes and the total from the counts, so the numbers agree with
  // the rows and foreign entries are included.
  s.applied = static_cast<int>(s.applied_items.size());
  s.rejected = static_cast<int>(s.rejected_items.size());
  s.unverifiable = static_cast<int>(s.unverifiable_items.size());
  s.total = s.applied + s.rejected + s.unverifiable;
  // Only rejected rows are looked at. A write that landed but could not be read back for lack of
  // access is unverifiable and does not ask for elevation.
  for (const auto& row : s.rejected_items) s.needs_elevation = s.needs_elevation || row.access_denied;

  std::string message;
  if (s.total == 0) {
    message = "nothing was attempted";
  } else {
    // The applied count is shown even when it is 0, the other two only when they are not. With the
    // action "Privacy", 2 applied and 1 rejected, the text is "Privacy: 2 applied, 1 rejected".
    message = std::to_string(s.applied) + " applied";
    if (s.rejected) message += ", " + std::to_string(s.rejected) + " rejected";
    if (s.unverifiable) message += ", " + std::to_string(s.unverifiable) + " unverifiable";
  }
  if (!action.empty()) message = action + ": " + message;
  if (s.needs_elevation) {
    message += " \u2014 the OS refused at least one write; this needs Tavrin running as administrator";
  }
  s.message = std::move(message);
  // An empty batch is not a success: with nothing attempted, ok stays false.
  s.ok = s.total > 0 && s.rejected == 0 && s.unverifiable == 0;
  return s;
}

// Wraps each outcome as a WriteItem and uses the general form, so both overloads count and word
// alike.
WriteSummary summarize_writes(const std::vector<WriteOutcome>& results, const std::string& action) {
  return summarize_writes(std::vector<WriteItem>(results.begin(), results.end()), action);
}

void to_json(Json& j, const WriteSummary& s) {
  // Starts from an explicit array so that an empty list is written as [] and not as null. Each row
  // is converted by the WriteRow overload of to_json.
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

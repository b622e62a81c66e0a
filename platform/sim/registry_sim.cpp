// Simulated Registry: the registry of the simulated PC, kept in the sim root's
// "registry" state file so that every process on the root sees one machine.
// Handles are per process (as on Windows); each remembers the key's identity,
// so a key deleted (or deleted and created again) answers 1018 through a handle
// opened before.
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "registry_store.h"
#include "sim_context.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using regstore::json;
using regstore::KeyPath;

// These two masks decide which open fault a request meets: open_checks looks for an open_read
// fault when a read right is wanted and for an open_write fault when a write right is. A request
// with rights from both can spend a strike of each.
constexpr std::uint32_t kReadRights =
    reg::key_query_value | reg::key_enumerate_sub_keys | reg::key_notify | reg::read_control;
constexpr std::uint32_t kWriteRights = reg::key_set_value | reg::key_create_sub_key | reg::key_create_link |
                                       reg::delete_access | reg::write_dac | reg::write_owner;

// What a handle stands for. The rights are fixed when the key is opened: later calls compare
// against `granted`, so a descriptor changed afterwards does not affect handles already issued.
struct OpenKey {
  KeyPath path;
  std::uint64_t id = 0;
  std::uint32_t granted = 0;
};

// Forwards to a shared Impl, which owns the handle table. Calls that issue a handle also pass the
// shared pointer itself, because the RegKey they return is built with it as its closer.
class RegistrySim final : public Registry {
 public:
  explicit RegistrySim(std::shared_ptr<SimContext> ctx) : impl_(std::make_shared<Impl>(std::move(ctx))) {}

  Result<RegCreatedKey> create_key(KeyRef parent, const std::string& subkey, std::uint32_t options,
                                   std::uint32_t sam, const std::optional<std::string>& sddl) override {
    return impl_->create_key(impl_, parent, subkey, options, sam, sddl);
  }
  Result<RegKey> open_key(KeyRef parent, const std::string& subkey, std::uint32_t sam) override {
    return impl_->open_key(impl_, parent, subkey, sam);
  }
  Result<RegValue> query_value(KeyRef key, const std::string& name) override {
    return impl_->query_value(key, name);
  }
  WinError set_value(KeyRef key, const std::string& name, std::uint32_t type,
                     const std::vector<std::uint8_t>& data) override {
    return impl_->set_value(key, name, type, data);
  }
  WinError delete_value(KeyRef key, const std::string& name) override {
    return impl_->delete_value(key, name);
  }
  WinError delete_key(KeyRef parent, const std::string& subkey, std::uint32_t sam) override {
    return impl_->delete_key(parent, subkey, sam);
  }
  Result<std::string> enum_key(KeyRef key, std::uint32_t index) override {
    return impl_->enum_key(key, index);
  }
  Result<RegEnumValueEntry> enum_value(KeyRef key, std::uint32_t index) override {
    return impl_->enum_value(key, index);
  }
  Result<RegKeyInfo> query_info_key(KeyRef key) override { return impl_->query_info_key(key); }
  Result<std::string> get_key_security(KeyRef key) override { return impl_->get_key_security(key); }

 private:
  class Impl final : public RegKeyCloser {
   public:
    explicit Impl(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

    // Drops the table entry only; the document is not touched. Closing the same number a second
    // time finds nothing to erase and answers invalid_handle.
    WinError close_key(std::uint64_t h) noexcept override {
      std::lock_guard lock(mu_);
      return handles_.erase(h) ? err::success : err::invalid_handle;
    }

    // Tries the read-only path first and falls back to a transaction when the key must be created
    // or faults may have to be spent. The handle is issued after the transaction, so the table's
    // mutex is not held while the document is being changed.
    Result<RegCreatedKey> create_key(const std::shared_ptr<Impl>& self, KeyRef parent,
                                     const std::string& subkey, std::uint32_t options, std::uint32_t sam,
                                     const std::optional<std::string>& sddl) {
      using R = Result<RegCreatedKey>;
      // Options other than volatile are refused rather than ignored.
      if (options & ~reg::option_volatile) return R::failure(err::invalid_parameter);
      if (sddl && !regstore::valid_sddl(*sddl)) return R::failure(err::invalid_security_descr);
      regstore::Identity id = regstore::current_identity(*ctx_);
      Base base;
      if (WinError e = base_of(parent, id, base)) return R::failure(e);
      OpenKey opened;
      std::uint32_t disposition = 0;
      WinError error = err::success;
      KeyPath full = base.path;
      for (auto& s : regstore::split(subkey)) full.parts.push_back(std::move(s));
      // The view is applied to the joined path, not to the subkey alone, because SOFTWARE may come
      // from the parent. With the 32-bit flag, SOFTWARE as parent and Acme as subkey give
      // SOFTWARE\WOW6432Node\Acme.
      regstore::apply_view(full, sam);
      // A key that is there is opened, which changes nothing without faults.
      if (std::optional<WinError> read = open_read(base, full, sam, id, true, opened)) {
        // A present `read` is the final answer, and success is zero; an empty one means the
        // transaction below must decide.
        if (*read) return R::failure(*read);
        return R::success(RegCreatedKey{issue(self, std::move(opened)), reg::opened_existing_key});
      }
      regstore::with_doc_at(*ctx_, full, [&](json& doc) {
        // Repeated under the transaction, since another process can delete the parent after
        // open_read has looked.
        if (WinError e = check_base(doc, base)) {
          error = e;
          return false;
        }
        bool is_volatile = options & reg::option_volatile;
        // The nearest existing key on the way, and what is still to be created.
        KeyPath existing{full.hive, {}};
        json* node = regstore::find(doc, existing);
        size_t depth = 0;
        // For SOFTWARE\A\B where only SOFTWARE exists, the walk stops with depth 1 and `node` at
        // SOFTWARE, leaving A and B to create.
        while (depth < full.parts.size()) {
          KeyPath next = existing;
          next.parts.push_back(full.parts[depth]);
          json* n = regstore::find(doc, next);
          if (!n) break;
          existing = std::move(next);
          node = n;
          ++depth;
        }
        // Null only when the hive itself is missing, as the walk replaces `node` with found keys
        // only.
        if (!node) {
          error = err::file_not_found;
          return false;
        }
        bool changed = false;
        if (depth == full.parts.size()) {
          disposition = reg::opened_existing_key;
          // This can spend a strike and still return false: write_doc compares the fault list
          // before and after, and saves the document when it differs.
          if (WinError e = open_checks(doc, full, sam, id)) {
            error = e;
            return false;
          }
          opened = {full, (*node)["id"].get<std::uint64_t>(), granted_for(doc, full, sam, id)};
        } else {
          // Checking the nearest existing key is enough, because the keys created below it share
          // one volatile flag. A lasting key under a volatile one would be lost with its parent at
          // restart.
          if (!is_volatile && node->value("vol", false)) {
            error = err::child_must_be_volatile;
            return false;
          }
          // The right to create is needed on the nearest existing key alone; the new keys in
          // between are not checked.
          if (!(regstore::granted_access(doc, existing, id) & reg::key_create_sub_key)) {
            error = err::access_denied;
            return false;
          }
          // Looked up before the first new_child, so a struck call leaves no half-built chain of
          // keys.
          if (WinError e = fault_code(doc, full, std::nullopt,
                                      sam & kWriteRights ? RegFaultOp::open_write : RegFaultOp::open_read)) {
            error = e;
            return false;
          }
          // Intermediate keys get the same volatile flag and descriptor as the last one.
          for (; depth < full.parts.size(); ++depth)
            node = &regstore::new_child(doc, *node, full.parts[depth], is_volatile, sddl);
          disposition = reg::created_new_key;
          // The creator gets the access it asked for on the key it made.
          std::uint32_t want = regstore::map_generic(sam & ~reg::key_wow64_res);
          if (want & reg::maximum_allowed) want = reg::key_all_access;
          opened = {full, (*node)["id"].get<std::uint64_t>(), want};
          changed = true;
        }
        // Written with |= so that after_touch runs even when `changed` is already true; a
        // short-circuiting || would skip the fault. If the fault removes the key, the caller still
        // gets a handle, and its next use answers key_deleted.
        changed |= after_touch(doc, full, false);
        return changed;
      });
      if (error) return R::failure(error);
      return R::success(RegCreatedKey{issue(self, std::move(opened)), disposition});
    }

    // Without faults, open_read settles the call, a missing key included. The transaction below is
    // reached when the document holds faults or has not been seeded yet.
    Result<RegKey> open_key(const std::shared_ptr<Impl>& self, KeyRef parent, const std::string& subkey,
                            std::uint32_t sam) {
      using R = Result<RegKey>;
      regstore::Identity id = regstore::current_identity(*ctx_);
      Base base;
      if (WinError e = base_of(parent, id, base)) return R::failure(e);
      OpenKey opened;
      WinError error = err::success;
      KeyPath full = base.path;
      for (auto& s : regstore::split(subkey)) full.parts.push_back(std::move(s));
      regstore::apply_view(full, sam);
      if (std::optional<WinError> read = open_read(base, full, sam, id, false, opened)) {
        if (*read) return R::failure(*read);
        return R::success(issue(self, std::move(opened)));
      }
      regstore::with_doc_at(*ctx_, full, [&](json& doc) {
        if (WinError e = check_base(doc, base)) {
          error = e;
          return false;
        }
        json* node = regstore::find(doc, full);
        if (!node) {
          error = err::file_not_found;
          return false;
        }
        if (WinError e = open_checks(doc, full, sam, id)) {
          error = e;
          return false;
        }
        // The id must be taken before after_touch, which may remove the node.
        opened = {full, (*node)["id"].get<std::uint64_t>(), granted_for(doc, full, sam, id)};
        return after_touch(doc, full, false);
      });
      if (error) return R::failure(error);
      return R::success(issue(self, std::move(opened)));
    }

    // Reads the value through the cheap read-only path, and repeats the whole call as a
    // transaction when faults are present, because query and remove_key faults change the document
    // as they are spent.
    Result<RegValue> query_value(KeyRef key, const std::string& name) {
      using R = Result<RegValue>;
      RegValue out;
      std::optional<WinError> read =
          on_key_read(key, reg::key_query_value, [&](const json&, const json& node) {
            auto v = regstore::get_value(node, name);
            if (!v) return err::file_not_found;
            out = std::move(*v);
            return err::success;
          });
      if (read) {
        if (*read) return R::failure(*read);
        return R::success(std::move(out));
      }
      WinError error = on_key(key, reg::key_query_value, [&](json& doc, json& node, const KeyPath& p) {
        // A struck fault counts as a change even though the call fails, since its strike count
        // went down.
        if (WinError e = fault_code(doc, p, name, RegFaultOp::query)) return std::make_pair(e, true);
        auto v = regstore::get_value(node, name);
        // A missing value returns before after_touch, so it does not set off a remove_key fault.
        if (!v) return std::make_pair(err::file_not_found, false);
        // The value is moved out first: after_touch can erase the key, and `node` would then
        // dangle.
        out = std::move(*v);
        return std::make_pair(err::success, after_touch(doc, p, false));
      });
      if (error) return R::failure(error);
      return R::success(std::move(out));
    }

    WinError set_value(KeyRef key, const std::string& name, std::uint32_t type,
                       const std::vector<std::uint8_t>& data) {
      if (name.size() > 16383) return err::invalid_parameter;
      // The order matters. A set fault stops the write, then substitute alters the data and vanish
      // drops it, and arm comes last. A fault waiting for a write is therefore not yet armed when
      // its own strike is looked for: the first write arms it, the second meets it.
      return on_key(key, reg::key_set_value, [&](json& doc, json& node, const KeyPath& p) {
        if (WinError e = fault_code(doc, p, name, RegFaultOp::set)) return std::make_pair(e, true);
        RegValue v{type, data};
        // The fault may replace the type, the data or both; what it does not give stays as the
        // caller passed it.
        if (json* f = strike(doc, p, name, RegFaultOp::substitute)) {
          if (f->contains("type")) v.type = (*f)["type"].get<std::uint32_t>();
          if (f->contains("hex")) v.data = regstore::from_hex((*f)["hex"].get<std::string>());
        }
        // The caller is told the write succeeded, but the value is gone afterwards, including one
        // that stood there before.
        if (strike(doc, p, name, RegFaultOp::vanish)) {
          regstore::erase_value(node, name);
        } else {
          regstore::put_value(node, name, v);
        }
        arm(doc, p, name);
        after_touch(doc, p, true);
        return std::make_pair(err::success, true);
      });
    }

    WinError delete_value(KeyRef key, const std::string& name) {
      // Deleting shares the right and the fault kind of writing, so a `set` fault aimed at the
      // value blocks both. It does not arm waiting faults.
      return on_key(key, reg::key_set_value, [&](json& doc, json& node, const KeyPath& p) {
        if (WinError e = fault_code(doc, p, name, RegFaultOp::set)) return std::make_pair(e, true);
        if (!regstore::erase_value(node, name)) return std::make_pair(err::file_not_found, false);
        return std::make_pair(err::success, true);
      });
    }

    // Removes a key that has no subkeys. An empty subkey means the key behind the open handle
    // itself.
    WinError delete_key(KeyRef parent, const std::string& subkey, std::uint32_t sam) {
      regstore::Identity id = regstore::current_identity(*ctx_);
      Base base;
      if (WinError e = base_of(parent, id, base)) return e;
      auto parts = regstore::split(subkey);
      if (parts.empty() && base.predefined) return err::access_denied;
      WinError error = err::success;
      KeyPath full = base.path;
      for (auto& s : parts) full.parts.push_back(std::move(s));
      regstore::apply_view(full, sam);
      regstore::with_doc_at(*ctx_, full, [&](json& doc) {
        if (WinError e = check_base(doc, base)) {
          error = e;
          return false;
        }
        json* node = regstore::find(doc, full);
        if (!node) {
          error = err::file_not_found;
          return false;
        }
        // Reached when a handle was opened on a hive root and the subkey is empty: such a key has
        // no parent to be removed from.
        if (full.parts.empty()) {
          error = err::access_denied;
          return false;
        }
        if (WinError e = fault_code(doc, full, std::nullopt, RegFaultOp::open_write)) {
          error = e;
          return true;
        }
        // The right to delete is taken from the key's descriptor, not from the rights of the
        // parent handle. A key with subkeys also answers access_denied, as on Windows.
        if (!(regstore::granted_access(doc, full, id) & reg::delete_access) ||
            (node->contains("keys") && !(*node)["keys"].empty())) {
          error = err::access_denied;
          return false;
        }
        // Handles open on the key stay in the table; check_base turns them into key_deleted on
        // their next use.
        regstore::remove(doc, full);
        return true;
      });
      return error;
    }

    Result<std::string> enum_key(KeyRef key, std::uint32_t index) {
      using R = Result<std::string>;
      std::string out;
      WinError error = on_key(key, reg::key_enumerate_sub_keys, [&](json& doc, json& node, const KeyPath& p) {
        // A struck enumeration fault wins even when the index is past the end.
        if (WinError e = enum_fault(doc, p, index)) return std::make_pair(e, true);
        auto keys = node.find("keys");
        if (keys == node.end() || index >= keys->size()) return std::make_pair(err::no_more_items, false);
        // Members of a json object are reached by stepping, so a full enumeration takes quadratic
        // time. The index is a position in the present object: creating or deleting subkeys
        // between calls can shift it.
        auto it = keys->begin();
        std::advance(it, index);
        // The member's own key is the folded name; "name" holds the spelling used at creation.
        out = (*it)["name"].get<std::string>();
        return std::make_pair(err::success, false);
      });
      if (error) return R::failure(error);
      return R::success(std::move(out));
    }

    Result<RegEnumValueEntry> enum_value(KeyRef key, std::uint32_t index) {
      using R = Result<RegEnumValueEntry>;
      RegEnumValueEntry out;
      WinError error = on_key(key, reg::key_query_value, [&](json& doc, json& node, const KeyPath& p) {
        if (WinError e = enum_fault(doc, p, index)) return std::make_pair(e, true);
        auto values = node.find("values");
        if (values == node.end() || index >= values->size()) return std::make_pair(err::no_more_items, false);
        // Values are an array in the order they were first written, so deleting one moves the
        // later ones down by one index.
        const json& v = (*values)[index];
        out.name = v["n"].get<std::string>();
        out.value = {v["t"].get<std::uint32_t>(), regstore::from_hex(v["d"].get<std::string>())};
        return std::make_pair(err::success, false);
      });
      if (error) return R::failure(error);
      return R::success(std::move(out));
    }

    // Gathers counts and maximum lengths in one pass. It has no fault hook of its own, so faults
    // neither alter nor delay it.
    Result<RegKeyInfo> query_info_key(KeyRef key) {
      using R = Result<RegKeyInfo>;
      RegKeyInfo info;
      WinError error = on_key(key, reg::key_query_value, [&](json&, json& node, const KeyPath&) {
        // Name lengths are reported in UTF-16 units, while the stored names are narrow strings.
        auto units = [](const std::string& s) { return static_cast<std::uint32_t>(utf16::to_u16(s).size()); };
        if (auto keys = node.find("keys"); keys != node.end()) {
          info.subkeys = static_cast<std::uint32_t>(keys->size());
          for (const auto& k : *keys) info.max_subkey_len = std::max(info.max_subkey_len, units(k["name"]));
        }
        if (auto values = node.find("values"); values != node.end()) {
          info.values = static_cast<std::uint32_t>(values->size());
          for (const auto& v : *values) {
            info.max_value_name_len = std::max(info.max_value_name_len, units(v["n"]));
            // Data is stored as two hex digits per byte: "0a0b0c" has 6 characters and counts as 3
            // bytes.
            info.max_value_len = std::max(info.max_value_len,
                                          static_cast<std::uint32_t>(v["d"].get<std::string>().size() / 2));
          }
        }
        return std::make_pair(err::success, false);
      });
      if (error) return R::failure(error);
      return R::success(info);
    }

    Result<std::string> get_key_security(KeyRef key) {
      using R = Result<std::string>;
      std::string out;
      WinError error = on_key(key, reg::read_control, [&](json& doc, json&, const KeyPath& p) {
        out = regstore::effective_sddl(doc, p);
        return std::make_pair(err::success, false);
      });
      if (error) return R::failure(error);
      return R::success(std::move(out));
    }

   private:
    // Where a call starts: a predefined key (full access, as the predefined
    // handles are opened with MAXIMUM_ALLOWED) or an open handle.
    struct Base {
      KeyPath path;
      // Stays 0 for a predefined key, where check_base does not compare it.
      std::uint64_t id = 0;
      std::uint32_t granted = 0;
      bool predefined = false;
    };

    // Turns a key reference into a path, an id and rights without looking at the document; whether
    // the key still exists is left to check_base. HKCU follows the identity passed in, so it is
    // resolved anew on every call.
    WinError base_of(KeyRef ref, const regstore::Identity& id, Base& out) {
      if (ref.is_predefined()) {
        auto r = static_cast<std::uint32_t>(ref.handle());
        switch (static_cast<RootKey>(r)) {
          case RootKey::classes_root:
          case RootKey::current_user:
          case RootKey::local_machine:
          case RootKey::users:
          case RootKey::current_config:
            break;
          default:
            return err::invalid_handle;
        }
        out.path = regstore::root_path(static_cast<RootKey>(r), id.user_sid);
        out.predefined = true;
        out.granted = reg::key_all_access;
        return err::success;
      }
      // The entry is copied out under the lock, so the handle can be closed by another thread
      // while the call goes on.
      std::lock_guard lock(mu_);
      auto it = handles_.find(ref.handle());
      if (it == handles_.end()) return err::invalid_handle;
      out.path = it->second.path;
      out.id = it->second.id;
      out.granted = it->second.granted;
      return err::success;
    }

    // 1018 when the key behind an open handle is gone (or was replaced).
    static WinError check_base(const json& doc, const Base& b) {
      const json* node = regstore::find(doc, b.path);
      // A predefined key carries no remembered id, so it can only be missing, not replaced.
      if (b.predefined) return node ? err::success : err::file_not_found;
      if (!node || node->at("id").get<std::uint64_t>() != b.id) return err::key_deleted;
      return err::success;
    }

    // Faults come before the access check, so a struck open reports the fault's code even where
    // access would have been denied.
    WinError open_checks(json& doc, const KeyPath& p, std::uint32_t sam, const regstore::Identity& id) {
      std::uint32_t want = regstore::map_generic(sam & ~reg::key_wow64_res);
      if ((want & kReadRights) || (want & reg::maximum_allowed))
        if (WinError e = fault_code(doc, p, std::nullopt, RegFaultOp::open_read)) return e;
      if (want & kWriteRights)
        if (WinError e = fault_code(doc, p, std::nullopt, RegFaultOp::open_write)) return e;
      // Asking for the maximum succeeds whatever the descriptor says, even if it grants nothing;
      // granted_for then works out the rights.
      if (want & reg::maximum_allowed) return err::success;
      std::uint32_t granted = regstore::granted_access(doc, p, id);
      // One missing right refuses the whole request: with read rights granted, read plus
      // key_set_value leaves key_set_value over and fails.
      if (want & ~granted) return err::access_denied;
      return err::success;
    }

    // The handle gets what was asked for, not what the descriptor would allow, except for
    // maximum_allowed. Callers must have passed the access check first, because `want` is returned
    // unchecked.
    static std::uint32_t granted_for(const json& doc, const KeyPath& p, std::uint32_t sam,
                                     const regstore::Identity& id) {
      std::uint32_t want = regstore::map_generic(sam & ~reg::key_wow64_res);
      if (want & reg::maximum_allowed) return regstore::granted_access(doc, p, id);
      return want;
    }

    // Runs `fn` on the key behind `ref` after the handle's rights and the key's
    // existence are checked. `fn` answers (error, document changed).
    template <class Fn>
    WinError on_key(KeyRef ref, std::uint32_t need, Fn&& fn) {
      regstore::Identity id = regstore::current_identity(*ctx_);
      Base base;
      if (WinError e = base_of(ref, id, base)) return e;
      // Every needed bit must be there, and this is decided from the handle alone, before the
      // document is opened.
      if ((base.granted & need) != need) return err::access_denied;
      WinError error = err::success;
      regstore::with_doc_at(*ctx_, base.path, [&](json& doc) {
        if (WinError e = check_base(doc, base)) {
          error = e;
          return false;
        }
        // Cannot be null here: check_base has just found the same path in the same document.
        json* node = regstore::find(doc, base.path);
        auto [e, changed] = fn(doc, *node, base.path);
        error = e;
        return changed;
      });
      return error;
    }

    // Opening the key `full` as a call that only reads the document: with no
    // fault to spend, opening changes nothing. Nothing is answered when the
    // document holds faults, or (with `only_existing`) when the key is not
    // there: the caller then opens it through a change.
    std::optional<WinError> open_read(const Base& base, const KeyPath& full, std::uint32_t sam,
                                      const regstore::Identity& id, bool only_existing, OpenKey& opened) {
      WinError error = err::success;
      const bool read = regstore::read_doc(*ctx_, [&](const json& doc) {
        // False means "not answered", while true means `error` holds the answer, failures
        // included. Spent faults still count as present, so this path stays closed until the list
        // is cleared.
        if (regstore::has_faults(doc)) return false;
        if (WinError e = check_base(doc, base)) {
          error = e;
          return true;
        }
        const json* node = regstore::find(doc, full);
        if (!node) {
          error = err::file_not_found;
          // For create_key a missing key is no answer, and the error set above is dropped with it;
          // for open_key it is final.
          return !only_existing;
        }
        const std::uint32_t want = regstore::map_generic(sam & ~reg::key_wow64_res);
        // The same rule as open_checks without its fault lookups, which would need a document that
        // can be changed.
        if (!(want & reg::maximum_allowed) && (want & ~regstore::granted_access(doc, full, id))) {
          error = err::access_denied;
          return true;
        }
        opened = {full, node->at("id").get<std::uint64_t>(), granted_for(doc, full, sam, id)};
        return true;
      });
      if (!read) return std::nullopt;
      return error;
    }

    // on_key for a call that only reads the key: `fn` answers the error. When
    // the document holds faults, which such a call may spend, nothing is
    // answered and the caller makes the call through on_key.
    template <class Fn>
    std::optional<WinError> on_key_read(KeyRef ref, std::uint32_t need, Fn&& fn) {
      regstore::Identity id = regstore::current_identity(*ctx_);
      Base base;
      // A bad handle or missing right is returned as an answer, so the caller does not try again
      // through on_key.
      if (WinError e = base_of(ref, id, base)) return e;
      if ((base.granted & need) != need) return err::access_denied;
      WinError error = err::success;
      const bool read = regstore::read_doc(*ctx_, [&](const json& doc) {
        if (regstore::has_faults(doc)) return false;
        error = check_base(doc, base);
        if (!error) error = fn(doc, *regstore::find(doc, base.path));
        return true;
      });
      if (!read) return std::nullopt;
      return error;
    }

    // Numbers rise by 4, as Windows handles are multiples of four, and are not given out again: a
    // stale number cannot come to mean another key.
    RegKey issue(const std::shared_ptr<Impl>& self, OpenKey k) {
      std::lock_guard lock(mu_);
      std::uint64_t h = next_handle_;
      next_handle_ += 4;
      handles_.emplace(h, std::move(k));
      return RegKey(self, h);
    }

    // ---- faults -------------------------------------------------------------

    static bool aims_at(const json& f, const KeyPath& p, const std::optional<std::string>& value) {
      if (f.value("key", std::string()) != p.folded()) return false;
      // A fault that names a value does not match calls without one, such as opens and
      // enumerations. A fault without a value matches both kinds.
      if (f.contains("value")) {
        if (!value || winpath::fold(*value) != f["value"].get<std::string>()) return false;
      }
      if (f.value("after_set", false) && !f.value("armed", false)) return false;
      return true;
    }

    // The first live fault of `op` aimed at the target; spends one strike.
    static json* strike(json& doc, const KeyPath& p, const std::optional<std::string>& value, RegFaultOp op,
                        std::uint32_t index = 0) {
      auto faults = doc.find("faults");
      if (faults == doc.end()) return nullptr;
      for (auto& f : *faults) {
        if (f.value("op", std::string()) != regstore::fault_op_name(op) || !aims_at(f, p, value)) continue;
        // With from_index 3, indexes 0 to 2 pass without spending a strike and index 3 is the
        // first to be hit.
        if (op == RegFaultOp::enumerate && index < f.value("from_index", 0u)) continue;
        // A negative count is endless. A count of 2 goes to 1 and then 0, after which the entry is
        // skipped but stays in the list.
        int times = f.value("times", -1);
        if (times == 0) continue;
        if (times > 0) f["times"] = times - 1;
        // Points into the document's fault list, so it holds only until that list is changed.
        return &f;
      }
      return nullptr;
    }

    static WinError fault_code(json& doc, const KeyPath& p, const std::optional<std::string>& value,
                               RegFaultOp op) {
      json* f = strike(doc, p, value, op);
      // A fault stored with a zero code spends its strike and lets the call go on.
      return f ? f->value("code", err::access_denied) : err::success;
    }

    static WinError enum_fault(json& doc, const KeyPath& p, std::uint32_t index) {
      // No value name is passed, so enumeration faults must be aimed at the key alone.
      json* f = strike(doc, p, std::nullopt, RegFaultOp::enumerate, index);
      return f ? f->value("code", err::access_denied) : err::success;
    }

    // A successful write wakes the faults that wait for one.
    static void arm(json& doc, const KeyPath& p, const std::string& value) {
      auto faults = doc.find("faults");
      if (faults == doc.end()) return;
      for (auto& f : *faults) {
        // Once armed, a fault stays armed; later writes pass it over.
        if (!f.value("after_set", false) || f.value("armed", false)) continue;
        if (f.value("key", std::string()) != p.folded()) continue;
        if (f.contains("value") && winpath::fold(value) != f["value"].get<std::string>()) continue;
        f["armed"] = true;
      }
    }

    // Removes the key when a remove_key fault strikes after this call.
    static bool after_touch(json& doc, const KeyPath& p, bool was_set) {
      auto faults = doc.find("faults");
      if (faults == doc.end()) return false;
      for (auto& f : *faults) {
        if (f.value("op", std::string()) != "remove_key" || f.value("key", std::string()) != p.folded())
          continue;
        // Uses `was_set` rather than the armed flag, so a waiting remove_key fault already strikes
        // on the first write.
        if (f.value("after_set", false) && !was_set) continue;
        int times = f.value("times", -1);
        if (times == 0) continue;
        if (times > 0) f["times"] = times - 1;
        // Takes the subkeys along and invalidates references to the key's node. The search ends
        // here, so one call spends one remove_key strike.
        regstore::remove(doc, p);
        return true;
      }
      return false;
    }

    std::shared_ptr<SimContext> ctx_;
    // Guards the handle table and the next number, not the document, which has its own
    // transactions.
    std::mutex mu_;
    std::map<std::uint64_t, OpenKey> handles_;
    std::uint64_t next_handle_ = 0x1000;
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace

std::unique_ptr<platform::Registry> make_registry(std::shared_ptr<SimContext> ctx) {
  // Seeds the machine's registry the first time the root is used.
  regstore::with_doc(*ctx, [](json&) { return false; });
  return std::make_unique<RegistrySim>(std::move(ctx));
}

}  // namespace tavrin::platform::sim

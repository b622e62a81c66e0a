/*
 * Changes and inspects the simulated registry's document from outside, without handles, access
 * checks or spent faults. A registry call builds a SimContext from the root string, turns root,
 * path and view into a key path for the current user, and runs a lambda on the document; the
 * lambda's result says whether the document changed and must be written. Faults queued here lie in
 * that same document, where RegistrySim finds and spends them. The object keeps no copy of the
 * registry, so a call sees what other processes on the root have written.
 */
#include "tavrin/platform/sim/registry_control.h"

#include <stdexcept>

#include "cached_state.h"
#include "registry_store.h"
#include "sim_context.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using regstore::json;

regstore::KeyPath path_of(const SimContext& ctx, RootKey root, const std::string& path, std::uint32_t view) {
  return regstore::resolve(root, path, view, regstore::current_identity(ctx).user_sid);
}

}  // namespace

RegistryControl::RegistryControl(std::string sim_root) : root_(std::move(sim_root)) {}

// The target key and value name are stored folded because the simulation compares them with folded
// text. An optional field is written only when given, and its absence widens the fault: without a
// value name it strikes calls on the key whatever value they name. A negative times strikes
// without end, 0 not at all.
void RegistryControl::inject(const RegFault& f) {
  SimContext ctx = regstore::context_of(root_);
  json entry = {{"op", regstore::fault_op_name(f.op)},
                {"key", path_of(ctx, f.root, f.path, f.view).folded()},
                {"code", f.code},
                {"times", f.times}};
  if (f.value) entry["value"] = winpath::fold(*f.value);
  if (f.type) entry["type"] = *f.type;
  if (f.data) entry["hex"] = regstore::to_hex(*f.data);
  if (f.from_index) entry["from_index"] = f.from_index;
  if (f.after_set) entry["after_set"] = true;
  // Only the top-level fault list changes, so the written text of the keys can be reused.
  regstore::with_doc_top(ctx, [&](json& doc) {
    doc["faults"].push_back(entry);
    return true;
  });
}

void RegistryControl::clear_faults() {
  regstore::with_doc_top(regstore::context_of(root_), [](json& doc) {
    doc["faults"] = json::array();
    return true;
  });
}

// Goes through with_doc because dropping volatile keys can change the tree in many places. Returns
// the count after the increment.
std::uint64_t RegistryControl::restart() {
  std::uint64_t boot = 0;
  regstore::with_doc(regstore::context_of(root_), [&](json& doc) {
    regstore::restart(doc);
    boot = doc["boot"].get<std::uint64_t>();
    return true;
  });
  return boot;
}

std::uint64_t RegistryControl::boot_count() const {
  std::uint64_t boot = 0;
  regstore::with_doc(regstore::context_of(root_), [&](json& doc) {
    boot = doc.value("boot", std::uint64_t{1});
    return false;
  });
  return boot;
}

// Empty both when the key is missing and when it has no such value.
std::optional<RegValue> RegistryControl::peek(RootKey root, const std::string& path, const std::string& name,
                                              std::uint32_t view) const {
  SimContext ctx = regstore::context_of(root_);
  std::optional<RegValue> out;
  regstore::with_doc(ctx, [&](json& doc) {
    if (const json* node = regstore::find(doc, path_of(ctx, root, path, view)))
      out = regstore::get_value(*node, name);
    return false;
  });
  return out;
}

bool RegistryControl::key_exists(RootKey root, const std::string& path, std::uint32_t view) const {
  SimContext ctx = regstore::context_of(root_);
  bool found = false;
  regstore::with_doc(ctx, [&](json& doc) {
    found = regstore::find(doc, path_of(ctx, root, path, view)) != nullptr;
    return false;
  });
  return found;
}

bool RegistryControl::key_is_volatile(RootKey root, const std::string& path) const {
  SimContext ctx = regstore::context_of(root_);
  bool vol = false;
  regstore::with_doc(ctx, [&](json& doc) {
    if (const json* node = regstore::find(doc, path_of(ctx, root, path, 0))) vol = node->value("vol", false);
    return false;
  });
  return vol;
}

void RegistryControl::poke(RootKey root, const std::string& path, const std::string& name, const RegValue& v,
                           std::uint32_t view) {
  SimContext ctx = regstore::context_of(root_);
  regstore::with_doc(ctx, [&](json& doc) {
    // Missing keys on the way are created. Faults that wait for a write are not armed by this one.
    regstore::put_value(regstore::ensure(doc, path_of(ctx, root, path, view)), name, v);
    return true;
  });
}

void RegistryControl::erase_value(RootKey root, const std::string& path, const std::string& name,
                                  std::uint32_t view) {
  SimContext ctx = regstore::context_of(root_);
  regstore::with_doc(ctx, [&](json& doc) {
    json* node = regstore::find(doc, path_of(ctx, root, path, view));
    // False when there was nothing to erase, which spares the write.
    return node && regstore::erase_value(*node, name);
  });
}

// Takes the subkeys along, unlike RegistrySim's delete_key, which refuses a key that has some.
void RegistryControl::remove_key(RootKey root, const std::string& path, std::uint32_t view) {
  SimContext ctx = regstore::context_of(root_);
  regstore::with_doc(ctx, [&](json& doc) { return regstore::remove(doc, path_of(ctx, root, path, view)); });
}

void RegistryControl::set_key_security(RootKey root, const std::string& path,
                                       const std::optional<std::string>& sddl) {
  // Checked before the document is opened, so a bad descriptor changes nothing.
  if (sddl && !regstore::valid_sddl(*sddl))
    throw std::invalid_argument("sim: unreadable descriptor " + *sddl);
  SimContext ctx = regstore::context_of(root_);
  regstore::with_doc(ctx, [&](json& doc) {
    json& node = regstore::ensure(doc, path_of(ctx, root, path, 0));
    if (sddl)
      node["sddl"] = *sddl;
    else
      node.erase("sddl");
    return true;
  });
}

// The sim:: is needed: the member of the same name hides the free function.
void RegistryControl::set_elevated(bool elevated) { sim::set_elevated(root_, elevated); }

bool RegistryControl::file_matches_kept_for_testing() const {
  return kept_matches_file_for_testing(regstore::context_of(root_).state("registry").path());
}

}  // namespace tavrin::platform::sim

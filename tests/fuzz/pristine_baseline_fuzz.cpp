// The pristine baseline as the user's data folder may hold it: the capture's
// own forms, a contaminated capture, forged destinations, start types and
// interface names, absent markers everywhere and records without their value.
// The first byte picks (modulo 3): the integrity report (0), the advanced
// module's write-back of its four registry ids (1) or the whole write-back (2);
// the rest are the file's bytes, on one simulated PC for the whole run.
// Checks: nothing raises; every write goes to a place of the tweak surface's
// rows or to a TCP value of one interface key right under the interfaces key,
// with its receipt (pending, the target as the expected value) already in the
// recovery store, and never in a type other than the one that stands there;
// after each input the owner's changes are undone, so the next starts from the
// same machine.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/recovery_store.h"
#include "core/registry_write.h"
#include "fuzz_support.h"
#include "optimize/tweak_scan.h"
#include "protect/pristine.h"
#include "protect/recovery_catalog.h"
#include "support/sim_files.h"
#include "tavrin/platform/winpath.h"

namespace pristine = tavrin::protect::pristine;
namespace core = tavrin::core;
namespace cj = tavrin::core::change_journal;
namespace ts = tavrin::optimize::tweak_scan;
using core::Json;
using tavrin::fuzz::check;

namespace {

std::string journal_path() {
  return tavrin::platform::winpath::join(core::recovery_store::directory(false),
                                         std::string(pristine::JOURNAL_OWNER) + "_owned_changes.json");
}

Json journal_entries() {
  const std::optional<std::string> text = tavrin::testing::text_of(journal_path());
  if (!text) return Json::object();
  const Json doc = Json::parse(*text, nullptr, false);
  return doc.is_object() && doc.contains("entries") ? doc["entries"] : Json::object();
}

bool in_catalog(const std::string& key) {
  for (const auto& [k, target] : pristine::owned_catalog())
    if (k == key) return true;
  return false;
}

// Each write of the owner, checked before it is made.
void watch(cj::ResourceMap& map) {
  for (auto& entry : map) {
    const std::string key = entry.first;
    auto& resource = entry.second;
    auto write = resource.write;
    resource.write = [key, write](const Json& target, const std::optional<Json>& detail) {
      const std::optional<cj::RegistryTarget> place = pristine::owned_target(key);
      check(place.has_value(), "a write to a key without a place", key);
      if (!in_catalog(key)) {
        const std::string base = std::string(ts::TCP_IFACE_BASE) + "\\";
        check(place->hive == ts::HKLM && place->path.rfind(base, 0) == 0 &&
                  place->path.find('\\', base.size()) == std::string::npos,
              "a write outside the interface keys", place->path);
      }
      const Json entries = journal_entries();
      check(entries.contains(key) && entries[key].value("pending", false) &&
                cj::values_equal(entries[key]["expected"], target),
            "a write without its receipt", key + " " + target.dump());
      const core::RegistryRead now = core::read_registry_tristate(place->hive, place->path, place->name);
      if (now.state == core::READ_VALUE && target.value("state", "") == "value")
        check(target["type"] == Json(*now.type), "a write in another type than the present one",
              key + " " + target.dump());
      return write(target, detail);
    };
  }
}

void undo() {
  const Json entries = journal_entries();
  if (entries.empty()) return;
  std::optional<cj::ResourceMap> resources =
      tavrin::protect::recovery_catalog::resource_catalog(pristine::JOURNAL_OWNER, entries);
  cj::Journal journal(pristine::JOURNAL_OWNER, std::move(*resources));
  (void)journal.restore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = [] {
    tavrin::fuzz::install_sim();
    cj::set_owner_resource_hook([](const std::string& owner, cj::ResourceMap& map) {
      if (owner == pristine::JOURNAL_OWNER) watch(map);
    });
    return true;
  }();
  (void)installed;
  if (size == 0) return 0;
  tavrin::fuzz::rewrite(pristine::file_path(), tavrin::fuzz::as_text(data + 1, size - 1));
  try {
    switch (data[0] % 3) {
      case 0: {
        const Json report = pristine::baseline_integrity();
        check(report["contamination_hits"].get<int>() <= report["decidable"].get<int>(),
              "more hits than decidable settings", report.dump());
        break;
      }
      case 1: {
        const Json report = pristine::restore_registry_ids(
            {"mpo_off", "tdr_delay", "power_throttling_off", "disable_paging_executive"});
        check(report["attempted"].get<int>() <= 4, "more attempted than requested", report.dump());
        break;
      }
      default:
        (void)Json(pristine::restore());
        break;
    }
    undo();
  } catch (const std::exception& e) {
    check(false, "the pristine baseline raised", e.what());
  }
  return 0;
}

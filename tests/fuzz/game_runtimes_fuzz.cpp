// The game runtime check's outside input: the values an installer writes
// under the Visual C++ runtime's key. The first byte picks the form of
// `Installed` (the number 1, another number, the text 1, absent) and whether
// reading it fails, and which of `Major`, `Minor` and `Bld` are DWORDs (the
// others are texts); the next twelve bytes are their numbers and the rest is
// the `Version` value's stored bytes, as REG_SZ data of any shape. Checks:
// nothing raises; the reading is "installed" exactly when `Installed` was read
// and is the number 1, "unreadable" exactly when its read failed; a version is
// three decimal numbers without leading zeros, the DWORDs' own when all three
// are DWORDs; `outdated` is known exactly when the version is; a finding is
// made only for a missing or an outdated runtime.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "game/game_runtimes.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace gr = tavrin::game::game_runtimes;
namespace pf = tavrin::platform;
namespace reg = tavrin::platform::reg;
using tavrin::fuzz::check;

namespace {

const std::string kKey = std::string(gr::VC_KEY) + "\\x64";

std::uint32_t dword_at(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// What the key holds from the inputs before (the check only reads it): a value
// that is already what this input wants is not written again, since every
// write rewrites the simulated registry.
std::map<std::string, std::optional<pf::RegValue>>& held() {
  static std::map<std::string, std::optional<pf::RegValue>> values;
  return values;
}

void put(const char* name, const pf::RegValue& v) {
  auto it = held().find(name);
  if (it != held().end() && it->second == v) return;
  check(
      reg::write_value(pf::registry(), pf::RootKey::local_machine, kKey, name, v, reg::key_wow64_64key) == 0,
      "write");
  held()[name] = v;
}

void drop(const char* name) {
  auto it = held().find(name);
  if (it != held().end() && !it->second) return;
  auto key =
      pf::registry().open_key(pf::RootKey::local_machine, kKey, reg::key_set_value | reg::key_wow64_64key);
  check(key.ok(), "open");
  (void)pf::registry().delete_value(key.value, name);
  held()[name] = std::nullopt;
}

// Three decimal numbers, each without a leading zero unless it is 0.
bool version_form(const std::string& v) {
  int parts = 0;
  std::size_t at = 0;
  while (at <= v.size()) {
    std::size_t dot = v.find('.', at);
    if (dot == std::string::npos) dot = v.size();
    const std::string p = v.substr(at, dot - at);
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || (p.size() > 1 && p[0] == '0'))
      return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  if (size < 13) return 0;
  // A control call rebuilds the sim's view of the machine, which costs more than
  // the rest of an input, and a fault standing makes every registry call a
  // transaction: the fault is set only for an input whose read fails, and
  // cleared right after that read.
  static pf::sim::RegistryControl control(tavrin::fuzz::sim_root());
  const std::uint8_t flags = data[0];
  const int installed_form = flags & 3;
  const bool unreadable = flags & 4;
  const std::uint32_t numbers[3] = {dword_at(data + 1), dword_at(data + 5), dword_at(data + 9)};
  const char* names[3] = {"Major", "Minor", "Bld"};

  switch (installed_form) {
    case 0:
      put("Installed", reg::dword_value(1));
      break;
    case 1:
      put("Installed", reg::dword_value(numbers[0] == 1 ? 2 : numbers[0]));
      break;
    case 2:
      put("Installed", reg::sz_value("1"));
      break;
    default:
      drop("Installed");
  }
  bool all_dwords = true;
  for (int i = 0; i < 3; ++i) {
    if (flags & (8 << i)) {
      put(names[i], reg::dword_value(numbers[i]));
    } else {
      all_dwords = false;
      put(names[i], reg::sz_value(std::to_string(numbers[i])));
    }
  }
  put("Version", pf::RegValue{reg::type_sz, std::vector<std::uint8_t>(data + 13, data + size)});
  if (unreadable) {
    pf::sim::RegFault f;
    f.op = pf::sim::RegFaultOp::query;
    f.root = pf::RootKey::local_machine;
    f.path = kKey;
    f.value = "Installed";
    control.inject(f);
  }

  const gr::VcReading r = gr::read_vc("x64");
  if (unreadable) control.clear_faults();
  const bool one = installed_form == 0;
  if (unreadable) {
    check(r.state == gr::VcState::unreadable, "a failed read is unreadable");
  } else {
    check((r.state == gr::VcState::installed) == one, "installed exactly from the number 1");
    check(one || r.state == gr::VcState::missing, "otherwise missing");
  }
  check(r.version.has_value() == r.outdated.has_value(), "outdated known with the version");
  if (r.version) {
    check(r.state == gr::VcState::installed, "a version only when installed");
    check(version_form(*r.version), "three numbers", *r.version);
    if (all_dwords) {
      const std::string want =
          std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
      check(*r.version == want, "the DWORDs' version", *r.version);
    }
  } else if (r.state == gr::VcState::installed) {
    check(!all_dwords, "three DWORDs always make a version");
  }

  gr::RuntimeScan scan;
  scan.available = true;
  scan.machine = "AMD64";
  scan.vc = {r, {"x86", gr::VcState::installed, "14.40.0", false}};
  scan.directx = {{"x64", gr::DxState::present, {}, {}}, {"x86", gr::DxState::present, {}, {}}};
  int made = 0;
  const auto f = gr::findings(scan, [&](const gr::FindingRequest& req) {
    ++made;
    check(req.slug == (r.state == gr::VcState::missing ? "vc_missing_x64" : "vc_outdated_x64"), "slug",
          req.slug);
    return tavrin::core::Json::object();
  });
  const bool expected = r.state == gr::VcState::missing || r.outdated.value_or(false);
  check(made == (expected ? 1 : 0), "a finding only for a missing or outdated runtime");
  check(f.not_measured.size() == (r.state == gr::VcState::unreadable ? 1u : 0u),
        "not measured when unreadable");
  return 0;
}

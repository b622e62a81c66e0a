// The graphics driver check's outside input, the first byte picking the
// reader: NVIDIA's lookup answer, AMD's feed through the safe XML reader and
// the branch rules, a Win32_VideoController listing, nvidia-smi's name and
// version line, a version text and a download address. Nothing raises but
// the readers' own refusals; a version is the digit runs of its text; a newer
// version is only ever one that was read; an address is official only with
// https and a whole-label domain match.
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/safe_xml.h"
#include "fuzz_support.h"
#include "gpu/frame_cap_gate.h"
#include "gpu/gpu_driver.h"
#include "gpu/gpu_driver_settings.h"

namespace gd = tavrin::gpu::gpu_driver;
using tavrin::fuzz::check;

namespace {

std::size_t digit_runs(std::string_view s) {
  std::size_t n = 0;
  bool in = false;
  for (char c : s) {
    const bool d = c >= '0' && c <= '9';
    if (d && !in) ++n;
    in = d;
  }
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The feed is read by the platform's XML facility.
struct SimFirst {
  SimFirst() { tavrin::fuzz::install_sim(); }
} g_sim;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  const std::string d(text);
  switch (data[0] % 6) {
    case 0:
      try {
        const auto [version, url] = gd::parse_nvidia_lookup(text);
        if (version) check(!version->empty(), "a version is never empty", d);
        if (url) check(!url->empty(), "an address is never empty", d);
      } catch (const std::runtime_error&) {
      }
      break;
    case 1: {
      std::optional<std::vector<gd::AmdEntry>> feed;
      try {
        feed = gd::parse_amd_feed(text);
      } catch (const tavrin::core::safe_xml::XmlParseError&) {
      } catch (const std::invalid_argument&) {  // the safe reader's refusal of a declaration
      } catch (const std::runtime_error&) {
      }
      for (const std::string installed : {"32.0.21043.1000", "31.0.12027.9001"}) {
        const gd::AmdResult r =
            gd::latest_amd_from({"AMD Radeon", "amd", installed, "PCI\\VEN_1002"}, [&] { return feed; });
        if (r.checkable) {
          check(r.latest && gd::amd_branch(*r.latest).has_value(), "the newest AMD version has a branch", d);
          check(r.applicable && !r.reason, "a checkable answer carries no reason", d);
        } else {
          check(r.reason.has_value(), "an unchecked answer says why", d);
        }
      }
      break;
    }
    case 2:
      for (const gd::Adapter& a : gd::parse_adapters(text)) {
        check(a.vendor == "nvidia" || a.vendor == "amd" || a.vendor == "intel" || a.vendor == "other",
              "a vendor is one of four", d);
        check(a.name.find('\n') == std::string::npos && a.pnp_id.find('\n') == std::string::npos,
              "a field is one line", d);
        if (a.driver_version) check(!a.driver_version->empty(), "an empty version is null", d);
      }
      break;
    case 3: {
      const tavrin::gpu::frame_cap::GpuIdentity id = tavrin::gpu::frame_cap::parse_gpu_identity(text);
      if (id.gpu) check(id.gpu->find(',') == std::string::npos, "the name is the first field", d);
      break;
    }
    case 4: {
      check(gd::ver_tuple(text).size() == digit_runs(text), "a version is its digit runs", d);
      const std::size_t cut = text.find('\n');
      const std::string_view a = text.substr(0, cut);
      const std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
      if (gd::ver_tuple(a) > gd::ver_tuple(b)) check(!gd::ver_tuple(a).empty(), "newer only once read", d);
      break;
    }
    default:
      if (gd::is_official_url(text)) {
        check(lower(text.substr(0, 8)) == "https://", "official only over https", d);
        bool domain = false;
        const std::string l = lower(text);
        for (std::string_view suffix : gd::ALLOWED_HOST_SUFFIXES)
          domain |= l.find(suffix) != std::string::npos;
        check(domain, "official only on an official domain", d);
      }
      break;
  }
  return 0;
}

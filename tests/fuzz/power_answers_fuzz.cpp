// What the power and restore-point modules read from Windows as text:
// powercfg's scheme list (/l) and AC index (/q), and the volume paths of the
// System Protection list. Every scheme carries a lower-case GUID, an index is
// one powercfg can print, Windows line ends read as Unix ones, and an
// accepted volume path is written back as itself.
#include <string>

#include "core/text.h"
#include "fuzz_support.h"
#include "optimize/powercfg_output.h"
#include "optimize/volume_path.h"

namespace pm = tavrin::optimize::power_module;
namespace rp = tavrin::optimize::restore_point;
using tavrin::fuzz::check;

namespace {

bool same(const std::vector<pm::Scheme>& a, const std::vector<pm::Scheme>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].guid != b[i].guid || a[i].name != b[i].name || a[i].active != b[i].active) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const std::string d(text);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }

  const auto schemes = pm::parse_scheme_list(text);
  for (const auto& s : schemes) {
    check(pm::is_guid(s.guid) && s.guid == tavrin::core::text::lower(s.guid),
          "a scheme has a lower-case GUID", d);
    check(s.name.find(')') == std::string::npos, "a scheme name ends at its parenthesis", d);
  }
  check(same(pm::parse_scheme_list(crlf), schemes), "CRLF lines list the same schemes", d);

  const auto ac = pm::parse_ac_value(text);
  if (ac) check(*ac >= 0 && *ac < (std::int64_t{1} << 60), "an index of at most 15 hexadecimal digits", d);
  check(pm::parse_ac_value(crlf) == ac, "CRLF lines give the same index", d);

  if (auto e = rp::parse_volume_entry(text)) {
    check(pm::is_guid(e->guid) && e->guid == tavrin::core::text::lower(e->guid),
          "a volume GUID in lower case", d);
    std::string back = "\\\\?\\Volume{" + e->guid + "}\\";
    if (e->letters) back += ":(" + *e->letters + ")";
    const std::string read = d.substr(0, 11) + tavrin::core::text::lower(d.substr(11, 36)) + d.substr(47);
    check(back == read, "a volume path reads back as itself", d);
    auto again = rp::parse_volume_entry(back);
    check(again && again->guid == e->guid && again->letters == e->letters,
          "a written volume path parses again", d);
  }
  return 0;
}

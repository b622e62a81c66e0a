// The UserGpuPreferences value of one game as anyone may have written it: the
// first byte picks the registry type (or no value at all, or raw data that
// need not be text), the rest is the value. Through the token reader and,
// when readable, the resource's apply of the high-performance token and its
// restore on the simulated registry: nothing raises; an unreadable value is
// never written; the apply changes no other token; the restore gives back
// exactly the text that stood, or deletes a value that did not exist.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gpu/gpu_preference.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace gp = tavrin::gpu::gpu_preference;
namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
using tavrin::fuzz::check;
using Json = tavrin::core::Json;

namespace {

const std::string kExe = "C:\\Games\\Fuzz\\fuzz.exe";

std::optional<pf::RegValue> stored() {
  auto v = preg::read_value(pf::registry(), pf::RootKey::current_user, gp::PREFERENCES_KEY, kExe);
  if (!v.ok()) return std::nullopt;
  return v.value;
}

// The value's tokens other than GpuPreference, blank segments left out.
std::vector<std::string> other_tokens(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string seg = text.substr(start, end - start);
    gp::ValueRead one{true, true, preg::type_sz, seg};
    const auto state = gp::token_state(one);
    const bool is_token = state && (*state)["state"] == "value";
    if (!seg.empty() && !is_token) out.push_back(seg);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  if (size == 0) return 0;
  const unsigned char mode = data[0];
  const std::string_view body = tavrin::fuzz::as_text(data + 1, size - 1);
  {
    auto key = pf::registry().open_key(pf::RootKey::current_user, gp::PREFERENCES_KEY, preg::key_set_value);
    if (key.ok()) {
      (void)pf::registry().delete_value(key.value, kExe);
      (void)key.value.close();
    }
  }
  if ((mode & 8) == 0) {
    static const std::uint32_t kTypes[] = {preg::type_sz, preg::type_expand_sz, preg::type_binary,
                                           preg::type_sz};
    pf::RegValue v;
    v.type = kTypes[mode & 3];
    v.data = (mode & 4) ? std::vector<std::uint8_t>(body.begin(), body.end()) : preg::sz_bytes(body);
    if (preg::write_value(pf::registry(), pf::RootKey::current_user, gp::PREFERENCES_KEY, kExe, v) != 0)
      return 0;
  }
  const std::optional<pf::RegValue> before = stored();

  tavrin::core::change_journal::OwnedResource res = gp::resource(kExe);
  const std::optional<Json> prior = res.read();
  const std::optional<Json> detail = res.detail();
  const Json two = Json{{"state", "value"}, {"value", "2"}};
  if (!prior) {
    check(!res.write(two, std::nullopt).made, "an unreadable value is refused");
    check(stored() == before, "an unreadable value is never written");
    return 0;
  }
  const gp::ValueRead was = gp::read_value(kExe);
  const tavrin::core::change_journal::WriteResult applied = res.write(two, std::nullopt);
  check(applied.made, "a readable value takes the token", body);
  const std::optional<Json> now = res.read();
  check(now && *now == two, "the token reads back as written", body);
  const gp::ValueRead after = gp::read_value(kExe);
  check(other_tokens(after.text) == other_tokens(was.exists ? was.text : std::string()),
        "no other token changes", body);

  check(res.write(*prior, detail).made, "the prior is written back", body);
  const gp::ValueRead back = gp::read_value(kExe);
  check(back.readable && back.exists == was.exists, "the restore keeps or deletes the value as it stood",
        body);
  check(!was.exists || (back.type == was.type && back.text == was.text),
        "the restore gives back exactly the text that stood", body);
  return 0;
}

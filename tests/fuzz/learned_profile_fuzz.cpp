// The learned profile's outside inputs on the simulated PC. The first byte
// picks: the rest as an import body handed to `import_profile` (text that is
// not JSON counts as the empty object, as the route reads it), or as the
// bytes of `tavrin_profile.json` or `tavrin_history.json` in the data folder,
// read by every read answer of the store. Nothing raises; a refused import
// writes nothing; an accepted one is stored not applied and without receipts;
// no read of either file marks a profile applied in the recovery store.
#include <optional>
#include <string>

#include "core/json_text.h"
#include "core/recovery_store.h"
#include "fuzz_support.h"
#include "learn/profiles.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace core = tavrin::core;
namespace lp = tavrin::learn::profiles;
using tavrin::fuzz::check;

namespace {

// The files' paths, resolved once: the recovery store's folder is checked and
// made through the protected-file rules on every resolve, which cost a fifth
// of an input when it was done three times for each.
const std::string& profile_state_path() {
  static const std::string path =
      tavrin::platform::winpath::join(core::recovery_store::directory(true), lp::kStateFile);
  return path;
}
const std::string& profile_path() {
  static const std::string path = lp::profile_path();
  return path;
}
const std::string& history_path() {
  static const std::string path = lp::history_path();
  return path;
}

void put_file(const std::string& path, const std::string& bytes) { tavrin::fuzz::rewrite(path, bytes); }

void fuzz_import(const std::string& bytes) {
  core::Json body;
  if (!core::parse_json(bytes, body).ok) body = core::Json::object();
  const core::Json answer = lp::import_profile(body);
  check(answer.is_object() && answer["ok"].is_boolean() && answer["message"].is_string(),
        "an import answers {ok, message}", bytes);
  const std::optional<std::string> stored = tavrin::testing::text_of(profile_path());
  if (!answer["ok"].get<bool>()) {
    check(!stored.has_value(), "a refused import writes nothing", bytes);
    check(answer["message"].get<std::string>().rfind("Import refused: ", 0) == 0, "a refusal says so", bytes);
    return;
  }
  const core::Json profile = lp::load();
  check(profile["applied"] == false, "an import is stored not applied", bytes);
  for (const char* key : {"operation_id", "recovery_operations", "attempted_modules", "recovery_results"})
    check(!profile.contains(key), "an import is stored without receipts", bytes);
  const core::Json id = profile.contains("profile_id") ? profile["profile_id"] : core::Json();
  check(!id.is_string() || !lp::marked_applied(id.get<std::string>()), "an import is not marked applied",
        bytes);
}

void fuzz_read(const std::string& path, const std::string& bytes) {
  const std::optional<std::string> state_before = tavrin::testing::text_of(profile_state_path());
  put_file(path, bytes);
  const core::Json status = lp::saved_status();
  (void)lp::get_baseline();
  (void)lp::explain_changes();
  (void)lp::export_profile();
  const core::Json history = lp::get_history();
  check(!history.is_null(), "the history answers", bytes);
  check(tavrin::testing::text_of(profile_state_path()) == state_before, "a read writes no recovery record",
        bytes);
  const core::Json id = status.contains("profile_id") ? status["profile_id"] : core::Json();
  check(!id.is_string() || !lp::marked_applied(id.get<std::string>()), "a read marks nothing applied", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  auto& files = tavrin::platform::files();
  (void)files.delete_file(profile_path());
  (void)files.delete_file(history_path());
  (void)files.delete_file(profile_state_path());
  try {
    switch (data[0] % 3) {
      case 0:
        fuzz_import(bytes);
        break;
      case 1:
        fuzz_read(profile_path(), bytes);
        break;
      default:
        fuzz_read(history_path(), bytes);
        break;
    }
  } catch (const std::exception& e) {
    check(false, "the profile store raised", std::string(e.what()) + "\n" + bytes);
  }
  return 0;
}

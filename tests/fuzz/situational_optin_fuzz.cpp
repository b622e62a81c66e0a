// The situational-learning opt-in: the input is the bytes of situational.json,
// loaded by a fresh situation engine on the simulated PC. Nothing raises, and
// learning is on only for a JSON object that states `enabled` exactly once, as
// the value true; a repeat of the key, any other value or a damaged file is off.
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "fuzz_support.h"
#include "learn/situational.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace core = tavrin::core;
namespace si = tavrin::learn::situational;
using tavrin::fuzz::check;

namespace {

// Counts the top-level members named "enabled" and whether each was the
// value true, on the JSON library's own event parser.
struct EnabledCounter : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  int enabled_keys = 0;
  int enabled_true = 0;
  bool after_enabled = false;
  void scalar(bool is_true) {
    if (after_enabled && is_true) ++enabled_true;
    after_enabled = false;
  }
  bool null() override { return scalar(false), true; }
  bool boolean(bool v) override { return scalar(v), true; }
  bool number_integer(number_integer_t) override { return scalar(false), true; }
  bool number_unsigned(number_unsigned_t) override { return scalar(false), true; }
  bool number_float(number_float_t, const string_t&) override { return scalar(false), true; }
  bool string(string_t&) override { return scalar(false), true; }
  bool binary(binary_t&) override { return scalar(false), true; }
  bool start_object(std::size_t) override { return scalar(false), ++depth, true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return scalar(false), ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t& k) override {
    if (depth == 1 && k == "enabled") {
      ++enabled_keys;
      after_enabled = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  const std::string path = tavrin::platform::winpath::join(core::paths::data_dir(), si::SITU_FILE_NAME);
  tavrin::fuzz::rewrite(path, bytes);
  try {
    const si::SituationEngine engine(nullptr, path);
    if (engine.enabled()) {
      EnabledCounter counter;
      const bool parsed = nlohmann::json::sax_parse(bytes, &counter);
      check(parsed, "only a JSON document is on", bytes);
      check(counter.enabled_keys == 1, "only one 'enabled' is on", bytes);
      check(counter.enabled_true == 1, "only a real true is on", bytes);
      const nlohmann::json doc = nlohmann::json::parse(bytes);
      check(doc.is_object(), "only an object is on", bytes);
    }
    check(tavrin::testing::text_of(path) == bytes, "loading writes nothing", bytes);
  } catch (const std::exception& e) {
    check(false, "the engine raised", std::string(e.what()) + "\n" + bytes);
  }
  return 0;
}

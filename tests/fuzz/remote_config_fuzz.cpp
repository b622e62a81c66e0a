// The remote configuration's outside inputs. The first byte picks: the rest
// as a fetched document's body, decoded and sanitised, or as the bytes of
// app_config_cache.json in the data folder, read by get_config. Either way
// the record has exactly its three keys in order, a notice of at most 500
// characters and a latest version that is empty or matches the loose pattern
// within 32 characters, and it reads back from its own written form as
// itself. Every input is also a version text: the loose scanner agrees with
// RE2 on the pattern, the strict grammar never accepts more than 32
// characters, and compare(a, b) and compare(b, a) are never both true.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "update/release_channel.h"
#include "update/remote_config.h"
#include "update/update_notice.h"

namespace core = tavrin::core;
namespace rc = tavrin::update::remote_config;
namespace ch = tavrin::update::release_channel;
namespace un = tavrin::update::update_notice;
using tavrin::fuzz::check;

namespace {

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void check_record(const rc::Record& r, const std::string& bytes) {
  core::Json j;
  rc::to_json(j, r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  check(keys == std::vector<std::string>{"service_active", "notice", "latest_version"},
        "a record has exactly its three keys in order", bytes);
  check(chars(r.notice) <= rc::MAX_NOTICE_CHARS, "a notice has at most 500 characters", bytes);
  check(r.latest_version.empty() ||
            (r.latest_version.size() <= ch::MAX_VERSION_LEN && ch::matches_version_re(r.latest_version)),
        "a latest version is empty or a loose version within 32 characters", bytes);
  const core::JsonWriteResult written = core::dump_json(j);
  check(written.ok, "a record can be written", bytes);
  check(rc::decode(written.text) == r, "a record reads back from its written form as itself", bytes);
}

void check_version(const std::string& text) {
  static const RE2 kLoose(std::string(ch::VERSION_RE), [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }());
  check(ch::matches_version_re(text) == RE2::FullMatch(text, kLoose), "the scanner agrees with RE2", text);
  const std::string_view stripped = ch::strip_blanks(text);
  check(!un::parse(text) || stripped.size() <= ch::MAX_VERSION_LEN,
        "a strict version has at most 32 characters", text);
  const std::size_t half = text.size() / 2;
  const std::string a = text.substr(0, half);
  const std::string b = text.substr(half);
  check(!(un::compare(a, b) && un::compare(b, a)), "compare never answers true both ways", text);
  check(!un::compare(text, text), "a version is never newer than itself", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0) {
    const std::optional<rc::Record> r = rc::decode(bytes);
    if (r) check_record(*r, bytes);
  } else {
    tavrin::fuzz::rewrite(rc::cache_path(), bytes);
    const rc::Record r = rc::get_config();
    check_record(r, bytes);
    check(r == rc::decode(bytes).value_or(rc::Record{}), "the cache reads as the document would", bytes);
  }
  if (bytes.size() <= 64) check_version(bytes);
  return 0;
}

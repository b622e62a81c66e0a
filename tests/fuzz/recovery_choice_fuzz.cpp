// The recovery choices' outside input: a choice route's body and a Smart
// Optimize change list. The first byte picks: even, the rest is a choice body,
// read as the routes read it; odd, a change list for the undo's shape check.
// Checks: only the three target shapes and 64 lower-case hex digits pass; a
// body that passes holds exactly its allowed members; an accepted target
// written back reads as itself and passes again; a refused choice answers
// "refused" and reads nothing (no store is opened: the fuzz PC has none);
// an accepted change list has at most 64 changes, each of its exact form.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "protect/recovery_choices.h"
#include "protect/restore_undo.h"

namespace rch = tavrin::protect::recovery_choices;
namespace re = tavrin::protect::restore_everything;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

bool lower_hex_64(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool known_shape(const Json& t) {
  if (!t.is_object() || !t.contains("record") || !t["record"].is_string()) return false;
  const std::string record = t["record"].get<std::string>();
  if (record == "journal") return t.size() == 3 && t.contains("owner") && t.contains("key");
  if (record == "older_launch_smoothness") return t.size() == 2 && t.contains("field");
  return record == "older_hosts" && t.size() == 1;
}

void choice_body(const std::string& text) {
  Json body;
  tavrin::core::JsonReadOptions options;
  options.max_bytes = 65536;
  if (!tavrin::core::parse_json(text, body, options).ok) return;
  const bool passed = rch::valid_choice_body(body);
  if (passed) {
    check(body.is_object() && body.size() <= 3, "a body of at most its three members", text);
    check(lower_hex_64(body["current"]), "a token of 64 lower-case hex digits", text);
    check(!body.contains("confirm") || body["confirm"].is_boolean(), "a real boolean confirmation", text);
  }
  const Json target = body.is_object() && body.contains("target") ? body["target"] : body;
  if (rch::valid_target(target)) {
    check(known_shape(target), "only the three target shapes", text);
    Json again;
    check(tavrin::core::parse_json(tavrin::core::canonical_json(target), again).ok &&
              tavrin::core::canonical_json(again) == tavrin::core::canonical_json(target) &&
              rch::valid_target(again),
          "an accepted target reads back as itself", text);
  } else {
    const rch::ChoiceResult r = rch::keep(target, body.is_object() ? body.value("current", Json()) : Json());
    check(r.state == "refused" && !r.item, "a refused target changes nothing", text);
  }
  const Json current = body.is_object() && body.contains("current") ? body["current"] : body;
  check(rch::valid_token(current) == lower_hex_64(current), "exactly 64 lower-case hex digits pass", text);
}

void change_list(const std::string& text) {
  Json list;
  if (!tavrin::core::parse_json(text, list).ok) return;
  if (!re::valid_changes(list)) return;
  check(list.is_array() && list.size() <= 64, "at most 64 changes", text);
  for (const Json& c : list) {
    check(c.is_object() && c["module"].is_string() && c["operation"].is_string() &&
              !c["operation"].get<std::string>().empty() && c["settings"].is_array(),
          "each change of its exact form", text);
    for (const Json& s : c["settings"])
      check(s.is_object() && s["owner"].is_string() && s["key"].is_string(),
            "each setting names owner and key", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  tavrin::fuzz::install_sim();
  const std::string text(tavrin::fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0)
    choice_body(text);
  else
    change_list(text);
  return 0;
}

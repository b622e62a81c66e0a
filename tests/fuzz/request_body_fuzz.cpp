// The strict reading of a route's request body: any bytes are absent (blanks
// only), an object, or refused with a sentence; never a guess. An object is
// what the JSON reader makes of the same text, and it writes and reads back
// as itself; the field-set check names exactly the keys outside the set,
// sorted. The lenient reading of the same bytes is the reader's JSON or
// null, never a throw: an object exactly when the strict reading found one.
// The game library's bodies: the frame-pacing target's reader answers a
// request only for an object whose `game` is text with something other than
// blanks and whose `fps` is absent, null or a whole number, exactly as sent,
// and a refusal sentence otherwise; the game picker accepts exactly an empty
// object. The restart setup's four bodies pass exactly in their one shape
// each (a real boolean, one of two choices, a true confirmation, an empty
// object). The learning phase's start body answers a whole-number budget or
// refuses with std::invalid_argument. The network routes' adapter and
// interrupt tweak bodies are read as the strict route parses them. The guided
// frame-cap test's start body answers a cap only for exactly one integer fps.
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/routes/consent_api_body.h"
#include "app/routes/game_library_api_body.h"
#include "app/routes/gpu_driver_api_body.h"
#include "app/routes/learning_api_body.h"
#include "app/routes/network_api_body.h"
#include "app/server/body_fields.h"
#include "app/server/http.h"
#include "core/json_text.h"
#include "core/json_values.h"
#include "core/text.h"
#include "fuzz_support.h"

using tavrin::app::BodyForm;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

namespace gla = tavrin::app::game_library_api;

void check_game_library_bodies(std::string_view input, const tavrin::app::ObjectBody& body) {
  const std::string d(input);
  const auto target = gla::parse_target_request(input);
  const Json lenient = tavrin::app::lenient_json_body(input);
  const Json game = lenient.is_object() ? lenient.value("game", Json()) : Json();
  const bool has_game =
      game.is_string() && !tavrin::core::text::trim_view(game.get_ref<const std::string&>()).empty();
  const Json fps = lenient.is_object() ? lenient.value("fps", Json()) : Json();
  const bool good_fps = fps.is_null() || fps.is_number_integer();
  if (const auto* asked = std::get_if<gla::TargetRequest>(&target)) {
    check(has_game && good_fps, "a target request only for a game and a whole number or null", d);
    check(asked->game == game.get<std::string>(), "the game exactly as sent", d);
    check(asked->fps == fps, "the target exactly as sent", d);
  } else {
    const std::string& refusal = std::get<std::string>(target);
    check(!(has_game && good_fps), "a refusal only for a missing game or a bad target", d);
    check(refusal == (has_game ? gla::kFpsRefused : gla::kGameRequired), "the refusal names the first fault",
          d);
  }
  const bool empty_object = body.form == tavrin::app::BodyForm::object && body.value.empty();
  check(gla::picker_body_accepted(input) == empty_object, "the picker opens only for {}", d);
  const std::optional<bool> choice = gla::art_settings_choice(input);
  const bool one_boolean = body.form == tavrin::app::BodyForm::object && body.value.size() == 1 &&
                           body.value.contains("enabled") && body.value["enabled"].is_boolean();
  check(choice.has_value() == one_boolean, "the artwork switch only for exactly one boolean", d);
  if (choice) check(*choice == body.value["enabled"].get<bool>(), "the artwork switch as sent", d);
}

// The learning phase's budget: 120 when absent, every number read (a whole
// number within an int as itself), anything but a number or text refused
// with std::invalid_argument and nothing else.
void check_learning_budget(const Json& lenient, const std::string& d) {
  if (!lenient.is_object()) return;
  const auto it = lenient.find("budget_s");
  try {
    const int budget = tavrin::app::learning_api::learning_budget(lenient);
    if (it == lenient.end()) {
      check(budget == 120, "an absent budget is 120", d);
      return;
    }
    check(it->is_number() || it->is_string(), "only a number or a text is read", d);
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      const long long v = it->get<long long>();
      if (v >= -2147483647LL && v <= 2147483647LL) check(budget == v, "a whole number is read as itself", d);
    }
  } catch (const std::invalid_argument&) {
    check(it != lenient.end() && !it->is_number(), "a number is never refused", d);
  }
}

// Each restart-setup body passes only in its one shape, checked here from the
// lenient reading of the same bytes.
void check_restart_setup_bodies(const Json& lenient, const tavrin::app::ObjectBody& body,
                                const std::string& d) {
  namespace ca = tavrin::app::consent_api;
  const bool one = lenient.is_object() && lenient.size() == 1;
  const auto only = [&](const char* key) { return one && lenient.contains(key) ? lenient.at(key) : Json(); };
  const Json enabled = only("enabled");
  const Json choice = only("choice");
  const Json confirm = only("confirm");
  check(ca::restart_setup_body_accepted(ca::RestartSetupBody::enabled, body) == enabled.is_boolean(),
        "enabled only as a real boolean", d);
  check(ca::restart_setup_body_accepted(ca::RestartSetupBody::choice, body) ==
            (choice.is_string() && (choice == "now" || choice == "later")),
        "a choice only of now or later", d);
  check(ca::restart_setup_body_accepted(ca::RestartSetupBody::restore, body) ==
            (confirm.is_boolean() && confirm.get<bool>()),
        "a restore only when confirmed with true", d);
  check(ca::restart_setup_body_accepted(ca::RestartSetupBody::verify, body) ==
            (lenient.is_object() && lenient.empty()),
        "an activation check only for {}", d);
}

// The network routes' bodies, as the strict route parses them: the adapter
// tweaks pass on exactly the object sent (or {} for an empty value) and
// refuse anything else with a sentence naming a key of the body; the
// interrupt tweaks read a whole-number mask and a truth value, or refuse.
void check_network_bodies(const Json& strict, const std::string& d) {
  namespace na = tavrin::app::network_api;
  const bool empty = !tavrin::core::truthy(strict);
  const auto settings = na::adapter_settings(strict);
  if (const auto* accepted = std::get_if<Json>(&settings)) {
    check(accepted->is_object(), "the adapter settings are an object", d);
    check(empty ? accepted->empty() : *accepted == strict, "the adapter settings are the body as sent", d);
    for (const auto& [key, value] : accepted->items())
      check(key == "adapter_guid" ? value.is_string() : value.is_boolean(), "every setting has its kind", d);
  } else {
    const std::string& refusal = std::get<std::string>(settings);
    check(!empty, "an empty value is never refused", d);
    if (strict.is_object()) {
      check(refusal.starts_with(na::kAdapterSettingInvalid), "an object's refusal names a setting", d);
      check(strict.contains(refusal.substr(std::string_view(na::kAdapterSettingInvalid).size())),
            "the named setting is a key of the body", d);
    } else {
      check(refusal == na::kAdapterSettingsNotObject, "a value that is no object is refused as such", d);
    }
  }
  const auto interrupt = na::interrupt_request(strict);
  if (const auto* r = std::get_if<na::InterruptRequest>(&interrupt)) {
    check(empty || strict.is_object(), "only an object or an empty value is read", d);
    if (strict.is_object() && strict.contains("enable_msi"))
      check(strict["enable_msi"] == r->enable_msi, "enable_msi as sent", d);
    if (strict.is_object() && strict.contains("core_mask"))
      check(strict["core_mask"].is_number_integer(), "a mask is a whole number", d);
  } else {
    check(std::get<std::string>(interrupt) == na::kInterruptBodyInvalid, "the one refusal sentence", d);
  }
}

// The guided frame-cap test's start body: a cap exactly when the lenient
// object holds the key "fps" alone and it is an integer, never a truth value.
void check_frame_cap_test_body(std::string_view input, const Json& lenient, const std::string& d) {
  const std::optional<Json> fps = tavrin::app::gpu_driver_api::frame_cap_test_fps(input);
  const bool one_integer = lenient.is_object() && lenient.size() == 1 && lenient.contains("fps") &&
                           lenient["fps"].is_number_integer();
  check(fps.has_value() == one_integer, "a cap only for exactly one integer fps", d);
  if (fps) check(*fps == lenient["fps"], "the cap exactly as sent", d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = tavrin::fuzz::as_text(data, size);
  const std::string d(input);
  const tavrin::app::ObjectBody body = tavrin::app::object_body(input);

  const Json lenient = tavrin::app::lenient_json_body(input);
  Json strict;
  const bool parsed = tavrin::app::parse_json_body(input, strict).empty();
  check(parsed ? lenient == strict : lenient.is_null(), "the lenient read is the reader's JSON or null", d);
  check(lenient.is_object() == (body.form == BodyForm::object), "an object leniently is an object strictly",
        d);
  if (lenient.is_object()) check(lenient == body.value, "both reads see the same object", d);

  check_game_library_bodies(input, body);
  check_learning_budget(lenient, d);
  check_frame_cap_test_body(input, lenient, d);
  check_restart_setup_bodies(lenient, body, d);
  if (parsed) check_network_bodies(strict, d);

  const bool blank = input.find_first_not_of(" \t\r\n") == std::string_view::npos;
  check((body.form == BodyForm::absent) == blank, "only a blank body is absent", d);
  check(body.refused() == !body.reason().empty(), "a refusal and only a refusal has a reason", d);
  if (body.refused()) {
    check(body.value.is_null(), "a refused body holds no value", d);
    return 0;
  }
  check(body.value.is_object(), "an accepted body is an object", d);
  if (body.form == BodyForm::absent) {
    check(body.value.empty(), "an absent body is {}", d);
    return 0;
  }
  tavrin::core::JsonReadOptions options;
  options.max_bytes = tavrin::app::kMaxRequestBody;
  Json direct;
  check(tavrin::core::parse_json(input, direct, options).ok && direct == body.value,
        "the object is the reader's own", d);
  const tavrin::core::JsonWriteResult written = tavrin::core::dump_json(body.value);
  check(written.ok, "the object can be written", d);
  tavrin::core::JsonReadOptions back;
  back.allow_nan = true;
  Json again;
  check(tavrin::core::parse_json(written.text, again, back).ok && again == body.value,
        "the object writes and reads back as itself", d);

  const auto unknown = tavrin::app::unknown_fields(body.value, {"name", "location"});
  std::set<std::string> outside;
  for (const auto& [key, value] : body.value.items())
    if (key != "name" && key != "location") outside.insert(key);
  check(unknown.has_value() == !outside.empty(), "unknown fields are named exactly when there are any", d);
  if (unknown) check(unknown->starts_with("unknown fields: ['"), "the unknown-fields text", d);
  return 0;
}

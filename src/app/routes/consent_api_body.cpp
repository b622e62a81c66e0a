/*
 * Decides whether a restart-setup request body has the one shape its route takes, and gives the
 * sentence to refuse it with. Both functions switch over the same enum, so a new route needs a
 * case in each.
 */
#include "app/routes/consent_api_body.h"

namespace tavrin::app::consent_api {

namespace {

// The one key `key` with a value that `accept` takes, and nothing else.
template <class Accept>
bool exactly_one(const ObjectBody& read, const char* key, Accept accept) {
  // The order matters: at() throws on a missing key, so contains() has to hold first. The size
  // check refuses {"enabled": true, "x": 1}.
  return read.form == BodyForm::object && read.value.size() == 1 && read.value.contains(key) &&
         accept(read.value.at(key));
}

}  // namespace

bool restart_setup_body_accepted(RestartSetupBody route, const ObjectBody& read) {
  switch (route) {
    case RestartSetupBody::enabled:
      return exactly_one(read, "enabled", [](const core::Json& v) { return v.is_boolean(); });
    case RestartSetupBody::choice:
      return exactly_one(read, "choice", [](const core::Json& v) { return v == "now" || v == "later"; });
    case RestartSetupBody::restore:
      // is_boolean() comes first because get<bool>() throws on any other type; {"confirm": false}
      // is refused as well.
      return exactly_one(read, "confirm",
                         [](const core::Json& v) { return v.is_boolean() && v.get<bool>(); });
    case RestartSetupBody::verify:
      return read.form == BodyForm::object && read.value.empty();
  }
  // A value outside the enumerators is refused.
  return false;
}

std::string_view restart_setup_body_refusal(RestartSetupBody route) {
  switch (route) {
    case RestartSetupBody::enabled:
      return "Send enabled as true or false.";
    case RestartSetupBody::choice:
      return "Choose Restart now or Later.";
    case RestartSetupBody::restore:
      return "Confirm restoration of the saved originals.";
    case RestartSetupBody::verify:
      return "Send an empty activation-check request.";
  }
  return "";
}

}  // namespace tavrin::app::consent_api

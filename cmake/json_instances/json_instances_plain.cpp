// nlohmann::json, the document class.
#include <nlohmann/json.hpp>

TAVRIN_JSON_DOCUMENT()

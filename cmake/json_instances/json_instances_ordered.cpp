// nlohmann::ordered_json, the document class.
#include <nlohmann/json.hpp>

TAVRIN_JSON_DOCUMENT(, nlohmann::ordered_map)

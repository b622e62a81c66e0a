// The parsers and the writer of both document types.
#include <nlohmann/json.hpp>

TAVRIN_JSON_TEXT()
TAVRIN_JSON_TEXT(, nlohmann::ordered_map)

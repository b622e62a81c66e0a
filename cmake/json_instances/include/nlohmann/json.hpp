// Stands in front of the JSON library's own header for every target that
// links tavrin_json: includes it, then declares the library's templates for
// the two document types this project uses as instantiated once, in the
// json_instances_*.cpp files of cmake/json_instances. So a file no longer
// generates the document class's members, the parsers and the writer itself:
// with the sanitizers that was about a third of a typical file's compile
// time. Nothing else changes: the same library code runs, from one copy.
#pragma once

#include_next <nlohmann/json.hpp>
#include <string>

#define TAVRIN_JSON_DOCUMENT(KW, ...) KW template class nlohmann::basic_json<__VA_ARGS__>;

#define TAVRIN_JSON_TEXT_AS(KW, INPUT, ...)                                            \
  KW template class nlohmann::detail::lexer<nlohmann::basic_json<__VA_ARGS__>, INPUT>; \
  KW template class nlohmann::detail::parser<nlohmann::basic_json<__VA_ARGS__>, INPUT>;

// What parsing text from a string or a character range, and writing it, needs.
#define TAVRIN_JSON_TEXT(KW, ...)                                                                      \
  KW template class nlohmann::detail::json_sax_dom_parser<nlohmann::basic_json<__VA_ARGS__>>;          \
  KW template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::basic_json<__VA_ARGS__>>; \
  TAVRIN_JSON_TEXT_AS(KW, nlohmann::detail::iterator_input_adapter<const char*>, __VA_ARGS__)          \
  TAVRIN_JSON_TEXT_AS(KW, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>,       \
                      __VA_ARGS__)                                                                     \
  KW template class nlohmann::detail::serializer<nlohmann::basic_json<__VA_ARGS__>>;

TAVRIN_JSON_DOCUMENT(extern)
TAVRIN_JSON_DOCUMENT(extern, nlohmann::ordered_map)
TAVRIN_JSON_TEXT(extern)
TAVRIN_JSON_TEXT(extern, nlohmann::ordered_map)

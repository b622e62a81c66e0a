# Writes OUT: a C++ file that embeds every machine profile JSON file in DIR, so the
# sim needs no data files at run time. Run with cmake -P.
file(GLOB _files "${DIR}/*.json")
list(SORT _files)
set(_body "")
foreach(_f IN LISTS _files)
  get_filename_component(_name "${_f}" NAME_WE)
  file(READ "${_f}" _text)
  string(APPEND _body "    {\"${_name}\", R\"tavrinprofile(${_text})tavrinprofile\"},\n")
endforeach()
file(WRITE "${OUT}.new" "// Generated from platform/sim/profiles; do not edit.\n#include \"sim_context.h\"\n\nnamespace tavrin::platform::sim {\n\nconst std::vector<std::pair<std::string, std::string>>& embedded_profiles() {\n  static const std::vector<std::pair<std::string, std::string>> profiles = {\n${_body}  };\n  return profiles;\n}\n\n}  // namespace tavrin::platform::sim\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)

# The Windows build takes the host's header-only libraries as they are: Debian
# ships no mingw build of them, and none is needed. Only their own folders are
# put on the include path (never /usr/include itself, whose C library headers
# are the host's).
set(_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${_host_include})
foreach(_lib boost nlohmann fmt spdlog)
  if(NOT EXISTS /usr/include/${_lib})
    message(FATAL_ERROR "/usr/include/${_lib} is missing: run scripts/install-deps.sh")
  endif()
  if(NOT EXISTS ${_host_include}/${_lib})
    file(CREATE_LINK /usr/include/${_lib} ${_host_include}/${_lib} SYMBOLIC)
  endif()
endforeach()

add_library(tavrin_host_headers INTERFACE)
target_include_directories(tavrin_host_headers SYSTEM INTERFACE ${_host_include})

add_library(tavrin_nlohmann_json INTERFACE)
target_link_libraries(tavrin_nlohmann_json INTERFACE tavrin_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS tavrin_nlohmann_json)

# Boost.Asio and Beast: header-only, on Winsock.
add_library(tavrin_boost_headers INTERFACE)
target_link_libraries(tavrin_boost_headers INTERFACE tavrin_host_headers ws2_32 mswsock)
target_compile_definitions(tavrin_boost_headers INTERFACE _WIN32_WINNT=0x0A00 BOOST_ALL_NO_LIB)
add_library(Boost::headers ALIAS tavrin_boost_headers)

# spdlog and fmt, both in their header-only modes.
add_library(tavrin_spdlog INTERFACE)
target_link_libraries(tavrin_spdlog INTERFACE tavrin_host_headers)
target_compile_definitions(tavrin_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)
add_library(spdlog::spdlog ALIAS tavrin_spdlog)

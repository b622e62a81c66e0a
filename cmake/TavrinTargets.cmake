# Shared build settings for every target of ours.
add_library(tavrin_options INTERFACE)
target_compile_options(tavrin_options INTERFACE -Wall -Wextra)
if(TAVRIN_WARNINGS_AS_ERRORS)
  target_compile_options(tavrin_options INTERFACE -Werror)
endif()
# GCC 12 reports false -Wrestrict overlaps inside std::string at -O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tavrin_options INTERFACE -Wno-restrict)
endif()
target_compile_features(tavrin_options INTERFACE cxx_std_20)
# Every unit compiles as threaded code (-pthread), as RE2's flags have the
# units of the libraries that read it: the batched builds' precompiled
# headers serve only units of one threads setting.
if(NOT WIN32 AND NOT MSVC)
  target_compile_options(tavrin_options INTERFACE -pthread)
endif()
if(TAVRIN_DEV_BUILD)
  target_compile_definitions(tavrin_options INTERFACE TAVRIN_DEV_BUILD=1)
endif()
# Lock-rank checking aborts on an out-of-order lock; on in development and sanitizer builds.
if(TAVRIN_DEV_BUILD OR TAVRIN_SANITIZE)
  target_compile_definitions(tavrin_options INTERFACE TAVRIN_LOCK_RANK_CHECK=1)
endif()
# LLVM's linker, where it is installed, for the Linux builds: the sanitizer
# builds' test programs are large, and it links them in about half the time
# of the default linker. The Windows cross-build keeps MinGW's own.
if(NOT CMAKE_CROSSCOMPILING AND NOT DEFINED TAVRIN_LINKER)
  find_program(TAVRIN_LLD ld.lld)
  if(TAVRIN_LLD)
    set(TAVRIN_LINKER lld)
  endif()
endif()
if(TAVRIN_LINKER)
  add_link_options(-fuse-ld=${TAVRIN_LINKER})
endif()
if(TAVRIN_SANITIZE AND TAVRIN_TSAN)
  message(FATAL_ERROR "TAVRIN_SANITIZE (ASan) and TAVRIN_TSAN cannot be combined")
endif()
if(TAVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAVRIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # ThreadSanitizer does not model std::atomic_thread_fence, and GCC refuses it
  # under -Werror (-Wtsan). Asio brackets each handler call with fences on top
  # of its scheduler's mutex, which already orders the handler for TSan: its
  # plain variant keeps what TSan sees the same and the build clean.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
# Every library is instrumented for coverage; only the fuzz programs link
# libFuzzer's main (-fsanitize=fuzzer, tests/fuzz/CMakeLists.txt).
if(TAVRIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVRIN_FUZZ needs clang (cmake --preset fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Precompiled headers of the builds that compile in batches: the JSON
# library (with its instantiations declared, cmake/json_instances) and the
# standard headers nearly every file reads, and for the test programs
# GoogleTest and GoogleMock too, parsed once per build instead of once per
# batch. One header is built for all the libraries and one for all the test
# programs (tavrin_pch_target); a unit whose flags differ from it compiles
# from the headers themselves, as without it. A build that compiles file by
# file (the release build's libraries, the Windows backend) has none, so its
# files keep proving that they include what they use. The Windows build
# reads its headers as written for now.
set(_tavrin_pch_default ON)
if(WIN32)
  set(_tavrin_pch_default OFF)
endif()
option(TAVRIN_PCH "Precompile the common headers of the targets compiled in batches" ${_tavrin_pch_default})
set(TAVRIN_PCH_HEADERS <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <vector> <nlohmann/json.hpp>)

# tavrin_pch_target(<libs|tests> <out-var>): the target whose precompiled
# header the batched libraries (libs) or test programs (tests) reuse, made on
# first use with their common flags; empty when there is none.
function(tavrin_pch_target kind out)
  set(${out} "" PARENT_SCOPE)
  if(NOT TAVRIN_PCH OR MSVC)
    return()
  endif()
  set(_pch tavrin_pch_${kind})
  if(NOT TARGET ${_pch})
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/${_pch}.cpp CONTENT "// The precompiled header's own unit.\n")
    add_library(${_pch} OBJECT ${CMAKE_BINARY_DIR}/pch/${_pch}.cpp)
    target_link_libraries(${_pch} PRIVATE tavrin_options tavrin_json)
    set(_headers ${TAVRIN_PCH_HEADERS})
    if(kind STREQUAL "tests")
      # As the test programs compile (tavrin_test): unoptimised, position
      # independent as an executable is, with GoogleTest's flags.
      target_link_libraries(${_pch} PRIVATE GTest::gmock GTest::gtest)
      set_target_properties(${_pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${_pch} PRIVATE -O0)
      if(CMAKE_POSITION_INDEPENDENT_CODE)
        target_compile_options(${_pch} PRIVATE -fPIE)
      endif()
      list(APPEND _headers <gmock/gmock.h> <gtest/gtest.h>)
    endif()
    target_precompile_headers(${_pch} PRIVATE ${_headers})
  endif()
  set(${out} ${_pch} PARENT_SCOPE)
endfunction()

# A file of a batched target that compiles alone (kept out of the batches,
# or given flags of its own) reads its headers as written, as in a file-by-
# file build: the precompiled header would bring it declarations it keeps
# clear of (core/throw_trace's own __cxa_throw) or flags it undoes. Run once
# the target's folder is read, when every file's properties are set.
function(tavrin_pch_skip_alone name)
  get_target_property(_srcs ${name} SOURCES)
  foreach(_src IN LISTS _srcs)
    get_source_file_property(_alone ${_src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(_options ${_src} COMPILE_OPTIONS)
    get_source_file_property(_defs ${_src} COMPILE_DEFINITIONS)
    if(_alone OR _options OR _defs)
      set_source_files_properties(${_src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# tavrin_layers(<library> ...)
# The program's libraries, lowest first: the one picture of the layers
# (src/CMakeLists.txt states it). A library links only the libraries listed
# before it; what the list does not name (the platform layer, the JSON
# module, changegate's headers, the third-party libraries) lies below them
# all. tavrin_library refuses a library the list does not place and a link
# that runs up it, and once the whole project is configured every library's
# links are held against it again, so a link added later by hand with
# target_link_libraries is refused as well.
function(tavrin_layers)
  set_property(GLOBAL PROPERTY TAVRIN_LAYERS ${ARGN})
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrin_check_layers)
endfunction()

# Refuses `name` linking `dep` when `dep` stands above it in the layers.
function(tavrin_check_layer_link name dep)
  get_property(_layers GLOBAL PROPERTY TAVRIN_LAYERS)
  # A private link of a static library reaches its users as $<LINK_ONLY:dep>.
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
  list(FIND _layers ${name} _rank)
  list(FIND _layers "${dep}" _dep_rank)
  if(_dep_rank GREATER_EQUAL _rank)
    message(FATAL_ERROR "${name} links ${dep}, which does not stand below it in the layers "
      "(tavrin_layers in src/CMakeLists.txt, lowest first): a library links only the libraries "
      "below it. Move what ${name} needs of ${dep} down, or have the program hand it in.")
  endif()
endfunction()

# Holds every layered library's links, however they were made, against the layers.
function(tavrin_check_layers)
  get_property(_layers GLOBAL PROPERTY TAVRIN_LAYERS)
  foreach(_lib IN LISTS _layers)
    if(NOT TARGET ${_lib})
      continue()  # a layer of the picture that has no library yet
    endif()
    get_target_property(_type ${_lib} TYPE)
    set(_links)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_links ${_lib} LINK_LIBRARIES)
    endif()
    get_target_property(_interface ${_lib} INTERFACE_LINK_LIBRARIES)
    foreach(_dep IN LISTS _links _interface)
      if(_dep AND NOT _dep MATCHES "^::@")
        tavrin_check_layer_link(${_lib} "${_dep}")
      endif()
    endforeach()
  endforeach()
endfunction()

# tavrin_library(<name> [DIR <dir>] [SUBDIRS <sub> ...] [FILES <file> ...]
#                [EXCLUDE <file> ...] [INCLUDE <dir>] [DEPS ...])
# One static library from every .cpp in <dir> and in each named subfolder of it
# (new files are picked up without editing CMake; a new subfolder is named
# here, so a stray folder never joins a library unseen), plus FILES and less
# EXCLUDE (full paths: a few files another library takes). Without DIR the
# library is its FILES alone. Headers are
# included as "<folder>/<module>.h" or "<folder>/<sub>/<module>.h" from src/.
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "DIR;INCLUDE" "SUBDIRS;FILES;EXCLUDE;DEPS" ${ARGN})
  get_property(_layers GLOBAL PROPERTY TAVRIN_LAYERS)
  if(NOT name IN_LIST _layers)
    message(FATAL_ERROR "${name} has no place in the layers: name it in tavrin_layers "
      "(src/CMakeLists.txt, lowest first), after every library it links.")
  endif()
  foreach(_dep IN LISTS ARG_DEPS)
    tavrin_check_layer_link(${name} ${_dep})
  endforeach()
  set(_srcs "")
  if(ARG_DIR)
    set(_globs "${ARG_DIR}/*.cpp")
    foreach(_sub IN LISTS ARG_SUBDIRS)
      list(APPEND _globs "${ARG_DIR}/${_sub}/*.cpp")
    endforeach()
    file(GLOB _srcs CONFIGURE_DEPENDS ${_globs})
  endif()
  list(APPEND _srcs ${ARG_FILES})
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM _srcs ${ARG_EXCLUDE})
  endif()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_link_libraries(${name} PUBLIC tavrin_options ${ARG_DEPS})
    # The test builds compile a library in batches of files (TAVRIN_UNITY_BATCH), as they do
    # the test programs; the program people install is compiled file by file.
    # scripts/check-unity.py keeps a batch meaning what its files mean alone.
    if(TAVRIN_UNITY_LIBS)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRIN_UNITY_BATCH})
      tavrin_pch_target(libs _pch)
      if(_pch)
        target_precompile_headers(${name} REUSE_FROM ${_pch})
        # (A deferred call reads its arguments when it runs: the name goes in as text.)
        cmake_language(EVAL CODE
          "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL tavrin_pch_skip_alone [[${name}]])")
      endif()
      # In a batch every file is an included one, and GCC then reads a class
      # with a member of its file's own anonymous-namespace type as if a
      # header declared it (-Wsubobject-linkage), which it is not.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
      endif()
      # On Windows, Boost.Asio and Beast, and spdlog's console sinks, bring in
      # <windows.h>, whose macros (ERROR_ACCESS_DENIED, CREATE_NO_WINDOW, ...)
      # would rename our own constants in the files after it in a batch: such
      # a file compiles alone.
      if(WIN32)
        foreach(_src IN LISTS _srcs)
          file(STRINGS ${_src} _asio REGEX "^#include <(boost/(asio|beast)|spdlog/)" LIMIT_COUNT 1)
          if(_asio)
            set_source_files_properties(${_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          endif()
        endforeach()
      endif()
    endif()
    if(ARG_INCLUDE)
      target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tavrin_options ${ARG_DEPS})
    if(ARG_INCLUDE)
      target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
    endif()
  endif()
endfunction()

# tavrin_test(<name> DIR <dir> [SUBDIRS <sub> ...] [SHARDS <n>] DEPS ...)
# One GoogleTest executable from every *_test.cpp in <dir> and in each named
# subfolder of it, registered as one CTest test.
function(tavrin_test name)
  cmake_parse_arguments(ARG "" "DIR;SHARDS" "SUBDIRS;DEPS;LABELS" ${ARGN})
  set(_globs "${ARG_DIR}/*_test.cpp")
  foreach(_sub IN LISTS ARG_SUBDIRS)
    list(APPEND _globs "${ARG_DIR}/${_sub}/*_test.cpp")
  endforeach()
  file(GLOB _srcs CONFIGURE_DEPENDS ${_globs})
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE tavrin_options tavrin_test_support tavrin_json ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Test files compile in batches (TAVRIN_UNITY_BATCH) as one unit each: GoogleTest, the
  # JSON library and the sim's headers are parsed, and their templates
  # instantiated, once per batch instead of once per file, which cuts a test
  # program's compile time to about a quarter. A file's helpers stay in its
  # own anonymous namespace, so names two files of a batch share must differ.
  if(TAVRIN_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRIN_UNITY_BATCH})
    tavrin_pch_target(tests _pch)
    if(_pch)
      target_precompile_headers(${name} REUSE_FROM ${_pch})
    endif()
  endif()
  # The test code itself compiles unoptimised in every build type: the code
  # under test keeps its build's level, while optimising a test file's
  # GoogleTest and JSON templates cost over a third of its compile time.
  if(NOT MSVC)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # Any test may reach the change admission library, which loads from beside the program.
  if(COMMAND changegate_deploy)
    changegate_deploy(${name})
  endif()
  # A long suite runs as several shards so CTest can spread it over the cores;
  # every test makes its own temporary machine, so shards never share state.
  if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
    math(EXPR _last "${ARG_SHARDS} - 1")
    foreach(_i RANGE ${_last})
      add_test(NAME ${name}/${_i} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${name}/${_i} PROPERTIES TIMEOUT 600 LABELS "unit;${ARG_LABELS}"
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_i}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "unit;${ARG_LABELS}")
  endif()
endfunction()

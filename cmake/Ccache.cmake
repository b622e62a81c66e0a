# Compiles go through ccache when it is installed, so a clone in another folder
# (CI's fresh clone, a second work tree) reuses what an earlier build compiled.
# The cache is keyed on the compiler, its flags and the preprocessed source;
# paths under the source root are rewritten relative (base_dir) and the working
# directory is left out of the hash (hash_dir false), so the folder the clone
# sits in does not matter. Debug info names files relative to the clone for the
# same reason. A cache that cannot be read or written makes ccache compile as
# usual (cmake/ccache-launch.sh); it never fails a build. Objects compiled
# against a precompiled header hit the cache too: the header's own compile is
# cached, so a fresh build folder gets the same header back and its users
# hash the same. TAVRIN_CCACHE=OFF turns it off.
option(TAVRIN_CCACHE "Compile through ccache when it is installed" ON)
if(TAVRIN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TAVRIN_CCACHE_PROGRAM ccache)
  if(TAVRIN_CCACHE_PROGRAM)
    set(_tavrin_ccache_launcher sh ${CMAKE_CURRENT_LIST_DIR}/ccache-launch.sh ${CMAKE_SOURCE_DIR}
        ${TAVRIN_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_tavrin_ccache_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_tavrin_ccache_launcher})
    add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
    # A precompiled header of clang's is cached only without its build time
    # in it (ccache's rule; the launcher sets the sloppiness it also needs).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
endif()

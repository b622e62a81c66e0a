# The README's run command (scripts/run.sh) builds the program's target alone.
# The simulated PC installs its stand-in system tools from the build at start,
# so that target must build them too, or a fresh clone's dashboard answers
# every tool-backed reading with "the file was not found".
# cmake -DNINJA=<ninja> -DBUILD_DIR=<build folder> -DTARGET=<target>
#       -DNEEDS=<file the target's build must make> -P run_command_inputs.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t inputs "${TARGET}"
  OUTPUT_VARIABLE inputs ERROR_VARIABLE errors RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "ninja could not list the inputs of ${TARGET}: ${errors}")
endif()
file(RELATIVE_PATH needed "${BUILD_DIR}" "${NEEDS}")
string(REPLACE "\n" ";" inputs "${inputs}")
if(NOT needed IN_LIST inputs)
  message(FATAL_ERROR "building ${TARGET} alone does not build ${needed}")
endif()

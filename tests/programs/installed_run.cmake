# Installs the build tree into PREFIX and runs the installed program with the installed
# launcher, which must find the CPU device relative to itself.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed with ${status}")
endif()
execute_process(COMMAND "${PREFIX}/bin/run-on-cpu" "${PREFIX}/bin/kernel"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ "${EXPECTED}" expected)
if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "installed run: status ${status}\n${out}\n${err}")
endif()

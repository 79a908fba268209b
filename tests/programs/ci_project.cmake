# The README's CI recipe on an unchanged project (ci_project/): configured with run-on-cpu as
# CTest's emulator, built as the project builds itself (the static runtime, CMake's default), and
# tested: the correct test passes, the one that writes past its allocation fails through
# --error-exitcode, and each run ends with its summary line.
# Usage: cmake -DRUN_ON_CPU=... -DSOURCE=.../ci_project -DWORK=... -P ci_project.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
          "-DCMAKE_CROSSCOMPILING_EMULATOR=${RUN_ON_CPU};--error-exitcode;99"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ci_project: configuring failed:\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ci_project: building failed:\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK} --verbose
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(failures "")
if(status EQUAL 0)
  string(APPEND failures "  ctest passed, but adds_one_too_many writes past its allocation\n")
endif()
foreach(expected IN ITEMS
    "adds_vectors [.]+ +Passed"
    "adds_one_too_many [.]+\\*\\*\\*Failed"
    "50% tests passed, 1 tests failed out of 2"
    "ERROR SUMMARY: 0 errors"
    "cpu-device: illegal address in kernel add\\(float const\\*, float const\\*, float\\*, int\\)"
    "ERROR SUMMARY: 1 error")
  if(NOT out MATCHES "${expected}")
    string(APPEND failures "  ctest's output does not match '${expected}'\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "ci_project:\n${failures}--- ctest's output ---\n${out}${err}")
endif()

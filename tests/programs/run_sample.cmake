# Runs one sample program on the CPU device and judges it by its exit status and verdict line.
#   cmake -DPROGRAM=PATH -DRUN_ON_CPU=PATH [-DKNOWN_FAILURE=ON] [-DTHREADS=N] [-DENGINE=NAME]
#         [-DTOOL=OPTIONS] -P run_sample.cmake
# THREADS runs the program's blocks on N worker threads (run-on-cpu --threads N), ENGINE its
# kernels on that engine (run-on-cpu --engine NAME). TOOL runs it under a checking tool
# (run-on-cpu's options, '+' between them: --tool+synccheck), with --error-exitcode 1: any
# finding fails the sample.
# A sample passes when it exits 0 and prints a line ending in "PASS". A known failure must fail
# cleanly: exit 1 (a mismatch or a failed CUDA call, reported by the program), run-on-cpu's 70
# (the CPU device refused work and the program exited 0 all the same), or the dynamic loader's
# exit 127 for a runtime call the CPU device does not export yet. The test is marked
# WILL_FAIL, so this script fails (FATAL_ERROR) exactly when the known failure looks as
# expected; a crash, a hang, any other status or a pass makes it succeed, and so the test fail.
if(NOT PROGRAM OR NOT RUN_ON_CPU)
  message(FATAL_ERROR "run_sample: PROGRAM and RUN_ON_CPU must be given")
endif()
set(run_options)
if(THREADS)
  set(run_options --threads ${THREADS})
endif()
if(ENGINE)
  list(APPEND run_options --engine ${ENGINE})
endif()
if(TOOL)
  string(REPLACE "+" ";" tool_options "${TOOL}")
  list(APPEND run_options ${tool_options} --error-exitcode 1)
endif()
execute_process(COMMAND ${RUN_ON_CPU} ${run_options} ${PROGRAM} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "--- standard output ---\n${out}\n--- standard error ---\n${err}")
string(REGEX MATCH "(^|\n)[^\n]*PASS\n$" verdict_pass "${out}")
set(passed OFF)
if("${status}" STREQUAL "0" AND verdict_pass)
  set(passed ON)
endif()

if(NOT KNOWN_FAILURE)
  if(NOT passed)
    message(FATAL_ERROR "run_sample: exited with '${status}' without passing: ${PROGRAM}\n${report}")
  endif()
  return()
endif()

if(passed)
  message("run_sample: passes now: take it off tests/programs/known_failures.txt: ${PROGRAM}")
elseif("${status}" STREQUAL "1" AND NOT out MATCHES "PASS")
  message(FATAL_ERROR "run_sample: known failure, failing cleanly as listed\n${report}")
elseif("${status}" STREQUAL "70")
  # run-on-cpu's status for a run in which the CPU device refused work a GPU would do.
  message(FATAL_ERROR "run_sample: known failure, refused by the CPU device\n${report}")
elseif("${status}" STREQUAL "127" AND err MATCHES "undefined symbol: cuda")
  message(FATAL_ERROR "run_sample: known failure, a runtime call is not exported yet\n${report}")
else()
  message("run_sample: a known failure that did not fail cleanly (exit '${status}'); a crash or "
          "a wrong status is a new fault: ${PROGRAM}\n${report}")
endif()

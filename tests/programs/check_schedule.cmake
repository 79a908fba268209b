# Runs a program under seeded schedules and checks that each seed replays: two runs with one
# seed give the same exit status and output. Usage:
#   cmake -DRUN_ON_CPU=... -DSEEDS=1,2,... [-DVARIES=ON] -P check_schedule.cmake -- PROGRAM [ARGS...]
# VARIES=ON: the seeds must not all give one output (the order they draw matters to PROGRAM);
# otherwise every seed must give the output of the usual schedule.
set(command)
set(seen_separator OFF)
foreach(n RANGE 1 ${CMAKE_ARGC})
  if(n EQUAL CMAKE_ARGC)
    break()
  endif()
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${n}}")
  elseif(CMAKE_ARGV${n} STREQUAL "--")
    set(seen_separator ON)
  endif()
endforeach()
if(NOT command OR NOT SEEDS)
  message(FATAL_ERROR "check_schedule: give RUN_ON_CPU, SEEDS and a command after --")
endif()
string(REPLACE "," ";" seeds "${SEEDS}")

function(run_once result)
  execute_process(COMMAND ${RUN_ON_CPU} ${ARGN} ${command}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} "exit ${status}\n${out}${err}" PARENT_SCOPE)
endfunction()

run_once(usual)
set(outputs)
foreach(seed IN LISTS seeds)
  run_once(first --schedule ${seed})
  run_once(again --schedule ${seed})
  if(NOT first STREQUAL again)
    message(FATAL_ERROR "seed ${seed} did not replay:\n${first}\n--- and then ---\n${again}")
  endif()
  if(NOT VARIES AND NOT first STREQUAL usual)
    message(FATAL_ERROR "seed ${seed} changed the outcome of an order-independent program:\n"
                        "${first}\n--- instead of ---\n${usual}")
  endif()
  list(APPEND outputs "${first}")
endforeach()
list(REMOVE_DUPLICATES outputs)
list(LENGTH outputs distinct)
if(VARIES AND distinct LESS 2)
  message(FATAL_ERROR "every seed gave one outcome; the seeds do not change the order:\n${outputs}")
endif()
message(STATUS "${distinct} distinct outcomes of ${SEEDS}")

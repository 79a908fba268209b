# Runs one command and checks what it did. Usage:
#   cmake [-D...] -P check_run.cmake -- COMMAND [ARGS...]
# with any of
#   EXPECT_EXIT=N             the exit status (default 0)
#   EXPECT_STDOUT_FILE=PATH   standard output must equal this file byte for byte
#   STDOUT_MATCH=REGEX        standard output must match
#   STDOUT_NOT_MATCH=REGEX    standard output must not match
#   STDERR_MATCH=REGEX        standard error must match
#   STDERR_NOT_MATCH=REGEX    standard error must not match
#   GPU_OR_FAILURE=ON         either the run succeeds with EXPECT_STDOUT_FILE's bytes (a GPU is
#                             present), or it exits 1 with a message on standard error and
#                             STDOUT_NOT_MATCH holds (no GPU)
set(command)
set(seen_separator OFF)
foreach(n RANGE 1 ${CMAKE_ARGC})
  if(n EQUAL CMAKE_ARGC)
    break()
  endif()
  if(seen_separator)
    string(REPLACE ";" "\\;" argument "${CMAKE_ARGV${n}}") # one argument, semicolons and all
    list(APPEND command "${argument}")
  elseif(CMAKE_ARGV${n} STREQUAL "--")
    set(seen_separator ON)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "check_run: no command given after --")
endif()
if(NOT DEFINED EXPECT_EXIT)
  set(EXPECT_EXIT 0)
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE ";" " " shown "${command}")
set(failures "")

function(fail why)
  set(failures "${failures}  ${why}\n" PARENT_SCOPE)
endfunction()

set(stdout_file "${EXPECT_STDOUT_FILE}")
set(stdout_forbidden "${STDOUT_NOT_MATCH}")
if(GPU_OR_FAILURE AND status EQUAL 0)
  set(EXPECT_EXIT 0)
  set(stdout_forbidden "")
elseif(GPU_OR_FAILURE)
  set(EXPECT_EXIT 1)
  set(stdout_file "")
  if(err STREQUAL "")
    fail("expected a message on standard error")
  endif()
endif()

if(NOT "${status}" STREQUAL "${EXPECT_EXIT}")
  fail("exit status ${status}, expected ${EXPECT_EXIT}")
endif()
if(NOT stdout_file STREQUAL "")
  file(READ "${stdout_file}" expected)
  if(NOT out STREQUAL expected)
    fail("standard output differs from ${stdout_file}")
  endif()
endif()
if(DEFINED STDOUT_MATCH AND NOT out MATCHES "${STDOUT_MATCH}")
  fail("standard output does not match '${STDOUT_MATCH}'")
endif()
if(NOT stdout_forbidden STREQUAL "" AND out MATCHES "${stdout_forbidden}")
  fail("standard output matches '${stdout_forbidden}'")
endif()
# CMake word-wraps the text of a script's error message, where depends on the path lengths in
# it; a message may match as written or with its runs of whitespace joined into one space.
string(REGEX REPLACE "[ \t\n]+" " " err_joined "${err}")
if(DEFINED STDERR_MATCH AND NOT err MATCHES "${STDERR_MATCH}"
   AND NOT err_joined MATCHES "${STDERR_MATCH}")
  fail("standard error does not match '${STDERR_MATCH}'")
endif()
if(DEFINED STDERR_NOT_MATCH AND err MATCHES "${STDERR_NOT_MATCH}")
  fail("standard error matches '${STDERR_NOT_MATCH}'")
endif()

if(failures)
  message(FATAL_ERROR "check_run: ${shown}\n${failures}--- standard output ---\n${out}\n--- standard error ---\n${err}")
endif()

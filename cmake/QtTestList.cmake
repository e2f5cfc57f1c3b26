# SPDX-License-Identifier: MIT
# Writes the test functions of the Qt Test program PROGRAM, one a line, to OUTPUT; run with
# ENVIRONMENT (VAR=value items) set. Fails the build when the program cannot list them.
cmake_minimum_required(VERSION 3.25)
foreach(item IN LISTS ENVIRONMENT)
  string(FIND "${item}" "=" equals)
  string(SUBSTRING "${item}" 0 ${equals} variable)
  math(EXPR start "${equals} + 1")
  string(SUBSTRING "${item}" ${start} -1 value)
  set(ENV{${variable}} "${value}")
endforeach()
execute_process(COMMAND "${PROGRAM}" -functions
  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -functions failed (${result}):\n${listed}${errors}")
endif()
# One function a line, as "name()".
string(REPLACE "\n" ";" functions "${listed}")
list(FILTER functions INCLUDE REGEX "^[A-Za-z_][A-Za-z0-9_]*\\(\\)$")
list(TRANSFORM functions REPLACE "\\(\\)$" "")
if(NOT functions)
  message(FATAL_ERROR "${PROGRAM} -functions listed no test function:\n${listed}${errors}")
endif()
list(JOIN functions "\n" text)
file(WRITE "${OUTPUT}.new" "${text}\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")

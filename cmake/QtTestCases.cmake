# SPDX-License-Identifier: MIT
# Lists every case of a Qt Test program in ctest on its own, as gtest_discover_tests does for
# GoogleTest: a failure names its case, and -R picks one.
#
#   orvelle_discover_qt_tests(<target> NAME <name> [LABELS ...] [TIMEOUT <seconds>]
#                             [ENVIRONMENT <VAR=value>...] [PROPERTIES <property value>...])
#
# After each link the program is asked for its test functions (-functions, in the tests'
# environment), and ctest gets one test "<name>.<function>" running "<program> <function>", with
# the labels, timeout, environment and further properties given. Each case runs in a process of
# its own, with the program's initTestCase and cleanupTestCase around it. Until the program is
# built, a failing "<name>_NOT_BUILT" stands in for its cases, without labels.

set(ORVELLE_QT_TEST_LISTER ${CMAKE_CURRENT_LIST_DIR}/QtTestList.cmake)

function(orvelle_discover_qt_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;TIMEOUT" "LABELS;ENVIRONMENT;PROPERTIES")
  if(NOT arg_NAME)
    message(FATAL_ERROR "orvelle_discover_qt_tests(${target}) needs a NAME")
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_qt)
  set(list_file ${base}_functions.txt)

  # What the build runs after the link: the lister, with the program and its environment.
  file(GENERATE OUTPUT ${base}_list.cmake CONTENT
"set(PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
set(OUTPUT [==[${list_file}]==])
include([==[${ORVELLE_QT_TEST_LISTER}]==])
")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${list_file}
    COMMAND ${CMAKE_COMMAND} -P ${base}_list.cmake
    COMMENT "Listing the test functions of ${target}"
    VERBATIM)

  # What ctest reads: one test per listed function.
  set(properties)
  if(arg_LABELS)
    string(APPEND properties " LABELS [==[${arg_LABELS}]==]")
  endif()
  if(arg_TIMEOUT)
    string(APPEND properties " TIMEOUT ${arg_TIMEOUT}")
  endif()
  if(arg_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
  endif()
  foreach(item IN LISTS arg_PROPERTIES)
    string(APPEND properties " [==[${item}]==]")
  endforeach()
  set(set_properties)
  if(properties)
    set(set_properties "    set_tests_properties(${arg_NAME}.\${function} PROPERTIES${properties})\n")
  endif()
  file(GENERATE OUTPUT ${base}_tests.cmake CONTENT
"if(EXISTS [==[${list_file}]==])
  file(STRINGS [==[${list_file}]==] functions)
  foreach(function IN LISTS functions)
    add_test(${arg_NAME}.\${function} [==[$<TARGET_FILE:${target}>]==] \${function})
${set_properties}  endforeach()
else()
  add_test(${arg_NAME}_NOT_BUILT ${arg_NAME}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_tests.cmake)
endfunction()

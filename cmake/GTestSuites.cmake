# Script mode, run after each link of a test executable in the sanitizer builds: writes one ctest
# test per GoogleTest suite of EXE into OUT, named <NAME>.<suite>. A process there takes seconds to
# start (the sanitizers register every global and scan the memory at exit), so a process per case
# would cost more than the cases; the cases of one suite share a process instead.
# Inputs: EXE and PARAMS, a file that sets OUT, NAME, WORKING_DIR, LABELS, TIMEOUT, PROCESSORS,
# ENVIRONMENT and LOCK (the last two may be empty).
include(${PARAMS})
set(listing ${OUT}.list)
execute_process(COMMAND ${EXE} --gtest_list_tests OUTPUT_FILE ${listing} ERROR_VARIABLE error
                RESULT_VARIABLE rc TIMEOUT 60 WORKING_DIRECTORY ${WORKING_DIR})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}): ${error}")
endif()
# Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."); the
# cases below them are indented.
file(STRINGS ${listing} lines REGEX "^[^ ]")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.")
    list(APPEND suites ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(text "")
foreach(suite IN LISTS suites)
  set(test ${NAME}.${suite})
  string(APPEND text "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  string(APPEND text "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
                     " LABELS [==[${LABELS}]==] TIMEOUT ${TIMEOUT} PROCESSORS ${PROCESSORS}")
  if(ENVIRONMENT)
    string(APPEND text " ENVIRONMENT [==[${ENVIRONMENT}]==]")
  endif()
  if(LOCK)
    string(APPEND text " RESOURCE_LOCK [==[${LOCK}]==]")
  endif()
  string(APPEND text ")\n")
endforeach()
file(WRITE ${OUT} "${text}")

# What the program's tests share: helpers included by their bare names
# (tolvan_app_support), the whole program on an in-memory screen
# (app_harness.h, tolvan_app_testing), and the functions that add a test.

add_library(tolvan_app_support INTERFACE)
target_include_directories(tolvan_app_support INTERFACE ${CMAKE_CURRENT_LIST_DIR})

add_library(tolvan_app_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/app_harness.cpp)
target_link_libraries(tolvan_app_testing PUBLIC tolvan_app tolvan_app_support quorle_testing quorleopenal_headless)
tolvan_strict_warnings(tolvan_app_testing)

# A unit test of the program's code: no harness, no server.
function(tolvan_app_unit_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  tolvan_add_test(NAME ${A_NAME} SOURCES ${A_SOURCES} LIBS tolvan_app tolvan_app_support ${A_LIBS}
    LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT})
endfunction()

# A test executable of the program: the harness, and a main that sets up the
# headless audio before anything reaches OpenAL.
function(tolvan_app_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  tolvan_add_test(NAME ${A_NAME}
    SOURCES ${A_SOURCES} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/app_test_main.cpp
    LIBS tolvan_app_testing ${A_LIBS}
    LABELS ${A_LABELS}
    TIMEOUT ${A_TIMEOUT})
endfunction()

# Starts the built program as a child (run_program.h).
set(TOLVAN_RUN_PROGRAM ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp)

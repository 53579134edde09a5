# The project's own targets get strict warnings; generated protobuf code and
# third-party headers are kept out of it (see tolvan_strict_warnings).
function(tolvan_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Adds a GoogleTest executable with ctest labels. Usage:
#   tolvan_add_test(NAME foo_test SOURCES a.cpp LIBS x y LABELS unit [TIMEOUT s])
function(tolvan_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tolvan_strict_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The limits are set for a Release build. Under the sanitizers the same
  # work runs several times slower (TSan most), and a CI machine running two
  # suites' worth of tests at once slower still: a limit that only a hang
  # should reach is scaled with the build rather than hit by a slow pass.
  if(TOLVAN_SANITIZE MATCHES "thread")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  elseif(TOLVAN_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

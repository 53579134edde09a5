# Tests of the program's program area, and the harness every area's tests use.

# The whole program on an in-memory screen (app_harness.h).
add_library(tolvan_app_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/app_harness.cpp)
target_include_directories(tolvan_app_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvan_app_testing PUBLIC tolvan_app quorle_testing quorleopenal_headless)
tolvan_strict_warnings(tolvan_app_testing)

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

tolvan_app_test(NAME app_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LABELS integration)

tolvan_add_test(NAME app_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
  LIBS tolvan_app
  LABELS unit)

# Start-up of the real binary, run as a child without a terminal.
tolvan_add_test(NAME app_startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
  LIBS quorle_testing
  LABELS integration)
target_include_directories(app_startup_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
tolvan_runs_program(app_startup_test)

tolvan_app_test(NAME app_listeners_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/listeners_test.cpp
  LABELS integration)

tolvan_app_test(NAME app_murmur_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/murmur_test.cpp
  LABELS integration)

tolvan_app_test(NAME app_trust_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_test.cpp
  LABELS integration)

tolvan_app_test(NAME app_devices_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
  LABELS audio)
tolvan_runs_program(app_devices_test)

tolvan_add_test(NAME app_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_test.cpp
  LIBS tolvan_app PkgConfig::HTTPLIB
  LABELS integration)

# The real binary in tmux against the real server.
tolvan_app_test(NAME app_tmux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmux_test.cpp
  LABELS tui
  TIMEOUT 120)
tolvan_runs_program(app_tmux_test)

# Trust on first use, the built program in tmux against the real server's own
# self-signed certificate.
tolvan_app_test(NAME app_trust_tmux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_tmux_test.cpp
  LABELS tui
  TIMEOUT 180)
tolvan_runs_program(app_trust_tmux_test)

tolvan_add_test(NAME app_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text/commands_test.cpp ${CMAKE_CURRENT_LIST_DIR}/text/marks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/lookup_test.cpp
  LIBS tolvan_app
  LABELS unit)

# Tests of the record, start-up and the command line.

tolvan_app_unit_test(NAME app_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp)

# Start-up of the real binary, run as a child without a terminal.
tolvan_add_test(NAME app_startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp ${TOLVAN_RUN_PROGRAM}
  LIBS quorle_testing tolvan_app_support
  LABELS integration)
tolvan_runs_program(app_startup_test)

# The real binary in tmux against the real server.
tolvan_app_test(NAME app_tmux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmux_test.cpp
  LABELS tui
  TIMEOUT 120)
tolvan_runs_program(app_tmux_test)

# Signals, quitting during a dial, and the identity, in tmux.
tolvan_app_test(NAME app_citizen_tmux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/citizen_tmux_test.cpp
  LABELS tui
  TIMEOUT 120)
tolvan_runs_program(app_citizen_tmux_test)

# The real binary in tmux against the scripted server: one that fails right
# after synchronising.
tolvan_app_test(NAME app_scripted_tmux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scripted_tmux_test.cpp
  LABELS tui
  TIMEOUT 120)
tolvan_runs_program(app_scripted_tmux_test)

# The run command (scripts/run.sh) in tmux, on the programs this build made.
tolvan_app_test(NAME app_run_script_tmux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_script_tmux_test.cpp
  LABELS tui
  TIMEOUT 120)
# The script stands where the harness puts the program.
target_compile_definitions(app_run_script_tmux_test PRIVATE TOLVAN_PATH="${PROJECT_SOURCE_DIR}/scripts/run.sh"
  TOLVAN_BUILD_ROOT="${PROJECT_BINARY_DIR}")
add_dependencies(app_run_script_tmux_test tolvan tolvan-companion)

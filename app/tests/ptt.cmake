# Tests of the program's ptt area: notifications, the command FIFO,
# push-to-talk and the microphone level.

tolvan_add_test(NAME notify_test
  SOURCES tests/notify_test.cpp
  LIBS tolvan_app tolvan_config
  LABELS unit
  TIMEOUT 120)
target_compile_definitions(notify_test PRIVATE
  TOLVAN_SHELL_QUOTE_GOLDEN="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/shell_quote.golden")

tolvan_add_test(NAME fifo_test
  SOURCES tests/fifo_test.cpp
  LIBS tolvan_app tolvan_config
  LABELS unit
  TIMEOUT 120)

tolvan_app_test(NAME ptt_app_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ptt_app_test.cpp
  LIBS tolvan_config
  LABELS audio
  TIMEOUT 180)

# The real binary with its FIFO, in a private tmux server.
tolvan_app_test(NAME fifo_tui_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fifo_tui_test.cpp
  LIBS tolvan_config
  LABELS tui
  TIMEOUT 120)
tolvan_runs_program(fifo_tui_test)

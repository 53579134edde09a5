# Tests of the tasks and files of their own: notifications, the command
# FIFO, the chat log, the profiling listener and the device listing.

tolvan_app_unit_test(NAME app_io_notify_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_test.cpp
  LIBS tolvan_config
  TIMEOUT 120)
target_compile_definitions(app_io_notify_test PRIVATE
  TOLVAN_SHELL_QUOTE_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/../data/shell_quote.golden")

tolvan_app_unit_test(NAME app_io_fifo_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fifo_test.cpp
  LIBS tolvan_config
  TIMEOUT 120)

tolvan_app_unit_test(NAME app_io_chatlog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chatlog_test.cpp TIMEOUT 60)

# The real binary with its FIFO, in a private tmux server.
tolvan_app_test(NAME app_io_fifo_tui_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fifo_tui_test.cpp
  LIBS tolvan_config
  LABELS tui
  TIMEOUT 120)
tolvan_runs_program(app_io_fifo_tui_test)

tolvan_app_unit_test(NAME app_io_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_test.cpp
  LIBS PkgConfig::HTTPLIB
  LABELS integration
  TIMEOUT 120)

tolvan_app_test(NAME app_io_devices_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp ${TOLVAN_RUN_PROGRAM}
  LABELS audio)
tolvan_runs_program(app_io_devices_test)

# Tests of the screen: layout and keys, the channel tree, chat and esc.

tolvan_add_test(NAME tolvan_esc_test SOURCES tests/esc_test.cpp LIBS tolvan_app LABELS unit TIMEOUT 30)
target_compile_definitions(tolvan_esc_test PRIVATE
  TOLVAN_UNESCAPE_GOLDEN="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/unescape_golden.txt")
tolvan_add_test(NAME tolvan_tree_test SOURCES tests/tree_test.cpp LIBS tolvan_app LABELS unit TIMEOUT 30)

# The whole screen on the in-memory grid against the real server.
tolvan_app_test(NAME app_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_test.cpp LABELS integration)

# 1,000 users in 300 channels: tree rebuild, CPU and key echo under a storm.
if(TOLVAN_BENCH)
  add_executable(screen_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/screen_bench.cpp)
  target_link_libraries(screen_bench PRIVATE tolvan_app_testing)
  tolvan_strict_warnings(screen_bench)
endif()

# The real program in tmux.
tolvan_app_test(NAME app_screen_tmux_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_tmux_test.cpp LABELS tui)
tolvan_runs_program(app_screen_tmux_test)

# Tests of the screen: layout and keys, chat, talk and the channel tree.

tolvan_app_unit_test(NAME app_screen_talk_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/talk_rules_test.cpp TIMEOUT 30)
tolvan_app_unit_test(NAME app_screen_tree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tree_test.cpp TIMEOUT 30)

# The whole screen on the in-memory grid against the real server.
tolvan_app_test(NAME app_screen_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_test.cpp LABELS integration)

# The screen following the session (highlight, input status, reconnection,
# multi-line messages) against the scripted server.
tolvan_app_test(NAME app_screen_follow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/follow_test.cpp LABELS integration)

# Push-to-talk and the microphone level against the real server.
tolvan_app_test(NAME app_screen_talk_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/talk_test.cpp
  LIBS tolvan_config
  LABELS audio
  TIMEOUT 180)

# The real program in tmux.
tolvan_app_test(NAME app_screen_screen_tmux_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_tmux_test.cpp LABELS tui)
tolvan_runs_program(app_screen_screen_tmux_test)

# 1,000 users in 300 channels: tree rebuild, CPU and key echo under a storm.
if(TOLVAN_BENCH)
  add_executable(screen_bench ${CMAKE_CURRENT_LIST_DIR}/../../bench/screen_bench.cpp)
  target_link_libraries(screen_bench PRIVATE tolvan_app_testing)
  tolvan_strict_warnings(screen_bench)
endif()

# Chat for daily use: typed text, links, the length limit, the log and its
# history, completion, the unread mark, the wide layout; the real server.
tolvan_app_test(NAME app_screen_chat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_test.cpp
  LIBS tolvan_app_support LABELS integration)
target_include_directories(app_screen_chat_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../text)
# Mute, deafen, the marks and the command table against the real server.
tolvan_app_test(NAME app_screen_controls_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controls_test.cpp
  LIBS tolvan_config
  LABELS audio
  TIMEOUT 180)

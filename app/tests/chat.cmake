# Tests of the chat's texts and of the chat log.

tolvan_add_test(NAME text_outgoing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text/outgoing_test.cpp
  LIBS tolvan_app LABELS unit TIMEOUT 30)
target_include_directories(text_outgoing_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/text)
tolvan_add_test(NAME text_complete_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text/complete_test.cpp
  LIBS tolvan_app LABELS unit TIMEOUT 30)
tolvan_add_test(NAME io_chatlog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/io/chatlog_test.cpp
  LIBS tolvan_app LABELS unit TIMEOUT 60)
tolvan_add_test(NAME text_outgoing_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text/outgoing_live_test.cpp
  LIBS tolvan_app quorle_testing LABELS integration TIMEOUT 120)
target_include_directories(text_outgoing_live_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/text)

# Tests of the texts: the HTML conversion, typed text to message HTML,
# name completion, the command table, the tree marks.

tolvan_app_unit_test(NAME app_text_lines_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lines_test.cpp TIMEOUT 30)
tolvan_app_unit_test(NAME app_text_html_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_test.cpp TIMEOUT 30)
target_compile_definitions(app_text_html_test PRIVATE
  TOLVAN_UNESCAPE_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/../data/unescape_golden.txt")

tolvan_app_unit_test(NAME app_text_outgoing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outgoing_test.cpp TIMEOUT 30)
tolvan_app_unit_test(NAME app_text_complete_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/complete_test.cpp TIMEOUT 30)
# Typed text through the real server.
tolvan_app_unit_test(NAME app_text_outgoing_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outgoing_live_test.cpp
  LIBS quorle_testing LABELS integration)
tolvan_app_unit_test(NAME app_text_commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp)
tolvan_app_unit_test(NAME app_text_marks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/marks_test.cpp)

# Tests of the texts: the HTML conversion.

tolvan_app_unit_test(NAME app_text_html_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_test.cpp TIMEOUT 30)
target_compile_definitions(app_text_html_test PRIVATE
  TOLVAN_UNESCAPE_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/../data/unescape_golden.txt")

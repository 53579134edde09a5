# Unit tests of the framing, session state and mirror, without a network.
tolvan_add_test(NAME core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_unit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mirror_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bounds_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/safetext_test.cpp
  LIBS quorle quorleutil quorle_testing
  LABELS unit)
# The recorded sessions that the framing is read back from.
target_compile_definitions(core_test PRIVATE TOLVAN_SESSION_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/session_fuzz")
# Memory taken by hostile frames (its own process: it replaces operator new).
tolvan_add_test(NAME memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
  LIBS quorle quorle_opus quorle_testing
  LABELS unit
  TIMEOUT 120)

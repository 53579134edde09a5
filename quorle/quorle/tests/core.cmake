# Unit tests of the framing, session state and mirror, without a network.
tolvan_add_test(NAME core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conn_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_unit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mirror_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chan_test.cpp
  LIBS quorle quorleutil
  LABELS unit)
# The recorded sessions that the framing is read back from.
target_compile_definitions(core_test PRIVATE TOLVAN_SESSION_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/session_fuzz")

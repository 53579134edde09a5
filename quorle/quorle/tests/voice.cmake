# Voice transport: packet layout, encoder task, incoming path, listener list.
tolvan_add_test(NAME voice_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/voice_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/voice_outgoing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/voice_incoming_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/voice_jitter_test.cpp
  LIBS quorle quorle_testing
  LABELS unit
  TIMEOUT 60)
# The same path through the real server with the real codec.
tolvan_add_test(NAME voice_integration_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_murmur_test.cpp
  LIBS quorle quorle_opus quorle_testing
  LABELS integration
  TIMEOUT 60)

# Voice transport: packet layout, encoder task, incoming path, listener list.
tolvan_add_test(NAME voice_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/voice_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/voice_outgoing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/voice_incoming_test.cpp
  LIBS quorle
  LABELS unit
  TIMEOUT 60)

# Tests of the session: connecting, the listener, reconnection, trust, the
# lookup of names.

tolvan_app_unit_test(NAME app_session_routing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_test.cpp TIMEOUT 30)
tolvan_app_unit_test(NAME app_session_trust_answer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_answer_test.cpp TIMEOUT 30)
tolvan_app_unit_test(NAME app_session_lookup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lookup_test.cpp)
tolvan_app_unit_test(NAME app_session_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_test.cpp TIMEOUT 30)
tolvan_app_unit_test(NAME app_session_reconnect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reconnect_test.cpp)

tolvan_app_test(NAME app_session_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LABELS integration)

# The listener against the scripted server.
tolvan_app_test(NAME app_session_listener_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/listener_test.cpp
  LABELS integration)

# Reconnection against the real server, killed and restarted.
tolvan_app_test(NAME app_session_murmur_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/murmur_test.cpp
  LABELS integration)

tolvan_app_test(NAME app_session_trust_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_test.cpp
  LABELS integration)

# Trust on first use, the built program in tmux against the real server's own
# self-signed certificate.
tolvan_app_test(NAME app_session_trust_tmux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_tmux_test.cpp
  LABELS tui
  TIMEOUT 180)
tolvan_runs_program(app_session_trust_tmux_test)
tolvan_app_unit_test(NAME app_session_talking_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/talking_test.cpp)

# Unit tests of the protocol services (requests on the wire, handlers),
# without a network.
tolvan_add_test(NAME services_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/services_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/services_handlers_test.cpp
  LIBS quorle quorleutil quorle_testing OpenSSL::Crypto protobuf::libprotobuf
  LABELS unit)

# The services against the real server and the scripted one.
tolvan_add_test(NAME services_live_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_live_test.cpp
  LIBS quorle quorleutil quorle_testing
  LABELS integration
  TIMEOUT 120)
tolvan_add_test(NAME services_scripted_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_scripted_test.cpp
  LIBS quorle quorle_testing protobuf::libprotobuf
  LABELS integration
  TIMEOUT 60)
# Voice targets through the real server (needs the Opus adapter).
tolvan_add_test(NAME services_voice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_voice_test.cpp
  LIBS quorle quorle_opus quorle_testing
  LABELS integration
  TIMEOUT 60)

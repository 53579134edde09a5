# Unit tests of the protocol services (requests on the wire, handlers),
# without a network.
tolvan_add_test(NAME services_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/services_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/services_handlers_test.cpp
  LIBS quorle quorleutil OpenSSL::Crypto protobuf::libprotobuf
  LABELS unit)

# Voice by datagram: the crypt state, the CryptSetup cases and the choice of
# transport (unit).
tolvan_add_test(NAME udp_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crypt_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/udp_unit_test.cpp
  LIBS quorle quorle_testing OpenSSL::Crypto
  LABELS unit
  TIMEOUT 60)
# The same through the real server, directly and through a relay that drops
# datagrams.
tolvan_add_test(NAME udp_integration_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_murmur_test.cpp
  LIBS quorle quorle_opus quorle_testing
  LABELS integration
  TIMEOUT 120)
if(TOLVAN_BENCH)
  # Prints figures; not run by ctest.
  add_executable(transport_bench ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp)
  tolvan_strict_warnings(transport_bench)
  target_link_libraries(transport_bench PRIVATE quorle quorle_testing)
endif()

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

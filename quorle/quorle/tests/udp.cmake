# Voice by datagram: the crypt state (unit).
tolvan_add_test(NAME udp_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crypt_test.cpp
  LIBS quorle quorle_testing OpenSSL::Crypto
  LABELS unit
  TIMEOUT 60)
